#pragma once
// What start-up decides before any window exists: the data folder, the one
// process that may use it, and the window's remembered placement.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kelvorn::desktop {

inline constexpr std::string_view APPLICATION_ID = "org.kelvorn.desktop";

// The default data folder ($XDG_DATA_HOME, else ~/.local/share, joined with
// the application id), resolved always; then KELVORN_DATA when it is set, used
// unchanged (an empty value included). Fails when no default can be resolved.
std::filesystem::path data_folder();

// Exclusive hold of "<data folder>/.kelvorn.lock" for the life of the process:
// two processes on one data folder would both run backups, daemons and
// listeners, and erase files under each other. The folder is made (0700) when
// missing; an empty path means the working folder. Fails with "kelvorn is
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

}  // namespace kelvorn::desktop
