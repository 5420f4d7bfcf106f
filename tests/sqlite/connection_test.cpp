/*
 * Runs the SQLite wrapper on database files in a temporary directory and checks what callers rely
 * on: the settings of each open mode, typed values, error texts, the statement cache and C++
 * functions called from SQL. Values go in through bind calls, rows come out through step and the
 * column calls, and a statement is reset before it is bound again. A statement borrowed from the
 * cache returns to its connection when the borrower goes out of scope. Failures arrive as Error
 * with SQLite's own text, and a marker singles out constraint failures.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "sqlite/sqlite.hpp"
#include "support.hpp"

namespace kelvorn::sqlite::test {
namespace {

namespace fs = std::filesystem;
using testing::HasSubstr;

// Checked by the compiler: an Identifier can be built in a constant expression and gives its text
// back unchanged.
static_assert(Identifier("peer_claims").view() == "peer_claims");

using ConnectionTest = TempDirTest;

TEST_F(ConnectionTest, WritableConnectionsGetTheProfileSettings) {
    auto c = open(Mode::read_write_create, std::chrono::milliseconds(1234));
    struct Case {
        const char* pragma;
        std::int64_t expected;
    };
    // SQLite reads a negative cache size as KiB and not as pages, so -32768 means 32 MiB.
    const Case cases[] = {
        {"PRAGMA busy_timeout", 1234},  {"PRAGMA synchronous", 2 /* FULL */},
        {"PRAGMA foreign_keys", 1},     {"PRAGMA secure_delete", 1},
        {"PRAGMA cache_size", -32768},  {"PRAGMA temp_store", 2 /* MEMORY */},
    };
    for (const auto& k : cases) EXPECT_EQ(scalar(c, k.pragma), k.expected) << k.pragma;
    EXPECT_EQ(scalar_text(c, "PRAGMA journal_mode"), "wal");

    // A second writable connection to an existing file gets them too.
    auto again = open(Mode::read_write);
    // WAL mode is stored in the file, but foreign_keys and busy_timeout belong to a connection and
    // have to be set at each open. This one names no timeout and gets the default.
    EXPECT_EQ(scalar(again, "PRAGMA foreign_keys"), 1);
    EXPECT_EQ(scalar(again, "PRAGMA busy_timeout"), DEFAULT_BUSY_TIMEOUT.count());
}

TEST_F(ConnectionTest, ReadOnlyConnectionsWaitForLocksButChangeNothing) {
    { auto c = open(Mode::read_write_create); c.execute("CREATE TABLE t (x)"); }
    auto ro = open(Mode::read_only, std::chrono::milliseconds(250));
    EXPECT_EQ(scalar(ro, "PRAGMA busy_timeout"), 250);
    // Zero shows that the settings for writable connections were not applied here, while the
    // timeout was.
    EXPECT_EQ(scalar(ro, "PRAGMA foreign_keys"), 0);
    try {
        ro.execute("INSERT INTO t VALUES (1)");
        FAIL() << "a read-only connection wrote";
    } catch (const Error& e) {
        EXPECT_EQ(e.message(), "attempt to write a readonly database");
    }
}

TEST_F(ConnectionTest, OpeningWithoutCreateNeverMakesAFile) {
    for (Mode mode : {Mode::read_only, Mode::read_write}) {
        try {
            open(mode);
            FAIL() << "opened a missing database";
        } catch (const Error& e) {
            EXPECT_EQ(e.message(), "unable to open database file");
        }
        // Looked at after each mode, since a file left by the first attempt would let the second
        // one succeed.
        EXPECT_FALSE(fs::exists(db_path()));
    }
    open(Mode::read_write_create);
    EXPECT_TRUE(fs::exists(db_path()));
}

TEST_F(ConnectionTest, UserVersionRoundTripsAcrossConnections) {
    // SQLite keeps this number as a signed 32-bit field in the file, so the list takes in zero, a
    // negative value and the greatest one that fits.
    for (std::int64_t v : {std::int64_t{11}, std::int64_t{0}, std::int64_t{-1},
                           std::int64_t{std::numeric_limits<std::int32_t>::max()}}) {
        // The writing connection closes at the end of this statement, so the value read next must
        // come from the file.
        open().set_user_version(v);
        EXPECT_EQ(open(Mode::read_only).user_version(), v);
    }
    auto c = open();
    // One step past each end: 2147483648 and -2147483649. Without the check they would not fit the
    // 32-bit field.
    for (std::int64_t bad : {std::int64_t{1} << 31, -(std::int64_t{1} << 31) - 1}) {
        EXPECT_THROW(c.set_user_version(bad), Error) << bad;
    }
    // The refused values changed nothing, so the last one from the loop above still stands.
    EXPECT_EQ(c.user_version(), std::numeric_limits<std::int32_t>::max());
}

// --- statements ------------------------------------------------------------

TEST_F(ConnectionTest, BoundValuesComeBackWithTheirTypeAndEveryByte) {
    auto c = open();
    // One bound value feeds the three columns. The cast to BLOB is needed because SQLite's
    // length() of a text stops at the first zero byte: "a\0b" would count 1 and not 3.
    auto stmt = c.prepare("SELECT ?1, typeof(?1), length(CAST(?1 AS BLOB))");
    const std::string with_nul("a\0b", 3);
    const std::array<std::uint8_t, 4> bytes{0x00, 0xff, 0x00, 0x7f};

    stmt.bind_text(1, with_nul);
    ASSERT_TRUE(stmt.step());
    EXPECT_EQ(stmt.column_type(0), Type::text);
    EXPECT_EQ(stmt.column_text(0), with_nul);
    EXPECT_EQ(stmt.column_int64(2), 3);
    // SQLite refuses to bind to a statement that is in the middle of a run, so each round ends
    // with a reset.
    stmt.reset();

    // An empty string must arrive as text and not turn into NULL.
    stmt.bind_text(1, "");
    ASSERT_TRUE(stmt.step());
    EXPECT_EQ(stmt.column_text(1), "text");
    stmt.reset();

    // Unowned text is text too, every byte of it.
    stmt.bind_text_unowned(1, with_nul);
    ASSERT_TRUE(stmt.step());
    EXPECT_EQ(stmt.column_type(0), Type::text);
    EXPECT_EQ(stmt.column_text(0), with_nul);
    EXPECT_EQ(stmt.column_text(1), "text");
    EXPECT_EQ(stmt.column_int64(2), 3);
    stmt.reset();

    stmt.bind_blob(1, bytes);
    ASSERT_TRUE(stmt.step());
    EXPECT_EQ(stmt.column_type(0), Type::blob);
    const auto got = stmt.column_blob(0);
    EXPECT_EQ(std::vector<std::uint8_t>(got.begin(), got.end()),
              std::vector<std::uint8_t>(bytes.begin(), bytes.end()));
    stmt.reset();

    // An empty blob is a blob, not NULL.
    stmt.bind_blob(1, std::span<const std::uint8_t>());
    ASSERT_TRUE(stmt.step());
    EXPECT_EQ(stmt.column_text(1), "blob");
    EXPECT_TRUE(stmt.column_blob(0).empty());
    stmt.reset();

    for (std::int64_t v : {std::numeric_limits<std::int64_t>::min(), std::int64_t{0},
                           std::numeric_limits<std::int64_t>::max()}) {
        stmt.bind_int64(1, v);
        ASSERT_TRUE(stmt.step());
        EXPECT_EQ(stmt.column_type(0), Type::integer);
        EXPECT_EQ(stmt.column_int64(0), v);
        stmt.reset();
    }

    stmt.bind_null(1);
    ASSERT_TRUE(stmt.step());
    EXPECT_TRUE(stmt.column_is_null(0));
    // NULL reads as empty text here, so a caller who needs the difference has to ask
    // column_is_null first.
    EXPECT_EQ(stmt.column_text(0), "");
    EXPECT_FALSE(stmt.step());
}

TEST_F(ConnectionTest, OnlyStoredTextIsReadAsTextOnly) {
    auto c = open();
    // Two texts, one with a zero byte inside and one empty, are followed by a NULL, an integer, a
    // blob and a real.
    auto stmt = c.prepare("SELECT 'a' || char(0) || 'b', '', NULL, 7, x'61', 1.5");
    ASSERT_TRUE(stmt.step());
    EXPECT_EQ(stmt.column_text_only(0), std::string_view("a\0b", 3));
    EXPECT_EQ(stmt.column_text_only(1), std::string_view());
    // SQLite would convert some of these to text on request. This reader gives nullopt instead,
    // while the empty text above is present and merely empty.
    for (int column = 2; column < 6; ++column) EXPECT_EQ(stmt.column_text_only(column), std::nullopt) << column;
}

TEST_F(ConnectionTest, NamedParametersResolveToTheirNumbers) {
    auto c = open();
    auto stmt = c.prepare("SELECT :b - :a");
    // SQLite numbers named parameters in order of appearance, so :b is 1 and :a is 2. 7 - 2 gives
    // 5, whereas binding by alphabet would give -5.
    stmt.bind_int64(stmt.parameter_index(":a"), 2).bind_int64(stmt.parameter_index(":b"), 7);
    ASSERT_TRUE(stmt.step());
    EXPECT_EQ(stmt.column_int64(0), 5);
    EXPECT_THROW(stmt.parameter_index(":missing"), Error);
}

TEST_F(ConnectionTest, ErrorsKeepSqliteTextAndMarkTheKindsCallersActOn) {
    auto c = open();
    c.execute("CREATE TABLE t (id TEXT PRIMARY KEY, n INTEGER NOT NULL)");
    struct Case {
        const char* sql;
        const char* message;
        std::string_view marker;
    };
    // The first two failures carry no marker. The third does, so a caller can recognise a broken
    // constraint without comparing message texts.
    const Case cases[] = {
        {"SELEC 1", "near \"SELEC\": syntax error", {}},
        {"SELECT * FROM missing", "no such table: missing", {}},
        {"INSERT INTO t VALUES ('a', NULL)", "NOT NULL constraint failed: t.n", CONSTRAINT_MARKER},
    };
    for (const auto& k : cases) {
        try {
            c.execute(k.sql);
            ADD_FAILURE() << "accepted: " << k.sql;
        } catch (const Error& e) {
            EXPECT_EQ(e.message(), k.message) << k.sql;
            EXPECT_EQ(e.marker(), k.marker) << k.sql;
        }
    }
    // The same through a prepared statement.
    try {
        c.prepare("SELECT nope FROM t");
        ADD_FAILURE() << "prepared a bad column";
    } catch (const Error& e) {
        EXPECT_EQ(e.message(), "no such column: nope");
    }
}

TEST_F(ConnectionTest, AFailedStepLeavesTheStatementReadyToRunAgain) {
    auto c = open();
    c.execute("CREATE TABLE t (id TEXT PRIMARY KEY)");
    auto insert = c.prepare("INSERT INTO t VALUES (?1)");
    EXPECT_EQ(insert.bind_text(1, "a").run(), 1);
    try {
        // Nothing is bound again, so the statement still holds "a" and meets its own first row.
        insert.run();
        FAIL() << "inserted a duplicate key";
    } catch (const Error& e) {
        EXPECT_EQ(e.message(), "UNIQUE constraint failed: t.id");
        EXPECT_TRUE(e.has_marker(CONSTRAINT_MARKER));
    }
    // There is no reset in between. run() must have left the statement reset after failing, or
    // SQLite would refuse this bind.
    EXPECT_EQ(insert.bind_text(1, "b").run(), 1);
    EXPECT_EQ(scalar(c, "SELECT count(*) FROM t"), 2);
}

TEST_F(ConnectionTest, PreparedTextHoldsExactlyOneStatement) {
    auto c = open();
    c.execute("CREATE TABLE t (x)");
    // SQLite compiles just the first statement of a text and ignores the rest. The wrapper refuses
    // instead, so that the tail is not silently dropped.
    EXPECT_THROW(c.prepare("INSERT INTO t VALUES (1); DROP TABLE t"), Error);
    EXPECT_THROW(c.prepare("  "), Error);
    // A closing semicolon with white space after it is not a second statement.
    EXPECT_NO_THROW(c.prepare("SELECT x FROM t;  \n"));
    EXPECT_EQ(scalar(c, "SELECT count(*) FROM sqlite_schema WHERE name = 't'"), 1);
}

// --- the statement cache ---------------------------------------------------

TEST_F(ConnectionTest, CacheLendsTheSameStatementAgainOnceGivenBack) {
    auto c = open();
    constexpr std::string_view sql = "SELECT ?1";
    sqlite3_stmt* first = nullptr;
    {
        auto s = c.cached(sql);
        // The raw handle is kept for comparison alone. A match further down shows that the
        // statement was reused and not compiled again.
        first = s->handle();
        // A lent statement is not counted, so the cache is empty until the borrower's scope ends.
        EXPECT_EQ(c.cached_count(), 0u);
    }
    EXPECT_EQ(c.cached_count(), 1u);
    auto s = c.cached(sql);
    EXPECT_EQ(s->handle(), first);
    EXPECT_EQ(c.cached_count(), 0u);
}

TEST_F(ConnectionTest, AGivenBackStatementForgetsItsBindingsAndPosition) {
    auto c = open();
    c.execute("CREATE TABLE t (x); INSERT INTO t VALUES (1), (2), (3)");
    constexpr std::string_view sql = "SELECT x, ?1 FROM t ORDER BY x";
    {
        auto s = c.cached(sql);
        s->bind_int64(1, 42);
        ASSERT_TRUE(s->step());
        // Leaves the statement on its second row with 42 bound, the state that the next borrower
        // must not inherit.
        ASSERT_TRUE(s->step());  // left in the middle of its rows
    }
    auto s = c.cached(sql);
    ASSERT_TRUE(s->step());
    EXPECT_EQ(s->column_int64(0), 1);
    // A reset in SQLite rewinds the rows but keeps the bindings, so giving a statement back must
    // clear them as well.
    EXPECT_TRUE(s->column_is_null(1));
}

TEST_F(ConnectionTest, TheSameSqlLentTwiceAtOnceIsTwoStatements) {
    auto c = open();
    c.execute("CREATE TABLE t (x); INSERT INTO t VALUES (1), (2)");
    constexpr std::string_view sql = "SELECT x FROM t ORDER BY x";
    std::vector<std::pair<std::int64_t, std::int64_t>> pairs;
    auto outer = c.cached(sql);
    while (outer->step()) {
        // The outer statement is still on loan, so the cache has to supply another one. If both
        // were the same, the inner loop would use up the outer one's rows and the four pairs would
        // not appear.
        auto inner = c.cached(sql);
        EXPECT_NE(inner->handle(), outer->handle());
        while (inner->step()) pairs.emplace_back(outer->column_int64(0), inner->column_int64(0));
    }
    const std::vector<std::pair<std::int64_t, std::int64_t>> expected{{1, 1}, {1, 2}, {2, 1}, {2, 2}};
    EXPECT_EQ(pairs, expected);
}

TEST_F(ConnectionTest, TheCacheStaysBounded) {
    auto c = open();
    // Each borrowed statement is given back at the end of its line, so 200 different texts pass
    // through the cache and 64 remain.
    for (int i = 0; i < 200; ++i) c.cached("SELECT " + std::to_string(i));
    EXPECT_EQ(c.cached_count(), 64u);
    // The newest are the ones kept: lending one takes it out of the cache.
    {
        // The count falls from 64 to 63, so this text was in the cache.
        auto s = c.cached("SELECT 199");
        EXPECT_EQ(c.cached_count(), 63u);
    }
    {
        // The count stays at 64, so this early text had been dropped and was compiled afresh.
        auto s = c.cached("SELECT 0");
        EXPECT_EQ(c.cached_count(), 64u);
    }
    c.flush_cache();
    EXPECT_EQ(c.cached_count(), 0u);
}

// --- registered functions --------------------------------------------------

TEST_F(ConnectionTest, RegisteredFunctionsSeeTheirArgumentsAndSetResults) {
    auto c = open();
    // An argument count of -1 lets SQL call the function with any number of arguments, which the
    // last case uses by passing none.
    c.register_function("kv_describe", -1, true, [](const FunctionArgs& args, FunctionResult& r) {
        if (args.size() == 0) return;  // no result: NULL
        switch (args.type(0)) {
            case Type::integer: r.set_int64(args.int64(0) * 2); break;
            case Type::text: r.set_text(std::string(args.text(0)) + "!"); break;
            case Type::blob: r.set_int64(static_cast<std::int64_t>(args.blob(0).size())); break;
            default: r.set_text("other"); break;
        }
    });
    struct Case {
        const char* sql;
        const char* expected;
    };
    // Each type takes its own branch: 21 is doubled, the text gains a mark, and the blob yields
    // its length of 3. quote() turns a NULL result into the word NULL, so that it cannot pass for
    // empty text.
    const Case cases[] = {
        {"SELECT kv_describe(21)", "42"},           {"SELECT kv_describe('ab')", "ab!"},
        {"SELECT kv_describe(x'00ff00')", "3"},     {"SELECT kv_describe(NULL)", "other"},
        {"SELECT quote(kv_describe())", "NULL"},
    };
    for (const auto& k : cases) EXPECT_EQ(scalar_text(c, k.sql), k.expected) << k.sql;
}

TEST_F(ConnectionTest, AFunctionThatThrowsFailsTheStatementWithItsMessage) {
    auto c = open();
    c.register_function("kv_refuse", 1, true, [](const FunctionArgs&, FunctionResult&) {
        // The exception must not run through SQLite's C code, so the wrapper has to catch it and
        // report it as the statement's failure. Both levels of the nested error reach the caller,
        // joined by a colon.
        throw Error("outer", Error("inner"));
    });
    // Preparing succeeds because the function is not called until the first step.
    auto stmt = c.prepare("SELECT kv_refuse(1)");
    try {
        stmt.step();
        FAIL() << "the function's failure was lost";
    } catch (const Error& e) {
        EXPECT_EQ(e.message(), "outer: inner");
    }
}

TEST_F(ConnectionTest, OnlyDeterministicFunctionsMayEnterTheSchema) {
    auto c = open();
    // Both names share one body, so the flag is the sole difference between them.
    auto identity = [](const FunctionArgs& a, FunctionResult& r) { r.set_int64(a.int64(0)); };
    c.register_function("kv_same", 1, true, identity);
    c.register_function("kv_volatile", 1, false, identity);
    c.execute("CREATE TABLE t (x)");
    // SQLite accepts only deterministic functions in an index, since the stored values must match
    // those computed later.
    EXPECT_NO_THROW(c.execute("CREATE INDEX t_same ON t (kv_same(x))"));
    EXPECT_EQ(scalar(c, "SELECT kv_volatile(5)"), 5);
    try {
        // The direct call above worked, but the text of a view belongs to the schema, and there
        // the function is refused. The check accepts a failure from either statement as long as
        // the message names the function.
        c.execute("CREATE VIEW v AS SELECT kv_volatile(x) FROM t; SELECT * FROM v");
        FAIL() << "a non-deterministic function ran from the schema";
    } catch (const Error& e) {
        EXPECT_THAT(e.message(), HasSubstr("kv_volatile"));
    }
}

TEST_F(ConnectionTest, AFailedRegistrationReportsSqliteText) {
    auto c = open();
    try {
        // The refusal comes from the registration itself, before any SQL mentions the name, and it
        // too reaches the caller as an Error with SQLite's text.
        c.register_function("kv_bad", 1000, true, [](const FunctionArgs&, FunctionResult&) {});
        FAIL() << "registered a function with 1000 arguments";
    } catch (const Error& e) {
        EXPECT_EQ(e.message(), "bad parameter or other API misuse");
    }
}

}  // namespace
}  // namespace kelvorn::sqlite::test
