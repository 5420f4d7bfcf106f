#pragma once
// The rows of "claims" and "proofs" of given contacts, read without the rest of
// the table: shared by the restricted listings of claims.cpp and proofs.cpp.
#include <set>
#include <string>
#include <vector>

#include "base/uuid.hpp"

namespace kelvorn::store {
class Store;
}

namespace kelvorn::claim {

// Row texts in row order.
std::vector<std::string> claim_rows_of(store::Store& store, const std::set<base::Uuid>& qso_ids);
std::vector<std::string> proof_rows_of(store::Store& store, const std::set<base::Uuid>& qso_ids);

}  // namespace kelvorn::claim
