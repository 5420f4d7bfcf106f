/*
 * Answers questions about bands and modes from constexpr tables. A frequency is found in BANDS by
 * binary search, which relies on the row order checked at compile time. Mode texts are either
 * raised to ASCII upper case before they meet the upper-case lists or compared with letter case
 * ignored. submode_for builds on submodes and default_submode, and lower_sideband_bands puts every
 * row through default_submode, so the sideband rule lives in one place. The views handed out point
 * at static storage, so callers may keep them.
 */
#include "bands/bands.hpp"

#include <algorithm>
#include <array>
#include <vector>

#include "json/writer.hpp"
#include "unicode/unicode.hpp"

namespace kelvorn::bands {

namespace {

using namespace std::string_view_literals;

// The declared size must match the rows: a spare row would be zero-filled, and sorted_and_disjoint
// would then stop the build.
constexpr std::array<Band, 33> BANDS{{
    {"2190m", 135700, 137800},
    {"630m", 472000, 479000},
    {"560m", 501000, 504000},
    {"160m", 1800000, 2000000},
    {"80m", 3500000, 4000000},
    {"60m", 5060000, 5450000},
    {"40m", 7000000, 7300000},
    {"30m", 10100000, 10150000},
    {"20m", 14000000, 14350000},
    {"17m", 18068000, 18168000},
    {"15m", 21000000, 21450000},
    {"12m", 24890000, 24990000},
    {"10m", 28000000, 29700000},
    {"8m", 40000000, 45000000},
    {"6m", 50000000, 54000000},
    // One hertz above 6m's upper edge, so that 54 MHz itself stays in 6m.
    {"5m", 54000001, 69900000},
    {"4m", 70000000, 71000000},
    {"2m", 144000000, 148000000},
    {"1.25m", 222000000, 225000000},
    {"70cm", 420000000, 450000000},
    {"33cm", 902000000, 928000000},
    {"23cm", 1240000000, 1300000000},
    {"13cm", 2300000000, 2450000000},
    {"9cm", 3300000000, 3500000000},
    {"6cm", 5650000000, 5925000000},
    {"3cm", 10000000000, 10500000000},
    {"1.25cm", 24000000000, 24250000000},
    {"6mm", 47000000000, 47200000000},
    {"4mm", 75500000000, 81000000000},
    {"2.5mm", 119980000000, 123000000000},
    {"2mm", 134000000000, 149000000000},
    {"1mm", 241000000000, 250000000000},
    {"submm", 300000000000, 7500000000000},
}};

constexpr bool sorted_and_disjoint() {
    for (std::size_t i = 0; i < BANDS.size(); ++i) {
        if (BANDS[i].low_hz > BANDS[i].high_hz) return false;
        // Both edges are inclusive, so a shared edge counts as an overlap: with 6m ending at
        // 54000000, the next row may start no lower than 54000001.
        if (i > 0 && BANDS[i - 1].high_hz >= BANDS[i].low_hz) return false;
    }
    return true;
}
// for_frequency's binary search is only right on such a table.
static_assert(sorted_and_disjoint());

constexpr std::array SSB_SUBMODES{"USB"sv, "LSB"sv};
constexpr std::array PSK_SUBMODES{"PSK31"sv, "PSK63"sv, "PSK125"sv, "QPSK31"sv, "QPSK63"sv};
constexpr std::array MFSK_SUBMODES{"FT4"sv, "FST4"sv, "JS8"sv, "Q65"sv, "FSQCALL"sv};
constexpr std::array RTTY_SUBMODES{"ASCI"sv};
constexpr std::array OLIVIA_SUBMODES{"OLIVIA 4/125"sv, "OLIVIA 8/250"sv, "OLIVIA 16/500"sv,
                                     "OLIVIA 32/1000"sv};
constexpr std::array DIGITALVOICE_SUBMODES{"C4FM"sv, "DMR"sv, "DSTAR"sv, "FREEDV"sv, "M17"sv};

struct SubmodeRow {
    std::string_view mode;
    std::span<const std::string_view> submodes;
};
// Each row only views one of the arrays above, so those must keep static storage.
constexpr std::array<SubmodeRow, 6> SUBMODES{{
    {"SSB", SSB_SUBMODES},
    {"PSK", PSK_SUBMODES},
    {"MFSK", MFSK_SUBMODES},
    {"RTTY", RTTY_SUBMODES},
    {"OLIVIA", OLIVIA_SUBMODES},
    {"DIGITALVOICE", DIGITALVOICE_SUBMODES},
}};

// Lists sidebands and voice submodes beside the modes, so slot_group puts USB and SSB in the same
// group. Entries must be upper case, since contains matches exactly.
constexpr std::array PHONE_MODES{"SSB"sv,  "USB"sv,   "LSB"sv,   "AM"sv,   "FM"sv,
                                 "DV"sv,   "DMR"sv,   "M17"sv,   "C4FM"sv, "PHONE"sv,
                                 "DSTAR"sv, "FREEDV"sv, "DIGITALVOICE"sv};
constexpr std::array IMAGE_MODES{"ATV"sv, "FAX"sv, "SSTV"sv, "IMAGE"sv};

constexpr std::array<std::string_view, 32> MODES{
    "SSB", "CW", "FM", "AM", "FT8", "FT4", "RTTY", "PSK",
    "JT65", "JT9", "MFSK", "JS8", "OLIVIA", "CONTESTI", "HELL", "SSTV",
    "ATV", "DIGITALVOICE", "DSTAR", "C4FM", "DMR", "PKT", "MSK144", "FSK441",
    "Q65", "WSPR", "ARDOP", "DOMINO", "PAC", "ROS", "THROB", "VOI",
};

// Bytes outside a to z, those of UTF-8 sequences included, pass unchanged, and the locale plays no
// part.
char ascii_upper(char c) noexcept { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c; }

std::string ascii_upper(std::string_view s) {
    std::string out(s);
    for (char& c : out) c = ascii_upper(c);
    return out;
}

bool ascii_iequal(std::string_view a, std::string_view b) noexcept {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (ascii_upper(a[i]) != ascii_upper(b[i])) return false;
    return true;
}

template <std::size_t N>
bool contains(const std::array<std::string_view, N>& list, std::string_view s) noexcept {
    return std::find(list.begin(), list.end(), s) != list.end();
}

}  // namespace

void Band::write(json::Writer& w) const {
    w.begin_object();
    w.member("name", name);
    w.key("low_hz");
    w.u64(low_hz);
    w.key("high_hz");
    w.u64(high_hz);
    w.end_object();
}

std::span<const Band> table() noexcept { return BANDS; }

std::optional<std::string_view> for_frequency(std::uint64_t hz) noexcept {
    // The first band whose upper edge is at or above hz is the only candidate.
    const auto it = std::lower_bound(BANDS.begin(), BANDS.end(), hz,
                                     [](const Band& b, std::uint64_t f) { return b.high_hz < f; });
    // The end test must come first, as above the last band there is no row to read. 7400000 Hz
    // lies past 40m, so the candidate is 30m, whose lower edge of 10100000 rules it out.
    if (it == BANDS.end() || hz < it->low_hz) return std::nullopt;
    return it->name;
}

std::string_view slot_group(std::string_view mode) {
    const std::string_view trimmed = unicode::trim(mode);
    if (trimmed.empty()) return {};
    // The local copy serves the comparisons alone; the results are literals, so no view into it
    // escapes. A mode that no list claims, FT8 or an unknown one, falls through to DATA.
    const std::string upper = ascii_upper(trimmed);
    if (upper == "CW") return "CW";
    if (contains(PHONE_MODES, upper)) return "PHONE";
    if (contains(IMAGE_MODES, upper)) return "IMAGE";
    return "DATA";
}

std::span<const std::string_view> submodes(std::string_view mode) noexcept {
    for (const auto& row : SUBMODES)
        if (ascii_iequal(row.mode, mode)) return row.submodes;
    return {};
}

std::string_view default_submode(std::string_view mode, std::string_view band) {
    if (!ascii_iequal(unicode::trim(mode), "SSB")) return {};
    const std::string_view name = unicode::trim(band);
    // A band's upper edge decides: 40m ends at 7300000 and gives LSB, 30m ends at 10150000 and
    // gives USB.
    for (const auto& row : BANDS) {
        if (!ascii_iequal(row.name, name)) continue;
        // 60m lies below 10 MHz but is worked on USB by regulation.
        return (row.high_hz > 9999999 || row.name == "60m") ? "USB" : "LSB";
    }
    return {};
}

std::string submode_for(std::string_view mode, std::string_view band, std::string_view submode) {
    // With SSB on 20m, "lsb" is allowed and gives LSB, while "FT8" is not and falls back to USB.
    const std::string wanted = ascii_upper(unicode::trim(submode));
    for (const auto s : submodes(mode))
        if (s == wanted) return wanted;
    return std::string(default_submode(mode, band));
}

std::span<const std::string_view> lower_sideband_bands() {
    // Built once, on the first call, even when threads race for it, and kept so that the returned
    // span stays valid. 60m is absent because of its USB exception.
    static const std::vector<std::string_view> lower = [] {
        std::vector<std::string_view> out;
        for (const auto& row : BANDS)
            if (default_submode("SSB", row.name) == "LSB") out.push_back(row.name);
        return out;
    }();
    return lower;
}

std::span<const std::string_view> modes() noexcept { return MODES; }

std::string mode_key(std::string_view mode, std::string_view submode) {
    std::string m = unicode::ascii_upper(unicode::trim(mode));
    // Tested before the submode is read, so SSB with submode USB and plain LSB share a key. MFSK
    // with FT4 gives FT4.
    if (m == "SSB" || m == "USB" || m == "LSB") return "SSB";
    std::string sub = unicode::ascii_upper(unicode::trim(submode));
    return sub.empty() ? m : sub;
}

}  // namespace kelvorn::bands
