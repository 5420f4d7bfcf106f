#pragma once
// Whole appends to the event log: admission of every event, the graph and the
// views, and the log's size limit, all in one BEGIN IMMEDIATE transaction that
// leaves nothing behind when any step fails. Here rather than in the store
// because the store must not depend on the projection.
#include <string>
#include <vector>

#include "base/time.hpp"
#include "base/uuid.hpp"
#include "model/collection.hpp"
#include "model/event.hpp"
#include "projection/chain.hpp"
#include "sqlite/sqlite.hpp"
#include "store/admission.hpp"
#include "store/identity.hpp"

namespace kelvorn::projection {

// A batch already ordered so that every event follows what it names. Own
// events skip the signature check (they were signed in this transaction);
// received ones pass it.
void append_batch(sqlite::Connection& conn, const model::Context& context, const store::GrantedDevices& granted,
                  std::vector<Incoming> batch, bool verify_signatures);

// Signs one event of this device's chain and appends it; the signed event.
model::SignedEvent append_event(sqlite::Connection& conn, const model::Context& context,
                                const store::Identity& identity, const store::GrantedDevices& granted,
                                base::Clock& clock, const base::Uuid& entity, model::EventType type,
                                model::Change change, std::vector<std::string> parents);

}  // namespace kelvorn::projection
