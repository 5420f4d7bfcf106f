#pragma once
// What start-up decides before any window exists: the data folder, the one
// process that may use it, and the window's remembered placement.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/network/relay_settings.hpp"
#include "http/http.hpp"

namespace kelvorn::desktop {

inline constexpr std::string_view APPLICATION_ID = "org.kelvorn.desktop";

// The default data folder ($XDG_DATA_HOME, else ~/.local/share, joined with
// the application id), resolved always; then KELVORN_DATA when it is set, used
// unchanged (an empty value included). Fails when no default can be resolved.
std::filesystem::path data_folder();

// Exclusive hold of "<data folder>/.kelvorn.lock" for the life of the process:
// two processes on one data folder would both run backups, daemons and
// listeners, and erase files under each other. The folder and its missing
// parents are made (logbooks::make_data_folder, whose messages a failure
// carries); an empty path means the working folder. Fails with "kelvorn is
// already running with the data folder {path}" when another process holds it.
class DataFolderLock {
public:
    explicit DataFolderLock(const std::filesystem::path& folder);
    ~DataFolderLock();
    DataFolderLock(const DataFolderLock&) = delete;
    DataFolderLock& operator=(const DataFolderLock&) = delete;

private:
    int fd_ = -1;
};

// The window's size, position and states as kept between runs.
struct WindowState {
    int width = 1280;
    int height = 850;
    std::optional<int> x, y;
    bool maximized = false;
    bool fullscreen = false;
};

inline constexpr int MIN_WIDTH = 840;
inline constexpr int MIN_HEIGHT = 640;

struct Rect {
    int x = 0, y = 0, width = 0, height = 0;
};

// "$XDG_CONFIG_HOME/org.kelvorn.desktop/.window-state.json" (else ~/.config/...).
std::filesystem::path window_state_file();

// Leniently read: anything damaged or missing gives the defaults (per field
// where the rest is sound); the size is clamped to the minimum. A position is
// kept only when it lies on one of `monitors`. A stored "visible" is ignored:
// the window is the program's only way to be reached.
WindowState read_window_state(std::string_view text, const std::vector<Rect>& monitors);
std::string window_state_text(const WindowState& state);

// The page's language as the window last heard it, kept so that the web view
// starts in it: "$XDG_CONFIG_HOME/org.kelvorn.desktop/.page-language" holding
// "pl" or "en". Anything else reads as not known.
std::filesystem::path page_language_file();
std::optional<bool> read_page_language(std::string_view text);
std::string page_language_text(bool english);
// The web view's preferred languages for the page's language: the locale the
// page itself writes numbers and dates in.
std::vector<std::string> view_languages(bool english);

// What a test run changes, read from the environment only when the automation
// switch (KELVORN_TEST_AUTOMATION) is on, so that an operator's environment
// can never answer the program's dialogs nor send its requests elsewhere:
// - KELVORN_TEST_DIALOGS names the folder of the scripted dialogs (FifoDialogs);
// - KELVORN_TEST_NETWORK names a file of test network settings (test_network
//   reads it). An unreadable or malformed file fails.
struct TestSwitches {
    std::optional<std::filesystem::path> dialogs;
    std::optional<http::Seam> network;
    // Only when the file names a relayed node's setting.
    std::optional<RelaySettings> relay;
};
TestSwitches test_switches(bool automation);

// The test network settings: the HTTPS client's keys as http::parse_seam reads
// them, and beside them the relayed node's, which every logbook's facade gets:
// - "relay_ca=FILE": the CA file https relays are checked against;
// - "relay_host=NAME:PORT": a relay host reached on 127.0.0.1:PORT (its
//   certificate still checked against NAME); one line per host;
// - "relay_wait_ms=N": the wait for the first relay (30 s in the product);
// - "relay_session_ms=N": the relayed streams' session time;
// - "relay_default=URL": one relay of the list used when none is stored, in
//   place of the build's; an empty value replaces it with no relay at all.
// `relay` is set when any of these appears; a malformed value fails as the
// HTTPS client's keys do.
struct TestNetwork {
    http::Seam seam;
    std::optional<RelaySettings> relay;
};
TestNetwork test_network(std::string_view text);

}  // namespace kelvorn::desktop
