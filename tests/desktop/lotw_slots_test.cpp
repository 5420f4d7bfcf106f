/*
 * Runs the LoTW commands as JSON requests and checks their answers together with the side effects:
 * contact fields, secure-store entries, stored reviews, change signals and files on disk. Contacts
 * are written straight into the store, then a command is run, and the store is opened again to
 * read what it left. The fixture sets process-wide state (the language, the HTTP seam and TMPDIR)
 * before it builds the desktop, and takes it back after each test. A fixed wall clock makes the
 * dates and times in the answers exact.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>

#include "base/time.hpp"
#include "desktop/services/reviews.hpp"
#include "i18n/i18n.hpp"
#include "json/json.hpp"
#include "lotw/lotw.hpp"
#include "model/event.hpp"
#include "store/tables.hpp"
#include "support.hpp"
#include "../support/fake_lotw.hpp"
#include "../support/https_server.hpp"
#include "../support/tqsl_stand_in.hpp"

namespace kelvorn::desktop::test {
namespace {

// The space and the two-byte UTF-8 character must come through the query string unchanged. The
// text has no quote or backslash because set_lotw() pastes it into JSON unescaped. The escape \xB3
// ends at the r; a hex digit in that place would be read as part of it.
constexpr std::string_view PASSWORD = "distinct-pass\xC3\xB3rd 9";
constexpr std::int64_t LOTW_NOW = 1'715'328'000'000;  // 2024-05-10T08:00:00Z

// The LoTW commands through execute: lotw::Web against the fake service on
// loopback, lotw::Tqsl running the stand-in.
class LotwCommands : public DesktopTest {
protected:
    // Hides the base's static function of the same name, so the base's has to be called by hand.
    // The test CA is made once here and shared by the servers of all tests in the suite.
    static void SetUpTestSuite() {
        DesktopTest::SetUpTestSuite();
        ca_ = new kelvorn::test::TestCa("lotw-commands");
    }
    static void TearDownTestSuite() {
        delete ca_;
        ca_ = nullptr;
    }
    void SetUp() override {
        DesktopTest::SetUp();
        // Error texts are compared word for word in English; TearDown switches back.
        i18n::set_english(true);
        server_ = std::make_unique<kelvorn::test::HttpsServer>(*ca_);
        // The routes go in before the server starts, so no request can meet a server without them.
        fake_.route(server_->server());
        server_->start();
        http::set_seam(server_->seam(*ca_));
        stand_in_.emplace(root_ / "stand-in");
        fs::create_directories(root_ / "tmp");
        // Copied into a string, since the setenv below may invalidate the pointer getenv gave. An
        // empty optional means the variable was unset, which TearDown must tell from set but
        // empty.
        saved_tmpdir_ = std::getenv("TMPDIR") ? std::optional<std::string>(std::getenv("TMPDIR")) : std::nullopt;
        ::setenv("TMPDIR", (root_ / "tmp").c_str(), 1);
        (void)init();
        desk_ = Desktop::with_seams(folder(), secure_, Seams{built_handlers(), clock_.clock(), wall_});
        // The handler captures the fixture, so desk_ is the first thing TearDown lets go.
        desk_->set_change_handler([this] { ++changes_; });
    }
    void TearDown() override {
        desk_.reset();
        if (saved_tmpdir_) ::setenv("TMPDIR", saved_tmpdir_->c_str(), 1);
        else ::unsetenv("TMPDIR");
        // Cleared before the server goes, so the process-wide seam never points at a server that
        // has been destroyed.
        http::set_seam(std::nullopt);
        server_->shutdown();
        server_.reset();
        i18n::set_english(false);
        DesktopTest::TearDown();
    }
    json::Value run(std::string_view text) { return desk_->execute(request(text)); }
    // Gives "" when the command succeeds, so comparing with a message also fails if nothing was
    // thrown. Exceptions other than Error pass through to the test.
    std::string failure(std::string_view text) {
        try {
            (void)run(text);
        } catch (const Error& e) {
            return e.message();
        }
        return "";
    }
    // Writes the contact through the store and not through a command. A given id lets a test
    // choose where the contact falls in id order; otherwise the id is random.
    base::Uuid log(std::string call, std::string start, std::string station = "SP1ABC",
                   std::optional<base::Uuid> id = std::nullopt) {
        model::Qso q;
        q.station_callsign = std::move(station);
        q.call = std::move(call);
        q.operator_ = "SP1ABC";
        q.start_utc = std::move(start);
        q.band = "20m";
        q.mode = "FT8";
        const base::Uuid made = id.value_or(base::Uuid::v4());
        desk_->open().create_event(made, model::Change::put(q), {});
        return made;
    }
    // A missing field and an empty one both read as "".
    std::string field(const base::Uuid& id, const std::string& name) {
        const model::QsoView v = desk_->open().view(id);
        auto it = v.qso()->fields.find(name);
        return it == v.qso()->fields.end() ? "" : it->second;
    }
    // The login is in lower case on purpose: the account is expected back as SP1ABC.
    std::string set_lotw() {
        return R"({"command":"set_lotw","user":"sp1abc","password":")" + std::string(PASSWORD) + R"("})";
    }
    std::string tqsl_request() const {
        return R"({"command":"set_tqsl","path":")" + stand_in_->program().string() + R"("})";
    }

    inline static kelvorn::test::TestCa* ca_ = nullptr;
    std::unique_ptr<kelvorn::test::HttpsServer> server_;
    kelvorn::test::FakeLotw fake_;
    std::optional<kelvorn::test::StandIn> stand_in_;
    std::optional<std::string> saved_tmpdir_;
    std::shared_ptr<base::ManualClock> wall_ = std::make_shared<base::ManualClock>(LOTW_NOW);
    std::shared_ptr<Desktop> desk_;
    std::atomic<int> changes_{0};
};

TEST_F(LotwCommands, AccountsUploadAndReceive) {
    // The secure store already holds entries before any account exists, so the account is checked
    // as a difference of one.
    const std::size_t identity_entries = secure_->size();
    EXPECT_TRUE(run(set_lotw()).find("counts"));
    EXPECT_EQ(json::to_text(run(R"({"command":"lotw_accounts"})")), R"([{"since":"","user":"SP1ABC"}])");
    EXPECT_EQ(secure_->size(), identity_entries + 1);
    EXPECT_TRUE(run(tqsl_request()).find("counts"));

    const base::Uuid a = log("DL1AA", "2024-05-01T12:00:00Z");
    // A second station callsign, which the send below gives no location; this contact must stay
    // unmarked.
    const base::Uuid b = log("DL2BB", "2024-05-01T13:00:00Z", "SP2XYZ");
    const json::Value sending = run(R"({"command":"lotw_sending"})");
    EXPECT_EQ(sending.find("tqsl")->as_string(), stand_in_->program().string());
    EXPECT_EQ(json::to_text(*sending.find("calls")),
              R"([{"call":"SP1ABC","location":null,"waiting":1},{"call":"SP2XYZ","location":null,"waiting":1}])");

    stand_in_->plan("Home", {0, ""});
    // Names a location for SP1ABC alone, so one TQSL run is expected and SP2XYZ does not appear in
    // the answer.
    const json::Value sent = run(R"({"command":"lotw_send","locations":{"SP1ABC":"Home"}})");
    EXPECT_EQ(json::to_text(sent), R"([{"call":"SP1ABC","error":null,"location":"Home","not_sent":null,"reason":null,"sent":1,"skipped":false}])");
    EXPECT_EQ(stand_in_->runs().size(), 1u);
    EXPECT_EQ(field(a, "LOTW_QSL_SENT"), "Y");
    // The day of the send by the fixed clock, 2024-05-10, not the contact's own day, 2024-05-01.
    EXPECT_EQ(field(a, "LOTW_QSLSDATE"), "20240510");
    EXPECT_EQ(field(b, "LOTW_QSL_SENT"), "");
    // TMPDIR points here, so a file the send forgot to remove would show.
    EXPECT_TRUE(fs::is_empty(root_ / "tmp"));

    // The first record matches contact a in call and start time. The second is for DL7XX, which
    // was never logged, so one contact is confirmed and one entry stays open in the review.
    fake_.set("SP1ABC", {std::string(PASSWORD),
                         kelvorn::test::lotw_report("2024-05-03 08:00:00",
                                                    {kelvorn::test::lotw_record("SP1ABC", "DL1AA", "20240501", "120000"),
                                                     kelvorn::test::lotw_record("SP1ABC", "DL7XX", "20240501", "100000")})});
    const json::Value received = run(R"({"command":"lotw_receive"})");
    EXPECT_EQ(received.find("confirmed")->as_u64(), 1u);
    EXPECT_EQ(field(a, "LOTW_QSL_RCVD"), "Y");
    EXPECT_EQ(fake_.queries().at(0).find("password")->second, PASSWORD);
    // The answer is kept as the review, and the snapshot counts its open entries.
    std::optional<KeptReview> kept;
    {
        store::Store s = desk_->open();
        kept = kept_review(s, "lotw");
    }
    ASSERT_TRUE(kept);
    EXPECT_EQ(json::to_text(kept->answer), json::to_text(received));
    // The review's time is in seconds, the clock's in milliseconds: 1'715'328'000'000 / 1000 =
    // 1'715'328'000.
    EXPECT_EQ(kept->at, LOTW_NOW / 1000);
    EXPECT_EQ(run(R"({"command":"snapshot"})").find("counts")->find("review")->as_u64(), 1u);
    EXPECT_EQ(json::to_text(run(R"({"command":"lotw_accounts"})")),
              R"([{"since":"2024-05-03 08:00:00","user":"SP1ABC"}])");

    // A failed receive leaves the earlier review.
    fake_.set("SP1ABC", {std::string(PASSWORD), "down", 503});
    EXPECT_EQ(failure(R"({"command":"lotw_receive","everything":true})"),
              "LoTW answered with error 503 Service Unavailable.");
    {
        store::Store s = desk_->open();
        EXPECT_EQ(json::to_text(kept_review(s, "lotw")->answer), json::to_text(received));
    }

    // The database never holds the password.
    {
        store::Store s = desk_->open();
        // Moves what is still in the write-ahead log into the database file, so that the search
        // below reads the pages in their final place.
        s.connection().execute("PRAGMA wal_checkpoint(TRUNCATE)");
    }
    for (const auto& entry : fs::directory_iterator(folder())) {
        if (!entry.is_regular_file()) continue;
        EXPECT_EQ(kelvorn::test::read_all(entry.path()).find(std::string(PASSWORD)), std::string::npos) << entry.path();
    }

    // The erase takes every LoTW entry.
    desk_->erase();
    // Zero, not the count from the start: the entries that were there before the account go too.
    EXPECT_EQ(secure_->size(), 0u);
}

// A send marks each call's contacts right after its TQSL run; a close during
// the runs is told of the send with the total from before the first run.
TEST_F(LotwCommands, ASendIsKnownToACloseWhileItRuns) {
    (void)run(set_lotw());
    (void)run(tqsl_request());
    const base::Uuid a = log("DL1AA", "2024-05-01T12:00:00Z");
    log("DL2BB", "2024-05-01T13:00:00Z");
    const base::Uuid c = log("DL3CC", "2024-05-01T14:00:00Z", "SP2XYZ");
    stand_in_->plan("Home", {0, ""});
    stand_in_->plan("Away", {0, ""});
    // Attached before the send starts, so that it can observe the reports made during the runs.
    const auto seen = running_at_each_report(*desk_);
    (void)run(R"({"command":"lotw_send","locations":{"SP1ABC":"Home","SP2XYZ":"Away"}})");
    EXPECT_EQ(field(a, "LOTW_QSL_SENT"), "Y");
    EXPECT_EQ(field(c, "LOTW_QSL_SENT"), "Y");
    // The total of 3 is two contacts of SP1ABC plus one of SP2XYZ, though they go out in separate
    // runs.
    expect_told_while_running(*desk_, *seen, store::LongKind::send, "LoTW", 0, 3);
}

// The marks' steps count over the whole send: cut in the first call's marks,
// the record tells one of the three.
TEST_F(LotwCommands, ASendCutInItsMarksLeavesItsRecord) {
    // The lambda reaches desk_ when it is called, so during the send it logs through the desktop
    // made below, not the one from SetUp.
    CutAfterTheFirstStep cut(folder() / store::DATABASE_FILE, [this] { log("SP9LOG", "2024-05-02T10:00:00Z"); });
    Seams seams{built_handlers(), clock_.clock(), wall_};
    seams.batch_steps = cut.steps();
    // This desktop gets no change handler, so changes_ does not count in this test.
    desk_ = Desktop::with_seams(folder(), secure_, seams);
    (void)run(set_lotw());
    (void)run(tqsl_request());
    log("DL1AA", "2024-05-01T12:00:00Z");
    log("DL2BB", "2024-05-01T13:00:00Z");
    log("DL3CC", "2024-05-01T14:00:00Z", "SP2XYZ");
    stand_in_->plan("Home", {0, ""});
    stand_in_->plan("Away", {0, ""});
    (void)run(R"({"command":"lotw_send","locations":{"SP1ABC":"Home","SP2XYZ":"Away"}})");
    expect_recorded_at_the_cut(cut.recorded(), store::LongKind::send, "LoTW", 3);
    // The record seen at the cut must be gone once the send has finished.
    EXPECT_TRUE(store::recorded_long_writes(desk_->open().connection()).empty());
}

TEST_F(LotwCommands, ReadersSignalsAndRefusals) {
    // Requests come as objects or as arrays. In the array form the command name is not counted:
    // ["set_lotw","SP1ABC"] has length 1 where 2 elements are expected.
    const std::pair<std::string, std::string> readers[] = {
        {R"({"command":"lotw_receive","everything":null})", "invalid type: null, expected a boolean"},
        {R"({"command":"lotw_send"})", "missing field `locations`"},
        {R"({"command":"set_lotw","user":"SP1ABC"})", "missing field `password`"},
        {R"(["set_lotw","SP1ABC"])", "invalid length 1, expected struct variant Request::SetLotw with 2 elements"},
        {R"(["clear_lotw"])", "invalid length 0, expected struct variant Request::ClearLotw with 1 element"},
        {R"(["set_tqsl"])", "invalid length 0, expected struct variant Request::SetTqsl with 1 element"},
        {R"(["lotw_send"])", "invalid length 0, expected struct variant Request::LotwSend with 2 elements"},
        {R"({"command":"clear_lotw","user":"SP1ABC","x":1})", "unknown field `x`, expected `user`"},
    };
    for (const auto& [text, message] : readers) {
        const std::string got = failure(text);
        // Compares the beginning alone, so the message may go on after the expected text.
        EXPECT_TRUE(got.starts_with(message)) << text << " → " << got;
    }

    // The two reading commands never signal; the others always, failed or not.
    changes_ = 0;
    (void)run(R"({"command":"lotw_accounts"})");
    (void)run(R"({"command":"lotw_sending","selection":null})");
    EXPECT_EQ(changes_.load(), 0);
    EXPECT_EQ(failure(R"({"command":"set_lotw","user":"a.b","password":"x"})"),
              "Enter the LoTW login — usually your callsign.");
    EXPECT_EQ(changes_.load(), 1);
    EXPECT_EQ(failure(R"({"command":"lotw_receive"})"), "Add a LoTW account first in Settings → Confirmations → LoTW.");
    EXPECT_EQ(changes_.load(), 2);
    EXPECT_TRUE(run(R"({"command":"set_tqsl","path":""})").find("counts"));
    EXPECT_EQ(changes_.load(), 3);
    EXPECT_EQ(failure(R"({"command":"lotw_sending","selection":{"ids":[]}})"), "no contacts selected");

    // A deleted keyring entry names the account.
    (void)run(set_lotw());
    (void)run(R"({"command":"clear_lotw","user":"sp1abc"})");  // another letter case: nothing
    {
        store::Store s = desk_->open();
        // Still one entry shows that the clear in lower case removed nothing, and it guards the
        // at(0) below.
        ASSERT_EQ(lotw::secrets(s).size(), 1u);
        secure_->remove(lotw::secrets(s).at(0));
    }
    EXPECT_NE(failure(R"({"command":"lotw_receive"})").find("LoTW (SP1ABC)"), std::string::npos);
    (void)run(R"({"command":"clear_lotw","user":"SP1ABC"})");
    // The account can be cleared even though its secure entry is already gone.
    EXPECT_EQ(json::to_text(run(R"({"command":"lotw_accounts"})")), "[]");

    // A listener's logbook: lotw_send is refused before anything runs.
    (void)run(tqsl_request());
    (void)log("DL1AA", "2024-05-01T12:00:00Z");
    // Set after the contact is logged, so the refusal comes with a contact waiting and TQSL
    // configured.
    desk_->open().write_setting("listener", "yes");
    changes_ = 0;
    EXPECT_TRUE(failure(R"({"command":"lotw_send","locations":{"SP1ABC":"Home"}})")
                    .starts_with("Not in a listener's logbook: LoTW"));
    EXPECT_EQ(changes_.load(), 1);
    EXPECT_TRUE(stand_in_->runs().empty());
    (void)run(R"({"command":"lotw_sending"})");  // the reading command is not refused
}

TEST_F(LotwCommands, SendingFromTheCacheMatchesTheStore) {
    (void)run(tqsl_request());
    // Six contacts over three station callsigns, two each: i = 4 gives DL4AA under SP1ABC.
    for (int i = 0; i < 6; ++i) (void)log("DL" + std::to_string(i) + "AA", "2024-05-01T12:00:00Z", "SP" + std::to_string(i % 3) + "ABC");
    // Loads the cache before the late contacts arrive, and keeps the answer to compare with at the
    // end.
    const std::string first = json::to_text(run(R"({"command":"lotw_sending"})"));
    // Contacts added after the first load, with ids below every other: the
    // cache's load order is no longer id order.
    const base::Uuid low = base::Uuid::parse("00000000-0000-4000-8000-000000000001");
    const base::Uuid lower = base::Uuid::parse("00000000-0000-4000-8000-000000000000");
    (void)log("DL9ZZ", "2024-05-02T12:00:00Z", "SP0ABC", low);
    (void)log("DL8ZZ", "2024-05-02T12:00:00Z", "SP7ABC", lower);
    const json::Value cached = run(R"({"command":"lotw_sending"})");
    store::Store s = desk_->open();
    const json::Value direct = json::to_value(lotw::sending_among(s, lotw::store_views(s), std::nullopt));
    // Compared as text, so a difference in order fails as well as one in content.
    EXPECT_EQ(json::to_text(cached), json::to_text(direct));
    // Without this, two answers that both missed the new contacts would pass.
    EXPECT_NE(json::to_text(cached), first);
}

}  // namespace
}  // namespace kelvorn::desktop::test

namespace kelvorn::desktop::test {
namespace {

// The erase must delete every LoTW entry; a map it cannot read names none, so
// the erase stops before anything is gone.
TEST_F(LotwCommands, AnUnreadableAccountMapStopsTheErase) {
    (void)run(set_lotw());
    {
        store::Store s = desk_->open();
        // Valid JSON, but the account's object has nothing except since, so the entry to delete
        // cannot be learned from it.
        store::detail::set_meta_text(s.connection(), lotw::ACCOUNTS_KEY, R"({"SP1ABC":{"since":""}})");
    }
    const std::size_t entries = secure_->size();
    EXPECT_THROW(desk_->erase(), Error);
    EXPECT_TRUE(fs::exists(folder() / "kelvorn.sqlite3"));
    // The count is unchanged, so the entries that do not belong to LoTW were not touched either.
    EXPECT_EQ(secure_->size(), entries);
}

}  // namespace
}  // namespace kelvorn::desktop::test
