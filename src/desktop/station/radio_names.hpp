#pragma once
// The radio names a logbook knows and the hand-over of an unnamed daemon launch
// to one of them: what the equipment editor's copy list and the station
// hardware read of the launches share.
#include <string>
#include <vector>

#include "hamlib/hamlib.hpp"
#include "rig/rig.hpp"
#include "store/store.hpp"

namespace kelvorn::desktop {

// The names of the context's radios, then those of every profile in the store's
// order; duplicates kept.
std::vector<std::string> radio_names(store::Store& store);

// Gives the first launch entry saved without a radio name the first of `names`
// that is not blank, not a configured radio entry and not carried by another
// entry (ignoring ASCII case). True when an entry was named.
bool adopt_shared_launch(std::vector<hamlib::RadioLaunch>& launches, const std::vector<std::string>& names,
                         const rig::Preferences& preferences);

}  // namespace kelvorn::desktop
