/*
 * Runs one field request on a freshly opened store and returns its answer; an exception from the
 * run is held as an Error until the store is closed and the signal given, and only then thrown.
 */
#include <exception>
#include <optional>
#include <utility>

#include <fmt/core.h>

#include "desktop/desktop.hpp"
#include "field/field.hpp"
#include "store/store.hpp"

namespace kelvorn::desktop {

json::Value Desktop::field_request(field::Request request) {
    // Asked now, because the request is moved away below.
    const bool announces = request.announces();
    std::optional<Error> failure;
    json::Value answer;
    {
        // A store that does not open has tried nothing: no signal.
        store::Store store = open();
        store.set_clock(clock_);
        try {
            answer = store.field_execute(std::move(request), before_append_);
        } catch (const Error& e) {
            failure = e;
        } catch (const std::exception& e) {
            failure = internal_error(&e);
        } catch (...) {
            failure = internal_error(nullptr);
        }
    }
    signal_change(announces);
    if (failure) throw std::move(*failure);
    return answer;
}

}  // namespace kelvorn::desktop
