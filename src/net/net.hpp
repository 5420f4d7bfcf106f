#pragma once
// POSIX TCP sockets as RAII types, every blocking call bounded by one kind of
// deadline.
//
// Deadlines. A call takes an absolute instant on the monotonic time of an
// injected base::Clock and waits with poll() for what is left of it, in whole
// milliseconds (the clock counts whole milliseconds, so nothing is rounded
// down to a wait of 0). When nothing is left, the call fails with a time-out
// at once: a deadline never means "no limit" (a socket option of 0 would). The
// waits are cut into slices of at most 100 ms, each followed by a new look at
// the clock, so a test that moves a ManualClock past a deadline sees the call
// end within one slice.
//
// Sockets are non-blocking and close on exec; the waiting is poll's alone.
//
// Failures are kelvorn::Error with one of three markers, so a caller can word
// them for its user without reading system texts:
//   TIMED_OUT_MARKER  the deadline passed ("timed out");
//   CLOSED_MARKER     the peer went away: reset, aborted, broken pipe, or the
//                     end of data where more was required;
//   FAILED_MARKER     anything else, with the system's own text (a refused
//                     connection among them).
#include <sys/socket.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/time.hpp"

namespace kelvorn::net {

inline constexpr std::string_view TIMED_OUT_MARKER = "net-timed-out";
inline constexpr std::string_view CLOSED_MARKER = "net-closed";
inline constexpr std::string_view FAILED_MARKER = "net-failed";

// The longest single wait between two looks at the clock.
inline constexpr std::int64_t SLICE_MS = 100;

// An instant on `clock`'s monotonic time. The clock must outlive the deadline.
class Deadline {
public:
    Deadline(base::Clock& clock, std::int64_t at_millis) noexcept : clock_(&clock), at_(at_millis) {}
    // Now plus `millis` (a negative span is already over).
    static Deadline after(base::Clock& clock, std::int64_t millis) noexcept {
        return Deadline(clock, clock.monotonic_millis() + millis);
    }

    std::int64_t at() const noexcept { return at_; }
    base::Clock& clock() const noexcept { return *clock_; }
    // Whole milliseconds left; 0 or less means the deadline has passed.
    std::int64_t remaining() const noexcept { return at_ - clock_->monotonic_millis(); }

private:
    base::Clock* clock_;
    std::int64_t at_;
};

// The error of a passed deadline, with TIMED_OUT_MARKER.
[[noreturn]] void throw_timed_out();

// One open socket descriptor; closed when dropped.
class Socket {
public:
    Socket() = default;
    explicit Socket(int fd) noexcept : fd_(fd) {}
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;
    Socket(Socket&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
    Socket& operator=(Socket&& o) noexcept {
        if (this != &o) {
            reset();
            fd_ = std::exchange(o.fd_, -1);
        }
        return *this;
    }
    ~Socket() { reset(); }

    void reset() noexcept;
    int get() const noexcept { return fd_; }
    bool is_open() const noexcept { return fd_ >= 0; }
    explicit operator bool() const noexcept { return is_open(); }

private:
    int fd_ = -1;
};

// A resolved socket address.
struct Address {
    sockaddr_storage storage{};
    socklen_t length = 0;

    int family() const noexcept { return storage.ss_family; }
    // Numeric host and port: "127.0.0.1:4532", "[::1]:4532".
    std::string text() const;
};

// Host and port to stream addresses, in the resolver's order. A numeric
// address (IPv4 or IPv6) is read without asking any resolver; an IPv6 literal
// may stand in brackets ("[::1]"), which are dropped first. Fails with the
// resolver's text (FAILED_MARKER); an empty result is not a failure.
std::vector<Address> resolve(std::string_view host, std::uint16_t port);

// The IPv4 loopback address 127.0.0.1 with `port`.
Address loopback(std::uint16_t port) noexcept;

// Connects within the deadline (a non-blocking connect and poll).
Socket connect(const Address& address, const Deadline& deadline);

// Writes every byte before the deadline, with MSG_NOSIGNAL: a peer that went
// away gives CLOSED_MARKER, never a SIGPIPE that ends the program.
void send_all(const Socket& socket, std::string_view bytes, const Deadline& deadline);

// Waits until bytes arrive, then reads at most `capacity` of them; 0 means
// the peer closed its side (the end of data).
std::size_t receive(const Socket& socket, char* buffer, std::size_t capacity, const Deadline& deadline);
// Reads exactly `size` bytes; an end of data before that gives CLOSED_MARKER.
void receive_exact(const Socket& socket, char* buffer, std::size_t size, const Deadline& deadline);

// Sends small writes at once instead of gathering them (TCP_NODELAY).
void set_no_delay(const Socket& socket);
// Acknowledges what arrives at once (TCP_QUICKACK). Linux clears the switch
// again by itself, so a request-and-answer client sets it after every write
// and every read: a peer that writes its answer in pieces otherwise waits for
// our delayed ACK under its Nagle rule, some 40 ms an exchange. Best effort.
void quick_ack(const Socket& socket) noexcept;

// A listening socket on 127.0.0.1 and the port it got.
struct Listener {
    Socket socket;
    std::uint16_t port = 0;
};
// Listens on 127.0.0.1:`port`; port 0 lets the system choose.
Listener listen_loopback(std::uint16_t port = 0, int backlog = 16);
// The next connection of `listener`; none when the deadline passes first.
std::optional<Socket> accept(const Listener& listener, const Deadline& deadline);

// A UDP socket, non-blocking like the others. Datagrams are sent whole or not
// at all; a receive gives one datagram.
class UdpSocket {
public:
    // Bound to `address` (port 0: the system chooses), with SO_REUSEADDR.
    static UdpSocket bind(const Address& address);

    // One datagram to `target`; the number of bytes the system took.
    std::size_t send_to(std::string_view bytes, const Address& target) const;
    struct Datagram {
        std::size_t size = 0;  // of the datagram, cut to the buffer
        Address from;
    };
    // The next datagram into `buffer`; none when the deadline passes first.
    std::optional<Datagram> receive(char* buffer, std::size_t capacity, const Deadline& deadline) const;

    // The address it is bound to (the chosen port filled in).
    Address local() const;
    const Socket& socket() const noexcept { return socket_; }

private:
    Socket socket_;
};

// Whether something accepts connections on 127.0.0.1:`port` within the deadline.
bool probe_loopback(std::uint16_t port, const Deadline& deadline);

// A port on 127.0.0.1 that nothing listened on a moment ago: bound with port
// 0 and closed at once. Another program may take it before it is used.
std::uint16_t free_loopback_port();

// ---- UDP ----------------------------------------------------------------------------

// IPv4 UDP datagrams. Options are set before the bind by the caller.
enum class Reuse { none, address_and_port };

// An IPv4 UDP socket (non-blocking, close on exec); with address_and_port it
// shares its port with other sockets that ask for the same (SO_REUSEADDR and
// SO_REUSEPORT), which only multicast wants.
Socket udp_socket(Reuse reuse = Reuse::none);
// Binds to the dotted IPv4 address and port; FAILED_MARKER with the system's text.
void bind_udp(const Socket& socket, std::string_view ipv4, std::uint16_t port);
// The port a bound socket got.
std::uint16_t bound_port(const Socket& socket);
// Joins an IPv4 multicast group on the interface of the address `on` (any:
// the one the group's route names, usually the default route's), and takes
// only the datagrams of the groups this socket joined (IP_MULTICAST_ALL off).
void join_group(const Socket& socket, std::string_view group, std::string_view on = "0.0.0.0");
// One datagram into `buffer` (a longer one is cut); TIMED_OUT_MARKER when the
// deadline passes first.
std::size_t receive_datagram(const Socket& socket, char* buffer, std::size_t capacity, const Deadline& deadline);
// Sends one datagram to the dotted IPv4 address and port.
void send_datagram(const Socket& socket, std::string_view bytes, std::string_view ipv4, std::uint16_t port);
// The dotted IPv4 address as four octets; none for any other text.
std::optional<std::array<std::uint8_t, 4>> parse_ipv4(std::string_view text) noexcept;

}  // namespace kelvorn::net
