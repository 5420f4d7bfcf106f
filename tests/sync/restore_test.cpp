// Restoring a collection on a new device from its authority secret and a bundle:
// all of it, moved into place at the end, or nothing at all.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "store/identity.hpp"
#include "store/schema.hpp"
#include "support.hpp"
#include "../support/english.hpp"

namespace kelvorn::sync::testing_support {
namespace {

using store::testing_support::mode_of;
using store::testing_support::names_in;

// These tests drive a bundle through one restore helper into a directory under the fixture's root.
// The success test opens the finished profile and compares it with B's. The failure tests compare
// the exact message, then look at what is left in the target directory and, in most of them, at
// the number of entries in the secure store, which the restore shares with A and B. That number is
// read after the bundle is built and before the restore runs, so a difference comes from the
// restore alone. The last test exercises the step that leaves write-ahead logging directly,
// without the fixture.
class Restore : public SyncTest {
protected:
    fs::path target() const { return root_ / "restored" / "deep"; }
    void restore(const store::Bundle& bundle) {
        store::Store::restore_bundle_with_secure_store(target(), "again", bundle, context_.collection,
                                                       base::SecretBuffer(std::string_view(authority_)), secure_);
    }
    // B's history and both grants, as a backup of B holds them.
    store::Bundle backup() {
        write_on_b(b_history());
        return b_->bundle();
    }
};

TEST_F(Restore, GoodBundleBecomesANewAdministratorsProfile) {
    const store::Bundle bundle = backup();
    const std::size_t entries = secure_->size();
    restore(bundle);

    // Read before the profile is opened below, since an open connection may put its own log files
    // beside the database. A leftover -wal, -shm or temporary folder would show up here.
    EXPECT_EQ(names_in(target()), std::set<std::string>{"kelvorn.sqlite3"});
    EXPECT_EQ(mode_of(target()), 0700u);
    // The one extra entry belongs to the new device; restoring takes over no entry of A or B.
    EXPECT_EQ(secure_->size(), entries + 1);

    store::Store restored = store::Store::open_with_secure_store(target(), secure_);
    EXPECT_EQ(restored.connection().user_version(), store::SCHEMA_VERSION);
    const auto pub = store::get_meta<store::PublicIdentity>(restored.connection(), store::IDENTITY_KEY);
    EXPECT_TRUE(pub.has_authority);
    EXPECT_NE(pub.device.id, b_member_.device.id);
    EXPECT_NE(pub.device.id, a_->identity().device.id);
    EXPECT_EQ(restored.context(), context_);
    EXPECT_EQ(restored.grant().body.device.id, pub.device.id);
    // A's and B's grants came in the bundle, and the third is the one issued to the new device.
    EXPECT_EQ(count(restored.connection(), "SELECT count(*) FROM grants"), 3);
    // The rows include each view's digest, so replaying the five events must give exactly what B
    // projected, the deleted contact included.
    EXPECT_EQ(views_of(restored.connection()), views_of(b_->connection()));
}

TEST_F(Restore, IncompleteBundleLeavesNothingBehind) {
    store::Bundle bundle = backup();
    // Without the first event of B's chain every later one waits for it.
    std::erase_if(bundle.events, [](const model::SignedEvent& e) { return e.body.sequence == 1; });
    ASSERT_EQ(bundle.events.size(), 4u);
    const std::size_t entries = secure_->size();
    // Event 2 links to the digest of event 1, so with that gone none of the four left can be
    // applied, and a partial history is an error rather than a shorter profile.
    EXPECT_EQ(message_of([&] { restore(bundle); }), "missing previous event; retry complete sync");
    EXPECT_TRUE(fs::is_directory(target()));
    EXPECT_TRUE(names_in(target()).empty());
    EXPECT_EQ(secure_->size(), entries);
}

TEST_F(Restore, RefusedRecordLeavesNothingBehind) {
    store::Bundle bundle = backup();
    // The real authority signs this grant, so its signature holds and the random collection id is
    // what gets it refused.
    model::Grant foreign{base::Uuid::v4(), member().device};
    bundle.grants.push_back(crypto::Signed<model::Grant>::create(foreign, authority_, crypto::tag::grant));
    const std::size_t entries = secure_->size();
    EXPECT_EQ(message_of([&] { restore(bundle); }), "wrong collection");
    EXPECT_TRUE(names_in(target()).empty());
    EXPECT_EQ(secure_->size(), entries);
}

TEST_F(Restore, OrphanEntryIsNamed) {
    store::Bundle bundle;
    // Event 2 on its own, whose link names an event the bundle lacks, makes the restore fail after
    // its secure-storage entry exists. With removal failing too, that entry cannot be taken back.
    bundle.events.push_back(b_history()[1]);
    bundle.grants.push_back(b_member_.grant);
    secure_->fail(secure_store::Operation::remove, Error("locked"));
    // Both iterators below must come from one vector, so the ids are kept in a named copy first.
    const std::vector<base::Uuid> ids = secure_->ids();
    const std::set<base::Uuid> before(ids.begin(), ids.end());
    const std::string m = message_of([&] { restore(bundle); });
    secure_->heal_all();
    std::vector<base::Uuid> added;
    for (const base::Uuid& id : secure_->ids())
        if (!before.contains(id)) added.push_back(id);
    // This has to stop the test on failure, because added[0] is read next.
    ASSERT_EQ(added.size(), 1u);
    // The message carries both the id to remove by hand and the original cause, so the cleanup
    // error does not hide why the restore failed.
    EXPECT_EQ(m, "restoration failed; remove orphan secure-storage entry " + added[0].to_string() +
                     ": missing previous event; retry complete sync");
    EXPECT_TRUE(names_in(target()).empty());
}

TEST_F(Restore, ExistingProfileNamesAreRefusedUntouched) {
    const kelvorn::test::InEnglish in_english;
    for (std::string_view name : {"kelvorn.sqlite3", "kelvorn.sqlite3-wal", "kelvorn.sqlite3-shm",
                                  "kelvorn.sqlite3-journal"}) {
        fs::remove_all(target());
        fs::create_directories(target());
        // A mode other than the 0700 a restore sets, so tightening the directory before refusing
        // it would be noticed below.
        ASSERT_EQ(::chmod(target().c_str(), 0755), 0);
        // A link to nothing counts as well.
        fs::create_symlink(root_ / "nowhere", target() / name);
        const std::size_t entries = secure_->size();
        EXPECT_EQ(message_of([&] { restore(store::Bundle{}); }),
                  "existing SQLite profile; preserve it and use a new data directory")
            << name;
        EXPECT_EQ(mode_of(target()), 0755u) << name;
        EXPECT_EQ(names_in(target()), std::set<std::string>{std::string(name)}) << name;
        EXPECT_EQ(secure_->size(), entries) << name;
    }
}

TEST_F(Restore, CreationFailureRemovesTheTemporaryFolder) {
    secure_->fail(secure_store::Operation::create, Error("cannot save"));
    EXPECT_EQ(message_of([&] { restore(backup()); }), "cannot save");
    EXPECT_TRUE(names_in(target()).empty());
}

// The last step leaves write-ahead logging; a database that stays in another
// mode (here one in memory, which has no log file to leave) is refused rather
// than moved into place with its log beside it.
TEST(RestoreClose, ADatabaseThatKeepsItsJournalModeIsRefused) {
    sqlite::Connection memory = sqlite::Connection::open(":memory:", {.mode = sqlite::Mode::read_write_create});
    EXPECT_EQ(message_of([&] { store::detail::leave_write_ahead_log(memory); }),
              "could not close the restored write-ahead log");

    const fs::path dir = fs::temp_directory_path() / ("kelvorn-close-" + base::Uuid::v4().to_string());
    fs::create_directories(dir);
    {
        sqlite::Connection file =
            sqlite::Connection::open(dir / "db.sqlite3", {.mode = sqlite::Mode::read_write_create});
        file.execute("PRAGMA journal_mode=WAL");
        // A write after the switch puts pages in the log, so there is a -wal file for the call to
        // remove.
        file.execute("CREATE TABLE t(x)");
        EXPECT_EQ(message_of([&] { store::detail::leave_write_ahead_log(file); }), "(no error)");
        // Checked while the connection is still open, because closing the last connection normally
        // deletes the log as well and would hide a failure.
        EXPECT_FALSE(fs::exists(dir / "db.sqlite3-wal"));
    }
    fs::remove_all(dir);
}

}  // namespace
}  // namespace kelvorn::sync::testing_support
