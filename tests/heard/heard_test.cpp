// The spot feeds: the keep test, the two feed readers over bodies shaped like
// the real feeds, the merge, the sources reader, and `read` through a fake
// getter and through the real one against the loopback HTTPS server.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <clocale>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "heard/heard.hpp"
#include "http/http.hpp"
#include "i18n/i18n.hpp"
#include "json/json.hpp"
#include "lookup/http.hpp"
#include "../support/https_server.hpp"
#include "../support/real_component.hpp"

namespace kelvorn::heard {
namespace {

// The feed bodies below are written around this instant, so moving it means moving their times
// too. For example, the first POTA row at 11:58:30 is NOW - 90, and 1714564790 in the WWFF body is
// NOW - 10.
constexpr std::int64_t NOW = 1714564800;  // 2024-05-01T12:00:00Z

// What the POTA activator feed sends: one object per spot, the frequency as
// text in kHz, the time as UTC without a zone.
constexpr std::string_view POTA_FEED = R"([
  {"spotId": 1, "activator": "sp1abc/p", "frequency": "14074", "mode": "ft8", "reference": "sp-0123",
   "parkName": null, "spotTime": "2024-05-01T11:58:30", "spotter": "SP2XYZ", "comments": "tnx",
   "source": "Web", "invalid": null, "name": " Wigry National Park ", "locationDesc": "PL-PD",
   "grid4": "KO14", "grid6": "KO14ab", "latitude": 54.0, "longitude": 23.0, "count": 3, "expire": 1500},
  {"spotId": 2, "activator": "K1ABC", "frequency": 7074.5, "mode": "CW", "reference": "K-0001",
   "spotTime": "2024-05-01T11:00:00.123", "comments": "599 ME", "source": "RBN", "name": "Acadia",
   "locationDesc": "US-ME", "expire": 1.5},
  {"spotId": 3, "activator": "K2QRT", "frequency": "14250", "mode": "SSB", "reference": "K-0002",
   "spotTime": "2024-05-01T11:59:00", "comments": "QRT. 73", "expire": 100},
  {"spotId": 4, "activator": "K3OLD", "frequency": "14250", "spotTime": "2024-05-01T10:59:59", "expire": "x"},
  {"spotId": 5, "activator": "K4INV", "frequency": "14250", "spotTime": "2024-05-01T11:59:00", "invalid": true},
  {"spotId": 6, "activator": "K5EXP", "frequency": "14250", "spotTime": "2024-05-01T11:59:00", "expire": 0},
  {"spotId": 7, "activator": "K6NEG", "frequency": "14250", "spotTime": "2024-05-01T11:59:00", "expire": -5},
  {"spotId": 8, "activator": "K7ZED", "frequency": "14250", "spotTime": "2024-05-01T11:59:00Z"},
  {"spotId": 9, "activator": "K8OFF", "frequency": "13000", "spotTime": "2024-05-01T11:59:00"},
  {"spotId": 10, "activator": "", "frequency": "14250", "spotTime": "2024-05-01T11:59:00"},
  "not an object", 17, null
])";

// What the WWFF feed sends: the frequency as a number in kHz, the time in
// seconds since 1970.
constexpr std::string_view WWFF_FEED = R"([
  {"id": 91, "activator": "SP1ABC/P", "frequency_khz": 14074.8, "spot_time": 1714564600, "mode": "FT8",
   "reference": "spff-0042", "reference_name": "Wigierski PN", "remarks": "cq wwff", "spotter": "DL1AA"},
  {"id": 92, "activator": "DL9XX", "frequency_khz": "7150.25", "spot_time": 1714564790, "mode": "ssb",
   "reference": "DLFF-0001", "reference_name": "", "remarks": "Via RBN 12 dB"},
  {"id": 93, "activator": "DL8YY", "frequency_khz": 7150, "spot_time": 1714564790.5, "mode": "SSB"},
  {"id": 94, "activator": "DL7ZZ", "frequency_khz": 7150, "spot_time": "1714564790", "mode": "SSB"}
])";

// Builds the expected row field by field, so a reader that fills one field wrongly fails the whole
// comparison. The band is fixed at 20m whatever the frequency, so a test that expects a 7 MHz row
// must overwrite it.
Heard row(std::string call, std::uint64_t hz, std::int64_t at, std::vector<HeardReference> refs = {},
          std::string mode = "", std::string place = "", std::string comment = "") {
    Heard h;
    h.call = std::move(call);
    h.frequency_hz = hz;
    h.band = "20m";
    h.mode = std::move(mode);
    h.at = at;
    h.references = std::move(refs);
    h.place = std::move(place);
    h.comment = std::move(comment);
    return h;
}

// Most cases spoil one input of a sound spot. The age limit is inclusive: NOW - 3600 stays and NOW
// - 3601 goes, while a time ahead of now is no reason to drop. QRT counts as a closing word in
// either letter case, but only where no letter or digit touches it, so "QRT." closes a spot and
// "QRTX", "QRT5" and "aqrt" do not.
TEST(HeardKept, DropsWhatCannotBePlacedStaleOrClosed) {
    struct Case {
        const char* name;
        std::string call;
        std::optional<std::uint64_t> hz;
        std::optional<std::int64_t> at;
        std::string comment;
        bool kept;
    };
    const Case cases[] = {
        {"a sound spot", "SP1ABC", 14'074'000, NOW - 60, "cq", true},
        {"no frequency", "SP1ABC", std::nullopt, NOW, "", false},
        {"outside every band", "SP1ABC", 13'000'000, NOW, "", false},
        {"no time", "SP1ABC", 14'074'000, std::nullopt, "", false},
        {"no call", "", 14'074'000, NOW, "", false},
        {"an hour old", "SP1ABC", 14'074'000, NOW - 3600, "", true},
        {"an hour and a second", "SP1ABC", 14'074'000, NOW - 3601, "", false},
        {"ahead of now", "SP1ABC", 14'074'000, NOW + 86400, "", true},
        {"the oldest time there is", "SP1ABC", 14'074'000, INT64_MIN, "", false},
        {"QRT and a stop", "SP1ABC", 14'074'000, NOW, "QRT. 73", false},
        {"qrt!", "SP1ABC", 14'074'000, NOW, "going qrt!", false},
        {"QRTX is another word", "SP1ABC", 14'074'000, NOW, "QRTX", true},
        {"QRT5 is another word", "SP1ABC", 14'074'000, NOW, "QRT5 soon", true},
        {"QRT inside letters", "SP1ABC", 14'074'000, NOW, "aqrt", true},
    };
    for (const Case& c : cases) {
        const std::optional<Kept> k = kept(c.call, c.hz, c.at, c.comment, NOW);
        EXPECT_EQ(k.has_value(), c.kept) << c.name;
        // A kept spot comes back with its band worked out from the frequency, and with the
        // frequency and time unwrapped, so callers need not test the optionals again.
        if (k) {
            EXPECT_EQ(*k, (Kept{"20m", *c.hz, *c.at})) << c.name;
        }
    }
    // The age here would be INT64_MAX - (INT64_MIN + 1), or 2^64 - 2, which no signed 64-bit
    // integer holds. The keep test has to reach "too old" without that subtraction overflowing.
    EXPECT_EQ(kept("X", 14'074'000, INT64_MIN + 1, "", INT64_MAX), std::nullopt);
}

// The text is kHz and the result Hz, so "7150.25" becomes 7,150,250. Blanks around the number and
// a single plus sign are accepted, but anything left over after the number refuses the whole text.
// Zero is refused as typed, yet "0.0004" is positive, comes to 0.4 Hz and gives 0 as a value.
// "1e20" would be 10^23 Hz, past 64 bits, and stops at UINT64_MAX, while "1e400" does not fit a
// double and gives nothing.
TEST(HeardFrequency, KilohertzTextToWholeHertz) {
    const std::pair<std::string_view, std::optional<std::uint64_t>> cases[] = {
        {"14074", 14'074'000},     {"14074.0", 14'074'000}, {" 14074.5 ", 14'074'500}, {"+7150", 7'150'000},
        {"7150.25", 7'150'250},  {"0.0004", 0},           {"0", std::nullopt},       {"-5", std::nullopt},
        {"++5", std::nullopt},     {"abc", std::nullopt},   {"", std::nullopt},        {"14074,5", std::nullopt},
        {"1e400", std::nullopt},   {"nan", std::nullopt},   {"inf", std::nullopt},     {"14074.5x", std::nullopt},
        {"1e20", UINT64_MAX},
    };
    for (const auto& [text, hz] : cases) EXPECT_EQ(frequency_of(text), hz) << text;
}

TEST(HeardText, StringsTrimmedNumbersAsTextTheRestEmpty) {
    const json::Value item = json::parse(R"({"s": "  a b ", "i": -12, "f": 14074.5, "n": null, "b": true,
        "a": [1], "o": {}, "d": "1", "d": "2"})");
    EXPECT_EQ(text(item, "s"), "a b");
    EXPECT_EQ(text(item, "i"), "-12");
    EXPECT_EQ(text(item, "f"), "14074.5");
    for (const char* empty : {"n", "b", "a", "o", "missing"}) EXPECT_EQ(text(item, empty), "") << empty;
    // With a repeated key the last value counts.
    EXPECT_EQ(text(item, "d"), "2");
    // A value that is not an object has no members, so asking for one gives the empty text rather
    // than an error.
    EXPECT_EQ(text(json::parse("[1]"), "s"), "");
}

// Two of the thirteen entries survive. The others go for a QRT comment, a time of NOW - 3601, the
// invalid flag, an expire of 0 or -5, a time with a zone letter, a frequency outside the bands, an
// empty call, or not being an object at all. None of them fails the feed. Call, mode and reference
// come out in upper case and the park name is trimmed.
TEST(HeardFeeds, PotaRowsInFeedOrder) {
    const std::vector<Heard> rows = pota(POTA_FEED, NOW);
    ASSERT_EQ(rows.size(), 2u);
    Heard first = row("SP1ABC/P", 14'074'000, NOW - 90, {{"POTA", "SP-0123", "Wigry National Park"}}, "FT8", "PL-PD",
                      "tnx");
    EXPECT_EQ(rows[0], first);
    // RBN's comment goes; the fraction of a second is dropped; a number of kHz is read.
    Heard second = row("K1ABC", 7'074'500, NOW - 3600, {{"POTA", "K-0001", "Acadia"}}, "CW", "US-ME", "");
    // The second row sits exactly on the age limit: 11:00:00.123 without its fraction is NOW -
    // 3600.
    second.band = "40m";
    EXPECT_EQ(rows[1], second);
}

TEST(HeardFeeds, WwffRowsInFeedOrder) {
    const std::vector<Heard> rows = wwff(WWFF_FEED, NOW);
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0], row("SP1ABC/P", 14'074'800, 1714564600, {{"WWFF", "SPFF-0042", "Wigierski PN"}}, "FT8", "",
                           "cq wwff"));
    // The remark "Via RBN 12 dB" mentions RBN, so the expected comment is empty. The reference
    // stays even though its name is empty.
    Heard rbn = row("DL9XX", 7'150'250, 1714564790, {{"WWFF", "DLFF-0001", ""}}, "SSB", "", "");
    rbn.band = "40m";
    EXPECT_EQ(rows[1], rbn);
}

TEST(HeardFeeds, ABodyThatIsNoArrayFailsTheFeedAlone) {
    for (std::string_view body : {"{}", "not json", "", "null", "[1"}) {
        // Both readers share one signature, so each bad body goes through both of them and must
        // fail in the same way.
        for (auto [read, name] : {std::pair{&pota, "POTA"}, std::pair{&wwff, "WWFF"}}) {
            try {
                (void)read(body, NOW);
                ADD_FAILURE() << body;
            } catch (const Error& e) {
                // The message is just the feed's name, and the reason the body could not be read
                // sits in the causes. A caller that shows the message alone therefore shows
                // "POTA", as the read tests below expect.
                EXPECT_EQ(e.message(), name);
                EXPECT_FALSE(e.causes().empty());
            }
        }
    }
    // An empty array is a good answer with no spots in it, not a failure.
    EXPECT_TRUE(pota("[]", NOW).empty());
    EXPECT_TRUE(wwff("[]", NOW).empty());
}

// Rows fold together when the call is identical and the frequencies are close: 900 Hz apart still
// folds, 1,500 Hz does not. The newest row keeps its time and frequency, and an older one fills in
// an empty mode or comment and adds references not yet listed. In the first case the newer WWFF
// row has no mode, so it takes FT8 from the POTA row, and the park still comes before the reserve.
TEST(HeardMerge, NewestFirstOneRowPerStationAndFrequency) {
    const HeardReference park{"POTA", "SP-0123", "Wigry"}, reserve{"WWFF", "SPFF-0042", "Wigierski"},
        other{"WWFF", "SPFF-0099", ""};
    struct Case {
        const char* name;
        std::vector<std::vector<Heard>> feeds;
        std::vector<Heard> merged;
    };
    const Case cases[] = {
        {"800 Hz apart from both services: one row, POTA first, the newer time",
         {{row("SP1ABC", 14'074'000, 100, {park}, "FT8")},
          {row("SP1ABC", 14'074'800, 200, {reserve}, "", "", "cq")}},
         {row("SP1ABC", 14'074'800, 200, {park, reserve}, "FT8", "", "cq")}},
        {"1,500 Hz apart: two rows",
         {{row("SP1ABC", 14'074'000, 100, {park})}, {row("SP1ABC", 14'075'500, 200, {reserve})}},
         {row("SP1ABC", 14'075'500, 200, {reserve}), row("SP1ABC", 14'074'000, 100, {park})}},
        {"the same code twice is kept once",
         {{row("SP1ABC", 14'074'000, 200, {park}), row("SP1ABC", 14'074'300, 100, {park, other})}},
         {row("SP1ABC", 14'074'000, 200, {park, other})}},
        {"equal times keep feed order; calls compare exactly",
         {{row("SP1ABC", 14'074'000, 100)}, {row("SP1ABC/P", 14'074'000, 100), row("SP1ABC", 14'074'100, 100, {}, "CW")}},
         {row("SP1ABC", 14'074'000, 100, {}, "CW"), row("SP1ABC/P", 14'074'000, 100)}},
        {"a row folds into the first kept partner, not the nearest",
         {{row("K1A", 14'000'000, 300), row("K1A", 14'001'500, 200), row("K1A", 14'000'900, 100, {reserve})}},
         {row("K1A", 14'000'000, 300, {reserve}), row("K1A", 14'001'500, 200)}},
        {"nothing to merge", {{}, {}}, {}},
    };
    // In the partner case the row at 14,000,900 is 600 Hz from the second kept row and 900 Hz from
    // the first, yet its reserve goes to the first. Picking the nearest partner instead would
    // change which station row shows the reference.
    for (const Case& c : cases) EXPECT_EQ(merge(c.feeds), c.merged) << c.name;
}

// A source can be written as a plain string or as a map with the name as key and null as value.
// Order and repeats survive the reading, so a list that names pota twice yields it twice.
TEST(HeardSources, OnlyTheTwoLowerCaseNames) {
    auto read = [](std::string_view text) {
        json::Value v = json::parse(text);
        json::TreeInput in(v);
        return read_sources(in);
    };
    EXPECT_EQ(read(R"(["wwff", "pota", {"pota": null}])"), (std::vector{Source::wwff, Source::pota, Source::pota}));
    // The message text is compared in full, so a change of wording in the JSON layer shows up here
    // as well.
    for (auto [text, message] : {std::pair{R"(["POTA"])", "unknown variant `POTA`, expected `pota` or `wwff`"},
                                 {R"(["sota"])", "unknown variant `sota`, expected `pota` or `wwff`"},
                                 {R"([1])", "invalid type: integer `1`, expected string or map"},
                                 {R"("pota")", "invalid type: string \"pota\", expected a sequence"}}) {
        try {
            (void)read(text);
            ADD_FAILURE() << text;
        } catch (const Error& e) {
            EXPECT_EQ(e.message(), message);
        }
    }
}

// A getter that answers from a table and records what it was asked.
struct FakeHttp final : lookup::Http {
    std::map<std::string, std::function<std::string()>> answers;
    std::vector<std::string> asked;
    std::string get(std::string_view url) override {
        // The address is noted before the lookup, so a request that ends in "no answer here" still
        // counts as asked.
        asked.emplace_back(url);
        auto it = answers.find(std::string(url));
        if (it == answers.end()) throw Error("no answer here");
        return it->second();
    }
    // The time limit here and the size cap of download are ignored, so tests with this getter say
    // nothing about either.
    std::string get_with_timeout(std::string_view url, std::chrono::milliseconds) override { return get(url); }
    std::string download(std::string_view url, std::size_t) override { return get(url); }
};

TEST(HeardRead, AnUnseamedBuildAsksTheServicesOwnAddresses) {
    // The seam is shared by the whole process. Clearing it first keeps a seam set by an earlier
    // test from changing the hosts asked below.
    http::set_seam(std::nullopt);
    FakeHttp fake;
    const HeardSpots spots = read(std::vector{Source::pota, Source::wwff}, fake, NOW);
    EXPECT_EQ(fake.asked, (std::vector<std::string>{"https://" KELVORN_POTA_HOST "/spot/activator",
                                                    "https://" KELVORN_WWFF_HOST "/static/spots.json"}));
    // The table is empty, so both requests fail, and the second feed is still asked after the
    // first has failed.
    EXPECT_EQ(spots.failed.size(), 2u);
}

TEST(HeardRead, EachFeedFailsAloneInTheOrderAsked) {
    http::set_seam(http::parse_seam("pota_host=pota.test\nwwff_host=wwff.test\n"));
    FakeHttp fake;
    fake.answers["https://pota.test/spot/activator"] = [] { return std::string("{}"); };
    fake.answers["https://wwff.test/static/spots.json"] = [] { return std::string(WWFF_FEED); };
    HeardSpots got = read(std::vector{Source::wwff, Source::pota}, fake, NOW);
    EXPECT_EQ(got.at, NOW);
    EXPECT_EQ(got.spots.size(), 2u);
    // The first text is the feed that failed and the second its error. They are equal here because
    // "{}" is not an array, and the reader's message for that is the feed's name.
    EXPECT_EQ(got.failed, (std::vector<Failed>{{"POTA", "POTA"}}));

    fake.answers.clear();
    got = read(std::vector{Source::wwff, Source::pota}, fake, NOW);
    // Failures are listed in the order of the sources passed in, WWFF first here, not in a fixed
    // order of services.
    EXPECT_EQ(got.failed, (std::vector<Failed>{{"WWFF", "no answer here"}, {"POTA", "no answer here"}}));
    EXPECT_TRUE(got.spots.empty());

    fake.asked.clear();
    // With no sources nothing is asked, and the time in the result is the one passed in, 42, not
    // the clock's.
    got = read(std::vector<Source>{}, fake, 42);
    EXPECT_TRUE(fake.asked.empty());
    EXPECT_EQ(got.at, 42);
    EXPECT_TRUE(got.spots.empty() && got.failed.empty());
    EXPECT_EQ(json::compact(got), R"({"spots":[],"failed":[],"at":42})");

    // A host the build does not name is asked nothing.
    http::set_seam(http::parse_seam("pota_host=\nwwff_host=\n"));
    i18n::set_english(true);
    got = read(std::vector{Source::pota, Source::wwff}, fake, NOW);
    EXPECT_TRUE(fake.asked.empty());
    EXPECT_EQ(got.failed, (std::vector<Failed>{{"POTA", "the POTA spot service is not configured in this build"},
                                               {"WWFF", "the WWFF spot service is not configured in this build"}}));
    // The error text is made in the language set at the time of the read, so the same failure
    // reads in Polish once English is off.
    i18n::set_english(false);
    got = read(std::vector{Source::pota}, fake, NOW);
    EXPECT_EQ(got.failed[0].error, "ta wersja programu nie ma adresu usługi spotów POTA");
    // Puts the build's own hosts back, since the empty ones would otherwise stay for whatever test
    // runs next in this process.
    http::set_seam(std::nullopt);
}

// GTK's start-up sets the locale from the environment; under a decimal comma
// the C library reads "14074.5" as 14074, the feed readers never do.
TEST(HeardFeeds, ALocaleWithADecimalCommaChangesNothing) {
    // The process id in the name keeps test processes that run at the same time from building and
    // removing the same directory.
    const std::filesystem::path dir =
        std::filesystem::temp_directory_path() / ("kelvorn-locale-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    const std::string made = "localedef -i pl_PL -f UTF-8 '" + (dir / "pl_PL.UTF-8").string() + "' >/dev/null 2>&1";
    if (std::system(made.c_str()) != 0) KELVORN_REAL_COMPONENT_UNAVAILABLE("localedef cannot make pl_PL.UTF-8");
    ::setenv("LOCPATH", dir.c_str(), 1);
    if (!std::setlocale(LC_ALL, "pl_PL.UTF-8")) KELVORN_REAL_COMPONENT_UNAVAILABLE("the pl_PL.UTF-8 locale");
    // This is the control: strtod must stop at the point and give 14074. If it gave 14074.5, the
    // locale would not be in force and the two reads below would prove nothing.
    const double c_library = std::strtod("14074.5", nullptr);
    const std::vector<Heard> rows = wwff(R"([{"activator": "SP1ABC", "frequency_khz": "14074.5",
        "spot_time": 1714564790}])", NOW);
    // The WWFF body above carries the frequency as text and this one carries it as a JSON number,
    // so both ways of reading a decimal point run under the comma locale.
    const std::vector<Heard> numbers = pota(R"([{"activator": "SP1ABC", "frequency": 14074.5,
        "spotTime": "2024-05-01T11:59:00"}])", NOW);
    // The locale goes back before any assertion, because a failed ASSERT leaves the function at
    // once and would hand the comma locale to later tests.
    std::setlocale(LC_ALL, "C");
    ::unsetenv("LOCPATH");
    std::filesystem::remove_all(dir);
    EXPECT_EQ(c_library, 14074.0) << "the locale reads a decimal comma";
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].frequency_hz, 14'074'500u);
    ASSERT_EQ(numbers.size(), 1u);
    EXPECT_EQ(numbers[0].frequency_hz, 14'074'500u);
}

// Through the real getter and the loopback server that stands for both services.
class HeardWebTest : public test::HttpsSuite {
protected:
    void routes(httplib::SSLServer& s) override {
        // Body and status are looked up when a request arrives, so a test can change them between
        // two reads without restarting the server.
        s.Get("/spot/activator", [this](const httplib::Request&, httplib::Response& res) {
            if (pota_status_ != 200) res.status = pota_status_;
            res.set_content(pota_body_, "application/json");
        });
        s.Get("/static/spots.json", [](const httplib::Request&, httplib::Response& res) {
            res.set_content(std::string(WWFF_FEED), "application/json; charset=utf-8");
        });
    }
    std::string pota_body_ = std::string(POTA_FEED);
    int pota_status_ = 200;
    lookup::Web web_;
};

TEST_F(HeardWebTest, BothFeedsMergeAndEachFailsAlone) {
    HeardSpots got = read(std::vector{Source::pota, Source::wwff}, web_, NOW);
    EXPECT_TRUE(got.failed.empty());
    // Each feed gives two rows, and the shared station folds into one, which leaves three. They
    // come newest first: NOW - 10, NOW - 90, NOW - 3600.
    ASSERT_EQ(got.spots.size(), 3u);
    EXPECT_EQ(got.spots[0].call, "DL9XX");
    // SP1ABC/P from both services, 800 Hz apart: one row with the POTA park first.
    EXPECT_EQ(got.spots[1].call, "SP1ABC/P");
    ASSERT_EQ(got.spots[1].references.size(), 2u);
    EXPECT_EQ(got.spots[1].references[0].program, "POTA");
    EXPECT_EQ(got.spots[1].references[1].code, "SPFF-0042");
    EXPECT_EQ(got.spots[2].call, "K1ABC");
    const auto seen = server_->seen();
    // One request for each feed, with no retry or extra probe.
    ASSERT_EQ(seen.size(), 2u);
    for (const auto& s : seen) EXPECT_EQ(s.header("User-Agent"), "kelvorn/0.48.1");

    pota_body_ = "{}";
    got = read(std::vector{Source::pota, Source::wwff}, web_, NOW);
    EXPECT_EQ(got.failed, (std::vector<Failed>{{"POTA", "POTA"}}));
    EXPECT_EQ(got.spots.size(), 2u);

    // The body is still "{}", but the error now names the status: a refused answer never reaches
    // the feed reader.
    pota_status_ = 404;
    i18n::set_english(true);
    EXPECT_EQ(read(std::vector{Source::pota}, web_, NOW).failed[0].error, "the service answered 404 Not Found");
    i18n::set_english(false);
    EXPECT_EQ(read(std::vector{Source::pota}, web_, NOW).failed[0].error, "usługa odpowiedziała 404 Not Found");

    auto seam = server_->seam(*ca_);
    // Only the port behind pota.test changes. The rest of the seam stays as the server made it, so
    // the failure can come from nothing but the connection.
    seam.loopback["pota.test"] = test::closed_port();
    http::set_seam(seam);
    EXPECT_EQ(read(std::vector{Source::pota}, web_, NOW).failed,
              (std::vector<Failed>{{"POTA", "Couldn't connect to server"}}));

    seam.hosts["wwff"] = "";
    http::set_seam(seam);
    // Counting before and after shows that an empty host stops the read before any request goes
    // out, not just that the message is right.
    const std::size_t before = server_->requests();
    i18n::set_english(true);
    EXPECT_EQ(read(std::vector{Source::wwff}, web_, NOW).failed,
              (std::vector<Failed>{{"WWFF", "the WWFF spot service is not configured in this build"}}));
    i18n::set_english(false);
    EXPECT_EQ(server_->requests(), before);
}

}  // namespace
}  // namespace kelvorn::heard
