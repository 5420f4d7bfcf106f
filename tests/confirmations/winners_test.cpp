/*
 * Checks how the stored confirmations of a contact are ranked, read back and compared with new
 * field values. keep writes rows under a digest, held reads them into a map from contact to
 * channel to Winner, and those winners feed current, stale, overlay and changes. Rows named in the
 * replaces of another row drop out; of the rest, the greatest timestamp, then device, then digest
 * wins. Tests on the Stored fixture go through a database of their own, while the tests of Overlay
 * and Changes build their winners by hand.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/error.hpp"
#include "confirmations/confirmations.hpp"
#include "sqlite/sqlite.hpp"
#include "store/schema.hpp"

namespace kelvorn::confirmations {
namespace {

const base::Uuid QSO = base::Uuid::parse("11111111-1111-4111-8111-111111111111");
const base::Uuid OTHER_QSO = base::Uuid::parse("22222222-2222-4222-8222-222222222222");
const base::Uuid DEVICE_A = base::Uuid::parse("aaaaaaaa-aaaa-4aaa-8aaa-aaaaaaaaaaaa");
const base::Uuid DEVICE_B = base::Uuid::parse("bbbbbbbb-bbbb-4bbb-8bbb-bbbbbbbbbbbb");

// A distinct lowercase digest per letter, so the sort order of digests is the
// order of the letters.
std::string digest(char c) { return std::string(64, c); }

// The defaults give a confirmation that supersedes nothing and is bound to no contact key, so it
// keeps applying when the band changes.
Confirmation confirmation(std::string channel, Fields fields, std::vector<std::string> replaces = {},
                          std::optional<std::string> matched = std::nullopt) {
    Confirmation c;
    c.channel = std::move(channel);
    c.fields = std::move(fields);
    c.replaces = std::move(replaces);
    c.matched = std::move(matched);
    return c;
}

model::Qso winner_contact() {
    model::Qso q;
    q.station_callsign = "SP9XYZ";
    q.call = "DL1ABC";
    q.band = "20m";
    q.mode = "FT8";
    q.start_utc = "2024-05-01T12:00:00Z";
    q.fields = {{"EQSL_AG", "Y"}, {"QSL_RCVD", "N"}, {"LOTW_QSL_RCVD", "N"}};
    return q;
}

// GoogleTest builds a new fixture for each test, and an in-memory SQLite database ends with its
// connection, so no test sees rows from another. Cases looped within one test share the table and
// have to empty it themselves.
class Stored : public ::testing::Test {
protected:
    Stored() : conn_(sqlite::Connection::open(":memory:", {sqlite::Mode::read_write_create})) {
        store::create_schema(conn_);
    }

    // The digest is made from a letter, not hashed from the confirmation, so a test can pick the
    // order of rows in a tie and name a row before it is stored.
    void keep_row(char d, const std::string& timestamp, const base::Uuid& device, const Confirmation& c,
                  const base::Uuid& qso = QSO) {
        keep(conn_, digest(d), qso, timestamp, device, c);
    }

    // Expects exactly one contact in the result. The EXPECT macros record a failure and carry on,
    // so both the empty map and the missing channel need a return of their own before an iterator
    // is dereferenced; the caller then compares against an empty Winner.
    Winner winner_of(const std::string& channel, const base::Uuid& qso = QSO) {
        auto all = held(conn_, qso);
        EXPECT_EQ(all.size(), 1u);
        if (all.empty()) return {};
        EXPECT_EQ(all.begin()->first, qso);
        const auto w = all.begin()->second.find(channel);
        EXPECT_NE(w, all.begin()->second.end()) << channel;
        return w == all.begin()->second.end() ? Winner{} : w->second;
    }

    sqlite::Connection conn_;
};

TEST_F(Stored, KeepWritesTheRowAndIsIdempotent) {
    const auto c = confirmation("lotw_rcvd", {{"LOTW_QSL_RCVD", "Y"}}, {}, "K");
    keep_row('a', "2024-05-02T00:00:00Z", DEVICE_A, c);
    // Storing the same digest again must neither fail nor add a row; the last step below returning
    // false proves that one row is there.
    keep_row('a', "2024-05-02T00:00:00Z", DEVICE_A, c);
    sqlite::Statement st = conn_.prepare("SELECT digest, qso, channel, timestamp, device, json FROM confirmations");
    ASSERT_TRUE(st.step());
    EXPECT_EQ(st.column_text(0), digest('a'));
    EXPECT_EQ(st.column_text(1), QSO.to_string());
    EXPECT_EQ(st.column_text(2), "lotw_rcvd");
    EXPECT_EQ(st.column_text(3), "2024-05-02T00:00:00Z");
    EXPECT_EQ(st.column_text(4), DEVICE_A.to_string());
    EXPECT_EQ(st.column_text(5), R"({"channel":"lotw_rcvd","fields":{"LOTW_QSL_RCVD":"Y"},"matched":"K"})");
    EXPECT_FALSE(st.step());
}

TEST_F(Stored, WinnerIsTheGreatestOfTimestampDeviceDigest) {
    // Each case stores two concurrent rows (neither replaces the other); the
    // winner is named by its digest letter, and both stay in the group.
    struct Case {
        const char* what;
        std::string t1;
        base::Uuid d1;
        char g1;
        std::string t2;
        base::Uuid d2;
        char g2;
        char winner;
    };
    // In the second case the half-second instant is later, but the texts first differ where one
    // has '.' and the other 'Z'; '.' is the smaller character, so row c wins. In the third the
    // times tie and DEVICE_B beats DEVICE_A, although the loser has the greater digest. In the
    // fourth only the digests differ, and e beats d.
    const Case cases[] = {
        {"later timestamp", "2024-05-02T00:00:01Z", DEVICE_A, 'b', "2024-05-02T00:00:00Z", DEVICE_B, 'c', 'b'},
        {"texts, not instants", "2024-05-02T00:00:00.5Z", DEVICE_A, 'b', "2024-05-02T00:00:00Z", DEVICE_B, 'c',
         'c'},
        {"equal times: device", "2024-05-02T00:00:00Z", DEVICE_B, 'b', "2024-05-02T00:00:00Z", DEVICE_A, 'c', 'b'},
        {"equal times and device: digest", "2024-05-02T00:00:00Z", DEVICE_A, 'e', "2024-05-02T00:00:00Z",
         DEVICE_A, 'd', 'e'},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        conn_.execute("DELETE FROM confirmations");
        keep_row(c.g1, c.t1, c.d1, confirmation("card_rcvd", {{"QSL_RCVD", std::string(1, c.g1)}}));
        keep_row(c.g2, c.t2, c.d2, confirmation("card_rcvd", {{"QSL_RCVD", std::string(1, c.g2)}}));
        const Winner w = winner_of("card_rcvd");
        EXPECT_EQ(w.digest, digest(c.winner));
        EXPECT_EQ(w.fields, (Fields{{"QSL_RCVD", std::string(1, c.winner)}}));
        const char loser = c.winner == c.g1 ? c.g2 : c.g1;
        // The group runs in ascending rank with the winner last, which is not digest order: the
        // first case gives c, then b.
        EXPECT_EQ(w.digests, (std::vector<std::string>{digest(loser), digest(c.winner)}));

        // The next change of the channel supersedes both concurrent rows.
        const ChannelFields fresh = {{"card_rcvd", {{"QSL_RCVD", "Y"}}}};
        const Winners winners = {{"card_rcvd", w}};
        // Y differs from the stored letter, so one change is planned. It has to name the whole
        // group: if it named only the winner, the losing row would stay in the group and could
        // outrank the new one.
        const auto planned = changes(fresh, &winners, nullptr);
        ASSERT_EQ(planned.size(), 1u);
        EXPECT_EQ(planned[0].replaces, w.digests);
    }
}

TEST_F(Stored, ReplacedRowsNeverWinWhateverTheArrivalOrder) {
    const auto old_row = confirmation("lotw_rcvd", {{"LOTW_QSL_RCVD", "Y"}}, {}, "K");
    const auto newer = confirmation("lotw_rcvd", {{"LOTW_QSL_RCVD", "N"}}, {digest('f')}, "K");
    // The replacing row is older by timestamp and stored first; the row it
    // replaces arrives later by sync, with a greater timestamp.
    keep_row('a', "2024-05-01T00:00:00Z", DEVICE_A, newer);
    EXPECT_EQ(winner_of("lotw_rcvd").digest, digest('a'));
    keep_row('f', "2024-06-01T00:00:00Z", DEVICE_B, old_row);
    const Winner w = winner_of("lotw_rcvd");
    EXPECT_EQ(w.digest, digest('a'));
    // Row f has the later timestamp, yet it is missing from the group altogether, not just ranked
    // lower.
    EXPECT_EQ(w.digests, (std::vector<std::string>{digest('a')}));
    EXPECT_EQ(w.matched, "K");

    // Upper-case hex is a valid replacement but hides nothing: stored digests
    // are lower case and compared exactly.
    std::string upper(64, 'A');
    keep_row('b', "2024-04-01T00:00:00Z", DEVICE_A, confirmation("lotw_rcvd", {}, {upper}));
    // Row a is already stored, so this changes nothing. Row b names 64 capital A's, which do not
    // equal the stored lower-case digest, so a stays and, being later than b, ranks last as the
    // winner.
    keep_row('a', "2024-05-01T00:00:00Z", DEVICE_A, newer);
    EXPECT_EQ(winner_of("lotw_rcvd").digests, (std::vector<std::string>{digest('b'), digest('a')}));
}

TEST_F(Stored, HeldGroupsByContactAndChannelAndReadsOneContact) {
    keep_row('a', "2024-05-01T00:00:00Z", DEVICE_A, confirmation("card_rcvd", {{"QSL_RCVD", "Y"}}));
    keep_row('b', "2024-05-01T00:00:00Z", DEVICE_A, confirmation("card_sent", {{"QSL_SENT", "Y"}}));
    keep_row('c', "2024-05-01T00:00:00Z", DEVICE_A, confirmation("card_rcvd", {{"QSL_RCVD", "N"}}), OTHER_QSO);

    const auto all = held(conn_);
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(all.at(QSO).size(), 2u);
    EXPECT_EQ(all.at(OTHER_QSO).at("card_rcvd").digest, digest('c'));

    const auto one = held(conn_, OTHER_QSO);
    ASSERT_EQ(one.size(), 1u);
    EXPECT_EQ(one.at(OTHER_QSO), all.at(OTHER_QSO));

    // An unknown contact gives an empty map, not an entry with no channels; digests has no contact
    // filter and lists the whole table.
    EXPECT_TRUE(held(conn_, base::Uuid::parse("33333333-3333-4333-8333-333333333333")).empty());
    EXPECT_EQ(digests(conn_), (std::set<std::string>{digest('a'), digest('b'), digest('c')}));
}

TEST_F(Stored, EmptyTableAndUnreadableRows) {
    EXPECT_TRUE(held(conn_).empty());
    EXPECT_TRUE(digests(conn_).empty());

    struct Case {
        const char* what;
        const char* qso;
        const char* json;
    };
    const Case cases[] = {
        {"json that is not a confirmation", "11111111-1111-4111-8111-111111111111", R"({"channel":"card_rcvd"})"},
        {"qso that is not a UUID", "not-a-uuid", R"({"channel":"card_rcvd","fields":{}})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        conn_.execute("DELETE FROM confirmations");
        keep_row('a', "2024-05-01T00:00:00Z", DEVICE_A, confirmation("card_rcvd", {{"QSL_RCVD", "Y"}}));
        // Plain SQL gets past the typed arguments of keep_row. The good row a stored beside it
        // shows that one unreadable row makes the whole read throw instead of being skipped.
        sqlite::Statement st = conn_.prepare(
            "INSERT INTO confirmations(digest,qso,channel,timestamp,device,json) VALUES (?,?,'card_rcvd','t','d',?)");
        st.bind_text(1, digest('z')).bind_text(2, c.qso).bind_text(3, c.json);
        st.run();
        EXPECT_THROW(held(conn_), Error);
    }
}

TEST_F(Stored, BoundWinnerGoesStaleWithTheBandAndFitsAgainAfterChangingBack) {
    model::Qso q = winner_contact();
    keep_row('a', "2024-05-02T00:00:00Z", DEVICE_A,
             confirmation("lotw_rcvd", {{"LOTW_QSL_RCVD", "Y"}, {"LOTW_QSLRDATE", "20240502"}}, {}, key(q)));
    keep_row('b', "2024-05-02T00:00:00Z", DEVICE_A, confirmation("card_rcvd", {{"QSL_RCVD", "Y"}}));
    keep_row('c', "2024-05-02T00:00:00Z", DEVICE_A, confirmation("eqsl_rcvd", {}, {}, "stale|but|empty|so|never"));
    const auto all = held(conn_, QSO);
    const Winners& winners = all.at(QSO);

    struct Step {
        const char* band;
        bool lotw_applies;
    };
    // q keeps its band from step to step. The lotw_rcvd row is bound to the key of the contact on
    // 20m, so it drops out on 40m and fits again on 20M, because the match ignores the case of the
    // band.
    for (const Step step : {Step{"20m", true}, Step{"40m", false}, Step{"20M", true}}) {
        SCOPED_TRACE(step.band);
        q.band = step.band;
        const Winners now = current(&winners, q);
        EXPECT_EQ(now.count("lotw_rcvd"), step.lotw_applies ? 1u : 0u);
        EXPECT_EQ(now.count("card_rcvd"), 1u);
        // eqsl_rcvd is bound to a key that does not fit either, yet it is not reported, since it
        // has no fields to lose.
        EXPECT_EQ(stale(winners, q),
                  step.lotw_applies ? std::vector<std::string>{} : std::vector<std::string>{"lotw_rcvd"});

        model::Qso view = q;
        overlay(view, &winners);
        Fields expected = {{"EQSL_AG", "Y"}, {"QSL_RCVD", "Y"}};
        if (step.lotw_applies) {
            expected["LOTW_QSL_RCVD"] = "Y";
            expected["LOTW_QSLRDATE"] = "20240502";
        } else {
            expected["LOTW_QSL_RCVD"] = "N";  // the contact's own value stays
        }
        EXPECT_EQ(view.fields, expected);
    }
}

TEST(Overlay, ReplacesOwnedFieldsClearsEmptyWinnersSkipsUnknownChannels) {
    model::Qso q = winner_contact();
    q.fields = {{"QSL_RCVD", "N"}, {"QSL_RCVD_VIA", "B"}, {"EQSL_QSL_RCVD", "Y"}, {"EQSL_QSLRDATE", "20240101"},
                {"DCL_QSL_SENT", "Y"}, {"EQSL_AG", "Y"}};
    Winners winners;
    winners["card_rcvd"].fields = {{"QSL_RCVD", "Y"}};
    winners["eqsl_rcvd"].fields = {};
    winners["no_such_channel"].fields = {{"QSL_SENT", "Y"}};
    // A winner replaces the whole set of fields its channel owns: QSL_RCVD becomes Y and
    // QSL_RCVD_VIA goes, although the winner does not mention it. The empty eqsl_rcvd winner
    // removes both of its fields, DCL_QSL_SENT stays for want of a winner, and the unknown channel
    // adds no QSL_SENT.
    overlay(q, &winners);
    EXPECT_EQ(q.fields, (Fields{{"DCL_QSL_SENT", "Y"}, {"EQSL_AG", "Y"}, {"QSL_RCVD", "Y"}}));

    model::Qso untouched = winner_contact();
    overlay(untouched, nullptr);
    EXPECT_EQ(untouched, winner_contact());
    EXPECT_TRUE(current(nullptr, untouched).empty());
}

TEST(Changes, FollowTheWinnerElseTheOldFields) {
    Winner lotw;
    lotw.digest = digest('b');
    lotw.digests = {digest('a'), digest('b')};
    lotw.fields = {{"LOTW_QSL_RCVD", "Y"}};
    const Winners winners = {{"lotw_rcvd", lotw}};
    const ChannelFields old = {{"card_sent", {{"QSL_SENT", "Y"}}}, {"lotw_rcvd", {{"LOTW_QSL_RCVD", "N"}}}};

    struct Case {
        const char* what;
        ChannelFields fresh;
        bool with_winners;
        bool with_old;
        std::vector<Confirmation> expected;
    };
    // The baseline is chosen per channel: the winner if there is one, else the old fields. In the
    // third case lotw_rcvd matches its winner and the old N is ignored, while card_sent has no
    // winner, so its old Y against no fresh fields gives a clearing with an empty replaces list.
    const std::vector<Case> cases = {
        {"new contact: one per channel with fields, table order",
         {{"dcl_rcvd", {{"DCL_QSL_RCVD", "Y"}}}, {"card_sent", {{"QSL_SENT", "Y"}}}},
         false,
         false,
         {confirmation("card_sent", {{"QSL_SENT", "Y"}}), confirmation("dcl_rcvd", {{"DCL_QSL_RCVD", "Y"}})}},
        {"fields gone: clearing replaces the whole group",
         {},
         true,
         false,
         {confirmation("lotw_rcvd", {}, {digest('a'), digest('b')})}},
        {"equal to the winner: nothing, though the old fields differ",
         {{"lotw_rcvd", {{"LOTW_QSL_RCVD", "Y"}}}},
         true,
         true,
         {confirmation("card_sent", {})}},
        {"no winner: the old fields are the baseline",
         {{"card_sent", {{"QSL_SENT", "Y"}}}, {"lotw_rcvd", {{"LOTW_QSL_RCVD", "N"}}}},
         false,
         true,
         {}},
        {"changed value against the old fields",
         {{"card_sent", {{"QSL_SENT", "N"}}}, {"lotw_rcvd", {{"LOTW_QSL_RCVD", "N"}}}},
         false,
         true,
         {confirmation("card_sent", {{"QSL_SENT", "N"}})}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(changes(c.fresh, c.with_winners ? &winners : nullptr, c.with_old ? &old : nullptr), c.expected)
            << c.what;
    }
}

}  // namespace
}  // namespace kelvorn::confirmations
