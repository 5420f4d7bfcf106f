#pragma once
// The loop of the endpoint thread: its relay connections, the links over them
// and the steps each file of the node gives it. No other module sees it.
#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <map>
#include <random>
#include <unordered_map>

#include "base/secret.hpp"
#include "http/tls_stream.hpp"
#include "net/net.hpp"
#include "relay_node/shared.hpp"
#include "relay_route/wire.hpp"

namespace kelvorn::relay_route {

using wire::Message;
using wire::Type;

namespace detail {

inline std::int64_t now_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

constexpr std::int64_t PING_MS = 15'000;
constexpr std::int64_t SILENCE_MS = 30'000;
constexpr std::size_t HIGH_WATER = 1 << 20;
// A read takes up to READ_SIZE bytes. What the last one left of an unfinished
// frame goes just before it, so frames are always read in one place without
// copying the read behind the kept bytes; a frame is at most its head and
// MAX_PAYLOAD, which fits in READ_FRONT.
constexpr std::size_t READ_SIZE = 256 * 1024;
constexpr std::size_t READ_FRONT = 80 * 1024;
static_assert(READ_FRONT >= 14 + wire::MAX_PAYLOAD);
// A pump sends once this much is framed; the rest waits for the end of the
// loop's round, so many small frames share one system call.
constexpr std::size_t FLUSH_AT = 256 * 1024;

struct Conn;

struct Link {
    enum class Role { dialler, acceptor } role;
    enum class State { opening, offered, open } state;
    Conn* conn = nullptr;
    std::uint32_t id = 0;
    std::shared_ptr<StreamShared> stream;
    std::string source;  // the dialler's id of a link offered to this node
    // An offered link, and then its stream, until the peer is authenticated:
    // it holds a handshake's place (of a known dialler's, or a stranger's).
    bool handshaking = false, known = false;
    std::optional<std::promise<detail::Dialled>> reply;
    std::int64_t started = 0;
    std::uint32_t credit = wire::WINDOW;  // what this side may still send
    // What the peer may still send: DATA past it is refused, so neither the
    // relay nor anyone on the way to it makes this side hold more than a
    // window per link.
    std::uint32_t receive_left = wire::WINDOW;
    std::vector<std::uint8_t> current;    // the write item being sent
    std::size_t current_offset = 0;
    bool has_current = false;
    bool fin_sent = false, fin_acked = false, peer_fin = false;
};

struct PendingDial {
    EndpointAddress address;
    std::promise<detail::Dialled> reply;
};

struct Conn {
    std::uint64_t serial = 0;
    RelayUrl url;
    std::string signed_url;
    int fd = -1;
    // The TLS session over fd for an https relay; empty for http.
    std::unique_ptr<http::TlsStream> tls;
    // A TLS read that must write first, or a write that must read first.
    bool read_wants_write = false, write_wants_read = false;
    enum class State { resolving, connecting, handshaking, upgrading, challenge, hello, ready, dead } state = State::resolving;
    std::vector<net::Address> addresses;
    std::size_t next_address = 0;
    std::string key;
    std::string in;
    std::string out;
    std::size_t out_offset = 0;
    bool want_out = false;
    std::int64_t last_heard = 0, last_ping = 0, idle_since = 0;
    bool home = false;
    std::uint32_t next_link = 1;
    std::map<std::uint32_t, std::unique_ptr<Link>> links;
    std::vector<PendingDial> pending;
    std::string failure;      // why it died
    bool fatal = false;       // a refusal no retry mends (DENIED, a bad answer)
};

struct Resolved {
    std::uint64_t serial;
    std::vector<net::Address> addresses;
    std::string error;
};

struct Resolutions {
    std::mutex mutex;
    std::vector<Resolved> done;
};

class Loop {
public:
    Loop(std::shared_ptr<Shared> shared, Reach reach, std::int64_t session_timeout, Seams seams,
         base::SecretBuffer key, std::array<std::uint8_t, 32> id, std::promise<detail::Readiness> readiness)
        : shared_(std::move(shared)),
          reach_(std::move(reach)),
          session_timeout_(session_timeout),
          seams_(std::move(seams)),
          key_(std::move(key)),
          id_(id),
          readiness_(std::move(readiness)),
          resolutions_(std::make_shared<Resolutions>()),
          rng_(std::random_device{}()) {}

    void run();

private:
    std::shared_ptr<Shared> shared_;
    Reach reach_;
    std::int64_t session_timeout_;
    Seams seams_;
    base::SecretBuffer key_;  // the Ed25519 secret key, wiped when dropped
    std::array<std::uint8_t, 32> id_;
    std::promise<detail::Readiness> readiness_;
    bool ready_reported_ = false;
    std::shared_ptr<Resolutions> resolutions_;
    std::mt19937_64 rng_;

    int epoll_ = -1;
    std::uint64_t next_serial_ = 1;
    std::map<std::uint64_t, std::unique_ptr<Conn>> conns_;  // by serial
    std::unordered_map<int, Conn*> by_fd_;
    Conn* home_ = nullptr;
    std::size_t home_index_ = 0;
    std::int64_t bind_started_ = 0;
    std::int64_t retry_at_ = 0;
    std::int64_t backoff_ = 250;
    bool home_wanted_ = true;
    std::size_t dial_permits_ = 0;
    // The handshakes' places taken, in all and by dialler id.
    std::size_t handshakes_ = 0;
    std::map<std::string, std::size_t, std::less<>> handshakes_from_;
    std::string address_;
    std::unordered_map<StreamShared*, Link*> by_stream_;
    std::string read_buffer_ = std::string(READ_FRONT + READ_SIZE, '\0');
    // Streams given bytes in this round, woken once at its end rather than
    // for every frame.
    std::vector<std::shared_ptr<StreamShared>> delivered_;

    // ---- connections ----
    Conn& open_conn(const RelayUrl& url, bool home);
    void start_resolving(Conn& c);
    void try_connect(Conn& c);
    void on_event(Conn& c, std::uint32_t events);
    void on_readable(Conn& c);
    void start_tls(Conn& c);
    void step_handshake(Conn& c);
    void start_upgrade(Conn& c);
    enum class Io { moved, again, lost };
    Io receive(Conn& c, std::size_t& got);
    Io transmit(Conn& c, std::size_t& sent);
    void on_message(Conn& c, std::span<const std::uint8_t> payload);
    void fail_conn(Conn& c, std::string why, bool fatal);
    void on_ready(Conn& c);
    void send(Conn& c, const Message& m);
    void send_frame(Conn& c, wire::Opcode op, std::string_view payload);
    void flush(Conn& c);
    void flush_all();
    void watch(Conn& c, bool out);

    // ---- links ----
    void take_commands();
    void dial(PendingDial d);
    void open_link(Conn& c, PendingDial d);
    std::shared_ptr<StreamShared> new_stream();
    void pump(Link& l);
    void end_task(Link& l, bool send_close, std::uint32_t code, std::string_view reason);
    void remove_link(Link& l);
    void deliver(Link& l, std::span<const std::uint8_t> data);
    void credit_exceeded(Link& l);
    void offered(Conn& c, const Message& m);
    bool settled(Link& l);
    void leave_handshake(Link& l);
    Link* oldest_stranger();
    std::int64_t handshake_ms() const { return std::min(session_timeout_, HANDSHAKE_MS); }
    void send_credit(Link& l, std::uint64_t n);
    void wake_readers();
    void timers();
    void report(std::string address);
    void report_error(const Error& e);
    void stop_all();
};

}  // namespace detail

}  // namespace kelvorn::relay_route
