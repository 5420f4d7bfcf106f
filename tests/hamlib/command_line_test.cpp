// What the supervisor starts and how it recognises its own daemons.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "bounded_process/bounded_process.hpp"
#include "hamlib/daemon.hpp"
#include "hamlib/hamlib.hpp"
#include "hamlib/models.hpp"
#include "i18n/i18n.hpp"
#include "support.hpp"

namespace kelvorn::hamlib {
namespace {

namespace fs = std::filesystem;
using Args = std::vector<std::string>;

// Exercises the helpers a supervisor relies on before and after it runs a daemon, without running
// Hamlib itself. The first tests turn a launch into arguments, judge a model's port type and look
// for the program in a list of folders. The record tests follow a file that names a process by pid
// and start time: it is written, held, read back, and taken over only once nobody holds it. The
// last tests turn a daemon's output line into a message for the user. The tests set the language
// and XDG_RUNTIME_DIR for the whole process, so those values matter to whatever runs next.
TEST(Arguments, FollowTheLaunchInTheirOrder) {
    Spec spec;
    spec.launch = {true, 1, "  /dev/ttyUSB0 ", 9600};
    EXPECT_EQ(arguments(Tool::rig, spec, 4532), (Args{"--model=1", "--rig-file=/dev/ttyUSB0", "--serial-speed=9600",
                                                      "--port=4532", "--listen-addr=127.0.0.1"}));
    // A speed of 0 means none was chosen, so no --serial-speed appears. The device option follows
    // the tool: --rot-file here, --rig-file above.
    spec.launch = {false, 603, "/dev/ttyACM0", 0};
    EXPECT_EQ(arguments(Tool::rotor, spec, 4533),
              (Args{"--model=603", "--rot-file=/dev/ttyACM0", "--port=4533", "--listen-addr=127.0.0.1"}));
    EXPECT_EQ(limits_argument(-180, 540), "--set-conf=min_az=-180,max_az=540");
    // A model that takes no device gets no device option.
    spec.launch = {true, 1, "  ", 0};
    // The device is trimmed before it is judged, so two spaces count as no device and --rig-file
    // is left out altogether.
    EXPECT_EQ(arguments(Tool::rig, spec, 4532), (Args{"--model=1", "--port=4532", "--listen-addr=127.0.0.1"}));
}

TEST(PortType, ReadFromTheCapabilitiesAndJudged) {
    EXPECT_EQ(parse_port_type("Caps dump for model: 1\nModel name:\tDummy\nPort type:\tNone\nSerial speed: 0..0\n"), "None");
    // The value is what remains after the run of tabs and before the carriage return, so neither
    // may reach needs_device.
    EXPECT_EQ(parse_port_type("Port type:\t\tNetwork link\r\n"), "Network link");
    EXPECT_EQ(parse_port_type("Model name: X\n"), "");
    // An empty type is what parse_port_type gives when the line is absent; it counts as needing no
    // device, so an unknown model is not held up for a port.
    for (const char* none : {"None", "Network link", "UDP Network", ""}) EXPECT_FALSE(needs_device(none)) << none;
    for (const char* serial : {"RS-232", "USB", "Parallel", "GPIO"}) EXPECT_TRUE(needs_device(serial)) << serial;
}

TEST(Locate, SearchesTheFolderThenPathThenTheFixedFolders) {
    // The order is the priority: the chosen folder, then PATH, then the fixed folders. The empty
    // entry between the two colons of "/a::/b" becomes ".", the usual PATH meaning of the current
    // folder.
    EXPECT_EQ(search_folders(std::string("/opt/hamlib"), std::string("/a::/b")),
              (Args{"/opt/hamlib", "/a", ".", "/b", "/usr/bin", "/usr/local/bin", "/snap/bin"}));
    EXPECT_EQ(search_folders(std::nullopt, std::nullopt), (Args{"/usr/bin", "/usr/local/bin", "/snap/bin"}));

    TempFolder tmp;
    const fs::path bin = tmp.path() / "bin";
    fs::create_directories(bin / "rotctld");  // a folder of that name is no program
    EXPECT_EQ(locate_in(Tool::rotor, {bin.string()}), std::nullopt);
    EXPECT_EQ(locate_in(Tool::rig, {}), std::nullopt);
    std::ofstream(tmp.path() / "real") << "#!/bin/sh\n";
    fs::create_symlink(tmp.path() / "real", bin / "rigctld");  // a link to a file is one
    const std::string found = (bin / "rigctld").string();
    // A folder that does not exist is passed over, and the result is the path of the link, not of
    // the file it points to.
    EXPECT_EQ(locate_in(Tool::rig, {"/nonexistent", bin.string(), "/usr/bin"}), found);
    EXPECT_EQ(locate(Tool::rig, bin.string()), found);
}

TEST(Locate, TheInstallHintInBothLanguages) {
    i18n::set_english(true);
    EXPECT_EQ(install_hint(Tool::rig),
              "rigctld was not found. Install Hamlib: sudo apt install libhamlib-utils (Debian, Ubuntu, Mint), sudo "
              "dnf install hamlib (Fedora) or sudo pacman -S hamlib (Arch). If Hamlib is in another folder, point to "
              "the program.");
    // Polish is also the language the fixtures in the neighbouring tests go back to, so this
    // leaves the process as they expect it.
    i18n::set_english(false);
    EXPECT_EQ(install_hint(Tool::rotor),
              "Nie znaleziono programu rotctld. Zainstaluj Hamlib: sudo apt install libhamlib-utils (Debian, Ubuntu, "
              "Mint), sudo dnf install hamlib (Fedora) albo sudo pacman -S hamlib (Arch). Jeśli Hamlib jest w innym "
              "folderze, wskaż ten program.");
}

TEST(Records, LiveInAPrivateFolderOnly) {
    TempFolder tmp;
    const fs::path runtime = tmp.path() / "runtime";
    fs::create_directory(runtime);
    fs::path folder;
    {
        // One folder per data folder, however its path is written.
        EnvVar xdg("XDG_RUNTIME_DIR", runtime.string());
        // This only works out the path. The folder itself is made by private_folder further down,
        // after the variable has been put back.
        folder = record_folder("/data");
        EXPECT_EQ(folder.parent_path(), runtime / "kelvorn");
        EXPECT_EQ(folder.filename().string().size(), 32u);
        // The path is normalised before it is turned into a name: "/data/x/.." and "/data/" both
        // come down to "/data", so one data folder cannot end up with two sets of records.
        for (const char* same : {"/data/", "/data/x/.."}) EXPECT_EQ(record_folder(same), folder) << same;
        EXPECT_NE(record_folder("/data2"), folder);
        EXPECT_NE(record_folder("/data/run"), folder);
    }
    {
        // Without a runtime folder the records go into "run" inside the data folder, under a
        // readable name.
        EnvVar xdg("XDG_RUNTIME_DIR", std::nullopt);
        EXPECT_EQ(record_folder("/data"), fs::path("/data/run"));
    }
    EXPECT_TRUE(private_folder(folder));  // its "kelvorn" parent made on the way
    // The mask keeps the nine permission bits and drops set-id and sticky bits, which a parent
    // folder may pass on.
    EXPECT_EQ(fs::status(folder).permissions() & fs::perms::all, fs::perms::owner_all);
    EXPECT_EQ(fs::status(folder.parent_path()).permissions() & fs::perms::all, fs::perms::owner_all);

    // A folder others may enter, and a link, are refused.
    const fs::path open = tmp.path() / "open";
    fs::create_directory(open);
    ::chmod(open.c_str(), 0755);
    EXPECT_FALSE(private_folder(open));
    // The link points to the folder accepted above, so it can only be refused for being a link.
    fs::create_directory_symlink(folder, tmp.path() / "link");
    EXPECT_FALSE(private_folder(tmp.path() / "link"));
    EXPECT_FALSE(write_record(open, Tool::rig, 4532, static_cast<std::uint32_t>(::getpid())));

    const auto me = static_cast<std::uint32_t>(::getpid());
    // The returned HeldRecord is a temporary and ends with this statement. The file stays, but
    // nobody holds it from here on.
    ASSERT_TRUE(write_record(folder, Tool::rig, 4532, me));
    const std::optional<Record> record = read_record(folder, Tool::rig, 4532);
    ASSERT_TRUE(record);
    EXPECT_EQ(record->pid, me);
    // A pid can be used again after a process ends; pid and start time together tell the recorded
    // process from a later one.
    EXPECT_EQ(record->start_time, start_time(me));
    EXPECT_FALSE(read_record(folder, Tool::rotor, 4532));
    EXPECT_EQ(fs::status(record_path(folder, Tool::rig, 4532)).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
    remove_record(folder, Tool::rig, 4532);
    EXPECT_FALSE(read_record(folder, Tool::rig, 4532));

    // A record is exactly two numbers with a positive pid: "12" lacks the start time, "0 5" has
    // pid zero and "12 5 6" has a number too many.
    for (const char* text : {"", "12", "12 x", "x 12", "0 5", "-1 5", "12 5 6"}) {
        // The temporary stream closes at the end of the statement, so the text is on disk before
        // it is read.
        std::ofstream(record_path(folder, Tool::rig, 1)) << text;
        EXPECT_FALSE(read_record(folder, Tool::rig, 1)) << text;
        // Nobody holds it, but it names nobody: left for the user to see.
        EXPECT_FALSE(take_leftover_record(folder, Tool::rig, 1)) << text;
        EXPECT_TRUE(fs::exists(record_path(folder, Tool::rig, 1))) << text;
    }
}

TEST(Records, OnlyARecordNobodyHoldsIsALeftover) {
    TempFolder tmp;
    const fs::path folder = tmp.path() / "records";
    const auto me = static_cast<std::uint32_t>(::getpid());
    const Record mine{me, *start_time(me)};
    {
        // The hold lasts as long as this object, hence the inner block: leaving it stands for a
        // supervisor that went away without removing its record.
        HeldRecord held = write_record(folder, Tool::rig, 4532, me);
        ASSERT_TRUE(held);
        EXPECT_TRUE(record_held(folder, Tool::rig, 4532));
        EXPECT_EQ(take_leftover_record(folder, Tool::rig, 4532), std::nullopt);
        EXPECT_EQ(read_record(folder, Tool::rig, 4532), mine);  // still there
    }
    // Its supervisor gone, the record stays, unheld, and is taken once.
    EXPECT_FALSE(record_held(folder, Tool::rig, 4532));
    // Taking a record returns it and deletes the file in one go, so a second call finds nothing.
    EXPECT_EQ(take_leftover_record(folder, Tool::rig, 4532), mine);
    EXPECT_FALSE(fs::exists(record_path(folder, Tool::rig, 4532)));
    EXPECT_EQ(take_leftover_record(folder, Tool::rig, 4532), std::nullopt);

    // A supervisor removes its own record, never one written after it.
    HeldRecord first = write_record(folder, Tool::rig, 4533, me);
    first.remove();
    EXPECT_FALSE(fs::exists(record_path(folder, Tool::rig, 4533)));
    HeldRecord older = write_record(folder, Tool::rig, 4533, me);
    // A second live process gives the newer record another pid, which shows whose record is left
    // at the shared path.
    bounded_process::Running sleeper = bounded_process::spawn(bounded_process::Command("sleep").arg("60"));
    const auto other = static_cast<std::uint32_t>(sleeper.pid());
    HeldRecord newer = write_record(folder, Tool::rig, 4533, other);
    ASSERT_TRUE(newer);
    // The path now belongs to the newer record. Deleting by path alone would take away the record
    // of a running daemon.
    older.remove();
    EXPECT_EQ(read_record(folder, Tool::rig, 4533)->pid, other);
    EXPECT_TRUE(record_held(folder, Tool::rig, 4533));
    newer.remove();
    EXPECT_FALSE(fs::exists(record_path(folder, Tool::rig, 4533)));
    // No temporary file is left beside the records.
    for (const fs::directory_entry& e : fs::directory_iterator(folder)) ADD_FAILURE() << e.path();
}

TEST(Records, OnlyAMatchingProcessOfTheProgramIsALeftover) {
    // A sleeping process of this user, recorded with its own start time.
    bounded_process::Running sleeper = bounded_process::spawn(bounded_process::Command("sleep").arg("60"));
    const auto pid = static_cast<std::uint32_t>(sleeper.pid());
    const std::optional<std::uint64_t> started = start_time(pid);
    ASSERT_TRUE(started);
    // Pid and start time both match, yet the process is sleep and not rigctld, so it must not be
    // taken for a daemon to end.
    EXPECT_FALSE(own_leftover({pid, *started}, Tool::rig, 4532));
    // The number lies far above the highest pid Linux gives out (4,194,304), so no process can
    // have it.
    EXPECT_FALSE(start_time(0x7ffffff0));
}

TEST(Explain, TheFirstRuleThatMatchesDecides) {
    i18n::set_english(true);
    const std::string d = "/dev/ttyUSB0";
    struct Case {
        const char* line;
        std::optional<std::string> text;
    };
    // Several lines fit more than one rule, which pins the order. "bind failed, unable to open" is
    // a port conflict although it also says "unable to open", and a missing file wins over the
    // general "Cannot open port". Case does not matter, and the general answer quotes the line
    // trimmed.
    const Case cases[] = {
        {"bind: Address already in use", "The TCP port is already taken by another program."},
        {"main: bind failed, unable to open", "The TCP port is already taken by another program."},
        {"main: bind error - no available interface", "The TCP port is already taken by another program."},
        {"rig_open: error = Invalid configuration", std::nullopt},
        {"rig_open: something else entirely", std::nullopt},
        {"", std::nullopt},
        {"Open failed: PERMISSION DENIED", "No access to port " + d +
                                               ". Add yourself to the dialout group (sudo usermod -aG dialout $USER) "
                                               "and log in again."},
        {"serial_open: Unable to open /dev/ttyUSB0 - No such file or directory",
         "There is no port " + d + ". Is the device switched on and connected?"},
        {"open failed: The system cannot find the file specified.",
         "There is no port " + d + ". Is the device switched on and connected?"},
        {"unable to open: Device or resource busy",
         "Port " + d + " is taken by another program, e.g. WSJT-X or the maker's software."},
        {"Open failed: Access is denied.",
         "Port " + d + " is taken by another program, e.g. WSJT-X or the maker's software."},
        {"  serial_open(229): open failed#1  ", "Cannot open port " + d + ": serial_open(229): open failed#1"},
    };
    for (const Case& c : cases) EXPECT_EQ(explain(c.line, d), c.text) << c.line;
    i18n::set_english(false);
    EXPECT_EQ(explain("Open failed: permission denied", d),
              "Brak dostępu do portu " + d +
                  ". Dodaj się do grupy dialout (sudo usermod -aG dialout $USER) i zaloguj ponownie.");
}

TEST(Explain, LinesAreCutAtCharacters) {
    EXPECT_EQ(first_characters("abc", 2), "ab");
    EXPECT_EQ(first_characters("abc", 5), "abc");
    // The limit counts characters, not bytes: the first three letters here take two bytes each, so
    // 6 of the 7 bytes are kept.
    EXPECT_EQ(first_characters("żółw", 3), "żół");
    EXPECT_EQ(first_characters("żółw", 0), "");
    std::string long_line;
    for (int i = 0; i < 300; ++i) long_line += "é";
    // The line is 300 characters of two bytes, 600 bytes in all; cutting it at 200 characters
    // leaves 400 bytes.
    EXPECT_EQ(first_characters(long_line, 200).size(), 400u);
}

}  // namespace
}  // namespace kelvorn::hamlib
