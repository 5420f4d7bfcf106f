// The window state file is read leniently: whatever it holds, the reader gives
// a usable state (at least the minimum size) and what it writes reads back.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "shell/startup.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace kelvorn::desktop;
    std::string_view text(reinterpret_cast<const char*>(data), size);
    const std::vector<Rect> monitors{{0, 0, 1920, 1080}, {1920, 0, 1280, 1024}};
    WindowState state = read_window_state(text, monitors);
    if (state.width < MIN_WIDTH || state.height < MIN_HEIGHT) std::abort();
    WindowState again = read_window_state(window_state_text(state), monitors);
    if (again.width != state.width || again.height != state.height || again.x != state.x ||
        again.maximized != state.maximized || again.fullscreen != state.fullscreen)
        std::abort();
    return 0;
}
