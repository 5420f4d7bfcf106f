// Any bytes as the page's "part" argument of the base-map command: only
// kelvorn::Error escapes, and whatever passes the checks asks the download host
// only for what it publishes: a range inside the archive and the cap, or a glyph
// block of a known font.
#include <cstddef>
#include <cstdint>
#include <string>
#include <variant>

#include "basemap/basemap.hpp"
#include "base/error.hpp"
#include "json/json.hpp"
#include "record_reader.hpp"

namespace basemap = kelvorn::basemap;
using kelvorn::fuzz_support::fault;

namespace {

constexpr const char* TARGET = "basemap_part";
constexpr std::string_view BASE = "https://maps.invalid/map/";

bool plain_path(std::string_view path) {
    for (char c : path) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                        c == '.' || c == '/' || c == '%';
        if (!ok) return false;
    }
    return path.find("..") == std::string_view::npos && path.find("//") == std::string_view::npos;
}

void check_target(const basemap::Part& part, const std::string& doc) {
    basemap::Target t;
    try {
        t = basemap::request(part, "maps.invalid");
    } catch (const kelvorn::Error&) {
        return;
    }
    if (t.url.compare(0, BASE.size(), BASE) != 0) fault(TARGET, "Target", "a URL off the map folder", doc);
    if (!plain_path(std::string_view(t.url).substr(BASE.size()))) fault(TARGET, "Target", "an unexpected path", t.url);
    if (const auto* r = std::get_if<basemap::Range>(&part)) {
        if (!t.range || t.range->first != r->offset || t.range->second < t.range->first)
            fault(TARGET, "Target", "a range other than the one asked", doc);
        const std::uint64_t length = t.range->second - t.range->first + 1;
        if (length != r->length || length > basemap::MAX_RANGE || t.range->second >= basemap::MAX_END ||
            t.cap != length)
            fault(TARGET, "Target", "a range beyond the limits", doc);
    } else {
        if (t.range || t.cap != basemap::MAX_GLYPHS) fault(TARGET, "Target", "a glyph file fetched in part", doc);
        if (t.url.size() < 4 || t.url.compare(t.url.size() - 4, 4, ".pbf") != 0)
            fault(TARGET, "Target", "a glyph URL that is not a glyph file", t.url);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string doc(reinterpret_cast<const char*>(data), size);
    kelvorn::json::Value value;
    try {
        value = kelvorn::json::parse(doc);
    } catch (const kelvorn::Error&) {
        return 0;
    }
    basemap::Part part;
    try {
        part = basemap::read_part(value);
    } catch (const kelvorn::Error&) {
        return 0;
    }
    check_target(part, doc);
    // Command arguments arrive normalised: the part reads the same way there.
    try {
        (void)basemap::read_part(kelvorn::json::normalized(value));
    } catch (const kelvorn::Error&) {
    }
    return 0;
}
