/*
 * Exercises a bounded memo that builds a value from a text through the caller's function. One test
 * counts calls of that function, the other fills the memo past its limit. Both compare returned
 * handles to tell a kept value from a rebuilt one.
 */
#include "base/text_memo.hpp"

#include <gtest/gtest.h>

#include <initializer_list>
#include <stdexcept>
#include <string>
#include <string_view>

namespace kelvorn::base {
namespace {

struct Parsed {
    std::string text;
};

TEST(TextMemo, EachTextIsMadeOnceAndAFailureKeepsNothing) {
    TextMemo<Parsed> memo(8);
    int made = 0;
    const auto make = [&](std::string_view text) {
        ++made;
        if (text == "bad") throw std::runtime_error("unreadable");
        return Parsed{std::string(text)};
    };
    const auto a = memo.get("a", make);
    EXPECT_EQ(memo.get(std::string("a"), make), a);
    EXPECT_EQ(made, 1);
    // Texts that differ in a byte, or in length only, are read apart.
    for (std::string_view text : std::initializer_list<std::string_view>{"b", "a ", std::string_view("a\0", 2)}) {
        const auto other = memo.get(text, make);
        EXPECT_NE(other, a);
        EXPECT_EQ(other->text, text);
    }
    EXPECT_EQ(made, 4);
    EXPECT_THROW((void)memo.get("bad", make), std::runtime_error);
    EXPECT_THROW((void)memo.get("bad", make), std::runtime_error);
    // Four calls before, then one for each failed get: a throw leaves no entry to answer from.
    EXPECT_EQ(made, 6);
    EXPECT_EQ(memo.size(), 4u);
}

TEST(TextMemo, AtCapacityItStartsOverAndWhatWasHandedOutStays) {
    TextMemo<Parsed> memo(2);
    const auto make = [](std::string_view text) { return Parsed{std::string(text)}; };
    const auto one = memo.get("1", make);
    (void)memo.get("2", make);
    EXPECT_EQ(memo.size(), 2u);
    (void)memo.get("3", make);
    EXPECT_EQ(memo.size(), 1u);
    EXPECT_EQ(one->text, "1");
    // The handle one still holds the first value, so the rebuilt one cannot share its address.
    EXPECT_NE(memo.get("1", make), one);
}

}  // namespace
}  // namespace kelvorn::base
