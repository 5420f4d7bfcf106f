// Evaluation into reports over a fixture log of views made by hand (fixed ids,
// any content), and over contacts written to the store for the two forms.
#include <gtest/gtest.h>

#include <fmt/core.h>

#include "catalog/catalog.hpp"
#include "support.hpp"
#include "../support/english.hpp"

namespace kelvorn::programs {
namespace {

using namespace testing_support;

// The number fills the last twelve hexadecimal digits, so a larger n gives a larger id and tests
// can rely on the order of the ids: id_of(10) ends in 00a.
base::Uuid id_of(unsigned n) { return base::Uuid::parse(fmt::format("00000000-0000-4000-8000-{:012x}", n)); }

// The view has a single variant that puts the contact. Its digest and second id are the same fixed
// values in every view, so two views differ only in id and contact. Nothing is validated here,
// which lets a test pass in a contact that could not be evaluated.
model::QsoView live(unsigned n, model::Qso q) {
    return model::QsoView{id_of(n), false, false, {model::Variant{std::string(64, 'a'), id_of(999), model::Change::put(std::move(q))}}, {}};
}

// DXCC is set last and wins over a DXCC entry in the additional fields. The mode is CW throughout,
// so the tests vary call, band, entity and confirmation.
model::Qso dx(std::string call, std::string band, std::string dxcc, std::map<std::string, std::string> more = {}) {
    model::Qso q = contact(std::move(call), std::move(band), "CW", std::move(more));
    q.fields["DXCC"] = std::move(dxcc);
    return q;
}

// Owns the views that an evaluation only points to, so a Log has to outlive every use of its
// pointers.
struct Log {
    std::vector<model::QsoView> views;
    // The pointers lead into the vector and become invalid when it grows. They are sorted by id,
    // so the order in which a test lists its contacts has no influence on the result.
    std::vector<const model::QsoView*> pointers() const {
        std::vector<const model::QsoView*> out;
        for (const auto& v : views) out.push_back(&v);
        std::sort(out.begin(), out.end(), [](auto* a, auto* b) { return a->id < b->id; });
        return out;
    }
};

class Evaluate : public ProgramsTest {
protected:
    // The 750 milliseconds are there to be dropped: a report writes its time in whole seconds,
    // 18:04:05.
    base::ManualClock clock{1'740'852'245'750};

    // The pack goes through its file form and parse, so the tests evaluate a program as it is read
    // from a file, with its digest and envelope. Tests that need an inconsistent program change
    // the result afterwards.
    Program program(rules::RulePack p, std::string station = "") {
        Program out = parse(file_of(std::move(p)), station);
        return out;
    }
    // Evaluates views and state handed in by the caller, not the contacts in the store, which here
    // supplies only the directories. The log digest is a fixed text that passes unchanged into the
    // report.
    Report run(const Program& p, const Log& log, rules::SourceMap sources = {}) {
        const LogState state{"log-digest", std::move(sources)};
        return evaluate(store(), p, log.pointers(), state, clock);
    }
    // A directory has to be installed before run(), since the evaluation looks it up in the store
    // to build the completion and the rows of the grid.
    void directory(std::string text) { (void)catalog::install(store(), text); }
};

// Counts distinct DXCC entities towards 100, far more than any log here holds. With confirmed_only
// a contact scores only if one of the credited channels confirms it.
rules::RulePack dxcc_pack(bool confirmed_only = false, std::vector<rules::Channel> credit = {}) {
    rules::RulePack p = pack("dxcc", "DXCC", {rules::Field::dxcc}, 100);
    p.filter.confirmed_only = confirmed_only;
    p.filter.credit = std::move(credit);
    return p;
}

TEST_F(Evaluate, TheStationAndTheThreeScores) {
    model::Qso other_station = dx("DL1A", "20m", "230");
    // Same call, band and entity as the first contact, so the station filter cannot show in the
    // score, only in the list of included ids.
    other_station.station_callsign = "SP9ZZZ";
    const Log log{{live(1, dx("DL1A", "20m", "230", {{"LOTW_QSL_RCVD", "Y"}})), live(2, dx("OK1A", "40m", "503")),
                   live(3, other_station)}};
    const Report all = run(program(dxcc_pack()), log);
    // The pack's own score, the confirmed score and the worked score agree at 2, for entities 230
    // and 503, because this pack asks for no confirmation.
    EXPECT_EQ(all.evaluation.score, 2u);
    EXPECT_EQ(all.confirmed_score, 2u);
    EXPECT_EQ(all.worked_score, 2u);
    EXPECT_EQ(all.target, 100u);
    const Report here = run(program(dxcc_pack(), "SP1ABC"), log);
    EXPECT_EQ(here.evaluation.included, (std::vector<base::Uuid>{id_of(1), id_of(2)}));
    // Byte equality: a program of "sp1abc" (only a legacy entry can hold one)
    // counts none of SP1ABC's contacts.
    Program lower = program(dxcc_pack(), "SP1ABC");
    // The station is set on the parsed program directly, so this spelling reaches the evaluation
    // exactly as written.
    lower.station_callsign = "sp1abc";
    EXPECT_EQ(run(lower, log).worked_score, 0u);
    // A station that is only the beginning of the contact's callsign does not match either.
    EXPECT_EQ(run(program(dxcc_pack(), "SP1AB"), log).worked_score, 0u);
    // Without confirmation required, every worked cell is confirmed.
    ASSERT_TRUE(all.grid);
    for (const GridRow& row : all.grid->rows) {
        EXPECT_TRUE(row.other.empty()) << row.value;
        EXPECT_TRUE(row.worked.empty()) << row.value;
    }
}

TEST_F(Evaluate, CreditedChannelsAndOtherSources) {
    // One contact for each state: confirmed in its own LoTW field, confirmed only through the
    // source map below, and not confirmed at all.
    const Log log{{live(1, dx("DL1A", "20m", "230", {{"LOTW_QSL_RCVD", "Y"}})), live(2, dx("OK1A", "20m", "503")),
                   live(3, dx("G1A", "40m", "223"))}};
    const rules::SourceMap qrz{{id_of(2), {"QRZ"}}};
    const Report lotw_only = run(program(dxcc_pack(true, {rules::Channel::lotw})), log, qrz);
    // Only LoTW is credited, so the score is 1. The confirmed score also accepts the QRZ source
    // and reaches 2, and the worked score counts all three.
    EXPECT_EQ(lotw_only.evaluation.score, 1u);
    EXPECT_EQ(lotw_only.confirmed_score, 2u);  // QRZ counts as a source
    EXPECT_EQ(lotw_only.worked_score, 3u);
    EXPECT_EQ(lotw_only.exclusions, (std::map<std::string, std::uint64_t>{{"no recorded confirmation", 2}}));
    ASSERT_TRUE(lotw_only.grid);
    std::map<std::string, GridRow> rows;
    // Rows are looked up by entity, so the checks do not depend on their order in the grid.
    for (const GridRow& r : lotw_only.grid->rows) rows[r.value] = r;
    // Each worked band goes into one of three lists: confirmed by a credited channel, confirmed by
    // another source, or only worked.
    EXPECT_EQ(rows["230"].confirmed, std::vector<std::string>{"20m"});
    EXPECT_EQ(rows["503"].other, std::vector<std::string>{"20m"});
    EXPECT_EQ(rows["223"].worked, std::vector<std::string>{"40m"});
    const Report with_qrz = run(program(dxcc_pack(true, {rules::Channel::lotw, rules::Channel::qrz})), log, qrz);
    EXPECT_EQ(with_qrz.evaluation.score, 2u);
    // An unconfirmed band still has a result: the worked run needs no confirmation.
    ASSERT_EQ(with_qrz.bands.size(), 2u);
    // The numbers are score, confirmed score, worked score and contact count. G1A on 40m has no
    // confirmation, so only the last two are 1.
    EXPECT_EQ(with_qrz.bands[0], (BandResult{"40m", 0, 0, 1, 1}));
    EXPECT_EQ(with_qrz.bands[1], (BandResult{"20m", 2, 2, 2, 2}));
}

TEST_F(Evaluate, BandsDuplicatesAndTheirOrder) {
    rules::RulePack p = dxcc_pack();
    // Entity 223 is left out on purpose: it makes G1A the refused contact and 30m a band without a
    // result. Entity 1 is let in so that the unknown band 5km does get one.
    p.filter.dxcc = {230, 503, 291, 1};
    const Log log{{live(1, dx("DL1A", "10m", "230")), live(2, dx("DL2A", "12m", "230")), live(3, dx("DL3A", "10m", "230")),
                   live(4, dx("W1A", "160m", "291")), live(5, dx("OK1A", "70CM", "503")), live(6, dx("G1A", "30m", "223")),
                   live(7, dx("XX1A", "5km", "1"))}};
    const Report r = run(program(p), log);
    std::vector<std::string> bands;
    for (const BandResult& b : r.bands) bands.push_back(b.band);
    // By the table's edges, whatever the byte order; unknown bands last; 30m
    // occurs only on a contact the filter refuses: no result.
    EXPECT_EQ(bands, (std::vector<std::string>{"160m", "12m", "10m", "70CM", "5km"}));
    EXPECT_EQ(r.bands[2], (BandResult{"10m", 1, 1, 1, 2}));  // the second DL on 10m is a duplicate
    ASSERT_TRUE(r.grid);
    // Default columns, and those with results; 30m is not one.
    EXPECT_EQ(r.grid->bands, (std::vector<std::string>{"160m", "80m", "40m", "20m", "17m", "15m", "12m", "10m", "6m", "70cm"}));
    // Without a DXCC directory the rows are the worked values in byte order.
    std::vector<std::string> rows;
    for (const GridRow& row : r.grid->rows) rows.push_back(row.value);
    // Entity 1 keeps its row although its only band has no column. The values are compared as
    // text, not as numbers.
    EXPECT_EQ(rows, (std::vector<std::string>{"1", "230", "291", "503"}));
    EXPECT_FALSE(r.completion);
    // The duplicate stays among the cell's contacts; the band of a cell is its
    // column's text; a band that is no column is dropped.
    std::map<std::pair<std::string, std::string>, std::vector<base::Uuid>> cells;
    // Keyed by row and column, so each cell can be checked without relying on the order of the
    // list.
    for (const GridContacts& c : r.grid->contacts) cells[{c.value, c.band}] = c.ids;
    EXPECT_EQ(cells[std::make_pair(std::string("230"), std::string("10m"))], (std::vector<base::Uuid>{id_of(1), id_of(3)}));
    EXPECT_EQ(cells[std::make_pair(std::string("503"), std::string("70cm"))], std::vector<base::Uuid>{id_of(5)});
    EXPECT_FALSE(cells.contains({"1", "5km"}));
    // The score over all bands ignores the band, so both DL2A on 12m and DL3A on 10m repeat entity
    // 230. That makes two duplicates, although the 10m result alone has only one.
    EXPECT_EQ(r.exclusions, (std::map<std::string, std::uint64_t>{{"duplicate scoring key", 2}, {"outside DXCC filter", 1}}));
}

TEST_F(Evaluate, EntitiesAndThePackWithoutDimensions) {
    rules::RulePack refs = pack("parks", "Parks", {rules::Field::remote_reference});
    refs.reference_program = "POTA";
    model::Qso two = contact("K1A", "20m");
    // One contact with two references yields two entities. They are listed here in reverse, so the
    // order checked below cannot come from the contact.
    two.references = {remote("POTA", "US-0002"), remote("POTA", "US-0001")};
    model::Qso again = contact("K2A", "40m");
    again.references = {remote("POTA", "US-0001")};
    const Log log{{live(1, two), live(2, again)}};
    const Report r = run(program(refs), log);
    ASSERT_EQ(r.entities.size(), 2u);
    // Both contacts bring US-0001, and the entity names K1A, the one with the lower id. The member
    // called dxcc holds whatever the pack counts, here a reference code and further down a call.
    EXPECT_EQ(r.entities[0], (Entity{"US-0001", "K1A", "20m", "CW", "2024-05-01T12:00:00Z"}));
    EXPECT_EQ(r.entities[1].dxcc, "US-0002");
    // No directory for POTA: no completion; no grid for this dimension.
    EXPECT_FALSE(r.completion);
    EXPECT_FALSE(r.grid);

    // Scoring without dimensions counts entities by the remote call.
    const Report by_call = run(program(pack("all", "All", {})), log);
    ASSERT_EQ(by_call.entities.size(), 2u);
    EXPECT_EQ(by_call.entities[0].dxcc, "K1A");
}

TEST_F(Evaluate, WhatTheRunsRefuseEndsTheEvaluation) {
    // A valid pack has requirements whenever it has scoring, so a pack without
    // scoring is the one without requirements: the runs refuse it first.
    Program exports = program(pack("dx", "DX"));
    // The rules are swapped after parsing, so they no longer match the signed envelope. Removing
    // the envelope keeps that mismatch, tested last, from hiding the refusal meant here. The
    // expected text says that the pack has no scoring rules.
    exports.rules = exports_only("ex", "Exports");
    exports.signed_pack.reset();
    EXPECT_EQ(thrown([&] { (void)run(exports, Log{{live(1, contact("DL1A"))}}); }).full, "ten pakiet nie ma zasad punktacji");
    // A contact that fails validation, anywhere among the station's views.
    model::Qso bad = contact("DL1A");
    bad.start_utc = "yesterday";
    // Only the fact of an error is checked, not its wording.
    EXPECT_NE(thrown([&] { (void)run(program(pack("dx", "DX")), Log{{live(1, bad)}}); }).full, "");
    // A program whose rules no longer match its envelope.
    Program changed = program(pack("dx", "DX"));
    changed.rules.name = "Changed";
    // The log is empty, so the refusal can only come from the program. The text says that the
    // stored definition differs from the signed program.
    EXPECT_EQ(thrown([&] { (void)run(changed, Log{}); }).full, "Zapisana definicja różni się od podpisanego programu");
}

TEST_F(Evaluate, TheDxccDirectoryGivesRowsAndCompletion) {
    directory(R"({"format":"hamcatalog/1","id":"dxcc","name":"DXCC","program":"DXCC","version":1,"entries":[)"
              R"({"code":"291","name":"USA"},{"code":"230","name":"Germany"},{"code":"7","retired":true},)"
              R"({"code":"8","retired":true},{"code":"503"}]})");
    // XX1 works the retired entity 8, while the retired 7 stays unworked. Only the first of them
    // may appear in the grid.
    const Log log{{live(1, dx("DL1A", "20m", "230")), live(2, dx("XX1", "20m", "8"))}};
    const Report r = run(program(dxcc_pack()), log);
    ASSERT_TRUE(r.grid);
    EXPECT_TRUE(r.grid->dxcc);
    EXPECT_EQ(r.grid->label, "Podmiot");
    std::vector<std::string> rows;
    for (const GridRow& row : r.grid->rows) rows.push_back(row.value);
    // Directory order; a retired entity only when worked.
    EXPECT_EQ(rows, (std::vector<std::string>{"291", "230", "8", "503"}));
    ASSERT_TRUE(r.completion);
    // Held is 230, missing are 291 and 503. Retired entities count in neither total, and the
    // worked one is listed separately.
    EXPECT_EQ(r.completion->held_total, 1u);
    EXPECT_EQ(r.completion->missing_total, 2u);
    EXPECT_EQ(r.completion->retired.size(), 1u);
    // Switches the language for as long as the object lives. The label is stored in the report as
    // finished text, so the program has to be evaluated again to get it in English.
    English english;
    EXPECT_EQ(run(program(dxcc_pack()), log).grid->label, "Entity");
}

TEST_F(Evaluate, AReferenceProgramAgainstItsDirectory) {
    // The second code is in lower case with a blank at its end, and the first contact writes its
    // first reference in lower case. Both sides must be normalised before they are compared.
    directory(R"({"format":"hamcatalog/1","id":"sp","name":"Parks","program":"SPFF","version":2,"entries":[)"
              R"({"code":"SPFF-0001","group":"North"},{"code":"spff-0002 ","group":"North"},)"
              R"({"code":"SPFF-0003","retired":true},{"code":"SPFF-0004","group":"South"}]})");
    rules::RulePack p = pack("spff", "SPFF", {rules::Field::remote_reference});
    p.reference_program = "SPFF";
    model::Qso a = contact("SP1A");
    a.references = {remote("SPFF", "spff-0001"), remote("SPFF", "SPFF-0002")};
    model::Qso b = contact("SP2A");
    b.references = {remote("SPFF", "SPFF-0003"), remote("SPFF", "SPFF-9999"), local("SPFF", "SPFF-0004")};
    const Report r = run(program(p), Log{{live(1, a), live(2, b)}});
    ASSERT_TRUE(r.completion);
    const catalog::Completion& c = *r.completion;
    EXPECT_EQ(c.catalog_id, "sp");
    EXPECT_EQ(c.held.size(), 2u);
    // SPFF-0004 is the only current entry left. SP2A has it only as the station's own reference.
    EXPECT_EQ(c.missing.size(), 1u);  // the own reference does not count for a hunter
    EXPECT_EQ(c.unknown, std::vector<std::string>{"SPFF-9999"});
    EXPECT_EQ(c.retired.size(), 1u);
    ASSERT_EQ(c.groups.size(), 2u);
    // The group is complete: both of its entries, 0001 and 0002, are held.
    EXPECT_EQ(c.groups[0], (catalog::GroupCompletion{"North", 2, 2}));
    // An activator counts its own references.
    p.role = rules::Role::activator;
    // As an activator the same log holds only SPFF-0004, the one own reference in it. The three
    // held or retired through remote references no longer count.
    const Report own = run(program(p), Log{{live(1, a), live(2, b)}});
    EXPECT_EQ(own.completion->held.size(), 1u);
}

TEST_F(Evaluate, ACountedFieldMakesItsOwnDirectory) {
    rules::RulePack p = pack("zones", "Zones", {rules::Field::field});
    // The range 1 to 5 becomes a directory of five entries. Its id is the pack's id with ".values"
    // added, its name is the field's label and its source the pack's name.
    p.field = rules::CountedField{"CQZ", "Zone", rules::FieldValues{std::make_pair(1u, 5u), {}, std::nullopt}, std::nullopt};
    // Zone 14 lies outside the range and zone 3 inside it, so one of the five is held.
    const Log log{{live(1, contact("DL1A", "20m", "CW", {{"CQZ", "14"}})), live(2, contact("DL2A", "20m", "CW", {{"CQZ", "3"}}))}};
    const Report r = run(program(p), log);
    ASSERT_TRUE(r.completion);
    EXPECT_EQ(r.completion->catalog_id, "zones.values");
    EXPECT_EQ(r.completion->catalog_name, "Zone");
    EXPECT_EQ(r.completion->source, "Zones");
    EXPECT_EQ(r.completion->total, 5u);
    EXPECT_EQ(r.completion->held.size(), 1u);
    ASSERT_TRUE(r.grid);
    EXPECT_EQ(r.grid->label, "Zone");
    EXPECT_EQ(r.grid->rows.size(), 5u);
    // There is a row for every value of the range, worked or not, so the third row is zone 3.
    EXPECT_EQ(r.grid->rows[2].confirmed, std::vector<std::string>{"20m"});
}

TEST_F(Evaluate, CalculateKeepsTheTrimmedReport) {
    std::string entries;
    // 250 entries are more than the 200 that a kept report lists, so the cut becomes visible.
    for (int i = 0; i < 250; ++i) entries += (i ? "," : "") + fmt::format(R"({{"code":"SPFF-{:04}"}})", i);
    directory(R"({"format":"hamcatalog/1","id":"sp","name":"Parks","program":"SPFF","version":2,"entries":[)" + entries + "]}");
    rules::RulePack p = pack("spff", "SPFF", {rules::Field::remote_reference});
    p.reference_program = "SPFF";
    const Program prog = installed(p);
    model::Qso a = contact("SP1A");
    // A code the directory does not have, so all 250 entries stay missing.
    a.references = {remote("SPFF", "SPFF-9999")};
    (void)add({a, contact("SP2A"), contact("SP2A")});
    const Report kept = calculate(store(), prog, clock);
    // The kept report drops the lists of included and excluded contacts. The reasons survive as
    // counts: the two SP2A contacts without a reference.
    EXPECT_TRUE(kept.evaluation.included.empty());
    EXPECT_TRUE(kept.evaluation.excluded.empty());
    EXPECT_EQ(kept.exclusions, (std::map<std::string, std::uint64_t>{{"missing reference for scoring", 2}}));
    ASSERT_TRUE(kept.completion);
    // The list is cut to 200 while the total keeps the real number.
    EXPECT_EQ(kept.completion->missing.size(), 200u);
    EXPECT_EQ(kept.completion->missing_total, 250u);
    // The stored text and the returned report have to be the same, so the trimming must happen
    // before either of them leaves calculate.
    EXPECT_EQ(*meta(report_key(prog.digest, "")), json::compact(kept));
    EXPECT_EQ(kept.calculated_at, "2025-03-01T18:04:05Z");
    EXPECT_EQ(kept.log_digest, log_state(store()).digest);
}

TEST_F(Evaluate, TheStoreAndTheCacheFormsAgree) {
    const Program prog = installed(dxcc_pack(true, {rules::Channel::lotw, rules::Channel::qrz}));
    const std::vector<base::Uuid> ids =
        add({dx("DL1A", "20m", "230", {{"LOTW_QSL_RCVD", "Y"}}), dx("OK1A", "40m", "503"), dx("G1A", "40m", "223")});
    // Confirms OK1A through the store. The LoTW confirmation of DL1A is a field of the contact, so
    // it does not appear among the sources below.
    confirm_qrz(ids[1]);
    const LogState state = log_state(store());
    EXPECT_EQ(state.sources, (rules::SourceMap{{ids[1], {"QRZ"}}}));
    const std::vector<model::QsoView> views = store().views();
    std::vector<const model::QsoView*> pointers;
    // The pointers lead into views, which therefore has to stay alive and unchanged until the last
    // evaluation.
    for (const auto& v : views) pointers.push_back(&v);
    const Report from_store = evaluate(store(), prog, clock);
    const Report from_cache = evaluate(store(), prog, pointers, state, clock);
    // The report contains its time of calculation, so the two texts can be equal only because both
    // calls read the same stopped clock.
    EXPECT_EQ(json::compact(from_store), json::compact(from_cache));
    // DL1A counts through LoTW and OK1A through QRZ, while G1A has no confirmation. A fixed number
    // shows that the two forms agree on a real result, not on an empty one.
    EXPECT_EQ(from_store.evaluation.score, 2u);
    const json::Value page_store = completion_entries(store(), prog, true, "", 0, 10, clock);
    EXPECT_EQ(page_store, completion_entries(store(), prog, true, "", 0, 10, pointers, state, clock));
}

TEST_F(Evaluate, AGoldenReport) {
    // Every member of a report over a small log; the program itself is pinned
    // by its own digest.
    directory(R"({"format":"hamcatalog/1","id":"dxcc","name":"DXCC","program":"DXCC","version":1,"entries":[)"
              R"({"code":"230","name":"Germany"},{"code":"291"},{"code":"7","retired":true}]})");
    rules::RulePack p = dxcc_pack(true, {rules::Channel::lotw});
    // The note of the presentation comes out among the report's warnings.
    p.presentation = rules::Presentation{"entities", "globe", "", {"a note"}};
    // Four cases in one log: a credited entity, the same entity unconfirmed on another band, one
    // confirmed only by QRZ, and one that the directory does not know. The scores are therefore 1,
    // 2 and 3, and 99 are missing to the target of 100.
    const Log log{{live(1, dx("DL1A", "20m", "230", {{"LOTW_QSL_RCVD", "Y"}})), live(2, dx("DL2A", "40m", "230")),
                   live(3, dx("W1A", "20m", "291")), live(4, dx("XX1A", "20m", "999"))}};
    Report r = Report::trimmed(run(program(p), log, {{id_of(3), {"QRZ"}}}));
    EXPECT_EQ(r.program.digest, digest_of(p));
    // An empty program takes the place of the checked one, so the text below does not repeat the
    // whole pack. The evaluation part still holds the pack's digest, so a change to the pack
    // changes this text too.
    r.program = Program{};
    // Pins names, order and formatting of all members, so adding or moving one changes the
    // expected text. Entity 999 has contacts but no row, since the rows come from the directory,
    // and the label is in the default language.
    EXPECT_EQ(json::compact(r),
              R"({"program":{"digest":"","rules":{"format":"","id":"","name":"","version":0,"role":"hunter","referenc)"
              R"(e_program":null,"based_on":null,"filter":{"bands":[],"modes":[],"start_utc":null,"end_utc":null}},"s)"
              R"(tation_callsign":"","signed":null,"active":false},"evaluation":{"pack_digest":"fde5b3deb403b4ac27c42)"
              R"(e6e58f62f34178aa22d802a49552edc96839be511a3","input_digest":"17fa045af412115825981cdc07e42c32826de04)"
              R"(4446ab43f6e9c16cb16553aa1","engine":"vizeroz-evaluator/3","publisher":"","trust":"local unsigned tem)"
              R"(plate; not official credit","units":1,"multiplier":1,"score":1,"achieved":false,"missing_score":99,")"
              R"(missing_calls":[],"included":[],"excluded":{},"complete":true},"confirmed_score":2,"worked_score":3,)"
              R"("target":100,"exclusions":{"no recorded confirmation":3},"entities":[{"dxcc":"230","call":"DL1A","ba)"
              R"(nd":"20m","mode":"CW","date":"2024-05-01T12:00:00Z"}],"warnings":["a note"],"calculated_at":"2025-03)"
              R"(-01T18:04:05Z","log_digest":"log-digest","bands":[{"band":"40m","score":0,"confirmed_score":0,"worke)"
              R"(d_score":1,"qso_count":1},{"band":"20m","score":1,"confirmed_score":2,"worked_score":3,"qso_count":3)"
              R"(}],"completion":{"catalog_id":"dxcc","catalog_name":"DXCC","source":"","total":2,"held":[{"code":"23)"
              R"(0","name":"Germany"}],"missing":[{"code":"291"}],"unknown":[],"held_total":1,"missing_total":1,"unkn)"
              R"(own_total":0,"retired":[],"groups":[]},"grid":{"label":"Podmiot","bands":["160m","80m","40m","20m",")"
              R"(17m","15m","12m","10m","6m"],"rows":[{"value":"230","confirmed":["20m"],"other":[],"worked":["40m"]})"
              R"(,{"value":"291","confirmed":[],"other":["20m"],"worked":[]}],"dxcc":true,"contacts":[{"value":"230",)"
              R"("band":"20m","ids":["00000000-0000-4000-8000-000000000001"]},{"value":"230","band":"40m","ids":["000)"
              R"(00000-0000-4000-8000-000000000002"]},{"value":"291","band":"20m","ids":["00000000-0000-4000-8000-000)"
              R"(000000003"]},{"value":"999","band":"20m","ids":["00000000-0000-4000-8000-000000000004"]}]}})");
}

TEST_F(Evaluate, TheLogDigestIsTheTripleOfTheViewsTheSourcesAndTheTag) {
    // Computed with Python: hashlib.sha256(json.dumps(["ab", {"00000000-0000-4000-8000-000000000002":
    // ["QRZ"], "00000000-0000-4000-8000-000000000001": ["Plik", "QRZ"]}, "credit/1"], sort_keys=True,
    // separators=(",", ":")).encode()).hexdigest()
    const rules::SourceMap sources{{id_of(2), {"QRZ"}}, {id_of(1), {"Plik", "QRZ"}}};
    // The sources are given with id 2 first, yet the canonical text has its keys in ascending
    // order. The digest must not depend on the order in which sources were collected.
    EXPECT_EQ(crypto::canonical(crypto::tuple(std::string_view("ab"), sources, LOG_DIGEST_TAG)),
              R"(["ab",{"00000000-0000-4000-8000-000000000001":["Plik","QRZ"],"00000000-0000-4000-8000-000000000002":["QRZ"]},"credit/1"])");
    // The first argument stands for the digest of the views. As the tag is hashed along with it, a
    // new tag gives every log a new digest even when no contact has changed.
    EXPECT_EQ(log_digest("ab", sources), "cafb12d105e6da720d973ddc73e4e4bf132498385f3e5bfe4715c706fb009a1e");
}

}  // namespace
}  // namespace kelvorn::programs
