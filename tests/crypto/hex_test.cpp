/*
 * Tests hex encoding, decoding of any length or of a fixed length, and decoding of secrets, mostly
 * through tables that pair an input with its bytes or its exact error. The tables fix the order in
 * which faults are told, odd length before wrong length before bad characters. Errors about
 * secrets carry neither the bad character nor its position.
 */
#include <gtest/gtest.h>

#include "base/error.hpp"
#include "base/hex.hpp"
#include "support.hpp"

namespace kelvorn::base::hex {
namespace {

using crypto::test::error_of;

std::vector<std::uint8_t> B(std::initializer_list<int> v) {
    std::vector<std::uint8_t> out;
    for (int b : v) out.push_back(static_cast<std::uint8_t>(b));
    return out;
}

TEST(Hex, EncodesLowercaseHighNibbleFirst) {
    EXPECT_EQ(encode(std::string_view{}), "");
    // 0x0a must keep its leading zero, and 0xb5 beside 0x5b would come out swapped if the nibbles
    // were taken in the wrong order.
    EXPECT_EQ(encode(B({0x00, 0xff, 0x0a, 0xb5, 0x5b})), "00ff0ab55b");
    // 0xfe is negative where char is signed, so this catches a byte that is widened without going
    // through an unsigned type.
    EXPECT_EQ(encode(std::string_view("\x01\xfe", 2)), "01fe");
}

struct DecodeCase {
    std::string_view text;
    std::vector<std::uint8_t> bytes;  // when no error
    std::string error;
};

TEST(Hex, DecodesAnyEvenLengthWithExactMessages) {
    // Length and position count bytes, not characters, so the multi-byte rows have an even number
    // of bytes to get past the odd test. The literal in the last row is split because a hex escape
    // takes in each hex digit that follows it.
    const DecodeCase cases[] = {
        {"", {}, ""},
        {"00ff0AB5aBcD", B({0x00, 0xff, 0x0a, 0xb5, 0xab, 0xcd}), ""},
        {"abc", {}, "Odd number of digits"},
        {"0", {}, "Odd number of digits"},
        // Odd length is told before any bad character.
        {"zzz", {}, "Odd number of digits"},
        {"g0", {}, "Invalid character 'g' at position 0"},
        {"0g", {}, "Invalid character 'g' at position 1"},
        // Both of a pair bad: the first one is named.
        {"00zy", {}, "Invalid character 'z' at position 2"},
        {"00 1", {}, "Invalid character ' ' at position 2"},
        {"0x12", {}, "Invalid character 'x' at position 1"},
        // A multi-byte character is shown whole, at its first byte's position.
        {"00\xc3\xa9", {}, "Invalid character '\xc3\xa9' at position 2"},
        {"0\xe2\x82\xac", {}, "Invalid character '\xe2\x82\xac' at position 1"},
        // Bytes that start no character show as U+FFFD, keeping the message UTF-8.
        {"0\xff", {}, "Invalid character '\xef\xbf\xbd' at position 1"},
        {"\xc3" "0", {}, "Invalid character '\xef\xbf\xbd' at position 0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.text));
        if (c.error.empty()) {
            EXPECT_EQ(decode(c.text), c.bytes);
        } else {
            EXPECT_EQ(error_of([&] { decode(c.text); }), c.error);
        }
    }
}

TEST(Hex, FixedLengthDecodingTestsOddThenLengthThenCharacters) {
    struct Case {
        std::string_view text;
        std::string error;
    };
    const Case cases[] = {
        {"00ff", ""},
        {"00FF", ""},
        {"001", "Odd number of digits"},
        {"00112", "Odd number of digits"},
        {"zz1", "Odd number of digits"},
        {"00", "Invalid string length"},
        {"001122", "Invalid string length"},
        {"zz1122", "Invalid string length"},
        {"", "Invalid string length"},
        {"zz11", "Invalid character 'z' at position 0"},
        {"1z11", "Invalid character 'z' at position 1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.text));
        // Two bytes ask for exactly four digits. They are checked only on success, so the test
        // fixes nothing about what a failed call leaves in them.
        std::uint8_t out[2] = {0, 0};
        EXPECT_EQ(error_of([&] { decode_to(c.text, out); }), c.error);
        if (c.error.empty()) {
            EXPECT_EQ(out[0], 0x00);
            EXPECT_EQ(out[1], 0xff);
        }
    }
}

TEST(Hex, SecretDecodingNeverShowsTheText) {
    struct Case {
        std::string_view text;
        std::string error;
    };
    const Case cases[] = {
        {"a1b2", ""},
        {"a1b", "Odd number of digits"},
        {"a1b2c3", "Invalid string length"},
        {"a1bQ", "Invalid character in secret key"},
        {"\xc3\xa9" "00", "Invalid character in secret key"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.text));
        std::uint8_t out[2];
        const auto e = error_of([&] { decode_secret(c.text, out); });
        EXPECT_EQ(e, c.error);
        // None of the expected messages has a capital Q, so one found here would come from the
        // secret.
        EXPECT_EQ(e.find("Q"), std::string::npos);
        EXPECT_EQ(e.find("position"), std::string::npos);
    }
}

TEST(Hex, RoundTripsEveryByte) {
    std::vector<std::uint8_t> all;
    // i is an int because a std::uint8_t would wrap from 255 to 0 and the loop would not end.
    for (int i = 0; i < 256; ++i) all.push_back(static_cast<std::uint8_t>(i));
    const auto text = encode(all);
    ASSERT_EQ(text.size(), 512u);
    EXPECT_EQ(decode(text), all);
    EXPECT_EQ(decode(crypto::test::upper(text)), all);
}

}  // namespace
}  // namespace kelvorn::base::hex
