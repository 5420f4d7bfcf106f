/*
 * Settles what a run starts from: where its files lie, whether this process may use the data
 * folder, and what the remembered window, language and test settings say. The window and language
 * functions only work out paths and convert text; reading and writing those files is left to the
 * caller. Damaged remembered state falls back to defaults, whereas a data folder that cannot be
 * resolved or locked, or test settings that cannot be read, throw.
 */
#include "shell/startup.hpp"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include <fmt/core.h>

#include "base/error.hpp"
#include "base/file.hpp"
#include "json/json.hpp"
#include "logbooks/logbooks.hpp"
#include "relay_route/relay_route.hpp"

namespace kelvorn::desktop {

namespace {
// A relative path in the variable counts as unset, as the XDG base directory rules ask. `fallback`
// is relative to HOME, and nullopt means neither variable helped.
std::optional<std::filesystem::path> home_based(const char* variable, const char* fallback) {
    const char* v = std::getenv(variable);
    if (v && *v && v[0] == '/') return std::filesystem::path(v);
    const char* home = std::getenv("HOME");
    if (home && *home) return std::filesystem::path(home) / fallback;
    return std::nullopt;
}
}  // namespace

std::filesystem::path data_folder() {
    auto base = home_based("XDG_DATA_HOME", ".local/share");
    if (!base)
        throw Error("cannot resolve the user's data folder: neither XDG_DATA_HOME nor HOME is set");
    std::filesystem::path fallback = *base / APPLICATION_ID;
    if (const char* chosen = std::getenv("KELVORN_DATA")) return std::filesystem::path(chosen);
    return fallback;
}

DataFolderLock::DataFolderLock(const std::filesystem::path& folder) {
    std::filesystem::path dir = folder.empty() ? std::filesystem::path(".") : folder;
    // The logbook layer makes the folder and its parents, and names a path that
    // is no folder in its own words.
    logbooks::make_data_folder(dir);
    std::filesystem::path file = dir / ".kelvorn.lock";
    // O_CLOEXEC matters for the lock as well: a started program that inherited the descriptor
    // would keep the lock held after this process ends.
    fd_ = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd_ < 0)
        throw Error(fmt::format("cannot open {}: {}", file.string(), ::strerror(errno)));
    if (::flock(fd_, LOCK_EX | LOCK_NB) != 0) {
        // Saved first, because close() may change errno. The descriptor is closed by hand since
        // the destructor does not run for a constructor that throws.
        int err = errno;
        ::close(fd_);
        fd_ = -1;
        if (err == EWOULDBLOCK)
            throw Error(fmt::format("kelvorn is already running with the data folder {}",
                                    dir.string()));
        throw Error(fmt::format("cannot lock {}: {}", file.string(), ::strerror(err)));
    }
}

DataFolderLock::~DataFolderLock() {
    // Closing the descriptor gives up the lock. The file stays behind, which does no harm: only
    // the lock counts, so a leftover file does not stop the next start.
    if (fd_ >= 0) ::close(fd_);
}

std::filesystem::path window_state_file() {
    auto base = home_based("XDG_CONFIG_HOME", ".config");
    // An empty path tells the caller that there is no place to keep the state; unlike data_folder,
    // this does not throw.
    if (!base) return {};
    return *base / APPLICATION_ID / ".window-state.json";
}

std::filesystem::path page_language_file() {
    auto base = home_based("XDG_CONFIG_HOME", ".config");
    if (!base) return {};
    return *base / APPLICATION_ID / ".page-language";
}

// Trailing newlines and spaces are dropped, so the "en\n" of page_language_text reads back as
// true. The match is otherwise exact: "EN" gives nullopt.
std::optional<bool> read_page_language(std::string_view text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.remove_suffix(1);
    if (text == "en") return true;
    if (text == "pl") return false;
    return std::nullopt;
}

std::string page_language_text(bool english) { return english ? "en\n" : "pl\n"; }

std::vector<std::string> view_languages(bool english) {
    return {english ? "en-GB" : "pl-PL"};
}

namespace {
std::optional<int> int_member(const json::Value& o, std::string_view key) {
    const json::Value* v = o.find(key);
    if (!v || !v->is_integer()) return std::nullopt;
    std::int64_t i = v->as_i64();
    // The limit of a million either way keeps the cast to int exact. Values that are not negative
    // are compared unsigned, so one beyond the signed 64-bit range is still refused.
    if (v->as_integer().negative ? i < -1'000'000 : v->as_u64() > 1'000'000) return std::nullopt;
    return static_cast<int>(i);
}
bool bool_member(const json::Value& o, std::string_view key) {
    const json::Value* v = o.find(key);
    return v && v->is_bool() && v->as_bool();
}
}  // namespace

WindowState read_window_state(std::string_view text, const std::vector<Rect>& monitors) {
    WindowState state;
    json::Value o;
    try {
        o = json::parse(text);
    } catch (const Error&) {
        return state;
    }
    if (!o.is_object()) return state;
    auto w = int_member(o, "width"), h = int_member(o, "height");
    // Width and height count only as a pair. A stored 500 by 900 becomes 840 by 900, while 0 by
    // 900 leaves the default 1280 by 850.
    if (w && h && *w > 0 && *h > 0) {
        state.width = std::max(*w, MIN_WIDTH);
        state.height = std::max(*h, MIN_HEIGHT);
    }
    auto x = int_member(o, "x"), y = int_member(o, "y");
    if (x && y) {
        for (const auto& m : monitors) {
            // Only the window's top left corner is tested, and the far edges are excluded: a
            // monitor at x 0 with width 1920 takes 0 to 1919. With no match x and y stay unset.
            if (*x >= m.x && *x < m.x + m.width && *y >= m.y && *y < m.y + m.height) {
                state.x = x;
                state.y = y;
                break;
            }
        }
    }
    state.maximized = bool_member(o, "maximized");
    state.fullscreen = bool_member(o, "fullscreen");
    return state;
}

std::string window_state_text(const WindowState& state) {
    json::Value o = json::Value::object();
    o.set("width", json::Value(state.width));
    o.set("height", json::Value(state.height));
    if (state.x && state.y) {
        o.set("x", json::Value(*state.x));
        o.set("y", json::Value(*state.y));
    }
    o.set("maximized", json::Value(state.maximized));
    o.set("fullscreen", json::Value(state.fullscreen));
    o.set("visible", json::Value(true));
    return json::to_pretty(o) + "\n";
}

TestSwitches test_switches(bool automation) {
    TestSwitches out;
    if (!automation) return out;
    if (const char* folder = std::getenv("KELVORN_TEST_DIALOGS"))
        out.dialogs = std::filesystem::path(folder);
    if (const char* file = std::getenv("KELVORN_TEST_NETWORK")) {
        std::string text;
        try {
            text = base::read_file(file, 64 * 1024);
        } catch (const Error& e) {
            throw Error(fmt::format("cannot read the test network settings {}: {}", file, e.message()));
        }
        // Outside the try block, so a malformed setting keeps its own message and only a failed
        // read is reported with the file's name.
        TestNetwork network = test_network(text);
        out.network = std::move(network.seam);
        out.relay = std::move(network.relay);
    }
    return out;
}

TestNetwork test_network(std::string_view text) {
    TestNetwork out;
    auto relay = [&]() -> RelaySettings& {
        if (!out.relay) out.relay.emplace();
        return *out.relay;
    };
    // Returns true for a key it has taken and false for one it does not know, which leaves that
    // key to parse_seam. The first relay key creates the relay settings and later ones add to
    // them.
    auto relay_key = [&](std::string_view key, std::string_view value) {
        constexpr std::uint64_t LONGEST_MS = 600'000;
        if (key == "relay_ca") {
            relay().node.ca_file = value;
        } else if (key == "relay_host") {
            auto [name, port] = http::seam_loopback(value);
            // A host named twice keeps the port of its last line.
            relay().node.loopback.insert_or_assign(std::move(name), port);
        } else if (key == "relay_wait_ms") {
            relay().node.relay_wait_ms = static_cast<std::int64_t>(http::seam_number(value, LONGEST_MS));
        } else if (key == "relay_session_ms") {
            relay().session_timeout_ms = static_cast<std::int64_t>(http::seam_number(value, LONGEST_MS));
        } else if (key == "relay_default") {
            auto& defaults = relay().defaults;
            // Created before the value is looked at, so an empty value alone leaves a list that is
            // present but has no relay, which differs from no list. Each further line with an
            // address appends one relay.
            if (!defaults) defaults.emplace();
            if (value.empty()) return true;
            defaults->relays.push_back(relay_route::relay_url(value));
        } else {
            return false;
        }
        return true;
    };
    out.seam = http::parse_seam(text, relay_key);
    return out;
}

}  // namespace kelvorn::desktop
