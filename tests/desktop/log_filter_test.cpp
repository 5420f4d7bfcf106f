// The filter's two tests over one small log, its readers' refusals and the
// resolution of a selection.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "desktop/log/log_filter.hpp"
#include "json/json.hpp"
#include "view_support.hpp"

namespace kelvorn::desktop::test {
namespace {

// Six views with ids 1 to 6 in ascending order, which `kept` depends on. They differ in the case
// of band and grid, in an activity that is absent, empty or named, and in state: 4 is deleted and
// 5 is in conflict. The tables below name views by these numbers.
std::vector<model::QsoView> fixture() {
    model::Qso first = with(qso("SP5ABC", "2024-05-17T10:00:00Z", "20m", "SSB"),
                            {{"STATE", "NY"}, {"APP_KELVORN_ACTIVITY_ID", "a1"}, {"LOTW_QSL_RCVD", "Y"}});
    first.comment = "spotkanie w łódź";
    first.gridsquare = "JO91ab";
    first.references = {{"POTA", "XX-0001", model::Side::remote}};
    model::Qso second = qso("DL1XYZ", "2024-05-18T23:00:00Z", "20M", "CW");
    second.gridsquare = "jo90";
    model::Qso third = with(qso("OK1AAA", "2024-06-01T00:00:00Z", "40m", "FT8"), {{"APP_KELVORN_ACTIVITY_ID", ""}});
    model::Qso fourth = with(qso("EA8XX", "2024-05-17T11:00:00Z", "2m", "FM"), {{"APP_KELVORN_ACTIVITY_ID", "A2"}});
    fourth.gridsquare = "IL18";
    return {live(1, first), live(2, second), live(3, third), deleted(4),
            conflicting(5, qso("SP5ABC"), qso("SP5ABD")), live(6, fourth)};
}

// Firsts go to two live contacts. The marks go to 3, which has no confirming field of its own, and
// to 5, which is in conflict, so `confirmed` keeps 1 by its field and 3 and 5 by their marks.
const FirstsTable FIRSTS{{id_of(1), {"DXCC"}}, {id_of(6), {"DXCC", "GRID"}}};
const qrz::Marks MARKS{{id_of(3), {"QRZ"}}, {id_of(5), {"QRZ"}}};

LogFilter filter_of(std::string_view text) { return json::read_text<LogFilter>(text); }

// Runs one of the two tests over the fixture and returns the numbers of the views kept. The number
// is found by counting up until `id_of` matches, so the ids must ascend; an id out of order would
// keep the inner loop running.
std::set<unsigned> kept(std::string_view filter, bool full) {
    const LogFilter f = filter_of(filter);
    FilterTest test(f);
    std::set<unsigned> out;
    unsigned n = 0;
    for (const model::QsoView& v : fixture()) {
        ++n;
        while (v.id != id_of(n)) ++n;
        if (full ? test.keeps(v, FIRSTS, MARKS) : test.keeps_shown(v, v.qso(), FIRSTS, MARKS)) out.insert(n);
    }
    return out;
}

TEST(LogFilter, BothTestsOverOneLog) {
    // The two expectations differ only for bands, modes and activities, which the shown test
    // leaves out of account. In the full test views 4 and 5 pass those three choices: bands `20M`
    // keeps 1 and 2 by their band and 4 and 5 besides, while 3 on 40m and 6 on 2m drop out.
    struct Case {
        std::string_view filter;
        std::set<unsigned> keeps;        // the full test
        std::set<unsigned> keeps_shown;  // the shown test, each view with its current contact
    };
    // Queries ignore case beyond ASCII and surrounding blanks, and search field values but not
    // field names: `ny` finds view 1, `STATE` finds nothing. Grid and day are prefixes, so a
    // seven-character grid fits none of these. Bands compare as whole names, so `20` does not
    // choose `20m`.
    const std::vector<Case> cases = {
        {"{}", {1, 2, 3, 4, 5, 6}, {1, 2, 3, 4, 5, 6}},
        {R"({"query": "   "})", {1, 2, 3, 4, 5, 6}, {1, 2, 3, 4, 5, 6}},
        {R"({"query": "ŁÓDŹ"})", {1}, {1}},
        {R"({"query": " sp5 "})", {1}, {1}},
        {R"({"query": "pota:xx"})", {1}, {1}},
        {R"({"query": "remote"})", {}, {}},
        {R"({"query": "STATE"})", {}, {}},
        {R"({"query": "ny"})", {1}, {1}},
        {R"({"query": "2024-05-17"})", {1, 6}, {1, 6}},
        {R"({"only_new": true})", {1, 6}, {1, 6}},
        {R"({"confirmed": true})", {1, 3, 5}, {1, 3, 5}},
        {R"({"unconfirmed": true})", {2, 6}, {2, 6}},
        {R"({"confirmed": true, "unconfirmed": true})", {}, {}},
        {R"({"grid": "jo9"})", {1, 2}, {1, 2}},
        {R"({"grid": "JO91AB7"})", {}, {}},
        {R"({"grid": "JO91AB"})", {1}, {1}},
        {R"({"day": "2024-05"})", {1, 2, 6}, {1, 2, 6}},
        {R"({"day": "2024-05-17t"})", {}, {}},
        {R"({"bands": ["20M"]})", {1, 2, 4, 5}, {1, 2, 3, 4, 5, 6}},
        {R"({"bands": ["20"]})", {4, 5}, {1, 2, 3, 4, 5, 6}},
        {R"({"modes": ["cw", "fm"]})", {2, 4, 5, 6}, {1, 2, 3, 4, 5, 6}},
        {R"({"activities": [""]})", {2, 3, 4, 5}, {1, 2, 3, 4, 5, 6}},
        {R"({"activities": ["a2", "A1"]})", {1, 4, 5, 6}, {1, 2, 3, 4, 5, 6}},
        {R"({"ids": ["00000000-0000-4000-8000-000000000002", "00000000-0000-4000-8000-000000000004"]})",
         {2, 4},
         {2, 4}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(kept(c.filter, true), c.keeps) << c.filter;
        EXPECT_EQ(kept(c.filter, false), c.keeps_shown) << c.filter;
    }
    // A mark confirms without content; nothing without a contact passes `unconfirmed`.
    const model::QsoView gone = deleted(3);
    // Id 3 has a mark, so it counts as confirmed though the contact passed is null. Id 7 has
    // neither mark nor contact, and `unconfirmed` still refuses it.
    EXPECT_TRUE(keeps_shown(filter_of(R"({"confirmed": true})"), gone, nullptr, FIRSTS, MARKS));
    EXPECT_FALSE(keeps_shown(filter_of(R"({"unconfirmed": true})"), deleted(7), nullptr, FIRSTS, MARKS));
    // With no firsts at all, only_new keeps nothing.
    EXPECT_FALSE(keeps(filter_of(R"({"only_new": true})"), fixture()[0], {}, MARKS));
}

TEST(LogFilter, GridPrefixNeverEndsInsideACharacter) {
    model::Qso q = qso("SP5ABC");
    q.gridsquare = "JOł1";  // "ł" is two bytes: a prefix of three bytes would cut it
    const model::QsoView v = live(1, q);
    // In UTF-8 "ł" is the bytes C5 82, and the filter's last character is U+00C5. A cut that left
    // C5 alone and took it for a character would match here.
    EXPECT_FALSE(keeps_shown(filter_of(R"({"grid": "JO\u00c5"})"), v, v.qso(), {}, {}));
    EXPECT_TRUE(keeps_shown(filter_of(R"({"grid": "JOł"})"), v, v.qso(), {}, {}));
}

// An empty list means no choice and accepts any name. With a list, the whole name must match,
// trailing blank included: `ÓSMY` equals `Ósmy` because only ASCII letters differ, while `ósmy`
// differs in a letter outside ASCII.
TEST(LogFilter, AmongIgnoresOnlyAsciiCase) {
    const std::vector<std::string> list{"20M", "Ósmy"};
    EXPECT_TRUE(among({}, "anything"));
    EXPECT_TRUE(among(list, "20m"));
    EXPECT_FALSE(among(list, "20"));
    EXPECT_FALSE(among(list, "20m "));
    EXPECT_TRUE(among(list, "ÓSMY"));
    EXPECT_FALSE(among(list, "ósmy"));
}

// Returns the reader's message, or an empty text when the value was accepted, so a table row with
// an empty message expects success. A parse failure would come back the same way.
std::string refusal_of(std::string_view text, auto read) {
    try {
        const json::Value value = json::parse(text);
        json::TreeInput in(value);
        (void)read(in);
    } catch (const Error& e) {
        return e.full_message();
    }
    return {};
}

TEST(LogFilter, ReadersRefuseWhatTheyDoNotKnow) {
    const auto filter = [](json::Input& in) { return LogFilter::read(in); };
    const auto selection = [](json::Input& in) { return Selection::read(in); };
    struct Case {
        const char* text;
        bool of_selection;  // else of a filter
        const char* message;
    };
    // A null query is refused and not taken for an absent one. A selection must have one key, so
    // both `{}` and two keys fail with the same words, and errors of a nested filter come through
    // unchanged.
    const Case cases[] = {
        {R"({"query": null})", false, "invalid type: null, expected a string"},
        {R"({"callsign": "SP5ABC"})", false,
         "unknown field `callsign`, expected one of `query`, `only_new`, `unconfirmed`, `confirmed`, `bands`, "
         "`modes`, `activities`, `grid`, `ids`, `day`"},
        {R"({"filter": {"query": null}})", true, "invalid type: null, expected a string"},
        {R"({"ids": [], "filter": {}})", true, "invalid value: map, expected map with a single key"},
        {R"("ids")", true, R"(invalid type: string "ids", expected enum Selection)"},
        {R"({})", true, "invalid value: map, expected map with a single key"},
        {R"({"filter": {}})", true, ""},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.of_selection ? refusal_of(c.text, selection) : refusal_of(c.text, filter), c.message) << c.text;
    const auto via = [](json::Input& in) { return read_card_via(in); };
    EXPECT_EQ(refusal_of("1", via), "invalid type: integer `1`, expected string or map");
    // The accepted form of a choice without content: a map with the name as its single key and
    // null as value.
    const json::Value value = json::parse(R"({"direct": null})");
    json::TreeInput direct(value);
    EXPECT_EQ(read_card_via(direct), CardVia::direct);
}

}  // namespace
}  // namespace kelvorn::desktop::test
