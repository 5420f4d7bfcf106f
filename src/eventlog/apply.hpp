#pragma once
// Batches of signed events entering the projection: admission (known events
// dropped), membership checks, an order in which every event follows what it
// builds on, and either the incremental extension or a full rebuild. Runs inside
// the caller's write transaction and never begins or ends one.
#include <cstddef>
#include <vector>

#include "model/collection.hpp"
#include "model/event.hpp"
#include "projection/chain.hpp"  // Incoming
#include "sqlite/sqlite.hpp"
#include "store/stage.hpp"

namespace kelvorn::projection {

struct Applied {
    // Checked events that could not be placed (a predecessor is missing, or they
    // lie on a cycle), in batch order; neither projected nor stored.
    std::vector<model::SignedEvent> pending;
    std::size_t applied = 0;
};

// `trusted`: signed on this device in the running transaction, so signatures
// are not verified again.
Applied apply(sqlite::Connection& conn, const model::Context& context, std::vector<model::SignedEvent> events,
              bool trusted, bool force_rebuild, const store::Progress& progress);

Applied apply_prepared(sqlite::Connection& conn, const model::Context& context, std::vector<Incoming> incoming,
                       bool trusted, bool force_rebuild, const store::Progress& progress);

}  // namespace kelvorn::projection
