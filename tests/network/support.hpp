#pragma once
// What the peer-wire suites share: a PeerStream over one end of a local socket
// pair that counts what it writes and records every extend, transport keys,
// and a handshake run on two threads.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/error.hpp"
#include "base/hex.hpp"
#include "base/secret.hpp"
#include "base/time.hpp"
#include "crypto/crypto.hpp"
#include "network/channel.hpp"
#include "network/stream.hpp"
#include "../store/support.hpp"

namespace kelvorn::network::test {

class SocketStream final : public PeerStream {
public:
    SocketStream(int fd, std::shared_ptr<base::Clock> clock)
        : fd_(fd), deadline_(SessionDeadline::after(std::move(clock), 30'000)) {}
    ~SocketStream() override { close(); }

    std::size_t read(std::span<std::uint8_t> buffer) override {
        for (;;) {
            const ssize_t n = ::recv(fd_, buffer.data(), buffer.size(), 0);
            if (n >= 0) return static_cast<std::size_t>(n);
            if (errno != EINTR) throw Error("receive failed");
        }
    }
    std::size_t write(std::span<const std::uint8_t> bytes) override {
        for (;;) {
            const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
            if (n >= 0) {
                written_ += static_cast<std::size_t>(n);
                return static_cast<std::size_t>(n);
            }
            if (errno != EINTR) throw Error("send failed");
        }
    }
    void flush() override {}
    void extend(std::int64_t at) override {
        extends_.push_back(at);
        deadline_->extend(at);
    }
    std::shared_ptr<SessionDeadline> deadline() const override { return deadline_; }

    // Closes the connection now (the peer then reads the end of the stream).
    void close() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

    std::size_t written() const { return written_; }
    const std::vector<std::int64_t>& extends() const { return extends_; }

private:
    int fd_;
    std::shared_ptr<SessionDeadline> deadline_;
    std::size_t written_ = 0;
    std::vector<std::int64_t> extends_;
};

// Two connected streams and a view of each, which stays valid while the
// channel that owns the stream lives.
struct StreamPair {
    std::unique_ptr<SocketStream> a, b;
    SocketStream* a_view = nullptr;
    SocketStream* b_view = nullptr;
};

inline StreamPair stream_pair(const std::shared_ptr<base::Clock>& clock) {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) throw Error("socketpair failed");
    StreamPair p{std::make_unique<SocketStream>(fds[0], clock), std::make_unique<SocketStream>(fds[1], clock)};
    p.a_view = p.a.get();
    p.b_view = p.b.get();
    return p;
}

// A device's transport secret (64 hex) and its public key.
struct TransportKey {
    base::SecretBuffer secret = crypto::random_key();
    std::string public_key = crypto::x25519_public_of(secret.view());
};

// Both sides of a finished handshake, with views of their streams.
struct ChannelPair {
    std::optional<Channel> initiator, responder;
    SocketStream* initiator_stream = nullptr;
    SocketStream* responder_stream = nullptr;
};

inline ChannelPair connected(const std::shared_ptr<base::Clock>& clock, const TransportKey& client,
                             const TransportKey& server, std::span<const std::uint8_t> payload = {}) {
    StreamPair p = stream_pair(clock);
    ChannelPair out;
    out.initiator_stream = p.a_view;
    out.responder_stream = p.b_view;
    auto responder = std::async(std::launch::async, [&, s = std::move(p.b)]() mutable {
        return Channel::respond(std::move(s), server.secret.view(), clock);
    });
    out.initiator.emplace(
        Channel::handshake_with(std::move(p.a), client.secret.view(), server.public_key, payload, clock));
    out.responder.emplace(responder.get());
    return out;
}

using store::testing_support::message_of;

}  // namespace kelvorn::network::test
