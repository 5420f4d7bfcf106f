#pragma once
// The field commands on one logged contact (logging.cpp), for the dispatcher.
#include <string>
#include <vector>

#include "base/uuid.hpp"
#include "field/field.hpp"
#include "json/value.hpp"

namespace kelvorn::store {
class Store;
}

namespace kelvorn::field {

// The contact's view with its confirmations, when it is live.
json::Value contact_view(store::Store& store, const base::Uuid& id);
// {"trashed": id}
json::Value trash(store::Store& store, const base::Uuid& id, std::vector<std::string> expected_heads);
// {"saved": id}
json::Value correct(store::Store& store, const base::Uuid& id, std::vector<std::string> expected_heads,
                    const Correction& correction);

// Neither deleted nor in conflict, and its first variant carries a contact.
bool live(const model::QsoView& view) noexcept;

}  // namespace kelvorn::field
