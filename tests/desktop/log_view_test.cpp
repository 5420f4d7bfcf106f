// The log view's commands through Desktop::execute on a real logbook: contacts
// written through the store's writers, conflicts arriving from a second device.
#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <set>

#include "../eventlog/support.hpp"
#include "../support/claims.hpp"
#include "bands/bands.hpp"
#include "desktop/desktop.hpp"
#include "desktop/log/view_cells.hpp"
#include "i18n/i18n.hpp"
#include "json/json.hpp"
#include "model/validate.hpp"
#include "qrz/statuses.hpp"
#include "replay/rebuild.hpp"
#include "rules/channel.hpp"
#include "statistics/statistics.hpp"
#include "unicode/unicode.hpp"

namespace kelvorn::desktop::test {
namespace {

using eventlog::testing_support::Peer;
using model::Change;
using model::EventType;

// 2024-05-17T12:00:00Z
constexpr std::int64_t TODAY_NOON = 1'715'947'200'000;

// Overwrites start, band, mode, fields and grid of the shared sample contact. `fields` is replaced
// as a whole, so a contact made without any has no confirmation, entity or activity of its own.
model::Qso contact(std::string call, std::string start = "2024-05-01T12:00:00Z", std::string band = "20m",
                   std::string mode = "SSB", std::map<std::string, std::string> fields = {}, std::string grid = {}) {
    model::Qso q = collection_support::contact(std::move(call));
    q.start_utc = std::move(start);
    q.band = std::move(band);
    q.mode = std::move(mode);
    q.fields = std::move(fields);
    q.gridsquare = std::move(grid);
    return q;
}

// A confirmation of the QRZ channel. An empty `received` leaves the content without fields, which
// the tests send after an earlier "Y" to withdraw it.
model::Confirmation qrz(std::string received) {
    model::Confirmation c;
    c.channel = "qrz_rcvd";
    if (!received.empty()) c.fields = {{"APP_KELVORN_QRZ_QSL_RCVD", std::move(received)}};
    return c;
}

// Writes go through `store_` of the base fixture and answers come from `desktop_`, opened on the
// same profile. The clock stands still at noon of 2024-05-17, so whatever depends on today has a
// fixed answer, and contacts can be placed just before or after either midnight.
class LogView : public eventlog::testing_support::LogTest {
protected:
    static void SetUpTestSuite() { projection::register_rebuild(); }
    void SetUp() override {
        LogTest::SetUp();
        wall_ = std::make_shared<base::ManualClock>(TODAY_NOON);
        desktop_ = Desktop::with_seams(profile(), secure_, Seams{nullptr, {}, wall_});
    }
    // The facade is dropped before the base fixture takes down the logbook it works on.
    void TearDown() override {
        desktop_.reset();
        LogTest::TearDown();
    }

    json::Value run(std::string_view text) { return desktop_->execute(Request::from_value(json::parse(text))); }
    // Gives the text of the error a command fails with. A command that succeeds gives
    // "(answered)", which no expected message equals, so a missing failure shows up in the
    // comparison.
    std::string failure(std::string_view text) {
        try {
            (void)run(text);
        } catch (const Error& e) {
            return e.full_message();
        }
        return "(answered)";
    }
    std::vector<base::Uuid> add(std::vector<model::Qso> qsos) {
        return store_->create_contacts_with(std::move(qsos), store::quiet);
    }
    base::Uuid add(model::Qso q) { return add(std::vector<model::Qso>{std::move(q)}).front(); }
    std::vector<std::string> heads(const base::Uuid& id) { return store_->raw_view(id).heads(); }
    // Deletes on top of the current heads, so the deletion follows the latest version instead of
    // conflicting with it.
    void trash(const base::Uuid& id) {
        store_->change_contacts_with({{id, heads(id), Change::deletion()}}, store::quiet);
    }
    // Needs a contact with current content: the pointer from `qso()` is dereferenced unchecked, so
    // a deleted or conflicting one must not be passed.
    void correct(const base::Uuid& id, std::string call) {
        model::Qso q = *store_->view(id).qso();
        q.call = std::move(call);
        store_->change_contacts_with({{id, heads(id), Change::put(std::move(q))}}, store::quiet);
    }
    // A correction here and another from a second device, both from the first version.
    void conflict(const base::Uuid& id) {
        // The head is saved before the first edit, because both edits must name it as their
        // parent. Had the second one named the new head, it would simply follow the first and no
        // conflict would arise.
        const std::string root = heads(id).front();
        model::Qso mine = *store_->view(id).qso();
        mine.comment = "here";
        store_->create_event(id, Change::put(mine), {root});
        mine.comment = "there";
        const Peer other = peer();
        // The event of the second device is applied directly to the database, inside a transaction
        // of its own, since it does not come from this store's writers.
        sqlite::Transaction tx(conn(), sqlite::Begin::immediate);
        ASSERT_EQ(projection::apply_prepared(conn(), context_,
                                             {event(*other.signer, other.device.id, 1, std::nullopt, id,
                                                    EventType::qso_updated, Change::put(mine), {root})},
                                             false, false, store::quiet)
                      .applied,
                  1u);
        tx.commit();
        // A failed assertion here leaves only this helper; the calling test goes on.
        ASSERT_TRUE(store_->raw_view(id).conflict);
    }
    base::Uuid preset(std::string name) {
        operating::Operating op;
        op.station_callsign = "SP1ABC";
        return store_->write_equipment_preset(std::nullopt, name, op, nullptr);
    }

    static std::vector<std::string> texts(const json::Value& list, std::string_view key) {
        std::vector<std::string> out;
        for (const json::Value& v : list.as_array()) out.push_back(v.find(key)->as_string());
        return out;
    }
    // The calls of the answered rows in their order. A view without a current contact, as in a
    // conflict, is listed by its id, so the order of such rows can be checked too.
    static std::vector<std::string> calls(const json::Value& rows_answer) {
        std::vector<std::string> out;
        for (const json::Value& row : rows_answer.find("rows")->as_array()) {
            const model::QsoView view = json::read_content<model::QsoView>(row);
            out.push_back(view.qso() ? view.qso()->call : view.id.to_string());
        }
        return out;
    }
    // Writes a menu as `name=count(label)` with blanks between the entries, the label only where
    // there is one. Contacts without an activity have an empty name: a preset without contacts
    // followed by seven such contacts reads `<id>=0(Park) =7`.
    static std::string counts(const json::Value& list) {
        std::string out;
        for (const json::Value& v : list.as_array()) {
            if (!out.empty()) out += ' ';
            out += v.find("name")->as_string() + "=" + std::to_string(v.find("count")->as_u64());
            if (const json::Value* label = v.find("label")) out += "(" + label->as_string() + ")";
        }
        return out;
    }

    std::shared_ptr<base::ManualClock> wall_;
    std::shared_ptr<Desktop> desktop_;
};

constexpr std::string_view ROWS_BY_BAND = R"({"command": "rows", "page": "active", "sort": "band", "limit": 100})";

// Covers the `rows` command from its order and menus to its paging, on seven contacts whose order
// by time differs from their order by band.
TEST_F(LogView, RowsCountFacetsSortAndPage) {
    add({contact("A1", "2024-05-01T01:00:00Z", "10m", "SSB"), contact("A2", "2024-05-01T02:00:00Z", "12m", "ssb"),
         contact("A3", "2024-05-01T03:00:00Z", "160m", "CW"), contact("A4", "2024-05-01T04:00:00Z", "15m", "FT8"),
         contact("A5", "2024-05-01T05:00:00Z", "17m", "CW"), contact("A6", "2024-05-01T06:00:00Z", "20m", "SSB"),
         contact("A7", "2024-05-01T07:00:00Z", "2m", "FM")});
    json::Value all = run(ROWS_BY_BAND);
    // Bands sort as text: "15m" comes before "160m".
    EXPECT_EQ(calls(all), (std::vector<std::string>{"A1", "A2", "A4", "A3", "A5", "A6", "A7"}));
    EXPECT_EQ(all.find("total")->as_u64(), 7u);
    // The menu is ordered by wavelength, longest first, unlike the rows, which sort bands as text.
    EXPECT_EQ(counts(*all.find("bands")), "160m=1 20m=1 17m=1 15m=1 12m=1 10m=1 2m=1");
    // Modes are ordered by count, then by name. `SSB` and `ssb` are one entry, so A1, A2 and A6
    // make 3.
    EXPECT_EQ(counts(*all.find("modes")), "SSB=3 CW=2 FM=1 FT8=1");
    EXPECT_EQ(counts(*all.find("activities")), "");  // no presets, no activities
    EXPECT_EQ(json::to_text(*all.find("remembered")), "{}");

    // The band menu keeps counting the other bands; the modes count only 20m.
    json::Value chosen = run(R"({"command": "rows", "page": "active", "sort": "band", "limit": 100, "bands": ["20M"]})");
    // The choice `20M` finds the contact stored as `20m`.
    EXPECT_EQ(calls(chosen), (std::vector<std::string>{"A6"}));
    EXPECT_EQ(counts(*chosen.find("bands")), "160m=1 20m=1 17m=1 15m=1 12m=1 10m=1 2m=1");
    EXPECT_EQ(counts(*chosen.find("modes")), "SSB=1");

    // A preset without contacts is listed with its name, before the contacts without activity.
    const base::Uuid p = preset("Park");
    EXPECT_EQ(counts(*run(ROWS_BY_BAND).find("activities")), p.to_string() + "=0(Park) =7");

    // Descending time; the page cut by offset and limit; offsets past the end.
    json::Value page = run(R"({"command": "rows", "page": "active", "sort": "time", "descending": true,
                               "offset": 2, "limit": 2})");
    // From the newest down the order is A7, A6, A5, A4 and so on; skipping two and taking two
    // gives A5 and A4. The total is that of the whole selection, not of the page.
    EXPECT_EQ(calls(page), (std::vector<std::string>{"A5", "A4"}));
    EXPECT_EQ(page.find("total")->as_u64(), 7u);
    // Seven is the first offset past the last row. The largest 64-bit value is there because
    // adding the limit of 5 to it would wrap round to a small number.
    for (const std::string& offset : {std::string("7"), std::to_string(std::numeric_limits<std::uint64_t>::max())}) {
        json::Value none = run(R"({"command": "rows", "page": "active", "sort": "time", "limit": 5, "offset": )" +
                               offset + "}");
        EXPECT_TRUE(none.find("rows")->as_array().empty()) << offset;
        EXPECT_EQ(none.find("total")->as_u64(), 7u);
    }
}

// A mode's own entry counts all its contacts, whatever their submode, and each submode has an
// entry besides, written as mode, blank, middle dot, blank, submode.
TEST_F(LogView, SubmodesAreCountedAndChosenApartFromTheirMode) {
    const auto with = [](std::string call, std::string mode, std::string submode) {
        model::Qso q = contact(std::move(call), "2024-05-01T12:00:00Z", "20m", std::move(mode));
        q.submode = std::move(submode);
        return q;
    };
    add({with("A1", "MFSK", "FT4"), with("A2", "MFSK", "ft4"), with("A3", "MFSK", "JS8"), with("A4", "MFSK", ""),
         with("A5", "PSK", "PSK31"), with("A6", "CW", "")});
    // MFSK counts all four, FT4 and `ft4` count together, and A4 without a submode adds to MFSK
    // alone. Submodes stand right behind their mode, so the order by count holds among the modes:
    // MFSK with 4, then CW and PSK with 1 each by name.
    EXPECT_EQ(counts(*run(ROWS_BY_BAND).find("modes")),
              "MFSK=4 MFSK \u00b7 FT4=2 MFSK \u00b7 JS8=1 CW=1 PSK=1 PSK \u00b7 PSK31=1");
    struct Case {
        std::string modes;
        std::vector<std::string> calls;
    };
    // Choosing a mode takes its submodes along, while choosing a submode takes only that one. Case
    // does not matter, but the blanks round the dot do, and an entry with nothing after the dot
    // does not stand for contacts without a submode.
    for (const Case& c : std::vector<Case>{
             {R"(["MFSK"])", {"A1", "A2", "A3", "A4"}},
             {R"(["mfsk \u00b7 Ft4"])", {"A1", "A2"}},
             {R"(["MFSK \u00b7 FT4", "PSK \u00b7 PSK31"])", {"A1", "A2", "A5"}},
             {R"(["MFSK\u00b7FT4"])", {}},
             {R"(["CW \u00b7 "])", {}},
         }) {
        const json::Value chosen = run(R"({"command": "rows", "page": "active", "sort": "call", "limit": 100, "modes": )" +
                                       c.modes + "}");
        EXPECT_EQ(calls(chosen), c.calls) << c.modes;
        // The mode menu counts against the other choices only.
        EXPECT_EQ(chosen.find("modes")->as_array().size(), 6u) << c.modes;
    }
}

// All contacts share call and time, so the order rests on the id alone. There are 1003 of them
// because a page holds at most 1000 rows, whatever limit is asked for.
TEST_F(LogView, RowsCapThePageAndBreakTiesById) {
    std::vector<model::Qso> many;
    for (int i = 0; i < 1003; ++i) many.push_back(contact("SAME", "2024-05-01T12:00:00Z"));
    std::vector<base::Uuid> ids = add(std::move(many));
    // Sorted here to know the smallest and the largest id, which the first rows below must carry.
    std::sort(ids.begin(), ids.end());
    json::Value big = run(R"({"command": "rows", "page": "active", "sort": "time", "limit": 5000})");
    ASSERT_EQ(big.find("rows")->as_array().size(), 1000u);
    EXPECT_EQ(big.find("total")->as_u64(), 1003u);
    const auto first_id = [](const json::Value& answer) {
        return json::read_content<model::QsoView>(answer.find("rows")->as_array().front()).id;
    };
    EXPECT_EQ(first_id(big), ids.front());
    // Descending turns the order of equal rows round as well, so the largest id comes first.
    EXPECT_EQ(first_id(run(R"({"command": "rows", "page": "active", "sort": "call", "descending": true, "limit": 1})")),
              ids.back());
}

// Each page shows one state: `gone` is deleted, two contacts are in conflict, and one stays live.
// Two conflicts are needed for their order to be tested.
TEST_F(LogView, TrashAndConflictPages) {
    const base::Uuid kept = add(contact("LIVE1"));
    const base::Uuid gone = add(contact("GONE1", "2024-05-02T00:00:00Z", "40m", "CW", {{"QSL_RCVD", "Y"}}));
    const base::Uuid split_a = add(contact("SPLIT1"));
    const base::Uuid split_b = add(contact("SPLIT2"));
    trash(gone);
    conflict(split_a);
    conflict(split_b);

    json::Value trash_page = run(R"({"command": "rows", "page": "trash", "sort": "time", "limit": 10})");
    EXPECT_EQ(trash_page.find("total")->as_u64(), 1u);
    // The content a deleted contact had is sent beside the rows, keyed by the contact's id, since
    // the deleted view itself shows none.
    const json::Value* remembered = trash_page.find("remembered")->find(gone.to_string());
    ASSERT_NE(remembered, nullptr);
    EXPECT_EQ(json::read_content<model::Qso>(*remembered).call, "GONE1");
    EXPECT_EQ(counts(*trash_page.find("bands")), "40m=1");  // the remembered contents are counted
    // A query reaches the remembered content.
    EXPECT_EQ(run(R"({"command": "rows", "page": "trash", "sort": "time", "limit": 10, "query": "gone"})")
                  .find("total")
                  ->as_u64(),
              1u);

    // Conflicts have no shown contact: counted in no facet, sorted by id alone.
    json::Value split = run(R"({"command": "rows", "page": "conflicts", "sort": "call", "limit": 10})");
    // These rows have no current contact, so `calls` returns their ids.
    const std::vector<std::string> ascending = calls(split);
    std::vector<std::string> expected{split_a.to_string(), split_b.to_string()};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(ascending, expected);
    // Neither version of a conflict is picked for the menus, so they stay empty although both
    // contacts have a band.
    EXPECT_EQ(counts(*split.find("bands")), "");
    std::reverse(expected.begin(), expected.end());
    EXPECT_EQ(calls(run(R"({"command": "rows", "page": "conflicts", "sort": "call", "limit": 10, "descending": true})")),
              expected);
    EXPECT_EQ(json::to_text(*split.find("remembered")), "{}");

    json::Value active = run(R"({"command": "rows", "page": "active", "sort": "time", "limit": 10})");
    // The deleted contact and the two in conflict are all absent from the active page.
    EXPECT_EQ(calls(active), (std::vector<std::string>{"LIVE1"}));
    EXPECT_EQ(active.find("rows")->as_array().size(), 1u);
    (void)kept;
}

TEST_F(LogView, AnEmptyLogbookAnswersEmptyMaps) {
    json::Value empty = run(R"({"command": "rows", "page": "trash", "sort": "time", "limit": 10})");
    // Comparing the whole text also settles that nothing is left out or null: maps are `{}` and
    // lists `[]` when there is nothing to show.
    EXPECT_EQ(json::to_text(empty),
              R"({"activities":[],"bands":[],"confirmations":{},"modes":[],"news":{},"remembered":{},"rows":[],"total":0})");
}

// A station is a call together with its grid, ignoring the grid's case. The two contacts in
// `JO91ab` and `JO91AB` make one station, the one in `KO02` another, and the one without a grid is
// counted only as unlocated.
TEST_F(LogView, MapRowsGroupStations) {
    add({contact("NOGRID"), contact("SP5ABC", "2024-05-01T10:00:00Z", "20m", "SSB", {{"LOTW_QSL_RCVD", "Y"}}, "JO91ab"),
         contact("SP5ABC", "2024-05-03T10:00:00Z", "40m", "CW", {{"QSL_RCVD", "Y"}}, "JO91AB"),
         contact("SP5ABC", "2024-05-02T10:00:00Z", "20m", "CW", {}, "KO02")});
    // Both contacts have a grid and would add stations in `JO91`; neither may appear, one being
    // deleted and the other in conflict.
    const base::Uuid gone = add(contact("GONE", "2024-05-01T10:00:00Z", "20m", "SSB", {}, "JO91"));
    const base::Uuid split = add(contact("SPLIT", "2024-05-01T10:00:00Z", "20m", "SSB", {}, "JO91"));
    trash(gone);
    conflict(split);

    const json::Value answer = run(R"({"command": "map_rows", "filter": {}})");
    // The stations arrive written; their text is the value form of their tree.
    ASSERT_TRUE(answer.find("stations")->is_written());
    // Reads the written text back into an ordinary tree, so that its parts can be looked up below.
    const json::Value map = json::normalized(answer);
    EXPECT_EQ(json::to_text(answer), json::to_text(map));
    // Four contacts are selected, the one without a grid included; it is also the one that is
    // unlocated.
    EXPECT_EQ(map.find("total")->as_i64(), 4);
    EXPECT_EQ(map.find("unlocated")->as_i64(), 1);
    const json::Array& stations = map.find("stations")->as_array();
    const std::shared_ptr<const LogCache> cache = desktop_->log(*store_);
    for (const json::Value& station : stations) {
        const json::Value& row = *station.find("row");
        // The row inside each station must be the view of the facade's own log value, looked up by
        // the row's id, and must have the same value form.
        const model::QsoView* view = cache->find(base::Uuid::parse(row.find("id")->as_string()));
        ASSERT_NE(view, nullptr);
        EXPECT_TRUE(row == json::to_value(*view));
        EXPECT_EQ(json::to_text(station), json::to_text(json::normalized(station)));
    }
    ASSERT_EQ(stations.size(), 2u);
    EXPECT_EQ(stations[0].find("grid")->as_string(), "JO91ab");
    EXPECT_EQ(stations[0].find("count")->as_u64(), 2u);
    // The channels are gathered over the station's contacts: the first has the LoTW field and the
    // second the card.
    EXPECT_EQ(json::to_text(*stations[0].find("channels")), R"(["card","lotw"])");
    EXPECT_EQ(json::read_content<model::QsoView>(*stations[0].find("row")).qso()->band, "40m");  // the latest
    EXPECT_EQ(stations[1].find("grid")->as_string(), "KO02");
    // The menus count contacts and not stations, with the unlocated one among them: three on 20m
    // and one on 40m.
    EXPECT_EQ(counts(*map.find("bands")), "40m=1 20m=3");

    json::Value narrowed = run(R"({"command": "map_rows", "filter": {"modes": ["cw"]}})");
    // The two CW contacts. The mode menu is counted without the mode choice, so the two SSB
    // contacts are still in it.
    EXPECT_EQ(narrowed.find("total")->as_i64(), 2);
    EXPECT_EQ(counts(*narrowed.find("modes")), "CW=2 SSB=2");  // equal counts by name
}

// Follows the text of a map row through a correction: it must be built once for each log value and
// must not outlive the content it was made from.
TEST_F(LogView, MapRowsShowACorrection) {
    const base::Uuid id = add(contact("SP5ABC", "2024-05-01T10:00:00Z", "20m", "SSB", {}, "JO91"));
    (void)add(contact("DL1XYZ", "2024-05-02T10:00:00Z", "20m", "SSB", {}, "JO62"));
    constexpr std::string_view MAP = R"({"command": "map_rows", "filter": {}})";
    const auto first_comment = [&] {
        const json::Value map = json::normalized(run(MAP));
        const json::Value& row = *map.find("stations")->as_array().at(1).find("row");
        // The stations are ordered by call, DL1XYZ before SP5ABC, so index 1 is the corrected
        // contact. The check guards that assumption.
        EXPECT_EQ(row.find("id")->as_string(), id.to_string());
        return json::read_content<model::QsoView>(row).qso()->comment;
    };
    // The counters are shared by all tests in the process, so only the difference from this
    // starting value is compared.
    const std::uint64_t texts = compute_counts().row_texts.load();
    const std::string before = first_comment();
    (void)run(MAP);
    // Two answers from one log value, built only once.
    EXPECT_EQ(compute_counts().row_texts.load() - texts, 1u);

    model::Qso q = *store_->view(id).qso();
    q.comment = "poprawiony";
    store_->change_contacts_with({{id, heads(id), Change::put(q)}}, store::quiet);
    EXPECT_EQ(first_comment(), "poprawiony");
    EXPECT_NE(before, "poprawiony");
    // The correction gives a new log value and with it exactly one more build.
    EXPECT_EQ(compute_counts().row_texts.load() - texts, 2u);
}

// Each step gives the facade a cache value that patches the stations of the
// last one; a facade opened afresh sorts them all. The two answer alike.
TEST_F(LogView, MapRowsOfAPatchedValueEqualThoseSortedAfresh) {
    // Steps and helpers address the contacts by index in this list: 0 to 2 are one call in two
    // grids, 3 to 6 are calls that resemble each other, and 8 has no grid. New contacts are pushed
    // behind them, so the first one added gets index 16.
    std::vector<base::Uuid> ids =
        add({contact("SP5ABC", "2024-05-01T10:00:00Z", "20m", "SSB", {{"QSL_RCVD", "Y"}}, "JO91ab"),
             contact("SP5ABC", "2024-05-02T10:00:00Z", "40m", "CW", {}, "JO91AB"),
             contact("SP5ABC", "2024-05-02T11:00:00Z", "20m", "CW", {}, "KO02"),
             contact("DL1XYZ", "2024-05-03T10:00:00Z", "20m", "FT8", {{"EQSL_QSL_RCVD", "y"}}, "JO62"),
             contact("DL1XYZ/P", "2024-05-04T10:00:00Z", "20m", "FT8", {}, "JO62"),
             contact("DL1XY", "2024-05-05T10:00:00Z", "20m", "FT8", {}, "JO62"),
             contact("EA8/DL1XYZ", "2024-05-06T10:00:00Z", "20m", "FT8", {}, "IL18"),
             contact("K1ABC", "2024-05-07T10:00:00Z", "20m", "SSB", {}, "FN31"),
             contact("K1ABC", "2024-05-08T10:00:00Z", "20m", "SSB", {}, ""),
             contact("G4XYZ", "2024-05-09T10:00:00Z", "20m", "SSB", {{"LOTW_QSL_RCVD", "V"}}, "IO91"),
             contact("F5ABC", "2024-05-10T10:00:00Z", "20m", "SSB", {}, "JN18"),
             contact("OK1ABC", "2024-05-11T10:00:00Z", "20m", "SSB", {}, "JO70"),
             contact("I2ABC", "2024-05-12T10:00:00Z", "20m", "SSB", {}, "JN45"),
             contact("PA3ABC", "2024-05-13T10:00:00Z", "20m", "SSB", {}, "JO22"),
             contact("JA1ABC", "2024-05-14T10:00:00Z", "20m", "SSB", {}, "PM95"),
             contact("SP9XYZ", "2024-05-15T10:00:00Z", "20m", "SSB", {}, "KN09")});
    // Changes one contact on top of its current heads. The index must belong to a contact that is
    // neither deleted nor in conflict at that moment.
    const auto edit = [&](std::size_t n, const std::function<void(model::Qso&)>& change) {
        model::Qso q = *store_->view(ids[n]).qso();
        change(q);
        store_->change_contacts_with({{ids[n], heads(ids[n]), Change::put(std::move(q))}}, store::quiet);
    };
    struct Step {
        std::string name;
        std::function<void()> apply;
    };
    // The steps build on one another and cannot be reordered freely. The QRZ confirmation uses
    // `ids[16]`, which exists only after the step that adds a later contact of DL1XYZ, and indexes
    // 3 and 0 must not be edited once they are in the trash and in conflict.
    const std::vector<Step> steps = {
        {"a call moves its contact to the front", [&] { correct(ids[15], "AA1AA"); }},
        {"a call joins another station", [&] { correct(ids[10], "SP5ABC"); }},
        {"a grid joins the station's other grid", [&] { edit(2, [](model::Qso& q) { q.gridsquare = "jo91AB"; }); }},
        {"a grid is taken away", [&] { edit(4, [](model::Qso& q) { q.gridsquare.clear(); }); }},
        {"a grid is given", [&] { edit(8, [](model::Qso& q) { q.gridsquare = "FN31"; }); }},
        {"a card arrives", [&] { edit(1, [](model::Qso& q) { q.fields["LOTW_QSL_RCVD"] = "Y"; }); }},
        {"a later contact of a station", [&] { ids.push_back(add(contact("DL1XYZ", "2024-06-01T10:00:00Z", "40m", "CW", {}, "JO62"))); }},
        {"a new station between others", [&] { ids.push_back(add(contact("DL1XYA", "2024-06-02T10:00:00Z", "40m", "CW", {}, "JO62"))); }},
        {"a contact goes to the trash", [&] { trash(ids[3]); }},
        {"a contact falls into conflict", [&] { conflict(ids[0]); }},
        {"a contact joins an activity",
         [&] {
             edit(5, [](model::Qso& q) {
                 q.fields["APP_KELVORN_ACTIVITY_ID"] = "a1";
                 q.fields["APP_KELVORN_ACTIVITY_NAME"] = "Field day";
             });
         }},
        {"a later contact names the activity otherwise",
         [&] {
             // Same activity id, other name, on a contact of 12 May, while the earlier step named
             // it on one of 5 May. The menu must take the name from the later contact.
             edit(12, [](model::Qso& q) {
                 q.fields["APP_KELVORN_ACTIVITY_ID"] = "a1";
                 q.fields["APP_KELVORN_ACTIVITY_NAME"] = "Field day 2";
             });
         }},
        {"a submode and a band in upper case",
         [&] {
             // The lower-case mode and submode and the upper-case band fit the third filter below,
             // which writes them the other way round.
             edit(6, [](model::Qso& q) {
                 q.mode = "mfsk";
                 q.submode = "ft4";
                 q.band = "20M";
             });
         }},
        {"a QRZ confirmation", [&] { store_->confirm_contacts({{ids[16], qrz("Y")}}); }},
        {"a card on a station's latest contact", [&] { edit(2, [](model::Qso& q) { q.fields["EQSL_QSL_RCVD"] = "Y"; }); }},
    };
    // Each station's count and channels, as the store's contacts and marks give them.
    const auto stations_counted = [&] {
        // Counts from the store's views and marks alone and takes nothing from the facade, so a
        // mistake in the cached value cannot repeat itself in the expectation.
        const qrz::Marks marks = qrz::statuses_among(*store_, std::nullopt);
        std::map<std::pair<std::string, std::string>, std::pair<std::uint64_t, unsigned>> stations;
        for (const base::Uuid& id : ids) {
            const model::QsoView view = store_->view(id);
            const model::Qso* q = view.qso();
            // Leaves out what the map does not place: deleted and conflicting contacts and those
            // without a grid.
            if (view.deleted || view.conflict || !q || q->gridsquare.empty()) continue;
            const auto m = marks.find(id);
            const std::span<const std::string> sources = m == marks.end() ? std::span<const std::string>() : m->second;
            // The subscript creates a missing station with count 0 and no channels, and the
            // references then update it in place. The grid is brought to one case first, so that
            // spellings such as `jo91AB` and `JO91ab` share a key.
            auto& [count, channels] = stations[{q->call, model::grid_case(q->gridsquare)}];
            ++count;
            // Bit c stands for the channel at index c. A station confirmed through the channels 0
            // and 2 has the mask 101 in binary, and the names are later written in the order of
            // the list.
            for (std::size_t c = 0; c < rules::CHANNELS.size(); ++c)
                if (rules::confirms(rules::CHANNELS[c], *q, sources)) channels |= 1u << c;
        }
        std::string out;
        for (const auto& [key, value] : stations) {
            out += key.first + "@" + key.second + "=" + std::to_string(value.first);
            for (std::size_t c = 0; c < rules::CHANNELS.size(); ++c)
                if (value.second >> c & 1u) out += "," + std::string(rules::CHANNEL_NAMES[c]);
            out += " ";
        }
        return out;
    };
    // Writes the answered stations in the form `stations_counted` uses. Comparing the two texts
    // therefore checks the order of stations and channels too, and the case in which a grid is
    // written.
    const auto stations_answered = [](const std::string& answer) {
        const json::Value map = json::parse(answer);
        std::string out;
        for (const json::Value& s : map.find("stations")->as_array()) {
            out += s.find("call")->as_string() + "@" + s.find("grid")->as_string() + "=" +
                   std::to_string(s.find("count")->as_u64());
            for (const json::Value& c : s.find("channels")->as_array()) out += "," + c.as_string();
            out += " ";
        }
        return out;
    };
    // Each filter, and its twin whose day every contact has: the twin selects
    // the same contacts by reading each one, the filter by the value's column.
    const std::vector<std::pair<std::string, std::string>> filters = {
        {R"({})", R"({"day": "2"})"},
        {R"({"modes": ["cw"]})", R"({"modes": ["cw"], "day": "2"})"},
        {R"({"modes": ["MFSK \u00b7 FT4"], "bands": ["20m"]})", R"({"modes": ["MFSK \u00b7 FT4"], "bands": ["20m"], "day": "2"})"},
        {R"({"activities": ["a1"]})", R"({"activities": ["a1"], "day": "2"})"},
    };
    const auto map_of = [](const std::string& filter) {
        return R"({"command": "map_rows", "filter": )" + filter + "}";
    };
    constexpr std::string_view MAP = R"({"command": "map_rows", "filter": {}})";
    (void)run(MAP);
    for (const Step& step : steps) {
        step.apply();
        // Taken after the change and before the first answer, so the difference below covers this
        // step's answers alone.
        const std::uint64_t built = compute_counts().map_stations.load();
        std::vector<std::string> answers;
        for (const auto& [filter, twin] : filters) answers.push_back(json::to_text(run(map_of(filter))));
        // Four filters share one build, as the stations belong to the log value and not to the
        // filter. This is checked before the fresh facade runs, since its own build raises the
        // same counter.
        EXPECT_EQ(compute_counts().map_stations.load() - built, 1u) << step.name;
        EXPECT_EQ(stations_answered(answers[0]), stations_counted()) << step.name;
        // Opened anew in each step, because a facade kept from the step before would itself hold a
        // value to patch.
        const std::shared_ptr<Desktop> fresh = Desktop::with_seams(profile(), secure_, Seams{nullptr, {}, wall_});
        for (std::size_t i = 0; i < filters.size(); ++i) {
            const auto& [filter, twin] = filters[i];
            // Whole texts are compared, so menus, totals and rows must agree as well, not only the
            // stations.
            EXPECT_EQ(answers[i], json::to_text(fresh->execute(Request::from_value(json::parse(map_of(filter))))))
                << step.name << ", " << filter;
            EXPECT_EQ(answers[i], json::to_text(run(map_of(twin)))) << step.name << ", " << twin;
        }
    }
    // The activity's menu shows the later name.
    const json::Value activities = *json::normalized(run(MAP)).find("activities");
    // The twelfth step gave this name; the earlier one must be gone from the label.
    EXPECT_NE(json::to_text(activities).find(R"("label":"Field day 2")"), std::string::npos) << json::to_text(activities);
    const json::Value map = json::normalized(run(MAP));
    std::vector<std::string> stations;
    for (const json::Value& s : map.find("stations")->as_array())
        stations.push_back(s.find("call")->as_string() + " " + s.find("grid")->as_string() + " " +
                           std::to_string(s.find("count")->as_u64()));
    // The end state of the steps. SP5ABC in JO91ab has contacts 1 and 2, with 0 in conflict; its
    // JN18 station is the former F5ABC; DL1XYZ has only the contact added in June, with 3 in the
    // trash; K1ABC has 2 since contact 8 got its grid.
    EXPECT_EQ(stations, (std::vector<std::string>{"AA1AA KN09 1", "DL1XY JO62 1", "DL1XYA JO62 1", "DL1XYZ JO62 1",
                                                  "EA8/DL1XYZ IL18 1", "G4XYZ IO91 1", "I2ABC JN45 1",
                                                  "JA1ABC PM95 1", "K1ABC FN31 2", "OK1ABC JO70 1", "PA3ABC JO22 1",
                                                  "SP5ABC JN18 1", "SP5ABC JO91ab 2"}));
    // A comment keeps every station where it was: the next value shares the
    // layout, and a new grid does not.
    const auto layout = map_stations(*desktop_->log(*store_))->layout;
    edit(9, [](model::Qso& q) { q.comment = "tnx"; });
    // The pointer held in `layout` keeps the old object alive, so an equal address means it is
    // really shared.
    EXPECT_EQ(map_stations(*desktop_->log(*store_))->layout, layout);
    edit(9, [](model::Qso& q) { q.gridsquare = "IO92"; });
    EXPECT_NE(map_stations(*desktop_->log(*store_))->layout, layout);
    EXPECT_EQ(stations_answered(json::to_text(run(MAP))), stations_counted());
}

// The totals of each cache value, the first built whole and each later one
// patched from the last, equal a count over the store's contacts.
TEST_F(LogView, LogStatsOfEachValueCountTheStoresContacts) {
    // The starts lie on both sides of midnight: A1 ends the day before in the last second, A2
    // begins the day exactly, and A6 has a fraction in its last second. Four of the six contacts
    // are of today.
    std::vector<base::Uuid> ids = add({contact("A1", "2024-05-16T23:59:59Z", "20M", "usb"),
                                       contact("A2", "2024-05-17T00:00:00Z", "20m", "USB"),
                                       contact("A3", "2024-05-17T01:00:00Z", "6m", "CW", {{"DXCC", "291"}}),
                                       contact("A4", "2024-05-17T02:00:00Z", "40m", "cw"),
                                       contact("A5", "2024-05-18T00:00:00Z", "40m", "FT8"),
                                       contact("A6", "2024-05-17T23:59:59.5Z", "2m", "FM")});
    const auto edit = [&](std::size_t n, const std::function<void(model::Qso&)>& change) {
        model::Qso q = *store_->view(ids[n]).qso();
        change(q);
        store_->change_contacts_with({{ids[n], heads(ids[n]), Change::put(std::move(q))}}, store::quiet);
    };
    // The straightforward count: each current contact of the store, its band in
    // lower case and its mode in upper case, today by the start's day.
    const auto counted = [&] {
        // For each key the first number is the total and the second the part of today.
        std::map<std::string, std::pair<std::uint64_t, std::uint64_t>> bands, modes;
        std::uint64_t total = 0, today = 0;
        for (const base::Uuid& id : ids) {
            const model::QsoView view = store_->view(id);
            const model::Qso* q = view.qso();
            // Deleted and conflicting views have no current contact and count nowhere.
            if (!q) continue;
            // The date is that of the fixture's standing clock; moving the clock would mean
            // changing it here too.
            const bool is_today = q->start_utc.starts_with("2024-05-17");
            ++total;
            today += is_today;
            // One contact adds to two maps, its band in lower case and its mode in upper case, so
            // `20M` and `usb` fall together with `20m` and `USB`.
            for (auto [map, key] : {std::pair{&bands, unicode::to_lower(q->band)}, std::pair{&modes, unicode::to_upper(q->mode)}}) {
                ++(*map)[key].first;
                (*map)[key].second += is_today;
            }
        }
        const auto list = [](const auto& map, std::string_view name) {
            json::Value out = json::Value::array();
            for (const auto& [key, counts] : map) {
                // A contact without a band or mode stays in the grand totals but gets no row. The
                // map's order makes the rows come out sorted by name as text.
                if (key.empty()) continue;
                json::Value row = json::Value::object();
                row.set(std::string(name), key);
                row.set("today", counts.second);
                row.set("total", counts.first);
                out.push(std::move(row));
            }
            return out;
        };
        json::Value answer = json::Value::object();
        answer.set("bands", list(bands, "band"));
        answer.set("modes", list(modes, "mode"));
        answer.set("today", today);
        answer.set("total", total);
        return json::to_text(answer);
    };
    struct Step {
        std::string name;
        std::function<void()> apply;
    };
    // Starting from 6 contacts with 4 of today, the moves take today to 5 and back to 4. The trash
    // takes A1, leaving 5 and 4, the conflict takes A6, leaving 4 and 3, and the new contact
    // brings 5 and 4. Contacts 0 and 5 are removed late because they cannot be edited afterwards.
    const std::vector<Step> steps = {
        {"nothing yet", [] {}},
        {"a band in another case", [&] { edit(3, [](model::Qso& q) { q.band = "40M"; }); }},
        {"a contact moves to today", [&] { edit(4, [](model::Qso& q) { q.start_utc = "2024-05-17T12:00:00Z"; }); }},
        {"a contact moves away from today", [&] { edit(1, [](model::Qso& q) { q.start_utc = "2024-05-16T00:00:00Z"; }); }},
        {"a mode not met before", [&] { edit(2, [](model::Qso& q) { q.mode = "rtty"; }); }},
        {"a contact goes to the trash", [&] { trash(ids[0]); }},
        {"a contact falls into conflict", [&] { conflict(ids[5]); }},
        {"a new contact of today", [&] { ids.push_back(add(contact("A7", "2024-05-17T11:00:00Z", "10m", "Ssb"))); }},
    };
    constexpr std::string_view STATS = R"({"command": "log_stats"})";
    // The first step changes nothing, so its answer comes from a value built whole; the later ones
    // have a previous value to patch.
    for (const Step& step : steps) {
        step.apply();
        EXPECT_EQ(json::to_text(run(STATS)), counted()) << step.name;
        // A facade without a previous value must reach the same numbers, which tells a wrong patch
        // from a wrong count.
        const std::shared_ptr<Desktop> fresh = Desktop::with_seams(profile(), secure_, Seams{nullptr, {}, wall_});
        EXPECT_EQ(json::to_text(fresh->execute(Request::from_value(json::parse(STATS)))), counted()) << step.name;
    }
}

// The history's country table of each cache value, patched after each write,
// equals a count over the store's contacts of the entity.
TEST_F(LogView, HistorysCountryTableCountsTheEntitysContacts) {
    // Entity 230 is reached in two ways: by the call, as with DL1ABC, and by the field, as with
    // K1ABC. DL3ABC has a German call but names 291 in its field and must stay out, so the field
    // goes before the call.
    std::vector<base::Uuid> ids = add({contact("DL1ABC", "2024-05-01T10:00:00Z", "20m", "SSB"),
                                       contact("DL2ABC", "2024-05-02T10:00:00Z", "20M", "USB", {{"QSL_RCVD", "y"}}),
                                       contact("K1ABC", "2024-05-03T10:00:00Z", "20m", "SSB", {{"DXCC", "230"}}),
                                       contact("DL3ABC", "2024-05-04T10:00:00Z", "40m", "FT8", {{"DXCC", "291"}}),
                                       contact("DL4ABC", "2024-05-05T10:00:00Z", "40m", "CW", {{"LOTW_QSL_RCVD", "V"}}),
                                       contact("DL5ABC", "2024-05-06T10:00:00Z", "2m", "FM")});
    const auto edit = [&](std::size_t n, const std::function<void(model::Qso&)>& change) {
        model::Qso q = *store_->view(ids[n]).qso();
        change(q);
        store_->change_contacts_with({{ids[n], heads(ids[n]), Change::put(std::move(q))}}, store::quiet);
    };
    const auto counted = [&] {
        const qrz::Marks marks = qrz::statuses_among(*store_, std::nullopt);
        std::map<std::pair<std::string, std::string>, std::pair<std::uint64_t, std::uint64_t>> slots;
        for (const base::Uuid& id : ids) {
            const model::QsoView view = store_->view(id);
            const model::Qso* q = view.qso();
            // `history_entity` decides the membership, so this count checks the table's sums and
            // patches, not how an entity is found.
            if (!q || history_entity(*q) != "230") continue;
            const auto m = marks.find(id);
            const std::span<const std::string> sources = m == marks.end() ? std::span<const std::string>() : m->second;
            // A contact counts as confirmed once, however many channels confirm it.
            bool confirmed = false;
            for (const rules::Channel c : rules::CHANNELS) confirmed = confirmed || rules::confirms(c, *q, sources);
            // Slots join what belongs together: DL1ABC on `20m` in SSB, DL2ABC on `20M` in USB and
            // K1ABC make three contacts in the first 20 m slot.
            auto& slot = slots[{unicode::to_lower(q->band), std::string(bands::slot_group(q->mode))}];
            ++slot.first;
            slot.second += confirmed;
        }
        std::string out;
        for (const auto& [key, n] : slots)
            out += key.first + "/" + key.second + "=" + std::to_string(n.first) + "," + std::to_string(n.second) + " ";
        return out;
    };
    // Asks for a call of the entity that is not in the log, so the country table has to come from
    // other stations' contacts.
    const auto country = [&] {
        const json::Value h = run(R"({"command": "contact_history", "call": "DL9XYZ", "band": "20m", "mode": "SSB"})");
        std::string out;
        for (const json::Value& c : h.find("country")->as_array())
            out += c.find("band")->as_string() + "/" + c.find("group")->as_string() + "=" +
                   std::to_string(c.find("count")->as_u64()) + "," + std::to_string(c.find("confirmed")->as_u64()) + " ";
        return out;
    };
    struct Step {
        std::string name;
        std::function<void()> apply;
    };
    // The changes touch each part of a slot: its confirmed number, its key, and its membership by
    // entity, deletion or a new contact. The K1ABC step moves a contact out of the entity by its
    // field alone, with the call unchanged.
    const std::vector<Step> steps = {
        {"nothing yet", [] {}},
        {"a card arrives", [&] { edit(0, [](model::Qso& q) { q.fields["EQSL_QSL_RCVD"] = "Y"; }); }},
        {"a QRZ confirmation", [&] { store_->confirm_contacts({{ids[5], qrz("Y")}}); }},
        {"a band and mode change", [&] { edit(4, [](model::Qso& q) { q.band = "2M"; q.mode = "fm"; }); }},
        {"a contact leaves the entity", [&] { edit(2, [](model::Qso& q) { q.fields["DXCC"] = "291"; }); }},
        {"a contact goes to the trash", [&] { trash(ids[1]); }},
        {"a new contact", [&] { ids.push_back(add(contact("DL6ABC", "2024-05-07T10:00:00Z", "6m", "RTTY", {{"QSL_RCVD", "V"}}))); }},
    };
    for (const Step& step : steps) {
        step.apply();
        EXPECT_EQ(country(), counted()) << step.name;
    }
    // Guards against two empty texts having been compared all along.
    EXPECT_FALSE(counted().empty());
}

TEST_F(LogView, MarksOfTheCacheEqualThoseOfTheStore) {
    // The calls name what happens to each contact; only the first keeps a mark that applies, and
    // the last gets no confirmation.
    const std::vector<base::Uuid> ids =
        add({contact("APPLIES"), contact("EDITED"), contact("WITHDRAWN"), contact("SMALL"), contact("TRASHED"),
             contact("SPLIT"), contact("NONE")});
    std::vector<std::pair<base::Uuid, model::Confirmation>> confirmations;
    // Six of the seven are confirmed, the one at index 3 with a small "y", which does not count as
    // received.
    for (int i = 0; i < 6; ++i) confirmations.emplace_back(ids[i], qrz(i == 3 ? "y" : "Y"));
    store_->confirm_contacts(confirmations);
    // The edit comes after the confirmation on purpose; the other way round the confirmation would
    // be for the new call and would fit.
    correct(ids[1], "EDITED2");  // the winner no longer fits the contact
    store_->confirm_contacts({{ids[2], qrz("")}});
    trash(ids[4]);
    conflict(ids[5]);

    const auto log = desktop_->log(*store_);
    const qrz::Marks cached = cached_marks(*desktop_, *log, *store_)->by_id;
    // One mark remains: the others were edited away, withdrawn, written small, deleted, in
    // conflict or never confirmed.
    EXPECT_EQ(cached, (qrz::Marks{{ids[0], {"QRZ"}}}));
    EXPECT_EQ(qrz::statuses_among(*store_, std::nullopt), cached);
    // A limited set of ids may be read another way than the whole log; with all seven named the
    // result must be the same.
    const std::set<base::Uuid> few(ids.begin(), ids.end());
    EXPECT_EQ(qrz::statuses_among(*store_, few), cached);
    // Contacts without a mark and unknown ids are left out of the result and do not appear with an
    // empty list.
    EXPECT_EQ(qrz::statuses_among(*store_, std::set<base::Uuid>{ids[1], base::Uuid::v4()}), qrz::Marks{});

    json::Value rows = run(R"({"command": "rows", "page": "active", "sort": "time", "limit": 10})");
    EXPECT_EQ(json::to_text(*rows.find("confirmations")), R"({")" + ids[0].to_string() + R"(":["QRZ"]})");
}

// The "QRZ" marks of a new cache value, built from the last value's marks and
// the views changed since, equal the store form's and point at the right
// positions after each kind of change.
TEST_F(LogView, QrzMarksOfANewValueFollowTheChangedViews) {
    const std::vector<base::Uuid> ids =
        add({contact("SP1AA"), contact("SP2BB"), contact("SP3CC"), contact("SP4DD"), contact("SP5EE")});
    // Enough other contacts that a few changed ones are patched in, not built whole.
    for (int n = 0; n < 20; ++n) (void)add(contact("SP7A" + std::to_string(n)));
    store_->confirm_contacts({{ids[0], qrz("Y")}, {ids[1], qrz("Y")}, {ids[2], qrz("Y")}});
    // Checks both halves of the marks: `by_id` against the store, and `at`, which runs parallel to
    // the views of the same log value.
    const auto check = [&](const char* step) {
        SCOPED_TRACE(step);
        const auto log = desktop_->log(*store_);
        const std::shared_ptr<const CachedMarks> marks = cached_marks(*log);
        EXPECT_EQ(marks->by_id, qrz::statuses_among(*store_, std::nullopt));
        // Sizes first, because the loop reads `at` by the positions of the views. Failing here
        // leaves only this lambda.
        ASSERT_EQ(marks->at.size(), log->views->size());
        for (std::size_t at = 0; at < log->views->size(); ++at) {
            const auto it = marks->by_id.find((*log->views)[at]->id);
            // Compares addresses: each entry must point into the map of these same marks or be
            // null. A pointer left over from the previous value's map would fail even if its text
            // were equal.
            EXPECT_EQ(marks->at[at], it == marks->by_id.end() ? nullptr : &it->second) << at;
        }
    };
    check("first value");
    // Comments leave every mark where it was: the marks before serve as they stand.
    const auto comment = [&](const base::Uuid& id, std::string text) {
        model::Qso q = *store_->view(id).qso();
        q.comment = std::move(text);
        store_->change_contacts_with({{id, heads(id), Change::put(std::move(q))}}, store::quiet);
    };
    // Held to the end of the test, so that the comparisons of addresses below cannot be misled by
    // reused memory.
    const std::shared_ptr<const CachedMarks> before = cached_marks(*desktop_->log(*store_));
    comment(ids[0], "tnx");
    check("a comment on a confirmed contact");
    EXPECT_EQ(cached_marks(*desktop_->log(*store_)), before);
    // The same for a contact that has no mark.
    comment(ids[4], "tnx");
    check("a comment on another contact");
    EXPECT_EQ(cached_marks(*desktop_->log(*store_)), before);
    // Patched from those marks.
    store_->confirm_contacts({{ids[3], qrz("Y")}});
    check("a new confirmation");
    EXPECT_NE(cached_marks(*desktop_->log(*store_)), before);
    // From here on marks disappear by way of the contact: through an edit, then through the trash.
    // The last step takes one away by the confirmation itself.
    correct(ids[1], "SP2BX");
    check("an edit the confirmation no longer fits");
    trash(ids[2]);
    check("a contact in the trash");
    (void)add(contact("SP6FF"));
    check("a new contact");
    // No content in the confirmation, so contact 0 loses its mark though the contact itself was
    // only commented on.
    store_->confirm_contacts({{ids[0], qrz("")}});
    check("a withdrawn confirmation");
}

// "Plik" follows the current proofs of a cryptographic match: in the rows, the
// map's qsl_file channel, the statistics' file count and the history's
// confirmed count; once per contact, after "QRZ"; recomputed only when what it
// follows changed, and equal to the store form.
TEST_F(LogView, FileMarksFollowTheCurrentProofs) {
    // The first contact gets both kinds of mark, the second later only a proof, and the third
    // none. The grid puts the first on the map.
    const std::vector<base::Uuid> ids = add({contact("SP5ABC", "2024-05-01T10:00:00Z", "20m", "SSB", {}, "JO91ab"),
                                             contact("OK1AA"), contact("G3BB")});
    store_->confirm_contacts({{ids[0], qrz("Y")}});
    const collection_support::PeerStation peer = collection_support::peer_station();
    (void)collection_support::proven(*store_, ids[0], peer);
    // Returns only the marks part of the rows answer, as text.
    const auto file_marks = [&] {
        json::Value rows = run(R"({"command": "rows", "page": "active", "sort": "time", "limit": 10})");
        return json::to_text(*rows.find("confirmations"));
    };
    // Writes expected marks in the JSON shape of the answer, with ids as keys and lists of names,
    // so both can be compared as text.
    const auto text_of = [](const qrz::Marks& marks) {
        json::Value o = json::Value::object();
        for (const auto& [id, list] : marks) {
            json::Value a = json::Value::array();
            for (const std::string& m : list) a.push(m);
            o.set(id.to_string(), std::move(a));
        }
        return json::to_text(o);
    };
    const std::string both = text_of({{ids[0], {"QRZ", "Plik"}}});
    EXPECT_EQ(file_marks(), both);

    const json::Value map = json::normalized(run(R"({"command": "map_rows", "filter": {}})"));
    // One contact shows in four answers; this is the map, where the proof has a channel of its own
    // beside `qrz`.
    EXPECT_EQ(json::to_text(*map.find("stations")->as_array()[0].find("channels")), R"(["qrz","qsl_file"])");
    const json::Value stats = run(R"({"command": "statistics", "filter": {}})");
    EXPECT_EQ(stats.find("confirmations")->find("file")->as_u64(), 1u);
    const json::Value history = run(R"({"command": "contact_history", "call": "SP5ABC", "band": "20m", "mode": "SSB"})");
    // Two proofs of confirmation, QRZ and file, still make one confirmed contact in the slot.
    EXPECT_EQ(history.find("slots")->as_array()[0].find("confirmed")->as_u64(), 1u);
    EXPECT_EQ(json::to_text(history.find("channels")->as_array().back()), R"(["qrz","qsl_file"])");

    // An unchanged second call lists no proofs again.
    const std::uint64_t listed = compute_counts().file_marks.load();
    EXPECT_EQ(file_marks(), both);
    // The unchanged counter shows that the second answer took the list of proofs from the first.
    EXPECT_EQ(compute_counts().file_marks.load(), listed);

    // A second proof of the same contact: the mark once.
    {
        // Goes through the exchange by hand: a claim is issued here, the peer's mirrored claim is
        // imported, and the import's digest is what the confirmation names.
        const claim::LocalClaim again = claim::issue(*store_, ids[0], {});
        const std::string digest =
            claim::import(*store_, collection_support::mirrored(again.envelope.claim.body, peer));
        (void)claim::confirm(*store_, again.envelope.claim.body.claim_id, digest, {});
    }
    EXPECT_EQ(file_marks(), both);
    // The proofs did change, so they are listed once more, although the answer stays the same.
    EXPECT_EQ(compute_counts().file_marks.load(), listed + 1);

    // A new proof shows at once, though no view changed.
    (void)collection_support::proven(*store_, ids[1], peer);
    // Contact 1 has a proof and no QRZ confirmation, so its list holds the file mark alone.
    const std::string three = text_of({{ids[0], {"QRZ", "Plik"}}, {ids[1], {"Plik"}}});
    EXPECT_EQ(file_marks(), three);
    const auto log = desktop_->log(*store_);
    EXPECT_EQ(qrz::statuses_among(*store_, std::nullopt), cached_marks(*desktop_, *log, *store_)->by_id);
    // A limited set gives the marks of the ids asked for: contact 0 is marked but not asked for,
    // and contact 2 is asked for but not marked.
    EXPECT_EQ(qrz::statuses_among(*store_, std::set<base::Uuid>{ids[1], ids[2]}),
              (qrz::Marks{{ids[1], {"Plik"}}}));

    // An edit takes the mark away; editing back brings it again.
    correct(ids[1], "OK1AB");
    // The proof is still stored but belongs to the former content, so it stops counting until that
    // content returns.
    EXPECT_EQ(file_marks(), both);
    correct(ids[1], "OK1AA");
    EXPECT_EQ(file_marks(), three);

    // A damaged proof row fails the answer with the reader's error.
    sqlite::Statement st = conn().prepare("INSERT INTO proofs(id, json) VALUES ('p', '{}')");
    st.run();
    // The row `{}` is complete JSON without the needed `body`. The error must reach the caller,
    // not end as an answer with fewer marks.
    EXPECT_EQ(failure(R"({"command": "rows", "page": "active", "sort": "time", "limit": 10})"),
              "missing field `body` at line 1 column 2");
    EXPECT_THROW(qrz::statuses_among(*store_, std::nullopt), Error);
}

TEST_F(LogView, ContactHistory) {
    // The preset serves as the active activity, and its id goes into the activity field of two
    // contacts below.
    const base::Uuid active = preset("Field day");
    store_->activate_preset(active);
    const std::string act = active.to_string();
    // Six contacts belong to the asked call: four with the bare call, one with `/P` and one with
    // the prefix `EA8/`. SP5ABD differs in its last letter and counts only for the country. The
    // last three test how the entity field is read.
    const std::vector<base::Uuid> ids = add({
        contact("SP5ABC", "2024-05-10T10:00:00Z", "20m", "USB", {{"DXCC", "0269"}}),
        contact("SP5ABC/P", "2024-05-12T10:00:00Z", "20m", "SSB", {{"DXCC", "269"}}),
        contact("EA8/SP5ABC", "2024-05-11T10:00:00Z", "40m", "CW"),
        contact("SP5ABD", "2024-05-13T10:00:00Z", "20m", "SSB"),
        contact("SP5ABC", "2024-05-17T08:00:00Z", "20m", "SSB", {{"APP_KELVORN_ACTIVITY_ID", act}}),
        contact("SP5ABC", "2024-05-17T00:00:00Z", "20m", "SSB"),
        contact("SP5ABC", "2024-05-16T23:59:00Z", "20m", "SSB", {{"APP_KELVORN_ACTIVITY_ID", act}}),
        contact("SP9XYZ", "2024-05-01T10:00:00Z", "20m", "CW", {{"DXCC", "+269"}}),
        contact("SP9XYZ", "2024-05-01T11:00:00Z", "20M", "CW", {{"DXCC", "000"}}),
        contact("W1AW", "2024-05-01T11:00:00Z", "20m", "CW", {{"DXCC", "291"}}),
    });
    store_->confirm_contacts({{ids[0], qrz("Y")}});

    // Blanks and lower case in the call and the upper-case band must not matter.
    json::Value h = run(R"({"command": "contact_history", "call": "  sp5abc ", "band": "20M", "mode": "SSB"})");
    EXPECT_EQ(h.find("count")->as_u64(), 6u);
    std::vector<std::string> order;
    for (const json::Value& c : h.find("contacts")->as_array()) order.push_back(c.find("start_utc")->as_string());
    // Newest first, with variants of the call sorted in by their time like the others.
    EXPECT_EQ(order, (std::vector<std::string>{"2024-05-17T08:00:00Z", "2024-05-17T00:00:00Z",
                                               "2024-05-16T23:59:00Z", "2024-05-12T10:00:00Z",
                                               "2024-05-11T10:00:00Z", "2024-05-10T10:00:00Z"}));
    EXPECT_EQ(h.find("last")->find("start_utc")->as_string(), "2024-05-17T08:00:00Z");
    // The bare call only, USB counting for SSB; today within the active activity.
    EXPECT_EQ(h.find("b4")->as_u64(), 4u);
    // Only the contact of 08:00 counts: the one at midnight is of today but in no activity, and
    // the one at 23:59 is in the activity but of the day before.
    EXPECT_EQ(h.find("today")->as_u64(), 1u);
    EXPECT_EQ(h.find("group")->as_string(), "PHONE");
    // The last list belongs to the last and oldest contact, the one confirmed above.
    EXPECT_EQ(json::to_text(h.find("channels")->as_array().back()), R"(["qrz"])");
    EXPECT_EQ(h.find("dxcc")->as_string(), "269");
    ASSERT_TRUE(h.find("place")->is_object());
    // Poland in the country table: 52.28 N, 18.67 E (written there as west
    // positive, -18.67), in degrees.
    EXPECT_EQ(h.find("place")->find("latitude")->as_f64(), 52.28);
    EXPECT_EQ(h.find("place")->find("longitude")->as_f64(), 18.67);
    // Entity 269 by its call, by "0269" and by "+269"; "000" is none.
    std::string country;
    for (const json::Value& c : h.find("country")->as_array())
        country += c.find("band")->as_string() + "/" + c.find("group")->as_string() + "=" +
                   std::to_string(c.find("count")->as_u64()) + "," + std::to_string(c.find("confirmed")->as_u64()) + " ";
    // The six in PHONE are the five of SP5ABC and SP5ABC/P on 20m and SP5ABD. In CW only the first
    // SP9XYZ counts, since the field "000" of the second is no entity and the call is not used in
    // its place.
    EXPECT_EQ(country, "20m/CW=1,0 20m/PHONE=6,1 ");  // EA8/SP5ABC is placed in the Canaries
    const json::Array& slots = h.find("slots")->as_array();
    ASSERT_EQ(slots.size(), 2u);
    EXPECT_EQ(slots[0].find("band")->as_string(), "20m");
    // The slot takes the `/P` contact too, while `b4` counts the bare call only: five against
    // four.
    EXPECT_EQ(slots[0].find("ids")->as_array().size(), 5u);
    EXPECT_EQ(slots[0].find("confirmed")->as_u64(), 1u);
    EXPECT_EQ(slots[0].find("country")->as_u64(), 6u);
    // The 40m slot comes from EA8/SP5ABC, which has another entity, so the asked entity has
    // nothing there.
    EXPECT_EQ(slots[1].find("country")->as_u64(), 0u);

    // A blank band answers 0/0 with the lists filled.
    json::Value blank = run(R"({"command": "contact_history", "call": "SP5ABC", "mode": "SSB"})");
    // Without a band there is no slot to compare with, so both numbers are 0, yet the list of
    // contacts does not depend on it.
    EXPECT_EQ(blank.find("b4")->as_u64(), 0u);
    EXPECT_EQ(blank.find("today")->as_u64(), 0u);
    EXPECT_EQ(blank.find("count")->as_u64(), 6u);

    // A contest no program names: today's window and its own contest field.
    json::Value contest = run(R"({"command": "contact_history", "call": "SP5ABC", "band": "20m", "mode": "SSB",
                                  "contest": " sp-dx "})");
    EXPECT_EQ(contest.find("b4")->as_u64(), 0u);
    EXPECT_EQ(contest.find("today")->as_u64(), 0u);

    // Length after trimming and upper-casing; "ß" grows to "SS".
    EXPECT_EQ(run(R"({"command": "contact_history", "call": " )" + std::string(32, 'a') + R"( "})")
                  .find("count")
                  ->as_u64(),
              0u);
    // 32 letters are accepted above and 33 refused here. The second call has 31 letters and "ß",
    // 32 characters as typed, but 33 once upper-cased. The message is checked in both languages.
    for (const bool english : {false, true}) {
        i18n::set_english(english);
        const std::string refusal = english ? "invalid callsign" : "nieprawidłowy znak wywoławczy";
        EXPECT_EQ(failure(R"({"command": "contact_history", "call": ")" + std::string(33, 'A') + R"("})"), refusal);
        EXPECT_EQ(failure(R"({"command": "contact_history", "call": ")" + std::string(31, 'A') + R"(ß"})"), refusal);
    }
    // The language holds for the whole process, so it is put back for the tests that follow.
    i18n::set_english(false);

    // An empty call is not refused; what depends on a call is null or empty instead.
    json::Value nowhere = run(R"({"command": "contact_history", "call": "", "band": "20m", "mode": "CW"})");
    EXPECT_TRUE(nowhere.find("dxcc")->is_null());
    EXPECT_TRUE(nowhere.find("place")->is_null());
    EXPECT_TRUE(nowhere.find("country")->as_array().empty());
    EXPECT_TRUE(nowhere.find("last")->is_null());
}

TEST_F(LogView, ContestWindowCountsOnlyItsContest) {
    // Four contacts in one slot that differ in contest and time: one in the contest this morning,
    // one without a contest, one in the contest a day earlier, and one in it today but after the
    // clock's noon.
    add({contact("SP5ABC", "2024-05-17T08:00:00Z", "20m", "CW", {{"CONTEST_ID", "SP-DX"}}),
         contact("SP5ABC", "2024-05-17T09:00:00Z", "20m", "CW"),
         contact("SP5ABC", "2024-05-16T09:00:00Z", "20m", "CW", {{"CONTEST_ID", "sp-dx"}}),
         contact("SP5ABC", "2024-05-17T23:59:59Z", "20m", "CW", {{"CONTEST_ID", "sp-dx"}})});
    json::Value h = run(R"({"command": "contact_history", "call": "SP5ABC", "band": " 20m ", "mode": "CW",
                            "contest": "Sp-Dx"})");
    // Only the contact of 08:00 counts as worked before in this contest.
    EXPECT_EQ(h.find("b4")->as_u64(), 1u);
    EXPECT_EQ(h.find("today")->as_u64(), 0u);
}

TEST_F(LogView, ABadActiveActivityFailsTheHistory) {
    add(contact("SP5ABC"));
    // Written straight to the logbook's settings, past the code that activates a preset and would
    // store a well-formed activity.
    store::set_meta(conn(), "active_activity", json::Value("not an activity"));
    // Column 17 is the end of the stored text: 15 characters and two quotes.
    EXPECT_EQ(failure(R"({"command": "contact_history", "call": "SP5ABC"})"),
              R"(invalid type: string "not an activity", expected struct Activity at line 1 column 17)");
}

TEST_F(LogView, LogStatsStatisticsAndVocabulary) {
    const std::vector<base::Uuid> ids = add({contact("A1", "2024-05-16T23:59:59Z", "20M", "usb"),
                                             contact("A2", "2024-05-17T00:00:00Z", "20m", "USB"),
                                             contact("A3", "2024-05-17T01:00:00Z", "6m", "CW", {{"DXCC", "291"}}),
                                             contact("A4", "2024-05-17T02:00:00Z", "40m", "CW")});
    // A4 is deleted first, so neither 40m nor a second CW contact may show in the numbers below.
    trash(ids[3]);
    // Both spellings of 20m and of USB fall together. A1 is of the day before, so 20m has 2 in
    // total and 1 of today.
    EXPECT_EQ(json::to_text(run(R"({"command": "log_stats"})")),
              R"({"bands":[{"band":"20m","today":1,"total":2},{"band":"6m","today":1,"total":1}],"modes":[{"mode":"CW","today":1,"total":1},)"
              R"({"mode":"USB","today":1,"total":2}],"today":2,"total":3})");

    // The page equals the computation on the contacts the filter keeps.
    const json::Value page = run(R"({"command": "statistics", "filter": {"query": "a"}})");
    std::vector<statistics::Contact> contacts;
    std::vector<model::QsoView> views;
    // All views are collected before contacts are made from them, so the vector can no longer grow
    // and move a view already handed on.
    for (const base::Uuid& id : {ids[0], ids[1], ids[2]}) views.push_back(store_->view(id));
    for (const model::QsoView& v : views) contacts.push_back(statistics::Contact{*v.qso(), {}});
    // The date is the day of the standing clock, which the command takes as today.
    EXPECT_EQ(page, json::to_value(statistics::compute(contacts, "", {2024, 5, 17})));
    EXPECT_EQ(run(R"({"command": "statistics", "filter": {"query": "nothing"}})").find("qsos")->as_u64(), 0u);
    // A filter that keeps only some of them: the 6 m contact.
    EXPECT_EQ(run(R"({"command": "statistics", "filter": {"query": "a", "bands": ["6m"]}})"),
              json::to_value(statistics::compute(std::span(contacts).subspan(2, 1), "", {2024, 5, 17})));
    EXPECT_EQ(run(R"({"command": "statistics", "filter": {"bands": ["6m"]}})").find("qsos")->as_u64(), 1u);

    // Without any logbook.
    const auto bare = Desktop::with_secure_store(root_ / "nowhere", secure_);
    // The vocabulary is fixed lists, so it must answer even where the folder holds no logbook.
    const json::Value words = bare->execute(Request::from_value(json::parse(R"({"command": "vocabulary"})")));
    EXPECT_EQ(words.find("bands")->as_array().size(), 33u);
    EXPECT_EQ(words.find("modes")->as_array().size(), 32u);
    EXPECT_EQ(words.find("submodes")->as_object().size(), 6u);
    EXPECT_EQ(json::to_text(*words.find("lower_sideband_bands")), R"(["2190m","630m","560m","160m","80m","40m"])");
    EXPECT_EQ(json::to_text(*words.find("submodes")->find("SSB")), R"(["USB","LSB"])");
}

TEST_F(LogView, ResolveAndChosenIds) {
    const std::vector<base::Uuid> ids = add({contact("A1"), contact("A2"), contact("A3")});
    trash(ids[1]);
    // Names a deleted contact twice, a live one, and an id that does not exist.
    Selection named{std::vector<base::Uuid>{ids[1], ids[0], ids[1], base::Uuid::v4()}};
    const auto views = desktop_->resolve(*store_, named);
    std::set<base::Uuid> got;
    for (const auto& v : views) got.insert(v->id);
    // A deleted contact is found when it is named, and the unknown id is dropped without an error.
    // Collecting into a set leaves order and repetition unchecked.
    EXPECT_EQ(got, (std::set<base::Uuid>{ids[0], ids[1]}));
    // An empty filter chooses the live contacts only, unlike the list of ids above, which also
    // reached the deleted one.
    EXPECT_EQ(desktop_->chosen_ids(*store_, Selection{LogFilter{}}), (std::set<base::Uuid>{ids[0], ids[2]}));
    // No selection stays no selection, so a caller can tell it from one that matched nothing,
    // which gives an empty set.
    EXPECT_EQ(desktop_->chosen_ids(*store_, std::nullopt), std::nullopt);
    EXPECT_EQ(desktop_->chosen_ids(*store_, Selection{std::vector<base::Uuid>{base::Uuid::v4()}}),
              std::set<base::Uuid>{});
    // A list without ids is an error in itself, unlike a list whose ids are unknown.
    const Selection none{std::vector<base::Uuid>{}};
    for (const bool english : {false, true}) {
        i18n::set_english(english);
        try {
            (void)desktop_->resolve(*store_, none);
            ADD_FAILURE() << "an empty selection resolved";
        } catch (const Error& e) {
            EXPECT_EQ(e.full_message(), english ? "no contacts selected" : "nie zaznaczono łączności");
        }
    }
    i18n::set_english(false);
}

TEST_F(LogView, ACorrectionShowsAndRecomputesOnce) {
    const std::vector<base::Uuid> ids =
        add({contact("SP5ABC", "2024-05-01T10:00:00Z", "20m", "SSB", {{"DXCC", "269"}}),
             contact("DL1XYZ", "2024-05-02T10:00:00Z", "20m", "SSB", {{"DXCC", "230"}})});
    ComputeCounts& c = compute_counts();
    // Starting values of the shared counters; the checks use differences.
    const std::uint64_t firsts = c.firsts.load(), marks = c.marks.load();
    constexpr std::string_view ROWS = R"({"command": "rows", "page": "active", "sort": "time", "limit": 10})";
    json::Value before = run(ROWS);
    // Each contact is the first of its entity, so both bring something new.
    EXPECT_EQ(before.find("news")->as_object().size(), 2u);
    (void)run(ROWS);
    // The second answer reuses firsts and marks of the first, as no contact changed between them.
    EXPECT_EQ(c.firsts.load() - firsts, 1u);
    EXPECT_EQ(c.marks.load() - marks, 1u);

    model::Qso q = *store_->view(ids[1]).qso();
    // Moves the later contact into the entity of the earlier one, which then keeps the first to
    // itself.
    q.fields["DXCC"] = "269";
    store_->change_contacts_with({{ids[1], heads(ids[1]), Change::put(q)}}, store::quiet);
    json::Value after = run(ROWS);
    (void)run(ROWS);
    // One more computation for the changed log, shared again by two answers.
    EXPECT_EQ(c.firsts.load() - firsts, 2u);
    EXPECT_EQ(c.marks.load() - marks, 2u);
    EXPECT_EQ(after.find("news")->as_object().size(), 1u);  // the second contact no longer brings an entity
    EXPECT_EQ(json::to_text(*after.find("news")->find(ids[0].to_string())), R"(["DXCC"])");
}

}  // namespace
}  // namespace kelvorn::desktop::test
