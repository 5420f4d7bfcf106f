#pragma once
// A stand-in for a Hamlib daemon on 127.0.0.1 that serves every connection at
// once on a thread of its own, as the real daemons do: a poller keeps one
// connection open while a second one asks for the identity. Each received line
// (without its newline) is answered by the script.
#include <atomic>
#include <functional>
#include <list>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/error.hpp"
#include "base/time.hpp"
#include "net/net.hpp"

namespace kelvorn::test_support {

class ConcurrentDaemon {
public:
    // The reply to one line; empty sends nothing.
    using Script = std::function<std::string(const std::string& line)>;

    explicit ConcurrentDaemon(Script script)
        : script_(std::move(script)), listener_(net::listen_loopback()), accepting_([this](std::stop_token stop) {
              serve(stop);
          }) {}
    ~ConcurrentDaemon() {
        accepting_.request_stop();
        accepting_.join();
        // Joined without the lock: a peer that is just recording a line takes it.
        std::list<std::jthread> peers;
        {
            std::lock_guard lock(mutex_);
            peers.swap(peers_);
        }
        for (std::jthread& t : peers) t.request_stop();
        peers.clear();
    }
    ConcurrentDaemon(const ConcurrentDaemon&) = delete;
    ConcurrentDaemon& operator=(const ConcurrentDaemon&) = delete;

    std::uint16_t port() const noexcept { return listener_.port; }
    std::vector<std::string> received() const {
        std::lock_guard lock(mutex_);
        return received_;
    }
    int connections() const noexcept { return connections_.load(); }

private:
    void serve(std::stop_token stop) {
        base::SystemClock clock;
        while (!stop.stop_requested()) {
            std::optional<net::Socket> peer = net::accept(listener_, net::Deadline::after(clock, 100));
            if (!peer) continue;
            connections_.fetch_add(1);
            std::lock_guard lock(mutex_);
            peers_.emplace_back([this, s = std::make_shared<net::Socket>(std::move(*peer))](std::stop_token stop) {
                talk(stop, *s);
            });
        }
    }
    void talk(std::stop_token stop, net::Socket& peer) {
        base::SystemClock clock;
        std::string pending;
        char buf[4096];
        while (!stop.stop_requested()) {
            std::size_t n = 0;
            try {
                n = net::receive(peer, buf, sizeof buf, net::Deadline::after(clock, 100));
            } catch (const Error& e) {
                if (e.has_marker(net::TIMED_OUT_MARKER)) continue;
                return;
            }
            if (n == 0) return;
            pending.append(buf, n);
            for (std::size_t nl; (nl = pending.find('\n')) != std::string::npos;) {
                std::string line = pending.substr(0, nl);
                pending.erase(0, nl + 1);
                {
                    std::lock_guard lock(mutex_);
                    received_.push_back(line);
                }
                const std::string answer = script_(line);
                try {
                    if (!answer.empty()) net::send_all(peer, answer, net::Deadline::after(clock, 10'000));
                } catch (const Error&) {
                    return;
                }
            }
        }
    }

    Script script_;
    net::Listener listener_;
    mutable std::mutex mutex_;
    std::vector<std::string> received_;
    std::list<std::jthread> peers_;
    std::atomic<int> connections_{0};
    std::jthread accepting_;
};

}  // namespace kelvorn::test_support
