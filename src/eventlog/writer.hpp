#pragma once
// What every local writer of contact events checks before it opens its write
// transaction: an identity whose secrets match, this device's own unrevoked
// grant, and the collection.
#include "model/collection.hpp"
#include "store/identity.hpp"
#include "store/store.hpp"

namespace kelvorn::store {

inline constexpr std::string_view STALE_HEADS =
    "stale or incomplete heads: read QSO and explicitly select current heads";
inline constexpr std::string_view MISSING_PREVIOUS = "missing previous event; retry complete sync";

struct Writer {
    Identity identity;
    model::Context context;
};

Writer writer(Store& store);

// The rows of "nodes".
std::int64_t node_count(sqlite::Connection& conn);

}  // namespace kelvorn::store
