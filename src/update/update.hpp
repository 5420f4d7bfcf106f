#pragma once
// The daily question to the update-check endpoint: which version is the newest.
// The request carries only the program's version, the operating system and,
// until a first answer has arrived, a first-time mark.
#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/version.hpp"
#include "json/input.hpp"
#include "json/writer.hpp"

namespace kelvorn::update {

inline constexpr std::string_view CURRENT = base::VERSION;

// The persisted state, "update-check.json" in the data folder.
struct State {
    bool enabled = true;
    std::string checked_on;  // UTC day "%Y-%m-%d" of the last successful check
    bool announced = false;  // a check has succeeded: no first-time mark any more
    std::optional<std::string> latest;
    std::optional<std::string> url;

    static State read(json::Input& in);
    void write(json::Writer& w) const;
    // Fails with the context "update state".
    static State from_text(std::string_view text);
    bool operator==(const State&) const = default;
};

// The endpoint's answer; keys other than these two are ignored.
struct Answer {
    std::optional<std::string> version;
    std::optional<std::string> url;

    static Answer read(json::Input& in);
    // Fails with the context "update answer".
    static Answer from_text(std::string_view text);
};

// The view the page shows.
struct Update {
    bool enabled = true;
    std::string current{CURRENT};
    std::optional<std::string> latest;
    bool newer = false;
    std::optional<std::string> url;

    void write(json::Writer& w) const;
    bool operator==(const Update&) const = default;
};

// Fetches a URL and gives the answer's body, or throws the client's error.
using Fetch = std::function<std::string(const std::string& url)>;

// The client of the real endpoint: at most 8 s and 2 MiB, any 2xx status.
// Throws "update check is not configured in this build" when the build names no host.
std::string fetch_endpoint(const std::string& url);
// The endpoint's base, "https://" and the host; empty when none is configured.
std::string endpoint_base();

// Asks the endpoint when forced, or when enabled and not yet asked today
// (`today` is the UTC day text). An automatic check that fails leaves the state
// as it was and answers its view; a forced one throws.
Update check(State& state, const Fetch& fetch, std::string_view base, std::string_view today,
             bool force);

Update view(const State& state);

// (major, minor, patch) of "1.2.3": white space trimmed at both ends, an optional
// leading "+" on each number, pieces past the third ignored.
std::optional<std::array<std::uint32_t, 3>> parts(std::string_view version);

// Nothing when the file does not exist; a damaged file fails with "update state".
std::optional<State> load_file(const std::filesystem::path& path);
// Writes the compact state whole over `path` (base::write_file_atomic), making
// the missing folders first.
void save_file(const std::filesystem::path& path, const State& state);

}  // namespace kelvorn::update
