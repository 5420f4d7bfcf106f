#pragma once
// What setting up a daemon needs before anything is saved: the model list of
// an installed Hamlib program with its version, the serial devices of this
// computer with readable labels, and a trial run that starts a temporary
// rigctld on a free port and reads the radio once.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/held.hpp"
#include "base/wait.hpp"
#include "hamlib/daemon.hpp"
#include "hamlib/daemon_status.hpp"
#include "hamlib/hamlib.hpp"
#include "json/writer.hpp"
#include "rig/client.hpp"

namespace kelvorn::hamlib {

// One row of a daemon's model table.
struct Model {
    std::uint32_t id = 0;
    std::string maker;
    std::string name;

    // {"id", "maker", "name"}.
    void write(json::Writer& w) const;
    friend bool operator==(const Model&, const Model&) = default;
};

struct ModelList {
    std::vector<Model> models;  // sorted
    std::string version;        // "Hamlib 4.5.4", or empty
};

// `program --list` read into models, and `program --version` into the version.
// Fails under the program's path when the listing cannot be run, and with
// "{program} gave no list of models." when no row reads as a model.
ModelList models(const std::string& program);

// The models of a listing, sorted by maker, name (both lower-cased) and id.
// Where the listing has its header line ("Rig #"/"Rot #" ... "Mfg", "Model",
// "Version"), rows are cut at the header's column starts: a field that fills
// its column leaves only one blank before the next, which the blank rule below
// would read as part of one column. A row whose field runs into the next
// column, and a listing without a header, go by the blank rule: columns are
// separated by blanks weighing at least 2 (a tab 2, a space 1).
std::vector<Model> parse_models(std::string_view text);
// "Hamlib" and the word after it, from the words of a version output; empty
// without the word "Hamlib".
std::string parse_version(std::string_view text);

// The "Port type" of a model's capabilities (`program --model=N --dump-caps`),
// such as "None", "Network link" or "RS-232"; empty when it cannot be read.
std::string port_type(const std::string& program, std::uint32_t model);
// The port type read from a capabilities dump; empty without one.
std::string parse_port_type(std::string_view caps);
// Whether a model of that port type needs a serial device: not when it has
// none or reaches its radio over the network; an unknown type is given the
// benefit of the doubt (the daemon then says what it misses).
bool needs_device(std::string_view port_type);

// One serial device offered to the user.
struct SerialPort {
    std::string device;  // the path to use as the launch's device
    std::string label;

    // {"device", "label"}.
    void write(json::Writer& w) const;
    friend bool operator==(const SerialPort&, const SerialPort&) = default;
};

// The folders the serial-port list reads; tests give a tree of their own.
struct PortRoots {
    std::filesystem::path by_id = "/dev/serial/by-id";
    std::filesystem::path dev = "/dev";
    std::filesystem::path sys = "/sys/class/tty";
};

// The stable by-id names first found, then the /dev entries beginning
// "ttyUSB", "ttyACM" or "ttyAMA" that no by-id name points at; sorted by label,
// one port per device. Never fails: what cannot be read adds nothing.
std::vector<SerialPort> serial_ports(const PortRoots& roots = {});

// The USB serial number and product name of a terminal (such as ttyUSB0), each
// empty when unknown.
struct About {
    std::string serial;
    std::string product;
};
About sysfs_about(std::string_view name, const std::filesystem::path& sys = "/sys/class/tty");
// "serial · product (ttyUSB0)", leaving out what is empty (and a product equal
// to the serial); the terminal name alone when nothing is known.
std::string label(std::string_view name, const About& about);

// The waits and surroundings of a trial; empty members take the system's.
struct TrialOptions {
    // The trial's own waits, its 12 s and the radio client's deadlines.
    base::Timing timing;
    // The temporary supervisor's; an empty timing takes the trial's.
    Options supervisor;
    // The temporary supervisor's status, fresh by default; a test may watch it.
    base::Held<DaemonStatus> status;
};
inline constexpr std::int64_t TRIAL_LIMIT_MS = 12'000;
inline constexpr std::int64_t TRIAL_WAIT_MS = 300;

// Starts rigctld with `launch` on a free port of 127.0.0.1 and reads the radio
// once. Fails with the daemon's own explanation where it has one (the install
// hint, the dialout text), else with the radio client's last error after 12 s,
// else "Hamlib did not start for this radio.". The temporary daemon is always
// ended before this returns.
rig::Reading trial(const Launch& launch, const std::optional<std::string>& folder, TrialOptions options = {});

}  // namespace kelvorn::hamlib
