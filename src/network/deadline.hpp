#pragma once
// The session deadline: one instant of a monotonic clock, shared by a stream
// and whoever may move it (the channel over it, the approval of a pairing), and
// guarded by its own lock, taken only to compare or store, never across I/O.
#include <cstdint>
#include <memory>
#include <mutex>

#include "base/time.hpp"

namespace kelvorn::network {

// A peer has this long from its connection to the end of the Noise handshake;
// the session's own deadline holds from then on.
inline constexpr std::int64_t HANDSHAKE_MILLIS = 10'000;

// Instants are milliseconds of the clock's monotonic_millis().
class SessionDeadline {
public:
    SessionDeadline(std::shared_ptr<base::Clock> clock, std::int64_t at) noexcept
        : clock_(std::move(clock)), at_(at) {}

    // A cell whose deadline lies `millis` from now.
    static std::shared_ptr<SessionDeadline> after(std::shared_ptr<base::Clock> clock, std::int64_t millis);

    std::int64_t at() const;
    // Moves the deadline to `at` when that is later; never earlier.
    void extend(std::int64_t at);
    // Moves the deadline to `at`, earlier or later (the wait for an operator).
    void set(std::int64_t at);
    // Milliseconds left, at most `cap`; zero or less once the deadline is now or past.
    std::int64_t remaining(std::int64_t cap) const;

    std::int64_t now() const { return clock_->monotonic_millis(); }
    const std::shared_ptr<base::Clock>& clock() const noexcept { return clock_; }

private:
    std::shared_ptr<base::Clock> clock_;
    mutable std::mutex mutex_;
    std::int64_t at_;
};

}  // namespace kelvorn::network
