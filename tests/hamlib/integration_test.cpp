// Supervision, model lists and trials with Debian's real Hamlib daemons.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "../support/fake_time.hpp"
#include "../support/real_component.hpp"
#include "../support/ports.hpp"
#include "../support/rigctld.hpp"
#include "bounded_process/bounded_process.hpp"
#include "hamlib/daemon.hpp"
#include "hamlib/models.hpp"
#include "i18n/i18n.hpp"
#include "net/net.hpp"
#include "rig/client.hpp"
#include "support.hpp"
#include "unicode/unicode.hpp"

namespace kelvorn::hamlib {
namespace {

namespace fs = std::filesystem;
using test_support::FakeTime;
using test_support::Rigctld;
using Args = std::vector<std::string>;

// Runs the supervisor and the trials against real rigctld and rotctld processes, and reads /proc
// to see what was launched and what is left. A real daemon needs real time while the supervisor
// waits on a fake clock, so the helpers advance both together until an awaited status shows up.
// Records are planted or read in a temporary folder to decide which running daemon may be ended.
// Each supervisor has to be stopped while its clock is still being moved, since stopping may wait
// on that clock. The trial tests at the end add a blocking call and check that it leaves nothing
// behind.
Args command_line(int pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline", std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    Args out;
    for (std::size_t start = 0; start < text.size();) {
        const std::size_t nul = text.find('\0', start);
        out.push_back(text.substr(start, nul - start));
        start = nul == std::string::npos ? text.size() : nul + 1;
    }
    return out;
}

// Whether any process runs the program for 127.0.0.1:`port`.
bool daemon_on(std::uint16_t port) {
    const std::string wanted = "--port=" + std::to_string(port);
    for (const fs::directory_entry& e : fs::directory_iterator("/proc")) {
        const std::string name = e.path().filename().string();
        // Only the entries of /proc made up of digits are processes; stoi would throw on names
        // such as "self".
        if (!std::all_of(name.begin(), name.end(), ::isdigit)) continue;
        const int pid = std::stoi(name);
        // An ended process that has not been reaped still has its folder here but no longer serves
        // anything.
        if (exited(pid)) continue;
        const Args args = command_line(pid);
        // Whole arguments are compared, so a search for port 453 does not match "--port=4532".
        if (std::find(args.begin(), args.end(), wanted) != args.end()) return true;
    }
    return false;
}

// The fixture for one supervisor with a real daemon. Its callback keeps a history of states, so
// that a test can also rule out a state that was passed through briefly.
class IntegrationHamlib : public testing::Test {
protected:
    void SetUp() override {
        // TearDown runs even when setup ends here; stop() then finds no daemon and returns at
        // once.
        if (auto why = Rigctld::missing()) KELVORN_REAL_COMPONENT_UNAVAILABLE(*why);
        program_ = test_support::find_program("rigctld");
        i18n::set_english(true);
    }
    void TearDown() override {
        stop();
        i18n::set_english(false);
    }

    // A port of 0 asks for a private one. Tests that need a particular port, such as one already
    // in use, pass it in.
    Spec spec(std::uint32_t speed = 0, std::uint16_t port = 0) {
        Spec s;
        s.launch = {true, 1, "/dev/null", speed};
        s.port = port ? port : test_support::private_port();
        return s;
    }
    Options options() {
        Options o;
        o.timing = {time_.clock, time_.waiter()};
        o.records = dir_.path() / "records";
        // Only the folder of the program found in SetUp is searched, so the status must name
        // exactly program_.
        o.search = std::vector<std::string>{fs::path(program_).parent_path().string()};
        return o;
    }
    void start(const Spec& s) {
        // Read before the launch so that the supervisor's first wait counts; after until_call the
        // first status is there to be read.
        const std::size_t before = time_.calls();
        daemon_.emplace(Daemon::start(s, status_, [this] {
            // The callback comes from the supervisor's side while the test may be reading the
            // history, so both take the lock.
            std::lock_guard lock(mutex_);
            states_.push_back(status_.copy().state);
        }, options()));
        time_.until_call(before + 1);
    }
    void stop() {
        if (!daemon_) return;
        // The reset runs on another thread because it may wait out the kill grace, which passes
        // only as this loop moves the clock.
        auto done = std::async(std::launch::async, [&] { daemon_.reset(); });
        while (done.wait_for(std::chrono::milliseconds(1)) != std::future_status::ready) time_.advance(50);
    }
    // Moves time in watch steps (real time passing too) until `ready`.
    bool watch_until(const std::function<bool(const DaemonStatus&)>& ready, const char* what) {
        return eventually(
            [&] {
                // The status is checked before time moves, so a condition that already holds costs
                // no fake time.
                if (ready(status_.copy())) return true;
                // The short real sleep lets the daemon bind its port or write its message. Without
                // it, many watch steps could pass before the process had done anything.
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
                time_.advance_settled(WATCH_MS);
                return ready(status_.copy());
            },
            what);
    }
    std::vector<State> states() {
        std::lock_guard lock(mutex_);
        return states_;
    }

    std::string program_;
    TempFolder dir_;
    FakeTime time_;
    base::Held<DaemonStatus> status_;
    std::mutex mutex_;
    std::vector<State> states_;
    // The last member, so it goes first on destruction, before the mutex, history and status its
    // callback uses.
    std::optional<Daemon> daemon_;
};

TEST_F(IntegrationHamlib, TheDaemonStartsRunsAndGetsExactlyItsArguments) {
    for (std::uint32_t speed : {9600u, 0u}) {
        const Spec s = spec(speed);
        start(s);
        ASSERT_TRUE(watch_until([](const DaemonStatus& d) { return d.state == State::running; }, "running"));
        // Kept because stopping clears the status, and the pid is needed afterwards to check that
        // the process has gone.
        const DaemonStatus running = status_.copy();
        EXPECT_EQ(running.program, program_);
        ASSERT_TRUE(running.pid);
        EXPECT_EQ(running.message, std::nullopt);  // quiet at this verbosity
        // The command line is the full program path, the output of arguments() and then the
        // verbosity option added by the supervisor.
        Args want{program_};
        for (const std::string& a : arguments(Tool::rig, s, s.port)) want.push_back(a);
        want.push_back("-vv");
        EXPECT_EQ(command_line(static_cast<int>(*running.pid)), want);
        // With a speed there are the program, five arguments and -vv, 7 in all; a speed of 0 drops
        // one and leaves 6.
        EXPECT_EQ(want.size(), speed ? 7u : 6u);
        EXPECT_TRUE(read_record(dir_.path() / "records", Tool::rig, s.port));
        // A daemon that answers before the first publication is seen running at once.
        EXPECT_THAT(states().front(), ::testing::AnyOf(State::starting, State::running));
        stop();
        EXPECT_EQ(status_.copy(), DaemonStatus{});
        EXPECT_FALSE(read_record(dir_.path() / "records", Tool::rig, s.port));
        EXPECT_TRUE(exited(static_cast<int>(*running.pid)));
    }
}

TEST_F(IntegrationHamlib, AForeignListenerIsWaitedOutThenTheOwnDaemonRuns) {
    // The test itself listens on the port, so the supervisor finds it answered by something that
    // has no record.
    std::optional<net::Listener> held = net::listen_loopback(test_support::private_port());
    const Spec s = spec(0, held->port);
    start(s);
    // For a foreign listener neither program nor pid is given, since the supervisor started
    // nothing.
    EXPECT_EQ(status_.copy(), (DaemonStatus{State::external, std::nullopt, std::nullopt, std::nullopt}));
    held.reset();
    // Freeing the port is not noticed at once. The supervisor looks again only when the whole wait
    // is over, so one millisecond short of it nothing has changed.
    time_.advance_settled(EXTERNAL_WAIT_MS - 1);
    EXPECT_EQ(status_.copy().state, State::external);
    time_.advance_settled(1);
    // A real daemon may already answer at the first look, so either state is right here.
    EXPECT_THAT(status_.copy().state, ::testing::AnyOf(State::starting, State::running));
    EXPECT_TRUE(watch_until([](const DaemonStatus& d) { return d.state == State::running; }, "running"));
}

TEST_F(IntegrationHamlib, ALeftoverOfAnEarlierRunIsEndedAndReplaced) {
    Rigctld leftover;
    // The hold ends with this statement, which leaves an unheld record naming a live rigctld on
    // the same port. Those are the marks of a leftover.
    ASSERT_TRUE(write_record(dir_.path() / "records", Tool::rig, leftover.port(),
                             static_cast<std::uint32_t>(leftover.pid())));
    start(spec(0, leftover.port()));
    (void)eventually([&] { return exited(leftover.pid()); }, "the leftover ended");
    // The leftover is a child of this test, so the test can collect how it ended: by the polite
    // signal, not by a kill.
    EXPECT_EQ(leftover.child().wait().text(), "signal: 15 (SIGTERM)");
    ASSERT_TRUE(watch_until([](const DaemonStatus& d) { return d.state == State::running; }, "running"));
    EXPECT_NE(status_.copy().pid, static_cast<std::uint32_t>(leftover.pid()));
    const std::vector<State> seen = states();
    // The old daemon still held the port at the start. Had it been taken for a foreign listener,
    // this state would be in the history.
    EXPECT_EQ(std::count(seen.begin(), seen.end(), State::external), 0);
}

TEST_F(IntegrationHamlib, TwoInstancesKeepTheirOwnDaemonsAndRecords) {
    // Two instances of the program, one runtime folder, two data folders.
    const fs::path runtime = dir_.path() / "runtime";
    fs::create_directories(runtime);
    // Both record folders are derived from this variable, so they share a runtime folder and
    // differ only by data folder.
    EnvVar xdg("XDG_RUNTIME_DIR", runtime.string());
    const fs::path records_a = record_folder(dir_.path() / "a");
    const fs::path records_b = record_folder(dir_.path() / "b");
    ASSERT_NE(records_a, records_b);
    // One supervisor with its own clock, status and record folder.
    struct Instance {
        // Each instance has its own clock, so moving time for one does not push the others on.
        // Every started one must go through stop_in, because nothing else moves its clock while it
        // ends.
        FakeTime time;
        base::Held<DaemonStatus> status;
        std::optional<Daemon> daemon;
        State state() { return status.copy().state; }
        int pid() { return static_cast<int>(*status.copy().pid); }
    };
    // Does the work of the fixture's start() for a given instance, replacing the fixture's clock
    // and record folder in the options.
    auto start_in = [&](Instance& in, const Spec& s, const fs::path& records) {
        Options o = options();
        o.timing = {in.time.clock, in.time.waiter()};
        o.records = records;
        const std::size_t before = in.time.calls();
        in.daemon.emplace(Daemon::start(s, in.status, [] {}, o));
        in.time.until_call(before + 1);
    };
    auto running = [&](Instance& in) {
        return eventually(
            [&] {
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
                in.time.advance_settled(WATCH_MS);
                return in.state() == State::running;
            },
            "running");
    };
    auto stop_in = [&](Instance& in) {
        auto done = std::async(std::launch::async, [&] { in.daemon.reset(); });
        while (done.wait_for(std::chrono::milliseconds(1)) != std::future_status::ready) in.time.advance(50);
    };

    // A runs its daemon; B, for the same port, leaves it alone.
    const Spec shared = spec();
    Instance a, b, c;
    start_in(a, shared, records_a);
    ASSERT_TRUE(running(a));
    const int pid_a = a.pid();
    start_in(b, shared, records_b);
    // The port answers, and B's own folder has no record for it, so B has no claim on the daemon.
    EXPECT_EQ(b.state(), State::external);
    // A second supervisor of A's own folder finds A's record held: no leftover either.
    start_in(c, shared, records_a);
    EXPECT_EQ(c.state(), State::external);
    stop_in(c);
    stop_in(b);
    // Stopping the two onlookers must touch neither A's process nor its record, nor the hold on
    // that record.
    EXPECT_FALSE(exited(pid_a));
    EXPECT_EQ(read_record(records_a, Tool::rig, shared.port)->pid, static_cast<std::uint32_t>(pid_a));
    EXPECT_TRUE(record_held(records_a, Tool::rig, shared.port));
    EXPECT_EQ(a.state(), State::running);

    // B on a port of its own: each keeps its daemon, and A's end leaves B's alone.
    const Spec own = spec();
    // B was emptied by stop_in, so the same instance can be started again with a new port.
    start_in(b, own, records_b);
    ASSERT_TRUE(running(b));
    const int pid_b = b.pid();
    stop_in(a);
    EXPECT_TRUE(exited(pid_a));
    EXPECT_FALSE(read_record(records_a, Tool::rig, shared.port));
    EXPECT_FALSE(exited(pid_b));
    EXPECT_EQ(read_record(records_b, Tool::rig, own.port)->pid, static_cast<std::uint32_t>(pid_b));
    stop_in(b);
    EXPECT_TRUE(exited(pid_b));

    // What an instance that died leaves, an unheld record beside its daemon,
    // is still its own leftover for the next run of that data folder.
    Rigctld leftover;
    // Writing through a temporary releases the hold at once, as the death of the instance would.
    ASSERT_TRUE(write_record(records_a, Tool::rig, leftover.port(), static_cast<std::uint32_t>(leftover.pid())));
    Instance again;
    start_in(again, spec(0, leftover.port()), records_a);
    (void)eventually([&] { return exited(leftover.pid()); }, "the leftover ended");
    EXPECT_EQ(leftover.child().wait().text(), "signal: 15 (SIGTERM)");
    ASSERT_TRUE(running(again));
    stop_in(again);
}

TEST_F(IntegrationHamlib, WeakEvidenceEndsNothing) {
    const fs::path records = dir_.path() / "records";
    bounded_process::Running sleeper = bounded_process::spawn(bounded_process::Command("sleep").arg("60"));
    const auto sleeper_pid = static_cast<std::uint32_t>(sleeper.pid());
    // Two real daemons: one on a port no case asks for, one on the very port the last two cases
    // use.
    Rigctld elsewhere;
    Rigctld here;
    const std::uint16_t held_port = test_support::private_port();
    // Keeps the first two cases' port answered, so that the supervisor has a reason to report a
    // foreign listener.
    net::Listener held = net::listen_loopback(held_port);
    const fs::path tmp = dir_.path() / "tmp";
    fs::create_directories(tmp);
    EnvVar tmpdir("TMPDIR", tmp.string());

    struct Case {
        const char* name;
        std::uint16_t port;
        std::function<void()> plant;
        int pid;
    };
    // Each case spoils one piece of evidence: the process is another program, the daemon serves
    // another port, the start time is off by one, or the only trace is a pid file in TMPDIR. In
    // each the process must survive.
    const Case cases[] = {
        {"a sleeping process", held_port,
         [&] { ASSERT_TRUE(write_record(records, Tool::rig, held_port, sleeper_pid)); }, sleeper.pid()},
        {"rigctld on another port", held_port,
         [&] { ASSERT_TRUE(write_record(records, Tool::rig, held_port, static_cast<std::uint32_t>(elsewhere.pid()))); },
         elsewhere.pid()},
        {"another start time", here.port(),
         [&] {
             const auto pid = static_cast<std::uint32_t>(here.pid());
             // The pid and port are right and only the start time differs, as it would if the pid
             // had been given to a later process.
             std::ofstream(record_path(records, Tool::rig, here.port()))
                 << pid << " " << (*start_time(pid) + 1);
         },
         here.pid()},
        {"the old pid file in TMPDIR", here.port(),
         [&] { std::ofstream(tmp / ("kelvorn-rigctld-" + std::to_string(here.port()) + ".pid")) << here.pid(); },
         here.pid()},
    };
    // The folder has to exist before the third case writes its record directly, without
    // write_record.
    ASSERT_TRUE(private_folder(records));
    for (const Case& c : cases) {
        c.plant();
        start(spec(0, c.port));
        EXPECT_EQ(status_.copy().state, State::external) << c.name;
        stop();
        EXPECT_FALSE(exited(c.pid)) << c.name;
        // Cases share ports in pairs, so a record left behind would become evidence in the next
        // one.
        remove_record(records, Tool::rig, c.port);
    }
}

TEST_F(IntegrationHamlib, APortBoundByAnotherProgramIsExplained) {
    // Bound but not listening: the probe finds nobody, the daemon cannot bind.
    const int held = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(held, 0);
    // The port is left at zero, which lets the kernel choose a free one; getsockname then reads
    // back which it was.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(held, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    socklen_t length = sizeof address;
    ASSERT_EQ(::getsockname(held, reinterpret_cast<sockaddr*>(&address), &length), 0);
    start(spec(0, ntohs(address.sin_port)));
    EXPECT_TRUE(watch_until([](const DaemonStatus& d) { return d.state == State::failed; }, "failed"));
    EXPECT_EQ(status_.copy().message, "The TCP port is already taken by another program.");
    // The supervisor is stopped before the socket closes, so the port stays taken for as long as a
    // restart could happen.
    stop();
    ::close(held);
}

TEST_F(IntegrationHamlib, AMissingDeviceIsExplainedFromTheDaemonsOwnWords) {
    Spec s = spec();
    s.launch = {true, 1001, " /dev/ttyKELVORN-none ", 0};
    start(s);
    // Waits for the message and not for a state, because this daemon stays up and only writes that
    // it cannot open the device.
    EXPECT_TRUE(watch_until([](const DaemonStatus& d) { return d.message.has_value(); }, "an explanation"));
    const DaemonStatus seen = status_.copy();
    EXPECT_TRUE(seen.state == State::starting || seen.state == State::running);
    EXPECT_EQ(seen.message, "There is no port /dev/ttyKELVORN-none. Is the device switched on and connected?");
}

TEST_F(IntegrationHamlib, TheDummyRunsWithoutADeviceAndTheProgramsSayWhoNeedsOne) {
    Spec s = spec();
    // With an empty device no --rig-file is passed, and the dummy model must still come up.
    s.launch.device = "";
    start(s);
    ASSERT_TRUE(watch_until([](const DaemonStatus& d) { return d.state == State::running; }, "running"));
    // Its port answers the supervisor's probe a moment before it serves a
    // reading on a slow run (ThreadSanitizer): the first reads may be closed.
    std::uint64_t frequency = 0;
    // Up to 50 tries 100 ms apart allow about five seconds of real time; a frequency still at zero
    // afterwards fails the check below.
    for (int tries = 0; tries < 50 && frequency == 0; ++tries) {
        try {
            frequency = rig::read_once("127.0.0.1", s.port).frequency_hz;
        } catch (const Error&) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    }
    EXPECT_EQ(frequency, 145'000'000u);
    stop();
    const std::string rotctld = test_support::find_program("rotctld");
    // The port type comes from the installed programs themselves. The same model number can mean
    // different things to each, so every case names its program.
    for (const auto& [program, model, needs] : {std::tuple{program_, 1u, false}, std::tuple{program_, 2u, false},
                                                std::tuple{program_, 3073u, true}, std::tuple{rotctld, 1u, false},
                                                std::tuple{rotctld, 601u, true}})
        EXPECT_EQ(needs_device(port_type(program, model)), needs) << program << " " << model << " " << port_type(program, model);
}

TEST_F(IntegrationHamlib, TheModelListsOfBothPrograms) {
    const ModelList radios = models(program_);
    // The counts and the version string belong together: another Hamlib release means new numbers
    // here and for the rotators below.
    EXPECT_EQ(radios.models.size(), 283u);
    EXPECT_EQ(radios.version, "Hamlib 4.5.4");
    for (const Model& m : {Model{1, "Hamlib", "Dummy"}, Model{23003, "DTTS Microwave Society", "DttSP IPC"},
                           Model{23004, "DTTS Microwave Society", "DttSP UDP"},
                           Model{25003, "Coding Technologies", "Digital World Traveller"}})
        EXPECT_NE(std::find(radios.models.begin(), radios.models.end(), m), radios.models.end()) << m.id;
    // The order is by maker without regard to case; models of one maker may come in any order as
    // far as this check goes.
    EXPECT_TRUE(std::is_sorted(radios.models.begin(), radios.models.end(), [](const Model& a, const Model& b) {
        return unicode::to_lower(a.maker) < unicode::to_lower(b.maker);
    }));
    const std::string rotators = test_support::find_program("rotctld");
    if (rotators.empty()) KELVORN_REAL_COMPONENT_UNAVAILABLE("rotctld is not installed");
    const ModelList list = models(rotators);
    EXPECT_EQ(list.models.size(), 50u);
    EXPECT_EQ(list.version, "Hamlib 4.5.4");
}

// Trials: the trial's own waits and the radio client run on the fake clock;
// a real daemon's supervisor runs in real time (it waits for a real process).
class IntegrationTrial : public IntegrationHamlib {
protected:
    // Chooses the clock of the trial's supervisor. With a real daemon it gets the system clock;
    // with a script or no program it shares the fake one. The trial's own limit runs on the fake
    // clock either way.
    TrialOptions trial_options(bool real_supervisor) {
        TrialOptions o;
        o.timing = {time_.clock, time_.waiter()};
        o.supervisor.records = dir_.path() / "records";
        o.supervisor.search = std::vector<std::string>{fs::path(program_).parent_path().string()};
        if (!real_supervisor) o.supervisor.timing = o.timing;
        else o.supervisor.timing = {std::make_shared<base::SystemClock>(), base::Waiter(&base::system_wait)};
        // Through status_ the test can watch the daemon that the trial starts inside its blocking
        // call.
        o.status = status_;
        return o;
    }
    // The reading or the failure, and how much of the fake clock it took.
    struct Outcome {
        std::optional<rig::Reading> reading;
        std::string error;
        std::int64_t took = 0;
        int pid = -1;            // the trial's daemon, when one ran
        std::uint16_t port = 0;  // and its port
    };
    // Runs a trial on another thread while this one moves the clock. Pass wait_for_daemon only
    // when a daemon will come up and stay: its pid and port can be learned only while it runs.
    Outcome run(const Launch& launch, TrialOptions options, bool wait_for_daemon) {
        const std::int64_t started = time_.now();
        auto call = std::async(std::launch::async, [&] {
            Outcome o;
            try {
                o.reading = trial(launch, std::nullopt, options);
            } catch (const Error& e) {
                o.error = e.message();
            }
            return o;
        });
        int pid = -1;
        std::uint16_t port = 0;
        // The clock stands still during this wait, so a slow start of the daemon does not use up
        // the trial's limit.
        if (wait_for_daemon) {
            (void)eventually([&] { return status_.copy().state == State::running; }, "the trial's daemon runs");
            pid = static_cast<int>(status_.copy().pid.value_or(0));
            // The trial picks its port itself, so the port is read from the daemon's command line;
            // 7 is the length of "--port=".
            for (const std::string& a : command_line(pid))
                if (a.starts_with("--port=")) port = static_cast<std::uint16_t>(std::stoi(a.substr(7)));
        }
        // Fake time runs 20 times faster than real time: the trial's limit still passes in well under a second,
        // and a daemon started on a loaded machine still gets real time to say why it stopped.
        while (call.wait_for(std::chrono::milliseconds(1)) != std::future_status::ready) time_.advance(20);
        Outcome o = call.get();
        // Measured in fake milliseconds. The clock moves in steps of 20 and may run on a little
        // after the trial ends, so this is slightly generous.
        o.took = time_.now() - started;
        o.pid = pid;
        o.port = port;
        return o;
    }
    // No status, no record, no process and nothing on the port.
    void expect_nothing_left(const Outcome& o) {
        EXPECT_EQ(status_.copy(), DaemonStatus{});
        // A trial that never wrote a record may not have made the folder, so a missing folder is
        // as good as an empty one.
        EXPECT_TRUE(!fs::exists(dir_.path() / "records") || fs::is_empty(dir_.path() / "records"));
        // Without a known pid, as when the run did not wait for a daemon, only the status and the
        // records can be checked.
        if (o.pid > 0) {
            EXPECT_TRUE(exited(o.pid));
            ASSERT_NE(o.port, 0);
            base::SystemClock clock;
            // The port is probed in real time with a limit of 300 ms, since the connection is real
            // and the fake clock stands still here.
            EXPECT_FALSE(net::probe_loopback(o.port, net::Deadline::after(clock, 300)));
            EXPECT_FALSE(daemon_on(o.port));
        }
    }
};

TEST_F(IntegrationTrial, TheDummyIsReadOnceAndNothingStaysBehind) {
    const Outcome o = run({true, 1, "/dev/null", 0}, trial_options(true), true);
    EXPECT_EQ(o.reading, (rig::Reading{"FM", 145'000'000})) << o.error;
    expect_nothing_left(o);
}

TEST_F(IntegrationTrial, WhatTheDaemonSaysEndsATrialEarly) {
    TrialOptions missing = trial_options(false);
    // An empty list makes the program missing wherever it is installed, and the trial must answer
    // with the install hint.
    missing.supervisor.search = std::vector<std::string>{};
    EXPECT_EQ(run({true, 1, "/dev/null", 0}, missing, false).error, install_hint(Tool::rig));

    const fs::path bin = dir_.path() / "bin";
    write_script(bin, "rigctld", "echo 'Open failed: permission denied' >&2\nexit 1");
    TrialOptions denied = trial_options(false);
    denied.supervisor.search = std::vector<std::string>{bin.string()};
    const Outcome o = run({true, 1, " /dev/ttyUSB3 ", 0}, denied, false);
    EXPECT_EQ(o.error,
              "No access to port /dev/ttyUSB3. Add yourself to the dialout group (sudo usermod -aG dialout $USER) and "
              "log in again.");
    // The script exits right after its message, so the trial need not wait out the limit for a
    // radio that cannot answer.
    EXPECT_LT(o.took, TRIAL_LIMIT_MS);
    expect_nothing_left(o);

    try {
        (void)trial({true, 0, "/dev/null", 0}, std::nullopt, trial_options(false));
        ADD_FAILURE() << "tried";
    } catch (const Error& e) {
        EXPECT_EQ(e.message(), "Choose a model from Hamlib's list.");
    }
}

TEST_F(IntegrationTrial, ARadioThatNeverAnswersEndsAfterTwelveSeconds) {
    // The device exists and opens but never replies, so the daemon has nothing to complain about
    // and the general advice is given.
    test_support::SilentPty pty;
    const Outcome silent = run({true, 2028, pty.path(), 0}, trial_options(true), true);
    EXPECT_EQ(silent.error,
              "rigctld is running, but the radio does not answer it. Check the radio is on and connected, and the COM "
              "port, model and speed in the radio settings.");
    EXPECT_GT(silent.took, TRIAL_LIMIT_MS);
    expect_nothing_left(silent);

    // On a device that does not exist the daemon runs and says why: its words
    // win over the client's.
    const Outcome missing = run({true, 1001, "/dev/ttyKELVORN-none", 0}, trial_options(true), true);
    EXPECT_EQ(missing.error, "There is no port /dev/ttyKELVORN-none. Is the device switched on and connected?");
    // The explanation is known early, but the daemon stays up, so the trial goes on asking until
    // the limit. Only the wording of the failure changes.
    EXPECT_GT(missing.took, TRIAL_LIMIT_MS);
    expect_nothing_left(missing);
}

}  // namespace
}  // namespace kelvorn::hamlib
