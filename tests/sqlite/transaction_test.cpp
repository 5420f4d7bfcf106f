#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "base/error.hpp"
#include "sqlite/sqlite.hpp"
#include "support.hpp"

namespace kelvorn::sqlite::test {
namespace {

class TransactionTest : public TempDirTest {
protected:
    void SetUp() override {
        TempDirTest::SetUp();
        auto c = open(Mode::read_write_create);
        c.execute("CREATE TABLE t (x INTEGER PRIMARY KEY)");
    }
    static void insert(Connection& c, std::int64_t x) {
        c.cached("INSERT INTO t VALUES (?1)")->bind_int64(1, x).run();
    }
    // What another connection sees: only committed rows.
    std::vector<std::int64_t> committed() const {
        auto other = open(Mode::read_only);
        std::vector<std::int64_t> xs;
        auto s = other.prepare("SELECT x FROM t ORDER BY x");
        while (s.step()) xs.push_back(s.column_int64(0));
        return xs;
    }
    using Rows = std::vector<std::int64_t>;
};

TEST_F(TransactionTest, CommittedWorkStaysAndUncommittedWorkIsRolledBack) {
    auto c = open();
    {
        Transaction tx(c);
        insert(c, 1);
        EXPECT_EQ(committed(), Rows{}) << "visible before commit";
        tx.commit();
    }
    {
        Transaction tx(c);
        insert(c, 2);
    }
    EXPECT_EQ(committed(), Rows{1});
    EXPECT_FALSE(c.in_transaction());
}

TEST_F(TransactionTest, AnExceptionThroughTheGuardRollsBack) {
    auto c = open();
    EXPECT_THROW(
        {
            Transaction tx(c);
            insert(c, 1);
            throw std::runtime_error("step failed");
        },
        std::runtime_error);
    EXPECT_FALSE(c.in_transaction());
    EXPECT_EQ(committed(), Rows{});
}

TEST_F(TransactionTest, NestedGuardsAreSavepoints) {
    struct Case {
        const char* name;
        bool inner_commits;
        bool outer_commits;
        Rows expected;
    };
    const Case cases[] = {
        {"inner undone, outer kept", false, true, Rows{1, 3}},
        {"both kept", true, true, Rows{1, 2, 3}},
        {"inner kept, outer undone", true, false, Rows{}},
    };
    for (const auto& k : cases) {
        auto c = open();
        c.execute("DELETE FROM t");
        {
            Transaction outer(c);
            EXPECT_FALSE(outer.nested());
            insert(c, 1);
            {
                Transaction inner(c);
                EXPECT_TRUE(inner.nested());
                insert(c, 2);
                if (k.inner_commits) inner.commit();
            }
            EXPECT_TRUE(c.in_transaction()) << k.name;
            insert(c, 3);
            if (k.outer_commits) outer.commit();
        }
        EXPECT_EQ(committed(), k.expected) << k.name;
    }
}

TEST_F(TransactionTest, SavepointsNestDeeplyAndCanFollowOneAnother) {
    auto c = open();
    {
        Transaction a(c);
        insert(c, 1);
        {
            Transaction b(c);
            insert(c, 2);
            {
                Transaction d(c);
                insert(c, 3);
            }  // undoes 3 only
            b.commit();
        }
        {
            Transaction e(c);  // a second savepoint at the same depth
            insert(c, 4);
            e.commit();
        }
        {
            Transaction f(c);
            insert(c, 5);
            EXPECT_THROW(insert(c, 1), Error);  // a failed statement inside
        }  // undoes 5 only
        a.commit();
    }
    EXPECT_EQ(committed(), (Rows{1, 2, 4}));
}

TEST_F(TransactionTest, ACommitIsFinal) {
    auto c = open();
    Transaction tx(c);
    tx.commit();
    EXPECT_THROW(tx.commit(), Error);
}

TEST_F(TransactionTest, AFailedCommitIsReportedAndRolledBack) {
    auto c = open();
    c.execute(
        "CREATE TABLE parent (id INTEGER PRIMARY KEY);"
        "CREATE TABLE child (p INTEGER REFERENCES parent(id) DEFERRABLE INITIALLY DEFERRED)");
    {
        Transaction tx(c);
        c.execute("INSERT INTO child VALUES (7)");  // checked only at commit
        try {
            tx.commit();
            FAIL() << "committed a dangling reference";
        } catch (const Error& e) {
            EXPECT_EQ(e.message(), "FOREIGN KEY constraint failed");
            EXPECT_TRUE(e.has_marker(CONSTRAINT_MARKER));
        }
        EXPECT_TRUE(c.in_transaction());
    }
    EXPECT_FALSE(c.in_transaction());
    EXPECT_EQ(scalar(c, "SELECT count(*) FROM child"), 0);
}

// --- two connections under the write-ahead log ------------------------------

// A busy failure must come from the short timeout a test sets, not the default.
constexpr auto SHORT = std::chrono::milliseconds(20);
constexpr auto WELL_UNDER_DEFAULT = std::chrono::milliseconds(2500);

template <class F>
Error busy_failure(F&& f, std::chrono::milliseconds* elapsed) {
    const auto start = std::chrono::steady_clock::now();
    try {
        f();
    } catch (const Error& e) {
        *elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
            std::chrono::steady_clock::now() - start);
        return e;
    }
    ADD_FAILURE() << "no failure";
    return Error("none");
}

TEST_F(TransactionTest, AnImmediateTransactionFailsBusyWhileAnotherWriterHoldsTheLock) {
    auto a = open();
    auto b = open(Mode::read_write, SHORT);
    Transaction writer(a);
    insert(a, 1);

    std::chrono::milliseconds elapsed{};
    const Error e = busy_failure([&] { Transaction tx(b); }, &elapsed);
    EXPECT_TRUE(e.has_marker(BUSY_MARKER)) << e.full_message();
    EXPECT_EQ(e.message(), "database is locked");
    EXPECT_LT(elapsed, WELL_UNDER_DEFAULT);
    EXPECT_FALSE(b.in_transaction());

    // Readers are not blocked, and see the last commit.
    EXPECT_EQ(committed(), Rows{});
    writer.commit();
    Transaction now(b);
    insert(b, 2);
    now.commit();
    EXPECT_EQ(committed(), (Rows{1, 2}));
}

TEST_F(TransactionTest, ADeferredTransactionTakesNoLockUntilItWrites) {
    auto a = open();
    auto b = open(Mode::read_write, SHORT);
    Transaction reader(a, Begin::deferred);
    Transaction tx(b);
    insert(b, 1);
    tx.commit();
    EXPECT_EQ(committed(), Rows{1});
}

TEST_F(TransactionTest, ADeferredReadThenWriteFailsAtOnceWhenAnotherWriterCommittedMeanwhile) {
    // The long default timeout on the reader: waiting cannot help, so it must not wait.
    auto a = open();
    auto b = open(Mode::read_write, SHORT);
    Transaction reader(a, Begin::deferred);
    EXPECT_EQ(scalar(a, "SELECT count(*) FROM t"), 0);  // the read snapshot starts here
    {
        Transaction tx(b);
        insert(b, 1);
        tx.commit();
    }
    std::chrono::milliseconds elapsed{};
    const Error e = busy_failure([&] { insert(a, 2); }, &elapsed);
    EXPECT_TRUE(e.has_marker(BUSY_MARKER)) << e.full_message();
    EXPECT_LT(elapsed, WELL_UNDER_DEFAULT);
}

// A writer that commits and at once begins again would keep the lock from one
// that waits (SQLite's busy handler only tries again now and then): give_way
// lets the waiting one begin first. When the waiting one cannot get in (a third
// connection holds the lock), give_way gives up at its bound.
TEST_F(TransactionTest, ALongWriterGivesWayToAWriterWaitingForTheLock) {
    auto wait_for = [](const std::function<bool()>& ready) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (!ready() && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
        return ready();
    };
    auto c = open();
    std::atomic<std::int64_t> seen{-1};  // the rows the waiting writer found when it began
    std::thread other;
    {
        Transaction tx(c);
        insert(c, 1);
        other = std::thread([&] {
            auto o = open();
            Transaction otx(o);
            seen = scalar(o, "SELECT count(*) FROM t");
            insert(o, 2);
            otx.commit();
        });
        ASSERT_TRUE(wait_for([&] { return writers_waiting(c) == 1; }));
        tx.commit();
    }
    give_way(c);
    // Left the waiting list: it holds the lock, before the long writer's next turn.
    EXPECT_EQ(writers_waiting(c), 0u);
    {
        Transaction tx(c);
        insert(c, 3);
        tx.commit();
    }
    other.join();
    EXPECT_EQ(committed(), (Rows{1, 2, 3}));
    EXPECT_EQ(seen.load(), 1) << "the waiting writer began after the long writer's next transaction";

    auto holder = open();
    Transaction held(holder);
    std::thread stuck([&] {
        auto o = open();
        Transaction late(o);
        late.commit();
    });
    ASSERT_TRUE(wait_for([&] { return writers_waiting(c) == 1; }));
    give_way(c, std::chrono::milliseconds(20));
    EXPECT_EQ(writers_waiting(c), 1u);
    held.commit();
    stuck.join();
    // A private database has no other writer to wait for.
    auto memory = Connection::open(":memory:");
    give_way(memory, std::chrono::hours(1));
    EXPECT_EQ(writers_waiting(memory), 0u);
}

}  // namespace
}  // namespace kelvorn::sqlite::test
