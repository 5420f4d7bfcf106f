#pragma once
// The network state of one facade, shared by its LAN listener, its session
// threads, the discovery loop, the pairing window, the joiner and the
// snapshot: one mutex over every field. Threads hold shared copies of it and
// of the other shared parts (NetworkShared), never the facade itself.
//
// A locked section never leaves the state half changed when it throws: every
// section that can throw (an allocation) builds its new values first and only
// then assigns them.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <semaphore>
#include <string>
#include <string_view>
#include <vector>

#include "base/secret.hpp"
#include "base/time.hpp"
#include "base/uuid.hpp"
#include "json/writer.hpp"
#include "network/approve.hpp"
#include "secure_store/secure_store.hpp"

namespace kelvorn::desktop {

class Desktop;
class Neighbours;

using ChangeHandler = std::function<void()>;
using ProgressHandler = std::function<void(const json::Value&)>;
// Monotonic nanoseconds from an arbitrary start.
using MonotonicClock = std::function<std::int64_t()>;

// A kept error text is cut after this many bytes (on a character boundary)
// and marked with "…": a peer's error message may be megabytes long, and the
// text travels in every snapshot.
inline constexpr std::size_t KEPT_TEXT_LIMIT = 4096;
std::string kept_text(std::string_view text);

// The discovery loop's state as the snapshot shows it.
struct DiscoveryStatus {
    std::string endpoint;                 // the socket's local address, IP:port
    std::optional<std::string> announced;  // the LAN address last announced
    std::optional<std::int64_t> last_seen;  // Unix seconds of the last accepted peer announcement

    // {"endpoint","announced","last_seen"}.
    void write(json::Writer& w) const;
    friend bool operator==(const DiscoveryStatus&, const DiscoveryStatus&) = default;
};

// The progress of this device's own joiner run.
enum class Asking { connecting, authenticated };
std::string_view asking_text(Asking asking) noexcept;

// A channel of one yes/no value. The sender learns when the receiver has
// stopped waiting; std::promise cannot tell that.
struct AnswerState {
    std::mutex mutex;
    std::condition_variable changed;
    std::optional<bool> answer;
    bool receiver_alive = true;
};

class AnswerSender {
public:
    explicit AnswerSender(std::shared_ptr<AnswerState> state) : state_(std::move(state)) {}
    // False when the receiver is gone (nothing is delivered then).
    bool send(bool value);

private:
    std::shared_ptr<AnswerState> state_;
};

class AnswerReceiver {
public:
    AnswerReceiver();
    AnswerReceiver(const AnswerReceiver&) = delete;
    AnswerReceiver& operator=(const AnswerReceiver&) = delete;
    ~AnswerReceiver();
    AnswerSender sender() const { return AnswerSender(state_); }
    // The answer once sent, or none when `until` (on `clock`) passes first.
    // Waits in slices of at most 50 ms, looking at the clock after each, so
    // a clock moved by a test ends the wait at once.
    std::optional<bool> wait(const MonotonicClock& clock, std::int64_t until);

private:
    std::shared_ptr<AnswerState> state_;
};

// The host's pairing window and this device's own joiner run.
struct Pairing {
    std::optional<AnswerSender> answer;
    std::optional<base::SecretBuffer> code;
    std::optional<network::PairingRequest> pending;
    // Unset before any own run; set without text after a success.
    std::optional<std::optional<std::string>> failed;
    std::optional<std::int64_t> deadline;  // monotonic ns
    std::optional<Asking> asking;
    std::uint8_t attempts = 0;

    // Open: a deadline in the future.
    bool open(std::int64_t now) const noexcept { return deadline && *deadline > now; }
    // Offered to joiners: open, codes left, nothing pending.
    bool offered(std::int64_t now) const noexcept { return open(now) && attempts < 5 && !pending; }
};

inline constexpr std::int64_t WINDOW_NANOS = 600'000'000'000;
inline constexpr std::int64_t ANSWER_WAIT_NANOS = 90'000'000'000;
inline constexpr std::uint8_t CODE_ATTEMPTS = 5;

// One route that an attempt tried and that did not work, with why in words.
struct RouteFailure {
    std::string route;                   // "lan" or "internet"
    std::optional<std::string> address;  // the LAN address dialled; none for a relayed route
    std::string reason;                  // in the user's language

    // {"route","address","reason"}.
    void write(json::Writer& w) const;
    friend bool operator==(const RouteFailure&, const RouteFailure&) = default;
};

// The last sync attempt with one device in this process.
struct DeviceSyncResult {
    bool ok = false;
    std::int64_t checked_at = 0;
    std::optional<std::string> error;
    // Unix seconds of this process's last attempt that worked; a later failure keeps it.
    std::optional<std::int64_t> answered_at;
    // The routes the last attempt tried in vain, in the order tried.
    std::vector<RouteFailure> routes;
};

// The state shared with the networking threads (which call notify_change with
// their own reference).
struct ListenerState {
    std::mutex mutex;
    std::shared_ptr<const ChangeHandler> change_handler;      // wrapped with the silence
    std::shared_ptr<const ProgressHandler> progress_handler;  // wrapped with the silence
    // The LAN listener's bound address, IP:port, while it listens.
    std::optional<std::string> lan_address;
    // The relayed listener's address while it is published.
    std::optional<std::string> relayed_address;
    // Which relayed listener set it: each start counts one up.
    std::uint64_t relayed_listener = 0;
    // Relayed accept threads that have not ended yet.
    int relayed_accepting = 0;
    // The last network problem for the user; cleared when a listener starts.
    std::optional<std::string> network_error;
    // The full text of the last failed incoming session, when it failed
    // (Unix seconds) and from where (the LAN peer's address, or "relayed").
    std::optional<std::string> connection_diagnostic;
    std::optional<std::int64_t> diagnostic_at;
    std::optional<std::string> diagnostic_from;
    // Unix seconds when the facade started: a stored confirmation since then
    // is an exchange of this process, whichever side dialled.
    std::int64_t started_at = 0;
    std::map<base::Uuid, DeviceSyncResult> device_sync;
    std::optional<DiscoveryStatus> discovery;
    Pairing pairing;
};

// Calls the current change handler once, outside the lock; nothing when none is
// set. A handler that throws is printed, never passed on.
void notify_change(const std::shared_ptr<ListenerState>& state);

// Where discovery binds and sends, and how often it announces.
struct DiscoverySettings {
    std::string bind = "0.0.0.0:7356";
    std::string target = "255.255.255.255:7356";
    std::chrono::nanoseconds period = std::chrono::seconds(5);
};

inline constexpr std::uint16_t LAN_PORT = 7355;

// The registered neighbours, shared with the threads.
struct NeighboursSlot {
    std::mutex mutex;
    std::shared_ptr<Neighbours> neighbours;
    std::shared_ptr<Neighbours> get() {
        std::lock_guard lock(mutex);
        return neighbours;
    }
};

// Up to 8 sessions of one facade at once, LAN and relayed together, for
// peers past the Noise handshake. Before it a session holds a place of its
// own: at most HANDSHAKES together and HANDSHAKES_PER_SOURCE from one source
// (a LAN peer's address, a relayed dialler's endpoint id), so that strangers
// who connect and say nothing never hold the permits of real peers.
struct SessionPermits {
    static constexpr int HANDSHAKES = 16;
    static constexpr int HANDSHAKES_PER_SOURCE = 2;
    std::counting_semaphore<8> semaphore{8};
    std::atomic<int> taken{0};
    // Free permits, for the suite.
    int free() const noexcept { return 8 - taken.load(); }

    // A place for a handshake from `source`, or false when none is free.
    bool begin_handshake(const std::string& source) {
        std::lock_guard lock(mutex_);
        int& from = handshaking_[source];
        if (from >= HANDSHAKES_PER_SOURCE || total_ >= HANDSHAKES) {
            if (from == 0) handshaking_.erase(source);
            return false;
        }
        ++from;
        ++total_;
        return true;
    }
    void end_handshake(const std::string& source) {
        std::lock_guard lock(mutex_);
        auto it = handshaking_.find(source);
        if (it == handshaking_.end()) return;
        --total_;
        if (--it->second == 0) handshaking_.erase(it);
    }
    // Handshakes in progress, for the suite.
    int handshaking() const {
        std::lock_guard lock(mutex_);
        return total_;
    }

private:
    mutable std::mutex mutex_;
    std::map<std::string, int> handshaking_;
    int total_ = 0;
};

// What the network threads of one facade share with it.
struct NetworkShared {
    std::filesystem::path folder;
    std::shared_ptr<secure_store::SecureStore> secure;
    std::shared_ptr<ListenerState> state;
    std::shared_ptr<std::atomic<bool>> shutting_down;
    std::shared_ptr<SessionPermits> permits;
    std::shared_ptr<NeighboursSlot> neighbours;
    MonotonicClock monotonic;
    std::shared_ptr<base::Clock> clock;
    DiscoverySettings discovery;
    // The suite's seams: the LAN port connect_lan and open_pairing listen on,
    // an accept failure on demand, and the code draw.
    std::uint16_t lan_port = LAN_PORT;
    std::function<bool()> fail_accept;
    std::function<std::uint32_t()> draw_code;
};

// Sets `slot` to `text` unless it holds exactly that already; true when it changed.
bool put_text(std::optional<std::string>& slot, const std::string& text);
// Clears `slot` only when it holds exactly `text`; true when it changed.
bool remove_text(std::optional<std::string>& slot, std::string_view text);

}  // namespace kelvorn::desktop
