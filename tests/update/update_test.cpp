/*
 * Exercises the update check from version parsing up to a real TLS request. The early tests drive
 * check() with a fake fetch and a State held in memory, so they can count requests, inspect URLs
 * and see which members change. A second group covers the state file: what save_file writes and
 * what load_file accepts. The last group joins both, loading the state, checking through
 * fetch_endpoint against a loopback server and saving again. Throughout, an unforced check hides
 * its failures and keeps the state, while a forced one throws an Error.
 */
#include "update/update.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "../support/https_server.hpp"
#include "base/error.hpp"
#include "base/file.hpp"
#include "json/json.hpp"
#include "../support/english.hpp"

using namespace kelvorn;

namespace {

using Parts = std::optional<std::array<std::uint32_t, 3>>;

TEST(UpdateParts, Table) {
    const std::pair<const char*, Parts> cases[] = {
        {"0.49.0", std::array<std::uint32_t, 3>{0, 49, 0}},
        {"1.2.3.4", std::array<std::uint32_t, 3>{1, 2, 3}},
        {" +1.2.3 ", std::array<std::uint32_t, 3>{1, 2, 3}},
        {"4294967295.0.0", std::array<std::uint32_t, 3>{4294967295u, 0, 0}},
        {"v0.49.0", std::nullopt},
        {"0.49", std::nullopt},
        {"0.49.0-beta", std::nullopt},
        {"4294967296.0.0", std::nullopt},
        {"1..2", std::nullopt},
        {"-1.2.3", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& [text, want] : cases) EXPECT_EQ(update::parts(text), want) << text;
}

// The running version is 0.48.1 and parts compare as numbers, so 0.48.10 is newer because 10 > 1.
// The first differing part decides: 0.47.9 is older since 47 < 48, whatever follows. An equal
// version is not newer, and neither is a text that parts() refuses, such as v0.49.0.
TEST(UpdateView, NewerComparesThePartsInOrder) {
    const std::pair<const char*, bool> cases[] = {
        {"0.48.10", true}, {"0.48.1", false}, {"1.0.0", true}, {"0.47.9", false},
        {"v0.49.0", false}, {"0.49", false},
    };
    for (const auto& [latest, newer] : cases) {
        update::State s;
        s.latest = latest;
        EXPECT_EQ(update::view(s).newer, newer) << latest;
    }
    // The page gets explicit nulls for an unknown version and address, so the exact text, member
    // order included, is fixed here.
    EXPECT_EQ(json::compact(update::view(update::State{})),
              R"({"enabled":true,"current":"0.48.1","latest":null,"newer":false,"url":null})");
}

// A fetch that records the URLs it was asked for.
struct Recorder {
    // Filled before the failure is raised, so its size counts attempts and not just answers.
    std::vector<std::string> urls;
    std::string answer = R"({"version":"0.49.0","url":"https://example.test/get"})";
    bool fail = false;
    // The returned function keeps a pointer to this Recorder, which must therefore outlive it.
    // Changes to answer or fail act on the next call, even through a function obtained earlier.
    update::Fetch fetch() {
        return [this](const std::string& url) {
            urls.push_back(url);
            if (fail) throw Error("Couldn't connect to server");
            return answer;
        };
    }
};

// One version everywhere, the one CMake's project() gives: what the check sends,
// what the page is told is running and the user agent of every request.
TEST(UpdateVersion, IsTheProjectVersionEverywhere) {
    // Comes from the build, so a version raised in only one place fails one of the comparisons
    // below.
    const std::string project = KELVORN_PROJECT_VERSION;
    EXPECT_EQ(update::CURRENT, project);
    EXPECT_EQ(update::view(update::State{}).current, project);
    EXPECT_EQ(http::USER_AGENT, "kelvorn/" + project);
    Recorder r;
    update::State s;
    update::check(s, r.fetch(), "https://update.test", "2026-12-15", true);
    ASSERT_EQ(r.urls.size(), 1u);
    EXPECT_EQ(r.urls[0], "https://update.test/v1/latest?v=" + project + "&os=linux&first=1");
}

// The rule behind the table is force || (enabled && !checked_today). With checks disabled, for
// example, an unforced call sends nothing, yet a forced one asks even if today's check is already
// done.
TEST(UpdateCheck, WhenARequestIsMade) {
    struct Case {
        bool enabled;
        bool checked_today;
        bool force;
        bool asks;
    };
    const Case cases[] = {
        {true, false, false, true},  {true, true, false, false}, {false, false, false, false},
        {false, false, true, true},  {true, true, true, true},   {false, true, true, true},
    };
    for (const auto& c : cases) {
        Recorder r;
        update::State s;
        s.enabled = c.enabled;
        // The day is compared as a date text with the one passed to check(), so yesterday's date
        // is enough to make a check due.
        s.checked_on = c.checked_today ? "2026-12-15" : "2026-12-14";
        update::check(s, r.fetch(), "https://update.test", "2026-12-15", c.force);
        EXPECT_EQ(r.urls.size(), c.asks ? 1u : 0u)
            << c.enabled << c.checked_today << c.force;
        // A forced check by a user who disabled the automatic ones must not switch them back on.
        EXPECT_EQ(s.enabled, c.enabled);
    }
}

// Four checks lead to three requests. The first fails and leaves the day open, so the second may
// ask again on the same date. Its answer closes the day, which silences the third. The fourth runs
// on the next date with a state rebuilt from its own JSON text.
TEST(UpdateCheck, OneRequestADayAndTheFirstMarkUntilAnAnswer) {
    Recorder r;
    update::State s;
    r.fail = true;
    auto v = update::check(s, r.fetch(), "https://update.test", "2026-12-15", false);
    // The failure is not reported to an automatic caller; it gets the same view as if nothing had
    // been asked.
    EXPECT_EQ(v, update::view(update::State{}));
    EXPECT_EQ(s, update::State{});  // a failed automatic check changes nothing
    r.fail = false;
    v = update::check(s, r.fetch(), "https://update.test", "2026-12-15", false);
    EXPECT_TRUE(v.newer);
    update::check(s, r.fetch(), "https://update.test", "2026-12-15", false);
    // A restart reads the saved state: no first mark any more.
    update::State restarted = update::State::from_text(json::compact(s));
    update::check(restarted, r.fetch(), "https://update.test", "2026-12-16", false);
    ASSERT_EQ(r.urls.size(), 3u);
    EXPECT_EQ(r.urls[0], "https://update.test/v1/latest?v=0.48.1&os=linux&first=1");
    // Still marked as first, because the failed attempt was never recorded as announced.
    EXPECT_EQ(r.urls[1], "https://update.test/v1/latest?v=0.48.1&os=linux&first=1");
    EXPECT_EQ(r.urls[2], "https://update.test/v1/latest?v=0.48.1&os=linux");
    EXPECT_EQ(restarted.checked_on, "2026-12-16");
    EXPECT_EQ(s.latest, "0.49.0");
    EXPECT_EQ(s.url, "https://example.test/get");
}

TEST(UpdateCheck, Answers) {
    const kelvorn::test::InEnglish in_english;
    Recorder r;
    update::State s;
    // Preset so that the empty answer below has something to clear.
    s.latest = "0.49.0";
    r.answer = "{}";
    auto v = update::check(s, r.fetch(), "https://update.test", "2026-12-15", true);
    // An answer without a version replaces the remembered one with nothing, so an old offer does
    // not linger.
    EXPECT_EQ(v.latest, std::nullopt);
    EXPECT_EQ(v.url, std::nullopt);
    EXPECT_FALSE(v.newer);
    r.answer = R"({"version":"1.0.0","channel":"stable","notes":[1,2]})";
    // Unknown members such as channel and notes are ignored here, unlike in the state file, so the
    // server can add members without breaking this client.
    EXPECT_EQ(update::check(s, r.fetch(), "https://update.test", "2026-12-15", true).latest, "1.0.0");
    // A repeated member is ambiguous, so the whole answer is refused and neither version is
    // picked.
    r.answer = R"({"version":"1.0.0","version":"2.0.0"})";
    try {
        update::check(s, r.fetch(), "https://update.test", "2026-12-15", true);
        FAIL();
    } catch (const Error& e) {
        EXPECT_EQ(e.message(), "update answer");
    }
    auto before = s;
    // The date moves on to the 16th because the 15th is already answered; on the same day an
    // unforced check would send nothing and the bad answer would not be met.
    EXPECT_NO_THROW(update::check(s, r.fetch(), "https://update.test", "2026-12-16", false));
    EXPECT_EQ(s, before);
}

// The unforced call returns the view of an untouched state, while the forced one throws a message
// that tells the user why. Neither reaches the fetch function.
TEST(UpdateCheck, AnUnconfiguredBuildAsksNothing) {
    const kelvorn::test::InEnglish in_english;
    Recorder r;
    update::State s;
    EXPECT_EQ(update::check(s, r.fetch(), "", "2026-12-15", false), update::view(update::State{}));
    try {
        update::check(s, r.fetch(), "", "2026-12-15", true);
        FAIL();
    } catch (const Error& e) {
        EXPECT_EQ(e.message(), "update check is not configured in this build");
    }
    EXPECT_TRUE(r.urls.empty());
}

// Gives each test a directory named after the process and the test, so parallel runs do not share
// files. SetUp only clears leftovers and does not create the directory, which leaves that work to
// save_file.
class UpdateFiles : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = std::filesystem::temp_directory_path() /
               ("kelvorn-update-" + std::to_string(::getpid()) + "-" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::remove_all(dir_);
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }
    std::filesystem::path dir_;
};

TEST_F(UpdateFiles, StateTable) {
    const kelvorn::test::InEnglish in_english;
    auto path = dir_ / "data" / "update-check.json";
    // A missing file is not an error: it gives nullopt, which the caller can tell from a file that
    // is present but unreadable as a state.
    EXPECT_EQ(update::load_file(path), std::nullopt);
    update::State s;
    s.checked_on = "2026-12-15";
    s.announced = true;
    s.latest = "0.49.0";
    update::save_file(path, s);
    EXPECT_EQ(base::read_file(path, 4096),
              R"({"enabled":true,"checked_on":"2026-12-15","announced":true,"latest":"0.49.0","url":null})");
    // No neighbouring .new file may remain once a save has returned.
    EXPECT_FALSE(std::filesystem::exists(dir_ / "data" / "update-check.json.new"));
    EXPECT_EQ(update::load_file(path), s);

    // Members left out take their defaults, so {} loads. An unknown member, a repeated one or a
    // wrong type refuses the whole file.
    const std::pair<const char*, bool> texts[] = {
        {"{}", true},
        {R"({"enabled":false})", true},
        {R"({"enabled":true,"extra":1})", false},
        {R"({"enabled":true,"enabled":false})", false},
        {R"({"latest":5})", false},
        {"", false},
    };
    for (const auto& [text, ok] : texts) {
        // The temporary stream is destroyed at the end of this statement, which flushes and closes
        // the file before load_file opens it.
        std::ofstream(path, std::ios::trunc) << text;
        if (ok) {
            EXPECT_NO_THROW(update::load_file(path)) << text;
        } else {
            try {
                update::load_file(path);
                // Records the failure and goes on with the next text, where FAIL would end the
                // test.
                ADD_FAILURE() << text;
            } catch (const Error& e) {
                EXPECT_EQ(e.message(), "update state") << text;
            }
        }
    }
}

// The real client against a loopback endpoint: what the server sees, and the
// failures that leave the saved state alone.
class UpdateEndpoint : public test::HttpsSuite {
protected:
    void routes(httplib::SSLServer& s) override {
        answer_ = [](httplib::Response& res) {
            res.set_content(R"({"version":"0.49.0","url":null})", "application/json");
        };
        // The handler looks up answer_ at each request, so a test can replace the answer after the
        // server has started.
        s.Get("/v1/latest", [this](const httplib::Request&, httplib::Response& res) { answer_(res); });
    }
    // The saved date lies one day before the one run() uses, so an automatic check is due. The
    // bytes read back are the baseline for tests that expect an unchanged file.
    void SetUp() override {
        HttpsSuite::SetUp();
        path_ = std::filesystem::temp_directory_path() /
                ("kelvorn-update-endpoint-" + std::to_string(::getpid()) + ".json");
        state_.checked_on = "2026-12-14";
        update::save_file(path_, state_);
        bytes_ = base::read_file(path_, 4096);
    }
    void TearDown() override {
        HttpsSuite::TearDown();
        std::filesystem::remove(path_);
    }
    // One check as the request does it: load, check, save on success.
    update::Update run(bool force) {
        // SetUp must have written the file; value() throws on an absent state.
        auto s = update::load_file(path_).value();
        auto v = update::check(s, update::fetch_endpoint, update::endpoint_base(), "2026-12-15", force);
        // Skipped when a forced check throws. After a failed automatic check it does run, but
        // writes the unchanged state, so the bytes stay equal.
        update::save_file(path_, s);
        return v;
    }

    // Set before the server sees a request; the handler only reads it.
    std::function<void(httplib::Response&)> answer_;
    std::filesystem::path path_;
    update::State state_;
    std::string bytes_;
};

TEST_F(UpdateEndpoint, TheServerSeesOnlyVersionAndSystem) {
    EXPECT_TRUE(run(false).newer);
    EXPECT_TRUE(run(false).newer);  // the same day: from the saved state
    auto seen = server_->seen();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].target, "/v1/latest?v=0.48.1&os=linux&first=1");
    EXPECT_EQ(seen[0].header("User-Agent"), "kelvorn/0.48.1");
    EXPECT_FALSE(seen[0].has("Cookie"));
}

// Each failure is tried twice. The automatic run returns a view with nothing newer, the forced run
// throws, and after both the file must match its first bytes. The redirect stays in place for all
// cases, but only the 302 case has a connection that gets far enough to receive it.
TEST_F(UpdateEndpoint, FailuresLeaveTheStateFileAlone) {
    answer_ = [](httplib::Response& res) { res.set_redirect("https://update.test/elsewhere"); };
    struct Case {
        const char* name;
        std::function<void(http::Seam&)> change;
    };
    test::TestCa other("update-other");
    const Case cases[] = {
        {"refused", [](http::Seam& seam) { seam.loopback["update.test"] = test::closed_port(); }},
        {"unknown CA", [&](http::Seam& seam) { seam.ca_file = other.ca(); }},
        {"302", [](http::Seam&) {}},
    };
    for (const auto& c : cases) {
        // Starts from the working settings again, so one case's change does not carry over into
        // the next.
        auto seam = server_->seam(*ca_);
        c.change(seam);
        http::set_seam(seam);
        EXPECT_FALSE(run(false).newer) << c.name;
        EXPECT_EQ(base::read_file(path_, 4096), bytes_) << c.name;
        try {
            run(true);
            ADD_FAILURE() << c.name;
        } catch (const Error& e) {
            // The error text shown to the user must name neither the host nor the path that was
            // asked.
            EXPECT_EQ(e.full_message().find("update.test"), std::string::npos) << e.full_message();
            EXPECT_EQ(e.full_message().find("/v1/latest"), std::string::npos) << e.full_message();
        }
        EXPECT_EQ(base::read_file(path_, 4096), bytes_) << c.name;
    }
}

TEST_F(UpdateEndpoint, OversizeAndSilentAnswers) {
    answer_ = [](httplib::Response& res) {
        // That is 2,097,153 bytes, one more than 2 MiB.
        res.set_content(std::string(2 * 1024 * 1024 + 1, ' '), "application/json");
    };
    EXPECT_FALSE(run(false).newer);
    EXPECT_EQ(base::read_file(path_, 4096), bytes_);
    EXPECT_THROW(run(true), Error);

    answer_ = [this](httplib::Response& res) {
        server_->stall();
        res.set_content("{}", "application/json");
    };
    auto seam = server_->seam(*ca_);
    // Keeps the wait for the silent server short; the client gives up and the automatic check
    // treats that like its other failures.
    seam.timeout = std::chrono::milliseconds(300);
    http::set_seam(seam);
    EXPECT_FALSE(run(false).newer);
    EXPECT_EQ(base::read_file(path_, 4096), bytes_);
}

}  // namespace
