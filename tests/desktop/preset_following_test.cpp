// The preset commands through the station's real hooks: which pollers and
// daemons each one restarts, seen from daemons on loopback counting their
// connections.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "../support/concurrent_daemon.hpp"
#include "../support/ports.hpp"
#include "desktop/station/radio.hpp"
#include "entry_support.hpp"
#include "equipment/equipment.hpp"
#include "i18n/i18n.hpp"

namespace kelvorn::desktop::test {
namespace {

using namespace std::chrono_literals;

// Polls the condition every 5 ms for up to 20 s. The deadline is looked at just after a failed
// check, so the condition runs at least once, and one that comes true during the last sleep still
// counts.
bool eventually(const std::function<bool()>& ready) {
    const auto until = std::chrono::steady_clock::now() + 20s;
    while (!ready()) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

// A rigctld that reads 14.074 MHz USB and has no split.
std::unique_ptr<test_support::ConcurrentDaemon> fake_radio() {
    // The daemon hands over one request line and sends back the returned text. A request outside
    // these four gets a negative RPRT code, which the rigctld protocol uses for an error.
    return std::make_unique<test_support::ConcurrentDaemon>([](const std::string& line) -> std::string {
        if (line == "\\dump_caps") return "Model name: Test\nRPRT 0\n";
        if (line == "f") return "14074000\n";
        if (line == "m") return "USB\n2400\n";
        if (line == "+s") return "get_split_vfo:\nSplit: 0\nTX VFO: VFOA\nRPRT 0\n";
        return "RPRT -11\n";
    });
}

// A rotctld that reads 10° and names itself.
std::unique_ptr<test_support::ConcurrentDaemon> fake_rotator() {
    // The answer to p is azimuth, then elevation, on separate lines. Other requests get RPRT 0,
    // which means success, but the position read stays 10.
    return std::make_unique<test_support::ConcurrentDaemon>([](const std::string& line) -> std::string {
        if (line == "p") return "10.0\n0.0\n";
        if (line == "+\\dump_caps") return "Model name: Dummy\nMfg name: Hamlib\nRPRT 0\n";
        return "RPRT 0\n";
    });
}

class PresetFollowing : public EntryTest {
protected:
    void SetUp() override {
        EntryTest::SetUp();
        // Needs the handlers made by the base SetUp, so it comes after it.
        fill_station(*handlers_);
        i18n::set_english(true);
        // The records of the daemons started here stay in this test's folder.
        fs::create_directories(root_ / "runtime");
        // An unset variable leaves runtime_ empty, which differs from one set to an empty text.
        // TearDown uses that to choose between restoring and unsetting.
        if (const char* old = ::getenv("XDG_RUNTIME_DIR")) runtime_ = old;
        ::setenv("XDG_RUNTIME_DIR", (root_ / "runtime").c_str(), 1);
        make_logbook();
    }
    void TearDown() override {
        // The desk goes before the environment is restored, so whatever it does while stopping
        // still sees this test's runtime folder. A test that never made a desk has nothing to
        // stop.
        if (desk_) desk_->deactivate();
        desk_.reset();
        if (runtime_) ::setenv("XDG_RUNTIME_DIR", runtime_->c_str(), 1);
        else ::unsetenv("XDG_RUNTIME_DIR");
        i18n::set_english(false);
        EntryTest::TearDown();
    }

    // Starts from the stored context and changes the radio alone, so saving it back leaves the
    // other fields as they were.
    operating::Operating with_radio(const std::string& my_rig) {
        operating::Operating op = stored_operating();
        op.my_rig = my_rig;
        return op;
    }
    // Goes through the command, so the station's hooks run as they would for a user. The same
    // context is written first and then sent in the request.
    Outcome save_equipment(const equipment::Hardware& hw, const std::string& my_rig, const std::string& id = "") {
        open().set_operating(with_radio(my_rig));  // the radio named whether or not the preset is the active one
        // With an empty id the key is left out of the request altogether, not sent as an empty
        // text.
        const std::string with_id = id.empty() ? "" : fmt::format(R"(, "id": "{}")", id);
        return run(fmt::format(R"({{"command": "save_equipment_preset", "name": "Station", "operating": {}, "hardware": {}{}}})",
                               json::compact(with_radio(my_rig)), json::compact(hw), with_id));
    }
    // Writes straight to the store instead of running a command, so a test can prepare several
    // presets before the first command it wants to watch. Returns the new id as text.
    std::string preset(const std::string& name, const std::string& my_rig) {
        store::Store s = open();
        return s.write_equipment_preset(std::nullopt, name, with_radio(my_rig), nullptr).to_string();
    }
    // The connections settle: a poller that keeps its connection makes no new one.
    static int settled(const test_support::ConcurrentDaemon& d) {
        int n = d.connections();
        // Wants three equal readings in a row, 100 ms apart; a change starts the count again.
        // Readings of 1, 2, 2, 2, 2 give 0, 1, 2, 3 for same and return 2 after about 400 ms.
        // There is no deadline, so the count must come to rest.
        for (int same = 0; same < 3;) {
            std::this_thread::sleep_for(100ms);
            const int now = d.connections();
            same = now == n ? same + 1 : 0;
            n = now;
        }
        return n;
    }
    bool rig_connected() { return desk()->station.rig_status.copy().connected; }
    bool rotor_connected() { return desk()->station.rotor_status.copy().connected; }

    std::optional<std::string> runtime_;
};

// Both parts point at loopback ports the caller supplies. The rotator is marked external because
// the test itself runs the daemon that answers there.
equipment::Hardware hardware_on(std::uint16_t radio, std::uint16_t rotator) {
    equipment::Hardware hw;
    hw.rig.enabled = true;
    hw.rig.host = "127.0.0.1";
    hw.rig.port = radio;
    hw.rotor.enabled = true;
    hw.rotor.connection = rotor::Connection::external;
    hw.rotor.host = "127.0.0.1";
    hw.rotor.port = rotator;
    return hw;
}

TEST_F(PresetFollowing, SavingUnchangedHardwareRestartsBothPollers) {
    auto radio = fake_radio();
    auto rotator = fake_rotator();
    const equipment::Hardware hw = hardware_on(radio->port(), rotator->port());
    const Outcome first = save_equipment(hw, "");
    ASSERT_TRUE(first.ok) << first.message;
    // Both links must be up before the counts are taken. Otherwise a late first connection would
    // pass for a restart.
    ASSERT_TRUE(eventually([&] { return rig_connected() && rotor_connected(); }));
    const int radio_before = settled(*radio);
    const int rotator_before = settled(*rotator);

    // Same hardware, same radio name and no id: nothing differs from the first save, so a new
    // connection can come from the save alone.
    const Outcome again = save_equipment(hw, "");
    ASSERT_TRUE(again.ok) << again.message;
    // The count never needs an exact value: one connection above the settled figure already shows
    // that the poller dropped its old one.
    EXPECT_TRUE(eventually([&] { return radio->connections() > radio_before; })) << "the radio poller restarted";
    EXPECT_TRUE(eventually([&] { return rotator->connections() > rotator_before; })) << "the rotator poller restarted";
    EXPECT_TRUE(eventually([&] { return rig_connected() && rotor_connected(); }));
}

TEST_F(PresetFollowing, SavingUnchangedHardwareKeepsADaemonWithAnEqualSpec) {
    // A stand-in rigctld that notes each start and runs until stopped.
    const fs::path bin = root_ / "bin";
    const fs::path started = root_ / "started";
    fs::create_directories(bin);
    // Each launch appends one line to the file, so its line count is the number of starts. The
    // temporary stream closes at the end of this statement, which matters because Linux refuses to
    // execute a file still open for writing.
    std::ofstream(bin / "rigctld") << "#!/bin/sh\necho up >> " << started.string() << "\nwhile :; do sleep 0.05; done\n";
    ::chmod((bin / "rigctld").c_str(), 0755);
    {
        store::Store s = open();
        store::set_meta(s.connection(), "hamlib_folder", bin.string());
    }
    equipment::Hardware hw;
    hw.rig.enabled = true;
    hw.rig.host = "127.0.0.1";
    hw.rig.port = test_support::private_port();
    // The launch entry is keyed by the same name that is passed as my_rig below.
    hw.rig_launch = {{"Dummy", {true, 1, "/dev/null", 0}}};
    ASSERT_TRUE(save_equipment(hw, "Dummy").ok);
    // The script never listens on the port, so the test waits for a process id and not for a
    // connected radio.
    ASSERT_TRUE(eventually([&] { return desk()->station.rigctld_status.copy().pid.has_value(); }));
    // The process id can be known before the shell has written its line, so the file is awaited
    // separately.
    ASSERT_TRUE(eventually([&] { return fs::exists(started); }));
    const std::uint32_t pid = *desk()->station.rigctld_status.copy().pid;

    const Outcome again = save_equipment(hw, "Dummy");
    ASSERT_TRUE(again.ok) << again.message;
    // An equal id shows that the running process was kept across the second save.
    EXPECT_EQ(desk()->station.rigctld_status.copy().pid, pid);
    std::this_thread::sleep_for(300ms);  // a daemon started anew would have noted it by now
    std::ifstream lines(started);
    int starts = 0;
    for (std::string line; std::getline(lines, line);) ++starts;
    EXPECT_EQ(starts, 1) << "the daemon was started once";
}

TEST_F(PresetFollowing, ActivatingAProfileOfAnotherRadioRestartsRadioPolling) {
    auto a = fake_radio();
    auto b = fake_radio();
    {
        store::Store s = open();
        rig::Preferences p;
        p.enabled = true;
        p.host = "127.0.0.1";
        // This port is not taken from either fake, so a connection to a or b has to come from the
        // list of radios below.
        p.port = test_support::private_port();
        // The names match the my_rig values of the two presets; activating a preset picks the
        // address through them.
        p.radios = {{"A", "127.0.0.1", a->port()}, {"B", "127.0.0.1", b->port()}};
        store::set_meta(s.connection(), equipment::RIG_KEY, p);
    }
    const std::string first = preset("First", "A");
    const std::string second = preset("Second", "B");
    ASSERT_TRUE(run(fmt::format(R"({{"command": "activate_preset", "id": "{}"}})", first)).ok);
    ASSERT_TRUE(eventually([&] { return rig_connected(); }));
    ASSERT_EQ(desk()->station.polled_radio()->radio, "A");
    // B has had no connection so far, so any later one is due to the second activation.
    EXPECT_EQ(b->connections(), 0);

    ASSERT_TRUE(run(fmt::format(R"({{"command": "activate_preset", "id": "{}"}})", second)).ok);
    EXPECT_EQ(desk()->station.polled_radio()->radio, "B");
    // The connected flag alone could still be the one left from A, so a connection to B is
    // required with it.
    EXPECT_TRUE(eventually([&] { return b->connections() > 0 && rig_connected(); }));
}

TEST_F(PresetFollowing, DeletingTheActivePresetRestartsNothing) {
    auto radio = fake_radio();
    auto rotator = fake_rotator();
    const equipment::Hardware hw = hardware_on(radio->port(), rotator->port());
    ASSERT_TRUE(save_equipment(hw, "").ok);
    // The store holds just the preset saved above, so the first one is the right one.
    const std::string id = open().presets().front().id.to_string();
    ASSERT_TRUE(run(fmt::format(R"({{"command": "activate_preset", "id": "{}"}})", id)).ok);
    ASSERT_TRUE(eventually([&] { return rig_connected() && rotor_connected(); }));
    const int radio_before = settled(*radio);
    const int rotator_before = settled(*rotator);
    // Kept for comparison after the delete: the station must go on polling the same target, not
    // merely stay connected.
    const std::optional<RadioTarget> target = desk()->station.polled_radio();

    const Outcome deleted = run(fmt::format(R"({{"command": "delete_preset", "id": "{}"}})", id));
    ASSERT_TRUE(deleted.ok) << deleted.message;
    // Settling takes at least 300 ms, which gives an unwanted restart time to show up as an extra
    // connection.
    EXPECT_EQ(settled(*radio), radio_before);
    EXPECT_EQ(settled(*rotator), rotator_before);
    EXPECT_EQ(desk()->station.polled_radio(), target);
    EXPECT_TRUE(rig_connected());
    EXPECT_TRUE(rotor_connected());
}

}  // namespace
}  // namespace kelvorn::desktop::test
