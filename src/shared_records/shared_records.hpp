#pragma once
// The records a collection shares besides its contacts, as the store keeps them:
// signed presets (members of store::Store, defined in this module), signed
// settings, routes and this device's operating state (members defined in the
// store itself). Versions are never edited: each change adds a signed version,
// and readers take per record the version with the greatest
// (updated_at text, writing device's 16 bytes, digest text).
#include <map>
#include <string>
#include <vector>

#include "operating/operating.hpp"
#include "store/store.hpp"

namespace kelvorn::shared_records {

using store::OPERATING_KEY;
inline constexpr std::string_view ACTIVITY_KEY = "active_activity";
inline constexpr std::string_view SERIALS_KEY = "preset_serials";
inline constexpr std::string_view PLACE_PREFIX = "preset_place:";

// Live presets that may exist when a new one is made, and stored versions of all
// presets together.
inline constexpr std::size_t MAX_LIVE_PRESETS = 128;
inline constexpr std::int64_t MAX_PRESET_VERSIONS = 8192;

// The latest stored version of every preset id, deleting versions included.
struct PresetVersion {
    operating::PresetRecord record;
    std::string digest;
};
std::map<base::Uuid, PresetVersion> latest_presets(sqlite::Connection& conn);

// The live preset with this id among `live`, or null. Points into `live`.
const operating::Preset* find_preset(const std::vector<operating::Preset>& live, const base::Uuid& id);

// Meta "active_activity": the preset whose context is current, if any.
std::optional<operating::Activity> active_activity(sqlite::Connection& conn);

// What the radio is tuned to stays when the station takes other settings.
inline void keep_tuning(operating::Operating& next, const operating::Operating& current) {
    next.band = current.band;
    next.mode = current.mode;
    next.submode = current.submode;
    next.frequency_hz = current.frequency_hz;
}

}  // namespace kelvorn::shared_records
