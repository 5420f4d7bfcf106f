// Contest sessions of a log and the categories their contacts suggest.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cabrillo/cabrillo.hpp"
#include "json/json.hpp"
#include "support.hpp"

namespace {

namespace cabrillo = kelvorn::cabrillo;
using kelvorn::model::Qso;

// An empty contest leaves CONTEST_ID unset, while a blank one is stored as given, so the callers
// can tell an absent key from a key that holds only blanks.
Qso contact(std::string contest, std::string start, std::string call = "DL1ABC") {
    Qso q;
    q.station_callsign = "DL5XYZ";
    q.call = std::move(call);
    q.operator_ = "DL5XYZ";
    q.start_utc = std::move(start);
    q.band = "20m";
    q.mode = "CW";
    if (!contest.empty()) q.fields["CONTEST_ID"] = std::move(contest);
    return q;
}

using kelvorn::cabrillo::testing_support::pointers;

TEST(CabrilloSessions, Grouping) {
    const std::vector<Qso> qsos{
        contact("cq-ww", "2024-01-01T00:00:00Z", "A1A"),
        contact("  CQ-WW ", "2024-01-02T00:00:00Z", "A2A"),  // 86,400 s later: same session
        contact("CQ-WW", "2024-01-03T00:00:01Z", "A3A"),     // 86,401 s later: a new one
        contact("SPDX", "2024-01-01T12:00:00Z", "B1B"),      // interleaved, its own
        contact("", "2024-01-01T12:00:00Z", "C1C"),
        contact("   ", "2024-01-01T12:00:00Z", "C2C"),
    };
    // The list holds addresses into qsos, so the vector has to stay alive and unmoved while the
    // pointers are used.
    const std::vector<cabrillo::Session> s = cabrillo::sessions(pointers(qsos));
    ASSERT_EQ(s.size(), 3u);
    // Sessions come newest start first, here January 3, then January 1 at 12:00, then January 1 at
    // 00:00. The contest is given trimmed and in upper case.
    EXPECT_EQ(s[0].contest, "CQ-WW");
    EXPECT_EQ(s[0].start, "2024-01-03T00:00:01Z");
    EXPECT_EQ(s[0].count, 1u);
    EXPECT_EQ(s[1].contest, "SPDX");
    EXPECT_EQ(s[2].contest, "CQ-WW");
    EXPECT_EQ(s[2].start, "2024-01-01T00:00:00Z");
    // The end is the start time of the session's last contact, A2A.
    EXPECT_EQ(s[2].end, "2024-01-02T00:00:00Z");
    EXPECT_EQ(s[2].count, 2u);
    EXPECT_EQ(s[2].station, "DL5XYZ");
    EXPECT_TRUE(cabrillo::sessions({}).empty());

    // The JSON form, keys in byte order through a value.
    EXPECT_EQ(kelvorn::json::to_text(kelvorn::json::to_value(s[1])),
              R"({"contest":"SPDX","count":1,"end":"2024-01-01T12:00:00Z","start":"2024-01-01T12:00:00Z",)"
              R"("station":"DL5XYZ","suggested":{"category_band":"20M","category_mode":"CW",)"
              R"("category_operator":"SINGLE-OP","category_power":"","location":"DX"}})");

    // A session's contacts by contest (any case) and exact start, in start order.
    std::vector<Qso> unsorted = qsos;
    // With A2A now ahead of A1A, the order checked below has to come from sorting by time, not
    // from the input.
    std::swap(unsorted[0], unsorted[1]);
    const std::vector<const Qso*> got = cabrillo::session_qsos(pointers(unsorted), " cq-ww", "2024-01-01T00:00:00Z");
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0]->call, "A1A");
    EXPECT_EQ(got[1]->call, "A2A");
    // The start is compared as text: ".0Z" names the same instant as "Z" but finds nothing.
    EXPECT_TRUE(cabrillo::session_qsos(pointers(qsos), "CQ-WW", "2024-01-01T00:00:00.0Z").empty());
    EXPECT_TRUE(cabrillo::session_qsos(pointers(qsos), "XX", "2024-01-01T00:00:00Z").empty());

    // Unreadable instants count as the epoch, and the sorts are stable.
    const std::vector<Qso> odd{contact("X", "later", "D1D"), contact("X", "garbage", "D2D")};
    // Both starts count as the same instant, so the two contacts share a session. Its start and
    // end keep the unreadable texts, and which text lands where depends on the input order.
    const std::vector<cabrillo::Session> one = cabrillo::sessions(pointers(odd));
    ASSERT_EQ(one.size(), 1u);
    EXPECT_EQ(one[0].start, "garbage");
    EXPECT_EQ(one[0].end, "later");
}

TEST(CabrilloSessions, Suggestions) {
    auto suggest = [](const std::vector<Qso>& qsos) { return cabrillo::suggest(pointers(qsos)); };
    std::vector<Qso> base{contact("X", "2024-01-01T00:00:00Z")};
    base[0].fields["TX_PWR"] = "100";
    // The expected fields are operator, band, mode, power and location, in that order.
    EXPECT_EQ(suggest(base), (cabrillo::Suggested{"SINGLE-OP", "20M", "CW", "LOW", "DX"}));

    std::vector<Qso> more = base;
    // The two contacts start out equal, and the edits below build up. The band goes back to 20m
    // before the mode changes, so each check differs in the one field it looks at.
    more.push_back(base[0]);
    more[1].band = "40m";
    EXPECT_EQ(suggest(more).category_band, "ALL");
    more[1].band = "20m";
    more[1].mode = "SSB";
    EXPECT_EQ(suggest(more).category_mode, "MIXED");
    more[1].operator_ = "DL6OP";
    EXPECT_EQ(suggest(more).category_operator, "MULTI-OP");

    struct Power {
        const char* given;
        const char* category;
    };
    // The bounds are inclusive: 5 is still QRP and 5.01 is LOW, 100 is LOW and 100.000001 is HIGH.
    // A decimal comma, outer blanks and an exponent are read. A unit, infinity, hexadecimal, zero
    // and a negative number give no category.
    for (const Power& p : {Power{"5,0", "QRP"}, Power{" 150 ", "HIGH"}, Power{"1e2", "LOW"}, Power{"100 W", ""},
                           Power{"inf", ""}, Power{"0x10", ""}, Power{"0", ""}, Power{"-5", ""}, Power{"5.01", "LOW"},
                           Power{"100.000001", "HIGH"}}) {
        std::vector<Qso> q = base;
        q[0].fields["TX_PWR"] = p.given;
        EXPECT_EQ(suggest(q).category_power, p.category) << p.given;
    }
    std::vector<Qso> us = base;
    us[0].station_callsign = "K1ABC";
    // A US call gets no suggested location, where the German call above got DX.
    EXPECT_EQ(suggest(us).location, "");
    std::vector<Qso> thirty = base;
    thirty[0].band = "30m";
    // 30m gives ALL even as the only band, so ALL does not prove that several bands were used.
    EXPECT_EQ(suggest(thirty).category_band, "ALL");
    std::vector<Qso> two{base[0], base[0]};
    two[1].band = "30m";
    EXPECT_EQ(suggest(two).category_band, "ALL");
    // No contacts give the default value, not ALL or DX.
    EXPECT_EQ(suggest({}), cabrillo::Suggested{});
}

}  // namespace
