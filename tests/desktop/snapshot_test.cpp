// The snapshot: golden texts of a folder without a database, a joined logbook
// and one that has not joined; preset activation; the backup-warning rule.
#include <gtest/gtest.h>

#include <regex>

#include "backup/backup.hpp"
#include "base/file.hpp"
#include "desktop/snapshot.hpp"
#include "i18n/i18n.hpp"
#include "entry_support.hpp"
#include "rig/rig.hpp"
#include "rotor/rotor.hpp"
#include "store/lookup.hpp"
#include "../support/english.hpp"

namespace kelvorn::desktop::test {
namespace {

// Fixture for comparing whole snapshots as text. normalised() masks what differs between runs in
// the actual text and golden() fills the same fixed names into HEAD, so an added, missing or
// renamed key fails like a wrong value.
class SnapshotView : public EntryTest {
protected:
    // The text with this run's folder, keys and ids replaced by fixed names.
    std::string normalised(const json::Value& v) {
        std::string text = json::to_text(v);
        const std::string path = folder().string();
        // Searches from the start after each replacement. The loop ends because the fixed name
        // does not contain the path, and it needs a path that is not empty.
        for (std::size_t at; (at = text.find(path)) != std::string::npos;) text.replace(at, path.size(), "<folder>");
        text = std::regex_replace(text, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}"),
                                  "<uuid>");
        // The quotes belong to the pattern, so just a whole string of 64 hex digits counts as a
        // key. In the same way the next pattern, with 24 digits, cannot match inside a longer
        // value.
        text = std::regex_replace(text, std::regex("\"[0-9a-f]{64}\""), "\"<key>\"");
        text = std::regex_replace(text, std::regex("\"[0-9a-f]{24}\""), "\"<fingerprint>\"");
        return text;
    }
};

// Keys and shapes every snapshot shares, before the per-logbook part.
constexpr std::string_view HEAD =
    R"({"active_activity":null,"backup_warning":null,"can_invite":%CAN%,"collection":%COLLECTION%,)"
    R"("connection_diagnostic":null,"connection_diagnostic_detail":null,"counts":{"active":%ACTIVE%,"conflicts":0,"review":0,"trash":0},)"
    R"("data_path":"<folder>","default_relays":false,"device":%DEVICE%,"devices":[%DEVICES%],"discovery":null,"fingerprint":%FP%,)"
    R"("invite_address":null,"lan_address":null,"lan_port_taken":null,"listener":false,"logbook":"Osobisty","lookup":%LOOKUP%,)"
    R"("lookups":[%LOOKUPS%],"network_error":null,"network_notice":null,"operating":{%OPERATING%},)"
    R"("pairing":{"addresses":[],"asking":null,"attempts_remaining":5,"code":null,"failed":null,)"
    R"("open_seconds":null,"pending":null},"preset_places":{},"presets":[],"programs":[],"relay":null,)"
    R"("relay_locked":false,"relayed_address":null,)"
    R"("rig":{"daemon":{"message":null,"pid":null,"program":null,"state":"off"},"launches":[],)"
    R"("preferences":%RIGPREFS%,"status":{"address":null,"connected":false,"error":null,)"
    R"("frequency_hz":null,"polling":false,"read_at":null,"rig_mode":null}},)"
    R"("rotor":{"daemon":{"message":null,"pid":null,"program":null,"state":"off"},"launch":null,)"
    R"("preferences":%ROTORPREFS%,"status":{"address":null,"azimuth":null,"connected":false,"error":null,)"
    R"("max_az":null,"min_az":null,"model":null,"polling":false,"target":null}},"station_zones":%ZONES%,)"
    R"("sync_preferences":{"enabled":true,"internet":false,"lan":true,"retry_seconds":300,"start_on_launch":false,)"
    R"("version":1},"wsjtx":{"preferences":{"enabled":false,"multicast":"","port":2237},)"
    R"("status":{"client":null,"duplicates":0,"error":null,"heard_at":null,"last":null,"listening":false,)"
    R"("logged":0,"only_qso_logged":false,"replaced":0,"skipped":0,"skipped_call":null,"skipped_reason":null,"version":null}}})";

// Puts each part in place of its %NAME% mark in HEAD. The closing percent sign keeps DEVICE from
// matching inside %DEVICES%. A mark without a part stays in the text and makes the comparison
// fail; a part that contained its own mark would be replaced without end.
std::string golden(std::map<std::string, std::string> parts) {
    std::string text(HEAD);
    for (const auto& [k, v] : parts) {
        const std::string key = "%" + k + "%";
        for (std::size_t at; (at = text.find(key)) != std::string::npos;) text.replace(at, key.size(), v);
    }
    return text;
}

std::string default_prefs(std::string_view what) {
    return json::to_text(what == "rig" ? json::to_value(rig::Preferences{}) : json::to_value(rotor::Preferences{}));
}

// Lacks the opening brace, because HEAD writes the braces around %OPERATING% itself. The tests
// that use it also drop the last character: {"a":1} becomes "a":1} here and "a":1 there.
const std::string EMPTY_OPERATING = json::to_text(json::to_value(operating::Operating{})).substr(1);

TEST_F(SnapshotView, AFolderWithoutADatabaseGivesTheDefaults) {
    desk_ = facade();
    const json::Value v = desk_->snapshot();
    EXPECT_EQ(v.as_object().size(), 35u);
    std::string operating = EMPTY_OPERATING;
    operating.pop_back();
    EXPECT_EQ(normalised(v), golden({{"CAN", "false"},
                                     {"COLLECTION", "null"},
                                     {"ACTIVE", "0"},
                                     {"DEVICE", "null"},
                                     {"DEVICES", ""},
                                     {"FP", "null"},
                                     {"LOOKUP", "null"},
                                     {"LOOKUPS", ""},
                                     {"OPERATING", operating},
                                     {"RIGPREFS", default_prefs("rig")},
                                     {"ROTORPREFS", default_prefs("rotor")},
                                     {"ZONES", "null"}}));
}

TEST_F(SnapshotView, AJoinedLogbookWithOneGrant) {
    make_logbook();
    const store::LookupAccount account = open().set_lookup_account(store::LookupProvider::qrz, "sp1abc", "secret");
    ASSERT_TRUE(run(R"({"command": "log_entry", "id": "67e55044-10b1-426f-9247-bb680e5fe0c8",
        "entry": {"call": "DL2XYZ"}})").ok);
    const json::Value v = desk()->snapshot();
    EXPECT_EQ(v.as_object().size(), 35u);
    const std::string text = json::to_text(v);
    // Searched in the raw text, since normalised() could turn a secret made of hex digits into a
    // fixed name and hide it.
    EXPECT_EQ(text.find(account.secret.to_string()), std::string::npos);
    // Taken from the snapshot itself, so the golden comparison proves nothing about this part; the
    // comparison with the stored context at the end does. A missing key gives null, whose text is
    // cut to "ul", and the golden comparison fails instead of a null pointer being read.
    std::string operating = normalised(v.find("operating") ? *v.find("operating") : json::Value()).substr(1);
    operating.pop_back();
    const std::string device = R"({"id":"<uuid>","name":"Test device","signing_key":"<key>","transport_key":"<key>"})";
    EXPECT_EQ(normalised(v),
              golden({{"CAN", "true"},
                      {"COLLECTION", R"({"authority":"<key>","collection":"<uuid>"})"},
                      {"ACTIVE", "1"},
                      {"DEVICE", device},
                      {"DEVICES", std::string(R"({"address":null,"device":)") + device +
                                      R"(,"hidden":false,"internet_route":false,"revoked":false,"sync":null})"},
                      {"FP", R"("<fingerprint>")"},
                      {"LOOKUP", R"({"provider":"qrz","username":"sp1abc"})"},
                      {"LOOKUPS", R"({"provider":"qrz","username":"sp1abc"})"},
                      {"OPERATING", operating},
                      {"RIGPREFS", default_prefs("rig")},
                      {"ROTORPREFS", default_prefs("rotor")},
                      {"ZONES", R"({"cq":15,"itu":28})"}}));
    // The operating context is the stored one, serial and all.
    EXPECT_EQ(operating::Operating::from_content(*v.find("operating")), stored_operating());
}

TEST_F(SnapshotView, ALogbookThatHasNotJoined) {
    fs::create_directories(folder());
    (void)store::Store::init_with_secure_store(folder(), "Test device", false, secure_);
    const json::Value v = facade()->snapshot();
    EXPECT_EQ(v.as_object().size(), 35u);
    std::string operating = EMPTY_OPERATING;
    operating.pop_back();
    const std::string device = R"({"id":"<uuid>","name":"Test device","signing_key":"<key>","transport_key":"<key>"})";
    EXPECT_EQ(normalised(v), golden({{"CAN", "false"},
                                     {"COLLECTION", "null"},
                                     {"ACTIVE", "0"},
                                     {"DEVICE", device},
                                     {"DEVICES", ""},
                                     {"FP", "null"},
                                     {"LOOKUP", "null"},
                                     {"LOOKUPS", ""},
                                     {"OPERATING", operating},
                                     {"RIGPREFS", default_prefs("rig")},
                                     {"ROTORPREFS", default_prefs("rotor")},
                                     {"ZONES", "null"}}));
}

// The warning comes from the data folder's "backup.json", read by the snapshot
// itself; a damaged file warns about nothing.
TEST_F(SnapshotView, TheBackupWarningReadsTheBackupRecords) {
    i18n::set_english(true);
    backup::Settings settings;
    settings.folder = (folder() / "backups").string();
    // The failure exists just in the backup records: the test makes no logbook, yet the warning
    // names Club, the name held in the record.
    backup::Record failed;
    failed.name = "Club";
    failed.error = "disk full";
    settings.logbooks.emplace(base::Uuid::parse("67e55044-10b1-426f-9247-bb680e5fe0c8"), failed);
    fs::create_directories(folder());
    backup::save(folder(), settings);
    const json::Value with_failure = desk()->snapshot();
    ASSERT_NE(with_failure.find("backup_warning"), nullptr);
    EXPECT_EQ(*with_failure.find("backup_warning"), json::Value("The backup of the logbook Club failed."));

    // Starts an object but is not valid JSON, so the records cannot be read; the snapshot itself
    // must still succeed.
    base::write_file_atomic(folder() / "backup.json", std::string_view("{not json"));
    const json::Value damaged = desk()->snapshot();
    ASSERT_NE(damaged.find("backup_warning"), nullptr);
    EXPECT_EQ(*damaged.find("backup_warning"), json::Value());
    i18n::set_english(false);
}

TEST_F(SnapshotView, ADatabaseWithoutIdentityIsRefusedAtOpen) {
    const kelvorn::test::InEnglish in_english;
    make_logbook();
    // Removes the identity row and leaves the rest of the database intact, so the refusal comes
    // from the check of the metadata. The facade is made afterwards and reads the changed file.
    open().connection().execute("DELETE FROM meta WHERE id = 'identity'");
    try {
        (void)facade()->snapshot();
        // Reached if the snapshot succeeds. FAIL returns from the test and does not throw an
        // Error, so the catch below does not swallow it.
        FAIL();
    } catch (const Error& e) {
        EXPECT_EQ(e.message(), "invalid or incomplete profile");
        EXPECT_NE(e.full_message().find("missing metadata"), std::string::npos);
    }
}

TEST_F(SnapshotView, ALonePresetIsActivatedOnceAndTwoAreLeftAlone) {
    make_logbook();
    {
        store::Store s = open();
        (void)s.write_equipment_preset(std::nullopt, "Home", s.operating(), nullptr);
    }
    // Taking a snapshot can write: the first one makes the single preset the active one.
    const json::Value first = desk()->snapshot();
    ASSERT_TRUE(first.find("active_activity")->is_object());
    EXPECT_EQ(first.find("active_activity")->find("name")->as_string(), "Home");
    // Nothing left to write: it answers while another connection holds the write lock.
    store::Store writer = open();
    {
        // An immediate transaction takes the write lock at once, so a second snapshot that tried
        // to write again could not get through and equal the first.
        sqlite::Transaction held(writer.connection(), sqlite::Begin::immediate);
        const json::Value second = desk()->snapshot();
        EXPECT_EQ(second, first);
    }

    fs::remove_all(folder());
    desk_.reset();
    make_logbook();
    {
        store::Store s = open();
        (void)s.write_equipment_preset(std::nullopt, "Home", s.operating(), nullptr);
        (void)s.write_equipment_preset(std::nullopt, "Park", s.operating(), nullptr);
    }
    // With two presets there is no obvious choice, so none is activated, and both are still
    // listed.
    EXPECT_TRUE(desk()->snapshot().find("active_activity")->is_null());
    EXPECT_EQ(desk()->snapshot().find("presets")->as_array().size(), 2u);
}

TEST_F(SnapshotView, TwoPresetsPlacedOnOneDeviceBothAppear) {
    make_logbook();
    base::Uuid a, b;
    {
        store::Store s = open();
        a = s.write_equipment_preset(std::nullopt, "Home", s.operating(), nullptr);
        b = s.write_equipment_preset(std::nullopt, "Park", s.operating(), nullptr);
        s.place_preset(a, true);
        s.place_preset(b, true);
    }
    const json::Value v = desk()->snapshot();
    const json::Value& places = *v.find("preset_places");
    // The places are keyed by preset and hold the device, so two presets on one device give two
    // entries with the same value. Keyed the other way round, there would be room for just one.
    ASSERT_EQ(places.as_object().size(), 2u);
    const std::string device = v.find("device")->find("id")->as_string();
    EXPECT_EQ(places.find(a.to_string())->as_string(), device);
    EXPECT_EQ(places.find(b.to_string())->as_string(), device);
}

TEST(BackupWarning, FailuresFirstThenAWeekWithoutBackup) {
    const std::int64_t now = 1'800'000'000;
    const base::Uuid first = base::Uuid::parse("00000000-0000-4000-8000-000000000001");
    const base::Uuid second = base::Uuid::parse("00000000-0000-4000-8000-000000000002");
    struct Case {
        std::string_view name;
        std::optional<std::string> folder;
        std::map<base::Uuid, BackupStatus> logbooks;
        std::optional<std::string> warning;
    };
    const std::string week = "Dziennik {} nie ma kopii zapasowej od tygodnia.";
    // Replaces the two characters {} by the name. The mark must be present, as replacing at a
    // position that was not found throws.
    auto said = [](std::string text, std::string_view name) { return text.replace(text.find("{}"), 2, name); };
    // A week is 7 times 86,400 = 604,800 seconds and the limit counts: at that age the rule warns,
    // at 604,799 it does not. A failure on the second logbook beats the 900,000 seconds of the
    // first, though the map orders the first one earlier. A logbook marked missing has its error
    // ignored, but its 700,000 seconds are over the limit and still warn. Without a time or a
    // folder there is no warning.
    const Case cases[] = {
        {"exactly a week", "/b", {{first, {now - 604'800, "Home", {}, false}}}, said(week, "Home")},
        {"a second less", "/b", {{first, {now - 604'799, "Home", {}, false}}}, std::nullopt},
        {"a failure wins over a stale one", "/b",
         {{first, {now - 900'000, "Old", {}, false}}, {second, {now, "Home", "disk gone", false}}},
         "Kopia zapasowa dziennika Home się nie udała."},
        {"a missing logbook gives no failure but the week", "/b",
         {{first, {now - 700'000, "Gone", "disk gone", true}}}, said(week, "Gone")},
        {"no time never warns", "/b", {{first, {std::nullopt, "New", {}, false}}}, std::nullopt},
        {"no folder no warning", std::nullopt, {{first, {now, "Home", "disk gone", false}}}, std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(backup_warning(c.folder, c.logbooks, now), c.warning) << c.name;
}

}  // namespace
}  // namespace kelvorn::desktop::test
namespace kelvorn::desktop::test {
namespace {

// The counts read the state index, never every view row.
TEST_F(SnapshotView, CountsReadTheStateIndex) {
    make_logbook();
    // Asks SQLite how it would run the query instead of running it. Each row describes one step,
    // and column 3 holds its text.
    sqlite::Statement st = open().connection().prepare(
        "EXPLAIN QUERY PLAN SELECT state, COUNT(*) FROM views GROUP BY state");
    std::string plan;
    while (st.step()) plan += std::string(st.column_text(3)) + "\n";
    // A covering index holds all the columns the query needs, so the table rows are not read. The
    // plan is printed on failure.
    EXPECT_NE(plan.find("COVERING INDEX views_state"), std::string::npos) << plan;
}

}  // namespace
}  // namespace kelvorn::desktop::test
