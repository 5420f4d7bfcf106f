/*
 * Computes completions for the store's current contact views and hands the corrections to the
 * store as one list, which it writes in the steps given.
 */
#include "completion/completion.hpp"
#include "store/store.hpp"

namespace kelvorn::cty {

Changes changes(store::Store& store) { return changes(store.views()); }

Survey survey(store::Store& store) { return changes(store).survey; }

std::size_t fill(store::Store& store, const store::Progress& progress, std::vector<Refused>* refused,
                 const store::BatchSteps& steps) {
    Changes found = changes(store);
    if (refused) *refused = std::move(found.refused);
    std::vector<Correction> corrections = std::move(found.corrections);
    if (corrections.empty()) return 0;
    std::vector<store::Store::ContactChange> items;
    items.reserve(corrections.size());
    for (Correction& c : corrections)
        items.push_back(store::Store::ContactChange{c.id, std::move(c.heads), model::Change::put(std::move(c.qso))});
    // The count is taken before the move. It is reached only when the whole call succeeds: a throw
    // skips the return.
    const std::size_t written = items.size();
    store.change_contacts_with(std::move(items), progress, steps);
    return written;
}

}  // namespace kelvorn::cty
