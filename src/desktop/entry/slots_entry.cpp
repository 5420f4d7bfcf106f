// The entry screen's commands: log_entry, the contact edits, the batch edits,
// presets and the operating context, and the snapshot view they answer with.
#include "desktop/entry/contact_edits.hpp"
#include "desktop/desktop.hpp"
#include "desktop/entry/entry.hpp"
#include "desktop/handlers.hpp"
#include "desktop/entry/presets.hpp"
#include "desktop/snapshot.hpp"
#include "equipment/equipment.hpp"
#include "i18n/i18n.hpp"
#include "json/writer.hpp"
#include "shared_records/shared_records.hpp"
#include "store/store.hpp"

namespace kelvorn::desktop {

namespace {

using Heads = std::vector<std::string>;

// Finds a work profile by id among the store's presets. No id gives no profile, which
// assign_activity hands on as it is; an id that is not found throws, so the batch does not start.
// The preset is returned as a copy because `live` ends with this call.
std::optional<operating::Preset> work_profile(Desktop& d, const std::optional<base::Uuid>& id) {
    if (!id) return std::nullopt;
    store::Store store = d.open();
    const std::vector<operating::Preset> live = store.presets();
    const operating::Preset* found = shared_records::find_preset(live, *id);
    if (!found) throw Error(i18n::text("nie ma takiego profilu pracy", "there is no such work profile"));
    return *found;
}

}  // namespace

// Registers the commands by name. Each handler reads the request's members as typed values and
// hands them to the function that does the work; the handlers that return a default json::Value
// have nothing of their own to answer.
void fill_entry(Handlers& h) {
    h.set_snapshot([](Desktop& d) { return build_snapshot(d); });

    h.set("log_entry", [](Desktop& d, Request& r) {
        return log_entry(d, r.get<base::Uuid>("id"), r.take<operating::Entry>("entry"),
                         r.maybe<operating::Operating>("expected_operating"));
    });

    // ---- one contact and the trash ----------------------------------------------
    h.set("save", [](Desktop& d, Request& r) {
        // The id is optional here, unlike in delete and purge.
        save_contact(d, r.maybe<base::Uuid>("id"), r.take<model::Qso>("qso"), r.take<Heads>("expected_heads"),
                     r.get<bool>("restore"));
        return json::Value();
    });
    h.set("delete", [](Desktop& d, Request& r) {
        delete_contact(d, r.get<base::Uuid>("id"), r.take<Heads>("expected_heads"));
        return json::Value();
    });
    h.set("purge", [](Desktop& d, Request& r) {
        purge_contact(d, r.get<base::Uuid>("id"), r.take<Heads>("expected_heads"));
        return json::Value();
    });
    h.set("empty_trash", [](Desktop& d, Request&) { return empty_trash(d); });
    h.set("history", [](Desktop& d, Request& r) {
        json::ValueWriter w;
        w.begin_array();
        // Events go into the array in the order Desktop::history gives them; without events the
        // answer is an empty array.
        for (const model::SignedEvent& e : d.history(r.get<base::Uuid>("id"))) e.write(w);
        w.end_array();
        return w.take();
    });

    // ---- batches ----------------------------------------------------------------
    h.set("mark_confirmation", [](Desktop& d, Request& r) {
        BatchEdit edit = confirmation_edit(r.take<std::vector<Channel>>("channels"), r.get<std::string>("date"),
                                           r.maybe<CardVia>("via"));
        return d.batch(r.get<Selection>("selection"), r.get<bool>("dry_run"), edit).to_json();
    });
    h.set("assign_activity", [](Desktop& d, Request& r) {
        // work_profile opens a store of its own and closes it on return, so that one is gone
        // before batch runs.
        BatchEdit edit = activity_edit(work_profile(d, r.maybe<base::Uuid>("activity")));
        return d.batch(r.get<Selection>("selection"), r.get<bool>("dry_run"), edit).to_json();
    });
    h.set("trash_contacts", [](Desktop& d, Request& r) {
        // The request has no say in dry_run here: the batch is told false each time.
        return d.batch(r.get<Selection>("selection"), false, trash_edit()).to_json();
    });

    // ---- presets and the operating context ----------------------------------------
    h.set("save_preset", [](Desktop& d, Request& r) {
        // `here` has three states: absent leaves the preset's place alone, while true and false
        // both go to place_preset.
        save_preset(d, r.get<std::string>("name"), r.get<operating::Operating>("operating"), r.maybe<bool>("here"));
        return json::Value();
    });
    h.set("save_equipment_preset", [](Desktop& d, Request& r) {
        // Unlike save_preset, this passes hardware and an optional id to the store's write, and
        // then updates rig and rotator polling from that hardware.
        save_equipment_preset(d, r.get<std::string>("name"), r.get<operating::Operating>("operating"),
                              r.get<equipment::Hardware>("hardware"), r.maybe<base::Uuid>("id"),
                              r.maybe<bool>("here"));
        return json::Value();
    });
    h.set("update_preset", [](Desktop& d, Request& r) {
        // Hardware is not part of this command: the name and operating context are written, then
        // follow_rig runs on the same store.
        update_preset(d, r.get<base::Uuid>("id"), r.get<std::string>("name"), r.get<operating::Operating>("operating"),
                      r.maybe<bool>("here"));
        return json::Value();
    });
    h.set("activate_preset", [](Desktop& d, Request& r) {
        activate_preset(d, r.get<base::Uuid>("id"));
        return json::Value();
    });
    h.set("delete_preset", [](Desktop& d, Request& r) {
        delete_preset(d, r.get<base::Uuid>("id"));
        return json::Value();
    });
    h.set("set_operating", [](Desktop& d, Request& r) {
        set_operating(d, r.get<operating::Operating>("operating"));
        return json::Value();
    });
}

}  // namespace kelvorn::desktop
