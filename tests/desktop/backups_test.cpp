// The facade's backups: when a pair is due, the pass over the open logbooks
// with its records in "backup.json", the view, and the five commands.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <fstream>

#include "backup/backup.hpp"
#include "base/time.hpp"
#include "desktop/files/backups.hpp"
#include "desktop/handlers.hpp"
#include "i18n/i18n.hpp"
#include "model/event.hpp"
#include "store/tables.hpp"
#include "support.hpp"
#include "../support/file_faults.hpp"

namespace kelvorn::desktop::test {
namespace {

using ::testing::HasSubstr;

// 2025-03-01T18:04:05Z
constexpr std::int64_t BACKUP_NOW = 1'740'852'245;

// Only the call and the start differ between the contacts, so a test can tell them apart by call
// and order them by time.
model::Qso contact(std::string call, std::string start) {
    model::Qso q;
    q.station_callsign = "SP1ABC";
    q.call = std::move(call);
    // The member ends in an underscore because operator is a C++ keyword.
    q.operator_ = "SP1ABC";
    q.start_utc = std::move(start);
    q.band = "20m";
    q.mode = "FT8";
    return q;
}

// A fixed list of open logbooks for tests that need more than one. The test fills list itself, and
// find gives null for an id that none of them has.
class OpenLogbooks final : public Neighbours {
public:
    std::vector<std::shared_ptr<Desktop>> list;
    std::vector<std::shared_ptr<Desktop>> others() override { return list; }
    std::shared_ptr<Desktop> find(const base::Uuid& c) override {
        for (auto& d : list)
            if (d->collection() == c) return d;
        return nullptr;
    }
};

// The text keeps the JSON type visible: a string comes back with its quotes, so "3" in an
// expectation means the number and "\"3\"" would mean a string.
std::string text_of(const json::Value& v) {
    json::CompactWriter w;
    w.value(v);
    return w.take();
}

// Reads the bytes unchanged. A file that cannot be opened gives an empty string, not an error.
std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Each test starts with one logbook, "Main log", of four contacts with one of them deleted, and
// with an existing but empty backup disk. No backup folder is set yet: a test saves the settings,
// runs the command or hands the folder to back_up itself.
class Backups : public DesktopTest {
protected:
    void SetUp() override {
        DesktopTest::SetUp();
        // The tests compare English messages. The language is not part of the fixture's objects,
        // so TearDown has to set it back, also after a test that switched it midway.
        i18n::set_english(true);
        store::Store s = init();
        s.set_logbook_name("Main log");
        // The starts are out of order on purpose, 12:00, 11:00, 12:00 and 11:30, with two equal
        // ones, so that the order in the ADIF file can be tested, ties included.
        ids_ = s.create_contacts_with({contact("DL1AAA", "2024-05-01T12:00:00Z"), contact("DL2BBB", "2024-05-01T11:00:00Z"),
                                       contact("DL3CCC", "2024-05-01T12:00:00Z"), contact("DL4DDD", "2024-05-01T11:30:00Z")},
                                      store::quiet);
        // The fourth goes to the trash: no backup's ADIF holds it.
        s.create_event(ids_[3], model::Change::deletion(), s.raw_view(ids_[3]).heads());
        collection_ = s.context().collection;
        // The backup commands go into the handlers that the test's other Desktop objects are also
        // built with, through Seams.
        fill_backups(*handlers_);
        desktop_ = facade();
        desktop_->set_data_folder(data());
        // The handler holds its own shared pointer to the counter, so the counter lives as long as
        // the handler does.
        desktop_->set_change_handler([n = changes_] { n->fetch_add(1); });
        // The disk has to exist beforehand: a folder that is not there counts as a disconnected
        // disk.
        fs::create_directories(disk());
    }
    void TearDown() override {
        i18n::set_english(false);
        DesktopTest::TearDown();
    }

    fs::path data() const { return root_ / "data"; }
    fs::path disk() const { return root_ / "disk"; }
    // Opens the store anew, so the hash is that of the log as it stands at the call.
    std::string state() { return desktop_->open().state_hash(); }
    std::size_t pairs() { return backup::find(disk()).size(); }
    json::Value run(std::string_view text) { return desktop_->execute(request(text)); }
    // The text "(no error)" makes a command that succeeds unexpectedly fail the comparison with a
    // readable message.
    std::string failure(std::string_view text) {
        try {
            run(text);
        } catch (const Error& e) {
            return e.message();
        }
        return "(no error)";
    }

    std::vector<base::Uuid> ids_;
    base::Uuid collection_;
    std::shared_ptr<Desktop> desktop_;
    // The clock counts milliseconds while the records hold seconds, hence the factor 1000 here and
    // none where r.at is compared.
    base::ManualClock wall_{BACKUP_NOW * 1000};
    std::shared_ptr<std::atomic<int>> changes_ = std::make_shared<std::atomic<int>>(0);
};

// The rules shown here: with a folder at hand, manual writes even an unchanged log; exit writes
// when the state differs, however recent the last pair; periodic also needs a change, and then
// waits about an hour after a good pair, but not after a failed one or when there is none.
TEST_F(Backups, TriggerTable) {
    const std::string current = state();
    struct Case {
        const char* name;
        BackupTrigger trigger;
        bool has_previous;
        bool unchanged;
        std::int64_t age_minutes;
        bool failed_last;
        int folder;  // 0 none, 1 the disk, 2 a removed disk
        bool written;
    };
    // For the periodic wait, 30 minutes is too early and 61 is enough; the exact limit between
    // them is not pinned down.
    const std::vector<Case> cases{
        {"manual, unchanged", BackupTrigger::manual, true, true, 1, false, 1, true},
        {"exit, unchanged", BackupTrigger::exit, true, true, 1, false, 1, false},
        {"exit, changed minutes ago", BackupTrigger::exit, true, false, 2, false, 1, true},
        {"periodic, changed, 30 min after a good one", BackupTrigger::periodic, true, false, 30, false, 1, false},
        {"periodic, changed, 61 min after a good one", BackupTrigger::periodic, true, false, 61, false, 1, true},
        {"periodic, unchanged for a day", BackupTrigger::periodic, true, true, 1440, false, 1, false},
        {"periodic, changed, after a failure", BackupTrigger::periodic, true, false, 10, true, 1, true},
        {"periodic, first", BackupTrigger::periodic, false, false, 0, false, 1, true},
        {"manual without a folder", BackupTrigger::manual, true, true, 1, false, 0, false},
        {"exit, changed, removed disk", BackupTrigger::exit, true, false, 5, false, 2, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::optional<backup::Record> previous;
        // The columns unchanged, age_minutes and failed_last take effect only through this record,
        // so they mean nothing in a case without a previous one.
        if (c.has_previous) {
            backup::Record r;
            r.name = "Old name";
            // An age of 61 minutes becomes 3660 seconds before BACKUP_NOW.
            r.at = BACKUP_NOW - c.age_minutes * 60;
            // Seven contacts and a file under /old are values that a new pair could not produce
            // here, so they show whether the old record was carried over.
            r.contacts = 7;
            r.file = "/old/pair.kelvorn";
            // A log counts as changed when its state hash differs from the recorded one, so any
            // other text stands for a changed log.
            r.state = c.unchanged ? current : "an older state";
            if (c.failed_last) r.error = "disk full";
            previous = r;
        }
        // A disk of its own per case: what it holds afterwards was written by it.
        const fs::path own_disk = root_ / ("disk-" + std::to_string(&c - cases.data()));
        fs::create_directories(own_disk);
        // The removed disk is a path that is never created. The case's own disk exists all the
        // same and has to stay empty.
        const std::optional<fs::path> folder =
            c.folder == 0 ? std::nullopt : std::optional(c.folder == 1 ? own_disk : root_ / "unplugged");
        const auto result = back_up(*desktop_, folder, previous, c.trigger, wall_);
        ASSERT_TRUE(result);
        EXPECT_EQ(result->first, collection_);
        const backup::Record& r = result->second;
        // The name is brought up to date in every case, even when no pair is written.
        EXPECT_EQ(r.name, "Main log");
        EXPECT_EQ(backup::find(own_disk).size(), c.written ? 1u : 0u);
        if (c.written) {
            EXPECT_EQ(r.at, BACKUP_NOW);
            EXPECT_EQ(r.state, current);
            // Three of the four contacts: the deleted one is not counted.
            EXPECT_EQ(r.contacts, 3u);
            ASSERT_TRUE(r.file);
            EXPECT_TRUE(fs::exists(*r.file));
            EXPECT_EQ(r.error, std::nullopt);
            EXPECT_FALSE(r.missing);
        } else if (c.folder == 2) {
            EXPECT_EQ(r.error, "The backup folder " + (root_ / "unplugged").string() +
                                   " is not available — is the disk connected?");
            EXPECT_TRUE(r.missing);
            // A failed attempt adds the error but keeps the time and file of the last good pair,
            // so the record still says where that one is.
            EXPECT_EQ(r.at, previous->at);
            EXPECT_EQ(r.file, previous->file);
        } else {
            // When nothing is due, the old record comes back with only its name refreshed. This
            // branch and the one above need a previous record: a new case without one has to be a
            // written one.
            backup::Record expected = *previous;
            expected.name = "Main log";
            EXPECT_EQ(r, expected);
        }
    }
}

TEST_F(Backups, TheTwinHoldsTheCurrentContactsInStartOrder) {
    const auto result = back_up(*desktop_, disk(), std::nullopt, BackupTrigger::manual, wall_);
    ASSERT_TRUE(result && result->second.file);
    fs::path twin = *result->second.file;
    // The pair shares one stem, so the ADIF twin of x.kelvorn is x.adi in the same folder.
    twin.replace_extension("adi");
    const std::string adif = slurp(twin);
    // The timestamp is the wall clock's BACKUP_NOW in UTC, and its length 15 is eight digits, a
    // space and six digits.
    EXPECT_THAT(adif, ::testing::StartsWith("ADIF export from KELVorn\n<ADIF_VER:5>3.1.5<PROGRAMID:7>KELVorn"
                                            "<CREATED_TIMESTAMP:15>20250301 180405<EOH>\n"));
    EXPECT_THAT(adif, ::testing::Not(HasSubstr("DL4DDD")));
    // DL1AAA and DL3CCC start together: the log cache's order stands.
    store::Store s = desktop_->open();
    std::vector<std::string> same_start;
    // The expected order of the two equal starts is read from the log cache, not written down, so
    // the test does not depend on how the cache breaks the tie.
    for (const auto& v : *desktop_->log(s)->views)
        if (v->qso() && v->qso()->start_utc == "2024-05-01T12:00:00Z") same_start.push_back(v->qso()->call);
    ASSERT_EQ(same_start.size(), 2u);
    const std::size_t b = adif.find("DL2BBB"), first = adif.find(same_start[0]), second = adif.find(same_start[1]);
    // DL2BBB was entered second but started at 11:00, an hour before the other two, so it has to
    // come first.
    EXPECT_LT(b, first);
    EXPECT_LT(first, second);
    // The manifest's digest is the twin's.
    EXPECT_EQ(backup::check(*result->second.file, s.context()).adif, true);
}

// A disk that fails the folder's flush once the pair stands: the pass records
// the backup with a warning, so the next pass makes no new pair of an
// unchanged log, and the pair was pruned with the others.
TEST_F(Backups, AnUnflushedFolderRecordsTheBackup) {
    // Declared outside the block so that the result outlives the fault.
    std::optional<std::pair<base::Uuid, backup::Record>> result;
    {
        // The fault ends with the block, so the second back_up below runs on a working disk.
        const kelvorn::test::FileFaultsScope faults(kelvorn::test::FileFaults::folder_fsync_fails(EIO));
        result = back_up(*desktop_, disk(), std::nullopt, BackupTrigger::manual, wall_);
    }
    ASSERT_TRUE(result);
    const backup::Record& r = result->second;
    EXPECT_EQ(r.error, std::nullopt);
    ASSERT_TRUE(r.at && r.file);
    EXPECT_TRUE(fs::exists(*r.file));
    // The problem is a warning and not an error: the pair exists, and a recorded error would let
    // the next periodic pass write again without the hour's wait.
    ASSERT_TRUE(r.warning);
    EXPECT_THAT(*r.warning, HasSubstr("Input/output error"));
    // The exit trigger has no waiting time, so the unchanged file shows that the new state was
    // recorded and not merely that it was too early.
    const auto again = back_up(*desktop_, disk(), r, BackupTrigger::exit, wall_);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->second.file, r.file);  // nothing changed, nothing written
}

TEST_F(Backups, ALogbookWithoutACollectionTakesNoPart) {
    auto empty = Desktop::with_seams(root_ / "empty", secure_, Seams{handlers_, DesktopTest::clock_.clock()});
    // Without a collection there is no key for a record, so back_up returns an empty result even
    // for a manual backup with a usable folder.
    EXPECT_FALSE(back_up(*empty, disk(), std::nullopt, BackupTrigger::manual, wall_));

    // back_up_all takes the folder from the saved settings in the data folder, so they have to be
    // written before the pass.
    backup::save(data(), backup::Settings{disk().string(), {}});
    back_up_all(data(), *desktop_, {empty}, BackupTrigger::manual, wall_);
    const backup::Settings saved = backup::load(data());
    ASSERT_EQ(saved.logbooks.size(), 1u);
    EXPECT_TRUE(saved.logbooks.contains(collection_));
}

TEST_F(Backups, APassWithoutAFolder) {
    // The automatic triggers pass over a missing folder without a word; only the manual one, which
    // somebody asked for, throws.
    for (BackupTrigger t : {BackupTrigger::periodic, BackupTrigger::exit})
        back_up_all(data(), *desktop_, {}, t, wall_);
    // A pass without a folder does not even create the settings file.
    EXPECT_FALSE(fs::exists(data() / "backup.json"));
    try {
        back_up_all(data(), *desktop_, {}, BackupTrigger::manual, wall_);
        ADD_FAILURE() << "no error";
    } catch (const Error& e) {
        EXPECT_EQ(e.message(), "Choose the backup folder first.");
    }
    i18n::set_english(false);
    // The inner catch checks the Polish text and throws again, so that EXPECT_THROW still sees the
    // error; without the rethrow it would report that nothing was thrown.
    EXPECT_THROW(
        {
            try {
                back_up_all(data(), *desktop_, {}, BackupTrigger::manual, wall_);
            } catch (const Error& e) {
                EXPECT_EQ(e.message(), "Najpierw wybierz folder kopii.");
                throw;
            }
        },
        Error);
    EXPECT_FALSE(fs::exists(data() / "backup.json"));
    EXPECT_EQ(pairs(), 0u);
}

TEST_F(Backups, APassKeepsEveryLogbooksRecord) {
    // A second joined logbook, open beside the first.
    fs::create_directories(root_ / "second");
    {
        // The block closes this store before the folder is opened again as a Desktop.
        store::Store s = store::Store::init_with_secure_store(root_ / "second", "Test device", true, secure_);
        s.set_logbook_name("Contest");
    }
    auto second = Desktop::with_seams(root_ / "second", secure_, Seams{handlers_, DesktopTest::clock_.clock()});
    const base::Uuid other = *second->collection();
    backup::Settings settings{disk().string(), {}};
    // This logbook is in the settings but not open, so the pass cannot back it up and has to keep
    // its record as it was.
    backup::Record kept;
    kept.name = "Closed logbook";
    const base::Uuid closed = base::Uuid::v4();
    settings.logbooks[closed] = kept;
    backup::save(data(), settings);

    back_up_all(data(), *desktop_, {second}, BackupTrigger::manual, wall_);
    const backup::Settings saved = backup::load(data());
    EXPECT_EQ(saved.logbooks.at(closed), kept);
    EXPECT_EQ(saved.logbooks.at(collection_).name, "Main log");
    EXPECT_EQ(saved.logbooks.at(other).name, "Contest");
    // An empty logbook gets a pair too: zero contacts, but a file.
    EXPECT_EQ(saved.logbooks.at(other).contacts, 0u);
    EXPECT_TRUE(saved.logbooks.at(other).file);
    // One pair for each of the two open logbooks and none for the closed one.
    EXPECT_EQ(pairs(), 2u);
}

// Each pass starts by taking the temporary files a killed write left, also a
// pass that has nothing to write.
TEST_F(Backups, APassSweepsLeftTemporaryFiles) {
    backup::save(data(), backup::Settings{disk().string(), {}});
    // This first pass makes the folder that holds the pairs; its path is then taken from the
    // recorded file, not built by the test.
    back_up_all(data(), *desktop_, {}, BackupTrigger::manual, wall_);
    const backup::Settings settings = backup::load(data());
    const fs::path dir = fs::path(*settings.logbooks.at(collection_).file).parent_path();
    const std::string uuid = "0f1e2d3c-4b5a-4968-8776-655443322110";
    const fs::path old_one = dir / (".2025-03-01 18-00-00.000000000--" + uuid + ".adi." + uuid + ".tmp");
    const fs::path new_one = dir / (".2025-03-01 18-04-00.000000000--" + uuid + ".kelvorn." + uuid + ".tmp");
    // One file is 3601 seconds old, just over an hour, and has to go. The other is 300 seconds old
    // and might belong to a write still under way, so it has to stay.
    for (const auto& [path, seconds] : {std::pair{old_one, BACKUP_NOW - 3601}, std::pair{new_one, BACKUP_NOW - 300}}) {
        std::ofstream(path) << "left";
        // The first entry is the access time, the second the modification time. Both are set after
        // the stream has closed, since writing would stamp the file with the machine's own time;
        // the ages are meant against wall_.
        const struct timespec times[2] = {{static_cast<time_t>(seconds), 0}, {static_cast<time_t>(seconds), 0}};
        ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
    }
    // Nothing changed since the last pair: the periodic pass writes none.
    back_up_all(data(), *desktop_, {}, BackupTrigger::periodic, wall_);
    EXPECT_EQ(pairs(), 1u);
    EXPECT_FALSE(fs::exists(old_one));
    EXPECT_TRUE(fs::exists(new_one));
}

// With no folder saved and no backup made, back_up_now, check_backup and the folder /nowhere are
// the failing commands here, while backup and find_backups show the successful case.
TEST_F(Backups, EveryCommandSignalsOnceFailuresIncluded) {
    const std::string id = collection_.to_string();
    for (const std::string& text :
         {std::string(R"({"command": "backup"})"), std::string(R"({"command": "back_up_now"})"),
          std::string(R"({"command": "set_backup_folder", "folder": "/nowhere"})"),
          R"({"command": "check_backup", "collection": ")" + id + "\"}",
          R"({"command": "find_backups", "folder": ")" + disk().string() + "\"}"}) {
        SCOPED_TRACE(text);
        // The counter is compared with its value before the command, so signals from earlier
        // rounds do not matter.
        const int before = changes_->load();
        try {
            // Whether the command fails is not the point here, so the error is dropped and only
            // the signal is counted.
            run(text);
        } catch (const Error&) {
        }
        EXPECT_EQ(changes_->load(), before + 1);
    }
}

TEST_F(Backups, SetBackupFolder) {
    // A folder that is not one changes nothing.
    backup::save(data(), backup::Settings{disk().string(), {}});
    // The whole file is compared, so the refusal below may not rewrite any of it.
    const std::string saved = slurp(data() / "backup.json");
    std::ofstream(root_ / "plain") << "x";
    EXPECT_EQ(failure(R"({"command": "set_backup_folder", "folder": ")" + (root_ / "plain").string() + "\"}"),
              "There is no such folder: " + (root_ / "plain").string());
    EXPECT_EQ(slurp(data() / "backup.json"), saved);
    EXPECT_EQ(pairs(), 0u);

    // Blanks only: backups off, nothing written.
    json::Value view = run(R"({"command": "set_backup_folder", "folder": "  "})");
    EXPECT_EQ(backup::load(data()).folder, std::nullopt);
    EXPECT_TRUE(view.find("folder")->is_null());
    EXPECT_EQ(pairs(), 0u);
    // The refusal confirms that the folder is really off: the disk saved earlier is no longer
    // used.
    EXPECT_EQ(failure(R"({"command": "back_up_now"})"), "Choose the backup folder first.");

    // A folder, with blanks around it: saved trimmed, and a first pair at once.
    view = run(R"({"command": "set_backup_folder", "folder": " )" + disk().string() + " \"}");
    EXPECT_EQ(backup::load(data()).folder, disk().string());
    // Choosing the folder is enough for a pair; no back_up_now was sent after it.
    EXPECT_EQ(pairs(), 1u);
    EXPECT_EQ(text_of(*view.find("folder")), "\"" + disk().string() + "\"");
    // This refers to data inside view, so view must not be assigned again while logbooks and entry
    // are in use.
    const json::Value& logbooks = *view.find("logbooks");
    ASSERT_EQ(logbooks.as_array().size(), 1u);
    const json::Value& entry = logbooks.as_array().at(0);
    EXPECT_EQ(text_of(*entry.find("collection")), "\"" + collection_.to_string() + "\"");
    EXPECT_EQ(text_of(*entry.find("name")), "\"Main log\"");
    EXPECT_EQ(text_of(*entry.find("contacts")), "3");
    EXPECT_EQ(text_of(*entry.find("holds_key")), "true");
    EXPECT_EQ(text_of(*entry.find("kit")), "false");
    EXPECT_TRUE(entry.find("error")->is_null());
    EXPECT_FALSE(entry.find("file")->is_null());
}

TEST_F(Backups, BackUpNowCheckAndFind) {
    run(R"({"command": "set_backup_folder", "folder": ")" + disk().string() + "\"}");
    run(R"({"command": "back_up_now"})");
    run(R"({"command": "back_up_now"})");
    // One pair from setting the folder and one from each back_up_now, although the log did not
    // change between them: 1 + 1 + 1 = 3.
    EXPECT_EQ(pairs(), 3u);

    const json::Value checked = run(R"({"command": "check_backup", "collection": ")" + collection_.to_string() + "\"}");
    EXPECT_EQ(text_of(*checked.find("adif")), "true");
    EXPECT_EQ(text_of(*checked.find("contacts")), "3");
    // The check reads the file named in the record, not whatever pair it finds on the disk.
    EXPECT_EQ(text_of(*checked.find("file")), "\"" + *backup::load(data()).logbooks.at(collection_).file + "\"");

    const json::Value found = run(R"({"command": "find_backups", "folder": ")" + disk().string() + "\"}");
    // All three pairs are listed, where the settings hold only one record for the logbook.
    ASSERT_EQ(found.as_array().size(), 3u);
    EXPECT_EQ(text_of(*found.as_array().at(0).find("logbook")), "\"Main log\"");
    EXPECT_EQ(text_of(*found.as_array().at(0).find("device_name")), "\"Test device\"");
    // The device that made it, by its id: a recovery from it can name that computer among the devices.
    EXPECT_EQ(text_of(*found.as_array().at(0).find("device")), "\"" + desktop_->open().identity().device.id.to_string() + "\"");

    // The view's kit follows the local setting.
    {
        store::Store s = desktop_->open();
        // The row is written straight into the table, and the block closes the store before the
        // command looks for it.
        s.connection().execute("INSERT INTO meta(id,json) VALUES ('recovery_kit_at','1740852245')");
    }
    // The unknown member "extra" is ignored by this command, which has no fields of its own.
    EXPECT_EQ(text_of(*run(R"({"command": "backup", "extra": 1})").find("logbooks")->as_array().at(0).find("kit")), "true");
}

TEST_F(Backups, CheckBackupRefusals) {
    const base::Uuid stranger = base::Uuid::v4();
    // A random id has no record, and the answer is about the missing backup, not an unknown
    // logbook: the record is looked up before the logbook is.
    EXPECT_EQ(failure(R"({"command": "check_backup", "collection": ")" + stranger.to_string() + "\"}"),
              "This logbook has no backup yet.");
    backup::Settings settings;
    backup::Record r;
    r.file = (disk() / "x.kelvorn").string();
    // Now the stranger has a record with a file but is not open, which leads to the other refusal.
    // Its file never existed, and the message shows that the logbook is missed first.
    settings.logbooks[stranger] = r;
    settings.logbooks[collection_] = backup::Record{};  // a record without a file
    backup::save(data(), settings);
    EXPECT_EQ(failure(R"({"command": "check_backup", "collection": ")" + stranger.to_string() + "\"}"),
              "unknown logbook");
    EXPECT_EQ(failure(R"({"command": "check_backup", "collection": ")" + collection_.to_string() + "\"}"),
              "This logbook has no backup yet.");
    // The same two refusals in Polish, with the settings unchanged.
    i18n::set_english(false);
    EXPECT_EQ(failure(R"({"command": "check_backup", "collection": ")" + collection_.to_string() + "\"}"),
              "Ten dziennik nie ma jeszcze kopii.");
    EXPECT_EQ(failure(R"({"command": "check_backup", "collection": ")" + stranger.to_string() + "\"}"),
              "nieznany dziennik");

    // Another open logbook's backup is checked against that logbook.
    auto neighbours = std::make_shared<OpenLogbooks>();
    fs::create_directories(root_ / "second");
    { store::Store s = store::Store::init_with_secure_store(root_ / "second", "Test device", true, secure_); }
    // The new logbook is open beside the first only through the neighbours; the pass and the check
    // below have to find it there.
    neighbours->list.push_back(Desktop::with_seams(root_ / "second", secure_, Seams{handlers_, DesktopTest::clock_.clock()}));
    desktop_->set_neighbours(neighbours);
    // Overwrites the records made up above, so that the view at the end counts just the open
    // logbooks.
    backup::save(data(), backup::Settings{disk().string(), {}});
    run(R"({"command": "back_up_now"})");
    const std::string second = neighbours->list[0]->collection()->to_string();
    // The request goes to the first logbook's desktop but names the second, whose own store has to
    // be used for the check.
    EXPECT_EQ(text_of(*run(R"({"command": "check_backup", "collection": ")" + second + "\"}").find("adif")),
              "true");
    EXPECT_EQ(run(R"({"command": "backup"})").find("logbooks")->as_array().size(), 2u);
}

// These are messages about the form of a request, before any command runs, so they stay the same
// in either language.
TEST_F(Backups, RequestReaderMessages) {
    EXPECT_EQ(refusal(R"({"command": "check_backup", "collection": "main"})"),
              "UUID parsing failed: invalid character: expected an optional prefix of `urn:uuid:` followed by "
              "[0-9a-fA-F-], found `m` at 1");
    EXPECT_EQ(refusal(R"({"command": "set_backup_folder", "path": "/x"})"), "unknown field `path`, expected `folder`");
    EXPECT_EQ(refusal(R"({"command": "find_backups"})"), "missing field `folder`");
    // No message is expected for the last two: a request may also be an array with the command
    // first and its field after it, and a command without fields ignores extra members, even of a
    // wrong type.
    EXPECT_EQ(refusal(R"(["check_backup", "67e55044-10b1-426f-9247-bb680e5fe0c8"])"), "");
    EXPECT_EQ(refusal(R"({"command": "back_up_now", "folder": 5})"), "");
}

}  // namespace
}  // namespace kelvorn::desktop::test
