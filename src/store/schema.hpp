#pragma once
// The profile database's schema and the steps that bring older files up to it.
#include <cstdint>
#include <functional>
#include <span>
#include <string_view>

#include "model/collection.hpp"
#include "sqlite/sqlite.hpp"

namespace kelvorn::store {

inline constexpr std::int64_t SCHEMA_VERSION = 14;
inline constexpr std::int64_t OLDEST_MIGRATED_VERSION = 6;

// The whole-log rebuild of the contact views belongs to the projection, a layer
// above the store; it hands itself in here so that migrating a version-9 profile
// can rebuild what the new node tables need.
using ProjectionRebuild = std::function<void(sqlite::Connection&, const model::Context&)>;
void set_projection_rebuild(ProjectionRebuild rebuild);

// The contact a row of "claims" or "proofs" belongs to, as the indexes on it
// spell it: a query finds its rows through the index only when it names the
// contact in exactly these words, and only over rows whose text is JSON (the
// indexes leave out a row that is not, so that one damaged row neither stops
// the migration nor any later insert).
inline constexpr std::string_view CLAIM_CONTACT = "json_extract(json,'$.qso_id')";
inline constexpr std::string_view PROOF_CONTACT = "json_extract(json,'$.body.qso_id')";
inline constexpr std::string_view INDEXED_ROWS = "json_valid(json)";

// One index of the event graph's table: its name and the statement, as the
// schema runs it, that creates it.
struct NodeIndex {
    std::string_view name;
    std::string_view create;
};
// Every index of `nodes` beside its primary key. A caller that empties the
// table and fills it again in one go may drop them first and create them after.
std::span<const NodeIndex> node_indexes() noexcept;

// The tables of a new profile at SCHEMA_VERSION, in one write transaction.
void create_schema(sqlite::Connection& conn);

// Runs every step still due. Each step takes the write lock first and reads the
// version again under it, so a step that another connection finished in the
// meantime is never run a second time, and the version never goes back.
void migrate(sqlite::Connection& conn);

}  // namespace kelvorn::store
