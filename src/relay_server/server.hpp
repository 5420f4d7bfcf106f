#pragma once
// The relay server of kelvorn-relay/1 as a library: a few threads run epoll
// loops over non-blocking sockets, register endpoints by a signed challenge,
// and forward the links between them in arrival order under end-to-end
// credit, so that its memory stays bounded whatever a client does. The
// program kelvorn-relay wraps it; tests run it in process with its fault
// switches and its exact buffer accounting.
#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace kelvorn::relay_server {

using Key = std::array<std::uint8_t, 32>;

struct Options {
    std::string listen = "127.0.0.1:7357";
    // The relay's own URLs, normalised: a registration must sign one of them.
    std::vector<std::string> urls;
    // When set, only these endpoint ids may register.
    std::optional<std::set<Key>> allow;
    std::size_t max_clients = 4096;
    std::size_t max_links = 32;
    std::int64_t head_timeout_ms = 10'000;
    std::int64_t hello_timeout_ms = 10'000;
    std::int64_t open_timeout_ms = 30'000;
    // A connection not heard for this long is closed, unless the relay
    // itself has stopped reading it (back-pressure).
    std::int64_t silence_ms = 30'000;
    // Control messages a connection may have waiting for its reader.
    std::size_t control_cap = 64 * 1024;
    // All bytes queued for output together, with their records. Once they
    // reach it, new links are refused, CREDIT toward senders whose readers
    // have no room is held back, and a connection whose next DATA frame finds
    // no room is not read until it does; see output_bound for the overflow.
    std::size_t buffer_budget = std::size_t(1) << 30;
    // A reader whose output has not moved for this long while it holds bytes
    // is closed ("slow reader"); its links get CLOSE code 4 at the other end.
    std::int64_t slow_reader_ms = 30'000;
    // Connections from one client address, and those among them not
    // registered yet; beyond either the upgrade is answered 503. The address
    // is the X-Real-IP header of a connection from a loopback peer (the
    // reverse proxy), else the peer's own.
    std::size_t max_per_address = 16;
    std::size_t max_unregistered_per_address = 4;
    std::int64_t stats_interval_ms = 60'000;
    // Serving threads; 0 picks half the processors, at most 4.
    std::size_t threads = 0;
    // Logs every connection's steps (never payloads, nonces or signatures).
    bool verbose = false;
    // Where the log lines go; stderr when empty.
    std::function<void(std::string_view)> log;
};

struct Stats {
    std::size_t connections = 0;
    std::size_t registered = 0;
    std::size_t links = 0;
    std::uint64_t data_bytes = 0;       // DATA payload bytes forwarded
    std::size_t buffered = 0;           // bytes waiting in output buffers now, with their records
    std::size_t peak_buffered = 0;
    std::size_t peak_link_buffered = 0;  // the most DATA bytes one link had waiting
    std::uint64_t registrations = 0;
    std::map<std::string, std::uint64_t> refusals;
};

// The most bytes the relay's accounting (Stats::buffered: queued output
// with the records of its messages) reaches, whatever its clients send: the
// budget; what the reads under way when it is reached add, one for each of
// `threads` serving threads; and for each of max_clients connections a fixed
// overflow past the budget (connection_overflow): the room a reader's output
// still has for DATA, the DATA a sender may have waiting toward readers
// without room, and its control messages, of its own and from others, with
// a CLOSE of each kind.
std::uint64_t connection_overflow(const Options& options);
std::uint64_t output_bound(const Options& options, std::size_t threads);
// That and what else grows with what clients send: the start of a frame each
// connection may keep between reads, the two output blocks it may hold part
// of, the pool of drained blocks, and each thread's read area.
std::uint64_t memory_bound(const Options& options, std::size_t threads);

// The address the per-address caps count for a client's address text: an
// IPv6 client by its /64, the network one subscriber is given; an IPv4 one,
// also when mapped into IPv6, by itself.
std::string address_key(const std::string& host);

class Server {
public:
    // Binds and listens; throws kelvorn::Error when it cannot, or when no URL is given.
    explicit Server(Options options);
    ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    std::uint16_t port() const noexcept;
    // "ADDR:PORT" with the port it got.
    std::string listening() const;

    // Serving threads, the caller of run() among them.
    std::size_t threads() const noexcept;

    // Runs the loop on the calling thread and threads() - 1 more until
    // stop(): then stops accepting, sends close 1001 to every client and
    // returns within 5 s.
    void run();
    // True once run() has started all its threads (and still after it returns).
    bool running() const noexcept;
    // The CPU seconds of every serving thread, once run() has returned.
    double cpu_seconds() const noexcept;
    // Any thread; once.
    void stop();

    // A copy of the counters, any thread.
    Stats stats() const;

    // Fault switches for tests, any thread. An OPEN to `from` goes to `to` instead.
    void misroute(const Key& from, const Key& to);
    // Drops the connection registered under `id`, without a close frame.
    void cut(const Key& id);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace kelvorn::relay_server
