// Decoding outside text by its label or byte-order mark, checked against the
// Encoding Standard's tables written out by hand.
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "unicode/charset.hpp"

namespace kelvorn::unicode {
namespace {

// Two table-driven tests cover the two halves of reading outside text: finding a Charset from a
// label, and turning bytes into UTF-8 under a given Charset. The second takes its Charset
// directly, so an error in label lookup cannot disturb it.
TEST(CharsetLabels, TheStandardsLabelsOfTheSetsRead) {
    // Letter case and surrounding spaces or tabs do not matter. Several labels share a set: latin1
    // and us-ascii both read as windows-1252, and plain utf-16 means little-endian.
    const std::pair<std::string_view, Charset> known[] = {
        {"utf-8", Charset::utf8},          {" UTF8\t", Charset::utf8},        {"unicode-1-1-utf-8", Charset::utf8},
        {"utf-16", Charset::utf16le},      {"UTF-16LE", Charset::utf16le},    {"utf-16be", Charset::utf16be},
        {"latin1", Charset::windows1252},  {"ISO-8859-1", Charset::windows1252}, {"us-ascii", Charset::windows1252},
        {"windows-1252", Charset::windows1252}, {"iso-8859-2", Charset::iso8859_2}, {"Latin2", Charset::iso8859_2},
        {"windows-1250", Charset::windows1250}, {"x-cp1250", Charset::windows1250},
    };
    for (const auto& [label, charset] : known) EXPECT_EQ(charset_of_label(label), charset) << label;
    // Only ASCII white space is trimmed, so a leading no-break space (C2 A0) makes a label
    // unknown, as does text after an inner space.
    for (std::string_view other : {"", "nonsense", "koi8-r", "windows-1251", "utf-7", "utf8 x", "\xC2\xA0utf-8"})
        EXPECT_EQ(charset_of_label(other), std::nullopt) << other;
}

TEST(CharsetDecode, ByteOrderMarkFirstThenTheLabel) {
    struct Case {
        const char* name;
        std::string bytes;
        Charset charset;
        std::string text;
    };
    // A byte-order mark overrides the Charset passed in and is dropped from the result. Bad input
    // never stops decoding: the cut-off E2 82 becomes a single U+FFFD and the c after it survives.
    // Strings holding zero bytes need an explicit length, or they would end at the first one.
    const Case cases[] = {
        {"UTF-8 as is", "Kraków", Charset::utf8, "Kraków"},
        {"windows-1252", "caf\xE9 \x80 \x9C", Charset::windows1252, "café € œ"},
        {"windows-1252's C1 places", "\x81\x8D\x8F\x90\x9D", Charset::windows1252, "\u0081\u008D\u008F\u0090\u009D"},
        {"iso-8859-2", "\xA3\xF3\xB1\xBF", Charset::iso8859_2, "Łóąż"},
        {"windows-1250", "\xA3\xF3\xB9\xBF\x9C", Charset::windows1250, "Łóążś"},
        {"UTF-16LE", std::string("K\0r\0", 4), Charset::utf16le, "Kr"},
        {"UTF-16BE pair", std::string("\xD8\x3D\xDE\x00", 4), Charset::utf16be, "\U0001F600"},
        {"UTF-8 mark over windows-1250", "\xEF\xBB\xBFKrak\xC3\xB3w", Charset::windows1250, "Kraków"},
        {"UTF-16LE mark over UTF-8", std::string("\xFF\xFE\x41\x00\x42\x01", 6), Charset::utf8, "Ał"},
        {"UTF-16BE mark over latin1", std::string("\xFE\xFF\x00\x41", 4), Charset::windows1252, "A"},
        {"malformed UTF-8", "a\xFF" "b\xE2\x82" "c", Charset::utf8, "a\uFFFDb\uFFFDc"},
        {"a lone surrogate", std::string("\x00\xD8\x41\x00", 4), Charset::utf16le, "\uFFFDA"},
        {"an odd last byte", std::string("A\0B", 3), Charset::utf16le, "A\uFFFD"},
        {"empty", "", Charset::utf16be, ""},
    };
    for (const Case& c : cases) EXPECT_EQ(decode_replacing(c.bytes, c.charset), c.text) << c.name;
}

}  // namespace
}  // namespace kelvorn::unicode
