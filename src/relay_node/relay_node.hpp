#pragma once
// The relayed endpoint of a device and the blocking streams it hands out.
//
// A RelayNode registers at a relay server of kelvorn-relay/1 with a key
// derived from the device's transport secret, reports its route address
// ("mesh:" with its endpoint id and home relay), accepts the links peers open
// to it and dials peers by their route addresses. One thread,
// "kelvorn-relay", runs an epoll loop over the relay connections; plain
// threads reach it only through bounded queues of 8 and one-shot replies,
// and an eventfd wakes it.
//
// Each RelayStream is blocking, ordered and flow-controlled (the reader stops
// the writer once 8 × 64 KiB wait for it), and closes at its session deadline.
// The Noise channel runs over it end to end: the relay learns only who talks
// to whom, when, and how much.
#include <array>
#include <atomic>
#include <map>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/time.hpp"
#include "network/deadline.hpp"
#include "network/stream.hpp"
#include "relay_route/relay_route.hpp"

namespace kelvorn::relay_route {

// The marker of the error of a relay wait that ran out: "no relay answered within 30 s".
inline constexpr std::string_view RELAY_UNREACHABLE = "relay-unreachable";

inline constexpr std::int64_t SESSION_TIMEOUT_MS = 30'000;
inline constexpr std::int64_t RELAY_WAIT_MS = 30'000;
inline constexpr std::int64_t READINESS_WAIT_MS = 35'000;
inline constexpr std::size_t COMMAND_QUEUE = 8;
inline constexpr std::size_t INBOX = 8;
inline constexpr std::size_t DIAL_PERMITS = 8;
// Streams offered to this node whose peer is authenticated (the layer above
// said so with RelayStream::authenticated); of them at most STRANGER_PERMITS
// for peers it does not know as members, so that members always find the rest.
inline constexpr std::size_t ACCEPT_PERMITS = 8;
inline constexpr std::size_t STRANGER_PERMITS = 4;
// Before that, offered links and streams whose handshake runs hold a place of
// their own: at most HANDSHAKE_PLACES together and HANDSHAKES_PER_DIALLER from
// one dialler id, each for HANDSHAKE_MS from its offer (or the session time
// when that is shorter). Strangers who dial and say nothing then hold no
// permit of an authenticated peer; and when the places are full, an offer from
// a known dialler (RelayNode::know) takes the place of the oldest stranger's.
inline constexpr std::size_t HANDSHAKE_PLACES = 16;
inline constexpr std::size_t HANDSHAKES_PER_DIALLER = 2;
inline constexpr std::int64_t HANDSHAKE_MS = network::HANDSHAKE_MILLIS;
inline constexpr std::size_t STREAM_QUEUE = 8;
inline constexpr std::size_t CHUNK = 65536;

// The relays a node may register at.
struct Reach {
    std::vector<RelayUrl> relays;

    // The one relay the operator set (already through relay_url).
    static Reach custom(RelayUrl url);
    // The build's default relays (KELVORN_DEFAULT_RELAYS), normalised; empty
    // by default, and then binding fails at once.
    static Reach defaults();
};

// How the texts that name a relay name the default ones, in both languages;
// the Devices screens' relay line shows the same words.
inline constexpr std::string_view DEFAULT_RELAYS_LABEL_PL = "domyślne przekaźniki kelvorna";
inline constexpr std::string_view DEFAULT_RELAYS_LABEL_EN = "kelvorn's default relays";

// Test seams: reached by tests only.
struct Seams {
    // The wait for the first relay (30 s in the product).
    std::int64_t relay_wait_ms = RELAY_WAIT_MS;
    // The clock of the streams' deadline cells; the system clock when empty.
    std::shared_ptr<base::Clock> clock;
    // While set, the loop leaves dial commands in their queue.
    std::shared_ptr<std::atomic<bool>> hold_commands;
    // How long an extra relay connection stays without links.
    std::int64_t idle_relay_ms = 60'000;
    // The CA file https relays are checked against, in place of the system's.
    std::string ca_file;
    // Relay hosts reached on a loopback port instead of their address; the
    // certificate is still checked against the host's name.
    std::map<std::string, std::uint16_t, std::less<>> loopback;
    // The handshakes' places one dialler id may hold, for a bench whose
    // node opens many links to one peer at once.
    std::size_t handshakes_per_dialler = HANDSHAKES_PER_DIALLER;
};

namespace detail {
struct Shared;
struct StreamShared;
}  // namespace detail

class RelayStream final : public network::PeerStream {
public:
    explicit RelayStream(std::shared_ptr<detail::StreamShared> shared);
    ~RelayStream() override;
    RelayStream(const RelayStream&) = delete;
    RelayStream& operator=(const RelayStream&) = delete;

    std::size_t read(std::span<std::uint8_t> buffer) override;
    std::size_t write(std::span<const std::uint8_t> bytes) override;
    void flush() override {}
    void extend(std::int64_t deadline) override;
    std::shared_ptr<network::SessionDeadline> deadline() const override;

    // "relayed session deadline exceeded" (timed out) at or past the deadline.
    void check_deadline() const;
    // The dialler's endpoint id in hex, as the relay verified it at its
    // registration, for a stream this node accepted; empty for one it dialled.
    const std::string& source() const noexcept;
    // The layer above has authenticated the peer of a stream this node
    // accepted, as a member of its collection or not: the stream gives its
    // handshake's place back and takes one of the ACCEPT_PERMITS (a
    // stranger's share being STRANGER_PERMITS), which the link keeps until it
    // ends. False when none is free or the link has ended (the stream keeps
    // its place until its time runs out). Again, or for a dialled stream:
    // true, nothing counted.
    bool authenticated(bool member);

private:
    std::shared_ptr<detail::StreamShared> shared_;
    std::vector<std::uint8_t> buffer_;
    std::size_t position_ = 0;
};

class RelayNode {
public:
    // Derives the endpoint key, starts "kelvorn-relay", registers at the
    // Reach's relays in turn and waits until one answers (at most 35 s).
    static std::shared_ptr<RelayNode> bind(std::string_view transport_secret_hex, Reach reach);
    static std::shared_ptr<RelayNode> bind_with_timeout(std::string_view transport_secret_hex, Reach reach,
                                                        std::int64_t session_timeout_ms, Seams seams = {});

    // Shuts down and waits for the endpoint thread.
    ~RelayNode();
    RelayNode(const RelayNode&) = delete;
    RelayNode& operator=(const RelayNode&) = delete;

    // The next accepted stream; "relayed endpoint closed" once the endpoint
    // has stopped and every queued stream has been taken. Blocks.
    std::unique_ptr<RelayStream> accept();
    // Streams waiting for accept, for tests that fill the queue.
    std::size_t queued() const;
    // Asks the endpoint to stop and returns at once; again does nothing.
    void shutdown();
    // "mesh:" + {"id": the endpoint id, "addrs": [{"Relay": the home relay}]},
    // taken once when the home relay answered.
    const std::string& address() const noexcept { return address_; }

    // Adds dialler ids (endpoint ids) this device knows as its peers': an
    // offer from one of them still gets a handshake's place when all are
    // taken. Kept while the node runs.
    void know(const std::vector<std::array<std::uint8_t, 32>>& ids);

    // Puts a dial command into the queue and waits for its reply. Blocks.
    std::unique_ptr<RelayStream> dial(const EndpointAddress& address);

    // The endpoint thread's id, for tests that count threads.
    std::thread::id thread_id() const noexcept { return thread_id_; }

private:
    RelayNode() = default;
    std::string address_;
    std::shared_ptr<detail::Shared> shared_;
    std::mutex thread_mutex_;
    std::optional<std::thread> thread_;
    std::thread::id thread_id_;
};

// The PeerTransport of relayed routes, route name "relayed".
class RelayTransport final : public network::PeerTransport {
public:
    explicit RelayTransport(std::shared_ptr<RelayNode> node) : node_(std::move(node)) {}
    // Decodes the address (its error unchanged, nothing queued), then dials.
    std::unique_ptr<network::PeerStream> dial(std::string_view address) override;
    std::string_view route() const override { return "relayed"; }

private:
    std::shared_ptr<RelayNode> node_;
};

}  // namespace kelvorn::relay_route
