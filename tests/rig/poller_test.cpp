// The poller on a real logbook, against a scripted daemon and Debian's rigctld,
// on a clock the test moves.
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "../store/support.hpp"
#include "../support/fake_time.hpp"
#include "../support/real_component.hpp"
#include "../support/rigctld.hpp"
#include "../support/ports.hpp"
#include "../support/scripted_daemon.hpp"
#include "i18n/i18n.hpp"
#include "net/net.hpp"
#include "operating/operating.hpp"
#include "rig/modes.hpp"
#include "rig/poller.hpp"
#include "sqlite/sqlite.hpp"
#include "store/store.hpp"

namespace kelvorn::rig {
namespace {

using test_support::Answer;
using test_support::FakeTime;
using test_support::ScriptedDaemon;

// Steps a radio poller through single passes: a scripted or real daemon supplies frequency, mode
// and split, while FakeTime holds the poller in its wait until the test moves the clock. What a
// pass finds goes two ways, into the shared status_ and, when it changed, into the operating
// record of the logbook, which stored() reads back through a store of its own. The counters
// notified_ and opened_ tell a pass that wrote something from one that only read. Other tests call
// apply and the mode tables directly, without a poller.
class PollerTest : public store::testing_support::StoreTest {
protected:
    void SetUp() override {
        StoreTest::SetUp();
        i18n::set_english(true);
        (void)store::Store::init_with_secure_store(profile(), "radio", true, secure_);
        store::Store s = open();
        // The frequency is left unset, so a test can tell a write that never happened by finding
        // nullopt in the stored record.
        operating::Operating op;
        op.station_callsign = "SP1ABC";
        op.band = "20m";
        op.mode = "FT8";
        s.set_operating(op);
    }
    void TearDown() override {
        // The poller goes before the base teardown, because its callbacks hold this fixture and
        // open the profile.
        poller_.reset();
        i18n::set_english(false);
        StoreTest::TearDown();
    }

    store::Store open() { return store::Store::open_with_secure_store(profile(), secure_); }
    // Opens the logbook afresh on each call, so it sees only what another store has really
    // written. It goes around the poller's opener, so it neither counts in opened_ nor uses up
    // fail_opens_.
    operating::Operating stored() { return open().operating(); }

    Preferences at(std::uint16_t port, std::string host = "127.0.0.1") {
        Preferences p;
        p.enabled = true;
        p.host = std::move(host);
        p.port = port;
        return p;
    }
    // Starts polling; returns once the first pass has ended in its wait.
    void start(const Preferences& p) {
        // Taken before the poller starts, because its thread may reach its first wait before this
        // one gets to until_call.
        const std::size_t before = time_.calls();
        poller_.emplace(Poller::start(
            p, status_, [this] { ++notified_; },
            [this] {
                // Counts attempts, not successes: a failed open is included, so two failures and
                // one success make 3.
                ++opened_;
                if (fail_opens_ > 0) {
                    --fail_opens_;
                    throw Error("database is locked");
                }
                return open();
            },
            {time_.clock, time_.waiter()}));
        time_.until_call(before + 1);
    }
    // Moves the clock by one reading interval. start() already covers the first reading, so n
    // calls after it bring the total to n + 1.
    void next_reading() { time_.advance_settled(READING_MS); }

    FakeTime time_;
    base::Held<Status> status_;
    // The counters are atomic because the poller's callbacks change them while the test's thread
    // reads them.
    std::atomic<int> notified_{0};
    std::atomic<int> opened_{0};
    std::atomic<int> fail_opens_{0};
    // Declared last among the members so that it is destroyed first, before the clock, status and
    // counters it refers to.
    std::optional<Poller> poller_;
};

// A daemon whose radio answers from `freq` and `mode`, without split.
ScriptedDaemon radio(std::atomic<std::uint64_t>& freq, std::string mode, bool split = false,
                     std::atomic<int>* close_after = nullptr) {
    // The daemon keeps references to freq and close_after, so a test must declare both before it.
    // The split flag changes only the capabilities answer; "+s" reports split off either way.
    return ScriptedDaemon([&freq, mode, split, close_after](const std::string& line) {
        if (line == "\\dump_caps")
            return Answer{{split ? "Can get Split VFO: Y\nRPRT 0\n" : "Model name: Test\nRPRT 0\n"}};
        if (line == "f") return Answer{{std::to_string(freq.load()) + "\n"}};
        if (line == "m") {
            // fetch_sub gives the value before the decrement. Starting from 2, the first mode
            // answer sees 2 and stays open, the second sees 1 and closes; later answers see 0 or
            // less, so the connection is cut only once.
            const bool close = close_after && close_after->fetch_sub(1) == 1;
            return Answer{{mode + "\n2400\n"}, {}, close};
        }
        if (line == "+s") return Answer{{"get_split_vfo:\nSplit: 0\nTX VFO: VFOA\nRPRT 0\n"}};
        return Answer{{"RPRT -11\n"}};
    });
}

TEST_F(PollerTest, ASteadyRadioIsWrittenOnceThenOnlyRead) {
    std::atomic<std::uint64_t> freq{14'074'000};
    ScriptedDaemon daemon = radio(freq, "USB");
    // The spaces around the host are deliberate: the connection must still work and the status
    // must show the trimmed address.
    start(at(daemon.port(), " 127.0.0.1 "));
    Status s = status_.copy();
    EXPECT_TRUE(s.polling && s.connected);
    EXPECT_EQ(s.frequency_hz, 14'074'000u);
    EXPECT_EQ(s.rig_mode, "USB");
    EXPECT_EQ(s.address, "127.0.0.1:" + std::to_string(daemon.port()));
    EXPECT_EQ(s.error, std::nullopt);
    EXPECT_EQ(stored().frequency_hz, 14'074'000u);
    EXPECT_EQ(stored().mode, "FT8");  // USB does not override a digital mode
    EXPECT_EQ(notified_.load(), 1);
    // The store is opened only when there is something to write, so this stays at 1 through the
    // three unchanged readings below.
    EXPECT_EQ(opened_.load(), 1);

    const std::int64_t first_read = *s.read_at;
    for (int i = 0; i < 3; ++i) next_reading();
    EXPECT_EQ(notified_.load(), 1);
    EXPECT_EQ(opened_.load(), 1);
    // read_at moves with every successful reading, even though an unchanged one neither signals
    // nor opens the store.
    EXPECT_EQ(*status_.copy().read_at, first_read + 3);

    // The radio moves: written and signalled once.
    freq = 7'074'000;
    next_reading();
    EXPECT_EQ(stored().frequency_hz, 7'074'000u);
    EXPECT_EQ(stored().band, "40m");
    EXPECT_EQ(notified_.load(), 2);
    EXPECT_EQ(opened_.load(), 2);
}

TEST_F(PollerTest, AFailedWriteIsTriedAgainAndItsErrorStaysUntilOneSucceeds) {
    std::atomic<std::uint64_t> freq{14'074'000};
    ScriptedDaemon daemon = radio(freq, "CW");
    // The first reading and the next fail to open the store, and the third succeeds. A reading
    // that could not be written must not count as already applied, or the third pass would find
    // nothing changed and never write it.
    fail_opens_ = 2;
    start(at(daemon.port()));
    EXPECT_EQ(status_.copy().error, "database is locked");
    // A logbook failure is kept apart from the radio link, which is still up.
    EXPECT_TRUE(status_.copy().connected);
    EXPECT_EQ(stored().frequency_hz, std::nullopt);
    EXPECT_EQ(notified_.load(), 1);
    next_reading();  // fails again: no new signal, the same error
    EXPECT_EQ(status_.copy().error, "database is locked");
    EXPECT_EQ(notified_.load(), 1);
    next_reading();
    EXPECT_EQ(status_.copy().error, std::nullopt);
    EXPECT_EQ(stored().frequency_hz, 14'074'000u);
    EXPECT_EQ(stored().mode, "CW");
    EXPECT_EQ(notified_.load(), 2);
    EXPECT_EQ(opened_.load(), 3);
}

TEST_F(PollerTest, SplitIsAskedOnReadingsOneFourAndSeven) {
    std::atomic<std::uint64_t> freq{14'074'000};
    ScriptedDaemon daemon = radio(freq, "USB", true);
    start(at(daemon.port()));
    // With the reading made by start() this gives eight. Split is asked on every third one from
    // the first, so the eighth shows that it is not asked again straight after the seventh.
    for (int i = 0; i < 7; ++i) next_reading();
    std::vector<int> asked;
    int reading = 0;
    for (const std::string& line : daemon.received()) {
        // Each "f" opens a new reading, so the count at a "+s" is the number of the reading that
        // asked for split.
        if (line == "f") ++reading;
        if (line == "+s") asked.push_back(reading);
    }
    EXPECT_EQ(asked, (std::vector<int>{1, 4, 7}));
    EXPECT_EQ(status_.copy().split, false);
}

TEST_F(PollerTest, AfterAReconnectionTheFirstReadingIsAppliedAgain) {
    std::atomic<std::uint64_t> freq{14'074'000};
    // Lets the reading made by start() pass and closes after the mode answer of the second, which
    // itself still succeeds.
    std::atomic<int> close_after{2};
    ScriptedDaemon daemon = radio(freq, "USB", false, &close_after);
    start(at(daemon.port()));
    EXPECT_EQ(opened_.load(), 1);
    next_reading();  // the daemon closes after this one's answer
    next_reading();  // which the next reading finds
    Status s = status_.copy();
    EXPECT_FALSE(s.connected);
    EXPECT_EQ(s.error, "rigctld closed the connection.");
    EXPECT_EQ(s.frequency_hz, 14'074'000u);  // the last reading stays shown
    time_.advance_settled(RETRY_MS);
    EXPECT_TRUE(status_.copy().connected);
    EXPECT_EQ(daemon.connections(), 2);
    // The frequency and mode are the same as before the break, yet the store is opened again: a
    // reconnection forgets the previous reading, so the first new one counts as changed.
    EXPECT_EQ(opened_.load(), 2);
}

TEST_F(PollerTest, AStopDuringTheRetryWaitEndsAtOnceWithTheStatusEmpty) {
    const std::uint16_t closed = test_support::private_port();
    // Started without the fake clock and waiter, so that the stop is tried against the real wait.
    poller_.emplace(Poller::start(at(closed), status_, [this] { ++notified_; }, [this] { return open(); }));
    // The error arrives from another thread in real time; the deadline keeps a poller that never
    // reports from hanging the test.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!status_.copy().error && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(status_.copy().error,
              "No connection to rigctld at 127.0.0.1:" + std::to_string(closed) + ". Is rigctld running?");
    poller_->stop();  // the real waiter wakes at once, not after 3 s
    // Stopping wipes the status, error included, and sends no further signal.
    EXPECT_EQ(status_.copy(), Status{});
    EXPECT_EQ(notified_.load(), 1);
}

TEST_F(PollerTest, ABlankEndpointStartsNothing) {
    Status before;
    before.error = "kept";
    status_.set(before);
    // A host of spaces and a port of 0 are each refused before the status is touched, so the
    // earlier error survives.
    for (const Preferences& p : {at(4532, "  "), at(0)}) {
        try {
            (void)Poller::start(p, status_, {}, {});
            ADD_FAILURE() << "started";
        } catch (const Error& e) {
            EXPECT_EQ(e.message(), "Enter the rigctld address and port.");
        }
        EXPECT_EQ(status_.copy(), before);
    }
}

TEST_F(PollerTest, ApplyFollowsFrequencyBandAndTheModesItCanTell) {
    struct Case {
        const char* name;
        std::string mode_before;
        Reading reading;
        std::string band, mode, submode;
    };
    // USB from the radio leaves FT8 alone but turns CW into SSB with submode USB. PKTUSB names no
    // single logged mode, so CW stays while the band moves to 40m. 12 MHz lies in no band, so the
    // frequency is written and the band stays at the 17m set below.
    const Case cases[] = {
        {"USB over FT8", "FT8", {"USB", 14'074'000}, "20m", "FT8", ""},
        {"USB over CW", "CW", {"USB", 14'200'000}, "20m", "SSB", "USB"},
        {"PKTUSB", "CW", {"PKTUSB", 7'074'000}, "40m", "CW", ""},
        {"CWR", "SSB", {"CWR", 3'560'000}, "80m", "CW", ""},
        {"outside every band", "CW", {"CW", 12'000'000}, "17m", "CW", ""},
    };
    for (const Case& c : cases) {
        store::Store s = open();
        operating::Operating op = s.operating();
        op.band = "17m";
        op.mode = c.mode_before;
        op.submode = "";
        op.frequency_hz = 18'100'000;
        s.set_operating(op);
        // With no previous reading everything counts as changed, so both frequency and mode are
        // considered.
        EXPECT_TRUE(apply(s, std::nullopt, c.reading)) << c.name;
        const operating::Operating after = s.operating();
        EXPECT_EQ(after.frequency_hz, c.reading.frequency_hz) << c.name;
        EXPECT_EQ(after.band, c.band) << c.name;
        EXPECT_EQ(after.mode, c.mode) << c.name;
        EXPECT_EQ(after.submode, c.submode) << c.name;
        EXPECT_FALSE(apply(s, c.reading, c.reading)) << c.name;  // nothing to write
    }
    // Only what changed since the previous reading is written.
    store::Store s = open();
    operating::Operating op = s.operating();
    // Changes the mode behind the radio's back. Two equal readings must leave RTTY in place,
    // because apply compares the reading with the previous one and not with the stored record.
    op.mode = "RTTY";
    s.set_operating(op);
    EXPECT_FALSE(apply(s, Reading{"USB", 12'000'000}, Reading{"USB", 12'000'000}));
    EXPECT_EQ(s.operating().mode, "RTTY");
}

TEST_F(PollerTest, ConcurrentWritesAreNeverUndone) {
    std::atomic<int> failures{0};
    {
        // Each thread opens its own store, and both are joined at the end of this block, so the
        // checks after it see finished work.
        std::jthread poller([&] {
            store::Store s = open();
            std::optional<Reading> previous;
            for (int i = 0; i < 200; ++i) {
                // Alternating between two bands and sidebands gives every pass something to write.
                const Reading r = i % 2 ? Reading{"LSB", 7'074'000} : Reading{"USB", 14'074'000};
                try {
                    (void)apply(s, previous, r);
                    previous = r;
                } catch (const Error&) {
                    ++failures;
                }
            }
        });
        std::jthread logger([&] {
            store::Store s = open();
            for (int i = 0; i < 200; ++i) {
                try {
                    // The immediate transaction takes the write lock before the record is read. A
                    // deferred one could read, let the other thread write, and then fail or build
                    // on old values.
                    sqlite::Transaction tx(s.connection(), sqlite::Begin::immediate);
                    operating::Operating op = s.operating();
                    ++op.serial;
                    s.set_operating(op);
                    tx.commit();
                } catch (const Error&) {
                    ++failures;
                }
            }
        });
    }
    EXPECT_EQ(failures.load(), 0);
    // Each of the 200 increments must survive. If apply wrote back a whole record read outside a
    // transaction, it could restore an older serial and the total would fall short.
    EXPECT_EQ(stored().serial, 200u);
}

TEST(Modes, BetweenTheLogAndTheRadio) {
    using P = std::pair<std::string, std::string>;
    EXPECT_EQ(adif_mode(" usb "), (P{"SSB", "USB"}));
    EXPECT_EQ(adif_mode("LSB"), (P{"SSB", "LSB"}));
    EXPECT_EQ(adif_mode("CWR"), (P{"CW", ""}));
    EXPECT_EQ(adif_mode("sam"), (P{"AM", ""}));
    EXPECT_EQ(adif_mode("WFM"), (P{"FM", ""}));
    EXPECT_EQ(adif_mode("RTTYR"), (P{"RTTY", ""}));
    // Packet modes do not say which digital mode is in use, so they give no answer instead of a
    // guess.
    for (const char* none : {"PKTUSB", "PKTLSB", "", "  ", "FT8"}) EXPECT_EQ(adif_mode(none), std::nullopt) << none;

    // Without a submode the frequency picks the sideband: LSB at 7 MHz, USB at 14 MHz or when it
    // is unknown. Around 5 MHz USB applies from 5'250'000 inclusive, and 5'450'000 is already LSB
    // again.
    EXPECT_EQ(hamlib_mode("SSB", "", 7'074'000), "LSB");
    EXPECT_EQ(hamlib_mode("SSB", "", 14'074'000), "USB");
    EXPECT_EQ(hamlib_mode("SSB", "", 5'357'000), "USB");
    EXPECT_EQ(hamlib_mode("SSB", "", 5'250'000), "USB");
    EXPECT_EQ(hamlib_mode("SSB", "", 5'450'000), "LSB");
    EXPECT_EQ(hamlib_mode("SSB", "", std::nullopt), "USB");
    // An explicit submode wins over the frequency, which alone would give USB here.
    EXPECT_EQ(hamlib_mode("ssb", " lsb ", 14'074'000), "LSB");
    EXPECT_EQ(hamlib_mode(" ft8 ", "", std::nullopt), "PKTUSB");
    EXPECT_EQ(hamlib_mode("cw", "", std::nullopt), "CW");
    EXPECT_EQ(hamlib_mode("SSTV", "", std::nullopt), std::nullopt);
    EXPECT_EQ(hamlib_mode("", "", std::nullopt), std::nullopt);
    // Every name hamlib_mode gives may be sent.
    for (const char* m : {"CW", "AM", "FM", "USB", "LSB", "RTTY", "DATA"})
        EXPECT_TRUE(settable_mode(*hamlib_mode(m, "", 14'000'000))) << m;
}

// The same on Debian's rigctld.
class IntegrationPoller : public PollerTest {
protected:
    void SetUp() override {
        if (auto why = test_support::Rigctld::missing()) KELVORN_REAL_COMPONENT_UNAVAILABLE(*why);
        PollerTest::SetUp();
        daemon_.emplace();
    }
    // Destroyed only after TearDown has dropped the poller, so the daemon outlives the client that
    // polls it.
    std::optional<test_support::Rigctld> daemon_;
};

TEST_F(IntegrationPoller, FollowsTheDummyRadio) {
    start(at(daemon_->port()));
    ASSERT_EQ(status_.copy().frequency_hz, 145'000'000u) << status_.copy().error.value_or("");
    EXPECT_EQ(stored().band, "2m");
    EXPECT_EQ(stored().mode, "FM");
    EXPECT_EQ(notified_.load(), 1);
    EXPECT_EQ(status_.copy().split, false);  // the dummy can tell split
    for (int i = 0; i < 2; ++i) next_reading();
    EXPECT_EQ(notified_.load(), 1);
    EXPECT_EQ(opened_.load(), 1);

    // Tunes over a connection of its own, so the poller learns of the change only by its next
    // reading.
    tune(at(daemon_->port()), 7'074'000, "LSB");
    next_reading();
    EXPECT_EQ(stored().frequency_hz, 7'074'000u);
    EXPECT_EQ(stored().band, "40m");
    EXPECT_EQ(stored().mode, "SSB");
    EXPECT_EQ(stored().submode, "LSB");
    EXPECT_EQ(notified_.load(), 2);
}

}  // namespace
}  // namespace kelvorn::rig
