#pragma once
// The radio poller: a thread ("kelvorn-rig") that keeps one link to rigctld,
// reads the radio every second (and its split state every third reading when
// the radio can tell it), shows what it sees in the shared rig::Status, and
// writes frequency, band, mode and submode into the logbook's operating
// context whenever the radio changes them, so the next contact carries them.
// When the radio or the daemon goes away it shows the error, waits 3 s and
// connects again.
//
// The thread holds handles only: the status, its stop flag, and the two
// callbacks (the facade passes its change signal over the shared listener
// state, and an opener of a fresh store over the logbook folder and the secure
// store). It opens a store only to write a changed reading and closes it at
// once. The front end is told only of changes to the connection state, the
// error, the split state or the operating context, never of a reading alone.
#include <cstdint>
#include <functional>
#include <optional>
#include <thread>

#include "base/held.hpp"
#include "base/status_thread.hpp"
#include "base/wait.hpp"
#include "rig/client.hpp"
#include "rig/rig.hpp"
#include "rig/status.hpp"

namespace kelvorn::store {
class Store;
}

namespace kelvorn::rig {

inline constexpr std::int64_t READING_MS = 1'000;
inline constexpr std::int64_t RETRY_MS = 3'000;
inline constexpr std::int64_t POLL_SLICE_MS = 100;
// Split is read on readings 0, 3, 6, ... of each connection.
inline constexpr std::uint32_t SPLIT_EVERY = 3;

class Poller : public base::StatusThread {
public:
    using Notify = std::function<void()>;
    using OpenStore = std::function<store::Store()>;

    // Refuses a blank host or port 0 ("Enter the rigctld address and port."),
    // leaving the status as it was; otherwise resets the status to polling,
    // not connected, with the address, and starts the thread. A thread that
    // cannot start leaves the status empty.
    static Poller start(const Preferences& settings, base::Held<Status> status, Notify notify, OpenStore open_store,
                        base::Timing timing = {});

private:
    explicit Poller(base::StatusThread thread) noexcept : base::StatusThread(std::move(thread)) {}
};

// Writes what changed since `previous` into the stored operating context, in
// one IMMEDIATE transaction (read, compare, write: a concurrent writer, such
// as a contact taking the next contest serial, is never undone). A frequency
// sets the band when one holds it; a mode with an ADIF mapping sets mode and
// submode, except SSB over a digital mode. True when it wrote.
bool apply(store::Store& store, const std::optional<Reading>& previous, const Reading& reading);

}  // namespace kelvorn::rig
