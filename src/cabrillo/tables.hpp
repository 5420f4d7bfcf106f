#pragma once
// The fixed tables and small text helpers the writer, the sessions and the
// reader share; internal to the module.
#include <array>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kelvorn::cabrillo {

// The frequency column of the bands from 6 m up: band name (as the band table
// spells it) and its designator.
struct Designator {
    std::string_view band;
    std::string_view designator;
};
std::span<const Designator> designators() noexcept;

// The 27 values of CATEGORY-BAND, in the order the dialog offers them.
std::span<const std::string_view> band_categories() noexcept;

// The CATEGORY-BAND a contact's band belongs to; empty for bands without one.
std::string_view band_category(std::string_view band) noexcept;

std::string ascii_upper(std::string_view text);

// Whether a CONTEST names a contest whose QSO lines carry no reports (the
// sprints, ARRL Sweepstakes, the CWops tests): their serials are shaped like
// reports, and must not be taken for them.
bool contest_without_reports(std::string_view contest) noexcept;

inline bool char_boundary(std::string_view text, std::size_t at) noexcept {
    return at >= text.size() || (static_cast<unsigned char>(text[at]) & 0xC0) != 0x80;
}

// The words of `text` between runs of White_Space.
std::vector<std::string_view> words_of(std::string_view text);

}  // namespace kelvorn::cabrillo
