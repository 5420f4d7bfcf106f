#pragma once
// The rules on what a collection's shared settings and published routes may
// hold. A record is judged by itself, before this device signs it and whenever
// one arrives from a peer or a backup, so every device refuses the same records;
// SettingRecord::validate and RouteRecord::validate (declared with the records)
// live in rules.cpp. Messages exist in English only.
//
// Setting keys with a meaning (anything else of the key syntax is an ordinary key):
//   "logbook_name"                      the logbook's name
//   "listener"                          "yes" only, so once set the flag stays set
//   "device_name:" + device UUID        that device's name; written by it alone
//   "preset_place:" + device UUID       "everywhere" or a preset's UUID
//   "program:" + digest + ":" + code    "on", "off" or "removed"
#include <compare>
#include <cstdint>
#include <optional>
#include <string_view>

#include "base/uuid.hpp"
#include "model/collection.hpp"

namespace kelvorn::model {

// The two parts of a program setting key, as slices of the key.
struct ProgramKey {
    std::string_view digest;  // 64 lowercase hex characters
    std::string_view code;    // 0 to 32 of A-Z, 0-9, "/": the station call sign
};

// The parts of "program:" + digest + ":" + code, or none for any other key; a
// digest in capitals is not one.
std::optional<ProgramKey> program_setting(std::string_view key) noexcept;

// A version time of a shared record (setting, route, preset) as the records
// accept it: any RFC 3339 date and time, with any offset and any number of
// fraction digits. This program writes "YYYY-MM-DDTHH:MM:SS.mmmZ", but a peer
// or an older backup may carry another valid form, and refusing one would stall
// a whole page or restore for good.
bool is_version_time(std::string_view text) noexcept;

// The instant of a version time in UTC, or none when the text does not read.
struct VersionInstant {
    std::int64_t unix_seconds = 0;
    std::uint32_t nanoseconds = 0;
    friend auto operator<=>(const VersionInstant&, const VersionInstant&) = default;
};
std::optional<VersionInstant> version_instant(std::string_view text) noexcept;

// One version among the versions of one setting key, one device's route or one
// preset.
struct VersionKey {
    std::string_view updated_at;
    base::Uuid device;  // the writer; all versions of a route share it
    std::string_view digest;
};

// The order every device agrees on, oldest first: the instant of `updated_at`
// (seconds, then nanoseconds; the spelling does not matter), then the writing
// device's 16 bytes, then the digest text. A time that does not read (only a
// damaged row holds one) sorts before every time that does, by its text. The
// greatest version is the current one.
bool earlier_version(const VersionKey& a, const VersionKey& b) noexcept;

}  // namespace kelvorn::model
