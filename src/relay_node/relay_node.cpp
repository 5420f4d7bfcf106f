#include "base/thread_name.hpp"
#include "relay_node/relay_node.hpp"
#include "base/hex.hpp"

#include <csignal>
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <sodium.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <future>
#include <map>
#include <random>
#include <unordered_map>

#include "base/error.hpp"
#include "base/secret.hpp"
#include "http/tls_stream.hpp"
#include "net/net.hpp"
#include "relay_route/wire.hpp"
#include "i18n/i18n.hpp"

#ifndef KELVORN_DEFAULT_RELAYS
#define KELVORN_DEFAULT_RELAYS ""
#endif

namespace kelvorn::relay_route {

using wire::Message;
using wire::Type;

namespace {

std::int64_t now_ms() {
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

[[noreturn]] void timed_out(std::string message) { throw Error(std::move(message), std::string(net::TIMED_OUT_MARKER)); }
[[noreturn]] void failed(std::string message) { throw Error(std::move(message), std::string(net::FAILED_MARKER)); }

}  // namespace

namespace detail {

// What crosses a one-shot reply: a value or an error, never an exception
// object that two threads would share.
struct Dialled {
    std::unique_ptr<RelayStream> stream;
    std::optional<Error> error;
};
struct Readiness {
    std::string address;
    std::optional<Error> error;
};

struct Command {
    EndpointAddress address;
    std::promise<Dialled> reply;
};

// What the node's threads and the loop share. Each lock guards its own part
// and none is taken while another is held.
struct Shared {
    int wake_fd = -1;
    std::shared_ptr<base::Clock> clock;

    std::mutex mutex;  // commands, dirty streams, stop, bind
    std::deque<Command> commands;
    bool commands_closed = false;
    std::vector<std::shared_ptr<StreamShared>> dirty;
    bool dirty_woken = false;  // the wake-up for `dirty` is written and the loop has not taken the list yet
    bool stop = false;
    bool bind_waiting = true;

    std::mutex inbox_turn;  // held across the wait in accept
    std::mutex inbox_mutex;
    std::condition_variable inbox_cv;
    std::deque<std::unique_ptr<RelayStream>> inbox;
    bool inbox_closed = false;

    ~Shared() {
        if (wake_fd >= 0) ::close(wake_fd);
    }
    void wake() const {
        const std::uint64_t one = 1;
        (void)!::write(wake_fd, &one, sizeof one);
    }
    void mark(std::shared_ptr<StreamShared> s) {
        {
            std::lock_guard lock(mutex);
            if (stop) return;
            dirty.push_back(std::move(s));
            // The loop takes the whole list at once: one wake-up serves all.
            if (dirty_woken) return;
            dirty_woken = true;
        }
        wake();
    }
};

struct Item {
    std::vector<std::uint8_t> bytes;
    std::optional<std::string> error;
};

using Buffers = std::vector<std::vector<std::uint8_t>>;
// As many as a queue holds: a stream that fills its queue again after
// draining it then takes no fresh memory either.
inline constexpr std::size_t SPARES = STREAM_QUEUE;

// Keeps an emptied buffer for the next write or delivery, so a busy stream
// does not take fresh memory, and fresh pages, for every 64 KiB; a buffer of
// an unusually large write is let go.
inline void keep(Buffers& spare, std::vector<std::uint8_t>&& bytes) {
    if (bytes.capacity() == 0 || bytes.capacity() > 2 * CHUNK || spare.size() >= SPARES) return;
    bytes.clear();
    spare.push_back(std::move(bytes));
}

// The state one stream shares with the loop's side of its link.
struct StreamShared {
    // Weak: a stream may outlive its endpoint, and the endpoint's list of
    // streams to look at must not keep it alive.
    std::weak_ptr<Shared> node;
    std::shared_ptr<network::SessionDeadline> deadline;
    std::mutex mutex;
    // One for each side, so that a delivery wakes no blocked writer and
    // room in the queue wakes no waiting reader.
    std::condition_variable readable, writable;
    std::deque<std::vector<std::uint8_t>> writes;
    std::deque<Item> reads;
    Buffers spare_writes;  // sent, for the writer to fill again
    Buffers spare_reads;   // read, for the loop to deliver into again
    bool dropped = false;  // the RelayStream is gone: both queues closed on its side
    bool ended = false;    // the link's task has ended
    std::uint64_t credit_due = 0;
    std::string source;  // set before the stream is handed out, then only read
};

}  // namespace detail

using detail::Shared;
using detail::StreamShared;

// ---- the stream --------------------------------------------------------------

RelayStream::RelayStream(std::shared_ptr<StreamShared> shared) : shared_(std::move(shared)) {}

const std::string& RelayStream::source() const noexcept { return shared_->source; }

RelayStream::~RelayStream() {
    {
        std::lock_guard lock(shared_->mutex);
        shared_->dropped = true;
        shared_->reads.clear();
    }
    if (auto node = shared_->node.lock()) node->mark(shared_);
}

void RelayStream::check_deadline() const {
    if (shared_->deadline->remaining(1) <= 0) timed_out("relayed session deadline exceeded");
}

void RelayStream::extend(std::int64_t deadline) { shared_->deadline->extend(deadline); }

std::shared_ptr<network::SessionDeadline> RelayStream::deadline() const { return shared_->deadline; }

std::size_t RelayStream::read(std::span<std::uint8_t> out) {
    if (out.empty()) return 0;
    check_deadline();
    if (position_ >= buffer_.size()) {
        detail::Item item;
        bool closed = false;
        {
            std::unique_lock lock(shared_->mutex);
            shared_->readable.wait(lock, [&] { return !shared_->reads.empty() || shared_->ended; });
            if (shared_->reads.empty()) {
                closed = true;
            } else {
                item = std::move(shared_->reads.front());
                shared_->reads.pop_front();
                shared_->credit_due += item.bytes.size();
                detail::keep(shared_->spare_reads, std::move(buffer_));
            }
        }
        if (!item.bytes.empty())
            if (auto node = shared_->node.lock()) node->mark(shared_);
        check_deadline();
        if (closed) return 0;
        if (item.error) failed(*item.error);
        buffer_ = std::move(item.bytes);
        position_ = 0;
    }
    const std::size_t n = std::min(out.size(), buffer_.size() - position_);
    std::memcpy(out.data(), buffer_.data() + position_, n);
    position_ += n;
    return n;
}

std::size_t RelayStream::write(std::span<const std::uint8_t> bytes) {
    check_deadline();
    const auto room = [&] { return shared_->writes.size() < STREAM_QUEUE || shared_->ended; };
    std::vector<std::uint8_t> item;
    {
        std::unique_lock lock(shared_->mutex);
        shared_->writable.wait(lock, room);
        if (shared_->ended) failed("relayed session closed");
        if (!shared_->spare_writes.empty()) {
            item = std::move(shared_->spare_writes.back());
            shared_->spare_writes.pop_back();
        }
    }
    // Copied without the lock, which the loop takes for every frame.
    item.assign(bytes.begin(), bytes.end());
    {
        std::unique_lock lock(shared_->mutex);
        shared_->writable.wait(lock, room);
        if (shared_->ended) failed("relayed session closed");
        shared_->writes.push_back(std::move(item));
    }
    if (auto node = shared_->node.lock()) node->mark(shared_);
    check_deadline();
    return bytes.size();
}

// ---- the loop ----------------------------------------------------------------

namespace {

struct Conn;

struct Link {
    enum class Role { dialler, acceptor } role;
    enum class State { opening, offered, open } state;
    Conn* conn = nullptr;
    std::uint32_t id = 0;
    std::shared_ptr<StreamShared> stream;
    std::string source;  // the dialler's id of a link offered to this node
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
    std::size_t dial_permits_ = 0, accept_permits_ = 0;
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
    void send_credit(Link& l, std::uint64_t n);
    void wake_readers();
    void timers();
    void report(std::string address);
    void report_error(const Error& e);
    void stop_all();
};

Conn& Loop::open_conn(const RelayUrl& url, bool home) {
    auto c = std::make_unique<Conn>();
    c->serial = next_serial_++;
    c->url = url;
    c->signed_url = wire::signed_url(url);
    c->home = home;
    c->last_heard = c->idle_since = now_ms();
    Conn& ref = *c;
    conns_.emplace(c->serial, std::move(c));
    start_resolving(ref);
    return ref;
}

void Loop::start_resolving(Conn& c) {
    std::string host = c.url.host;
    if (host.starts_with('[')) host = host.substr(1, host.size() - 2);
    in_addr v4;
    in6_addr v6;
    if (const auto mapped = seams_.loopback.find(c.url.host); mapped != seams_.loopback.end()) {
        c.addresses = net::resolve("127.0.0.1", mapped->second);
        c.state = Conn::State::connecting;
        try_connect(c);
        return;
    }
    if (inet_pton(AF_INET, host.c_str(), &v4) == 1 || inet_pton(AF_INET6, host.c_str(), &v6) == 1) {
        c.addresses = net::resolve(host, c.url.port);
        c.state = Conn::State::connecting;
        try_connect(c);
        return;
    }
    // Name resolution blocks; a helper thread does it and posts the result back.
    c.state = Conn::State::resolving;
    std::weak_ptr<Shared> weak = shared_;
    std::thread([resolutions = resolutions_, weak, serial = c.serial, host, port = c.url.port] {
        Resolved r{serial, {}, {}};
        try {
            r.addresses = net::resolve(host, port);
        } catch (const Error& e) {
            r.error = e.message();
        }
        {
            std::lock_guard lock(resolutions->mutex);
            resolutions->done.push_back(std::move(r));
        }
        if (auto shared = weak.lock()) shared->wake();
    }).detach();
}

void Loop::try_connect(Conn& c) {
    while (c.next_address < c.addresses.size()) {
        const net::Address& a = c.addresses[c.next_address++];
        const int fd = ::socket(a.family(), SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (fd < 0) continue;
        const int one = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        if (::connect(fd, reinterpret_cast<const sockaddr*>(&a.storage), a.length) != 0 && errno != EINPROGRESS) {
            c.failure = std::strerror(errno);
            ::close(fd);
            continue;
        }
        c.fd = fd;
        by_fd_[fd] = &c;
        epoll_event ev{};
        ev.events = EPOLLIN | EPOLLOUT;
        ev.data.fd = fd;
        epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &ev);
        c.want_out = true;
        c.state = Conn::State::connecting;
        return;
    }
    fail_conn(c, c.failure.empty() ? "address did not resolve" : c.failure, false);
}

void Loop::watch(Conn& c, bool out) {
    out = out || c.read_wants_write;
    if (c.fd < 0 || out == c.want_out) return;
    c.want_out = out;
    epoll_event ev{};
    ev.events = EPOLLIN | (out ? std::uint32_t(EPOLLOUT) : 0u);
    ev.data.fd = c.fd;
    epoll_ctl(epoll_, EPOLL_CTL_MOD, c.fd, &ev);
}

void Loop::send_frame(Conn& c, wire::Opcode op, std::string_view payload) {
    std::array<std::uint8_t, 4> mask;
    const std::uint64_t r = rng_();
    std::memcpy(mask.data(), &r, 4);
    wire::append_frame(c.out, op, payload, &mask);
}

void Loop::send(Conn& c, const Message& m) {
    if (c.state == Conn::State::dead) return;
    if (m.type == Type::data) {
        // Built in place: the head, then the message, masked in one pass.
        std::array<std::uint8_t, 4> mask;
        const std::uint64_t r = rng_();
        std::memcpy(mask.data(), &r, 4);
        wire::append_frame_head(c.out, wire::Opcode::binary, wire::DATA_HEAD + m.data.size(), &mask);
        const std::size_t at = c.out.size();
        wire::append_message(c.out, m);
        wire::apply_mask(reinterpret_cast<std::uint8_t*>(c.out.data() + at), c.out.size() - at, mask);
    } else {
        std::string payload;
        wire::append_message(payload, m);
        send_frame(c, wire::Opcode::binary, payload);
    }
    // Sent by the pump once enough is framed, or at the end of the round.
}

Loop::Io Loop::transmit(Conn& c, std::size_t& sent) {
    const std::span<const std::uint8_t> pending(reinterpret_cast<const std::uint8_t*>(c.out.data()) + c.out_offset,
                                                c.out.size() - c.out_offset);
    if (c.tls) {
        c.write_wants_read = false;
        const http::TlsStream::Result r = c.tls->write(pending);
        switch (r.status) {
            case http::TlsStream::Status::done: sent = r.bytes; return Io::moved;
            case http::TlsStream::Status::want_write: return Io::again;
            case http::TlsStream::Status::want_read: c.write_wants_read = true; return Io::again;
            default: return Io::lost;
        }
    }
    for (;;) {
        const ssize_t n = ::send(c.fd, pending.data(), pending.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n >= 0) {
            sent = static_cast<std::size_t>(n);
            return Io::moved;
        }
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) return Io::again;
        return Io::lost;
    }
}

Loop::Io Loop::receive(Conn& c, std::size_t& got) {
    if (c.tls) {
        const bool waited = c.read_wants_write;
        c.read_wants_write = false;
        const http::TlsStream::Result r =
            c.tls->read(std::span<std::uint8_t>(reinterpret_cast<std::uint8_t*>(read_buffer_.data() + READ_FRONT), READ_SIZE));
        switch (r.status) {
            case http::TlsStream::Status::done: got = r.bytes; break;
            case http::TlsStream::Status::want_read: got = 0; break;
            case http::TlsStream::Status::want_write: c.read_wants_write = true; got = 0; break;
            default: return Io::lost;
        }
        if (waited != c.read_wants_write) watch(c, c.out_offset < c.out.size() && !c.write_wants_read);
        return got > 0 ? Io::moved : Io::again;
    }
    for (;;) {
        const ssize_t n = ::recv(c.fd, read_buffer_.data() + READ_FRONT, READ_SIZE, MSG_DONTWAIT);
        if (n > 0) {
            got = static_cast<std::size_t>(n);
            return Io::moved;
        }
        if (n == 0) return Io::lost;
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) return Io::again;
        return Io::lost;
    }
}

void Loop::flush(Conn& c) {
    if (c.fd < 0 || c.state == Conn::State::connecting || c.state == Conn::State::handshaking) return;
    while (c.out_offset < c.out.size()) {
        std::size_t sent = 0;
        const Io io = transmit(c, sent);
        if (io == Io::again) break;
        if (io == Io::lost) return fail_conn(c, "relay connection lost", false);
        c.out_offset += sent;
    }
    if (c.out_offset == c.out.size()) {
        c.out.clear();
        c.out_offset = 0;
    } else if (c.out_offset > (1u << 20)) {
        c.out.erase(0, c.out_offset);
        c.out_offset = 0;
    }
    // A write waiting for a read is woken by the socket being readable.
    watch(c, c.out_offset < c.out.size() && !c.write_wants_read);
}

void Loop::flush_all() {
    for (auto& [serial, c] : conns_)
        if (c->state != Conn::State::dead && c->out_offset < c->out.size() && !c->want_out) flush(*c);
}

void Loop::fail_conn(Conn& c, std::string why, bool fatal) {
    if (c.state == Conn::State::dead) return;
    c.state = Conn::State::dead;
    c.failure = why;
    c.fatal = fatal;
    if (c.fd >= 0) {
        c.tls.reset();
        epoll_ctl(epoll_, EPOLL_CTL_DEL, c.fd, nullptr);
        by_fd_.erase(c.fd);
        ::close(c.fd);
        c.fd = -1;
    }
    for (PendingDial& d : c.pending)
        d.reply.set_value(detail::Dialled{nullptr, Error(i18n::text("połączenie przez serwer pośredniczący nie powiodło się: ", "relayed connect failed: ") + why)});
    c.pending.clear();
    std::vector<Link*> links;
    for (auto& [id, l] : c.links) links.push_back(l.get());
    for (Link* l : links) {
        if (l->state == Link::State::opening) {
            l->reply->set_value(detail::Dialled{nullptr, Error(i18n::text("połączenie przez serwer pośredniczący nie powiodło się: utracono połączenie z serwerem", "relayed connect failed: relay connection lost"))});
            l->reply.reset();
            remove_link(*l);
        } else if (l->state == Link::State::offered) {
            remove_link(*l);
        } else {
            {
                std::lock_guard lock(l->stream->mutex);
                if (!l->stream->dropped) l->stream->reads.push_back({{}, std::string("relayed read failed: relay connection lost")});
            }
            end_task(*l, false, 0, {});
        }
    }
    if (&c == home_) home_ = nullptr;
}

void Loop::on_event(Conn& c, std::uint32_t events) {
    if (c.state == Conn::State::connecting) {
        if (!(events & (EPOLLOUT | EPOLLERR | EPOLLHUP))) return;
        int err = 0;
        socklen_t len = sizeof err;
        getsockopt(c.fd, SOL_SOCKET, SO_ERROR, &err, &len);
        if (err != 0) {
            c.failure = std::strerror(err);
            epoll_ctl(epoll_, EPOLL_CTL_DEL, c.fd, nullptr);
            by_fd_.erase(c.fd);
            ::close(c.fd);
            c.fd = -1;
            c.want_out = false;
            try_connect(c);
            return;
        }
        if (c.url.tls) return start_tls(c);
        return start_upgrade(c);
    }
    if (c.state == Conn::State::handshaking) return step_handshake(c);
    const bool tls_crossed = c.tls && ((c.read_wants_write && (events & EPOLLOUT)) || (c.write_wants_read && (events & EPOLLIN)));
    if ((events & (EPOLLIN | EPOLLHUP | EPOLLERR)) || (c.read_wants_write && (events & EPOLLOUT))) on_readable(c);
    if (c.state != Conn::State::dead && ((events & EPOLLOUT) || tls_crossed)) {
        flush(c);
        if (c.out.size() - c.out_offset < HIGH_WATER)
            for (auto& [id, l] : c.links)
                if (l->state == Link::State::open) pump(*l);
    }
}

void Loop::start_tls(Conn& c) {
    try {
        c.tls = std::make_unique<http::TlsStream>(c.fd, c.url.host, http::TlsSettings{seams_.ca_file});
    } catch (const Error& e) {
        return fail_conn(c, e.message(), true);
    }
    c.state = Conn::State::handshaking;
    c.last_heard = now_ms();
    step_handshake(c);
}

void Loop::step_handshake(Conn& c) {
    switch (c.tls->handshake()) {
        case http::TlsStream::Status::done: return start_upgrade(c);
        case http::TlsStream::Status::want_read: return watch(c, false);
        case http::TlsStream::Status::want_write: return watch(c, true);
        case http::TlsStream::Status::closed: return fail_conn(c, "relay connection lost", false);
        case http::TlsStream::Status::failed: {
            // A refused certificate stays refused: the wait ends at once.
            const bool fatal = c.tls->verify_failed();
            return fail_conn(c, c.tls->error(), fatal);
        }
    }
}

void Loop::start_upgrade(Conn& c) {
    std::array<std::uint8_t, 16> raw;
    randombytes_buf(raw.data(), raw.size());
    char key[sodium_base64_ENCODED_LEN(16, sodium_base64_VARIANT_ORIGINAL)];
    sodium_bin2base64(key, sizeof key, raw.data(), raw.size(), sodium_base64_VARIANT_ORIGINAL);
    c.key = key;
    c.out += wire::upgrade_request(c.url, c.key);
    c.state = Conn::State::upgrading;
    c.last_heard = now_ms();
    flush(c);
}

void Loop::on_readable(Conn& c) {
    // A TLS read returns one record (16 KiB at most): more rounds for the same bytes.
    const int rounds = c.tls ? 32 : 4;
    for (int round = 0; round < rounds && c.state != Conn::State::dead; ++round) {
        std::size_t got = 0;
        const Io io = receive(c, got);
        if (io == Io::again) return;
        if (io == Io::lost) return fail_conn(c, "relay connection lost", false);
        const std::size_t n = got;
        c.last_heard = now_ms();
        char* const area = read_buffer_.data() + READ_FRONT;
        // The HTTP answer gathers in c.in; after it, frames are read where
        // recv put them, behind what was kept, and only an unfinished one is kept.
        const bool direct = c.state != Conn::State::upgrading;
        const std::size_t kept = c.in.size();
        if (direct && kept > READ_FRONT) return fail_conn(c, "relay connection lost", false);
        if (direct)
            std::memcpy(area - kept, c.in.data(), kept);
        else
            c.in.append(area, n);
        auto* const base = reinterpret_cast<std::uint8_t*>(direct ? area - kept : c.in.data());
        const std::size_t size = direct ? kept + n : c.in.size();
        std::size_t offset = 0;
        if (c.state == Conn::State::upgrading) {
            const auto end = wire::head_end(c.in);
            if (!end) {
                if (c.in.size() > wire::MAX_HEAD_BYTES) return fail_conn(c, "the relay's answer is too long", true);
                continue;
            }
            try {
                wire::check_upgrade_response(wire::parse_head(std::string_view(c.in).substr(0, *end)), c.key);
            } catch (const Error& e) {
                return fail_conn(c, e.message(), true);
            }
            offset = *end;
            c.state = Conn::State::challenge;
        }
        while (c.state != Conn::State::dead) {
            std::uint8_t* start = base + offset;
            const wire::FrameRead r = wire::read_frame(std::span<const std::uint8_t>(start, size - offset), false);
            if (r.status == wire::FrameStatus::need_more) break;
            if (r.status == wire::FrameStatus::fault) return fail_conn(c, std::string(r.reason), false);
            const std::span<const std::uint8_t> body(start + r.head.header_size, r.head.payload_size);
            offset += r.head.header_size + r.head.payload_size;
            switch (r.head.opcode) {
                case wire::Opcode::binary: on_message(c, body); break;
                case wire::Opcode::ping:
                    send_frame(c, wire::Opcode::pong, std::string_view(reinterpret_cast<const char*>(body.data()), body.size()));
                    flush(c);
                    break;
                case wire::Opcode::close: return fail_conn(c, "relay connection lost", false);
                default: break;
            }
        }
        if (c.state == Conn::State::dead) return;
        if (direct)
            c.in.assign(reinterpret_cast<const char*>(base + offset), size - offset);
        else
            c.in.erase(0, offset);
        if (!c.tls && n < READ_SIZE) return;
    }
}

void Loop::on_message(Conn& c, std::span<const std::uint8_t> payload) {
    Message m;
    try {
        m = wire::read_message(payload);
    } catch (const Error& e) {
        return fail_conn(c, e.message(), false);
    }
    switch (m.type) {
        case Type::challenge: {
            if (c.state != Conn::State::challenge || m.number != wire::VERSION)
                return fail_conn(c, "unexpected challenge", true);
            const std::string transcript = wire::hello_transcript(m.key, c.signed_url);
            Message hello;
            hello.type = Type::hello;
            hello.key = id_;
            crypto_sign_detached(hello.signature.data(), nullptr, reinterpret_cast<const unsigned char*>(transcript.data()),
                                 transcript.size(), key_.data());
            c.state = Conn::State::hello;
            send(c, hello);
            return;
        }
        case Type::ready:
            if (c.state != Conn::State::hello) return fail_conn(c, "unexpected READY", true);
            c.state = Conn::State::ready;
            on_ready(c);
            return;
        case Type::denied: return fail_conn(c, m.text, true);
        case Type::incoming: {
            if (c.state != Conn::State::ready) return;
            if (m.text != wire::ALPN || accept_permits_ >= ACCEPT_PERMITS || c.links.contains(m.link)) {
                Message close;
                close.type = Type::close;
                close.link = m.link;
                close.number = wire::LINK_REFUSED;
                close.text = accept_permits_ >= ACCEPT_PERMITS ? "relayed session limit reached; retry later"
                                                               : "refused";
                send(c, close);
                return;
            }
            ++accept_permits_;
            auto l = std::make_unique<Link>();
            l->role = Link::Role::acceptor;
            l->state = Link::State::offered;
            l->conn = &c;
            l->id = m.link;
            l->source = base::hex::encode(m.key);
            l->started = now_ms();
            c.links.emplace(m.link, std::move(l));
            Message accept;
            accept.type = Type::accept;
            accept.link = m.link;
            send(c, accept);
            return;
        }
        case Type::accepted: {
            auto it = c.links.find(m.link);
            if (it == c.links.end() || it->second->state != Link::State::opening) return;
            Link& l = *it->second;
            l.state = Link::State::open;
            l.stream = new_stream();
            by_stream_[l.stream.get()] = &l;
            auto reply = std::move(*l.reply);
            l.reply.reset();
            reply.set_value(detail::Dialled{std::make_unique<RelayStream>(l.stream), std::nullopt});
            return;
        }
        case Type::data: {
            auto it = c.links.find(m.link);
            if (it == c.links.end()) return;
            Link& l = *it->second;
            if (l.state == Link::State::opening) return;
            if (m.data.size() > l.receive_left) return credit_exceeded(l);
            l.receive_left -= static_cast<std::uint32_t>(m.data.size());
            if (l.state == Link::State::offered) {
                // The first bytes open the stream, which goes to accept.
                l.state = Link::State::open;
                l.stream = new_stream();
                l.stream->source = l.source;
                by_stream_[l.stream.get()] = &l;
                deliver(l, m.data);
                bool queued = false;
                {
                    std::lock_guard lock(shared_->inbox_mutex);
                    if (!shared_->inbox_closed && shared_->inbox.size() < INBOX) {
                        shared_->inbox.push_back(std::make_unique<RelayStream>(l.stream));
                        queued = true;
                    }
                }
                if (queued)
                    shared_->inbox_cv.notify_all();
                else
                    end_task(l, true, wire::LINK_REFUSED, "refused");
                return;
            }
            deliver(l, m.data);
            return;
        }
        case Type::credit: {
            auto it = c.links.find(m.link);
            if (it == c.links.end()) return;
            Link& l = *it->second;
            l.credit = static_cast<std::uint32_t>(std::min<std::uint64_t>(std::uint64_t(l.credit) + m.number, wire::WINDOW));
            if (l.state == Link::State::open) pump(l);
            return;
        }
        case Type::fin: {
            auto it = c.links.find(m.link);
            if (it == c.links.end()) return;
            Link& l = *it->second;
            // Every byte before the FIN is held here: the end of the peer's
            // stream reaches a read only when the whole task ends.
            l.peer_fin = true;
            Message ack;
            ack.type = Type::fin_ack;
            ack.link = m.link;
            send(c, ack);
            return;
        }
        case Type::fin_ack: {
            auto it = c.links.find(m.link);
            if (it == c.links.end()) return;
            it->second->fin_acked = true;
            pump(*it->second);
            return;
        }
        case Type::close: {
            auto it = c.links.find(m.link);
            if (it == c.links.end()) return;
            Link& l = *it->second;
            if (l.state == Link::State::opening) {
                l.reply->set_value(detail::Dialled{nullptr, Error(i18n::text("połączenie przez serwer pośredniczący nie powiodło się: ", "relayed connect failed: ") + m.text)});
                l.reply.reset();
                remove_link(l);
            } else if (l.state == Link::State::offered) {
                remove_link(l);
            } else {
                {
                    std::lock_guard lock(l.stream->mutex);
                    if (!l.stream->dropped)
                        l.stream->reads.push_back(
                            {{}, "relayed read failed: closed by peer (" + std::to_string(m.number) + "): " + m.text});
                }
                end_task(l, false, 0, {});
            }
            return;
        }
        default: return fail_conn(c, "unexpected relay message", false);
    }
}

std::shared_ptr<StreamShared> Loop::new_stream() {
    auto s = std::make_shared<StreamShared>();
    s->node = shared_;
    s->deadline = network::SessionDeadline::after(shared_->clock, session_timeout_);
    return s;
}

void Loop::deliver(Link& l, std::span<const std::uint8_t> data) {
    bool credit_now = false;
    {
        std::lock_guard lock(l.stream->mutex);
        if (l.stream->dropped) {
            credit_now = true;  // nobody reads: the bytes are dropped and credited at once
        } else {
            // Coalesced into chunks of up to 64 KiB: the read queue's 8 items
            // then hold the whole window however small the messages are.
            std::size_t at = 0;
            auto& reads = l.stream->reads;
            if (!reads.empty() && !reads.back().error && reads.back().bytes.size() < CHUNK) {
                auto& back = reads.back().bytes;
                const std::size_t take = std::min(CHUNK - back.size(), data.size());
                back.insert(back.end(), data.begin(), data.begin() + static_cast<std::ptrdiff_t>(take));
                at = take;
            }
            while (at < data.size()) {
                const std::size_t take = std::min(CHUNK, data.size() - at);
                detail::Item item;
                if (!l.stream->spare_reads.empty()) {
                    item.bytes = std::move(l.stream->spare_reads.back());
                    l.stream->spare_reads.pop_back();
                } else {
                    item.bytes.reserve(std::min<std::size_t>(CHUNK, std::max<std::size_t>(take, 4096)));
                }
                item.bytes.assign(data.begin() + static_cast<std::ptrdiff_t>(at),
                                  data.begin() + static_cast<std::ptrdiff_t>(at + take));
                reads.push_back(std::move(item));
                at += take;
            }
        }
    }
    if (credit_now) {
        send_credit(l, data.size());
    } else if (std::find(delivered_.begin(), delivered_.end(), l.stream) == delivered_.end()) {
        delivered_.push_back(l.stream);
    }
}

void Loop::send_credit(Link& l, std::uint64_t n) {
    Message credit;
    credit.type = Type::credit;
    credit.link = l.id;
    credit.number = static_cast<std::uint32_t>(n);
    l.receive_left += credit.number;
    send(*l.conn, credit);
}

void Loop::credit_exceeded(Link& l) {
    if (l.stream) {
        std::lock_guard lock(l.stream->mutex);
        if (!l.stream->dropped) l.stream->reads.push_back({{}, "relayed read failed: credit exceeded"});
    }
    end_task(l, true, wire::LINK_CREDIT, "credit exceeded");
}

void Loop::wake_readers() {
    for (const auto& s : delivered_) s->readable.notify_all();
    delivered_.clear();
}

void Loop::pump(Link& l) {
    if (l.state != Link::State::open || !l.stream) return;
    Conn& c = *l.conn;
    std::uint64_t due = 0;
    bool dropped = false;
    bool freed = false;
    {
        std::lock_guard lock(l.stream->mutex);
        due = l.stream->credit_due;
        l.stream->credit_due = 0;
        dropped = l.stream->dropped;
    }
    if (due > 0) send_credit(l, due);
    while (c.state == Conn::State::ready && l.credit > 0 && c.out.size() - c.out_offset < HIGH_WATER) {
        if (!l.has_current) {
            std::lock_guard lock(l.stream->mutex);
            if (l.stream->writes.empty()) break;
            detail::keep(l.stream->spare_writes, std::move(l.current));
            l.current = std::move(l.stream->writes.front());
            l.stream->writes.pop_front();
            l.current_offset = 0;
            l.has_current = true;
            freed = true;
        }
        const std::size_t left = l.current.size() - l.current_offset;
        if (left == 0) {
            l.has_current = false;
            continue;
        }
        const std::size_t n = std::min<std::size_t>({left, l.credit, wire::MAX_DATA});
        Message data;
        data.type = Type::data;
        data.link = l.id;
        data.data = std::span<const std::uint8_t>(l.current.data() + l.current_offset, n);
        send(c, data);
        if (c.out.size() - c.out_offset >= FLUSH_AT) flush(c);
        if (c.state == Conn::State::dead) return;
        l.current_offset += n;
        l.credit -= static_cast<std::uint32_t>(n);
        if (l.current_offset == l.current.size()) l.has_current = false;
    }
    if (freed) l.stream->writable.notify_all();
    if (c.state == Conn::State::dead) return;
    bool writes_empty;
    {
        std::lock_guard lock(l.stream->mutex);
        writes_empty = l.stream->writes.empty();
    }
    if (dropped && writes_empty && !l.has_current && !l.fin_sent && c.state == Conn::State::ready) {
        l.fin_sent = true;
        Message fin;
        fin.type = Type::fin;
        fin.link = l.id;
        send(c, fin);
    }
    // Dropped and every byte held by the peer: the task is done.
    if (dropped && l.fin_acked) end_task(l, true, wire::LINK_APPLICATION, "session ended");
}

void Loop::end_task(Link& l, bool send_close, std::uint32_t code, std::string_view reason) {
    if (send_close && l.conn->state == Conn::State::ready) {
        Message close;
        close.type = Type::close;
        close.link = l.id;
        close.number = code;
        close.text = std::string(reason);
        send(*l.conn, close);
    }
    if (l.stream) {
        {
            std::lock_guard lock(l.stream->mutex);
            l.stream->ended = true;
            l.stream->writes.clear();
        }
        l.stream->readable.notify_all();
        l.stream->writable.notify_all();
    }
    remove_link(l);
}

void Loop::remove_link(Link& l) {
    if (l.role == Link::Role::dialler)
        --dial_permits_;
    else
        --accept_permits_;
    if (l.stream) by_stream_.erase(l.stream.get());
    Conn& c = *l.conn;
    if (c.links.empty() || c.links.size() == 1) c.idle_since = now_ms();
    c.links.erase(l.id);
}

void Loop::take_commands() {
    if (seams_.hold_commands && seams_.hold_commands->load()) return;
    std::deque<detail::Command> commands;
    {
        std::lock_guard lock(shared_->mutex);
        commands.swap(shared_->commands);
    }
    for (detail::Command& cmd : commands) {
        if (dial_permits_ >= DIAL_PERMITS) {
            cmd.reply.set_value(detail::Dialled{nullptr, Error(i18n::text("osiągnięto limit sesji przez serwer pośredniczący; spróbuj później", "relayed session limit reached; retry later"))});
            continue;
        }
        dial(PendingDial{std::move(cmd.address), std::move(cmd.reply)});
    }
}

void Loop::dial(PendingDial d) {
    if (d.address.relays.empty()) {
        d.reply.set_value(detail::Dialled{nullptr, Error(i18n::text("połączenie przez serwer pośredniczący nie powiodło się: adres nie wskazuje serwera", "relayed connect failed: the address names no relay"))});
        return;
    }
    ++dial_permits_;
    Conn* conn = nullptr;
    if (home_ && d.address.relays.contains(home_->url.href)) {
        conn = home_;
    } else if (!home_ && home_wanted_ && d.address.relays.contains(reach_.relays[home_index_].href)) {
        --dial_permits_;
        d.reply.set_value(detail::Dialled{nullptr, Error(i18n::text("połączenie przez serwer pośredniczący nie powiodło się: utracono połączenie z serwerem", "relayed connect failed: relay connection lost"))});
        return;
    } else {
        for (auto& [serial, c] : conns_)
            if (!c->home && c->state != Conn::State::dead && d.address.relays.contains(c->url.href)) conn = c.get();
        if (!conn) {
            try {
                conn = &open_conn(relay_url(*d.address.relays.begin()), false);
            } catch (const Error& e) {
                --dial_permits_;
                d.reply.set_value(detail::Dialled{nullptr, Error(i18n::text("połączenie przez serwer pośredniczący nie powiodło się: ", "relayed connect failed: ") + e.message())});
                return;
            }
            if (conn->state == Conn::State::dead) {
                --dial_permits_;
                d.reply.set_value(detail::Dialled{nullptr, Error(i18n::text("połączenie przez serwer pośredniczący nie powiodło się: ", "relayed connect failed: ") + conn->failure)});
                return;
            }
        }
    }
    if (conn->state != Conn::State::ready) {
        conn->pending.push_back(std::move(d));
        return;
    }
    open_link(*conn, std::move(d));
}

void Loop::open_link(Conn& c, PendingDial d) {
    auto l = std::make_unique<Link>();
    l->role = Link::Role::dialler;
    l->state = Link::State::opening;
    l->conn = &c;
    l->id = c.next_link++ & ~wire::RELAY_LINK_BIT;
    l->started = now_ms();
    l->reply = std::move(d.reply);
    Message open;
    open.type = Type::open;
    open.link = l->id;
    open.key = d.address.id;
    open.text = std::string(wire::ALPN);
    c.links.emplace(l->id, std::move(l));
    send(c, open);
}

void Loop::on_ready(Conn& c) {
    c.last_ping = now_ms();
    if (c.home) {
        backoff_ = 250;
        home_ = &c;
        if (!ready_reported_) {
            EndpointAddress own;
            own.id = id_;
            own.relays.insert(c.url.href);
            report(encode_address(own));
        }
    }
    std::vector<PendingDial> pending = std::move(c.pending);
    c.pending.clear();
    for (PendingDial& d : pending) open_link(c, std::move(d));
}

void Loop::report(std::string address) {
    ready_reported_ = true;
    bool waiting;
    {
        std::lock_guard lock(shared_->mutex);
        waiting = shared_->bind_waiting;
    }
    address_ = address;
    readiness_.set_value(detail::Readiness{std::move(address), std::nullopt});
    if (!waiting) {
        std::lock_guard lock(shared_->mutex);
        shared_->stop = true;
    }
}

void Loop::report_error(const Error& e) {
    ready_reported_ = true;
    readiness_.set_value(detail::Readiness{{}, e});
    std::lock_guard lock(shared_->mutex);
    shared_->stop = true;
}

void Loop::timers() {
    const std::int64_t now = now_ms();
    // The home relay: the Reach's relays in turn until one answers, and
    // after a loss the same relay again, under the same address.
    if (!ready_reported_ && now - bind_started_ >= seams_.relay_wait_ms) {
        report_error(Error(i18n::text("żaden serwer pośredniczący nie odpowiedział w ciągu 30 s", "no relay answered within 30 s"), std::string(RELAY_UNREACHABLE)));
        return;
    }
    if (!home_ && home_wanted_) {
        Conn* trying = nullptr;
        Conn* last = nullptr;
        for (auto& [serial, c] : conns_) {
            if (!c->home) continue;
            last = c.get();
            if (c->state != Conn::State::dead) trying = c.get();
        }
        if (!trying) {
            if (last && last->fatal && !ready_reported_) {
                report_error(Error(i18n::text("nie można uruchomić punktu połączeń przez serwer pośredniczący: ", "relayed endpoint bind failed: ") + last->failure));
                return;
            }
            if (now >= retry_at_) {
                if (last && !ready_reported_) home_index_ = (home_index_ + 1) % reach_.relays.size();
                for (auto it = conns_.begin(); it != conns_.end();)
                    it = it->second->home && it->second->state == Conn::State::dead ? conns_.erase(it) : std::next(it);
                retry_at_ = now + backoff_;
                backoff_ = std::min<std::int64_t>(backoff_ * 2, 5'000);
                open_conn(reach_.relays[home_index_], true);
            }
        }
    }
    for (auto& [serial, cp] : conns_) {
        Conn& c = *cp;
        if (c.state == Conn::State::dead) continue;
        if (c.state != Conn::State::ready && now - c.last_heard > 10'000)
            fail_conn(c, "the relay did not answer", false);
        else if (c.state == Conn::State::ready && now - c.last_heard > SILENCE_MS)
            fail_conn(c, "relay connection lost", false);
        else if (c.state == Conn::State::ready && now - c.last_ping >= PING_MS) {
            c.last_ping = now;
            send_frame(c, wire::Opcode::ping, "");
            flush(c);
        }
        if (c.state == Conn::State::dead) continue;
        std::vector<Link*> links;
        for (auto& [id, l] : c.links) links.push_back(l.get());
        for (Link* l : links) {
            if (l->state == Link::State::opening && now - l->started >= session_timeout_) {
                l->reply->set_value(detail::Dialled{nullptr, Error(i18n::text("upłynął czas połączenia przez serwer pośredniczący", "relayed connection timed out"))});
                l->reply.reset();
                Message close;
                close.type = Type::close;
                close.link = l->id;
                close.number = wire::LINK_TIMEOUT;
                close.text = "relayed connection timed out";
                send(c, close);
                remove_link(*l);
            } else if (l->state == Link::State::offered && now - l->started >= session_timeout_) {
                end_task(*l, true, wire::LINK_TIMEOUT, "no stream opened in time");
            } else if (l->state == Link::State::open && l->stream->deadline->remaining(1) <= 0) {
                end_task(*l, true, 0, "session deadline exceeded");
            }
        }
        if (!c.home && c.links.empty() && c.pending.empty() && now - c.idle_since >= seams_.idle_relay_ms) {
            fail_conn(c, "idle", false);
        }
    }
    for (auto it = conns_.begin(); it != conns_.end();)
        it = !it->second->home && it->second->state == Conn::State::dead ? conns_.erase(it) : std::next(it);
}

void Loop::stop_all() {
    {
        std::lock_guard lock(shared_->mutex);
        shared_->commands_closed = true;
        shared_->commands.clear();  // their diallers see the reply channel closed
        shared_->dirty.clear();
    }
    for (auto& [serial, c] : conns_) {
        if (c->state == Conn::State::ready) {
            send_frame(*c, wire::Opcode::close, wire::close_payload(wire::CLOSE_NORMAL, "endpoint stopped"));
            flush(*c);
        }
        // Dials under way and pending are dropped with the loop.
        c->pending.clear();
        for (auto& [id, l] : c->links) {
            l->reply.reset();
            if (l->stream) {
                {
                    std::lock_guard lock(l->stream->mutex);
                    l->stream->ended = true;
                    l->stream->writes.clear();
                }
                l->stream->readable.notify_all();
                l->stream->writable.notify_all();
            }
        }
        c->links.clear();
        if (c->fd >= 0) {
            ::close(c->fd);
            c->fd = -1;
        }
        c->state = Conn::State::dead;
    }
    conns_.clear();
    {
        std::lock_guard lock(shared_->inbox_mutex);
        shared_->inbox_closed = true;
    }
    shared_->inbox_cv.notify_all();
}

void Loop::run() {
    epoll_ = epoll_create1(EPOLL_CLOEXEC);
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.fd = shared_->wake_fd;
    epoll_ctl(epoll_, EPOLL_CTL_ADD, shared_->wake_fd, &ev);
    bind_started_ = now_ms();
    retry_at_ = 0;
    epoll_event events[64];
    std::int64_t last_timers = 0;
    for (;;) {
        bool stop;
        {
            std::lock_guard lock(shared_->mutex);
            stop = shared_->stop;
        }
        if (stop) break;
        if (now_ms() - last_timers >= 50) {
            last_timers = now_ms();
            timers();
            flush_all();
            continue;
        }
        const int n = epoll_wait(epoll_, events, 64, 50);
        for (int i = 0; i < n; ++i) {
            const int fd = events[i].data.fd;
            if (fd == shared_->wake_fd) {
                std::uint64_t v;
                (void)!::read(fd, &v, sizeof v);
                continue;
            }
            auto it = by_fd_.find(fd);
            if (it != by_fd_.end()) on_event(*it->second, events[i].events);
        }
        wake_readers();
        std::vector<Resolved> resolved;
        {
            std::lock_guard lock(resolutions_->mutex);
            resolved.swap(resolutions_->done);
        }
        for (Resolved& r : resolved) {
            auto it = conns_.find(r.serial);
            if (it == conns_.end() || it->second->state != Conn::State::resolving) continue;
            if (!r.error.empty()) {
                fail_conn(*it->second, r.error, false);
                continue;
            }
            it->second->addresses = std::move(r.addresses);
            it->second->state = Conn::State::connecting;
            try_connect(*it->second);
        }
        if (ready_reported_) take_commands();
        std::vector<std::shared_ptr<StreamShared>> dirty;
        {
            std::lock_guard lock(shared_->mutex);
            dirty.swap(shared_->dirty);
            shared_->dirty_woken = false;
        }
        for (const auto& s : dirty) {
            auto it = by_stream_.find(s.get());
            if (it != by_stream_.end()) pump(*it->second);
        }
        flush_all();
    }
    stop_all();
    if (!ready_reported_) readiness_.set_value(detail::Readiness{{}, Error(i18n::text("punkt połączeń przez serwer pośredniczący został zatrzymany", "relayed endpoint stopped"))});
    ::close(epoll_);
}

}  // namespace

// ---- the node ----------------------------------------------------------------

Reach Reach::custom(RelayUrl url) {
    Reach r;
    r.relays.push_back(std::move(url));
    return r;
}

Reach Reach::defaults() {
    Reach r;
    std::string_view list = KELVORN_DEFAULT_RELAYS;
    while (!list.empty()) {
        const std::size_t sep = list.find_first_of(" ,;");
        const std::string_view item = list.substr(0, sep);
        if (!item.empty()) r.relays.push_back(relay_url(item));
        if (sep == std::string_view::npos) break;
        list.remove_prefix(sep + 1);
    }
    return r;
}

std::shared_ptr<RelayNode> RelayNode::bind(std::string_view transport_secret_hex, Reach reach) {
    return bind_with_timeout(transport_secret_hex, std::move(reach), SESSION_TIMEOUT_MS);
}

std::shared_ptr<RelayNode> RelayNode::bind_with_timeout(std::string_view transport_secret_hex, Reach reach,
                                                        std::int64_t session_timeout_ms, Seams seams) {
    base::SecretBuffer seed = endpoint_secret(transport_secret_hex);
    if (reach.relays.empty()) throw Error(i18n::text("ta wersja nie ma domyślnego serwera pośredniczącego; ustaw go w Ustawieniach", "this build names no default relay; set a relay in Settings"));
    if (sodium_init() < 0) throw kelvorn::fault("libsodium cannot start");
    std::array<std::uint8_t, 32> id{};
    base::SecretBuffer key(crypto_sign_SECRETKEYBYTES);
    crypto_sign_seed_keypair(id.data(), key.data(), seed.data());

    auto shared = std::make_shared<Shared>();
    shared->wake_fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (shared->wake_fd < 0) throw Error(std::string("cannot create an eventfd: ") + std::strerror(errno));
    shared->clock = seams.clock ? seams.clock : std::make_shared<base::SystemClock>();
    std::promise<detail::Readiness> readiness;
    std::future<detail::Readiness> ready = readiness.get_future();
    auto loop = std::make_shared<Loop>(shared, std::move(reach), session_timeout_ms, std::move(seams), std::move(key), id,
                                       std::move(readiness));
    std::thread thread;
    try {
        thread = std::thread([loop] {
            base::name_thread("kelvorn-relay");
            // OpenSSL writes a TLS relay's socket with write(2): a relay that
            // went away must give this loop EPIPE, not end the program.
            sigset_t pipe;
            sigemptyset(&pipe);
            sigaddset(&pipe, SIGPIPE);
            pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
            loop->run();
        });
    } catch (const std::system_error& e) {
        throw Error(e.what());
    }
    auto give_up = [&] {
        {
            std::lock_guard lock(shared->mutex);
            shared->bind_waiting = false;
            shared->stop = true;
        }
        shared->wake();
        thread.detach();
    };
    if (ready.wait_for(std::chrono::milliseconds(READINESS_WAIT_MS)) != std::future_status::ready) {
        give_up();
        throw Error(i18n::text("punkt połączeń przez serwer pośredniczący nie stał się osiągalny na czas", "relayed endpoint did not become reachable in time"));
    }
    detail::Readiness report = ready.get();
    if (report.error) {
        give_up();
        throw *report.error;
    }
    std::string address = std::move(report.address);
    std::shared_ptr<RelayNode> node(new RelayNode());
    node->address_ = std::move(address);
    node->shared_ = std::move(shared);
    node->thread_id_ = thread.get_id();
    node->thread_.emplace(std::move(thread));
    return node;
}

RelayNode::~RelayNode() {
    shutdown();
    std::optional<std::thread> thread;
    {
        std::lock_guard lock(thread_mutex_);
        thread.swap(thread_);
    }
    if (thread && thread->joinable()) thread->join();
}

void RelayNode::shutdown() {
    {
        std::lock_guard lock(shared_->mutex);
        if (shared_->stop) return;
        shared_->stop = true;
    }
    shared_->wake();
}

std::unique_ptr<RelayStream> RelayNode::accept() {
    std::lock_guard turn(shared_->inbox_turn);
    std::unique_lock lock(shared_->inbox_mutex);
    shared_->inbox_cv.wait(lock, [&] { return !shared_->inbox.empty() || shared_->inbox_closed; });
    if (shared_->inbox.empty()) throw Error(i18n::text("połączenie przez serwer pośredniczący jest zamknięte", "relayed endpoint closed"));
    std::unique_ptr<RelayStream> stream = std::move(shared_->inbox.front());
    shared_->inbox.pop_front();
    return stream;
}

std::unique_ptr<RelayStream> RelayNode::dial(const EndpointAddress& address) {
    std::future<detail::Dialled> reply;
    {
        std::lock_guard lock(shared_->mutex);
        if (shared_->commands_closed || shared_->stop) throw Error(i18n::text("punkt połączeń przez serwer pośredniczący nie działa", "relayed endpoint is not running"));
        if (shared_->commands.size() >= COMMAND_QUEUE) throw Error(i18n::text("kolejka połączeń przez serwer pośredniczący jest pełna; spróbuj później", "relayed dial queue full; retry later"));
        detail::Command command{address, {}};
        reply = command.reply.get_future();
        shared_->commands.push_back(std::move(command));
    }
    shared_->wake();
    detail::Dialled outcome;
    try {
        outcome = reply.get();
    } catch (const std::future_error&) {
        throw Error(i18n::text("punkt połączeń przez serwer pośredniczący zatrzymał się przed połączeniem", "relayed endpoint stopped before dialling"));
    }
    if (outcome.error) throw *outcome.error;
    return std::move(outcome.stream);
}

std::unique_ptr<network::PeerStream> RelayTransport::dial(std::string_view address) {
    const EndpointAddress endpoint = decode_address(address);
    return node_->dial(endpoint);
}

}  // namespace kelvorn::relay_route
