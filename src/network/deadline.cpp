/*
 * Keeps one movable instant under a lock: `after` turns a duration into that instant, `extend` and
 * `set` move it, and `remaining` turns it back into a wait.
 */
#include "network/deadline.hpp"

#include <algorithm>

namespace kelvorn::network {

std::shared_ptr<SessionDeadline> SessionDeadline::after(std::shared_ptr<base::Clock> clock, std::int64_t millis) {
    const std::int64_t at = clock->monotonic_millis() + millis;
    return std::make_shared<SessionDeadline>(std::move(clock), at);
}

std::int64_t SessionDeadline::at() const {
    std::lock_guard lock(mutex_);
    return at_;
}

void SessionDeadline::extend(std::int64_t at) {
    std::lock_guard lock(mutex_);
    if (at > at_) at_ = at;
}

void SessionDeadline::set(std::int64_t at) {
    std::lock_guard lock(mutex_);
    at_ = at;
}

std::int64_t SessionDeadline::remaining(std::int64_t cap) const {
    const std::int64_t now = clock_->monotonic_millis();
    std::lock_guard lock(mutex_);
    // Capped above but not below: deadline 5000, now 7000 and cap 1000 give -2000.
    return std::min(at_ - now, cap);
}

}  // namespace kelvorn::network
