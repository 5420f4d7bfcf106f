#pragma once
// The direct TCP carrier of a peer session: a blocking socket under a session
// deadline. Every read and write takes what is left of the deadline (at most
// 5 s), sets it as the socket's time-out for that direction and makes one
// call, so a blocked call looks at the deadline again at least every 5 s and a
// deadline moved meanwhile takes effect then.
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "base/time.hpp"
#include "base/uuid.hpp"
#include "net/net.hpp"
#include "net/wire.hpp"
#include "network/deadline.hpp"
#include "network/stream.hpp"

namespace kelvorn::network {

class TcpSession final : public PeerStream {
public:
    static constexpr std::int64_t SOCKET_TIMEOUT_MILLIS = 5'000;
    // What a dialled or accepted session lives; a pairing dial lives 120 s.
    static constexpr std::int64_t SECONDS = 30;

    // Takes a connected socket: blocking, time-outs of 5 s, no delay on, and a
    // deadline `seconds` from now on `clock`. A failed setting closes it.
    TcpSession(net::Socket socket, std::int64_t seconds, std::shared_ptr<base::Clock> clock);

    // What is left of the deadline, at most 5 s; "TCP session deadline
    // exceeded" (a time-out) once nothing is.
    std::int64_t remaining() const;

    std::size_t read(std::span<std::uint8_t> buffer) override;
    std::size_t write(std::span<const std::uint8_t> bytes) override;
    void flush() override {}
    void extend(std::int64_t deadline) override { deadline_->extend(deadline); }
    std::shared_ptr<SessionDeadline> deadline() const override { return deadline_; }

    const net::Socket& socket() const noexcept { return socket_; }

private:
    net::Socket socket_;
    std::shared_ptr<SessionDeadline> deadline_;
    // The time-outs the socket has now, so that a call whose remainder is
    // the same (the 5 s cap, most of the time) sets nothing.
    std::int64_t receive_timeout_ = SOCKET_TIMEOUT_MILLIS, send_timeout_ = SOCKET_TIMEOUT_MILLIS;
};

// A session that first gives back bytes already read from it (the accepted
// connection's first frame, length record included), then reads on. A read
// never mixes the two.
class Opened final : public PeerStream {
public:
    Opened(std::vector<std::uint8_t> replay, std::unique_ptr<TcpSession> inner)
        : replay_(std::move(replay)), inner_(std::move(inner)) {}

    std::size_t read(std::span<std::uint8_t> buffer) override;
    std::size_t write(std::span<const std::uint8_t> bytes) override { return inner_->write(bytes); }
    void flush() override { inner_->flush(); }
    void extend(std::int64_t deadline) override { inner_->extend(deadline); }
    std::shared_ptr<SessionDeadline> deadline() const override { return inner_->deadline(); }

    TcpSession& inner() noexcept { return *inner_; }

private:
    std::vector<std::uint8_t> replay_;
    std::size_t position_ = 0;
    std::unique_ptr<TcpSession> inner_;
};

// A connection the local-network listener accepted, its first frame read so
// that the session can go to the logbook its route binding names.
struct Incoming {
    std::unique_ptr<Opened> stream;
    // The session's deadline cell, for the approval that moves it.
    std::shared_ptr<SessionDeadline> deadline;
    // The collection of the route binding; none when the first frame has none.
    std::optional<base::Uuid> route;
    // The end of the 30 s session, which the deadline holds again once the
    // handshake is done; until then it is HANDSHAKE_MILLIS from the accept.
    std::int64_t session_until = 0;

    // Blocking mode, a 30 s session, and the first frame (whose failure, the
    // handshake's deadline among them, drops the connection). The handshake
    // is not started.
    static Incoming accept(net::Socket socket, std::shared_ptr<base::Clock> clock);
};

// Resolves "host:port" (an IPv6 address in brackets), keeps at most the first
// 8 addresses and connects to each in turn within 3 s; the first that answers
// is returned blocking, with 5 s time-outs and no delay. Otherwise the last
// connect error, or "address did not resolve" when there was no address.
net::Socket dial_tcp(std::string_view address, base::Clock& clock, const net::Resolver& resolver);
net::Socket dial_tcp(std::string_view address, base::Clock& clock);

// Dials with dial_tcp and gives a 30 s session; route name "direct-tcp".
class TcpTransport final : public PeerTransport {
public:
    explicit TcpTransport(std::shared_ptr<base::Clock> clock, net::Resolver resolver = net::system_resolver())
        : clock_(std::move(clock)), resolver_(std::move(resolver)) {}

    std::unique_ptr<PeerStream> dial(std::string_view address) override;
    std::string_view route() const override { return "direct-tcp"; }

private:
    std::shared_ptr<base::Clock> clock_;
    net::Resolver resolver_;
};

}  // namespace kelvorn::network
