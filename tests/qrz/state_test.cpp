#include <gtest/gtest.h>

#include <thread>

#include "base/error.hpp"
#include "confirmations/confirmations.hpp"
#include "qrz/check.hpp"
#include "qrz/qrz.hpp"
#include "qrz/state.hpp"
#include "support.hpp"

namespace kelvorn::qrz {
namespace {

class State : public test::QrzStore {
protected:
    static void SetUpTestSuite() { projection::register_rebuild(); }
    void put_rcvd(const base::Uuid& id, std::string value) {
        model::Confirmation c;
        c.channel = "qrz_rcvd";
        c.fields = {{"APP_KELVORN_QRZ_QSL_RCVD", std::move(value)}, {"APP_KELVORN_QRZ_QSLRDATE", "20240101"}};
        s().confirm_contacts({{id, c}});
    }
    std::set<base::Uuid> held(const std::optional<std::set<base::Uuid>>& ids) {
        return holding(s(), ids, RCVD_CHANNEL, RCVD_FIELD);
    }
};

TEST_F(State, HoldingReadsOnlyAnExactY) {
    const base::Uuid y = log(test::contact("DL1AA", "2024-05-01T12:00:00Z"));
    const base::Uuid lower = log(test::contact("DL2BB", "2024-05-01T12:00:00Z"));
    const base::Uuid spaced = log(test::contact("DL3CC", "2024-05-01T12:00:00Z"));
    put_rcvd(y, "Y");
    put_rcvd(lower, "y");
    put_rcvd(spaced, " Y");
    EXPECT_EQ(held(std::nullopt), std::set<base::Uuid>{y});
    EXPECT_EQ(held(std::set<base::Uuid>{}), std::set<base::Uuid>{});
    EXPECT_EQ(held(std::set<base::Uuid>{y, lower, base::Uuid::v4()}), std::set<base::Uuid>{y});
    // 65 ids read the whole table once and keep only those asked.
    std::set<base::Uuid> many{lower, spaced};
    for (int i = 0; i < 63; ++i) many.insert(base::Uuid::v4());
    EXPECT_TRUE(held(many).empty());
    many.insert(y);
    EXPECT_EQ(held(many), std::set<base::Uuid>{y});

    // An edit of the key: the confirmation stops applying, and record writes a fresh one.
    edit(s(), y, [](model::Qso& q) { q.call = "DL9ZZ"; });
    EXPECT_TRUE(held(std::nullopt).empty());
    EXPECT_EQ(record(s(), {y}, {}, "20240510"), 1u);
    EXPECT_EQ(held(std::nullopt), std::set<base::Uuid>{y});
}

TEST_F(State, RecordTable) {
    const base::Uuid a = log(test::contact("DL1AA", "2024-05-01T12:00:00Z"));
    const base::Uuid b = log(test::contact("DL2BB", "2024-05-01T12:00:00Z"));
    const base::Uuid gone = log(test::contact("DL3CC", "2024-05-01T12:00:00Z"));
    remove(gone);
    EXPECT_EQ(record(s(), {}, {}, "20240510"), 0u);
    EXPECT_EQ(record(s(), {a, gone}, {b}, "20240510"), 1u);  // b holds none, gone is passed over
    EXPECT_EQ(field(a, "APP_KELVORN_QRZ_QSLRDATE"), "20240510");
    const auto v = s().raw_view(a);
    EXPECT_EQ(record(s(), {a}, {}, "20240511"), 0u);  // held already
    EXPECT_EQ(record(s(), {b}, {a}, "20240511"), 2u);
    EXPECT_EQ(field(a, "APP_KELVORN_QRZ_QSL_RCVD"), "");
    EXPECT_EQ(field(b, "APP_KELVORN_QRZ_QSL_RCVD"), "Y");
    // An unknown id fails the call and writes nothing.
    const std::size_t before = confirm_events();
    EXPECT_THROW((void)record(s(), {a, base::Uuid::v4()}, {}, "20240512"), Error);
    EXPECT_EQ(confirm_events(), before);
}

// The views a comparison read before its downloads answer its writes only once
// brought up to date: each change made meanwhile, by this connection or
// another, decides as a fresh read would.
TEST_F(State, ViewsReadEarlierSeeChangesMadeMeanwhile) {
    using Step = std::function<void(const base::Uuid&)>;
    const Step nothing = [](const base::Uuid&) {};
    const Step rcvd = [this](const base::Uuid& id) { put_rcvd(id, "Y"); };
    const Step withdrawn = [this](const base::Uuid& id) {
        store::Store o = other();
        (void)record(o, {}, {id}, "20240509");
    };
    const Step sent = [this](const base::Uuid& id) {
        store::Store o = other();
        (void)mark_sent(o, {id}, "20240509");
    };
    const Step rekeyed = [this](const base::Uuid& id) { edit(s(), id, [](model::Qso& q) { q.call = "DL9ZZ"; }); };
    const Step trashed = [this](const base::Uuid& id) { remove(id); };
    struct Case {
        const char* name;
        Step before;     // ahead of the read
        Step meanwhile;  // after it
        bool confirm;    // record the contact as confirmed, else mark it sent
        std::size_t events;
        const char* rcvd;  // the received field afterwards
        const char* date;  // the field of the write's own kind afterwards
    };
    const Case cases[] = {
        {"unchanged, confirmed", nothing, nothing, true, 1, "Y", "20240510"},
        {"confirmed meanwhile", nothing, rcvd, true, 0, "Y", "20240101"},
        {"withdrawn meanwhile", rcvd, withdrawn, true, 1, "Y", "20240510"},
        {"key edited meanwhile", rcvd, rekeyed, true, 1, "Y", "20240510"},
        {"trashed meanwhile", nothing, trashed, true, 0, "", ""},
        {"unchanged, sent", nothing, nothing, false, 1, "", "20240510"},
        {"sent meanwhile", nothing, sent, false, 0, "", "20240509"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const base::Uuid id = log(test::contact("DL1AA", "2024-05-01T12:00:00Z"));
        c.before(id);
        LogViews views(s());
        c.meanwhile(id);
        const std::size_t before = confirm_events();
        const std::size_t written = c.confirm ? record(s(), views, {id}, {}, "20240510")
                                              : mark_sent(s(), views, {id}, "20240510");
        EXPECT_EQ(written, c.events);
        EXPECT_EQ(confirm_events() - before, c.events);
        EXPECT_EQ(field(id, std::string(RCVD_FIELD)), c.rcvd);
        EXPECT_EQ(field(id, std::string(c.confirm ? RCVD_DATE_FIELD : SENT_DATE_FIELD)), c.date);
        // Asked again, the views hold what was just written.
        EXPECT_EQ(c.confirm ? record(s(), views, {id}, {}, "20240511") : mark_sent(s(), views, {id}, "20240511"), 0u);
    }
    // A withdrawal written meanwhile leaves nothing to withdraw.
    const base::Uuid held = log(test::contact("DL2BB", "2024-05-01T12:00:00Z"));
    put_rcvd(held, "Y");
    LogViews views(s());
    withdrawn(held);
    EXPECT_EQ(record(s(), views, {}, {held}, "20240510"), 0u);
    // An id the store never held fails before anything is written.
    const std::size_t before = confirm_events();
    EXPECT_THROW((void)record(s(), views, {held, base::Uuid::v4()}, {}, "20240512"), Error);
    EXPECT_EQ(confirm_events(), before);
}

// Brought up to date, the views answer every id as the store would: changed
// contacts with their new view, contacts logged meanwhile among the others,
// ids never held with nothing, however many changed at once.
TEST_F(State, ViewsBroughtUpToDateFindEveryContactByItsId) {
    std::vector<base::Uuid> ids;
    for (int i = 0; i < 12; ++i) ids.push_back(log(test::contact("DL" + std::to_string(i) + "AA", "2024-05-01T12:00:00Z")));
    LogViews views(s());
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        // Some changed, some new, in an order of their own.
        for (std::size_t k = static_cast<std::size_t>(round); k < ids.size(); k += 3) put_rcvd(ids[k], "Y");
        for (int n = 0; n <= round * 3; ++n)
            ids.push_back(log(test::contact("DL" + std::to_string(n) + "N" + std::to_string(round), "2024-05-01T12:00:00Z")));
        views.refresh(s());
        for (const base::Uuid& id : ids) {
            const model::QsoView* v = views.find(id);
            ASSERT_NE(v, nullptr);
            EXPECT_EQ(v->id, id);
            EXPECT_EQ(v->qso()->fields, s().view(id).qso()->fields);
        }
        EXPECT_EQ(views.find(base::Uuid::v4()), nullptr);
    }
}

TEST_F(State, AdoptionTable) {
    const model::Qso q1 = test::contact("DL1AA", "2024-05-01T12:00:00Z");
    const model::Qso q2 = test::contact("DL2BB", "2024-05-01T12:00:00Z");
    const model::Qso q3 = test::contact("DL3CC", "2024-05-01T12:00:00Z");
    const base::Uuid a = log(q1), b = log(q2), c = log(q3);
    const base::Uuid edited = log(test::contact("DL4DD", "2024-05-01T12:00:00Z"));
    const base::Uuid unconfirmed = log(test::contact("DL5EE", "2024-05-01T12:00:00Z"));
    const base::Uuid empty_day = log(test::contact("DL6FF", "2024-05-01T12:00:00Z"));
    Receipts r;
    r[a] = Receipt{fingerprint(q1), true, "2024-05-02T10:00:00Z"};
    r[b] = Receipt{fingerprint(q2), true, "2024-05-03T10:00:00Z"};
    r[c] = Receipt{fingerprint(q3), true, "2024-05-02T11:00:00Z"};
    r[edited] = Receipt{"not the fingerprint", true, "2024-05-02T10:00:00Z"};
    r[unconfirmed] = Receipt{fingerprint(test::contact("DL5EE", "2024-05-01T12:00:00Z")), false, "2024-05-02T10:00:00Z"};
    r[empty_day] = Receipt{fingerprint(test::contact("DL6FF", "2024-05-01T12:00:00Z")), true, "----------"};
    r[base::Uuid::v4()] = Receipt{"x", true, "2024-05-02T10:00:00Z"};
    save_receipts(s(), r);

    // Two opens at once adopt each receipt once.
    std::thread one([&] {
        store::Store o = other();
        adopt_receipts(o);
    });
    std::thread two([&] {
        store::Store o = other();
        adopt_receipts(o);
    });
    one.join();
    two.join();
    EXPECT_EQ(confirm_events(), 3u);
    EXPECT_EQ(field(a, "APP_KELVORN_QRZ_QSLRDATE"), "20240502");
    EXPECT_EQ(field(c, "APP_KELVORN_QRZ_QSLRDATE"), "20240502");
    EXPECT_EQ(field(b, "APP_KELVORN_QRZ_QSLRDATE"), "20240503");
    EXPECT_EQ(field(edited, "APP_KELVORN_QRZ_QSL_RCVD"), "");
    EXPECT_EQ(field(unconfirmed, "APP_KELVORN_QRZ_QSL_RCVD"), "");
    EXPECT_EQ(field(empty_day, "APP_KELVORN_QRZ_QSL_RCVD"), "");
    EXPECT_TRUE(*store::get_json<bool>(s().connection(), store::Table::meta, ADOPTED_KEY));
    EXPECT_EQ(receipts(s()), r);

    // A stored flag, even false, means done.
    store::set_meta(s().connection(), ADOPTED_KEY, false);
    record(s(), {}, {a}, "20240510");
    adopt_receipts(s());
    EXPECT_EQ(field(a, "APP_KELVORN_QRZ_QSL_RCVD"), "");
}

}  // namespace
}  // namespace kelvorn::qrz
