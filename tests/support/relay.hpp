/*
 * Lets a test run a relay inside its own process and talk to it frame by frame. The server side
 * picks a loopback port, runs the server on a background thread and joins it on stop. The client
 * side upgrades its connection in the constructor, then hello() answers the relay's challenge and
 * register_as() also waits for the ready message. Frames are cut from one buffer that outlives
 * single reads, so bytes that arrive early are kept for the next call.
 */
#pragma once
// Relays for the relayed suites: the in-process server on a thread of its own
// (fault switches, exact accounting), the kelvorn-relay binary as a child,
// and a raw protocol client that speaks kelvorn-relay/1 by hand.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sodium.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/error.hpp"
#include "base/hex.hpp"
#include "base/time.hpp"
#include "net/net.hpp"
#include "relay_route/relay_route.hpp"
#include "relay_route/wire.hpp"
#include "relay_server/server.hpp"

namespace kelvorn::relay_support {

namespace wire = relay_route::wire;

// A transport secret of 64 hex digits, different for each `n`.
inline std::string transport_secret(int n) {
    std::string s;
    // Byte i is n * 31 + i cut to 8 bits: n = 1 gives the bytes 31 to 62. The sum wraps at 256, so
    // secrets are distinct for n from 0 to 255 and n = 256 repeats n = 0.
    for (int i = 0; i < 32; ++i) s += base::hex::encode(std::string(1, static_cast<char>(n * 31 + i)));
    return s;
}

inline wire::Key id_of_secret(const std::string& transport_hex) {
    return relay_route::endpoint_id(relay_route::endpoint_secret(transport_hex));
}

class InProcessRelay {
public:
    explicit InProcessRelay(relay_server::Options options = {}) {
        // Kept apart because each attempt rebuilds options.urls; otherwise the URLs of failed
        // ports would pile up in the list.
        const std::vector<std::string> extra = options.urls;
        for (int attempt = 0;; ++attempt) {
            // The port is chosen before the server exists because the server's own URL, which
            // contains it, is part of the options.
            port_ = net::free_loopback_port();
            options.listen = "127.0.0.1:" + std::to_string(port_);
            options.urls = extra;
            options.urls.push_back(url());
            try {
                server_ = std::make_unique<relay_server::Server>(options);
                break;
            } catch (const Error&) {
                // Attempts 0 to 20 swallow their error and the 22nd failure is rethrown. Every
                // Error is retried, so bad options also surface only then.
                if (attempt > 20) throw;  // the address was taken meanwhile: another port
            }
        }
        thread_ = std::thread([this] { server_->run(); });
        // Its serving threads are all up before a test counts threads.
        for (int i = 0; i < 5'000 && !server_->running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ~InProcessRelay() { stop(); }
    // May be called again, as the destructor does: after the join the thread is no longer
    // joinable. The server object itself stays, so server() remains valid until destruction.
    void stop() {
        if (thread_.joinable()) {
            server_->stop();
            thread_.join();
        }
    }
    std::uint16_t port() const { return port_; }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }
    relay_route::Reach reach() const { return relay_route::Reach::custom(relay_route::relay_url(url())); }
    relay_server::Server& server() { return *server_; }

private:
    std::unique_ptr<relay_server::Server> server_;
    std::uint16_t port_ = 0;
    std::thread thread_;
};

// A client that speaks the protocol by hand, blocking, with a 5 s limit per wait.
class RawClient {
public:
    explicit RawClient(std::uint16_t port, std::string target = "/") : port_(port) {
        socket_ = net::connect(net::loopback(port), net::Deadline::after(clock_, 3'000));
        // The same key goes into the request and into check_upgrade_response, which checks the
        // relay's answer against it.
        std::string key = "dGhlIHNhbXBsZSBub25jZQ==";
        std::string head = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                           "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: " + key +
                           "\r\nSec-WebSocket-Version: 13\r\nSec-WebSocket-Protocol: kelvorn-relay.1\r\n\r\n";
        send_raw(head);
        std::string answer;
        while (!wire::head_end(answer)) answer += receive_some();
        const std::size_t end = *wire::head_end(answer);
        wire::check_upgrade_response(wire::parse_head(answer.substr(0, end)), key);
        // One receive can bring the end of the HTTP head together with the first frames; those
        // bytes must stay for next_frame().
        in_ = answer.substr(end);
    }
    // A connection with nothing sent yet, for the HTTP cases.
    struct Bare {};
    // Skips the upgrade, so the caller writes the whole request with send_raw().
    RawClient(std::uint16_t port, Bare) : port_(port) {
        socket_ = net::connect(net::loopback(port), net::Deadline::after(clock_, 3'000));
    }

    void send_raw(std::string_view bytes) { net::send_all(socket_, bytes, net::Deadline::after(clock_, 5'000)); }
    std::string receive_some(std::int64_t millis = 5'000) {
        char buf[65536];
        const std::size_t n = net::receive(socket_, buf, sizeof buf, net::Deadline::after(clock_, millis));
        // Turning the end of the stream into an Error is what ends the read loops built on this.
        if (n == 0) throw Error("closed");
        return std::string(buf, n);
    }
    // Everything until the peer closes (or the wait ends).
    std::string receive_all(std::int64_t millis = 5'000) {
        std::string out;
        try {
            // The limit applies to each receive, not to the total; what came before the error is
            // still returned.
            for (;;) out += receive_some(millis);
        } catch (const Error&) {
        }
        return out;
    }
    void send_frame(wire::Opcode op, std::string_view payload, bool masked = true) {
        // WebSocket clients must mask their frames; `masked` = false lets a test break that rule.
        // The fixed mask keeps the bytes repeatable.
        std::array<std::uint8_t, 4> mask{0x11, 0x22, 0x33, 0x44};
        std::string frame;
        wire::append_frame(frame, op, payload, masked ? &mask : nullptr);
        send_raw(frame);
    }
    void send(const wire::Message& m) {
        std::string payload;
        wire::append_message(payload, m);
        send_frame(wire::Opcode::binary, payload);
    }
    struct Frame {
        wire::Opcode opcode;
        std::string payload;
    };
    Frame next_frame(std::int64_t millis = 5'000) {
        for (;;) {
            // The buffer may hold part of a frame or several. Parsing comes before receiving, so a
            // complete buffered frame is returned without waiting.
            auto r = wire::read_frame({reinterpret_cast<const std::uint8_t*>(in_.data()), in_.size()}, false);
            if (r.status == wire::FrameStatus::fault) throw Error("bad frame from the relay");
            if (r.status == wire::FrameStatus::ready) {
                Frame f{r.head.opcode, in_.substr(r.head.header_size, r.head.payload_size)};
                in_.erase(0, r.head.header_size + r.head.payload_size);
                return f;
            }
            in_ += receive_some(millis);
        }
    }
    // The next relay message (pongs skipped); `data` points into `last_payload`.
    wire::Message next(std::int64_t millis = 5'000) {
        for (;;) {
            Frame f = next_frame(millis);
            if (f.opcode == wire::Opcode::close) {
                // The code is big-endian: bytes 3 and 232 give 1000. The casts keep bytes above
                // 127 from turning negative; a shorter payload gives 0.
                close_code = f.payload.size() >= 2 ? (std::uint8_t(f.payload[0]) << 8 | std::uint8_t(f.payload[1])) : 0;
                throw Error("closed by the relay");
            }
            if (f.opcode != wire::Opcode::binary) continue;
            // Stored in the member because the message refers to it; the next call replaces it, so
            // use `data` before reading on.
            last_payload = std::move(f.payload);
            return wire::read_message({reinterpret_cast<const std::uint8_t*>(last_payload.data()), last_payload.size()});
        }
    }
    wire::Message expect(wire::Type type, std::int64_t millis = 5'000) {
        // A message of another type is consumed before the throw.
        wire::Message m = next(millis);
        if (m.type != type)
            throw Error("expected message " + std::to_string(int(type)) + ", got " + std::to_string(int(m.type)) + " " + m.text);
        return m;
    }
    // Reads CHALLENGE and answers with HELLO signed by the key of `transport_hex`
    // over `url` (the relay's own by default).
    wire::Key hello(const std::string& transport_hex, std::optional<std::string> url = std::nullopt,
                    std::optional<wire::Key> nonce_override = std::nullopt) {
        wire::Message challenge = expect(wire::Type::challenge);
        // Keeps the relay's real nonce even when an override is signed instead, so a test can sign
        // a stale nonce or a foreign URL.
        nonce = challenge.key;
        const base::SecretBuffer seed = relay_route::endpoint_secret(transport_hex);
        wire::Key pk;
        std::array<std::uint8_t, 64> sk;
        // The Ed25519 pair follows from the seed alone, so one secret gives the same key on every
        // connection.
        crypto_sign_seed_keypair(pk.data(), sk.data(), seed.data());
        const std::string transcript =
            wire::hello_transcript(nonce_override.value_or(nonce), url.value_or("http://127.0.0.1:" + std::to_string(port_) + "/"));
        wire::Message hello;
        hello.type = wire::Type::hello;
        hello.key = pk;
        crypto_sign_detached(hello.signature.data(), nullptr, reinterpret_cast<const unsigned char*>(transcript.data()),
                             transcript.size(), sk.data());
        // The relay's reply is left unread, so a test can examine a refusal itself.
        send(hello);
        return pk;
    }
    void register_as(const std::string& transport_hex) {
        hello(transport_hex);
        expect(wire::Type::ready);
    }
    // Whether a frame's bytes are here or arrive within `millis`.
    bool pending(int millis = 0) {
        // Bytes already received are invisible to poll, so the buffer is checked first. Poll also
        // reports a closed connection, so true does not promise a frame.
        if (!in_.empty()) return true;
        pollfd p{socket_.get(), POLLIN, 0};
        return ::poll(&p, 1, millis) > 0;
    }
    // Closes nothing: it sets the kernel's receive buffer size, and a small one makes the relay's
    // sends back up sooner when the test stops reading.
    void shut_read_buffer(int bytes) { setsockopt(socket_.get(), SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes); }

    wire::Key nonce{};
    std::string last_payload;
    // Stays 0 until next() meets a close frame that carries a code.
    std::uint16_t close_code = 0;
    net::Socket socket_;

private:
    base::SystemClock clock_;
    std::uint16_t port_;
    std::string in_;
};

// Fields not passed here keep the defaults of wire::Message.
inline wire::Message link_message(wire::Type type, std::uint32_t link, std::uint32_t number = 0, std::string text = {}) {
    wire::Message m;
    m.type = type;
    m.link = link;
    m.number = number;
    m.text = std::move(text);
    return m;
}

}  // namespace kelvorn::relay_support
