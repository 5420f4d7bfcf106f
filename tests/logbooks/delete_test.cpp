// Deleting a logbook while something still uses its database: another
// connection of this process, another process, its own background sync run.
#include <gtest/gtest.h>

#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <mutex>

#include "i18n/i18n.hpp"
#include "sqlite/sqlite.hpp"
#include "support.hpp"

namespace kelvorn::logbooks::test {
namespace {

// No language is pinned in these tests, so the expected text goes through i18n::text as well and
// matches whichever one is in force.
std::string busy() {
    return i18n::text("nie można usunąć plików dziennika; zamknij inne programy, które go używają, i spróbuj ponownie",
                      "cannot remove the logbook's files; close other programs using it and try again");
}

// Two tests share this check: each calls it while a foreign connection is open, with "main" active
// and A named "Contest", then ends that connection and repeats the same delete, which must now
// succeed.
class Deleting : public LogbooksTest {
public:
    // Refused: nothing moved, still listed, and the rebuilt facade works.
    void expect_refused_and_usable(Logbooks& l) {
        EXPECT_EQ(error_of([&] { l.delete_logbook(A, "Contest"); }), busy());
        EXPECT_TRUE(fs::is_regular_file(folder_of(A) / "kelvorn.sqlite3"));
        for (const auto& e : fs::directory_iterator(folder_of(A)))
            EXPECT_FALSE(e.path().filename().string().starts_with("removed-")) << e.path();
        EXPECT_EQ(rows(l), R"([{"id":"main","name":"Home","active":true,"unreadable":false},)"
                           R"({"id":")" + std::string(A) + R"(","name":"Contest","active":false,"unreadable":false}])");
        const auto others = l.active()->neighbours()->others();
        ASSERT_EQ(others.size(), 1u);
        EXPECT_FALSE(others[0]->shutting_down());
        EXPECT_EQ(others[0]->logbook_name(), "Contest");
    }
};

TEST_F(Deleting, AnotherConnectionInThisProcessRefusesIt) {
    make_logbook("main", "Home");
    make_logbook(A, "Contest");
    auto l = open();
    {
        sqlite::Connection other = sqlite::Connection::open(folder_of(A) / "kelvorn.sqlite3");
        // SQLite reads the file only at the first statement, so the query is what makes this
        // connection a user of the database.
        other.execute("SELECT count(*) FROM meta");
        expect_refused_and_usable(*l);
    }
    l->delete_logbook(A, "Contest");
    EXPECT_FALSE(fs::exists(folder_of(A)));
}

TEST_F(Deleting, AConnectionOfAnotherProcessRefusesIt) {
    make_logbook("main", "Home");
    make_logbook(A, "Contest");
    auto l = open();
    // The child reports on `ready` once its connection is open; `release` holds it there until the
    // parent has made its checks.
    int ready[2];
    int release[2];
    ASSERT_EQ(::pipe(ready), 0);
    ASSERT_EQ(::pipe(release), 0);
    const std::string db = (folder_of(A) / "kelvorn.sqlite3").string();
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Only system calls and SQLite's own: no lock of the parent's threads.
        sqlite3* conn = nullptr;
        // Without SQLITE_OPEN_CREATE a missing file is an error and not a new empty database, so
        // the parent reads 'n'.
        int rc = sqlite3_open_v2(db.c_str(), &conn, SQLITE_OPEN_READWRITE, nullptr);
        if (rc == SQLITE_OK) rc = sqlite3_exec(conn, "SELECT count(*) FROM meta", nullptr, nullptr, nullptr);
        const char byte = rc == SQLITE_OK ? 'y' : 'n';
        (void)!::write(ready[1], &byte, 1);
        char c;
        (void)!::read(release[0], &c, 1);
        // The _exit that follows matters: leaving the test body normally would run TearDown in the
        // child and remove the parent's data folder.
        sqlite3_close(conn);
        ::_exit(0);
    }
    char byte = 0;
    ASSERT_EQ(::read(ready[0], &byte, 1), 1);
    ASSERT_EQ(byte, 'y');
    expect_refused_and_usable(*l);
    (void)!::write(release[1], "x", 1);
    int status = 0;
    // Once the child has been reaped its connection is gone, so the repeated delete cannot race
    // with the close.
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    for (int fd : {ready[0], ready[1], release[0], release[1]}) ::close(fd);
    l->delete_logbook(A, "Contest");
    EXPECT_FALSE(fs::exists(folder_of(A)));
}

TEST_F(Deleting, WaitsForTheLogbooksSyncRunInProgress) {
    make_logbook("main", "Home");
    make_logbook(A, "Contest");
    std::mutex m;
    std::condition_variable cv;
    bool in_run = false;
    bool go_on = false;
    std::atomic<bool> files_there_at_end{false};
    // The run stops here until `go_on`; waiting on cv releases m, so the test can set the flag.
    // The file check comes after that, at the end of the run, with the delete already under way.
    handlers_->set("sync", [&](Desktop& d, desktop::Request&) -> json::Value {
        std::unique_lock lock(m);
        in_run = true;
        cv.notify_all();
        cv.wait(lock, [&] { return go_on; });
        files_there_at_end = fs::exists(d.folder() / "kelvorn.sqlite3");
        return json::Value::array();
    });
    auto l = open();
    l->start();
    // Two waiters: the backup thread and the sync thread of A. Advancing earlier could miss a
    // thread that has not asked for its wait yet; 15'000 ms is an inactive logbook's first delay.
    time_.until_waiting(2);
    time_.advance(15'000);
    {
        std::unique_lock lock(m);
        cv.wait(lock, [&] { return in_run; });
    }
    std::atomic<bool> deleted{false};
    // delete_logbook blocks until the run ends, and only the test's main thread lets it end, so
    // the delete needs a thread of its own.
    std::thread deleting([&] {
        l->delete_logbook(A, "Contest");
        deleted = true;
    });
    // The delete cannot finish while the run goes on; it has set the entry
    // aside, so networking no longer finds the logbook.
    eventually([&] { return l->active()->neighbours()->others().empty(); }, "the logbook set aside");
    EXPECT_FALSE(deleted.load());
    {
        std::lock_guard lock(m);
        go_on = true;
        cv.notify_all();
    }
    deleting.join();
    EXPECT_TRUE(deleted.load());
    EXPECT_TRUE(files_there_at_end.load());
    EXPECT_FALSE(fs::exists(folder_of(A)));
}

}  // namespace
}  // namespace kelvorn::logbooks::test
