/*
 * Runs the QRZ check end to end: contacts are logged in a test store, matching records are placed
 * in a fake service, and the real transport talks to it over loopback TLS. Tests then compare the
 * status of each contact with the fields, receipts and requests left behind. Hooks on the fake
 * fire while a request is being served, which lets a test edit the log, move the clock or hold the
 * database lock in the middle of a check. Time comes from the fixture's clock, so dates and the
 * deadline are under the test's control.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include <fmt/core.h>

#include "base/error.hpp"
#include "qrz/api.hpp"
#include "qrz/check.hpp"
#include "qrz/qrz.hpp"
#include "sqlite/sqlite.hpp"
#include "support.hpp"
#include "../support/fake_qrz.hpp"
#include "../support/https_server.hpp"
#include "../support/english.hpp"

namespace kelvorn::qrz {
namespace {

using test::KEY;

// The check on a real database, through qrz::Web, against the fake behind the
// loopback HTTPS server.
class Check : public test::QrzStore {
protected:
    static void SetUpTestSuite() {
        projection::register_rebuild();
        ca_ = new kelvorn::test::TestCa("qrz-check");
    }
    static void TearDownTestSuite() {
        delete ca_;
        ca_ = nullptr;
    }
    // Order matters: the routes are in place before the server starts, and the seam is taken from
    // the running server. TearDown clears the seam before the server goes.
    void SetUp() override {
        QrzStore::SetUp();
        server_ = std::make_unique<kelvorn::test::HttpsServer>(*ca_);
        fake_.route(server_->server());
        server_->start();
        http::set_seam(server_->seam(*ca_));
    }
    void TearDown() override {
        http::set_seam(std::nullopt);
        server_->shutdown();
        server_.reset();
        QrzStore::TearDown();
    }
    // A record of the fake for the contact as logged.
    void held(const model::Qso& q, bool confirmed) {
        // Cuts fixed columns, so start_utc must have the full form: 2024-05-01T12:00:00Z gives
        // 20240501 and 120000.
        std::string date = q.start_utc.substr(0, 4) + q.start_utc.substr(5, 2) + q.start_utc.substr(8, 2);
        std::string time = q.start_utc.substr(11, 2) + q.start_utc.substr(14, 2) + q.start_utc.substr(17, 2);
        fake_.add({0, q.station_callsign, q.call, date, time, q.band, q.mode, q.submode, confirmed});
    }
    std::vector<Outcome> check(const std::vector<base::Uuid>& ids, bool upload) {
        Web web;
        return run(s(), web, ids, upload, *clock_);
    }
    std::map<base::Uuid, std::string> statuses(const std::vector<Outcome>& outcomes) {
        std::map<base::Uuid, std::string> out;
        for (const Outcome& o : outcomes) out[o.id] = o.error ? o.status + ": " + *o.error : o.status;
        return out;
    }

    inline static kelvorn::test::TestCa* ca_ = nullptr;
    std::unique_ptr<kelvorn::test::HttpsServer> server_;
    kelvorn::test::FakeQrz fake_;
};

TEST_F(Check, ConfirmedWaitingMissingAndUpload) {
    account("SP1ABC");
    const model::Qso a = test::contact("DL1AA", "2024-05-01T12:00:00Z");
    const model::Qso b = test::contact("DL2BB", "2024-05-01T13:00:00Z");
    const model::Qso c = test::contact("DL3CC", "2024-05-02T13:00:00Z");
    const base::Uuid ia = log(a), ib = log(b), ic = log(c);
    held(a, true);
    held(b, false);

    auto first = statuses(check({ic, ib, ia}, false));
    EXPECT_EQ(first[ia], "confirmed");
    EXPECT_EQ(first[ib], "waiting");
    EXPECT_EQ(first[ic], "missing");
    EXPECT_EQ(fake_.count("INSERT"), 0u);
    EXPECT_EQ(field(ia, "APP_KELVORN_QRZ_QSL_RCVD"), "Y");
    EXPECT_EQ(field(ia, "APP_KELVORN_QRZ_QSLRDATE"), "20240510");
    EXPECT_EQ(field(ia, "QRZCOM_QSO_UPLOAD_STATUS"), "Y");
    // Being held by QRZ is enough for the upload mark; confirmation is not needed.
    EXPECT_EQ(field(ib, "QRZCOM_QSO_UPLOAD_STATUS"), "Y");
    EXPECT_EQ(field(ib, "APP_KELVORN_QRZ_QSL_RCVD"), "");
    EXPECT_EQ(field(ic, "QRZCOM_QSO_UPLOAD_STATUS"), "");
    const Receipts r = receipts(s());
    ASSERT_EQ(r.size(), 3u);
    EXPECT_TRUE(r.at(ia).confirmed);
    EXPECT_FALSE(r.at(ic).confirmed);
    EXPECT_EQ(r.at(ia).fingerprint, fingerprint(a));
    EXPECT_EQ(r.at(ia).checked_at, "2024-05-10T08:00:00Z");
    // Not the status of the same name: this counts contacts without an upload mark. The status
    // waiting means that QRZ holds the contact unconfirmed, so here only the missing one counts.
    EXPECT_EQ(waiting(s(), std::nullopt), 1u);

    // With upload, the missing one is sent once, stripped of what QRZ must not get.
    auto second = statuses(check({ic}, true));
    EXPECT_EQ(second[ic], "waiting");
    ASSERT_EQ(fake_.inserted().size(), 1u);
    const std::string adif = fake_.inserted()[0];
    EXPECT_NE(adif.find("<CALL:5>DL3CC"), std::string::npos) << adif;
    EXPECT_EQ(adif.find("comment"), std::string::npos);
    EXPECT_EQ(adif.find("NOTES"), std::string::npos);
    // The length covers eight date digits, a blank and six time digits, 15 in all; the moment is
    // that of the test clock.
    EXPECT_NE(adif.find("<CREATED_TIMESTAMP:15>20240510 080000"), std::string::npos) << adif;
    EXPECT_EQ(field(ic, "QRZCOM_QSO_UPLOAD_STATUS"), "Y");
    EXPECT_EQ(field(ic, "QRZCOM_QSO_UPLOAD_DATE"), "20240510");
    EXPECT_EQ(waiting(s(), std::nullopt), 0u);

    // A second run finds it held and sends nothing; nothing new is written.
    const std::size_t events = confirm_events();
    EXPECT_EQ(statuses(check({ia, ib, ic}, true))[ic], "waiting");
    EXPECT_EQ(fake_.inserted().size(), 1u);
    EXPECT_EQ(confirm_events(), events);
}

TEST_F(Check, AWithdrawnConfirmation) {
    account("SP1ABC");
    const model::Qso a = test::contact("DL1AA", "2024-05-01T12:00:00Z");
    const base::Uuid ia = log(a);
    held(a, true);
    EXPECT_EQ(statuses(check({ia}, false))[ia], "confirmed");
    // QRZ no longer confirms it.
    fake_.answer_with = [](const kelvorn::test::FakeQrz::Seen& seen) -> std::optional<std::string> {
        if (seen.option().find("CONFIRMED") != std::string::npos) return std::string("RESULT=FAIL&COUNT=0");
        return std::nullopt;
    };
    EXPECT_EQ(statuses(check({ia}, false))[ia], "waiting");
    EXPECT_EQ(field(ia, "APP_KELVORN_QRZ_QSL_RCVD"), "");
    EXPECT_FALSE(receipts(s()).at(ia).confirmed);
}

TEST_F(Check, TwinsGroupsAndDates) {
    account("SP1ABC");
    account("SP2XYZ");
    const model::Qso twin = test::contact("DL1AA", "2024-05-01T12:00:00Z");
    const base::Uuid qrz_twin = log(twin);
    held(twin, false);
    held(twin, false);
    // The seconds differ, the minute does not, and that makes l1 and l2 claimants of the same
    // slot; neither can be chosen, so both get the error.
    const model::Qso local = test::contact("DL2BB", "2024-05-01T13:00:10Z");
    const base::Uuid l1 = log(local);
    model::Qso local2 = local;
    local2.start_utc = "2024-05-01T13:00:50Z";
    const base::Uuid l2 = log(local2);
    const base::Uuid no_account = log(test::contact("DL3CC", "2024-05-01T12:00:00Z", "SP9NOPE"));
    // The store takes station calls in upper case only; the group's own call is upper-cased all the same.
    const base::Uuid lower = log(test::contact("DL4DD", "2024-05-01T12:00:00Z", "SP2XYZ"));
    const auto out = check({qrz_twin, l1, l2, no_account, lower, l1}, true);
    // Six ids went in with l1 twice; a repeated id gives one outcome.
    ASSERT_EQ(out.size(), 5u);
    EXPECT_TRUE(std::is_sorted(out.begin(), out.end(), [](const Outcome& a, const Outcome& b) { return a.id < b.id; }));
    auto st = statuses(out);
    EXPECT_EQ(st[qrz_twin], "error: QRZ has several matching QSOs. Check for duplicates in QRZ.");
    EXPECT_EQ(st[l1], "error: Several QSOs in the log match this QRZ entry. Check for duplicates.");
    EXPECT_EQ(st[l2], st[l1]);
    EXPECT_EQ(st[no_account], "error: Dodaj klucz QRZ dla SP9NOPE.");
    EXPECT_EQ(st[lower], "waiting");
    // Upload was on for all, but only the contact with an account and no ambiguity was sent: a
    // doubtful match must not add another copy in QRZ.
    EXPECT_EQ(fake_.inserted().size(), 1u);
    EXPECT_FALSE(receipts(s()).contains(qrz_twin));
    for (const Outcome& o : out) EXPECT_FALSE(o.error && o.error->find("1234") != std::string::npos);
}

// QRZ holds the contact under the portable form of the call, which the slot
// key takes for the same contact: whether the window holds that call alone or
// others too, the check finds the twin, sends nothing, and gives the verdicts
// of a check that asks for the whole window.
TEST_F(Check, APortableTwinIsFoundInEveryWindow) {
    account("SP1ABC");
    struct Case {
        const char* name;
        std::vector<std::string> others;  // further calls logged in the same window
    };
    const Case cases[] = {{"one call", {}}, {"mixed", {"DL2BB"}}, {"one call, twice", {"DL1AA"}}};
    int day = 1;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string date = fmt::format("2024-06-{:02}", day);
        day += 10;  // windows of their own
        const model::Qso local = test::contact("DL1AA", date + "T12:00:00Z");
        const base::Uuid id = log(local);
        model::Qso remote = local;
        remote.call = "DL1AA/P";
        held(remote, true);
        std::vector<base::Uuid> ids{id};
        int minute = 10;
        for (const std::string& call : c.others) {
            const model::Qso other = test::contact(call, date + fmt::format("T13:{:02}:00Z", minute++));
            ids.push_back(log(other));
            held(other, false);
        }
        const std::size_t inserts = fake_.count("INSERT");
        const auto looked = statuses(check(ids, false));
        const auto sent = statuses(check(ids, true));
        EXPECT_EQ(looked.at(id), "confirmed");
        // Allowing uploads must not change the verdict; a portable record taken for a stranger
        // would be sent as missing and come back as waiting.
        EXPECT_EQ(sent, looked);
        EXPECT_EQ(fake_.count("INSERT"), inserts);
        // A query narrowed by call would leave DL1AA/P out of the answer, so no request may carry
        // one.
        for (const kelvorn::test::FakeQrz::Seen& seen : fake_.seen())
            EXPECT_EQ(seen.option().find("CALL:"), std::string::npos) << seen.option();
    }
}

TEST_F(Check, EditsThroughTheHook) {
    account("SP1ABC");
    const model::Qso a = test::contact("DL1AA", "2024-05-01T12:00:00Z");
    const base::Uuid ia = log(a);
    // Before the upload: the first download is the moment.
    fake_.hook = [&](const kelvorn::test::FakeQrz::Seen& seen) {
        if (seen.action() == "FETCH" && seen.option().find("STATUS:ALL") != std::string::npos) {
            store::Store o = other();
            // Only the seconds change, yet the contact no longer equals what was chosen, so
            // nothing may be sent.
            edit(o, ia, [](model::Qso& q) { q.start_utc = "2024-05-01T12:00:30Z"; });
        }
    };
    EXPECT_EQ(statuses(check({ia}, true))[ia], "error: The QSO has changed. Choose it again.");
    EXPECT_TRUE(fake_.inserted().empty());

    // After the upload: the confirmed download is the moment.
    const base::Uuid ib = log(test::contact("DL2BB", "2024-05-02T12:00:00Z"));
    fake_.hook = [&](const kelvorn::test::FakeQrz::Seen& seen) {
        if (seen.action() == "FETCH" && seen.option().find("CONFIRMED") != std::string::npos) {
            store::Store o = other();
            edit(o, ib, [](model::Qso& q) { q.call = "DL2BC"; });
        }
    };
    // The insert has already gone out, so QRZ has one record, but the result belongs to the
    // contact as it was: no receipt and no upload mark are written for the edited one.
    EXPECT_EQ(statuses(check({ib}, true))[ib], "error: The QSO changed during the connection. Check QRZ again.");
    EXPECT_EQ(fake_.inserted().size(), 1u);
    EXPECT_FALSE(receipts(s()).contains(ib));
    EXPECT_EQ(field(ib, "QRZCOM_QSO_UPLOAD_STATUS"), "");

    // A second twin appearing during the connection.
    const model::Qso c = test::contact("DL3CC", "2024-05-03T12:00:00Z");
    const base::Uuid ic = log(c);
    held(c, false);
    fake_.hook = [&](const kelvorn::test::FakeQrz::Seen& seen) {
        if (seen.option().find("CONFIRMED") != std::string::npos) {
            store::Store o = other();
            // The same contact under a fresh id makes the pair that was not there when the check
            // began.
            o.create_event(base::Uuid::v4(), model::Change::put(c), {});
        }
    };
    EXPECT_EQ(statuses(check({ic}, false))[ic], "error: A second matching QSO appeared. Check for duplicates.");

    // A comment-only edit changes nothing.
    const model::Qso d = test::contact("DL4DD", "2024-05-04T12:00:00Z");
    const base::Uuid id = log(d);
    held(d, true);
    fake_.hook = [&](const kelvorn::test::FakeQrz::Seen& seen) {
        if (seen.option().find("CONFIRMED") != std::string::npos) {
            store::Store o = other();
            // The comment is no part of what is compared, so the edit does not void the result.
            edit(o, id, [](model::Qso& q) { q.comment = "changed"; });
        }
    };
    EXPECT_EQ(statuses(check({id}, false))[id], "confirmed");
}

TEST_F(Check, OneFailedWindowAndTheDeadline) {
    account("SP1ABC");
    const base::Uuid early = log(test::contact("DL1AA", "2024-05-01T12:00:00Z"));
    const base::Uuid late = log(test::contact("DL2BB", "2024-06-20T12:00:00Z"));
    fake_.answer_with = [](const kelvorn::test::FakeQrz::Seen& seen) -> std::optional<std::string> {
        // The dates lie far enough apart for two windows, and a refusal in one leaves the verdict
        // of the other standing.
        if (seen.option().find("2024-06-20") != std::string::npos) return std::string("RESULT=FAIL&REASON=overloaded");
        return std::nullopt;
    };
    auto st = statuses(check({early, late}, false));
    EXPECT_EQ(st[early], "missing");
    EXPECT_EQ(st[late], "error: QRZ: overloaded");

    // The budget passes before the second window.
    fake_.answer_with = nullptr;
    fake_.hook = [&](const kelvorn::test::FakeQrz::Seen& seen) {
        if (seen.option().find("CONFIRMED") != std::string::npos && seen.option().find("2024-05-01") != std::string::npos)
            clock_->advance(601'000);
    };
    st = statuses(check({early, late}, false));
    EXPECT_EQ(st[early], "missing");
    EXPECT_EQ(st[late], "error: Checking timed out. Choose a smaller group of QSOs.");
}

TEST_F(Check, WholeCheckFailures) {
    const kelvorn::test::InEnglish in_english;
    account("SP1ABC");
    const base::Uuid a = log(test::contact("DL1AA", "2024-05-01T12:00:00Z"));
    // Catches only what ends the whole check; trouble with single contacts comes back as outcomes
    // and leaves this empty.
    auto failure = [&](const std::vector<base::Uuid>& ids) {
        try {
            (void)check(ids, false);
        } catch (const Error& e) {
            return e.full_message();
        }
        return std::string();
    };
    EXPECT_EQ(failure({}), "Choose 1 to 250 QSOs.");
    // The limit counts the ids as given, before repeats are dropped: 251 copies of one id fail and
    // 250 pass.
    EXPECT_EQ(failure(std::vector<base::Uuid>(251, a)), "Choose 1 to 250 QSOs.");
    EXPECT_EQ(failure(std::vector<base::Uuid>(250, a)), "");
    EXPECT_EQ(failure({base::Uuid::v4()}), "QSO not found");
    const base::Uuid gone = log(test::contact("DL2BB", "2024-05-01T12:00:00Z"));
    remove(gone);
    EXPECT_EQ(failure({a, gone}), "Resolve the conflict or restore the QSO first.");
    // Both come from the run with 250 copies, one window asked once in full and once for confirmed
    // records; the refused calls ended before any request.
    EXPECT_EQ(fake_.count("FETCH"), 2u);

    // A failing mark_sent fails the whole check; the receipt stays.
    const model::Qso b = test::contact("DL3CC", "2024-05-01T12:00:00Z");
    const base::Uuid ib = log(b);
    held(b, false);
    // Blocks only the qrz_sent rows, so the receipt, which is stored in an earlier step, gets
    // through.
    s().connection().execute(
        "CREATE TRIGGER no_sent BEFORE INSERT ON confirmations WHEN NEW.channel = 'qrz_sent' "
        "BEGIN SELECT RAISE(ABORT, 'no sent marks'); END");
    EXPECT_NE(failure({ib}).find("no sent marks"), std::string::npos);
    EXPECT_TRUE(receipts(s()).contains(ib));
}

TEST_F(Check, AWriterHoldingTheLockIsWaitedFor) {
    account("SP1ABC");
    const model::Qso a = test::contact("DL1AA", "2024-05-01T12:00:00Z");
    const base::Uuid ia = log(a);
    held(a, true);
    std::thread holder;
    std::atomic<bool> begun{false};
    fake_.hook = [&](const kelvorn::test::FakeQrz::Seen& seen) {
        // One window brings one confirmed download, so holder is assigned once; assigning over a
        // thread that is still joinable would end the program.
        if (seen.option().find("CONFIRMED") == std::string::npos) return;
        holder = std::thread([&, path = profile()] {
            store::Store o = store::Store::open_with_secure_store(path, secure_);
            sqlite::Transaction tx(o.connection(), sqlite::Begin::immediate);
            store::set_meta(o.connection(), "other_writer", true);
            // The hook holds the answer back until this is set, so the lock is already taken when
            // the check goes on to store its result.
            begun = true;
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            tx.commit();
        });
        while (!begun) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    };
    EXPECT_EQ(statuses(check({ia}, false))[ia], "confirmed");
    // The thread refers to locals of this test, and destroying it unjoined would end the program.
    holder.join();
}

TEST_F(Check, SendRunsBatchesOf250) {
    account("SP1ABC");
    std::vector<base::Uuid> ids;
    for (int i = 0; i < 600; ++i) {
        model::Qso q = test::contact("DL" + std::to_string(i) + "AA", "2024-05-01T12:00:00Z");
        // Days run from 1 to 3 and minutes from 10 to 59, so both keep their width: i = 599 gives
        // 2024-05-03 at 12:59. Times repeat, but the calls differ, so no two contacts are twins.
        q.start_utc = "2024-05-0" + std::to_string(1 + i % 3) + "T12:" + std::to_string(10 + i % 50) + ":00Z";
        ids.push_back(log(q));
    }
    Web web;
    // A single run refuses more than 250 ids, so send has to split these: 250, 250 and 100.
    const auto out = send(s(), web, ids, *clock_);
    EXPECT_EQ(out.size(), 600u);
    EXPECT_EQ(fake_.inserted().size(), 600u);
    for (const Outcome& o : out) EXPECT_EQ(o.status, "waiting") << (o.error ? *o.error : "");
    EXPECT_EQ(waiting(s(), std::nullopt), 0u);
    // Already marked by send; another date does not write the mark anew.
    EXPECT_EQ(mark_sent(s(), {ids[0]}, "20240511"), 0u);
}

TEST(DayOf, StrictDates) {
    EXPECT_TRUE(day_of("2024-02-29T00:00:00Z"));
    EXPECT_FALSE(day_of("2023-02-29T00:00:00Z"));
    // The day is checked against its month and each part needs its full width; a time after the
    // date is allowed.
    EXPECT_FALSE(day_of("2024-02-30"));
    EXPECT_FALSE(day_of("2024-13-01"));
    EXPECT_FALSE(day_of("2024-5-01"));
    EXPECT_FALSE(day_of("2024-05-0"));
    EXPECT_EQ(*day_of("2024-05-08") - *day_of("2024-05-01"), 7);
}

}  // namespace
}  // namespace kelvorn::qrz
