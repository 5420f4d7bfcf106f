// A receiver killed with SIGKILL at seeded moments of a first sync: each time
// its database passes the integrity check and opens, and the next sync brings
// it level with the sender. The receiver runs in a child process of its own,
// so that the kill leaves exactly what the disk holds.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <random>
#include <string>
#include <thread>

#include "network/network.hpp"
#include "sync_support.hpp"

namespace kelvorn::network::sync_test {
namespace {

class IntegrationReceiverCrash : public SyncTest {};

TEST_F(IntegrationReceiverCrash, AKilledReceiverLeavesASoundLogAndTheNextSyncFinishes) {
#if defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "ThreadSanitizer ends a child that starts threads after a fork of a process with threads";
#endif
    add_contacts(*a_, 2500);
    const std::int64_t total = collection_support::count(a_->connection(), "SELECT count(*) FROM events");
    const std::string address = server().address();
    const unsigned seed = 20261227;
    std::mt19937 draw(seed);
    SCOPED_TRACE("seed " + std::to_string(seed));
    int killed = 0;  // runs the kill met before the sync had ended
    for (int run = 0; run < 10; ++run) {
        const std::string name = "crash" + std::to_string(run);
        SCOPED_TRACE(name);
        (void)joined(name);
        // Killed once this many events are committed: between the first page
        // and the last, wherever a group stands open then.
        const std::int64_t at = 1 + static_cast<std::int64_t>(draw() % static_cast<unsigned>(total - 1));
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            try {
                store::Store s = store::Store::open_with_secure_store(root_ / name, secure_);
                (void)sync_routes(s, PeerRoutes{a_id_, {address}}, tcp(), *clock_);
            } catch (...) {
            }
            ::_exit(0);
        }
        bool ended = false;
        {
            sqlite::Connection watch =
                sqlite::Connection::open(root_ / name / store::DATABASE_FILE, {sqlite::Mode::read_only});
            const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
            while (collection_support::count(watch, "SELECT count(*) FROM events") < at &&
                   std::chrono::steady_clock::now() < give_up) {
                int status = 0;
                if (::waitpid(child, &status, WNOHANG) == child) {
                    ended = true;
                    break;
                }
                std::this_thread::sleep_for(std::chrono::microseconds(200));
            }
        }
        if (!ended) {
            ::kill(child, SIGKILL);
            int status = 0;
            ASSERT_EQ(::waitpid(child, &status, 0), child);
            if (WIFSIGNALED(status)) ++killed;
        }
        {
            sqlite::Connection check = sqlite::Connection::open(root_ / name / store::DATABASE_FILE);
            sqlite::Statement st = check.prepare("PRAGMA integrity_check");
            ASSERT_TRUE(st.step());
            EXPECT_EQ(st.column_text(0), "ok");
        }
        store::Store s = store::Store::open_with_secure_store(root_ / name, secure_);
        EXPECT_EQ(message_of([&] { (void)sync_routes(s, PeerRoutes{a_id_, {address}}, tcp(), *clock_); }),
                  "(no error)");
        EXPECT_EQ(s.state_hash(), a_->state_hash());
    }
    EXPECT_GE(killed, 8) << "the kills fell after the syncs had ended";
}

}  // namespace
}  // namespace kelvorn::network::sync_test
