#pragma once
// The collection state digest that devices compare during synchronisation, and
// the per-bucket cache that keeps it cheap: the rows of `events` and `views` fall
// into 256 buckets each by the first two hex digits of their id, each bucket's
// hash is kept in `state_buckets`, and only buckets marked stale (hash NULL) are
// hashed again.
#include <string>
#include <string_view>

#include "model/collection.hpp"
#include "sqlite/sqlite.hpp"
#include "store/tables.hpp"

namespace kelvorn::projection {

// The only tables with buckets are Table::events and Table::views; any other
// table is refused by every function here.

// The bucket of the row `id` (its first two characters) is to be hashed again.
// Called by every writer that inserts, replaces or deletes such a row, inside
// its transaction.
void mark_stale(sqlite::Connection& conn, store::Table table, std::string_view id);

// "" for a bucket without rows, else 64 lowercase hex digits; "invalid bucket "
// and the text for a bucket that is not a hex number from 0 to 255.
std::string bucket_hash(sqlite::Connection& conn, store::Table table, std::string_view bucket);

// Replaces the cache with all 512 buckets stale, for a writer that rewrote
// everything. Inside the caller's transaction.
void all_stale(sqlite::Connection& conn);

// Hashes the stale buckets again and keeps their hashes: the part of
// state_hash that grows with the log, and the only part that writes. In a
// write transaction of its own, so outside any other. The digest that follows
// gives the same bytes as without it, and only hashes what went stale since.
void refresh_stale(sqlite::Connection& conn);

// Opens and ends its own write transaction (the refreshed bucket hashes are
// kept only when the digest was computed whole), so it must be called outside
// any other; then the begin fails.
std::string state_hash(sqlite::Connection& conn, const model::Context& context);

}  // namespace kelvorn::projection
