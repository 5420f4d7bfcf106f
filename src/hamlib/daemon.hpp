#pragma once
// The supervisor of one Hamlib daemon the program runs itself: a thread
// ("kelvorn-rigctld" or "kelvorn-rotctld") that finds the program, makes sure
// nothing else serves the port, ends a daemon of an earlier run of this
// program, starts the daemon, watches it, explains its failures in words the
// user can act on, restarts it after a growing pause (2, 5, 15, 30 s; back to
// 2 s after a run of more than 60 s) and ends it on request.
//
// Its state is published into a shared DaemonStatus (base::Held): every change,
// and only a change, is followed by the callback (the facade's change signal).
// While a foreign program listens on the port the state is external; a running
// daemon that stops answering stays running (the clients report that).
//
// Every wait runs on the injected clock and waiter, in slices of at most
// 100 ms, so a stop is seen within a slice (a probe takes up to 300 ms more).
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/held.hpp"
#include "base/wait.hpp"
#include "hamlib/daemon_status.hpp"
#include "hamlib/hamlib.hpp"

namespace kelvorn::hamlib {

using StatusCallback = std::function<void()>;

// The pauses and limits of supervision, in milliseconds.
inline constexpr std::int64_t SLICE_MS = 100;
inline constexpr std::int64_t MISSING_WAIT_MS = 10'000;
inline constexpr std::int64_t EXTERNAL_WAIT_MS = 5'000;
inline constexpr std::int64_t WATCH_MS = 500;
inline constexpr std::int64_t PROBE_MS = 300;
inline constexpr std::int64_t KILL_GRACE_MS = 2'000;
inline constexpr std::int64_t LONG_RUN_MS = 60'000;
// The pause after the n-th failure in a row (the last one repeats).
inline constexpr std::int64_t PAUSES_MS[] = {2'000, 5'000, 15'000, 30'000};
// The error lines kept of one run, each cut to this many characters.
inline constexpr std::size_t RECENT_LINES = 3;
inline constexpr std::size_t RECENT_CHARACTERS = 200;

// What the supervisor takes from its surroundings; empty members take the
// system's. Tests give a manual clock and waiter, a search list that does not
// find /usr/bin/rigctld, and a private record folder.
struct Options {
    base::Timing timing;
    // Where this program's records of its daemons live (record_folder()).
    std::filesystem::path records;
    // The folders the program is looked for in; none: search_folders(spec's
    // folder, PATH).
    std::optional<std::vector<std::string>> search;
};

// Stores `next` and, when it differs from what was there, calls `callback`
// (outside the lock).
void set(base::Held<DaemonStatus>& status, DaemonStatus next, const StatusCallback& callback);

// The user's words for one error-output line of a daemon, or none.
std::optional<std::string> explain(std::string_view line, std::string_view device);

// The first `characters` characters of the UTF-8 text `line`.
std::string_view first_characters(std::string_view line, std::size_t characters) noexcept;

class Daemon {
public:
    // Checks the launch (hamlib::check) and the rotator limits ("invalid rotor
    // limits"), then starts the supervisor thread. `status` is a handle the
    // thread keeps.
    static Daemon start(Spec spec, base::Held<DaemonStatus> status, StatusCallback callback, Options options = {});

    Daemon(Daemon&&) noexcept = default;
    Daemon& operator=(Daemon&&) noexcept;
    Daemon(const Daemon&) = delete;
    Daemon& operator=(const Daemon&) = delete;
    // Stops and waits, when not stopped yet.
    ~Daemon();

    const Spec& spec() const noexcept { return spec_; }
    // Sets the stop flag and waits until the daemon has been ended (a daemon
    // that ignores SIGTERM is killed 2 s later), its record removed and the
    // status set to off.
    void stop() noexcept;
    // Sets the stop flag and lets the thread finish by itself (it owns what it
    // uses): for a caller running on that very thread.
    void release() noexcept;
    bool on_own_thread() const noexcept;

private:
    Daemon(Spec spec, std::jthread thread) noexcept;
    Spec spec_;
    std::jthread thread_;
};

}  // namespace kelvorn::hamlib
