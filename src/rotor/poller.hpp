#pragma once
// The rotator poller: a thread ("kelvorn-rotor") that keeps one connection to
// rotctld, asks once per connection for the rotator's name and limits, reads
// the position every second, ends a turn on arrival (within 3°) or after 10 s
// without movement, and tells its owner when something the front end shows
// changed. After any failure it shows the error, waits 3 s and connects again.
//
// The thread holds handles only: the status, its stop flag and the change
// callback. Every wait is cut into 100 ms slices on the injected clock and
// waiter, so tests step time instead of sleeping. It writes nothing to a store.
#include <cstdint>
#include <functional>
#include <thread>

#include "base/held.hpp"
#include "base/status_thread.hpp"
#include "base/wait.hpp"
#include "rotor/client.hpp"
#include "rotor/rotor.hpp"
#include "rotor/status.hpp"

namespace kelvorn::rotor {

inline constexpr std::int64_t READING_MS = 1'000;
inline constexpr std::int64_t RETRY_MS = 3'000;
inline constexpr std::int64_t POLL_SLICE_MS = 100;
inline constexpr double MOVEMENT_DEGREES = 0.5;
inline constexpr double ARRIVAL_DEGREES = 3.0;
inline constexpr std::int64_t STALL_MS = 10'000;

class Poller : public base::StatusThread {
public:
    using Notify = std::function<void()>;

    // Refuses a blank host or port 0 ("Enter the rotctld address and port."),
    // leaving the status as it was; otherwise resets the status to polling,
    // not connected, with the address, and starts the thread.
    static Poller start(const Preferences& settings, base::Held<Status> status, Notify on_change,
                        base::Timing timing = {}, Timeouts timeouts = {});

private:
    explicit Poller(base::StatusThread thread) noexcept : base::StatusThread(std::move(thread)) {}
};

// The whole degree a reading shows: halves away from zero.
double whole_degree(double azimuth) noexcept;
// The shorter way round between two azimuths in [0, 360).
double circular_distance(double a, double b) noexcept;

}  // namespace kelvorn::rotor
