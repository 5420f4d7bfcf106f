#pragma once
// Loopback peers for the session suites (sync now; pairing, relayed routes
// and the desktop's network later):
//   PeerServer         a listener on 127.0.0.1:0 that serves every connection
//                      on a thread of its own with a store of its own;
//   FaultProxy         a TCP proxy between client and server that parses the
//                      frames both ways and spoils one of them by a plan;
//   RecordingTransport a client transport whose streams note every message
//                      the channel over them passes, in clear.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fcntl.h>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "base/error.hpp"
#include "base/time.hpp"
#include "net/net.hpp"
#include "network/approve.hpp"
#include "network/session.hpp"
#include "network/stream.hpp"
#include "network/tcp.hpp"
#include "secure_store/secure_store.hpp"
#include "store/store.hpp"

namespace kelvorn::peer_support {

// The accept loops look at their stop flag on the system's clock, whatever
// clock the sessions run on.
inline net::Deadline slice(base::SystemClock& clock) { return net::Deadline::after(clock, 50); }

class PeerServer {
public:
    // `profile` is opened anew for every session, as the session thread does.
    PeerServer(std::filesystem::path profile, std::shared_ptr<secure_store::SecureStore> secure,
               std::shared_ptr<base::Clock> clock, std::shared_ptr<network::Approve> approver = nullptr)
        : profile_(std::move(profile)),
          secure_(std::move(secure)),
          clock_(std::move(clock)),
          approver_(approver ? std::move(approver) : std::make_shared<network::RefuseAll>()),
          listener_(net::listen_loopback(0, 64)) {
        loop_ = std::thread([this] { accept_loop(); });
    }
    PeerServer(const PeerServer&) = delete;
    PeerServer& operator=(const PeerServer&) = delete;
    ~PeerServer() { stop(); }

    void stop() {
        stop_ = true;
        if (loop_.joinable()) loop_.join();
        std::vector<std::thread> sessions;
        {
            std::lock_guard lock(mutex_);
            sessions.swap(sessions_);
        }
        for (std::thread& t : sessions) t.join();
    }

    std::uint16_t port() const { return listener_.port; }
    std::string address() const { return "127.0.0.1:" + std::to_string(port()); }

    // Connections accepted so far.
    std::size_t connections() const { return connections_.load(); }
    // Every finished session's result, in the order they ended: "" for
    // success, else the error's full text.
    std::vector<std::string> results() const {
        std::lock_guard lock(mutex_);
        return results_;
    }
    // Blocks until `n` sessions have ended (at most a minute).
    std::vector<std::string> wait_results(std::size_t n) const {
        std::unique_lock lock(mutex_);
        if (!ended_.wait_for(lock, std::chrono::seconds(60), [&] { return results_.size() >= n; }))
            ADD_FAILURE() << "sessions ended: " << results_.size() << " of " << n;
        return results_;
    }

private:
    void accept_loop() {
        base::SystemClock real;
        while (!stop_) {
            std::optional<net::Socket> s;
            try {
                s = net::accept(listener_, slice(real));
            } catch (const Error&) {
                continue;
            }
            if (!s) continue;
            ++connections_;
            std::lock_guard lock(mutex_);
            sessions_.emplace_back([this, socket = std::move(*s)]() mutable { serve(std::move(socket)); });
        }
    }

    void serve(net::Socket socket) {
        std::string result;
        try {
            network::Incoming incoming = network::Incoming::accept(std::move(socket), clock_);
            store::Store store = store::Store::open_with_secure_store(profile_, secure_);
            store.set_clock(clock_);
            network::serve_incoming(store, std::move(incoming), *approver_);
        } catch (const Error& e) {
            result = e.full_message();
            if (result.empty()) result = "(error)";
        }
        std::lock_guard lock(mutex_);
        results_.push_back(result);
        ended_.notify_all();
    }

    std::filesystem::path profile_;
    std::shared_ptr<secure_store::SecureStore> secure_;
    std::shared_ptr<base::Clock> clock_;
    std::shared_ptr<network::Approve> approver_;
    net::Listener listener_;
    std::atomic<bool> stop_{false};
    std::atomic<std::size_t> connections_{0};
    mutable std::mutex mutex_;
    mutable std::condition_variable ended_;
    std::vector<std::string> results_;
    std::vector<std::thread> sessions_;
    std::thread loop_;
};

// ---- the fault proxy -----------------------------------------------------------

enum class Fault { pass, cut, drop, duplicate, swap, flip, truncate };

inline const char* fault_name(Fault f) {
    switch (f) {
        case Fault::pass: return "pass";
        case Fault::cut: return "cut";
        case Fault::drop: return "drop";
        case Fault::duplicate: return "duplicate";
        case Fault::swap: return "swap";
        case Fault::flip: return "flip";
        case Fault::truncate: return "truncate";
    }
    return "?";
}

// One session's plan: the fault, the direction it hits (false: client to
// server) and the frame, counted from 0 in that direction.
struct Plan {
    Fault fault = Fault::pass;
    bool to_client = false;
    std::size_t frame = 0;
    std::uint32_t seed = 0;  // which byte a flip changes

    static Plan random(std::mt19937& rng) {
        Plan p;
        p.fault = static_cast<Fault>(1 + rng() % 6);
        p.to_client = rng() % 2 == 1;
        p.frame = rng() % 12;
        p.seed = static_cast<std::uint32_t>(rng());
        return p;
    }
    std::string text() const {
        return std::string(fault_name(fault)) + (to_client ? " to client" : " to server") + " frame " +
               std::to_string(frame);
    }
};

class FaultProxy {
public:
    // After a fault that could leave both sides waiting (a dropped or held
    // frame), the connection is cut once its direction is quiet this long.
    static constexpr int QUIET_MILLIS = 300;

    explicit FaultProxy(std::uint16_t target) : target_(target), listener_(net::listen_loopback(0, 64)) {
        loop_ = std::thread([this] { accept_loop(); });
    }
    FaultProxy(const FaultProxy&) = delete;
    FaultProxy& operator=(const FaultProxy&) = delete;
    ~FaultProxy() {
        stop_ = true;
        if (loop_.joinable()) loop_.join();
        std::vector<std::thread> threads;
        {
            std::lock_guard lock(mutex_);
            threads.swap(threads_);
        }
        for (std::thread& t : threads) t.join();
    }

    // The plan of the next connection, and of every later one until set again.
    void set_plan(Plan plan) {
        std::lock_guard lock(mutex_);
        plan_ = plan;
    }
    std::string address() const { return "127.0.0.1:" + std::to_string(listener_.port); }
    // Whether the plan's fault was applied on the last connection.
    bool applied() const { return applied_.load(); }

private:
    struct Pair {
        int client = -1, server = -1;
        std::atomic<int> open{2};
        ~Pair() {
            if (client >= 0) ::close(client);
            if (server >= 0) ::close(server);
        }
        void cut() {
            ::shutdown(client, SHUT_RDWR);
            ::shutdown(server, SHUT_RDWR);
        }
    };

    void accept_loop() {
        base::SystemClock real;
        while (!stop_) {
            std::optional<net::Socket> s;
            try {
                s = net::accept(listener_, slice(real));
            } catch (const Error&) {
                continue;
            }
            if (!s) continue;
            net::Socket upstream;
            try {
                upstream = net::connect(net::loopback(target_), net::Deadline::after(real, 3000));
            } catch (const Error&) {
                continue;
            }
            auto pair = std::make_shared<Pair>();
            pair->client = ::dup(s->get());
            pair->server = ::dup(upstream.get());
            blocking(pair->client);
            blocking(pair->server);
            Plan plan;
            {
                std::lock_guard lock(mutex_);
                plan = plan_;
            }
            applied_ = false;
            std::lock_guard lock(mutex_);
            threads_.emplace_back([this, pair, plan] { forward(*pair, false, plan); });
            threads_.emplace_back([this, pair, plan] { forward(*pair, true, plan); });
        }
    }

    static void blocking(int fd) {
        const int flags = ::fcntl(fd, F_GETFL);
        ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    }

    // Reads exactly n bytes, waiting at most `quiet` ms for each part when
    // quiet >= 0; false at the end, an error or the quiet time.
    static bool read_exact(int fd, std::uint8_t* out, std::size_t n, int quiet) {
        std::size_t got = 0;
        while (got < n) {
            if (quiet >= 0) {
                pollfd p{fd, POLLIN, 0};
                if (::poll(&p, 1, quiet) <= 0) return false;
            }
            const ssize_t r = ::recv(fd, out + got, n - got, 0);
            if (r <= 0) return false;
            got += static_cast<std::size_t>(r);
        }
        return true;
    }
    static bool write_all(int fd, const std::vector<std::uint8_t>& bytes, std::size_t n) {
        std::size_t at = 0;
        while (at < n) {
            const ssize_t w = ::send(fd, bytes.data() + at, n - at, MSG_NOSIGNAL);
            if (w <= 0) return false;
            at += static_cast<std::size_t>(w);
        }
        return true;
    }

    void forward(Pair& pair, bool to_client, Plan plan) {
        const int from = to_client ? pair.server : pair.client;
        const int to = to_client ? pair.client : pair.server;
        const bool mine = plan.fault != Fault::pass && plan.to_client == to_client;
        std::optional<std::vector<std::uint8_t>> held;  // a swapped frame waiting for the next
        bool armed = false;                             // a fault that may leave the peers waiting
        for (std::size_t k = 0;; ++k) {
            std::vector<std::uint8_t> frame(4);
            if (!read_exact(from, frame.data(), 4, armed ? QUIET_MILLIS : -1)) break;
            const std::size_t length = (std::size_t(frame[0]) << 24) | (std::size_t(frame[1]) << 16) |
                                       (std::size_t(frame[2]) << 8) | std::size_t(frame[3]);
            frame.resize(4 + length);
            if (!read_exact(from, frame.data() + 4, length, armed ? QUIET_MILLIS : -1)) break;
            if (held) {
                const bool ok = write_all(to, frame, frame.size()) && write_all(to, *held, held->size());
                held.reset();
                if (!ok) break;
                continue;
            }
            if (!mine || k != plan.frame) {
                if (!write_all(to, frame, frame.size())) break;
                continue;
            }
            applied_ = true;
            if (plan.fault == Fault::cut) {
                (void)write_all(to, frame, frame.size());
                break;
            }
            if (plan.fault == Fault::drop) {
                armed = true;
                continue;
            }
            if (plan.fault == Fault::duplicate) {
                if (!write_all(to, frame, frame.size()) || !write_all(to, frame, frame.size())) break;
                continue;
            }
            if (plan.fault == Fault::swap) {
                held = std::move(frame);
                armed = true;
                continue;
            }
            if (plan.fault == Fault::flip) {
                if (length > 0) frame[4 + plan.seed % length] ^= static_cast<std::uint8_t>(1 + plan.seed % 255);
                if (!write_all(to, frame, frame.size())) break;
                continue;
            }
            // truncate: the length and part of the body, then the end.
            (void)write_all(to, frame, 4 + length / 2);
            break;
        }
        pair.cut();
    }

    std::uint16_t target_;
    net::Listener listener_;
    std::atomic<bool> stop_{false};
    std::atomic<bool> applied_{false};
    std::mutex mutex_;
    Plan plan_;
    std::vector<std::thread> threads_;
    std::thread loop_;
};

// ---- the recording transport ------------------------------------------------------

// What the client's channel sent and received, in order: "> sync", "< inventory".
class Recording {
public:
    void add(bool sent, std::string_view type) {
        std::lock_guard lock(mutex_);
        entries_.push_back(std::string(sent ? "> " : "< ") + std::string(type));
    }
    std::vector<std::string> entries() const {
        std::lock_guard lock(mutex_);
        return entries_;
    }

private:
    mutable std::mutex mutex_;
    std::vector<std::string> entries_;
};

class RecordingStream final : public network::PeerStream {
public:
    using OnMessage = std::function<void(bool sent, std::string_view type)>;
    RecordingStream(std::unique_ptr<network::PeerStream> inner, std::shared_ptr<Recording> recording,
                    OnMessage on_message)
        : inner_(std::move(inner)), recording_(std::move(recording)), on_message_(std::move(on_message)) {}

    std::size_t read(std::span<std::uint8_t> buffer) override { return inner_->read(buffer); }
    std::size_t write(std::span<const std::uint8_t> bytes) override { return inner_->write(bytes); }
    void flush() override { inner_->flush(); }
    void extend(std::int64_t at) override { inner_->extend(at); }
    std::shared_ptr<network::SessionDeadline> deadline() const override { return inner_->deadline(); }
    void message_passed(bool sent, std::string_view type) override {
        recording_->add(sent, type);
        if (on_message_) on_message_(sent, type);
    }

private:
    std::unique_ptr<network::PeerStream> inner_;
    std::shared_ptr<Recording> recording_;
    OnMessage on_message_;
};

class RecordingTransport final : public network::PeerTransport {
public:
    RecordingTransport(std::unique_ptr<network::PeerTransport> inner, std::shared_ptr<Recording> recording,
                       RecordingStream::OnMessage on_message = {})
        : inner_(std::move(inner)), recording_(std::move(recording)), on_message_(std::move(on_message)) {}

    std::unique_ptr<network::PeerStream> dial(std::string_view address) override {
        return std::make_unique<RecordingStream>(inner_->dial(address), recording_, on_message_);
    }
    std::string_view route() const override { return inner_->route(); }

private:
    std::unique_ptr<network::PeerTransport> inner_;
    std::shared_ptr<Recording> recording_;
    RecordingStream::OnMessage on_message_;
};

}  // namespace kelvorn::peer_support
