#pragma once
// The full rebuild: every derived table (nodes, confirmations, views, bucket
// marks) recomputed from the stored signed records by the whole-log replay, and
// the content of purged events deleted. Inside the caller's write transaction.
#include <cstddef>

#include "model/collection.hpp"
#include "sqlite/sqlite.hpp"
#include "store/stage.hpp"

namespace kelvorn::projection {

// The number of event rows deleted for erased events plus the claims and proofs
// that forget_purged deleted.
std::size_t rebuild(sqlite::Connection& conn, const model::Context& context, const store::Progress& progress);

// Deletes the local claims and peer-match proofs of contacts erased by a valid,
// unrefused purge; the number of rows deleted.
std::size_t forget_purged(sqlite::Connection& conn);

// Hands the rebuild to the store, which needs it when it migrates a profile
// from schema version 9. Call once, before the first store is opened; a store
// opened without it refuses such a profile until it is.
void register_rebuild();

}  // namespace kelvorn::projection
