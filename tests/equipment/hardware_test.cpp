// The station hardware settings as one unit: defaults of absent rows, the
// limits checked before anything is stored, and the four rows written together.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "equipment/equipment.hpp"
#include "i18n/i18n.hpp"
#include "json/json.hpp"
#include "sqlite/sqlite.hpp"
#include "store/store.hpp"
#include "store/tables.hpp"
#include "../operating/support.hpp"
#include "../store/support.hpp"

namespace kelvorn::equipment {
namespace {

using operating::testing::Case;
using operating::testing::check_cases;
using operating::testing::failure;

// The expected messages are English text, so the language is forced for the test and the earlier
// setting is put back afterwards. i18n keeps it outside the fixture, and without the restore it
// would leak into later tests of the same process.
class English : public ::testing::Test {
protected:
    void SetUp() override {
        was_english_ = i18n::english();
        i18n::set_english(true);
    }
    void TearDown() override { i18n::set_english(was_english_); }
    bool was_english_ = false;
};

// Adds an opened store to the same language handling. Tests go through Hardware::read and
// Hardware::write, and look at or damage the raw meta rows through the store's connection.
class HardwareStore : public store::testing_support::StoreTest {
protected:
    void SetUp() override {
        StoreTest::SetUp();
        was_english_ = i18n::english();
        i18n::set_english(true);
        // The optional lets the store be built here, after StoreTest::SetUp has run, and destroyed
        // at a chosen point in TearDown.
        store_.emplace(store::Store::init_with_secure_store(profile(), "station", true, secure_));
    }
    void TearDown() override {
        // The store goes first, so that it no longer holds the connection when the base class
        // tears down.
        store_.reset();
        i18n::set_english(was_english_);
        StoreTest::TearDown();
    }
    // Gives the raw text of a meta row. The marker "(absent)" is not valid JSON, so a missing row
    // cannot be confused with a stored one, not even with the text null that rotor_launch holds
    // when there is no launch.
    std::string row(std::string_view key) {
        return store::detail::row_text(store_->connection(), store::Table::meta, key).value_or("(absent)");
    }
    std::optional<store::Store> store_;
    bool was_english_ = false;
};

void execute(sqlite::Connection& conn, std::string_view sql) {
    store::testing_support::run_bound(conn, sql, {});
}

// HardwareForm below spells the same four values out as JSON text, so a change here has to be made
// there too.
hamlib::Launch usb_launch() { return hamlib::Launch{true, 1, "/dev/ttyUSB0", 9600}; }

// Settings that differ from the defaults in all four rows, so a row that is not written or not
// read back shows up in a comparison. They must also pass validate(), because write() refuses
// settings that do not; the "full" rule below checks that.
Hardware full_hardware() {
    Hardware h;
    h.rig.enabled = true;
    h.rig.host = "localhost";
    h.rig.port = 4600;
    h.rig.radios = {{"IC-7300", "127.0.0.1", 4532}, {"FT-817", "10.0.0.2", 4534}};
    h.rig.tune = true;
    // Of the two radios just one has a launch, so the lists differ in length.
    h.rig_launch = {{"IC-7300", usb_launch()}};
    h.rotor.enabled = true;
    h.rotor.connection = rotor::Connection::local;
    h.rotor.min_az = -180;
    h.rotor.max_az = 180;
    // Needed because of park_on_exit: validation refuses parking on exit without a position.
    h.rotor.park_azimuth = 90;
    h.rotor.park_on_exit = true;
    h.rotor.antennas = {"Yagi"};
    // A launch that is switched off is still a launch. It has to come back as an object with its
    // values, not as an empty optional.
    h.rotor_launch = hamlib::Launch{false, 603, "/dev/ttyS0", 0};
    return h;
}

TEST_F(HardwareStore, AbsentRowsReadAsOffWithLocalDefaults) {
    const Hardware h = Hardware::read(*store_);
    // This comparison alone would still pass if a default changed, since both sides would change
    // with it. The literal values below pin the defaults themselves.
    EXPECT_EQ(h, Hardware{});
    EXPECT_FALSE(h.rig.enabled);
    EXPECT_EQ(h.rig.host, "127.0.0.1");
    EXPECT_EQ(h.rig.port, 4532);
    EXPECT_FALSE(h.rotor.enabled);
    EXPECT_EQ(h.rotor.host, "127.0.0.1");
    EXPECT_EQ(h.rotor.port, 4533);
    EXPECT_TRUE(h.rig_launch.empty());
    EXPECT_FALSE(h.rotor_launch.has_value());
}

TEST_F(HardwareStore, WrittenRowsReadBackAndCommitTogether) {
    const Hardware h = full_hardware();
    {
        // The caller opens and commits the transaction; write() has to work inside it.
        sqlite::Transaction tx(store_->connection(), sqlite::Begin::immediate);
        h.write(*store_);
        tx.commit();
    }
    EXPECT_EQ(Hardware::read(*store_), h);

    // Defaults are stored in their short forms, and no launch as null.
    {
        sqlite::Transaction tx(store_->connection(), sqlite::Begin::immediate);
        // Written over the full settings, so the values from above have to be replaced. A write
        // that skipped default values would leave the old rows in place and fail the checks below.
        Hardware{}.write(*store_);
        tx.commit();
    }
    // The text is compared exactly, so key order counts, and so does what is left out: an empty
    // radio list and a tune flag that is off do not appear.
    EXPECT_EQ(row("rig"), R"({"enabled":false,"host":"127.0.0.1","port":4532})");
    EXPECT_EQ(row("rig_launch"), "[]");
    // The unset angles are written as null, while the connection kind and the empty antenna list
    // are left out.
    EXPECT_EQ(row("rotor"),
              R"({"enabled":false,"host":"127.0.0.1","port":4533,"min_az":null,"max_az":null,)"
              R"("park_azimuth":null,"park_on_exit":false})");
    // The row exists and holds null, which is different from "(absent)". Both read back as no
    // launch.
    EXPECT_EQ(row("rotor_launch"), "null");
    EXPECT_EQ(Hardware::read(*store_), Hardware{});
}

// Inside a caller's transaction write() must not commit for itself, or the rows would survive the
// rollback that the destructor of tx performs.
TEST_F(HardwareStore, CallersRollbackUndoesEveryRow) {
    {
        sqlite::Transaction tx(store_->connection(), sqlite::Begin::immediate);
        full_hardware().write(*store_);
    }  // dropped without commit
    for (std::string_view key : {"rig", "rig_launch", "rotor", "rotor_launch"}) EXPECT_EQ(row(key), "(absent)") << key;
}

TEST_F(HardwareStore, FailedRowWriteLeavesNoRowChanged) {
    // The last of the four rows cannot be stored: the first three must not stay
    // behind, even when the caller holds no transaction.
    execute(store_->connection(),
                        "CREATE TRIGGER refuse_launch BEFORE INSERT ON meta WHEN NEW.id = 'rotor_launch' "
                        "BEGIN SELECT RAISE(ABORT, 'launch refused'); END");
    EXPECT_EQ(failure([&] { full_hardware().write(*store_); }), "launch refused");
    for (std::string_view key : {"rig", "rig_launch", "rotor", "rotor_launch"}) EXPECT_EQ(row(key), "(absent)") << key;

    execute(store_->connection(), "DROP TRIGGER refuse_launch");
    // The same settings go through once the trigger is dropped, so the trigger was the cause of
    // the failure. It also shows that the failed call left the connection usable, with no
    // half-finished transaction in the way.
    full_hardware().write(*store_);
    EXPECT_EQ(Hardware::read(*store_), full_hardware());
}

TEST_F(HardwareStore, RefusedSettingsWriteNothing) {
    Hardware h = full_hardware();
    // The bad entry comes after a good one, so checking just the first launch would miss it.
    h.rig_launch.push_back({"tab\tname", usb_launch()});
    sqlite::Transaction tx(store_->connection(), sqlite::Begin::immediate);
    EXPECT_EQ(failure([&] { h.write(*store_); }), "invalid radio name");
    // The commit is deliberate. After a rollback the rows would be absent in any case; after a
    // commit they are absent only because write() refused before storing anything.
    tx.commit();
    for (std::string_view key : {"rig", "rig_launch", "rotor", "rotor_launch"}) EXPECT_EQ(row(key), "(absent)") << key;
}

TEST_F(HardwareStore, UnreadableRowFailsTheRead) {
    // set_meta stores the value without the checks of Hardware::write, which is how a row that
    // cannot be read gets into the table.
    store::set_meta(store_->connection(), "rotor_launch", json::parse(R"({"enabled":true,"model":1})"));
    // The stored text is 26 characters long, and the missing field is noticed at its closing
    // brace, hence column 26.
    EXPECT_EQ(failure([&] { Hardware::read(*store_); }), "missing field `device` at line 1 column 26");

    // Settings of another type under the key are not taken for a launch.
    store::set_meta(store_->connection(), "rotor_launch", std::string("rig"));
    // rfind with position 0 can match only at the start, so a result of 0 means the message begins
    // with this text. The rest of the message is left open.
    EXPECT_EQ(failure([&] { Hardware::read(*store_); }).rfind("invalid type: string \"rig\"", 0), 0u);

    // Puts the launch back to a readable value, so that the next failure can come only from the
    // rig row.
    store::set_meta(store_->connection(), "rotor_launch", nullptr);
    store::set_meta(store_->connection(), "rig", json::parse(R"({"enabled":true,"extra":1})"));
    EXPECT_EQ(failure([&] { Hardware::read(*store_); }).rfind("unknown field `extra`", 0), 0u);
}

// One case of the validation table. The change is applied to default settings, so a case contains
// just the departure it describes, and the name identifies it when it fails.
struct Rule {
    std::string name;
    std::function<void(Hardware&)> change;
    std::string message;  // empty: the settings pass
};

// The length is in bytes, as are the limits tested with it.
std::string text_of(std::size_t bytes, char c = 'a') { return std::string(bytes, c); }

TEST_F(English, ValidationRulesInOrder) {
    // Limits are tested from both sides: a host of 253 bytes passes and 254 fails, 128 radios pass
    // and 129 fail. Addresses are checked even while the rig is off. Control characters are
    // refused beyond ASCII too: U+0085 is the two bytes C2 85 in UTF-8. A blank radio name is
    // refused in the radio list, but a launch may have an empty one. The port " -x" is refused
    // although a space precedes the dash.
    const std::vector<Rule> rules = {
        {"defaults", [](Hardware&) {}, ""},
        {"full", [](Hardware& h) { h = full_hardware(); }, ""},
        {"blank rig host while off", [](Hardware& h) { h.rig.host = "   "; }, "invalid hardware address"},
        {"rig port 0 while off", [](Hardware& h) { h.rig.port = 0; }, "invalid hardware address"},
        {"rig host of 253 bytes", [](Hardware& h) { h.rig.host = text_of(253); }, ""},
        {"rig host of 254 bytes", [](Hardware& h) { h.rig.host = text_of(254); }, "invalid hardware address"},
        {"rig host with a tab", [](Hardware& h) { h.rig.host = "127.0.0.1\t"; }, "invalid hardware address"},
        {"rig host with U+0085", [](Hardware& h) { h.rig.host = "a\xc2\x85"; }, "invalid hardware address"},
        {"rig host with DEL", [](Hardware& h) { h.rig.host = "a\x7f"; }, "invalid hardware address"},
        // The rotator's own check comes first and has its own message.
        {"blank rotor host", [](Hardware& h) { h.rotor.host = " "; }, "Enter the rotctld address and port."},
        {"rotor check before the rig address",
         [](Hardware& h) {
             // Two rules are broken at once: port 0 makes the rig address invalid, and parking on
             // exit has no position. The message expected is the rotator's, which fixes the order
             // of the two checks.
             h.rig.port = 0;
             h.rotor.park_on_exit = true;
         },
         "Enter a parking position first."},
        {"128 radios",
         [](Hardware& h) { h.rig.radios.assign(128, rig::Radio{"r", "127.0.0.1", 4532}); }, ""},
        {"129 radios",
         [](Hardware& h) { h.rig.radios.assign(129, rig::Radio{"r", "127.0.0.1", 4532}); },
         "too many radio connections"},
        {"129 launches",
         [](Hardware& h) { h.rig_launch.assign(129, hamlib::RadioLaunch{"r", usb_launch()}); },
         "too many radio connections"},
        {"blank radio name", [](Hardware& h) { h.rig.radios = {{" ", "127.0.0.1", 1}}; }, "invalid radio connection"},
        {"radio name of 128 bytes", [](Hardware& h) { h.rig.radios = {{text_of(128), "h", 1}}; }, ""},
        {"radio name of 129 bytes", [](Hardware& h) { h.rig.radios = {{text_of(129), "h", 1}}; },
         "invalid radio connection"},
        {"blank radio host", [](Hardware& h) { h.rig.radios = {{"r", "", 1}}; }, "invalid radio connection"},
        {"radio host with a newline", [](Hardware& h) { h.rig.radios = {{"r", "h\n", 1}}; },
         "invalid radio connection"},
        {"radio port 0", [](Hardware& h) { h.rig.radios = {{"r", "h", 0}}; }, "invalid radio connection"},
        {"launch without a radio name", [](Hardware& h) { h.rig_launch = {{"", usb_launch()}}; }, ""},
        {"launch name with a tab", [](Hardware& h) { h.rig_launch = {{"IC\t7300", usb_launch()}}; },
         "invalid radio name"},
        {"launch name of 129 bytes", [](Hardware& h) { h.rig_launch = {{text_of(129), usb_launch()}}; },
         "invalid radio name"},
        {"launch without a model",
         [](Hardware& h) { h.rig_launch = {{"r", hamlib::Launch{true, 0, "/dev/ttyUSB0", 0}}}; },
         "Choose a model from Hamlib's list."},
        {"rotor launch with an odd speed",
         [](Hardware& h) { h.rotor_launch = hamlib::Launch{true, 1, "/dev/ttyUSB0", 1000}; }, "Unknown port speed."},
        {"rotor launch on an option", [](Hardware& h) { h.rotor_launch = hamlib::Launch{true, 1, " -x", 0}; },
         "Choose the port of the device."},
    };
    for (const Rule& r : rules) {
        // Fresh settings for each rule, so that no change carries over into the next case.
        Hardware h;
        r.change(h);
        // failure() gives the message of what was thrown. An empty expected message therefore
        // stands for settings that pass.
        EXPECT_EQ(failure([&] { h.validate(); }), r.message) << r.name;
    }
}

// In the JSON form rig, rig_launch and rotor must be present, though an empty object is enough for
// rig and rotor and means their defaults. rotor_launch may be missing or null, and both read as no
// launch. Unknown keys are refused.
TEST(HardwareForm, ReadsTheStoredShapes) {
    Hardware some;
    some.rig_launch = {{"", usb_launch()}};
    Hardware launched;
    launched.rotor_launch = usb_launch();
    const std::string rig = R"("rig":{})";
    const std::string rest = R"("rig_launch":[],"rotor":{})";
    check_cases<Hardware>({
        {"launch missing", "{" + rig + "," + rest + "}", "", Hardware{}},
        {"launch null", "{" + rig + "," + rest + R"(,"rotor_launch":null})", "", Hardware{}},
        {"launch given",
         "{" + rig + "," + rest + R"(,"rotor_launch":{"enabled":true,"model":1,"device":"/dev/ttyUSB0","speed":9600}})",
         "", launched},
        {"radio launch",
         R"({"rig":{},"rig_launch":[{"radio":"","launch":{"enabled":true,"model":1,"device":"/dev/ttyUSB0","speed":9600}}],"rotor":{}})",
         "", some},
        {"rotor missing", R"({"rig":{},"rig_launch":[]}‸)", "missing field `rotor`"},
        {"unknown key", R"({"rig":{},"rig_launch":[],"rotor":{},"wsjtx"‸:{}})",
         "unknown field `wsjtx`, expected one of `rig`, `rig_launch`, `rotor`, `rotor_launch`"},
    });
    const Hardware full = full_hardware();
    // Uses the full settings, because a field lost on the way out or in would go unnoticed if it
    // held its default.
    EXPECT_EQ(json::read_text<Hardware>(json::compact(full)), full);
}

TEST(SourceForm, KeysInOrderAndAntennasJoined) {
    operating::Preset preset;
    // A fixed id instead of a random one, since it appears in the expected text below.
    preset.id = base::Uuid::parse("5f0c2d4e-8a1b-4c3d-9e2f-0a1b2c3d4e5f");
    preset.name = "Portable";
    preset.operating.my_rig = "FT-817";
    preset.operating.tx_pwr = "5";
    preset.operating.my_antenna = "EFHW";
    Source plain = Source::of("book-1", "Home", preset, Hardware{});
    EXPECT_EQ(plain.my_antenna, "EFHW");
    // Pins the whole text, including key order. The rig and its power from the preset become one
    // equipment entry, with the antenna nested in it and an empty band list. The hardware part is
    // produced by json::compact, so the short forms of the defaults are not repeated here.
    EXPECT_EQ(json::compact(plain),
              R"({"logbook":"book-1","logbook_name":"Home","profile":"5f0c2d4e-8a1b-4c3d-9e2f-0a1b2c3d4e5f",)"
              R"("profile_name":"Portable","equipment":[{"name":"FT-817","power":"5","antennas":[{"name":"EFHW","bands":[]}]}],)"
              R"("tx_pwr":"5","my_antenna":"EFHW","hardware":)" +
                  json::compact(Hardware{}) + "}");

    preset.operating.antenna_choices = {"EFHW", "Vertical"};
    // The chosen antenna EFHW is also among the choices and must appear once: "EFHW, Vertical",
    // not "EFHW, EFHW, Vertical".
    EXPECT_EQ(Source::of("book-1", "Home", preset, Hardware{}).my_antenna, "EFHW, Vertical");
}

}  // namespace
}  // namespace kelvorn::equipment
