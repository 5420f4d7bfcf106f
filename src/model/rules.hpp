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
#include <optional>
#include <string_view>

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

// The one spelling of the version time of a shared record (setting, route,
// preset): what base::format_utc_millis writes, "YYYY-MM-DDTHH:MM:SS.mmmZ".
// Readers pick the latest version by comparing these texts byte for byte; with a
// single spelling that order is the order of the instants, whereas an offset, a
// lower-case "z" or a different number of fraction digits would let an earlier
// instant sort after a later one.
bool is_version_time(std::string_view text) noexcept;

}  // namespace kelvorn::model
