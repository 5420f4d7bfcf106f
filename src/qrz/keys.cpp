/*
 * Derives the texts by which two contacts are compared. The slot is station, call key, band, mode
 * key and start minute; the family is the same without the time and with station and band trimmed;
 * the fingerprint hashes the fuller, less reduced fields. slot(), slot_text() and same() express
 * one equality in three forms, so a change to the folding or trimming in one must be made in the
 * others too. The day text for the current date is also made here.
 */
#include <charconv>
#include <ctime>
#include <optional>
#include <vector>

#include <fmt/core.h>

#include "bands/bands.hpp"
#include "base/error.hpp"
#include "base/hex.hpp"
#include "crypto/crypto.hpp"
#include "qrz/qrz.hpp"
#include "unicode/unicode.hpp"

namespace kelvorn::qrz {

namespace {

using unicode::ascii_upper;

using unicode::ascii_lower;

char upper(char c) noexcept { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

bool equal_nocase(std::string_view a, std::string_view b) noexcept {
    // Only ASCII letters are folded, which never changes a length, so texts of different sizes
    // cannot be equal.
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (upper(a[i]) != upper(b[i])) return false;
    return true;
}

// The slot's minute, or none when the start is too short or cut inside a character.
std::optional<std::string_view> minute(const std::string& start) noexcept {
    // "2024-05-01T14:05:33Z" gives "2024-05-01T14:05". The size is tested first because a text of
    // exactly 16 bytes has no byte 16 to look at.
    const bool whole = start.size() >= 16 &&
                       (start.size() == 16 || (static_cast<unsigned char>(start[16]) & 0xC0) != 0x80);
    if (!whole) return std::nullopt;
    // The view points into `start`, so the contact must outlive it.
    return std::string_view(start).substr(0, 16);
}

// Compares upper case only; call_key() folds the call before asking.
bool portable_suffix(std::string_view segment) {
    return segment == "A" || segment == "M" || segment == "P" || segment == "QRP" || segment == "QRPP";
}

}  // namespace

// Drops portable suffixes from the end and empty segments anywhere: "dl/x1yz//p" splits into DL,
// X1YZ and P, loses P and becomes "DL/X1YZ". The last remaining segment is never removed, so "/P"
// gives "P" and not an empty key.
std::string call_key(std::string_view call) {
    std::string upper = ascii_upper(unicode::trim(call));
    // Without a "/" the call is its one segment, or none when it is empty.
    if (upper.find('/') == std::string::npos) return upper;
    std::vector<std::string_view> segments;
    // The segments are views into `upper`, which must stay unchanged until `out` is built.
    const std::string_view all(upper);
    std::size_t start = 0;
    // After a trailing slash `start` equals the size; that round finds an empty segment, adds
    // nothing and breaks.
    while (start <= all.size()) {
        const std::size_t slash = all.find('/', start);
        const std::size_t end = slash == std::string_view::npos ? all.size() : slash;
        if (end > start) segments.push_back(all.substr(start, end - start));
        if (slash == std::string_view::npos) break;
        start = slash + 1;
    }
    while (segments.size() > 1 && portable_suffix(segments.back())) segments.pop_back();
    std::string out;
    for (std::size_t i = 0; i < segments.size(); ++i) {
        if (i) out += '/';
        out += segments[i];
    }
    return out;
}

std::string mode_key(const model::Qso& contact) { return bands::mode_key(contact.mode, contact.submode); }

// The minute must stay at index 4, where NearPair::of() reads it. Station and band are not trimmed
// here, unlike in family(). A start without a usable minute gives "", so two such contacts agree
// in this part.
SlotKey slot(const model::Qso& contact) {
    // Byte 16 begins a character unless it is a continuation byte.
    const std::optional<std::string_view> m = minute(contact.start_utc);
    return SlotKey{ascii_upper(contact.station_callsign), call_key(contact.call), ascii_lower(contact.band),
                   mode_key(contact), m ? std::string(*m) : std::string()};
}

namespace {

enum class Case { keep, upper, lower };

// The length in front keeps neighbouring parts apart: "ab", "c" becomes "2:ab1:c" and "a", "bc"
// becomes "1:a2:bc". Folding replaces byte for byte, so the length written beforehand stays right.
void put_part(std::string& out, std::string_view part, Case change) {
    // A 64-bit size has at most 20 digits.
    char digits[24];
    const auto [end, ec] = std::to_chars(digits, digits + sizeof digits, part.size());
    (void)ec;  // a size always fits
    out.append(digits, end);
    out += ':';
    // Folding starts at this offset so that earlier parts, perhaps with another case rule, are not
    // touched.
    const std::size_t at = out.size();
    out += part;
    for (std::size_t i = at; i < out.size(); ++i) {
        char& c = out[i];
        if (change == Case::upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
        if (change == Case::lower && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
}

}  // namespace

// Two texts are equal exactly when the slots are. The result goes into the caller's string, so one
// buffer can serve a run of contacts.
void slot_text(const model::Qso& contact, std::string& out) {
    out.clear();
    put_part(out, contact.station_callsign, Case::upper);
    put_part(out, call_key(contact.call), Case::keep);
    put_part(out, contact.band, Case::lower);
    put_part(out, mode_key(contact), Case::keep);
    put_part(out, minute(contact.start_utc).value_or(std::string_view()), Case::keep);
}

FamilyKey family(const model::Qso& contact) {
    return FamilyKey{ascii_upper(unicode::trim(contact.station_callsign)), call_key(contact.call),
                     ascii_lower(unicode::trim(contact.band)), mode_key(contact)};
}

// Gives the same answer as comparing two slots, but leaves at the first difference. Starts at
// 14:05:10 and 14:05:50 agree, 14:06:00 does not; two contacts both lacking a usable minute agree
// as well.
bool same(const model::Qso& a, const model::Qso& b) {
    if (!equal_nocase(a.station_callsign, b.station_callsign)) return false;
    if (call_key(a.call) != call_key(b.call)) return false;
    if (!equal_nocase(a.band, b.band)) return false;
    if (mode_key(a) != mode_key(b)) return false;
    return minute(a.start_utc) == minute(b.start_utc);
}

std::string written_mode(const model::Qso& contact) {
    std::string mode = ascii_upper(unicode::trim(contact.mode));
    const std::string submode = ascii_upper(unicode::trim(contact.submode));
    if (submode.empty()) return mode;
    return mode + " " + submode;
}

std::string today(base::Clock& clock) {
    std::int64_t ms = clock.now_unix_millis();
    // Division truncates toward zero, so negative remainders step one down: -1 ms becomes second
    // -1, then day -1, which is 19691231. The date is that of UTC.
    std::int64_t seconds = ms / 1000 - (ms % 1000 < 0 ? 1 : 0);
    const std::int64_t days = seconds / 86400 - (seconds % 86400 < 0 ? 1 : 0);
    // Civil date from days since 1970-01-01 (proleptic Gregorian).
    std::int64_t z = days + 719468;
    // Years are counted from 1 March, which puts the leap day last, in eras of 146097 days. Day 0
    // gives era 4, doe 135080, yoe 369, doy 306 and mp 10: day 1, month 1, and year 369 + 1600 + 1
    // = 1970, the 1 being added for January and February.
    const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const std::int64_t doe = z - era * 146097;
    const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const std::int64_t mp = (5 * doy + 2) / 153;
    const std::int64_t d = doy - (153 * mp + 2) / 5 + 1;
    const std::int64_t m = mp < 10 ? mp + 3 : mp - 9;
    const std::int64_t y = yoe + era * 400 + (m <= 2 ? 1 : 0);
    return fmt::format("{:04}{:02}{:02}", y, m, d);
}

// Keeps what the slot drops: the call with its suffix, the full start text, mode and submode
// separately, and the frequency. X1YZ and X1YZ/P at one minute can share a slot but not a
// fingerprint. The order and folding of the fields are part of the hash, so changing either
// changes the results.
Fingerprint fingerprint_bytes(const model::Qso& contact) {
    const std::optional<std::uint64_t> frequency = contact.frequency_hz;
    return crypto::sha256(crypto::canonical(crypto::tuple(ascii_upper(contact.station_callsign),
                                                          ascii_upper(contact.call), contact.start_utc,
                                                          ascii_lower(contact.band), ascii_upper(contact.mode),
                                                          ascii_upper(contact.submode), frequency)));
}

std::string fingerprint(const model::Qso& contact) { return base::hex::encode(fingerprint_bytes(contact)); }

}  // namespace kelvorn::qrz
