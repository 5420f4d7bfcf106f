// The three kit commands on real profiles: the founder exports, a joined device
// is refused, a kit is inspected without a database, and a restore makes a new
// administrator device or changes nothing at all.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "backup/backup.hpp"
#include "base/time.hpp"
#include "i18n/i18n.hpp"
#include "json/json.hpp"
#include "recovery/commands.hpp"
#include "store/identity.hpp"
#include "store/tables.hpp"
#include "../sync/support.hpp"
#include "support.hpp"
#include "../support/english.hpp"

namespace kelvorn::recovery::testing {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using sync::testing_support::SyncTest;

// Each reading a minute after the one before: tells the two readings of export apart.
class SteppingClock final : public base::Clock {
public:
    explicit SteppingClock(std::int64_t first_millis) : next_(first_millis) {}
    // fetch_add gives the value before the step, so the first reading is first_millis itself and
    // the second is 60,000 ms later.
    std::int64_t now_unix_millis() override { return next_.fetch_add(60'000); }
    std::int64_t monotonic_millis() override { return 0; }
    // Counts the steps taken: after two readings next_ is 120,000 ms past start_, and 120,000 /
    // 60,000 = 2.
    int readings() const { return static_cast<int>((next_.load() - start_) / 60'000); }

private:
    std::atomic<std::int64_t> next_;
    // Must stay declared after next_: members are initialised in order of declaration, and this
    // one reads next_.
    std::int64_t start_ = next_.load();
};

// 2025-03-01T18:04:05.750Z
constexpr std::int64_t T0 = 1'740'852'245'750;

// The members of a restore request, as the facade hands them over.
struct Restore {
    fs::path kit;
    // The blanks around the default name are there to be trimmed; a restore is expected to keep
    // "nowy laptop".
    std::string name = "  nowy laptop  ";
    std::optional<fs::path> backup;
    std::string passphrase = std::string(PASSPHRASE);

    void run(const fs::path& folder, std::shared_ptr<secure_store::SecureStore> secure,
             const BackupReader& reader) const {
        restore_recovery(kit, passphrase, name, backup, folder, std::move(secure), reader);
    }
};

Restore restore_of(fs::path kit, std::string name = "  nowy laptop  ", std::optional<fs::path> backup = std::nullopt,
                   std::string passphrase = std::string(PASSPHRASE)) {
    return Restore{std::move(kit), std::move(name), std::move(backup), std::move(passphrase)};
}

class RecoveryCommands : public SyncTest {
protected:
    // Export takes a way to open the store and not a store. The folder is captured by value,
    // because the function outlives this call, and secure_ through this, so it must not outlive
    // the fixture.
    std::function<store::Store()> opener(const fs::path& folder) {
        return [this, folder] { return store::Store::open_with_secure_store(folder, secure_); };
    }
    std::optional<std::int64_t> kit_at(store::Store& s) {
        return store::get_json<std::int64_t>(s.connection(), store::Table::meta, RECOVERY_KIT_AT);
    }
    // A kit of A's collection, exported by A.
    fs::path exported(const std::string& name = "kit.json") {
        // Starts at T0, so A's recorded time afterwards is T0 / 1000 = 1740852245, with the 750 ms
        // dropped.
        SteppingClock clock(T0);
        const fs::path path = root_ / "usb" / name;
        (void)export_recovery(path, PASSPHRASE, clock, opener(root_ / "a"));
        return path;
    }
    // For restores that must not ask for a backup: a call fails the test, and the throw is needed
    // because there is no bundle to return.
    BackupReader no_backup() {
        return [](const fs::path&, const model::Context&) -> store::Bundle {
            ADD_FAILURE() << "no backup was asked for";
            throw Error("no backup");
        };
    }
    // Lists paths and not contents. With the error_code a folder that does not exist gives an
    // empty list instead of an exception.
    std::string tree(const fs::path& folder) {
        std::string out;
        std::error_code ec;
        for (auto it = fs::recursive_directory_iterator(folder, ec); it != fs::recursive_directory_iterator();
             ++it)
            out += it->path().string() + "\n";
        return out;
    }
};

TEST_F(RecoveryCommands, ExportSealsTheFoundersKeyAndRecordsWhenItStarted) {
    SteppingClock clock(T0);
    // Neither folder exists yet, so export has to create the whole way to the kit.
    const fs::path path = root_ / "usb" / "new folder" / "kit.json";
    const KitHeader header = export_recovery(path, PASSPHRASE, clock, opener(root_ / "a"));
    EXPECT_EQ(clock.readings(), 2);
    EXPECT_EQ(header.collection, context_.collection);
    EXPECT_EQ(header.authority, context_.authority);
    // The second reading names the kit; the first is what the logbook remembers.
    EXPECT_EQ(header.created_at, "2025-03-01T18:05:05Z");
    EXPECT_EQ(kit_at(*a_), T0 / 1000);

    const Kit kit = read_kit(path);
    EXPECT_EQ(kit.header, header);
    // The kit is read back from disk, so this checks the whole way from A's key through the sealed
    // file to the same key.
    EXPECT_EQ(open(kit, PASSPHRASE).view(), authority_);
    // The answer has no sealed part.
    const json::Value answer = json::to_value(header);
    EXPECT_EQ(answer.find("sealed"), nullptr);
    // A field that is there must be found, or the null above could come from a lookup that finds
    // nothing.
    EXPECT_NE(answer.find("nonce"), nullptr);
}

TEST_F(RecoveryCommands, ExportOnADeviceWithoutTheKeyIsRefusedInTheCurrentLanguageAndWritesNothing) {
    const fs::path path = root_ / "usb" / "kit.json";
    SteppingClock clock(T0);
    EXPECT_EQ(error_of([&] { (void)export_recovery(path, PASSPHRASE, clock, opener(root_ / "b")); }),
              "to urządzenie nie ma klucza administratora kolekcji; pakiet tworzy replika, która ten log założyła");
    i18n::set_english(true);
    const std::string english =
        error_of([&] { (void)export_recovery(path, PASSPHRASE, clock, opener(root_ / "b")); });
    i18n::set_english(false);
    EXPECT_EQ(english,
              "this device does not hold the collection's administrator key; the kit is made by the replica that "
              "created this log");
    // The refusal comes before the folder for the kit is made.
    EXPECT_FALSE(fs::exists(root_ / "usb"));
    EXPECT_EQ(kit_at(*b_), std::nullopt);

    store::Store lone = store::Store::init_with_secure_store(root_ / "c", "charlie", false, secure_);
    EXPECT_EQ(error_of([&] { (void)export_recovery(path, PASSPHRASE, clock, opener(root_ / "c")); }),
              "urządzenie nie dołączyło do wspólnego dziennika");
    i18n::set_english(true);
    EXPECT_EQ(error_of([&] { (void)export_recovery(path, PASSPHRASE, clock, opener(root_ / "c")); }),
              "device has not joined a collection");
    i18n::set_english(false);
}

TEST_F(RecoveryCommands, ExportToATakenPathOrWithAShortPassphraseKeepsTheEarlierTime) {
    const fs::path path = exported();
    const std::string first = file_text(path);
    ASSERT_EQ(kit_at(*a_), T0 / 1000);

    // An hour later than the first kit, so a time recorded by a failed export would show in
    // kit_at.
    SteppingClock later(T0 + 3'600'000);
    EXPECT_THAT(error_of([&] { (void)export_recovery(path, PASSPHRASE, later, opener(root_ / "a")); }),
                HasSubstr(" already exists; recovery kits are never overwritten"));
    EXPECT_EQ(error_of([&] {
                  (void)export_recovery(root_ / "other.json", "short", later, opener(root_ / "a"));
              }),
              "the passphrase must be at least 12 characters: it is the only thing protecting this file");
    EXPECT_EQ(file_text(path), first);
    EXPECT_FALSE(fs::exists(root_ / "other.json"));
    EXPECT_EQ(kit_at(*a_), T0 / 1000);

    // A second kit elsewhere is a kit of its own, and its time is kept.
    SteppingClock third(T0 + 7'200'000);
    const KitHeader second = export_recovery(root_ / "second.json", PASSPHRASE, third, opener(root_ / "a"));
    // Each kit has its own nonce, even for the same key and passphrase.
    EXPECT_NE(second.nonce, read_kit(path).header.nonce);
    EXPECT_EQ(kit_at(*a_), (T0 + 7'200'000) / 1000);
}

TEST_F(RecoveryCommands, InspectReadsAnyKitWithoutADatabaseOrPassphrase) {
    const kelvorn::test::InEnglish in_english;
    const fs::path first_run = root_ / "first-run";
    fs::create_directories(first_run);
    Kit foreign = sample_kit();
    // The format is changed by hand, and inspect must still hand back the header as it stands
    // without judging the format.
    foreign.header.format = "kelvorn.recovery-kit/9";
    write_kit(first_run / "kit.json", foreign);
    EXPECT_EQ(inspect_recovery(first_run / "kit.json"), foreign.header);
    // The folder holds the kit and nothing else, so inspect made no database beside it.
    EXPECT_EQ(tree(first_run), (first_run / "kit.json").string() + "\n");
    EXPECT_EQ(error_of([&] { (void)inspect_recovery(first_run / "none"); }),
              "cannot read recovery kit " + (first_run / "none").string());
}

TEST_F(RecoveryCommands, RestoreWithoutABackupMakesANewAdministratorThatCanExportAtOnce) {
    const fs::path kit = exported();
    const std::size_t entries = secure_->size();
    const fs::path folder = root_ / "restored";
    restore_of(kit).run(folder, secure_, no_backup());
    // A restore adds exactly one entry to the secure store, and a failed one none, as
    // AFailedRestoreChangesNothing checks.
    EXPECT_EQ(secure_->size(), entries + 1);

    store::Store restored = store::Store::open_with_secure_store(folder, secure_);
    EXPECT_EQ(restored.context(), context_);
    const store::Identity identity = restored.identity();
    EXPECT_EQ(identity.device.name, "nowy laptop");
    // The collection and its key are A's, but the device is a new one, with its own id and a grant
    // made out to it.
    EXPECT_NE(identity.device.id, a_->identity().device.id);
    ASSERT_TRUE(identity.authority_secret.has_value());
    EXPECT_EQ(identity.authority_secret->view(), authority_);
    EXPECT_EQ(restored.grant().body.device.id, identity.device.id);
    // A kit carries the key and no contacts, so without a backup the log starts empty.
    EXPECT_TRUE(restored.views().empty());

    SteppingClock clock(T0);
    const KitHeader again = export_recovery(root_ / "again.json", PASSPHRASE, clock, opener(folder));
    EXPECT_EQ(again.collection, context_.collection);
}

TEST_F(RecoveryCommands, RestoreFromABackupTakesItsRecordsCheckedAgainstTheKit) {
    write_on_b(b_history());
    const store::Bundle bundle = b_->bundle();
    const fs::path kit = exported();
    std::vector<model::Context> asked;
    // No such file exists: this reader answers from memory with B's bundle. It notes the context
    // it is given, which must be the kit's, as that is what a backup is checked against.
    BackupReader reader = [&](const fs::path& file, const model::Context& context) {
        EXPECT_EQ(file, root_ / "backup.kelvorn");
        asked.push_back(context);
        return bundle;
    };
    const fs::path folder = root_ / "restored";
    restore_of(kit, "laptop", root_ / "backup.kelvorn").run(folder, secure_, reader);
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0], context_);
    store::Store restored = store::Store::open_with_secure_store(folder, secure_);
    EXPECT_EQ(views_of(restored.connection()), views_of(b_->connection()));
    EXPECT_TRUE(restored.identity().authority_secret.has_value());
}

TEST_F(RecoveryCommands, AFailedRestoreChangesNothing) {
    const fs::path kit = exported();
    (void)store::Store::init_with_secure_store(root_ / "closed", "closed", true, secure_);
    // The store was a temporary and is closed, so only the database file is left. A's store stays
    // open and has SQLite's side files beside it, which is why the same request below gets another
    // message there.
    ASSERT_EQ(tree(root_ / "closed"), (root_ / "closed" / "kelvorn.sqlite3").string() + "\n");
    const std::string a_before = dump(a_->connection());
    struct Case {
        std::string name;
        Restore request;
        fs::path folder;
        BackupReader reader;
        std::string message;
    };
    // A whole pair of another collection, read by the real reader.
    i18n::set_english(true);
    // Declared outside the block so that the path survives while the other store is closed before
    // the cases run.
    fs::path other_pair;
    {
        store::Store other = store::Store::init_with_secure_store(root_ / "other", "other", true, secure_);
        fs::create_directories(root_ / "disk");
        base::ManualClock clock(T0);
        other_pair = backup::write(other, root_ / "disk", "Other log", "", 0, clock).path;
    }
    const BackupReader real_reader = &backup::bundle;
    // A's own bundle fits the kit, so the database already in the folder is the one thing left to
    // refuse.
    const BackupReader bundle_of_a = [&](const fs::path&, const model::Context&) { return a_->bundle(); };
    // The wrong passphrase is long enough, so it fails on opening the kit and not on the length
    // rule. The blank name is trimmed to 0 bytes, below the minimum of 1.
    const std::vector<Case> cases = {
        {"wrong passphrase", restore_of(kit, "laptop", std::nullopt, "correct horse battery stable"),
         root_ / "new", no_backup(), "wrong passphrase, or this file has been altered since it was written"},
        {"backup of another logbook", restore_of(kit, "laptop", other_pair), root_ / "new", real_reader,
         "This backup is of another logbook."},
        {"blank name", restore_of(kit, " \t "), root_ / "new", no_backup(),
         "device name must contain 1..64 bytes"},
        {"a database already there, with a backup", restore_of(kit, "laptop", "x.kelvorn"), root_ / "a",
         bundle_of_a, "existing SQLite profile; preserve it and use a new data directory"},
        {"a database in use", restore_of(kit, "laptop"), root_ / "a", no_backup(),
         "existing SQLite sidecar; preserve the profile and use a new data directory"},
        {"a database already there", restore_of(kit, "laptop"), root_ / "closed", no_backup(),
         "File exists"},
    };
    for (const auto& c : cases) {
        const std::size_t entries = secure_->size();
        // Taken over the whole of root_, so a target folder or temporary file left behind by a
        // refused restore would show.
        const std::string before = tree(root_);
        EXPECT_EQ(error_of([&] { c.request.run(c.folder, secure_, c.reader); }), c.message) << c.name;
        EXPECT_EQ(secure_->size(), entries) << c.name;
        EXPECT_EQ(tree(root_), before) << c.name;
    }
    // tree sees only paths, so the contents of A's database are compared here.
    EXPECT_EQ(dump(a_->connection()), a_before);
    i18n::set_english(false);
}

}  // namespace
}  // namespace kelvorn::recovery::testing
