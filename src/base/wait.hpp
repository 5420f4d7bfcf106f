#pragma once
// Waiting as background threads do it: on an injected clock, through an
// injected waiter, so that a test moves time instead of sleeping. The real
// waiter sleeps until the time has passed or the stop token is set.
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <stop_token>

#include "base/time.hpp"

namespace kelvorn::base {

// Waits up to `millis` or until `stop` is requested, whichever is first.
using Waiter = std::function<void(std::stop_token stop, std::int64_t millis)>;

// The real waiter.
void system_wait(std::stop_token stop, std::int64_t millis);

// Waits until `millis` of `clock`'s monotonic time have passed, asking `wait`
// for at most `slice` at a time and looking at the clock after each; false when
// `stop` is requested first. A span of 0 or less returns true at once (unless
// stopped).
bool wait_out(std::stop_token stop, Clock& clock, const Waiter& wait, std::int64_t millis,
              std::int64_t slice = std::numeric_limits<std::int64_t>::max());

// The clock and the waiter of one background worker; empty members take the
// system's.
struct Timing {
    std::shared_ptr<Clock> clock;
    Waiter wait;

    // These with the system's clock and waiter filled in where empty.
    Timing filled() const;
};

}  // namespace kelvorn::base
