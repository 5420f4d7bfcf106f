// A connection's life on its serving thread: accepted, read and dispatched,
// then closed, and reaped once no thread is in a call on it.
#include "relay_server/server_impl.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/error.hpp"
#include "base/thread_name.hpp"

namespace kelvorn::relay_server {

namespace {

// Unmasks the whole frames at the start of `p` in place, up to the first one
// unfinished or at fault; returns where they end.
std::size_t unmask_frames(std::uint8_t* p, std::size_t size) {
    std::size_t at = 0;
    for (;;) {
        const wire::FrameRead r = wire::read_frame(std::span<const std::uint8_t>(p + at, size - at), true);
        if (r.status != wire::FrameStatus::ready) return at;
        wire::apply_mask(p + at + r.head.header_size, r.head.payload_size, r.head.mask);
        at += r.head.header_size + r.head.payload_size;
    }
}

}  // namespace

void Server::Impl::accept_all() {
    for (;;) {
        sockaddr_storage from{};
        socklen_t length = sizeof from;
        const int fd = ::accept4(listen_fd, reinterpret_cast<sockaddr*>(&from), &length, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EINTR || errno == ECONNABORTED) continue;
            return;
        }
        char host[INET6_ADDRSTRLEN] = "?";
        if (from.ss_family == AF_INET)
            inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(&from)->sin_addr, host, sizeof host);
        else if (from.ss_family == AF_INET6)
            inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(&from)->sin6_addr, host, sizeof host);
        if (conns.size() >= options.max_clients) {
            const std::string busy = wire::plain_response(503, "Service Unavailable", "relay busy; retry later\n");
            (void)!::send(fd, busy.data(), busy.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
            ::close(fd);
            count_refusal("too many clients");
            continue;
        }
        // A peer that is not the proxy is counted at once; one behind the
        // proxy once its head names it.
        if (!is_loopback(host) && over_address_caps(address_key(host), nullptr)) {
            const std::string busy =
                wire::plain_response(503, "Service Unavailable", "too many connections from this address\n");
            (void)!::send(fd, busy.data(), busy.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
            ::close(fd);
            count_refusal("too many connections from one address");
            continue;
        }
        const int one = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        auto c = std::make_unique<Conn>();
        c->fd = fd;
        c->serial = next_serial++;
        c->owner = workers[next_worker++ % workers.size()].get();
        c->epoll = c->owner->epoll_fd;
        c->state_since = c->last_heard = now_ms();
        c->peer = host;
        c->client = address_key(host);
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.u64 = c->serial;
        const int epoll = c->epoll;
        if (options.verbose) log("connection " + std::to_string(c->serial) + " from " + c->peer);
        conns.emplace(c->serial, std::move(c));
        epoll_ctl(epoll, EPOLL_CTL_ADD, fd, &ev);
    }
}

void Server::Impl::watch(Conn& c) {
    epoll_event ev{};
    ev.events = (c.paused ? 0u : std::uint32_t(EPOLLIN)) | (c.want_out ? std::uint32_t(EPOLLOUT) : 0u);
    ev.data.u64 = c.serial;
    epoll_ctl(c.epoll, EPOLL_CTL_MOD, c.fd, &ev);
}

// One batch of events of `w`, under the lock.
void Server::Impl::serve(Worker& w, const epoll_event* events, int n, std::unique_lock<StateLock>& lock) {
    for (int i = 0; i < n; ++i) {
        const std::uint64_t key = events[i].data.u64;
        if (key == LISTEN_KEY) {
            accept_all();
            continue;
        }
        if (key == WAKE_KEY) {
            std::uint64_t v;
            (void)!::read(w.wake_fd, &v, sizeof v);
            w.woken = false;
            continue;
        }
        auto it = conns.find(key);
        if (it == conns.end() || it->second->dead) continue;
        Conn& c = *it->second;
        if (events[i].events & (EPOLLIN | EPOLLHUP | EPOLLERR)) on_readable(w, c, lock);
        if (!c.dead && (events[i].events & EPOLLOUT)) flush(c, lock);
    }
    flush_dirty(w, lock);
}

void Server::Impl::work(Worker& w) {
    base::name_thread("kelvorn-relay-w");
    this_worker = &w;
    epoll_event events[256];
    while (!halt.load(std::memory_order_acquire)) {
        const int n = epoll_wait(w.epoll_fd, events, 256, 100);
        std::unique_lock lock(state);
        serve(w, events, n, lock);
    }
    w.cpu = thread_cpu_seconds();
}

// Flushes the connections of `w` given output since they were last flushed.
void Server::Impl::flush_dirty(Worker& w, std::unique_lock<StateLock>& lock) {
    while (!w.dirty.empty()) {
        Conn* c = w.dirty.back();
        w.dirty.pop_back();
        c->dirty = false;
        if (!c->dead) flush(*c, lock);
    }
}

// Reads c on its own thread `w`, the lock released around each recv. Past
// the budget the bytes are peeked, and only those of the messages taken are
// then removed from the socket: a DATA frame that finds no room stays there,
// with all that follows it, and costs the relay nothing while it waits.
void Server::Impl::on_readable(Worker& w, Conn& c, std::unique_lock<StateLock>& lock) {
    for (int rounds = 0; rounds < 4 && !c.dead; ++rounds) {
        char* const area = w.read_buffer.data() + READ_FRONT;
        const std::size_t want = READ_SIZE;
        const bool peek = c.framing && c.state != Conn::State::closing && over_budget();
        c.reading = true;
        lock.unlock();
        const ssize_t n = ::recv(c.fd, area, want, MSG_DONTWAIT | (peek ? MSG_PEEK : 0));
        const int error = errno;
        // The kept start of a frame goes in front, and the whole frames
        // are unmasked here, without the lock: c.in and c.framing are
        // this thread's alone.
        const std::size_t kept = c.in.size();
        std::size_t clear = 0;
        if (n > 0 && kept <= READ_FRONT) {
            std::memcpy(area - kept, c.in.data(), kept);
            if (c.framing) clear = unmask_frames(reinterpret_cast<std::uint8_t*>(area - kept), kept + static_cast<std::size_t>(n));
        }
        lock.lock();
        c.reading = false;
        if (c.dead) return;
        if (n == 0) return drop(c);
        if (n < 0) {
            if (error == EAGAIN || error == EWOULDBLOCK) break;
            if (error == EINTR) continue;
            return drop(c);
        }
        if (c.state == Conn::State::closing) continue;  // read and ignored until the socket closes
        c.last_heard = now_ms();
        // What is kept is less than one frame or an unfinished head under
        // its limit, so it fits in front of the read.
        if (kept > READ_FRONT) return drop(c);
        input = reinterpret_cast<std::uint8_t*>(area - kept);
        input_size = kept + static_cast<std::size_t>(n);
        input_used = 0;
        input_clear = clear;
        input_peek = peek;
        input_held = false;
        if (c.state == Conn::State::head) on_head(c);
        if (c.state == Conn::State::hello || c.state == Conn::State::ready) on_frames(c);
        // What the socket gives up: all that was peeked, or, when a frame was
        // held, the messages before it. The held one may have begun in what
        // was kept from the read before; then that stays kept.
        std::size_t taken = static_cast<std::size_t>(n);
        if (c.dead || c.state == Conn::State::closing || input_used == input_size) {
            std::string().swap(c.in);
        } else if (input_held) {
            taken = input_used > kept ? input_used - kept : 0;
            if (input_used >= kept) std::string().swap(c.in);
        } else {
            c.in.assign(reinterpret_cast<const char*>(input + input_used), input_size - input_used);
        }
        const bool held = input_held;
        input = nullptr;
        input_size = input_used = input_clear = 0;
        input_peek = input_held = false;
        if (peek && taken > 0 && !c.dead) {
            c.reading = true;
            lock.unlock();
            // MSG_TRUNC: a stream socket drops the bytes without copying them.
            const ssize_t dropped = ::recv(c.fd, area, taken, MSG_DONTWAIT | MSG_TRUNC);
            lock.lock();
            c.reading = false;
            if (c.dead) return;
            if (dropped != static_cast<ssize_t>(taken)) return drop(c);
        }
        if (static_cast<std::size_t>(n) < want || c.paused || held) break;
    }
}

void Server::Impl::on_frames(Conn& c) {
    while (!c.dead && c.state != Conn::State::closing) {
        std::uint8_t* start = input + input_used;
        const std::size_t size = input_size - input_used;
        const wire::FrameRead r = wire::read_frame(std::span<const std::uint8_t>(start, size), true);
        if (r.status == wire::FrameStatus::need_more) return;
        if (r.status == wire::FrameStatus::fault) {
            refuse(std::string(r.reason), who(c));
            return close_ws(c, r.close_code, r.reason);
        }
        std::uint8_t* payload = start + r.head.header_size;
        if (input_used + r.head.header_size + r.head.payload_size > input_clear)
            wire::apply_mask(payload, r.head.payload_size, r.head.mask);
        const std::size_t at = input_used;
        input_used += r.head.header_size + r.head.payload_size;
        const std::span<const std::uint8_t> body(payload, r.head.payload_size);
        switch (r.head.opcode) {
            case wire::Opcode::binary:
                on_message(c, body);
                if (input_held) {
                    // Left in the socket (or in what was kept, untouched) for a later read.
                    input_used = at;
                    return;
                }
                break;
            case wire::Opcode::ping: {
                frame.clear();
                wire::append_frame(frame, wire::Opcode::pong,
                                   std::string_view(reinterpret_cast<const char*>(body.data()), body.size()), nullptr);
                queue(c, frame);
                over_limit(c);
                break;
            }
            case wire::Opcode::pong: break;
            case wire::Opcode::close: close_ws(c, wire::CLOSE_NORMAL, ""); break;
            default: break;
        }
    }
}

void Server::Impl::on_message(Conn& c, std::span<const std::uint8_t> payload) {
    Message m;
    try {
        m = wire::read_message(payload);
    } catch (const Error&) {
        refuse("malformed relay message", who(c));
        return close_ws(c, wire::CLOSE_PROTOCOL, "malformed relay message");
    }
    if (c.state == Conn::State::hello || m.type == Type::hello) return on_hello(c, m);
    switch (m.type) {
        case Type::open: return on_open(c, m);
        case Type::accept:
        case Type::data:
        case Type::credit:
        case Type::fin:
        case Type::fin_ack:
        case Type::close: return on_link_message(c, m);
        default:
            refuse("unexpected relay message", who(c));
            return close_ws(c, wire::CLOSE_PROTOCOL, "unexpected relay message");
    }
}

// Closes the WebSocket with `code` after what is queued, then the socket.
void Server::Impl::close_ws(Conn& c, std::uint16_t code, std::string_view reason) {
    if (c.dead || c.state == Conn::State::closing) return;
    if (c.state != Conn::State::head) {
        frame.clear();
        wire::append_frame(frame, wire::Opcode::close, wire::close_payload(code, reason), nullptr);
        queue(c, frame);
    }
    unregister(c);
    c.state = Conn::State::closing;
    c.closing_since = now_ms();
}

void Server::Impl::drop(Conn& c, std::uint32_t code, std::string_view reason) {
    if (c.dead) return;
    unregister(c, code, reason);
    resume_waiting(c);
    c.dead = true;
    epoll_ctl(c.epoll, EPOLL_CTL_DEL, c.fd, nullptr);
    ::shutdown(c.fd, SHUT_RDWR);
    graveyard.push_back(c.serial);
    stats.buffered -= c.out_bytes;
    // A sender still in sendmsg reads these blocks; it releases them.
    if (!c.sending)
        while (!c.out.empty()) release_front(c);
    for (const Mark& m : c.marks) forget_mark(c, m);
    c.marks.clear();
    c.out_bytes = 0;
    c.control_bytes = c.own_control = 0;
}

void Server::Impl::reap() {
    std::vector<std::uint64_t> later;
    for (const std::uint64_t serial : graveyard) {
        auto it = conns.find(serial);
        if (it == conns.end()) continue;
        const Conn& c = *it->second;
        // Still in a call of another thread, or on the list to flush.
        if (c.reading || c.sending || c.dirty) {
            later.push_back(serial);
            continue;
        }
        if (options.verbose) log(who(c) + " closed");
        ::close(c.fd);
        conns.erase(it);
    }
    graveyard.swap(later);
}

}  // namespace kelvorn::relay_server
