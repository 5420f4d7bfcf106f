#pragma once
// How the program starts a Hamlib daemon itself (`rigctld` for a radio,
// `rotctld` for a rotator): the settings of one launch, their JSON form and the
// checks they pass before anything is started with them; what the supervisor
// starts (Spec, its command line, where the program file is); how outside
// runs of the programs are made (capture); and the private records by which a
// daemon of an earlier run of this program is recognised.
//
// The supervisor is daemon.hpp, model lists, serial ports and trials models.hpp.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/time.hpp"
#include "bounded_process/bounded_process.hpp"

#include "json/input.hpp"
#include "json/writer.hpp"

namespace kelvorn::hamlib {

enum class Tool { rig, rotor };

// "rigctld" or "rotctld".
std::string_view program(Tool tool) noexcept;

struct Launch {
    bool enabled = false;    // read by the facade; the checks ignore it
    std::uint32_t model = 0;  // 0: no model chosen
    std::string device;
    std::uint32_t speed = 0;  // 0: the daemon's default

    // "enabled", "model", "device" required, a missing "speed" reads as 0.
    static Launch read(json::Input& in);
    void write(json::Writer& w) const;

    friend bool operator==(const Launch&, const Launch&) = default;
};

// The launch of one named radio of the radio settings.
struct RadioLaunch {
    std::string radio;
    Launch launch;

    static RadioLaunch read(json::Input& in);
    void write(json::Writer& w) const;

    friend bool operator==(const RadioLaunch&, const RadioLaunch&) = default;
};

// The first rule the launch breaks, as a bilingual kelvorn::Error in the
// language of the moment. `enabled` is not looked at.
void check(const Launch& launch);

// True when no character of `text` is below U+0020 or within U+007F..U+009F.
// Settings texts that reach a command line or a socket address are held to it.
bool control_free(std::string_view text) noexcept;

// Everything a supervisor needs for one daemon. The facade restarts a daemon
// only when its Spec changes.
struct Spec {
    Launch launch;
    std::optional<std::string> folder;  // searched first for the program
    // Azimuth limits (minimum, maximum) in degrees; a rotator's only.
    std::optional<std::pair<std::int16_t, std::int16_t>> limits;
    std::uint16_t port = 0;  // on 127.0.0.1
    Tool tool = Tool::rig;

    friend bool operator==(const Spec&, const Spec&) = default;
};

// The daemon's arguments: "--model=N", "--rig-file=<device, trimmed>" (or
// "--rot-file="), "--serial-speed=N" unless the speed is 0, "--port=N",
// "--listen-addr=127.0.0.1". The supervisor adds the limits (limits_argument)
// and VERBOSITY.
std::vector<std::string> arguments(Tool tool, const Spec& spec, std::uint16_t port);
// "--set-conf=min_az=<min>,max_az=<max>".
std::string limits_argument(std::int16_t minimum, std::int16_t maximum);
// The lowest verbosity at which the daemon says why it cannot open its port
// ("serial_open: Unable to open /dev/ttyX - No such file or directory"):
// without it the daemon says nothing at all on a missing or forbidden port,
// and explain() would have nothing to explain. Still quiet while it runs.
inline constexpr std::string_view VERBOSITY = "-vv";

// Where the program is looked for, in this order: `folder` when given, every
// folder of `path_text` (the PATH variable's form, an empty entry standing for
// the current folder) when given, then /usr/bin, /usr/local/bin, /snap/bin.
std::vector<std::string> search_folders(const std::optional<std::string>& folder,
                                        const std::optional<std::string>& path_text);
// The first folder of `folders` holding a regular file (links followed) named
// as the tool's program, joined with that name; none when no folder has one.
std::optional<std::string> locate_in(Tool tool, const std::vector<std::string>& folders);
// locate_in over search_folders(folder, this process's PATH).
std::optional<std::string> locate(Tool tool, const std::optional<std::string>& folder);
// What to show when the program is not found: a bilingual kelvorn::Error text.
std::string install_hint(Tool tool);

// Runs a Hamlib program to its end: no shell, the AppImage's library paths
// removed, 15 s and 4 MiB per stream. The exit status is the caller's to judge.
inline constexpr std::int64_t CAPTURE_TIME_MS = 15'000;
inline constexpr std::size_t CAPTURE_BYTES = 4'194'304;
bounded_process::Output capture(const std::string& program, const std::vector<std::string>& arguments);

// ---- records of the daemons this program started ---------------------------------
//
// A daemon still listening from an earlier run is ended only on strong
// evidence: a record in a private folder (the user's, mode 0700, not a link)
// that no live supervisor holds, naming its pid and its start time, a process
// of this user with that start time, and a command line of the program with
// "--port=<port>" and "--listen-addr=127.0.0.1". Anything else listening on the
// port is someone else's daemon. Only this program reads the records.
//
// One instance of the program runs per data folder, so the records are kept
// per data folder: two instances never take each other's daemon for their own.
// A supervisor holds an flock on its record for as long as it supervises; the
// lock goes with the process, so only a record nobody holds is a leftover.

// $XDG_RUNTIME_DIR/kelvorn/<digest of the data folder's path>, or
// `data_folder`/run without XDG_RUNTIME_DIR.
std::filesystem::path record_folder(const std::filesystem::path& data_folder);
// Makes the folder when missing (0700, its parent too) and answers whether it
// is fit for the records: a real folder of this user that nobody else may enter.
bool private_folder(const std::filesystem::path& folder) noexcept;

struct Record {
    std::uint32_t pid = 0;
    std::uint64_t start_time = 0;  // /proc/<pid>/stat field 22, clock ticks since boot
    friend bool operator==(const Record&, const Record&) = default;
};
std::filesystem::path record_path(const std::filesystem::path& folder, Tool tool, std::uint16_t port);

// The record of a supervised daemon, locked while this object lives. Dropping
// it leaves the file, unlocked: what a supervisor that died leaves behind.
class HeldRecord {
public:
    HeldRecord() noexcept = default;
    HeldRecord(HeldRecord&& other) noexcept;
    HeldRecord& operator=(HeldRecord&& other) noexcept;
    HeldRecord(const HeldRecord&) = delete;
    HeldRecord& operator=(const HeldRecord&) = delete;
    ~HeldRecord();
    explicit operator bool() const noexcept { return fd_ >= 0; }
    // Removes the file when the record at its path is still this one, naming
    // this pid (another's record written since is left alone), then unlocks.
    void remove() noexcept;

private:
    friend HeldRecord write_record(const std::filesystem::path&, Tool, std::uint16_t, std::uint32_t) noexcept;
    HeldRecord(int fd, std::filesystem::path path, std::uint32_t pid) noexcept;
    void release() noexcept;
    int fd_ = -1;
    std::filesystem::path path_;
    std::uint32_t pid_ = 0;
};

// Writes the record of `pid` (its start time read now) and holds it; empty
// when it cannot.
HeldRecord write_record(const std::filesystem::path& folder, Tool tool, std::uint16_t port,
                        std::uint32_t pid) noexcept;
// The record, when one stands there and reads as one.
std::optional<Record> read_record(const std::filesystem::path& folder, Tool tool, std::uint16_t port) noexcept;
// Whether a live supervisor holds the record that stands there.
bool record_held(const std::filesystem::path& folder, Tool tool, std::uint16_t port) noexcept;
// The record that stands there when no supervisor holds it: removed and
// answered. None when it is held, missing or unreadable (an unreadable one is
// left in place).
std::optional<Record> take_leftover_record(const std::filesystem::path& folder, Tool tool,
                                           std::uint16_t port) noexcept;
void remove_record(const std::filesystem::path& folder, Tool tool, std::uint16_t port) noexcept;
// The start time of a live process of this user; none otherwise.
std::optional<std::uint64_t> start_time(std::uint32_t pid) noexcept;
// Whether the record names a process of this user, started when recorded,
// running the tool's program for 127.0.0.1:`port`: this program's leftover.
bool own_leftover(const Record& record, Tool tool, std::uint16_t port) noexcept;

}  // namespace kelvorn::hamlib
