/*
 * Gives each test a fresh directory and an in-memory secure store, and reduces files, errors and
 * query results to plain values that an assertion can compare. The fixture's SetUp must run before
 * its paths mean anything, and TearDown deletes the whole tree. The free functions need no
 * fixture. The file readers report a missing path as 0 or an empty result.
 */
#pragma once
// A private folder per test and the small readers the store suites share.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <initializer_list>
#include <iterator>
#include <memory>
#include <set>
#include <string>

#include "base/error.hpp"
#include "secure_store/memory.hpp"
#include "sqlite/sqlite.hpp"

namespace kelvorn::store::testing_support {

namespace fs = std::filesystem;

class StoreTest : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp overwrites the X's in place, so the template must be a writable string, and tmpl
        // holds the real path afterwards.
        std::string tmpl = (fs::path(::testing::TempDir()) / "kelvorn-store-XXXXXX").string();
        ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
        root_ = tmpl;
        secure_ = std::make_shared<secure_store::MemorySecureStore>();
    }
    void TearDown() override {
        std::error_code ec;
        fs::remove_all(root_, ec);
    }

    fs::path profile() const { return root_ / "profile"; }
    fs::path database() const { return profile() / "kelvorn.sqlite3"; }

    fs::path root_;
    std::shared_ptr<secure_store::MemorySecureStore> secure_;
};

// lstat reports a symlink itself, not its target. The mask drops the file type and keeps the
// permission, setuid, setgid and sticky bits.
inline unsigned mode_of(const fs::path& p) {
    struct stat st;
    if (::lstat(p.c_str(), &st) != 0) return 0;
    return st.st_mode & 07777;
}

inline std::set<std::string> names_in(const fs::path& folder) {
    std::set<std::string> out;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(folder, ec)) out.insert(entry.path().filename().string());
    return out;
}

inline std::string read_all(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Catches only Error; an exception of another type passes through to the test.
inline std::string message_of(const std::function<void()>& f) {
    try {
        f();
    } catch (const Error& e) {
        return e.full_message();
    }
    return "(no error)";
}

// A statement with text parameters bound in order.
inline void run_bound(sqlite::Connection& conn, std::string_view sql, std::initializer_list<std::string_view> texts) {
    sqlite::Statement st = conn.prepare(sql);
    int i = 0;
    for (std::string_view t : texts) st.bind_text(++i, t);
    st.run();
}

// Reads the first column of the first row; an integer 1 comes back as "1", and no row as an empty
// string.
inline std::string pragma_text(sqlite::Connection& conn, std::string_view sql) {
    sqlite::Statement st = conn.prepare(sql);
    if (!st.step()) return {};
    if (st.column_type(0) == sqlite::Type::integer) return std::to_string(st.column_int64(0));
    return std::string(st.column_text(0));
}

}  // namespace kelvorn::store::testing_support
