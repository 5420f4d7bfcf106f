/*
 * Pins down how an export's rule source, selection, manifest and preview are read from JSON,
 * written back and applied. Values are read two ways, straight from text or from an already parsed
 * tree, and the expected errors are the same apart from the position that the text reader appends.
 * Failures are caught as exception messages through message_of, so the wording itself is under
 * test. small_preview supplies one fixed export that the preview tests compare literally or alter
 * piece by piece. The last test leaves JSON behind: it resolves rule sources to a pack and a trust
 * text, then runs selections against contacts.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <fmt/core.h>

#include "export/export.hpp"
#include "json/json.hpp"
#include "support.hpp"
#include "../store/support.hpp"
#include "../support/english.hpp"

namespace kelvorn::export_ {
namespace {

using store::testing_support::message_of;
using testing_support::NEUTRAL_YAML;
using testing_support::signed_pack;

// Reads directly from text, so a message from here ends with a position. Callers therefore compare
// only its beginning or search it for " at line ".
std::string text_error(std::string_view text) {
    return message_of([&] { (void)RuleSource::from_text(text); });
}
// Parses to a tree first and converts that, so no position is left to report and callers can
// compare the whole message. The parse runs inside the lambda too, which means a syntax error in a
// test's JSON would also come back as the message.
std::string tree_error(std::string_view text) {
    return message_of([&] { (void)RuleSource::from_content(json::parse(text)); });
}

TEST(RuleSourceReader, RefusesWithTheStandardMessagesOnBothPaths) {
    // A complete signed pack, so that the cases embedding it fail for the missing publisher or the
    // wrong length and not for something inside the pack.
    const std::string pack = json::compact(signed_pack(std::string(NEUTRAL_YAML)));
    struct Case {
        std::string text;
        std::string message;  // without the position
    };
    // The cases also fix which error wins when several apply. With both signed fields absent,
    // `pack` is reported before `publisher`. In the array form the tag is the first element and is
    // not counted, so ["signed", pack] has length 1 and ["yaml"] has length 0, while an empty
    // array has no tag at all and reports `kind` as missing. Unknown and duplicate keys are
    // refused wherever the tag stands among them.
    const std::vector<Case> cases = {
        {R"({"kind":"yaml"})", "missing field `text`"},
        {R"({"kind":"yaml","text":"x","publisher":"k"})", "unknown field `publisher`, expected `text`"},
        {R"({"publisher":"k","kind":"yaml","text":"x"})", "unknown field `publisher`, expected `text`"},
        {R"({"text":"x"})", "missing field `kind`"},
        {R"([])", "missing field `kind`"},
        {R"({"kind":"zip"})", "unknown variant `zip`, expected `yaml` or `signed`"},
        {R"({"kind":"yaml","kind":"yaml","text":"x"})", "duplicate field `kind`"},
        {R"({"text":"x","text":"y","kind":"yaml"})", "duplicate field `text`"},
        {R"({"kind":"signed","publisher":"k"})", "missing field `pack`"},
        {R"({"kind":"signed"})", "missing field `pack`"},
        {R"({"pack":)" + pack + R"(,"kind":"signed"})", "missing field `publisher`"},
        {R"({"zzz":1,"kind":"signed"})", "unknown field `zzz`, expected `pack` or `publisher`"},
        {R"(["signed",)" + pack + "]", "invalid length 1, expected struct variant RuleSource::Signed with 2 elements"},
        {R"(["yaml"])", "invalid length 0, expected struct variant RuleSource::Yaml with 1 element"},
        {R"(7)", "invalid type: integer `7`, expected internally tagged enum RuleSource"},
        {R"({"text":{"a":1},"kind":"yaml"})", "invalid type: map, expected a string"},
    };
    // The text path must give the same message followed by a position, hence the prefix check and
    // the search. The tree path must give the message and nothing more.
    for (const Case& c : cases) {
        const std::string text = text_error(c.text);
        EXPECT_EQ(text.substr(0, c.message.size()), c.message) << c.text;
        EXPECT_NE(text.find(" at line "), std::string::npos) << c.text;
        EXPECT_EQ(tree_error(c.text), c.message) << c.text;
    }
}

TEST(RuleSourceReader, TakesAnIntegerTagAsAnIndexOnlyInATree) {
    // The number is the position in the list of variants: 0 is yaml, and 2 is already out of range
    // because there are two. The text path refuses even a valid index, as the last check shows
    // with the same 0.
    const RuleSource s = RuleSource::from_content(json::parse(R"({"text":"t","kind":0})"));
    EXPECT_EQ(s, RuleSource::yaml("t"));
    EXPECT_EQ(tree_error(R"({"kind":2})"), "invalid value: integer `2`, expected variant index 0 <= i < 2");
    // 54 is the length of the expected message, so the comparison stops just before the position.
    EXPECT_EQ(text_error(R"({"kind":0,"text":"t"})").substr(0, 54),
              "invalid type: integer `0`, expected variant identifier");
}

TEST(RuleSourceReader, ReadsBothShapesAndRoundTrips) {
    const auto pack = signed_pack(std::string(NEUTRAL_YAML));
    // Inside the raw string, \n is two characters that the JSON reader turns into a newline, which
    // is why the expected value is written with a real one. The array form is accepted on input,
    // but writing produces the object form with the tag first.
    const RuleSource y = RuleSource::from_text(R"(["yaml","a: b\n"])");
    EXPECT_EQ(y, RuleSource::yaml("a: b\n"));
    const RuleSource s = RuleSource::signed_pack(pack, pack.signer);
    // Compact text, indented text and the tree must each lead back to an equal value, for a source
    // with plain text as well as one holding a whole pack.
    for (const RuleSource& r : {y, s}) {
        EXPECT_EQ(RuleSource::from_text(json::compact(r)), r);
        EXPECT_EQ(RuleSource::from_text(json::pretty(r)), r);
        EXPECT_EQ(RuleSource::from_content(json::to_value(r)), r);
    }
    EXPECT_EQ(json::compact(y), R"({"kind":"yaml","text":"a: b\n"})");
    // The pack held before the tag is read once the tag is known.
    const std::string held = R"({"publisher":")" + pack.signer + R"(","pack":)" + json::compact(pack) +
                             R"(,"kind":"signed"})";
    EXPECT_EQ(RuleSource::from_text(held), s);
    // A failure inside held content gets the outer position on the text path only.
    const std::string bad = R"({"pack":{"body":1},"kind":"signed","publisher":"k"})";
    // The pack comes before the tag here, so it cannot be read until `kind` is known. Its error
    // arises from the held value, yet the text reader must still add a position to it.
    EXPECT_NE(text_error(bad).find(" at line 1 column "), std::string::npos);
    EXPECT_EQ(tree_error(bad).find(" at line "), std::string::npos);
}

TEST(SelectionReader, DefaultsNullsAndRoundTrips) {
    const Selection empty = Selection::from_text("{}");
    // An empty object is a valid selection. The expected text shows that confirmed_only and credit
    // are left out at their defaults, while unset ids and time bounds are written as null.
    EXPECT_EQ(json::compact(empty),
              R"({"station_callsign":"","activity_ids":[],"qso_ids":null,"filter":{"bands":[],"modes":[],"start_utc":null,"end_utc":null}})");
    EXPECT_EQ(Selection::from_text(R"({"qso_ids":null})"), empty);
    // Null stands for "not given" only where the field is optional. qso_ids accepts it above, but
    // the filter and the activity list must be left out instead, since null is neither a struct
    // nor a sequence.
    EXPECT_EQ(message_of([] { (void)Selection::from_content(json::parse(R"({"filter":null})")); }),
              "invalid type: null, expected struct Filter");
    EXPECT_EQ(message_of([] { (void)Selection::from_content(json::parse(R"({"activity_ids":null})")); }),
              "invalid type: null, expected a sequence");
    EXPECT_EQ(message_of([] { (void)Selection::from_content(json::parse(R"({"x":1})")); }),
              "unknown field `x`, expected one of `station_callsign`, `activity_ids`, `qso_ids`, `filter`");
    EXPECT_EQ(message_of([] { (void)Selection::from_content(json::parse(R"(5)")); }),
              "invalid type: integer `5`, expected struct Selection");

    // Fills fields of each kind, including confirmed_only, which the default output omits. The
    // round trip would lose it if the writer left it out when set.
    Selection s;
    s.station_callsign = "Q1AB";
    s.activity_ids = {"a", "b"};
    s.qso_ids = std::vector<base::Uuid>{base::Uuid::v4()};
    s.filter.start_utc = "2024-01-01T00:00:00Z";
    s.filter.confirmed_only = true;
    for (const Selection& x : {s, empty}) {
        EXPECT_EQ(Selection::from_text(json::compact(x)), x);
        EXPECT_EQ(Selection::from_text(json::pretty(x)), x);
        EXPECT_EQ(Selection::from_content(json::to_value(x)), x);
    }
    // A positional selection may stop early: two values are given for four fields and the rest
    // take their defaults. The manifest is stricter and refuses a short array.
    EXPECT_EQ(Selection::from_text(R"(["Q", ["a"]])").activity_ids, std::vector<std::string>{"a"});
}

// Each value is fixed so that the written JSON can be compared character by character. The digests
// use a different digit each, so two swapped fields would show up. The selection stays at its
// default, and the key in contents matches the name of the one file in the manifest.
PreparedExport small_preview() {
    PreparedExport p;
    p.manifest.format = std::string(MANIFEST_FORMAT);
    p.manifest.id = base::Uuid::parse("11111111-2222-4333-8444-555555555555");
    p.manifest.collection = base::Uuid::parse("aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee");
    p.manifest.created_at = "2026-05-01T08:30:12.250+00:00";
    p.manifest.engine = std::string(ENGINE);
    p.manifest.rule_digest = std::string(64, '1');
    p.manifest.rule_source_digest = std::string(64, '2');
    p.manifest.trust = std::string(YAML_TRUST);
    p.manifest.recipe = "by-station";
    p.manifest.input_digest = std::string(64, '3');
    // Braces fill the members by position: id, heads and digest here; name, group, record count,
    // digest and source ids for the file; id, call and reason for the issue. Reordering those
    // structs would change what these lines mean.
    p.manifest.sources = {{p.manifest.id, {"h1", "h2"}, std::string(64, '4')}};
    p.manifest.files = {{"Q1AB.adi", {"Q1AB"}, 1, std::string(64, '5'), {p.manifest.id}}};
    p.manifest.issues = {{p.manifest.collection, "", "unresolved conflict"}};
    p.manifest.excluded = 2;
    p.manifest.ready = false;
    p.rule = RuleSource::yaml("y\n");
    p.contents = {{"Q1AB.adi", "text"}};
    return p;
}

TEST(PreviewReader, RoundTripsAndWritesTheManifestFile) {
    const PreparedExport p = small_preview();
    EXPECT_EQ(PreparedExport::from_text(json::compact(p)), p);
    EXPECT_EQ(Manifest::from_text(json::pretty(p.manifest)), p.manifest);
    // Fixes the key order, the two-space indent, the missing final newline and the form of empty
    // lists, which stay as [] on one line. An empty call is written as "" and not dropped. Any
    // change to the manifest's layout has to be made here too.
    EXPECT_EQ(json::pretty(p.manifest),
              "{\n"
              "  \"format\": \"kelvorn.export/1\",\n"
              "  \"id\": \"11111111-2222-4333-8444-555555555555\",\n"
              "  \"collection\": \"aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee\",\n"
              "  \"created_at\": \"2026-05-01T08:30:12.250+00:00\",\n"
              "  \"engine\": \"vizeroz-export/1\",\n"
              "  \"rule_digest\": \"" + std::string(64, '1') + "\",\n"
              "  \"rule_source_digest\": \"" + std::string(64, '2') + "\",\n"
              "  \"trust\": \"local definition explicitly selected by operator\",\n"
              "  \"recipe\": \"by-station\",\n"
              "  \"selection\": {\n"
              "    \"station_callsign\": \"\",\n"
              "    \"activity_ids\": [],\n"
              "    \"qso_ids\": null,\n"
              "    \"filter\": {\n"
              "      \"bands\": [],\n"
              "      \"modes\": [],\n"
              "      \"start_utc\": null,\n"
              "      \"end_utc\": null\n"
              "    }\n"
              "  },\n"
              "  \"input_digest\": \"" + std::string(64, '3') + "\",\n"
              "  \"sources\": [\n"
              "    {\n"
              "      \"id\": \"11111111-2222-4333-8444-555555555555\",\n"
              "      \"heads\": [\n"
              "        \"h1\",\n"
              "        \"h2\"\n"
              "      ],\n"
              "      \"qso_digest\": \"" + std::string(64, '4') + "\"\n"
              "    }\n"
              "  ],\n"
              "  \"files\": [\n"
              "    {\n"
              "      \"name\": \"Q1AB.adi\",\n"
              "      \"group\": [\n"
              "        \"Q1AB\"\n"
              "      ],\n"
              "      \"records\": 1,\n"
              "      \"digest\": \"" + std::string(64, '5') + "\",\n"
              "      \"source_ids\": [\n"
              "        \"11111111-2222-4333-8444-555555555555\"\n"
              "      ]\n"
              "    }\n"
              "  ],\n"
              "  \"issues\": [\n"
              "    {\n"
              "      \"id\": \"aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee\",\n"
              "      \"call\": \"\",\n"
              "      \"reason\": \"unresolved conflict\"\n"
              "    }\n"
              "  ],\n"
              "  \"excluded\": 2,\n"
              "  \"ready\": false\n"
              "}");
}

TEST(PreviewReader, SkipsUnknownKeysExceptInTheSelectionAndRequiresEveryField) {
    const PreparedExport p = small_preview();
    const std::string text = json::compact(p);
    // Works on a fresh copy each time and changes only the first match, so a pattern must be
    // specific enough to hit the intended place. It must also occur: the expectation does not stop
    // the lambda, and replace throws std::out_of_range when given npos.
    auto replaced = [&](std::string_view from, std::string_view to) {
        std::string t = text;
        const auto at = t.find(from);
        EXPECT_NE(at, std::string::npos) << from;
        t.replace(at, from.size(), to);
        return t;
    };
    // Extra keys at the top, in the manifest and in a list entry read as absent.
    EXPECT_EQ(PreparedExport::from_text(replaced("{\"manifest\":", "{\"new\":[1,{}],\"manifest\":")), p);
    // The manifest is written first and begins with its format, so the first match lies inside the
    // manifest even if the rule's text holds the same key.
    EXPECT_EQ(PreparedExport::from_text(replaced("\"format\":", "\"later\":null,\"format\":")), p);
    EXPECT_EQ(PreparedExport::from_text(replaced("\"records\":1", "\"records\":1,\"size\":9")), p);
    // Inside the selection an extra key fails the read.
    EXPECT_EQ(message_of([&] { (void)PreparedExport::from_text(replaced("\"station_callsign\":", "\"x\":1,\"station_callsign\":")); })
                  .substr(0, 14),
              "unknown field ");

    struct Case {
        std::string from, to, message;
    };
    // Each case damages one spot of an otherwise valid text, so the message can only concern that
    // spot. The two bad numbers differ in kind: -1 is an integer outside the range of u64 and
    // gives "invalid value", whereas 1.5 is not an integer and gives "invalid type".
    const std::vector<Case> cases = {
        {",\"ready\":false", "", "missing field `ready`"},
        {"\"excluded\":2", "\"excluded\":-1", "invalid value: integer `-1`, expected u64"},
        {"\"excluded\":2", "\"excluded\":1.5", "invalid type: floating point `1.5`, expected u64"},
        {"\"ready\":false", "\"ready\":\"true\"", "invalid type: string \"true\", expected a boolean"},
        {"\"recipe\":\"by-station\"", "\"recipe\":null", "invalid type: null, expected a string"},
    };
    for (const Case& c : cases) {
        const std::string m = message_of([&] { (void)PreparedExport::from_text(replaced(c.from, c.to)); });
        EXPECT_EQ(m.substr(0, c.message.size()), c.message) << m;
        EXPECT_NE(m.find(" at line 1 column "), std::string::npos) << m;
    }
    // A positional manifest of 15 values.
    const std::string short_manifest =
        R"(["f","11111111-2222-4333-8444-555555555555","11111111-2222-4333-8444-555555555555","c","e","r","s","t","x",{},"i",[],[],[],0])";
    // The array ends with 0 for `excluded`, so only the sixteenth value, `ready`, is absent. The
    // values before it have to be readable, including {} for the selection, or another error would
    // come first.
    EXPECT_EQ(message_of([&] { (void)Manifest::from_text(short_manifest); }).substr(0, 56),
              "invalid length 15, expected struct Manifest with 16 elem");
    // A repeated file name keeps the last text.
    EXPECT_EQ(PreparedExport::from_text(replaced("\"contents\":{\"Q1AB.adi\":\"text\"}",
                                                 "\"contents\":{\"Q1AB.adi\":\"a\",\"Q1AB.adi\":\"b\"}"))
                  .contents.at("Q1AB.adi"),
              "b");
}

TEST(ResolveAndMatch, FollowsTheRulesAtTheirBoundaries) {
    const kelvorn::test::InEnglish in_english;
    // 65536 bytes read, 65537 refused before reading.
    std::string yaml(NEUTRAL_YAML);
    // The filler is one YAML comment, so the rules stay the same and only the size grows. The 2
    // subtracted makes room for "#" and the newline: size + 1 + (65536 - size - 2) + 1 = 65536.
    // The base text must end with a newline for "#" to start a line of its own.
    std::string padded = yaml + "#" + std::string(65536 - yaml.size() - 2, 'x') + "\n";
    ASSERT_EQ(padded.size(), 65536u);
    EXPECT_EQ(RuleSource::yaml(padded).resolve().second, YAML_TRUST);
    // The added byte is a blank line, which is valid YAML, so size is the only ground for refusal.
    EXPECT_EQ(message_of([&] { RuleSource::yaml(padded + "\n").resolve(); }), "rule source exceeds 64 KiB");
    EXPECT_EQ(message_of([&] { RuleSource::yaml("format: [").resolve(); }).substr(0, 22), "invalid Vizeroz YAML: ");

    // Aliases that grow the canonical pack past 64 KiB while the text stays under it.
    std::string aliased = "format: vizeroz/3\nid: a\nname: a\nversion: 1\nrole: participant\n"
                          "presentation:\n  unit: u\n  icon: map\n  notes: [&n " +
                          std::string(1000, 'n');
    // Each alias costs four bytes in the text but stands for 1000. With the anchored note that
    // makes 16 notes, or 16000 bytes once expanded.
    for (int i = 0; i < 15; ++i) aliased += ", *n";
    aliased += "]\nfield:\n  adif: STATE\n  label: State\n  values:\n    list: [";
    // 1000 distinct values of 31 characters, a V and 30 digits, add about 31000 bytes to both the
    // text and the expanded pack.
    for (int i = 0; i < 1000; ++i) aliased += fmt::format("{}V{:030}", i ? ", " : "", i);
    aliased += "]\nexports:\n";
    for (int r = 0; r < 16; ++r) {
        aliased += fmt::format("  - id: r{}\n    name: r\n    format: adif\n    group_by: [station_call]\n", r);
        // The first recipe spells out the list and anchors it, since YAML needs an anchor before
        // its aliases. It holds 32 names of 64 characters, 2048 bytes, and sixteen recipes repeat
        // it for 32768. With the notes and values this is 79768 bytes before any keys, past 65536.
        if (r == 0) {
            aliased += "    required_fields: &f [";
            for (int i = 0; i < 32; ++i) aliased += fmt::format("{}F{:063}", i ? ", " : "", i);
            aliased += "]\n";
        } else {
            aliased += "    required_fields: *f\n";
        }
    }
    // Keeps the source limit out of play, so the refusal below has to come from the expanded pack,
    // which has a message of its own.
    ASSERT_LT(aliased.size(), 65536u);
    EXPECT_EQ(message_of([&] { RuleSource::yaml(aliased).resolve(); }), "rule pack exceeds 64 KiB");

    const auto pack = signed_pack(yaml);
    std::string upper = pack.signer;
    // toupper needs a value that fits unsigned char; a negative char would be undefined behaviour.
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    // The publisher has to equal the signer exactly. Neither a change of case here nor a trailing
    // space below is forgiven.
    EXPECT_EQ(message_of([&] { RuleSource::signed_pack(pack, upper).resolve(); }),
              "explicit publisher trust does not match pack");
    EXPECT_EQ(message_of([&] { RuleSource::signed_pack(pack, pack.signer + " ").resolve(); }),
              "explicit publisher trust does not match pack");
    auto broken = pack;
    // Swaps one digit for another, so the signature keeps its length and stays readable but no
    // longer fits the body.
    broken.signature[0] = broken.signature[0] == '0' ? '1' : '0';
    // Both the signature and the publisher are wrong here. Getting a message other than the
    // publisher's shows that the signature is checked first.
    const std::string sig_error = message_of([&] { RuleSource::signed_pack(broken, "wrong").resolve(); });
    EXPECT_NE(sig_error, "explicit publisher trust does not match pack");
    const auto [body, trust] = RuleSource::signed_pack(pack, pack.signer).resolve();
    EXPECT_EQ(body, pack.body);
    EXPECT_EQ(trust, "explicitly trusted publisher: " + pack.signer);

    // Matching.
    const base::Uuid id = base::Uuid::v4();
    model::Qso q = collection_support::contact();
    struct Match {
        std::string what;
        Selection selection;
        model::Qso contact;
        bool expected;
    };
    // Changes a copy, so each row starts from the same contact and differs from it only by its own
    // lambda.
    auto with = [&](auto change) {
        model::Qso c = q;
        change(c);
        return c;
    };
    // A list that is present but empty selects nothing, while an unset list sets no limit.
    // Treating the two alike would turn "no contacts" into "all contacts".
    Selection none;
    none.qso_ids = std::vector<base::Uuid>{};
    Selection abc;
    abc.activity_ids = {"abc"};
    Selection band;
    band.filter.bands = {"20m"};
    Selection range;
    range.filter.start_utc = "2024-01-01T00:00:00Z";
    range.filter.end_utc = "2024-01-02T00:00:00Z";
    Selection offset;
    // 02:00 at +02:00 is midnight UTC. The rows using it pass only if bounds are compared as
    // instants; compared as strings, a contact at 00:00:00Z would come before the bound.
    offset.filter.start_utc = "2024-01-01T02:00:00+02:00";
    Selection confirmed;
    confirmed.filter.confirmed_only = true;
    // Credit names only lotw, yet the " y " row expects a match through QSL_RCVD. The value is
    // trimmed and compared without regard to case, but it has to be Y alone: YES and R do not
    // count.
    confirmed.filter.credit = {rules::Channel::lotw};
    const std::vector<Match> table = {
        {"empty selection", Selection{}, q, true},
        {"qso_ids []", none, q, false},
        {"abc vs ABC", abc, with([](model::Qso& c) { c.fields["APP_KELVORN_ACTIVITY_ID"] = "ABC"; }), false},
        {"abc without the field", abc, q, false},
        {"abc vs abc", abc, with([](model::Qso& c) { c.fields["APP_KELVORN_ACTIVITY_ID"] = "abc"; }), true},
        {"20m vs 20M", band, with([](model::Qso& c) { c.band = "20M"; }), false},
        {"start inclusive", range, with([](model::Qso& c) { c.start_utc = "2024-01-01T00:00:00Z"; }), true},
        {"end exclusive", range, with([](model::Qso& c) { c.start_utc = "2024-01-02T00:00:00Z"; }), false},
        {"+02:00 bound", offset, with([](model::Qso& c) { c.start_utc = "2024-01-01T00:00:00Z"; }), true},
        {"+02:00 bound, before", offset, with([](model::Qso& c) { c.start_utc = "2023-12-31T23:59:59Z"; }), false},
        {"' y '", confirmed, with([](model::Qso& c) { c.fields["QSL_RCVD"] = " y "; }), true},
        {"R", confirmed, with([](model::Qso& c) { c.fields["QSL_RCVD"] = "R"; }), false},
        {"YES", confirmed, with([](model::Qso& c) { c.fields["LOTW_QSL_RCVD"] = "YES"; }), false},
    };
    for (const Match& m : table) EXPECT_EQ(m.selection.matches(id, m.contact), m.expected) << m.what;
    // An unreadable start time raises an error even for a selection with no time bounds, so such a
    // contact is never silently matched or skipped.
    EXPECT_FALSE(message_of([&] { Selection{}.matches(id, with([](model::Qso& c) { c.start_utc = "x"; })); })
                     .empty());
}

}  // namespace
}  // namespace kelvorn::export_
