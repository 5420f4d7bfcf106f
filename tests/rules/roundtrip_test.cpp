// Whatever the writers write reads back equal, in every form and through every
// reader, with the same canonical bytes; and the other spellings of the same
// record (positional, reordered, explicit defaults, escaped keys) read to it.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "crypto/documents.hpp"
#include "generator.hpp"
#include "support.hpp"

namespace kelvorn::rules::testing_support {
namespace {

// Takes the text by value because escape_for_yaml edits its argument in place; the caller's string
// stays untouched and the escaped copy goes straight to from_template.
std::string for_yaml(std::string text) {
    crypto::detail::escape_for_yaml(text);
    return text;
}

// The pack as the array of its fifteen values.
json::Value positional(const RulePack& p) {
    // Kept as a named local because the loop below reads through pointers that find returns.
    const json::Value object = json::to_value(p);
    json::Value array = json::Value::array();
    // The order of these keys gives each position its meaning; swapping two would hand the reader
    // a value for the wrong member.
    for (std::string_view key : {"format", "id", "name", "presentation", "logging", "reference_format", "field",
                                 "version", "role", "reference_program", "based_on", "filter", "scoring",
                                 "requirements", "exports"}) {
        const json::Value* v = object.find(key);
        // An absent member still takes its slot, or all later values would move up by one. A pack
        // without a counted field, for example, has null as its seventh value, while absent
        // exports become an empty array.
        array.push(v ? *v : key == "exports" ? json::Value::array() : json::Value());
    }
    return array;
}

// The members in the reverse of the written order.
json::Value reversed(const json::Value& v) {
    json::Value out = json::Value::object();
    const auto& members = v.as_object();
    // Only the top level is turned round; nested objects keep their written order.
    for (auto it = members.rbegin(); it != members.rend(); ++it) out.as_object().push_back(*it);
    return out;
}

TEST(RoundTrip, GeneratedPacksInEveryForm) {
    PackGenerator gen(24);
    for (int i = 0; i < 300; ++i) {
        const RulePack p = i == 0 ? gen.with_long_notes() : gen.pack();
        // Adds the pack's text to any failure in this pass, so a failing generated pack can be
        // rebuilt.
        SCOPED_TRACE(json::compact(p));
        const std::string canonical = crypto::canonical(p);
        EXPECT_EQ(RulePack::from_text(json::compact(p)), p);
        EXPECT_EQ(RulePack::from_bytes(json::pretty(p)), p);
        EXPECT_EQ(RulePack::from_text(canonical), p);
        EXPECT_EQ(RulePack::from_content(json::to_value(p)), p);
        EXPECT_EQ(RulePack::from_content(json::normalized(json::to_value(p))), p);
        EXPECT_EQ(RulePack::from_template(for_yaml(json::pretty(p))), p);
        // Equal packs could still be written differently, so this one compares the bytes after a
        // read and a second write.
        EXPECT_EQ(crypto::canonical(RulePack::from_text(canonical)), canonical);

        // Other spellings of the same pack.
        EXPECT_EQ(RulePack::from_content(positional(p)), p);
        EXPECT_EQ(RulePack::from_text(json::to_compact(positional(p))), p);
        EXPECT_EQ(RulePack::from_text(json::to_compact(reversed(json::parse(json::compact(p))))), p);
        std::string escaped = json::compact(p);
        escaped.replace(escaped.find("\"format\""), 8, "\"\\u0066orm\\u0061t\"");
        EXPECT_EQ(RulePack::from_text(escaped), p);
    }
}

TEST(RoundTrip, ExplicitDefaultsReadAsLeftOut) {
    const RulePack p = RulePack::from_text(
        R"({"format":"vizeroz/3","id":"x","name":"X","version":1,"role":"hunter","exports":[],)"
        R"("reference_format":{"example":"A","pattern":null},"field":null,)"
        R"("filter":{"confirmed_only":false,"dxcc":[],"credit":[],"bands":[],"modes":[]}})");
    // Role, field, exports and filter are left as constructed, so equality shows that spelling out
    // their defaults changes nothing.
    RulePack expected;
    expected.format = "vizeroz/3";
    expected.id = "x";
    expected.name = "X";
    expected.version = 1;
    expected.reference_format = ReferenceFormat{"A", std::nullopt};
    EXPECT_EQ(p, expected);
    EXPECT_EQ(crypto::canonical(p), crypto::canonical(expected));
}

TEST(RoundTrip, GeneratedFiltersAndEvaluations) {
    PackGenerator gen(25);
    for (int i = 0; i < 200; ++i) {
        const Filter f = gen.filter();
        EXPECT_EQ(Filter::from_text(json::compact(f)), f);
        EXPECT_EQ(Filter::from_text(json::pretty(f)), f);
        EXPECT_EQ(Filter::from_content(json::to_value(f)), f);
        const Evaluation e = gen.evaluation();
        EXPECT_EQ(Evaluation::from_text(json::compact(e)), e);
        EXPECT_EQ(json::read_content<Evaluation>(json::to_value(e)), e);
    }
}

// Signed program files of generated packs come back equal; the valid ones,
// signed, still verify.
TEST(RoundTrip, ProgramFiles) {
    PackGenerator gen(26);
    const crypto::Signer signer = crypto::Signer::from_secret(RFC8032_SECRET);
    for (int i = 0; i < 100; ++i) {
        // This loop signs under the vizeroz/3 tag whatever the pack's format, and checks equality
        // without calling validate_signed.
        const SignedPack s = SignedPack::create(gen.pack(), signer, crypto::tag::vizeroz_3);
        const std::string file = crypto::program_file_text(s);
        // Equality is asked only of files within the limit; one of exactly PROGRAM_FILE_MAX is
        // still read.
        if (file.size() > crypto::PROGRAM_FILE_MAX) continue;
        EXPECT_EQ(crypto::read_program_file<RulePack>(file), s) << file;
    }
    // Both packs are valid and signed under their own format's tag, so they can also be verified
    // after reading. The second name carries U+2028 and the control byte 0x7f.
    for (const SignedPack& s : {golden_envelope(), signed_pack(signer, "vizeroz/1", "Contest \u2028 \x7f")}) {
        const SignedPack read = crypto::read_program_file<RulePack>(crypto::program_file_text(s));
        EXPECT_EQ(read, s);
        EXPECT_NO_THROW(validate_signed(read));
    }
}

}  // namespace
}  // namespace kelvorn::rules::testing_support
