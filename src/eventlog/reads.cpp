#include "eventlog/reads.hpp"

#include <algorithm>
#include <map>
#include <optional>
#include <utility>

#include "base/error.hpp"
#include "projection/graph.hpp"
#include "projection/queries.hpp"
#include "store/store.hpp"
#include "store/tables.hpp"

namespace kelvorn::store {

namespace {

bool carries_contact(const model::Change& change) {
    return change.kind() == model::ChangeKind::put || change.kind() == model::ChangeKind::restore;
}

const confirmations::Winners* entry_of(const std::map<base::Uuid, confirmations::Winners>& held,
                                       const base::Uuid& id) {
    auto found = held.find(id);
    return found == held.end() ? nullptr : &found->second;
}

}  // namespace

void confirm_view(model::QsoView& view, const confirmations::Winners* winners) {
    if (!winners) {
        view.stale.clear();
        return;
    }
    std::vector<std::string> stale;
    // A live view without variants has no current contact either.
    const model::Qso* current = view.qso();
    // The current contact's key, made at most once for the staleness and its
    // own overlay (the overlay changes no field the key is made of).
    std::optional<std::string> current_key;
    if (current) stale = confirmations::stale(*winners, *current, current_key);
    view.stale = std::move(stale);
    // Also for the trash and for conflicts: every variant shows its confirmations.
    for (model::Variant& variant : view.variants) {
        if (!carries_contact(variant.change)) continue;
        model::Qso& qso = *variant.change.qso();
        if (&qso == current) {
            confirmations::overlay(qso, winners, current_key);
        } else {
            std::optional<std::string> key;
            confirmations::overlay(qso, winners, key);
        }
    }
}

void Store::confirm_views(std::vector<model::QsoView>& views) {
    if (views.size() <= CONFIRM_ONE_BY_ONE) {
        std::map<base::Uuid, confirmations::Winners> held;
        for (const model::QsoView& view : views) {
            auto one = confirmations::held(conn_, view.id);
            auto found = one.find(view.id);
            if (found == one.end())
                held.erase(view.id);
            else
                held.insert_or_assign(view.id, std::move(found->second));
        }
        for (model::QsoView& view : views) confirm_view(view, entry_of(held, view.id));
        return;
    }
    // The views in id order meet the winners, which come in the same order, one
    // contact at a time: a whole log's winners are never held together.
    std::vector<model::QsoView*> by_id;
    by_id.reserve(views.size());
    for (model::QsoView& view : views) by_id.push_back(&view);
    std::sort(by_id.begin(), by_id.end(), [](const model::QsoView* a, const model::QsoView* b) { return a->id < b->id; });
    std::size_t next = 0;
    confirmations::each_held(conn_, [&](const base::Uuid& id, const confirmations::Winners& winners) {
        while (next < by_id.size() && by_id[next]->id < id) confirm_view(*by_id[next++], nullptr);
        while (next < by_id.size() && by_id[next]->id == id) confirm_view(*by_id[next++], &winners);
    });
    while (next < by_id.size()) confirm_view(*by_id[next++], nullptr);
}

model::QsoView Store::raw_view(const base::Uuid& id) {
    std::optional<model::QsoView> view = get_json<model::QsoView>(conn_, Table::views, id.to_string());
    if (!view) throw Error("QSO not found");
    return std::move(*view);
}

model::QsoView Store::view(const base::Uuid& id) {
    model::QsoView view = raw_view(id);
    const auto held = confirmations::held(conn_, id);
    confirm_view(view, entry_of(held, id));
    return view;
}

std::vector<model::QsoView> Store::views() {
    std::vector<model::QsoView> all = all_json<model::QsoView>(conn_, Table::views);
    confirm_views(all);
    return all;
}

std::map<base::Uuid, model::Qso> Store::trashed() {
    std::map<base::Uuid, model::Qso> out;
    // Only the rows of deleted contacts that are not in conflict: a trash page
    // must not parse and overlay the whole log to find them.
    // One read transaction: one committed state, and one lock for all the reads.
    sqlite::Transaction read(conn_, sqlite::Begin::deferred);
    std::vector<std::string> deleted;
    {
        sqlite::CachedStatement st = conn_.cached("SELECT id FROM views WHERE state = 1");
        while (st->step()) deleted.emplace_back(st->column_text(0));
    }
    for (const std::string& id_text : deleted) {
        const base::Uuid id = base::Uuid::parse(id_text);
        const model::Event* last = nullptr;
        // Only the events that carry a contact are parsed: the confirmations
        // and the deletion itself are most of a trashed contact's events.
        std::vector<model::SignedEvent> events;
        {
            sqlite::CachedStatement st = conn_.cached(
                "SELECT e.json FROM nodes n JOIN events e ON e.id = n.digest "
                "WHERE n.entity_id = ? AND n.stub = 0 AND n.kind IN ('put', 'restore')");
            st->bind_text(1, id_text);
            while (st->step()) events.push_back(model::signed_event_from_text(st->column_text(0)));
        }
        for (const model::SignedEvent& event : events) {
            const model::Event& e = event.body;
            if (!carries_contact(e.payload)) continue;
            // The later of equal (time, sequence) pairs wins.
            if (!last || std::pair(std::string_view(e.timestamp), e.sequence) >=
                             std::pair(std::string_view(last->timestamp), last->sequence))
                last = &e;
        }
        if (!last) continue;
        model::Qso qso = *last->payload.qso();
        const auto held = confirmations::held(conn_, id);
        confirmations::overlay(qso, entry_of(held, id));
        out.emplace(id, std::move(qso));
    }
    read.commit();
    return out;
}

Store::ChangedViews Store::views_since(std::int64_t since) {
    // The confirmations are read in the same read transaction as the views, so
    // that the answer is one committed state even while writers go on.
    sqlite::Transaction read_all(conn_, sqlite::Begin::deferred);
    projection::ViewsSince read = projection::views_since(conn_, since);
    confirm_views(read.views);
    read_all.commit();
    return ChangedViews{std::move(read.views), read.version, read.cursor};
}

}  // namespace kelvorn::store
