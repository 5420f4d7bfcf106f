#pragma once
// The fixed vocabulary of amateur radio that the whole back end shares: bands
// with their edges, the submodes each mode allows, the default SSB sideband of
// a band, and the four slot groups that decide whether two contacts share a
// slot. Constant tables and pure functions; nothing here can fail, and every
// function may be called from any thread.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace kelvorn::json {
class Writer;
}

namespace kelvorn::bands {

// One row of the band table: the ADIF band name in lower case and its edges,
// both inclusive. Edges are whole hertz; the upper bands do not fit 32 bits.
struct Band {
    std::string_view name;
    std::uint64_t low_hz = 0;
    std::uint64_t high_hz = 0;

    // {"name", "low_hz", "high_hz"}, the edges as JSON integers.
    void write(json::Writer& w) const;

    friend bool operator==(const Band&, const Band&) = default;
};

// The ADIF 3.1.5 bands in ascending, non-overlapping order.
std::span<const Band> table() noexcept;

// The band whose edges hold `hz`, or nothing (0 Hz, the gaps, above the last band).
std::optional<std::string_view> for_frequency(std::uint64_t hz) noexcept;

// "CW", "PHONE", "IMAGE" or "DATA" for a mode (blanks around it and letter case
// do not matter); the empty text for an empty or blank mode.
std::string_view slot_group(std::string_view mode);

// The submodes allowed with `mode` (letter case ignored, blanks not trimmed),
// upper case, in their fixed order; empty for a mode without submodes.
std::span<const std::string_view> submodes(std::string_view mode) noexcept;

// "USB" or "LSB" for SSB on a band of the table (both texts trimmed, letter
// case ignored); the empty text otherwise.
std::string_view default_submode(std::string_view mode, std::string_view band);

// The submode a contact stores: the given one (trimmed, upper case) when the
// mode allows it, else the mode's default on that band (possibly empty).
std::string submode_for(std::string_view mode, std::string_view band, std::string_view submode);

// The bands, in table order, whose default SSB sideband is LSB.
std::span<const std::string_view> lower_sideband_bands();

// The mode by which confirmation services compare contacts: "SSB" for the
// modes SSB, USB and LSB whatever the submode; otherwise the submode when there
// is one, else the mode (both trimmed, ASCII upper case).
std::string mode_key(std::string_view mode, std::string_view submode);

// The modes the entry form offers, in the order it shows them.
std::span<const std::string_view> modes() noexcept;

}  // namespace kelvorn::bands
