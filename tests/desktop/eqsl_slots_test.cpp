/*
 * Runs the eQSL commands from JSON request to JSON answer, with the HTTPS traffic sent to a fake
 * site on a local server. Contacts are written straight into the store; the commands then manage
 * accounts, count what is waiting, send and receive. Results are read back from the answers, the
 * contacts' fields, the keyring and the uploads the site collected. Each test has its own server,
 * site, clock and desktop, while the certificate authority is shared by the suite. The HTTP seam
 * is global, so it is set up before the desktop is used and cleared again afterwards.
 */
#include <gtest/gtest.h>

#include <atomic>

#include "base/time.hpp"
#include "desktop/services/reviews.hpp"
#include "eqsl/eqsl.hpp"
#include "i18n/i18n.hpp"
#include "json/json.hpp"
#include "model/event.hpp"
#include "store/tables.hpp"
#include "support.hpp"
#include "../support/fake_eqsl_site.hpp"
#include "../support/https_server.hpp"

namespace kelvorn::desktop::test {
namespace {

// The blank, ampersand, percent sign and hash all need escaping in a form or URL, so a missed
// encoding would alter what the site receives. The tests paste this value into JSON text as it
// stands, so it must not contain a quote or a backslash.
constexpr std::string_view PASSWORD = "Qx9 p&ss%w0rd#Zk";
constexpr std::int64_t EQSL_NOW = 1'715'328'000'000;  // 2024-05-10T08:00:00Z

// The eQSL commands through execute, with eqsl::Web against the fake site
// behind the loopback HTTPS server.
class EqslCommands : public DesktopTest {
protected:
    static void SetUpTestSuite() {
        DesktopTest::SetUpTestSuite();
        // Created once and kept in a static pointer, because gtest builds a new fixture object for
        // every test. TearDownTestSuite deletes it after the last one.
        ca_ = new kelvorn::test::TestCa("eqsl-commands");
    }
    static void TearDownTestSuite() {
        delete ca_;
        ca_ = nullptr;
    }
    void SetUp() override {
        DesktopTest::SetUp();
        i18n::set_english(true);
        server_ = std::make_unique<kelvorn::test::HttpsServer>(*ca_);
        server_->keep_multipart_raw();
        // The routes have to be in place before the server starts, and the server has to run
        // before the seam points the HTTP client at it.
        site_.route(server_->server());
        server_->start();
        http::set_seam(server_->seam(*ca_));
        site_.account("SP1ABC", std::string(PASSWORD));
        (void)init();
        // The manual wall clock fixes today at 2024-05-10, which is where the 20240510 in the sent
        // and received dates comes from.
        desk_ = Desktop::with_seams(folder(), secure_, Seams{built_handlers(), clock_.clock(), wall_});
        desk_->set_change_handler([this] { ++changes_; });
    }
    void TearDown() override {
        // The desktop goes first, while the seam and the server it may call still exist. Leaving
        // the seam set would send later tests in the process to a server that has been shut down.
        desk_.reset();
        http::set_seam(std::nullopt);
        server_->shutdown();
        server_.reset();
        i18n::set_english(false);
        DesktopTest::TearDown();
    }
    json::Value run(std::string_view text) { return desk_->execute(request(text)); }
    // Gives the full error text, or an empty string if the command went through. Comparing the
    // result with a message therefore also proves that the command failed.
    std::string failure(std::string_view text) {
        try {
            (void)run(text);
        } catch (const Error& e) {
            return e.full_message();
        }
        return "";
    }
    // Creates the contact as a store event with no earlier heads, bypassing the logging command.
    // The default station matches the account the tests add; another station makes the contact
    // count under other_station.
    base::Uuid log(std::string call, std::string start, std::string station = "SP1ABC") {
        model::Qso q;
        q.station_callsign = std::move(station);
        q.call = std::move(call);
        q.operator_ = "SP1ABC";
        q.start_utc = std::move(start);
        q.band = "20m";
        q.mode = "FT8";
        const base::Uuid id = base::Uuid::v4();
        desk_->open().create_event(id, model::Change::put(q), {});
        return id;
    }
    // An absent field comes back as an empty string, so a comparison with "" means not marked. The
    // id must name a contact that is not deleted, as qso() is used without a check.
    std::string field(const base::Uuid& id, const std::string& name) {
        const model::QsoView v = desk_->open().view(id);
        const auto it = v.qso()->fields.find(name);
        return it == v.qso()->fields.end() ? "" : it->second;
    }
    // The user name goes in with blanks and in lower case on purpose; the account list shows it as
    // SP1ABC.
    void set_account() {
        (void)run(R"({"command":"set_eqsl","user":" sp1abc ","password":")" + std::string(PASSWORD) + R"("})");
    }

    inline static kelvorn::test::TestCa* ca_ = nullptr;
    std::unique_ptr<kelvorn::test::HttpsServer> server_;
    kelvorn::test::FakeEqslSite site_;
    std::shared_ptr<base::ManualClock> wall_ = std::make_shared<base::ManualClock>(EQSL_NOW);
    std::shared_ptr<Desktop> desk_;
    std::atomic<int> changes_{0};
};

TEST_F(EqslCommands, AccountsSendAndReceive) {
    // The keyring already holds entries from init(), so accounts are counted against this number:
    // one more entry for each account.
    const std::size_t identity_entries = secure_->size();
    set_account();
    EXPECT_EQ(json::to_text(run(R"({"command":"eqsl_accounts"})")), R"([{"nickname":"","user":"SP1ABC"}])");
    EXPECT_EQ(secure_->size(), identity_entries + 1);

    const base::Uuid a = log("DL1AA", "2024-05-01T12:00:00Z");
    const base::Uuid b = log("DL2BB", "2024-05-01T13:00:00Z");
    // No account exists for SP9ZZZ, so this contact is reported as other_station and is never
    // among those waiting.
    log("DL3CC", "2024-05-01T14:00:00Z", "SP9ZZZ");
    EXPECT_EQ(json::to_text(run(R"({"command":"eqsl_waiting"})")), R"({"other_station":1,"waiting":2})");

    EXPECT_EQ(failure(R"({"command":"eqsl_send","selection":{"ids":[]}})"), "no contacts selected");
    // An empty id list is an error, but a filter that matches nothing is an ordinary send with
    // zeros in its answer. Neither may reach the site.
    EXPECT_EQ(json::to_text(run(R"({"command":"eqsl_send","selection":{"filter":{"query":"nothing like it"}}})")),
              R"({"added":0,"duplicates":0,"other_station":0,"rejected":[]})");
    EXPECT_TRUE(site_.uploads().empty());
    EXPECT_EQ(json::to_text(run(R"({"command":"eqsl_send","selection":{"ids":[")" + a.to_string() + R"("]}})")),
              R"({"added":1,"duplicates":0,"other_station":0,"rejected":[]})");
    EXPECT_EQ(field(a, "EQSL_QSL_SENT"), "Y");
    EXPECT_EQ(field(a, "EQSL_QSLSDATE"), "20240510");
    EXPECT_EQ(field(b, "EQSL_QSL_SENT"), "");
    // A null selection means everything that is waiting. The first contact already carries its
    // sent mark, so only the second one is added.
    EXPECT_EQ(json::to_text(run(R"({"command":"eqsl_send","selection":null})")),
              R"({"added":1,"duplicates":0,"other_station":1,"rejected":[]})");
    EXPECT_EQ(json::to_text(run(R"({"command":"eqsl_waiting"})")), R"({"other_station":1,"waiting":0})");

    // The first card agrees with a logged contact in call, day, minute, band and mode, with 20M
    // matching 20m. No contact has the call ZZ9ZZ, so two cards give one confirmation and one
    // unpaired entry.
    site_.inbox("SP1ABC", "<EOH><CALL:5>DL1AA<QSO_DATE:8>20240501<TIME_ON:4>1200<BAND:3>20M<MODE:3>FT8"
                          "<APP_EQSL_AG:1>Y<EOR><CALL:5>ZZ9ZZ<QSO_DATE:8>20240501<TIME_ON:4>1200<BAND:3>20M<MODE:3>FT8<EOR>");
    const json::Value first = run(R"({"command":"eqsl_receive"})");
    EXPECT_EQ(json::to_text(first),
              R"({"already":0,"ambiguous":[],"cards":2,"confirmed":1,"loose":[],"unpaired":[{"band":"20M","call":"ZZ9ZZ","mode":"FT8","start_utc":"2024-05-01T12:00:00Z","station":"SP1ABC"}]})");
    EXPECT_EQ(field(a, "EQSL_QSL_RCVD"), "Y");
    EXPECT_EQ(field(a, "EQSL_QSLRDATE"), "20240510");
    EXPECT_EQ(field(a, "EQSL_AG"), "Y");
    EXPECT_EQ(desk_->snapshot().find("counts")->find("review")->as_u64(), 1u);
    // The same inbox read again finds the contact confirmed, so the card moves from confirmed to
    // already. This later answer replaces the kept report.
    const json::Value second = run(R"({"command":"eqsl_receive"})");
    EXPECT_EQ(second.find("already")->as_u64(), 1u);
    EXPECT_EQ(second.find("confirmed")->as_u64(), 0u);
    {
        store::Store s = desk_->open();
        EXPECT_EQ(json::to_text(kept_review(s, "eqsl")->answer), json::to_text(second));
    }
    // A failed receive keeps the report before it.
    site_.page_with = [](const kelvorn::test::FakeEqslSite::Hit&) -> std::optional<std::string> {
        return "<HTML>Maintenance</HTML>";
    };
    EXPECT_EQ(failure(R"({"command":"eqsl_receive"})"),
              "eQSL answered with something kelvorn does not understand. Nothing was changed.");
    {
        store::Store s = desk_->open();
        EXPECT_EQ(json::to_text(kept_review(s, "eqsl")->answer), json::to_text(second));
    }
    // A header without records is still a valid answer. The receive succeeds, its empty report
    // replaces the kept one, and the review count falls to 0.
    site_.inbox("SP1ABC", "<EOH>");
    site_.page_with = nullptr;
    (void)run(R"({"command":"eqsl_receive"})");
    EXPECT_EQ(desk_->snapshot().find("counts")->find("review")->as_u64(), 0u);

    // No password in the keyring: the message names the account.
    const base::Uuid secret = eqsl::accounts(*std::make_unique<store::Store>(desk_->open())).at("SP1ABC").secret;
    secure_->remove(secret);
    EXPECT_NE(failure(R"({"command":"eqsl_receive"})").find("eQSL (SP1ABC)"), std::string::npos);
    // The earlier contacts for this account are all marked as sent, so a new one is needed to give
    // the send something that requires the password.
    log("DL4DD", "2024-05-01T15:00:00Z");
    EXPECT_NE(failure(R"({"command":"eqsl_send"})").find("eQSL (SP1ABC)"), std::string::npos);

    // The erase takes every eQSL entry.
    set_account();
    (void)run(R"({"command":"set_eqsl","user":"SP2XYZ","password":"x","nickname":"Home"})");
    EXPECT_EQ(secure_->size(), identity_entries + 2);
    desk_->erase();
    // The erase clears the whole keyring, the entries from init() included, and not just the two
    // eQSL ones.
    EXPECT_EQ(secure_->size(), 0u);
}

TEST_F(EqslCommands, ReadersAndSignals) {
    // These texts fail while the request is being read. They cause no change signal, which the
    // count of 2 further down relies on.
    const std::pair<std::string, std::string> readers[] = {
        {R"({"command":"set_eqsl","user":"SP1ABC","password":"x","nickname":null})",
         "invalid type: null, expected a string"},
        {R"({"command":"set_eqsl","user":"SP1ABC"})", "missing field `password`"},
        {R"(["set_eqsl","SP1ABC"])", "invalid length 1, expected struct variant Request::SetEqsl with 3 elements"},
        {R"(["clear_eqsl"])", "invalid length 0, expected struct variant Request::ClearEqsl with 1 element"},
        {R"({"command":"eqsl_send","ids":[]})", "unknown field `ids`, expected `selection`"},
    };
    for (const auto& [text, message] : readers) EXPECT_EQ(refusal(text), message) << text;

    EXPECT_EQ(failure(R"({"command":"eqsl_send"})"), "Add an eQSL account first in Settings → Confirmations → eQSL.");
    EXPECT_EQ(failure(R"({"command":"eqsl_receive"})"), "Add an eQSL account first in Settings → Confirmations → eQSL.");
    // The failed send and the failed receive signalled once each, so a signal does not mean that a
    // command succeeded.
    EXPECT_EQ(changes_.load(), 2);
    (void)run(R"(["set_eqsl","sp1abc","x"])");
    EXPECT_EQ(json::to_text(run(R"({"command":"eqsl_accounts"})")), R"([{"nickname":"","user":"SP1ABC"}])");
    EXPECT_EQ(failure(R"({"command":"set_eqsl","user":"SP-1","password":"x"})"),
              "Enter the eQSL user name — usually your callsign.");
    (void)run(R"({"command":"eqsl_waiting"})");
    // Four commands have run since the count stood at 2 and only two of them signalled.
    EXPECT_EQ(changes_.load(), 4);
    (void)run(R"({"command":"clear_eqsl","user":"sp1abc"})");
    // set_eqsl turned sp1abc into SP1ABC, but clear_eqsl looks for the name as given. It finds no
    // such account, and SP1ABC stays in the list.
    EXPECT_EQ(json::to_text(run(R"({"command":"eqsl_accounts"})")), R"([{"nickname":"","user":"SP1ABC"}])");
    EXPECT_EQ(changes_.load(), 5);

    // None of them is refused in a listener's logbook.
    desk_->open().write_setting("listener", "yes");
    (void)run(R"({"command":"set_eqsl","user":"sp-12345","password":"x"})");
    EXPECT_EQ(json::to_text(run(R"({"command":"eqsl_accounts"})")),
              R"([{"nickname":"","user":"SP-12345"},{"nickname":"","user":"SP1ABC"}])");
    EXPECT_EQ(json::to_text(run(R"({"command":"eqsl_waiting"})")), R"({"other_station":0,"waiting":0})");
}

// The upload comes first and the sent marks in one write after it: a close
// meanwhile is told of the send, with the contacts waiting as its total.
TEST_F(EqslCommands, ASendIsKnownToACloseWhileItRuns) {
    set_account();
    const base::Uuid a = log("DL1AA", "2024-05-01T12:00:00Z");
    log("DL2BB", "2024-05-01T13:00:00Z");
    // The recorder has to be attached before the send starts, or the reports made during it would
    // be missed.
    const auto seen = running_at_each_report(*desk_);
    EXPECT_EQ(run(R"({"command":"eqsl_send"})").find("added")->as_u64(), 2u);
    EXPECT_EQ(field(a, "EQSL_QSL_SENT"), "Y");
    expect_told_while_running(*desk_, *seen, store::LongKind::send, "eQSL", 0, 2);
}

TEST_F(EqslCommands, ASendCutInItsMarksLeavesItsRecord) {
    // Writes another contact between two steps of the marking. Its station has no account, so the
    // send's total stays at 3. The lambda reads desk_ when it runs, by which time the desktop
    // created below is in place.
    CutAfterTheFirstStep cut(folder() / store::DATABASE_FILE, [this] { log("SP9LOG", "2024-05-02T10:00:00Z", "SP9ZZZ"); });
    desk_ = Desktop::with_seams(folder(), secure_, [&] {
        Seams seams{built_handlers(), clock_.clock(), wall_};
        seams.batch_steps = cut.steps();
        return seams;
    }());
    set_account();
    for (const char* call : {"DL1AA", "DL2BB", "DL3CC"}) log(call, "2024-05-01T12:00:00Z");
    EXPECT_EQ(run(R"({"command":"eqsl_send"})").find("added")->as_u64(), 3u);
    expect_recorded_at_the_cut(cut.recorded(), store::LongKind::send, "eQSL", 3);
    // The record exists only while the marks are being written; a finished send must leave none
    // behind.
    EXPECT_TRUE(store::recorded_long_writes(desk_->open().connection()).empty());
}

TEST_F(EqslCommands, TheCacheFeedsTheCountsAndTheOrder) {
    set_account();
    // Logged in an order that is not id order; the cache keeps its load order.
    std::vector<base::Uuid> ids;
    for (int i = 0; i < 6; ++i) {
        ids.push_back(log("DL" + std::to_string(i) + "AA", "2024-05-01T12:00:00Z"));
        (void)run(R"({"command":"eqsl_waiting"})");  // each one loaded after the last
    }
    log("DL9ZZ", "2024-05-01T12:00:00Z", "SP9ZZZ");
    store::Store s = desk_->open();
    // The pointers in `views` refer to elements of `fresh`, so that vector must neither grow nor
    // go away before the counts are taken.
    std::vector<model::QsoView> fresh = s.views();
    std::vector<const model::QsoView*> views;
    for (const auto& v : fresh) views.push_back(&v);
    // The counts worked out from a fresh read of the store serve as the reference for the
    // command's answer.
    const auto [waiting, other] = eqsl::waiting(eqsl::accounts(s), views);
    EXPECT_EQ(json::to_text(run(R"({"command":"eqsl_waiting"})")),
              R"({"other_station":)" + std::to_string(other) + R"(,"waiting":)" + std::to_string(waiting) + "}");
    // Equal starts go out in ascending id order.
    (void)run(R"({"command":"eqsl_send"})");
    const auto uploads = site_.uploads();
    ASSERT_EQ(uploads.size(), 1u);
    // Random ids seldom come out in logging order, so after sorting, the calls must appear in the
    // upload at rising positions. Each call has five characters, as in DL0AA, which is why the
    // search can use a fixed CALL:5.
    std::sort(ids.begin(), ids.end());
    std::size_t last = 0;
    for (const base::Uuid& id : ids) {
        const model::QsoView v = s.view(id);
        const std::size_t at = uploads[0].adif.find("<CALL:5>" + v.qso()->call);
        ASSERT_NE(at, std::string::npos);
        EXPECT_GE(at, last);
        last = at;
    }
}

}  // namespace
}  // namespace kelvorn::desktop::test
