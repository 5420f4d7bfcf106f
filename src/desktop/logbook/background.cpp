// What the logbook list asks of a facade that is not on screen besides its
// background sync run (sync_run.cpp): the radio equipment other logbooks may copy.
#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>

#include "desktop/desktop.hpp"
#include "desktop/station/radio_names.hpp"
#include "equipment/equipment.hpp"
#include "json/json.hpp"
#include "store/store.hpp"
#include "store/tables.hpp"

namespace kelvorn::desktop {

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
