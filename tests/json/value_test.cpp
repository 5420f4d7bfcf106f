// The value tree and the texts of the standard messages.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "records.hpp"

namespace kelvorn::json::testing {
namespace {

// The round trip tests compare trees with this ==. If 2 equalled 2.0, or member order were
// ignored, those comparisons could not see a writer that dropped the ".0" or moved a member.
TEST(JsonValue, KindsAreDistinct) {
    // An integer and the float of the same size are different values.
    EXPECT_FALSE(Value(2) == Value(2.0));
    EXPECT_FALSE(Value(0) == Value());
    EXPECT_FALSE(Value(0) == Value(false));
    EXPECT_FALSE(Value("1") == Value(1));
    EXPECT_FALSE(Value::array() == Value::object());
    // -1 and 2^64-1 share their bits but not their sign.
    EXPECT_FALSE(Value(-1) == Value(std::uint64_t{18446744073709551615u}));
    EXPECT_TRUE(Value(-1) == parse("-1"));
    // The C++ type an integer was made from leaves no trace: a 5 is the same value whether it came
    // in signed or unsigned.
    EXPECT_TRUE(Value(std::uint64_t{5}) == Value(5));
    EXPECT_TRUE(Value(std::int64_t{5}) == Value(5u));
    // Member order is part of an object.
    EXPECT_FALSE(parse("{\"a\":1,\"b\":2}") == parse("{\"b\":2,\"a\":1}"));
    EXPECT_FALSE(parse("{\"a\":1}") == parse("{\"a\":1,\"a\":1}"));
}

TEST(JsonValue, FindAndSetUseTheLastMember) {
    Value v = parse("{\"a\":1,\"b\":2,\"a\":3}");
    // ASSERT rather than EXPECT, because the next line dereferences the pointer.
    ASSERT_NE(v.find("a"), nullptr);
    EXPECT_TRUE(*v.find("a") == Value(3));
    EXPECT_EQ(v.find("c"), nullptr);
    EXPECT_EQ(v.find("A"), nullptr);
    // Replaces the value of the last "a" in its place and leaves the earlier one at 1, so find()
    // returns what set() stored. A key that is absent, such as "c" below, is appended at the end.
    v.set("a", Value("x"));
    EXPECT_EQ(to_compact(v), "{\"a\":1,\"b\":2,\"a\":\"x\"}");
    v.set("c", Value());
    EXPECT_EQ(to_compact(v), "{\"a\":1,\"b\":2,\"a\":\"x\",\"c\":null}");
    Value a = Value::array();
    a.push(Value(1));
    a.push(Value::object());
    EXPECT_EQ(to_compact(a), "[1,{}]");
}

// A command argument: every object in byte order of its raw keys, the last repeat
// kept, arrays left in their order.
TEST(JsonValue, NormalizedSortsEveryObject) {
    // The escaped pair is U+10000, whose UTF-8 form starts with f0, so it sorts after U+FFFD,
    // which starts with ef. By UTF-16 units it would come first, since d800 is below fffd. The
    // repeated "b" and the inner "d" keep 4 and 3, their last values.
    const Value v = parse(
        "{\"b\":1,\"\\u00e9\":2,\"a\":{\"d\":1,\"c\":2,\"d\":3},\"\\u0001\":[{\"z\":1,\"y\":2},{\"z\":3}],"
        "\"A\":[3,1,2],\"b\":4,\"\\ud800\\udc00\":5,\"\\ufffd\":6}");
    const Value n = normalized(v);
    EXPECT_EQ(to_compact(n),
              "{\"\\u0001\":[{\"y\":2,\"z\":1},{\"z\":3}],\"A\":[3,1,2],\"a\":{\"c\":2,\"d\":3},\"b\":4,"
              "\"\xc3\xa9\":2,\"\xef\xbf\xbd\":6,\"\xf0\x90\x80\x80\":5}");
    // Sorting a sorted tree changes nothing, and a value that is not a container passes through as
    // it is.
    EXPECT_TRUE(normalized(n) == n);
    EXPECT_TRUE(normalized(Value(7)) == Value(7));
}

// A wiped tree is null and its strings empty, zeroed across their capacity.
TEST(JsonValue, WipeZeroesStringsAndLeavesNull) {
    Value v = normalized(parse(R"({"z":1,"password":"short one","a":[true,"a long text that needs its own buffer"]})"));
    wipe(v);
    EXPECT_TRUE(v.is_null());
    std::string s = "another secret, long enough for the heap";
    // Noted before the wipe, because the checks below need to know how much room the string had.
    const std::size_t capacity = s.capacity();
    wipe(s);
    EXPECT_TRUE(s.empty());
    EXPECT_EQ(s.capacity(), capacity);
    EXPECT_EQ(std::string(s.data(), capacity), std::string(capacity, '\0'));
}

// The bound a secret's reader reserves: never less than the text read, on
// either source, escapes included; nothing is consumed.
TEST(JsonInput, NextStringBoundHoldsTheWholeText) {
    struct Case {
        const char* text;
        std::size_t stream_bound;  // the raw bytes of the string token
        std::string read;
    };
    const Case cases[] = {
        {R"("abc")", 3, "abc"},
        {R"(  "a\"b\\c")", 7, "a\"b\\c"},
        {R"("\u0041\ud83d\ude00x")", 19, "A\xf0\x9f\x98\x80x"},
        {R"("")", 0, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        StreamInput stream(c.text);
        EXPECT_EQ(stream.next_string_bound(), c.stream_bound);
        std::string out;
        // Asked a second time before reading: had the first call consumed anything, this bound or
        // the text read afterwards would be wrong.
        out.reserve(stream.next_string_bound());
        // If the string had to grow during the read, its data would move and part of the text
        // would stay behind in the freed buffer. An unchanged address shows that the reserved room
        // was enough.
        const char* buffer = out.data();
        stream.read_string(out, "a string");
        EXPECT_EQ(out, c.read);
        EXPECT_EQ(out.data(), buffer) << "the text moved while it was read";
        const Value tree = parse(c.text);
        TreeInput in(tree);
        // A tree holds the text already decoded, so its bound is the exact size: 5 where the
        // stream gave 7.
        EXPECT_EQ(in.next_string_bound(), c.read.size());
    }
    // Without a closing quote the bound runs to the end of the input and raises no error. For a
    // value that is not a string it is 0.
    StreamInput unclosed(R"("open)");
    EXPECT_EQ(unclosed.next_string_bound(), 4u);
    StreamInput number("5");
    EXPECT_EQ(number.next_string_bound(), 0u);
}

// Shortest text that reads back to the same double, marked as a float.
std::size_t shortest_digits(double d) {
    // Tries one digit, then two, and so on; seventeen are enough to identify any finite double.
    // For 2.5, one digit does not read back, while "2.5e+00" does, so the answer is 2.
    for (int p = 1; p <= 17; ++p) {
        char buf[64];
        std::snprintf(buf, sizeof buf, "%.*e", p - 1, d);
        if (std::strtod(buf, nullptr) == d) return static_cast<std::size_t>(p);
    }
    return 17;
}

// Zeros at either end only place the decimal point and are not counted: "100.0" gathers 1000 and
// gives 1, "123456.789" gives 9. A text with nothing but zeros counts as one digit, and the
// exponent is left out.
std::size_t significant_digits(const std::string& text) {
    std::string digits;
    for (char c : text) {
        if (c == 'e' || c == 'E') break;
        if (c >= '0' && c <= '9') digits += c;
    }
    const auto first = digits.find_first_not_of('0');
    if (first == std::string::npos) return 1;
    const auto last = digits.find_last_not_of('0');
    return last - first + 1;
}

void check_float_text(double d) {
    const std::string t = msg::float_text(d);
    SCOPED_TRACE(t);
    char* end = nullptr;
    const double back = std::strtod(t.c_str(), &end);
    EXPECT_EQ(*end, '\0');
    // The bytes are compared because == would accept 0.0 for -0.0.
    EXPECT_EQ(std::memcmp(&back, &d, sizeof d), 0) << "does not read back";
    // Without a point or an exponent the text would be parsed as an integer, and 2.0 would come
    // back as a different value.
    EXPECT_NE(t.find_first_of(".eE"), std::string::npos) << "reads as an integer";
    if (d != 0) {
        EXPECT_EQ(significant_digits(t), shortest_digits(d));
    }
    const Value v = parse(t);
    EXPECT_TRUE(v.is_float());
    // The check above does not stop the function, so as_f64() is called only once the value is
    // known to be a float.
    if (v.is_float()) {
        EXPECT_EQ(std::signbit(v.as_f64()), std::signbit(d));
    }
}

TEST(JsonMessages, FloatText) {
    EXPECT_EQ(msg::float_text(1.5), "1.5");
    EXPECT_EQ(msg::float_text(2.0), "2.0");
    EXPECT_EQ(msg::float_text(-2.5), "-2.5");
    EXPECT_EQ(msg::float_text(0.1), "0.1");
    EXPECT_EQ(msg::float_text(100.0), "100.0");
    EXPECT_EQ(msg::float_text(0.30000000000000004), "0.30000000000000004");
    for (double d : {0.0, -0.0, 1e300, 1e-300, 5e-324, 1.7976931348623157e308, 2.2250738585072014e-308,
                     18446744073709551616.0, -9223372036854775808.0, 1e21, 1e22, 1e-7, 123456.789, 9007199254740993.0})
        check_float_text(d);
    // Random bit patterns spread over all exponents, so very large and very small numbers are
    // tried as often as ordinary ones. The fixed seed repeats the same numbers in each run.
    std::mt19937_64 rng(20240501);
    for (int i = 0; i < 5000; ++i) {
        const std::uint64_t bits = rng();
        double d;
        std::memcpy(&d, &bits, sizeof d);
        if (!std::isfinite(d)) continue;
        check_float_text(d);
        // One bad number is enough to report; a general fault would otherwise print thousands of
        // failures.
        if (::testing::Test::HasFailure()) break;
    }
}

TEST(JsonMessages, Texts) {
    // C++ has no arrays of length zero, so this one holds a placeholder and the calls pass a span
    // of length 0 over it.
    const std::string_view none[] = {""};
    const std::string_view one[] = {"a"};
    const std::string_view two[] = {"a", "b"};
    const std::string_view three[] = {"a", "b", "c"};
    EXPECT_EQ(msg::one_of(one), "`a`");
    EXPECT_EQ(msg::one_of(two), "`a` or `b`");
    EXPECT_EQ(msg::one_of(three), "one of `a`, `b`, `c`");
    EXPECT_EQ(msg::unknown_field("x", std::span<const std::string_view>(none, 0)), "unknown field `x`, there are no fields");
    EXPECT_EQ(msg::unknown_field("x", three), "unknown field `x`, expected one of `a`, `b`, `c`");
    EXPECT_EQ(msg::unknown_variant("x", std::span<const std::string_view>(none, 0)),
              "unknown variant `x`, there are no variants");
    EXPECT_EQ(msg::unknown_variant("x", two), "unknown variant `x`, expected `a` or `b`");
    EXPECT_EQ(msg::duplicate_field("a"), "duplicate field `a`");
    EXPECT_EQ(msg::missing_field("a"), "missing field `a`");
    EXPECT_EQ(msg::struct_with("struct Qso", 16), "struct Qso with 16 elements");
    EXPECT_EQ(msg::struct_with("struct KnowledgeVector", 1), "struct KnowledgeVector with 1 element");
    EXPECT_EQ(msg::elements_in_sequence(15), "15 elements in sequence");
    EXPECT_EQ(msg::elements_in_sequence(1), "1 element in sequence");
    EXPECT_EQ(msg::elements_in_sequence(0), "0 elements in sequence");
    EXPECT_EQ(msg::invalid_length(16, msg::elements_in_sequence(15)), "invalid length 16, expected 15 elements in sequence");
    EXPECT_EQ(msg::invalid_type("null", "a string"), "invalid type: null, expected a string");
    EXPECT_EQ(msg::invalid_value("integer `70000`", "u16"), "invalid value: integer `70000`, expected u16");
    // With the flag false, the 64 bits print as an unsigned number and not as -1.
    EXPECT_EQ(msg::unexpected_integer(Integer{18446744073709551615u, false}), "integer `18446744073709551615`");
    EXPECT_EQ(msg::unexpected_integer(Value(std::numeric_limits<std::int64_t>::min()).as_integer()),
              "integer `-9223372036854775808`");
    EXPECT_EQ(msg::unexpected_string("a\"b\\c"), "string \"a\\\"b\\\\c\"");
    EXPECT_EQ(msg::unexpected_float(1.5), "floating point `1.5`");
    struct Found {
        Value v;
        const char* text;
    };
    // Containers are named by kind alone, so an empty and a filled array give the same text, while
    // scalars show their value. The ".0" in 2.0 keeps a float distinguishable from the integer 2
    // in a message.
    const std::vector<Found> found = {
        {Value(), "null"},
        {Value(true), "boolean `true`"},
        {Value(false), "boolean `false`"},
        {Value(5), "integer `5`"},
        {Value(-1), "integer `-1`"},
        {Value(1.5), "floating point `1.5`"},
        {Value(2.0), "floating point `2.0`"},
        {Value("x"), "string \"x\""},
        {Value::array(), "sequence"},
        {Value(Array{Value(1)}), "sequence"},
        {Value::object(), "map"},
    };
    for (const auto& f : found) EXPECT_EQ(msg::unexpected(f.v), f.text);
}

}  // namespace
}  // namespace kelvorn::json::testing
