/*
 * Charges each write against the remaining allowance, throwing before the subtraction so that the
 * unsigned count cannot wrap.
 */
#include "store/budget.hpp"

#include "base/error.hpp"
#include "i18n/i18n.hpp"

namespace kelvorn::store {

void Budget::write(std::string_view bytes) {
    if (bytes.size() > remaining_) throw Error(i18n::text("oczekujące zależności przekraczają 16 MiB", "pending dependencies exceed 16 MiB"), "io");
    remaining_ -= bytes.size();
}

}  // namespace kelvorn::store
