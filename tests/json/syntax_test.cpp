// Syntax errors and their places, through every way a text is read: the tree parser,
// a reader that keeps the next value as a tree, and one that skips it.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "records.hpp"

namespace kelvorn::json::testing {
namespace {

constexpr const char* kControl = "control character (\\u0000-\\u001F) found while parsing a string";
constexpr const char* kBadUtf8 = "invalid unicode code point";

// The input is a std::string rather than a C string so that it can carry NUL bytes.
struct SyntaxCase {
    std::string input;
    std::string message;
    int line;
    // The number of bytes taken on the current line, the refused one included, so it is 0 right
    // after a line feed or for an empty input. Bytes are counted, not characters: in the case with
    // \xc3\xa9 the two bytes of the letter push the stray 1 to column 7.
    int column;
};

// Places follow one rule: just past the byte that could not be accepted, or the end
// of the input when it ends early; a text that is not UTF-8 is reported at its
// closing quote, once the whole string is known.
const std::vector<SyntaxCase>& syntax_cases() {
    // Built once, on the first call. The lambda lets the inputs that need a computed length or a
    // long run of digits be appended to the table before it becomes const.
    static const std::vector<SyntaxCase> cases = [] {
        std::vector<SyntaxCase> v = {
        {"", "EOF while parsing a value", 1, 0},
        {"   ", "EOF while parsing a value", 1, 3},
        {"\n\n", "EOF while parsing a value", 3, 0},
        {"[", "EOF while parsing a list", 1, 1},
        {"[1", "EOF while parsing a list", 1, 2},
        {"[1,", "EOF while parsing a value", 1, 3},
        {"[1,\n", "EOF while parsing a value", 2, 0},
        {"[[]", "EOF while parsing a list", 1, 3},
        {"{", "EOF while parsing an object", 1, 1},
        {"{\"a\"", "EOF while parsing an object", 1, 4},
        {"{\"a\":", "EOF while parsing a value", 1, 5},
        {"{\"a\":1", "EOF while parsing an object", 1, 6},
        {"{\"a\":1,", "EOF while parsing a value", 1, 7},
        {"{\"a\":1\n", "EOF while parsing an object", 2, 0},
        {"\"abc", "EOF while parsing a string", 1, 4},
        {"\"\\", "EOF while parsing a string", 1, 2},
        {"\"\\u12", "EOF while parsing a string", 1, 5},
        {"{\"ab", "EOF while parsing a string", 1, 4},
        {"\"\\ud800", "EOF while parsing a string", 1, 7},
        {"\"\\ud800\\", "EOF while parsing a string", 1, 8},
        {"nul", "EOF while parsing a value", 1, 3},
        {"t", "EOF while parsing a value", 1, 1},
        {"fals", "EOF while parsing a value", 1, 4},
        {"-", "EOF while parsing a value", 1, 1},
        {"1.", "EOF while parsing a value", 1, 2},
        {"1e", "EOF while parsing a value", 1, 2},
        {"1e+", "EOF while parsing a value", 1, 3},
        {"[1.5e-", "EOF while parsing a value", 1, 6},
        {"[1 2]", "expected `,` or `]`", 1, 4},
        {"[1}", "expected `,` or `]`", 1, 3},
        {"[1\n\n  2]", "expected `,` or `]`", 3, 3},
        {"[1,\r\n2 3]", "expected `,` or `]`", 2, 3},
        {"[\"\xc3\xa9\" 1]", "expected `,` or `]`", 1, 7},
        {"{\"a\":1 \"b\":2}", "expected `,` or `}`", 1, 8},
        {"{\"a\":1]", "expected `,` or `}`", 1, 7},
        {"{\"a\" 1}", "expected `:`", 1, 6},
        {"{\"a\",1}", "expected `:`", 1, 5},
        {"{\"a\"}", "expected `:`", 1, 5},
        {"{\n\"a\" 1}", "expected `:`", 2, 5},
        {"{1:2}", "key must be a string", 1, 2},
        {"{\"a\":1,2:3}", "key must be a string", 1, 8},
        {"{,}", "key must be a string", 1, 2},
        {"{null:1}", "key must be a string", 1, 2},
        {"{ 'a':1}", "key must be a string", 1, 3},
        {"[1,]", "trailing comma", 1, 4},
        {"{\"a\":1,}", "trailing comma", 1, 8},
        {"[1,\n]", "trailing comma", 2, 1},
        {"[1, ]", "trailing comma", 1, 5},
        {"[[1,]]", "trailing comma", 1, 5},
        {"1 2", "trailing characters", 1, 3},
        {"[]]", "trailing characters", 1, 3},
        {"{}x", "trailing characters", 1, 3},
        {"1\n\nx", "trailing characters", 3, 1},
        {"nullx", "trailing characters", 1, 5},
        {"\"a\"\"b\"", "trailing characters", 1, 4},
        {"1\f", "trailing characters", 1, 2},
        {"[]\xc2\xa0", "trailing characters", 1, 3},
        {"1x", "trailing characters", 1, 2},
        {"0x1", "trailing characters", 1, 2},
        {"1e5x", "trailing characters", 1, 4},
        {"1 ,", "trailing characters", 1, 3},
        {"nulx", "expected ident", 1, 4},
        {"trux", "expected ident", 1, 4},
        {"nil", "expected ident", 1, 2},
        {"[tRue]", "expected ident", 1, 3},
        {"falsy", "expected ident", 1, 5},
        {"nULL", "expected ident", 1, 2},
        {"x", "expected value", 1, 1},
        {"]", "expected value", 1, 1},
        {"}", "expected value", 1, 1},
        {"[,1]", "expected value", 1, 2},
        {"[1,,2]", "expected value", 1, 4},
        {"{\"a\":}", "expected value", 1, 6},
        {"+1", "expected value", 1, 1},
        {".5", "expected value", 1, 1},
        {"'a'", "expected value", 1, 1},
        {"\xff", "expected value", 1, 1},
        {"\f1", "expected value", 1, 1},
        {"\xef\xbb\xbf{}", "expected value", 1, 1},
        {"True", "expected value", 1, 1},
        {"\n  x", "expected value", 2, 3},
        {"\r\r x", "expected value", 1, 4},
        {"[1,\r2 3]", "expected `,` or `]`", 1, 7},
        {"01", "invalid number", 1, 2},
        {"-01", "invalid number", 1, 3},
        {"00", "invalid number", 1, 2},
        {"-a", "invalid number", 1, 2},
        {"1.a", "invalid number", 1, 3},
        {"1.e5", "invalid number", 1, 3},
        {"1ea", "invalid number", 1, 3},
        {"1e+a", "invalid number", 1, 4},
        {"[1.]", "invalid number", 1, 4},
        {"-.5", "invalid number", 1, 2},
        {"[-]", "invalid number", 1, 3},
        {"[01]", "invalid number", 1, 3},
        {"1e400", "number out of range", 1, 5},
        {"-1e400", "number out of range", 1, 6},
        {"[1e400]", "number out of range", 1, 6},
        {"1.7976931348623159e308", "number out of range", 1, 22},
        {"{\"a\":\n 1e999}", "number out of range", 2, 6},
        {"\"\\x\"", "invalid escape", 1, 3},
        {"\"ab\\q\"", "invalid escape", 1, 5},
        {"\"\\U0041\"", "invalid escape", 1, 3},
        {"\"\\\x01\"", "invalid escape", 1, 3},
        {"\"\\u12x4\"", "invalid escape", 1, 6},
        {"{\"\\a\":1}", "invalid escape", 1, 4},
        {"\"a\x01\"", kControl, 1, 3},
        {"\"\n\"", kControl, 2, 0},
        {"\"\t\"", kControl, 1, 2},
        {"\"\x1f\"", kControl, 1, 2},
        {"{\"a\x02\":1}", kControl, 1, 4},
        {"[\"ok\", \"x\r\"]", kControl, 1, 10},
        {"\"\\ud800\"", "unexpected end of hex escape", 1, 8},
        {"\"\\ud800x\"", "unexpected end of hex escape", 1, 8},
        {"\"\\ud800\\n\"", "unexpected end of hex escape", 1, 9},
        {"\"\\udc00\"", "lone leading surrogate in hex escape", 1, 7},
        {"\"\\ud800\\u0041\"", "lone leading surrogate in hex escape", 1, 13},
        {"\"\\ud800\\ud800\"", "lone leading surrogate in hex escape", 1, 13},
        {"\"\\uDFFF\"", "lone leading surrogate in hex escape", 1, 7},
        {"\"\xff\"", kBadUtf8, 1, 3},
        {"\"a\xc0\xaf\"", kBadUtf8, 1, 5},
        {"\"\xed\xa0\x80\"", kBadUtf8, 1, 5},
        {"\"\xf4\x90\x80\x80\"", kBadUtf8, 1, 6},
        {"\"\xe2\x82\"", kBadUtf8, 1, 4},
        {"\"\x80\"", kBadUtf8, 1, 3},
        {"\"\xf8\x88\x80\x80\x80\"", kBadUtf8, 1, 7},
        {"\"\xc3\"", kBadUtf8, 1, 3},
        {"\"\xe0\x80\x80\"", kBadUtf8, 1, 5},
        {"\"\xf0\x80\x80\x80\"", kBadUtf8, 1, 6},
        {"{\"\xff\":1}", kBadUtf8, 1, 4},
        {"\"\\n\xff\"", kBadUtf8, 1, 5},
        {"[\n\"ab\xfe\"]", kBadUtf8, 2, 5},
        {"\"\xc3\xa9\xc3\"", kBadUtf8, 1, 5},
        };
        // NUL is a control character like any other, inside or outside a string.
        v.push_back({std::string("\"\0\"", 3), kControl, 1, 2});
        // The explicit lengths are needed: made from the literal alone, a std::string ends at the
        // first NUL, and the case after this one would test a plain 1, which is valid.
        v.push_back({std::string("\0", 1), "expected value", 1, 1});
        v.push_back({std::string("1\0", 2), "trailing characters", 1, 2});
        v.push_back({std::string("[1\0]", 4), "expected `,` or `]`", 1, 3});
        // An integer too long for 64 bits becomes a double, and this one is too big for that.
        v.push_back({"1" + std::string(399, '0'), "number out of range", 1, 400});
        // One bracket, one sign, the digit 1 and 399 zeros make 402 bytes, so the place is the
        // last digit and not the closing bracket.
        v.push_back({"[-1" + std::string(399, '0') + "]", "number out of range", 1, 402});
        return v;
    }();
    return cases;
}

// Each input goes through four readings that must agree on one expected text. Skipping a value has
// to check it as strictly as keeping it, or an error inside an ignored member would pass
// unnoticed. EXPECT lets the remaining cases run after a failure.
TEST(JsonSyntax, EveryErrorHasItsMessageAndPlace) {
    for (const auto& c : syntax_cases()) {
        SCOPED_TRACE("input: " + show(c.input));
        const std::string want = at(c.message, c.line, c.column);
        EXPECT_EQ(text_error(c.input), want) << "json::parse";
        EXPECT_EQ(probe_error(What::any, Source::text, c.input), want) << "read_value";
        EXPECT_EQ(probe_error(What::any, Source::bytes, c.input), want) << "read_value from bytes";
        EXPECT_EQ(probe_error(What::skip, Source::text, c.input), want) << "skip_value";
    }
}

// A text and the tree it must give. The offset tests further down use it too.
struct Accepted {
    std::string input;
    Value want;
};

TEST(JsonSyntax, ValidTextsGiveTheExactTree) {
    // 2^64, one more than the largest unsigned 64-bit integer. As a power of two it is exactly a
    // double, so the comparison involves no rounding.
    const double big = 18446744073709551616.0;
    // The ends of the double range are not treated alike: 1e-400 is accepted and becomes 0.0,
    // while 1e400 is an error in the table above. Repeated members are kept, in their order. For
    // the escaped pair d83d de00, the low ten bits are 0x3d and 0x200, so the code point is
    // 0x10000 + (0x3d << 10) + 0x200 = 0x1f600, the four bytes f0 9f 98 80.
    const std::vector<Accepted> cases = {
        {" \t\r\n1 \t\r\n", Value(1)},
        {"null", Value()},
        {"true", Value(true)},
        {"false", Value(false)},
        {"0", Value(0)},
        {"[1,-1,18446744073709551615,-9223372036854775808,0]",
         Value(Array{Value(1), Value(-1), Value(std::uint64_t{18446744073709551615u}),
                     Value(std::numeric_limits<std::int64_t>::min()), Value(0)})},
        // Integers are exact: 2^53 + 1 is not a double.
        {"9007199254740993", Value(std::uint64_t{9007199254740993u})},
        {"-9007199254740993", Value(std::int64_t{-9007199254740993})},
        // Past both integer ranges a number is a float.
        {"18446744073709551616", Value(big)},
        {"-9223372036854775809", Value(-9223372036854775808.0)},
        {"2.0", Value(2.0)},
        {"1e3", Value(1000.0)},
        {"1E+3", Value(1000.0)},
        {"1e-3", Value(0.001)},
        {"0.1", Value(0.1)},
        {"-0.0", Value(-0.0)},
        {"123.456e-7", Value(123.456e-7)},
        {"1.7976931348623157e308", Value(1.7976931348623157e308)},
        {"5e-324", Value(5e-324)},
        {"2.2250738585072011e-308", Value(2.2250738585072011e-308)},
        {"1e-400", Value(0.0)},
        {"[0.30000000000000004]", Value(Array{Value(0.30000000000000004)})},
        {"\"\\ud83d\\ude00\"", Value("\xf0\x9f\x98\x80")},
        {"\"\\uD83D\\uDE00\"", Value("\xf0\x9f\x98\x80")},
        {"\"\\udbff\\udfff\"", Value("\xf4\x8f\xbf\xbf")},
        {"\"\\u00e9\\/\\b\\f\\n\\r\\t\\\"\\\\\"", Value("\xc3\xa9/\b\f\n\r\t\"\\")},
        {"\"\\u0000\"", Value(std::string("\0", 1))},
        {"\"\x7f\"", Value("\x7f")},
        {"\"\xf4\x8f\xbf\xbf\xef\xbf\xbf\xed\x9f\xbf\xee\x80\x80\xc2\x80\"",
         Value("\xf4\x8f\xbf\xbf\xef\xbf\xbf\xed\x9f\xbf\xee\x80\x80\xc2\x80")},
        {"{\"a\":1,\"a\":2,\"\":null}", Value(Object{{"a", Value(1)}, {"a", Value(2)}, {"", Value()}})},
        {"{\"b\":[],\"a\":{}}", Value(Object{{"b", Value::array()}, {"a", Value::object()}})},
        {"[[[]]]", Value(Array{Value(Array{Value::array()})})},
        {"{ \"k\" : [ 1 , { } ] }", Value(Object{{"k", Value(Array{Value(1), Value::object()})}})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("input: " + show(c.input));
        Value got;
        EXPECT_EQ(error_of([&] { got = parse(c.input); }), "<accepted>");
        // Checked apart from the value so that a failure shows whether the number class is wrong
        // or only the content.
        EXPECT_EQ(got.kind(), c.want.kind());
        EXPECT_TRUE(got == c.want) << to_compact(got);
        Probe<What::any> p;
        EXPECT_EQ(error_of([&] { p = read_text<Probe<What::any>>(c.input); }), "<accepted>");
        EXPECT_TRUE(p.got == c.want) << to_compact(p.got);
        // Skipping produces no tree, so acceptance is all that can be compared.
        EXPECT_EQ(probe_error(What::skip, Source::text, c.input), "<accepted>");
    }
}

// Plain runs inside a string are scanned several bytes at a time: a quote,
// escape or control character is found wherever it falls in the run, and
// bytes at and above 0x7f stop nothing.
TEST(JsonSyntax, ASpecialByteIsFoundAtEveryOffsetOfALongString) {
    for (std::size_t k = 0; k < 20; ++k) {
        SCOPED_TRACE("offset " + std::to_string(k));
        // The two runs add up to 19 bytes, so one special byte moves through a content of constant
        // length 20. At k = 19 the second run is empty and the special byte touches the closing
        // quote.
        const std::string a(k, 'a'), b(19 - k, 'b');
        // The last case has nothing after the first run, which makes the closing quote itself the
        // byte to find at offset k. The second run is joined at run time: inside the same literal,
        // a b after \xa9 would be taken as one more hex digit.
        const std::vector<Accepted> accepted = {
            {"\"" + a + "\\n" + b + "\"", Value(a + "\n" + b)},
            {"\"" + a + "\\\"" + b + "\"", Value(a + "\"" + b)},
            {"\"" + a + "\x7f\xc3\xa9" + b + "\"", Value(a + "\x7f\xc3\xa9" + b)},
            {"\"" + a + "\"", Value(a)},
        };
        for (const auto& c : accepted) {
            EXPECT_TRUE(parse(c.input) == c.want) << show(c.input);
            EXPECT_EQ(probe_error(What::skip, Source::text, c.input), "<accepted>") << show(c.input);
        }
        // No line feed here, because it would move the expected place to the next line; the block
        // edge test below handles it.
        for (const char control : {'\x01', '\x1f', '\t'}) {
            const std::string input = "\"" + a + control + b + "\"";
            // The opening quote is column 1 and the first run fills the next k, so the control
            // character is at k + 2: column 2 for k = 0, 21 for k = 19.
            const std::string want = at(kControl, 1, static_cast<int>(k) + 2);
            EXPECT_EQ(text_error(input), want) << show(input);
            EXPECT_EQ(probe_error(What::skip, Source::text, input), want) << show(input);
        }
    }
}

// The same in a long string, where the scan takes sixteen bytes at a time:
// the special byte at the edges of those blocks, read into a tree and
// skipped alike; a byte that is no UTF-8 is refused at the closing quote.
TEST(JsonSyntax, ASpecialByteIsFoundAtEveryBlockEdgeOfALongString) {
    const std::size_t size = 20'000;
    // A content offset is one less than the offset counted from the opening quote. Taking 14, 15
    // and 16, then 30, 31 and 32, therefore hits the last byte of one block and the first of the
    // next whether blocks are counted from the quote or from the byte after it. The final offset
    // is the last content byte.
    for (const std::size_t k : {std::size_t{0}, std::size_t{14}, std::size_t{15}, std::size_t{16}, std::size_t{30},
                                std::size_t{31}, std::size_t{32}, std::size_t{47}, size - 1}) {
        SCOPED_TRACE("offset " + std::to_string(k));
        // One byte is left for the special character, so with a one-byte insert the content is
        // always exactly size bytes. The unsigned subtraction cannot wrap, since no offset exceeds
        // size - 1.
        const std::string a(k, 'a'), b(size - 1 - k, 'b');
        const std::vector<Accepted> accepted = {
            {"\"" + a + "\\n" + b + "\"", Value(a + "\n" + b)},
            {"\"" + a + "\\\"" + b + "\"", Value(a + "\"" + b)},
            {"\"" + a + "\x7f" + b + "\"", Value(a + "\x7f" + b)},
            {"\"" + a + "\xc3\xa9" + b + "\"", Value(a + "\xc3\xa9" + b)},
            {"\"" + a + "\"", Value(a)},
        };
        for (const auto& c : accepted) {
            // Only the start of the input is shown, as a failure would otherwise print twenty
            // thousand bytes.
            EXPECT_TRUE(parse(c.input) == c.want) << show(c.input.substr(0, 64));
            EXPECT_EQ(probe_error(What::skip, Source::text, c.input), "<accepted>");
        }
        // Adding a single char to a std::string keeps it even when it is NUL; adding a C string
        // would lose it.
        for (const char control : {'\x00', '\x01', '\x1f', '\n'}) {
            const std::string input = "\"" + a + control + b + "\"";
            const std::string want = control == '\n' ? at(kControl, 2, 0) : at(kControl, 1, static_cast<int>(k) + 2);
            EXPECT_EQ(text_error(input), want);
            EXPECT_EQ(probe_error(What::skip, Source::text, input), want);
        }
        // A continuation byte with no lead, a byte that occurs nowhere in UTF-8, and a two-byte
        // lead followed by a b or, at the last offset, by the closing quote.
        for (const char* bad : {"\x80", "\xff", "\xc3"}) {
            const std::string input = "\"" + a + bad + b + "\"";
            // Independent of k: the opening quote, size bytes of content and the closing quote
            // make size + 2, so the column is 20002 wherever the bad byte sits.
            const std::string want = at(kBadUtf8, 1, static_cast<int>(size) + 2);
            EXPECT_EQ(text_error(input), want);
            EXPECT_EQ(probe_error(What::skip, Source::text, input), want);
        }
    }
}

// The digits decide the class: integers that fit 64 bits stay exact, everything else is a float.
// The sign of zero is tested with signbit because -0.0 and 0.0 compare equal as doubles, so a lost
// sign would not show.
TEST(JsonSyntax, NumberClasses) {
    // "-0" is not the integer 0: it keeps its sign as a float.
    for (const char* text : {"-0", "-0.0", "-0e5"}) {
        const Value v = parse(text);
        ASSERT_TRUE(v.is_float()) << text;
        EXPECT_TRUE(std::signbit(v.as_f64())) << text;
    }
    EXPECT_TRUE(parse("0").is_u64());
    EXPECT_TRUE(parse("18446744073709551615").is_u64());
    EXPECT_EQ(parse("18446744073709551615").as_u64(), 18446744073709551615u);
    // The magnitude 2^63 is one more than a signed 64-bit integer can hold as a positive number,
    // so this fails if the digits are gathered in a positive int64 before the sign is applied.
    EXPECT_TRUE(parse("-9223372036854775808").is_integer());
    EXPECT_EQ(parse("-9223372036854775808").as_i64(), std::numeric_limits<std::int64_t>::min());
    EXPECT_FALSE(parse("-1").is_u64());
    EXPECT_EQ(parse("-1").as_i64(), -1);
    // A fraction or an exponent makes a float even when the number is whole, as in 10E-1, which
    // equals 1.
    for (const char* text : {"18446744073709551616", "-9223372036854775809", "1.0", "1e0", "10E-1", "100000000000000000000000"})
        EXPECT_TRUE(parse(text).is_float()) << text;
}

// The budget is 128 with the outermost value counted: 127 levels read, opening the
// 128th fails just past its bracket.
TEST(JsonSyntax, NestingBudget) {
    auto arrays = [](int n) { return std::string(n, '[') + std::string(n, ']'); };
    // Only the n objects count as levels. The number in the innermost one takes no budget, which
    // is why 127 of them are still accepted.
    auto objects = [](int n) {
        std::string s;
        for (int i = 0; i < n; ++i) s += "{\"a\":";
        return s + "1" + std::string(n, '}');
    };
    EXPECT_EQ(text_error(arrays(127)), "<accepted>");
    EXPECT_EQ(text_error(objects(127)), "<accepted>");
    const std::string limit = "recursion limit exceeded";
    struct Deep {
        std::string input;
        int column;
    };
    std::string mixed;
    // Each piece opens two levels in six bytes, so 64 pieces reach level 128. Nothing is ever
    // closed: the limit must be reported before the end of the input is noticed.
    for (int i = 0; i < 64; ++i) mixed += "[{\"a\":";
    // The column is that of the bracket opening level 128. With objects, 127 prefixes of five
    // bytes come first, giving 636. In the mixed text, 63 whole pieces and the 64th array bracket
    // come first, giving 380. The leading space in the last case shifts the place by one.
    const std::vector<Deep> deep = {
        {arrays(128), 128},
        {std::string(10000, '['), 128},
        {std::string(10000, '[') + std::string(10000, ']'), 128},
        {objects(128), 5 * 127 + 1},
        {mixed, 6 * 63 + 2},
        {" " + std::string(200, '['), 129},
    };
    for (const auto& d : deep) {
        SCOPED_TRACE(show(d.input));
        EXPECT_EQ(text_error(d.input), at(limit, 1, d.column));
        EXPECT_EQ(probe_error(What::any, Source::text, d.input), at(limit, 1, d.column));
        EXPECT_EQ(probe_error(What::skip, Source::text, d.input), at(limit, 1, d.column));
    }
    // Closing a level gives its budget back: siblings may each go 126 deep inside the outer array.
    const std::string siblings = "[" + arrays(126) + "," + arrays(126) + "," + objects(126) + "]";
    EXPECT_EQ(text_error(siblings), "<accepted>");
    EXPECT_EQ(probe_error(What::skip, Source::text, siblings), "<accepted>");
    EXPECT_EQ(probe_error(What::any, Source::text, siblings), "<accepted>");
    // The outer bracket, 252 bytes of the first sibling and a comma come before the second
    // sibling, whose 127th bracket is level 128 of the whole: column 381.
    EXPECT_EQ(text_error("[" + arrays(126) + "," + arrays(127) + "]"), at(limit, 1, 1 + 252 + 1 + 127));
    // The 127 levels a text may hold also go through a tree reader.
    const Value v = parse(arrays(127));
    EXPECT_EQ(error_of([&] { (void)read_content<Probe<What::any>>(v); }), "<accepted>");
    // A failure deep down leaves nothing behind for the next text.
    EXPECT_EQ(text_error(arrays(127)), "<accepted>");
}

// The record around a value counts as a level: set-aside content may nest 126 arrays
// inside a record, a skipped unknown value likewise.
TEST(JsonSyntax, NestingBudgetCountsTheRecord) {
    auto envelope = [](int n) {
        return "{\"type\":\"t\",\"body\":" + std::string(n, '[') + std::string(n, ']') + "}";
    };
    EXPECT_EQ(error_of([&] { (void)read_text<Envelope>(envelope(126)); }), "<accepted>");
    // The text before the arrays is 19 bytes long and the record is level 1, so the 127th bracket
    // opens level 128 at column 146.
    EXPECT_EQ(error_of([&] { (void)read_text<Envelope>(envelope(127)); }),
              at("recursion limit exceeded", 1, 19 + 127));
    // The unknown member comes first and a wanted one follows, so the skip must stop exactly at
    // the end of the value for the record to be read.
    auto loose = [](int n) { return "{\"x\":" + std::string(n, '[') + std::string(n, ']') + ",\"a\":\"v\"}"; };
    EXPECT_EQ(error_of([&] { (void)read_text<Loose>(loose(126)); }), "<accepted>");
    EXPECT_EQ(error_of([&] { (void)read_text<Loose>(loose(127)); }), at("recursion limit exceeded", 1, 5 + 127));
    // A strict record refuses the unknown key before it looks at the value.
    EXPECT_EQ(error_of([&] { (void)read_text<One>("{\"x\":" + std::string(127, '[') + std::string(127, ']') + "}"); }),
              at("unknown field `x`, expected `a`", 1, 4));
}

}  // namespace
}  // namespace kelvorn::json::testing
