/*
 * Writes one change to one contact as signed events inside a single immediate transaction, and
 * supplies the writer and node count that batch writes use too. A change passes from the check
 * against the contact's current heads, through the plan that splits off its confirmations, to a
 * chain that queues the events and a projection that applies them. A throw before the commit
 * leaves nothing written.
 */
#include <algorithm>
#include <optional>
#include <string>
#include <utility>

#include "base/error.hpp"
#include "eventlog/apply.hpp"
#include "eventlog/plan.hpp"
#include "eventlog/writer.hpp"
#include "projection/chain.hpp"
#include "store/store.hpp"
#include "i18n/i18n.hpp"

namespace kelvorn::store {

// The context is filled in only once authorize has returned, so a throw there yields no Writer at
// all.
Writer writer(Store& store) {
    Writer w{store.identity(), {}};
    store.authorize(store.grant(), w.identity.device.transport_key);
    w.context = store.context();
    return w;
}

// An aggregate without GROUP BY gives one row even for an empty table, so the single step always
// has a column to read.
std::int64_t node_count(sqlite::Connection& conn) {
    sqlite::CachedStatement st = conn.cached("SELECT COUNT(*) FROM nodes");
    st->step();
    return st->column_int64(0);
}

namespace {

model::EventType event_type(model::ChangeKind kind, bool has_view, std::size_t parents) {
    // Two or more parents outrank the kind: a delete over heads a and b becomes conflict_resolved,
    // not qso_deleted.
    if (parents >= 2) return model::EventType::conflict_resolved;
    switch (kind) {
        case model::ChangeKind::delete_: return model::EventType::qso_deleted;
        case model::ChangeKind::restore: return model::EventType::qso_restored;
        default: return has_view ? model::EventType::qso_updated : model::EventType::qso_created;
    }
}

}  // namespace

model::SignedEvent Store::create_event(const base::Uuid& entity, model::Change change,
                                       std::vector<std::string> parents) {
    return create_event_atomic(entity, std::move(change), std::move(parents), {});
}

model::SignedEvent Store::create_event_atomic(const base::Uuid& entity, model::Change change,
                                              std::vector<std::string> parents,
                                              const std::function<void(sqlite::Connection&)>& step) {
    // Before anything is read: these kinds have writers of their own.
    if (change.kind() == model::ChangeKind::purge) throw kelvorn::fault("erasing goes through Store::purge");
    if (change.kind() == model::ChangeKind::confirm) throw kelvorn::fault("a confirmation is written with its contact");
    if (model::Qso* qso = change.qso()) qso->lift_reference_fields();

    const Writer w = writer(*this);
    // Taken before the view is read, so no other connection can commit new heads between the
    // comparison below and the write.
    sqlite::Transaction tx(conn_, sqlite::Begin::immediate);

    const std::optional<model::QsoView> view = get_json<model::QsoView>(conn_, Table::views, entity.to_string());
    std::sort(parents.begin(), parents.end());
    // Both sides must match in full: with heads a and b, naming only a is stale, and a contact
    // without a view accepts only an empty list.
    if (parents != (view ? view->heads() : std::vector<std::string>{})) throw Error(std::string(STALE_HEADS));

    const model::ChangeKind kind = change.kind();
    if (const model::Qso* qso = change.qso()) qso->validate();
    if (kind == model::ChangeKind::put && view && view->deleted) throw Error(i18n::text("usunięte QSO trzeba najpierw przywrócić", "deleted QSO requires restore"));
    if (kind == model::ChangeKind::delete_ && !view) throw Error(i18n::text("nie można usunąć QSO, którego nie ma", "cannot delete absent QSO"));
    if (kind == model::ChangeKind::restore && !(view && view->deleted)) throw Error(i18n::text("przywrócić można tylko usunięte QSO", "restore requires a tombstone"));

    Plan plan;
    if (kind == model::ChangeKind::put) {
        // The old content counts only where the contact had one clear content.
        const model::Qso* old = view && parents.size() <= 1 ? view->qso() : nullptr;
        // With a null `old` the plan always writes the contact event, so resolving a conflict is
        // recorded whatever content is chosen.
        plan = plan_confirmations(conn_, entity, *change.qso(), view ? PlanKind::correct : PlanKind::create, old);
    } else if (kind == model::ChangeKind::restore) {
        plan = plan_confirmations(conn_, entity, *change.qso(), PlanKind::restore, nullptr);
    }

    projection::Chain chain(conn_, w.context, w.identity, *clock_);
    if (plan.write_contact)
        chain.push(entity, event_type(kind, view.has_value(), parents.size()), std::move(change), parents);
    chain.confirm(entity, plan.confirmations);
    // Copied before take_events hands the queue over. When only confirmation fields changed, this
    // is a confirmation event, not a contact event.
    model::SignedEvent first = chain.events().front().event;

    const projection::Applied applied =
        projection::apply_prepared(conn_, w.context, chain.take_events(), true, false, store::quiet);
    if (!applied.pending.empty()) throw kelvorn::fault(std::string(MISSING_PREVIOUS));
    // Runs after projection but before the commit, so it sees the new state, and its throw undoes
    // the events too.
    if (step) step(conn_);
    tx.commit();
    return first;
}

}  // namespace kelvorn::store
