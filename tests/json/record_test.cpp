// Record-level reading: keys, types, widths and the positional form, from text and
// bytes (with places) and from trees (without), in document order or as a command
// argument (sorted, last repeat kept).
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "records.hpp"

namespace kelvorn::json::testing {
namespace {

// A row names its record type by a string, which `run` turns into a real type. Expectations
// cascade from text to content to command, so a row spells out only the sources that differ. An
// empty string means accepted, while an empty optional means the same as the source before it.
struct RecordCase {
    std::string type;
    std::string input;
    std::string message;  // from text, without its place; "" when accepted
    int line;
    int column;
    std::optional<std::string> content;  // from the parsed tree; kSame: `message`
    std::optional<std::string> command;  // from the normalized tree; kSame: `content`
};

// Maps the type name of a table row to a template instantiation, since the type has to be known at
// compile time while the rows are data. The result is the message of the error, or `<accepted>`
// when the read succeeds. A new record type needs its own line here before rows can use it.
std::string run(const std::string& type, Source s, std::string_view text) {
    // `std::type_identity` carries the type as an ordinary argument, so the lambda can recover it
    // without constructing a record just to pick one.
    auto go = [&](auto tag) {
        using T = typename decltype(tag)::type;
        return error_of([&] { (void)read_from<T>(s, text); });
    };
    if (type == "Rec") return go(std::type_identity<Rec>{});
    if (type == "One") return go(std::type_identity<One>{});
    if (type == "Two") return go(std::type_identity<Two>{});
    if (type == "NoFields") return go(std::type_identity<NoFields>{});
    if (type == "Gap") return go(std::type_identity<Gap>{});
    if (type == "Loose") return go(std::type_identity<Loose>{});
    if (type == "Envelope") return go(std::type_identity<Envelope>{});
    // An unknown name gives a string that no row expects, so a misspelt type fails its checks
    // instead of passing unnoticed.
    return "<no record " + type + ">";
}

std::string accepted_or(const std::string& m) { return m.empty() ? "<accepted>" : m; }

// The same row runs through four sources because they see different things. A stream meets keys
// one at a time and fails at the first problem, with a place. A tree exists only after the whole
// text has parsed, so broken syntax anywhere wins over record errors. The command form is sorted
// with repeats merged, so duplicates vanish and another key may be met first.
TEST(JsonRecord, ErrorsFromEverySource) {
    // An unknown or repeated key is placed past the key and any blanks, before the colon: `"x" :`
    // starting at column 26 gives 29. For `{"id":"a","id":[[` the stream reports the duplicate at
    // 14, while the tree reports the end of input at 17. For `{"x":1,"id":5}` the sorted form
    // meets `id` first and reports its type instead of the unknown `x`. The length in a positional
    // error need not be the element count: `Gap` given `["x"]` says 2, the index of `c`, the same
    // as for `["x",true]`.
    const std::vector<RecordCase> cases = {
        {"Rec", "{}", "missing field `id`", 1, 2, kSame, kSame},
        {"Rec", "{\"id\":\"a\"}", "missing field `side`", 1, 10, kSame, kSame},
        {"Rec", "{\"side\":\"local\"}", "missing field `id`", 1, 16, kSame, kSame},
        {"Rec", "{ \"id\":\"a\" }  ", "missing field `side`", 1, 12, kSame, kSame},
        {"Rec", "{\"id\":\"a\",\n\"side\":\"local\",\"inner\":{\n}}", "missing field `name`", 3, 1, kSame, kSame},
        {"Rec", "{\"id\":\"a\",\"side\":\"local\",\"x\" :1}", "unknown field `x`, expected one of `id`, `side`, `count`, `tags`, `inner`", 1, 29, kSame, kSame},
        {"Rec", "{\"id\":\"a\",\"side\":\"local\",\"x\"\n\t : 1}", "unknown field `x`, expected one of `id`, `side`, `count`, `tags`, `inner`", 2, 2, kSame, kSame},
        {"Rec", "{\"id\":\"a\",\"side\":\"local\",\"ID\":1}", "unknown field `ID`, expected one of `id`, `side`, `count`, `tags`, `inner`", 1, 29, kSame, kSame},
        {"Rec", "{\"id\":\"a\",\"side\":\"local\",\"\\u0069d\":\"b\"}", "duplicate field `id`", 1, 34, kSame, ""},
        {"Rec", "{\"x\":1,\"id\":5}", "unknown field `x`, expected one of `id`, `side`, `count`, `tags`, `inner`", 1, 4, kSame, "invalid type: integer `5`, expected a string"},
        {"Rec", "{\"id\":5,\"x\":1}", "invalid type: integer `5`, expected a string", 1, 7, kSame, kSame},
        {"Rec", "{\"x\":1,\"x\":2}", "unknown field `x`, expected one of `id`, `side`, `count`, `tags`, `inner`", 1, 4, kSame, kSame},
        {"Rec", "{\"id\":\"a\",\"id\":\"b\",\"side\":\"local\"}", "duplicate field `id`", 1, 14, kSame, ""},
        {"Rec", "{\"id\":\"a\",\"id\"\n  :\"b\",\"side\":\"local\"}", "duplicate field `id`", 2, 2, kSame, ""},
        {"Rec", "{\"id\":\"a\",\"side\":\"local\",\"count\":null,\"count\":1}", "duplicate field `count`", 1, 45, kSame, ""},
        {"Rec", "{\"id\":\"a\",\"side\":\"local\",\"inner\":null,\"inner\":{\"name\":\"n\"}}", "duplicate field `inner`", 1, 45, kSame, ""},
        {"Rec", "{\"id\":\"a\",\"id\":", "duplicate field `id`", 1, 14, "EOF while parsing a value at line 1 column 15", kSame},
        {"Rec", "{\"id\":\"a\",\"id\":[[", "duplicate field `id`", 1, 14, "EOF while parsing a list at line 1 column 17", kSame},
        {"Rec", "{\"id\":\"a\",\"side\":\"local\",\"count\":-1}", "invalid value: integer `-1`, expected u64", 1, 35, kSame, kSame},
        {"Rec", "{\"id\":\"a\",\"side\":\"local\",\"count\":1.5}", "invalid type: floating point `1.5`, expected u64", 1, 36, kSame, kSame},
        {"Rec", "{\"id\":\"a\",\"side\":\"local\",\"count\":2.0}", "invalid type: floating point `2.0`, expected u64", 1, 36, kSame, kSame},
        {"Rec", "{\"id\":\"a\",\"side\":\"local\",\"count\":\"5\"}", "invalid type: string \"5\", expected u64", 1, 36, kSame, kSame},
        {"Rec", "{\"id\":\"a\",\"side\":\"local\",\"count\":true}", "invalid type: boolean `true`, expected u64", 1, 37, kSame, kSame},
        {"Rec", "{\"id\":\"a\",\"side\":\"local\",\"count\":[1]}", "invalid type: sequence, expected u64", 1, 33, kSame, kSame},
        {"Rec", "{\"id\":\"a\",\"side\":\"local\",\"count\":  {}}", "invalid type: map, expected u64", 1, 35, kSame, kSame},
        {"Rec", "{\"id\":null,\"side\":\"local\"}", "invalid type: null, expected a string", 1, 10, kSame, kSame},
        {"Rec", "{\"id\":[\"a\"]}", "invalid type: sequence, expected a string", 1, 6, kSame, kSame},
        {"Rec", "{\"id\": {\"a\":1}}", "invalid type: map, expected a string", 1, 7, kSame, kSame},
        {"Rec", "{\"id\":\"a\",\"side\":\"local\",\"tags\":null}", "invalid type: null, expected a sequence", 1, 36, kSame, kSame},
        {"Rec", "{\"id\":\"a\",\"side\":\"local\",\"tags\":{}}", "invalid type: map, expected a sequence", 1, 32, kSame, kSame},
        {"Rec", "{\"id\":\"a\",\"side\":\"local\",\"tags\":\"x\"}", "invalid type: string \"x\", expected a sequence", 1, 35, kSame, kSame},
        {"Rec", "{\"id\":\"a\",\"side\":\"local\",\"tags\":[\"x\",5]}", "invalid type: integer `5`, expected a string", 1, 38, kSame, kSame},
        {"Rec", "{\"id\":\"a\",\"side\":\"local\",\"inner\":{\"name\":\"n\",\"port\":70000}}", "invalid value: integer `70000`, expected u16", 1, 57, kSame, kSame},
        {"Rec", "{\"id\":\"a\",\"side\":\"local\",\"inner\":5}", "invalid type: integer `5`, expected struct Inner", 1, 34, kSame, kSame},
        {"Rec", "{\"id\":\"a\",\"side\":\"local\",\"inner\":\"n\"}", "invalid type: string \"n\", expected struct Inner", 1, 36, kSame, kSame},
        {"Rec", "{\"id\":\"a\",\"side\":\"local\",\"inner\":{\"nam\":1}}", "unknown field `nam`, expected `name` or `port`", 1, 39, kSame, kSame},
        {"Rec", "{\"id\":\"a\",\"side\":\"local\",\"inner\":[]}", "invalid length 0, expected struct Inner with 2 elements", 1, 35, kSame, kSame},
        {"Rec", "{\"id\":\"a\",\"side\":\"local\",\"inner\":[ ]}", "invalid length 0, expected struct Inner with 2 elements", 1, 36, kSame, kSame},
        {"Rec", "{\"id\":\"a\",\"side\":\"local\",\"inner\":[\"n\",1,2]}", "trailing characters", 1, 41, "invalid length 3, expected 2 elements in sequence", kSame},
        {"Rec", "{\"id\":\"a\",\"side\":\"Local\"}", "unknown variant `Local`, expected `local` or `remote`", 1, 24, kSame, kSame},
        {"Rec", "{\"id\":\"a\",\"side\":5}", "expected value", 1, 18, "invalid type: integer `5`, expected string or map", kSame},
        {"Rec", "{\"id\":\"a\",\"side\":null}", "expected value", 1, 18, "invalid type: null, expected string or map", kSame},
        {"Rec", "{\"id\":\"a\",\"side\":{}}", "expected value", 1, 19, "invalid value: map, expected map with a single key", kSame},
        {"Rec", "{\"id\":\"a\",\"side\":{\"local\":{}}}", "invalid type: map, expected unit", 1, 26, "", kSame},
        {"Rec", "{\"id\":\"a\",\"side\":{\"remote\":null,\"x\":1}}", "expected value", 1, 31, "invalid value: map, expected map with a single key", kSame},
        {"Rec", "[\"a\"]", "invalid length 1, expected struct Rec with 5 elements", 1, 5, kSame, kSame},
        {"Rec", "[]", "invalid length 0, expected struct Rec with 5 elements", 1, 2, kSame, kSame},
        {"Rec", "[ \"a\" ]", "invalid length 1, expected struct Rec with 5 elements", 1, 7, kSame, kSame},
        {"Rec", "[\"a\",\"local\",null,[],null,5]", "trailing characters", 1, 27, "invalid length 6, expected 5 elements in sequence", kSame},
        {"Rec", "[\"a\",\"local\",null,[],null,\n  {}]", "trailing characters", 2, 3, "invalid length 6, expected 5 elements in sequence", kSame},
        {"Rec", "[\"a\",\"local\",null,[],null,]", "trailing comma", 1, 27, "trailing comma at line 1 column 27", kSame},
        {"Rec", "[5]", "invalid type: integer `5`, expected a string", 1, 2, kSame, kSame},
        {"Rec", "5", "invalid type: integer `5`, expected struct Rec", 1, 1, kSame, kSame},
        {"Rec", "\"x\"", "invalid type: string \"x\", expected struct Rec", 1, 3, kSame, kSame},
        {"Rec", "null", "invalid type: null, expected struct Rec", 1, 4, kSame, kSame},
        {"Rec", "true", "invalid type: boolean `true`, expected struct Rec", 1, 4, kSame, kSame},
        {"Rec", "  -1.5  ", "invalid type: floating point `-1.5`, expected struct Rec", 1, 6, kSame, kSame},
        {"Rec", "{\"id\":\"a\",\"side\":\"local\"} x", "trailing characters", 1, 27, "trailing characters at line 1 column 27", kSame},
        {"Rec", "{\"id\":\"a\",}", "trailing comma", 1, 11, "trailing comma at line 1 column 11", kSame},
        {"Rec", "{\"id\" \"a\"}", "expected `:`", 1, 7, "expected `:` at line 1 column 7", kSame},
        {"Rec", "{\"id\":\"a\" \"side\":\"local\"}", "expected `,` or `}`", 1, 11, "expected `,` or `}` at line 1 column 11", kSame},
        {"Rec", "{\"id\":\"a\"", "EOF while parsing an object", 1, 9, "EOF while parsing an object at line 1 column 9", kSame},
        {"Rec", "{\"id\":\"a\xff\",\"side\":\"local\"}", "invalid unicode code point", 1, 10, "invalid unicode code point at line 1 column 10", kSame},
        {"One", "{\"b\":1}", "unknown field `b`, expected `a`", 1, 4, kSame, kSame},
        {"One", "{\"\\u0062\":1}", "unknown field `b`, expected `a`", 1, 9, kSame, kSame},
        {"One", "{}", "missing field `a`", 1, 2, kSame, kSame},
        {"One", "[]", "invalid length 0, expected struct One with 1 element", 1, 2, kSame, kSame},
        {"One", "[\"x\",\"y\"]", "trailing characters", 1, 6, "invalid length 2, expected 1 element in sequence", kSame},
        {"Two", "{\"c\":1}", "unknown field `c`, expected `a` or `b`", 1, 4, kSame, kSame},
        {"Two", "{\"a\":1,\"b\":4294967296}", "invalid value: integer `4294967296`, expected u32", 1, 21, kSame, kSame},
        {"Two", "{\"b\":1}", "missing field `a`", 1, 7, kSame, kSame},
        {"Two", "{\"a\":1}", "missing field `b`", 1, 7, kSame, kSame},
        {"Two", "[1]", "invalid length 1, expected struct Two with 2 elements", 1, 3, kSame, kSame},
        {"NoFields", "{\"x\":1}", "unknown field `x`, there are no fields", 1, 4, kSame, kSame},
        {"NoFields", "[1]", "trailing characters", 1, 2, "invalid length 1, expected 0 elements in sequence", kSame},
        {"NoFields", "[]", "", 0, 0, "", ""},
        {"NoFields", "{}", "", 0, 0, "", ""},
        {"Gap", "[\"x\"]", "invalid length 2, expected struct Gap with 3 elements", 1, 5, kSame, kSame},
        {"Gap", "[\"x\",true]", "invalid length 2, expected struct Gap with 3 elements", 1, 10, kSame, kSame},
        {"Gap", "[]", "invalid length 0, expected struct Gap with 3 elements", 1, 2, kSame, kSame},
        {"Gap", "[\"x\",true,9223372036854775808]", "invalid value: integer `9223372036854775808`, expected i64", 1, 29, kSame, kSame},
        {"Gap", "[\"x\",1,2]", "invalid type: integer `1`, expected a boolean", 1, 6, kSame, kSame},
        {"Gap", "{\"a\":\"x\",\"b\":true}", "missing field `c`", 1, 18, kSame, kSame},
        {"Gap", "{\"c\":1,\"b\":\"t\"}", "invalid type: string \"t\", expected a boolean", 1, 14, kSame, kSame},
        {"Gap", "{\"c\":1.0,\"a\":\"x\"}", "invalid type: floating point `1.0`, expected i64", 1, 8, kSame, kSame},
        {"Loose", "{\"x\":[1,],\"a\":\"v\"}", "trailing comma", 1, 9, "trailing comma at line 1 column 9", kSame},
        {"Loose", "{\"x\":nul,\"a\":\"v\"}", "expected ident", 1, 9, "expected ident at line 1 column 9", kSame},
        {"Loose", "{\"a\":\"v\",\"a\":\"w\"}", "duplicate field `a`", 1, 12, kSame, ""},
        {"Loose", "{\"x\":1}", "missing field `a`", 1, 7, kSame, kSame},
        {"Loose", "{\"a\":5}", "invalid type: integer `5`, expected a string", 1, 6, kSame, kSame},
        {"Envelope", "{\"type\":\"t\",\"body\":[1,}", "expected value", 1, 23, "expected value at line 1 column 23", kSame},
        {"Envelope", "{\"type\":\"t\"}", "missing field `body`", 1, 12, kSame, kSame},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.type + " " + show(c.input));
        // Text and bytes share this one expectation, so the two readers must agree on the place as
        // well as on the wording.
        const std::string text = c.message.empty() ? "<accepted>" : at(c.message, c.line, c.column);
        // The fallback is the bare message without `at`, because a record error found in a tree
        // has no place. Rows where parsing itself fails write the place into the content string.
        const std::string content = accepted_or(c.content.value_or(c.message));
        // An explicit command outcome is converted here, while the fallback is the finished
        // `content` string, which must not be converted twice.
        const std::string command = c.command ? accepted_or(*c.command) : content;
        EXPECT_EQ(run(c.type, Source::text, c.input), text) << "text";
        EXPECT_EQ(run(c.type, Source::bytes, c.input), text) << "bytes";
        EXPECT_EQ(run(c.type, Source::content, c.input), content) << "content";
        EXPECT_EQ(run(c.type, Source::command, c.input), command) << "command";
    }
}

// A single message is enough for the three sources checked, since these inputs hold no repeated or
// reordered keys that could make sorting matter. Only the text source adds the line and column.
struct ProbeCase {
    What what;
    std::string input;
    std::string message;
    int line;
    int column;
};

// Type and value errors name what was found and what was expected; a stream places
// them past an offending scalar, or before an offending `[` or `{`, which it leaves unread.
TEST(JsonRecord, TypeAndValueErrors) {
    const std::vector<ProbeCase> cases = {
        {What::str, "5", "invalid type: integer `5`, expected a string", 1, 1},
        {What::str, "-1", "invalid type: integer `-1`, expected a string", 1, 2},
        {What::str, "0", "invalid type: integer `0`, expected a string", 1, 1},
        {What::str, "18446744073709551615", "invalid type: integer `18446744073709551615`, expected a string", 1, 20},
        {What::str, "-9223372036854775808", "invalid type: integer `-9223372036854775808`, expected a string", 1, 20},
        {What::str, "1.5", "invalid type: floating point `1.5`, expected a string", 1, 3},
        {What::str, "2.0", "invalid type: floating point `2.0`, expected a string", 1, 3},
        {What::str, "-2.5", "invalid type: floating point `-2.5`, expected a string", 1, 4},
        {What::str, "0.1", "invalid type: floating point `0.1`, expected a string", 1, 3},
        {What::str, "null", "invalid type: null, expected a string", 1, 4},
        {What::str, "true", "invalid type: boolean `true`, expected a string", 1, 4},
        {What::str, "false", "invalid type: boolean `false`, expected a string", 1, 5},
        {What::str, "[]", "invalid type: sequence, expected a string", 1, 0},
        {What::str, "  [\"x\"]", "invalid type: sequence, expected a string", 1, 2},
        {What::str, "\n\n{\"a\":1}", "invalid type: map, expected a string", 3, 0},
        {What::str, "{}", "invalid type: map, expected a string", 1, 0},
        {What::opt_str, "5", "invalid type: integer `5`, expected a string", 1, 1},
        {What::opt_str, "[]", "invalid type: sequence, expected a string", 1, 0},
        {What::u64, "\"x\"", "invalid type: string \"x\", expected u64", 1, 3},
        {What::u64, "\"a\\\"b\"", "invalid type: string \"a\\\"b\", expected u64", 1, 6},
        {What::u64, "\"a\\\\b\"", "invalid type: string \"a\\\\b\", expected u64", 1, 6},
        {What::u64, "\"\xc3\xa9/\"", "invalid type: string \"\xc3\xa9/\", expected u64", 1, 5},
        {What::u64, "\"\\u00e9\"", "invalid type: string \"\xc3\xa9\", expected u64", 1, 8},
        {What::u64, "\"\"", "invalid type: string \"\", expected u64", 1, 2},
        {What::u64, "-1", "invalid value: integer `-1`, expected u64", 1, 2},
        {What::u64, "-9223372036854775808", "invalid value: integer `-9223372036854775808`, expected u64", 1, 20},
        {What::u64, "1.5", "invalid type: floating point `1.5`, expected u64", 1, 3},
        {What::u64, "null", "invalid type: null, expected u64", 1, 4},
        {What::u64, "false", "invalid type: boolean `false`, expected u64", 1, 5},
        {What::u64, "[1]", "invalid type: sequence, expected u64", 1, 0},
        {What::u16, "70000", "invalid value: integer `70000`, expected u16", 1, 5},
        {What::u16, "65536", "invalid value: integer `65536`, expected u16", 1, 5},
        {What::u16, "18446744073709551615", "invalid value: integer `18446744073709551615`, expected u16", 1, 20},
        {What::u16, "-1", "invalid value: integer `-1`, expected u16", 1, 2},
        {What::u16, "1.0", "invalid type: floating point `1.0`, expected u16", 1, 3},
        {What::u32, "4294967296", "invalid value: integer `4294967296`, expected u32", 1, 10},
        {What::i8, "128", "invalid value: integer `128`, expected i8", 1, 3},
        {What::i8, "-129", "invalid value: integer `-129`, expected i8", 1, 4},
        {What::i8, "\"1\"", "invalid type: string \"1\", expected i8", 1, 3},
        {What::i64, "9223372036854775808", "invalid value: integer `9223372036854775808`, expected i64", 1, 19},
        {What::i64, "18446744073709551615", "invalid value: integer `18446744073709551615`, expected i64", 1, 20},
        {What::i64, "1.0", "invalid type: floating point `1.0`, expected i64", 1, 3},
        {What::boolean, "1", "invalid type: integer `1`, expected a boolean", 1, 1},
        {What::boolean, "\"true\"", "invalid type: string \"true\", expected a boolean", 1, 6},
        {What::boolean, "null", "invalid type: null, expected a boolean", 1, 4},
        {What::boolean, "{}", "invalid type: map, expected a boolean", 1, 0},
        {What::seq, "null", "invalid type: null, expected a sequence", 1, 4},
        {What::seq, "{}", "invalid type: map, expected a sequence", 1, 0},
        {What::seq, "\"x\"", "invalid type: string \"x\", expected a sequence", 1, 3},
        {What::seq, "[1,\"x\"]", "invalid type: string \"x\", expected u64", 1, 6},
        {What::seq, "[1,[]]", "invalid type: sequence, expected u64", 1, 3},
        {What::map, "[]", "invalid type: sequence, expected a map", 1, 0},
        {What::map, "null", "invalid type: null, expected a map", 1, 4},
        {What::map, "{\"a\":\"x\"}", "invalid type: string \"x\", expected u64", 1, 8},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(show(c.input));
        EXPECT_EQ(probe_error(c.what, Source::text, c.input), at(c.message, c.line, c.column)) << "text";
        EXPECT_EQ(probe_error(c.what, Source::content, c.input), c.message) << "content";
        EXPECT_EQ(probe_error(c.what, Source::command, c.input), c.message) << "command";
    }
}

// A float is never taken for an integer; its text is whatever reads back as the same double.
TEST(JsonRecord, FloatsAreRefusedWhereIntegersAreDue) {
    // These look like integers, or equal one, yet count as floats. 18446744073709551616 is one
    // above the largest unsigned 64-bit value and -9223372036854775809 is one below the smallest
    // signed one. `-0` is a float too, and `1e3` stays one because of its exponent, although its
    // value is whole.
    for (std::string text : {"18446744073709551616", "-0", "-0.0", "1e3", "1E2", "0.5e1", "123456789012345678901234567890",
                             "-9223372036854775809", "1e300", "4.9e-324"}) {
        SCOPED_TRACE(text);
        // The expected double comes from the C library and not from the JSON parser, so a parser
        // that rounds differently would produce another text and fail the comparison.
        const double d = std::strtod(text.c_str(), nullptr);
        const std::string found = "floating point `" + msg::float_text(d) + "`";
        // The target's signedness makes no difference: a negative float is still reported as a
        // wrong type and not as a value out of range, even for `u64`.
        for (What w : {What::u64, What::i64}) {
            const std::string expected = w == What::u64 ? "u64" : "i64";
            const std::string m = "invalid type: " + found + ", expected " + expected;
            // The number is a scalar and is read to its end before being refused, so the column
            // equals the length of the text.
            EXPECT_EQ(probe_error(w, Source::text, text), at(m, 1, static_cast<int>(text.size())));
            EXPECT_EQ(probe_error(w, Source::content, text), m);
        }
    }
}

TEST(JsonRecord, FoundStringsEscapeControlCharacters) {
    // The strings hold JSON escapes, so the control character appears only once the reader has
    // decoded them. The zero character is included because text handled as a C string would end
    // there and lose the `b`.
    for (std::string text : {"\"a\\nb\"", "\"a\\u0001b\"", "\"a\\u001fb\"", "\"a\\tb\"", "\"a\\u0000b\""}) {
        SCOPED_TRACE(text);
        // A tree is used because its message has no place, which lets the end of the message be
        // compared directly with `tail`.
        const std::string m = probe_error(What::u64, Source::content, text);
        // The head ends in a backslash right after `a`, so the check requires an escape there
        // without fixing which of the possible spellings is used.
        const std::string head = "invalid type: string \"a\\";
        EXPECT_EQ(m.substr(0, head.size()), head) << show(m);
        const std::string tail = "b\", expected u64";
        // Stops the test when the message is too short. Otherwise the subtraction below would wrap
        // around to a huge position and `substr` would throw.
        ASSERT_GE(m.size(), tail.size());
        EXPECT_EQ(m.substr(m.size() - tail.size()), tail) << show(m);
        // With a signed `char`, bytes from 0x80 up would compare as negative and fail, so the loop
        // reads them as unsigned.
        for (unsigned char ch : m) EXPECT_GE(ch, 0x20) << show(m);
    }
}

// The values are the limits of their types, plus numbers a double cannot hold. 9007199254740993 is
// 2^53 + 1, so passing it through a double would give 9007199254740992 and the comparison would
// fail. The negative counterpart checks the same for signed reads.
TEST(JsonRecord, IntegerEdgesReadExactly) {
    struct Edge {
        What what;
        std::string input;
        Value want;
    };
    const std::vector<Edge> edges = {
        {What::u64, "18446744073709551615", Value(std::uint64_t{18446744073709551615u})},
        {What::u64, "9007199254740993", Value(std::uint64_t{9007199254740993u})},
        {What::u64, "0", Value(0)},
        {What::u16, "65535", Value(65535)},
        {What::u32, "4294967295", Value(std::uint64_t{4294967295u})},
        {What::i8, "-128", Value(-128)},
        {What::i8, "127", Value(127)},
        {What::i64, "-9223372036854775808", Value(std::numeric_limits<std::int64_t>::min())},
        {What::i64, "9223372036854775807", Value(std::numeric_limits<std::int64_t>::max())},
        {What::i64, "-9007199254740993", Value(std::int64_t{-9007199254740993})},
        {What::boolean, "false", Value(false)},
        {What::opt_str, "null", Value()},
        {What::str, "\"\\u00e9\"", Value("\xc3\xa9")},
    };
    for (const auto& e : edges) {
        for (Source s : {Source::text, Source::bytes, Source::content, Source::command}) {
            SCOPED_TRACE(e.input + " from " + source_name(s));
            Value got;
            const std::string err = error_of([&] {
                // The probed type is a template argument, so a runtime `what` has to be turned
                // into one by a switch. A kind used in a new row needs a case here as well.
                switch (e.what) {
                    case What::u64: got = read_from<Probe<What::u64>>(s, e.input).got; break;
                    case What::u16: got = read_from<Probe<What::u16>>(s, e.input).got; break;
                    case What::u32: got = read_from<Probe<What::u32>>(s, e.input).got; break;
                    case What::i8: got = read_from<Probe<What::i8>>(s, e.input).got; break;
                    case What::i64: got = read_from<Probe<What::i64>>(s, e.input).got; break;
                    case What::boolean: got = read_from<Probe<What::boolean>>(s, e.input).got; break;
                    case What::opt_str: got = read_from<Probe<What::opt_str>>(s, e.input).got; break;
                    case What::str: got = read_from<Probe<What::str>>(s, e.input).got; break;
                    // A kind without a case leaves `got` as it was default-constructed, so its row
                    // fails on the comparison with any other wanted value.
                    default: break;
                }
            });
            EXPECT_EQ(err, "<accepted>");
            EXPECT_TRUE(got == e.want) << to_compact(got);
        }
    }
}

// Fills the optional and list fields and uses the largest `count` and `port`, so a field that is
// dropped or narrowed on the way shows up as a difference.
Rec full_rec() {
    Rec r;
    r.id = "a";
    r.side = Side::remote;
    r.count = 18446744073709551615u;
    r.tags = {"x", "y"};
    r.inner = Inner{"n", 65535};
    return r;
}

TEST(JsonRecord, AcceptedRecordsFromEverySource) {
    struct Good {
        std::string input;
        Rec want;
    };
    // Only `id` is set. Comparing this with inputs that say `local` relies on the defaults of the
    // record: `local` for the side and nothing in the remaining fields.
    Rec minimal;
    minimal.id = "a";
    Rec positional = full_rec();
    positional.count = 5;
    positional.tags = {"t"};
    // The input gives the inner record as `["n"]`, one element short, so the port has to come out
    // as 0.
    positional.inner = Inner{"n", 0};
    // An explicit null for `count` and `inner`, and an empty `tags`, must be indistinguishable
    // from leaving those keys out, hence the plain copy.
    Rec nulls = minimal;
    Rec escaped = minimal;
    escaped.id = "A\"\\";
    escaped.side = Side::remote;
    // The first three inputs describe one record: with keys in declared order, with keys reversed
    // and the side as an object, and as a bare list. Shorter lists may stop once the required
    // fields are present. Blanks around tokens and after the document must not matter.
    const std::vector<Good> goods = {
        {"{\"id\":\"a\",\"side\":\"remote\",\"count\":18446744073709551615,\"tags\":[\"x\",\"y\"],"
         "\"inner\":{\"name\":\"n\",\"port\":65535}}",
         full_rec()},
        {"{\"inner\":{\"port\":65535,\"name\":\"n\"},\"tags\":[\"x\",\"y\"],\"count\":18446744073709551615,"
         "\"side\":{\"remote\":null},\"id\":\"a\"}",
         full_rec()},
        {"[\"a\",\"remote\",18446744073709551615,[\"x\",\"y\"],[\"n\",65535]]", full_rec()},
        {" [ \"a\" , \"remote\" , 5 , [ \"t\" ] , [ \"n\" ] ] ", positional},
        {"[\"a\",\"local\"]", minimal},
        {"[\"a\",{\"local\":null}] \t\r\n", minimal},
        {"{\"id\":\"a\",\"side\":\"local\"}", minimal},
        {"{\"id\":\"a\",\"side\":\"local\",\"count\":null,\"inner\":null,\"tags\":[]}", nulls},
        {"\n{\n  \"side\": \"remote\",\n  \"id\": \"\\u0041\\\"\\\\\"\n}\n", escaped},
    };
    for (const auto& g : goods) {
        for (Source s : {Source::text, Source::bytes, Source::content, Source::command}) {
            SCOPED_TRACE(g.input + " from " + source_name(s));
            // Declared inside the loop so that a value read from one source cannot make the
            // comparison for the next one succeed.
            Rec got;
            EXPECT_EQ(error_of([&] { got = read_from<Rec>(s, g.input); }), "<accepted>");
            EXPECT_TRUE(got == g.want) << compact(got);
        }
    }
}

// In a command argument the last of a repeated key wins, in every object.
TEST(JsonRecord, CommandArgumentsKeepTheLastRepeat) {
    // Repeats occur at the top level and inside `inner`, so merging only the outermost object
    // would leave `name` as a duplicate and the read would fail.
    const std::string text =
        "{\"id\":\"a\",\"side\":\"local\",\"id\":\"b\",\"inner\":{\"name\":\"x\",\"name\":\"y\"},\"side\":\"remote\"}";
    const Rec r = read_content<Rec>(normalized(parse(text)));
    EXPECT_EQ(r.id, "b");
    EXPECT_EQ(r.side, Side::remote);
    // Ends the test when `inner` is absent, because the next line dereferences it.
    ASSERT_TRUE(r.inner);
    EXPECT_EQ(r.inner->name, "y");
    // The same tree without `normalized` is refused. `id` is the first key to repeat in document
    // order, ahead of the repeats of `name` and `side`, so it is the one named.
    EXPECT_EQ(error_of([&] { (void)read_content<Rec>(parse(text)); }), "duplicate field `id`");
}

// Set-aside content keeps document order and repeats, so reading it later refuses a
// repeat exactly as the text reader does, only without a place.
TEST(JsonRecord, SetAsideContentKeepsOrderAndRepeats) {
    const std::string text = "{\"type\":\"t\",\"body\":{\"name\":\"n\",\"port\":1,\"name\":\"m\"}}";
    // Written with `name` twice, so the comparison fails if reading the envelope merges or drops a
    // repeat.
    const Value body = Value(Object{{"name", Value("n")}, {"port", Value(1)}, {"name", Value("m")}});
    // The command source is left out because sorting has already merged the repeated `name`. It is
    // checked separately below.
    for (Source s : {Source::text, Source::bytes, Source::content}) {
        SCOPED_TRACE(source_name(s));
        const Envelope e = read_from<Envelope>(s, text);
        EXPECT_EQ(e.type, "t");
        EXPECT_TRUE(e.body == body) << to_compact(e.body);
        // The envelope itself was accepted, because it stores the body without applying any
        // record's rules. The repeat is refused only now, when the body is read as an `Inner`.
        EXPECT_EQ(error_of([&] { (void)read_content<Inner>(e.body); }), "duplicate field `name`");
    }
    // Normalizing reaches into the body before it is stored, so the later `m` has replaced `n` and
    // a single `name` is left.
    const Envelope sorted = read_from<Envelope>(Source::command, text);
    EXPECT_TRUE(sorted.body == Value(Object{{"name", Value("m")}, {"port", Value(1)}})) << to_compact(sorted.body);
    // `z` before `y` and `b` before `a` would be swapped by sorting, so the written text shows
    // that order survives at both depths. Here the body also comes ahead of the type.
    const Envelope deep = read_text<Envelope>("{\"body\":{\"z\":[{\"b\":1,\"a\":2}],\"y\":null},\"type\":\"u\"}");
    EXPECT_EQ(to_compact(deep.body), "{\"z\":[{\"b\":1,\"a\":2}],\"y\":null}");
}

// A list reserves what its commas count, never more than its text can hold at
// the least an element takes; brackets and commas inside strings do not count.
// A tree knows its length.
TEST(JsonRecord, ListsReserveWhatTheirTextCanHold) {
    // `least` is the fewest bytes one element is assumed to take, and `from_text` is the count
    // expected from the stream. The tree's count has no column, because it is taken from the
    // parsed array.
    struct Row {
        std::string_view text;
        std::size_t least;
        std::size_t from_text;
    };
    // The nested row has four elements at its own level, as the commas inside the string, the
    // inner list and the object are left out. Eight zeros give 8 when an element may take one
    // byte. With a least size of 8, the 16 bytes after the opening bracket cannot hold that many,
    // and the answer drops to 3. The unfinished `[1,2` still gives 2 from its one comma.
    const Row rows[] = {
        {"[]", 1, 0},
        {"[ ]", 1, 0},
        {"[1]", 1, 1},
        {R"([ "a,]\"[", [1,2], {"x":[3,"}"]} , null ])", 1, 4},
        {"[0,0,0,0,0,0,0,0]", 1, 8},
        {"[0,0,0,0,0,0,0,0]", 8, 3},
        {"[1,2", 1, 2},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.text);
        StreamInput text(row.text);
        // The list has to be opened first, since the count concerns the elements after the bracket
        // at the current position.
        text.begin_seq("a sequence");
        EXPECT_EQ(text.elements_ahead(row.least), row.from_text);
        // The unfinished row cannot be parsed into a tree, so only the stream half applies to it.
        if (row.text.back() != ']') continue;
        const Value tree = parse(row.text);
        TreeInput content(tree);
        content.begin_seq("a sequence");
        // The bound by bytes has no effect on a tree: the row with a least size of 8 gives 3 from
        // text but 8 here.
        EXPECT_EQ(content.elements_ahead(row.least), tree.as_array().size());
    }
    // Read into a list, the room is taken once.
    std::vector<std::uint64_t> read;
    StreamInput in("[1,2,3,4,5]");
    // The callback reads one element and `read_list_into` handles the brackets, the commas and the
    // storage. The 2 is the assumed least size of an element.
    read_list_into(in, read, 2, [&] { return in.read_unsigned(9, "u8"); });
    EXPECT_EQ(read, (std::vector<std::uint64_t>{1, 2, 3, 4, 5}));
    // An exact capacity of 5 shows that the room was reserved up front. A vector growing by
    // doubling would end at 8 instead.
    EXPECT_EQ(read.capacity(), 5u);
}

// The unknown `x` appears twice, so its repeat must not count as a duplicate field. Its nested
// value has to be skipped as a whole, or the reader would lose its position before reaching `a`.
TEST(JsonRecord, LenientRecordSkipsUnknownKeys) {
    const std::string text = "{\"x\":[1,{\"y\":[]}],\"a\":\"v\",\"z\":null,\"x\":\"again\"}";
    for (Source s : {Source::text, Source::bytes, Source::content, Source::command}) {
        SCOPED_TRACE(source_name(s));
        Loose l;
        EXPECT_EQ(error_of([&] { l = read_from<Loose>(s, text); }), "<accepted>");
        EXPECT_EQ(l.a, "v");
    }
}

// Unlike a record, a map does not refuse a repeated key even when read in document order: `b`
// appears with 1 and later with 3, and 3 is kept.
TEST(JsonRecord, MapsKeepTheLastRepeat) {
    for (Source s : {Source::text, Source::content}) {
        const Probe<What::map> p = read_from<Probe<What::map>>(s, "{\"b\":1,\"a\":2,\"b\":3}");
        EXPECT_TRUE(p.got == Value(Object{{"b", Value(3)}, {"a", Value(2)}})) << to_compact(p.got);
    }
}

// A reader that stops early must not leave the next document with a stale state: each
// failure is whole, and a following read of good text succeeds.
TEST(JsonRecord, FailureLeavesNothingPartial) {
    // The read fails inside a list inside a record, with both still open, before the corrected
    // document is read through the same path.
    EXPECT_NE(run("Rec", Source::text, "{\"id\":\"a\",\"side\":\"local\",\"tags\":[\"x\",5]}"), "<accepted>");
    EXPECT_EQ(run("Rec", Source::text, "{\"id\":\"a\",\"side\":\"local\",\"tags\":[\"x\"]}"), "<accepted>");
}


// A record's own checks fail through the input: `fail` right where reading stopped,
// `fail_record` past the blanks and, when it comes next, the record's closing bracket.
struct Checked {
    std::uint64_t n = 0;
    std::string s;
    // The order of the rules fixes the index passed to the callback and the position in the list
    // form, so `n` is 0 and `s` is 1. Reordering them means changing the branches in `read` too.
    static constexpr FieldRule kFields[] = {{"n", true, false}, {"s", false, true}};
    static constexpr RecordShape kShape{"struct Checked", kFields};
    static Checked read(Input& in) {
        Checked r;
        // `read_record` deals with keys, brackets and missing or repeated fields, and calls back
        // with a field's index when its value is next. The callback must consume exactly that
        // value.
        read_record(in, kShape, [&](std::size_t i) {
            if (i == 0) {
                r.n = in.read_unsigned(std::numeric_limits<std::uint64_t>::max(), "u64");
                // The check runs straight after the number is read, so the error lands on its last
                // byte: column 6 for `{"n":3}`, whatever follows.
                if (r.n % 2) in.fail("n must be even");
            } else {
                // The second argument is only the wording for a type error, as the row with `5`
                // shows. An ordinary string such as `x` has no format check applied to it here.
                in.read_string(r.s, "a formatted UUID string");
                if (r.s == "bad") in.fail_record("s is refused");
            }
        });
        return r;
    }
};

TEST(JsonRecord, OwnChecksFailInPlace) {
    struct Case {
        std::string input;
        std::string message;
        int column;
    };
    // In `{"n":2,"s":"bad"}` the string ends at 16 and `fail_record` takes the closing brace,
    // giving 17. With a blank and a tab before the brace it is 19. When `s` comes first, a comma
    // follows instead of a bracket and is not taken, so the place stays at 10, or at 12 after two
    // blanks.
    const std::vector<Case> cases = {
        {"{\"n\":3}", "n must be even", 6},
        {"{\"n\":3 , \"s\":\"x\"}", "n must be even", 6},
        {"[3]", "n must be even", 2},
        {"{\"n\":2,\"s\":\"bad\"}", "s is refused", 17},
        {"{\"n\":2,\"s\":\"bad\" \t}", "s is refused", 19},
        {"{\"s\":\"bad\",\"n\":2}", "s is refused", 10},
        {"{\"s\":\"bad\"  ,\"n\":2}", "s is refused", 12},
        {"[2,\"bad\"]", "s is refused", 9},
        {"{\"n\":2,\"s\":5}", "invalid type: integer `5`, expected a formatted UUID string", 12},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input);
        EXPECT_EQ(error_of([&] { (void)read_text<Checked>(c.input); }), at(c.message, 1, c.column));
        // The same checks must fail with the same wording when the value comes from a tree, only
        // without the line and column.
        EXPECT_EQ(error_of([&] { (void)read_content<Checked>(parse(c.input)); }), c.message);
    }
}

// The most fields a record may have: the last of 64 is tracked like the first.
struct Wide {
    std::array<std::uint64_t, 64> got{};
    // The name strings are kept in a function-local static, so they are built once and outlive the
    // calls that use them. The rules and the shape below depend on them staying in place.
    static const std::vector<std::string>& names() {
        static const std::vector<std::string> n = [] {
            std::vector<std::string> v;
            for (int i = 0; i < 64; ++i) v.push_back("f" + std::to_string(i));
            return v;
        }();
        return n;
    }
    // Building the rules calls `names()`, so the strings exist before any rule is made from them,
    // and the shape is built last from finished rules. All 64 fields are required, which lets the
    // test leave out either end and expect an error.
    static const RecordShape& shape() {
        static const std::vector<FieldRule> rules = [] {
            std::vector<FieldRule> r;
            for (const auto& n : names()) r.push_back({n, true, false});
            return r;
        }();
        static const RecordShape s{"struct Wide", rules};
        return s;
    }
    static Wide read(Input& in) {
        Wide w;
        read_record(in, shape(), [&](std::size_t i) {
            // Storing by index means a field delivered under the wrong number puts its value in
            // the wrong slot, and `at` throws if the index is beyond 63.
            w.got.at(i) = in.read_unsigned(std::numeric_limits<std::uint64_t>::max(), "u64");
        });
        return w;
    }
};

TEST(JsonRecord, SixtyFourFields) {
    // Writes the keys from the highest down to the lowest, with the field's number as its value,
    // so the result shows whether values are matched by name and not by position. `extra` goes
    // last, which is where the duplicate tests need it.
    auto object = [](int from, int to, std::string extra = "") {
        std::string s = "{";
        for (int i = to; i >= from; --i) s += "\"f" + std::to_string(i) + "\":" + std::to_string(i) + ",";
        s += extra;
        // Without `extra` the loop leaves a comma before the closing brace, and that would be
        // refused as a syntax error.
        if (s.back() == ',') s.pop_back();
        return s + "}";
    };
    auto array = [](int n) {
        std::string s = "[";
        for (int i = 0; i < n; ++i) s += (i ? "," : "") + std::to_string(i);
        return s + "]";
    };
    for (Source src : {Source::text, Source::content, Source::command}) {
        SCOPED_TRACE(source_name(src));
        for (const std::string& text : {object(0, 63), array(64)}) {
            Wide w;
            ASSERT_EQ(error_of([&] { w = read_from<Wide>(src, text); }), "<accepted>");
            // Field `fN` was given the value N in both forms, so slot `i` must hold `i`.
            for (std::size_t i = 0; i < 64; ++i) EXPECT_EQ(w.got[i], i);
        }
        auto err = [&](const std::string& text) { return error_of([&] { (void)read_from<Wide>(src, text); }); };
        // The expectations are written once with a place. For trees the part from ` at line ` on
        // is cut off, since their errors do not have it.
        auto strip = [&](const std::string& m) { return src == Source::text ? m : m.substr(0, m.find(" at line ")); };
        const std::string missing_last = object(0, 62);
        // A missing field can be known only when the object ends, so the place is the closing
        // brace, which is the length of the text.
        EXPECT_EQ(err(missing_last), strip(at("missing field `f63`", 1, static_cast<int>(missing_last.size()))));
        EXPECT_EQ(err(object(1, 63)), strip(at("missing field `f0`", 1, static_cast<int>(object(1, 63).size()))));
        EXPECT_EQ(err(array(63)), strip(at("invalid length 63, expected struct Wide with 64 elements", 1,
                                           static_cast<int>(array(63).size()))));
        std::string names;
        for (int i = 0; i < 64; ++i) names += std::string(i ? ", " : "") + "`f" + std::to_string(i) + "`";
        const std::string unknown = "{\"f64\":0}";
        // `"f64"` takes columns 2 to 6, and an unknown key is placed at its end. The message has
        // to list all 64 names in declared order.
        EXPECT_EQ(err(unknown), strip(at("unknown field `f64`, expected one of " + names, 1, 6)));
        // Sorted command arguments keep only the last of a repeated key, so there is no duplicate
        // left to refuse.
        if (src != Source::command) {
            const std::string twice_last = object(0, 63, "\"f63\":1");
            // The text ends in `:1}`, so three bytes back from the end is the closing quote of the
            // repeated key. The first and last fields are both tried because an error in tracking
            // would show at the ends of the range.
            EXPECT_EQ(err(twice_last), strip(at("duplicate field `f63`", 1, static_cast<int>(twice_last.size()) - 3)));
            const std::string twice_first = object(0, 63, "\"f0\":1");
            EXPECT_EQ(err(twice_first), strip(at("duplicate field `f0`", 1, static_cast<int>(twice_first.size()) - 3)));
        }
    }
    // The list ends in `64]`, and the place is the first digit of the surplus element, two bytes
    // before the end. The stream stops there without reading it.
    EXPECT_EQ(error_of([&] { (void)read_text<Wide>(array(65)); }),
              at("trailing characters", 1, static_cast<int>(array(65).size()) - 2));
    // A tree knows its full length, so it reports 65 elements instead of pointing at the first one
    // too many.
    EXPECT_EQ(error_of([&] { (void)read_content<Wide>(parse(array(65))); }),
              "invalid length 65, expected 64 elements in sequence");
}

}  // namespace
}  // namespace kelvorn::json::testing
