/*
 * Reads, writes and upgrades the record of sync and route switches kept in the store's meta table.
 * Reading goes in two stages: the stored record is decoded as it stands, then a version-0 record
 * is migrated in memory. Only a change writes the result back, so an old record stays in its old
 * form until something is saved.
 */
#include "desktop/network/sync_preferences.hpp"

#include <array>

#include "json/json.hpp"
#include "store/store.hpp"
#include "store/tables.hpp"

namespace kelvorn::desktop {

namespace {

// The position of each name is the index that read switches on, so the order here and the case
// numbers must change together: "internet" is at 3 and is handled by case 3.
constexpr std::array<json::FieldRule, 6> FIELDS{{
    {"enabled", false, true},
    {"start_on_launch", false, true},
    {"lan", false, true},
    {"internet", false, true},
    {"retry_seconds", false, true},
    {"version", false, true},
}};
constexpr json::RecordShape SHAPE{"struct SyncPreferences", FIELDS, false, true};

}  // namespace

SyncPreferences SyncPreferences::read(json::Input& in) {
    SyncPreferences p;
    json::read_record(in, SHAPE, [&](std::size_t i) {
        switch (i) {
            case 0: p.enabled = in.read_bool(); break;
            case 1: p.start_on_launch = in.read_bool(); break;
            case 2: p.lan = in.read_bool(); break;
            case 3: p.internet = in.read_bool(); break;
            // Accepts any 64-bit value; the range of 60 to 3600 is enforced by the
            // set_sync_preferences command, not here.
            case 4: p.retry_seconds = in.read_unsigned(UINT64_MAX, "u64"); break;
            default: p.version = static_cast<std::uint8_t>(in.read_unsigned(UINT8_MAX, "u8")); break;
        }
    });
    return p;
}

void SyncPreferences::write(json::Writer& w) const {
    w.begin_object();
    w.key("enabled");
    w.boolean(enabled);
    w.key("start_on_launch");
    w.boolean(start_on_launch);
    w.key("lan");
    w.boolean(lan);
    w.key("internet");
    w.boolean(internet);
    w.key("retry_seconds");
    w.u64(retry_seconds);
    w.key("version");
    w.u64(version);
    w.end_object();
}

SyncPreferences SyncPreferences::migrated() const {
    // Makes migration repeatable: its result has version 1 and passes through unchanged.
    if (version != 0) return *this;
    SyncPreferences p = *this;
    p.version = 1;
    // The LAN switch is forced on whatever the old record said. An old record with internet true
    // but start_on_launch false ends with lan true and internet false.
    p.lan = true;
    // In the earlier format start_on_launch started the Internet route.
    p.internet = start_on_launch && internet;
    p.start_on_launch = false;
    return p;
}

std::optional<SyncPreferences> stored_sync_preferences(store::Store& store) {
    return store::get_json<SyncPreferences>(store.connection(), store::Table::meta, SYNC_PREFERENCES_KEY);
}

SyncPreferences sync_preferences(store::Store& store) {
    const std::optional<SyncPreferences> stored = stored_sync_preferences(store);
    if (!stored) return SyncPreferences::absent();
    return stored->migrated();
}

void change_sync_preferences(store::Store& store, const std::function<void(SyncPreferences&)>& change) {
    SyncPreferences p = sync_preferences(store);
    change(p);
    // Set after the callback, so a change cannot leave the record at version 0 and have it
    // migrated again.
    p.version = 1;
    store::set_meta(store.connection(), SYNC_PREFERENCES_KEY, p);
}

}  // namespace kelvorn::desktop
