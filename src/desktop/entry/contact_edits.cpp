/*
 * Carries out the log page's changes to single contacts and to the trash. Saving and deleting both
 * add an event that names the heads the page saw, while purge_contact and empty_trash hand ids
 * with their heads to the store's purge. Each function opens the store for itself, so they share
 * no state beyond what is stored.
 */
#include "desktop/entry/contact_edits.hpp"

#include <algorithm>
#include <utility>

#include "base/error.hpp"
#include "completion/completion.hpp"
#include "desktop/desktop.hpp"
#include "desktop/entry/entry.hpp"
#include "model/event.hpp"
#include "model/validate.hpp"
#include "projection/graph.hpp"
#include "store/store.hpp"

namespace kelvorn::desktop {

void save_contact(Desktop& desktop, const std::optional<base::Uuid>& id, model::Qso qso,
                  std::vector<std::string> expected_heads, bool restore) {
    // Refused before anything is opened: also a folder without a database gets
    // this message.
    if (!id && (restore || !expected_heads.empty())) throw kelvorn::fault(std::string(NEW_WITH_HEADS));
    store::Store store = desktop.open();
    if (id) {
        (void)store.view(*id);
        // Only a listener's report is normalised; every other correction is
        // written as the page sent it.
        auto swl = qso.fields.find("SWL");
        if (store.listener() && swl != qso.fields.end() && (swl->second == "Y" || swl->second == "y")) {
            // The swl iterator must not be used after this call, which is given the map to change.
            listening_report(qso.fields, true);
            heard_report(qso);
        }
        model::Change change = restore ? model::Change::restore(std::move(qso)) : model::Change::put(std::move(qso));
        store.create_event(*id, std::move(change), std::move(expected_heads));
        return;
    }
    listening_report(qso.fields, store.listener());
    heard_report(qso);
    cty::complete(qso);
    // Comes after cty::complete, so a grid filled in there would get the same letter case as a
    // typed one.
    qso.gridsquare = model::grid_case(qso.gridsquare);
    qso.my_gridsquare = model::grid_case(qso.my_gridsquare);
    // Each call makes a fresh random id, so sending the same new contact twice writes two
    // contacts. The heads are empty because nothing precedes it.
    store.create_event(base::Uuid::v4(), model::Change::put(std::move(qso)), {});
}

void delete_contact(Desktop& desktop, const base::Uuid& id, std::vector<std::string> expected_heads) {
    store::Store store = desktop.open();
    store.create_event(id, model::Change::deletion(), std::move(expected_heads));
}

void purge_contact(Desktop& desktop, const base::Uuid& id, std::vector<std::string> expected_heads) {
    store::Store store = desktop.open();
    store.purge({{id, std::move(expected_heads)}});
}

json::Value empty_trash(Desktop& desktop) {
    store::Store store = desktop.open();
    const std::shared_ptr<const LogCache> log = desktop.log(store);
    std::vector<std::pair<base::Uuid, std::vector<std::string>>> entries;
    // Contacts in conflict stay in the trash and are not counted in the answer.
    for (const auto& view : *log->views)
        if (view->deleted && !view->conflict) entries.emplace_back(view->id, view->heads());
    std::size_t erased = 0;
    if (!entries.empty()) erased = store.purge(entries);
    json::Value out = json::Value::object();
    out.set("erased", static_cast<std::uint64_t>(erased));
    return out;
}

std::vector<model::SignedEvent> Desktop::history(const base::Uuid& id) {
    store::Store store = open();
    (void)store.view(id);
    std::vector<model::SignedEvent> events = projection::entity_events(store.connection(), id);
    // Keeps only the kinds that save_contact and delete_contact write.
    std::erase_if(events, [](const model::SignedEvent& e) {
        const model::ChangeKind k = e.body.payload.kind();
        return k != model::ChangeKind::put && k != model::ChangeKind::delete_ && k != model::ChangeKind::restore;
    });
    // Newest first. Events with equal timestamps are ordered by device and then by sequence, so 5
    // comes before 4 from the same device; without these ties broken, std::sort could return them
    // in any order.
    std::sort(events.begin(), events.end(), [](const model::SignedEvent& a, const model::SignedEvent& b) {
        if (a.body.timestamp != b.body.timestamp) return a.body.timestamp > b.body.timestamp;
        if (a.body.device_id != b.body.device_id) return a.body.device_id > b.body.device_id;
        return a.body.sequence > b.body.sequence;
    });
    return events;
}

}  // namespace kelvorn::desktop
