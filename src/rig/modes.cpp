/*
 * Translates mode names in both directions by table, with a special rule for SSB. The two
 * directions do not mirror each other: CWR is logged as CW and goes back as CW, and digital modes
 * tune the radio to PKTUSB, while a PKTUSB reading maps to nothing. That gap lets the poller leave
 * a stored FT8 alone while the radio reports PKTUSB.
 */
#include "rig/modes.hpp"

#include <array>

#include "unicode/unicode.hpp"

namespace kelvorn::rig {

namespace {

// Equal sizes are checked first, so indexing b by a's length stays in range. Only A to Z are
// folded, whatever the locale.
bool same(std::string_view a, std::string_view b) noexcept {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

struct Row {
    std::string_view from;
    std::string_view mode;
    std::string_view submode;
};

// A name without a row gives none, which apply takes as leaving the stored mode unchanged.
constexpr std::array<Row, 12> FROM_RADIO{{
    {"USB", "SSB", "USB"},
    {"LSB", "SSB", "LSB"},
    {"CW", "CW", ""},
    {"CWR", "CW", ""},
    {"AM", "AM", ""},
    {"SAM", "AM", ""},
    {"AMS", "AM", ""},
    {"FM", "FM", ""},
    {"FMN", "FM", ""},
    {"WFM", "FM", ""},
    {"RTTY", "RTTY", ""},
    {"RTTYR", "RTTY", ""},
}};

constexpr std::array<std::pair<std::string_view, std::string_view>, 6> TO_RADIO{{
    {"CW", "CW"},
    {"AM", "AM"},
    {"FM", "FM"},
    {"USB", "USB"},
    {"LSB", "LSB"},
    {"RTTY", "RTTY"},
}};

constexpr std::array<std::string_view, 14> DIGITAL{"FT8",  "FT4", "FST4",   "JT9",    "JT65", "Q65",  "JS8",
                                                   "MFSK", "PSK", "PSK31", "OLIVIA", "MSK144", "DATA", "DIGITALVOICE"};

}  // namespace

std::optional<std::pair<std::string, std::string>> adif_mode(std::string_view hamlib_mode) {
    const std::string_view m = unicode::trim(hamlib_mode);
    for (const Row& r : FROM_RADIO)
        if (same(m, r.from)) return std::pair{std::string(r.mode), std::string(r.submode)};
    return std::nullopt;
}

std::optional<std::string> hamlib_mode(std::string_view mode, std::string_view submode,
                                       std::optional<std::uint64_t> frequency_hz) {
    const std::string_view m = unicode::trim(mode);
    for (const auto& [adif, hamlib] : TO_RADIO)
        if (same(m, adif)) return std::string(hamlib);
    if (same(m, "SSB")) {
        const std::string_view sub = unicode::trim(submode);
        if (same(sub, "USB")) return "USB";
        if (same(sub, "LSB")) return "LSB";
        // Without a submode, 7100000 gives LSB and 14200000 gives USB; 5357000 falls in the
        // exception and gives USB, as does exactly 10000000.
        const bool lower = frequency_hz && *frequency_hz < 10'000'000 &&
                           !(*frequency_hz >= 5'250'000 && *frequency_hz <= 5'449'999);
        return lower ? "LSB" : "USB";
    }
    for (std::string_view d : DIGITAL)
        if (same(m, d)) return "PKTUSB";
    return std::nullopt;
}

}  // namespace kelvorn::rig
