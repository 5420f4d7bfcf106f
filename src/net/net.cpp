/*
 * Wraps Linux TCP and UDP sockets in calls bounded by a deadline. Sockets are opened non-blocking:
 * the receiving calls, accept and send_all try the system call first, and when it would block they
 * let wait_for poll until the socket is ready, then try again. Failures become an Error whose
 * marker tells a closed connection, a time-out and other failures apart. Accept and
 * UdpSocket::receive report a passed deadline as an empty result instead, while the datagram
 * senders do not wait at all.
 */
#include "net/net.hpp"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "base/error.hpp"
#include "i18n/i18n.hpp"

namespace kelvorn::net {

namespace {

std::string os_text(int err) {
    char buf[256];
    // This is the GNU strerror_r, which returns the text and may leave buf untouched, so the
    // returned pointer is used. The string is built before buf goes out of scope.
    return ::strerror_r(err, buf, sizeof buf);
}

// EPIPE reaches this code as an error because the sends pass MSG_NOSIGNAL; without that flag the
// process would get SIGPIPE.
bool closed_errno(int err) noexcept {
    return err == ECONNRESET || err == ECONNABORTED || err == EPIPE;
}

// The message is the system's text, so callers should test the marker. A kernel ETIMEDOUT gets the
// same marker as a passed deadline; a refused connection, ECONNREFUSED, counts as failed.
[[noreturn]] void throw_errno(int err) {
    if (closed_errno(err)) throw Error(os_text(err), std::string(CLOSED_MARKER));
    if (err == ETIMEDOUT) throw Error(os_text(err), std::string(TIMED_OUT_MARKER));
    throw Error(os_text(err), std::string(FAILED_MARKER));
}

// Waits until `fd` shows one of `events` or an error; throws the time-out when
// the deadline passes first.
void wait_for(int fd, short events, const Deadline& deadline) {
    for (;;) {
        const std::int64_t left = deadline.remaining();
        if (left <= 0) throw_timed_out();
        pollfd p{fd, events, 0};
        // Each poll lasts at most SLICE_MS, so the deadline is read again after every slice. A
        // result of 0 means only that the slice ended, and a signal likewise just starts another
        // round.
        const int r = ::poll(&p, 1, static_cast<int>(std::min(left, SLICE_MS)));
        // Also reached when poll reports an error or hang-up. The caller's next system call, or
        // SO_ERROR in connect, then yields the actual cause.
        if (r > 0) return;
        if (r < 0 && errno != EINTR) throw_errno(errno);
    }
}

Socket stream_socket(int family) {
    // Setting both flags in the socket call leaves no moment in which another thread could fork
    // and exec with the descriptor still inheritable.
    const int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) throw_errno(errno);
    return Socket(fd);
}

void set_option(const Socket& s, int level, int name, int value) {
    if (::setsockopt(s.get(), level, name, &value, sizeof value) != 0) throw_errno(errno);
}

std::string_view unbracketed(std::string_view host) {
    // "[::1]" becomes "::1", the form getaddrinfo reads; a lone "[" is too short and stays as it
    // is.
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') return host.substr(1, host.size() - 2);
    return host;
}

std::vector<Address> ask_resolver(const std::string& host, std::uint16_t port, int flags) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    // Without a socket type getaddrinfo would list the same address once for each type.
    // AI_NUMERICSERV fits because the service is always a decimal port.
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = flags | AI_NUMERICSERV;
    addrinfo* found = nullptr;
    const std::string service = std::to_string(port);
    const int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &found);
    if (rc != 0) {
        // EAI_SYSTEM says only that the cause is in errno; other codes have their own text.
        const std::string text = rc == EAI_SYSTEM ? os_text(errno) : ::gai_strerror(rc);
        throw Error(text, std::string(FAILED_MARKER));
    }
    // The addresses are copied out, because the resolver's list is freed before returning. An
    // entry larger than the storage is skipped to keep the copy within bounds.
    std::vector<Address> out;
    for (const addrinfo* a = found; a; a = a->ai_next) {
        if (a->ai_addrlen > sizeof(sockaddr_storage)) continue;
        Address address;
        std::memcpy(&address.storage, a->ai_addr, a->ai_addrlen);
        address.length = a->ai_addrlen;
        out.push_back(address);
    }
    ::freeaddrinfo(found);
    return out;
}

}  // namespace

// The text depends on the language, the marker does not, so code that reacts to time-outs must
// look at the marker.
void throw_timed_out() { throw Error(i18n::text("upłynął czas oczekiwania", "timed out"), std::string(TIMED_OUT_MARKER)); }

void Socket::reset() noexcept {
    if (fd_ >= 0) ::close(fd_);
    // Marks the socket as empty, so a second reset cannot close a descriptor number that has since
    // been given to something else.
    fd_ = -1;
}

std::string Address::text() const {
    // Remains "?" for a family other than the two below, which gives "[?]:0". IPv6 is bracketed,
    // as in "[::1]:80", to keep the port apart from the address's own colons.
    char host[INET6_ADDRSTRLEN] = "?";
    std::uint16_t port = 0;
    if (family() == AF_INET) {
        const auto* in = reinterpret_cast<const sockaddr_in*>(&storage);
        ::inet_ntop(AF_INET, &in->sin_addr, host, sizeof host);
        port = ntohs(in->sin_port);
        return std::string(host) + ":" + std::to_string(port);
    }
    if (family() == AF_INET6) {
        const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&storage);
        ::inet_ntop(AF_INET6, &in6->sin6_addr, host, sizeof host);
        port = ntohs(in6->sin6_port);
    }
    return "[" + std::string(host) + "]:" + std::to_string(port);
}

std::vector<Address> resolve(std::string_view host, std::uint16_t port) {
    const std::string name(unbracketed(host));
    try {
        // The numeric attempt needs no name lookup. Its error is dropped, and the second call
        // decides what the caller sees.
        return ask_resolver(name, port, AI_NUMERICHOST);
    } catch (const Error&) {
        // Not a numeric address: a name for the resolver.
    }
    return ask_resolver(name, port, 0);
}

Address loopback(std::uint16_t port) noexcept {
    Address a;
    auto* in = reinterpret_cast<sockaddr_in*>(&a.storage);
    in->sin_family = AF_INET;
    in->sin_port = htons(port);
    in->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The length must be that of the IPv4 form, not of the whole storage, since it is passed on to
    // bind and connect.
    a.length = sizeof(sockaddr_in);
    return a;
}

Socket connect(const Address& address, const Deadline& deadline) {
    if (deadline.remaining() <= 0) throw_timed_out();
    Socket s = stream_socket(address.family());
    int rc;
    do rc = ::connect(s.get(), reinterpret_cast<const sockaddr*>(&address.storage), address.length);
    while (rc != 0 && errno == EINTR);
    if (rc == 0) return s;
    if (errno != EINPROGRESS) throw_errno(errno);
    // The connection is still being made. The socket turns writable on success and on failure
    // alike, so SO_ERROR must be read afterwards: for a refused port it holds ECONNREFUSED.
    wait_for(s.get(), POLLOUT, deadline);
    int err = 0;
    socklen_t len = sizeof err;
    if (::getsockopt(s.get(), SOL_SOCKET, SO_ERROR, &err, &len) != 0) throw_errno(errno);
    if (err != 0) throw_errno(err);
    return s;
}

void send_all(const Socket& socket, std::string_view bytes, const Deadline& deadline) {
    std::size_t sent = 0;
    while (sent < bytes.size()) {
        // Checked on every round, even after progress, so a peer that drains slowly cannot stretch
        // the call past its deadline. When this throws, part of the bytes may already have been
        // sent.
        if (deadline.remaining() <= 0) throw_timed_out();
        const ssize_t n = ::send(socket.get(), bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n >= 0) {
            // The kernel may take fewer bytes than offered: if it takes 6 of 10, the next round
            // sends 4 from offset 6.
            sent += static_cast<std::size_t>(n);
            continue;
        }
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) throw_errno(errno);
        wait_for(socket.get(), POLLOUT, deadline);
    }
}

std::size_t receive(const Socket& socket, char* buffer, std::size_t capacity, const Deadline& deadline) {
    for (;;) {
        if (deadline.remaining() <= 0) throw_timed_out();
        const ssize_t n = ::recv(socket.get(), buffer, capacity, 0);
        // On a stream, 0 means that the peer has finished sending. Give a capacity above zero, or
        // 0 would also mean that there was no room.
        if (n >= 0) return static_cast<std::size_t>(n);
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) throw_errno(errno);
        wait_for(socket.get(), POLLIN, deadline);
    }
}

void receive_exact(const Socket& socket, char* buffer, std::size_t size, const Deadline& deadline) {
    std::size_t got = 0;
    while (got < size) {
        // The loop runs only while bytes are missing, so the capacity is at least 1 and a result
        // of 0 can only be the end of the stream.
        const std::size_t n = receive(socket, buffer + got, size - got, deadline);
        if (n == 0) throw Error(i18n::text("dane urwały się przed końcem", "unexpected end of data"), std::string(CLOSED_MARKER));
        got += n;
    }
}

// Turns off Nagle's algorithm, so a small write need not wait for earlier data to be acknowledged.
void set_no_delay(const Socket& socket) { set_option(socket, IPPROTO_TCP, TCP_NODELAY, 1); }

// Linux does not keep this setting permanently, so it has to be requested again when needed. It
// affects only the timing of acknowledgements, and a failure is ignored.
void quick_ack(const Socket& socket) noexcept {
    const int on = 1;
    (void)::setsockopt(socket.get(), IPPROTO_TCP, TCP_QUICKACK, &on, sizeof on);
}

Listener listen_loopback(std::uint16_t port, int backlog) {
    Socket s = stream_socket(AF_INET);
    // Must precede bind. It lets a restarted program take its port again while old connections
    // linger in TIME_WAIT.
    set_option(s, SOL_SOCKET, SO_REUSEADDR, 1);
    const Address a = loopback(port);
    if (::bind(s.get(), reinterpret_cast<const sockaddr*>(&a.storage), a.length) != 0) throw_errno(errno);
    if (::listen(s.get(), backlog) != 0) throw_errno(errno);
    sockaddr_in bound{};
    socklen_t len = sizeof bound;
    // With port 0 the kernel picks the port, so the number is read back instead of repeating the
    // argument.
    if (::getsockname(s.get(), reinterpret_cast<sockaddr*>(&bound), &len) != 0) throw_errno(errno);
    return Listener{std::move(s), ntohs(bound.sin_port)};
}

std::optional<Socket> accept(const Listener& listener, const Deadline& deadline) {
    for (;;) {
        if (deadline.remaining() <= 0) return std::nullopt;
        // On Linux an accepted socket does not inherit the listener's non-blocking mode, so the
        // flags are given again.
        const int fd = ::accept4(listener.socket.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd >= 0) return Socket(fd);
        // A connection that went away before it was taken is not the listener's fault.
        if (errno == EINTR || errno == ECONNABORTED) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) throw_errno(errno);
        try {
            wait_for(listener.socket.get(), POLLIN, deadline);
        } catch (const Error& e) {
            // Only the time-out becomes an empty result; other errors go on to the caller.
            if (e.has_marker(TIMED_OUT_MARKER)) return std::nullopt;
            throw;
        }
    }
}

UdpSocket UdpSocket::bind(const Address& address) {
    const int fd = ::socket(address.family(), SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) throw_errno(errno);
    UdpSocket u;
    // Ownership passes to the Socket before the calls that can throw, so a failure there still
    // closes the descriptor.
    u.socket_ = Socket(fd);
    set_option(u.socket_, SOL_SOCKET, SO_REUSEADDR, 1);
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&address.storage), address.length) != 0) throw_errno(errno);
    return u;
}

std::size_t UdpSocket::send_to(std::string_view bytes, const Address& target) const {
    for (;;) {
        const ssize_t n = ::sendto(socket_.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL,
                                   reinterpret_cast<const sockaddr*>(&target.storage), target.length);
        if (n >= 0) return static_cast<std::size_t>(n);
        // A full send buffer is thrown as an error too, since this call has no deadline to wait
        // by.
        if (errno != EINTR) throw_errno(errno);
    }
}

std::optional<UdpSocket::Datagram> UdpSocket::receive(char* buffer, std::size_t capacity,
                                                      const Deadline& deadline) const {
    for (;;) {
        if (deadline.remaining() <= 0) return std::nullopt;
        Datagram d;
        // recvfrom reads this length as the room available and overwrites it with the sender's
        // address size, so it is set afresh on each round.
        d.from.length = sizeof d.from.storage;
        const ssize_t n = ::recvfrom(socket_.get(), buffer, capacity, 0, reinterpret_cast<sockaddr*>(&d.from.storage),
                                     &d.from.length);
        if (n >= 0) {
            // A size of 0 is a valid empty datagram, not an end of data. A datagram longer than
            // the capacity is cut, and its remainder is lost.
            d.size = static_cast<std::size_t>(n);
            return d;
        }
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) throw_errno(errno);
        try {
            wait_for(socket_.get(), POLLIN, deadline);
        } catch (const Error& e) {
            if (e.has_marker(TIMED_OUT_MARKER)) return std::nullopt;
            throw;
        }
    }
}

Address UdpSocket::local() const {
    Address a;
    // On input this is the room available; getsockname replaces it with the real address length.
    a.length = sizeof a.storage;
    if (::getsockname(socket_.get(), reinterpret_cast<sockaddr*>(&a.storage), &a.length) != 0) throw_errno(errno);
    return a;
}

bool probe_loopback(std::uint16_t port, const Deadline& deadline) {
    try {
        (void)connect(loopback(port), deadline);
        // The temporary socket is closed at once, so the listening program sees a connection that
        // ends without data. A refusal and a time-out both give false.
        return true;
    } catch (const Error&) {
        return false;
    }
}

// The temporary listener closes after its port is read. The number is not reserved afterwards, so
// a later bind can still find it taken.
std::uint16_t free_loopback_port() { return listen_loopback(0, 1).port; }

// ---- UDP ----------------------------------------------------------------------------

namespace {

sockaddr_in ipv4_address(std::string_view ipv4, std::uint16_t port) {
    const auto octets = parse_ipv4(ipv4);
    if (!octets) throw Error(i18n::text("to nie jest adres IPv4: ", "not an IPv4 address: ") + std::string(ipv4), std::string(FAILED_MARKER));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    // The octets are already in network order, first one first, so they are copied as bytes; only
    // the port needs converting.
    std::memcpy(&a.sin_addr, octets->data(), 4);
    return a;
}

}  // namespace

std::optional<std::array<std::uint8_t, 4>> parse_ipv4(std::string_view text) noexcept {
    std::array<std::uint8_t, 4> out{};
    std::size_t at = 0;
    for (std::size_t i = 0; i < 4; ++i) {
        if (i > 0) {
            if (at >= text.size() || text[at] != '.') return std::nullopt;
            ++at;
        }
        unsigned value = 0;
        std::size_t digits = 0;
        // Up to four digits are read so that "1234" is seen as too long, and value stays at or
        // below 9999. Leading zeros are decimal: "010" gives 10.
        while (at < text.size() && text[at] >= '0' && text[at] <= '9' && digits < 4) {
            value = value * 10 + static_cast<unsigned>(text[at] - '0');
            ++at;
            ++digits;
        }
        if (digits == 0 || digits > 3 || value > 255) return std::nullopt;
        out[i] = static_cast<std::uint8_t>(value);
    }
    // Text after the fourth number, even a blank, makes the address invalid.
    if (at != text.size()) return std::nullopt;
    return out;
}

Socket udp_socket(Reuse reuse) {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) throw_errno(errno);
    Socket s(fd);
    // These options count only if set before bind, which is why binding is a separate call. Linux
    // shares the port only when each socket involved has asked for it.
    if (reuse == Reuse::address_and_port) {
        set_option(s, SOL_SOCKET, SO_REUSEADDR, 1);
        set_option(s, SOL_SOCKET, SO_REUSEPORT, 1);
    }
    return s;
}

void bind_udp(const Socket& socket, std::string_view ipv4, std::uint16_t port) {
    const sockaddr_in a = ipv4_address(ipv4, port);
    if (::bind(socket.get(), reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) throw_errno(errno);
}

std::uint16_t bound_port(const Socket& socket) {
    sockaddr_in a{};
    socklen_t length = sizeof a;
    // After a bind to port 0 this gives the port the kernel chose.
    if (::getsockname(socket.get(), reinterpret_cast<sockaddr*>(&a), &length) != 0) throw_errno(errno);
    return ntohs(a.sin_port);
}

void join_group(const Socket& socket, std::string_view group, std::string_view on) {
    const sockaddr_in g = ipv4_address(group, 0);
    ip_mreq request{};
    request.imr_multiaddr = g.sin_addr;
    request.imr_interface = ipv4_address(on, 0).sin_addr;
    if (::setsockopt(socket.get(), IPPROTO_IP, IP_ADD_MEMBERSHIP, &request, sizeof request) != 0)
        throw_errno(errno);
    // By default Linux also delivers datagrams for groups that other sockets on the machine have
    // joined. With 0 this socket gets only those of its own groups.
    set_option(socket, IPPROTO_IP, IP_MULTICAST_ALL, 0);
}

std::size_t receive_datagram(const Socket& socket, char* buffer, std::size_t capacity, const Deadline& deadline) {
    for (;;) {
        // Tried before any look at the deadline, so a datagram already queued is returned even
        // when the time is up. With an empty queue a passed deadline throws, unlike in
        // UdpSocket::receive.
        const ssize_t n = ::recv(socket.get(), buffer, capacity, 0);
        if (n >= 0) return static_cast<std::size_t>(n);
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) throw_errno(errno);
        wait_for(socket.get(), POLLIN, deadline);
    }
}

void send_datagram(const Socket& socket, std::string_view bytes, std::string_view ipv4, std::uint16_t port) {
    // The address text is parsed on each call, and a malformed one throws before anything is sent.
    const sockaddr_in a = ipv4_address(ipv4, port);
    for (;;) {
        const ssize_t n = ::sendto(socket.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL,
                                   reinterpret_cast<const sockaddr*>(&a), sizeof a);
        if (n >= 0) return;
        if (errno == EINTR) continue;
        throw_errno(errno);
    }
}

}  // namespace kelvorn::net
