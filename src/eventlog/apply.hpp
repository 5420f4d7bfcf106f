#pragma once
// Batches of signed events entering the projection: admission (known events
// dropped), membership checks, an order in which every event follows what it
// builds on, and either the incremental extension or a full rebuild. Runs inside
// the caller's write transaction and never begins or ends one.
#include <cstddef>
#include <map>
#include <optional>
#include <string>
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

// The stored text and digest of each event, as `apply` makes them before
// anything else; the first failing event's error is thrown.
std::vector<Incoming> incoming_of(std::vector<model::SignedEvent> events, const store::Progress& progress);

// The same for events received ahead of their merge, where nothing may fail:
// none when any event's text cannot be made, `events` left as they were (the
// merge makes the texts again and reports the failure in its place); else the
// events move into the result. Each signature that passes under the key `keys`
// names for its device is marked as verified under that key; one that does not
// is left to admission, which verifies it again under the stored grant. Reads
// no database; `threads` bounds the workers.
std::optional<std::vector<Incoming>> checked_ahead(std::vector<model::SignedEvent>& events,
                                                   const std::map<base::Uuid, std::string>& keys,
                                                   std::size_t threads);

// ---- the order of a batch -----------------------------------------------------

// One graph of an ordering pass: per node the count of predecessors not placed
// yet, its successors in the order their edges were added, and whether a
// dependency is missing altogether.
struct Graph {
    std::vector<std::size_t> unplaced;
    std::vector<std::vector<std::size_t>> successors;
    std::vector<bool> missing;

    explicit Graph(std::size_t size) : unplaced(size, 0), successors(size), missing(size, false) {}
    void edge(std::size_t from, std::size_t to) {
        successors[from].push_back(to);
        ++unplaced[to];
    }
};

// Kahn's walk with a stack, lowest position first and depth first: what a node
// frees goes before nodes that were ready earlier. Sets `placed` for every node
// reached; the result lists the placed nodes below `output_below` in the order
// placed (the nodes at or above it only stand in for erased events).
std::vector<std::size_t> topological(Graph graph, std::size_t output_below, std::vector<bool>& placed);

// An erased event that no node holds yet, as the purges of the batch list it.
struct Stub {
    std::size_t purge = 0;  // batch position of the listing purge
    model::ErasedEvent record;
};

// The batch positions in an order where each event follows what it builds on.
// `present`: digest to whether the node table holds a row for it, for every
// dependency that is not a batch event. `stubs`: erased digest to every purge of
// the batch that lists it, in batch order.
std::vector<std::size_t> order(const std::vector<Incoming>& batch, const std::map<std::string, bool>& present,
                               const std::map<std::string, std::vector<Stub>>& stubs);

}  // namespace kelvorn::projection
