// What the logbook list asks of a facade that is not on screen: a background
// sync run, and the radio equipment other logbooks may copy.
#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>

#include "desktop/desktop.hpp"
#include "desktop/radio_names.hpp"
#include "equipment/equipment.hpp"
#include "json/json.hpp"
#include "store/store.hpp"
#include "store/tables.hpp"

namespace kelvorn::desktop {

namespace {

inline constexpr std::string_view SYNC_PREFERENCES_KEY = "sync_preferences";

struct SyncPace {
    bool enabled = true;
    bool internet = false;
    std::int64_t retry_seconds = SYNC_IDLE_SECONDS;
};

// Only what the pace needs of the stored preferences; the networking module
// owns their full reader. A stored value that is not an object fails.
SyncPace pace_of(store::Store& store) {
    SyncPace pace;
    const std::optional<std::string> text =
        store::detail::row_text(store.connection(), store::Table::meta, SYNC_PREFERENCES_KEY);
    if (!text) return pace;
    const json::Value v = json::parse(*text);
    if (!v.is_object()) throw Error("the sync preferences are not an object");
    if (const json::Value* enabled = v.find("enabled"); enabled && enabled->is_bool()) pace.enabled = enabled->as_bool();
    if (const json::Value* internet = v.find("internet"); internet && internet->is_bool())
        pace.internet = internet->as_bool();
    if (const json::Value* retry = v.find("retry_seconds"); retry && retry->is_integer()) {
        const json::Integer& i = retry->as_integer();
        pace.retry_seconds = i.negative ? 0 : static_cast<std::int64_t>(std::min<std::uint64_t>(i.bits, 1u << 30));
    }
    return pace;
}

}  // namespace

std::int64_t Desktop::sync_in_background() {
    std::error_code ec;
    if (!std::filesystem::is_regular_file(folder_ / store::DATABASE_FILE, ec)) return SYNC_IDLE_SECONDS;
    SyncPace pace;
    {
        store::Store store = open();
        if (!joined(store)) return SYNC_IDLE_SECONDS;
        pace = pace_of(store);
    }
    // The store is closed before the run: sync opens its own.
    if (pace.enabled) {
        if (pace.internet && handlers_->ensure_relayed) {
            try {
                handlers_->ensure_relayed(*this);
            } catch (...) {
                // The run goes on over the routes that work.
            }
        }
        (void)execute(Request::from_value(json::parse(R"({"command": "sync"})")));
    }
    return std::clamp(pace.retry_seconds, SYNC_MIN_SECONDS, SYNC_MAX_SECONDS);
}

json::Value Desktop::equipment_sources(std::string_view id) {
    json::Value out = json::Value::array();
    // A logbook not set up yet, or not joined, has nothing to offer.
    if (!logbook_name()) return out;
    store::Store store = open();
    equipment::Hardware hardware = equipment::Hardware::read(store);
    // In memory only: the copy shows the launch as the station would use it.
    adopt_shared_launch(hardware.rig_launch, radio_names(store), hardware.rig);
    const std::string name = store.logbook_name();
    for (const operating::Preset& preset : store.presets())
        out.push(json::to_value(equipment::Source::of(std::string(id), name, preset, hardware)));
    return out;
}

}  // namespace kelvorn::desktop
