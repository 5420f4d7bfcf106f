// The report record: what its writers leave out, what its readers take with
// defaults and what they refuse, and a golden compact text.
#include <gtest/gtest.h>

#include "support.hpp"

namespace kelvorn::programs {
namespace {

using namespace testing_support;

// A report with a value in nearly every member; completion stays unset, which is why its text
// shows "completion":null. The tests below search the compact text for these exact literals, so
// changing a number or a name here breaks their edits as well as the golden text.
Report sample() {
    Report r;
    r.program = parse(file_of(pack("dx", "DX", {rules::Field::dxcc}, 5)), "SP1ABC");
    r.evaluation.pack_digest = "p";
    r.evaluation.input_digest = "i";
    r.evaluation.engine = "vizeroz-evaluator/2";
    r.evaluation.trust = "t";
    r.evaluation.score = 2;
    r.confirmed_score = 2;
    r.worked_score = 3;
    r.target = 5;
    // Given out of order: 'A' (0x41) sorts before 'z' (0x7a), so the written text has to put "A
    // reason" first.
    r.exclusions = {{"z reason", 1}, {"A reason", 2}};
    r.entities = {Entity{"230", "DL1A", "20m", "CW", "2024-05-01T12:00:00Z"}};
    r.warnings = {"a note"};
    r.calculated_at = "2025-03-01T18:04:05Z";
    r.log_digest = std::string(64, 'c');
    // By position: score 2, confirmed score 2, worked score 3 and contact count 4, as the golden
    // text spells them out.
    r.bands = {BandResult{"20m", 2, 2, 3, 4}};
    // One row confirmed on 20m with its other two lists empty, and one contact id for the cell
    // 230/20m. The dxcc flag is true, so a reader that falls back to false can be told apart.
    r.grid = Grid{"Entity", {"20m"}, {GridRow{"230", {"20m"}, {}, {}}}, true,
                  {GridContacts{"230", "20m", {base::Uuid::parse("67e55044-10b1-426f-9247-bb680e5fe0c8")}}}};
    return r;
}

// The text of a report with `edit` applied to its compact text's tail after `at`.
std::string replaced(std::string text, std::string_view what, std::string_view with) {
    // Only the first match is replaced, so where a fragment occurs twice, `what` has to include
    // enough of its surroundings to pick one.
    const std::size_t at = text.find(what);
    EXPECT_NE(at, std::string::npos) << what;
    // EXPECT_NE records a failure but does not stop, and replace() at npos would throw
    // std::out_of_range.
    if (at != std::string::npos) text.replace(at, what.size(), with);
    return text;
}

// Takes the full message because the tests look for the position in it. A text that is accepted
// gives an empty string, which then fails the searches made in it.
std::string refusal(const std::string& text) {
    return thrown([&] { (void)json::read_text<Report>(text); }).full;
}

TEST(ReportRecord, WrittenAndReadBackItIsTheSame) {
    const Report r = sample();
    const std::string text = json::compact(r);
    EXPECT_EQ(json::read_text<Report>(text), r);
    // Equal values could still be written differently, so the text is pinned as well.
    EXPECT_EQ(json::compact(json::read_text<Report>(text)), text);
    // Two routes to the same text: the value tree built from the report, and the compact text
    // parsed and normalized.
    EXPECT_EQ(json::to_text(json::to_value(r)), json::to_text(json::normalized(json::parse(text))));
    // Reasons in byte order; a grid written, a completion null.
    EXPECT_NE(text.find(R"("exclusions":{"A reason":2,"z reason":1})"), std::string::npos);
    EXPECT_NE(text.find(R"("completion":null,"grid":{"label":"Entity")"), std::string::npos);
    Report without = r;
    // An absent grid is left out of the text altogether, while an absent completion is written as
    // null.
    without.grid.reset();
    const std::string bare = json::compact(without);
    EXPECT_EQ(bare.find("\"grid\""), std::string::npos);
    EXPECT_EQ(json::read_text<Report>(bare), without);
}

TEST(ReportRecord, TheGoldenCompactText) {
    Report r = sample();
    // A blank program replaces the signed one, so the expected text has "signed":null, an empty
    // station and a fixed digest instead of values that depend on signing.
    r.program = Program{};
    r.program.digest = std::string(64, 'd');
    r.program.rules = pack("dx", "DX", {rules::Field::dxcc}, 5);
    // The pack's text is spliced in from json::compact, so this pins where the rules stand but not
    // how they are written. The rest is literal: member order, unset members such as "units":0 and
    // "multiplier":1, and empty lists.
    EXPECT_EQ(json::compact(r),
              R"({"program":{"digest":"dddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddd","rules":)" +
                  json::compact(r.program.rules) +
                  R"(,"station_callsign":"","signed":null,"active":false},"evaluation":{"pack_digest":"p",)"
                  R"("input_digest":"i","engine":"vizeroz-evaluator/2","publisher":"","trust":"t","units":0,)"
                  R"("multiplier":1,"score":2,"achieved":false,"missing_score":0,"missing_calls":[],"included":[],)"
                  R"("excluded":{},"complete":true},"confirmed_score":2,"worked_score":3,"target":5,)"
                  R"("exclusions":{"A reason":2,"z reason":1},"entities":[{"dxcc":"230","call":"DL1A","band":"20m",)"
                  R"("mode":"CW","date":"2024-05-01T12:00:00Z"}],"warnings":["a note"],)"
                  R"("calculated_at":"2025-03-01T18:04:05Z","log_digest":"cccccccccccccccccccccccccccccccccccccccccccccccccccccccccccccccc",)"
                  R"("bands":[{"band":"20m","score":2,"confirmed_score":2,"worked_score":3,"qso_count":4}],)"
                  R"("completion":null,"grid":{"label":"Entity","bands":["20m"],"rows":[{"value":"230",)"
                  R"("confirmed":["20m"],"other":[],"worked":[]}],"dxcc":true,"contacts":[{"value":"230",)"
                  R"("band":"20m","ids":["67e55044-10b1-426f-9247-bb680e5fe0c8"]}]}})");
}

TEST(ReportRecord, DefaultsAndUnknownKeysAtEveryLevel) {
    const std::string text = json::compact(sample());
    // The report's own score stands before the bands, so the first match is the right one; the
    // next edit uses "qso_count" to reach the band's score.
    std::string reduced = replaced(text, R"("confirmed_score":2,"worked_score")", R"("worked_score")");
    reduced = replaced(reduced, R"("confirmed_score":2,"worked_score":3,"qso_count")", R"("worked_score":3,"qso_count")");
    reduced = replaced(reduced, R"("other":[],)", "");
    // The cut takes the leading comma and stops before the grid's closing brace, so what remains
    // is valid JSON.
    reduced = replaced(reduced, R"(,"dxcc":true,"contacts":[{"value":"230","band":"20m","ids":["67e55044-10b1-426f-9247-bb680e5fe0c8"]}])", "");
    // An unknown member with nested values: the reader has to skip all of it to reach log_digest.
    reduced = replaced(reduced, R"("log_digest")", R"("later":{"x":[1,{"y":null}]},"log_digest")");
    reduced = replaced(reduced, R"("qso_count":4)", R"("qso_count":4,"seen":true)");
    const Report r = json::read_text<Report>(reduced);
    // The sample holds 2 here and in the band, so a zero can only come from the default.
    EXPECT_EQ(r.confirmed_score, 0u);
    EXPECT_EQ(r.bands[0].confirmed_score, 0u);
    EXPECT_TRUE(r.grid->rows[0].other.empty());
    EXPECT_FALSE(r.grid->dxcc);
    EXPECT_TRUE(r.grid->contacts.empty());
    EXPECT_EQ(json::compact(r).find("later"), std::string::npos);
    // A repeated reason keeps the later count.
    EXPECT_EQ(json::read_text<Report>(replaced(text, R"("A reason":2)", R"("A reason":2,"A reason":7)")).exclusions.at("A reason"),
              7u);
    // completion and grid read null as none.
    EXPECT_FALSE(json::read_text<Report>(replaced(text, R"("grid":{)", R"("x":{)")).grid);
}

// Each case makes one edit to a text that reads, so the refusal comes from that edit. Members that
// may be left out, such as confirmed_score, dxcc and other, still refuse an explicit null. A
// member named twice is refused too, unlike a repeated reason in exclusions.
TEST(ReportRecord, WhatTheReaderRefuses) {
    const std::string text = json::compact(sample());
    const struct {
        std::string text;
        // Part of the expected message, searched for at any position in it.
        std::string starts;
    } cases[] = {
        {replaced(text, R"("confirmed_score":2,"worked_score")", R"("confirmed_score":null,"worked_score")"),
         "invalid type: null, expected u64"},
        {replaced(text, R"("dxcc":true)", R"("dxcc":null)"), "invalid type: null, expected a boolean"},
        {replaced(text, R"("other":[])", R"("other":null)"), "invalid type: null, expected a sequence"},
        {replaced(text, R"("bands":[{"band")", R"("bands":[],"bands":[{"band")"), "duplicate field `bands`"},
        {replaced(text, R"("bands":[{"band":"20m","score":2,"confirmed_score":2,"worked_score":3,"qso_count":4}],)", ""),
         "missing field `bands`"},
        {replaced(text, R"("dxcc":"230")", R"("dxcc":230)"), "invalid type: integer `230`, expected a string"},
        {replaced(text, R"(["67e55044-10b1-426f-9247-bb680e5fe0c8"])", R"(["not-a-uuid"])"), "UUID parsing failed"},
        {text + " x", "trailing characters"},
        {"[" + text + "]", "invalid type: sequence, expected struct Report"},
        {replaced(text, R"("worked_score":3,"target")", R"("worked_score":-3,"target")"), "invalid value: integer `-3`"},
        {replaced(text, R"("target":5)", R"("target":5.0)"), "invalid type: floating point `5.0`"},
        {replaced(text, R"("station_callsign":"SP1ABC")", R"("station_callsign":"SP1ABC","digest":"x")"),
         "duplicate field `digest`"},
    };
    for (const auto& c : cases) {
        const std::string got = refusal(c.text);
        EXPECT_NE(got.find(c.starts), std::string::npos) << c.starts << " / " << got;
        // Compact text has no line breaks, so the line is 1 throughout; the column differs by case
        // and is left open.
        EXPECT_NE(got.find(" at line 1 column "), std::string::npos) << got;
    }
}

// Missing and unknown are cut to 200 entries while their totals keep the full length: 250 entries
// become 200 with a total of 250. Retired entries are not cut, and the evaluation's included and
// excluded lists are emptied.
TEST(ReportRecord, TrimmingCutsTheCompletionListsAndKeepsTheGrid) {
    Report r = sample();
    catalog::Completion c;
    for (int i = 0; i < 250; ++i) c.missing.push_back(catalog::Entry{"M" + std::to_string(i), "", "", false});
    // One above the limit, so a single entry is cut.
    for (int i = 0; i < 201; ++i) c.unknown.push_back("U" + std::to_string(i));
    c.held = {catalog::Entry{"H", "", "", false}};
    c.held_total = 7;  // a stored total above the list stays
    for (int i = 0; i < 300; ++i) c.retired.push_back(catalog::Entry{"R" + std::to_string(i), "", "", true});
    r.completion = c;
    r.evaluation.included = {base::Uuid::v4()};
    r.evaluation.excluded = {{base::Uuid::v4(), "deleted"}};
    // The missing and unknown totals in r are still 0, so trimmed() has to take them from the
    // lengths of the uncut lists.
    const Report t = Report::trimmed(r);
    EXPECT_EQ(t.completion->missing.size(), 200u);
    EXPECT_EQ(t.completion->missing_total, 250u);
    EXPECT_EQ(t.completion->unknown.size(), 200u);
    EXPECT_EQ(t.completion->unknown_total, 201u);
    EXPECT_EQ(t.completion->held_total, 7u);
    EXPECT_EQ(t.completion->retired.size(), 300u);
    EXPECT_TRUE(t.evaluation.included.empty());
    EXPECT_TRUE(t.evaluation.excluded.empty());
    EXPECT_EQ(t.grid, r.grid);
    EXPECT_EQ(t.exclusions, r.exclusions);
    // A completion read without its totals gets them from its lists.
    std::string no_totals = json::compact(r);
    // trimmed() left r as it was, so its text still has the two zero totals matched here.
    no_totals = replaced(no_totals, R"("held_total":7,"missing_total":0,"unknown_total":0,)", "");
    EXPECT_EQ(Report::trimmed(json::read_text<Report>(no_totals)).completion->missing_total, 250u);
}

}  // namespace
}  // namespace kelvorn::programs
