/*
 * Loads and saves the current operating settings as one meta row, giving defaults when none is
 * stored.
 */
#include "model/validate.hpp"
#include "store/store.hpp"
#include "store/tables.hpp"
#include "unicode/unicode.hpp"

namespace kelvorn::store {

operating::Operating Store::operating() {
    if (auto stored = get_json<operating::Operating>(conn_, Table::meta, OPERATING_KEY))
        return std::move(*stored);
    return operating::Operating{};
}

void Store::set_operating(const operating::Operating& operating) {
    operating.validate();
    own_calls_fit(operating.station_callsign, operating.operator_);
    // Checks run before this copy is normalised, so a refused value leaves the stored row
    // untouched and the caller's object is never altered.
    operating::Operating next = operating;
    next.my_gridsquare = model::grid_case(unicode::trim(operating.my_gridsquare));
    next.resolve_antenna();
    set_meta(conn_, OPERATING_KEY, next);
}

}  // namespace kelvorn::store
