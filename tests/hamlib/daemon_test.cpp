// The supervisor with stand-in daemons (shell scripts named rigctld) on a
// clock that moves only when the test moves it.
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include "../support/fake_time.hpp"
#include "base/error.hpp"
#include "hamlib/daemon.hpp"
#include "i18n/i18n.hpp"
#include "net/net.hpp"
#include "../support/ports.hpp"
#include "support.hpp"

namespace kelvorn::hamlib {
namespace {

namespace fs = std::filesystem;
using test_support::FakeTime;

// Runs a supervisor against shell scripts and checks the status it publishes through failures,
// pauses, a missing program and a stubborn process. The supervisor works on its own thread and
// waits on the fake clock, while the scripts are real processes in real time. A test therefore
// waits for the process to reach a point first and moves the clock afterwards. The script, the
// records and the log of starts share one temporary folder, and status_ is where the supervisor's
// results are read.
class Supervisor : public testing::Test {
protected:
    void SetUp() override { i18n::set_english(true); }
    void TearDown() override {
        stop();
        i18n::set_english(false);
    }

    // A stand-in rigctld in the test's own program folder; it notes each start.
    void stand_in(const std::string& body) {
        // The added first line appends to a file at each launch, which lets starts() count
        // restarts from outside the supervisor.
        write_script(bin(), "rigctld", "echo start >> '" + (dir_.path() / "starts").string() + "'\n" + body);
    }
    fs::path bin() const { return dir_.path() / "bin"; }
    std::size_t starts() const { return lines_in(dir_.path() / "starts"); }

    // The spaces around the device are deliberate: the messages expected below name it without
    // them.
    Spec spec(std::string device = " /dev/ttyUSB9 ") {
        Spec s;
        s.launch = {true, 1, std::move(device), 0};
        s.port = test_support::private_port();
        return s;
    }
    // No value means the test's own program folder; an empty list is different and means there is
    // nowhere to look.
    Options options(std::optional<std::vector<std::string>> search = std::nullopt) {
        Options o;
        o.timing = {time_.clock, time_.waiter()};
        o.records = dir_.path() / "records";
        o.search = search ? std::move(search) : std::vector<std::string>{bin().string()};
        return o;
    }
    void start(Spec s, Options o) {
        // The count is taken before the launch, so that the supervisor's first wait is surely
        // counted. Once start returns, the first status has been published and can be read without
        // polling.
        const std::size_t before = time_.calls();
        daemon_.emplace(Daemon::start(std::move(s), status_, [this] { ++changes_; }, std::move(o)));
        time_.until_call(before + 1);
    }
    // Stops the supervisor while time passes for its kill grace.
    void stop() {
        if (!daemon_) return;
        // Ending the supervisor blocks until its waits on the fake clock are over. It has to
        // happen on another thread while this one moves time, or neither would get on.
        auto done = std::async(std::launch::async, [&] { daemon_.reset(); });
        while (done.wait_for(std::chrono::milliseconds(1)) != std::future_status::ready) time_.advance(50);
    }
    DaemonStatus now() const { return status_.copy(); }

    // Moves time in watch steps until the daemon has failed again (it is then
    // in its pause): each step once the stand-in has ended, so that the
    // supervisor finds it ended at its next look.
    void until_failed() {
        for (int i = 0; i < 20 && now().state != State::failed; ++i) {
            // One copy supplies both state and pid, so the two belong together even if the
            // supervisor publishes meanwhile.
            const DaemonStatus seen = now();
            ASSERT_EQ(seen.state, State::starting);
            (void)eventually([&] { return exited(static_cast<int>(*seen.pid)); }, "the stand-in ended");
            time_.advance_settled(WATCH_MS);
        }
        // The loop gives up after 20 steps, so a daemon that never fails ends in a failed check
        // rather than a hang.
        ASSERT_EQ(now().state, State::failed);
    }

    TempFolder dir_;
    FakeTime time_;
    base::Held<DaemonStatus> status_;
    std::atomic<int> changes_{0};
    // Declared last and so destroyed first, while the clock, status and counter it uses still
    // exist.
    std::optional<Daemon> daemon_;
};

TEST_F(Supervisor, AFailingDaemonIsExplainedAndRestartedAfterGrowingPauses) {
    const std::string hold = (dir_.path() / "hold").string();
    const std::string go = (dir_.path() / "go").string();
    // With "hold" present the script stays up until "go" appears, then deletes "hold". Later
    // starts skip the loop and fail at once, even though "go" is still there.
    stand_in("if [ -e '" + hold + "' ]; then while [ ! -e '" + go + "' ]; do sleep 0.02; done; rm -f '" + hold +
             "'; fi\necho 'Open failed: PERMISSION DENIED' >&2\nexit 1");
    start(spec(), options());
    until_failed();
    const std::string dialout =
        "No access to port /dev/ttyUSB9. Add yourself to the dialout group (sudo usermod -aG dialout $USER) and log "
        "in again.";
    // After a failure the program path stays in the status, but the pid is gone.
    EXPECT_EQ(now(), (DaemonStatus{State::failed, dialout, (bin() / "rigctld").string(), std::nullopt}));

    // Expects a daemon that has just failed, with none of its pause used up. For 2,000 ms it moves
    // 1,999 and sees no start, then 1 more and sees one. It ends with the daemon failed again,
    // ready for the next call.
    auto pause_is = [&](std::int64_t pause) {
        const std::size_t before = starts();
        time_.advance_settled(pause - 1);
        EXPECT_EQ(starts(), before) << "restarted before " << pause << " ms";
        time_.advance_settled(1);
        (void)eventually([&] { return starts() == before + 1; }, "the restart");
        until_failed();
    };
    for (std::int64_t pause : {2'000, 5'000, 15'000, 30'000, 30'000}) pause_is(pause);

    // A run of more than a minute starts the pauses over.
    std::ofstream(hold) << "";
    const std::size_t before = starts();
    time_.advance_settled(30'000);
    (void)eventually([&] { return starts() == before + 1; }, "the long run");
    // These steps must add up to more than a minute; a shorter WATCH_MS would need more of them.
    for (int i = 0; i < 122; ++i) time_.advance_settled(WATCH_MS);
    // The script never opens the port, so however long it lives it is not reported as running.
    EXPECT_EQ(now().state, State::starting);
    EXPECT_TRUE(now().pid);
    std::ofstream(go) << "";
    until_failed();
    pause_is(2'000);
    pause_is(5'000);
}

TEST_F(Supervisor, TheEndOfADaemonIsWordedByWhatItLeft) {
    std::string long_line;
    for (int i = 0; i < 300; ++i) long_line += "é";
    struct Case {
        std::string body;
        std::string message;
    };
    // With no output the exit status or signal is given. Otherwise the last line is quoted, cut to
    // RECENT_CHARACTERS, unless a known explanation fits it.
    const std::vector<Case> cases = {
        {"exit 1", "rigctld stopped (exit status: 1)."},
        {"kill -9 $$", "rigctld stopped (signal: 9 (SIGKILL))."},
        {"printf 'first\\n\\nsecond\\n  \\n" + long_line + "\\n' >&2; exit 2",
         "rigctld stopped: " + std::string(first_characters(long_line, RECENT_CHARACTERS))},
        {"echo 'rig_open: error = Communication timed out' >&2; exit 1",
         "rigctld stopped: rig_open: error = Communication timed out"},
    };
    for (const Case& c : cases) {
        stand_in(c.body);
        start(spec(), options());
        until_failed();
        EXPECT_EQ(now().message, c.message) << c.body;
        stop();
        EXPECT_EQ(now(), DaemonStatus{});
    }
}

TEST_F(Supervisor, AMissingProgramIsLookedForEveryTenSeconds) {
    start(spec(), options());
    DaemonStatus missing{State::missing, install_hint(Tool::rig), std::nullopt, std::nullopt};
    EXPECT_EQ(now(), missing);
    EXPECT_EQ(changes_.load(), 1);
    time_.advance_settled(5'000);
    EXPECT_EQ(changes_.load(), 1);  // unchanged: no new signal

    // With exec the shell becomes sleep, so the supervisor's pid is the process that gets its
    // signals.
    stand_in("exec sleep 60");
    // 5,000 ms have passed already; 4,999 more stay just short of ten seconds, and the next
    // millisecond completes them.
    time_.advance_settled(4'999);
    EXPECT_EQ(now().state, State::missing);
    time_.advance_settled(1);
    EXPECT_EQ(now().state, State::starting);
    EXPECT_EQ(now().program, (bin() / "rigctld").string());

    // In Polish too, for an empty search list.
    stop();
    i18n::set_english(false);
    start(spec(), options(std::vector<std::string>{}));
    EXPECT_EQ(now().message, install_hint(Tool::rig));
    EXPECT_TRUE(now().message->starts_with("Nie znaleziono programu rigctld."));
}

TEST_F(Supervisor, ADaemonThatIgnoresTheRequestIsKilledTwoSecondsLater) {
    const fs::path up = dir_.path() / "up";
    // "up" is written after the trap is set. Waiting for that file ensures the request to end
    // cannot arrive while the shell would still obey it.
    stand_in("trap '' TERM\necho up >> '" + up.string() + "'\nwhile :; do sleep 0.05; done");
    const Spec s = spec();
    start(s, options());
    ASSERT_EQ(now().state, State::starting);
    const int pid = static_cast<int>(*now().pid);
    (void)eventually([&] { return fs::exists(record_path(dir_.path() / "records", Tool::rig, s.port)); }, "record");
    (void)eventually([&] { return fs::exists(up); }, "the request is ignored from now on");

    const std::size_t before = time_.calls();
    auto stopping = std::async(std::launch::async, [&] { daemon_->stop(); });
    time_.until_call(before + 1);  // asked to end, now waiting for it
    time_.advance_settled(KILL_GRACE_MS - 100);
    EXPECT_EQ(stopping.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
    // Signal 0 sends nothing and only asks whether the pid exists, which is also true of an ended
    // process not yet reaped.
    EXPECT_EQ(::kill(pid, 0), 0);  // alive, or at least not reaped
    time_.advance(100);
    ASSERT_EQ(stopping.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    EXPECT_NE(::kill(pid, 0), 0);
    EXPECT_FALSE(fs::exists(record_path(dir_.path() / "records", Tool::rig, s.port)));
    EXPECT_EQ(now(), DaemonStatus{});
}

TEST_F(Supervisor, StartRefusesBadLaunchesAndLimits) {
    Spec radio = spec();
    radio.launch.model = 0;
    try {
        (void)Daemon::start(radio, status_, {}, options());
        ADD_FAILURE() << "started";
    } catch (const Error& e) {
        EXPECT_EQ(e.message(), "Choose a model from Hamlib's list.");
    }
    struct Case {
        Tool tool;
        std::int16_t minimum, maximum;
        bool valid;
    };
    // The refused cases are a minimum too low, an empty range, a maximum too high, and limits
    // given to a radio, which has none.
    for (const Case& c : {Case{Tool::rotor, -400, 100, false}, Case{Tool::rotor, 10, 10, false},
                          Case{Tool::rotor, 0, 800, false}, Case{Tool::rig, -180, 180, false},
                          Case{Tool::rotor, -180, 180, true}, Case{Tool::rotor, -360, 360, true}}) {
        Spec s = spec();
        s.tool = c.tool;
        s.limits = std::pair{c.minimum, c.maximum};
        try {
            // With nowhere to search no process is launched, so the accepted cases can end here
            // without the clock being moved.
            Daemon d = Daemon::start(s, status_, {}, options(std::vector<std::string>{}));
            EXPECT_TRUE(c.valid) << c.minimum << ".." << c.maximum;
        } catch (const Error& e) {
            EXPECT_FALSE(c.valid) << c.minimum << ".." << c.maximum;
            EXPECT_EQ(e.message(), "invalid rotor limits");
        }
    }
}

}  // namespace
}  // namespace kelvorn::hamlib
