#include "base/utf8.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace {

using kelvorn::base::first_invalid_utf8;
using kelvorn::base::valid_utf8;
constexpr std::size_t NPOS = std::string_view::npos;

// An independent statement of RFC 3629: decode by the bit patterns, then refuse
// what the decoded value rules out. The code under test instead compares byte
// ranges, so the two agree only if both are right.
std::size_t reference_first_invalid(std::string_view s) {
    std::size_t i = 0;
    while (i < s.size()) {
        const auto b0 = static_cast<unsigned char>(s[i]);
        std::size_t len;
        std::uint32_t cp;
        if (b0 < 0x80) { len = 1; cp = b0; }
        else if ((b0 & 0xE0) == 0xC0) { len = 2; cp = b0 & 0x1F; }
        else if ((b0 & 0xF0) == 0xE0) { len = 3; cp = b0 & 0x0F; }
        else if ((b0 & 0xF8) == 0xF0) { len = 4; cp = b0 & 0x07; }
        else return i;
        if (s.size() - i < len) return i;
        for (std::size_t k = 1; k < len; ++k) {
            const auto b = static_cast<unsigned char>(s[i + k]);
            if ((b & 0xC0) != 0x80) return i;
            cp = (cp << 6) | (b & 0x3F);
        }
        static constexpr std::uint32_t MIN[5] = {0, 0, 0x80, 0x800, 0x10000};
        if (cp < MIN[len] || (cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF) return i;
        i += len;
    }
    return NPOS;
}

struct Case {
    const char* name;
    std::string bytes;
    std::size_t first_invalid;
};

class Utf8Cases : public testing::TestWithParam<Case> {};

TEST_P(Utf8Cases, ReportsFirstInvalidOffset) {
    const Case& c = GetParam();
    EXPECT_EQ(first_invalid_utf8(c.bytes), c.first_invalid);
    EXPECT_EQ(valid_utf8(c.bytes), c.first_invalid == NPOS);
}

INSTANTIATE_TEST_SUITE_P(
    Boundaries, Utf8Cases,
    testing::Values(
        Case{"empty", "", NPOS},
        Case{"ascii_with_nul", std::string("a\0b", 3), NPOS},
        Case{"u007f", "\x7F", NPOS},
        Case{"u0080", "\xC2\x80", NPOS},
        Case{"u07ff", "\xDF\xBF", NPOS},
        Case{"u0800", "\xE0\xA0\x80", NPOS},
        Case{"ud7ff_last_before_surrogates", "\xED\x9F\xBF", NPOS},
        Case{"ue000_first_after_surrogates", "\xEE\x80\x80", NPOS},
        Case{"uffff", "\xEF\xBF\xBF", NPOS},
        Case{"u10000", "\xF0\x90\x80\x80", NPOS},
        Case{"u10ffff", "\xF4\x8F\xBF\xBF", NPOS},
        Case{"polish_callsign_note", "Zażółć gęślą jaźń", NPOS},
        // Overlong forms.
        Case{"overlong_nul_c0", "\xC0\x80", 0},
        Case{"overlong_c1", "ab\xC1\xBF", 2},
        Case{"overlong_3_bytes", "\xE0\x9F\xBF", 0},
        Case{"overlong_4_bytes", "\xF0\x8F\xBF\xBF", 0},
        // Surrogates, alone or paired as CESU-8 would write them.
        Case{"surrogate_d800", "x\xED\xA0\x80", 1},
        Case{"surrogate_dfff", "\xED\xBF\xBF", 0},
        Case{"surrogate_pair", "\xED\xA0\xBD\xED\xB8\x80", 0},
        // Beyond U+10FFFF and bytes that never occur.
        Case{"u110000", "\xF4\x90\x80\x80", 0},
        Case{"f5_lead", "\xF5\x80\x80\x80", 0},
        Case{"ff_byte", "ok\xFF", 2},
        // Broken structure.
        Case{"lone_continuation", "a\x80", 1},
        Case{"continuation_after_complete", "\xC3\xA9\xA9", 2},
        Case{"truncated_2_at_end", "abc\xC3", 3},
        Case{"truncated_3_at_end", "\xE2\x82", 0},
        Case{"truncated_4_at_end", "\xF0\x9F\x98", 0},
        Case{"truncated_then_ascii", "\xE2\x82" "a", 0},
        Case{"second_error_not_reported_first", "\xC3\xA9" "a\xC3(\x80", 3}),
    [](const testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

TEST(Utf8, AgreesWithReferenceOnEveryTwoByteString) {
    std::string s(2, '\0');
    for (int a = 0; a < 256; ++a)
        for (int b = 0; b < 256; ++b) {
            s[0] = static_cast<char>(a);
            s[1] = static_cast<char>(b);
            ASSERT_EQ(first_invalid_utf8(s), reference_first_invalid(s)) << a << ' ' << b;
        }
}

TEST(Utf8, AgreesWithReferenceOnMultiByteLeads) {
    // Every second and third byte after each lead that starts a 3- or 4-byte
    // sequence (and the invalid leads around them); the fourth byte from values
    // on both sides of the continuation range.
    std::string s3(3, '\0');
    std::string s4(4, '\0');
    const int fourth[] = {0x00, 0x41, 0x7F, 0x80, 0xBF, 0xC0, 0xFF};
    for (int a = 0xDF; a <= 0xF8; ++a)
        for (int b = 0; b < 256; ++b)
            for (int c = 0; c < 256; ++c) {
                s3[0] = s4[0] = static_cast<char>(a);
                s3[1] = s4[1] = static_cast<char>(b);
                s3[2] = s4[2] = static_cast<char>(c);
                ASSERT_EQ(first_invalid_utf8(s3), reference_first_invalid(s3)) << a << ' ' << b << ' ' << c;
                if (a < 0xF0) continue;
                for (int d : fourth) {
                    s4[3] = static_cast<char>(d);
                    ASSERT_EQ(first_invalid_utf8(s4), reference_first_invalid(s4))
                        << a << ' ' << b << ' ' << c << ' ' << d;
                }
            }
}

// The ASCII fast path reads words; a fault must be found at its exact offset
// whatever its place relative to word and block boundaries, and a character that
// straddles a boundary must not be split.
TEST(Utf8, FindsFaultsAtEveryPositionAroundAsciiRuns) {
    const std::string_view sequences[] = {"\xC3\xA9", "\xE2\x82\xAC", "\xF0\x9F\x93\xBB"};
    for (std::size_t len = 1; len <= 80; ++len) {
        for (std::size_t at = 0; at < len; ++at) {
            std::string s(len, 'a');
            s[at] = '\x80';
            ASSERT_EQ(first_invalid_utf8(s), at) << len << ' ' << at;
            s[at] = '\xF0';  // a lead whose sequence the ASCII after it cuts short
            ASSERT_EQ(first_invalid_utf8(s), at) << len << ' ' << at;

            for (std::string_view seq : sequences) {
                std::string t(len, 'a');
                t.insert(at, seq);
                ASSERT_TRUE(valid_utf8(t)) << len << ' ' << at << ' ' << seq.size();
                t.back() = '\xFF';
                ASSERT_EQ(first_invalid_utf8(t), t.size() - 1) << len << ' ' << at;
                t.resize(at + seq.size() - 1);  // the text now ends inside the character
                ASSERT_EQ(first_invalid_utf8(t), at) << len << ' ' << at << ' ' << seq.size();
            }
        }
    }
}

TEST(Utf8, NeverReadsPastTheEnd) {
    // Buffers of exact size, without the terminating NUL a std::string has, so
    // that a look past the end is a fault AddressSanitizer reports.
    const std::string_view tails[] = {"\xC3", "\xE2\x82", "\xF0\x9F\x93", "\xED", "\xF4\x8F"};
    for (std::size_t pad = 0; pad < 40; ++pad) {
        for (std::string_view tail : tails) {
            std::vector<char> buf(pad, 'a');
            buf.insert(buf.end(), tail.begin(), tail.end());
            const std::string_view view(buf.data(), buf.size());
            ASSERT_EQ(first_invalid_utf8(view), pad) << pad << ' ' << tail.size();
        }
    }
}

TEST(Utf8, LongMixedTextWithLateFault) {
    std::string s;
    for (int i = 0; i < 10000; ++i) s += i % 7 ? "QSO 14.074 FT8 " : "gęś \xF0\x9F\x93\xBB ";
    ASSERT_TRUE(valid_utf8(s));
    const std::size_t at = s.size() - 3;
    s.insert(at, "\xED\xA0\x80");
    EXPECT_EQ(first_invalid_utf8(s), at);
}

}  // namespace
