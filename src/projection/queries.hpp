#pragma once
// Read-only summaries of the projection's tables: how many views per state, for
// the status snapshot, and the last chain position held per granted device,
// from which synchronisation builds its knowledge vector. Both run inside the
// caller's transaction, or as single reads without one.
#include <array>
#include <cstdint>
#include <map>
#include <string>

#include "base/uuid.hpp"
#include "sqlite/sqlite.hpp"

namespace kelvorn::projection {

// Indexed by the views' state: [0] live, [1] deleted, [2] in conflict. Other
// stored states are not counted.
using Counts = std::array<std::int64_t, 3>;
Counts counts(sqlite::Connection& conn);

struct Frontier {
    std::uint64_t sequence = 0;
    std::string digest;

    friend bool operator==(const Frontier&, const Frontier&) = default;
};

// Every granted device with at least one node (stubs count), revoked ones too,
// since a revoked device keeps its grant; a grant that does not read fails the
// call.
std::map<base::Uuid, Frontier> frontiers(sqlite::Connection& conn);

}  // namespace kelvorn::projection
