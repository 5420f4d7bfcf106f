#pragma once
// The detailed map's pieces, fetched for the page from the download host: byte
// ranges of the one published archive and the published glyph files. The page
// names a piece; no URL, path or header comes from it.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "json/input.hpp"
#include "json/value.hpp"

namespace kelvorn::basemap {

inline constexpr std::uint64_t MAX_RANGE = 4 * 1024 * 1024;
inline constexpr std::uint64_t MAX_END = 16ULL * 1024 * 1024 * 1024;
inline constexpr std::size_t MAX_GLYPHS = 512 * 1024;
inline constexpr int MAX_IN_FLIGHT = 6;

struct Range {
    std::uint64_t offset = 0;
    std::uint64_t length = 0;
};
struct Glyphs {
    std::string font;
    std::string range;
};
using Part = std::variant<Range, Glyphs>;

// The argument "part": {"kind": "range", "offset", "length"} or
// {"kind": "glyphs", "font", "range"}; other keys are ignored.
Part read_part(const json::Value& value);

struct Target {
    std::string url;
    std::optional<std::pair<std::uint64_t, std::uint64_t>> range;  // inclusive
    std::size_t cap = 0;
};

// Checks the piece against the published ones and gives what to fetch from `host`.
Target request(const Part& part, std::string_view host);

// Fetches the piece: at most MAX_IN_FLIGHT at a time in the process (the rest
// wait their turn), 20 s each, no cache. Throws "map download host is not
// configured" at once when the build names no host.
std::string fetch(const Part& part);

}  // namespace kelvorn::basemap
