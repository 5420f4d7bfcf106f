// Presets and the operating context: each arm runs the store operations, which
// commit one by one (a later failure leaves the earlier writes in place), then
// brings radio and rotator polling in line; the answer is the snapshot.
#include "desktop/entry/presets.hpp"

#include "desktop/desktop.hpp"
#include "equipment/equipment.hpp"
#include "operating/operating.hpp"
#include "store/store.hpp"

namespace kelvorn::desktop {

void Desktop::rig_poll(store::Store& store, const rig::Preferences& preferences) {
    if (handlers_->rig_poll) handlers_->rig_poll(*this, store, preferences);
}

void Desktop::rotor_poll(const rotor::Preferences& preferences) {
    if (handlers_->rotor_poll) handlers_->rotor_poll(*this, preferences);
}

void Desktop::follow_rig(store::Store& store) {
    if (handlers_->follow_rig) handlers_->follow_rig(*this, store);
}

void save_preset(Desktop& desktop, const std::string& name, const operating::Operating& operating,
                 std::optional<bool> here) {
    store::Store store = desktop.open();
    const base::Uuid id = store.write_equipment_preset(std::nullopt, name, operating, nullptr);
    if (here) store.place_preset(id, *here);
}

void save_equipment_preset(Desktop& desktop, const std::string& name, const operating::Operating& operating,
                           const equipment::Hardware& hardware, const std::optional<base::Uuid>& id,
                           std::optional<bool> here) {
    rotor::Preferences rotor;
    {
        store::Store store = desktop.open();
        const base::Uuid saved = store.write_equipment_preset(id, name, operating, &hardware);
        if (here) store.place_preset(saved, *here);
        desktop.rig_poll(store, hardware.rig);
        rotor = hardware.rotor;
    }
    // The rotator's poller opens stores of its own: this one is closed first.
    desktop.rotor_poll(rotor);
}

void update_preset(Desktop& desktop, const base::Uuid& id, const std::string& name,
                   const operating::Operating& operating, std::optional<bool> here) {
    store::Store store = desktop.open();
    store.update_preset(id, name, operating);
    if (here) store.place_preset(id, *here);
    desktop.follow_rig(store);
}

void activate_preset(Desktop& desktop, const base::Uuid& id) {
    store::Store store = desktop.open();
    store.activate_preset(id);
    desktop.follow_rig(store);
}

void delete_preset(Desktop& desktop, const base::Uuid& id) {
    store::Store store = desktop.open();
    store.delete_preset(id);
}

void set_operating(Desktop& desktop, const operating::Operating& operating) {
    store::Store store = desktop.open();
    store.set_operating(operating);
    desktop.follow_rig(store);
}

}  // namespace kelvorn::desktop
