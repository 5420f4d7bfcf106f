// The firsts of small logs, the key functions, and the once-per-value cells
// under concurrent callers.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <thread>
#include <vector>

#include "desktop/log/firsts.hpp"
#include "desktop/log/view_cells.hpp"
#include "json/json.hpp"
#include "view_support.hpp"

namespace kelvorn::desktop::test {
namespace {

using Kinds = std::vector<std::string>;

// The call stays K1ABC, so the contacts built here differ just in what the firsts look at. The
// square is a member of its own and is set apart from the field map.
model::Qso on(std::string start, std::string band, std::string mode, std::map<std::string, std::string> fields = {},
              std::string grid = {}) {
    model::Qso q = with(qso("K1ABC", std::move(start), std::move(band), std::move(mode)), std::move(fields));
    q.gridsquare = std::move(grid);
    return q;
}

// The table of `log` as (position in the log, kinds), positions from 1.
std::map<unsigned, Kinds> table_of(std::vector<model::QsoView> log) {
    // `log` is handed over without a move because the loop below still needs its ids to turn the
    // table's ids into positions.
    const auto cache = cache_of(log);
    std::map<unsigned, Kinds> out;
    for (const auto& [id, kinds] : firsts(*cache->views).table)
        for (unsigned n = 0; n < log.size(); ++n)
            if (log[n].id == id) out[n + 1] = kinds;
    return out;
}

// Each case is a log and its expected table, with kinds in the order the code lists them. A
// position absent from the expected table must have no entry, since the maps are compared whole.
TEST(Firsts, TablesOfSmallLogs) {
    const std::map<std::string, std::string> usa{{"DXCC", "291"}};
    struct Case {
        std::string name;
        std::vector<model::QsoView> log;
        std::map<unsigned, Kinds> table;
    };
    // Used as id 3 at position 2. It repeats the entity, band and mode of the contact before it,
    // so the references alone decide: two remote POTA ones, in different letter case, give a
    // single POTA, and the local WWFF one gives nothing.
    model::Qso park = on("2024-01-03T00:00:00Z", "20m", "SSB", {{"DXCC", "230"}});
    park.references = {{"pota", "DE-0001", model::Side::remote}, {"POTA", "DE-0002", model::Side::remote},
                       {"WWFF", "DLFF-0001", model::Side::local}};
    // The same park in lower case, a day later. It must match DE-0001 from `park` and so earn
    // nothing.
    model::Qso same_park = on("2024-01-04T00:00:00Z", "20m", "SSB", {{"DXCC", "230"}});
    same_park.references = {{"POTA", "de-0001", model::Side::remote}};
    // A local reference alone earns nothing, even for a program the log has not met.
    model::Qso own_park = on("2024-01-05T00:00:00Z", "20m", "SSB", {{"DXCC", "230"}});
    own_park.references = {{"SOTA", "DL/AM-001", model::Side::local}};
    // Times compare as text. In the third case the bare date is a prefix of the others, so
    // position 4 comes first and takes DXCC with 20m SSB. Then :04Z brings 40m, giving BAND. Next
    // is :05.5Z, ahead of :05Z because '.' sorts before 'Z'; its band is known by now, so CW gives
    // MODE alone. Position 1 comes last with 15m and FT8, giving BAND and MODE.
    const std::vector<Case> cases = {
        {"entity, then band and mode, then nothing",
         {live(1, on("2024-01-01T00:00:00Z", "20m", "SSB", {{"DXCC", "230"}})),
          live(2, on("2024-01-02T00:00:00Z", "40m", "CW", {{"DXCC", "230"}})),
          live(3, on("2024-01-03T00:00:00Z", "20m", "CW", {{"DXCC", "230"}}))},
         {{1, {"DXCC"}}, {2, {"BAND", "MODE"}}}},
        {"time order, not log order; equal times by id",
         {live(3, on("2024-01-02T00:00:00Z", "20m", "SSB", {{"DXCC", "001"}})),
          live(2, on("2024-01-01T00:00:00Z", "20M", "ssb", {{"DXCC", " 1 "}})),
          live(1, on("2024-01-01T00:00:00Z", "20m", "SSB", {{"DXCC", "+1"}}))},
         {{3, {"DXCC"}}}},
        {"times alike to the minute go by the rest of the text; a shorter text before a longer one",
         {live(1, on("2024-01-01T00:00:05Z", "15m", "FT8", {{"DXCC", "230"}})),
          live(2, on("2024-01-01T00:00:05.5Z", "40m", "CW", {{"DXCC", "230"}})),
          live(3, on("2024-01-01T00:00:04Z", "40m", "SSB", {{"DXCC", "230"}})),
          live(4, on("2024-01-01", "20m", "SSB", {{"DXCC", "230"}}))},
         {{4, {"DXCC"}}, {3, {"BAND"}}, {2, {"MODE"}}, {1, {"BAND", "MODE"}}}},
        {"squares and grid bands",
         {live(1, on("2024-01-01T00:00:00Z", "40m", "CW", {}, " jo91 ")),
          live(2, on("2024-01-02T00:00:00Z", "2m", "CW", {}, "JO91xx")),
          live(3, on("2024-01-03T00:00:00Z", "30m", "CW", {}, "JO91aa")),
          live(4, on("2024-01-04T00:00:00Z", "40m", "CW", {}, "JO92")),
          live(5, on("2024-01-05T00:00:00Z", "40m", "CW", {}, "JO")),
          live(6, on("2024-01-06T00:00:00Z", "6M", "CW", {}, "JO92")),
          live(7, on("2024-01-07T00:00:00Z", "8m", "CW", {}, "JO91"))},
         {{1, {"GRID"}}, {2, {"GRID_BAND"}}, {4, {"GRID"}}, {6, {"GRID_BAND"}}}},
        {"zones and states",
         {live(1, on("2024-01-01T00:00:00Z", "20m", "CW", {{"CQZ", "05"}, {"DXCC", "291"}, {"STATE", "ny"}})),
          live(2, on("2024-01-02T00:00:00Z", "20m", "CW", {{"CQZ", "5"}, {"DXCC", "291"}, {"STATE", "NY "}})),
          live(3, on("2024-01-03T00:00:00Z", "20m", "CW", {{"CQZ", "41"}, {"DXCC", "230"}, {"STATE", "CA"}})),
          live(4, on("2024-01-04T00:00:00Z", "20m", "CW", {{"CQZ", "0"}, {"DXCC", "6"}, {"STATE", "N1"}})),
          live(5, on("2024-01-05T00:00:00Z", "20m", "CW", {{"CQZ", "x"}, {"DXCC", "110"}, {"STATE", "NYC"}}))},
         {{1, {"DXCC", "STREFA", "STAN"}}, {3, {"DXCC"}}, {4, {"DXCC"}}, {5, {"DXCC"}}}},
        {"no entity from 0, 1000 or words",
         {live(1, on("2024-01-01T00:00:00Z", "20m", "CW", {{"DXCC", "0"}, {"STATE", "NY"}})),
          live(2, on("2024-01-02T00:00:00Z", "20m", "CW", {{"DXCC", "1000"}})),
          live(3, on("2024-01-03T00:00:00Z", "20m", "CW", {{"DXCC", "USA"}}))},
         {}},
        {"references of the worked station, once per program",
         {live(1, on("2024-01-01T00:00:00Z", "20m", "SSB", {{"DXCC", "230"}})), live(3, park), live(4, same_park),
          live(5, own_park)},
         {{1, {"DXCC"}}, {2, {"POTA"}}}},
        {"deleted and conflicting contacts neither get nor take",
         {deleted(1), conflicting(2, on("2024-01-01T00:00:00Z", "20m", "SSB", {{"DXCC", "230"}}),
                                  on("2024-01-01T00:00:00Z", "20m", "SSB", {{"DXCC", "230"}})),
          live(3, on("2024-01-02T00:00:00Z", "20m", "SSB", {{"DXCC", "230"}}))},
         {{3, {"DXCC"}}}},
    };
    for (const Case& c : cases) EXPECT_EQ(table_of(c.log), c.table) << c.name;
}

// The walk's step answers each contact as asking first and recording after does.
TEST(Firsts, BringingAContactAnswersAsNewsThenAdd) {
    // Later contacts repeat earlier keys in other spellings, such as zone 5 and 05 or FN31 and
    // fn31aa, and some have a blank band or mode, a two-letter square, or an entity or zone out of
    // range. Both ways of asking must agree on each of these.
    std::vector<model::Qso> log = {
        on("2024-01-01T00:00:00Z", "20m", "SSB", {{"DXCC", "291"}, {"CQZ", "5"}, {"STATE", "ny"}}, "FN31"),
        on("2024-01-02T00:00:00Z", "20m", "SSB", {{"DXCC", "291"}, {"CQZ", "05"}, {"STATE", "NY"}}, "fn31aa"),
        on("2024-01-03T00:00:00Z", "2m", "CW", {{"DXCC", "291"}, {"STATE", "CA"}}, "FN31"),
        on("2024-01-04T00:00:00Z", "", "", {{"DXCC", "230"}}, "JO62"),
        on("2024-01-05T00:00:00Z", "40m", "", {{"DXCC", "230"}}, "JO"),
        on("2024-01-06T00:00:00Z", "6m", "FT8", {{"DXCC", "1000"}, {"CQZ", "41"}}, "JO62"),
        on("2024-01-07T00:00:00Z", "6M", "ft8", {{"DXCC", "230"}}, "jo62"),
    };
    // One contact names the same park twice and a second park as well. A step that records while
    // it looks could treat the repeat differently from one that looks first, so this contact
    // compares the two on it.
    log[3].references = {{"pota", "DE-0001", model::Side::remote}, {"POTA", "de-0001", model::Side::remote},
                         {"POTA", "DE-0002", model::Side::remote}, {"SOTA", "DL/AM-001", model::Side::local}};
    log[4].references = {{"WWFF", "DLFF-0001", model::Side::remote}, {"POTA", "DE-0002", model::Side::remote}};
    // One park known from log[3] next to a new one: the known one must not hide the news of the
    // other.
    log[5].references = {{"POTA", "DE-0002", model::Side::remote}, {"POTA", "DE-0003", model::Side::remote}};
    // Two separate records go through the same contacts, so a difference at one step stays in one
    // of them and can show up in later answers too.
    Seen asked, brought;
    for (std::size_t i = 0; i < log.size(); ++i) {
        // The question has to come before `add`; afterwards the contact's own keys would count as
        // known and the answer would be empty.
        const Kinds expected = asked.news(log[i]);
        asked.add(log[i]);
        EXPECT_EQ(brought.bring(log[i]), expected) << "contact " << i + 1;
    }
    // Equal answers on the way do not show that both records ended up holding the same keys, so a
    // draft later than the log asks each of them once more.
    const model::Qso draft = on("2025-01-01T00:00:00Z", "10m", "RTTY", {{"DXCC", "230"}, {"CQZ", "14"}}, "JO63");
    EXPECT_EQ(brought.news(draft), asked.news(draft));
}

// A draft is asked about without being recorded: `news` runs on a const Seen. With an empty log
// the new entity is reported as DXCC and its band and mode are not listed beside it.
TEST(Firsts, ADraftAsksTheWholeLog) {
    const Seen empty;
    model::Qso draft = on("2025-01-01T00:00:00Z", "20m", "SSB", {{"DXCC", "291"}, {"CQZ", "5"}, {"STATE", "ny"}},
                          "FN31");
    EXPECT_EQ(empty.news(draft), (Kinds{"DXCC", "GRID", "STREFA", "STAN"}));
    // The logged contact shares the draft's entity, mode and square but was on 40m and has no zone
    // or state. That leaves the 20m band, the zone and the state as news.
    const auto cache = cache_of({live(1, on("2024-01-01T00:00:00Z", "40m", "SSB", {{"DXCC", "291"}}, "FN31"))});
    EXPECT_EQ(firsts(*cache->views).seen.news(draft), (Kinds{"BAND", "STREFA", "STAN"}));
}

// The keys are normalised before they are compared, so spellings of one value meet in one key, and
// a value that cannot be a key gives nullopt instead of an odd key.
TEST(Firsts, KeysOfOneContact) {
    EXPECT_EQ(square(" jo91ab "), "JO91");
    EXPECT_EQ(square("JO9"), std::nullopt);
    // Drafts may carry odd text: four characters, never a split sequence.
    EXPECT_EQ(square("Łódź"), "ŁóDź");  // ASCII letters only change case
    // The ł takes two bytes in UTF-8 but counts as one character, so the key has four characters
    // in five bytes.
    EXPECT_EQ(square("JOł1x"), "JOł1");
    // A byte that starts no UTF-8 sequence counts as one character and is kept as it is. The
    // literal is split because a hex escape takes in the hex digits after it, and the c and d
    // would become part of it.
    EXPECT_EQ(square("ab\xff" "cd"), "AB\xff" "C");
    EXPECT_EQ(zone({{"CQZ", "+05"}}), "5");
    EXPECT_EQ(zone({{"CQZ", "40"}}), "40");
    // 40 is the highest zone accepted, so 41 gives no key.
    EXPECT_EQ(zone({{"CQZ", "41"}}), std::nullopt);
    EXPECT_EQ(us_state(with(qso("K1"), {{"DXCC", "291"}, {"STATE", " ny "}})), "NY");
    // The state text is a good one, but under entity 230 it does not count.
    EXPECT_EQ(us_state(with(qso("K1"), {{"DXCC", "230"}, {"STATE", "NY"}})), std::nullopt);
}

// Eight threads ask one cache value for the same four pieces. Each piece must be computed once and
// each caller must get that same object.
TEST(Firsts, EightCallersComputeEachPieceOnce) {
    std::vector<model::QsoView> log;
    for (unsigned n = 1; n <= 300; ++n)
    {
        // The remainders set the totals checked at the end. Of 300 contacts, the 150 even ones are
        // DL1XYZ/P, the 100 multiples of 3 have the card field set to Y, and the 75 multiples of 4
        // get a square.
        model::Qso q = with(qso(n % 2 ? "SP5ABC" : "DL1XYZ/P", fmt::format("2024-01-01T00:{:02}:00Z", n % 60)),
                            {{"DXCC", std::to_string(n % 7 + 1)}, {"APP_KELVORN_QRZ_QSL_RCVD", n % 3 ? "N" : "Y"}});
        if (n % 4 == 0) q.gridsquare = "JO91";
        log.push_back(live(n, std::move(q)));
    }
    const auto cache = cache_of(std::move(log));
    ComputeCounts& counts = compute_counts();
    // The counters run on across the tests of one process, so the starting values are noted and
    // the checks use differences.
    const std::uint64_t firsts_before = counts.firsts.load();
    const std::uint64_t marks_before = counts.marks.load();
    const std::uint64_t history_before = counts.history.load();
    const std::uint64_t texts_before = counts.row_texts.load();
    std::vector<std::thread> threads;
    // Four slots per thread, sized up front. Each thread writes its own elements and the vector
    // never grows meanwhile, so the writes need no lock.
    std::vector<const void*> seen(8 * 4);
    // `t` is captured by copy because the loop goes on changing it while the threads run; by
    // reference, threads could write into each other's slots.
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&, t] {
            seen[t * 4] = cache->firsts().get();
            seen[t * 4 + 1] = cached_marks(*cache).get();
            seen[t * 4 + 2] = history_index(*cache).get();
            seen[t * 4 + 3] = row_texts(*cache).get();
        });
    // Joining comes before reading `seen` and the counters: it makes the threads' plain writes
    // visible here.
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(counts.firsts.load() - firsts_before, 1u);
    EXPECT_EQ(counts.marks.load() - marks_before, 1u);
    EXPECT_EQ(counts.history.load() - history_before, 1u);
    EXPECT_EQ(counts.row_texts.load() - texts_before, 1u);
    for (int t = 1; t < 8; ++t)
        for (int piece = 0; piece < 4; ++piece) EXPECT_EQ(seen[t * 4 + piece], seen[piece]);
    // `at` has null for a contact without a square, so the texts present are counted, not the
    // size.
    EXPECT_EQ(std::count_if(row_texts(*cache)->at.begin(), row_texts(*cache)->at.end(),
                            [](const auto& text) { return text != nullptr; }),
              75);
    EXPECT_EQ(cached_marks(*cache)->by_id.size(), 100u);
    // The portable calls are filed under the base call, without the /P.
    EXPECT_EQ(history_index(*cache)->by_base_call.at("DL1XYZ").size(), 150u);
}

// 400 live contacts over ten base calls, some portable, and five entities.
ViewList history_index_views() {
    // Contact n has id n and sits at position n - 1. The tests that replace views by position rely
    // on this to keep the id, as in position 5 with id 6.
    ViewList views;
    // For example, n = 21 gives SP1ABC/P with entity 1: 21 is a multiple of 3, so it is portable,
    // and it shares its base call with the plain SP1ABC of n = 1.
    for (unsigned n = 1; n <= 400; ++n)
        views.push_back(std::make_shared<const model::QsoView>(
            live(n, with(qso(fmt::format("SP{}ABC{}", n % 10, n % 3 ? "" : "/P")), {{"DXCC", std::to_string(n % 5)}}))));
    return views;
}

TEST(Firsts, ANewerCacheValuePatchesTheHistoryIndex) {
    const ViewList views = history_index_views();
    // Values of one facade.
    const auto built = new_built_cells();
    // The index of this value is asked for before the next value exists, so that the shared cells
    // have something to patch from.
    const auto first = cache_over(views, built);
    (void)history_index(*first);

    // A correction, a deletion and a new contact share every other view.
    ViewList next = views;
    // The replaced contact must leave the lists of its old call and entity and join new ones. A
    // prefix before the call is dropped as well: EA8/DL1XYZ belongs to DL1XYZ.
    next[5] = std::make_shared<const model::QsoView>(live(6, with(qso("EA8/DL1XYZ"), {{"DXCC", "29"}})));
    next[7] = std::make_shared<const model::QsoView>(deleted(8));
    next.push_back(std::make_shared<const model::QsoView>(live(401, qso("SP1ABC"))));
    const auto patched = history_index(*cache_over(next, built));

    // The same contents in new objects: nothing matches, so the index is built whole.
    ViewList copies;
    for (const auto& v : next) copies.push_back(std::make_shared<const model::QsoView>(*v));
    const auto whole = history_index(*cache_over(copies, built));
    // The lists are compared whole, so a patch that left a stale position, missed one or put
    // positions in another order would differ.
    EXPECT_EQ(patched->by_base_call, whole->by_base_call);
    EXPECT_EQ(patched->by_entity, whole->by_entity);
    EXPECT_EQ(patched->by_base_call.at("DL1XYZ"), PositionList{5});
    // The lists hold positions from 0, not ids: the appended contact has id 401 and position 400,
    // and comes last.
    EXPECT_EQ(patched->by_base_call.at("SP1ABC").back(), 400u);
}

// Going by the call and the entity, a change that touches neither must hand back the very same
// index object, while one that does must give another, equal to an index built whole.
TEST(Firsts, ACorrectionKeepingCallAndEntityKeepsTheHistoryIndex) {
    ViewList views = history_index_views();
    const auto built = new_built_cells();
    const auto first = history_index(*cache_over(views, built));
    // The reference answer comes from copied views and fresh cells, so there is nothing to patch
    // from and the cells under test are left alone.
    const auto whole_of = [&](const ViewList& list) {
        ViewList copies;
        for (const auto& v : list) copies.push_back(std::make_shared<const model::QsoView>(*v));
        return history_index(*cache_over(copies, new_built_cells()));
    };
    struct Step {
        std::string name;
        std::size_t at;
        // Empty for the step that deletes the contact.
        std::function<void(model::Qso&)> change;
        bool kept;  // the index object is the one before
    };
    // The steps build on each other: the sixth corrects the contact that the fourth gave another
    // call, so the index it keeps is already a patched one. Position 12 is id 13, SP3ABC, and
    // adding /P leaves its base call as it was.
    const std::vector<Step> steps = {
        {"a comment", 10, [](model::Qso& q) { q.comment = "tnx"; }, true},
        {"a card", 11, [](model::Qso& q) { q.fields["QSL_RCVD"] = "Y"; }, true},
        {"a portable call of the same base", 12, [](model::Qso& q) { q.call += "/P"; }, true},
        {"another call", 13, [](model::Qso& q) { q.call = "DL1XYZ"; }, false},
        {"another entity", 14, [](model::Qso& q) { q.fields["DXCC"] = "29"; }, false},
        {"a comment again, on the contact whose call changed", 13, [](model::Qso& q) { q.comment = "x"; }, true},
        {"the contact is deleted", 15, {}, false},
    };
    // Holding the last index keeps its memory in use, so a new index cannot land on the same
    // address and pass for the old one.
    std::shared_ptr<const HistoryIndex> before = first;
    for (const Step& step : steps) {
        ViewList next = views;
        if (step.change) {
            // The views are const and shared, so a correction copies the contact and puts a new
            // view in its place; the other positions keep their objects.
            model::Qso q = *views[step.at]->qso();
            step.change(q);
            next[step.at] = std::make_shared<const model::QsoView>(live(static_cast<unsigned>(step.at) + 1, std::move(q)));
        } else {
            next[step.at] = std::make_shared<const model::QsoView>(deleted(static_cast<unsigned>(step.at) + 1));
        }
        const auto index = history_index(*cache_over(next, built));
        EXPECT_EQ(index == before, step.kept) << step.name;
        const auto whole = whole_of(next);
        EXPECT_EQ(index->by_base_call, whole->by_base_call) << step.name;
        EXPECT_EQ(index->by_entity, whole->by_entity) << step.name;
        // The next step starts from this log, and its index is compared with the one just
        // returned.
        views = std::move(next);
        before = index;
    }
    // The final lists still hold what steps four to six did, and the deletion at position 15 moved
    // no other position.
    EXPECT_EQ(before->by_base_call.at("DL1XYZ"), PositionList{13});
    EXPECT_EQ(before->by_entity.at("29"), PositionList{14});
}

// The map rows' texts: the value form's text of each live located view, also
// when a key would sort otherwise in the canonical text, and patched for a
// newer value as if written whole.
TEST(Firsts, RowTextsAreTheValueFormAndArePatched) {
    const auto text_of = [](const model::QsoView& view) { return json::to_text(json::to_value(view)); };
    // Four keys that start alike and go on with nothing, a blank, a quote or a control character.
    // With them the canonical text and the value form's text come out different, as checked below.
    model::Qso odd = with(qso("SP5ABC"), {{"A B", "1"}, {"A", "2"}, {"A\"", "3"}, {"A\x01", "4"}});
    odd.gridsquare = "JO91";
    const model::QsoView odd_view = live(1, odd);
    EXPECT_EQ(value_form_text(odd_view), text_of(odd_view));
    json::CanonicalWriter canonical;
    odd_view.write(canonical);
    EXPECT_NE(canonical.take(), text_of(odd_view));  // the case the fallback is for

    ViewList views;
    for (unsigned n = 1; n <= 200; ++n) {
        model::Qso q = with(qso(fmt::format("SP{}ABC", n % 10)), {{"DXCC", "269"}, {"QSL_RCVD", n % 2 ? "Y" : "N"}});
        // A third of the contacts, the multiples of 3, have no square and so must have no text.
        if (n % 3) q.gridsquare = n % 2 ? "JO91ab" : "KO02";
        // Letters beyond ASCII, quotes and U+2028 put the escaping of both writers to the test.
        q.comment = "łódź \"quoted\" \u2028";
        views.push_back(std::make_shared<const model::QsoView>(live(n, std::move(q))));
    }
    views.push_back(std::make_shared<const model::QsoView>(deleted(201)));
    const auto built = new_built_cells();
    const auto first = row_texts(*cache_over(views, built));
    for (std::size_t i = 0; i < views.size(); ++i) {
        const bool located = views[i]->qso() && !views[i]->qso()->gridsquare.empty();
        // ASSERT and not EXPECT, because the next check dereferences the slot and must not run on
        // a null one.
        ASSERT_EQ(first->at[i] != nullptr, located) << i;
        if (located) {
            EXPECT_EQ(*first->at[i], text_of(*views[i]));
        }
    }

    ViewList next = views;
    // Position 3 is id 4, which has a square, so its text exists before and after the move and
    // must be written anew.
    model::Qso moved = *views[3]->qso();
    moved.gridsquare = "KO03";
    next[3] = std::make_shared<const model::QsoView>(live(4, moved));
    // Id 5 had a square, so deleting it must empty a slot that was filled. The contact added next
    // carries the odd keys, which takes the patching through that case too.
    next[4] = std::make_shared<const model::QsoView>(deleted(5));
    next.push_back(std::make_shared<const model::QsoView>(live(202, odd)));
    const auto patched = row_texts(*cache_over(next, built));
    ASSERT_EQ(patched->at.size(), next.size());
    for (std::size_t i = 0; i < next.size(); ++i) {
        SCOPED_TRACE(i);
        ASSERT_EQ(patched->at[i] != nullptr, next[i]->qso() && !next[i]->qso()->gridsquare.empty());
        if (patched->at[i]) {
            EXPECT_EQ(*patched->at[i], text_of(*next[i]));
        }
    }
    // The flat views point into this value's texts, the patched ones too.
    ASSERT_EQ(patched->view_at.size(), next.size());
    for (std::size_t i = 0; i < next.size(); ++i)
        EXPECT_EQ(patched->view_at[i].data(), patched->at[i] ? patched->at[i]->data() : nullptr) << i;
    // Both values are still held here, so equal addresses mean one shared text and not reused
    // memory.
    EXPECT_EQ(patched->at[0].get(), first->at[0].get());  // shared, not written again
    EXPECT_NE(patched->at[3].get(), first->at[3].get());
}

// The straightforward walk: the live contacts by (start_utc, id), each brought
// to one Seen in turn.
Firsts firsts_contact_by_contact(const ViewList& views) {
    // Plain pointers are enough: `views` owns the objects and outlives the walk.
    std::vector<const model::QsoView*> walk;
    for (const auto& v : views)
        if (v->qso()) walk.push_back(v.get());
    // Ids settle equal times, so with distinct ids the order is fully fixed and an unstable sort
    // gives the same walk each time.
    std::sort(walk.begin(), walk.end(), [](const model::QsoView* a, const model::QsoView* b) {
        if (a->qso()->start_utc != b->qso()->start_utc) return a->qso()->start_utc < b->qso()->start_utc;
        return a->id < b->id;
    });
    Firsts out;
    // Each contact is recorded even when it brings nothing new, but just those with kinds get a
    // table entry.
    for (const model::QsoView* v : walk)
        if (Kinds kinds = out.seen.bring(*v->qso()); !kinds.empty()) out.table[v->id] = std::move(kinds);
    return out;
}

// Contact `n` of a log that mixes cases, blanks, odd numbers and texts, equal
// times, references of both sides, entities with and without states.
model::Qso varied_contact(unsigned n) {
    // The index multipliers below share no factor with the lengths of these arrays, so the
    // combinations shift from contact to contact and each entry gets its turn.
    static const char* const BANDS[] = {"20m", "20M", "40m", "6m", "2m", "70CM", "", "8m", "6M"};
    static const char* const MODES[] = {"SSB", "ssb", "CW", "FT8", "", "Ft8", "MFSK"};
    static const char* const ENTITIES[] = {"230", "291", "6", "110", " 1 ", "+1", "0", "USA", "", "001"};
    static const char* const ZONES[] = {"5", "05", "41", "+14", "", "x", "40"};
    static const char* const STATES[] = {"NY", "ny", "CA", "N1", "", " ca "};
    // The literal is split after the escapes because D is a hex digit and would be read as part of
    // the last one.
    static const char* const GRIDS[] = {"", "JO91", "jo91ab", "FN31", " fn31 ", "JO", ("\xC5\x81\xC3\xB3" "Dz"), "KO02"};
    // For n = 1 this gives 2024-02-02T01:01:01Z, with call SP1ABC, band 20M, mode Ft8, entity 110,
    // zone 05, state ny and square FN31. The times repeat every 60 contacts, so a longer log has
    // ties for the ids to settle.
    std::string start = fmt::format("2024-0{}-{:02}T{:02}:{:02}:{:02}Z", 1 + n % 3, 1 + n % 5, n % 2, n % 3, n % 4);
    // Bare dates and fractions of a second mix text lengths, so the order cannot rest on a fixed
    // layout.
    if (n % 23 == 0) start = "2024-01-01";
    if (n % 29 == 0) start = fmt::format("2024-01-01T00:00:0{}.5Z", n % 3);
    model::Qso q = qso(fmt::format("SP{}ABC", n % 7), std::move(start), BANDS[n % 9], MODES[n * 5 % 7]);
    std::map<std::string, std::string> fields;
    if (const char* e = ENTITIES[n * 3 % 10]; *e || n % 2) fields["DXCC"] = e;
    if (const char* z = ZONES[n % 7]; *z) fields["CQZ"] = z;
    if (const char* st = STATES[n * 7 % 6]; *st) fields["STATE"] = st;
    q = with(std::move(q), std::move(fields));
    q.gridsquare = GRIDS[n * 11 % 8];
    if (n % 6 == 0) q.references.push_back({n % 12 ? "pota" : "POTA", fmt::format("DE-{:04}", n % 5), model::Side::remote});
    // For n = 10 the references are dlff-0002 and DLFF-0002, one reference in two spellings within
    // a contact, with a local one between them.
    if (n % 10 == 0) {
        q.references.push_back({"WWFF", fmt::format("dlff-{:04}", n % 4), model::Side::remote});
        q.references.push_back({"SOTA", "DL/AM-001", model::Side::local});
        q.references.push_back({"wwff", fmt::format("DLFF-{:04}", n % 4), model::Side::remote});
    }
    return q;
}

// `salt` swaps the contents and keeps the id: varied_view(3, 1) is contact 4 under id 3. Multiples
// of 17 are deleted and those of 19 in conflict, whatever the salt; 323 is both and comes out
// deleted.
std::shared_ptr<const model::QsoView> varied_view(unsigned n, unsigned salt = 0) {
    if (n % 17 == 0) return std::make_shared<const model::QsoView>(deleted(n));
    if (n % 19 == 0) return std::make_shared<const model::QsoView>(conflicting(n, varied_contact(n), varied_contact(n + 1)));
    return std::make_shared<const model::QsoView>(live(n, varied_contact(n + salt)));
}

// What drafts ask of the log's Seen: every kind, on known and unknown keys.
void expect_firsts_alike(const Firsts& got, const Firsts& expected, const std::string& step) {
    // The table shows what each contact earned, but not what the Seen holds, so that is compared
    // through its answers to drafts.
    EXPECT_EQ(got.table, expected.table) << step;
    for (unsigned n = 0; n < 60; ++n) {
        const model::Qso draft = varied_contact(1000 + n);
        EXPECT_EQ(got.seen.news(draft), expected.seen.news(draft)) << step << ", draft " << n;
    }
    // An entity, square and reference that the varied contacts never use, so both sides are also
    // asked about keys they lack.
    model::Qso unknown = on("2025-01-01T00:00:00Z", "10m", "RTTY", {{"DXCC", "339"}, {"CQZ", "25"}}, "PM95");
    unknown.references = {{"IOTA", "AS-007", model::Side::remote}};
    EXPECT_EQ(got.seen.news(unknown), expected.seen.news(unknown)) << step;
}

// The walk over a column, whole or patched for a newer value, answers what
// bringing each contact in turn answers, table and drafts alike.
TEST(Firsts, TheColumnsWalkEqualsTheContactByContactWalk) {
    ViewList views;
    for (unsigned n = 1; n <= 400; ++n) views.push_back(varied_view(n));
    // Two empty tables would be equal as well, so the expected one must have entries for the
    // comparisons to mean something.
    ASSERT_FALSE(firsts_contact_by_contact(views).table.empty());
    expect_firsts_alike(firsts(views), firsts_contact_by_contact(views), "the whole column");

    const auto built = new_built_cells();
    const auto first = cache_over(views, built);
    expect_firsts_alike(*first->firsts(), firsts_contact_by_contact(views), "the first value");
    // Kept as a shared_ptr so that the old words stay alive and the pointer comparison in the
    // steps cannot be misled by a reused address.
    std::shared_ptr<const ContactColumn::Words> last_words = contact_column(*first)->words;

    struct Step {
        std::string name;
        std::function<void(ViewList&)> apply;
        bool new_words;  // whether the step brings a text the column has not met
    };
    // The steps run on one growing log. Where no new words are expected, the texts were met
    // before: contact 4, put under id 3, is already in the log, and contact 1 returns after its
    // words were recorded.
    const std::vector<Step> steps = {
        {"a contact moves to the front of the walk",
         [](ViewList& v) {
             model::Qso q = *v[40]->qso();
             q.start_utc = "2023-12-31T23:59:59Z";
             v[40] = std::make_shared<const model::QsoView>(live(41, q));
         },
         false},
        {"a contact takes another entity, band and square",
         [](ViewList& v) { v[2] = varied_view(3, 1); }, false},
        {"a contact goes to the trash", [](ViewList& v) { v[0] = std::make_shared<const model::QsoView>(deleted(1)); },
         false},
        {"a contact falls into conflict",
         [](ViewList& v) {
             v[4] = std::make_shared<const model::QsoView>(conflicting(5, varied_contact(5), varied_contact(6)));
         },
         false},
        {"a new band, mode, entity, square, state and reference",
         [](ViewList& v) {
             model::Qso q = on("2024-01-01T00:00:00Z", "17M", "Rtty", {{"DXCC", "110"}, {"STATE", "hi"}}, "BL11");
             q.references = {{"iota", "oc-019", model::Side::remote}};
             v.push_back(std::make_shared<const model::QsoView>(live(401, q)));
         },
         true},
        {"a contact comes back from the trash", [](ViewList& v) { v[0] = varied_view(1); }, false},
    };
    for (const Step& step : steps) {
        step.apply(views);
        // Read before the new value is asked for anything. The value's firsts need its column, and
        // the count is checked before `column_of` makes another one for comparison.
        const std::uint64_t made = compute_counts().column.load();
        const auto value = cache_over(views, built);
        expect_firsts_alike(*value->firsts(), firsts_contact_by_contact(views), step.name);
        EXPECT_EQ(compute_counts().column.load() - made, 1u) << step.name;
        const std::shared_ptr<const ContactColumn> column = contact_column(*value);
        // Patched, not made whole: the words are the last column's unless new ones came.
        EXPECT_EQ(column->words == last_words, !step.new_words) << step.name;
        // After a step with new words, the following steps must share these and not the older
        // ones.
        last_words = column->words;
        const ContactColumn whole = column_of(views);
        ASSERT_EQ(column->at.size(), whole.at.size()) << step.name;
        for (std::size_t i = 0; i < whole.at.size(); ++i) {
            EXPECT_EQ(column->at[i].live, whole.at[i].live) << step.name << ", position " << i;
            // For a position that is not live, the flag is the one thing compared.
            if (!whole.at[i].live) continue;
            // `band` is an index into the words of its own column. A patched column may number its
            // words differently from a whole one, so the texts are compared and not the numbers.
            EXPECT_EQ(column->words->bands[column->at[i].band], whole.words->bands[whole.at[i].band]) << step.name;
            EXPECT_EQ(column->at[i].start_high, whole.at[i].start_high) << step.name;
        }
    }
}

}  // namespace
}  // namespace kelvorn::desktop::test
