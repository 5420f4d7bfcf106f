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
#include <set>
#include <string>
#include <string_view>
#include <thread>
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
    // The answer once sent, or none when `until` (on `clock`) passes first,
    // or once `ending` (when given) is set. Waits in slices of at most 50 ms,
    // looking at the clock and the flag after each, so a clock moved by a test
    // ends the wait at once.
    std::optional<bool> wait(const MonotonicClock& clock, std::int64_t until,
                             const std::atomic<bool>* ending = nullptr);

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
    // The attempt answered the device's announcement: another announcement
    // does not dial it again until an attempt of another cause has failed.
    bool heard = false;
};

// The state shared with the networking threads (which call notify_change with
// their own reference).
struct ListenerState {
    std::mutex mutex;
    std::shared_ptr<const ChangeHandler> change_handler;      // wrapped with the silence
    std::shared_ptr<const ProgressHandler> progress_handler;  // wrapped with the silence
    // The LAN listener's bound address, IP:port, while it listens.
    std::optional<std::string> lan_address;
    // The LAN port another program held when the listener took another one.
    std::optional<std::uint16_t> lan_port_taken;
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
    // What the user should know about the network that is no failure (the
    // announcement port held by another program).
    std::optional<std::string> network_notice;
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

// What asks the facade's dialler for a sync run soon (sync_run.cpp): every peer
// (a route came up), the peers whose last attempt failed (a peer's session
// arrived), or the peers just heard announcing themselves (heard_from).
struct DialRequests {
    std::mutex mutex;
    std::condition_variable changed;
    bool all = false;
    bool failed = false;
    std::set<base::Uuid> heard;
    // The run under way: whether it takes every peer, and the peers heard
    // that it answers (an announcement heard meanwhile asks for nothing more).
    bool running_all = false;
    std::set<base::Uuid> running_heard;
    bool pending() const noexcept { return all || failed || !heard.empty(); }
};
void dial_all(DialRequests& requests);
void dial_failed(DialRequests& requests);
struct NetworkShared;
// A peer's announcement was heard: asks for a run with it when its address
// is new, nothing reached it yet in this process, or its last attempt failed
// without answering an earlier announcement (a peer that announces itself but
// cannot be reached is dialled once per announcement-free failure, not every
// few seconds).
void heard_from(const NetworkShared& net, const base::Uuid& device, bool new_address);

// The registered neighbours, shared with the threads.
struct NeighboursSlot {
    std::mutex mutex;
    std::shared_ptr<Neighbours> neighbours;
    std::shared_ptr<Neighbours> get() {
        std::lock_guard lock(mutex);
        return neighbours;
    }
};

// The places of handshakes in progress on one route: at most `places`
// together and `per_source` from one source. A known source finds a place
// even when all are taken: it takes the oldest stranger's, whose connection
// is cut. A stranger never takes anyone's place, so whoever poses as a known
// source (by taking its address) can hold at most that source's share.
class HandshakePool {
public:
    HandshakePool(int places, int per_source) : places_(places), per_source_(per_source) {}
    HandshakePool(const HandshakePool&) = delete;
    HandshakePool& operator=(const HandshakePool&) = delete;

    // A place for a handshake from `source`, or none. `cancel` cuts the
    // connection when a known source takes the place: it runs once, on the
    // taker's thread, and is dropped when the place ends.
    std::optional<std::uint64_t> begin(const std::string& source, bool known, std::function<void()> cancel);
    // Gives the place back; false when a known source took it meanwhile.
    bool end(std::uint64_t place);
    // Whether a stranger would be refused now.
    bool full() const;
    // Handshakes in progress, for the suite.
    int size() const;

private:
    struct Place {
        std::string source;
        bool known = false;
        std::function<void()> cancel;
    };
    const int places_, per_source_;
    mutable std::mutex mutex_;
    std::map<std::uint64_t, Place> taken_;  // by number: the oldest first
    std::map<std::string, int, std::less<>> from_;
    std::uint64_t next_ = 1;
};

// Up to 8 sessions of one facade at once, LAN and relayed together, for
// peers past the Noise handshake; of them at most 4 for peers whose key is no
// member's (a device that asks to pair, or anyone with a key of its own), so
// that members always find 4. Before the handshake a LAN session holds a
// place of the LAN's pool (by the peer's address); a relayed stream holds one
// of its node's, which keeps a pool of its own (relay_route::HANDSHAKE_PLACES),
// so that strangers who connect and say nothing never hold the permits of
// real peers, nor the places of the other route.
struct SessionPermits {
    static constexpr int PERMITS = 8;
    static constexpr int STRANGER_PERMITS = 4;
    static constexpr int HANDSHAKES = 16;
    static constexpr int HANDSHAKES_PER_SOURCE = 2;
    HandshakePool lan{HANDSHAKES, HANDSHAKES_PER_SOURCE};
    // A permit for a member's session or a stranger's, or false when none is free.
    bool take(bool member);
    void give(bool member);
    // Free permits, for the suite.
    int free() const;
    // LAN handshakes in progress, for the suite.
    int handshaking() const { return lan.size(); }

    // LAN addresses whose peer proved a member's key in this run.
    void learn_host(const std::string& host);
    bool learned_host(const std::string& host) const;
    // Whether `host` is that of a member's direct route, as `read` gives them
    // from the store: read at most every 5 s, so that a full pool does not
    // make every stranger's connection cost a read of the store.
    bool stored_host(const std::string& host, std::int64_t now_ns,
                     const std::function<std::set<std::string>()>& read);

private:
    mutable std::mutex mutex_;
    int taken_ = 0, strangers_ = 0;
    std::set<std::string> learned_;
    std::set<std::string> stored_;
    std::optional<std::int64_t> stored_at_;
};

// The threads of one facade's incoming sessions on one route, and of the
// listeners that start them on that thread's behalf: each is joined, never
// detached, so that no session outlives the stores it writes nor, at exit, the
// process's static objects. A thread that has ended is joined at the next
// start, so that a long run keeps no handles of ended ones.
class SessionThreads {
public:
    // Set for a thread that is asked to end; a wait of its own (the
    // operator's answer to a pairing) looks at it.
    using Body = std::function<void(const std::atomic<bool>& ending)>;

    SessionThreads() = default;
    SessionThreads(const SessionThreads&) = delete;
    SessionThreads& operator=(const SessionThreads&) = delete;
    ~SessionThreads();

    // Runs `body` on a thread of its own. `cut` makes it end soon (shuts its
    // socket down, so that a blocked read returns): it runs at most once, on
    // the thread that stops the set. While a stop runs or once the set is
    // closed nothing starts: false, and both are dropped here. Throws
    // std::system_error when no thread can start.
    bool start(std::function<void()> cut, Body body);
    // A session that another facade's thread serves for this one (a LAN
    // connection routed here): stop cuts it and waits for it to end as it
    // joins the set's own threads. None while a stop runs or once closed.
    class Visit {
    public:
        Visit(Visit&& other) noexcept;
        Visit(const Visit&) = delete;
        Visit& operator=(const Visit&) = delete;
        Visit& operator=(Visit&&) = delete;
        ~Visit();

    private:
        friend class SessionThreads;
        Visit(std::shared_ptr<SessionThreads> set, std::uint64_t number) : set_(std::move(set)), number_(number) {}
        std::shared_ptr<SessionThreads> set_;
        std::uint64_t number_;
    };
    static std::optional<Visit> visit(const std::shared_ptr<SessionThreads>& set, std::function<void()> cut);

    // Asks every thread and visit to end, joins the threads and waits for the
    // visits. Bounded by the sessions' own deadlines, and once their sockets
    // are shut down they end at their next read.
    void stop() noexcept;
    // stop, and no start succeeds afterwards: the facade is going.
    void close() noexcept;
    // Threads started and not joined yet, ended or not, and visits under way, for the suite.
    std::size_t held() const;

private:
    // Shared by the thread and its entry: the thread drops `cut` as it ends
    // (the socket it holds must not keep the connection open), so a stop never
    // runs it for a session that has ended.
    struct Cell {
        std::mutex mutex;
        std::function<void()> cut;
        bool done = false;
        std::atomic<bool> ending{false};
    };
    struct Entry {
        std::thread thread;  // none for a visit
        std::shared_ptr<Cell> cell;
    };
    void end(bool close) noexcept;
    void left(std::uint64_t visit) noexcept;
    mutable std::mutex mutex_;
    std::condition_variable visit_ended_;
    std::vector<Entry> entries_;
    std::map<std::uint64_t, std::shared_ptr<Cell>> visits_;
    std::uint64_t next_visit_ = 0;
    int stopping_ = 0;
    bool closed_ = false;
};

// What the network threads of one facade share with it.
struct NetworkShared {
    std::filesystem::path folder;
    std::shared_ptr<secure_store::SecureStore> secure;
    std::shared_ptr<ListenerState> state;
    std::shared_ptr<std::atomic<bool>> shutting_down;
    std::shared_ptr<SessionPermits> permits;
    std::shared_ptr<NeighboursSlot> neighbours;
    // The LAN listener's session threads; the relayed listeners' accept
    // threads and the sessions they start.
    std::shared_ptr<SessionThreads> lan_sessions = std::make_shared<SessionThreads>();
    std::shared_ptr<SessionThreads> relayed_sessions = std::make_shared<SessionThreads>();
    // This device's own joiner run.
    std::shared_ptr<SessionThreads> joiner = std::make_shared<SessionThreads>();
    MonotonicClock monotonic;
    std::shared_ptr<base::Clock> clock;
    DiscoverySettings discovery;
    std::shared_ptr<DialRequests> dial = std::make_shared<DialRequests>();
    // The suite's seams: the LAN port connect_lan and open_pairing listen on
    // and the one they fall back to,
    // an accept failure on demand, and the code draw.
    std::uint16_t lan_port = LAN_PORT;
    // The port tried when another program holds lan_port: 0, a free one.
    std::uint16_t lan_fallback_port = 0;
    std::function<bool()> fail_accept;
    std::function<std::uint32_t()> draw_code;
};

// Sets `slot` to `text` unless it holds exactly that already; true when it changed.
bool put_text(std::optional<std::string>& slot, const std::string& text);
// Clears `slot` only when it holds exactly `text`; true when it changed.
bool remove_text(std::optional<std::string>& slot, std::string_view text);

}  // namespace kelvorn::desktop
