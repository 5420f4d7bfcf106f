// The reference-pattern checker over the shared case file, which the entry
// form's suite reads too: the exact refusal of every case, the bound of every
// accepted pattern, the same matches as a JavaScript-style engine, and a
// backtracking matcher that stays within the bound on adversarial codes.
#include "test_paths.hpp"
#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "json/json.hpp"
#include "pattern_matcher.hpp"
#include "rules/rules.hpp"
#include "../support/english.hpp"

namespace kelvorn::rules::testing_support {
namespace {

// A case without a message is an accepted one, and only then are its bound and inputs looked at.
// Each input pairs a text with whether the pattern must match the whole of it.
struct PatternCase {
    std::string pattern;
    std::optional<std::string> message;  // none: accepted
    std::uint64_t bound = 0;
    std::vector<std::pair<std::string, bool>> inputs;
};

// Only `pattern` has to be present in an entry; the other keys may be absent. An accepted entry
// without `bound` keeps 0 and so fails the comparison with the computed bound unless that is 0
// too.
std::vector<PatternCase> cases() {
    std::ifstream in(std::string(KELVORN_TEST_DATA) + "/reference_patterns.json");
    std::stringstream text;
    text << in.rdbuf();
    const json::Value all = json::parse(text.str());
    std::vector<PatternCase> out;
    for (const json::Value& v : all.as_array()) {
        PatternCase c;
        c.pattern = v.find("pattern")->as_string();
        if (const json::Value* m = v.find("message")) c.message = m->as_string();
        if (const json::Value* b = v.find("bound")) c.bound = b->as_u64();
        if (const json::Value* inputs = v.find("inputs"))
            for (const json::Value& pair : inputs->as_array())
                c.inputs.emplace_back(pair.as_array()[0].as_string(), pair.as_array()[1].as_bool());
        out.push_back(std::move(c));
    }
    return out;
}

// Gives refusal and acceptance the same string form, so one comparison covers both kinds of case.
std::string verdict(const std::string& pattern) {
    try {
        ReferenceFormat{"X", pattern}.validate();
    } catch (const Error& e) {
        return e.full_message();
    }
    return "(valid)";
}

TEST(ReferencePattern, EveryCaseOfTheSharedFile) {
    const kelvorn::test::InEnglish in_english;
    const std::vector<PatternCase> all = cases();
    // Without this, a file cut down to a few entries or an empty list would let the loop below
    // pass with little or nothing checked.
    ASSERT_GT(all.size(), 40u);
    for (const PatternCase& c : all) {
        EXPECT_EQ(verdict(c.pattern), c.message.value_or("(valid)")) << c.pattern;
        if (c.message) continue;
        EXPECT_EQ(pattern::choice_bound(pattern::parse(c.pattern)), c.bound) << c.pattern;
    }
}

// Texts that make backtracking engines work hardest: long runs of one
// character, with and without a spoiler at the end.
std::vector<std::string> adversarial_texts(const PatternCase& c) {
    std::vector<std::string> out;
    for (const char ch : std::string("aA0-/F.b_ ")) {
        out.push_back(std::string(pattern::LONGEST_CODE, ch));
        // The spoiler takes the place of the last character, so both texts have the same length. A
        // repeat can run through the whole text, fail at the end and then have to give characters
        // back one at a time.
        out.push_back(std::string(pattern::LONGEST_CODE - 1, ch) + "!");
    }
    for (const auto& input : c.inputs) {
        // An empty input would never make `repeated` longer, so the loop below would not end. An
        // input longer than LONGEST_CODE never enters that loop and adds an empty text instead.
        if (input.first.empty()) continue;
        std::string repeated;
        while (repeated.size() + input.first.size() <= pattern::LONGEST_CODE) repeated += input.first;
        out.push_back(repeated);
    }
    return out;
}

TEST(ReferencePattern, AcceptedPatternsMeanTheSameInAJavaScriptStyleEngine) {
    for (const PatternCase& c : cases()) {
        if (c.message) continue;
        std::regex re;
        ASSERT_NO_THROW(re = std::regex(c.pattern, std::regex::ECMAScript)) << c.pattern;
        const pattern::Sequence parsed = pattern::parse(c.pattern);
        for (const auto& [input, expected] : c.inputs) {
            // `regex_match` has to cover the whole input, the same rule the matcher gets from its
            // last continuation, which accepts only at the end of the text.
            EXPECT_EQ(std::regex_match(input, re), expected) << c.pattern << " on " << input;
            EXPECT_EQ(BacktrackingMatcher(input).matches(parsed), expected) << c.pattern << " on " << input;
        }
        // The case file gives no answers for these texts, so the standard regex engine serves as
        // the reference.
        for (const std::string& text : adversarial_texts(c))
            EXPECT_EQ(BacktrackingMatcher(text).matches(parsed), std::regex_match(text, re)) << c.pattern << " on "
                                                                                             << text;
    }
}

TEST(ReferencePattern, BacktrackingStaysWithinTheBound) {
    for (const PatternCase& c : cases()) {
        if (c.message) continue;
        const pattern::Sequence parsed = pattern::parse(c.pattern);
        // The bound is a factor on the combined length of text and pattern: a bound of 2 and a
        // pattern of 10 characters allow 2 * (LONGEST_CODE + 10) steps.
        const std::uint64_t limit = c.bound * (pattern::LONGEST_CODE + c.pattern.size());
        for (const std::string& text : adversarial_texts(c)) {
            // Steps add up over every call on one matcher, so each text gets a new one. The match
            // result is dropped here because the test above compares it.
            BacktrackingMatcher m(text);
            m.matches(parsed);
            EXPECT_LE(m.steps(), limit) << c.pattern << " on " << text;
        }
    }
}

// What the bound refuses really is what runs away.
TEST(ReferencePattern, ARefusedPatternWouldRunAway) {
    // Parsed directly rather than through `validate`, so that the pattern reaches the matcher at
    // all.
    const pattern::Sequence parsed = pattern::parse("^a*a*a*b$");
    const std::string text(pattern::LONGEST_CODE, 'a');
    BacktrackingMatcher m(text);
    EXPECT_FALSE(m.matches(parsed));
    // With no `b` in the text, every way of sharing the run among the three stars is tried before
    // the match fails. For a run of 4 that is already 35 attempts at `b` alone, and the count
    // grows with the cube of the length.
    EXPECT_GT(m.steps(), pattern::CHOICE_LIMIT);
}

}  // namespace
}  // namespace kelvorn::rules::testing_support
