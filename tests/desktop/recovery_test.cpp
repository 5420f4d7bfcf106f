// The recovery kit commands through the facade: their fields, one change signal
// after each whatever the outcome, and what each leaves in the logbook.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>

#include "backup/backup.hpp"
#include "base/time.hpp"
#include "i18n/i18n.hpp"
#include "recovery/commands.hpp"
#include "recovery/kit.hpp"
#include "store/tables.hpp"
#include "support.hpp"
#include "../support/english.hpp"

namespace kelvorn::desktop::test {
namespace {

using ::testing::HasSubstr;

// 28 characters, well above the minimum of 12 that the export demands.
constexpr std::string_view PASSPHRASE = "correct horse battery staple";

// Gives the path as a JSON string with its quotes and escapes, so it can be pasted into a request
// whatever characters it holds.
std::string quoted(const fs::path& p) { return json::to_text(json::Value(p.string())); }

// Whole seconds of the system clock. The tests read it before and after an export and compare
// inclusively, as the export may fall in the same second.
std::int64_t now_seconds() {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// Fixture that runs the recovery commands through facades on different folders while one counter
// takes in their change signals. `run` turns each command into an error message, or "" on success,
// so that most checks are one line.
class RecoveryThroughTheFacade : public DesktopTest {
protected:
    void SetUp() override {
        DesktopTest::SetUp();
        fill_recovery(*handlers_);
        // The snapshot view is another family's; this one tells which logbook answered.
        handlers_->set_snapshot([](Desktop& d) {
            // The collection is null until a logbook exists. A restore answers with this snapshot,
            // so the id in it shows which logbook the facade has open afterwards.
            json::Value v = json::Value::object();
            const std::optional<base::Uuid> c = d.collection();
            v.set("collection", c ? json::Value(c->to_string()) : json::Value());
            return v;
        });
    }
    // Makes a facade on the given folder whose change signals are counted. The folder may be
    // empty: no logbook is needed to create it.
    std::shared_ptr<Desktop> counted(const fs::path& folder) {
        auto d = Desktop::with_seams(folder, secure_, Seams{handlers_, clock_.clock()});
        // The handler holds its own share of the counter, so a signal that arrives late still has
        // something to count in.
        d->set_change_handler([n = changes_] { n->fetch_add(1); });
        return d;
    }
    // The outer message of the command, or "" with the answer kept; and exactly
    // one change signal, whatever the outcome.
    std::string run(Desktop& d, const std::string& text, json::Value* answer = nullptr) {
        // The difference is taken rather than the total, because one counter serves several
        // facades and many commands within a test.
        const int before = changes_->load();
        std::string message;
        try {
            json::Value v = d.execute(request(text));
            if (answer) *answer = std::move(v);
        } catch (const Error& e) {
            message = e.message();
        }
        // This stands after the try block, so it covers refused commands as well. It does not
        // wait, so the signal must have been given before `execute` returns or throws.
        EXPECT_EQ(changes_->load() - before, 1) << text;
        return message;
    }
    // The path is escaped but the passphrase is pasted in as it is, so it must not contain quotes
    // or backslashes.
    std::string export_text(const fs::path& path, std::string_view passphrase = PASSPHRASE) {
        return R"({"command":"export_recovery","path":)" + quoted(path) + R"(,"passphrase":")" +
               std::string(passphrase) + "\"}";
    }

    std::shared_ptr<std::atomic<int>> changes_ = std::make_shared<std::atomic<int>>(0);
};

TEST_F(RecoveryThroughTheFacade, ExportWritesTheKitAndItsTimeAndAnswersTheHeader) {
    // This store stays open beside the facade and reads what the export left in the same database.
    store::Store founder = init();
    auto d = counted(folder());
    const fs::path kit = root_ / "usb" / "kit.json";
    // The export time is checked against the system clock and not the clock handed to the facade,
    // so two readings around the command give its bounds.
    const std::int64_t before = now_seconds();
    json::Value answer;
    EXPECT_EQ(run(*d, export_text(kit), &answer), "");
    const std::int64_t after = now_seconds();

    const std::optional<std::int64_t> at =
        store::get_json<std::int64_t>(founder.connection(), store::Table::meta, recovery::RECOVERY_KIT_AT);
    ASSERT_TRUE(at.has_value());
    EXPECT_GE(*at, before);
    EXPECT_LE(*at, after);
    const recovery::Kit written = recovery::read_kit(kit);
    EXPECT_EQ(answer, json::to_value(written.header));
    // The answer is the readable header; the encrypted part stays in the file and is not handed to
    // the caller.
    EXPECT_EQ(answer.find("sealed"), nullptr);
    EXPECT_EQ(answer.find("collection")->as_string(), founder.context().collection.to_string());

    // Refusals signal too and leave the earlier time.
    EXPECT_THAT(run(*d, export_text(kit)), HasSubstr("already exists"));
    // Eleven characters, one short of the minimum.
    EXPECT_EQ(run(*d, export_text(root_ / "short.json", "eleven char")),
              "the passphrase must be at least 12 characters: it is the only thing protecting this file");
    // Still the time of the first export. A refused export that moved it would claim a kit that
    // was not written.
    EXPECT_EQ(store::get_json<std::int64_t>(founder.connection(), store::Table::meta, recovery::RECOVERY_KIT_AT),
              at);
    EXPECT_FALSE(fs::exists(root_ / "short.json"));
}

TEST_F(RecoveryThroughTheFacade, InspectWorksWithoutADatabaseAndRestoreMakesTheLogbook) {
    const kelvorn::test::InEnglish in_english;
    {
        // The founding logbook and its facade live in this block alone; the kit file is what
        // remains for the steps below.
        store::Store founder = init();
        auto d = counted(folder());
        ASSERT_EQ(run(*d, export_text(root_ / "kit.json")), "");
    }
    const fs::path fresh = root_ / "fresh";
    fs::create_directories(fresh);
    auto d = counted(fresh);
    json::Value header;
    // No passphrase is given: the header can be read without one.
    EXPECT_EQ(run(*d, R"({"command":"inspect_recovery","path":)" + quoted(root_ / "kit.json") + "}", &header), "");
    EXPECT_EQ(header, json::to_value(recovery::read_kit(root_ / "kit.json").header));
    // Neither making the facade nor inspecting a kit may create a database in the folder, since
    // the restore needs it free of one.
    EXPECT_TRUE(fs::is_empty(fresh));
    EXPECT_EQ(run(*d, R"({"command":"inspect_recovery","path":)" + quoted(root_ / "none.json") + "}"),
              "cannot read recovery kit " + (root_ / "none.json").string());

    // A backup of another collection is refused before anything is written.
    fs::path foreign;
    {
        const fs::path other = root_ / "other";
        fs::create_directories(other);
        // A second founder with a collection of its own, so its backup is genuine but does not
        // belong to the kit.
        store::Store stranger = store::Store::init_with_secure_store(other, "Other device", true, secure_);
        base::ManualClock clock(1'760'000'000'000);
        fs::create_directories(root_ / "usb");
        // The writing lock is taken before the backup and held to the end of the block.
        std::unique_lock writing = backup::writing();
        foreign = backup::write(stranger, root_ / "usb", "Other", "", 0, clock).path;
    }
    // Counted after the other device was made, so its own secret is already included and later
    // differences come from the restore alone.
    const std::size_t entries = secure_->size();
    const std::string restore = R"({"command":"restore_recovery","path":)" + quoted(root_ / "kit.json") +
                                R"(,"passphrase":")" + std::string(PASSPHRASE) + R"(","name":" laptop "})";
    const std::string with_backup = R"({"command":"restore_recovery","path":)" + quoted(root_ / "kit.json") +
                                    R"(,"passphrase":")" + std::string(PASSPHRASE) +
                                    R"(","name":"laptop","backup":)" + quoted(foreign) + "}";
    EXPECT_EQ(run(*d, with_backup), i18n::text("Ta kopia jest z innego dziennika.", "This backup is of another logbook."));
    // The passphrase differs by one trailing blank. It is not trimmed, unlike the device name
    // below, so the kit does not open.
    EXPECT_EQ(run(*d, R"({"command":"restore_recovery","path":)" + quoted(root_ / "kit.json") +
                          R"(,"passphrase":"correct horse battery staple ","name":"laptop"})"),
              "wrong passphrase, or this file has been altered since it was written");
    // After two refusals the folder is still empty and no secret was stored, which is what lets
    // the proper restore go ahead.
    EXPECT_TRUE(fs::is_empty(fresh));
    EXPECT_EQ(secure_->size(), entries);

    json::Value snapshot;
    EXPECT_EQ(run(*d, restore, &snapshot), "");
    // The restored device adds exactly one entry to the secure store.
    EXPECT_EQ(secure_->size(), entries + 1);
    EXPECT_EQ(snapshot.find("collection")->as_string(), header.find("collection")->as_string());
    store::Store restored = d->open();
    // The request gave the name with blanks on both sides.
    EXPECT_EQ(restored.identity().device.name, "laptop");
    EXPECT_TRUE(restored.identity().authority_secret.has_value());
    // The restored device holds the key: it can make a kit of its own at once.
    EXPECT_EQ(run(*d, export_text(root_ / "again.json")), "");
    // And a second restore into the same folder is refused, leaving it as it is.
    EXPECT_THAT(run(*d, restore), HasSubstr("existing SQLite"));
    // The refused second restore must not leave a stray secret either.
    EXPECT_EQ(secure_->size(), entries + 1);
}

TEST_F(RecoveryThroughTheFacade, ADeviceThatJoinedIsRefusedInTheCurrentLanguage) {
    // A logbook whose identity holds no authority secret, as one that joined.
    fs::create_directories(folder());
    // The `false` makes a logbook without the authority secret; the context planted next gives it
    // a collection, so the missing key is the one thing left to refuse.
    store::Store joined = store::Store::init_with_secure_store(folder(), "Joined", false, secure_);
    store::set_meta(joined.connection(), store::CONTEXT_KEY,
                    model::Context{base::Uuid::v4(), std::string(64, 'a')});
    auto d = counted(folder());
    EXPECT_EQ(run(*d, export_text(root_ / "kit.json")),
              "to urządzenie nie ma klucza administratora kolekcji; pakiet tworzy replika, która ten log założyła");
    // The facade stays the same while the language changes, so the message has to be chosen when
    // the command runs, not when the facade is made.
    i18n::set_english(true);
    const std::string english = run(*d, export_text(root_ / "kit.json"));
    i18n::set_english(false);
    EXPECT_EQ(english,
              "this device does not hold the collection's administrator key; the kit is made by the replica that "
              "created this log");
    EXPECT_FALSE(fs::exists(root_ / "kit.json"));
    // No time is stored, so the logbook does not claim to have a kit.
    EXPECT_EQ(store::get_json<std::int64_t>(joined.connection(), store::Table::meta, recovery::RECOVERY_KIT_AT),
              std::nullopt);
}

TEST(RecoveryRequests, ReadTheirMembersStrictly) {
    Request restore = request(R"({"command":"restore_recovery","path":"k","passphrase":" p ","name":"n"})");
    // Blanks belong to the secret and reach the handler untouched.
    EXPECT_EQ(restore.get<Secret>("passphrase").view(), " p ");
    EXPECT_FALSE(restore.has("backup"));
    // In the array form the members follow the tag in a fixed order: path, passphrase, name,
    // backup.
    EXPECT_EQ(request(R"(["restore_recovery","k","p","n","b"])").maybe<std::string>("backup"), "b");
    EXPECT_FALSE(request(R"(["restore_recovery","k","p","n",null])").has("backup"));
    // Unknown members are refused, not ignored, even when the required one is present.
    EXPECT_THAT(refusal(R"({"command":"inspect_recovery","path":"k","passphrase":"p"})"),
                HasSubstr("unknown field `passphrase`, expected `path`"));
    EXPECT_THAT(refusal(R"({"command":"export_recovery","path":"k"})"), HasSubstr("missing field `passphrase`"));
    EXPECT_THAT(refusal(R"({"command":"export_recovery","path":"k","passphrase":5})"),
                HasSubstr("invalid type: integer `5`, expected a string"));
}

}  // namespace
}  // namespace kelvorn::desktop::test
