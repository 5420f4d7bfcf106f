// The file layer's one difference from SQLite's own: a write-ahead log that
// another handle of this process holds, and whose folder that handle has
// already synced, is opened without the folder sync of a new file. Folder syncs
// are counted through the system layer's "openDirectory" call, which SQLite
// makes only to sync a folder.
#include <sqlite3.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "sqlite/files.hpp"
#include "sqlite/sqlite.hpp"
#include "support.hpp"

namespace kelvorn::sqlite::test {
namespace {

namespace fs = std::filesystem;

int folder_opens = 0;
sqlite3_syscall_ptr system_open_directory = nullptr;

int counting_open_directory(const char* path, int* fd) {
    ++folder_opens;
    return reinterpret_cast<int (*)(const char*, int*)>(system_open_directory)(path, fd);
}

class FileLayerTest : public TempDirTest {
protected:
    void SetUp() override {
        TempDirTest::SetUp();
        system_ = sqlite3_vfs_find("unix");
        ASSERT_NE(system_, nullptr);
        ASSERT_NE(file_layer(), nullptr);
        system_open_directory = system_->xGetSystemCall(system_, "openDirectory");
        ASSERT_NE(system_open_directory, nullptr);
        ASSERT_EQ(system_->xSetSystemCall(system_, "openDirectory",
                                          reinterpret_cast<sqlite3_syscall_ptr>(&counting_open_directory)),
                  SQLITE_OK);
        folder_opens = 0;
    }
    void TearDown() override {
        system_->xSetSystemCall(system_, "openDirectory", nullptr);
        TempDirTest::TearDown();
    }

    // The folder syncs that `work` made.
    int folder_syncs(const std::function<void()>& work) {
        const int before = folder_opens;
        work();
        return folder_opens - before;
    }

    sqlite3_vfs* system_ = nullptr;
};

void write_row(Connection& c, int value) {
    Transaction tx(c);
    c.prepare("INSERT INTO t VALUES (?1)").bind_int64(1, value).run();
    tx.commit();
}

TEST_F(FileLayerTest, ALogIsOpenedWithoutTheFolderSyncOnlyWhileAHolderHasSyncedIt) {
    {
        Connection c = open(Mode::read_write_create);
        c.execute("CREATE TABLE t (x)");
    }
    struct Step {
        const char* what;
        std::function<void()> work;
        int syncs;
    };
    std::optional<Connection> reader, writer, third;
    const Step steps[] = {
        // The last connection removed the log when it closed: a new file.
        {"the only connection writes", [&] {
             Connection c = open(Mode::read_write);
             write_row(c, 1);
         }, 1},
        // Opening and reading creates the log but syncs nothing.
        {"a reader opens the log", [&] {
             reader.emplace(open(Mode::read_write));
             EXPECT_EQ(scalar(*reader, "SELECT count(*) FROM t"), 1);
         }, 0},
        // The reader holds the file, but nobody has synced its folder yet.
        {"a writer beside a reader that never synced", [&] {
             writer.emplace(open(Mode::read_write));
             write_row(*writer, 2);
         }, 1},
        {"a fresh connection beside a holder that synced", [&] {
             Connection c = open(Mode::read_write);
             write_row(c, 3);
         }, 0},
        {"the holder writes again", [&] { write_row(*writer, 4); }, 0},
        // The writer that synced closes; the reader still holds the same file.
        {"the synced holder closes", [&] { writer.reset(); }, 0},
        {"a fresh connection beside the remaining reader", [&] {
             third.emplace(open(Mode::read_write));
             write_row(*third, 5);
         }, 0},
        // Once the last handle is gone the file is removed, and the next one is new.
        {"every connection closes", [&] {
             reader.reset();
             third.reset();
         }, 0},
        {"the only connection writes again", [&] {
             Connection c = open(Mode::read_write);
             write_row(c, 6);
         }, 1},
    };
    for (const Step& step : steps) EXPECT_EQ(folder_syncs(step.work), step.syncs) << step.what;

    Connection c = open(Mode::read_write);
    EXPECT_EQ(scalar(c, "SELECT count(*) FROM t"), 6);
    EXPECT_EQ(scalar(c, "SELECT sum(x) FROM t"), 21);
    EXPECT_EQ(scalar_text(c, "PRAGMA integrity_check"), "ok");
}

TEST_F(FileLayerTest, ALogReplacedUnderItsNameIsOpenedAsANewFile) {
    {
        Connection c = open(Mode::read_write_create);
        c.execute("CREATE TABLE t (x)");
    }
    Connection holder = open(Mode::read_write);
    write_row(holder, 1);
    // What a removal by hand leaves: the name now leads to another file, which
    // nobody has synced the folder for.
    const fs::path log = dir_ / "test.sqlite3-wal";
    ASSERT_TRUE(fs::exists(log));
    const std::uint64_t left_out = folder_syncs_left_out();
    const fs::path aside = dir_ / "aside";
    fs::rename(log, aside);
    fs::copy_file(aside, log);
    Connection fresh = open(Mode::read_write);
    EXPECT_EQ(folder_syncs([&] { write_row(fresh, 2); }), 1);
    EXPECT_EQ(folder_syncs_left_out(), left_out);
}

}  // namespace
}  // namespace kelvorn::sqlite::test
