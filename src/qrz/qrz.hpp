#pragma once
// The keys by which a contact of the local log and a record of the QRZ logbook
// are taken to be the same contact. Only ASCII letters change case here; every
// other byte, non-ASCII included, stays as it is, and keys compare byte for byte.
#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/time.hpp"
#include "model/model.hpp"

namespace kelvorn::qrz {

// Station call, call key, band, mode key, minute.
using SlotKey = std::array<std::string, 5>;
// Station call, call key, band, mode key: who worked whom, where, how.
using FamilyKey = std::array<std::string, 4>;

// The call without surrounding white space, in ASCII upper case, split at "/"
// with empty segments dropped; trailing "A", "M", "P", "QRP" and "QRPP" segments are
// dropped while more than one segment remains; the rest joined with "/".
std::string call_key(std::string_view call);

// "SSB" for the modes SSB, USB and LSB whatever the submode; otherwise the
// submode when there is one, else the mode (both trimmed, ASCII upper case).
std::string mode_key(const model::Qso& contact);

// The exact match key. Station call and band are not trimmed; the minute is the
// first 16 bytes of start_utc, or empty when the text is shorter or those bytes
// would cut a character.
SlotKey slot(const model::Qso& contact);
// slot(contact) as one text, each part's decimal length and ":" before it, put
// in `out` (whatever it held): two contacts share a slot exactly when their
// texts are equal. No string is made per part, nor one at all when `out` has room.
void slot_text(const model::Qso& contact, std::string& out);

// Station call trimmed and in ASCII upper case, call key, band trimmed and in
// ASCII lower case, mode key.
FamilyKey family(const model::Qso& contact);

// slot(a) == slot(b), compared in place part by part, stopping at the first
// difference (station call, call key, band, mode key, minute).
bool same(const model::Qso& a, const model::Qso& b);

// The mode as the comparison shows it: "MFSK FT4", or the mode alone.
std::string written_mode(const model::Qso& contact);

// The UTC day of the clock's wall time, "%Y%m%d".
std::string today(base::Clock& clock);

// The SHA-256 (lower-case hex) of the canonical JSON of the array [station
// call upper, call upper, start_utc, band lower, mode upper, submode upper,
// frequency_hz or null]; the writer's error passes through.
std::string fingerprint(const model::Qso& contact);
// The same digest as its 32 bytes, for the many held at once by a whole-log comparison.
using Fingerprint = std::array<std::uint8_t, 32>;
Fingerprint fingerprint_bytes(const model::Qso& contact);

}  // namespace kelvorn::qrz
