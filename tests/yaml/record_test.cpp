// Records read from YAML: which path and which position each refusal names, and
// that JSON written by the engine's writers reads back through YAML unchanged.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support.hpp"

namespace kelvorn::yaml::testing {
namespace {

const std::string kHead = "format: f\nid: i\nversion: 1\nrole: hunter\n";  // four lines
// Compared letter for letter, so a key added to the record, renamed or moved in the order has to
// be changed here too. Cases append the position themselves, which is why the text ends without
// one.
const std::string kPackKeys =
    "expected one of `format`, `id`, `version`, `role`, `based_on`, `filter`, `presentation`, `exports`, "
    "`minimum_score`, `received`";
// The same list for the nested record; its message also carries the path in front, as in "filter:
// unknown field `nope`, ...".
const std::string kFilterKeys = "expected one of `dxcc`, `confirmed_only`, `range`, `bands`";

// The name serves just the failure printout. The message has to match in full: path, wording and
// position suffix.
struct RecordCase {
    std::string name;
    std::string text;
    std::string message;  // "" when the text reads
};

// Uses EXPECT, so a failing case does not keep the later ones from running. The record read is
// thrown away: a case with an empty message proves that the text is accepted, not that its values
// are right.
void run_records(const std::vector<RecordCase>& cases) {
    for (const auto& c : cases) {
        const std::string got = error_of([&] { (void)read<Pack>(c.text, kCap); });
        // error_of gives "<accepted>" when nothing is thrown, so the empty message is translated
        // to that before comparing.
        EXPECT_EQ(got, c.message.empty() ? "<accepted>" : c.message) << c.name << "\n" << c.text;
    }
}

TEST(YamlRecord, ValueErrorsNameThePathAndWhereTheValueStarts) {
    run_records({
        {"flow list element", kHead + "filter:\n  dxcc: [1, 2, 70000]\n",
         "filter.dxcc[2]: invalid value: integer `70000`, expected u16 at line 6 column 16"},
        {"block list element", kHead + "filter:\n  dxcc:\n    - 1\n    - x\n",
         "filter.dxcc[1]: invalid type: string \"x\", expected u16 at line 8 column 7"},
        {"list in a list of records", kHead + "exports:\n  - id: a\n    group_by: [x, [y]]\n",
         "exports[0].group_by[1]: invalid type: sequence, expected a string at line 7 column 19"},
        {"second record of a list", kHead + "exports:\n  - id: a\n  - {id: [b]}\n",
         "exports[1].id: invalid type: sequence, expected a string at line 7 column 10"},
        {"quoted number", "format: f\nid: i\nversion: '1'\nrole: hunter\n",
         "version: invalid type: string \"1\", expected u32 at line 3 column 10"},
        {"record of the wrong kind", kHead + "filter: [1]\n",
         "filter: invalid type: sequence, expected struct Filter at line 5 column 9"},
        {"record with a default given null", kHead + "filter: ~\n",
         "filter: invalid type: unit value, expected struct Filter at line 5 column 9"},
        {"record with a default left empty", kHead + "filter:\n", ""},
        {"optional record left empty", kHead + "presentation:\nexports:\n", ""},
        {"enumeration as a map", "format: f\nid: i\nversion: 1\nrole: {hunter: ~}\n",
         "role: invalid type: map, expected a YAML tag starting with '!' at line 4 column 7"},
        {"unknown variant", "format: f\nid: i\nversion: 1\nrole: Hunter\n",
         "role: unknown variant `Hunter`, expected one of `hunter`, `activator`, `participant` at line 4 column 7"},
        {"tagged variant", "format: f\nid: i\nversion: 1\nrole: !activator\nreceived: !hunter ~\n", ""},
        {"pair too long", kHead + "filter: {range: [1, 2, 3]}\n",
         "filter.range: invalid length 3, expected sequence of 2 elements at line 5 column 17"},
        {"pair too short", kHead + "filter:\n  range:\n    - 1\n",
         "filter.range: invalid length 1, expected an array of length 2 at line 7 column 5"},
        {"columns count characters", kHead + "filter: {bands: [żółć, ąę], dxcc: [ó]}\n",
         "filter.dxcc[0]: invalid type: string \"ó\", expected u16 at line 5 column 36"},
        {"the suffix is left out at the very start", "7",
         "invalid type: integer `7`, expected struct Pack"},
        {"a root sequence", "[format, id]", "invalid type: sequence, expected struct Pack"},
        {"a quoted empty root", "''", "invalid type: string \"\", expected struct Pack"},
    });
}

// An unknown key is reported at its own place, but a repeated or missing key at the start of the
// record that holds it. The path names that record and not the key. Unknown and repeated keys are
// refused before their values are read, so a broken value behind such a key does not show up in
// the message.
TEST(YamlRecord, KeyErrorsNameTheRecordAndTheirPlace) {
    run_records({
        {"unknown key at the root", kHead + "bogus: 1\n", "unknown field `bogus`, " + kPackKeys + " at line 5 column 1"},
        {"unknown key before its broken value", kHead + "bogus: [1, 2\n",
         "unknown field `bogus`, " + kPackKeys + " at line 5 column 1"},
        {"unknown key in a record", kHead + "filter:\n  nope: 1\n",
         "filter: unknown field `nope`, " + kFilterKeys + " at line 6 column 3"},
        {"keys are compared case and all", kHead + "\"Format\": f\n",
         "unknown field `Format`, " + kPackKeys + " at line 5 column 1"},
        {"merge key is an ordinary key", kHead + "<<: {}\n", "unknown field `<<`, " + kPackKeys + " at line 5 column 1"},
        {"repeated key at the very start", "format: a\nformat: b\n", "duplicate field `format`"},
        {"repeated key after a comment", "# c\nformat: a\nformat: b\n", "duplicate field `format` at line 2 column 1"},
        {"repeated key in any style", "format: a\n'format': b\n", "duplicate field `format`"},
        {"repeated key before its value is read", "format: a\nformat: [\n", "duplicate field `format`"},
        {"repeated key in a record", kHead + "filter:\n  bands: []\n  bands: []\n",
         "filter: duplicate field `bands` at line 6 column 3"},
        {"repeated key in a flow record", kHead + "presentation: {unit: a, unit: b}\n",
         "presentation: duplicate field `unit` at line 5 column 15"},
        {"missing key at the very start", "format: f\n", "missing field `id`"},
        {"missing key in flow at the start", "{format: f}", "missing field `id`"},
        {"missing key in flow further in", "  {format: f}", "missing field `id` at line 1 column 3"},
        {"missing key in a record", kHead + "presentation:\n  unit: km\n",
         "presentation: missing field `icon` at line 6 column 3"},
        {"missing key in a flow record", kHead + "presentation: {unit: km}\n",
         "presentation: missing field `icon` at line 5 column 15"},
        {"missing key in an empty record", kHead + "presentation: {}\n",
         "presentation: missing field `unit` at line 5 column 15"},
        {"a null value counts as given", kHead + "based_on: ~\nbased_on: x\n", "duplicate field `based_on`"},
        {"key that is a sequence", kHead + "? [a]\n: 1\n", "invalid type: sequence, expected field identifier at line 5 column 3"},
        {"key that is a map", kHead + "filter: {{a: 1}: 2}\n",
         "filter: invalid type: map, expected field identifier at line 5 column 10"},
        {"empty text", "", "missing field `format`"},
        {"only comments", "# nothing\n\n# here\n", "missing field `format`"},
        {"a lone document start", "---\n", "missing field `format`"},
        {"an empty document ended", "---\n...\n", "missing field `format`"},
    });
}

// An error behind an alias combines two places: the path follows the alias, the position is that
// of the anchored node, counted from its "&". When the key itself is an alias, the path shows "?"
// instead of the key's text, and a bad value written after it keeps its own position.
TEST(YamlRecord, AliasesKeepTheAliasPlace) {
    run_records({
        {"value through an alias", kHead + "based_on: &big 70000\nfilter:\n  dxcc: [1, *big]\n",
         "filter.dxcc[1]: invalid value: integer `70000`, expected u16 at line 5 column 11"},
        {"record through an alias", kHead + "based_on: x\nexports:\n  - &e {id: a}\n  - *e\n  - {id: b, group_by: *e}\n",
         "exports[2].group_by: invalid type: map, expected a sequence at line 7 column 5"},
        {"key through an alias", kHead + "based_on: &k bands\nfilter:\n  *k : 5\n",
         "filter.?: invalid type: integer `5`, expected a sequence at line 7 column 8"},
        {"key through an alias at the root", "format: &k version\nid: i\n*k : x\n",
         "?: invalid type: string \"x\", expected u32 at line 3 column 6"},
        {"unknown key through an alias", "format: &k zzz\n*k : 1\n", "unknown field `zzz`, " + kPackKeys + " at line 1 column 9"},
        {"repeated key through an alias", "format: &k id\n*k : i\nid: j\n", "duplicate field `id`"},
        {"texts shared by an anchor", "format: &t f\nid: *t\nversion: 1\nrole: hunter\n", ""},
    });
    // Accepted texts alone would not show that an alias delivers the right content, so here one
    // anchored list is read into two different members and both are compared.
    const Pack p = read<Pack>(kHead + "filter:\n  bands: &b [x, y]\nexports:\n  - {id: a, group_by: *b}\n", kCap);
    EXPECT_EQ(p.filter.bands, (std::vector<std::string>{"x", "y"}));
    // ASSERT stops the test here if the list is empty; indexing it on the next line would be
    // undefined behaviour.
    ASSERT_EQ(p.exports.size(), 1u);
    EXPECT_EQ(p.exports[0].group_by, p.filter.bands);
}

// Whichever error comes first in the text wins, whether it is in the syntax or in a value. A
// record cut off by a syntax error is not blamed for missing keys: the second case lacks `role`,
// but the syntax error is reported. Reading a whole record is not enough either, since what
// follows it is still checked.
TEST(YamlRecord, ErrorsComeInTextOrder) {
    run_records({
        {"a value error before a syntax error", "format: f\nid: i\nversion: x\n]",
         "version: invalid type: string \"x\", expected u32 at line 3 column 10"},
        {"a read that needs what the syntax error cut off", "format: f\nid: i\nversion: 1\n]",
         "did not find expected key at line 4 column 1, while parsing a block mapping"},
        {"a whole record, then a syntax error", kHead + "]\n",
         "did not find expected key at line 5 column 1, while parsing a block mapping"},
        {"a whole flow record, then a stray bracket", "{format: f, id: i, version: 1, role: hunter}\n]\n",
         "did not find expected <document start> at line 2 column 1"},
        {"a syntax error before a second document", kHead + "]\n---\nx: 1\n",
         "did not find expected key at line 5 column 1, while parsing a block mapping"},
        {"a second document after a whole record", kHead + "---\nx: 1\n",
         "deserializing from YAML containing more than one document is not supported"},
        {"a read error before a second document", "format: f\n---\n", "missing field `id`"},
    });
}

// Every member is set, with values picked from the ends of their ranges and texts that are hard to
// quote. The block text in the test below spells out the same record, so the two have to be
// changed together.
Pack full_pack() {
    Pack p;
    p.format = "kelvorn-rules/1";
    // The byte \x01 must leave the writers as an escape, because the YAML reader refuses raw
    // control characters. The space after it ends the C++ hex escape; a hex digit there would be
    // taken into it.
    p.id = "quote \" backslash \\ tab \t nl \n cr \r ctl \x01 end";
    p.version = 4294967295u;
    p.role = Role::participant;
    // Characters of two, three and four UTF-8 bytes, then a no-break space given as its bytes c2
    // a0.
    p.based_on = "żółć ✓ 😀 \xc2\xa0nbsp";
    p.filter.dxcc = {0, 1, 65535};
    p.filter.confirmed_only = true;
    p.filter.range = Range{0, 4294967295u};
    // Texts that mean something else in YAML when left unquoted: "#c" would start a comment, "*a"
    // an alias, "&a" an anchor and "!t" a tag.
    p.filter.bands = {"20m", "", "null", "true", "007", "~", "- x", "a: b", "#c", "[x]", "'q'", "&a", "*a", "!t"};
    p.presentation = Presentation{"km", "icon: {x}"};
    p.exports = {Export{"e1", {"call", "band"}}, Export{"e2", {}}};
    // The largest 64-bit unsigned value; a detour through a double would round it to
    // 18446744073709551616.
    p.minimum_score = 18446744073709551615u;
    p.received = Role::activator;
    return p;
}

TEST(YamlRecord, WrittenJsonReadsBackEqual) {
    // Members not set here keep their defaults, so whatever the writers produce for them has to
    // read back as the same defaults.
    Pack minimal;
    minimal.format = "f";
    minimal.id = "";
    const std::vector<Pack> packs = {full_pack(), minimal};
    for (const Pack& p : packs) {
        const std::string pretty = json::pretty(p);
        const std::string compact = json::compact(p);
        // Goes through the JSON reader first: a failure here points at the writers or that reader
        // rather than at YAML.
        EXPECT_EQ(json::read_text<Pack>(pretty), p);
        EXPECT_EQ(read<Pack>(pretty, kCap), p) << pretty;
        EXPECT_EQ(read<Pack>(compact, kCap), p) << compact;
        // The same document in block style, with comments and another key order.
    }
    // Differs from the JSON in spelling, not in value: 0xFFFFFFFF is 4294967295, 0b1 is 1, TRUE is
    // true. Record "e2" has no `group_by`, which must give the same empty list. Backslashes are
    // doubled for C++, so "\\x01" reaches the parser as a YAML escape and not as a control byte.
    const std::string block =
        "# a template\n"
        "role: !participant\n"
        "id: \"quote \\\" backslash \\\\ tab \\t nl \\n cr \\r ctl \\x01 end\"\n"
        "version: 0xFFFFFFFF\n"
        "format: kelvorn-rules/1   # trailing comment\n"
        "based_on: \"żółć ✓ 😀 \\_nbsp\"\n"
        "filter:\n"
        "  dxcc: [0, 0b1, +65535]\n"
        "  confirmed_only: TRUE\n"
        "  range: [0, 4294967295]\n"
        "  bands: [20m, '', 'null', 'true', '007', '~', '- x', 'a: b', '#c', '[x]', \"'q'\", '&a', '*a', '!t']\n"
        "presentation: {unit: km, icon: 'icon: {x}'}\n"
        "exports:\n"
        "  - id: e1\n"
        "    group_by:\n"
        "      - call\n"
        "      - band\n"
        "  - id: e2\n"
        "minimum_score: 18446744073709551615\n"
        "received: activator\n"
        "...\n";
    EXPECT_EQ(read<Pack>(block, kCap), full_pack());
}

}  // namespace
}  // namespace kelvorn::yaml::testing
