/*
 * Compares a local contact log with a fake QRZ logbook and checks both the reported result and
 * what is left in the database. A typical test registers an account, logs contacts, puts records
 * at the fake, runs the comparison and then reads the receipts, the contact fields and the count
 * of confirmation events. The base fixture supplies the store and the clock, while this one adds
 * the fake service, whose answers a test can replace or hook. Expected results are mostly built as
 * a whole Comparison, so a counter that should have stayed at zero shows up too. The last two
 * tests write from a second connection during the comparison to check how its steps share the
 * database lock.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <tuple>

#include <fmt/core.h>

#include "base/error.hpp"
#include "json/json.hpp"
#include "qrz/api.hpp"
#include "qrz/compare.hpp"
#include "qrz/qrz.hpp"
#include "sqlite/sqlite.hpp"
#include "support.hpp"
#include "../support/qrz_compare_log.hpp"

namespace kelvorn::qrz {

// Failures show the whole comparison as its JSON.
void PrintTo(const Comparison& c, std::ostream* os) { *os << json::to_text(json::to_value(c)); }

namespace {

using test::KEY;
// The key of the second account. Tests with two accounts look at the KEY of each request and send
// those with this one to a second fake logbook.
constexpr std::string_view KEY2 = "EFGH-5678-AB12-3456";
// The fixed time the comparison runs at. Receipts carry it whole as checked_at, its day becomes
// the upload date 20240510, and the day after it, 2024-05-11, is the default end of the download
// window.
constexpr std::string_view AT = "2024-05-10T08:00:00Z";  // test::NOW

// The fake record of a contact as logged.
kelvorn::test::FakeQrzLog::Record record_of(const model::Qso& q, bool confirmed = false) {
    // The date and time lose their separators: a start of 2024-05-01T12:04:00Z becomes 20240501
    // and 120400. Operator, frequency, comment and extra fields are not carried over, which is why
    // stripped() clears them before a contact is compared with what came back.
    return {0, q.station_callsign, q.call, q.start_utc.substr(0, 4) + q.start_utc.substr(5, 2) + q.start_utc.substr(8, 2),
            q.start_utc.substr(11, 2) + q.start_utc.substr(14, 2) + q.start_utc.substr(17, 2), q.band, q.mode,
            q.submode, confirmed};
}

// The comparison on a real database, through qrz::Web, against the fake
// behind the loopback HTTPS server.
class Compare : public test::QrzStore {
protected:
    // Runs once for each suite that uses the fixture, the derived long one included, so the
    // certificate authority is made once and not for every test. The pointer is set back to null
    // at the end so that the next suite can start over.
    static void SetUpTestSuite() {
        projection::register_rebuild();
        ca_ = new kelvorn::test::TestCa("qrz-compare");
    }
    static void TearDownTestSuite() {
        delete ca_;
        ca_ = nullptr;
    }
    // The store comes up before the service, and TearDown takes them down in the opposite order.
    // One test below calls both by hand in a loop, so the pair has to work more than once on the
    // same object.
    void SetUp() override {
        QrzStore::SetUp();
        service_ = std::make_unique<test::FakeService>(*ca_);
    }
    void TearDown() override {
        service_.reset();
        QrzStore::TearDown();
    }
    kelvorn::test::FakeQrz& fake() { return service_->fake; }
    void held(const model::Qso& q, bool confirmed = false) { fake().add(record_of(q, confirmed)); }
    // Each call makes its own Web, so no transport state passes from one comparison to the next
    // within a test. The clock is the fixture's, which lets a test move the time while a request
    // is being answered.
    FullComparison compare(const store::BatchSteps& steps = {}) {
        Web web;
        return compare_full(s(), web, *clock_, steps);
    }
    // Entries [0, n) of the shared comparison log: the contacts here, the records at QRZ.
    void log_entries(std::uint64_t n) {
        // Contacts are stored 10,000 at a time. An entry may exist on one side only, so the last
        // index is tested as well as the batch size: without that, a final part batch would be
        // lost whenever the total is not a multiple of 10,000.
        std::vector<model::Qso> batch;
        for (std::uint64_t i = 0; i < n; ++i) {
            kelvorn::test::QrzEntry e = kelvorn::test::qrz_entry(i);
            if (e.here) batch.push_back(std::move(*e.here));
            if (e.there) fake().add(*e.there);
            if (batch.size() == 10'000 || i + 1 == n) {
                (void)log_all(std::move(batch));
                batch.clear();
            }
        }
    }
    // Counts the contacts whose field is exactly Y, passing over views that hold no contact. An
    // empty or different value does not count.
    std::size_t holding(const std::string& name) {
        std::size_t n = 0;
        for (const model::QsoView& v : s().views())
            if (v.qso() && v.qso()->fields.contains(name) && v.qso()->fields.at(name) == "Y") ++n;
        return n;
    }
    // Gives the message of the Error a comparison ends with, or an empty string when it succeeds,
    // so an expected message also proves that it failed. Exceptions of other types pass through
    // and fail the test.
    std::string failure() {
        try {
            (void)compare();
        } catch (const Error& e) {
            return e.message();
        }
        return "";
    }
    // What a comparison may write: the receipts row, every event, every confirmation.
    std::string written() {
        // Taken before and after a failing comparison and compared as text, so a changed receipt,
        // an extra event or an extra confirmation shows.
        return collection_support::rows_of(s().connection(), "SELECT json FROM meta WHERE id = 'qrz_logbook_receipts_v1'") +
               collection_support::dump_tables(s().connection(), {"events", "confirmations"});
    }
    std::vector<base::Uuid> log_all(std::vector<model::Qso> list) {
        return s().create_contacts_with(std::move(list), store::Progress{});
    }
    // Counts the downloads whose option text contains the given part, such as "CALL:" for a search
    // by call. The fake keeps its requests for its whole life, so the count covers every
    // comparison the test has run so far.
    std::size_t fetches(std::string_view part) {
        std::size_t n = 0;
        for (const auto& seen : fake().seen())
            if (seen.action() == "FETCH" && seen.option().find(part) != std::string::npos) ++n;
        return n;
    }
    // The result of one SP1ABC logbook in which nothing was matched or listed. remote counts the
    // records that could be read and expected is the count QRZ states; they are equal unless a
    // record is unreadable. Tests add just the members that should differ.
    static Comparison one_book(std::uint64_t remote) {
        Comparison c;
        c.books = {"SP1ABC"};
        c.remote = remote;
        c.expected = remote;
        return c;
    }
    static Absent absent_of(const model::Qso& q) { return Absent{q.station_callsign, q.call, q.start_utc, q.band, q.mode}; }
    // Clears what a fake record does not carry, so a logged contact and one rebuilt from a
    // download can be compared by station, call, time, band and mode.
    static model::Qso stripped(model::Qso q) {
        q.operator_.clear();
        q.frequency_hz.reset();
        q.comment.clear();
        q.fields.clear();
        return q;
    }

    // Owned by the suite and shared by its tests. The service built from it is reset in each
    // TearDown, so it is gone before the authority is deleted.
    inline static kelvorn::test::TestCa* ca_ = nullptr;
    std::unique_ptr<test::FakeService> service_;
};

TEST_F(Compare, AllMatchedWritesReceiptsConfirmationsAndSentMarks) {
    account("SP1ABC");
    const model::Qso a = test::contact("DL1AA", "2024-05-01T12:00:00Z");
    const model::Qso b = test::contact("DL2BB", "2024-05-01T13:00:00Z");
    const base::Uuid ia = log(a), ib = log(b);
    held(a, true);
    held(b, false);
    const FullComparison full = compare();

    Comparison want = one_book(2);
    want.matched = 2;
    want.confirmed = 1;
    want.newly_confirmed = 1;
    EXPECT_EQ(full.comparison, want);
    EXPECT_TRUE(full.absent.empty());
    EXPECT_TRUE(full.close.empty());
    // A matched contact gets a receipt whether QRZ confirms it or not. The fingerprint ties the
    // receipt to the contact as it is logged now, and the flag records what QRZ said.
    EXPECT_EQ(receipts(s()), (Receipts{{ia, Receipt{fingerprint(a), true, std::string(AT)}},
                                       {ib, Receipt{fingerprint(b), false, std::string(AT)}}}));
    EXPECT_EQ(field(ia, "APP_KELVORN_QRZ_QSL_RCVD"), "Y");
    EXPECT_EQ(field(ib, "APP_KELVORN_QRZ_QSL_RCVD"), "");
    EXPECT_EQ(field(ia, "QRZCOM_QSO_UPLOAD_STATUS"), "Y");
    // The upload date is the day of the comparison, not the day of the contact, which was
    // 2024-05-01.
    EXPECT_EQ(field(ib, "QRZCOM_QSO_UPLOAD_DATE"), "20240510");
    // One confirmation for the first contact and one sent mark for each of the two make three
    // events.
    EXPECT_EQ(confirm_events(), 3u);
    // Every download asked for the station's whole window, all statuses.
    for (const auto& seen : fake().seen()) {
        if (seen.action() == "FETCH") {
            EXPECT_EQ(seen.option(), "BETWEEN:2020-01-01+2030-01-01,MAX:250,AFTERLOGID:0,STATUS:ALL");
        }
    }
}

TEST_F(Compare, FourMinutesApartIsNearAndMarkedSent) {
    account("SP1ABC");
    const model::Qso a = test::contact("DL1AA", "2024-05-01T12:00:00Z");
    const model::Qso r = test::contact("DL1AA", "2024-05-01T12:04:00Z");
    const base::Uuid ia = log(a);
    held(r);
    const FullComparison full = compare();

    Comparison want = one_book(1);
    want.near_only = 1;
    // A record with the same call four minutes away is paired but is not an exact match. The
    // contact gets a sent mark, which is the single event below, but no receipt.
    want.near = {NearPair::of(ia, a, r, 4)};
    EXPECT_EQ(want.near[0].differs, std::vector<std::string>{"time"});
    EXPECT_EQ(full.comparison, want);
    EXPECT_TRUE(full.absent.empty());
    EXPECT_TRUE(full.close.empty());
    EXPECT_TRUE(receipts(s()).empty());
    EXPECT_EQ(field(ia, "QRZCOM_QSO_UPLOAD_STATUS"), "Y");
    EXPECT_EQ(confirm_events(), 1u);
}

TEST_F(Compare, ACloseRecordBesideAnExactTwin) {
    account("SP1ABC");
    const model::Qso a = test::contact("DL1AA", "2024-05-01T12:00:00Z");
    const model::Qso r = test::contact("DL1AA", "2024-05-01T12:04:00Z");
    const base::Uuid ia = log(a);
    held(a);
    held(r);
    const FullComparison full = compare();

    // The exact twin takes the match, so the record four minutes away is left without a contact.
    // It is reported as close and not as near or absent, and remote still counts both records.
    Comparison want = one_book(2);
    want.matched = 1;
    NearPair p = NearPair::of(ia, a, r, 4);
    // NearPair::of is given no kind, so the one expected in the close list is set here.
    p.kind = "near";
    want.close = {p};
    want.close_count = 1;
    EXPECT_EQ(full.comparison, want);
    ASSERT_EQ(full.close.size(), 1u);
    EXPECT_EQ(full.close[0].kind, "near");
    EXPECT_EQ(full.close[0].qso.start_utc, r.start_utc);
    EXPECT_TRUE(full.close[0].qso.fields.empty());  // the QRZ fields went
    EXPECT_EQ(receipts(s()).size(), 1u);
}

TEST_F(Compare, DuplicatesOnEitherSide) {
    account("SP1ABC");
    const model::Qso a = test::contact("DL1AA", "2024-05-01T12:00:00Z");
    const model::Qso b = test::contact("DL2BB", "2024-05-01T13:00:00Z");
    std::vector<base::Uuid> twice = {log(a), log(a)};
    std::sort(twice.begin(), twice.end());  // the log lists views by id
    const base::Uuid ib = log(b);
    held(a);
    held(b);
    held(b);
    const FullComparison full = compare();

    Comparison want = one_book(3);
    // The first contact is logged twice against one record and the second once against two, so
    // contacts (2 + 1) and records (1 + 2) both add up to 3. No pair can be told apart from its
    // double, so neither receipts nor events are written.
    want.ambiguous = 3;
    want.ambiguous_list = {Doubled{"DL1AA", "20m", a.start_utc, "FT8", 2, 1, twice},
                           Doubled{"DL2BB", "20m", b.start_utc, "FT8", 1, 2, {ib}}};
    EXPECT_EQ(full.comparison, want);
    EXPECT_TRUE(receipts(s()).empty());
    EXPECT_EQ(confirm_events(), 0u);
}

TEST_F(Compare, LooseSameDayAndTheNextDay) {
    account("SP1ABC");
    const model::Qso a = test::contact("DL1AA", "2024-05-01T12:00:00Z");
    // Three distances, three outcomes. The prefixed call 10 minutes away still counts as near and
    // earns a sent mark. The prefixed call 20 minutes away is listed as same day, without a mark.
    // The last record is 30 minutes away but past midnight, so its contact is missing at QRZ, with
    // that record named as the closest, and the record itself is absent from the log.
    const model::Qso ra = test::contact("EA8/DL1AA", "2024-05-01T12:10:00Z");
    const model::Qso b = test::contact("DL2BB", "2024-05-01T12:00:00Z");
    const model::Qso rb = test::contact("EA8/DL2BB", "2024-05-01T12:20:00Z");
    const model::Qso c = test::contact("DL3CC", "2024-05-01T23:50:00Z");
    const model::Qso rc = test::contact("DL3CC", "2024-05-02T00:20:00Z");
    const base::Uuid ia = log(a), ib = log(b), ic = log(c);
    held(ra);
    held(rb);
    held(rc);
    const FullComparison full = compare();

    Comparison want = one_book(3);
    want.near_only = 1;
    want.near = {NearPair::of(ia, a, ra, 10)};
    EXPECT_EQ(want.near[0].differs, (std::vector<std::string>{"call", "time"}));
    want.same_day_count = 1;
    want.same_day = {NearPair::of(ib, b, rb, 20)};
    // One pair fills three lists: the contact is not in QRZ, the record is not in the log, and
    // missing_closest links the two with their 30 minutes.
    want.not_in_qrz = {ic};
    want.missing_closest = {NearPair::of(ic, c, rc, 30)};
    want.not_in_log = {absent_of(rc)};
    want.not_in_log_count = 1;
    EXPECT_EQ(full.comparison, want);
    ASSERT_EQ(full.absent.size(), 1u);
    EXPECT_EQ(stripped(full.absent[0]), stripped(rc));
    EXPECT_EQ(fetches("CALL:"), 0u);  // the closest record was found already
    EXPECT_EQ(field(ia, "QRZCOM_QSO_UPLOAD_STATUS"), "Y");
    EXPECT_EQ(field(ib, "QRZCOM_QSO_UPLOAD_STATUS"), "");
}

TEST_F(Compare, ATrashedTwinKeepsTheRecordOutOfTheAbsentOnes) {
    account("SP1ABC");
    const model::Qso a = test::contact("DL1AA", "2024-05-01T12:00:00Z");
    // The contact is logged and then removed, so the record three minutes from it has no live
    // contact to pair with. It must not be reported as absent all the same, and the deleted
    // contact must not count as near: the result holds just the one remote record.
    remove(log(a));
    held(test::contact("DL1AA", "2024-05-01T12:03:00Z"));
    const FullComparison full = compare();
    EXPECT_EQ(full.comparison, one_book(1));
    EXPECT_TRUE(full.absent.empty());
}

TEST_F(Compare, UnreadableRecordsAreCountedAndListed) {
    account("SP1ABC");
    const model::Qso a = test::contact("DL1AA", "2024-05-01T12:00:00Z");
    log(a);
    held(a);
    // A record with an empty call cannot be turned into a contact. It is left out of remote, which
    // stays at 1, while expected keeps the count of 2 that QRZ states, so the gap between them is
    // explained by the unreadable list.
    auto without_call = record_of(test::contact("", "2024-05-01T13:00:00Z"));
    fake().add(without_call);
    const Comparison c = compare().comparison;
    EXPECT_EQ(c.unreadable, 1u);
    ASSERT_EQ(c.unreadable_list.size(), 1u);
    EXPECT_EQ(c.unreadable_list[0].call, "");
    EXPECT_FALSE(c.unreadable_list[0].reason.empty());
    EXPECT_EQ(c.remote, 1u);
    EXPECT_EQ(c.expected, 2u);
    EXPECT_EQ(c.matched, 1u);
}

TEST_F(Compare, AnEmptyDownloadOfACountedLogbookStoresNothingAndQuotesNoKey) {
    account("SP1ABC");
    log(test::contact("DL1AA", "2024-05-01T12:00:00Z"));
    // STATUS claims 12 contacts and each download returns none. The failed answer repeats the
    // account's key in two spellings, once as a field name in capitals without dashes and once as
    // a value in small letters with dashes, and both have to be masked.
    fake().answer_with = [](const kelvorn::test::FakeQrzLog::Seen& seen) -> std::optional<std::string> {
        if (seen.action() == "STATUS") return "RESULT=OK&COUNT=12";
        return "RESULT=FAIL&COUNT=0&ABCD1234EF567890=x&ECHO=abcd-1234-ef56-7890";
    };
    const std::string before = written();
    // The pairs follow the order of their original names. The masked name still comes first,
    // although "[" sorts after the capital letters, so the masking happens after the ordering.
    const std::string quoted = "[[klucz]=x, COUNT=0, ECHO=[klucz], RESULT=FAIL]";
    EXPECT_EQ(failure(), "QRZ says the SP1ABC logbook holds 12 contacts but returned none. Nothing was saved. "
                         "QRZ answered: " + quoted + " " + quoted);
    // The second run checks the other language. The sentence around the answer is translated,
    // while the quoted part, its mask included, stays the same.
    i18n::set_english(false);
    EXPECT_EQ(failure(), "QRZ podaje 12 łączności w dzienniku SP1ABC, ale nie oddał żadnej. Nic nie zostało "
                         "zapisane. Odpowiedzi QRZ: " + quoted + " " + quoted);
    EXPECT_EQ(written(), before);
    std::vector<std::string> options;
    for (const auto& seen : fake().seen())
        if (seen.action() == "FETCH") options.push_back(seen.option());
    // One comparison makes four downloads before it gives up: with the date window, without it,
    // and both again. The test has run two comparisons by now, so the list is expected twice over.
    const std::vector<std::string> once = {"BETWEEN:1900-01-01+2024-05-11,MAX:250,AFTERLOGID:0,STATUS:ALL",
                                           "MAX:250,AFTERLOGID:0",
                                           "BETWEEN:1900-01-01+2024-05-11,MAX:250,AFTERLOGID:0,STATUS:ALL",
                                           "MAX:250,AFTERLOGID:0"};
    std::vector<std::string> twice = once;
    twice.insert(twice.end(), once.begin(), once.end());
    EXPECT_EQ(options, twice);
}

TEST(QrzQuotedAnswer, NamesAndValuesMaskedCutAndCounted) {
    const std::string long_value(130, 'v');
    std::map<std::string, std::string> many;
    // Names with two digits keep the map in number order, so the 20 pairs that are kept run from
    // N00 to N19 and the other five become the ellipsis.
    for (int i = 0; i < 25; ++i) many[fmt::format("N{:02}", i)] = "x";
    struct Row {
        std::string name;
        std::map<std::string, std::string> answer;
        std::string quoted;
    };
    // Each row is an answer and the text it must be quoted as. Names and values are cut
    // separately, each at 120 characters, and a name that is the key is masked just as a value
    // would be.
    const std::vector<Row> rows = {
        {"ADIF is left out", {{"ADIF", "<eor>"}, {"RESULT", "OK"}}, "RESULT=OK"},
        {"a name that is the key", {{"ABCD1234EF567890", "1"}}, "[klucz]=1"},
        {"a value cut to 120 characters", {{"V", long_value}}, "V=" + std::string(120, 'v')},
        {"a name cut to 120 characters", {{std::string(125, 'N'), "1"}}, std::string(120, 'N') + "=1"},
        {"at most 20 pairs", many,
         "N00=x, N01=x, N02=x, N03=x, N04=x, N05=x, N06=x, N07=x, N08=x, N09=x, N10=x, N11=x, N12=x, N13=x, N14=x, "
         "N15=x, N16=x, N17=x, N18=x, N19=x, …"},
        {"nothing", {}, ""},
    };
    for (const Row& row : rows) EXPECT_EQ(quoted_answer(row.answer, KEY), row.quoted) << row.name;
}

TEST_F(Compare, TheWindowFollowsTheStatusDates) {
    account("SP1ABC");
    held(test::contact("DL1AA", "2024-05-01T12:00:00Z"));
    // The start is used when it is a full YYYY-MM-DD date, with spaces around it allowed. A short
    // form such as 2021-2-3, or a date with a time, falls back to 1900-01-01. The end is used when
    // it is today, 2024-05-10, or later; an earlier or missing one becomes tomorrow, so 2024-05-09
    // gives 2024-05-11 but 2024-05-10 stays.
    const std::pair<std::string, std::string> rows[] = {
        {"", "BETWEEN:1900-01-01+2024-05-11,"},
        {"&START_DATE=2021-02-03&END_DATE=2023-01-01", "BETWEEN:2021-02-03+2024-05-11,"},
        {"&START_DATE=%202021-02-03%20&END_DATE=2024-05-10", "BETWEEN:2021-02-03+2024-05-10,"},
        {"&START_DATE=2021-2-3&END_DATE=2030-01-01", "BETWEEN:1900-01-01+2030-01-01,"},
        {"&START_DATE=2021-02-03T00:00:00Z&END_DATE=2024-05-09", "BETWEEN:1900-01-01+2024-05-11,"},
    };
    for (const auto& [tail, window] : rows) {
        fake().set_status_dates(tail);
        const std::size_t before = fake().seen().size();
        (void)compare();
        const auto seen = fake().seen();
        ASSERT_GT(seen.size(), before + 1);
        // Each comparison opens with STATUS, which is the request at index before. The one after
        // it is the first download, whose window is checked.
        EXPECT_EQ(seen[before + 1].option(), window + "MAX:250,AFTERLOGID:0,STATUS:ALL") << tail;
    }
}

TEST_F(Compare, ConfirmedStatusesAndTheExtraConfirmedDownload) {
    account("SP1ABC");
    const model::Qso a = test::contact("DL1AA", "2024-05-01T12:00:00Z");
    const model::Qso b = test::contact("DL2BB", "2024-05-01T13:00:00Z");
    log(a);
    log(b);
    auto ra = record_of(a, true), rb = record_of(b, false);
    // A status is read without regard to case or surrounding spaces, so this one means confirmed.
    // Both records carry the field, so the ordinary download settles everything and no second one
    // is made.
    ra.status_field = " c ";
    rb.status_field = "N";
    fake().add(ra);
    const std::uint64_t b_id = fake().add(rb);
    Comparison c = compare().comparison;
    EXPECT_EQ(c.confirmed, 1u);
    EXPECT_EQ(fetches("STATUS:CONFIRMED"), 0u);

    // One record without the field: QRZ is asked for the confirmed ones.
    auto all = fake().records();
    (void)b_id;
    kelvorn::test::FakeQrz second{std::string(KEY)};
    ra.status_field = "";
    rb.status_field = "";
    rb.confirmed = true;
    ra.logid = rb.logid = 0;
    second.add(ra);
    second.add(rb);
    // Requests still reach the same server, but the second logbook now answers them all, so the
    // downloads of this part are counted on that logbook.
    fake().answer_with = [&](const kelvorn::test::FakeQrzLog::Seen& seen) -> std::optional<std::string> {
        return second.handle(seen.body);
    };
    c = compare().comparison;
    EXPECT_EQ(c.confirmed, 2u);
    // One ordinary download and one for the confirmed records. Without a status field, the answer
    // to the second is what makes both contacts confirmed.
    EXPECT_EQ(second.count("FETCH"), 2u);
    std::size_t confirmed_downloads = 0;
    for (const auto& seen : second.seen()) confirmed_downloads += seen.option().find("STATUS:CONFIRMED") != std::string::npos;
    EXPECT_EQ(confirmed_downloads, 1u);
}

TEST_F(Compare, TheSearchByCallRunsForTwentyContactsAtMost) {
    for (const std::size_t missing : {std::size_t{20}, std::size_t{25}}) {
        SCOPED_TRACE(missing);
        // Each round needs an empty store and a fresh fake, since contacts, records and counted
        // requests of the first round would otherwise add to the second.
        TearDown();
        SetUp();
        account("SP1ABC");
        std::vector<model::Qso> list;
        for (std::size_t i = 0; i < missing; ++i)
            list.push_back(test::contact(fmt::format("DL{}XX", i), fmt::format("2024-05-01T{:02}:00:00Z", i % 24)));
        const std::vector<base::Uuid> ids = log_all(list);
        held(test::contact("K1ZZ", "2024-05-01T12:00:00Z"));
        // Two days from the first contact: only the search by call finds it.
        const model::Qso far = test::contact("DL0XX", "2024-05-03T00:00:00Z");
        held(far);
        const Comparison c = compare().comparison;
        EXPECT_EQ(c.not_in_qrz.size(), missing);
        // The limit applies to the whole search, not to its length: 20 missing contacts cause 20
        // searches, but 25 cause none, not the first twenty.
        EXPECT_EQ(fetches("CALL:"), missing <= 20 ? missing : 0u);
        if (missing <= 20) {
            ASSERT_EQ(c.missing_closest.size(), 1u);
            // The contact starts on May 1 at 00:00 and the record on May 3 at 00:00, which is two
            // days of 1440 minutes, or 2880. The other calls have no record at QRZ, so this is the
            // one pair listed.
            EXPECT_EQ(c.missing_closest[0], NearPair::of(ids[0], list[0], far, 2 * 1440));
        } else {
            EXPECT_TRUE(c.missing_closest.empty());
        }
    }
}

TEST_F(Compare, FourHundredNearContactsListThreeHundredAndMarkThem) {
    account("SP1ABC");
    std::vector<model::Qso> list;
    for (int i = 0; i < 400; ++i) {
        model::Qso q = test::contact(fmt::format("DL{}AA", i), fmt::format("2024-05-01T{:02}:{:02}:00Z", i / 60, i % 60));
        list.push_back(q);
        // The record starts two minutes later, with the hour carried over: the contact of i = 59
        // is at 00:59 and its record at 01:01. Every call is different, so no record can pair with
        // a neighbour.
        q.start_utc = fmt::format("2024-05-01T{:02}:{:02}:00Z", (i + 2) / 60, (i + 2) % 60);
        held(q);
    }
    const std::vector<base::Uuid> ids = log_all(list);
    const Comparison c = compare().comparison;
    // The count covers all 400 pairs while the list stops at 300. The sent marks follow the list
    // and not the count, which the loop over the ids checks contact by contact.
    EXPECT_EQ(c.near_only, 400u);
    ASSERT_EQ(c.near.size(), 300u);
    std::set<base::Uuid> listed;
    for (const NearPair& p : c.near) {
        EXPECT_EQ(p.minutes, 2);
        listed.insert(p.id);
    }
    EXPECT_EQ(listed.size(), 300u);
    std::size_t marked = 0;
    for (const base::Uuid& id : ids) {
        const bool sent = field(id, "QRZCOM_QSO_UPLOAD_STATUS") == "Y";
        marked += sent;
        EXPECT_EQ(sent, listed.contains(id));
    }
    EXPECT_EQ(marked, 300u);
}

TEST_F(Compare, AThousandAbsentRecordsListTheNewestTwoHundred) {
    account("SP1ABC");
    std::vector<std::string> starts;
    for (int i = 0; i < 1000; ++i) {
        // Pairs of records share a start, so the stable order shows.
        const model::Qso q = test::contact(fmt::format("K{}AA", i), fmt::format("2023-{:02}-{:02}T{:02}:00:00Z",
                                                                                  1 + (i / 2) % 12, 1 + (i / 24) % 28, (i / 2) % 24));
        held(q);
        starts.push_back(q.start_utc);
    }
    const FullComparison full = compare();
    EXPECT_EQ(full.comparison.not_in_log_count, 1000u);
    ASSERT_EQ(full.absent.size(), 1000u);
    ASSERT_EQ(full.comparison.not_in_log.size(), 200u);
    std::vector<std::string> sorted = starts;
    std::sort(sorted.begin(), sorted.end(), std::greater<>());
    for (std::size_t i = 0; i < 1000; ++i) {
        // The absent contacts come newest first. The comparison itself lists the first 200 of that
        // same order, and the full result holds all 1000.
        EXPECT_EQ(full.absent[i].start_utc, sorted[i]);
        // Fields that QRZ adds for its own use must not stay on a contact that may be logged from
        // this list.
        for (const auto& [name, value] : full.absent[i].fields) EXPECT_FALSE(name.starts_with("APP_QRZLOG_")) << name;
        if (i > 0 && full.absent[i].start_utc == full.absent[i - 1].start_utc) {
            // Records with equal starts keep the order they were added in, seen in the number
            // inside the call: K30AA comes before K31AA. substr(1) drops the K and stoi stops at
            // the next letter.
            EXPECT_LT(std::stoi(full.absent[i - 1].call.substr(1)), std::stoi(full.absent[i].call.substr(1)));
        }
        if (i < 200) {
            EXPECT_EQ(full.comparison.not_in_log[i], absent_of(full.absent[i]));
        }
    }
    // Four full pages, then the empty answer that ends the paging.
    EXPECT_EQ(fake().count("FETCH"), 5u);
}

TEST_F(Compare, OtherStationsAreCountedNotCompared) {
    account("SP1ABC");
    const model::Qso a = test::contact("DL1AA", "2024-05-01T12:00:00Z");
    log(a);
    // There is no account for this station, so its contact has no logbook to be looked up in. It
    // goes into other_station and must not appear as missing at QRZ.
    log(test::contact("DL2BB", "2024-05-01T12:00:00Z", "DL9XX"));
    held(a);
    const Comparison c = compare().comparison;
    EXPECT_EQ(c.other_station, 1u);
    EXPECT_EQ(c.matched, 1u);
    EXPECT_TRUE(c.not_in_qrz.empty());
}

TEST_F(Compare, NewlyConfirmedAgainstEarlierReceipts) {
    account("SP1ABC");
    const model::Qso a = test::contact("DL1AA", "2024-05-01T12:00:00Z");
    const model::Qso b = test::contact("DL2BB", "2024-05-01T13:00:00Z");
    const model::Qso c = test::contact("DL3CC", "2024-05-01T14:00:00Z");
    const base::Uuid ia = log(a), ib = log(b), ic = log(c);
    const base::Uuid other = base::Uuid::v4();
    // Each receipt is one case. The first is confirmed with the same fingerprint, so it is not
    // new. The second is confirmed under another fingerprint and the third was unconfirmed, so
    // both are new, which gives 2. The last belongs to no logged contact and must be kept
    // unchanged.
    save_receipts(s(), Receipts{{ia, Receipt{fingerprint(a), true, "2024-01-01T00:00:00Z"}},
                                {ib, Receipt{"another", true, "2024-01-01T00:00:00Z"}},
                                {ic, Receipt{fingerprint(c), false, "2024-01-01T00:00:00Z"}},
                                {other, Receipt{"kept", true, "2024-01-01T00:00:00Z"}}});
    held(a, true);
    held(b, true);
    held(c, true);
    const Comparison got = compare().comparison;
    EXPECT_EQ(got.confirmed, 3u);
    EXPECT_EQ(got.newly_confirmed, 2u);
    const Receipts after = receipts(s());
    // Even when nothing new was learnt, checked_at moves to the time of this comparison.
    EXPECT_EQ(after.at(ia), (Receipt{fingerprint(a), true, std::string(AT)}));
    EXPECT_EQ(after.at(other), (Receipt{"kept", true, "2024-01-01T00:00:00Z"}));
}

// The receipts row after a comparison is the text of the stored map with each
// matched contact's receipt put in, however the stored text was laid out:
// ids in any order, a repeated id (the later one stands), members no reader
// knows, spaces between the tokens.
TEST_F(Compare, ReceiptsRowIsTheStoredMapWithTheMatchedPutIn) {
    account("SP1ABC");
    const model::Qso a = test::contact("DL1AA", "2024-05-01T12:00:00Z");
    const model::Qso b = test::contact("DL2BB", "2024-05-01T13:00:00Z");
    const model::Qso c = test::contact("DL3CC", "2024-05-01T14:00:00Z");
    const model::Qso d = test::contact("DL4DD", "2024-05-01T15:00:00Z");
    const base::Uuid ia = log(a), ib = log(b), ic = log(c), id = log(d);
    held(a, true);
    held(b, true);
    held(c, false);
    held(d, true);
    // Three ids that belong to no logged contact, near the bottom, in the middle and near the top
    // of the id range. Their entries must survive wherever the matched contacts' ids fall between
    // them.
    const base::Uuid low = base::Uuid::parse("00000000-0000-4000-8000-000000000001");
    const base::Uuid mid = base::Uuid::parse("80000000-0000-4000-8000-000000000001");
    const base::Uuid high = base::Uuid::parse("ffffffff-ffff-4fff-bfff-fffffffffff1");
    // Builds one entry of the stored object as text, since the layouts under test could not be
    // produced by saving a map. extra goes in just before the closing brace.
    const auto entry = [](const base::Uuid& u, std::string_view print, bool confirmed, std::string_view extra = "") {
        return fmt::format(R"("{}":{{"fingerprint":"{}","confirmed":{},"checked_at":"2024-01-01T00:00:00Z"{}}})",
                           u.to_string(), print, confirmed ? "true" : "false", extra);
    };
    const std::string pa = entry(ia, fingerprint(a), true), pb = entry(ib, "another", true),
                      pc = entry(ic, fingerprint(c), true), pl = entry(low, "low", true),
                      pm = entry(mid, "mid", false), ph = entry(high, "high", true);
    std::vector<std::string> ascending{pa, pb, pc, pl, pm, ph};
    // Each entry begins with its quoted id, so sorting the texts sorts them by id.
    std::sort(ascending.begin(), ascending.end());
    const auto join = [](const std::vector<std::string>& entries, std::string_view between) {
        std::string out = "{";
        for (std::size_t i = 0; i < entries.size(); ++i)
            out += (i ? std::string(",") + std::string(between) : "") + entries[i];
        return out + "}";
    };
    std::vector<std::string> descending(ascending.rbegin(), ascending.rend());
    std::vector<std::string> repeated = ascending;
    // The top id now appears twice: first unconfirmed, at the front and out of order, and again at
    // the end with the values that have to stand.
    repeated.insert(repeated.begin(), entry(high, "first", false));
    std::vector<std::string> unknown = ascending;
    // The added member goes before the entry's closing brace. It holds brackets, braces, a comma
    // and escaped quotes and backslashes inside strings, which would mislead a search for the end
    // of an entry that ignored strings and escapes.
    for (std::string& e : unknown) e.insert(e.size() - 1, R"(,"note":{"x":[1,{"y":"a,}]\"{["}],"z":"\\"})");
    // Members of tens of kilobytes each.
    std::vector<std::string> long_members = ascending;
    // The long string ends in an escaped quote and a brace, so its real end has to be found after
    // 70,000 characters and not at the first quote.
    for (std::string& e : long_members)
        e.insert(e.size() - 1, R"(,"note":")" + std::string(70'000, 'x') + R"(\"}")");
    const struct {
        const char* name;
        std::string stored;
    } cases[] = {
        {"none", ""},
        {"empty", "{}"},
        {"ascending", join(ascending, "")},
        {"spaced", join(ascending, " \n ")},
        {"descending", join(descending, "")},
        {"repeated", join(repeated, "")},
        {"unknown members", join(unknown, "")},
        {"long members", join(long_members, "\t")},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        // The case before has left a receipts row, so it is removed first. The case with no stored
        // text then really starts without one.
        s().connection().execute("DELETE FROM meta WHERE id = 'qrz_logbook_receipts_v1'");
        if (!k.stored.empty()) store::detail::set_meta_text(s().connection(), RECEIPTS_KEY, k.stored);
        Receipts expected = receipts(s());
        std::uint64_t newly = 0;
        for (const auto& [u, q, confirmed] : {std::tuple{ia, a, true}, {ib, b, true}, {ic, c, false}, {id, d, true}}) {
            // A confirmation is new if there was no receipt, if it was unconfirmed, or if the
            // contact has changed since. With the ascending text, the second and fourth contacts
            // are new, giving 2. With no stored text, all three confirmed ones are, giving 3.
            const auto old = expected.find(u);
            if (confirmed && (old == expected.end() || !old->second.confirmed || old->second.fingerprint != fingerprint(q)))
                ++newly;
            expected.insert_or_assign(u, Receipt{fingerprint(q), confirmed, std::string(AT)});
        }
        EXPECT_EQ(compare().comparison.newly_confirmed, newly);
        // Compared as exact text, so the row must come out in the compact form whatever the layout
        // it was read from. The expected map holds no unknown members, so these are gone as well.
        EXPECT_EQ(store::detail::row_text(s().connection(), store::Table::meta, RECEIPTS_KEY),
                  store::detail::compact_text(expected));
    }
    // A stored text that does not read fails the comparison and stays as it was.
    const std::string damaged = join(ascending, "") + "x";
    store::detail::set_meta_text(s().connection(), RECEIPTS_KEY, damaged);
    EXPECT_FALSE(failure().empty());
    EXPECT_EQ(store::detail::row_text(s().connection(), store::Table::meta, RECEIPTS_KEY), damaged);
}

TEST_F(Compare, TwoAccountsInCallOrder) {
    account("SP1ABC");
    account("DL1XX", KEY2);
    const model::Qso a = test::contact("DL1AA", "2024-05-01T12:00:00Z");
    const model::Qso b = test::contact("SP9ZZ", "2024-05-01T12:00:00Z", "DL1XX");
    log(a);
    log(b);
    held(a);
    kelvorn::test::FakeQrz second{std::string(KEY2)};
    second.add(record_of(b, true));
    // Returning no answer leaves the request to the first logbook, so one server stands for both
    // accounts.
    fake().answer_with = [&](const kelvorn::test::FakeQrzLog::Seen& seen) -> std::optional<std::string> {
        if (seen.form.count("KEY") && seen.form.at("KEY") == KEY2) return second.handle(seen.body);
        return std::nullopt;
    };
    const Comparison c = compare().comparison;
    // SP1ABC was registered first, but the books are taken in the order of their calls. The counts
    // are added up over both.
    EXPECT_EQ(c.books, (std::vector<std::string>{"DL1XX", "SP1ABC"}));
    EXPECT_EQ(c.matched, 2u);
    EXPECT_EQ(c.confirmed, 1u);
    EXPECT_EQ(c.remote, 2u);
    EXPECT_EQ(c.expected, 2u);
    const auto seen = fake().seen();
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.front().form.at("KEY"), KEY2);
    EXPECT_EQ(seen.front().action(), "STATUS");
}

TEST_F(Compare, AFailureWritesNothing) {
    account("SP1ABC");
    // TA1XX comes after SP1ABC in call order, so the first account has been gone through, with a
    // confirmed match ready to store, when the second one fails. This shows that nothing is
    // written account by account.
    account("TA1XX", KEY2);
    const model::Qso a = test::contact("DL1AA", "2024-05-01T12:00:00Z");
    log(a);
    held(a, true);
    kelvorn::test::FakeQrz second{std::string(KEY2)};
    second.add(record_of(test::contact("DL5EE", "2024-05-01T12:00:00Z", "TA1XX")));
    struct Row {
        std::string name;
        std::function<std::optional<std::string>(const kelvorn::test::FakeQrzLog::Seen&)> answer;
        std::function<void(const kelvorn::test::FakeQrzLog::Seen&)> hook;
        std::string message;
    };
    auto by_key = [&](const kelvorn::test::FakeQrzLog::Seen& seen) -> std::optional<std::string> {
        if (seen.form.at("KEY") == KEY2) return second.handle(seen.body);
        return std::nullopt;
    };
    const std::vector<Row> rows = {
        {"the deadline passes during the second account", by_key,
         [&](const kelvorn::test::FakeQrzLog::Seen& seen) {
             // Moves the clock past the whole time budget while the second account's STATUS is
             // being answered, so the deadline is noticed without any real waiting.
             if (seen.action() == "STATUS" && seen.form.at("KEY") == KEY2) clock_->advance(COMPARE_BUDGET_MS);
         },
         "Checking timed out. Choose a smaller group of QSOs."},
        {"a failed FETCH",
         [&](const kelvorn::test::FakeQrzLog::Seen& seen) -> std::optional<std::string> {
             if (seen.action() == "FETCH" && seen.form.at("KEY") == KEY2) return "RESULT=FAIL&REASON=database offline&COUNT=1";
             return by_key(seen);
         },
         nullptr, "QRZ: database offline"},
        {"a refused STATUS",
         [&](const kelvorn::test::FakeQrzLog::Seen& seen) -> std::optional<std::string> {
             if (seen.action() == "STATUS" && seen.form.at("KEY") == KEY2) return "RESULT=AUTH&REASON=invalid api key";
             return by_key(seen);
         },
         nullptr, ""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const std::string before = written();
        fake().answer_with = row.answer;
        // A row without a hook also clears the one from the row before, so the clock is not moved
        // again.
        fake().hook = row.hook;
        const std::string message = failure();
        // An empty expected message means the wording is not checked. The comparison must still
        // fail, must not show the second key and must leave the database as it was.
        if (!row.message.empty()) {
            EXPECT_EQ(message, row.message);
        }
        EXPECT_FALSE(message.empty());
        EXPECT_EQ(message.find(KEY2), std::string::npos);
        EXPECT_EQ(written(), before);
    }
}

TEST_F(Compare, AFailingSentMarkKeepsTheReceipts) {
    account("SP1ABC");
    const model::Qso a = test::contact("DL1AA", "2024-05-01T12:00:00Z");
    const base::Uuid ia = log(a);
    held(a, true);
    // Makes the database refuse every sent mark while other confirmations still go in. The
    // receipts and the QSL field are expected to stay, so they are stored ahead of the sent marks
    // and do not depend on them.
    s().connection().execute(
        "CREATE TRIGGER no_sent BEFORE INSERT ON confirmations WHEN NEW.channel = 'qrz_sent' "
        "BEGIN SELECT RAISE(ABORT, 'no sent marks'); END");
    EXPECT_NE(failure().find("no sent marks"), std::string::npos);
    EXPECT_TRUE(receipts(s()).contains(ia));
    EXPECT_EQ(field(ia, "APP_KELVORN_QRZ_QSL_RCVD"), "Y");
}

TEST_F(Compare, AWriterHoldingTheLockIsWaitedFor) {
    account("SP1ABC");
    const model::Qso a = test::contact("DL1AA", "2024-05-01T12:00:00Z");
    const base::Uuid ia = log(a);
    held(a, true);
    std::thread holder;
    std::atomic<bool> begun{false};
    // Runs while a download is being answered and holds the answer back until the other writer has
    // the lock, so the comparison goes on to its writing with the database taken. One record fits
    // on one page, so there is one download; a second would assign to a thread that is still
    // running, which ends the program.
    fake().hook = [&](const kelvorn::test::FakeQrzLog::Seen& seen) {
        if (seen.action() != "FETCH") return;
        holder = std::thread([&, path = profile()] {
            store::Store o = store::Store::open_with_secure_store(path, secure_);
            sqlite::Transaction tx(o.connection(), sqlite::Begin::immediate);
            store::set_meta(o.connection(), "other_writer", true);
            begun = true;
            // The lock is kept for a while after the answer is released, so the comparison has to
            // wait for it and not fail.
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            tx.commit();
        });
        while (!begun) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    };
    EXPECT_EQ(compare().comparison.matched, 1u);
    holder.join();
    EXPECT_TRUE(receipts(s()).contains(ia));
}

// The first comparison of a large log, with the in-memory QRZ logbook as its
// transport: the log alone takes a quarter of a minute to write.
class IntegrationLongComparison : public Compare {};

// The entry logs a contact every 250 ms on a connection of its own while the
// first comparison of a log of 100,000 contacts writes its confirmations and
// sent marks: the comparison commits for each after the step that runs and
// lets it in, so every contact is stored, each waiting for the lock while one
// step of the comparison at most is committed, and the comparison still writes
// everything (one after it finds nothing to write). How long a step holds the
// lock is bench/qrz_compare.cpp's to measure.
TEST_F(IntegrationLongComparison, ContactsLoggedEveryQuarterSecondMeanwhileAreStored) {
#ifdef __SANITIZE_THREAD__
    // ThreadSanitizer runs the comparison some twenty times slower: a twentieth
    // of the log still keeps it writing for many seconds, in the same steps.
    constexpr std::uint64_t ENTRIES = 5'000;
#else
    constexpr std::uint64_t ENTRIES = 100'000;
#endif
    account("SP1ABC");
    log_entries(ENTRIES);

    // steps is raised by the comparing thread just before each commit and read by the entry
    // thread, and done goes the other way as the signal to stop, so both are atomic.
    std::atomic<std::size_t> steps{0};
    std::atomic<bool> done{false};
    struct Logged {
        base::Uuid id;
        std::size_t steps_before = 0, steps_begun = 0;
        std::chrono::milliseconds waited{0};
    };
    // Filled by the entry thread and read here after join(), so it needs no lock.
    std::vector<Logged> logged;
    std::string entry_failed = "(no error)";
    std::thread entry([&] {
        entry_failed = store::testing_support::message_of([&] {
            store::Store o = other();
            auto next = std::chrono::steady_clock::now();
            for (int i = 0; !done; ++i) {
                // The time of the next contact is counted from the planned one and not from when
                // the last was stored, so waiting for the lock does not slow the rate of four a
                // second.
                next += std::chrono::milliseconds(250);
                std::this_thread::sleep_until(next);
                // The step count is read before the lock is asked for and again once it is held.
                // The difference is the number of steps that went ahead while this contact waited.
                Logged l{base::Uuid::v4(), steps.load(), 0, {}};
                const auto start = std::chrono::steady_clock::now();
                sqlite::Transaction tx(o.connection(), sqlite::Begin::immediate);
                l.steps_begun = steps.load();
                l.waited =
                    std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
                o.create_event(l.id, model::Change::put(test::contact(fmt::format("SP9L{}", i), "2024-05-09T10:00:00Z")),
                               {});
                tx.commit();
                logged.push_back(l);
            }
        });
    });
    const std::size_t before = confirm_events();
    const store::BatchSteps counted{.before_commit = [&](std::size_t) { ++steps; }};
    // The fake is passed as the transport itself, without Web or the HTTPS server between.
    const FullComparison full = compare_full(s(), fake(), *clock_, counted);
    done = true;
    entry.join();
    EXPECT_EQ(entry_failed, "(no error)");

    const std::size_t all_steps = steps.load();
    // Each matched contact needs a sent mark, so the marks alone fill about matched divided by the
    // step size; the confirmations come on top.
    EXPECT_GT(all_steps, full.comparison.matched / counted.confirmations);
    std::size_t during_steps = 0;
    std::chrono::milliseconds longest{0};
    for (const Logged& l : logged) {
        EXPECT_EQ(s().raw_view(l.id).qso()->call.substr(0, 4), "SP9L");
        // The main check: from asking for the lock to getting it, at most the step already running
        // may finish. A second one would mean that the comparison took the lock again ahead of the
        // waiting writer.
        EXPECT_LE(l.steps_begun, l.steps_before + 1) << "waited " << l.waited.count() << " ms";
        // Counts the contacts that asked for the lock after the first step and before the last,
        // leaving out those logged during the download, when there was nothing to wait for.
        if (l.steps_before > 0 && l.steps_before < all_steps) ++during_steps;
        longest = std::max(longest, l.waited);
    }
    EXPECT_GE(during_steps, 4u) << "the comparison's steps ran for less than a second";
    std::printf("%zu contacts logged during the comparison, %zu of them during its %zu steps; the longest waited "
                "%lld ms for the lock\n",
                logged.size(), during_steps, all_steps, static_cast<long long>(longest.count()));

    const std::size_t written = confirm_events() - before;
    EXPECT_EQ(holding("APP_KELVORN_QRZ_QSL_RCVD"), full.comparison.confirmed);
    // The list and not near_only is used here, because near contacts beyond the listed ones get no
    // mark.
    EXPECT_EQ(holding("QRZCOM_QSO_UPLOAD_STATUS"), full.comparison.matched + full.comparison.near.size());
    (void)compare_full(s(), fake(), *clock_);
    // Every confirmation and mark is already held, so a second comparison must add no event.
    EXPECT_EQ(confirm_events() - before, written);
}

// A comparison whose writing stops between steps (here a step fails after an
// earlier one was committed for a waiting writer) leaves what was committed;
// the next comparison writes the rest, since a confirmation or sent mark that
// a contact holds already is not written again, and one after that finds
// nothing left to write.
TEST_F(Compare, AComparisonStoppedBetweenStepsIsCompletedByTheNextOne) {
    // Small steps, so that 400 entries spread over several of them and the failure can be placed
    // between two.
    constexpr std::size_t STEP = 50;
    account("SP1ABC");
    log_entries(400);
    // The entry writes on a connection of its own, opened before the comparison.
    store::Store o = other();
    std::thread entry;
    std::string entry_failed;
    // After the first 50 writes a second connection starts to store a contact, and the comparison
    // is held here until SQLite reports a waiting writer. That makes the commit for it certain and
    // not a matter of timing.
    const store::BatchSteps steps{.before_commit = [&](std::size_t written) {
                                      if (written == STEP) {
                                          entry = std::thread([&] {
                                              entry_failed = store::testing_support::message_of([&] {
                                                  o.create_event(base::Uuid::v4(),
                                                                 model::Change::put(test::contact(
                                                                     "SP9LOG", "2024-05-09T10:00:00Z")),
                                                                 {});
                                              });
                                          });
                                          while (sqlite::writers_waiting(s().connection()) == 0)
                                              std::this_thread::yield();
                                      }
                                      // Fails at 150 writes, well after the commit made for the
                                      // waiting writer.
                                      if (written == 3 * STEP) throw Error("the disk went away");
                                  },
                                  .confirmations = STEP};
    const std::size_t before = confirm_events();
    std::string stopped;
    try {
        (void)compare(steps);
    } catch (const store::PartWritten& e) {
        // The error tells how much was stored. It must begin with 50, the step committed for the
        // other writer, although the work had reached 150 by then.
        stopped = fmt::format("{} of {}: {}", e.written(), e.total(), e.message());
    }
    // The thread exists only if the first step was reached, and destroying one that was not joined
    // would end the program.
    if (entry.joinable()) entry.join();
    EXPECT_EQ(entry_failed, "(no error)");
    EXPECT_EQ(stopped.substr(0, 3), "50 ");
    EXPECT_NE(stopped.find("the disk went away"), std::string::npos);
    const std::size_t part = confirm_events() - before;
    EXPECT_GT(part, 0u);

    const FullComparison full = compare();
    const std::size_t whole = confirm_events() - before;
    // The second run adds what the stopped one had not stored. The totals below are those of an
    // undisturbed comparison, and the run after it must leave the event count unchanged.
    EXPECT_GT(whole, part);
    EXPECT_EQ(holding("APP_KELVORN_QRZ_QSL_RCVD"), full.comparison.confirmed);
    EXPECT_EQ(holding("QRZCOM_QSO_UPLOAD_STATUS"), full.comparison.matched + full.comparison.near.size());
    (void)compare();
    EXPECT_EQ(confirm_events() - before, whole);
}

}  // namespace
}  // namespace kelvorn::qrz
