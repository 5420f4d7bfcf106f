// The sixteen station commands through Desktop::execute, the facade's
// rotator and WSJT-X restarts, and the snapshot's station views.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "../support/concurrent_daemon.hpp"
#include "../support/scripted_daemon.hpp"
#include "entry_support.hpp"
#include "equipment/equipment.hpp"
#include "i18n/i18n.hpp"
#include "net/net.hpp"
#include "unicode/unicode.hpp"
#include "wsjtx/wsjtx.hpp"

namespace kelvorn::desktop::test {
namespace {

using namespace std::chrono_literals;

// Polls a condition that another thread makes true, every 5 ms for up to 20 s. The deadline is
// looked at only after ready() has said no, so the condition is tried at least once. False means
// time ran out, which callers turn into a failure with ASSERT_TRUE, since the checks after it
// build on the awaited state.
bool eventually(const std::function<bool()>& ready) {
    const auto until = std::chrono::steady_clock::now() + 20s;
    while (!ready()) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

// Binding to port 0 makes the system choose a free port, whose number is then read back. The tests
// need the number before the listener starts, because it goes both into the preferences and into
// the datagrams they send.
std::uint16_t free_udp_port() {
    net::Socket s = net::udp_socket();
    net::bind_udp(s, "127.0.0.1", 0);
    return net::bound_port(s);
}

void write_script(const fs::path& path, const std::string& body) {
    fs::create_directories(path.parent_path());
    // The stream is a temporary, so the file is flushed and closed at the end of this statement.
    // The script is therefore complete before it is made executable, and no writer still holds it
    // open when a command runs it.
    std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
    ::chmod(path.c_str(), 0755);
}

// A rotctld on 127.0.0.1 that reads 10° and names itself; serves the poller
// and the identity at once.
std::unique_ptr<test_support::ConcurrentDaemon> fake_rotator() {
    // Any line not listed, such as "P 45.0 0.0", is answered with "RPRT 0", Hamlib's code for
    // success. The position stays at 10° whatever is sent, so tests look at the lines received and
    // not at a movement.
    return std::make_unique<test_support::ConcurrentDaemon>([](const std::string& line) -> std::string {
        if (line == "p") return "10.0\n0.0\n";
        if (line == "+\\dump_caps") return "Model name: Dummy\nMfg name: Hamlib\nRPRT 0\n";
        if (line == "+\\dump_state") return "RPRT 0\n";
        return "RPRT 0\n";
    });
}

// Runs each command as JSON text through run() and then looks at three things: the outcome's
// message, the row left in the meta table, and the live status in desk()->station. Rows are read
// and planted through stores opened separately from the facade, so a test sees what was really
// written.
class StationCommands : public EntryTest {
protected:
    // The handlers are filled before the logbook is made and before any command runs. English is
    // switched on because the tests compare whole message texts.
    void SetUp() override {
        EntryTest::SetUp();
        fill_station(*handlers_);
        i18n::set_english(true);
        make_logbook();
    }
    // A test may end without a facade, hence the check. Deactivation comes before the base class
    // tears down, so the listener and the poller are not left at work during it. The language goes
    // back too, as it would otherwise carry over into the tests that follow.
    void TearDown() override {
        if (desk_) desk_->deactivate();
        desk_.reset();
        i18n::set_english(false);
        EntryTest::TearDown();
    }
    // Empty when the key has no row, which differs from a row holding the JSON text "null": a
    // refused command leaves the first, clearing a launch or the folder leaves the second.
    std::optional<std::string> row(std::string_view key) {
        store::Store s = open();
        return store::detail::row_text(s.connection(), store::Table::meta, key);
    }
    // Writes the text as it is, past the validation of the commands, so a test can plant a row
    // that no command would store, such as one with an unknown field.
    void set_row(std::string_view key, std::string_view text) {
        store::Store s = open();
        store::detail::set_meta_text(s.connection(), key, std::string(text));
    }
    // Returns how many change signals came while the command ran, as a difference, so earlier
    // signals do not matter. The counter is read right after run() returns, so a signal sent later
    // would be missed. It stays at zero unless count_changes() was called first.
    int changes_during(std::string_view text, Outcome* out = nullptr) {
        const int before = changes_->load();
        Outcome o = run(text);
        if (out) *out = o;
        return changes_->load() - before;
    }
    void count_changes() {
        // The handler holds its own share of the counter instead of a pointer to the fixture, so a
        // late call would still find the counter alive. The counter is atomic because a signal may
        // come from another thread.
        desk()->set_change_handler([n = changes_] { n->fetch_add(1); });
    }
    std::shared_ptr<std::atomic<int>> changes_ = std::make_shared<std::atomic<int>>(0);
};

TEST_F(StationCommands, EdgeCasesWithTheirMessagesAndRows) {
    struct Case {
        std::string request;
        std::string message;  // empty: succeeds
        std::string key;
        std::optional<std::string> stored;  // the row after
    };
    // The cases share one logbook and their order matters: those that expect no row must come
    // before the one that writes it, as port 1023 before 1024. A message of "*" takes any refusal,
    // and an empty key skips the row check. In the antennas case " A" and "A" become one entry and
    // the blank goes, but the last "A" stays because "B" stands between.
    const std::vector<Case> cases{
        {R"({"command": "wsjtx", "preferences": {"port": 1023}})", "the port must be from 1024 to 65535", "wsjtx",
         std::nullopt},
        {R"({"command": "wsjtx", "preferences": {"port": 1024}})", "", "wsjtx",
         R"({"enabled":false,"port":1024,"multicast":""})"},
        {R"({"command": "wsjtx", "preferences": {"port": 1024, "group": ""}})",
         "unknown field `group`, expected one of `enabled`, `port`, `multicast`", "", {}},
        {R"({"command": "rig", "preferences": {"host": "   "}})", "Enter the rigctld address and port.", "rig",
         std::nullopt},
        {R"({"command": "rig", "preferences": {"radios": [{"name": "A", "host": "h", "port": 0}]}})",
         "Enter the rigctld address and port.", "rig", std::nullopt},
        {R"({"command": "rig", "preferences": {"host": " 127.0.0.1 ", "radios": [{"name": " ", "host": "h", "port": 0},)"
         R"( {"name": " IC-7300 ", "host": " 10.0.0.2 ", "port": 4532}]}})",
         "", "rig", R"({"enabled":false,"host":"127.0.0.1","port":4532,"radios":[{"name":"IC-7300","host":"10.0.0.2","port":4532}]})"},
        {R"({"command": "rotor_options"})", "no rotor options supplied", "rotor", std::nullopt},
        {R"({"command": "rotor_options", "enabled": null})", "no rotor options supplied", "rotor", std::nullopt},
        {R"({"command": "rotor_options", "antennas": [" A", "A", "", "B", "A"]})", "", "rotor",
         R"({"enabled":false,"host":"127.0.0.1","port":4533,"min_az":null,"max_az":null,"park_azimuth":null,)"
         R"("park_on_exit":false,"antennas":["A","B","A"]})"},
        {R"({"command": "rotor_options", "parking": {"on_exit": true}})", "Enter a parking position first.", "", {}},
        {R"({"command": "configure_rotor", "configuration": {"connection": "local", "host": "localhost", "port": 4533}})",
         "Choose the controller model and port.", "rotor_launch", std::nullopt},
        {R"({"command": "rotor", "preferences": {"min_az": 10}})",
         "Enter both azimuth limits from minimum to maximum, or leave both blank.", "", {}},
        {R"({"command": "rotor_turn", "bearing": 90})", "The rotator is switched off in Settings.", "", {}},
        {R"({"command": "rotor_park"})", "The rotator is switched off in Settings.", "", {}},
        {R"({"command": "rig_tune", "frequency_hz": 14074000})", "Tuning the radio is off in the radio settings.", "",
         {}},
        {R"({"command": "rig_identify", "host": " ", "port": 4532})", "Enter the rigctld address and port.", "", {}},
        {R"({"command": "rotor_identify", "host": "h", "port": 0})", "Enter the rotctld address and port.", "", {}},
        {R"({"command": "hamlib_launch", "tool": "rotor", "launch": null})", "", "rotor_launch", "null"},
        {R"({"command": "hamlib_launch", "tool": "rig", "radio": null})", "*", "", {}},
        {R"({"command": "hamlib_folder", "program": "/nonexistent/kelvorn/rigctld"})",
         "There is no rigctld or rotctld in this folder.", "hamlib_folder", std::nullopt},
        {R"({"command": "hamlib_folder", "program": null})", "", "hamlib_folder", "null"},
    };
    for (const Case& c : cases) {
        const Outcome o = run(c.request);
        if (c.message == "*") {
            EXPECT_FALSE(o.ok) << c.request;
        } else {
            // Compares the success cases too, where the expected message is empty, so an
            // unexpected refusal shows its text here.
            EXPECT_EQ(o.message, c.message) << c.request;
        }
        if (!c.key.empty()) {
            EXPECT_EQ(row(c.key), c.stored) << c.request;
        }
    }
    // The same refusal in the page's other language.
    i18n::set_english(false);
    EXPECT_EQ(run(R"({"command": "rotor_options"})").message, "nie podano żadnego ustawienia rotora");
}

TEST_F(StationCommands, LaunchesOfRadiosAndTheRotator) {
    auto launch = [](const std::string& radio) {
        return R"({"radio": ")" + radio + R"(", "launch": {"enabled": true, "model": 1, "device": "/dev/null", "speed": 0}})";
    };
    // The first two names are the same radio once spaces and letter case are ignored. Removing "
    // IC-7300" must therefore take both out and leave only IC-705.
    set_row("rig_launch", "[" + launch("IC-7300") + "," + launch(" ic-7300 ") + "," + launch("IC-705") + "]");
    const Outcome removed = run(R"({"command": "hamlib_launch", "tool": "rig", "radio": " IC-7300", "launch": null})");
    EXPECT_TRUE(removed.ok) << removed.message;
    const std::string kept = R"({"radio":"IC-705","launch":{"enabled":true,"model":1,"device":"/dev/null","speed":0}})";
    EXPECT_EQ(row("rig_launch"), "[" + kept + "]");
    // A radio not yet in the list is added at its end. Its name and device are stored trimmed, and
    // the speed left out of the request is stored as 0.
    const Outcome added = run(
        R"({"command": "hamlib_launch", "tool": "rig", "radio": " FT-991 ", "launch": {"enabled": false, "model": 1, "device": " /dev/null "}})");
    EXPECT_TRUE(added.ok) << added.message;
    EXPECT_EQ(row("rig_launch"), "[" + kept + "," +
                                     R"({"radio":"FT-991","launch":{"enabled":false,"model":1,"device":"/dev/null","speed":0}}])");
    // No radio is needed for either tool.
    EXPECT_TRUE(run(R"({"command": "hamlib_launch", "tool": "rotor", "launch": {"enabled": false, "model": 1, "device": "/dev/null"}})").ok);
    EXPECT_EQ(row("rotor_launch"), R"({"enabled":false,"model":1,"device":"/dev/null","speed":0})");
    // Here the radio field is absent, which is accepted. The same request with the radio given as
    // null is refused in the table of edge cases.
    EXPECT_TRUE(run(R"({"command": "hamlib_launch", "tool": "rig"})").ok);
}

TEST_F(StationCommands, ConfigureRotorKeepsWhatItDoesNotSet) {
    // Local: limits from the configuration, the launch stored enabled and trimmed.
    const Outcome local = run(
        R"({"command": "configure_rotor", "configuration": {"connection": "local", "host": " localhost ", "port": 4533,)"
        R"( "min_az": -180, "max_az": 180, "launch": {"enabled": false, "model": 1, "device": " /dev/null "}}})");
    EXPECT_TRUE(local.ok) << local.message;
    EXPECT_EQ(row("rotor_launch"), R"({"enabled":true,"model":1,"device":"/dev/null","speed":0})");
    // External: the stored limits and launch stay.
    const Outcome external = run(
        R"({"command": "configure_rotor", "configuration": {"connection": "external", "host": "10.0.0.9", "port": 4600}})");
    EXPECT_TRUE(external.ok) << external.message;
    // Configuring does not switch the rotator on, so enabled is still false. The limits of -180
    // and 180 come from the local configuration before it, as this request names none.
    EXPECT_EQ(row("rotor"), R"({"enabled":false,"connection":"external","host":"10.0.0.9","port":4600,"min_az":-180,)"
                            R"("max_az":180,"park_azimuth":null,"park_on_exit":false})");
    // An external controller is not started from here, yet the launch is kept, so a return to a
    // local one finds its model and device again.
    EXPECT_EQ(row("rotor_launch"), R"({"enabled":true,"model":1,"device":"/dev/null","speed":0})");
}

TEST_F(StationCommands, TheRotorCommandRestartsOnlyForWhatThePollerUses) {
    auto rotator = fake_rotator();
    // Doubled braces are how fmt writes a literal brace, so only the single pair is replaced by
    // the port.
    const std::string enabled = fmt::format(
        R"({{"command": "rotor", "preferences": {{"enabled": true, "connection": "external", "port": {}, "min_az": 5}}}})",
        rotator->port());
    // One limit alone is refused by the validation.
    EXPECT_EQ(run(enabled).message, "Enter both azimuth limits from minimum to maximum, or leave both blank.");
    const std::string on = fmt::format(
        R"({{"command": "rotor", "preferences": {{"enabled": true, "connection": "external", "port": {}}}}})",
        rotator->port());
    ASSERT_TRUE(run(on).ok);
    // The command returns before the poller has necessarily connected, as the poller works on its
    // own thread. The connection count below is a usable baseline only after this wait.
    ASSERT_TRUE(eventually([&] { return desk()->station.rotor_status.copy().connected; }));
    const int connections = rotator->connections();
    const std::string parked = fmt::format(
        R"({{"command": "rotor", "preferences": {{"enabled": true, "connection": "external", "port": {}, "park_azimuth": 90}}}})",
        rotator->port());
    ASSERT_TRUE(run(parked).ok);
    // That nothing reconnects cannot be waited for as a condition, so a restarted poller is given
    // 200 ms to show itself as a further connection.
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(rotator->connections(), connections);  // the same poller goes on
    EXPECT_TRUE(desk()->station.rotor_status.copy().connected);
    // Turning uses the poller's status; stopping clears it.
    ASSERT_TRUE(run(R"({"command": "rotor_turn", "bearing": 45})").ok);
    // Read without waiting: the turn has to be sent by the time the command returns. A bearing of
    // 45 goes out as "P 45.0 0.0", azimuth first and then elevation.
    const auto received = rotator->received();
    EXPECT_NE(std::find(received.begin(), received.end(), "P 45.0 0.0"), received.end());
    ASSERT_TRUE(run(R"({"command": "rotor_stop"})").ok);
    EXPECT_FALSE(desk()->station.rotor_status.copy().target);
    // Switched off: the poller stops and the commands refuse.
    ASSERT_TRUE(run(R"({"command": "rotor_options", "enabled": false})").ok);
    // Also checked without waiting, so switching off must have stopped the poller and reset its
    // status before the command returned. Otherwise a last reading could fill the status again.
    EXPECT_FALSE(desk()->station.rotor_poller.filled());
    EXPECT_EQ(desk()->station.rotor_status.copy(), rotor::Status{});
    EXPECT_EQ(run(R"({"command": "rotor_stop"})").message, "The rotator is switched off in Settings.");
}

TEST_F(StationCommands, ReadOnlyCommandsNeverSignalAndTheOthersAlways) {
    count_changes();
    // Blank hosts and model 0 keep these requests from reaching a radio or starting a program.
    // Only the signal count is checked, because whether the first two succeed depends on the
    // machine.
    for (const char* text : {R"({"command": "serial_ports"})", R"({"command": "hamlib_models", "tool": "rig"})",
                             R"({"command": "rig_identify", "host": "", "port": 1})",
                             R"({"command": "rotor_identify", "host": "", "port": 1})",
                             R"({"command": "rig_test", "launch": {"enabled": true, "model": 0, "device": ""}})"})
        EXPECT_EQ(changes_during(text), 0) << text;
    // These requests are all refused, which shows that the signal does not depend on success. A
    // page that listens for changes hears of a failed command too.
    for (const char* text :
         {R"({"command": "wsjtx", "preferences": {"port": 1}})", R"({"command": "rig", "preferences": {"port": 0}})",
          R"({"command": "hamlib_launch", "tool": "rig", "launch": {"enabled": true, "model": 0, "device": ""}})",
          R"({"command": "hamlib_folder", "program": "/nonexistent/x/y"})",
          R"({"command": "rotor", "preferences": {"port": 0}})",
          R"({"command": "configure_rotor", "configuration": {"connection": "local", "host": "h", "port": 1}})",
          R"({"command": "rotor_options"})", R"({"command": "rig_tune"})", R"({"command": "rotor_turn", "bearing": 1})",
          R"({"command": "rotor_stop"})", R"({"command": "rotor_park"})"}) {
        Outcome o;
        // Exactly one, so a command that signalled both on failure and on completion would be
        // caught.
        EXPECT_EQ(changes_during(text, &o), 1) << text;
        EXPECT_FALSE(o.ok) << text;
    }
}

TEST_F(StationCommands, ModelListingsAreKeptPerProgramUntilTheFolderChanges) {
    const fs::path bin = root_ / "hamlib-bin";
    const fs::path count = root_ / "listings";
    write_script(bin / "rotctld", "case \"$1\" in\n"
                                  "--version) echo 'rotctld Hamlib 4.5.4';;\n"
                                  "--list) echo x >> '" + count.string() + "'; echo ' Rot #  Mfg     Model   Version'; "
                                  "echo '     1  Hamlib  Dummy   20220109.0';;\n"
                                  "esac");
    // Before the first listing the file does not exist. The stream then fails to open, getline
    // stops at once and the count is 0.
    auto listings = [&] {
        std::ifstream in(count);
        int n = 0;
        for (std::string line; std::getline(in, line);) ++n;
        return n;
    };
    // The request names the program itself, and the folder that holds it is what gets stored.
    const Outcome folder =
        run(fmt::format(R"({{"command": "hamlib_folder", "program": "{}"}})", (bin / "rotctld").string()));
    ASSERT_TRUE(folder.ok) << folder.message;
    EXPECT_EQ(row("hamlib_folder"), "\"" + bin.string() + "\"");
    const Outcome first = run(R"({"command": "hamlib_models", "tool": "rotor"})");
    ASSERT_TRUE(first.ok) << first.message;
    // The heading line of the listing is no model, and the row below it splits into id 1, maker
    // and name. The version loses its leading "rotctld ".
    EXPECT_EQ(json::to_text(first.answer),
              fmt::format(R"({{"folder":"{}","hint":null,"models":[{{"id":1,"maker":"Hamlib","name":"Dummy"}}],)"
                          R"("program":"{}","version":"Hamlib 4.5.4"}})",
                          bin.string(), (bin / "rotctld").string()));
    EXPECT_TRUE(run(R"({"command": "hamlib_models", "tool": "rotor"})").ok);
    EXPECT_EQ(listings(), 1);
    // This names the folder already stored, by its own path instead of the program's. Setting it
    // still drops the kept listing, so the next request runs the program a second time.
    ASSERT_TRUE(run(fmt::format(R"({{"command": "hamlib_folder", "program": "{}"}})", bin.string())).ok);
    EXPECT_TRUE(run(R"({"command": "hamlib_models", "tool": "rotor"})").ok);
    EXPECT_EQ(listings(), 2);
}

TEST_F(StationCommands, AFolderHoldsAProgramOnlyByWholeComponents) {
    // The program is found through PATH in ".../hamlib-bin"; ".../hamlib-b"
    // is a leading part of its text but not of its path.
    write_script(root_ / "hamlib-bin" / "rigctld", "exit 0");
    // The folder has to exist, so that the refusal below comes from comparing paths and not from a
    // missing folder.
    fs::create_directories(root_ / "hamlib-b");
    const char* old = ::getenv("PATH");
    // Copied into a string because the pointer from getenv may no longer be valid once setenv
    // changes the variable. PATH is narrowed to the one folder so that a Hamlib installed on the
    // machine is not found instead.
    const std::string saved = old ? old : "";
    ::setenv("PATH", (root_ / "hamlib-bin").c_str(), 1);
    const Outcome prefix =
        run(fmt::format(R"({{"command": "hamlib_folder", "program": "{}"}})", (root_ / "hamlib-b").string()));
    // The spaces around the path are trimmed before it is looked up, and the stored row has none.
    const Outcome whole =
        run(fmt::format(R"({{"command": "hamlib_folder", "program": " {} "}})", (root_ / "hamlib-bin").string()));
    ::setenv("PATH", saved.c_str(), 1);
    EXPECT_EQ(prefix.message, "There is no rigctld or rotctld in this folder.");
    EXPECT_TRUE(whole.ok) << whole.message;
    EXPECT_EQ(row("hamlib_folder"), "\"" + (root_ / "hamlib-bin").string() + "\"");
}

TEST_F(StationCommands, TuningSendsOnlyAMappedMode) {
    test_support::ScriptedDaemon radio([](const std::string&) { return test_support::Answer{{"RPRT 0\n"}}; });
    // Planted as a row because tuning is off by default and is refused until the radio settings
    // allow it.
    set_row("rig", fmt::format(R"({{"enabled":true,"host":"127.0.0.1","port":{},"tune":true}})", radio.port()));
    // The JSON escape becomes a real line break, and rigctld reads one command per line, so
    // passing this mode on would set the frequency to 0 afterwards. A mode without a mapping is
    // left out, while the tuning itself still succeeds.
    const Outcome o = run(R"({"command": "rig_tune", "frequency_hz": 7074000, "mode": "FT8\nF 0"})");
    EXPECT_TRUE(o.ok) << o.message;
    EXPECT_EQ(radio.received(), std::vector<std::string>{"F 7074000"});
    const Outcome digital = run(R"({"command": "rig_tune", "frequency_hz": 7074000, "mode": "FT8"})");
    EXPECT_TRUE(digital.ok) << digital.message;
    // FT8 is mapped to Hamlib's PKTUSB, sent after the frequency. The 0 is the passband, which
    // leaves the width to the radio's default.
    EXPECT_EQ(radio.received().back(), "M PKTUSB 0");
}

TEST_F(StationCommands, WsjtxListensAndTheSnapshotShowsIt) {
    const std::uint16_t port = free_udp_port();
    ASSERT_TRUE(run(fmt::format(R"({{"command": "wsjtx", "preferences": {{"enabled": true, "port": {}}}}})", port)).ok);
    // Needs no wait, since the port is bound before the command returns. A datagram sent from here
    // on has a socket to arrive at.
    EXPECT_TRUE(desk()->station.wsjtx_status.copy().listening);
    json::Value wsjtx = *desk()->snapshot().find("wsjtx");
    // The keys come in alphabetical order here, whereas the stored row keeps enabled, port,
    // multicast. The two texts therefore cannot be compared with each other.
    EXPECT_EQ(json::to_text(wsjtx),
              fmt::format(R"({{"preferences":{{"enabled":true,"multicast":"","port":{}}},"status":{{"client":null,)"
                          R"("duplicates":0,"error":null,"heard_at":null,"last":null,"listening":true,"logged":0,)"
                          R"("only_qso_logged":false,"replaced":0,"skipped":0,"skipped_call":null,"skipped_reason":null,"version":null}}}})",
                          port));
    const auto send = [&](std::string_view call, std::string_view date = "20240501", std::string_view name = "") {
        net::Socket out = net::udp_socket();
        // The field is left out when no name is given. Its length is counted in characters by the
        // unicode helper, while the calls used here are plain ASCII, where size() gives the same
        // number.
        const std::string named = name.empty() ? std::string() : fmt::format("<name:{}>{} ", unicode::count_characters(name), name);
        const std::string adif = fmt::format("<call:{}>{} {}<mode:3>FT8 <band:3>20m <qso_date:8>{} "
                                             "<time_on:6>120000 <eor>",
                                             call.size(), call, named, date);
        // The length 22 must be given: four groups of four bytes and the six letters of the name.
        // Without it the string would end at the first zero byte, after only four.
        std::string bytes("\xAD\xBC\xCB\xDA\0\0\0\x02\0\0\0\x0C\0\0\0\x06WSJT-X", 22);
        // Puts the text's length in front of it as four bytes, highest first, so 120 becomes 00 00
        // 00 78. The mask keeps one byte of each shifted value.
        for (int shift = 24; shift >= 0; shift -= 8) bytes += static_cast<char>((adif.size() >> shift) & 0xFF);
        bytes += adif;
        net::send_datagram(out, bytes, "127.0.0.1", port);
    };
    // A logged contact goes into the log through a store of the listener's own.
    send("DL1A");
    // The count is raised on the listener's side, so it has to be awaited. The checks after it
    // read once and rely on the contact being in the log when the count is visible.
    ASSERT_TRUE(eventually([&] { return desk()->station.wsjtx_status.copy().logged == 1; }));
    EXPECT_EQ(desk()->station.wsjtx_status.copy().last, "DL1A · 20m · FT8");
    EXPECT_EQ(views(), 1);
    // The store is kept, the key is not: a locked keyring fails that contact,
    // and once unlocked the next one is logged (through a store opened again).
    secure_->set_locked(true);
    send("DL2B");
    ASSERT_TRUE(eventually([&] { return desk()->station.wsjtx_status.copy().error.has_value(); }));
    secure_->set_locked(false);
    // The contact that failed is reported as an error and not counted as logged.
    EXPECT_EQ(desk()->station.wsjtx_status.copy().logged, 1u);
    EXPECT_EQ(views(), 1);
    send("DL3C");
    ASSERT_TRUE(eventually([&] { return desk()->station.wsjtx_status.copy().logged == 2; }));
    EXPECT_EQ(desk()->station.wsjtx_status.copy().last, "DL3C · 20m · FT8");
    // A later success clears the error. DL2B is not tried again, so the log ends at two contacts
    // after three datagrams.
    EXPECT_FALSE(desk()->station.wsjtx_status.copy().error.has_value());
    EXPECT_EQ(views(), 2);
    // A record the reader cannot use is counted, with its reason, never dropped unseen.
    send("DL4D", "20241345");
    // Month 13 and day 45 make the date unusable. The record raises skipped and names its call,
    // while logged and the log itself stay as they were.
    ASSERT_TRUE(eventually([&] { return desk()->station.wsjtx_status.copy().skipped == 1; }));
    const std::optional<std::string> reason = desk()->station.wsjtx_status.copy().skipped_reason;
    ASSERT_TRUE(reason);
    EXPECT_EQ(desk()->station.wsjtx_status.copy().skipped_call, "DL4D");
    EXPECT_EQ(desk()->station.wsjtx_status.copy().logged, 2u);
    EXPECT_EQ(views(), 2);
    // A name with a byte of a code page: the contact is kept with U+FFFD in its place, and counted.
    send("DL5E", "20240501", "J\xF6rg");
    // The byte F6 cannot begin a character in UTF-8. Such a contact counts both as logged and as
    // replaced, but not as skipped, which stays at 1 from the record before.
    ASSERT_TRUE(eventually([&] { return desk()->station.wsjtx_status.copy().logged == 3; }));
    EXPECT_EQ(desk()->station.wsjtx_status.copy().replaced, 1u);
    EXPECT_EQ(desk()->station.wsjtx_status.copy().skipped, 1u);
    EXPECT_EQ(views(), 3);

    // Deactivation resets the status, so the page's start-up restart runs again.
    desk()->deactivate();
    EXPECT_EQ(desk()->station.wsjtx_status.copy(), wsjtx::Status{});
    // Uses the same port again, which works only because deactivation has released it.
    ASSERT_TRUE(run(fmt::format(R"({{"command": "wsjtx", "preferences": {{"enabled": true, "port": {}}}}})", port)).ok);
    EXPECT_TRUE(desk()->station.wsjtx_status.copy().listening);

    // Disabled: stopped and all empty.
    ASSERT_TRUE(run(R"({"command": "wsjtx", "preferences": {"enabled": false}})").ok);
    EXPECT_EQ(desk()->station.wsjtx_status.copy(), wsjtx::Status{});
}

TEST_F(StationCommands, AHeldPortFailsTheStartAndKeepsTheRow) {
    net::Socket other = net::udp_socket();
    // This socket stays open to the end of the test, so the port is still taken when the listener
    // tries to bind it.
    net::bind_udp(other, "127.0.0.1", 0);
    const std::uint16_t port = net::bound_port(other);
    const std::string text = fmt::format(R"({{"command": "wsjtx", "preferences": {{"enabled": true, "port": {}}}}})", port);
    const Outcome o = run(text);
    EXPECT_EQ(o.message, fmt::format("cannot listen on UDP port {}; another program holds it", port));
    // The preferences are stored although the start failed, so the user's choice is kept and can
    // be tried again once the port is free.
    EXPECT_EQ(row("wsjtx"), fmt::format(R"({{"enabled":true,"port":{},"multicast":""}})", port));
    const wsjtx::Status s = desk()->station.wsjtx_status.copy();
    EXPECT_FALSE(s.listening);
    ASSERT_TRUE(s.error);
    // Searching backwards from position 0 is a test for a prefix. The status holds the command's
    // message, then a colon and further detail that the message itself does not carry.
    EXPECT_EQ(s.error->rfind(o.message + ": ", 0), 0u) << *s.error;
}

TEST_F(StationCommands, AnUnreadableWsjtxRowFailsTheSnapshot) {
    // Planted directly, because the command refuses unknown fields. The snapshot does not fall
    // back to default preferences but fails as a whole.
    set_row("wsjtx", R"({"enabled": true, "extra": 1})");
    EXPECT_THROW((void)desk()->snapshot(), Error);
}

TEST_F(StationCommands, ParkingOnExitNeedsARunningPollerAndASetting) {
    auto rotator = fake_rotator();
    // Writing the row by hand stores both the parking position and the wish to park without
    // starting a poller, which the rotor command would do.
    set_row("rotor", fmt::format(R"({{"enabled":true,"connection":"external","port":{},"park_azimuth":180,)"
                                 R"("park_on_exit":true}})",
                                 rotator->port()));
    // Without a running poller nothing is parked.
    desk()->prepare_shutdown();
    auto sent = rotator->received();
    EXPECT_EQ(std::find(sent.begin(), sent.end(), "P 180.0 0.0"), sent.end());
    // The first facade has already prepared its shutdown, so the second half runs on a new one
    // over the same logbook.
    desk_.reset();
    // Starts the poller from the stored preferences. The row was planted above, so the optional
    // holds a value, and the temporary store lives until the whole call is done.
    desk()->rotor_poll(*store::get_json<rotor::Preferences>(open().connection(), store::Table::meta, "rotor"));
    ASSERT_TRUE(eventually([&] { return desk()->station.rotor_status.copy().connected; }));
    desk()->prepare_shutdown();
    sent = rotator->received();
    // The parking command must have been sent when prepare_shutdown returns, because the program
    // may end right after it.
    EXPECT_NE(std::find(sent.begin(), sent.end(), "P 180.0 0.0"), sent.end());
}

}  // namespace
}  // namespace kelvorn::desktop::test

namespace kelvorn::desktop::test {
namespace {

// Logged contacts arriving while the listener is restarted and the snapshot
// read (run under ThreadSanitizer).
TEST_F(StationCommands, ImportsDuringListenerRestarts) {
    const std::uint16_t port = free_udp_port();
    const std::string on = fmt::format(R"({{"command": "wsjtx", "preferences": {{"enabled": true, "port": {}}}}})", port);
    ASSERT_TRUE(run(on).ok);
    // Shared by both threads and the test body, hence atomic. It is declared before the threads
    // and they are joined before it goes out of scope.
    std::atomic<bool> done{false};
    std::thread sender([&] {
        net::Socket out = net::udp_socket();
        for (int i = 0; !done; ++i) {
            // The remainder by 10 keeps the call at four characters, as its length field says. The
            // time moves on one second per contact, so number 75 is logged at 12:01:15 and repeats
            // of a call differ in time.
            const std::string adif = fmt::format(
                "<call:4>DL{}A <mode:3>FT8 <band:3>20m <qso_date:8>20240501 <time_on:6>12{:02}{:02} <eor>", i % 10,
                i / 60 % 60, i % 60);
            std::string bytes("\xAD\xBC\xCB\xDA\0\0\0\x02\0\0\0\x0C\0\0\0\x06WSJT-X", 22);
            for (int shift = 24; shift >= 0; shift -= 8) bytes += static_cast<char>((adif.size() >> shift) & 0xFF);
            bytes += adif;
            net::send_datagram(out, bytes, "127.0.0.1", port);
            std::this_thread::sleep_for(2ms);
        }
    });
    std::thread reader([&] {
        while (!done) {
            // A snapshot may fail while the listener and the log are busy. An exception leaving
            // the thread would end the whole program, so the error is dropped and the reading goes
            // on.
            try {
                (void)desk()->snapshot();
            } catch (const Error&) {
            }
            std::this_thread::sleep_for(5ms);
        }
    });
    // Each round applies the same preferences while datagrams keep coming, and must succeed on the
    // port that the round before was using.
    for (int i = 0; i < 5; ++i) {
        const Outcome o = run(on);
        // EXPECT and not ASSERT: returning from here with both threads still running would destroy
        // joinable threads, which terminates the program.
        EXPECT_TRUE(o.ok) << o.message;
        std::this_thread::sleep_for(100ms);
    }
    // Has to come before the joins, as both loops run until they see it.
    done = true;
    sender.join();
    reader.join();
    // The listener is stopped before the log is looked at. Datagrams that arrive during a restart
    // may be lost, so only some contacts are expected and not an exact number.
    ASSERT_TRUE(run(R"({"command": "wsjtx", "preferences": {"enabled": false}})").ok);
    EXPECT_GT(views(), 0);
}

}  // namespace
}  // namespace kelvorn::desktop::test
