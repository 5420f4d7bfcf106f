/*
 * Each test gets its own database folder, deleted with its contents afterwards. Connections from
 * open all lead to the one file at db_path, so a test can put several handles on the same
 * database. A subclass that overrides SetUp must call the base version first, since dir_ is empty
 * until then.
 */
#pragma once
// A fresh folder per test for database files, and small readers that go through
// the raw SQLite API rather than the wrapper under test.
#include <sqlite3.h>
#include <stdlib.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <string>

#include "sqlite/sqlite.hpp"

namespace kelvorn::sqlite::test {

class TempDirTest : public testing::Test {
protected:
    void SetUp() override {
        std::string tmpl = (std::filesystem::path(testing::TempDir()) / "kelvorn-sqlite-XXXXXX").string();
        // mkdtemp writes the chosen name over the six X's in place, so dir_ can be taken from tmpl
        // only after it succeeds.
        ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
        dir_ = tmpl;
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }

    std::filesystem::path db_path() const { return dir_ / "test.sqlite3"; }

    Connection open(Mode mode = Mode::read_write_create,
                    std::chrono::milliseconds busy = DEFAULT_BUSY_TIMEOUT) const {
        return Connection::open(db_path(), Options{mode, busy});
    }

    std::filesystem::path dir_;
};

inline std::int64_t scalar(Connection& c, const char* sql) {
    sqlite3_stmt* stmt = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(c.handle(), sql, -1, &stmt, nullptr), SQLITE_OK) << sql;
    // A failed prepare leaves stmt null and the test running; stepping it yields no row, so the
    // caller gets -1, as for an empty result.
    std::int64_t v = -1;
    if (sqlite3_step(stmt) == SQLITE_ROW) v = sqlite3_column_int64(stmt, 0);
    sqlite3_finalize(stmt);
    return v;
}

inline std::string scalar_text(Connection& c, const char* sql) {
    sqlite3_stmt* stmt = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(c.handle(), sql, -1, &stmt, nullptr), SQLITE_OK) << sql;
    std::string v;
    if (sqlite3_step(stmt) == SQLITE_ROW) {
        const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0));
        if (p) v.assign(p, static_cast<std::size_t>(sqlite3_column_bytes(stmt, 0)));
    }
    sqlite3_finalize(stmt);
    return v;
}

}  // namespace kelvorn::sqlite::test
