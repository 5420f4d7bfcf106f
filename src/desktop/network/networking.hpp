#pragma once
// The network family's runtime state in one facade: what its threads share
// (network_state.hpp), the workers of the LAN listener, discovery and the
// relayed node, and what starting and stopping those remember. The listeners,
// the pairing window, the Internet route and the sync runs need the facade's
// store and signals and are its members (lan.cpp, discovery.cpp, pairing.cpp,
// joiner.cpp, relayed.cpp, sync_run.cpp); the declarations before it are
// what those files, the snapshot and the logbook list share.
//
// Locking: the start mutexes (discovery's, which also serialises its stop,
// the relayed node's and the relayed listener's) are held for a whole start,
// so that one runs at a time; `guard` is held by a sync run and by join, taken
// without waiting, except that a command waits for a run of the dialler. Every other lock, the network state's one mutex among them,
// is held only to copy or replace a value.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/error.hpp"
#include "base/uuid.hpp"
#include "desktop/network/network_state.hpp"
#include "desktop/network/relay_settings.hpp"
#include "desktop/worker.hpp"
#include "json/writer.hpp"
#include "network/session.hpp"
#include "network/stream.hpp"

namespace kelvorn::desktop {

// Discovery could not bind its announcement port; another program holds it.
inline constexpr std::string_view ANNOUNCEMENTS_UNAVAILABLE = "announcement port unavailable";
inline constexpr std::string_view ANNOUNCEMENT_PORT_TAKEN = "announcement port taken";

// The waits a background sync run answers, in seconds.
inline constexpr std::int64_t SYNC_IDLE_SECONDS = 300;
inline constexpr std::int64_t SYNC_MIN_SECONDS = 60;
inline constexpr std::int64_t SYNC_MAX_SECONDS = 3600;
// The stored retry interval clamped to SYNC_MIN_SECONDS..SYNC_MAX_SECONDS.
std::int64_t retry_interval(std::uint64_t retry_seconds);

// Which peers a sync run takes: every one when `take` is empty; `heard`
// marks the attempts that answer a peer's announcement.
struct PeerChoice {
    std::function<bool(const base::Uuid&)> take;
    std::set<base::Uuid> heard;
};

// The short name of the build's default relays in the texts that name a relay.
std::string default_relays_label();

// One peer's result of a sync run.
struct SyncOutcome {
    base::Uuid device;
    bool ok = false;
    std::optional<std::string> error;
    // {"device","ok","error"}.
    void write(json::Writer& w) const;
    friend bool operator==(const SyncOutcome&, const SyncOutcome&) = default;
};

// Why a peer cannot be reached with the switches as they are: the sentences
// that apply to its known routes, joined by one space.
std::string no_route(const std::vector<std::string>& routes, bool lan, bool internet);

// Which route of an attempt failed and why, in words: a refusal by the other
// device, no answer in time, a connection that broke off, nothing listening at
// a LAN address, no way to it from this network; anything else its outermost
// message. A relayed route names no address (its text is long and says nothing
// to a person).
RouteFailure route_failure(const std::string& route, const Error& error);

struct PairingCandidate {
    std::string name;
    std::string address;
    // {"name","address"}.
    void write(json::Writer& w) const;
    friend bool operator==(const PairingCandidate&, const PairingCandidate&) = default;
};

// Turns a listening address into one a peer toward `target` can reach: an
// address with a specified IP unchanged; an unspecified one made concrete with
// the local IPv4 address that routes to an IPv4 target (no packet is sent).
// None for an unparsable text, or when no such address exists.
std::optional<std::string> reachable_address(std::string_view address, std::string_view target);

// The computers with an open pairing window that answer a probe sent to the
// IPv4 `target` within 900 ms, by device id.
std::vector<PairingCandidate> find_pairing(std::string_view target);

// Called by a session once its peer is past the handshake, with whether the
// peer's key is a member's: trades the handshake's place for one of the 8
// permits (a stranger's share is 4), or throws when none is free (or the
// place was given to a known source meanwhile).
using Admit = std::function<void(bool member)>;

// One session on its thread: it admits its peer once it is authenticated;
// `ending` is set when the thread is asked to end.
using Session = std::function<void(const Admit&, const std::atomic<bool>& ending)>;

// Spawns one session thread among `threads` that holds `lan_place` of the
// LAN's pool of handshakes (none for a relayed stream, whose node holds its
// place); `cut` makes it end soon (SessionThreads::start). While `threads`
// stops, or once it is closed, nothing starts and the connection closes here.
void spawn_session(const std::shared_ptr<const NetworkShared>& shared, SessionThreads& threads,
                   std::optional<std::uint64_t> lan_place, std::function<void()> cut, Session session);

// Why a session or a request of a logbook that is closing does not start.
std::string closing_text();

// Whether `remote` (a transport key in hex) is the key of an unrevoked member
// of the store's collection.
bool member_key(store::Store& store, std::string_view remote);

// Records an incoming session's outcome: a failure's full text, cut, with its
// time and `source` (the peer's address, or "relayed " and the dialler's
// endpoint); a session from that source that works clears what one left,
// and any session that works brings a run with the peers whose last attempt
// failed.
void record_session(const NetworkShared& net, const std::string& source, const std::optional<Error>& failure);

class Networking {
public:
    // `shared` is filled by the facade before any thread starts.
    explicit Networking(std::shared_ptr<NetworkShared> shared) : shared_(std::move(shared)) {}
    Networking(const Networking&) = delete;
    Networking& operator=(const Networking&) = delete;

    Slot<> discovery_thread;
    Slot<> lan_listener;
    Slot<> relay_node;

    // Held by a sync run and by join, taken without waiting.
    std::mutex guard;

private:
    friend class Desktop;

    // The shared parts the network threads hold.
    const std::shared_ptr<NetworkShared> shared_;
    // Serialises discovery's start and stop.
    std::mutex discovery_mutex_;
    std::shared_ptr<std::atomic<bool>> discovery_running_ = std::make_shared<std::atomic<bool>>(false);

    // The relayed node: held across a whole start; the generation counts the
    // starts that ended, and the last one's failure is kept for the callers
    // that were already waiting when it ended (both under relay_start_).
    std::mutex relay_start_;
    std::atomic<std::uint64_t> relay_generation_{0};
    std::optional<Error> relay_failure_;
    // Counts stop_relayed calls: a start that began before a stop undoes
    // itself when it ends, so turning the Internet off while a node starts
    // leaves no node running.
    std::atomic<std::uint64_t> relay_stops_{0};
    // Serialises listen_relay, so that the store is never written under the
    // network state's lock and still only one listener starts.
    std::mutex listen_relay_mutex_;
    RelaySettings relay_settings_;
    // The suite's seams of a sync run (Seams::wrap_transport, before_peer_sync).
    std::function<std::unique_ptr<network::PeerTransport>(std::unique_ptr<network::PeerTransport>)> wrap_transport_;
    std::function<void(const base::Uuid&)> before_peer_sync_;
    // Set while the dialler tries or holds `guard`: a command waits for it.
    std::atomic<bool> dialling_{false};
    // The dialler's thread, and those told to stop that may still end a run
    // (a logbook leaving the screen does not wait for a pull to end); all
    // under dialler_mutex_, and joined at shut-down.
    struct DiallerThread {
        std::shared_ptr<std::atomic<bool>> stop = std::make_shared<std::atomic<bool>>(false);
        std::shared_ptr<std::atomic<bool>> done = std::make_shared<std::atomic<bool>>(false);
        std::thread thread;
    };
    std::mutex dialler_mutex_;
    std::optional<DiallerThread> dialler_;
    std::vector<DiallerThread> stopped_diallers_;
};

}  // namespace kelvorn::desktop
