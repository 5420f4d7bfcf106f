/*
 * Checks the lookups that match log contacts with QRZ records, by nearness in time or by equal
 * slots. Near and Loose group contacts by a key and answer with a position in the list and a
 * distance in minutes, while NearPair records what differs between two matched contacts and turns
 * it into JSON. SlotIndex leads from a slot text to the first position that holds it. LogSide and
 * AccountRecords do the bookkeeping of a comparison: records whose slot the log has are counted
 * there, the others are kept, and confirmations are marked by position.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "json/json.hpp"
#include "qrz/compare.hpp"
#include "qrz/matching.hpp"

namespace kelvorn::qrz {
namespace {

model::Qso q(std::string station, std::string call, std::string start, std::string band = "20m",
             std::string mode = "FT8", std::string submode = "") {
    model::Qso c;
    c.station_callsign = std::move(station);
    c.call = std::move(call);
    c.start_utc = std::move(start);
    c.band = std::move(band);
    c.mode = std::move(mode);
    c.submode = std::move(submode);
    return c;
}
model::Qso at(std::string start) { return q("SP1ABC", "DL1AA", std::move(start)); }

// A Hit gives the position in indexed and the signed minutes from the asking contact to the found
// one: asking at 12:10 with 12:07 at position 0 gives Hit{0, -3}. candidates is the size of the
// whole Loose group, whatever the time or mode.
struct Row {
    std::string name;
    std::vector<model::Qso> indexed;
    model::Qso asking;
    std::optional<Hit> nearest;
    std::optional<Hit> matching;
    std::optional<Hit> same_day;
    std::size_t candidates;
};

TEST(QrzIndexes, NearestMatchingSameDayAndCandidates) {
    // The smaller distance wins, and on a tie the contact earlier in the list. nearest accepts 5
    // minutes and refuses 6; matching accepts 6 and refuses 16; same_day has no such limit but
    // needs one UTC day, so it refuses 23:58 against 00:03. Near goes by the call key and trims
    // the station, while Loose goes by the base call and keeps the blank. That is why EA8/DL1AA is
    // found by Loose alone and "SP1ABC " by Near alone.
    const std::vector<Row> rows = {
        {"-3 and +3: the one built first", {at("2024-05-01T12:07:00Z"), at("2024-05-01T12:13:00Z")},
         at("2024-05-01T12:10:00Z"), Hit{0, -3}, Hit{0, -3}, Hit{0, -3}, 2},
        {"+3 and -3: the one built first", {at("2024-05-01T12:13:00Z"), at("2024-05-01T12:07:00Z")},
         at("2024-05-01T12:10:00Z"), Hit{0, 3}, Hit{0, 3}, Hit{0, 3}, 2},
        {"+3 then -2: the nearer", {at("2024-05-01T12:13:00Z"), at("2024-05-01T12:08:00Z")},
         at("2024-05-01T12:10:00Z"), Hit{1, -2}, Hit{1, -2}, Hit{1, -2}, 2},
        {"5 minutes is near", {at("2024-05-01T12:15:00Z")}, at("2024-05-01T12:10:00Z"), Hit{0, 5}, Hit{0, 5},
         Hit{0, 5}, 1},
        {"6 minutes is only loose", {at("2024-05-01T12:16:00Z")}, at("2024-05-01T12:10:00Z"), std::nullopt, Hit{0, 6},
         Hit{0, 6}, 1},
        {"16 minutes is only the same day", {at("2024-05-01T12:26:00Z")}, at("2024-05-01T12:10:00Z"), std::nullopt,
         std::nullopt, Hit{0, 16}, 1},
        {"12:34:59 and 12:35:00 are a minute apart", {at("2024-05-01T12:35:00Z")}, at("2024-05-01T12:34:59Z"),
         Hit{0, 1}, Hit{0, 1}, Hit{0, 1}, 1},
        {"12:34:00 and 12:34:59 are the same minute", {at("2024-05-01T12:34:59Z")}, at("2024-05-01T12:34:00Z"),
         Hit{0, 0}, Hit{0, 0}, Hit{0, 0}, 1},
        {"a portable suffix keeps the family", {q("SP1ABC", "DL1AA/P", "2024-05-01T12:12:00Z")},
         at("2024-05-01T12:10:00Z"), Hit{0, 2}, Hit{0, 2}, Hit{0, 2}, 1},
        {"a country prefix keeps only the base call", {q("SP1ABC", "EA8/DL1AA", "2024-05-01T12:12:00Z")},
         at("2024-05-01T12:10:00Z"), std::nullopt, Hit{0, 2}, Hit{0, 2}, 1},
        {"a lower-case station", {q("sp1abc", "DL1AA", "2024-05-01T12:12:00Z")}, at("2024-05-01T12:10:00Z"),
         Hit{0, 2}, Hit{0, 2}, Hit{0, 2}, 1},
        {"a trailing blank after the station", {q("SP1ABC ", "DL1AA", "2024-05-01T12:12:00Z")},
         at("2024-05-01T12:10:00Z"), Hit{0, 2}, std::nullopt, std::nullopt, 0},
        {"23:58 against 00:03 of the next day", {at("2024-05-02T00:03:00Z")}, at("2024-05-01T23:58:00Z"), Hit{0, 5},
         Hit{0, 5}, std::nullopt, 1},
        {"CW against SSB", {q("SP1ABC", "DL1AA", "2024-05-01T12:10:00Z", "20m", "SSB")},
         q("SP1ABC", "DL1AA", "2024-05-01T12:10:00Z", "20m", "CW"), std::nullopt, std::nullopt, std::nullopt, 1},
        {"USB and SSB share a mode key", {q("SP1ABC", "DL1AA", "2024-05-01T12:10:00Z", "20m", "USB")},
         q("SP1ABC", "DL1AA", "2024-05-01T12:11:00Z", "20M", "SSB"), Hit{0, -1}, Hit{0, -1}, Hit{0, -1}, 1},
        {"a date-only start asks nothing", {at("2024-05-01T12:10:00Z")}, at("2024-05-01"), std::nullopt, std::nullopt,
         std::nullopt, 1},
        {"a date-only start is never indexed", {at("2024-05-01")}, at("2024-05-01T12:10:00Z"), std::nullopt,
         std::nullopt, std::nullopt, 0},
        {"+02:00 is read in UTC", {at("2024-05-01T12:00:00Z")}, at("2024-05-01T14:00:00+02:00"), Hit{0, 0}, Hit{0, 0},
         Hit{0, 0}, 1},
        {"before 1970 the day still rounds down", {at("1969-12-31T23:58:00Z")}, at("1970-01-01T00:01:00Z"),
         Hit{0, -3}, Hit{0, -3}, std::nullopt, 1},
        {"an empty list", {}, at("2024-05-01T12:10:00Z"), std::nullopt, std::nullopt, std::nullopt, 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        std::vector<const model::Qso*> list;
        // The pointers lead into row.indexed, which stays unchanged while the indexes of this
        // round are in use.
        for (const model::Qso& c : row.indexed) list.push_back(&c);
        const Near near(list);
        const Loose loose(list);
        EXPECT_EQ(near.nearest(row.asking), row.nearest);
        EXPECT_EQ(loose.matching(row.asking), row.matching);
        EXPECT_EQ(loose.same_day(row.asking), row.same_day);
        EXPECT_EQ(loose.candidates(row.asking).size(), row.candidates);

        // Built only for the keys asked, among contacts of other keys that go
        // before and after, the indexes answer as whole ones do, by position in
        // the same list; built for other keys, they answer nothing.
        const model::Qso before = q("SP1ABC", "K1ZZ", "2024-05-01T12:10:00Z");
        const model::Qso after = q("SP2XYZ", "DL1AA", "2024-05-01T12:10:00Z");
        // The contact in front shifts every position by one, so a Hit{0, -3} above becomes Hit{1,
        // -3} here. A filtered index that counted just the contacts it kept would give the old
        // position and fail. The two extras share the station or the call with the usual asking
        // contact, but not both.
        std::vector<const model::Qso*> padded{&before};
        padded.insert(padded.end(), list.begin(), list.end());
        padded.push_back(&after);
        const Near whole_near(padded);
        const Loose whole_loose(padded);
        // The two indexes use different keys for the same contact, so each gets a set made with
        // its own key function.
        const AskedKeys families{Near::key(row.asking)}, groups{Loose::key(row.asking)};
        const Near asked_near(padded, &families);
        const Loose asked_loose(padded, &groups);
        EXPECT_EQ(asked_near.nearest(row.asking), whole_near.nearest(row.asking));
        EXPECT_EQ(asked_loose.matching(row.asking), whole_loose.matching(row.asking));
        EXPECT_EQ(asked_loose.same_day(row.asking), whole_loose.same_day(row.asking));
        EXPECT_EQ(asked_loose.candidates(row.asking).size(), whole_loose.candidates(row.asking).size());
        // One set holds both kinds of key for the K1ZZ contact. Neither belongs to the asking
        // contact, so its group is not built even though its contacts are in the list.
        const AskedKeys others{Near::key(before), Loose::key(before)};
        EXPECT_EQ(Near(padded, &others).nearest(row.asking), std::nullopt);
        EXPECT_EQ(Loose(padded, &others).candidates(row.asking).size(), 0u);
    }
}

TEST(QrzIndexes, StartMinutesAndDays) {
    EXPECT_EQ(start_minute("1970-01-01T00:01:59Z"), 1);
    // The result is minute 0, so this start falls on day 0 although its date is the last day of
    // 1969.
    EXPECT_EQ(start_minute("1969-12-31T23:59:30Z"), 0);  // -30 s truncates toward zero
    EXPECT_EQ(start_minute("2024-05-01"), std::nullopt);
    EXPECT_EQ(start_minute(""), std::nullopt);
    EXPECT_EQ(day_number(1439), 0);
    EXPECT_EQ(day_number(1440), 1);
    // Days round down, unlike the minutes above: plain integer division would give 0 for -1 and
    // merge the last day of 1969 with the first of 1970. Minutes -1 to -1440 are day -1, and -1441
    // begins day -2.
    EXPECT_EQ(day_number(-1), -1);
    EXPECT_EQ(day_number(-1440), -1);
    EXPECT_EQ(day_number(-1441), -2);
}

TEST(QrzPairs, DiffersAndMembers) {
    struct PairRow {
        std::string name;
        model::Qso here;
        model::Qso there;
        std::vector<std::string> differs;
    };
    // The time is compared as the written minute, so 12:00Z and 14:00+02:00 differ although they
    // are one instant. Two starts too short for a minute are both empty there and count as equal.
    // Call, mode and band are compared in normal form, and the names come in the fixed order call,
    // time, mode, band.
    const std::vector<PairRow> rows = {
        {"one instant under two offsets", at("2024-05-01T12:00:00Z"), at("2024-05-01T14:00:00+02:00"), {"time"}},
        {"a suffix, a band's case and USB against SSB",
         q("SP1ABC", "DL1AA/P", "2024-05-01T12:00:00Z", "20M", "USB"),
         q("SP1ABC", "DL1AA", "2024-05-01T12:00:30Z", " 20m", "SSB"), {}},
        {"every part", q("SP1ABC", "DL1AA", "2024-05-01T12:00:00Z", "20m", "FT8"),
         q("SP1ABC", "EA8/DL1AA", "2024-05-01T12:10:00Z", "40m", "MFSK", "FT4"), {"call", "time", "mode", "band"}},
        {"two short starts are equal", at("2024-05-01"), at("2024-05-01T"), {}},
        {"a short start against a full one", at("2024-05-01"), at("2024-05-01T12:00:00Z"), {"time"}},
    };
    for (const PairRow& row : rows) {
        SCOPED_TRACE(row.name);
        // The distance given is 0 in every row, even for starts ten minutes apart, so "time" must
        // come from the two starts and not from that argument.
        EXPECT_EQ(NearPair::of(base::Uuid::v4(), row.here, row.there, 0).differs, row.differs);
    }

    const base::Uuid id = base::Uuid::parse("67e55044-10b1-426f-9247-bb680e5fe0c8");
    // In the JSON, band and call come from the first contact and the there_ entries from the
    // second. The distance of 4 is written as given. The modes appear as written, "MFSK FT4", and
    // not as the mode key FT4.
    NearPair p = NearPair::of(id, q("SP1ABC", "DL1AA", "2024-05-01T12:00:00Z", "20m", "MFSK", "ft4"),
                              q("SP1ABC", "DL1AB", "2024-05-01T12:04:00Z", "20m", "FT8"), 4);
    EXPECT_EQ(json::to_text(json::to_value(p)),
              R"({"band":"20m","call":"DL1AA","differs":["call","time","mode"],"here_mode":"MFSK FT4",)"
              R"("here_utc":"2024-05-01T12:00:00Z","id":"67e55044-10b1-426f-9247-bb680e5fe0c8","minutes":4,)"
              R"("there_band":"20m","there_call":"DL1AB","there_mode":"FT8","there_utc":"2024-05-01T12:04:00Z"})");
    EXPECT_EQ(json::to_value(p).as_object().size(), 11u);
    // While kind is empty it is left out of the JSON, which makes 11 members; once set, it becomes
    // the twelfth.
    p.kind = "near";
    EXPECT_EQ(json::to_value(p).as_object().size(), 12u);
    EXPECT_EQ(json::to_value(p).find("kind")->as_string(), "near");
}

TEST(QrzSlotIndex, EachTextFindsItsFirstHolderAndOthersFindNone) {
    struct Case {
        std::string name;
        std::vector<std::string> texts;
        std::vector<std::string> absent;
    };
    std::vector<std::string> many;  // enough distinct texts to crowd the table
    // i % 300 leaves 300 distinct texts, each held three times. Position 650, for instance, must
    // answer 50, the first place where DL50 stands.
    for (int i = 0; i < 900; ++i) many.push_back("SP1ABC|DL" + std::to_string(i % 300) + "|20m|FT8|2024-05-10T08:0");
    // The absent texts are near misses: another case, a blank added, a number just past the last,
    // a text cut by one character. A lookup must match the whole text exactly.
    const std::vector<Case> cases{
        {"nothing", {}, {"", "SP1ABC"}},
        {"one", {"a"}, {"", "A", "a "}},
        {"repeated, the empty text too", {"b", "", "a", "b", "", "a", "c"}, {"d", "ab"}},
        {"many", many, {"SP1ABC|DL300|20m|FT8|2024-05-10T08:0", "SP1ABC|DL1|20m|FT8|2024-05-10T08:"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::map<std::string, std::size_t> first;
        std::vector<std::size_t> expected;
        // emplace leaves an existing entry alone, so its value is the first position of that text.
        // For b, "", a, b, "", a, c this gives 0, 1, 2, 0, 1, 2, 6.
        for (std::size_t i = 0; i < c.texts.size(); ++i) expected.push_back(first.emplace(c.texts[i], i).first->second);
        SlotIndex index;
        // An index that was never built answers NONE, so callers need no check of their own before
        // the first build.
        EXPECT_EQ(index.find("a"), SlotIndex::NONE);  // before it is built
        EXPECT_EQ(index.build(c.texts), expected);
        for (const auto& [text, at] : first) EXPECT_EQ(index.find(text), at) << text;
        for (const std::string& text : c.absent) EXPECT_EQ(index.find(text), SlotIndex::NONE) << text;
    }
}

TEST(QrzSlotIndex, RebuiltOrMovedItAnswersForItsLatestTexts) {
    SlotIndex index;
    {
        // The strings' own views are gone once this build returns.
        const std::vector<std::string> first{"a", "b", "a"};
        EXPECT_EQ(index.build(first), (std::vector<std::size_t>{0, 1, 0}));
        EXPECT_EQ(index.find("b"), 1u);
    }
    const std::vector<std::string_view> second{"c", "d", "d", "b"};
    // A new build replaces the old one completely: "a" is gone, and "b" answers 3 where it
    // answered 1 before.
    EXPECT_EQ(index.build(std::span<const std::string_view>(second)), (std::vector<std::size_t>{0, 1, 1, 3}));
    EXPECT_EQ(index.find("a"), SlotIndex::NONE);
    EXPECT_EQ(index.find("b"), 3u);
    EXPECT_EQ(index.find("d"), 1u);

    std::vector<std::string> texts;
    for (int i = 0; i < 100; ++i) texts.push_back("t" + std::to_string(i));
    (void)index.build(texts);
    // The index is rebuilt with 100 texts and then moved, and the new object must find every one
    // at its place. The texts of the earlier builds must not come back, hence the lookup of "c".
    const SlotIndex moved = std::move(index);
    for (std::size_t i = 0; i < texts.size(); ++i) EXPECT_EQ(moved.find(texts[i]), i) << texts[i];
    EXPECT_EQ(moved.find("c"), SlotIndex::NONE);
}

model::QsoView live(int n, model::Qso qso) {
    // A UUID text has 36 characters, plus one for the terminating zero. The padding to 12 digits
    // keeps that length for every small n, so n = 1 ends in 000000000001.
    char id[37];
    std::snprintf(id, sizeof id, "00000000-0000-4000-8000-%012d", n);
    const base::Uuid uuid = base::Uuid::parse(id);
    return model::QsoView{uuid, false, false, {model::Variant{std::string(64, 'a'), uuid, model::Change::put(std::move(qso))}}, {}};
}

model::Qso with_fields(model::Qso qso, std::map<std::string, std::string> fields) {
    // This replaces the whole map and does not merge, so fields the contact already had are lost.
    qso.fields = std::move(fields);
    return qso;
}

TEST(QrzAccountRecords, StatusesAreReadBeforeTheKeptRecordsLoseTheirQrzFields) {
    const std::vector<model::QsoView> views{live(1, at("2024-05-01T12:00:00Z")), live(2, at("2024-05-01T13:00:00Z")),
                                            live(3, at("2024-05-01T12:00:00Z"))};
    const std::map<base::Uuid, model::Qso> trash;
    const LogSide side(views, trash);
    // The first and third contacts share a slot, so both point to position 0. What is known about
    // a slot is kept at its first holder.
    ASSERT_EQ(side.first_of, (std::vector<std::size_t>{0, 1, 0}));

    // This record has the slot of the contacts at positions 0 and 2, and its status counts as
    // confirmed after trimming and ignoring case.
    const model::Qso twin = with_fields(at("2024-05-01T12:00:00Z"),
                                        {{"APP_QRZLOG_LOGID", "7"}, {"APP_QRZLOG_STATUS", " c "}});
    // Two minutes later is a slot the log lacks, so this record is kept. Its fields mix QRZ's own
    // with QSL_RCVD, to show which of them survive.
    const model::Qso other = with_fields(at("2024-05-01T12:02:00Z"), {{"APP_QRZLOG_LOGID", "8"},
                                                                      {"APP_QRZLOG_STATUS", "C"},
                                                                      {"APP_QRZLOG_QSLDATE", "20240502"},
                                                                      {"QSL_RCVD", "Y"}});
    {
        SCOPED_TRACE("every record with a status");
        AccountRecords records(&side);
        records.add(twin);
        records.add(other);
        records.add(with_fields(at("2024-05-01T13:00:00Z"), {{"APP_QRZLOG_STATUS", "N"}}));
        EXPECT_EQ(records.size(), 3u);
        // The twin is counted at position 0 and the 13:00 record at position 1. Position 2 stays 0
        // because its slot is counted at the first holder.
        EXPECT_EQ(records.counts, (std::vector<std::size_t>{1, 1, 0}));
        EXPECT_TRUE(records.read_statuses());
        // The twin confirms position 0. The status N confirms nothing, and the confirmed record at
        // 12:02 has no position in the log to mark.
        EXPECT_EQ(records.confirmed, (std::vector<bool>{true, false, false}));
        ASSERT_EQ(records.records.size(), 1u);
        EXPECT_EQ(records.records[0].start_utc, "2024-05-01T12:02:00Z");
        // The three APP_QRZLOG_ fields are gone from the kept record, while the ordinary QSL_RCVD
        // remains.
        EXPECT_EQ(records.records[0].fields, (std::map<std::string, std::string>{{"QSL_RCVD", "Y"}}));
    }
    {
        SCOPED_TRACE("a record without one: the confirmed ones are asked for");
        AccountRecords records(&side);
        records.add(twin);
        // with_fields drops the status here along with QSL_RCVD, so this record has nothing but
        // its LOGID, and no fields once it is kept.
        records.add(with_fields(other, {{"APP_QRZLOG_LOGID", "8"}}));
        // One record without a status makes the whole reading fail, and even the twin's " c " is
        // not used. The marks then come from confirm, called with each confirmed record.
        EXPECT_FALSE(records.read_statuses());
        EXPECT_EQ(records.confirmed, (std::vector<bool>{false, false, false}));
        // No record with this slot was added, yet position 1 is marked: confirm looks the slot up
        // in the log and not among the added records.
        records.confirm(at("2024-05-01T13:00:00Z"));
        records.confirm(other);  // a slot the log lacks confirms nothing
        EXPECT_EQ(records.confirmed, (std::vector<bool>{false, true, false}));
        ASSERT_EQ(records.records.size(), 1u);
        EXPECT_TRUE(records.records[0].fields.empty());
    }
}

}  // namespace
}  // namespace kelvorn::qrz
