#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "base/uuid.hpp"
#include "confirmation_match/confirmation_match.hpp"
#include "json/json.hpp"

namespace kelvorn::confirmation_match {

void PrintTo(const Match& m, std::ostream* os) {
    if (const auto* p = std::get_if<Match::Paired>(&m.outcome)) {
        *os << "paired " << p->position << (p->by_base ? " by base" : "");
    } else if (const auto* c = std::get_if<Match::Candidates>(&m.outcome)) {
        *os << "candidates [";
        for (std::size_t q : c->positions) *os << ' ' << q;
        *os << " ] of " << c->total;
    } else {
        *os << "unpaired";
    }
}

namespace {

using Key = std::tuple<std::string, std::string, std::string, std::string>;

std::string upper(std::string s) {
    for (char& c : s)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return s;
}

// The shape of a receiver's key: station, call (reduced at the base level;
// here simply cut at the first "/"), band, mode.
Key slot(const model::Qso& q, bool base) {
    std::string call = upper(q.call);
    if (base) call = call.substr(0, call.find('/'));
    return {q.station_callsign, call, q.band, q.mode};
}

model::Qso contact(std::string call, std::string start) {
    model::Qso q;
    q.station_callsign = "SP1ABC";
    q.call = std::move(call);
    q.start_utc = std::move(start);
    q.band = "20m";
    q.mode = "CW";
    return q;
}

ServiceRecord record(std::string call, std::string start, bool minute_only = false) {
    return {contact(std::move(call), std::move(start)), minute_only};
}

std::vector<Match> run(const std::vector<ServiceRecord>& records, const std::vector<model::Qso>& contacts,
                       std::int64_t tolerance = 3600) {
    return pair(std::span<const ServiceRecord>(records), std::span<const model::Qso>(contacts), tolerance, slot);
}

Match paired(std::size_t p) { return {Match::Paired{p, false}}; }
Match paired_by_base(std::size_t p) { return {Match::Paired{p, true}}; }
Match unpaired() { return {Match::Unpaired{}}; }
Match candidates(std::vector<std::size_t> positions, std::size_t total) {
    return {Match::Candidates{std::move(positions), total}};
}

std::string at(int seconds) {
    // 2024-05-01T12:00:00Z plus the offset, which stays within the day here.
    const int t = 12 * 3600 + seconds;
    char buf[32];
    std::snprintf(buf, sizeof buf, "2024-05-01T%02d:%02d:%02dZ", t / 3600, t / 60 % 60, t % 60);
    return buf;
}

TEST(Pair, ToleranceEndsAreIncluded) {
    struct Case {
        std::int64_t tolerance;
        int offset;  // contact start minus record start
        bool pairs;
    };
    const Case cases[] = {
        {3600, 3600, true},  {3600, -3600, true},  {3600, 3601, false}, {3600, -3601, false},
        {1800, 1800, true},  {1800, -1800, true},  {1800, 1801, false}, {1800, -1801, false},
    };
    for (const Case& c : cases) {
        const auto got = run({record("SP2XYZ", at(0))}, {contact("SP2XYZ", at(c.offset))}, c.tolerance);
        EXPECT_EQ(got, std::vector<Match>{c.pairs ? paired(0) : unpaired()})
            << c.tolerance << " " << c.offset;
    }
}

TEST(Pair, MinuteOnlyRecordCoversItsMinute) {
    // 12:34 to the minute: 12:34:59 lies inside it, 12:35:30 is 31 s past its
    // end and 12:33:29 is 31 s before its start.
    const auto inside = run({record("SP2XYZ", "2024-05-01T12:34:00Z", true)},
                            {contact("SP2XYZ", "2024-05-01T12:35:30Z"), contact("SP2XYZ", "2024-05-01T12:34:59Z")});
    EXPECT_EQ(inside, std::vector<Match>{paired(1)});

    const auto tie = run({record("SP2XYZ", "2024-05-01T12:34:00Z", true)},
                         {contact("SP2XYZ", "2024-05-01T12:35:30Z"), contact("SP2XYZ", "2024-05-01T12:33:29Z")});
    EXPECT_EQ(tie, std::vector<Match>{candidates({1, 0}, 2)});

    const auto closer = run({record("SP2XYZ", "2024-05-01T12:34:00Z", true)},
                            {contact("SP2XYZ", "2024-05-01T12:35:30Z"), contact("SP2XYZ", "2024-05-01T12:33:30Z")});
    EXPECT_EQ(closer, std::vector<Match>{paired(1)});

    // Without the flag the same start is one instant: 12:34:59 is 59 s away.
    const auto instant = run({record("SP2XYZ", "2024-05-01T12:34:00Z")},
                             {contact("SP2XYZ", "2024-05-01T12:34:59Z"), contact("SP2XYZ", "2024-05-01T12:33:30Z")});
    EXPECT_EQ(instant, std::vector<Match>{paired(1)});
}

TEST(Pair, ExactKeyIsTriedBeforeTheBaseKey) {
    const std::vector<model::Qso> contacts{contact("SP2XYZ", at(1000)), contact("SP2XYZ/P", at(0))};
    // The exact call exists, so the nearer portable contact is never considered.
    EXPECT_EQ(run({record("sp2xyz", at(0))}, contacts), std::vector<Match>{paired(0)});
    // Another portable suffix fits nothing exactly: both meet at the base call
    // and the nearer one wins.
    EXPECT_EQ(run({record("SP2XYZ/M", at(0))}, contacts), std::vector<Match>{paired_by_base(1)});
    // Another station's contacts do not fit at either level.
    EXPECT_EQ(run({record("SP3QQQ", at(0))}, contacts), std::vector<Match>{unpaired()});
}

TEST(Pair, EquallyNearContactsAreCandidatesByStartThenPosition) {
    const std::vector<model::Qso> contacts{contact("SP2XYZ", at(60)), contact("SP2XYZ", at(-60)),
                                           contact("SP2XYZ", at(60)), contact("SP2XYZ", at(200))};
    EXPECT_EQ(run({record("SP2XYZ", at(0))}, contacts), std::vector<Match>{candidates({1, 0, 2}, 3)});
}

TEST(Pair, RecordsCompetingForOneContact) {
    const std::vector<model::Qso> contacts{contact("SP2XYZ", at(0))};
    // Two different records, equally near: neither may take the contact.
    EXPECT_EQ(run({record("SP2XYZ", at(-30)), record("SP2XYZ", at(30))}, contacts),
              (std::vector<Match>{candidates({0}, 1), candidates({0}, 1)}));
    // The nearer one takes it; the other is left for the user.
    EXPECT_EQ(run({record("SP2XYZ", at(-30)), record("SP2XYZ", at(10))}, contacts),
              (std::vector<Match>{candidates({0}, 1), paired(0)}));
    // At the same distance, a start given to the second beats one given to the minute.
    EXPECT_EQ(run({record("SP2XYZ", at(0), true), record("SP2XYZ", at(0))}, contacts),
              (std::vector<Match>{candidates({0}, 1), paired(0)}));
    // An exact fit beats a base fit however near the base fit is.
    EXPECT_EQ(run({record("SP2XYZ/P", at(0)), record("SP2XYZ", at(100))}, contacts),
              (std::vector<Match>{candidates({0}, 1), paired(0)}));
    // A record repeated verbatim does not compete with itself.
    EXPECT_EQ(run({record("SP2XYZ", at(5)), record("SP2XYZ", at(5))}, contacts),
              (std::vector<Match>{paired(0), paired(0)}));
}

TEST(Pair, ARecordWithSeveralCandidatesSpoilsTheirSoleClaims) {
    // The first record lies between the two contacts, 10 s from each; the
    // second finds only the first contact, also 10 s away, so its claim is
    // not the only one.
    const std::vector<model::Qso> contacts{contact("SP2XYZ", at(0)), contact("SP2XYZ", at(20))};
    EXPECT_EQ(run({record("SP2XYZ", at(10)), record("SP2XYZ", at(-10))}, contacts),
              (std::vector<Match>{candidates({0, 1}, 2), candidates({0}, 1)}));
}

TEST(Pair, CandidatesAreCutToTenWithTheirTotal) {
    std::vector<model::Qso> contacts;
    for (int i = 0; i < 25; ++i) contacts.push_back(contact("SP2XYZ", at(i % 2 ? 40 : -40)));
    const auto got = run({record("SP2XYZ", at(0))}, contacts);
    // Start first (the earlier ones at even positions), then position.
    EXPECT_EQ(got, std::vector<Match>{candidates({0, 2, 4, 6, 8, 10, 12, 14, 16, 18}, 25)});
}

TEST(Pair, StartsThatDoNotParse) {
    const std::vector<model::Qso> good{contact("SP2XYZ", at(0))};
    EXPECT_EQ(run({record("SP2XYZ", "2024-05-01 12:00"), record("SP2XYZ", "")}, good),
              (std::vector<Match>{unpaired(), unpaired()}));
    const std::vector<model::Qso> bad{contact("SP2XYZ", "2024-05-01T12:00"), contact("SP2XYZ", "yesterday")};
    EXPECT_EQ(run({record("SP2XYZ", at(0)), record("SP2XYZ", "2024-05-01T12:00:00Z", true)}, bad),
              (std::vector<Match>{unpaired(), unpaired()}));
    // Fractions of a second and offsets count as the instant they name, in whole seconds.
    const std::vector<model::Qso> offset{contact("SP2XYZ", "2024-05-01T14:00:00.900+02:00")};
    EXPECT_EQ(run({record("SP2XYZ", at(3600))}, offset, 3600), std::vector<Match>{paired(0)});
    EXPECT_EQ(run({record("SP2XYZ", at(-1800))}, offset, 1800), std::vector<Match>{paired(0)});
    EXPECT_EQ(run({record("SP2XYZ", at(-1801))}, offset, 1800), std::vector<Match>{unpaired()});
}

TEST(Pair, ManyKeysAndKeysWhosePartsRunTogetherStayApart) {
    // Thousands of keys, met in the opposite order on the two sides, and two
    // whose station and call read alike once joined: each record finds its own.
    constexpr std::size_t N = 3000;
    std::vector<model::Qso> contacts;
    for (std::size_t i = 0; i < N; ++i) contacts.push_back(contact("DL" + std::to_string(i) + "AA", at(0)));
    model::Qso joined = contact("CDL1ZZ", at(0));
    joined.station_callsign = "SP1AB";
    contacts.push_back(joined);                   // N
    contacts.push_back(contact("DL1ZZ", at(0)));  // N + 1: station SP1ABC
    std::vector<ServiceRecord> records;
    for (std::size_t i = N; i-- > 0;) records.push_back(record("DL" + std::to_string(i) + "AA", at(60)));
    records.push_back(record("DL1ZZ", at(60)));
    records.push_back({joined, false});
    const std::vector<Match> got = run(records, contacts);
    ASSERT_EQ(got.size(), N + 2);
    for (std::size_t k = 0; k < N; ++k) EXPECT_EQ(got[k], paired(N - 1 - k)) << "record " << k;
    EXPECT_EQ(got[N], paired(N + 1));
    EXPECT_EQ(got[N + 1], paired(N));
}

TEST(Ambiguous, CopiesTheRecordAndItsCandidates) {
    model::Qso rec = contact("SP2XYZ", "2024-05-01T12:00:00Z");
    rec.mode = "SSB";
    const base::Uuid a = base::Uuid::parse("67e55044-10b1-426f-9247-bb680e5fe0c8");
    const base::Uuid b = base::Uuid::parse("00000000-0000-4000-8000-000000000001");
    model::Qso qa = contact("SP2XYZ", "2024-05-01T11:59:00Z");
    model::Qso qb = contact("SP2XYZ/P", "2024-05-01T12:01:00Z");
    qb.band = "40m";
    const std::vector<std::pair<base::Uuid, model::Qso>> list{{a, qa}, {b, qb}};
    const Ambiguous row = ambiguous(rec, list, 25);
    EXPECT_EQ(json::compact(row),
              R"({"station":"SP1ABC","call":"SP2XYZ","start_utc":"2024-05-01T12:00:00Z","band":"20m","mode":"SSB",)"
              R"("candidates":[{"id":"67e55044-10b1-426f-9247-bb680e5fe0c8","call":"SP2XYZ",)"
              R"("start_utc":"2024-05-01T11:59:00Z","band":"20m","mode":"CW"},)"
              R"({"id":"00000000-0000-4000-8000-000000000001","call":"SP2XYZ/P",)"
              R"("start_utc":"2024-05-01T12:01:00Z","band":"40m","mode":"CW"}],"candidates_total":25})");
}

}  // namespace
}  // namespace kelvorn::confirmation_match
