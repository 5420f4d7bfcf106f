// The station family: radio following for now. Its commands (`rig`,
// `hamlib_launch`, `hamlib_models`, `hamlib_folder`, `serial_ports`,
// `rig_test`, `rig_identify`, `rig_tune` and the rotator's and WSJT-X's) are
// not filled yet; following starts from a stored "rig" row on the next preset
// or operating command.
#include "desktop/desktop.hpp"
#include "desktop/handlers.hpp"

namespace kelvorn::desktop {

void fill_station(Handlers& h) {
    h.rig_poll = [](Desktop& d, store::Store& store, const rig::Preferences& preferences) {
        d.restart_rig_poll(store, preferences);
    };
    h.follow_rig = [](Desktop& d, store::Store& store) { d.follow_radio(store); };
}

}  // namespace kelvorn::desktop
