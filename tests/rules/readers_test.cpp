// The rule-pack readers on every path a pack comes in by: JSON text (T), JSON
// bytes (B), content set aside by a tag reader (C, document order, repeats
// refused; H and G: held inside a tagged record read from text and from content),
// command arguments (V, normalised: key order, the last repeat wins) and authors'
// YAML templates (Y). Each fault gets its exact message and place.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "crypto/documents.hpp"
#include "json/json.hpp"
#include "support.hpp"
#include "yaml/yaml.hpp"

namespace kelvorn::rules::testing_support {
namespace {

// Turns a read into a string that a table can hold: the full message of an Error, or "(reads)"
// when nothing is thrown. Any other exception passes through and fails the test, so a wrong
// exception type cannot look like an expected refusal.
template <class F>
std::string outcome(F&& read) {
    try {
        read();
    } catch (const Error& e) {
        return e.full_message();
    }
    return "(reads)";
}

// Lets a table row choose a type at run time; `read` maps each value to the template argument it
// stands for.
enum class Record { pack, filter, logging, reference_format, presentation, scoring, requirements, counted, values, evaluation };

// A tagged record of the shape `{"content": …, "kind": "k"}` whose content
// comes before its tag, so its reader sets the content aside and reads it once
// the tag is known, as the readers of tagged messages do.
template <class T>
struct Tagged {
    // Reads exactly the shape that `tagged` writes, in that order. The result carries nothing,
    // because the tests only look at whether the read throws and with what message.
    static Tagged read(json::Input& in) {
        in.begin_map("struct Tagged");
        std::string key;
        // A record that ends early and one with another first key get the same message, since `||`
        // skips the key comparison once `next_key` returns false.
        if (!in.next_key(key) || key != "content") in.fail_record(json::msg::missing_field("content"));
        // The content is taken in as a plain value, so a fault in its fields does not show here.
        // It comes up only in `read_held`, after the tag has been read, and that decides the place
        // the message gets.
        const json::Value held = in.read_value();
        if (!in.next_key(key) || key != "kind") in.fail_record(json::msg::missing_field("kind"));
        (void)in.read_string();
        (void)json::read_held<T>(in, held);
        // A third key is refused as a repeat whatever its name, so only the two keys in the fixed
        // order get through.
        if (in.next_key(key)) in.fail_record(json::msg::duplicate_field(key));
        in.end_map();
        return {};
    }
};

// Adds 11 characters before the content and 12 after it. The H path in the main table works out
// its expected column from this length, so a change to the wrapper moves those columns.
std::string tagged(const std::string& content) { return R"({"content":)" + content + R"(,"kind":"k"})"; }

// Sends one text down the path named by the letter. The paths C, G and V parse the text into a
// tree before any record reader runs, so a syntax fault there comes from the parser and keeps its
// line and column, while a fault in a field has no place to report.
template <class T>
std::string read_as(char path, const std::string& text) {
    // Capturing by reference is enough, because `outcome` runs the lambda before it returns.
    return outcome([&] {
        switch (path) {
            case 'T': (void)json::read_text<T>(text); break;
            case 'B': (void)json::read_bytes<T>(text); break;
            case 'C': (void)json::read_content<T>(json::parse(text)); break;
            // Set aside inside a record read from text, and inside one read as content.
            case 'H': (void)json::read_text<Tagged<T>>(tagged(text)); break;
            case 'G': (void)json::read_content<Tagged<T>>(json::parse(tagged(text))); break;
            // This is path V, and any letter not listed above lands here too, so a mistyped path
            // would be read as V without notice.
            default: (void)json::read_content<T>(json::normalized(json::parse(text))); break;
        }
    });
}

// The default stands for `evaluation`, which has no row in the message table; its reader has a
// test of its own below. A new Record value without a case here would be read as an Evaluation.
std::string read(Record r, char path, const std::string& text) {
    switch (r) {
        case Record::pack: return read_as<RulePack>(path, text);
        case Record::filter: return read_as<Filter>(path, text);
        case Record::logging: return read_as<Logging>(path, text);
        case Record::reference_format: return read_as<ReferenceFormat>(path, text);
        case Record::presentation: return read_as<Presentation>(path, text);
        case Record::scoring: return read_as<Scoring>(path, text);
        case Record::requirements: return read_as<Requirements>(path, text);
        case Record::counted: return read_as<CountedField>(path, text);
        case Record::values: return read_as<FieldValues>(path, text);
        default: return read_as<Evaluation>(path, text);
    }
}

// Without " at line L column C".
std::string bare(const std::string& m) {
    // Searches from the end because the place closes the message, so a quoted input that holds the
    // same words earlier on is left alone.
    const std::size_t at = m.rfind(" at line ");
    return at == std::string::npos ? m : m.substr(0, at);
}

// An open object of 61 characters, left without its closing brace so that a row can add a field.
// Expected columns count on from there: `,"Format"` takes 9 more, so the unknown key is reported
// at column 70.
const std::string P = R"({"format":"f","id":"i","name":"n","version":1,"role":"hunter")";
// Cuts off the 8 characters of `"hunter"` with its quotes and leaves 53, so the value a row puts
// in for `role` starts at column 54.
const std::string Q = P.substr(0, P.size() - 8);
// The version starts at column 45. `W("-1")` therefore reports column 46, the last character of
// the number, and the ten digits of 4294967296 end at column 54.
std::string W(const std::string& v) { return R"({"format":"f","id":"i","name":"n","version":)" + v + R"(,"role":"hunter"})"; }
// Shared by the JSON and the YAML tables, so both readers must list the fields in the same order.
// The same order numbers the elements of the positional form.
const std::string K15 =
    "one of `format`, `id`, `name`, `presentation`, `logging`, `reference_format`, `field`, `version`, `role`, "
    "`reference_program`, `based_on`, `filter`, `scoring`, `requirements`, `exports`";

constexpr const char* SAME = "";  // C: the text's message without its place; V: as C

struct Case {
    Record record;
    std::string input;
    std::string text;  // T and B
    // Filled in where a tree is judged differently from text. `{"hunter":{}}` as a role is refused
    // in text but reads as content, and surplus list elements are "trailing characters" in text
    // but an "invalid length" with the full count in a tree.
    std::string content = SAME;
    // Filled in where key order or repeats matter. A pack with `version` given twice is refused by
    // the other paths and reads here, while `{"id":"a","id":"b"}` gets past the repeat and fails
    // on the missing `format`.
    std::string command = SAME;
};

// Text stops at the first fault in document order, whereas a tree has to parse as a whole first:
// `{"contest_id":"X","contest_id"}` is a repeat to the text reader but a missing colon to the
// parser. V meets the keys sorted, which is why two rows differ only in an extra key: `aaa` sorts
// before `format` and is refused first, `zzz` sorts after it and the wrong type of `format` wins.
// In the same way `filter` comes before `scoring` there, whatever order the text has.
TEST(RulePackReaders, JsonMessagesOnEveryPath) {
    // In a list that is too short, the reported length is the index of the first missing element
    // the reader insists on, not the number given. `["f","i","n"]` gives 7, because elements 3 to
    // 6 may be left out and element 7 is `version`. For a Filter both `[]` and `[true]` give 3,
    // since `bands` and `modes` may be left out and `start_utc` may not.
    const std::vector<Case> cases = {
        {Record::pack, "{}", "missing field `format` at line 1 column 2"},
        {Record::pack, R"({"format":"f","id":"i","name":"n"})", "missing field `version` at line 1 column 34"},
        {Record::pack, R"({"id":"a","id":"b"})", "duplicate field `id` at line 1 column 14", SAME,
         "missing field `format`"},
        {Record::pack, R"({"presentation":null,"presentation":{}})",
         "duplicate field `presentation` at line 1 column 35", SAME, "missing field `unit`"},
        {Record::pack, P + R"(,"Format":"x"})", "unknown field `Format`, expected " + K15 + " at line 1 column 70"},
        {Record::pack, R"("x")", "invalid type: string \"x\", expected struct RulePack at line 1 column 3"},
        {Record::pack, P + R"(,"filter":null})", "invalid type: null, expected struct Filter at line 1 column 75"},
        {Record::pack, P + R"(,"exports":null})", "invalid type: null, expected a sequence at line 1 column 76"},
        {Record::pack, P + R"(,"scoring":5})", "invalid type: integer `5`, expected struct Scoring at line 1 column 73"},
        {Record::pack, Q + "null}", "expected value at line 1 column 54", "invalid type: null, expected string or map"},
        {Record::pack, Q + "{}}", "expected value at line 1 column 55",
         "invalid value: map, expected map with a single key"},
        {Record::pack, Q + R"({"hunter":{}}})", "invalid type: map, expected unit at line 1 column 63", "(reads)"},
        {Record::pack, Q + R"({"hunter":1}})", "invalid type: integer `1`, expected unit at line 1 column 64"},
        {Record::pack, Q + R"({5:null}})", "key must be a string at line 1 column 55",
         "key must be a string at line 1 column 55"},
        {Record::pack, Q + "{", "EOF while parsing an object at line 1 column 54",
         "EOF while parsing an object at line 1 column 54"},
        {Record::pack, Q + R"("Hunter"})",
         "unknown variant `Hunter`, expected one of `hunter`, `activator`, `participant` at line 1 column 61"},
        {Record::pack, W("2.0"), "invalid type: floating point `2.0`, expected u32 at line 1 column 47"},
        {Record::pack, W("-1"), "invalid value: integer `-1`, expected u32 at line 1 column 46"},
        {Record::pack, W("4294967296"), "invalid value: integer `4294967296`, expected u32 at line 1 column 54"},
        {Record::pack, W(R"("2")"), "invalid type: string \"2\", expected u32 at line 1 column 47"},
        {Record::pack, R"(["f","i","n",null,null,null,null,1,"hunter",null,null])", "(reads)", "(reads)"},
        {Record::pack, R"(["f","i","n",null,null,null,null,1,"hunter",null])",
         "invalid length 10, expected struct RulePack with 15 elements at line 1 column 49"},
        {Record::pack, R"(["f","i","n"])", "invalid length 7, expected struct RulePack with 15 elements at line 1 column 13"},
        {Record::pack, R"(["f","i","n",null,null,null,null,1,"hunter",null,null,{},null,null,[],1])",
         "trailing characters at line 1 column 71", "invalid length 16, expected 15 elements in sequence"},
        {Record::pack, R"({"format":5,"id":"i","name":"n","version":1,"role":"hunter","aaa":1})",
         "invalid type: integer `5`, expected a string at line 1 column 11", SAME,
         "unknown field `aaa`, expected " + K15},
        {Record::pack, R"({"format":5,"id":"i","name":"n","version":1,"role":"hunter","zzz":1})",
         "invalid type: integer `5`, expected a string at line 1 column 11"},
        {Record::pack, P + R"(,"scoring":{},"filter":{"credit":"lotw"}})", "missing field `points` at line 1 column 74",
         SAME, "invalid type: string \"lotw\", expected a sequence"},
        {Record::pack, R"({"format":"f","id":"i","name":"n","version":1,"version":2,"role":"hunter"})",
         "duplicate field `version` at line 1 column 55", SAME, "(reads)"},
        {Record::pack, P + R"(,"exports":[["a","b","adif"]]})",
         "invalid length 3, expected struct ExportRule with 5 elements at line 1 column 89"},
        {Record::filter, "[]", "invalid length 3, expected struct Filter with 7 elements at line 1 column 2"},
        {Record::filter, "[true]", "invalid length 3, expected struct Filter with 7 elements at line 1 column 6"},
        {Record::filter, "[true,[],[],null]", "invalid length 4, expected struct Filter with 7 elements at line 1 column 17"},
        {Record::filter, "[true,[],[],null,null]", "(reads)", "(reads)"},
        {Record::filter, "[true,[],[],null,null,[],[],1]", "trailing characters at line 1 column 29",
         "invalid length 8, expected 7 elements in sequence"},
        {Record::filter, R"({"bands":null})", "invalid type: null, expected a sequence at line 1 column 13"},
        {Record::filter, R"({"confirmed_only":1})", "invalid type: integer `1`, expected a boolean at line 1 column 19"},
        {Record::filter, R"({"bands":[],"bands":[]})", "duplicate field `bands` at line 1 column 19", SAME, "(reads)"},
        {Record::filter, R"({"Bands":[]})",
         "unknown field `Bands`, expected one of `confirmed_only`, `bands`, `modes`, `start_utc`, `end_utc`, `dxcc`, "
         "`credit` at line 1 column 8"},
        {Record::filter, R"({"dxcc":[230,70000]})", "invalid value: integer `70000`, expected u16 at line 1 column 18"},
        {Record::filter, R"({"dxcc":[-1]})", "invalid value: integer `-1`, expected u16 at line 1 column 11"},
        {Record::filter, R"({"dxcc":[291.0]})", "invalid type: floating point `291.0`, expected u16 at line 1 column 14"},
        {Record::filter, R"({"credit":["Card"]})",
         "unknown variant `Card`, expected one of `card`, `lotw`, `eqsl`, `qrz`, `qsl_file` at line 1 column 17"},
        {Record::filter, R"({"credit":[5]})", "expected value at line 1 column 12",
         "invalid type: integer `5`, expected string or map"},
        {Record::filter, R"({"credit":[{"card":{}}]})", "invalid type: map, expected unit at line 1 column 19",
         "(reads)"},
        {Record::filter, R"({"credit":[{"card":null,"eqsl":null}]})", "expected value at line 1 column 23",
         "invalid value: map, expected map with a single key"},
        {Record::logging, R"({"contest_id":"X","contest_id"})", "duplicate field `contest_id` at line 1 column 31",
         "expected `:` at line 1 column 31", "expected `:` at line 1 column 31"},
        {Record::logging, "[]", "invalid length 0, expected struct Logging with 4 elements at line 1 column 2"},
        {Record::logging, R"(["X"])", "(reads)", "(reads)"},
        {Record::logging, R"(["X",null,[],null,1])", "trailing characters at line 1 column 19",
         "invalid length 5, expected 4 elements in sequence"},
        {Record::logging, R"({"contest_id":"X","received":{}})", "expected value at line 1 column 31",
         "invalid value: map, expected map with a single key"},
        {Record::logging, R"({"contest_id":"X","received":3})", "expected value at line 1 column 30",
         "invalid type: integer `3`, expected string or map"},
        {Record::logging, R"({"contest_id":"X","received":{"cq_zone":1}})",
         "invalid type: integer `1`, expected unit at line 1 column 41"},
        {Record::reference_format, R"({"exampel":"a"})",
         "unknown field `exampel`, expected `example` or `pattern` at line 1 column 10"},
        {Record::presentation, R"({"unit":"u","icon":"trophy","description":null})",
         "invalid type: null, expected a string at line 1 column 46"},
        {Record::presentation, R"(["u"])",
         "invalid length 1, expected struct Presentation with 4 elements at line 1 column 5"},
        {Record::scoring, "[10]", "invalid length 2, expected struct Scoring with 3 elements at line 1 column 4"},
        {Record::scoring, "[10,[]]", "invalid length 2, expected struct Scoring with 3 elements at line 1 column 7"},
        {Record::scoring, "[10,[],null]", "(reads)", "(reads)"},
        {Record::scoring, R"({"points":1,"multiplier":"Band"})",
         "unknown variant `Band`, expected one of `dxcc`, `remote_call`, `station_call`, `band`, `mode`, `utc_date`, "
         "`local_reference`, `remote_reference`, `gridsquare`, `field`, `wpx_prefix` at line 1 column 31"},
        {Record::requirements, R"({"minimum_score":-1})", "invalid value: integer `-1`, expected u64 at line 1 column 19"},
        // Beyond 64 bits a number reads as a double (its shortest round-trip form).
        {Record::requirements, R"({"minimum_score":18446744073709551616})",
         "invalid type: floating point `1.8446744073709552e19`, expected u64 at line 1 column 37"},
        // The repeat is refused as soon as the key is read; a tree never gets that far.
        {Record::pack, R"({"id":"a","id":)", "duplicate field `id` at line 1 column 14",
         "EOF while parsing a value at line 1 column 15"},
        {Record::counted, R"({"adif":"A","label":"L"})", "missing field `values` at line 1 column 24"},
        {Record::counted, R"({"adif":"A","label":"L","values":null})",
         "invalid type: null, expected struct FieldValues at line 1 column 37"},
        {Record::values, R"({"range":[5]})", "invalid length 1, expected an array of length 2 at line 1 column 12"},
        {Record::values, R"({"range":[1,2,3]})", "trailing characters at line 1 column 15",
         "invalid length 3, expected 2 elements in sequence"},
        {Record::values, R"({"range":5})", "invalid type: integer `5`, expected an array of length 2 at line 1 column 10"},
    };
    for (const Case& c : cases) {
        // Adds the input to every failure in this round; the letter on each check then tells which
        // path went wrong.
        SCOPED_TRACE(c.input);
        EXPECT_EQ(read(c.record, 'T', c.input), c.text) << "T";
        EXPECT_EQ(read(c.record, 'B', c.input), c.text) << "B";
        // Takes off the place, as a tree keeps none. Rows whose tree fails to parse spell out
        // `content` in full, because there the parser's place stays in the message.
        const std::string content = c.content == SAME ? bare(c.text) : c.content;
        // Has to follow the line above, since it falls back on the content message already worked
        // out and not on the raw field of the row.
        const std::string command = c.command == SAME ? content : c.command;
        EXPECT_EQ(read(c.record, 'C', c.input), content) << "C";
        EXPECT_EQ(read(c.record, 'V', c.input), command) << "V";
        // Held inside text, the content's message gets the place where the
        // enclosing reader stopped: the end of the tag. Inside content it stays bare.
        if (content.find(" at line ") != std::string::npos) continue;  // the tree parse fails first
        // For the input `{}` the wrapped text has 25 characters, so the place is column 24, the
        // closing quote of "k"; the brace after it has not been read yet.
        const std::string place = " at line 1 column " + std::to_string(tagged(c.input).size() - 1);
        // A read that succeeds throws nothing, so "(reads)" must not get a place added.
        EXPECT_EQ(read(c.record, 'H', c.input), content == "(reads)" ? content : content + place) << "H";
        EXPECT_EQ(read(c.record, 'G', c.input), content) << "G";
    }
}

TEST(RulePackReaders, BytesAreCheckedAsUtf8) {
    // The bad byte sits in a literal of its own because a raw string would keep the backslash as
    // text.
    const std::string bad = std::string(R"({"format":"f","id":"i","name":")") + "\xff" + R"(","version":1,"role":"hunter"})";
    // The byte 0xff never occurs in UTF-8. It is the 32nd byte, and the reported column 33 is the
    // quote that closes the string. Only path B is tried here.
    EXPECT_EQ(read(Record::pack, 'B', bad), "invalid unicode code point at line 1 column 33");
}

// `extra` goes in just before the closing brace, so it has to start with a comma. `units` is
// pasted in as raw text, which lets a caller write a number of the wrong sign or kind.
std::string evaluation_text(const std::string& extra = "", const std::string& units = "3") {
    // `excluded` names one id twice with different reasons and writes another without dashes, out
    // of order, so a single text covers repeats, both spellings and sorting.
    return R"({"pack_digest":"p","input_digest":"i","engine":"e","publisher":"","trust":"t","units":)" + units +
           R"(,"multiplier":1,"score":3,"achieved":false,"missing_score":0,"missing_calls":["SP1A"],)"
           R"("included":["00000000-0000-4000-8000-000000000001"],)"
           R"("excluded":{"00000000-0000-4000-8000-000000000003":"deleted","00000000000040008000000000000002":"x",)"
           R"("00000000-0000-4000-8000-000000000003":"unresolved conflict"},"complete":true)" +
           extra + "}";
}

// Unlike the pack readers, this one passes over keys it does not know, but their values still have
// to be well formed and within the depth limit. Keys it does know are as strict as elsewhere: a
// repeat at the top level is refused, and only inside `excluded` does a later one replace an
// earlier one.
TEST(EvaluationReader, ReadsWhatTheWriterWritesAndPassesOverUnknownKeys) {
    const Evaluation e = Evaluation::from_text(evaluation_text(R"(,"later":{"x":[1,2]})"));
    EXPECT_EQ(e.units, 3u);
    EXPECT_EQ(e.included, std::vector<base::Uuid>{base::Uuid::parse("00000000-0000-4000-8000-000000000001")});
    // Three entries are written and two remain, because the repeated id shares one slot.
    ASSERT_EQ(e.excluded.size(), 2u);
    // The id ending in 2 was written without dashes and after the one ending in 3, yet it comes
    // first: the map is ordered by the parsed id, not by spelling or position in the text.
    EXPECT_EQ(e.excluded.begin()->second, "x");
    EXPECT_EQ(e.excluded.rbegin()->second, "unresolved conflict") << "the later repeat wins";
    EXPECT_EQ(Evaluation::from_text(json::compact(e)), e);
    // The same round trip without text in between, so the writer's tree has to suit the content
    // reader as well.
    EXPECT_EQ(json::read_content<Evaluation>(json::to_value(e)), e);

    // 126 arrays inside the evaluation's own object make 127 levels, which still read. The check
    // after it adds one more array for 128 and is refused, so the two together pin the limit from
    // both sides, and for a key that is otherwise skipped.
    std::string nested = "1";
    for (int i = 0; i < 126; ++i) nested = "[" + nested + "]";
    EXPECT_EQ(outcome([&] { Evaluation::from_text(evaluation_text(R"(,"x":)" + nested)); }), "(reads)");
    EXPECT_EQ(bare(outcome([&] { Evaluation::from_text(evaluation_text(R"(,"x":[)" + nested + "]")); })),
              "recursion limit exceeded");
    EXPECT_EQ(bare(outcome([&] { Evaluation::from_text(evaluation_text("", "-1")); })),
              "invalid value: integer `-1`, expected usize");
    EXPECT_EQ(bare(outcome([&] { Evaluation::from_text(evaluation_text("", "1.5")); })),
              "invalid type: floating point `1.5`, expected usize");
    // Most required keys are missing here too, but the bad element is met while reading and those
    // are only looked for at the end, so its message wins.
    EXPECT_EQ(bare(outcome([&] { Evaluation::from_text(R"({"pack_digest":"p","included":[5]})"); })),
              "invalid type: integer `5`, expected a formatted UUID string");
    // Only the start is pinned; the rest of the message, which gives the UUID parser's reason, is
    // left open.
    EXPECT_THAT(bare(outcome([&] { Evaluation::from_text(R"({"included":["x"]})"); })),
                ::testing::StartsWith("UUID parsing failed: "));

    // Required keys and repeats, placed as in every record.
    std::string without = evaluation_text();
    // The counts are the exact lengths of the removed pieces with their commas, 13 and 10, so what
    // remains is still valid JSON. With two keys gone, the message names `engine`, the earlier of
    // them, and is placed at the closing brace.
    without.erase(without.find(R"("engine":"e",)"), 13);
    without.erase(without.find(R"("units":3,)"), 10);
    EXPECT_EQ(outcome([&] { Evaluation::from_text(without); }),
              "missing field `engine` at line 1 column " + std::to_string(without.size()));
    // The text now ends in `"score":4}`. Taking 3 from its length, for `:4}`, gives the closing
    // quote of the repeated key, so the repeat is refused before its value is read.
    std::string twice = evaluation_text(R"(,"score":4)");
    EXPECT_EQ(outcome([&] { Evaluation::from_text(twice); }),
              "duplicate field `score` at line 1 column " + std::to_string(twice.size() - 3));

    // The positional form holds all fourteen values, no fewer and no more.
    const std::string values = R"("p","i","e","","t",1,1,1,true,0,[],[],{})";
    EXPECT_EQ(outcome([&] { Evaluation::from_text("[" + values + "]"); }),
              "invalid length 13, expected struct Evaluation with 14 elements at line 1 column 42");
    EXPECT_EQ(outcome([&] { Evaluation::from_text("[" + values + ",true]"); }), "(reads)");
    EXPECT_EQ(outcome([&] { Evaluation::from_text("[" + values + ",true,1]"); }),
              "trailing characters at line 1 column 48");
}

// Authors' templates: the same records through YAML, with the path of the
// fault and its place in characters.
TEST(RulePackReaders, TemplateMessages) {
    const std::string H = "format: f\nid: i\nname: n\nversion: 1\nrole: hunter\n";
    struct YamlCase {
        std::string text;
        std::string message;
    };
    const std::vector<YamlCase> cases = {
        {"", "missing field `format`"},
        {"# nothing\n", "missing field `format`"},
        {H + "filter: ~\n", "filter: invalid type: unit value, expected struct Filter at line 6 column 9"},
        {H + "filter:\n", "(reads)"},
        {H + "presentation: 'null'\n",
         "presentation: invalid type: string \"null\", expected struct Presentation at line 6 column 15"},
        {H + "filter:\n  dxcc: [230, 70000]\n",
         "filter.dxcc[1]: invalid value: integer `70000`, expected u16 at line 7 column 15"},
        {H + "filter:\n  confirmed_only: yes\n",
         "filter.confirmed_only: invalid type: string \"yes\", expected a boolean at line 7 column 19"},
        {H + "Format: x\n", "unknown field `Format`, expected " + K15 + " at line 6 column 1"},
        {H + "presentation:\n  icon: i\n", "presentation: missing field `unit` at line 7 column 3"},
        {H + "---\n", "deserializing from YAML containing more than one document is not supported"},
        {"[f, i, n]", "invalid type: sequence, expected struct RulePack"},
        {"---\n", "missing field `format`"},
        {"format: f\nid: i\nname: n\nversion: '3'\nrole: hunter\n",
         "version: invalid type: string \"3\", expected u32 at line 4 column 10"},
        {"format: f\nid: i\nname: n\nversion: 4294967296\nrole: hunter\n",
         "version: invalid value: integer `4294967296`, expected u32 at line 4 column 10"},
        {"format: f\nid: i\nname: n\nversion: 18446744073709551616\nrole: hunter\n",
         "version: invalid type: integer `18446744073709551616` as u128, expected u32 at line 4 column 10"},
        {"format: f\nid: i\nname: n\nversion: -1\nrole: hunter\n",
         "version: invalid type: integer `-1`, expected u32 at line 4 column 10"},
        {"format: f\nid: i\nname: n\nversion:\nrole: hunter\n",
         "version: invalid type: unit value, expected u32 at line 4 column 9"},
        {H + "filter:\n  bands: 20m\n",
         "filter.bands: invalid type: string \"20m\", expected a sequence at line 7 column 10"},
        {"format: f\nid: i\nname: n\nversion: 1\nrole: Hunter\n",
         "role: unknown variant `Hunter`, expected one of `hunter`, `activator`, `participant` at line 5 column 7"},
        {"format: f\nid: i\nname: n\nversion: 1\nrole: {hunter: ~}\n",
         "role: invalid type: map, expected a YAML tag starting with '!' at line 5 column 7"},
        {"format: f\nid: i\nname: n\nversion: 1\nrole: !hunter x\n",
         "role: invalid value: string \"x\", expected unit at line 5 column 7"},
        {"format: f\nid: i\nname: n\nversion: 1\nrole: !hunter\n", "(reads)"},
        {"format: f\nid: i\nid: j\nname: n\nversion: 1\nrole: hunter\n", "duplicate field `id`"},
        {H + "filter:\n  modes: []\n  bands: []\n  bands: []\n",
         "filter: duplicate field `bands` at line 7 column 3"},
        {H + "<<: {x: 1}\n", "unknown field `<<`, expected " + K15 + " at line 6 column 1"},
        {H + "scoring:\n  points: 1\n  unique_by: *u\n", "unknown anchor at line 8 column 14"},
        {H + "...\n", "(reads)"},
        {H + "field:\n  adif: A\n  label: L\n  values:\n    range: [5]\n",
         "field.values.range: invalid length 1, expected an array of length 2 at line 10 column 12"},
        {H + "field:\n  adif: A\n  label: L\n  values:\n    range: [1, 2, 3]\n",
         "field.values.range: invalid length 3, expected sequence of 2 elements at line 10 column 12"},
        {H + "filter: {bands: [żółć, ąę], dxcc: [ó]}\n",
         "filter.dxcc[0]: invalid type: string \"ó\", expected u16 at line 6 column 36"},
        {"format: f\nid: i\nname: n\n- x\n",
         "did not find expected key at line 4 column 1, while parsing a block mapping"},
        {std::string("format: f\nid: \x01\n"), "control characters are not allowed at position 14"},
        {"format: f\nid: i\nname: n\nversion: 03\nrole: hunter\n",
         "version: invalid type: string \"03\", expected u32 at line 4 column 10"},
        // A literal block scalar tagged as an integer reads as a plain one.
        {"format: f\nid: i\nname: n\nversion: !!int |\n  3\nrole: hunter\n", "(reads)"},
    };
    for (const YamlCase& c : cases) EXPECT_EQ(outcome([&] { RulePack::from_template(c.text); }), c.message) << c.text;

    // Three more spellings of the integer 3. They stand in contrast to `03` and the quoted '3' in
    // the table, which count as strings and are refused.
    for (const char* three : {"+3", "0x3", "!!int |\n  3"})
        EXPECT_EQ(RulePack::from_template(std::string("format: f\nid: i\nname: n\nversion: ") + three +
                                          "\nrole: hunter\n")
                      .version,
                  3u)
            << three;

    // An anchor on one list reused for another reads both.
    const RulePack shared = RulePack::from_template(
        "format: vizeroz/3\nid: i\nname: n\nversion: 1\nrole: activator\nreference_program: POTA\n"
        "scoring: {points: 1, unique_by: &u [remote_call, band]}\n"
        "requirements: {minimum_score: 1, activation_unique_by: *u}\n");
    // The alias has to deliver the whole list a second time, to a field of another record; were it
    // dropped or read as its name, the two would differ.
    EXPECT_EQ(shared.scoring->unique_by, shared.requirements->activation_unique_by);
    // Reading alone does not show that a pack is usable, so the result also has to pass the full
    // validation.
    EXPECT_NO_THROW(shared.validate());
}

// A few aliases of one wide node must not expand a small template without bound.
TEST(RulePackReaders, TemplatesCannotExpandWithoutBound) {
    // Each further key holds ten aliases of the one before: `a` has 10 items, `b` stands for 100,
    // and `j` for ten thousand million, all from ten short lines.
    std::string laughs = "a: &a [x, x, x, x, x, x, x, x, x, x]\n";
    for (char c = 'b'; c <= 'j'; ++c) {
        laughs += std::string(1, c) + ": &" + c + " [";
        // The separator is left out before the first alias. The cast is needed because `c - 1` is
        // an int, which cannot be appended to a string.
        for (int i = 0; i < 10; ++i) laughs += std::string(i ? ", *" : "*") + static_cast<char>(c - 1);
        laughs += "]\n";
    }
    // The pack reader refuses it at its first key; read as a generic value, as
    // the program-file check reads a text, the replay budget refuses it.
    EXPECT_THAT(outcome([&] { RulePack::from_template(laughs); }), ::testing::StartsWith("unknown field `a`"));
    // Parsing and reading both run inside `outcome`, so the check holds whichever of them refuses.
    // The generic value has no field names to object to, so nothing stops it before the repetition
    // is noticed.
    EXPECT_EQ(bare(outcome([&] {
                  const yaml::Document doc = yaml::parse(laughs, 65536);
                  yaml::YamlInput in(doc);
                  (void)in.read_value();
              })),
              "repetition limit exceeded");

    // Here every key is one the pack reader knows, so unlike above it cannot stop at a name and
    // has to meet the repetition itself.
    std::string text = "format: vizeroz/2\nid: i\nname: n\nversion: 1\nrole: hunter\nexports: [&r {id: a, name: b, "
                       "format: adif, group_by: [station_call], required_fields: [";
    // The anchored record carries 6000 fields and is repeated by 3000 aliases further down. Some
    // 30,000 characters of text would thus grow to more than 18 million field names if each alias
    // were replayed in full.
    for (int i = 0; i < 6000; ++i) text += i ? ", A" : "A";
    text += "]}";
    for (int i = 0; i < 3000; ++i) text += ", *r";
    text += "]\n";
    EXPECT_EQ(bare(outcome([&] { RulePack::from_template(text); })), "repetition limit exceeded");
}

// The pinned texts read back to the same bytes and digests.
TEST(RulePackReaders, GoldenTextsReadBackToTheirDigests) {
    // The canonical form of a pack built in code. Text and bytes are both read from it, so each
    // reader has to bring back every field for the same bytes to come out again.
    const std::string body = crypto::canonical(golden_pack());
    EXPECT_EQ(crypto::canonical(RulePack::from_text(body)), body);
    // A round trip alone would still pass if the writer and the readers changed together. The
    // fixed hash catches that: it fails as soon as the canonical bytes of the golden pack change.
    EXPECT_EQ(crypto::hash_bytes(crypto::canonical(RulePack::from_bytes(body))),
              "1e549476c845c4b32dff86e67292a539c0c582ee02cbd666d9d7d2bf01bc0616");
    const SignedPack stored = SignedPack::from_text(crypto::canonical(golden_envelope()));
    // Taken from the envelope after it was read back, so a field lost or altered in reading would
    // show here.
    EXPECT_EQ(crypto::digest(stored), "eed4078569a626e7c9f22c66743016ead7ac7f96871fdb659438c0ac59957ae3");
    // The signed pack has to pass its validation after the trip through text, not just compare
    // equal in its digest.
    EXPECT_NO_THROW(validate_signed(stored));
}

// Pretty text is YAML too, once the characters YAML refuses are escaped as a
// program file escapes them.
TEST(RulePackReaders, WrittenFormsReadBackThroughTheTemplateReader) {
    // Two differently built packs, so the round trip does not rest on the fields of the golden
    // pack alone.
    for (const RulePack& p : {golden_pack(), scoring_pack("vizeroz/1", "Contest")}) {
        std::string text = json::pretty(p);
        // Edits the text in place and has to come before the read, since the template reader
        // refuses raw control characters, as the table above shows for \x01.
        crypto::detail::escape_for_yaml(text);
        // Compares whole packs, so the escapes must also turn back into the original characters
        // when read.
        EXPECT_EQ(RulePack::from_template(text), p);
    }
}

}  // namespace
}  // namespace kelvorn::rules::testing_support
