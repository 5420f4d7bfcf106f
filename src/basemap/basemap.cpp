/*
 * Turns a page's JSON description of a map piece into one HTTP fetch. read_part builds a byte
 * range or a glyph request, request checks it against fixed limits and lists and forms the URL,
 * and fetch runs the transfer under a process-wide cap. Failures leave as exceptions, and a slot
 * is taken after the checks, so a rejected piece does not wait for one.
 */
#include "basemap/basemap.hpp"

#include <array>
#include <charconv>
#include <condition_variable>
#include <mutex>

#include "base/error.hpp"
#include "http/http.hpp"
#include "json/json.hpp"

namespace kelvorn::basemap {
namespace {

constexpr std::string_view ARCHIVE = "basemap-v4.pmtiles";
constexpr std::array<std::string_view, 3> FONTS = {"Noto Sans Regular", "Noto Sans Medium",
                                                   "Noto Sans Italic"};
// First numbers of the glyph ranges on offer; request() accepts each with first + 255 as its last,
// so 7680 goes with 7935.
constexpr std::array<std::uint32_t, 8> BLOCKS = {0, 256, 512, 768, 1024, 1280, 7680, 8192};

// The callbacks in read_part choose the target by position in this table, so the row order must
// match them.
constexpr json::FieldRule RANGE_FIELDS[] = {{"offset", true, false}, {"length", true, false}};
constexpr json::RecordShape RANGE_SHAPE{"struct Range", RANGE_FIELDS, true};
constexpr json::FieldRule GLYPH_FIELDS[] = {{"font", true, false}, {"range", true, false}};
constexpr json::RecordShape GLYPH_SHAPE{"struct Glyphs", GLYPH_FIELDS, true};

// A decimal u32 with an optional leading "+", in the number reader's words.
std::uint32_t read_u32(std::string_view text) {
    // std::from_chars takes no leading plus. One is removed, so "++5" still fails the digit check.
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) throw kelvorn::fault("cannot parse integer from empty string");
    // std::from_chars would stop quietly at a non-digit; checking first leaves overflow, such as
    // 4294967296, as its remaining failure.
    for (char c : text)
        if (c < '0' || c > '9') throw kelvorn::fault("invalid digit found in string");
    std::uint32_t n = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
    if (ec != std::errc() || end != text.data() + text.size())
        throw kelvorn::fault("number too large to fit in target type");
    return n;
}

// Fetches beyond the limit wait here instead of holding a thread of the
// caller's pool inside the transport.
class Slots {
public:
    void acquire() {
        std::unique_lock lock(mutex_);
        cv_.wait(lock, [&] { return used_ < MAX_IN_FLIGHT; });
        ++used_;
    }
    void release() {
        {
            std::lock_guard lock(mutex_);
            --used_;
        }
        // One freed slot admits one waiter; notifying after the unlock spares it from waking into
        // a held mutex.
        cv_.notify_one();
    }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    int used_ = 0;
};

Slots& slots() {
    // One instance for the process, initialised thread-safely on first use, so all fetches share
    // the count.
    static Slots s;
    return s;
}

// Gives the slot back when a fetch throws too; a copy would release it twice.
struct SlotGuard {
    SlotGuard() { slots().acquire(); }
    ~SlotGuard() { slots().release(); }
    SlotGuard(const SlotGuard&) = delete;
    SlotGuard& operator=(const SlotGuard&) = delete;
};

}  // namespace

Part read_part(const json::Value& value) {
    if (!value.is_object()) throw kelvorn::fault("invalid type: expected internally tagged enum Part");
    const json::Value* kind = value.find("kind");
    if (!kind) throw kelvorn::fault("missing field `kind`");
    if (!kind->is_string()) throw kelvorn::fault("invalid type: expected a string");
    json::TreeInput in(value);
    if (kind->as_string() == "range") {
        Range r;
        json::read_record(in, RANGE_SHAPE, [&](std::size_t i) {
            (i == 0 ? r.offset : r.length) = in.read_unsigned(UINT64_MAX, "u64");
        });
        return r;
    }
    if (kind->as_string() == "glyphs") {
        Glyphs g;
        json::read_record(in, GLYPH_SHAPE, [&](std::size_t i) {
            in.read_string(i == 0 ? g.font : g.range, "a string");
        });
        return g;
    }
    throw kelvorn::fault("unknown variant `" + kind->as_string() + "`, expected `range` or `glyphs`");
}

Target request(const Part& part, std::string_view host) {
    std::string base = "https://" + std::string(host) + "/map/";
    if (const auto* r = std::get_if<Range>(&part)) {
        if (r->length == 0 || r->length > MAX_RANGE)
            throw kelvorn::fault("map range of " + std::to_string(r->length) + " bytes");
        // Subtracting keeps a huge offset from wrapping the sum, and cannot go below zero because
        // length is at most MAX_RANGE, well under MAX_END.
        if (r->offset > MAX_END - r->length) throw kelvorn::fault("map range past the file");
        // The end is inclusive: offset 100 with length 50 gives 100 to 149.
        return Target{base + std::string(ARCHIVE),
                      std::pair{r->offset, r->offset + r->length - 1},
                      static_cast<std::size_t>(r->length)};
    }
    const auto& g = std::get<Glyphs>(part);
    bool known = false;
    for (auto f : FONTS) known = known || f == g.font;
    if (!known) throw kelvorn::fault("no such map font");
    auto dash = g.range.find('-');
    if (dash == std::string::npos) throw kelvorn::fault("glyph range");
    std::uint32_t first = read_u32(std::string_view(g.range).substr(0, dash));
    std::uint32_t last = read_u32(std::string_view(g.range).substr(dash + 1));
    bool published = false;
    for (auto b : BLOCKS) published = published || b == first;
    if (!published || last != first + 255)
        throw kelvorn::fault("glyph range " + g.range + " is not published");
    std::string font;
    for (char c : g.font) font += c == ' ' ? std::string("%20") : std::string(1, c);
    // The path is rebuilt from the parsed numbers, so "+0-0255" asks for 0-255.pbf.
    return Target{base + "fonts/" + font + "/" + std::to_string(first) + "-" +
                      std::to_string(last) + ".pbf",
                  std::nullopt, MAX_GLYPHS};
}

std::string fetch(const Part& part) {
    std::string host = http::map_host();
    if (host.empty()) throw kelvorn::fault("map download host is not configured");
    Target t = request(part, host);
    http::Request r;
    r.url = t.url;
    r.range = t.range;
    r.max_bytes = t.cap;
    r.timeout = std::chrono::milliseconds(20000);
    r.who = "map server";
    // A server that ignores the range answers 200 with the whole file, so a range fetch accepts
    // 206 alone.
    if (t.range) r.accept = [](long status) { return status == 206; };
    SlotGuard slot;
    try {
        return http::get(r).body;
    } catch (const Error& e) {
        if (e.has_marker(http::TOO_LARGE_MARKER)) throw kelvorn::fault("map answer too large");
        throw;
    }
}

}  // namespace kelvorn::basemap
