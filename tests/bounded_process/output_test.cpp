#include "bounded_process/bounded_process.hpp"
#include "support.hpp"
#include "../support/english.hpp"

#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/error.hpp"
#include "base/time.hpp"
#include "i18n/i18n.hpp"

namespace kelvorn::bounded_process {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::HasSubstr;

// A safety net for fixtures that should end by themselves at once: a fault
// shows as a failure instead of a hang. No test waits for it to pass.
constexpr Duration GENEROUS = 20s;

std::optional<Error> failure(const Command& c, Duration limit, std::size_t cap,
                             base::Clock* clock = nullptr) {
    try {
        if (clock)
            output(c, limit, cap, *clock);
        else
            output(c, limit, cap);
    } catch (const Error& e) {
        return e;
    }
    return std::nullopt;
}

class TempDir : public testing::Test {
protected:
    void SetUp() override {
        std::string tmpl = (fs::path(testing::TempDir()) / "kelvorn-bp-XXXXXX").string();
        ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
        dir_ = tmpl;
    }
    void TearDown() override { fs::remove_all(dir_); }
    fs::path dir_;
};

// --- output limits and results ---------------------------------------------

TEST(Output, StreamsAreCappedSeparatelyAtExactlyTheLimit) {
    i18n::set_english(true);
    struct Case {
        const char* name;
        const char* script;
        std::size_t cap;
        bool passes;
        std::size_t out_size;
        std::size_t err_size;
    };
    // 100000 bytes is more than a pipe holds, so reading must keep up with the writer.
    const Case cases[] = {
        {"exact cap on stdout", "head -c 100000 /dev/zero", 100000, true, 100000, 0},
        {"cap + 1 on stdout", "head -c 100001 /dev/zero", 100000, false, 0, 0},
        {"cap + 1 on stderr, small stdout", "echo small; head -c 1025 /dev/zero >&2", 1024, false, 0, 0},
        {"exact cap on both", "head -c 1024 /dev/zero; head -c 1024 /dev/zero >&2", 1024, true, 1024, 1024},
        {"both full pipes, stderr first", "head -c 300000 /dev/zero >&2; head -c 300000 /dev/zero",
         300000, true, 300000, 300000},
        {"nothing at cap 0", "true", 0, true, 0, 0},
        {"one byte at cap 0", "printf x", 0, false, 0, 0},
    };
    for (const auto& k : cases) {
        if (k.passes) {
            try {
                const Output o = output(sh(k.script), GENEROUS, k.cap);
                EXPECT_EQ(o.out.size(), k.out_size) << k.name;
                EXPECT_EQ(o.err.size(), k.err_size) << k.name;
                EXPECT_EQ(o.status.code(), 0) << k.name;
            } catch (const Error& e) {
                ADD_FAILURE() << k.name << ": " << e.full_message();
            }
        } else {
            const auto e = failure(sh(k.script), GENEROUS, k.cap);
            ASSERT_TRUE(e) << k.name;
            EXPECT_EQ(e->full_message(), "The external program exceeded its output limit.") << k.name;
            EXPECT_TRUE(e->has_marker(OUTPUT_LIMIT_MARKER)) << k.name;
        }
    }
}

TEST(Output, StatusAndStreamsAreReportedAsTheProgramLeftThem) {
    struct Case {
        const char* name;
        const char* script;
        std::optional<int> code;
        std::optional<int> signal;
        const char* out;
        const char* err;
    };
    const Case cases[] = {
        {"non-zero exit", "echo out; echo oops >&2; exit 3", 3, std::nullopt, "out\n", "oops\n"},
        {"standard input is at its end at once", "cat; echo done", 0, std::nullopt, "done\n", ""},
        {"ended by a signal", "echo before; kill -9 $$", std::nullopt, 9, "before\n", ""},
        {"bytes kept as they are", "printf 'a\\000b\\377'", 0, std::nullopt, "a\0b\xff", ""},
    };
    for (const auto& k : cases) {
        const Output o = output(sh(k.script), GENEROUS, 4096);
        EXPECT_EQ(o.status.code(), k.code) << k.name;
        EXPECT_EQ(o.status.signal(), k.signal) << k.name;
        EXPECT_EQ(o.err, k.err) << k.name;
        if (std::string_view(k.name) == "bytes kept as they are")
            EXPECT_EQ(o.out, std::string("a\0b\xff", 4)) << k.name;
        else
            EXPECT_EQ(o.out, k.out) << k.name;
    }
}

TEST(Output, AProgramThatCannotStartSaysSoWithTheSystemReason) {
    const kelvorn::test::InEnglish english;  // the texts below are the English ones
    const fs::path plain = fs::path(testing::TempDir()) / "kelvorn-bp-not-executable";
    std::ofstream(plain) << "#!/bin/sh\n";
    fs::permissions(plain, fs::perms::owner_read | fs::perms::owner_write);
    struct Case {
        const char* name;
        Command command;
        const char* reason;
    };
    const Case cases[] = {
        {"missing path", Command("/nonexistent/kelvorn-program"), "No such file or directory"},
        {"missing name on PATH", Command("kelvorn-no-such-program"), "No such file or directory"},
        {"not executable", Command(plain.string()), "Permission denied"},
        {"missing working folder", Command("true").current_dir("/nonexistent/kelvorn-dir"),
         "No such file or directory"},
    };
    for (const auto& k : cases) {
        const auto e = failure(k.command, GENEROUS, 16);
        ASSERT_TRUE(e) << k.name;
        EXPECT_EQ(e->message(), "cannot start external program") << k.name;
        EXPECT_EQ(e->causes(), std::vector<std::string>{k.reason}) << k.name;
        EXPECT_TRUE(e->has_marker(CANNOT_START_MARKER)) << k.name;
    }
    fs::remove(plain);
}

TEST(Output, TheCommandSetsArgumentsEnvironmentAndFolder) {
    const Output args = output(Command("printf").args({"[%s]", "a b", "", "$HOME", ";x"}), GENEROUS, 256);
    EXPECT_EQ(args.out, "[a b][][$HOME][;x]") << "arguments went through a shell";

    ::setenv("KELVORN_INHERITED", "yes", 1);
    const Output env = output(Command("env").env("KELVORN_SET", "1").env_remove("KELVORN_INHERITED"),
                              GENEROUS, 1 << 20);
    ::unsetenv("KELVORN_INHERITED");
    EXPECT_THAT(env.out, HasSubstr("KELVORN_SET=1\n"));
    EXPECT_THAT(env.out, testing::Not(HasSubstr("KELVORN_INHERITED")));

    const Output cleared = output(Command("/usr/bin/env").env_clear().env("ONLY", "this"), GENEROUS, 256);
    EXPECT_EQ(cleared.out, "ONLY=this\n");

    const Output pwd = output(Command("pwd").current_dir("/"), GENEROUS, 256);
    EXPECT_EQ(pwd.out, "/\n");
}

// --- the APPIMAGE rule -----------------------------------------------------

class AppImageRule : public testing::Test {
protected:
    void SetUp() override {
        for (const char* v : {"APPIMAGE", "LD_LIBRARY_PATH", "LD_PRELOAD"}) {
            if (const char* s = std::getenv(v)) saved_.emplace_back(v, s);
            ::unsetenv(v);
        }
    }
    void TearDown() override {
        for (const char* v : {"APPIMAGE", "LD_LIBRARY_PATH", "LD_PRELOAD"}) ::unsetenv(v);
        for (const auto& [k, v] : saved_) ::setenv(k.c_str(), v.c_str(), 1);
    }
    static std::vector<std::string> library_entries(const Command& c) {
        std::vector<std::string> out;
        for (const auto& e : c.environment())
            if (e.rfind("LD_LIBRARY_PATH=", 0) == 0 || e.rfind("LD_PRELOAD=", 0) == 0) out.push_back(e);
        return out;
    }
    std::vector<std::pair<std::string, std::string>> saved_;
};

TEST_F(AppImageRule, LibraryPathsAreRemovedOnlyUnderAnAppImage) {
    ::setenv("LD_LIBRARY_PATH", "/tmp/kelvorn-bundle/lib", 1);
    for (bool appimage : {false, true}) {
        if (appimage) ::setenv("APPIMAGE", "/tmp/kelvorn.AppImage", 1);
        // Inherited from this process and set on the command alike.
        Command c("true");
        c.env("LD_PRELOAD", "/tmp/kelvorn-bundle/lib/hook.so");
        remove_appimage_libraries(c);
        const std::vector<std::string> expected =
            appimage ? std::vector<std::string>{}
                     : std::vector<std::string>{"LD_LIBRARY_PATH=/tmp/kelvorn-bundle/lib",
                                                "LD_PRELOAD=/tmp/kelvorn-bundle/lib/hook.so"};
        EXPECT_EQ(library_entries(c), expected) << "APPIMAGE set: " << appimage;
    }
    // The rest of the environment is left as it is.
    Command c("true");
    c.env("KELVORN_KEEP", "1");
    remove_appimage_libraries(c);
    const auto env = c.environment();
    EXPECT_NE(std::find(env.begin(), env.end(), "KELVORN_KEEP=1"), env.end());
}

// --- the time limit ----------------------------------------------------------

// A clock that stands still until a file appears, then jumps far ahead: the
// deadline passes exactly when the fixture says it is ready, with no waiting.
class ReadyClock final : public base::Clock {
public:
    explicit ReadyClock(fs::path ready) : ready_(std::move(ready)) {}
    std::int64_t now_unix_millis() override { return 0; }
    // The first reading is the run's start, taken after the program was started:
    // on a loaded machine the program may already have written its file by then,
    // and a start read as "late" would put the deadline out of reach.
    std::int64_t monotonic_millis() override {
        if (!started_) {
            started_ = true;
            return 0;
        }
        return fs::exists(ready_) ? std::int64_t{1} << 40 : 0;
    }

private:
    fs::path ready_;
    bool started_ = false;
};

// Adopts the orphans of the fixtures, so that killed grandchildren are reaped
// here rather than left as zombies for whatever the container's first process is.
class Orphans {
public:
    Orphans() { ::prctl(PR_SET_CHILD_SUBREAPER, 1); }
    ~Orphans() { ::prctl(PR_SET_CHILD_SUBREAPER, 0); }
    // Reaps children until none is left, for at most `limit`; true when none is.
    bool reap_all(std::chrono::milliseconds limit) {
        const auto end = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < end) {
            int status;
            const pid_t r = ::waitpid(-1, &status, WNOHANG);
            if (r < 0 && errno == ECHILD) return true;
            if (r == 0) std::this_thread::sleep_for(5ms);
        }
        return false;
    }
};

std::string slurp(const fs::path& p) {
    std::ifstream in(p);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

using TimeLimit = TempDir;

TEST_F(TimeLimit, ADeadlineKillsTheWholeGroupEvenAfterTheProgramItselfEnded) {
    i18n::set_english(true);
    const fs::path ready = dir_ / "ready";
    Orphans orphans;
    // The program starts a grandchild that holds both pipes, writes its own
    // process number (the group's) and ends; only the group kill can end the rest.
    const Command c = sh("sh -c 'sleep 30; :' & echo $$ > \"$0.tmp\" && mv \"$0.tmp\" \"$0\"; exit 0")
                          .arg(ready.string());
    ReadyClock clock(ready);
    const auto start = std::chrono::steady_clock::now();
    const auto e = failure(c, 1h, 4096, &clock);
    ASSERT_TRUE(e);
    EXPECT_EQ(e->full_message(), "The external program exceeded its time limit.");
    EXPECT_TRUE(e->has_marker(TIME_LIMIT_MARKER));
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s) << "waited for the grandchild";

    const std::string group = slurp(ready);
    ASSERT_FALSE(group.empty());
    EXPECT_TRUE(orphans.reap_all(5s)) << "a process of the group is still running";
    const Output left = output(Command("pgrep").arg("-g").arg(group.substr(0, group.find('\n'))),
                               GENEROUS, 4096);
    EXPECT_EQ(left.status.code(), 1) << "pgrep found: " << left.out;
    EXPECT_EQ(left.out, "");
}

TEST(TimeLimitMessage, FollowsTheLanguageAtTheMomentOfFailure) {
    struct Case {
        bool english;
        const char* message;
    };
    const Case cases[] = {
        {false, "Program zewnętrzny przekroczył limit czasu."},
        {true, "The external program exceeded its time limit."},
    };
    for (const auto& k : cases) {
        i18n::set_english(k.english);
        base::ManualClock clock;
        // Already past the deadline at the first look: a limit of zero.
        const auto e = failure(Command("sleep").arg("30"), 0ms, 16, &clock);
        ASSERT_TRUE(e);
        EXPECT_EQ(e->full_message(), k.message);
    }
    i18n::set_english(true);
    const auto e = failure(sh("head -c 2 /dev/zero"), GENEROUS, 1);
    i18n::set_english(false);
    ASSERT_TRUE(e);
    EXPECT_EQ(e->full_message(), "The external program exceeded its output limit.");
    EXPECT_EQ(failure(sh("head -c 2 /dev/zero"), GENEROUS, 1)->full_message(),
              "Program zewnętrzny przekroczył limit odpowiedzi.");
    i18n::set_english(true);
}

TEST(TimeLimitMessage, AManualClockMovedPastTheDeadlineEndsTheRun) {
    i18n::set_english(true);
    base::ManualClock clock;
    std::atomic<bool> done{false};
    std::thread mover([&] {
        // Moves time on while the run is going: the run must notice without
        // any event from the program.
        while (!done) {
            clock.advance(60'000);
            std::this_thread::sleep_for(10ms);
        }
    });
    const auto e = failure(Command("sleep").arg("30"), 10min, 16, &clock);
    done = true;
    mover.join();
    ASSERT_TRUE(e);
    EXPECT_TRUE(e->has_marker(TIME_LIMIT_MARKER));
}

TEST(TimeLimitMessage, ALimitTooLargeToAddMeansNoLimit) {
    struct Case {
        const char* name;
        std::int64_t now;
        Duration limit;
    };
    const Case cases[] = {
        {"largest limit", 0, NO_TIME_LIMIT},
        {"clock near its end", std::numeric_limits<std::int64_t>::max() - 5, 1h},
    };
    for (const auto& k : cases) {
        base::ManualClock clock(0, k.now);
        const Output o = output(Command("echo").arg("hi"), k.limit, 16, clock);
        EXPECT_EQ(o.out, "hi\n") << k.name;
    }
}

TEST(OutputLimit, APassedLimitEndsTheRunAtOnceAndLeavesNothing) {
    i18n::set_english(true);
    Orphans orphans;
    // The program would keep running for half a minute after overflowing.
    const auto start = std::chrono::steady_clock::now();
    base::ManualClock still;  // no deadline can pass
    const auto e = failure(sh("head -c 2000 /dev/zero; sleep 30"), 1h, 1000, &still);
    ASSERT_TRUE(e);
    EXPECT_TRUE(e->has_marker(OUTPUT_LIMIT_MARKER));
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
    EXPECT_TRUE(orphans.reap_all(5s)) << "a process of the run is still there";
}

TEST(Output, RunsOnSeveralThreadsAtOnceDoNotShareAnything) {
    // Each run's pipes must close on exec, or a program started by another
    // thread holds them open and its reader waits for that one to end.
    std::vector<std::thread> threads;
    std::atomic<int> ok{0};
    for (int i = 0; i < 8; ++i) {
        threads.emplace_back([&, i] {
            const std::string script =
                i % 2 ? "echo " + std::to_string(i) : "sleep 4; echo " + std::to_string(i);
            const auto start = std::chrono::steady_clock::now();
            const Output o = output(sh(script), GENEROUS, 64);
            // Well short of the slow runs' 4 s, yet far above what starting a shell takes on a loaded machine.
            const bool fast = i % 2 == 0 || std::chrono::steady_clock::now() - start < 3s;
            if (o.out == std::to_string(i) + "\n" && fast) ++ok;
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(ok.load(), 8);
}

}  // namespace
}  // namespace kelvorn::bounded_process
