#pragma once
// The sync and route switches of one logbook, kept as compact JSON under meta
// "sync_preferences".
//
// Two kinds of defaults: a field missing from a stored record takes enabled
// true, start_on_launch false, lan true, internet false, retry_seconds 300 and
// version 0 (a record of the earlier format); an absent record reads as the
// same values with version 1.
#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>

#include "json/input.hpp"
#include "json/writer.hpp"

namespace kelvorn::store {
class Store;
}

namespace kelvorn::desktop {

inline constexpr std::string_view SYNC_PREFERENCES_KEY = "sync_preferences";

struct SyncPreferences {
    bool enabled = true;
    bool start_on_launch = false;
    bool lan = true;
    bool internet = false;
    std::uint64_t retry_seconds = 300;
    std::uint8_t version = 0;

    // What an absent record means.
    static SyncPreferences absent() {
        SyncPreferences p;
        p.version = 1;
        return p;
    }
    // Strict: an unknown or repeated key is refused; missing keys take the
    // field defaults above.
    static SyncPreferences read(json::Input& in);
    // Compact, in field order.
    void write(json::Writer& w) const;
    // A version-0 record as the current format reads it.
    SyncPreferences migrated() const;
    friend bool operator==(const SyncPreferences&, const SyncPreferences&) = default;
};

// The stored record as written, without the migration; none when absent.
std::optional<SyncPreferences> stored_sync_preferences(store::Store& store);
// The record with the absent-record values and the migration applied; writes nothing.
SyncPreferences sync_preferences(store::Store& store);
// Reads (migrated), applies `change`, stores the result as version 1.
void change_sync_preferences(store::Store& store, const std::function<void(SyncPreferences&)>& change);

}  // namespace kelvorn::desktop
