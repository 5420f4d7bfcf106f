// Export of the whole collection as one bundle, the merge of a bundle that must
// be complete in itself, and the cap on events carried between pages.
#include <fmt/core.h>

#include "base/error.hpp"
#include "store/budget.hpp"
#include "store/store.hpp"
#include "sync/sync.hpp"

namespace kelvorn::store {

namespace {

template <class T>
void fill(std::vector<T>& list, sqlite::Connection& conn, Table table) {
    list = all_json<T>(conn, table);
}

}  // namespace

Bundle Store::bundle() {
    // One read transaction, so that a bundle taken while another command
    // commits is one state of the collection and never half of a page.
    sqlite::Transaction tx(conn_, sqlite::Begin::deferred);
    Bundle b;
    fill(b.grants, conn_, Table::grants);
    fill(b.revocations, conn_, Table::revocations);
    fill(b.events, conn_, Table::events);
    fill(b.packs, conn_, Table::packs);
    fill(b.links, conn_, Table::links);
    fill(b.presets, conn_, Table::presets);
    fill(b.settings, conn_, Table::settings);
    fill(b.routes, conn_, Table::routes);
    fill(b.claims, conn_, Table::claims);
    fill(b.peer_claims, conn_, Table::peer_claims);
    fill(b.proofs, conn_, Table::proofs);
    tx.commit();
    return b;
}

void Store::merge(const Bundle& bundle) {
    const std::vector<model::SignedEvent> pending = merge_page(bundle, quiet);
    if (!pending.empty()) throw kelvorn::fault("missing previous event; retry complete sync");
}

void check_pending_events(std::span<const model::SignedEvent> events) {
    if (events.size() > MAX_PENDING_EVENTS)
        throw kelvorn::fault(fmt::format("pending dependencies exceed {} events", MAX_PENDING_EVENTS));
    Budget budget;
    json::SinkWriter w(budget);
    model::write_signed_events(w, events);
}

}  // namespace kelvorn::store
