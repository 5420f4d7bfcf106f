#include "projection/queries.hpp"

#include <vector>

#include "crypto/crypto.hpp"
#include "model/collection.hpp"
#include "projection/graph.hpp"
#include "store/tables.hpp"

namespace kelvorn::projection {

Counts counts(sqlite::Connection& conn) {
    Counts out{0, 0, 0};
    sqlite::CachedStatement st = conn.cached("SELECT state, COUNT(*) FROM views GROUP BY state");
    while (st->step()) {
        const std::int64_t state = st->column_int64(0);
        if (state >= 0 && state <= 2) out[static_cast<std::size_t>(state)] = st->column_int64(1);
    }
    return out;
}

std::map<base::Uuid, Frontier> frontiers(sqlite::Connection& conn) {
    std::map<base::Uuid, Frontier> out;
    for (const auto& grant : store::all_json<crypto::Signed<model::Grant>>(conn, store::Table::grants)) {
        const base::Uuid& device = grant.body.device.id;
        if (std::optional<ChainLink> link = last_link(conn, device))
            out.insert_or_assign(device, Frontier{static_cast<std::uint64_t>(link->sequence), link->digest});
    }
    return out;
}

}  // namespace kelvorn::projection
