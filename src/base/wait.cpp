/*
 * Sleeps that a stop request can cut short, and a loop that spends a longer wait on an injected
 * clock in slices.
 */
#include "base/wait.hpp"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>

namespace kelvorn::base {

void system_wait(std::stop_token stop, std::int64_t millis) {
    // Nothing notifies this local pair and the predicate stays false, so a wakeup without cause
    // does not end the sleep early.
    std::mutex m;
    std::condition_variable_any cv;
    std::unique_lock lock(m);
    (void)cv.wait_for(lock, stop, std::chrono::milliseconds(millis), [] { return false; });
}

bool wait_out(std::stop_token stop, Clock& clock, const Waiter& wait, std::int64_t millis, std::int64_t slice) {
    const std::int64_t deadline = clock.monotonic_millis() + millis;
    for (;;) {
        if (stop.stop_requested()) return false;
        const std::int64_t now = clock.monotonic_millis();
        if (now >= deadline) return true;
        // For 250 ms in slices of 100, a punctual waiter is asked for 100, 100 and 50.
        wait(stop, std::min(deadline - now, slice));
    }
}

Timing Timing::filled() const {
    Timing t;
    t.clock = clock ? clock : std::make_shared<SystemClock>();
    t.wait = wait ? wait : Waiter(&system_wait);
    return t;
}

}  // namespace kelvorn::base
