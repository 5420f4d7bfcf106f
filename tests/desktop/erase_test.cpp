// Removing a logbook: what the preview counts, what erase moves, deletes and
// leaves, when it refuses, and the background sync run's early answers.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>

#include <cstring>
#include <fstream>
#include <string>

#include "base/file.hpp"
#include "i18n/i18n.hpp"
#include "sqlite/sqlite.hpp"
#include "store/tables.hpp"
#include "support.hpp"

namespace kelvorn::desktop::test {
namespace {

using ::testing::HasSubstr;

// Gives back the text of the Error that f throws, or an empty string when f returns normally.
// Comparing the result with a non-empty message therefore also fails if nothing was thrown.
// Exceptions of other types pass through and fail the test.
std::string error_of(const std::function<void()>& f) {
    try {
        f();
    } catch (const Error& e) {
        return e.message();
    }
    return {};
}

// The temporary stream closes at the end of the statement, so the bytes are written before the
// next step looks at the file. The parent folder must already exist, because the stream does not
// create it.
void touch(const fs::path& p, std::string_view bytes = "x") { std::ofstream(p) << bytes; }

// Built on each call so that it follows the language in force at that moment. The same text is
// expected from erase and from remove_database_files called directly.
std::string busy_message() {
    return i18n::text("nie można usunąć plików dziennika; zamknij inne programy, które go używają, i spróbuj ponownie",
                      "cannot remove the logbook's files; close other programs using it and try again");
}

// ---- the preview ---------------------------------------------------------------------

TEST(RemovalPreview, CountsOtherDevicesNotRevokedAndWhetherOneHoldsEverything) {
    // This is the snapshot's own device. An entry in "devices" with the same id, d0, is left out
    // of the count.
    const std::string self = R"("device": {"id": "d0"})";
    struct Case {
        const char* devices;
        std::uint64_t count;
        bool elsewhere;
    };
    const Case cases[] = {
        // Only this device: nothing elsewhere.
        {R"([{"device": {"id": "d0"}, "revoked": false, "sync": null}])", 0, false},
        // The only other device is revoked.
        {R"([{"device": {"id": "d1"}, "revoked": true, "sync": {"confirmed_at": 5, "pending": 0}}])", 0, false},
        // Another device confirmed everything.
        {R"([{"device": {"id": "d1"}, "revoked": false, "sync": {"confirmed_at": 5, "pending": 0}}])", 1, true},
        // Confirmed, but still missing some.
        {R"([{"device": {"id": "d1"}, "revoked": false, "sync": {"confirmed_at": 5, "pending": 3}}])", 1, false},
        // Never confirmed; and a device listed twice counts twice.
        {R"([{"device": {"id": "d1"}, "revoked": false, "sync": {"confirmed_at": null, "pending": 0}},
             {"device": {"id": "d1"}, "revoked": false, "sync": null}])", 2, false},
    };
    for (const Case& c : cases) {
        const json::Value snapshot = parse(std::string(R"({"logbook": "Contest", "counts": {"active": 42},
            "can_invite": true, )") + self + R"(, "devices": )" + c.devices + "}");
        const Removal r = removal_of(snapshot);
        // 42 comes from counts.active and the last true from can_invite. In the case with three
        // entries pending, d1 is neither d0 nor revoked, so it counts as 1, but the pending 3
        // keeps the elsewhere flag false.
        EXPECT_EQ(r, (Removal{"Contest", 42, c.count, c.elsewhere, true})) << c.devices;
    }
    // Without this device every entry not revoked counts.
    const Removal r = removal_of(parse(R"({"logbook": "L", "counts": {"active": 0}, "can_invite": false,
        "device": null, "devices": [{"device": {"id": "d0"}, "revoked": false, "sync": null}]})"));
    EXPECT_EQ(r.devices, 1u);
    json::CompactWriter w;
    r.write(w);
    EXPECT_EQ(w.take(),
              R"({"name":"L","contacts":0,"devices":1,"elsewhere":false,"holds_key":false})");
    // A snapshot that is not an object is refused, not read as a logbook with zero contacts.
    EXPECT_THROW((void)removal_of(parse("[]")), Error);
}

class Erase : public DesktopTest {
protected:
    // A joined logbook with one lookup account: two secrets.
    void joined_with_account() {
        // The store must be closed before a test calls erase, since a connection still open on the
        // database makes erase refuse. The end of this function closes it.
        store::Store s = init();
        (void)s.set_lookup_account(store::LookupProvider::qrz, "sp1abc", "password");
    }
};

TEST_F(Erase, RemovalWithoutTheSnapshotFailsAsNotBuilt) {
    (void)init();
    // The logbook exists and only the snapshot slot is empty, so a missing database is not what
    // makes removal fail here.
    auto d = facade();
    try {
        (void)d->removal();
        FAIL() << "answered";
    } catch (const Error& e) {
        EXPECT_EQ(e.marker(), NOT_BUILT_MARKER);
    }
}

TEST_F(Erase, RemovesFilesFolderAndEverySecret) {
    joined_with_account();
    // Stops the test unless the setup really left two secrets; otherwise the zero checked after
    // erase would prove nothing.
    ASSERT_EQ(secure_->size(), 2u);
    auto d = facade();
    d->erase();
    // The folder itself goes because nothing but the logbook's files was in it. The next test
    // keeps a foreign file there, and the folder stays.
    EXPECT_FALSE(fs::exists(folder()));
    EXPECT_EQ(secure_->size(), 0u);
    EXPECT_TRUE(d->shutting_down());
}

TEST_F(Erase, WithoutADatabaseTouchesNoSecretAndKeepsAFolderWithOtherFiles) {
    fs::create_directories(folder());
    touch(folder() / "notes.txt");
    auto d = facade();
    d->erase();
    EXPECT_TRUE(fs::exists(folder() / "notes.txt"));
    // Counts calls instead of stored secrets: no logbook was made here, so the number of secrets
    // would not reveal a deletion that was tried.
    EXPECT_EQ(secure_->calls(secure_store::Operation::remove), 0u);
    EXPECT_TRUE(d->shutting_down());
}

TEST_F(Erase, TwoFailedSecretDeletionsAreCountedAfterTheFilesAreGone) {
    joined_with_account();
    // Both deletions fail, one for each secret of joined_with_account, which gives the 2 in the
    // message. The error is raised only after the files are gone, so here a throwing erase does
    // not mean that the logbook is still there.
    secure_->fail(secure_store::Operation::remove, Error("locked"));
    auto d = facade();
    EXPECT_EQ(error_of([&] { d->erase(); }),
              i18n::format("dziennik usunięty, ale {} kluczy zostało w systemowym pęku kluczy",
                           "the logbook is removed, but {} keys stayed in the system keychain", 2));
    EXPECT_FALSE(fs::exists(folder() / store::DATABASE_FILE));
    EXPECT_EQ(secure_->size(), 2u);
}

TEST_F(Erase, APairingBeingAnsweredRefusesAndStopsNothing) {
    (void)init();
    // The handler reports a pairing that waits for an answer. Erase has to ask it before it stops
    // any worker, because a refusal must leave the facade running.
    handlers_->pairing_asking = [](Desktop&) { return true; };
    auto d = facade();
    (void)d->networking.discovery_thread.put(std::make_unique<LoopWorker>([](std::stop_token) {}));
    EXPECT_EQ(error_of([&] { d->erase(); }),
              i18n::text("parowanie jest w toku; poczekaj na jego wynik", "pairing is in progress; wait for its outcome"));
    // The worker put in the slot above is still there, the facade is not shutting down and the
    // database is in place: the refusal came before the first irreversible step.
    EXPECT_TRUE(d->networking.discovery_thread.filled());
    EXPECT_FALSE(d->shutting_down());
    EXPECT_TRUE(fs::exists(folder() / store::DATABASE_FILE));
}

TEST_F(Erase, AnotherConnectionOnTheDatabaseRefusesWithNothingMoved) {
    joined_with_account();
    auto d = facade();
    {
        sqlite::Connection other = sqlite::Connection::open(folder() / store::DATABASE_FILE);
        sqlite::Statement st = other.prepare("SELECT count(*) FROM meta");
        // SQLite opens the file lazily, so a first read is needed before this connection really
        // uses the database.
        ASSERT_TRUE(st.step());
        // Ends the read, so no query is in progress during erase. The connection being open is
        // enough for the refusal.
        st.reset();
        const std::string message = error_of([&] { d->erase(); });
        EXPECT_EQ(message, busy_message());
        EXPECT_TRUE(fs::is_regular_file(folder() / store::DATABASE_FILE));
        // An entry with this prefix would be a holding folder left behind, a sign that files had
        // been moved and not fully put back.
        for (const auto& e : fs::directory_iterator(folder()))
            EXPECT_FALSE(e.path().filename().string().starts_with("removed-")) << e.path();
        EXPECT_EQ(secure_->size(), 2u);
    }
    // Usable afterwards, by a fresh facade.
    auto again = facade();
    // A collection id can be read again only if the database came through the refusal whole. The
    // other connection closed with the block above, which is what lets the second erase succeed.
    EXPECT_TRUE(again->collection());
    again->erase();
    EXPECT_FALSE(fs::exists(folder()));
}

// ---- moving the files ------------------------------------------------------------------

const char* g_fail_name = nullptr;
// Stands in for the rename call and fails for one chosen file. It is passed as a plain function
// pointer and cannot capture, hence the global name. Only the source name is compared, and by its
// ending: with "kelvorn.sqlite3-shm" chosen, the database and the -wal file still move. The
// refused file never left its place, so putting the others back is not blocked.
int failing_rename(int from_dir, const char* from, int to_dir, const char* to) {
    if (g_fail_name && std::string_view(from).ends_with(g_fail_name)) {
        // Callers read the reason from errno, as they would after a real failed rename.
        errno = EBUSY;
        return -1;
    }
    return base::MoveCallsForTesting::system().rename(from_dir, from, to_dir, to);
}

TEST_F(Erase, MovesTheCompanionsThatExistAndPutsThemBackWhenOneMoveFails) {
    fs::create_directories(folder());
    touch(folder() / "kelvorn.sqlite3", "db");
    touch(folder() / "kelvorn.sqlite3-wal", "wal");
    touch(folder() / "kelvorn.sqlite3-shm", "shm");
    touch(folder() / "other.txt");
    {
        g_fail_name = "kelvorn.sqlite3-shm";
        base::MoveCalls calls;
        calls.rename = &failing_rename;
        // The replacement is in force only while this object lives. g_fail_name stays set
        // afterwards, yet the later removal moves the -shm file without trouble.
        base::MoveCallsForTesting seam(calls);
        EXPECT_EQ(error_of([&] { remove_database_files(folder()); }), busy_message());
    }
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(folder())) names.push_back(e.path().filename().string());
    // A directory iterator gives names in no particular order, so they are sorted before the
    // comparison.
    std::sort(names.begin(), names.end());
    // The iterator lists folders too, so this exact list also shows that no holding folder remains
    // after the rollback.
    EXPECT_EQ(names, (std::vector<std::string>{"kelvorn.sqlite3", "kelvorn.sqlite3-shm", "kelvorn.sqlite3-wal",
                                               "other.txt"}));
    // Three move, the missing journal is skipped, all go with the holding folder.
    remove_database_files(folder());
    names.clear();
    for (const auto& e : fs::directory_iterator(folder())) names.push_back(e.path().filename().string());
    EXPECT_EQ(names, std::vector<std::string>{"other.txt"});
}

// ---- discard ----------------------------------------------------------------------------

TEST_F(Erase, DiscardRefusesAJoinedLogbookAndErasesOneWithoutDatabase) {
    (void)init();
    auto d = facade();
    EXPECT_EQ(error_of([&] { d->discard_unfinished(); }),
              i18n::text("ten komputer należy już do tego dziennika; nie zostanie usunięty",
                         "this computer already belongs to this logbook; it is not removed"));
    EXPECT_TRUE(fs::exists(folder() / store::DATABASE_FILE));
    EXPECT_FALSE(d->shutting_down());

    const fs::path empty = root_ / "empty";
    fs::create_directories(empty);
    // A second facade on a folder with no database in it. Nothing there says that this computer
    // joined a logbook, so discarding goes ahead and removes the folder.
    auto unfinished = Desktop::with_seams(empty, secure_, Seams{handlers_, clock_.clock()});
    unfinished->discard_unfinished();
    EXPECT_FALSE(fs::exists(empty));
}

TEST_F(Erase, DiscardErasesALogbookThatNeverJoined) {
    fs::create_directories(folder());
    (void)store::Store::init_with_secure_store(folder(), "Waiting device", false, secure_);
    // A database exists here, but the device was only initialised and never joined. Discarding
    // depends on membership, not on whether the database file is present.
    auto d = facade();
    d->discard_unfinished();
    EXPECT_FALSE(fs::exists(folder()));
    EXPECT_EQ(secure_->size(), 0u);
}

// ---- background sync ----------------------------------------------------------------------

class BackgroundSync : public DesktopTest {
protected:
    void SetUp() override {
        DesktopTest::SetUp();
        // The fake sync only counts its runs, so a test can tell a tick that synced from one that
        // merely answered with an interval.
        handlers_->set("sync", [this](Desktop&, Request&) -> json::Value {
            ++syncs_;
            return json::Value::array();
        });
    }
    // Writes the raw text straight into the meta table, so that older formats and unreadable
    // records can be stored as well. The database must already exist, and the store is closed
    // again on return.
    void preferences(std::string_view text) {
        store::Store s = store::Store::open_with_secure_store(folder(), secure_);
        store::detail::set_meta_text(s.connection(), "sync_preferences", std::string(text));
    }
    int syncs_ = 0;
};

TEST_F(BackgroundSync, EarlyAnswersAndTheClampedRetry) {
    auto d = facade();
    EXPECT_EQ(d->sync_in_background(), 300);  // no database
    {
        fs::create_directories(folder());
        (void)store::Store::init_with_secure_store(folder(), "Waiting device", false, secure_);
    }
    EXPECT_EQ(d->sync_in_background(), 300);  // not joined
    EXPECT_EQ(syncs_, 0);
    // The device that never joined is cleared away so that init can create a joined logbook in the
    // same folder. The facade d stays the same, so its earlier answers must not have been kept.
    fs::remove_all(folder());
    (void)init();
    EXPECT_EQ(d->sync_in_background(), 300);  // defaults
    EXPECT_EQ(syncs_, 1);
    preferences(R"({"enabled": true, "retry_seconds": 10})");
    // The retry interval is held between 60 and 3600 seconds: 10 is raised to 60, and 99999 below
    // is cut to 3600.
    EXPECT_EQ(d->sync_in_background(), 60);
    preferences(R"({"enabled": true, "retry_seconds": 99999})");
    EXPECT_EQ(d->sync_in_background(), 3600);
    EXPECT_EQ(syncs_, 3);
    // The Internet route brings the relayed listener up first; its failure is dropped.
    int relayed = 0;
    handlers_->ensure_relayed = [&](Desktop&) {
        ++relayed;
        throw Error("no relay");
    };
    auto routed = facade();
    preferences(R"({"enabled": true, "internet": true, "retry_seconds": 100, "version": 1})");
    // The listener threw, yet the tick still returns its interval and the sync still runs, taking
    // the count from 3 to 4.
    EXPECT_EQ(routed->sync_in_background(), 100);
    EXPECT_EQ(relayed, 1);
    EXPECT_EQ(syncs_, 4);
    preferences(R"({"enabled": false, "internet": true, "retry_seconds": 120})");
    // A disabled sync still answers with the stored interval, so the caller knows when to ask
    // again. Neither the sync nor the listener is started.
    EXPECT_EQ(routed->sync_in_background(), 120);
    EXPECT_EQ(syncs_, 4);
    EXPECT_EQ(relayed, 1);
    // The earlier format's Internet switch counted only with start_on_launch:
    // migrated, it is off, and the run goes over the LAN alone.
    preferences(R"({"enabled": true, "internet": true, "start_on_launch": false, "retry_seconds": 100})");
    EXPECT_EQ(routed->sync_in_background(), 100);
    EXPECT_EQ(relayed, 1);
    EXPECT_EQ(syncs_, 5);
    // Both switches off: the interval, and no run.
    preferences(R"({"lan": false, "internet": false, "retry_seconds": 200, "version": 1})");
    EXPECT_EQ(routed->sync_in_background(), 200);
    EXPECT_EQ(syncs_, 5);
    // A record the strict reader refuses fails the tick.
    preferences(R"({"enabled": true, "colour": "red"})");
    // "enabled" is a known key, so it is the unknown "colour" that makes the reader refuse. The
    // error reaches the caller and is not replaced by the default interval.
    EXPECT_THROW((void)routed->sync_in_background(), Error);
    EXPECT_EQ(syncs_, 5);
    // Until networking fills the slot, a joined logbook's run fails.
    auto plain = Desktop::with_seams(folder(), secure_, Seams{std::make_shared<Handlers>(), clock_.clock()});
    // Replaces the unreadable record stored just before. Left in place, it would fail the tick
    // before the empty sync slot could.
    preferences(R"({"enabled": true})");
    try {
        (void)plain->sync_in_background();
        FAIL() << "answered";
    } catch (const Error& e) {
        EXPECT_EQ(e.marker(), NOT_BUILT_MARKER);
    }
}

}  // namespace
}  // namespace kelvorn::desktop::test
