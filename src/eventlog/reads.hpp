#pragma once
// Contacts as the rest of the program reads them: the stored view with the held
// confirmation winners laid over each variant's contact and the stale channels
// worked out again.
#include "confirmations/confirmations.hpp"
#include "model/view.hpp"

namespace kelvorn::store {

// Above this many views one read of every held confirmation is cheaper than
// one read per contact.
inline constexpr std::size_t CONFIRM_ONE_BY_ONE = 64;

// `winners`: the contact's winners by channel, or null when it holds none.
void confirm_view(model::QsoView& view, const confirmations::Winners* winners);

}  // namespace kelvorn::store
