/*
 * Checks what the desktop facade stops, and in which order, when it is deactivated, suspended,
 * shut down or destroyed. The fixture fills the facade's worker slots with fake workers and
 * installs handlers that write to one shared journal; a test then calls an operation, takes the
 * journal and compares the lines. Taking empties the journal, so a comparison depends on the take
 * before it. Other tests cover the idle statuses left behind, calls from several threads, a change
 * handler that is still running, and the commands let through on mobile.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "hamlib/daemon.hpp"
#include "net/net.hpp"
#include "support.hpp"
#include "../support/english.hpp"

namespace kelvorn::desktop::test {
namespace {

using namespace std::chrono_literals;

// What was stopped, released or called, in order.
struct Journal {
    std::mutex mutex;
    std::vector<std::string> lines;
    void add(std::string line) {
        std::lock_guard lock(mutex);
        lines.push_back(std::move(line));
    }
    std::vector<std::string> take() {
        std::lock_guard lock(mutex);
        return std::exchange(lines, {});
    }
};

// A worker on a thread of its own that signals a change in every slice, as a
// listener that received something would.
class FakeWorker final : public Worker {
public:
    // The thread's function captures the listener state by value and not this, so it touches no
    // member of the worker while the object is being built or destroyed.
    FakeWorker(std::string name, std::shared_ptr<Journal> journal, std::shared_ptr<ListenerState> state)
        : name_(std::move(name)), journal_(std::move(journal)), inner_([state](std::stop_token stop) {
              notify_change(state);
              // The mutex and the condition are local and nobody signals them: the wait ends after
              // 20 ms, or at once when the stop token is triggered, so a stop need not sit out the
              // slice.
              std::mutex m;
              std::condition_variable_any cv;
              std::unique_lock lock(m);
              cv.wait_for(lock, stop, 20ms, [] { return false; });
          }) {}
    // The name is written before the inner worker is stopped, so the journal holds the order in
    // which stops begin, not the order in which threads end.
    void stop() noexcept override {
        journal_->add(name_);
        inner_.stop();
    }
    bool on_own_thread() const noexcept override { return inner_.on_own_thread(); }
    void release() noexcept override {
        journal_->add("released " + name_);
        inner_.release();
    }

private:
    std::string name_;
    std::shared_ptr<Journal> journal_;
    // Declared last, so it is destroyed first, while the name and the journal still exist.
    LoopWorker inner_;
};

class Shutdown : public DesktopTest {
protected:
    void SetUp() override {
        DesktopTest::SetUp();
        handlers_->close_pairing = [j = journal_](Desktop&) { j->add("pairing"); };
        // The line depends on whether the rotor poller's slot is still filled at the moment of the
        // call, which shows that parking comes before the poller is stopped.
        handlers_->park_rotor = [j = journal_](Desktop& d) {
            j->add(d.station.rotor_poller.filled() ? "park while polling" : "park without poller");
        };
    }
    void start(Desktop& d, Slot<>& slot, std::string name) {
        slot.put(std::make_unique<FakeWorker>(std::move(name), journal_, d.listener_state()));
    }
    // Fills eight slots, in an order that differs from the expected stop order: discovery is
    // started sixth but must be the first worker stopped. The order in the journal is thus the
    // facade's own.
    void start_all(Desktop& d) {
        start(d, d.station.wsjtx_listener, "wsjtx");
        start(d, d.station.rig_poller, "rig");
        start(d, d.station.rotor_poller, "rotor");
        start(d, d.station.rigctld, "rigctld");
        start(d, d.station.rotctld, "rotctld");
        start(d, d.networking.discovery_thread, "discovery");
        start(d, d.networking.lan_listener, "lan");
        start(d, d.networking.relay_node, "relay");
    }
    std::shared_ptr<Journal> journal_ = std::make_shared<Journal>();
};

// Runs three operations on one facade, refilling the slots before each. Deactivation leaves the
// relay running, mobile suspension stops it last, and shut-down parks the rotor first, does not
// close the pairing and leaves the LAN listener to the destructor.
TEST_F(Shutdown, EachOperationStopsItsWorkersInOrder) {
    auto d = facade();
    auto changes = std::make_shared<std::atomic<int>>(0);
    d->set_change_handler([changes] { changes->fetch_add(1); });
    start_all(*d);

    d->deactivate();
    using L = std::vector<std::string>;
    EXPECT_EQ(journal_->take(), (L{"pairing", "discovery", "lan", "wsjtx", "rig", "rotor", "rigctld", "rotctld"}));
    EXPECT_TRUE(d->networking.relay_node.filled());

    start_all(*d);
    {
        std::lock_guard lock(d->listener_state()->mutex);
        d->listener_state()->relayed_address = "kelvorn-relay:abc";
    }
    d->suspend_mobile();
    EXPECT_EQ(journal_->take(),
              (L{"pairing", "discovery", "lan", "wsjtx", "rig", "rotor", "rigctld", "rotctld", "relay"}));
    EXPECT_FALSE(d->listener_state()->relayed_address);
    EXPECT_FALSE(d->shutting_down());
    // The facade stays usable: the change handler still works.
    const int before = changes->load();
    notify_change(d->listener_state());
    EXPECT_EQ(changes->load(), before + 1);

    start_all(*d);
    d->prepare_shutdown();
    EXPECT_EQ(journal_->take(), (L{"park while polling", "discovery", "wsjtx", "rig", "rotor", "rigctld", "rotctld",
                                   "relay"}));
    EXPECT_TRUE(d->shutting_down());
    EXPECT_TRUE(d->networking.lan_listener.filled());

    // Whatever is left, and a worker a command started after shut-down, is
    // joined by the destructor.
    start(*d, d->station.rig_poller, "late rig");
    d.reset();
    const auto left = journal_->take();
    EXPECT_EQ(std::set<std::string>(left.begin(), left.end()), (std::set<std::string>{"lan", "late rig"}));
}

TEST_F(Shutdown, DeactivationLeavesTheStationStatusesIdle) {
    fill_entry(*handlers_);  // the snapshot view
    // What the page reads as idle (the snapshot's value form: keys in byte order).
    const std::string idle_wsjtx = R"({"client":null,"duplicates":0,"error":null,"heard_at":null,"last":null,)"
                                   R"("listening":false,"logged":0,"only_qso_logged":false,"replaced":0,"skipped":0,"skipped_call":null,"skipped_reason":null,"version":null})";
    const std::string idle_rig = R"({"address":null,"connected":false,"error":null,"frequency_hz":null,)"
                                 R"("polling":false,"read_at":null,"rig_mode":null})";
    const std::string idle_rotor = R"({"address":null,"azimuth":null,"connected":false,"error":null,)"
                                   R"("max_az":null,"min_az":null,"model":null,"polling":false,"target":null})";
    const std::string off = R"({"message":null,"pid":null,"program":null,"state":"off"})";
    auto d = facade();
    for (auto leave : {&Desktop::deactivate, &Desktop::suspend_mobile}) {
        start_all(*d);
        d->station.wsjtx_status.set(WsjtxStatus{true, "WSJT-X", "2.6.1", 1'750'000'000, 3, 1, "DL2XYZ", std::nullopt});
        rig::Status rig;
        rig.polling = rig.connected = true;
        rig.frequency_hz = 14'074'000;
        rig.rig_mode = "USB";
        rig.address = "127.0.0.1:4532";
        d->station.rig_status.set(rig);
        rotor::Status rotor;
        rotor.polling = true;
        rotor.azimuth = 270.0;
        d->station.rotor_status.set(rotor);
        // A real supervisor in the daemon slot, waiting out a listener of ours.
        net::Listener held = net::listen_loopback();
        hamlib::Spec spec;
        spec.launch = {true, 1, "/dev/null", 0};
        // The port is already held by the listener above, so the supervisor finds it in use and
        // reports the state external, which the wait below looks for.
        spec.port = held.port;
        {
            // The fake in the slot is stopped and replaced by the supervisor under one hold of the
            // restart lock, which keep_daemon takes as an argument. The block ends the hold before
            // the operation under test begins.
            std::unique_lock restart(d->station.restart_mutex(hamlib::Tool::rig));
            d->station.rigctld.stop();
            d->keep_daemon(restart, hamlib::Tool::rig, spec);
        }
        // Polls at most 2000 times with 5 ms between, about ten seconds. Without reaching external
        // first, the later comparison with a default status could pass although nothing had been
        // reset.
        ASSERT_TRUE([&] {
            for (int i = 0; i < 2000; ++i, std::this_thread::sleep_for(5ms))
                if (d->station.rigctld_status.copy().state == hamlib::State::external) return true;
            return false;
        }());

        (d.get()->*leave)();
        EXPECT_EQ(d->station.wsjtx_status.copy(), WsjtxStatus{});
        EXPECT_EQ(d->station.rig_status.copy(), rig::Status{});
        EXPECT_EQ(d->station.rotor_status.copy(), rotor::Status{});
        EXPECT_EQ(d->station.rigctld_status.copy(), hamlib::DaemonStatus{});
        EXPECT_FALSE(d->station.polled_radio());
        const json::Value view = d->snapshot();
        EXPECT_EQ(json::to_text(*view.find("wsjtx")->find("status")), idle_wsjtx);
        EXPECT_EQ(json::to_text(*view.find("rig")->find("status")), idle_rig);
        EXPECT_EQ(json::to_text(*view.find("rotor")->find("status")), idle_rotor);
        EXPECT_EQ(json::to_text(*view.find("rig")->find("daemon")), off);
        // Deactivation leaves the relay running, so it is stopped by hand and its line is
        // discarded before the next round.
        d->networking.relay_node.stop();
        journal_->take();
    }
}

TEST_F(Shutdown, RunsOnceFromTwoThreadsAndParksOnlyWithAPoller) {
    {
        auto d = facade();
        start_all(*d);
        {
            std::jthread a([d] { d->prepare_shutdown(); });
            std::jthread b([d] { d->prepare_shutdown(); });
        }
        auto lines = journal_->take();
        // Sorted because what counts is that each line appears once; a second run of the shut-down
        // would leave duplicates.
        std::sort(lines.begin(), lines.end());
        EXPECT_EQ(lines, (std::vector<std::string>{"discovery", "park while polling", "relay", "rig", "rigctld",
                                                   "rotctld", "rotor", "wsjtx"}));
    }
    journal_->take();  // the LAN listener, at destruction
    {
        auto d = facade();
        d->prepare_shutdown();
        // Not even "park without poller" is written: with an empty slot the handler is not called
        // at all.
        EXPECT_TRUE(journal_->take().empty());
    }
    {
        // A parking failure is printed and the shut-down goes on.
        handlers_->park_rotor = [](Desktop&) { throw Error("rotctld closed the connection."); };
        auto d = facade();
        start(*d, d->station.rotor_poller, "rotor");
        d->prepare_shutdown();
        // The throwing handler writes nothing, so the single line is the poller's stop, which came
        // after the failure.
        EXPECT_EQ(journal_->take(), (std::vector<std::string>{"rotor"}));
    }
}

TEST_F(Shutdown, AWorkerDroppingTheLastReferenceIsNeitherJoinedNorAborted) {
    auto d = facade();
    // Shared with the worker's function, so once the reference is dropped later slices find it
    // empty and do not fulfil the promise a second time, which would throw.
    auto holder = std::make_shared<std::shared_ptr<Desktop>>(d);
    auto gone = std::make_shared<std::promise<void>>();
    std::future<void> destroyed = gone->get_future();
    d->station.wsjtx_listener.put(std::make_unique<LoopWorker>([holder, gone](std::stop_token stop) {
        if (*holder) {
            holder->reset();  // the facade's destructor runs here, on this thread
            // Reached only when the reset above has returned; a thread waiting to join itself
            // would not get here, and the ten-second wait at the end would time out.
            gone->set_value();
        }
        std::mutex m;
        std::condition_variable_any cv;
        std::unique_lock lock(m);
        cv.wait_for(lock, stop, 20ms, [] { return false; });
    }));
    d.reset();
    EXPECT_EQ(destroyed.wait_for(10s), std::future_status::ready);
}

TEST_F(Shutdown, NoHandlerCallRunsOrStartsOnceShutDownReturned) {
    auto d = facade();
    auto journal = journal_;
    std::promise<void> entered_promise, release_promise;
    std::shared_future<void> release = release_promise.get_future().share();
    auto entered = std::make_shared<std::promise<void>>(std::move(entered_promise));
    std::future<void> entered_future = entered->get_future();
    // Stays inside the call until the test releases it, so that shut-down begins while a handler
    // is running.
    d->set_change_handler([journal, entered, release] {
        if (entered) {
            entered->set_value();
            release.wait();
        }
        journal->add("handler done");
    });
    std::jthread notifier([state = d->listener_state()] { notify_change(state); });
    entered_future.wait();
    std::atomic<bool> started{false};
    std::jthread closer([&] {
        started = true;
        d->prepare_shutdown();
        journal->add("shut down");
    });
    while (!started) std::this_thread::yield();
    // A shut-down that did not wait for the running handler would write its line during this
    // pause, ahead of "handler done".
    std::this_thread::sleep_for(20ms);  // lets the closer reach the lock
    release_promise.set_value();
    closer.join();
    notifier.join();
    EXPECT_EQ(journal_->take(), (std::vector<std::string>{"handler done", "shut down"}));
    notify_change(d->listener_state());
    EXPECT_TRUE(journal_->take().empty());
}

TEST_F(Shutdown, MobileEntryPassesFifteenAndChecksSync) {
    const kelvorn::test::InEnglish in_english;
    init();
    auto ran = std::make_shared<std::atomic<int>>(0);
    for (std::size_t i = 0; i < COMMAND_COUNT; ++i)
        handlers_->commands[i] = [ran](Desktop&, Request&) {
            ran->fetch_add(1);
            return json::Value("ok");
        };
    handlers_->snapshot = [](Desktop&) { return json::Value("snapshot"); };
    // The handler reads this at each call, so the loop further down can change the stored
    // preference without a new facade.
    auto enabled = std::make_shared<std::optional<bool>>();
    handlers_->sync_enabled = [enabled](store::Store&) { return *enabled; };
    auto d = facade();
    auto changes = std::make_shared<std::atomic<int>>(0);
    d->set_change_handler([changes] { changes->fetch_add(1); });

    std::set<std::string_view> passed;
    for (std::size_t i = 0; i < COMMAND_COUNT; ++i) {
        const CommandSpec& c = commands()[i];
        const int ran_before = ran->load(), changes_before = changes->load();
        try {
            (void)d->execute_mobile(any_request(i));
            passed.insert(c.name);
        } catch (const Error& e) {
            EXPECT_EQ(e.full_message(), "command is unavailable on mobile") << c.name;
            EXPECT_EQ(ran->load(), ran_before) << c.name;
            EXPECT_EQ(changes->load(), changes_before) << c.name;
        }
    }
    EXPECT_EQ(passed, (std::set<std::string_view>{"snapshot", "init", "listen", "listen_relay", "join", "remember",
                                                  "vocabulary", "find_pairing", "request_pairing", "lookup",
                                                  "set_lookup", "clear_lookup", "save_preset",
                                                  "set_sync_preferences", "sync"}));

    // Sync switched off in the stored preferences suspends networking, also
    // after a failed sync; on, or not stored, it does not.
    for (std::optional<bool> stored : {std::optional<bool>(), std::optional<bool>(true), std::optional<bool>(false)}) {
        *enabled = stored;
        start(*d, d->networking.relay_node, "relay");
        EXPECT_EQ(d->execute_mobile(request(R"({"command": "sync"})")), json::Value("ok"));
        const auto lines = journal_->take();
        // An empty optional compares unequal to false, so "not stored" and true both expect no
        // stops, while false expects some.
        EXPECT_EQ(lines.empty(), stored != false) << stored.value_or(true);
        d->networking.relay_node.stop();
        journal_->take();
    }
    handlers_->set("sync", [](Desktop&, Request&) -> json::Value { throw Error("no peer answered"); });
    *enabled = false;
    start(*d, d->networking.relay_node, "relay");
    EXPECT_THROW((void)d->execute_mobile(request(R"({"command": "sync"})")), Error);
    // The error still reaches the caller, but the suspension has run: the pairing is closed and
    // the relay, the one worker started here, is stopped.
    EXPECT_EQ(journal_->take(), (std::vector<std::string>{"pairing", "relay"}));
}

}  // namespace
}  // namespace kelvorn::desktop::test
