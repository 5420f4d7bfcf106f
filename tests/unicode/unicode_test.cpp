// Case mapping, White_Space and character stepping over UTF-8, checked against
// values from the Unicode Character Database rather than against ICU itself.
#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>
#include <unicode/uloc.h>

#include "base/utf8.hpp"
#include "unicode/unicode.hpp"

namespace kelvorn::unicode {
namespace {

struct Pair {
    std::string_view in;
    std::string_view out;
};

TEST(UnicodeToUpper, FullMappingOfTheRootLocale) {
    const std::vector<Pair> cases = {
        {"", ""},
        {"eu-005", "EU-005"},
        {"EU-005", "EU-005"},
        {"straße", "STRASSE"},                   // ß grows to two letters
        {"ß", "SS"},
        {"\xef\xac\x81", "FI"},                  // U+FB01 ligature fi
        {"\xc5\x89", "\xca\xbcN"},               // U+0149 -> U+02BC U+004E
        {"\xce\x90", "\xce\x99\xcc\x88\xcc\x81"},  // U+0390 -> three code points
        {"zażółć", "ZAŻÓŁĆ"},
        {"\xcf\x82", "\xce\xa3"},                // final sigma -> capital sigma
        {"\xc7\x86", "\xc7\x84"},                // U+01C6 dž -> U+01C4, not the title case U+01C5
        {"i", "I"},                              // not U+0130 as in Turkish
        {"\xc4\xb1", "I"},                       // U+0131 dotless i
        {"\xc4\xb0", "\xc4\xb0"},                // U+0130 is already upper case
        {"1/2 \t", "1/2 \t"},
        {"\xf0\x9d\x90\x9a", "\xf0\x9d\x90\x9a"},  // U+1D41A mathematical bold a has no mapping
        {"\xf0\x90\x90\xa8", "\xf0\x90\x90\x80"},  // U+10428 Deseret -> U+10400, outside the BMP
    };
    for (const auto& c : cases) EXPECT_EQ(to_upper(c.in), c.out) << c.in;
}

TEST(UnicodeToUpper, CopiesIllFormedBytesUnchanged) {
    EXPECT_EQ(to_upper("a\xff" "b"), "A\xff" "B");
    EXPECT_EQ(to_upper("a\xe2\x82"), "A\xe2\x82");
    EXPECT_EQ(to_upper(std::string_view("a\0b", 3)), std::string("A\0B", 3));
}

TEST(UnicodeToUpper, IgnoresTheDefaultLocale) {
    // A Turkish or Lithuanian default locale must not change stored codes.
    const std::string saved = uloc_getDefault();
    UErrorCode status = U_ZERO_ERROR;
    uloc_setDefault("tr_TR", &status);
    ASSERT_TRUE(U_SUCCESS(status));
    const std::string upper = to_upper("iota");
    status = U_ZERO_ERROR;
    uloc_setDefault(saved.c_str(), &status);
    EXPECT_EQ(upper, "IOTA");
}

TEST(UnicodeToLower, FullMappingOfTheRootLocale) {
    const std::vector<Pair> cases = {
        {"", ""},
        {"SP5ABC/P", "sp5abc/p"},
        {"20M", "20m"},
        {"ŁÓDŹ", "łódź"},
        {"ZAŻÓŁĆ GĘŚLĄ JAŹŃ", "zażółć gęślą jaźń"},
        {"\xc4\xb0", "i\xcc\x87"},              // U+0130 -> i and a combining dot
        {"I", "i"},                              // not U+0131 as in Turkish
        {"\xce\xa3", "\xcf\x83"},                // a lone capital sigma is not final
        {"\xe2\x84\xaa", "k"},                    // U+212A Kelvin sign
        {"\xf0\x90\x90\x80", "\xf0\x90\x90\xa8"},  // Deseret, outside the BMP
        {"a\xff" "B", "a\xff" "b"},              // ill-formed bytes copied
    };
    for (const auto& c : cases) EXPECT_EQ(to_lower(c.in), c.out) << c.in;
    // The reused buffer holds only the last answer.
    std::string buffer = "something longer than the text";
    to_lower_into("AbC", buffer);
    EXPECT_EQ(buffer, "abc");
    to_lower_into("ÓW", buffer);
    EXPECT_EQ(buffer, "ów");
}

TEST(UnicodeToLower, AsciiFastPathAgreesWithIcuAtEveryByte) {
    // Every ASCII byte, alone and with a non-ASCII letter that sends the text through ICU.
    for (int c = 0; c < 0x80; ++c) {
        const std::string one(1, static_cast<char>(c));
        EXPECT_TRUE(is_ascii(one));
        const std::string upper = to_upper(one + "é");
        const std::string lower = to_lower(one + "É");
        EXPECT_EQ(to_upper(one), upper.substr(0, 1)) << c;
        EXPECT_EQ(to_lower(one), lower.substr(0, 1)) << c;
    }
    EXPECT_FALSE(is_ascii("abcdefgh\x80"));
    EXPECT_FALSE(is_ascii("\x80" "abcdefgh"));
    EXPECT_TRUE(is_ascii("abcdefghijklmnopq"));
}

TEST(UnicodeWhiteSpace, IsTheWhiteSpaceProperty) {
    const std::vector<char32_t> white = {
        0x0009, 0x000A, 0x000B, 0x000C, 0x000D, 0x0020, 0x0085, 0x00A0, 0x1680, 0x2000, 0x2001,
        0x2002, 0x2003, 0x2004, 0x2005, 0x2006, 0x2007, 0x2008, 0x2009, 0x200A, 0x2028, 0x2029,
        0x202F, 0x205F, 0x3000,
    };
    for (char32_t c : white) EXPECT_TRUE(is_white_space(c)) << std::hex << static_cast<unsigned>(c);
    const std::vector<char32_t> not_white = {
        0x0000, 0x0008, 0x000E, 0x001C, 0x001F, 0x0041, 0x00AD, 0x180E,  // U+180E left White_Space in 6.3
        0x200B, 0x200C, 0x200D, 0x2060, 0xFEFF, 0xD800, 0xFFFD, 0x10FFFF, 0x110000, 0xFFFFFFFF,
    };
    for (char32_t c : not_white) EXPECT_FALSE(is_white_space(c)) << std::hex << static_cast<unsigned>(c);
}

TEST(UnicodeTrim, RemovesWhiteSpaceAtBothEndsOnly) {
    const std::vector<Pair> cases = {
        {"", ""},
        {"   ", ""},
        {"\t\n\v\f\r x \r\n", "x"},
        {"  a b  ", "a b"},
        {"a \xe3\x80\x80 b", "a \xe3\x80\x80 b"},                          // inner U+3000 stays
        {"\xe3\x80\x80" "EU-005" "\xe3\x80\x80", "EU-005"},                  // U+3000
        {"\xc2\xa0" "EU-005" "\xc2\xa0", "EU-005"},                          // U+00A0
        {"\xc2\x85\xe2\x80\xa8x\xe2\x80\xa9\xe2\x80\xaf", "x"},              // U+0085 U+2028 / U+2029 U+202F
        {"\xe2\x80\x8b" "x" "\xe2\x80\x8b", "\xe2\x80\x8b" "x" "\xe2\x80\x8b"},  // U+200B is no white space
        {"\xef\xbb\xbf x", "\xef\xbb\xbf x"},                                // nor is a byte order mark
        {" \xff ", "\xff"},                                                  // ill-formed bytes stop trimming
        {" x \xe2\x80", "x \xe2\x80"},                                       // a cut-off sequence is kept
        {"\xe2\x80\xa8", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(trim(c.in), c.out) << c.in;
}

// A long text is trimmed at its ends alone, as a pass over all of it would:
// what lies beyond its first and last plain ASCII character still counts.
TEST(UnicodeTrim, ALongTextIsTrimmedAsAWholePassWould) {
    std::string middle;
    for (int i = 0; i < 1000; ++i) middle += "x\xe3\x80\x80 y\xff";
    std::string no_ascii;
    for (int i = 0; i < 1000; ++i) no_ascii += "\xe3\x80\x80\xff";
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"\xe3\x80\x80 \n" + middle + " \xe2\x80\xa8\n", middle},
        {"\xff" + middle + "\n", "\xff" + middle},
        {" \xe2\x80" + middle, "\xe2\x80" + middle},                      // a cut-off sequence before it
        {middle + "\xc2" + "\n", middle + "\xc2"},                        // and after it
        {"\xe2\x80\x8b" + std::string(500, ' ') + "a" + middle, "\xe2\x80\x8b" + std::string(500, ' ') + "a" + middle},
        {middle + " \xe2\x80\x8b\r\n", middle + " \xe2\x80\x8b"},       // U+200B is no white space
        {"\xc2\xa0" + no_ascii + "\xe3\x80\x80", no_ascii.substr(3)},  // no ASCII at all
        {"\xc2\xa0 a \xc2\xa0", "a"},                                     // one plain character
    };
    for (const auto& [in, out] : cases) {
        const std::string_view t = trim(in);
        EXPECT_EQ(t, out) << in.size();
        EXPECT_EQ(t.data(), in.data() + in.find(out)) << in.size();
    }
}

TEST(UnicodeTrim, GivesAViewIntoItsArgument) {
    const std::string text = "\xc2\xa0 abc \xe3\x80\x80";
    const std::string_view t = trim(text);
    EXPECT_EQ(t.data(), text.data() + 3);
    EXPECT_EQ(t.size(), 3u);
}

TEST(UnicodeCharacters, StepsOneScalarValueOrOneIllFormedPart) {
    struct Case {
        std::string_view text;
        std::vector<char32_t> decoded;  // 0xFFFFFFFF marks an ill-formed part
        std::vector<std::size_t> ends;  // byte offset after each step
    };
    constexpr char32_t BAD = 0xFFFFFFFF;
    const std::vector<Case> cases = {
        {"", {}, {}},
        {"aZ/", {U'a', U'Z', U'/'}, {1, 2, 3}},
        {"\xc3\x9f", {0xDF}, {2}},
        {"\xe2\x82\xac" "1", {0x20AC, U'1'}, {3, 4}},
        {"\xf0\x9f\x98\x80", {0x1F600}, {4}},
        {std::string_view("\0", 1), {0}, {1}},
        {"\xff" "a", {BAD, U'a'}, {1, 2}},
        {"\xe2\x82" "a", {BAD, U'a'}, {2, 3}},              // truncated: its two bytes are one part
        {"\xe2\x82", {BAD}, {2}},                           // truncated by the end of the text
        {"\xc0\xaf", {BAD, BAD}, {1, 2}},                   // overlong lead and a stray continuation
        {"\xed\xa0\x80", {BAD, BAD, BAD}, {1, 2, 3}},       // encoded surrogate U+D800
        {"\xf4\x90\x80\x80", {BAD, BAD, BAD, BAD}, {1, 2, 3, 4}},  // above U+10FFFF
        {"\xf4\x8f\xbf\xbf", {0x10FFFF}, {4}},
    };
    for (const auto& c : cases) {
        std::vector<char32_t> decoded;
        std::vector<std::size_t> ends;
        for (std::size_t pos = 0; pos < c.text.size();) {
            const auto ch = next_character(c.text, pos);
            decoded.push_back(ch ? *ch : BAD);
            ends.push_back(pos);
        }
        EXPECT_EQ(decoded, c.decoded) << c.text;
        EXPECT_EQ(ends, c.ends) << c.text;
        EXPECT_EQ(count_characters(c.text), c.decoded.size()) << c.text;
        // Replaced, each ill-formed part is one U+FFFD: the count of characters holds.
        std::string expected;
        for (char32_t d : c.decoded) base::append_utf8(expected, d == BAD ? 0xFFFD : static_cast<std::uint32_t>(d));
        std::size_t replaced = 99;
        EXPECT_EQ(replace_ill_formed(c.text, &replaced), expected) << c.text;
        EXPECT_EQ(replaced, static_cast<std::size_t>(std::count(c.decoded.begin(), c.decoded.end(), BAD))) << c.text;
    }
}

TEST(UnicodeCharacters, DecodesFromTheMiddleOfALongText) {
    std::string text(100'000, 'x');
    text += "\xe2\x82\xac";
    std::size_t pos = 100'000;
    EXPECT_EQ(next_character(text, pos), std::optional<char32_t>(0x20AC));
    EXPECT_EQ(pos, text.size());
    EXPECT_EQ(count_characters(text), 100'001u);
}

TEST(CutAtBoundary, NeverEndsInsideACharacter) {
    struct Case {
        std::string_view text;
        std::size_t limit;
        std::string_view prefix;
        std::string_view marked;
    };
    // "ż" is two bytes, "€" three, "𝄞" four.
    const Case cases[] = {
        {"abc", 3, "abc", "abc"},
        {"abcd", 3, "abc", "abc…"},
        {"aż", 2, "a", "a…"},
        {"aż", 3, "aż", "aż"},
        {"ab€", 4, "ab", "ab…"},
        {"𝄞x", 3, "", "…"},
        {"𝄞x", 4, "𝄞", "𝄞…"},
        {"", 0, "", ""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(prefix_within(c.text, c.limit), c.prefix) << c.text << " " << c.limit;
        EXPECT_EQ(cut_marked(c.text, c.limit), c.marked) << c.text << " " << c.limit;
    }
}

}  // namespace
}  // namespace kelvorn::unicode
