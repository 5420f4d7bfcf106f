#pragma once
// Whether a contact is confirmed: by what its own ADIF fields record, and through
// each channel a program may credit. The log view's filter, exports, programs and
// the desktop all ask these, so they are pure and answer alike everywhere.
#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "model/model.hpp"

namespace kelvorn::rules {

// The channels a confirmation arrives through, in their declared order.
enum class Channel : std::uint8_t { card, lotw, eqsl, qrz, qsl_file };

inline constexpr std::array<std::string_view, 5> CHANNEL_NAMES = {"card", "lotw", "eqsl", "qrz", "qsl_file"};
inline constexpr std::array<Channel, 5> CHANNELS = {Channel::card, Channel::lotw, Channel::eqsl, Channel::qrz,
                                                    Channel::qsl_file};

std::string_view to_string(Channel channel) noexcept;

// The names a confirmation source map holds for a contact, compared exactly.
inline constexpr std::string_view QRZ_SOURCE = "QRZ";
inline constexpr std::string_view QSL_FILE_SOURCE = "Plik";

// True when the extra field `field` holds "Y" or "V" once trimmed of
// White_Space and ASCII upper-cased; an absent field never confirms.
bool received(const model::Qso& qso, std::string_view field);

// True when any of QSL_RCVD, LOTW_QSL_RCVD, EQSL_QSL_RCVD confirms the contact.
bool recorded_confirmation(const model::Qso& qso);

// Whether `channel` confirms the contact: card, lotw and eqsl by the contact's
// QSL_RCVD, LOTW_QSL_RCVD and EQSL_QSL_RCVD; qrz and qsl_file by the exact
// names "QRZ" and "Plik" in the contact's sources, whatever its fields hold.
bool confirms(Channel channel, const model::Qso& qso, std::span<const std::string> sources);

}  // namespace kelvorn::rules
