/*
 * Collects radio names from the store and uses such a list to name an unnamed launch entry.
 * radio_names reads the context's operating data first and the presets afterwards, and that order
 * decides which name adopt_shared_launch tries first when it is given this list. The hand-over
 * changes only the caller's vector, so saving the result is left to the caller.
 */
#include "desktop/station/radio_names.hpp"

#include <algorithm>

#include "operating/operating.hpp"
#include "operating/text.hpp"
#include "unicode/unicode.hpp"

namespace kelvorn::desktop {

namespace {

void append(std::vector<std::string>& out, const std::vector<std::string>& more) {
    out.insert(out.end(), more.begin(), more.end());
}

void append_profile(std::vector<std::string>& out, const operating::Operating& op, bool custom_as_typed) {
    // The context's custom rig text goes in whole as one name; a profile's text passes through
    // equipment_choices even when it is marked custom.
    if (custom_as_typed && op.rig_custom)
        out.push_back(op.my_rig);
    else
        append(out, operating::equipment_choices(op.my_rig));
    append(out, op.rig_choices);
    for (const operating::RadioEquipment& e : op.equipment) out.push_back(e.name);
}

}  // namespace

std::vector<std::string> radio_names(store::Store& store) {
    std::vector<std::string> out;
    append_profile(out, store.operating(), true);
    for (const operating::Preset& p : store.presets()) append_profile(out, p.operating, false);
    return out;
}

bool adopt_shared_launch(std::vector<hamlib::RadioLaunch>& launches, const std::vector<std::string>& names,
                         const rig::Preferences& preferences) {
    const auto unnamed = std::find_if(launches.begin(), launches.end(), [](const hamlib::RadioLaunch& l) {
        return unicode::trim(l.radio).empty();
    });
    if (unnamed == launches.end()) return false;
    for (const std::string& name : names) {
        const std::string_view trimmed = unicode::trim(name);
        if (trimmed.empty() || preferences.own(trimmed) != nullptr) continue;
        const bool carried = std::any_of(launches.begin(), launches.end(), [&](const hamlib::RadioLaunch& l) {
            return operating::detail::iequals(unicode::trim(l.radio), trimmed);
        });
        if (carried) continue;
        // The vector is not resized in this function, so the iterator is still valid. One call
        // names one entry at most.
        unnamed->radio = std::string(trimmed);
        return true;
    }
    return false;
}

}  // namespace kelvorn::desktop
