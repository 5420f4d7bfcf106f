/*
 * Checks how confirmations come back from LoTW, from the smallest helper up to the HTTPS
 * transport. Two table-like tests pin how the report header's date is read and how a contact's
 * matching key is built. The Receive tests then drive the whole path: each account's report is
 * downloaded from a fake service on loopback, its records are paired with views of the logged
 * contacts, the confirmed contacts are written, and each account's since date moves last. The
 * WebLoopback tests take the transport alone and pin the request, the size limit and the messages
 * of its failures. Both fixtures lead the client to the local server through the http seam, which
 * has to be set while the server runs.
 */
#include <gtest/gtest.h>

#include "adif/adif.hpp"
#include "base/error.hpp"
#include "json/json.hpp"
#include "lotw/lotw.hpp"
#include "secure_store/memory.hpp"
#include "support.hpp"
#include "../support/fake_lotw.hpp"
#include "../support/https_server.hpp"

namespace kelvorn::lotw {
namespace {

using kelvorn::test::LotwRecord;
using kelvorn::test::lotw_report;
namespace fs = std::filesystem;

TEST(LastReported, HeaderForms) {
    // The declared length is counted in bytes, and blanks are trimmed only after the cut: length
    // 10 over " 2024-05-0 " takes the blank and nine characters, which leaves "2024-05-0". A value
    // of 19 bytes passes, while one of 20 is refused even though it lies wholly inside the header.
    // A zero length, a value of blanks alone and a length that is no plain number give nothing
    // rather than an error.
    const std::pair<std::string, std::optional<std::string>> cases[] = {
        {"<APP_LoTW_LASTQSL:19>2024-05-01 12:34:56\n<eoh>", "2024-05-01 12:34:56"},
        {"<app_lotw_lastqsl:19>2024-05-01 12:34:56<EOH>", "2024-05-01 12:34:56"},
        {"<APP_LOTW_LASTQSL:19:D>2024-05-01 12:34:56<eoh>", "2024-05-01 12:34:56"},
        {"<APP_LOTW_LASTQSL: +12 >2024-05-01 1<eoh>", "2024-05-01 1"},
        {"<APP_LOTW_LASTQSL:10> 2024-05-0 <eoh>", "2024-05-0"},
        {"<APP_LOTW_LASTQSL:0>2024-05-01<eoh>", std::nullopt},
        {"<APP_LOTW_LASTQSL:20>2024-05-01 12:34:567<eoh>", std::nullopt},
        {"<APP_LOTW_LASTQSL:40>2024-05-01 12:34:56<eoh>", std::nullopt},  // runs past the header
        {"<eoh><APP_LOTW_LASTQSL:19>2024-05-01 12:34:56", std::nullopt},
        {"<APP_LOTW_LASTQSL:19>2024-05-01 12:34:56", std::nullopt},         // no <eoh>
        {"<APP_LOTW_LASTQSL:x9>2024-05-01 12:34:56<eoh>", std::nullopt},
        {"<APP_LOTW_LASTQSL:-1>2024-05-01 12:34:56<eoh>", std::nullopt},
        {"<APP_LOTW_LASTQSL:19 2024-05-01 12:34:56<eoh>", std::nullopt},
        {"<APP_LOTW_LASTQSL:2>\xC3\xA9<eoh>", "\xC3\xA9"},
        {"<APP_LOTW_LASTQSL:1>\xC3\xA9<eoh>", std::nullopt},              // ends inside a character
        {"<APP_LOTW_LASTQSL:99999999999999999999999>x<eoh>", std::nullopt},
        {"<APP_LOTW_LASTQSL:3>   <eoh>", std::nullopt},
    };
    for (const auto& [text, value] : cases) EXPECT_EQ(last_reported(text), value) << text;
}

TEST(SlotBy, Keys) {
    // The key has four parts: station, call, band and mode group. The exact form only tidies
    // blanks and letter case, so " dl1aa/p " becomes "DL1AA/P"; the loose form also drops the "/P"
    // and gives "DL1AA".
    model::Qso q;
    q.station_callsign = "SP1ABC/P";
    q.call = " dl1aa/p ";
    q.band = " 20M ";
    q.mode = "MFSK";
    q.submode = "FT4";
    const auto exact = slot_by(q, false);
    EXPECT_EQ(exact[1], "DL1AA/P");
    EXPECT_EQ(exact[2], "20m");
    EXPECT_EQ(exact[3], "DATA");
    // The station part is the same in both forms, even for SP1ABC/P: looseness applies to the
    // other side's call, not to the user's own.
    EXPECT_EQ(exact[0], slot_by(q, true)[0]);
    EXPECT_EQ(slot_by(q, true)[1], "DL1AA");
    // A submode of blanks counts as none, so the group comes from the mode, here SSB. With neither
    // of them the group is empty and no group is assumed.
    q.submode = "  ";
    q.mode = "SSB";
    EXPECT_EQ(slot_by(q, false)[3], "PHONE");
    q.mode = "";
    EXPECT_EQ(slot_by(q, false)[3], "");
}

// The report download through lotw::Web against the fake service on loopback.
class Receive : public test::LotwStore {
protected:
    static void SetUpTestSuite() {
        LotwStore::SetUpTestSuite();
        // One certificate authority serves the whole suite, and each test's server borrows it. The
        // suite owns the raw pointer and frees it only after the last test has dropped its server.
        ca_ = new kelvorn::test::TestCa("lotw-receive");
    }
    static void TearDownTestSuite() {
        delete ca_;
        ca_ = nullptr;
    }
    void SetUp() override {
        LotwStore::SetUp();
        server_ = std::make_unique<kelvorn::test::HttpsServer>(*ca_);
        // The routes are registered before the server starts, and the client is pointed at the
        // server only once it is running.
        fake_.route(server_->server());
        server_->start();
        http::set_seam(server_->seam(*ca_));
    }
    void TearDown() override {
        // The seam is set through a free function and outlives the fixture, so it is cleared
        // before the server goes; otherwise a later test could be led to a server that is gone.
        http::set_seam(std::nullopt);
        server_->shutdown();
        server_.reset();
        LotwStore::TearDown();
    }
    Received run(bool everything = false, std::function<void()> before_pairing = {}) {
        // The views are handed over as a callback, so receive decides when the store is read. What
        // before_pairing changes is already in the views that pairing gets.
        return receive(
            s(), web_,
            [&] {
                if (before_pairing) before_pairing();
                return store_views(s());
            },
            "2024-05-10", everything, {});
    }
    // Throws when the login has no account, so a test that looks at a removed account fails loudly
    // instead of reading an empty date.
    std::string since(const std::string& login) { return accounts(s()).at(login).since; }

    inline static kelvorn::test::TestCa* ca_ = nullptr;
    std::unique_ptr<kelvorn::test::HttpsServer> server_;
    kelvorn::test::FakeLotw fake_;
    Web web_;
};

// Sets only what identifies the contact. Band, mode and confirmation date stay at the record's
// defaults, which show up in the expectations as 20M, FT8 and 20240502.
LotwRecord rec(std::string call, std::string date, std::string time, std::string station = "SP1ABC") {
    LotwRecord r;
    r.call = std::move(call);
    r.date = std::move(date);
    r.time = std::move(time);
    r.station = std::move(station);
    return r;
}

TEST_F(Receive, TheReportsEdgeCases) {
    (void)account("SP1ABC");
    (void)account("SP2ABC", "2024-05-01");
    const base::Uuid c1 = log(test::contact("DL1AA", "2024-05-01T12:00:00Z"));
    const base::Uuid c2 = log(test::contact("DL2BB", "2024-05-01T13:00:00Z"));
    edit(c2, [](model::Qso& q) { q.fields["LOTW_QSL_RCVD"] = " y"; });
    const base::Uuid c3 = log(test::contact("DL3CC", "2024-05-01T14:00:00Z"));
    edit(c3, [](model::Qso& q) { q.fields["LOTW_QSL_RCVD"] = "N"; });
    const base::Uuid c4 = log(test::contact("DL4DD/P", "2024-05-01T15:00:00Z"));
    const base::Uuid c5 = log(test::contact("DL5EE", "2024-05-01T15:20:00Z"));
    edit(c5, [](model::Qso& q) { q.fields["LOTW_QSL_RCVD"] = "V"; });
    const base::Uuid c10 = log(test::contact("DL6FF", "2024-05-01T18:00:00Z", "SP2ABC"));

    // DL1AA comes twice, 30 seconds after the logged time: the first copy confirms the contact and
    // the second finds it confirmed. DL3CC has a time without seconds, DL4DD was logged as
    // DL4DD/P, and the record with no call cannot be read.
    std::vector<LotwRecord> first{rec("DL1AA", "20240501", "120030"), rec("DL1AA", "20240501", "120030"),
                                  rec("DL2BB", "20240501", "130000"), rec("DL3CC", "20240501", "1400"),
                                  rec("DL4DD", "20240501", "150000"), rec("DL7XX", "20240501", "100000"),
                                  rec("DL5EE", "20240501", "152000"), rec("", "20240501", "100000")};
    // Only a plain eight-digit confirmation date is taken over. This one has dashes, DL4DD's has
    // seven digits and DL6FF's holds a blank, so those three contacts get the day given to the
    // run, 20240510.
    first[3].qslrdate = "2024-05-02";
    first[4].qslrdate = "2024050";
    first[5].with_station = false;  // the login stands in as the station
    first[6].rxqsl = "";
    std::vector<LotwRecord> second{rec("DL8GG", "20240502", "100000", "SP2ABC"),
                                   rec("DL6FF", "20240501", "180000", "SP2ABC"),
                                   rec("DL9HH", "20240502", "100000", "SP2ABC")};
    second[0].rxqsl = "2024-05-01";  // seen before, unpaired: not counted
    second[1].rxqsl = "2024-04-30 10:00:00";  // seen before, still confirms
    second[1].qslrdate = "2024 0501";
    second[2].rxqsl = "2024-05-01 00:00:01";  // after the since: new
    fake_.set("SP1ABC", {std::string(test::PASSWORD), lotw_report("2024-05-03 08:00:00", first)});
    // The report's text in upper case, its date older than the since.
    std::string text = lotw_report("2024-04-30 23:00:00", second);
    text.replace(text.find("<eoh>"), 5, "<EOH>");
    fake_.set("SP2ABC", {std::string(test::PASSWORD), text});

    const Received r = run();
    // Eleven records arrive. The one without a call is unreadable and DL8GG is left out as seen
    // before, which leaves 9: 4 newly confirmed (DL1AA, DL3CC, DL4DD, DL6FF), 3 already confirmed
    // (the second DL1AA, DL2BB, DL5EE) and 2 unpaired.
    EXPECT_EQ(r.confirmations, 9u);
    EXPECT_EQ(r.confirmed, 4u);
    EXPECT_EQ(r.already, 3u);
    ASSERT_EQ(r.unreadable.size(), 1u);
    // The expected reason comes from running the ADIF parser over the bad record alone, so the
    // test holds the parser's wording to be passed on unchanged without repeating it here.
    const adif::Records direct = adif::parse_records(lotw_report("", {first[7]}), "SP1ABC", false);
    ASSERT_EQ(direct.import.skipped.size(), 1u);
    EXPECT_EQ(r.unreadable[0], direct.import.skipped[0].reason);
    // As the record has them.
    EXPECT_EQ(r.unpaired, (std::vector<Unpaired>{{"SP2ABC", "DL9HH", "2024-05-02T10:00:00Z", "20M", "FT8"},
                                                 {"SP1ABC", "DL7XX", "2024-05-01T10:00:00Z", "20M", "FT8"}}));
    // A loose pair still confirms the contact, but it is listed with both calls so that the user
    // can judge the match.
    EXPECT_EQ(r.loose, (std::vector<Loose>{{"DL4DD", "DL4DD/P", "2024-05-01T15:00:00Z", "20m", "FT8"}}));
    EXPECT_TRUE(r.ambiguous.empty());

    EXPECT_EQ(field(c1, "LOTW_QSL_RCVD"), "Y");
    EXPECT_EQ(field(c1, "LOTW_QSLRDATE"), "20240502");
    // The store has trimmed the mark " y" but kept its case. That it is not "Y" shows that a
    // contact already confirmed is not written again.
    EXPECT_EQ(field(c2, "LOTW_QSL_RCVD"), "y");
    EXPECT_EQ(field(c3, "LOTW_QSL_RCVD"), "Y");
    EXPECT_EQ(field(c3, "LOTW_QSLRDATE"), "20240510");
    EXPECT_EQ(field(c4, "LOTW_QSLRDATE"), "20240510");
    // V counts as confirmed too and must not be lowered to Y by a later report.
    EXPECT_EQ(field(c5, "LOTW_QSL_RCVD"), "V");
    EXPECT_EQ(field(c10, "LOTW_QSL_RCVD"), "Y");
    EXPECT_EQ(field(c10, "LOTW_QSLRDATE"), "20240510");
    EXPECT_EQ(field(c1, "NOTES"), "kept here");

    // An account's since follows the date in its report's header, but only forwards: SP2ABC's
    // header says 2024-04-30 23:00:00, which is before the stored 2024-05-01. Neither unpaired nor
    // unreadable records hold it back.
    EXPECT_EQ(since("SP1ABC"), "2024-05-03 08:00:00");
    EXPECT_EQ(since("SP2ABC"), "2024-05-01");
    const auto queries = fake_.queries();
    ASSERT_EQ(queries.size(), 2u);
    // An account with no since yet asks from 1900-01-01, which brings its whole history.
    EXPECT_EQ(queries[0].find("qso_qslsince")->second, "1900-01-01");
    EXPECT_EQ(queries[1].find("qso_qslsince")->second, "2024-05-01");

    // The answer's value form: keys ascending at every level.
    const std::string answer = json::to_text(received_value(r));
    EXPECT_EQ(answer.substr(0, 60), R"({"already":3,"ambiguous":[],"confirmations":9,"confirmed":4,)");
    EXPECT_NE(answer.find(R"({"band":"20m","logged_call":"DL4DD/P","lotw_call":"DL4DD","mode":"FT8",)"),
              std::string::npos);

    // Everything: every since is 1900-01-01 and nothing was seen before; all
    // contacts now count as already.
    const Received again = run(true);
    const auto all = fake_.queries();
    EXPECT_EQ(all[2].find("qso_qslsince")->second, "1900-01-01");
    EXPECT_EQ(all[3].find("qso_qslsince")->second, "1900-01-01");
    EXPECT_EQ(again.confirmed, 0u);
    // The 9 of the first run plus DL8GG, which now counts and becomes the third unpaired record.
    EXPECT_EQ(again.confirmations, 10u);
    EXPECT_EQ(again.unpaired.size(), 3u);
    EXPECT_EQ(since("SP1ABC"), "2024-05-03 08:00:00");
}

// The store keeps channel marks in its own form; a view of another source
// may hold them with blanks around, and they count all the same.
TEST_F(Receive, HeldMarksInAnyForm) {
    const base::Uuid a = log(test::contact("DL1AA", "2024-05-01T12:00:00Z"));
    const base::Uuid b = log(test::contact("DL2BB", "2024-05-01T12:00:00Z"));
    const base::Uuid c = log(test::contact("DL3CC", "2024-05-01T12:00:00Z"));
    // The marks are changed in a copy, as the store would tidy them on writing. The index holds
    // pointers into this vector, so it must not grow or be replaced once the index is filled.
    auto held = std::make_shared<std::vector<model::QsoView>>(s().views());
    const std::map<base::Uuid, std::string> marks{{a, " y"}, {b, "v "}, {c, "YES"}};
    for (model::QsoView& v : *held) v.variants[0].change.qso()->fields["LOTW_QSL_RCVD"] = marks.at(v.id);
    Views views{held, {}};
    for (const model::QsoView& v : *held) views.by_id.push_back(&v);
    Reports reports;
    for (const char* call : {"DL1AA", "DL2BB", "DL3CC"}) {
        model::Qso r = test::contact(call, "2024-05-01T12:00:30Z");
        reports.records.push_back({r, false});
        // Runs in step with the records, one entry for each: the since its report was asked with.
        // An empty one means that no record counts as seen before.
        reports.query_since.emplace_back();
    }
    const Paired p = pair_reports(reports, views, "2024-05-10");
    // " y" and "v " count as confirmed once trimmed, but "YES" is no known mark, so that contact
    // is confirmed anew and its mark replaced by Y.
    EXPECT_EQ(p.received.already, 2u);
    EXPECT_EQ(p.received.confirmed, 1u);
    ASSERT_EQ(p.changes.size(), 1u);
    EXPECT_EQ(p.changes[0].id, c);
    EXPECT_EQ(p.changes[0].change.qso()->fields.at("LOTW_QSL_RCVD"), "Y");
    EXPECT_EQ(p.changes[0].change.qso()->fields.at("LOTW_QSLRDATE"), "20240510");
}

TEST_F(Receive, AnAmbiguousRecordFreezesEverySince) {
    (void)account("SP1ABC", "2024-05-01");
    const base::Uuid near = log(test::contact("DL1AA", "2024-05-01T12:00:00Z"));
    (void)log(test::contact("DL5EE", "2024-05-01T16:00:00Z"));
    (void)log(test::contact("DL5EE", "2024-05-01T16:10:00Z"));
    // The DL5EE record at 16:05 lies five minutes from both logged contacts, so neither is chosen.
    // DL1AA in the same report is still confirmed, but the since stays, so the next run asks from
    // the same date and meets the undecided record again.
    fake_.set("SP1ABC", {std::string(test::PASSWORD),
                         lotw_report("2024-05-09 00:00:00", {rec("DL5EE", "20240501", "160500"),
                                                             rec("DL1AA", "20240501", "120000")})});
    const Received r = run();
    ASSERT_EQ(r.ambiguous.size(), 1u);
    EXPECT_EQ(r.ambiguous[0].candidates.size(), 2u);
    EXPECT_EQ(r.confirmed, 1u);
    EXPECT_EQ(field(near, "LOTW_QSL_RCVD"), "Y");
    EXPECT_EQ(since("SP1ABC"), "2024-05-01");
}

TEST_F(Receive, EveryFailureLeavesEverythingAsItWas) {
    const base::Uuid c = log(test::contact("DL1AA", "2024-05-01T12:00:00Z"));
    EXPECT_EQ(failure([&] { (void)run(); }), "Add a LoTW account first in Settings → Confirmations → LoTW.");
    EXPECT_TRUE(fake_.queries().empty());
    // A stored but empty account map must read the same as no map at all.
    store::set_meta(s().connection(), ACCOUNTS_KEY, Accounts{});
    EXPECT_EQ(failure([&] { (void)run(); }), "Add a LoTW account first in Settings → Confirmations → LoTW.");

    const base::Uuid secret = account("SP1ABC");
    (void)account("SP2ABC");
    const std::string good = lotw_report("2024-05-03 08:00:00", {rec("DL1AA", "20240501", "120000")});
    fake_.set("SP1ABC", {std::string(test::PASSWORD), good});
    struct Case {
        std::string name;
        std::function<void()> arrange;
        std::string error;
    };
    // Most cases break SP2ABC, the second account asked, after SP1ABC's good report has come in.
    // They hold only if nothing is written until all reports are downloaded and parsed. The
    // unreachable case must stay last, because nothing starts the server again.
    const Case cases[] = {
        {"keyring refuses", [&] { secure_->fail(secure_store::Operation::read, Error("keyring locked"), 1); },
         "keyring locked"},
        {"password not UTF-8",
         [&] {
             secure_->remove(secret);
             secure_->create(secret, base::SecretBuffer(std::string_view("\xFF")));
         },
         "invalid UTF-8 sequence at byte 0"},
        {"status", [&] { fake_.set("SP2ABC", {std::string(test::PASSWORD), "busy", 503}); },
         "LoTW answered with error 503 Service Unavailable."},
        {"refused login", [&] { fake_.set("SP2ABC", {"another password", good}); },
         "LoTW did not accept the login SP2ABC or the password. Check them in Settings → Confirmations → LoTW."},
        {"no ADIF", [&] { fake_.set("SP2ABC", {std::string(test::PASSWORD), "<eoh><CALL:5>DL1AA<EOR><QSO_DATE"}); },
         "a field specifier is never closed"},
        {"unreachable", [&] { server_->shutdown(); }, "Cannot connect to LoTW. Try again."},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        fake_.set("SP2ABC", {std::string(test::PASSWORD), good});
        k.arrange();
        // Taken after the case is arranged and just before the run, so that a difference can come
        // only from the run itself.
        const std::string before = database_bytes();
        const std::string message = failure([&] { (void)run(); });
        EXPECT_NE(message.find(k.error), std::string::npos) << message;
        EXPECT_EQ(message.find(std::string(test::PASSWORD)), std::string::npos);
        EXPECT_EQ(database_bytes(), before);
        secure_->heal_all();
        // Undoes the case that stored a password of invalid bytes, so each case starts from a
        // readable one.
        secure_->remove(secret);
        secure_->create(secret, base::SecretBuffer(test::PASSWORD));
    }
    EXPECT_EQ(field(c, "LOTW_QSL_RCVD"), "");
}

TEST_F(Receive, WritesThatFail) {
    (void)account("SP1ABC");
    const base::Uuid c = log(test::contact("DL1AA", "2024-05-01T12:00:00Z"));
    fake_.set("SP1ABC", {std::string(test::PASSWORD),
                         lotw_report("2024-05-03 08:00:00", {rec("DL1AA", "20240501", "120000")})});
    // The contact changes after its view was read: the batch is refused and
    // no since moves.
    const std::string stale = failure([&] {
        (void)receive(
            s(), web_,
            [&] {
                // The order matters: the view is read first and the contact edited after it, which
                // makes the view stale by the time the batch is written.
                lotw::Views v = store_views(s());
                edit(c, [](model::Qso& q) { q.comment = "changed meanwhile"; });
                return v;
            },
            "2024-05-10", false, {});
    });
    EXPECT_NE(stale, "");
    EXPECT_EQ(field(c, "LOTW_QSL_RCVD"), "");
    EXPECT_EQ(since("SP1ABC"), "");

    // The account map cannot be stored: the contacts stay written.
    s().connection().execute(
        "CREATE TRIGGER no_accounts BEFORE UPDATE ON meta WHEN NEW.id = 'lotw_accounts_v1' "
        "BEGIN SELECT RAISE(ABORT, 'map refused'); END");
    // Contacts and account map are written separately, contacts first. If the map fails, the
    // confirmation stays and the old since makes the next run fetch the same records again, which
    // then count as already confirmed. The other order could skip records for good.
    EXPECT_NE(failure([&] { (void)run(); }), "");
    EXPECT_EQ(field(c, "LOTW_QSL_RCVD"), "Y");
    EXPECT_EQ(since("SP1ABC"), "");
}

TEST_F(Receive, AccountChangesDuringTheDownloadSurvive) {
    (void)account("SP1ABC");
    (void)account("SP2ABC");
    const std::string report = lotw_report("2024-05-03 08:00:00", {});
    fake_.set("SP1ABC", {std::string(test::PASSWORD), report});
    fake_.set("SP2ABC", {std::string(test::PASSWORD), report});
    (void)account("SP3ABC");
    fake_.set("SP3ABC", {std::string(test::PASSWORD), report});
    (void)run(false, [&] {
        // A second store on the same database plays another window that changes the accounts while
        // the run is under way.
        store::Store o = other();
        configure(o, "SP1ABC", "a new password");
        disconnect(o, "SP2ABC");
    });
    const Accounts now = accounts(s());
    ASSERT_EQ(now.size(), 2u);
    EXPECT_FALSE(now.contains("SP2ABC"));
    EXPECT_EQ(secure_->read(now.at("SP1ABC").secret).view(), "a new password");
    // The run must merge its dates into the map as it now stands, not write back the map it began
    // with. SP2ABC therefore stays removed, and SP1ABC, set up anew meanwhile, keeps its new
    // password and gets no since from the old login's report. SP3ABC was left alone and moves on,
    // though its report holds no records.
    EXPECT_EQ(now.at("SP1ABC").since, "");
    EXPECT_EQ(now.at("SP3ABC").since, "2024-05-03 08:00:00");
}

// ---- the transport on loopback --------------------------------------------------------

class WebLoopback : public kelvorn::test::HttpsSuite {
protected:
    void routes(httplib::SSLServer& server) override {
        // The login picks the answer, so one route serves all the cases and a test needs no state
        // on the server.
        server.Get("/lotwuser/lotwreport.adi", [this](const httplib::Request& req, httplib::Response& res) {
            const std::string login = req.get_param_value("login");
            if (login == "REDIRECT") {
                res.status = 302;
                res.set_header("Location", "https://lotw.test/elsewhere");
            } else if (login == "BUSY") {
                res.status = 503;
            } else if (login == "HUGE500") {
                res.status = 500;
                res.set_content(std::string(1024 * 1024, 'x'), "text/plain");
            } else if (login == "STALL") {
                server_->stall();
            } else if (login == "BAD") {
                res.set_content("<eoh>\xFF\xFEok", "text/plain");
            } else if (login == "EXACT" || login == "OVER") {
                // 128 MiB is 134217728 bytes; OVER sends one byte more, so the pair pins both
                // sides of the limit.
                const std::size_t total = (128u << 20) + (login == "OVER" ? 1 : 0);
                // A chunked answer announces no length, so the client can notice the excess only
                // while reading. The total is captured by value because the provider runs after
                // this handler has returned.
                res.set_chunked_content_provider("text/plain", [total](std::size_t offset, httplib::DataSink& sink) {
                    static const std::string chunk(1 << 20, 'a');
                    if (offset >= total) {
                        sink.done();
                        return true;
                    }
                    // For OVER the offset reaches 134217728 after 128 full pieces; one byte is
                    // left, so n is 1, and the next call ends the answer.
                    const std::size_t n = std::min(chunk.size(), total - offset);
                    return sink.write(chunk.data(), n);
                });
            } else {
                res.set_content("<eoh>report", "text/plain");
            }
        });
    }
    std::string failure(const std::string& login, std::string_view password = "a&b=c d+\xC3\xA9%") {
        try {
            (void)web_.report(login, password, "");
        } catch (const Error& e) {
            // Keeps the full text with its causes for the check at the end of the test, while the
            // caller compares only the short message. An empty result means that the request went
            // through.
            messages_.push_back(e.full_message());
            return e.message();
        }
        return "";
    }
    Web web_;
    std::vector<std::string> messages_;
};

TEST_F(WebLoopback, RequestAnswersAndFailures) {
    const std::string password = "a&b=c d+\xC3\xA9%";
    EXPECT_EQ(web_.report("SP1ABC/P", password, ""), "<eoh>report");
    EXPECT_EQ(web_.report("SP1ABC/P", password, "2024-05-01 12:00:00"), "<eoh>report");
    const auto seen = server_->seen();
    ASSERT_EQ(seen.size(), 2u);
    // The password holds the characters that would break a query if sent raw: & would start a new
    // parameter and + would be read as a blank. Each must arrive percent-encoded, the two bytes of
    // the accented letter one by one.
    EXPECT_EQ(seen[0].target,
              "/lotwuser/lotwreport.adi?login=SP1ABC%2FP&password=a%26b%3Dc%20d%2B%C3%A9%25&qso_query=1&qso_qsl=yes"
              "&qso_qsldetail=yes&qso_qslsince=1900-01-01");
    EXPECT_TRUE(seen[1].target.ends_with("&qso_qslsince=2024-05-01%2012%3A00%3A00"));
    EXPECT_EQ(seen[0].header("User-Agent"), http::USER_AGENT);
    EXPECT_EQ(seen[0].method, "GET");

    i18n::set_english(true);
    const std::pair<std::string, std::string> cases[] = {
        {"REDIRECT", "LoTW answered with error 302 Found."},
        {"BUSY", "LoTW answered with error 503 Service Unavailable."},
        {"HUGE500", "LoTW answered with error 500 Internal Server Error."},
        {"OVER", "LoTW answer too large"},
    };
    for (const auto& [login, message] : cases) EXPECT_EQ(failure(login), message) << login;
    EXPECT_EQ(web_.report("EXACT", password, "").size(), 128u << 20);
    // Each byte that is not UTF-8 becomes one U+FFFD, three bytes in UTF-8, and the rest of the
    // text is kept.
    EXPECT_EQ(web_.report("BAD", password, ""), "<eoh>\xEF\xBF\xBD\xEF\xBF\xBDok");

    // A stalled server, a refused connection and an unknown CA read alike.
    http::Seam stalled = server_->seam(*ca_);
    // Shortened so that the stalled answer ends the wait after 0.8 seconds.
    stalled.timeout = std::chrono::milliseconds(800);
    http::set_seam(stalled);
    EXPECT_EQ(failure("STALL"), "Cannot connect to LoTW. Try again.");
    http::Seam closed = server_->seam(*ca_);
    closed.loopback["lotw.test"] = kelvorn::test::closed_port();
    http::set_seam(closed);
    EXPECT_EQ(failure("SP1ABC"), "Cannot connect to LoTW. Try again.");
    kelvorn::test::TestCa stranger("lotw-stranger");
    http::Seam unknown = server_->seam(*ca_);
    // The server still shows a certificate from the suite's authority while the client now trusts
    // only the stranger's, so the handshake fails before any request is sent.
    unknown.ca_file = stranger.ca();
    http::set_seam(unknown);
    EXPECT_EQ(failure("SP1ABC"), "Cannot connect to LoTW. Try again.");
    i18n::set_english(false);
    EXPECT_EQ(failure("SP1ABC"), "Nie można połączyć się z LoTW. Spróbuj ponownie.");

    // Nothing of the password, raw or encoded, in any message or cause.
    for (const std::string& m : messages_) {
        EXPECT_EQ(m.find(password), std::string::npos) << m;
        EXPECT_EQ(m.find("a%26b"), std::string::npos) << m;
        // The query string carries the password, so not even the report's path may appear: a cause
        // that quoted the address would bring the password with it.
        EXPECT_EQ(m.find("lotwreport"), std::string::npos) << m;
    }
}

}  // namespace
}  // namespace kelvorn::lotw
