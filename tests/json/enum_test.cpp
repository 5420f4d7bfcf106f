// Unit enumerations: the name as a string or as the one key of an object. Text and
// bytes take null under the name; trees also take {}; each source refuses the rest
// with its own messages.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "records.hpp"

namespace kelvorn::json::testing {
namespace {

// One row holds the expected outcome for four sources. An empty optional and an empty string mean
// different things: the first falls back to the outcome before it, the second says that the input
// is accepted. Line and column matter only for a refused text and are 0 in accepted rows.
struct EnumCase {
    What what;
    std::string input;
    std::string message;  // from text, without its place; "" when accepted
    int line;
    int column;
    std::optional<std::string> content;  // kSame: `message`
    std::optional<std::string> command;  // kSame: `content`
};

// Turns the table's short form for success into the string that the probe's result is compared
// with.
std::string ok_or(const std::string& m) { return m.empty() ? "<accepted>" : m; }

TEST(JsonEnum, FormsAndRefusals) {
    // A stream stops before what it refuses: in `{"local":{}}` the inner brace is column 10 and
    // the error says 9. After `{"local":null` it wants the closing brace, so a comma there gives
    // `expected value` at 13. A tree sees the whole object first and complains about the number of
    // keys. With `local` given twice, the sorted form has merged the repeats into one key and is
    // accepted. Rows for broken syntax have a place in the content message as well, since the text
    // has to be parsed before there is a tree.
    const std::vector<EnumCase> cases = {
        {What::side, "\"local\"", "", 0, 0, "", kSame},
        {What::side, " \"remote\" ", "", 0, 0, "", kSame},
        {What::side, "{\"local\":null}", "", 0, 0, "", kSame},
        {What::side, "{ \"remote\" :\n null }", "", 0, 0, "", kSame},
        {What::side, "{\"local\":{}}", "invalid type: map, expected unit", 1, 9, "", kSame},
        {What::side, "{}", "expected value", 1, 2, "invalid value: map, expected map with a single key", kSame},
        {What::side, "{ }", "expected value", 1, 3, "invalid value: map, expected map with a single key", kSame},
        {What::side, "5", "expected value", 1, 1, "invalid type: integer `5`, expected string or map", kSame},
        {What::side, "7", "expected value", 1, 1, "invalid type: integer `7`, expected string or map", kSame},
        {What::side, "[]", "expected value", 1, 1, "invalid type: sequence, expected string or map", kSame},
        {What::side, "null", "expected value", 1, 1, "invalid type: null, expected string or map", kSame},
        {What::side, "true", "expected value", 1, 1, "invalid type: boolean `true`, expected string or map", kSame},
        {What::side, "{\"local\":1}", "invalid type: integer `1`, expected unit", 1, 10, kSame, kSame},
        {What::side, "{\"local\":\"x\"}", "invalid type: string \"x\", expected unit", 1, 12, kSame, kSame},
        {What::side, "{\"local\":[]}", "invalid type: sequence, expected unit", 1, 9, kSame, kSame},
        {What::side, "{\"local\":{\"a\":1}}", "invalid type: map, expected unit", 1, 9, "invalid type: map, expected unit", kSame},
        {What::side, "{\"local\":null,\"x\":1}", "expected value", 1, 13, "invalid value: map, expected map with a single key", kSame},
        {What::side, "{\"local\":null ,\"local\":null}", "expected value", 1, 14, "invalid value: map, expected map with a single key", ""},
        {What::side, "\"Local\"", "unknown variant `Local`, expected `local` or `remote`", 1, 7, kSame, kSame},
        {What::side, "{\"Local\":null}", "unknown variant `Local`, expected `local` or `remote`", 1, 8, kSame, kSame},
        {What::side, "\"\"", "unknown variant ``, expected `local` or `remote`", 1, 2, kSame, kSame},
        {What::side, "{\"local\":null", "EOF while parsing an object", 1, 13, "EOF while parsing an object at line 1 column 13", kSame},
        {What::side, "{\"local\"}", "expected `:`", 1, 9, "expected `:` at line 1 column 9", kSame},
        {What::side, "{5:null}", "key must be a string", 1, 2, "key must be a string at line 1 column 2", kSame},
        {What::side, "{ 55:null}", "key must be a string", 1, 3, "key must be a string at line 1 column 3", kSame},
        {What::side, "{", "EOF while parsing an object", 1, 1, "EOF while parsing an object at line 1 column 1", kSame},
        {What::side, "{ ", "EOF while parsing an object", 1, 2, "EOF while parsing an object at line 1 column 2", kSame},
        {What::three, "\"x\"", "unknown variant `x`, expected one of `hunter`, `activator`, `participant`", 1, 3, kSame, kSame},
        {What::three, "\"participant\"", "", 0, 0, "", kSame},
        {What::single, "\"ADIF\"", "unknown variant `ADIF`, expected `adif`", 1, 6, kSame, kSame},
        {What::single, "{\"adif\":null}", "", 0, 0, "", kSame},
        {What::none, "\"x\"", "unknown variant `x`, there are no variants", 1, 3, kSame, kSame},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(show(c.input));
        const std::string text = c.message.empty() ? "<accepted>" : at(c.message, c.line, c.column);
        const std::string content = ok_or(c.content.value_or(c.message));
        // `content` has already been through `ok_or`, so it is reused as it stands, and only an
        // explicit command outcome still needs converting.
        const std::string command = c.command ? ok_or(*c.command) : content;
        EXPECT_EQ(probe_error(c.what, Source::text, c.input), text) << "text";
        EXPECT_EQ(probe_error(c.what, Source::bytes, c.input), text) << "bytes";
        EXPECT_EQ(probe_error(c.what, Source::content, c.input), content) << "content";
        EXPECT_EQ(probe_error(c.what, Source::command, c.input), command) << "command";
    }
}

// The index is the position of the name in the enumeration's declared order, as in the refusal
// messages: `local` is 0 and `remote` is 1. The string form and the object form must give the same
// number.
TEST(JsonEnum, GivesTheIndexOfTheName) {
    struct Named {
        std::string input;
        std::uint64_t index;
    };
    const std::vector<Named> names = {
        {"\"local\"", 0}, {"\"remote\"", 1}, {"{\"remote\":null}", 1}, {" { \"local\" : null } ", 0}};
    for (const auto& n : names) {
        for (Source s : {Source::text, Source::bytes, Source::content, Source::command}) {
            SCOPED_TRACE(n.input + " from " + source_name(s));
            EXPECT_EQ(read_from<Probe<What::side>>(s, n.input).got.as_u64(), n.index);
        }
    }
    // This form is checked apart from the loop because text and bytes refuse `{}` under the name.
    EXPECT_EQ(read_content<Probe<What::side>>(parse("{\"remote\":{}}")).got.as_u64(), 1u);
    // `activator` comes second after `hunter`, hence 1.
    EXPECT_EQ(read_from<Probe<What::three>>(Source::text, "\"activator\"").got.as_u64(), 1u);
}

// Trees built in code, not parsed, go through the same checks.
TEST(JsonEnum, TreesBuiltInCode) {
    // Goes straight to `read_content`, with no text involved, so it can test trees that no parse
    // step has shaped.
    auto err = [](const Value& v) { return error_of([&] { (void)read_content<Probe<What::side>>(v); }); };
    EXPECT_EQ(err(Value("remote")), "<accepted>");
    EXPECT_EQ(err(Value(Object{{"local", Value()}})), "<accepted>");
    EXPECT_EQ(err(Value(Object{{"local", Value::object()}})), "<accepted>");
    // An `Object` can hold the same key twice. The single-key rule counts entries, not distinct
    // names, so two equal keys are refused here as well.
    EXPECT_EQ(err(Value(Object{{"local", Value()}, {"local", Value()}})),
              "invalid value: map, expected map with a single key");
    EXPECT_EQ(err(Value(2.5)), "invalid type: floating point `2.5`, expected string or map");
    EXPECT_EQ(err(Value(Object{{"local", Value(false)}})), "invalid type: boolean `false`, expected unit");
    EXPECT_EQ(err(Value(Object{{"far", Value()}})), "unknown variant `far`, expected `local` or `remote`");
}

}  // namespace
}  // namespace kelvorn::json::testing
