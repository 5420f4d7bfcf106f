/*
 * Runs an append as one transaction: each event is admitted first, then the whole batch goes to
 * extend, then the log's size limit is checked. append_batch takes events made elsewhere, while
 * append_event signs its own through a Chain, and both end in admit. A throw before commit leaves
 * the transaction uncommitted.
 */
#include "projection/append.hpp"

#include <string_view>
#include <utility>

#include "projection/derive.hpp"

namespace kelvorn::projection {

namespace {

void admit(sqlite::Connection& conn, const model::Context& context, const store::GrantedDevices& granted,
           std::vector<Incoming> batch, bool verify_signatures) {
    for (const Incoming& item : batch) store::check_event(item.event, granted, context, verify_signatures);
    extend(conn, std::move(batch), store::quiet);
    // Checked after extend, so the rows just written are in the log being measured.
    store::check_event_limit(conn);
}

}  // namespace

void append_batch(sqlite::Connection& conn, const model::Context& context, const store::GrantedDevices& granted,
                  std::vector<Incoming> batch, bool verify_signatures) {
    sqlite::Transaction tx(conn, sqlite::Begin::immediate);
    admit(conn, context, granted, std::move(batch), verify_signatures);
    tx.commit();
}

model::SignedEvent append_event(sqlite::Connection& conn, const model::Context& context,
                                const store::Identity& identity, const store::GrantedDevices& granted,
                                base::Clock& clock, const base::Uuid& entity, model::EventType type,
                                model::Change change, std::vector<std::string> parents) {
    sqlite::Transaction tx(conn, sqlite::Begin::immediate);
    // Made after the write lock is held, so the last link it reads cannot move.
    Chain chain(conn, context, identity, clock);
    chain.push(entity, type, std::move(change), std::move(parents));
    // Copied out now, because take_events moves the queue away on the next line.
    model::SignedEvent result = chain.events().front().event;
    admit(conn, context, granted, chain.take_events(), false);
    tx.commit();
    return result;
}

}  // namespace kelvorn::projection
