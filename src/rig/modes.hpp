#pragma once
// Modes between the log and the radio: what an ADIF contact records for a mode
// rigctld reports, and the Hamlib mode name to tune the radio to for an ADIF
// mode.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace kelvorn::rig {

// ADIF mode and submode (empty for all but USB and LSB) of a Hamlib mode name
// (trimmed, ASCII case ignored); none for PKTUSB, PKTLSB, an empty text and
// everything else the log cannot tell from the radio.
std::optional<std::pair<std::string, std::string>> adif_mode(std::string_view hamlib_mode);

// The Hamlib mode name for an ADIF mode (trimmed, ASCII case ignored): SSB
// follows the submode, else the frequency (LSB below 10 MHz outside
// 5.25-5.45 MHz, USB otherwise and without a frequency); the digital modes are
// PKTUSB. None for what has no such name.
std::optional<std::string> hamlib_mode(std::string_view mode, std::string_view submode,
                                       std::optional<std::uint64_t> frequency_hz);

}  // namespace kelvorn::rig
