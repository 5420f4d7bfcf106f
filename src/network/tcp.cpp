/*
 * Opens TCP sessions in both directions and bounds their blocking calls by a deadline that others
 * can move. An outgoing address is split, resolved and tried address by address before the
 * connected socket becomes a TcpSession. An accepted socket becomes one at once; its first frame
 * is read to learn the route, then replayed through Opened so that the handshake still sees the
 * stream from its first byte. The deadline cell is shared by the session and the Incoming, so a
 * change made through either holds for the next read or write.
 */
#include "network/tcp.hpp"

#include <algorithm>
#include <charconv>
#include <cstring>

#include "base/error.hpp"
#include "i18n/i18n.hpp"

namespace kelvorn::network {

namespace {

constexpr std::size_t MAX_ADDRESSES = 8;
// Counted for each address anew: a dial may spend 8 × 3 = 24 s connecting, besides the resolver's
// time.
constexpr std::int64_t CONNECT_MILLIS = 3'000;

// The time-outs set here must equal the starting values of receive_timeout_ and send_timeout_,
// because read and write skip the setting when the remainder matches those.
void configure(const net::Socket& socket) {
    net::set_blocking(socket);
    net::set_receive_timeout(socket, TcpSession::SOCKET_TIMEOUT_MILLIS);
    net::set_send_timeout(socket, TcpSession::SOCKET_TIMEOUT_MILLIS);
    net::set_no_delay(socket);
}

// "host:port" or "[v6]:port", split by hand: the brackets go before the host
// reaches the resolver.
std::pair<std::string_view, std::uint16_t> split_address(std::string_view address) {
    std::string_view host, port;
    if (address.starts_with('[')) {
        const std::size_t close = address.find("]:");
        if (close == std::string_view::npos) throw Error(i18n::text("nieprawidłowy adres z portem", "invalid socket address"));
        // For "[::1]:8080" close is 4, so the host is the 3 characters from 1, "::1", and the port
        // starts at 6.
        host = address.substr(1, close - 1);
        port = address.substr(close + 2);
    } else {
        const std::size_t colon = address.rfind(':');
        if (colon == std::string_view::npos) throw Error(i18n::text("nieprawidłowy adres z portem", "invalid socket address"));
        host = address.substr(0, colon);
        port = address.substr(colon + 1);
        // An IPv6 address needs its brackets to be told from its port.
        if (host.find(':') != std::string_view::npos) throw Error(i18n::text("nieprawidłowy adres z portem", "invalid socket address"));
    }
    std::uint16_t value = 0;
    // from_chars accepts no sign or leading space. "65536" fails through ec, "80x" through end,
    // which stops at the x; port 0 passes.
    const auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
    if (host.empty() || port.empty() || ec != std::errc() || end != port.data() + port.size())
        throw Error(i18n::text("nieprawidłowy adres z portem", "invalid socket address"));
    return {host, value};
}

}  // namespace

TcpSession::TcpSession(net::Socket socket, std::int64_t seconds, std::shared_ptr<base::Clock> clock)
    : socket_(std::move(socket)) {
    configure(socket_);
    deadline_ = SessionDeadline::after(std::move(clock), seconds * 1000);
}

std::int64_t TcpSession::remaining() const {
    // Read afresh at each call, as the cell may have been moved: 12 s left gives 5000, 1.2 s gives
    // 1200. A 0 must not get through, since sockets commonly take a zero time-out as no limit.
    const std::int64_t left = deadline_->remaining(SOCKET_TIMEOUT_MILLIS);
    if (left <= 0) throw Error(i18n::text("sesja TCP trwała za długo", "TCP session deadline exceeded"), std::string(net::TIMED_OUT_MARKER));
    return left;
}

std::size_t TcpSession::read(std::span<std::uint8_t> buffer) {
    for (;;) {
        const std::int64_t left = remaining();
        if (left != receive_timeout_) {
            net::set_receive_timeout(socket_, left);
            receive_timeout_ = left;
        }
        // Tests whether there is a result, not its value: a count of 0 is returned as the end of
        // the stream, while no result goes round to remaining(). With 7 s left, a silent peer
        // costs a wait of 5 s, then about 2 s, then the deadline error.
        if (auto n = net::receive_once(socket_, buffer.data(), buffer.size())) return *n;
    }
}

std::size_t TcpSession::write(std::span<const std::uint8_t> bytes) {
    for (;;) {
        const std::int64_t left = remaining();
        if (left != send_timeout_) {
            net::set_send_timeout(socket_, left);
            send_timeout_ = left;
        }
        // May be fewer bytes than asked; write_all sends the rest.
        if (auto n = net::send_once(socket_, bytes.data(), bytes.size())) return *n;
    }
}

std::size_t Opened::read(std::span<std::uint8_t> buffer) {
    if (position_ < replay_.size()) {
        // Stops at the end of the replay even when the buffer has room, so a caller gets a short
        // read instead of blocking on the socket for more. These bytes are given without a look at
        // the deadline.
        const std::size_t n = std::min(buffer.size(), replay_.size() - position_);
        std::memcpy(buffer.data(), replay_.data() + position_, n);
        position_ += n;
        return n;
    }
    return inner_->read(buffer);
}

Incoming Incoming::accept(net::Socket socket, std::shared_ptr<base::Clock> clock) {
    auto session = std::make_unique<TcpSession>(std::move(socket), TcpSession::SECONDS, std::move(clock));
    std::shared_ptr<SessionDeadline> deadline = session->deadline();
    // Taken before the cell is shortened, as this is the value that respond puts back after the
    // handshake.
    const std::int64_t session_until = deadline->at();
    // The session reads under this same cell, so the limit already covers the first frame. It
    // still stands on return, and respond only takes a minimum with it, so frame and handshake
    // share one window.
    deadline->set(std::min(session_until, deadline->now() + HANDSHAKE_MILLIS));
    std::vector<std::uint8_t> body = read_frame(*session);
    const std::optional<base::Uuid> route = route_of_first_frame(body);
    // The frame exactly as it came: its length record, then its body.
    std::vector<std::uint8_t> replay(4 + body.size());
    const auto head = length_record(static_cast<std::uint32_t>(body.size()));
    std::copy(head.begin(), head.end(), replay.begin());
    std::copy(body.begin(), body.end(), replay.begin() + 4);
    return Incoming{std::make_unique<Opened>(std::move(replay), std::move(session)), std::move(deadline), route,
                    session_until};
}

net::Socket dial_tcp(std::string_view address, base::Clock& clock, const net::Resolver& resolver) {
    const auto [host, port] = split_address(address);
    std::vector<net::Address> addresses = resolver(host, port);
    if (addresses.size() > MAX_ADDRESSES) addresses.resize(MAX_ADDRESSES);
    std::optional<Error> last;
    for (const net::Address& a : addresses) {
        net::Socket socket;
        try {
            socket = net::connect(a, net::Deadline::after(clock, CONNECT_MILLIS));
        } catch (const Error& e) {
            last = e;
            continue;
        }
        // A socket that cannot be set up ends the dial: the next address would
        // fail the same way.
        configure(socket);
        return socket;
    }
    // Empty only when the resolver gave no address, since every failed connect fills it.
    if (last) throw *last;
    throw Error(i18n::text("nie można odnaleźć adresu", "address did not resolve"));
}

net::Socket dial_tcp(std::string_view address, base::Clock& clock) {
    return dial_tcp(address, clock, net::system_resolver());
}

std::unique_ptr<PeerStream> TcpTransport::dial(std::string_view address) {
    // The connection is made before the session is built, so the 30 s do not include the time
    // spent dialling.
    return std::make_unique<TcpSession>(dial_tcp(address, *clock_, resolver_), TcpSession::SECONDS, clock_);
}

}  // namespace kelvorn::network
