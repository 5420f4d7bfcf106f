/*
 * Contacts built by hand go through compute with a fixed date and own locator, so no result
 * depends on the clock. The two broad tests compare the whole JSON text, which pins key order and
 * empty values as well as the counts; the narrower ones read single members of the result, mostly
 * one rule at a time over a table of cases. The last test checks locator_centre directly, against
 * cell centres written as fractions of a degree.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <deque>
#include <string>
#include <vector>

#include <fmt/core.h>

#include "json/json.hpp"
#include "statistics/statistics.hpp"

namespace kelvorn::statistics {
namespace {

// Owns the records that the contacts are made from. A deque does not move its elements on
// push_back, so a contact may refer into qsos and labels while more are added; a vector could move
// them when it grows.
struct Fixture {
    std::deque<model::Qso> qsos;
    std::deque<std::vector<std::string>> labels;
    std::vector<Contact> contacts;

    Fixture& add(std::string call, std::string start, std::string band, std::string mode,
                 std::map<std::string, std::string> fields = {}, std::string grid = {}, std::string my_grid = {},
                 std::vector<std::string> sources = {}) {
        model::Qso q;
        q.station_callsign = "SP1ABC";
        q.call = std::move(call);
        q.start_utc = std::move(start);
        q.band = std::move(band);
        q.mode = std::move(mode);
        q.fields = std::move(fields);
        q.gridsquare = std::move(grid);
        q.my_gridsquare = std::move(my_grid);
        qsos.push_back(std::move(q));
        labels.push_back(std::move(sources));
        // Both pushes must come first: back() has to be the record and the labels of this very
        // contact. The three containers therefore stay equally long and in the same order.
        contacts.push_back({qsos.back(), labels.back()});
        return *this;
    }
};

const FieldRules& RULES = rule_fields();

std::string text_of(const Fixture& f, std::string_view my_grid, Date today) {
    return json::to_text(json::to_value(compute(f.contacts, my_grid, today, RULES)));
}

// Great-circle kilometres by the two-argument arc tangent form, rounded.
long km(double lat1, double lon1, double lat2, double lon2) {
    const double r = M_PI / 180;
    const double a = std::pow(std::sin((lat2 - lat1) * r / 2), 2) +
                     std::cos(lat1 * r) * std::cos(lat2 * r) * std::pow(std::sin((lon2 - lon1) * r / 2), 2);
    return std::lround(2 * 6371 * std::atan2(std::sqrt(a), std::sqrt(1 - a)));
}

TEST(Statistics, NoContacts) {
    // With no input each key is still written: lists as [], dxcc as {} and counts as 0.
    EXPECT_EQ(text_of(Fixture{}, "KO02", {2026, 6, 14}),
              R"({"bands":[],"calls":0,"confirmations":{"card":0,"cards_awaited":0,"cards_sent":0,"confirmed":0,)"
              R"("eqsl":0,"file":0,"lotw":0,"qrz":0},"dxcc":{},"modes":[],"qsos":0,"squares":0,"today":0,"vhf":[],)"
              R"("years":[],"years_on_air":0})");
}

TEST(Statistics, TwentyContacts) {
    using F = std::map<std::string, std::string>;
    // Nine different squares come out: JO93, JO62, IO91, JO92, KO12, KO02, KP20, KP21 and JO91.
    // The bare field JO names no square, so the 70cm row has 0 squares although it has a distance,
    // 0 km from JO to JO.
    Fixture f;
    // Spelling decides the counts. A lower-case v in QSL_RCVD is a received card but YES is not,
    // so card is 1. Y and a y after a space both mean a sent card, so cards_sent is 2, and the one
    // beside YES is still awaited. The label QRZ confirms, qrz does not. DXCC +269 lands in slot
    // 269, while 0, 1000 and abc give no entry.
    f.add("sp2aaa", "2019-03-01T10:00:00Z", "20M", "cw", F{{"DXCC", "269"}}, "JO93")
        .add("SP2AAA", "2019-05-02T10:00:00Z", "20m", "SSB", F{{"DXCC", "+269"}, {"QSL_RCVD", "v"}, {"QSL_SENT", "Y"}})
        .add("DL1BBB", "2022-01-10T08:00:00Z", "40m", "FT8", F{{"DXCC", "230"}, {"LOTW_QSL_RCVD", "Y"}}, "JO62")
        .add("DL1BBB/P", "2022-02-10T08:00:00Z", "40m", "FT8",
             F{{"DXCC", "0230 "}, {"QSL_RCVD", "YES"}, {"QSL_SENT", " y"}})
        .add("OK1CCC", "2022-06-01T00:00:00Z", "15m", "SSTV", F{{"DXCC", "0"}})
        .add("OK1DDD", "2022-07-01T00:00:00Z", "15m", "", F{{"DXCC", "1000"}})
        .add("G4EEE", "2022-08-01T00:00:00Z", "10m", "USB", F{{"DXCC", "abc"}}, "IO91", "JO82")
        .add("F5FFF", "2022-09-01T00:00:00Z", "", "CW", F{{"DXCC", "227"}, {"EQSL_QSL_RCVD", "Y"}})
        .add("SP3GGG", "2023-04-01T12:00:00Z", "2m", "FM", F{{"DXCC", "269"}}, "JO92", "", {"QRZ"})
        .add("SP4HHH", "2023-04-02T12:00:00Z", "2m", "FM", {}, "ko12", " ", {"Plik"})
        .add("SP5III", "2023-04-03T12:00:00Z", " 2M", "SSB", {}, "KO02", "KO02", {"qrz"})
        .add("SP6JJJ", "2024-01-01T00:00:00Z", "70cm", "FM", {}, "JO", "JO")
        .add("OH1KKK", "2026-06-14T09:00:00Z", "6m", "FT8", F{{"VUCC_GRIDS", "KP20,KP21"}}, "KP20le", "JO82ll")
        .add("oh1kkk ", "2026-06-14T10:00:00Z", "6m", "CW", {}, "KP21")
        .add("SP7LLL", "2026-06-13T23:59:59Z", "160m", "CW", F{{"DXCC", "291"}, {"QSL_SENT", "N"}})
        .add("K1MMM", "2026-06-14T00:00:00Z", "20m", "FT4", F{{"DXCC", "291"}, {"EQSL_QSL_RCVD", "V"}})
        .add("JA1NNN", "2025-12-31T23:00:00Z", "11M", "AM")
        .add("VK2OOO", "2025-01-01T00:00:00Z", "1m", "RTTY")
        .add("ZL1PPP", "garbage", "40m", "CW")
        .add("", "2024-03-03T00:00:00Z", "23cm", "DIGITALVOICE", {}, "JO91AB12", "ko02");
    ASSERT_EQ(f.contacts.size(), 20u);

    // Locator centres worked out by hand: KO02 is the fallback own locator.
    const long km_2m = km(52.5, 21, 52.5, 19);
    // This contact carries its own locator JO82ll, so the fallback is not used. Each end is the
    // corner of its subsquare plus half a cell, 1/48 degree of latitude and 1/24 of longitude; the
    // result is about 987 km.
    const long km_6m_first = km(52 + 11 / 24.0 + 1 / 48.0, 16 + 11 / 12.0 + 1 / 24.0, 60 + 4 / 24.0 + 1 / 48.0,
                                24 + 11 / 12.0 + 1 / 24.0);
    // No own locator here, so the distance runs from the centre of KO02 to that of KP21, about
    // 1029 km.
    const long km_6m = km(52.5, 21, 61.5, 25);
    // For JO91AB12 the B adds 1/24 degree of latitude and the 2 adds 2/240; the A adds no
    // longitude and the 1 adds 1/120. The last term on each axis is half the smallest cell.
    const long km_23cm = km(52.5, 21, 51 + 1 / 24.0 + 2 / 240.0 + 1 / 480.0, 18 + 1 / 120.0 + 1 / 240.0);
    // The second 6m contact is the farther one; the two 2m contacts at 2 degrees
    // east and west are equally far, so the first stays.
    ASSERT_GT(km_6m, km_6m_first);

    // Doubled braces are fmt escapes; the three single pairs take the distances for 6m, 2m and
    // 23cm, in that order. The contact with an empty band, the one with an empty mode and the one
    // starting with garbage are each absent from one list, so bands, modes and years each add up
    // to 19 while qsos is 20. Years without contacts between the first and the last appear with 0.
    // Modes go by falling total, then by name.
    const std::string expected = fmt::format(
        R"({{"bands":[)"
        R"({{"band":"160m","cw":1,"data":0,"phone":0,"today":0,"total":1}},)"
        R"({{"band":"40m","cw":1,"data":2,"phone":0,"today":0,"total":3}},)"
        R"({{"band":"20m","cw":1,"data":1,"phone":1,"today":1,"total":3}},)"
        R"({{"band":"15m","cw":0,"data":0,"phone":0,"today":0,"total":2}},)"
        R"({{"band":"10m","cw":0,"data":0,"phone":1,"today":0,"total":1}},)"
        R"({{"band":"6m","cw":1,"data":1,"phone":0,"today":2,"total":2}},)"
        R"({{"band":"2m","cw":0,"data":0,"phone":3,"today":0,"total":3}},)"
        R"({{"band":"70cm","cw":0,"data":0,"phone":1,"today":0,"total":1}},)"
        R"({{"band":"23cm","cw":0,"data":0,"phone":1,"today":0,"total":1}},)"
        R"({{"band":"11m","cw":0,"data":0,"phone":1,"today":0,"total":1}},)"
        R"({{"band":"1m","cw":0,"data":1,"phone":0,"today":0,"total":1}}],)"
        R"("calls":18,)"
        R"("confirmations":{{"card":1,"cards_awaited":1,"cards_sent":2,"confirmed":6,"eqsl":2,"file":1,"lotw":1,"qrz":1}},)"
        R"("dxcc":{{"230":{{"40m":"confirmed"}},"269":{{"20m":"confirmed","2m":"confirmed"}},)"
        R"("291":{{"160m":"worked","20m":"confirmed"}}}},)"
        R"("modes":[{{"mode":"CW","today":1,"total":5}},{{"mode":"FM","today":0,"total":3}},)"
        R"({{"mode":"FT8","today":1,"total":3}},{{"mode":"SSB","today":0,"total":2}},)"
        R"({{"mode":"AM","today":0,"total":1}},{{"mode":"DIGITALVOICE","today":0,"total":1}},)"
        R"({{"mode":"FT4","today":1,"total":1}},{{"mode":"RTTY","today":0,"total":1}},)"
        R"({{"mode":"SSTV","today":0,"total":1}},{{"mode":"USB","today":0,"total":1}}],)"
        R"("qsos":20,"squares":9,"today":3,)"
        R"("vhf":[)"
        R"({{"band":"6m","odx":{{"call":"oh1kkk ","gridsquare":"KP21","km":{},"start_utc":"2026-06-14T10:00:00Z"}},"squares":2}},)"
        R"({{"band":"2m","odx":{{"call":"SP3GGG","gridsquare":"JO92","km":{},"start_utc":"2023-04-01T12:00:00Z"}},"squares":3}},)"
        R"({{"band":"70cm","odx":{{"call":"SP6JJJ","gridsquare":"JO","km":0,"start_utc":"2024-01-01T00:00:00Z"}},"squares":0}},)"
        R"({{"band":"23cm","odx":{{"call":"","gridsquare":"JO91ab12","km":{},"start_utc":"2024-03-03T00:00:00Z"}},"squares":1}}],)"
        R"("years":[{{"count":2,"year":2019}},{{"count":0,"year":2020}},{{"count":0,"year":2021}},)"
        R"({{"count":6,"year":2022}},{{"count":3,"year":2023}},{{"count":2,"year":2024}},)"
        R"({{"count":2,"year":2025}},{{"count":4,"year":2026}}],)"
        R"("years_on_air":7}})",
        km_6m, km_2m, km_23cm);
    // Three contacts start on this date; the one at 23:59:59 the day before does not count. From
    // 2019-03-01 to here are 7 full years.
    EXPECT_EQ(text_of(f, "KO02", {2026, 6, 14}), expected);
}

TEST(Statistics, VhfRowWithoutOdx) {
    // Without an own locator anywhere there is no distance, but the squares count.
    Fixture f;
    // The first contact lacks an own locator and the second a usable one for the other station, so
    // neither has both ends of a distance. Only JO92 counts as a square.
    f.add("SP3GGG", "2023-04-01T12:00:00Z", "2m", "FM", {}, "JO92");
    f.add("SP3GGG", "2023-04-01T13:00:00Z", "2m", "FM", {}, "not a locator", "KO02");
    const Statistics s = compute(f.contacts, "", {2026, 6, 14}, RULES);
    ASSERT_EQ(s.vhf.size(), 1u);
    EXPECT_EQ(s.vhf[0], (VhfRow{"2m", 1, std::nullopt}));
    // A missing odx is left out of the JSON, not written as null.
    EXPECT_EQ(json::compact(s.vhf[0]), R"({"band":"2m","squares":1})");
}

TEST(Statistics, YearOfTheStart) {
    struct Case {
        std::string start;
        std::vector<YearCount> years;
    };
    // The year is the first four bytes, with at most one leading sign: +999 gives 999 and -042
    // gives -42. Anything shorter or with another character in those bytes adds no year at all.
    // The accented letter takes two bytes in UTF-8, so the cut at four falls right after it in one
    // case and through it in the other.
    const std::vector<Case> cases = {
        {"2024-01-01T00:00:00Z", {{2024, 1}}},
        {"+999-01-01", {{999, 1}}},
        {"-042-01-01", {{-42, 1}}},
        {"0007", {{7, 1}}},
        {"202", {}},
        {"20\u00e94", {}},   // the fourth byte ends a character that is no digit
        {"202\u00e9", {}},   // the fourth byte is inside a character
        {"2o24-01-01", {}},
        {"+-12", {}},
    };
    for (const Case& c : cases) {
        Fixture f;
        f.add("SP2AAA", c.start, "20m", "CW");
        EXPECT_EQ(compute(f.contacts, "", {2026, 6, 14}, RULES).years, c.years) << c.start;
    }
}

TEST(Statistics, YearsOnTheAir) {
    struct Case {
        std::string earliest;
        Date today;
        std::uint32_t years;
    };
    // Full years count, not calendar years: from 2020-06-15 to 2026-06-14 is 6 less 1, and the
    // next day makes it 6. The signed year 20 gives 2026 - 20 - 1 = 2005. A broken or short first
    // date gives 0, not the 5 its year would suggest.
    const Case cases[] = {
        {"2020-06-15T00:00:00Z", {2026, 6, 14}, 5},
        {"2020-06-15T00:00:00Z", {2026, 6, 15}, 6},
        {"2020-06-15T00:00:00Z", {2026, 7, 1}, 6},
        {"2026-06-15T00:00:00Z", {2026, 6, 14}, 0},
        {"2026-01-01T00:00:00Z", {2026, 6, 14}, 0},
        {"+020-06-15", {2026, 6, 14}, 2005},
        {"2020-0x-15T00:00:00Z", {2026, 6, 14}, 0},
        {"2020-06-1", {2026, 6, 14}, 0},
        {"2020-\u00e9-15", {2026, 6, 14}, 0},
    };
    for (const Case& c : cases) {
        Fixture f;
        // The second contact is fixed at 1 June 2026, so in the case that starts on 15 June it is
        // the earlier of the two.
        f.add("SP2AAA", c.earliest, "20m", "CW").add("SP2AAA", "2026-06-01T00:00:00Z", "20m", "CW");
        EXPECT_EQ(compute(f.contacts, "", c.today, RULES).years_on_air, c.years) << c.earliest;
    }
}

TEST(Statistics, TodayIsTheZeroPaddedDate) {
    Fixture f;
    f.add("A", "2026-03-05T10:00:00Z", "20m", "CW")
        .add("B", "2026-3-5T10:00:00Z", "20m", "CW")
        .add("C", "2026-03-05", "40m", "FT8")
        .add("D", "2026-03-050", "", "")  // begins with the date: it counts, though it is none
        .add("E", "2026-03-04T23:59:59Z", "20m", "CW");
    const Statistics s = compute(f.contacts, "", {2026, 3, 5}, RULES);
    // A, C and D begin with 2026-03-05; B lacks the zeros and E is a day early. D has neither band
    // nor mode, so it is in no row below.
    EXPECT_EQ(s.today, 3u);
    // The numbers are cw, phone, data, total and today, unlike the alphabetical order of the JSON;
    // a ModeRow holds total, then today.
    EXPECT_EQ(s.bands, (std::vector<BandRow>{{"40m", 0, 0, 1, 1, 1}, {"20m", 3, 0, 0, 3, 1}}));
    EXPECT_EQ(s.modes, (std::vector<ModeRow>{{"CW", 3, 1}, {"FT8", 1, 1}}));
}

TEST(Statistics, SlotsNeverGoBackToWorked) {
    using F = std::map<std::string, std::string>;
    Fixture f;
    // A is worked, confirmed, then worked again on one slot; B is confirmed first, by its label
    // alone. The later plain contact must not lower either slot.
    f.add("A", "2024-01-01", "20m", "CW", F{{"DXCC", "1"}})
        .add("A", "2024-01-02", "20m", "CW", F{{"DXCC", "1"}, {"QSL_RCVD", "Y"}})
        .add("A", "2024-01-03", "20m", "CW", F{{"DXCC", "1"}})
        .add("B", "2024-01-01", "40m", "CW", F{{"DXCC", "2"}}, "", "", {"Plik"})
        .add("B", "2024-01-02", "40m", "CW", F{{"DXCC", "2"}});
    const auto dxcc = compute(f.contacts, "", {2026, 6, 14}, RULES).dxcc;
    EXPECT_EQ(dxcc, (std::map<std::string, std::map<std::string, Slot>>{{"1", {{"20m", Slot::confirmed}}},
                                                                         {"2", {{"40m", Slot::confirmed}}}}));
}

TEST(LocatorCentre, Cells) {
    struct Case {
        std::string text;
        std::optional<std::pair<double, double>> centre;
    };
    // Centres are latitude, then longitude. JO spans 50 to 60 north and 0 to 20 east, hence 55 and
    // 10. AA00aa00 and RR99xx99 are the two extreme corners, half a cell inside the limits. The
    // rejected texts have a letter past R or X, a letter in a digit's place, an odd length or ten
    // characters.
    const Case cases[] = {
        {"JO", std::pair(55.0, 10.0)},
        {" jo91 ", std::pair(51.5, 19.0)},
        {"JO91ab", std::pair(51 + 1 / 24.0 + 1 / 48.0, 18 + 1 / 24.0)},
        {"JO91AB12", std::pair(51 + 1 / 24.0 + 2 / 240.0 + 1 / 480.0, 18 + 1 / 120.0 + 1 / 240.0)},
        {"AA00aa00", std::pair(-90 + 1 / 480.0, -180 + 1 / 240.0)},
        {"RR99xx99", std::pair(90 - 1 / 480.0, 180 - 1 / 240.0)},
        {"SA", std::nullopt},
        {"JO9", std::nullopt},
        {"JO91a", std::nullopt},
        {"JO91AY", std::nullopt},
        {"JO9A", std::nullopt},
        {"JO91AB1", std::nullopt},
        {"JO91AB1C", std::nullopt},
        {"JO91AB12CD", std::nullopt},
        {"", std::nullopt},
    };
    for (const Case& c : cases) {
        const auto got = locator_centre(c.text);
        // Stops at a mismatch, so past the next line both sides hold a value and may be
        // dereferenced.
        ASSERT_EQ(got.has_value(), c.centre.has_value()) << c.text;
        if (!got) continue;
        // The fractions have no exact binary form, so the sums may differ in the last bits.
        EXPECT_NEAR(got->first, c.centre->first, 1e-9) << c.text;
        EXPECT_NEAR(got->second, c.centre->second, 1e-9) << c.text;
    }
}

}  // namespace
}  // namespace kelvorn::statistics
