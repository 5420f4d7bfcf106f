/*
 * Exercises the planning of an export: views of contacts, a rule pack, a recipe, a selection and
 * limits go in, and a manifest with the text of each file comes out, or an error. The helpers fix
 * the collection and the creation time, so a test states only what it varies. Expected texts and
 * sizes are worked out here by copying contacts, stripping the copies and passing them to the ADIF
 * and JSON writers. Failure tests compare messages, which also pins the order in which faults are
 * found. The last fixture repeats the main checks on 3000 shuffled views.
 */
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <optional>
#include <random>
#include <regex>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include <fmt/core.h>

#include "adif/adif.hpp"
#include "base/time.hpp"
#include "export/export.hpp"
#include "json/json.hpp"
#include "support.hpp"
#include "../store/support.hpp"
#include "../support/english.hpp"

namespace kelvorn::export_ {
namespace {

using store::testing_support::message_of;
using testing_support::NEUTRAL_YAML;
using testing_support::nth_id;
using testing_support::reference_yaml;
using testing_support::view_of;

// Each file check runs both ways of cutting a package: its id, the pack, and
// the program a file keeps one code of.
std::vector<std::tuple<std::string, std::string, std::optional<std::string>>> both_recipes() {
    // With no program the expected copies keep all their references. With "pota" they lose the
    // other local codes of that program, and the file's own code is the second member of its
    // group.
    return {{"by-station", std::string(NEUTRAL_YAML), std::nullopt}, {"by-reference", reference_yaml(), "pota"}};
}

// The offset is not zero on purpose: 03:04:05 at +02:00 must come out as 01:04:05 UTC, both in the
// manifest and in the stamp inside the files.
constexpr std::string_view CREATED = "2024-01-02T03:04:05+02:00";
const base::Uuid COLLECTION = base::Uuid::parse("aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee");

// With the defaults, all contacts share one station and one start, so they land in one file unless
// a test changes something.
model::Qso qso(std::string station = "Q1AB", std::string start = "2024-01-02T10:00:00Z") {
    model::Qso q = collection_support::contact();
    q.station_callsign = std::move(station);
    q.start_utc = std::move(start);
    return q;
}

// Takes and returns the contact by value, so calls can be nested to add several codes; they stay
// in the order they were added.
model::Qso with_ref(model::Qso q, std::string code, std::string program = "pota") {
    q.references.push_back({std::move(program), std::move(code), model::Side::local});
    return q;
}

// The rule text is parsed inside the call, so a malformed pack fails here, where message_of can
// catch it.
PreparedExport run(std::span<const model::QsoView> views, std::string_view recipe = "by-station",
                   Selection selection = {}, const Limits& limits = {}, std::string yaml = std::string(NEUTRAL_YAML)) {
    return plan(RuleSource::yaml(yaml), recipe, selection, COLLECTION, views, CREATED, limits);
}

std::vector<std::string> names(const PreparedExport& p) {
    std::vector<std::string> out;
    for (const ExportFile& f : p.manifest.files) out.push_back(f.name);
    return out;
}

// The call is empty for conflicted, deleted and vanished contacts, so their reasons begin with the
// bar.
std::vector<std::string> reasons(const PreparedExport& p) {
    std::vector<std::string> out;
    for (const ExportIssue& i : p.manifest.issues) out.push_back(i.call + "|" + i.reason);
    return out;
}

TEST(Plan, AnEmptyLogPlansNothingReady) {
    const PreparedExport p = run({});
    EXPECT_TRUE(p.manifest.sources.empty());
    EXPECT_TRUE(p.manifest.files.empty());
    EXPECT_TRUE(p.contents.empty());
    EXPECT_EQ(p.manifest.excluded, 0u);
    // No issue was found either, but a package needs at least one source to be ready.
    EXPECT_FALSE(p.manifest.ready);
    // The digest of no sources is the hash of the canonical text of an empty list, not an empty
    // string.
    EXPECT_EQ(p.manifest.input_digest, crypto::hash_bytes("[]"));
    EXPECT_EQ(p.manifest.created_at, "2024-01-02T01:04:05+00:00");
    EXPECT_EQ(p.manifest.trust, YAML_TRUST);
    // Two digests are kept: this one of the rules as they were supplied, the next one of the pack
    // parsed from them.
    EXPECT_EQ(p.manifest.rule_source_digest, crypto::digest(RuleSource::yaml(std::string(NEUTRAL_YAML))));
    EXPECT_EQ(p.manifest.rule_digest, crypto::digest(rules::RulePack::from_template(NEUTRAL_YAML)));
}

TEST(Plan, CountsIssuesAndExclusionsAsTheSelectionSays) {
    // No view is made for the last id, so selecting it stands for a contact that has vanished from
    // the log.
    const base::Uuid a = nth_id(1), deleted = nth_id(2), c = nth_id(3), gone = nth_id(9);
    model::QsoView conflicted = view_of(c, qso());
    conflicted.conflict = true;
    // The second variant has another station, so a filter on either station must still find the
    // conflict.
    conflicted.variants.push_back(model::Variant{std::string(64, 'b'), base::Uuid::v4(), model::Change::put(qso("OTHER"))});
    const std::vector<model::QsoView> views = {view_of(a, qso()), view_of(deleted, model::Change::deletion()),
                                               conflicted};
    struct Case {
        std::string what;
        std::function<void(Selection&)> select;
        std::vector<std::string> issues;
        std::uint64_t excluded;
        std::size_t sources;
    };
    // Every view ends as a source, an exclusion or an issue. Without ids, the first is a source,
    // the deleted one is excluded and the conflict is an issue: 1 + 1 + 1. A deleted contact
    // becomes an issue only when it is named. A vanished id has no view, so its issue comes on top
    // of the three. An empty id list differs from none: it selects nothing and excludes all three.
    const std::vector<Case> cases = {
        {"no ids", [](Selection&) {}, {"|unresolved conflict"}, 1, 1},
        {"empty ids", [](Selection& s) { s.qso_ids = std::vector<base::Uuid>{}; }, {}, 3, 0},
        {"ids with the deleted and a vanished one",
         [&](Selection& s) { s.qso_ids = std::vector<base::Uuid>{gone, deleted, a}; },
         {"|selected QSO was deleted", "|selected QSO no longer exists"},
         1,
         1},
        {"conflict outside the station", [](Selection& s) { s.station_callsign = "NONE"; }, {}, 3, 0},
        {"conflict matching by its other variant", [](Selection& s) { s.station_callsign = "OTHER"; },
         {"|unresolved conflict"}, 2, 0},
    };
    for (const Case& k : cases) {
        Selection s;
        k.select(s);
        const PreparedExport p = run(views, "by-station", s);
        EXPECT_EQ(reasons(p), k.issues) << k.what;
        EXPECT_EQ(p.manifest.excluded, k.excluded) << k.what;
        EXPECT_EQ(p.manifest.sources.size(), k.sources) << k.what;
        EXPECT_EQ(p.manifest.ready, k.issues.empty() && k.sources > 0) << k.what;
    }
}

// The limit on views is on those the scope and the selection take: a logbook
// of 20,000 contacts gives its package of one month, and refuses one of all.
TEST(Plan, ALargeLogbookGivesAPackageOfOneMonth) {
    std::vector<model::QsoView> views;
    // Milliseconds since the epoch, hence the day times 86,400,000. The views start one hour
    // apart, and 20,000 hours reach into April 2025, so May 2024 lies wholly inside with 31 * 24 =
    // 744 contacts.
    const std::int64_t first = kelvorn::base::days_from_civil(2023, 1, 1) * 86'400'000;
    std::size_t in_may = 0;
    for (unsigned i = 0; i < 20'000; ++i) {
        const std::string start = kelvorn::base::format_utc_seconds(first + std::int64_t{i} * 3'600'000);
        // The comparison adds 1 or 0, so the expected count comes from the same texts that the
        // filter sees.
        in_may += start.starts_with("2024-05-");
        views.push_back(view_of(nth_id(i + 1), qso("Q1AB", start)));
    }
    Selection may;
    may.filter.start_utc = "2024-05-01T00:00:00Z";
    // The last contact of the month starts at 23:00:00 on the 31st, so this end takes in the whole
    // day.
    may.filter.end_utc = "2024-05-31T23:59:59Z";
    const PreparedExport month = run(views, "by-station", may);
    EXPECT_TRUE(month.manifest.ready);
    EXPECT_EQ(month.manifest.sources.size(), in_may);
    EXPECT_EQ(month.manifest.excluded, views.size() - in_may);
    EXPECT_EQ(message_of([&] { run(views); }), "export input exceeds 10000 records");
    // The limit is exact: the month's views, not one more.
    Limits few;
    // With 744 contacts in the month, a limit of 744 passes and 743 fails. The message still says
    // 10000, because its text does not follow the limit that was passed.
    few.views = in_may;
    EXPECT_NO_THROW(run(views, "by-station", may, few));
    few.views = in_may - 1;
    EXPECT_EQ(message_of([&] { run(views, "by-station", may, few); }), "export input exceeds 10000 records");
}

TEST(Plan, FailsInTheOrderOfItsTable) {
    const kelvorn::test::InEnglish in_english;
    model::Qso invalid = qso();
    // A lowercase call makes the contact invalid while its view stays well formed, so this fault
    // can only come from the check of the contact.
    invalid.call = "q";
    model::QsoView empty_view;
    empty_view.id = nth_id(1);
    // Holds two faults at once, a view without variants and an invalid contact, so the cases that
    // must fail earlier have something later to hide.
    const std::vector<model::QsoView> faults = {empty_view, view_of(nth_id(2), invalid)};
    const std::vector<model::QsoView> invalid_only = {view_of(nth_id(2), invalid), view_of(nth_id(3), qso())};
    const std::vector<model::QsoView> twice = {view_of(nth_id(4), qso()), view_of(nth_id(4), qso())};
    // Out of id order, the copies of a repeated id keep their order when
    // sorted: the first copy is checked, the second is the repeat.
    const std::vector<model::QsoView> invalid_copy_first = {view_of(nth_id(9), qso()), view_of(nth_id(4), invalid),
                                                            view_of(nth_id(4), qso())};
    const std::vector<model::QsoView> invalid_copy_second = {view_of(nth_id(9), qso()), view_of(nth_id(4), qso()),
                                                             view_of(nth_id(4), invalid)};
    Limits tiny;
    tiny.views = 1;
    Selection long_call;
    long_call.station_callsign = std::string(33, 'Q');
    Selection bad_filter;
    bad_filter.filter.start_utc = "2024-01-01T00:00:00+01:00";
    Selection repeated;
    // The same id twice makes the selection itself invalid, whether or not a view has that id.
    repeated.qso_ids = std::vector<base::Uuid>{nth_id(1), nth_id(1)};
    Selection only_valid;
    only_valid.qso_ids = std::vector<base::Uuid>{nth_id(3)};
    Selection other_station;
    other_station.station_callsign = "NOBODY";
    struct Case {
        std::string what;
        std::function<PreparedExport()> run;
        std::string message;
    };
    // The first cases pile up faults, and only the earliest may be reported. The first has a bad
    // scope, an unknown recipe, a limit of one view and faulty views, and must name the scope. The
    // next ones swap or drop the fault already shown and keep later ones, down to the views alone.
    const std::vector<Case> cases = {
        {"scope before everything", [&] { return run(faults, "nope", long_call, tiny); }, "invalid export scope"},
        {"ids", [&] { return run(faults, "nope", repeated, tiny); }, "invalid QSO selection"},
        {"filter through the scope pack", [&] { return run(faults, "nope", bad_filter, tiny); }, "rule dates must be UTC"},
        {"source", [&] { return run(faults, "nope", {}, {}, "format: ["); }, "invalid Vizeroz YAML"},
        {"recipe", [&] { return run(faults, "nope"); }, "export recipe not found"},
        {"created_at", [&] {
             return plan(RuleSource::yaml(std::string(NEUTRAL_YAML)), "by-station", {}, COLLECTION, faults, "yesterday");
         },
         "input contains invalid characters"},
        {"no variants", [&] { return run(faults); }, "QSO view has no variants"},
        {"duplicate", [&] { return run(twice); }, "duplicate input entity"},
        {"unsorted, invalid copy first", [&] { return run(invalid_copy_first); }, "callsigns must be uppercase ASCII"},
        {"unsorted, invalid copy second", [&] { return run(invalid_copy_second); }, "duplicate input entity"},
        {"invalid contact even when not selected", [&] { return run(invalid_only, "by-station", other_station); },
         "callsigns must be uppercase ASCII"},
    };
    for (const Case& c : cases) {
        const std::string m = message_of([&] { (void)c.run(); });
        // Only the start is compared, since a message may go on with details; the whole text is
        // printed on failure.
        EXPECT_EQ(m.substr(0, c.message.size()), c.message) << c.what << ": " << m;
    }
    // Only qso_ids leaves an invalid contact out before the check.
    EXPECT_TRUE(run(invalid_only, "by-station", only_valid).manifest.ready);
}

TEST(Plan, NamesFilesByTheirGroups) {
    // Letters become uppercase, a run of other characters becomes one hyphen, and hyphens at the
    // ends are dropped. In the third text the bytes before the d vanish, and those between it and
    // the 1 shrink to a single hyphen, giving D-1.
    EXPECT_EQ(file_stem("  q1a/b "), "Q1A-B");
    EXPECT_EQ(file_stem("--"), "");
    EXPECT_EQ(file_stem("Łódź-1"), "D-1");
    // The literal is split because a hex escape takes every hex digit after it, and b is one.
    EXPECT_EQ(file_stem("a\xff" "b"), "A-B");

    // Two different stations, so two groups, but the slash is dropped at the end and both stems
    // become Q1AB. The second file gets a number instead of replacing the first.
    const std::vector<model::QsoView> calls = {view_of(nth_id(1), qso("Q1AB/")), view_of(nth_id(2), qso("Q1AB"))};
    EXPECT_EQ(names(run(calls)), (std::vector<std::string>{"Q1AB.adi", "Q1AB-2.adi"}));
    // Names are unique ignoring ASCII case: activity ids a and A share a stem.
    model::Qso lower = qso(), upper = qso();
    lower.fields["APP_KELVORN_ACTIVITY_ID"] = "a";
    upper.fields["APP_KELVORN_ACTIVITY_ID"] = "A";
    const std::vector<model::QsoView> cases = {view_of(nth_id(1), lower), view_of(nth_id(2), upper)};
    EXPECT_EQ(names(run(cases, "by-activity")),
              (std::vector<std::string>{"Q1AB-A-20240102.adi", "Q1AB-A-20240102-2.adi"}));

    const std::string yaml = reference_yaml();
    const std::vector<model::QsoView> refs = {
        view_of(nth_id(1), with_ref(qso("Q1ABC", "2024-01-02T10:00:00Z"), "XX-0001")),
        view_of(nth_id(2), with_ref(with_ref(qso("Q1ABC", "2024-01-02T11:00:00Z"), "XX-0002"), "XX-0001")),
    };
    // The second contact has both codes and goes into both files, so there are three records but
    // only two sources.
    const PreparedExport p = run(refs, "by-reference", {}, {}, yaml);
    EXPECT_EQ(names(p), (std::vector<std::string>{"Q1ABC@XX-0001-20240102.adi", "Q1ABC@XX-0002-20240102.adi"}));
    ASSERT_EQ(p.manifest.files.size(), 2u);
    EXPECT_EQ(p.manifest.files[0].source_ids, (std::vector<base::Uuid>{nth_id(1), nth_id(2)}));
    EXPECT_EQ(p.manifest.files[1].source_ids, (std::vector<base::Uuid>{nth_id(2)}));
    // The group keeps its values as they are, with hyphens in the date, while the file name has
    // the date without them.
    EXPECT_EQ(p.manifest.files[0].group, (std::vector<std::string>{"Q1ABC", "XX-0001", "2024-01-02"}));
    EXPECT_EQ(p.manifest.sources.size(), 2u);
    // Each copy keeps only its own code of the program.
    const std::string& second = p.contents.at("Q1ABC@XX-0002-20240102.adi");
    EXPECT_NE(second.find("XX-0002"), std::string::npos);
    EXPECT_EQ(second.find("XX-0001"), std::string::npos);

    // A long stem is cut at 120 characters.
    model::Qso wide = qso(std::string(32, 'Q'));
    // The full stem would have 32 + 1 + 100 + 9 = 142 characters. Cut at 120 it keeps the station,
    // a hyphen and 87 letters, and loses the date; the extension is added after the cut.
    wide.fields["APP_KELVORN_ACTIVITY_ID"] = std::string(100, 'a');
    const std::vector<model::QsoView> longer = {view_of(nth_id(1), wide)};
    EXPECT_EQ(names(run(longer, "by-activity")),
              (std::vector<std::string>{std::string(32, 'Q') + "-" + std::string(87, 'A') + ".adi"}));
}

TEST(Plan, ReportsMissingDataInRecipeOrder) {
    model::Qso q = qso();
    // A local reference of another program than the one the pack is built for below, so the
    // contact still counts as having no local reference.
    q.references.push_back({"pota", "XX-1", model::Side::local});
    const std::vector<model::QsoView> views = {view_of(nth_id(1), q)};
    const std::string yaml = reference_yaml("wwff", "MY_POTA_REF, POTA_REF, COMMENT");
    const PreparedExport p = run(views, "all", {}, {}, yaml);
    // The recipe's required names are not checked by "all", which requires none.
    EXPECT_EQ(reasons(p), std::vector<std::string>{"DL2XYZ|missing: local_reference, activity"});
    const PreparedExport r = run(views, "by-reference", {}, {}, yaml);
    // The required names come first, in the order the pack lists them, then what the grouping
    // lacks. MY_POTA_REF is not reported, because the local pota reference supplies it.
    EXPECT_EQ(reasons(r), std::vector<std::string>{"DL2XYZ|missing: POTA_REF, COMMENT, local_reference"});
}

TEST(Plan, KeepsTheOwnFieldsOutOfTheFilesButInTheDigest) {
    model::Qso q = qso();
    q.fields["APP_KELVORN_ACTIVITY_ID"] = "act-1";
    q.fields["APP_OTHER_X"] = "kept";
    const std::vector<model::QsoView> views = {view_of(nth_id(1), q)};
    const PreparedExport p = run(views, "by-activity");
    ASSERT_EQ(p.contents.size(), 1u);
    // The activity id still forms the group and the file name, although its field is kept out of
    // the text.
    EXPECT_EQ(names(p), std::vector<std::string>{"Q1AB-ACT-1-20240102.adi"});
    const std::string& text = p.contents.begin()->second;
    EXPECT_EQ(text.find("APP_KELVORN"), std::string::npos);
    EXPECT_NE(text.find("APP_OTHER_X"), std::string::npos);
    EXPECT_NE(text.find("20240102 010405"), std::string::npos);
    // This digest covers the whole contact with its own fields, so changing one of them changes
    // the source record even if the file text stays the same.
    EXPECT_EQ(p.manifest.sources[0].qso_digest, crypto::digest(q));
    EXPECT_EQ(p.manifest.files[0].digest, crypto::hash_bytes(text));
}

TEST(Plan, StopsAtEachLimitJustOverIt) {
    std::vector<model::QsoView> views;
    // Stations Q0AB to Q3AB give one file each, so four views mean four files.
    for (unsigned i = 0; i < 4; ++i) views.push_back(view_of(nth_id(i + 1), qso(fmt::format("Q{}AB", i))));
    Limits at;
    at.files = 4;
    EXPECT_EQ(run(views, "by-station", {}, at).manifest.files.size(), 4u);
    at.files = 3;
    EXPECT_EQ(message_of([&] { run(views, "by-station", {}, at); }), "export exceeds 256 files");

    const PreparedExport whole = run(views);
    // The limit is on the sum over all files, so the sizes are added up; that sum passes and one
    // byte less fails.
    std::uint64_t adif = 0;
    for (const auto& [name, text] : whole.contents) adif += text.size();
    Limits bytes;
    bytes.adif_bytes = adif;
    EXPECT_NO_THROW(run(views, "by-station", {}, bytes));
    bytes.adif_bytes = adif - 1;
    EXPECT_EQ(message_of([&] { run(views, "by-station", {}, bytes); }), "export exceeds 64 MiB");

    // By station each contact gives one record, and these have nothing to leave out, so the
    // expansion is the sum of their canonical JSON lengths.
    std::uint64_t expansion = 0;
    for (const model::QsoView& v : views) expansion += json::canonical(*v.qso()).size();
    Limits grown;
    grown.expansion_bytes = expansion;
    EXPECT_NO_THROW(run(views, "by-station", {}, grown));
    grown.expansion_bytes = expansion - 1;
    EXPECT_EQ(message_of([&] { run(views, "by-station", {}, grown); }), "export expansion exceeds 64 MiB");

    Limits count;
    count.views = 4;
    EXPECT_NO_THROW(run(views, "by-station", {}, count));
    count.views = 3;
    EXPECT_EQ(message_of([&] { run(views, "by-station", {}, count); }), "export input exceeds 10000 records");

    Selection scope;
    // The limits are 128 ids of 64 characters each. The entries are all equal, so repeats are
    // accepted here, unlike in the list of contact ids.
    scope.activity_ids = std::vector<std::string>(128, std::string(64, 'a'));
    EXPECT_NO_THROW(check_selection(scope));
    scope.activity_ids.push_back("a");
    EXPECT_EQ(message_of([&] { check_selection(scope); }), "invalid export scope");
    // One id alone, so only its length of 65 can be the reason for the refusal.
    scope.activity_ids = {std::string(65, 'a')};
    EXPECT_EQ(message_of([&] { check_selection(scope); }), "invalid export scope");
    Selection ids;
    ids.qso_ids = std::vector<base::Uuid>{};
    // The ids must all differ, since a repeated id is refused with the same message as one id too
    // many.
    for (unsigned i = 0; i < 10000; ++i) ids.qso_ids->push_back(nth_id(i));
    EXPECT_NO_THROW(check_selection(ids));
    ids.qso_ids->push_back(nth_id(10000));
    EXPECT_EQ(message_of([&] { check_selection(ids); }), "invalid QSO selection");
}

// What a record copy leaves out (the program's own fields, the file's other
// local codes) is left out of the expansion too: each record counts the JSON
// of the contact as its file gets it, made here by copying and writing.
TEST(Plan, CountsEachRecordAsTheCopyItsFileGets) {
    using model::Side;
    struct Case {
        std::string what;
        std::map<std::string, std::string> fields;
        std::vector<model::Reference> references;
    };
    const std::vector<Case> cases = {
        {"nothing left out", {{"QSL_SENT", "Y"}}, {{"pota", "AB-0001", Side::local}}},
        {"own fields among others",
         {{"APP_KELVORN_ACTIVITY_ID", "a\"b\\c"}, {"QSL_SENT", "Y"}, {"APP_KELVORN_NOTE", "Łódź\n\tx"}},
         {{"pota", "AB-0001", Side::local}}},
        {"only own fields", {{"APP_KELVORN_ACTIVITY_ID", "x"}}, {{"pota", "AB-0001", Side::local}}},
        {"the first of several fields own", {{"APP_KELVORN_A", "1"}, {"QSL_SENT", "Y"}}, {{"pota", "AB-0001", Side::local}}},
        {"other local codes",
         {},
         {{"pota", "AB-0002", Side::local},
          {"pota", "AB-0001", Side::local},
          {"pota", "AB-0003", Side::remote},
          {"POTA", "AB-0004", Side::local},
          {"wwff", "XXFF-0001", Side::local},
          {"pota", "AB-\"5", Side::local}}},
        {"both", {{"APP_KELVORN_A", "1"}, {"APP_KELVORN_B", "\t2"}}, {{"pota", "AB-0002", Side::local}, {"pota", "AB-0001", Side::local}}},
    };
    const auto copy_of = [](model::Qso q, const std::optional<std::string>& code) {
        // The program's own fields go whether or not the file keeps a single code.
        erase_if(q.fields, [](const auto& f) { return f.first.starts_with("APP_KELVORN_"); });
        if (code)
            erase_if(q.references, [&](const model::Reference& r) {
                // Only other local codes of exactly this program go. Remote codes, wwff codes and
                // the uppercase POTA code stay in each copy and so count towards the expansion.
                return r.side == Side::local && r.program == "pota" && r.code != *code;
            });
        return q;
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        model::Qso q = qso();
        q.fields = c.fields;
        q.references = c.references;
        const std::vector<model::QsoView> views = {view_of(nth_id(1), q), view_of(nth_id(2), qso("Q2AB"))};
        // A set, because a file is made per distinct code. The case with other local codes has
        // three of them, AB-0001, AB-0002 and the one with a quote, so its contact is counted
        // three times.
        std::set<std::string> codes;
        for (const model::Reference& r : q.references)
            if (r.side == Side::local && r.program == "pota") codes.insert(r.code);
        struct Recipe {
            std::string id, yaml;
            std::uint64_t expansion;
        };
        const std::uint64_t plain = json::canonical(qso("Q2AB")).size();
        std::uint64_t by_reference = 0;
        for (const std::string& code : codes) by_reference += json::canonical(copy_of(q, code)).size();
        for (const Recipe& recipe : {Recipe{"by-station", std::string(NEUTRAL_YAML),
                                            json::canonical(copy_of(q, std::nullopt)).size() + plain},
                                     Recipe{"by-reference", reference_yaml(), by_reference}}) {
            SCOPED_TRACE(recipe.id);
            // The second contact has no local code: it blocks the by-reference
            // package, and is counted only by station.
            Limits at;
            // The exact sum must pass and one byte less must fail, so an error of one byte either
            // way in the count is caught.
            at.expansion_bytes = recipe.expansion;
            EXPECT_NO_THROW(run(views, recipe.id, {}, at, recipe.yaml));
            at.expansion_bytes = recipe.expansion - 1;
            EXPECT_EQ(message_of([&] { run(views, recipe.id, {}, at, recipe.yaml); }),
                      "export expansion exceeds 64 MiB");
        }
    }
}

// Each file holds the ADIF of its records as copies without our own fields
// and, by reference, without the file's other local codes would give it.
TEST(Plan, WritesEachFileAsTheCopiesOfItsRecordsGiveIt) {
    using model::Side;
    std::vector<model::Qso> contacts(4, qso());
    contacts[0].fields = {{"APP_KELVORN_ACTIVITY_ID", "a1"}, {"QSL_SENT", "Y"}, {"APP_KELVORN_NOTE", "Łódź\n"}};
    contacts[0].references = {{"pota", "AB-0001", Side::local}};
    contacts[1].fields = {{"APP_KELVORN_A", "1"}, {"SIG", "own"}};
    contacts[1].references = {{"pota", "AB-0002", Side::local},
                              {"pota", "AB-0001", Side::local},
                              {"pota", "AB-0003", Side::remote},
                              {"wwff", "XXFF-0001", Side::local}};
    contacts[2].references = {{"pota", "AB-0002", Side::local}, {"pota", "AB-0001", Side::local}};
    contacts[3].fields = {{"QSL_SENT", "N"}};
    contacts[3].references = {{"pota", "AB-0001", Side::local}};
    std::vector<model::QsoView> views;
    for (std::size_t i = 0; i < contacts.size(); ++i) {
        // The starts run against the ids: the first contact is at 13:00, the last at 10:00. A file
        // written in id order would therefore differ from the expected text.
        contacts[i].start_utc = fmt::format("2024-01-02T1{}:00:00Z", 3 - i);
        views.push_back(view_of(nth_id(static_cast<unsigned>(i + 1)), contacts[i]));
    }
    const std::string stamp = adif::creation_stamp(base::parse_rfc3339(CREATED).unix_seconds);
    for (const auto& [recipe, yaml, program] :
         both_recipes()) {
        SCOPED_TRACE(recipe);
        const PreparedExport p = run(views, recipe, {}, {}, yaml);
        ASSERT_FALSE(p.manifest.files.empty());
        for (const ExportFile& f : p.manifest.files) {
            std::vector<model::Qso> copies;
            for (const base::Uuid& id : f.source_ids) {
                // The ids made by nth_id end in their number, and numbering starts at 1, so the
                // last byte less one is the index of the contact.
                model::Qso q = contacts[id.bytes()[15] - 1];
                erase_if(q.fields, [](const auto& x) { return x.first.starts_with("APP_KELVORN_"); });
                // By station there is no program and all references stay. By reference, the second
                // member of the group is the code this file is for.
                if (program)
                    erase_if(q.references, [&, &program = program](const model::Reference& r) {
                        return r.side == Side::local && r.program == *program && r.code != f.group[1];
                    });
                copies.push_back(std::move(q));
            }
            // The copies follow the order of source_ids, so the comparison covers the order of the
            // records as well as their fields.
            EXPECT_EQ(p.contents.at(f.name), adif::export_for(copies, stamp, program)) << f.name;
        }
    }
}

TEST(Plan, OneRealExpansionOverSixtyFourMebibytes) {
    // Fat contacts with 32 local references each: every one yields 32 records,
    // each a copy of the whole contact.
    model::Qso fat = qso();
    fat.comment = std::string(4000, 'c');
    // Codes are padded with zeros to 120 digits, so they are long and differ only at the end.
    for (int i = 0; i < 32; ++i)
        fat.references.push_back({"pota", fmt::format("XX-{:0120}", i), model::Side::local});
    // The contact as one file gets it, with a single code; its JSON size is what each record adds
    // to the expansion.
    model::Qso one = fat;
    one.references = model::References{fat.references[0]};
    const std::uint64_t copy = json::canonical(one).size();
    // 67108864 is 64 MiB, and each contact adds 32 copies. If a copy had 4500 bytes, the division
    // would give 466 and the count would be 468, or 67,392,000 bytes. The division rounds down, so
    // the added two are what take the sum over the limit.
    const std::size_t count = static_cast<std::size_t>(67108864 / (copy * 32)) + 2;
    std::vector<model::QsoView> views;
    for (std::size_t i = 0; i < count; ++i) views.push_back(view_of(nth_id(static_cast<unsigned>(i + 1)), fat));
    Limits many;
    // Raised well out of reach, so that the file limit cannot be what stops the plan.
    many.files = 100000;
    EXPECT_EQ(message_of([&] { run(views, "by-reference", {}, many, reference_yaml()); }),
              "export expansion exceeds 64 MiB");
}

// A log of many views, planned on several threads: every view's check, digest
// and lines come from its own contact, and the files from all of them in
// order, as for a handful of views.
class LargePlan : public ::testing::Test {
protected:
    static constexpr unsigned N = 3000;

    void SetUp() override {
        for (unsigned i = 0; i < N; ++i) {
            // Station and start repeat every 60 contacts, so 50 contacts share each pair and their
            // order within a file rests on the id.
            model::Qso q = qso(fmt::format("Q{}AB", i % 3), fmt::format("2024-01-0{}T1{}:{:02}:00Z", 1 + i % 4,
                                                                      i % 10, i % 60));
            q.call = fmt::format("DL{}X{}", i % 10, static_cast<char>('A' + i % 26));
            q = with_ref(q, fmt::format("XX-{}", i % 5));
            // Every fourth contact gets a second code, always another than its first, which gives
            // 750 records more by reference.
            if (i % 4 == 0) q = with_ref(q, fmt::format("XX-{}", (i + 1) % 5));
            if (i % 6 == 0) q.fields["APP_KELVORN_NOTE"] = "own";
            if (i % 7 == 0) q.fields["QSL_SENT"] = "Y";
            contacts_.push_back(q);
            // The contact was copied into contacts_ before it is moved here, so the expected
            // values stay apart from the views. The head is the index padded to 64 digits, which
            // lets a mix-up between contacts show.
            views_.push_back(view_of(nth_id(i + 1), model::Change::put(std::move(q)), fmt::format("{:064}", i)));
        }
        // In no order of their ids.
        std::mt19937 rng(11);
        std::shuffle(views_.begin(), views_.end(), rng);
    }
    // Joins the last two bytes of the id, since 3000 does not fit in one. Id 3000 ends in 0x0b
    // 0xb8: 11 * 256 + 184 = 3000, so index 2999.
    const model::Qso& contact_of(const base::Uuid& id) const {
        return contacts_[(static_cast<unsigned>(id.bytes()[14]) << 8 | id.bytes()[15]) - 1];
    }

    std::vector<model::Qso> contacts_;
    std::vector<model::QsoView> views_;
};

TEST_F(LargePlan, EveryFileIsTheCopiesOfItsContactsInOrder) {
    using model::Side;
    const std::string stamp = adif::creation_stamp(base::parse_rfc3339(CREATED).unix_seconds);
    for (const auto& [recipe, yaml, program] :
         both_recipes()) {
        SCOPED_TRACE(recipe);
        const PreparedExport p = run(views_, recipe, {}, {}, yaml);
        ASSERT_TRUE(p.manifest.ready);
        ASSERT_EQ(p.manifest.sources.size(), N);
        // Sources must come in id order although the views were shuffled, and each must hold the
        // digest and head of its own contact.
        for (unsigned i = 0; i < N; ++i) {
            const SourceRecord& s = p.manifest.sources[i];
            ASSERT_EQ(s.id, nth_id(i + 1));
            ASSERT_EQ(s.qso_digest, crypto::digest(contacts_[i])) << i;
            ASSERT_EQ(s.heads, std::vector<std::string>{fmt::format("{:064}", i)});
        }
        EXPECT_EQ(p.manifest.input_digest, sources_digest(p.manifest.sources));
        std::size_t records = 0;
        for (const ExportFile& f : p.manifest.files) {
            std::vector<model::Qso> copies;
            for (std::size_t k = 0; k < f.source_ids.size(); ++k) {
                const model::Qso& q = contact_of(f.source_ids[k]);
                if (k > 0) {
                    const model::Qso& before = contact_of(f.source_ids[k - 1]);
                    // Records go by start, then by id. The starts all have the same format, so
                    // comparing them as text orders them by time.
                    ASSERT_LE(std::tie(before.start_utc, f.source_ids[k - 1]), std::tie(q.start_utc, f.source_ids[k]));
                }
                model::Qso copy = q;
                erase_if(copy.fields, [](const auto& x) { return x.first.starts_with("APP_KELVORN_"); });
                if (program)
                    erase_if(copy.references, [&, &program = program](const model::Reference& r) {
                        return r.side == Side::local && r.program == *program && r.code != f.group[1];
                    });
                copies.push_back(std::move(copy));
            }
            records += f.records;
            EXPECT_EQ(p.contents.at(f.name), adif::export_for(copies, stamp, program)) << f.name;
            EXPECT_EQ(f.digest, crypto::hash_bytes(p.contents.at(f.name))) << f.name;
        }
        // By station there is one record per contact, 3000. By reference the 750 second codes
        // bring it to 3750.
        EXPECT_EQ(records, program ? N + N / 4 : N);
    }
}

// Faults far apart in id order, in views checked on different threads: the
// first the walk in id order comes to is the one thrown.
TEST_F(LargePlan, FailsOnTheFirstFaultInIdOrder) {
    // Looks the view up by id, as the shuffle left no fixed positions. It returns a reference, so
    // that a case can alter the view in place.
    const auto at = [&](unsigned n) -> model::QsoView& {
        for (model::QsoView& v : views_)
            if (v.id == nth_id(n)) return v;
        throw Error("no such view");
    };
    const auto contact = [&](unsigned n) -> model::Qso& { return *at(n).variants.front().change.qso(); };
    // The JSON of the first 1500 contacts serves as the limit. Going by id, the expansion passes
    // it long after contact 100 and long before contact 2900, the two places where the cases put
    // their faults.
    std::uint64_t half = 0;
    for (unsigned i = 0; i < N / 2; ++i) half += json::canonical(contacts_[i]).size();
    struct Case {
        std::string what;
        std::function<void()> fault;
        Limits limits;
        std::string message;
    };
    Limits tight;
    tight.expansion_bytes = half;
    // Each case puts one fault near the start of the id order and one near the end, or uses the
    // limit as one of them. Where contact 100 has lost its references, that is only recorded as an
    // issue, so the walk goes on and fails at contact 2900.
    const std::vector<Case> cases = {
        {"an invalid band before an invalid call",
         [&] {
             contact(N - 100).call = "q";
             contact(100).band = "";
         },
         {},
         "invalid band"},
        {"a repeated id before an invalid call",
         [&] {
             contact(N - 100).call = "q";
             at(101).id = nth_id(100);
         },
         {},
         "duplicate input entity"},
        {"missing data is an issue, not a failure",
         [&] {
             contact(100).references.clear();
             contact(N - 100).call = "q";
         },
         {},
         "callsigns must be uppercase ASCII"},
        {"the expansion over its limit before an invalid call", [&] { contact(N - 100).call = "q"; }, tight,
         "export expansion exceeds 64 MiB"},
        {"an invalid call before the expansion is over its limit", [&] { contact(100).call = "q"; }, tight,
         "callsigns must be uppercase ASCII"},
    };
    const std::vector<model::QsoView> whole = views_;
    for (const Case& c : cases) {
        // Faults are written into the shared views, so each case starts again from the untouched
        // copy.
        views_ = whole;
        c.fault();
        const std::string m = message_of([&] { (void)run(views_, "by-reference", {}, c.limits, reference_yaml()); });
        EXPECT_EQ(m.substr(0, c.message.size()), c.message) << c.what << ": " << m;
    }
}

TEST(Plan, IsDeterministicExceptItsId) {
    std::mt19937 rng(7);
    for (int round = 0; round < 20; ++round) {
        std::vector<model::QsoView> views;
        const int n = 1 + static_cast<int>(rng() % 12);
        for (int i = 0; i < n; ++i) {
            // Q1AB and Q1AB/ are different stations with the same stem, so some rounds need
            // numbered file names.
            model::Qso q = qso(std::vector<std::string>{"Q1AB", "Q1A", "Q1AB/P", "Q1AB/"}[rng() % 4],
                               fmt::format("2024-01-0{}T1{}:00:00Z", 1 + rng() % 3, rng() % 2));
            const unsigned first = rng() % 3;
            if (rng() % 2) q = with_ref(q, fmt::format("XX-{}", first));
            // The step of one, modulo 3, makes the second code differ from the first, so no
            // contact repeats a code.
            if (rng() % 2) q = with_ref(q, fmt::format("XX-{}", (first + 1) % 3));
            views.push_back(view_of(nth_id(static_cast<unsigned>(rng() % 500)), q));
        }
        // Random ids can repeat, and a repeat would make the plan fail. The views are sorted first
        // because unique drops only neighbours, then shuffled so that the plan gets no help from
        // the order.
        std::sort(views.begin(), views.end(), [](const auto& a, const auto& b) { return a.id.bytes() < b.id.bytes(); });
        views.erase(std::unique(views.begin(), views.end(), [](const auto& a, const auto& b) { return a.id == b.id; }),
                    views.end());
        std::shuffle(views.begin(), views.end(), rng);
        const std::string yaml = reference_yaml();
        const PreparedExport one = run(views, "by-reference", {}, {}, yaml);
        // The same views the other way round must give the same manifest and the same texts.
        std::reverse(views.begin(), views.end());
        const PreparedExport two = run(views, "by-reference", {}, {}, yaml);
        EXPECT_NE(one.manifest.id, two.manifest.id);
        // The id is new for each plan, so it is copied over before comparing; any other field that
        // differs then fails the check.
        Manifest same = two.manifest;
        same.id = one.manifest.id;
        EXPECT_EQ(same, one.manifest);
        EXPECT_EQ(one.contents, two.contents);
        std::set<std::string> lower;
        std::set<base::Uuid> in_files;
        for (const ExportFile& f : one.manifest.files) {
            std::string l = f.name;
            // The cast to unsigned char matters: tolower is undefined for negative values, which a
            // plain char may hold.
            for (char& c : l) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            EXPECT_TRUE(lower.insert(l).second) << f.name;
            EXPECT_TRUE(std::regex_match(f.name, std::regex("^[A-Z0-9@-]+\\.adi$"))) << f.name;
            in_files.insert(f.source_ids.begin(), f.source_ids.end());
        }
        // A contact without a code has no file to go to and is an issue rather than a source, so
        // every source must turn up in some file.
        for (const SourceRecord& s : one.manifest.sources) EXPECT_TRUE(in_files.contains(s.id));
    }
}

TEST(Plan, KeepsIdOrderForEqualStarts) {
    const std::vector<model::QsoView> views = {view_of(nth_id(3), qso()), view_of(nth_id(1), qso()),
                                               view_of(nth_id(2), qso("Q1AB", "2024-01-01T00:00:00Z"))};
    const PreparedExport p = run(views);
    ASSERT_EQ(p.manifest.files.size(), 1u);
    // The second contact is a day earlier and comes first; the other two start together and go by
    // id, though 3 was passed before 1. The sources ignore the start and begin with id 1.
    EXPECT_EQ(p.manifest.files[0].source_ids, (std::vector<base::Uuid>{nth_id(2), nth_id(1), nth_id(3)}));
    EXPECT_EQ(p.manifest.sources[0].id, nth_id(1));
}

TEST(Plan, CreatedAtTakesTheFewestFractionDigits) {
    // Fractions come out with 0, 3, 6 or 9 digits, the fewest of these that lose nothing: .000250
    // keeps six and .000000001 needs nine. The last case steps back over midnight into the year
    // before and keeps the zero in front of the year.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"2026-05-01T08:30:12Z", "2026-05-01T08:30:12+00:00"},
        {"2026-05-01T08:30:12.250Z", "2026-05-01T08:30:12.250+00:00"},
        {"2026-05-01T08:30:12.000250Z", "2026-05-01T08:30:12.000250+00:00"},
        {"2026-05-01T08:30:12.000000001Z", "2026-05-01T08:30:12.000000001+00:00"},
        {"2026-05-01T08:30:12.100+00:00", "2026-05-01T08:30:12.100+00:00"},
        {"0099-01-01T00:30:00+01:00", "0098-12-31T23:30:00+00:00"},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(normalize_created_at(in), out) << in;
    // The same instant as in the second case, given in nanoseconds: 1,777,624,212 seconds and
    // 250,000,000 nanoseconds, so three digits are enough.
    EXPECT_EQ(created_at_from_nanos(1'777'624'212'250'000'000), "2026-05-01T08:30:12.250+00:00");
}

}  // namespace
}  // namespace kelvorn::export_
