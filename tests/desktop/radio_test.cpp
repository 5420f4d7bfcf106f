// Radio following in the facade: the target the operating context names, the
// local rigctld kept for it, its poller, and what deactivation leaves.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "../support/real_component.hpp"
#include "../support/ports.hpp"
#include "../support/rigctld.hpp"
#include "desktop/station/radio.hpp"
#include "desktop/station/radio_names.hpp"
#include "entry_support.hpp"
#include "equipment/equipment.hpp"
#include "hamlib/daemon.hpp"
#include "i18n/i18n.hpp"
#include "net/net.hpp"
#include "rig/poller.hpp"

namespace kelvorn::desktop::test {
namespace {

using namespace std::chrono_literals;

// Waits (real time, bounded) until `ready`.
bool eventually(const std::function<bool()>& ready) {
    // The deadline uses the steady clock, so setting the system time during a run neither shortens
    // nor stretches the 30 s.
    const auto until = std::chrono::steady_clock::now() + 30s;
    // The condition is tested before the deadline, so one that already holds returns at once
    // without sleeping. It runs on the calling thread about every 5 ms, so it should be cheap and
    // free of side effects.
    while (!ready()) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

// Sets an environment variable for the lifetime of the object and puts the earlier state back at
// the end. The environment belongs to the whole process, so two objects for the same name must end
// in the reverse order of their making.
class ScopedEnv {
public:
    ScopedEnv(const char* name, const std::string& value) : name_(name) {
        // The old value is copied into a string before setenv runs, because the pointer from
        // getenv may no longer be valid after the variable changes.
        if (const char* old = ::getenv(name)) old_ = old;
        ::setenv(name, value.c_str(), 1);
    }
    ~ScopedEnv() {
        // A variable that was absent before is removed again rather than left empty: getenv tells
        // the two apart.
        if (old_)
            ::setenv(name_, old_->c_str(), 1);
        else
            ::unsetenv(name_);
    }

private:
    // The pointer is kept, not the text, so the name must outlive the object. The fixture passes a
    // string literal.
    const char* name_;
    std::optional<std::string> old_;
};

// Builds enabled preferences and leaves the other members, such as `tune`, at their defaults.
// Tests that need another value change it on the returned copy.
rig::Preferences endpoint(std::string host, std::uint16_t port, std::vector<rig::Radio> radios = {}) {
    rig::Preferences p;
    p.enabled = true;
    p.host = std::move(host);
    p.port = port;
    p.radios = std::move(radios);
    return p;
}

// The inner values are enabled, model, device and speed. Model 1 is the one that rig_identify
// reports as "Hamlib Dummy" further down, and it starts without a real serial port.
hamlib::RadioLaunch launch_of(std::string radio, std::string device = "/dev/null", bool enabled = true) {
    return {std::move(radio), {enabled, 1, std::move(device), 0}};
}

// Fixture for a facade with the station commands filled in and a logbook made. Tests either plant
// rows in the store directly or go through a command, then look at `desk()->station` for the
// target, the poller and the daemon.
class RadioFollowing : public EntryTest {
protected:
    // The base runs first because the handlers and the root folder used below come from it. The
    // runtime folder is in place before the logbook is made and before a test can start a daemon.
    void SetUp() override {
        EntryTest::SetUp();
        fill_station(*handlers_);
        // The records of the daemons started here stay in this test's folder.
        runtime_.emplace("XDG_RUNTIME_DIR", (root_ / "runtime").string());
        fs::create_directories(root_ / "runtime");
        make_logbook();
    }
    // The fixture lets go of its facade while XDG_RUNTIME_DIR still names this test's folder. With
    // the variable restored first, work done while the facade ends could look in the user's own
    // runtime folder.
    void TearDown() override {
        desk_.reset();
        runtime_.reset();
        EntryTest::TearDown();
    }

    // Writes the rows behind the facade's back, so nothing starts following until a later command.
    // With no launches given, the launch row is not written at all, which differs from storing an
    // empty list.
    void store_rows(const rig::Preferences& rig, const std::vector<hamlib::RadioLaunch>& launches = {}) {
        store::Store s = open();
        store::set_meta(s.connection(), equipment::RIG_KEY, rig);
        if (!launches.empty()) store::set_meta(s.connection(), equipment::RIG_LAUNCH_KEY, launches);
    }
    // The stored operating context with `my_rig`, through the command.
    Outcome set_radio(const std::string& my_rig, std::optional<std::uint64_t> frequency = std::nullopt) {
        // Starting from the stored context keeps the other fields, such as rig_choices, as they
        // are. Without a frequency argument the stored frequency is sent back unchanged, so a
        // cleared one afterwards is the command's doing.
        operating::Operating op = stored_operating();
        op.my_rig = my_rig;
        if (frequency) op.frequency_hz = frequency;
        // Doubled braces are literal braces to fmt; the single pair takes the context as JSON.
        return run(fmt::format(R"({{"command": "set_operating", "operating": {}}})", json::compact(op)));
    }
    Outcome save_hardware(const rig::Preferences& rig, const std::vector<hamlib::RadioLaunch>& launches,
                          const std::string& my_rig) {
        // Saves rig settings and launches together through the preset command. It serves both as a
        // first start and, when called again, as a restart with equal or changed settings.
        operating::Operating op = stored_operating();
        op.my_rig = my_rig;
        open().set_operating(op);  // the radio named whether or not the preset is the active one
        equipment::Hardware hw;
        hw.rig = rig;
        hw.rig_launch = launches;
        return run(fmt::format(R"({{"command": "save_equipment_preset", "name": "Station", "operating": {}, )"
                               R"("hardware": {}}})",
                               json::compact(op), json::compact(hw)));
    }
    json::Value view(std::string_view part, std::string_view member) {
        const json::Value v = desk()->snapshot();
        // The member is returned by value because the snapshot it lies in ends with this function.
        // Both names must exist in the snapshot, since the results of `find` are dereferenced
        // directly.
        return *v.find(part)->find(member);
    }
    bool connected() { return desk()->station.rig_status.copy().connected; }

    // Held in an optional so that SetUp can start it once root_ is known and TearDown can end it
    // before the base class cleans up.
    std::optional<ScopedEnv> runtime_;
};

// ---- the target and the launches (no daemon) ----------------------------------------

TEST_F(RadioFollowing, TheTargetOfARadioText) {
    const std::vector<rig::Radio> radios{{"Base", " 10.0.0.5 ", 4540}, {"Portable", "10.0.0.6", 4541}};
    struct Case {
        const char* name;
        rig::Preferences prefs;
        std::vector<hamlib::RadioLaunch> launches;
        std::string text;
        bool custom;
        std::optional<RadioTarget> want;
    };
    // The expected preferences carry an empty radio list. A resolved target therefore holds the
    // one endpoint to dial and not the list it was picked from.
    auto target = [](std::string host, std::uint16_t port, std::string radio) {
        return RadioTarget{endpoint(std::move(host), port), std::move(radio)};
    };
    // Two variations on the general endpoint: one with following switched off, one whose `tune`
    // flag has to survive into the target while its host loses the blanks.
    rig::Preferences off = endpoint("127.0.0.1", 4532);
    off.enabled = false;
    rig::Preferences tuning = endpoint(" host ", 4532);
    tuning.tune = true;
    RadioTarget tuned = target("host", 4532, "");
    tuned.preferences.tune = true;
    const Case cases[] = {
        {"following off", off, {}, "Base", false, std::nullopt},
        {"a named radio", endpoint("h", 1, radios), {}, "portable; Base", false, target("10.0.0.6", 4541, "portable")},
        {"two choices, the operator's own text", endpoint("h", 1, radios), {}, "Base, Portable", true, std::nullopt},
        {"two choices from the lists", endpoint("h", 1, radios), {}, "Base, Portable", false,
         target("10.0.0.5", 4540, "Base")},
        {"unknown while radios are set", endpoint("h", 1, radios), {}, "Mobile", false, std::nullopt},
        {"unknown while launches exist", endpoint("h", 1), {launch_of("IC-7300")}, "Mobile", false, std::nullopt},
        {"a disabled launch does not cover a name", endpoint("h", 1), {launch_of("Mobile", "/dev/null", false)},
         "Mobile", false, std::nullopt},
        {"an enabled launch covers it", endpoint(" h ", 1), {launch_of(" mobile ")}, "Mobile", false,
         target("h", 1, "Mobile")},
        {"nothing configured: the general endpoint", tuning, {}, "Mobile", false, tuned},
        {"no radio text", endpoint("h", 1, radios), {launch_of("x")}, "", false, target("h", 1, "")},
    };
    // The preferences and the text are passed in, while rig_custom and the launches are read from
    // the store. Both are written for each case, an empty launch list included, so nothing is
    // carried over from the case before.
    for (const Case& c : cases) {
        store::Store s = open();
        operating::Operating op = s.operating();
        op.rig_custom = c.custom;
        s.set_operating(op);
        store::set_meta(s.connection(), equipment::RIG_LAUNCH_KEY, c.launches);
        EXPECT_EQ(rig_target(s, c.prefs, c.text), c.want) << c.name;
    }
}

TEST_F(RadioFollowing, LocalHostsAndTheHamlibFolder) {
    for (const char* h : {"127.0.0.1", " LOCALHOST ", "::1", "[::1]", "Localhost"}) EXPECT_TRUE(local_host(h)) << h;
    for (const char* h : {"127.0.0.2", "localhost.", "", "0.0.0.0", "[::1"}) EXPECT_FALSE(local_host(h)) << h;
    store::Store s = open();
    EXPECT_EQ(hamlib_folder(s), std::nullopt);
    // The row is planted as raw JSON text. A missing row, null and a number each read as no
    // folder; a JSON string gives its contents.
    store::detail::set_meta_text(s.connection(), "hamlib_folder", "null");
    EXPECT_EQ(hamlib_folder(s), std::nullopt);
    store::detail::set_meta_text(s.connection(), "hamlib_folder", "7");
    EXPECT_EQ(hamlib_folder(s), std::nullopt);
    store::detail::set_meta_text(s.connection(), "hamlib_folder", R"("/opt/hamlib/bin")");
    EXPECT_EQ(hamlib_folder(s), "/opt/hamlib/bin");
}

TEST_F(RadioFollowing, AnUnnamedLaunchIsHandedToAListedRadio) {
    // A closed port: following starts but never connects; only the launches matter.
    const std::uint16_t closed = test_support::private_port();
    // Both launches are disabled, so no daemon is started for them. A disabled launch still counts
    // as the owner of its name when the unnamed one is handed out.
    store_rows(endpoint("10.1.1.1", closed, {{"Base", "10.1.1.1", closed}}),
               {launch_of("", "/dev/null", false), launch_of("IC-705", "/dev/null", false)});
    {
        // The context's radios: Base has its own endpoint, IC-705 its launch, FT-991 neither.
        store::Store s = open();
        operating::Operating op = s.operating();
        // Going through the choices in order: Base is passed over for its own endpoint, "ic-705"
        // because it matches the launch IC-705 apart from case, and FT-991 is the first one free.
        // IC-7300 is free as well but comes later.
        op.rig_choices = {"Base", "ic-705", "FT-991", "IC-7300"};
        s.set_operating(op);
    }
    // The choices stored above travel along in this command, because set_radio starts from the
    // stored context.
    ASSERT_TRUE(set_radio("Base").ok);
    store::Store s = open();
    auto stored = store::get_json<std::vector<hamlib::RadioLaunch>>(s.connection(), store::Table::meta, "rig_launch");
    // The launch is renamed in place: it was first in the list and is still first.
    EXPECT_EQ(stored->front().radio, "FT-991");
    // Every listed name taken: nothing changes and nothing is written.
    store::detail::set_meta_text(s.connection(), "rig_launch",
                                 json::compact(launch_of("FT-991", "/dev/null", false)).insert(0, "[ ") + ", " +
                                     json::compact(launch_of("", "/dev/null", false)) + ", " +
                                     json::compact(launch_of("IC-7300", "/dev/null", false)) + ", " +
                                     json::compact(launch_of("IC-705", "/dev/null", false)) + "]");
    // The planted text has an extra blank after the opening bracket, so writing the same launches
    // back as compact JSON would change it. Comparing raw text thus shows any write, not just a
    // changed value.
    const std::string planted = *store::detail::row_text(s.connection(), store::Table::meta, "rig_launch");
    // The restart is called directly with the stored preferences, which leaves the launch row as
    // the thing under test and sends no operating command.
    desk()->restart_rig_poll(s, *store::get_json<rig::Preferences>(s.connection(), store::Table::meta, "rig"));
    EXPECT_EQ(*store::detail::row_text(s.connection(), store::Table::meta, "rig_launch"), planted);
}

TEST_F(RadioFollowing, ABadStoredLaunchFailsAndLeavesNothingRunning) {
    // The language is a setting of the whole process, so it is switched back at the end for the
    // tests that follow.
    i18n::set_english(true);
    // The host is local and the launch enabled, so following this radio means starting a daemon.
    // The device text is what makes that start fail.
    store_rows(endpoint("127.0.0.1", test_support::private_port()), {launch_of("Dummy", " -x ")});
    const Outcome o = set_radio("Dummy");
    EXPECT_EQ(o.message, "Choose the port of the device.");
    // Neither a poller nor a daemon may be left after the failure, and the status must equal a
    // fresh one, so the view does not show a radio that nobody follows.
    EXPECT_FALSE(desk()->station.rig_poller.filled());
    EXPECT_FALSE(desk()->station.rigctld.filled());
    EXPECT_EQ(desk()->station.rig_status.copy(), rig::Status{});
    EXPECT_TRUE(desk()->station.polled_radio());  // the target was taken before the start failed
    i18n::set_english(false);
}

TEST_F(RadioFollowing, TheStationCommandsAreBuilt) {
    // Other errors are accepted, since the minimal requests need not make sense to a handler. The
    // marker for a command without a handler is the one result that fails the test.
    for (const char* name : {"rig", "hamlib_launch", "hamlib_models", "hamlib_folder", "serial_ports", "rig_test",
                             "rig_identify", "rig_tune"}) {
        try {
            (void)desk()->execute(minimal_request(*command_index(name)));
        } catch (const Error& e) {
            EXPECT_NE(e.marker(), NOT_BUILT_MARKER) << name;
        }
    }
}

TEST_F(RadioFollowing, ALogEntryRacingAPollerWriteFailsAsChangedSettings) {
    i18n::set_english(true);
    {
        store::Store s = open();
        operating::Operating op = s.operating();
        // With a contest and serial 7 set, a logged entry moves the serial on to 8, which lets the
        // checks below tell a refused entry from a logged one.
        op.contest_id = "SP-DX";
        op.serial = 7;
        s.set_operating(op);
    }
    // The poller's write lands between the entry's read and its write.
    desk_ = Desktop::with_seams(folder(), secure_,
                                Seams{handlers_, clock_.clock(), nullptr, [this](const base::Uuid&) {
                                          store::Store s = open();
                                          (void)rig::apply(s, std::nullopt, rig::Reading{"CW", 14'030'000});
                                      }});
    // The id is kept in a variable because the same entry is sent a second time below.
    const std::string id = base::Uuid::v4().to_string();
    const Outcome raced = run(entry_request(id));
    EXPECT_EQ(raced.message, station_settings_changed());
    // The refusal counts as a completed command, which is why repeating the same id brings the
    // same answer and not a new attempt.
    EXPECT_TRUE(raced.completed);
    EXPECT_EQ(views(), 0);
    // The refused entry uses up no serial number, while the poller's frequency stays stored: the
    // radio's write wins and the entry gives way.
    EXPECT_EQ(stored_operating().serial, 7u);
    EXPECT_EQ(stored_operating().frequency_hz, 14'030'000u);
    // Final: the same entry again is refused the same way, never logged.
    EXPECT_EQ(run(entry_request(id)).message, station_settings_changed());
    EXPECT_EQ(views(), 0);
    // A new entry after the write is logged once, on the new frequency.
    desk_ = facade();
    // A fresh id is needed because the earlier one is settled as refused. The replaced facade no
    // longer has the hook, so no write comes between this time, and the serial goes from 7 to 8.
    ASSERT_TRUE(run(entry_request(base::Uuid::v4().to_string())).ok);
    EXPECT_EQ(views(), 1);
    EXPECT_EQ(stored_operating().serial, 8u);
    i18n::set_english(false);
}

// ---- with Debian's rigctld ----------------------------------------------------------

class IntegrationRadioFollowing : public RadioFollowing {
protected:
    void SetUp() override {
        // The daemon is looked for before the base sets anything up, and the reason it is missing
        // goes into the message.
        if (auto why = test_support::Rigctld::missing()) KELVORN_REAL_COMPONENT_UNAVAILABLE(*why);
        RadioFollowing::SetUp();
    }
};

TEST_F(IntegrationRadioFollowing, AStoredRigRowIsFollowedFromTheNextOperatingCommand) {
    test_support::Rigctld daemon;
    store_rows(endpoint("127.0.0.1", daemon.port()));
    // The rig row was written straight to the store, so the facade learns of it here. An empty
    // radio text selects the general endpoint.
    ASSERT_TRUE(set_radio("").ok);
    ASSERT_TRUE(eventually([&] { return stored_operating().frequency_hz == 145'000'000u; }));
    // Band and mode are read without another wait, so they have to be stored together with the
    // frequency. The band follows from it: 145 MHz lies in the 2 m band.
    EXPECT_EQ(stored_operating().band, "2m");
    EXPECT_EQ(stored_operating().mode, "FM");
    const json::Value status = view("rig", "status");
    EXPECT_TRUE(status.find("connected")->as_bool());
    EXPECT_EQ(status.find("address")->as_string(), "127.0.0.1:" + std::to_string(daemon.port()));

    // Deactivated and back: the next operating command follows again.
    desk()->deactivate();
    // These checks do not wait either: the target and the status must be gone by the time
    // `deactivate` returns.
    EXPECT_FALSE(desk()->station.polled_radio());
    EXPECT_EQ(desk()->station.rig_status.copy(), rig::Status{});
    ASSERT_TRUE(set_radio("").ok);
    EXPECT_TRUE(desk()->station.rig_poller.filled());
    EXPECT_TRUE(eventually([&] { return connected(); }));
}

TEST_F(IntegrationRadioFollowing, AKeptDaemonIsReachedOnLoopbackWhateverTheLocalName) {
    for (const char* host : {"127.0.0.1", " LOCALHOST ", "::1", "[::1]"}) {
        // A new port each round keeps a daemon from one host spelling from being mistaken for the
        // next one's.
        const std::uint16_t port = test_support::private_port();
        rig::Preferences settings = endpoint(host, port);
        settings.tune = true;
        const Outcome saved = save_hardware(settings, {launch_of("Dummy")}, "Dummy");
        ASSERT_TRUE(saved.ok) << host << ": " << saved.message;
        // The daemon's state and the poller's connection are separate: a running process comes
        // first, then a poller that reaches it.
        ASSERT_TRUE(eventually([&] { return desk()->station.rigctld_status.copy().state == hamlib::State::running; }))
            << host;
        ASSERT_TRUE(eventually([&] { return connected(); })) << host << ": "
                                                             << desk()->station.rig_status.copy().error.value_or("");
        EXPECT_EQ(desk()->station.rig_status.copy().address, "127.0.0.1:" + std::to_string(port)) << host;
        // The commands that dial the daemon themselves reach it too.
        const Outcome tuned = run(R"({"command": "rig_tune", "frequency_hz": 7074000, "mode": "", "submode": ""})");
        ASSERT_TRUE(tuned.ok) << host << ": " << tuned.message;
        // The tune command is not what fills this status: the new frequency shows up once the
        // poller has read it back, hence the wait.
        EXPECT_TRUE(eventually([&] { return desk()->station.rig_status.copy().frequency_hz == 7'074'000u; })) << host;
        // The host goes into the request exactly as spelled in the list, blanks and brackets
        // included, so the command has to resolve it the same way as the poller.
        const Outcome identified =
            run(fmt::format(R"({{"command": "rig_identify", "host": "{}", "port": {}}})", host, port));
        ASSERT_TRUE(identified.ok) << host << ": " << identified.message;
        EXPECT_EQ(identified.answer.find("model")->as_string(), "Hamlib Dummy") << host;
        // The process id is dereferenced unchecked, which relies on the running state awaited
        // above.
        const std::uint32_t pid = *desk()->station.rigctld_status.copy().pid;
        // The same settings again: the poller restarts, the daemon stays.
        ASSERT_TRUE(save_hardware(settings, {launch_of("Dummy")}, "Dummy").ok);
        // An equal process id shows that the daemon was kept; one that had been stopped and
        // started again would have another.
        EXPECT_EQ(desk()->station.rigctld_status.copy().pid, pid) << host;
        EXPECT_TRUE(eventually([&] { return connected(); })) << host;
        // Deactivating ends the kept daemon, so the next host starts from an empty station.
        desk()->deactivate();
        EXPECT_EQ(desk()->station.rigctld_status.copy(), hamlib::DaemonStatus{}) << host;
    }
}

TEST_F(IntegrationRadioFollowing, AModelWithoutAPortStartsWithoutOneAndAModelThatNeedsOneSaysSo) {
    const std::uint16_t port = test_support::private_port();
    ASSERT_TRUE(run(R"({"command": "rig", "preferences": {"enabled": true, "host": "127.0.0.1", "port": )" +
                    std::to_string(port) + "}}")
                    .ok);
    ASSERT_TRUE(set_radio("Dummy").ok);
    // The device is empty in both calls; the model alone decides whether that is acceptable.
    const auto launch = [&](std::uint32_t model) {
        return run(fmt::format(R"({{"command": "hamlib_launch", "tool": "rig", "radio": "Dummy", )"
                               R"("launch": {{"enabled": true, "model": {}, "device": "", "speed": 0}}}})",
                               model));
    };
    i18n::set_english(true);
    const Outcome serial = launch(3073);
    EXPECT_EQ(serial.message, "This model needs a port: choose it from the list.");
    // The refusal comes before a process is started, so there is nothing to stop.
    EXPECT_FALSE(desk()->station.rigctld.filled());
    const Outcome dummy = launch(1);
    ASSERT_TRUE(dummy.ok) << dummy.message;
    ASSERT_TRUE(eventually([&] { return connected(); })) << desk()->station.rig_status.copy().error.value_or("");
    // The connection and the first reading must appear in the status together, since the frequency
    // is not waited for.
    EXPECT_EQ(desk()->station.rig_status.copy().frequency_hz, 145'000'000u);
    i18n::set_english(false);
}

TEST_F(IntegrationRadioFollowing, AnotherRadioClearsTheFrequencyAndAnotherHostStopsTheDaemon) {
    test_support::Rigctld a;
    // Nothing listens on this port, so no reading from B can refill the frequency while the test
    // checks that it was cleared.
    const std::uint16_t silent = test_support::private_port();
    store_rows(endpoint("127.0.0.1", 1, {{"A", "127.0.0.1", a.port()}, {"B", "127.0.0.1", silent}}));
    ASSERT_TRUE(set_radio("A").ok);
    ASSERT_TRUE(eventually([&] { return stored_operating().frequency_hz == 145'000'000u; }));
    ASSERT_TRUE(set_radio("B").ok);
    // The 145 MHz came from radio A and says nothing about B, so changing the radio drops it at
    // once, before B has answered.
    EXPECT_EQ(stored_operating().frequency_hz, std::nullopt);
    EXPECT_EQ(desk()->station.polled_radio()->radio, "B");
    // The same radio again leaves the form's frequency alone.
    ASSERT_TRUE(set_radio("B", 7'074'000).ok);
    EXPECT_EQ(stored_operating().frequency_hz, 7'074'000u);

    const std::uint16_t port = test_support::private_port();
    ASSERT_TRUE(save_hardware(endpoint("127.0.0.1", port), {launch_of("Dummy")}, "Dummy").ok);
    ASSERT_TRUE(eventually([&] { return desk()->station.rigctld_status.copy().state == hamlib::State::running; }));
    ASSERT_TRUE(save_hardware(endpoint("127.0.0.2", port), {launch_of("Dummy")}, "Dummy").ok);
    EXPECT_FALSE(desk()->station.rigctld.filled());
    EXPECT_EQ(desk()->station.rigctld_status.copy(), hamlib::DaemonStatus{});
    EXPECT_TRUE(desk()->station.rig_poller.filled());
    // The status names the new address before any connection exists.
    EXPECT_EQ(desk()->station.rig_status.copy().address, "127.0.0.2:" + std::to_string(port));
}

TEST_F(IntegrationRadioFollowing, ARestartUnderWayFinishesBeforeDeactivationStopsIt) {
    // A stand-in daemon that will not end when asked: stopping it takes the 2 s
    // grace, which holds the restart inside its daemon step.
    const fs::path bin = root_ / "bin";
    fs::create_directories(bin);
    const fs::path asked = root_ / "asked";
    const fs::path ready = root_ / "ready";
    {
        // The script sets its TERM trap before it writes the ready file, so the file's existence
        // proves that the trap is active. The temporary stream closes at the end of the statement,
        // which completes the script before it is started.
        std::ofstream(bin / "rigctld") << "#!/bin/sh\ntrap 'echo term >> " << asked.string() << "' TERM\necho up >> "
                                       << ready.string() << "\nwhile :; do sleep 0.05; done\n";
        fs::permissions(bin / "rigctld", fs::perms::owner_all);
        store::Store s = open();
        // Naming this folder makes the launch run the script instead of the installed rigctld.
        store::set_meta(s.connection(), "hamlib_folder", bin.string());
    }
    ASSERT_TRUE(save_hardware(endpoint("127.0.0.1", test_support::private_port()), {launch_of("Dummy")}, "Dummy").ok);
    // The script opens no port, so the daemon stays in the starting state.
    ASSERT_TRUE(eventually([&] { return desk()->station.rigctld_status.copy().state == hamlib::State::starting; }));
    ASSERT_TRUE(eventually([&] { return fs::exists(ready); }));  // it ignores the request from now on

    // The save runs on another thread because it blocks while the old daemon is being stopped. The
    // newly drawn port makes the settings differ, so the daemon cannot simply be kept.
    auto restart = std::async(std::launch::async, [&] {
        return save_hardware(endpoint("127.0.0.1", test_support::private_port()), {launch_of("Dummy")}, "Dummy");
    });
    ASSERT_TRUE(eventually([&] { return fs::exists(asked); }));  // the restart is stopping the old daemon
    desk()->deactivate();
    // `get` waits for the restart to end, and only then are the leftovers checked. If the restart
    // could complete after the deactivation, it would leave a new poller and daemon behind, which
    // the next checks would find.
    EXPECT_TRUE(restart.get().ok);
    EXPECT_FALSE(desk()->station.rig_poller.filled());
    EXPECT_FALSE(desk()->station.rigctld.filled());
    EXPECT_FALSE(desk()->station.polled_radio());
    EXPECT_EQ(desk()->station.rig_status.copy(), rig::Status{});
    EXPECT_EQ(desk()->station.rigctld_status.copy(), hamlib::DaemonStatus{});
}

}  // namespace
}  // namespace kelvorn::desktop::test
