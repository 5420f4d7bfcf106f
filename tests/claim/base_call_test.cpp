/*
 * Checks which part of a slashed callsign `base_call` returns, from a table of inputs and expected
 * results.
 */
#include <gtest/gtest.h>

#include <string>

#include "claim/claim.hpp"

namespace kelvorn::claim {
namespace {

TEST(BaseCall, PartWithDigitThenLongestThenRightmost) {
    struct Case {
        std::string call, base;
    };
    // In Q1A/1234 both parts hold a digit, so length decides, 4 against 3; Q1AB/Q2CD ties at four
    // and the right one wins.
    const Case cases[] = {
        {"q1abc/p", "Q1ABC"},    {"QA/Q1ABC", "Q1ABC"},     {"Q9/Q1ABC", "Q1ABC"},
        {"Q1ABC/7", "Q1ABC"},    {"Q1A/1234", "1234"},      {"Q1AB/Q2CD", "Q2CD"},
        {"Q2CD/Q1AB", "Q1AB"},   {"ABC/DEFG", "DEFG"},      {"ABCD/EFGH", "EFGH"},
        {" Q1ABC//MM ", "Q1ABC"}, {"Q1ABC/", "Q1ABC"},      {"q1-abc", "Q1-ABC"},
        {"//", "//"},            {"/", "/"},                {"  ", ""},
        {"\u00a0dl1abc\u3000", "DL1ABC"}, {"\u00dfq1a/p", "\u00dfQ1A"},
    };
    for (const auto& c : cases) EXPECT_EQ(base_call(c.call), c.base) << '"' << c.call << '"';
}

}  // namespace
}  // namespace kelvorn::claim
