/*
 * Checks how a QRZ logbook download is paged, validated and cut off, by running fetch and pages
 * against a fake service that a test fills with contacts or gives scripted answers. The suite
 * shares one test certificate authority, while the service is made anew for each test, so contacts
 * and recorded requests do not carry over. Errors are compared as full English texts, so English
 * is switched on before a test and off after it. Time comes from a manual clock that no test here
 * moves, so a deadline passes only where a test builds one that is already due.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/error.hpp"
#include "base/time.hpp"
#include "i18n/i18n.hpp"
#include "qrz/download.hpp"
#include "qrz/api.hpp"
#include "support.hpp"
#include "../support/english.hpp"

namespace kelvorn::qrz {
namespace {

using test::KEY;

// Every page through qrz::Web, against the fake behind the loopback server.
class Download : public ::testing::Test {
protected:
    // Made once for the suite, because SetUp builds every service from *ca_ and needs it to exist
    // by then.
    static void SetUpTestSuite() { ca_ = new kelvorn::test::TestCa("qrz-download"); }
    static void TearDownTestSuite() {
        delete ca_;
        ca_ = nullptr;
    }
    void SetUp() override {
        i18n::set_english(true);
        service_ = std::make_unique<test::FakeService>(*ca_);
    }
    void TearDown() override {
        service_.reset();
        i18n::set_english(false);
    }
    inline static kelvorn::test::TestCa* ca_ = nullptr;
    std::unique_ptr<test::FakeService> service_;
    kelvorn::test::FakeQrz& fake() { return service_->fake; }
    Web web_;
    // Ten minutes ahead of a clock that stands still, so it cannot run out during a test. It
    // points at clock_ and must not outlive the fixture.
    Deadline later() { return Deadline{&clock_, clock_.monotonic_millis() + 600'000}; }
    // The contacts differ in the call alone: DL0AA, DL1AA, DL2AA and so on. The default date lies
    // inside window, so a plain add(n) is found by the default query.
    void add(int n, std::string date = "20240502", bool confirmed = false) {
        for (int i = 0; i < n; ++i)
            fake().add({0, "SP1ABC", "DL" + std::to_string(i) + "AA", date, "120000", "20m", "FT8", "", confirmed});
    }
    // Returns the full message of the Error that f throws, or "" when f returns normally, so an
    // empty text in a table means success. An exception of another type passes through and fails
    // the test.
    std::string failure(const std::function<void()>& f) {
        try {
            f();
        } catch (const Error& e) {
            return e.full_message();
        }
        return "";
    }
    Window window{"2024-05-01", "2024-05-03", std::nullopt};
    base::ManualClock clock_{0, 0};
};

TEST_F(Download, OptionAndCursor) {
    // With at most 250 records to a page, 300 contacts make one full page and one of 50. The short
    // page ends the download, hence exactly two requests.
    add(300);
    const auto records = fetch(web_, KEY, window, false, later());
    EXPECT_EQ(records.size(), 300u);
    const auto seen = fake().seen();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].option(), "BETWEEN:2024-05-01+2024-05-03,MAX:250,AFTERLOGID:0,STATUS:ALL");
    // The second page starts one above the first page's largest LOGID (1001..1250).
    EXPECT_EQ(seen[1].option(), "BETWEEN:2024-05-01+2024-05-03,MAX:250,AFTERLOGID:1251,STATUS:ALL");
    EXPECT_EQ(records.front().fields.at("APP_QRZLOG_LOGID"), "1001");
    // With a call in the window, CALL goes in front of BETWEEN, and the true flag turns STATUS:ALL
    // into STATUS:CONFIRMED.
    Window with_call{"2024-05-01", "2024-05-01", std::string("DL1AA")};
    (void)fetch(web_, KEY, with_call, true, later());
    EXPECT_EQ(fake().seen().back().option(), "CALL:DL1AA,BETWEEN:2024-05-01+2024-05-01,MAX:250,AFTERLOGID:0,STATUS:CONFIRMED");
}

TEST_F(Download, EmptyWindowAndCountTable) {
    const kelvorn::test::InEnglish in_english;
    EXPECT_TRUE(fetch(web_, KEY, window, false, later()).empty());
    const std::string adif2 = "&lt;station_callsign:6&gt;SP1ABC&lt;call:4&gt;DL1A&lt;qso_date:8&gt;20240502&lt;time_on:4&gt;1200&lt;band:3&gt;20m&lt;mode:3&gt;FT8&lt;eor&gt;"
                              "&lt;station_callsign:6&gt;SP1ABC&lt;call:4&gt;DL2A&lt;qso_date:8&gt;20240502&lt;time_on:4&gt;1200&lt;band:3&gt;20m&lt;mode:3&gt;FT8&lt;eor&gt;";
    // In these form-encoded answers a bare + is a space and %2B is a plus sign. A FAIL with the
    // count " 0" is therefore an empty result, while "+0" is a refusal. An OK count may be "+2",
    // but " 1" and "1 " are invalid. The last row has a record without a station and is also one
    // record short of its count; the unreadable record is what gets reported.
    const std::pair<std::string, std::string> cases[] = {
        {"RESULT=FAIL&COUNT=0", ""},
        {"RESULT=FAIL&COUNT=+0", ""},
        {"RESULT=FAIL&COUNT=%2B0", "QRZ turned the request down (FAIL) without saying why."},
        {"RESULT=FAIL&COUNT=0&REASON=bad+thing", "QRZ: bad thing"},
        {"RESULT=OK&COUNT=0", ""},
        {"RESULT=OK", "QRZ did not give the number of QSOs."},
        {"RESULT=OK&COUNT=-1", "Invalid QSO count from QRZ.: invalid digit found in string"},
        {"RESULT=OK&COUNT=12x", "Invalid QSO count from QRZ.: invalid digit found in string"},
        {"RESULT=OK&COUNT=%201", "Invalid QSO count from QRZ.: invalid digit found in string"},
        {"RESULT=OK&COUNT=1+", "Invalid QSO count from QRZ.: invalid digit found in string"},
        {"RESULT=OK&COUNT=99999999999999999999", "Invalid QSO count from QRZ.: number too large to fit in target type"},
        {"RESULT=OK&COUNT=3", "QRZ sent no ADIF data."},
        {"RESULT=OK&COUNT=3&ADIF=" + adif2, "Incomplete QRZ results page. The result was not saved."},
        {"RESULT=OK&COUNT=%2B2&ADIF=" + adif2, ""},
        {"RESULT=OK&COUNT=2&ADIF=&lt;call:4&gt;DL1A&lt;qso_date:8&gt;20240502&lt;time_on:4&gt;1200&lt;band:3&gt;20m&lt;mode:3&gt;FT8&lt;eor&gt;",
         "Could not read all QSOs from QRZ. The result was not saved."},
    };
    for (const auto& [answer, error] : cases) {
        SCOPED_TRACE(answer.substr(0, 60));
        // The handler holds a reference to this row's answer. That suffices because the next row
        // replaces the handler and no request follows the loop.
        fake().answer_with = [&answer = answer](const kelvorn::test::FakeQrz::Seen&) { return std::optional<std::string>(answer); };
        EXPECT_EQ(failure([&] { (void)fetch(web_, KEY, window, false, later()); }), error);
    }
}

TEST_F(Download, StationListsSkippedRecords) {
    fake().answer_with = [](const kelvorn::test::FakeQrz::Seen&) {
        return std::optional<std::string>(
            "RESULT=OK&COUNT=2&ADIF=&lt;call:4&gt;DL1A&lt;qso_date:8&gt;20240502&lt;time_on:4&gt;1200&lt;band:3&gt;20m&lt;"
            "mode:3&gt;FT8&lt;eor&gt;&lt;call:4&gt;DL2A&lt;qso_date:8&gt;20249999&lt;time_on:4&gt;1200&lt;band:3&gt;20m&lt;mode:3&gt;FT8&lt;eor&gt;");
    };
    // The station passed here fills in for the one the first record lacks. The second has the
    // impossible date 20249999 and is listed with its call and a reason, where fetch would give up
    // the whole result.
    const Pages p = pages(web_, KEY, "", std::string("ALL"), std::string("SP1ABC"), 10, later());
    ASSERT_EQ(p.records.size(), 1u);
    EXPECT_EQ(p.records[0].station_callsign, "SP1ABC");
    ASSERT_EQ(p.unreadable.size(), 1u);
    EXPECT_EQ(p.unreadable[0].call, "DL2A");
    EXPECT_FALSE(p.unreadable[0].reason.empty());
}

TEST_F(Download, PagesLimitsAndDeadlines) {
    // Forty full pages: the limit, although nothing follows.
    add(250 * 40);
    EXPECT_EQ(failure([&] { (void)fetch(web_, KEY, window, false, later()); }),
              "Too many QRZ results for these days. Select fewer contacts at a time.");
    // 10,000 contacts fill pages 1 to 40, and no 41st request is sent to find out that the log
    // ends there.
    EXPECT_EQ(fake().count("FETCH"), 40u);

    // A deadline already passed: nothing is sent.
    const std::size_t before = fake().seen().size();
    // The deadline equals the present millisecond, so reaching it already counts as passed.
    EXPECT_EQ(failure([&] { (void)fetch(web_, KEY, window, false, Deadline{&clock_, clock_.monotonic_millis()}); }),
              "Checking timed out. Choose a smaller group of QSOs.");
    EXPECT_EQ(fake().seen().size(), before);

    // A later page failing returns nothing of the earlier ones.
    int calls = 0;
    // Returning nullopt leaves the request to the fake's own contacts. Page 1 is thus a genuine
    // full page, and the failure comes on the second request.
    fake().answer_with = [&](const kelvorn::test::FakeQrz::Seen&) -> std::optional<std::string> {
        if (++calls == 2) return std::string("RESULT=FAIL&REASON=busy");
        return std::nullopt;
    };
    EXPECT_EQ(failure([&] { (void)fetch(web_, KEY, window, false, later()); }), "QRZ: busy");
}

TEST_F(Download, FullPageWithoutAUsableCursor) {
    std::string adif;
    for (int i = 0; i < 250; ++i)
        adif += "&lt;station_callsign:6&gt;SP1ABC&lt;call:4&gt;DL1A&lt;qso_date:8&gt;20240502&lt;time_on:4&gt;1200&lt;band:"
                "3&gt;20m&lt;mode:3&gt;FT8&lt;eor&gt;";
    // The 250 records fill a page, so the count of 300 calls for another one. None of them has a
    // LOGID, so there is no number from which to form the next AFTERLOGID.
    fake().answer_with = [&](const kelvorn::test::FakeQrz::Seen&) { return std::optional<std::string>("RESULT=OK&COUNT=300&ADIF=" + adif); };
    EXPECT_EQ(failure([&] { (void)fetch(web_, KEY, window, false, later()); }), "QRZ did not return a valid next page.");
}

}  // namespace
}  // namespace kelvorn::qrz
