/*
 * Drives the QRZ commands as JSON text and checks their answers, refusal texts, change signals and
 * the stored review counts. The fixture starts a local server backed by fake_, routes HTTP to it
 * through a seam, and builds the desk on top with its wall clock set to SLOTS_NOW. Tests write
 * contacts straight into the store, run commands on them, then compare the JSON answer with what
 * the fake received and what the secure store holds. The review test works mainly below the
 * commands, on kept answers and raw meta text, and ends at the snapshot that adds them up.
 */
#include <gtest/gtest.h>

#include <atomic>

#include "base/time.hpp"
#include "desktop/services/reviews.hpp"
#include "i18n/i18n.hpp"
#include "json/json.hpp"
#include "json/writer.hpp"
#include "model/event.hpp"
#include "qrz/accounts.hpp"
#include "store/tables.hpp"
#include "support.hpp"
#include "../support/fake_qrz.hpp"
#include "../support/https_server.hpp"

namespace kelvorn::desktop::test {
namespace {

constexpr std::string_view KEY = "ABCD-1234-EF56-7890";
constexpr std::int64_t SLOTS_NOW = 1'715'328'000'000;  // 2024-05-10T08:00:00Z

// The QRZ commands through execute, with qrz::Web against the fake behind the
// loopback HTTPS server.
class QrzCommands : public DesktopTest {
protected:
    // A static suite hook hides the base one of the same name, so the base has to be called by
    // hand here.
    static void SetUpTestSuite() {
        DesktopTest::SetUpTestSuite();
        ca_ = new kelvorn::test::TestCa("qrz-commands");
    }
    static void TearDownTestSuite() {
        delete ca_;
        ca_ = nullptr;
    }
    // Order matters: routes are registered before the server starts, and the seam is in place
    // before the desk exists. English is switched on because the tests compare message texts word
    // for word.
    void SetUp() override {
        DesktopTest::SetUp();
        i18n::set_english(true);
        server_ = std::make_unique<kelvorn::test::HttpsServer>(*ca_);
        fake_.route(server_->server());
        server_->start();
        http::set_seam(server_->seam(*ca_));
        (void)init();
        desk_ = Desktop::with_seams(folder(), secure_, Seams{built_handlers(), clock_.clock(), wall_});
        desk_->set_change_handler([this] { ++changes_; });
    }
    // The desk goes first, while its server and seam are still there. Its change handler captures
    // this and writes changes_, a member declared after desk_ and so destroyed before it; the
    // explicit reset keeps that handler from outliving the counter. The seam and the language are
    // then put back for later tests.
    void TearDown() override {
        desk_.reset();
        http::set_seam(std::nullopt);
        server_->shutdown();
        server_.reset();
        i18n::set_english(false);
        DesktopTest::TearDown();
    }
    json::Value run(std::string_view text) { return desk_->execute(request(text)); }
    // Gives the message of a refused command, or an empty string when the command answers.
    // Comparing with an expected text therefore also fails on an unexpected success, while a check
    // that some text is absent passes on one.
    std::string failure(std::string_view text) {
        try {
            (void)run(text);
        } catch (const Error& e) {
            return e.message();
        }
        return "";
    }
    base::Uuid log(std::string call, std::string start) {
        model::Qso q;
        q.station_callsign = "SP1ABC";
        q.call = std::move(call);
        q.operator_ = "SP1ABC";
        q.start_utc = std::move(start);
        q.band = "20m";
        q.mode = "FT8";
        const base::Uuid id = base::Uuid::v4();
        desk_->open().create_event(id, model::Change::put(q), {});
        return id;
    }
    // Builds a JSON array of strings. The length test tells the first element from the rest: only
    // the bracket is there at first, so no comma is written, and two ids x and y give ["x","y"].
    static std::string ids(std::initializer_list<base::Uuid> list) {
        std::string out = "[";
        for (const base::Uuid& id : list) out += (out.size() > 1 ? ",\"" : "\"") + id.to_string() + "\"";
        return out + "]";
    }

    // Made once for the suite and shared by its tests; the two suite hooks own the raw pointer.
    inline static kelvorn::test::TestCa* ca_ = nullptr;
    std::unique_ptr<kelvorn::test::HttpsServer> server_;
    kelvorn::test::FakeQrz fake_;
    std::shared_ptr<base::ManualClock> wall_ = std::make_shared<base::ManualClock>(SLOTS_NOW);
    std::shared_ptr<Desktop> desk_;
    std::atomic<int> changes_{0};
};

TEST_F(QrzCommands, EndToEnd) {
    // The secure store already holds entries from init, so the key is counted as a difference, not
    // as a total.
    const std::size_t identity_entries = secure_->size();
    const json::Value snap = run(R"({"command":"set_qrz","call":"sp1abc","key":"ABCD-1234-EF56-7890"})");
    EXPECT_TRUE(snap.find("counts"));
    EXPECT_EQ(json::to_text(run(R"({"command":"qrz_accounts"})")), R"(["SP1ABC"])");
    EXPECT_EQ(secure_->size(), identity_entries + 1);

    const base::Uuid a = log("DL1AA", "2024-05-01T12:00:00Z");
    const base::Uuid b = log("DL2BB", "2024-05-01T13:00:00Z");
    const base::Uuid c = log("DL3CC", "2024-05-02T13:00:00Z");
    // Matches contact a in call, date, time, band and mode. The other two have no counterpart in
    // the fake, which is why they come back as missing below.
    fake_.add({0, "SP1ABC", "DL1AA", "20240501", "120000", "20m", "FT8", "", true});
    EXPECT_EQ(json::to_text(run(R"({"command":"qrz_waiting"})")), R"({"waiting":3})");
    EXPECT_EQ(json::to_text(run(R"({"command":"qrz_waiting","selection":null})")), R"({"waiting":3})");

    const json::Value outcomes = run(R"({"command":"qrz_confirm","upload":false,"ids":)" + ids({a, b, c}) + "}");
    // Keyed by id so that the status checks don't depend on the order of the outcomes.
    std::map<std::string, std::string> by_id;
    for (const json::Value& o : outcomes.as_array()) {
        EXPECT_TRUE(o.find("error")->is_null());
        by_id[o.find("id")->as_string()] = o.find("status")->as_string();
    }
    EXPECT_EQ(by_id[a.to_string()], "confirmed");
    EXPECT_EQ(by_id[b.to_string()], "missing");
    EXPECT_EQ(by_id[c.to_string()], "missing");
    // The first eight characters are enough to pin call as the leading field of an outcome.
    EXPECT_EQ(json::to_text(outcomes.as_array()[0]).substr(0, 8), R"({"call":)");

    const json::Value sent = run(R"({"command":"qrz_send_missing","ids":)" + ids({b, c}) + "}");
    EXPECT_EQ(sent.as_array().size(), 2u);
    EXPECT_EQ(fake_.inserted().size(), 2u);
    // Three were waiting: a left the count by being confirmed, b and c by being sent.
    EXPECT_EQ(json::to_text(run(R"({"command":"qrz_waiting"})")), R"({"waiting":0})");
    // An empty list is a valid request here and gives an empty answer, whereas qrz_confirm refuses
    // one.
    EXPECT_EQ(json::to_text(run(R"({"command":"qrz_send_missing","ids":[]})")), "[]");

    // The erase takes the key's entry too.
    desk_->erase();
    EXPECT_EQ(secure_->size(), 0u);
}

TEST_F(QrzCommands, RefusalsReadersAndSignals) {
    EXPECT_EQ(failure(R"({"command":"set_qrz","call":"SP1ABC","key":"WRONG"})").substr(0, 29), "QRZ did not recognise the key");
    // The refused set_qrz still signals one change; the two reading commands that follow must add
    // none.
    EXPECT_EQ(changes_.load(), 1);
    (void)run(R"({"command":"qrz_accounts"})");
    (void)run(R"({"command":"qrz_waiting"})");
    EXPECT_EQ(changes_.load(), 1);
    (void)run(R"({"command":"set_qrz","call":"SP1ABC","key":"ABCD-1234-EF56-7890"})");
    (void)run(R"({"command":"clear_qrz","call":"sp1abc"})");
    EXPECT_EQ(json::to_text(run(R"({"command":"qrz_accounts"})")), R"(["SP1ABC"])");
    EXPECT_EQ(failure(R"({"command":"qrz_confirm","upload":false,"ids":[]})"), "Choose 1 to 250 QSOs.");

    const std::pair<std::string, std::string> readers[] = {
        {R"({"command":"set_qrz","call":"SP1ABC"})", "missing field `key`"},
        {R"({"command":"clear_qrz","call":5})", "invalid type: integer `5`, expected a string"},
        {R"(["clear_qrz"])", "invalid length 0, expected struct variant Request::ClearQrz with 1 element"},
        {R"({"command":"qrz_confirm","ids":[],"upload":true,"x":1})", "unknown field `x`, expected `ids` or `upload`"},
        {R"({"command":"qrz_send_missing"})", "missing field `ids`"},
        {R"({"command":"qrz_waiting","other":1})", "unknown field `other`, expected `selection`"},
    };
    for (const auto& [text, message] : readers) EXPECT_EQ(refusal(text), message) << text;

    // A listener's logbook refuses uploads before anything reaches QRZ.
    desk_->open().write_setting("listener", "yes");
    // Taken just before the refusals, because the earlier set_qrz calls have already reached the
    // fake.
    const std::size_t before = fake_.seen().size();
    const base::Uuid a = log("DL1AA", "2024-05-01T12:00:00Z");
    EXPECT_EQ(failure(R"({"command":"qrz_send_missing","ids":)" + ids({a}) + "}").substr(0, 30),
              "Not in a listener's logbook: L");
    EXPECT_EQ(failure(R"({"command":"qrz_confirm","upload":true,"ids":)" + ids({a}) + "}").substr(0, 30),
              "Not in a listener's logbook: L");
    EXPECT_EQ(fake_.seen().size(), before);

    // The comparison's commands and the reviews answer now.
    const std::pair<std::string, std::string> built[] = {
        {"qrz_import_missing", R"({"command":"qrz_import_missing"})"},
        {"qrz_trash_spares", R"({"command":"qrz_trash_spares","groups":[]})"},
        {"reviews", R"({"command":"reviews"})"},
        {"review", R"({"command":"review","service":"qrz"})"},
    };
    // These commands may still fail for reasons of their own; only the placeholder message is
    // ruled out.
    for (const auto& [name, text] : built) EXPECT_EQ(failure(text).find("not built yet"), std::string::npos) << name;
}

TEST_F(QrzCommands, ReviewCountsAndTheSnapshotSum) {
    store::Store s = desk_->open();
    const json::Value qrz_answer = json::parse(R"({"not_in_log_count":3,"near":[1,2],"close":[{}]})");
    keep_review(s, *wall_, "qrz", qrz_answer);
    keep_review(s, *wall_, "lotw", qrz_answer);
    auto kept = kept_review(s, "qrz");
    ASSERT_TRUE(kept);
    // For qrz the count is the number in not_in_log_count plus the lengths of near and close: 3 +
    // 2 + 1 = 6. The same answer kept under lotw counts 0, since none of these fields counts
    // there.
    EXPECT_EQ(kept->count, 6u);
    // The clock runs in milliseconds and the review keeps whole seconds.
    EXPECT_EQ(kept->at, SLOTS_NOW / 1000);
    EXPECT_EQ(json::to_text(kept->answer), json::to_text(qrz_answer));
    EXPECT_EQ(kept_review(s, "lotw")->count, 0u);
    EXPECT_FALSE(kept_review(s, "dcl"));
    keep_review(s, *wall_, "eqsl", json::parse(R"({"unpaired":[1],"loose":[1],"rejected":[1,2],"ambiguous":"x"})"));
    // One unpaired, one loose and two rejected make 4; ambiguous is a string, not an array, and
    // adds nothing.
    EXPECT_EQ(kept_review(s, "eqsl")->count, 4u);

    store::detail::set_meta_text(s.connection(), "review:lotw", R"({"at":-5,"answer":{"unpaired":[1]}})");
    EXPECT_EQ(kept_review(s, "lotw")->at, -5);
    // A fractional time reads as 0 and an absent answer as null, so a damaged entry still loads.
    // The negative whole number above is kept as it is.
    store::detail::set_meta_text(s.connection(), "review:lotw", R"({"at":1.5})");
    EXPECT_EQ(kept_review(s, "lotw")->at, 0);
    EXPECT_TRUE(kept_review(s, "lotw")->answer.is_null());

    // 6 from qrz, 4 from eqsl and 0 from lotw, whose entry has no answer left.
    EXPECT_EQ(review_total(s), 10u);
    store::detail::set_meta_text(s.connection(), "review:eqsl", "not json");
    // Text that doesn't parse drops out of the sum without an error, leaving the 6 of qrz.
    EXPECT_EQ(review_total(s), 6u);
    const json::Value snap = desk_->snapshot();
    EXPECT_EQ(snap.find("counts")->find("review")->as_u64(), 6u);
}

}  // namespace
}  // namespace kelvorn::desktop::test
