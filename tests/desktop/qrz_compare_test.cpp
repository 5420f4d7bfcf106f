/*
 * Runs the QRZ comparison through Desktop commands against a fake QRZ logbook behind a local HTTPS
 * server. qrz_compare fetches the remote records, pairs them with the local contacts, marks those
 * it found, stores a report in the meta table and holds the absent and close records in memory.
 * qrz_import_missing takes from the held records and qrz_trash_spares removes local duplicates;
 * both bring the stored report up to date. Held records do not outlive the Desktop, the report
 * does. The tests also follow imports that fail, comparisons that fail, and a comparison that
 * finishes during an import.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "base/time.hpp"
#include "desktop/services/reviews.hpp"
#include "i18n/i18n.hpp"
#include "json/json.hpp"
#include "model/event.hpp"
#include "store/tables.hpp"
#include "support.hpp"
#include "../support/collection.hpp"
#include "../support/fake_qrz.hpp"
#include "../support/https_server.hpp"
#include "../support/qrz_compare_log.hpp"

namespace kelvorn::desktop::test {
namespace {

constexpr std::int64_t COMPARE_NOW = 1'715'328'000'000;  // 2024-05-10T08:00:00Z
using Record = kelvorn::test::FakeQrzLog::Record;

// A local contact in which only call and start differ between tests. Station, band and mode equal
// those of record(), so the two pair up when call and time agree.
model::Qso contact(std::string call, std::string start) {
    model::Qso q;
    q.station_callsign = "SP1ABC";
    q.call = std::move(call);
    q.operator_ = "SP1ABC";
    q.start_utc = std::move(start);
    q.band = "20m";
    q.mode = "FT8";
    return q;
}
// The QRZ side of contact(): record("SP9AA", "20240401", "120000") is the twin of contact("SP9AA",
// "2024-04-01T12:00:00Z").
Record record(const std::string& call, const std::string& date, const std::string& time, bool confirmed = false) {
    return Record{0, "SP1ABC", call, date, time, "20m", "FT8", "", confirmed};
}

// The comparison commands through execute, with qrz::Web against the fake
// behind the loopback HTTPS server and the key in the in-memory keyring.
class QrzComparison : public DesktopTest {
protected:
    // The certificate authority is made once for the suite and shared; the server that uses it is
    // new for each test.
    static void SetUpTestSuite() {
        DesktopTest::SetUpTestSuite();
        ca_ = new kelvorn::test::TestCa("qrz-comparison");
    }
    static void TearDownTestSuite() {
        delete ca_;
        ca_ = nullptr;
    }
    // The server runs and the HTTP seam points to it before a Desktop exists, so no command can
    // reach the real service. English is set because the tests compare messages in that language.
    void SetUp() override {
        DesktopTest::SetUp();
        i18n::set_english(true);
        server_ = std::make_unique<kelvorn::test::HttpsServer>(*ca_);
        fake_.route(server_->server());
        server_->start();
        http::set_seam(server_->seam(*ca_));
        (void)init();
        reopen();
        (void)run(R"({"command":"set_qrz","call":"SP1ABC","key":"ABCD-1234-EF56-7890"})");
    }
    // The Desktop goes first, since its handlers point into this fixture and its requests into the
    // server. The seam and the language are process-wide and are put back for the tests that
    // follow.
    void TearDown() override {
        desk_.reset();
        http::set_seam(std::nullopt);
        server_->shutdown();
        server_.reset();
        i18n::set_english(false);
        DesktopTest::TearDown();
    }
    // Replaces the Desktop by a new one on the same folder and keyring. What was stored stays;
    // what was only held in memory is gone.
    void reopen() {
        desk_.reset();
        Seams seams{built_handlers(), clock_.clock(), wall_};
        // Looks up after_import_ when it is called, so a test can set the hook after the Desktop
        // has been built.
        seams.after_import = [this] {
            if (after_import_) after_import_();
        };
        desk_ = Desktop::with_seams(folder(), secure_, std::move(seams));
        desk_->set_change_handler([this] { ++changes_; });
    }
    json::Value run(std::string_view text) { return desk_->execute(request(text)); }
    // Returns the message of the Error, or an empty text when the command succeeds. A test that
    // expects a failure of unknown wording compares with "".
    std::string failure(std::string_view text) {
        try {
            (void)run(text);
        } catch (const Error& e) {
            return e.message();
        }
        return "";
    }
    // Writes straight to the store and not through a logging command. The ids come back in the
    // order of the list.
    std::vector<base::Uuid> log(std::vector<model::Qso> list) {
        return desk_->open().create_contacts_with(std::move(list), store::Progress{});
    }
    // The stored row itself, so two readings can be compared as text to show that nothing was
    // rewritten.
    std::string stored_report() {
        return collection_support::rows_of(desk_->open().connection(), "SELECT json FROM meta WHERE id = 'review:qrz'");
    }
    // A deleted contact still has a view but no qso, so counting the views alone would include the
    // trash.
    std::int64_t live_contacts() {
        std::int64_t n = 0;
        for (const model::QsoView& v : desk_->open().views()) n += v.qso() != nullptr;
        return n;
    }
    static std::uint64_t count(const json::Value& v, std::string_view key) { return v.find(key)->as_u64(); }
    static std::size_t length(const json::Value& v, std::string_view key) { return v.find(key)->as_array().size(); }

    inline static kelvorn::test::TestCa* ca_ = nullptr;
    std::unique_ptr<kelvorn::test::HttpsServer> server_;
    kelvorn::test::FakeQrz fake_;
    // The wall clock gives the times that are stored, such as the report's at; clock_ is a
    // separate clock.
    std::shared_ptr<base::ManualClock> wall_ = std::make_shared<base::ManualClock>(COMPARE_NOW);
    std::shared_ptr<Desktop> desk_;
    std::function<void()> after_import_;
    // Atomic because one test runs a command from a second thread.
    std::atomic<int> changes_{0};
};

// One long pass through the feature in the order a user would take: compare, read the report,
// import the absent records, import close ones by kind, trash the spares and reopen. Later steps
// depend on the numbers of the earlier ones.
TEST_F(QrzComparison, CompareReviewImportTrashAndReopen) {
    // A QRZ logbook of 2,000 records against its local counterpart.
    std::vector<model::Qso> local;
    std::size_t twins = 0, absent = 0, only_here = 0;
    // Runs until QRZ holds 2000 records, not for 2000 rounds: an entry that exists only locally
    // adds no record. The counters keep the expected result by kind, and portable calls count as
    // matches too.
    for (std::uint64_t i = 0; fake_.records().size() < 2000; ++i) {
        kelvorn::test::QrzEntry e = kelvorn::test::qrz_entry(i);
        if (e.here) local.push_back(*e.here);
        if (e.there) fake_.add(*e.there);
        twins += e.kind == kelvorn::test::QrzKind::twin || e.kind == kelvorn::test::QrzKind::portable;
        absent += e.kind == kelvorn::test::QrzKind::only_there;
        only_here += e.kind == kelvorn::test::QrzKind::only_here;
    }
    log(local);
    // Close records beside a held contact, one of each kind, and a local duplicate.
    const std::vector<base::Uuid> held = log({contact("SP9AA", "2024-04-01T12:00:00Z")});
    fake_.add(record("SP9AA", "20240401", "120000"));
    fake_.add(record("SP9AA", "20240401", "120300"));
    fake_.add(record("EA8/SP9AA", "20240401", "121000"));
    fake_.add(record("SP9AA", "20240401", "124000"));
    // The clock moves between the two equal contacts, so they have different creation times and it
    // is clear which copy was logged first.
    wall_->advance(1000);
    const std::vector<base::Uuid> first_copy = log({contact("SP8BB", "2024-04-02T12:00:00Z")});
    wall_->advance(1000);
    const std::vector<base::Uuid> second_copy = log({contact("SP8BB", "2024-04-02T12:00:00Z")});
    fake_.add(record("SP8BB", "20240402", "120000"));

    const std::size_t fetches_before = fake_.count("FETCH");
    const json::Value compared = run(R"({"command":"qrz_compare"})");
    // 2000 generated records, four around SP9AA and one for SP8BB make 2005.
    EXPECT_EQ(count(compared, "remote"), 2005u);
    EXPECT_EQ(count(compared, "expected"), 2005u);
    // The one added to the twins is SP9AA. The SP8BB record fits two local copies, so it is
    // ambiguous and not matched.
    EXPECT_EQ(count(compared, "matched"), twins + 1);
    EXPECT_EQ(count(compared, "not_in_log_count"), absent);
    EXPECT_EQ(length(compared, "not_in_qrz"), only_here);
    EXPECT_EQ(count(compared, "close_count"), 3u);
    EXPECT_EQ(count(compared, "ambiguous"), 2u);
    EXPECT_EQ(compared.as_object().size(), 21u);
    EXPECT_EQ(fake_.count("FETCH") - fetches_before, 9u);  // 8 full pages and the empty answer after them

    // The kept report answers the comparison, and the snapshot counts it.
    const json::Value reviewed = run(R"({"command":"review","service":"qrz"})");
    EXPECT_EQ(json::to_text(*reviewed.find("answer")), json::to_text(compared));
    // The time is kept in seconds, and the clock was moved twice by 1000 ms, hence 2 more than the
    // start.
    EXPECT_EQ(reviewed.find("at")->as_i64(), COMPARE_NOW / 1000 + 2);
    // The count covers what needs a decision. Absent records enter by their number and not by the
    // length of their list, and contacts missing from QRZ are not part of it.
    const std::uint64_t review_count = count(reviewed, "count");
    EXPECT_EQ(review_count, count(compared, "not_in_log_count") + length(compared, "near") + length(compared, "close") +
                                length(compared, "ambiguous_list") + length(compared, "same_day") +
                                length(compared, "missing_closest") + length(compared, "unreadable_list"));
    EXPECT_EQ(json::to_text(run(R"({"command":"reviews"})")),
              fmt::format(R"({{"qrz":{{"at":{},"count":{}}}}})", COMPARE_NOW / 1000 + 2, review_count));
    EXPECT_EQ(desk_->snapshot().find("counts")->find("review")->as_u64(), review_count);

    // The absent records under a work profile.
    base::Uuid preset;
    {
        store::Store s = desk_->open();
        operating::Operating o = s.operating();
        o.station_callsign = "SP1ABC";
        // The preset is the work profile whose id and name the imported contacts must carry.
        preset = s.write_equipment_preset(std::nullopt, "Field day", o, nullptr);
    }
    const std::int64_t before_import = live_contacts();
    const json::Value added =
        run(fmt::format(R"({{"command":"qrz_import_missing","activity":"{}"}})", preset.to_string()));
    EXPECT_EQ(count(added, "added"), absent);
    EXPECT_EQ(live_contacts(), before_import + static_cast<std::int64_t>(absent));
    std::size_t marked = 0;
    for (const model::QsoView& v : desk_->open().views()) {
        const model::Qso* q = v.qso();
        // Only imported contacts have an activity id, so it separates them from those logged
        // before.
        if (!q || !q->fields.contains("APP_KELVORN_ACTIVITY_ID")) continue;
        ++marked;
        EXPECT_EQ(q->fields.at("APP_KELVORN_ACTIVITY_ID"), preset.to_string());
        EXPECT_EQ(q->fields.at("APP_KELVORN_ACTIVITY_NAME"), "Field day");
        // The record's QRZ log id is not taken over into the local contact.
        EXPECT_FALSE(q->fields.contains("APP_QRZLOG_LOGID"));
        EXPECT_TRUE(q->fields.contains("DXCC")) << q->call;  // the country filled from the call
    }
    EXPECT_EQ(marked, absent);
    // The import has rewritten the stored report; no new comparison was run.
    const json::Value after_import = *run(R"({"command":"review","service":"qrz"})").find("answer");
    EXPECT_EQ(count(after_import, "not_in_log_count"), 0u);
    EXPECT_EQ(length(after_import, "not_in_log"), 0u);
    // What was imported is no longer held, so asking again adds nothing instead of making
    // duplicates.
    EXPECT_EQ(count(run(R"({"command":"qrz_import_missing"})"), "added"), 0u);

    // Close records by kind: letter case counts, the other kinds stay held.
    EXPECT_EQ(count(run(R"({"command":"qrz_import_missing","close_kinds":["NEAR"]})"), "added"), 0u);
    EXPECT_EQ(count(run(R"({"command":"qrz_import_missing","close_kinds":["near"]})"), "added"), 1u);
    std::vector<std::string> kinds;
    const json::Value after_near = run(R"({"command":"review","service":"qrz"})");
    // The near record has left the report, and the two kinds that were not asked for are still in
    // it.
    for (const json::Value& p : after_near.find("answer")->find("close")->as_array())
        kinds.push_back(p.find("kind")->as_string());
    EXPECT_EQ(kinds, (std::vector<std::string>{"bare", "same_day"}));
    EXPECT_EQ(count(run(R"({"command":"qrz_import_missing","close_kinds":["near"]})"), "added"), 0u);
    // The kinds are given in another order than in the report; both records are taken.
    EXPECT_EQ(count(run(R"({"command":"qrz_import_missing","close_kinds":["same_day","bare"]})"), "added"), 2u);

    // The spares of the duplicate: the first logged copy stays.
    std::string groups = "[";
    // Spares exist only where one QRZ record faces two or more local contacts. One group passes
    // here, so the ids are appended without a separator.
    for (const json::Value& d : compared.find("ambiguous_list")->as_array())
        if (count(d, "there") == 1 && count(d, "here") >= 2) groups += json::to_text(*d.find("ids"));
    groups += "]";
    // Two copies in the group, one kept, one trashed.
    EXPECT_EQ(json::to_text(run(R"({"command":"qrz_trash_spares","groups":)" + groups + "}")), R"({"trashed":1})");
    EXPECT_TRUE(desk_->open().view(first_copy[0]).qso());
    EXPECT_TRUE(desk_->open().view(second_copy[0]).deleted);
    EXPECT_EQ(length(*run(R"({"command":"review","service":"qrz"})").find("answer"), "ambiguous_list"), 0u);
    // The contact with the close records around it was never ambiguous and stays.
    EXPECT_TRUE(desk_->open().view(held[0]).qso());

    // A reopened logbook holds no comparison, although its report is stored.
    reopen();
    // The import needs the held records, which lived in the old Desktop. The stored report cannot
    // take their place.
    EXPECT_EQ(failure(R"({"command":"qrz_import_missing"})"), "Compare the log with QRZ first.");
    EXPECT_FALSE(run(R"({"command":"review","service":"qrz"})").is_null());
}

// The contacts that came from QRZ are known as sent from the event that
// creates them: none counts as waiting for an upload.
// The first comparison writes its confirmations and marks in steps: cut after
// the first, the record tells one of the three contacts.
TEST_F(QrzComparison, AComparisonCutInItsWritesLeavesItsRecord) {
    // The extra contact is written in the gap after the first step. It has no record in QRZ, so
    // the comparison still matches 3.
    CutAfterTheFirstStep cut(folder() / store::DATABASE_FILE,
                             [this] { (void)log({contact("SP9LOG", "2024-05-02T10:00:00Z")}); });
    // The Desktop is built again by hand, because batch_steps can only be given with the seams.
    desk_.reset();
    Seams seams{built_handlers(), clock_.clock(), wall_};
    seams.batch_steps = cut.steps();
    desk_ = Desktop::with_seams(folder(), secure_, std::move(seams));
    const std::vector<std::string> calls{"DL1AA", "DL2BB", "DL3CC"};
    std::vector<model::Qso> local;
    for (const std::string& call : calls) {
        local.push_back(contact(call, "2024-05-01T12:00:00Z"));
        // Confirmed on the QRZ side, so the comparison has confirmations to write beside its
        // marks.
        fake_.add(record(call, "20240501", "120000", true));
    }
    log(local);
    const json::Value compared = run(R"({"command":"qrz_compare"})");
    EXPECT_EQ(count(compared, "matched"), 3u);
    expect_recorded_at_the_cut(cut.recorded(), store::LongKind::comparison, "QRZ", 3);
    // A comparison that runs to its end removes its record, in the database and in the list of
    // running writes.
    EXPECT_TRUE(store::recorded_long_writes(desk_->open().connection()).empty());
    EXPECT_TRUE(desk_->running_writes().empty());
}

// An imported contact must not be offered for upload to the service it came from. The number of
// waiting contacts is therefore the same before and after the import.
TEST_F(QrzComparison, ImportedRecordsAreNotWaiting) {
    log({contact("DL1AA", "2024-05-01T12:00:00Z")});
    fake_.add(record("DL1AA", "20240501", "120000"));
    fake_.add(record("DL2BB", "20240502", "120000"));
    fake_.add(record("DL3CC", "20240503", "120000", true));
    (void)run(R"({"command":"qrz_compare"})");
    const std::uint64_t before = count(run(R"({"command":"qrz_waiting"})"), "waiting");
    EXPECT_EQ(before, 0u);  // the contact logged here is marked by the comparison, which found it in QRZ
    EXPECT_EQ(json::to_text(run(R"({"command":"qrz_import_missing"})")), R"({"added":2})");
    EXPECT_EQ(count(run(R"({"command":"qrz_waiting"})"), "waiting"), before);
    std::size_t imported = 0;
    for (const model::QsoView& v : desk_->open().views()) {
        const model::Qso* q = v.qso();
        // DL1AA was logged locally, so it is left out and the checks cover the two imported
        // contacts.
        if (!q || q->call == "DL1AA") continue;
        ++imported;
        EXPECT_EQ(q->fields.at("QRZCOM_QSO_UPLOAD_STATUS"), "Y") << q->call;
        // The day of the import on the wall clock, not the day of the contacts, which are from 2
        // and 3 May.
        EXPECT_EQ(q->fields.at("QRZCOM_QSO_UPLOAD_DATE"), "20240510") << q->call;
    }
    EXPECT_EQ(imported, 2u);
    // Nothing of them goes to QRZ again.
    EXPECT_EQ(fake_.count("INSERT"), 0u);
}

// An import takes the held records out before it writes, so a failure on the way has to put them
// back. Three failures are tried: an unknown profile, a refused batch, and a refused batch after a
// second comparison.
TEST_F(QrzComparison, AFailedImportKeepsItsRecords) {
    log({contact("DL1AA", "2024-05-01T12:00:00Z")});
    fake_.add(record("DL1AA", "20240501", "120000"));
    fake_.add(record("DL2BB", "20240502", "120000"));
    fake_.add(record("DL3CC", "20240503", "120000"));
    (void)run(R"({"command":"qrz_compare"})");
    // Kept as text, to show after each failure that the report was not rewritten.
    const std::string report = stored_report();

    // An unknown work profile takes nothing.
    EXPECT_EQ(failure(R"({"command":"qrz_import_missing","activity":"67e55044-10b1-426f-9247-bb680e5fe0c8"})"),
              "there is no such work profile");
    // The message follows the language at the time of the call. English is set again at once, for
    // the checks that follow.
    i18n::set_english(false);
    EXPECT_EQ(failure(R"({"command":"qrz_import_missing","activity":"67e55044-10b1-426f-9247-bb680e5fe0c8"})"),
              "nie ma takiego profilu pracy");
    i18n::set_english(true);
    EXPECT_EQ(stored_report(), report);

    // A batch the store refuses puts its records back.
    desk_->open().connection().execute(
        "CREATE TRIGGER no_new BEFORE INSERT ON events BEGIN SELECT RAISE(ABORT, 'no new events'); END");
    // The trigger aborts inserts into events, so the store refuses the batch. The message is
    // SQLite's, hence only the check that there is one.
    EXPECT_NE(failure(R"({"command":"qrz_import_missing"})"), "");
    EXPECT_EQ(stored_report(), report);
    // Only DL1AA, logged before; the refused batch left no part of itself behind.
    EXPECT_EQ(live_contacts(), 1);

    // A comparison before the retry replaces what was held.
    desk_->open().connection().execute("DROP TRIGGER no_new");
    fake_.add(record("DL4DD", "20240504", "120000"));
    const json::Value again = run(R"({"command":"qrz_compare"})");
    // DL2BB, DL3CC and the new DL4DD. The two records put back are replaced by the new comparison,
    // not added to it, or there would be five.
    EXPECT_EQ(count(again, "not_in_log_count"), 3u);
    desk_->open().connection().execute(
        "CREATE TRIGGER no_new BEFORE INSERT ON events BEGIN SELECT RAISE(ABORT, 'no new events'); END");
    EXPECT_NE(failure(R"({"command":"qrz_import_missing"})"), "");
    desk_->open().connection().execute("DROP TRIGGER no_new");
    // No comparison is run between the refused batch and this retry, so the three records must
    // have been put back.
    EXPECT_EQ(json::to_text(run(R"({"command":"qrz_import_missing"})")), R"({"added":3})");
    EXPECT_EQ(live_contacts(), 4);
    EXPECT_EQ(count(*run(R"({"command":"review","service":"qrz"})").find("answer"), "not_in_log_count"), 0u);
}

// A second comparison finishes while an import is still under way. The import must not overwrite
// the newer report or the newer held records with what it knew before.
TEST_F(QrzComparison, AComparisonStoredDuringAnImportKeepsItsReport) {
    fake_.add(record("DL2BB", "20240502", "120000"));
    (void)run(R"({"command":"qrz_compare"})");
    after_import_ = [this] {
        after_import_ = nullptr;
        fake_.add(record("DL5EE", "20240505", "120000"));
        // The join makes the second comparison complete before the hook returns, so it always
        // falls inside the import.
        std::thread other([this] { (void)run(R"({"command":"qrz_compare"})"); });
        other.join();
    };
    EXPECT_EQ(json::to_text(run(R"({"command":"qrz_import_missing"})")), R"({"added":1})");
    const json::Value kept = *run(R"({"command":"review","service":"qrz"})").find("answer");
    // The remaining one is DL5EE, which only the second comparison has seen. Had the import stored
    // its own report, this would be 0.
    EXPECT_EQ(count(kept, "not_in_log_count"), 1u);
    // The held records are those of the second comparison too, so DL5EE can be imported without
    // comparing again.
    EXPECT_EQ(json::to_text(run(R"({"command":"qrz_import_missing"})")), R"({"added":1})");
}

// The held records are replaced only when a comparison succeeds.
TEST_F(QrzComparison, AFailedComparisonLeavesTheHeldRecords) {
    fake_.add(record("DL2BB", "20240502", "120000"));
    (void)run(R"({"command":"qrz_compare"})");
    // Only FETCH is answered with the failure; for other actions nullopt leaves the answer to the
    // fake.
    fake_.answer_with = [](const kelvorn::test::FakeQrzLog::Seen& seen) -> std::optional<std::string> {
        if (seen.action() == "FETCH") return "RESULT=FAIL&REASON=maintenance&COUNT=1";
        return std::nullopt;
    };
    // The text after the colon is the REASON field of the answer.
    EXPECT_EQ(failure(R"({"command":"qrz_compare"})"), "QRZ: maintenance");
    fake_.answer_with = nullptr;
    // DL2BB is still held from the first comparison.
    EXPECT_EQ(json::to_text(run(R"({"command":"qrz_import_missing"})")), R"({"added":1})");
}

// Covers how the review commands read their arguments, how a report's count is made up and which
// commands signal a change.
TEST_F(QrzComparison, ReviewReadersAndSignals) {
    // reviews ignores a field it does not know, while review refuses one in the table below.
    // Without any report the answer is an empty object.
    EXPECT_EQ(json::to_text(run(R"({"command":"reviews","extra":1})")), "{}");
    EXPECT_TRUE(run(R"({"command":"review","service":"qrz"})").is_null());
    const std::pair<std::string, std::string> readers[] = {
        {R"({"command":"review","service":"qrz","x":1})", "unknown field `x`, expected `service`"},
        {R"({"command":"review"})", "missing field `service`"},
        {R"({"command":"review","service":5})", "invalid type: integer `5`, expected a string"},
        {R"(["review"])", "invalid length 0, expected struct variant Request::Review with 1 element"},
        {R"({"command":"qrz_trash_spares"})", "missing field `groups`"},
        {R"({"command":"qrz_import_missing","close_kinds":"near"})",
         "invalid type: string \"near\", expected a sequence"},
    };
    for (const auto& [text, message] : readers) EXPECT_EQ(refusal(text), message) << text;

    store::Store s = desk_->open();
    // The count adds numbers and list lengths: 3 absent, 2 near and 1 close make 6. The flag more
    // adds nothing.
    keep_review(s, *wall_, "qrz", json::parse(R"({"not_in_log_count":3,"near":[1,2],"close":[{}],"more":true})"));
    // One unpaired, no loose, one unreadable and one ambiguous make 3.
    keep_review(s, *wall_, "lotw", json::parse(R"({"unpaired":[1],"loose":[],"unreadable":[1],"ambiguous":[1]})"));
    keep_review(s, *wall_, "eqsl", json::parse(R"({"unpaired":[1],"rejected":{}})"));
    // The readers below must leave this number alone.
    const int changes = changes_.load();
    // The array form of a request gives the same answer as the object form. The keys of the report
    // come back in byte order.
    EXPECT_EQ(json::to_text(run(R"(["review","qrz"])")),
              fmt::format(R"({{"answer":{{"close":[{{}}],"more":true,"near":[1,2],"not_in_log_count":3}},"at":{},"count":6}})",
                          COMPARE_NOW / 1000));
    EXPECT_EQ(json::to_text(run(R"({"command":"reviews"})")),
              fmt::format(R"({{"eqsl":{{"at":{0},"count":1}},"lotw":{{"at":{0},"count":3}},"qrz":{{"at":{0},"count":6}}}})",
                          COMPARE_NOW / 1000));
    // A service without a report answers null and not an error.
    EXPECT_TRUE(run(R"({"command":"review","service":"dcl"})").is_null());
    EXPECT_EQ(changes_.load(), changes);
    (void)failure(R"({"command":"qrz_import_missing"})");
    // The import was refused for want of a comparison and still signals once, because the signal
    // belongs to the command and not to its success.
    EXPECT_EQ(changes_.load(), changes + 1);

    // Trash with nothing to trash still stores the report again, at a new time.
    wall_->advance(5000);
    EXPECT_EQ(json::to_text(run(R"({"command":"qrz_trash_spares","groups":[]})")), R"({"trashed":0})");
    // The time is 5 seconds later although nothing was trashed, which shows that the report was
    // written again.
    EXPECT_EQ(kept_review(s, "qrz")->at, COMPARE_NOW / 1000 + 5);
}

}  // namespace
}  // namespace kelvorn::desktop::test
