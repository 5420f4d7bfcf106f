// Background sync, the backup thread and shut-down on an injected clock, and
// list changes while networking threads keep asking for the neighbours.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

#include "backup/backup.hpp"
#include "store/tables.hpp"
#include "support.hpp"

namespace kelvorn::logbooks::test {
namespace {

using desktop::BackupTrigger;

// Records the fake time of each sync run, on whichever thread it happens, hence the mutex; tests
// read a copy.
class Background : public LogbooksTest {
public:
    void SetUp() override {
        LogbooksTest::SetUp();
        handlers_->set("sync", [this](Desktop&, desktop::Request&) -> json::Value {
            std::lock_guard lock(mutex_);
            // Noted before the failure is thrown, so failed runs are counted too.
            sync_times_.push_back(time_.now());
            if (fail_sync_) throw Error("peer unreachable");
            return json::Value::array();
        });
    }
    std::vector<std::int64_t> sync_times() {
        std::lock_guard lock(mutex_);
        return sync_times_;
    }
    // Writes the preference straight into the database. The test calls it before the logbooks are
    // opened, so it is in place by the first run.
    void retry_after(std::string_view id, int seconds) {
        store::Store s = store::Store::open_with_secure_store(folder_of(id), secure_);
        store::detail::set_meta_text(s.connection(), "sync_preferences",
                                     R"({"enabled": true, "retry_seconds": )" + std::to_string(seconds) + "}");
    }

    std::mutex mutex_;
    std::vector<std::int64_t> sync_times_;
    std::atomic<bool> fail_sync_{false};
};

TEST_F(Background, AnInactiveLogbookSyncsFifteenSecondsLaterAndStopsWhenMadeActive) {
    make_logbook("main", "Home");
    make_logbook(A, "Contest");
    retry_after("main", 90);
    auto l = open();
    // start() is not called: the switch alone gives "main", now inactive, its sync thread.
    l->switch_to(A);
    const std::int64_t inactive_at = time_.now();
    time_.until_waiting(1);
    EXPECT_EQ(time_.asked().back(), 15'000);
    // One millisecond short of the delay. The thread must be seen waiting again before the list is
    // read, or an empty list would prove nothing.
    time_.advance(14'999);
    time_.until_waiting(1);
    EXPECT_TRUE(sync_times().empty());
    time_.advance(1);
    eventually([&] { return sync_times().size() == 1; }, "the first sync");
    EXPECT_EQ(sync_times()[0], inactive_at + 15'000);
    // The stored retry sets the pace; a failing run waits 300 s.
    time_.until_waiting(1);
    EXPECT_EQ(time_.asked().back(), 90'000);
    fail_sync_ = true;
    time_.advance(90'000);
    eventually([&] { return sync_times().size() == 2; }, "the second sync");
    time_.until_waiting(1);
    EXPECT_EQ(time_.asked().back(), 300'000);

    // Made active again, its thread ends without any time passing.
    EXPECT_EQ(l->running_threads(), 1u);
    l->switch_to("main");
    // The count is 1 before and after, but for different threads: that of "main" ends and that of
    // A begins. The change may take a moment, hence the polling.
    eventually([&] { return l->running_threads() == 1; }, "the new inactive logbook's thread only");
    time_.until_waiting(1);
    EXPECT_EQ(time_.asked().back(), 15'000);  // the thread of A, just made inactive
    EXPECT_EQ(sync_times().size(), 2u);
}

TEST_F(Background, StartGivesEveryInactiveLogbookAThreadAndOnlyMainHasNone) {
    make_logbook("main", "Home");
    {
        auto l = open();
        l->start();
        time_.until_waiting(1);  // the backup thread alone
        EXPECT_EQ(l->running_threads(), 1u);
    }
    make_logbook(A, "Contest");
    make_logbook(B, "Field day");
    auto l = open();
    l->start();
    // A second start must add no threads: the three are the backup thread and one each for A and
    // B.
    l->start();
    time_.until_waiting(3);
    EXPECT_EQ(l->running_threads(), 3u);
}

class Backups : public Background {
public:
    Options with_passes() {
        Options o = options();
        // Stands in for the real backup and notes the state it is called in. The facades are
        // examined before the lock is taken, and the time is noted before the clock moves.
        o.backup_pass = [this](const fs::path& data, Desktop& first,
                               const std::vector<std::shared_ptr<Desktop>>& others, BackupTrigger trigger,
                               base::Clock&) {
            EXPECT_EQ(data, data_);
            // Meaningful only after listen(): an unfilled listener slot counts as down.
            bool any_down = first.shutting_down() || !first.networking.discovery_thread.filled();
            for (const auto& d : others)
                any_down = any_down || d->shutting_down() || !d->networking.discovery_thread.filled();
            std::lock_guard lock(mutex_);
            passes_.push_back({trigger, time_.now(), any_down, others.size() + 1});
            // A pass takes a while.
            if (trigger == BackupTrigger::periodic) time_.clock->advance(7'000);
        };
        return o;
    }
    struct Pass {
        BackupTrigger trigger;
        std::int64_t at;
        bool any_down;  // a facade already shut down, or its listener stopped
        std::size_t logbooks;
    };
    std::vector<Pass> passes() {
        std::lock_guard lock(mutex_);
        return passes_;
    }
    // Every facade runs a listener until it is shut down.
    void listen(Logbooks& l) {
        // The worker's body returns at once; what the tests look at is the slot, which stays
        // filled until shut-down empties it.
        std::vector<std::shared_ptr<Desktop>> all{l.active()};
        for (auto& d : l.active()->neighbours()->others()) all.push_back(d);
        for (auto& d : all)
            (void)d->networking.discovery_thread.put(std::make_unique<desktop::LoopWorker>([](std::stop_token) {}));
    }
    std::vector<Pass> passes_;
};

TEST_F(Backups, EveryHundredTwentySecondsAfterThePreviousPassEnded) {
    make_logbook("main", "Home");
    auto l = Logbooks::open_with(data_, factory(), with_passes());
    listen(*l);
    const std::int64_t start = time_.now();
    l->start();
    time_.until_waiting(1);
    time_.advance(119'999);
    time_.until_waiting(1);
    EXPECT_TRUE(passes().empty());
    time_.advance(1);
    eventually([&] { return passes().size() == 1; }, "the first pass");
    time_.until_waiting(1);
    time_.advance(120'000);
    eventually([&] { return passes().size() == 2; }, "the second pass");
    const auto p = passes();
    EXPECT_EQ(p[0].at, start + 120'000);
    // Counted from the end of the pass before: 120 s to the first, 7 s for that pass, 120 s more,
    // so the second begins at 247 s.
    EXPECT_EQ(p[1].at, start + 120'000 + 7'000 + 120'000);
    EXPECT_EQ(p[0].trigger, BackupTrigger::periodic);
}

TEST_F(Backups, ShutDownTakesOneFinalBackupBeforeAnyFacadeGoesDown) {
    make_logbook("main", "Home");
    make_logbook(A, "Contest");
    auto l = Logbooks::open_with(data_, factory(), with_passes());
    listen(*l);
    l->start();
    // Two threads wait here: the backup and the sync of A.
    time_.until_waiting(2);
    time_.advance(60'000);  // a close within 120 s of the start
    time_.until_waiting(2);
    l->prepare_shutdown();
    // Repeated calls must do nothing more: one pass is expected from the three.
    l->prepare_shutdown();
    l->prepare_shutdown();
    const auto p = passes();
    ASSERT_EQ(p.size(), 1u);
    EXPECT_EQ(p[0].trigger, BackupTrigger::exit);
    EXPECT_FALSE(p[0].any_down);
    EXPECT_EQ(p[0].logbooks, 2u);
    EXPECT_TRUE(l->active()->shutting_down());
    EXPECT_FALSE(l->active()->networking.discovery_thread.filled());
    eventually([&] { return l->running_threads() == 0; }, "every thread ended");
    // Long enough for five periodic passes at 120 s each, had the backup thread lived on.
    time_.advance(600'000);
    EXPECT_EQ(passes().size(), 1u);
}

TEST_F(Backups, TheRealPassRecordsEveryLogbookInTheDataFolder) {
    make_logbook("main", "Home");
    auto l = open();
    const fs::path usb = data_ / "usb";
    fs::create_directories(usb);
    backup::Settings settings;
    settings.folder = usb.string();
    // Saved after open, so the settings must be read when the pass runs. start() was not called
    // either; prepare_shutdown alone takes the backup.
    backup::save(data_, settings);
    l->prepare_shutdown();
    const backup::Settings after = backup::load(data_);
    ASSERT_EQ(after.logbooks.size(), 1u);
    EXPECT_TRUE(after.logbooks.begin()->second.file);
    EXPECT_EQ(backup::find(usb).size(), 1u);
}

// ---- the deadlock regression ----------------------------------------------------------------

class Neighbourly : public LogbooksTest {
public:
    // A stand-in for discovery: asks the neighbours in a tight loop until stopped.
    static void ask_all_the_time(Desktop& d) {
        // The worker keeps this pointer and not the Desktop, so its asking goes through the shared
        // neighbours alone.
        std::shared_ptr<desktop::Neighbours> n = d.neighbours();
        ASSERT_TRUE(n);
        const base::Uuid nobody = base::Uuid::v4();
        (void)d.networking.discovery_thread.put(std::make_unique<desktop::LoopWorker>([n](std::stop_token stop) {
            // Ends after 50 rounds or at a stop request, whichever comes first, which is why
            // busy_everywhere is called again before every list change.
            for (int i = 0; i < 50 && !stop.stop_requested(); ++i) {
                (void)n->others();
                (void)n->find(base::Uuid::nil());
            }
        }));
        (void)nobody;
    }
    void busy_everywhere(Logbooks& l) {
        ask_all_the_time(*l.active());
        for (auto& d : l.active()->neighbours()->others()) ask_all_the_time(*d);
    }
};

// A change that waited for a worker while holding a lock which that worker needs to read the
// neighbours would never end; the watchdog turns such a hang into a failed run. The workers are
// renewed before each change so that there is asking to collide with.
TEST_F(Neighbourly, ListChangesAndShutDownCompleteWhileNetworkingAsks) {
    make_logbook("main", "Home");
    make_logbook(A, "Contest");
    make_logbook(B, "Field day");
    auto l = open();
    l->start();
    for (int round = 0; round < 3; ++round) {
        busy_everywhere(*l);
        within_watchdog([&] { l->switch_to(A); }, "switch");
        busy_everywhere(*l);
        within_watchdog([&] { l->switch_to("main"); }, "switch back");
    }
    busy_everywhere(*l);
    std::string added;
    within_watchdog([&] { added = l->add(); }, "add");
    busy_everywhere(*l);
    // The logbook just added is unfinished, so this switch also erases it.
    within_watchdog([&] { l->switch_to(B); }, "switch away from the unfinished one");
    busy_everywhere(*l);
    within_watchdog([&] { l->delete_logbook(A, "Contest"); }, "delete");
    EXPECT_FALSE(fs::exists(folder_of(A)));
    busy_everywhere(*l);
    within_watchdog([&] { l->prepare_shutdown(); }, "prepare_shutdown");
}

}  // namespace
}  // namespace kelvorn::logbooks::test
