// The rotator poller against a scripted rotctld whose position the test sets,
// on a clock the test moves.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <optional>
#include <thread>
#include <string>

#include "../support/fake_time.hpp"
#include "../support/concurrent_daemon.hpp"
#include "base/error.hpp"
#include "i18n/i18n.hpp"
#include "net/net.hpp"
#include "rotor/poller.hpp"

namespace kelvorn::rotor {
namespace {

using test_support::ConcurrentDaemon;
using test_support::FakeTime;

// A rotator whose reported azimuth the test sets.
class FakeRotator {
public:
    // The handler captures this and reads mutex_ and azimuth_, so a reply shows whatever set()
    // stored last. With identifies false only the dump_caps request is refused; positions and
    // dump_state are still answered.
    explicit FakeRotator(bool identifies = true)
        : daemon_([this, identifies](const std::string& line) {
              // set() runs on the test's thread while the daemon answers, so both sides take the
              // same lock.
              std::lock_guard lock(mutex_);
              // A position reply is two lines, azimuth then elevation; the elevation stays at
              // zero.
              if (line == "p") return fmt(azimuth_) + "\n0.0\n";
              if (line == "+\\dump_caps")
                  return std::string(identifies ? "Model name:\tDummy\nMfg name:\tHamlib\nRPRT 0\n" : "RPRT -1\n");
              if (line == "+\\dump_state") return std::string("Minimum Azimuth: -180\nMaximum Azimuth: 450\nRPRT 0\n");
              // Whatever else is sent, such as a turn or a stop, is acknowledged without moving
              // azimuth_. The rotator turns only when a test calls set().
              return std::string("RPRT 0\n");
          }) {}
    void set(double azimuth) {
        std::lock_guard lock(mutex_);
        azimuth_ = azimuth;
    }
    std::uint16_t port() const { return daemon_.port(); }

private:
    static std::string fmt(double v) { return std::to_string(v); }
    std::mutex mutex_;
    double azimuth_ = 10.2;
    // Declared last on purpose of order: the handler uses mutex_ and azimuth_, so they must exist
    // before the daemon is built and outlive it when it is destroyed.
    ConcurrentDaemon daemon_;
};

class RotorPoller : public ::testing::Test {
protected:
    void SetUp() override { i18n::set_english(true); }
    // The poller is stopped while the status, the clock and the counter it uses are still alive.
    // Tests that already reset poller_ skip the stop.
    void TearDown() override {
        if (poller_) poller_->stop();
        poller_.reset();
        i18n::set_english(false);
    }
    Preferences at(std::uint16_t port) {
        Preferences p;
        p.enabled = true;
        p.port = port;
        return p;
    }
    // Starts and returns once the first pass ended in its wait.
    void start(std::uint16_t port) {
        // Read before the start. Taken afterwards, the count might already include the first wait,
        // and until_call would then wait for a second one that comes only when the clock moves.
        const std::size_t before = time_.calls();
        poller_.emplace(Poller::start(at(port), status_, [this] { ++changes_; }, {time_.clock, time_.waiter()}));
        time_.until_call(before + 1);
    }
    // Tests read the status and the change count straight after this call, so the pass it sets off
    // has to be over when it returns.
    void next(std::int64_t millis = READING_MS) { time_.advance_settled(millis); }

    FakeTime time_;
    base::Held<Status> status_;
    std::atomic<int> changes_{0};
    // The last member is destroyed first, so a poller still held goes before the status, the
    // counter and the clock that start() handed to it.
    std::optional<Poller> poller_;
};

TEST_F(RotorPoller, StartRefusesABlankAddressAndLeavesTheStatus) {
    Preferences p = at(4533);
    p.host = "  ";
    // A marker in the status: had a refused start reset or published anything, the model would no
    // longer be "kept".
    status_.update([](Status& s) { s.model = "kept"; });
    EXPECT_THROW((void)Poller::start(p, status_, nullptr, {time_.clock, time_.waiter()}), Error);
    p.host = "127.0.0.1";
    p.port = 0;
    EXPECT_THROW((void)Poller::start(p, status_, nullptr, {time_.clock, time_.waiter()}), Error);
    EXPECT_EQ(status_.copy().model, "kept");
}

TEST_F(RotorPoller, AnUnreachableDaemonSignalsOnce) {
    const std::uint16_t port = net::free_loopback_port();
    start(port);
    // Five retries fail with the same error. The status does not change after the first failure,
    // so the count stays at 1.
    for (int i = 0; i < 5; ++i) next(RETRY_MS);
    const Status s = status_.copy();
    EXPECT_TRUE(s.polling);
    EXPECT_FALSE(s.connected);
    EXPECT_EQ(s.address, "127.0.0.1:" + std::to_string(port));
    EXPECT_EQ(s.error, "No connection to rotctld at 127.0.0.1:" + std::to_string(port) + ". Is rotctld running?");
    EXPECT_EQ(changes_.load(), 1);
}

TEST_F(RotorPoller, ChangesAreSignalledByWholeDegrees) {
    FakeRotator rotator;
    start(rotator.port());
    EXPECT_EQ(changes_.load(), 1);  // the first reading
    Status s = status_.copy();
    EXPECT_TRUE(s.connected);
    EXPECT_EQ(s.model, "Hamlib Dummy");
    EXPECT_EQ(s.min_az, -180);
    EXPECT_EQ(s.max_az, 450);
    struct Step {
        double azimuth;
        int changes;
    };
    // The expected counts fit rounding the azimuth after its reduction into [0, 360). From 10.2,
    // 10.4 still rounds to 10 and 10.6 to 11. 359.8 gives 360 and 0.1 gives 0, which counts as a
    // change; -0.3 becomes 359.7, again 360, and -0.1 becomes 359.9, still 360.
    for (const Step& step : {Step{10.4, 0}, Step{10.6, 1}, Step{359.8, 1}, Step{0.1, 1}, Step{-0.3, 1}, Step{-0.1, 0}}) {
        const int before = changes_.load();
        rotator.set(step.azimuth);
        next();
        EXPECT_EQ(changes_.load() - before, step.changes) << step.azimuth;
    }
    EXPECT_NEAR(*status_.copy().azimuth, 359.9, 1e-9);  // reduced into [0, 360)
}

TEST_F(RotorPoller, ATurnEndsOnArrivalByTheReportedAzimuth) {
    FakeRotator rotator;
    rotator.set(300);
    start(rotator.port());
    // The turn is written straight into the status. The target is the heading 10, while the
    // commanded azimuth is 370, the same heading reached through the overlap of a rotator that
    // goes up to 450.
    status_.update([](Status& s) {
        s.target = 10;
        s.commanded_azimuth = 370;
    });
    // 330 is still 40 short of the commanded 370, so the turn must stay open.
    rotator.set(330);
    next();
    EXPECT_TRUE(status_.copy().target);
    const int before = changes_.load();
    rotator.set(368);  // 8 as reduced, 2 from the commanded 370 as reported
    next();
    EXPECT_FALSE(status_.copy().target);
    EXPECT_FALSE(status_.copy().commanded_azimuth);
    // The new position and the end of the turn come from one pass and are signalled together.
    EXPECT_EQ(changes_.load() - before, 1);
}

TEST_F(RotorPoller, AStalledTurnEndsAfterTenSeconds) {
    FakeRotator rotator;
    rotator.set(100);
    start(rotator.port());
    status_.update([](Status& s) {
        s.target = 200;
        s.commanded_azimuth = 200;
    });
    next();  // the new command counts as activity
    // The position stays at 100. Nine more readings leave the turn open and the tenth ends it. The
    // loop counts readings, so the numbers here depend on READING_MS.
    for (int i = 0; i < 9; ++i) {
        next();
        EXPECT_TRUE(status_.copy().target) << i;
    }
    next();
    EXPECT_FALSE(status_.copy().target);
}

TEST_F(RotorPoller, AFailedIdentityStillReadsPositions) {
    FakeRotator rotator(false);
    start(rotator.port());
    const Status s = status_.copy();
    // The limits stay unset although this rotator would answer dump_state: without an identity
    // they are not taken over. The connection and the position do not depend on it.
    EXPECT_TRUE(s.connected);
    EXPECT_FALSE(s.model);
    EXPECT_FALSE(s.min_az);
    EXPECT_FALSE(s.max_az);
    EXPECT_NEAR(*s.azimuth, 10.2, 1e-9);
}

TEST_F(RotorPoller, AStopWhileWaitingEndsAtOnceAndEmptiesTheStatus) {
    FakeRotator rotator;
    start(rotator.port());
    // The clock is not moved here, so a stop that waited for the next reading to fall due would
    // never return.
    poller_->stop();
    poller_.reset();
    EXPECT_EQ(status_.copy(), Status{});
}

}  // namespace
}  // namespace kelvorn::rotor

namespace kelvorn::rotor {
namespace {

// Turns, stops and status reads from other threads while the poller reads:
// they meet only in the shared status (run under ThreadSanitizer).
TEST_F(RotorPoller, ConcurrentTurnsStopsAndReads) {
    FakeRotator rotator;
    start(rotator.port());
    std::atomic<bool> done{false};
    // The poller reads only when the fake clock moves, so this thread keeps it moving while the
    // three others work.
    std::thread clock_driver([&] {
        while (!done) {
            time_.advance(READING_MS);
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    });
    auto loop = [&](auto&& step) {
        // step is captured by copy because the lambda passed to loop is a temporary that is gone
        // once the thread runs. What the steps themselves refer to lives until the joins below.
        return std::thread([&, step] {
            for (int i = 0; i < 20; ++i) {
                // An exception that left the thread function would end the whole program. Catching
                // inside the loop also lets the remaining rounds run.
                try {
                    step(i);
                } catch (const Error&) {
                    // A refused turn is as good a meeting as an accepted one.
                }
            }
        });
    };
    std::thread turner = loop([&](int i) { turn(at(rotator.port()), status_, 10.0 * i); });
    std::thread stopper = loop([&](int) { stop(at(rotator.port()), status_); });
    std::thread reader = loop([&](int) { (void)status_.copy(); });
    turner.join();
    stopper.join();
    reader.join();
    // Set only after the workers have joined, so the clock moves for as long as they run.
    done = true;
    clock_driver.join();
    // With the turning and stopping threads finished, nothing writes to the status after the
    // poller has emptied it, and the comparison below is stable.
    poller_->stop();
    poller_.reset();
    EXPECT_EQ(status_.copy(), Status{});
}

}  // namespace
}  // namespace kelvorn::rotor
