// A relay connection's steps from resolving to registered, the report of the
// node's readiness, and the connection's loss.
#include "relay_node/loop.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sodium.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include "i18n/i18n.hpp"

namespace kelvorn::relay_route::detail {

// The connection is stored in conns_ before resolving starts, because a literal address can fail
// at once. fail_conn marks it dead but leaves it in the map, so the returned reference is valid
// even though the connection may already be dead.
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
    // inet_pton takes IPv6 addresses without brackets: "[::1]" has 5 characters, and the 3 from
    // position 1 give "::1".
    if (host.starts_with('[')) host = host.substr(1, host.size() - 2);
    in_addr v4;
    in6_addr v6;
    // Searched by the host as the URL has it, brackets included. A match replaces the address and
    // port, while TLS still uses the URL's host.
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
    // The detached thread may outlast the loop and the connection, so it takes the serial instead
    // of a reference to `c`. The weak pointer lets it skip the wake-up once Shared is gone.
    std::weak_ptr<Shared> weak = shared_;
    std::thread([resolutions = resolutions_, weak, serial = c.serial, host, port = c.url.port] {
        Resolved r{serial, {}, {}};
        try {
            r.addresses = net::resolve(host, port);
        } catch (const Error& e) {
            // An exception leaving the thread function would end the process, so a failed lookup
            // travels back as text.
            r.error = e.message();
        }
        {
            std::lock_guard lock(resolutions->mutex);
            resolutions->done.push_back(std::move(r));
        }
        // The result is queued first, so that the woken loop finds it.
        if (auto shared = weak.lock()) shared->wake();
    }).detach();
}

void Loop::try_connect(Conn& c) {
    while (c.next_address < c.addresses.size()) {
        // The position is kept in the connection and advanced before the attempt, so another call
        // goes on with the next address instead of repeating this one.
        const net::Address& a = c.addresses[c.next_address++];
        const int fd = ::socket(a.family(), SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (fd < 0) continue;
        const int one = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        // A non-blocking connect normally reports EINPROGRESS, which counts as started; its
        // outcome shows later as readiness on the socket, hence EPOLLOUT below.
        if (::connect(fd, reinterpret_cast<const sockaddr*>(&a.storage), a.length) != 0 && errno != EINPROGRESS) {
            // Read before close, which may change errno.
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
    // Reached with no addresses at all, or after the last one failed; the most recent connect
    // error is then the one reported.
    fail_conn(c, c.failure.empty() ? "address did not resolve" : c.failure, false);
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

// Repeated as the socket becomes ready, until the handshake ends. Write readiness is watched only
// when TLS asks for it: epoll is level-triggered here, and a socket that is usually writable would
// keep waking the loop.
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
    // 16 bytes give 24 characters and a NUL, which the macro includes; the assignment to c.key
    // stops at that NUL.
    char key[sodium_base64_ENCODED_LEN(16, sodium_base64_VARIANT_ORIGINAL)];
    sodium_bin2base64(key, sizeof key, raw.data(), raw.size(), sodium_base64_VARIANT_ORIGINAL);
    c.key = key;
    c.out += wire::upgrade_request(c.url, c.key);
    c.state = Conn::State::upgrading;
    c.last_heard = now_ms();
    flush(c);
}

void Loop::on_ready(Conn& c) {
    c.last_ping = now_ms();
    if (c.home) {
        backoff_ = 250;
        home_ = &c;
        // The home relay can become ready again after a loss, but readiness_ takes a single value,
        // so later rounds just restore home_ and the backoff.
        if (!ready_reported_) {
            EndpointAddress own;
            own.id = id_;
            own.relays.insert(c.url.href);
            report(encode_address(own));
        }
    }
    // Taken out first, so the loop runs over its own list whatever open_link does to c.pending.
    std::vector<PendingDial> pending = std::move(c.pending);
    c.pending.clear();
    for (PendingDial& d : pending) open_link(c, std::move(d));
}

void Loop::report(std::string address) {
    ready_reported_ = true;
    bool waiting;
    {
        std::lock_guard lock(shared_->mutex);
        // Sampled before the address is published. If nobody is waiting for the bind by then, the
        // loop is told to stop afterwards.
        waiting = shared_->bind_waiting;
    }
    address_ = address;
    readiness_.set_value(detail::Readiness{std::move(address), std::nullopt});
    if (!waiting) {
        std::lock_guard lock(shared_->mutex);
        shared_->stop = true;
    }
}

// Unlike report, this stops the loop whether or not someone is waiting.
void Loop::report_error(const Error& e) {
    ready_reported_ = true;
    readiness_.set_value(detail::Readiness{{}, e});
    std::lock_guard lock(shared_->mutex);
    shared_->stop = true;
}

void Loop::fail_conn(Conn& c, std::string why, bool fatal) {
    // Makes a second failure harmless: replies are promises that can be answered once, and the
    // first reason is kept.
    if (c.state == Conn::State::dead) return;
    c.state = Conn::State::dead;
    c.failure = why;
    c.fatal = fatal;
    if (c.fd >= 0) {
        // The TLS stream goes while its descriptor is still open, and the epoll and by_fd_ entries
        // go before close, because the system may give the same number to the next socket.
        c.tls.reset();
        epoll_ctl(epoll_, EPOLL_CTL_DEL, c.fd, nullptr);
        by_fd_.erase(c.fd);
        ::close(c.fd);
        c.fd = -1;
    }
    for (PendingDial& d : c.pending)
        d.reply.set_value(detail::Dialled{nullptr, Error(i18n::text("połączenie przez serwer pośredniczący nie powiodło się: ", "relayed connect failed: ") + why)});
    c.pending.clear();
    // Pointers are collected first, so that the loop below does not walk c.links while remove_link
    // changes it.
    std::vector<Link*> links;
    for (auto& [id, l] : c.links) links.push_back(l.get());
    for (Link* l : links) {
        // An opening link still has a caller waiting for its reply, so it gets the error before it
        // is removed; an offered one is removed without a reply.
        if (l->state == Link::State::opening) {
            l->reply->set_value(detail::Dialled{nullptr, Error(i18n::text("połączenie przez serwer pośredniczący nie powiodło się: utracono połączenie z serwerem", "relayed connect failed: relay connection lost"))});
            l->reply.reset();
            remove_link(*l);
        } else if (l->state == Link::State::offered) {
            remove_link(*l);
        } else {
            {
                std::lock_guard lock(l->stream->mutex);
                // Appended after reads that are already queued, so data received before the loss
                // comes ahead of the error.
                if (!l->stream->dropped) l->stream->reads.push_back({{}, std::string("relayed read failed: relay connection lost")});
            }
            end_task(*l, false, 0, {});
        }
    }
    // Keeps home_ from pointing at a dead connection; on_ready sets it again.
    if (&c == home_) home_ = nullptr;
}

}  // namespace kelvorn::relay_route::detail
