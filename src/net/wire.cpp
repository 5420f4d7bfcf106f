/*
 * Gives a blocking socket bounded single reads and writes, and opens listeners on a given address.
 * A caller first clears non-blocking mode, then sets a time-out before each single receive or
 * send; the kernel keeps that time-out on the socket until it is set again. System failures go
 * through one function that turns errno into a marked Error, while a timed-out or interrupted call
 * comes back as an empty optional.
 */
#include "net/wire.hpp"

#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <string>

#include "base/error.hpp"

namespace kelvorn::net {

namespace {

[[noreturn]] void fail_errno(int err) {
    char buf[256];
    const std::string text = ::strerror_r(err, buf, sizeof buf);
    if (err == ECONNRESET || err == ECONNABORTED || err == EPIPE) throw Error(text, std::string(CLOSED_MARKER));
    if (err == ETIMEDOUT) throw Error(text, std::string(TIMED_OUT_MARKER));
    throw Error(text, std::string(FAILED_MARKER));
}

// Splits the span because tv_usec must stay below one million: 1500 ms becomes 1 s and 500000 us.
void set_timeout(const Socket& socket, int option, std::int64_t millis) {
    if (millis <= 0) throw_timed_out();
    timeval tv{};
    tv.tv_sec = static_cast<time_t>(millis / 1000);
    tv.tv_usec = static_cast<suseconds_t>((millis % 1000) * 1000);
    if (::setsockopt(socket.get(), SOL_SOCKET, option, &tv, sizeof tv) != 0) fail_errno(errno);
}

bool again(int err) { return err == EAGAIN || err == EWOULDBLOCK || err == EINTR; }

}  // namespace

void set_blocking(const Socket& socket) {
    const int flags = ::fcntl(socket.get(), F_GETFL);
    // Masks out one bit of the flags just read, so the descriptor's other status flags survive.
    if (flags < 0 || ::fcntl(socket.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) fail_errno(errno);
}

void set_receive_timeout(const Socket& socket, std::int64_t millis) { set_timeout(socket, SO_RCVTIMEO, millis); }

void set_send_timeout(const Socket& socket, std::int64_t millis) { set_timeout(socket, SO_SNDTIMEO, millis); }

std::optional<std::size_t> receive_once(const Socket& socket, void* buffer, std::size_t capacity) {
    const ssize_t n = ::recv(socket.get(), buffer, capacity, 0);
    // A count of 0 is a value, not none: for a non-zero capacity it means the peer ended its data.
    if (n >= 0) return static_cast<std::size_t>(n);
    if (again(errno)) return std::nullopt;
    fail_errno(errno);
}

std::optional<std::size_t> send_once(const Socket& socket, const void* bytes, std::size_t size) {
    const ssize_t n = ::send(socket.get(), bytes, size, MSG_NOSIGNAL);
    // The count may be less than `size`; the caller sends the rest itself.
    if (n >= 0) return static_cast<std::size_t>(n);
    if (again(errno)) return std::nullopt;
    fail_errno(errno);
}

Listener listen_at(const Address& address, int backlog) {
    const int fd = ::socket(address.family(), SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) fail_errno(errno);
    // Owns the descriptor from here on, so each throw below closes it.
    Socket s(fd);
    const int on = 1;
    if (::setsockopt(s.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0) fail_errno(errno);
    if (::bind(s.get(), reinterpret_cast<const sockaddr*>(&address.storage), address.length) != 0) fail_errno(errno);
    if (::listen(s.get(), backlog) != 0) fail_errno(errno);
    // Asks the system for the bound address, since with port 0 the caller's `address` does not
    // hold the port chosen.
    sockaddr_storage bound{};
    socklen_t len = sizeof bound;
    if (::getsockname(s.get(), reinterpret_cast<sockaddr*>(&bound), &len) != 0) fail_errno(errno);
    const std::uint16_t port = bound.ss_family == AF_INET6 ? ntohs(reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port)
                                                            : ntohs(reinterpret_cast<sockaddr_in*>(&bound)->sin_port);
    return Listener{std::move(s), port};
}

Resolver system_resolver() {
    return [](std::string_view host, std::uint16_t port) { return resolve(host, port); };
}

}  // namespace kelvorn::net
