#pragma once
// A stand-in for a Hamlib daemon on 127.0.0.1: it answers every line it
// receives as its script says (bytes in chosen segments, with gaps, then
// perhaps a close) and records what it received. Connections are served one
// after the other on one thread.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "base/time.hpp"
#include "net/net.hpp"

namespace kelvorn::test_support {

struct Answer {
    std::vector<std::string> segments;  // written one by one
    std::chrono::milliseconds gap{0};   // after each segment
    bool close = false;                 // then the connection is closed
};

// The answer to one received line (without its newline).
using Script = std::function<Answer(const std::string& line)>;

// A script from a table of whole answers; a line not in it gets `otherwise`.
inline Script table(std::map<std::string, std::string> answers, std::string otherwise = "RPRT -11\n") {
    return [answers = std::move(answers), otherwise = std::move(otherwise)](const std::string& line) {
        const auto it = answers.find(line);
        return Answer{{it == answers.end() ? otherwise : it->second}};
    };
}

class ScriptedDaemon {
public:
    explicit ScriptedDaemon(Script script)
        : script_(std::move(script)), listener_(net::listen_loopback()), thread_([this](std::stop_token stop) {
              serve(stop);
          }) {}
    ~ScriptedDaemon() {
        thread_.request_stop();
        thread_.join();
    }
    ScriptedDaemon(const ScriptedDaemon&) = delete;
    ScriptedDaemon& operator=(const ScriptedDaemon&) = delete;

    std::uint16_t port() const noexcept { return listener_.port; }
    // Every line received so far, over all connections.
    std::vector<std::string> received() const {
        std::lock_guard lock(mutex_);
        return received_;
    }
    // The lines received once there are at least `count` (or after 5 s, what
    // there is): a client that fails on its first reply may have sent the
    // next line before the daemon read it.
    std::vector<std::string> received(std::size_t count) const {
        std::unique_lock lock(mutex_);
        arrived_.wait_for(lock, std::chrono::seconds(5), [&] { return received_.size() >= count; });
        return received_;
    }
    int connections() const noexcept { return connections_.load(); }

private:
    static net::Deadline slice(base::Clock& clock) { return net::Deadline::after(clock, 100); }

    void serve(std::stop_token stop) {
        base::SystemClock clock;
        while (!stop.stop_requested()) {
            std::optional<net::Socket> peer;
            try {
                peer = net::accept(listener_, slice(clock));
            } catch (const Error& e) {
                ADD_FAILURE() << "scripted daemon: " << e.full_message();
                return;
            }
            if (!peer) continue;
            connections_.fetch_add(1);
            talk(stop, *peer, clock);
        }
    }

    void talk(std::stop_token stop, net::Socket& peer, base::Clock& clock) {
        std::string pending;
        char buf[4096];
        while (!stop.stop_requested()) {
            std::size_t n = 0;
            try {
                n = net::receive(peer, buf, sizeof buf, slice(clock));
            } catch (const Error& e) {
                if (e.has_marker(net::TIMED_OUT_MARKER)) continue;
                return;  // the client went away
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
                arrived_.notify_all();
                const Answer answer = script_(line);
                try {
                    for (const std::string& segment : answer.segments) {
                        net::send_all(peer, segment, net::Deadline::after(clock, 10'000));
                        if (answer.gap.count() > 0) std::this_thread::sleep_for(answer.gap);
                    }
                } catch (const Error&) {
                    return;
                }
                if (answer.close) return;
            }
        }
    }

    Script script_;
    net::Listener listener_;
    mutable std::mutex mutex_;
    mutable std::condition_variable arrived_;
    std::vector<std::string> received_;
    std::atomic<int> connections_{0};
    std::jthread thread_;
};

}  // namespace kelvorn::test_support
