// Throughput through the relay, node to node on loopback, against plain TCP.
//   one link   256 MiB from node A to node B through an in-process relay on
//              its own thread, in writes of 65,539 bytes (one full frame);
//              floor: the same writes over a loopback TCP socket pair in the
//              same run; goal: at least 0.25x the floor's throughput; with
//              the relay's CPU seconds per GiB and its peak buffered bytes;
//   64 links   16 MiB each between 8 node pairs at once, against 64 TCP pairs;
//              goal: at least 0.25x; the relay's peak buffered bytes at most
//              64 x 512 KiB.
// Each is measured in three rounds, the floor just before the relayed run
// each time, and the median of the three ratios is the figure: a shared
// machine's load moves between rounds more than within one. The process's
// CPU seconds per GiB are printed beside each throughput.
// KELVORN_RELAY_THREADS sets the relay's serving threads (default: its own
// choice), so one run can be set beside another. An argument "one" or "many"
// runs that measure alone, for a profiler.
#include <sys/resource.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <string_view>
#include <thread>
#include <vector>

#include "base/error.hpp"
#include "base/hex.hpp"
#include "net/net.hpp"
#include "net/wire.hpp"
#include "relay_node/relay_node.hpp"
#include "relay_route/wire.hpp"
#include "relay_server/server.hpp"

namespace {

using namespace kelvorn;
using Clock = std::chrono::steady_clock;

constexpr std::size_t WRITE = 65'539;
constexpr int ROUNDS = 3;

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

double process_cpu() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// Throughput and the process's CPU seconds per GiB of one measured span.
struct Sample {
    double mbs = 0, cpu_per_gib = 0;
};

struct Span {
    Clock::time_point start = Clock::now();
    double cpu = process_cpu();
    Sample end(std::size_t bytes) const {
        const double s = seconds_since(start);
        return {static_cast<double>(bytes) / s / 1e6, (process_cpu() - cpu) / (static_cast<double>(bytes) / (1u << 30))};
    }
};

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

std::string secret(int n) {
    std::string s;
    for (int i = 0; i < 32; ++i) s += base::hex::encode(std::string(1, static_cast<char>(n * 37 + i)));
    return s;
}

struct Relay {
    relay_server::Options options;
    std::unique_ptr<relay_server::Server> server;
    std::thread thread;
    Relay() {
        for (int i = 0; !server; ++i) {
            const std::uint16_t port = net::free_loopback_port();
            options.listen = "127.0.0.1:" + std::to_string(port);
            options.urls = {"http://127.0.0.1:" + std::to_string(port) + "/"};
            options.log = [](std::string_view) {};
            if (const char* t = std::getenv("KELVORN_RELAY_THREADS")) options.threads = std::strtoul(t, nullptr, 10);
            try {
                server = std::make_unique<relay_server::Server>(options);
            } catch (const Error&) {
                if (i > 20) throw;
            }
        }
        thread = std::thread([this] { server->run(); });
    }
    relay_route::Reach reach() const { return relay_route::Reach::custom(relay_route::relay_url(options.urls[0])); }
    double stop() {
        server->stop();
        thread.join();
        return server->cpu_seconds();
    }
};

// Writes `total` bytes in WRITE-sized pieces on one side and reads them on the other.
void pump(network::PeerStream& out, network::PeerStream& in, std::size_t total) {
    auto reader = std::async(std::launch::async, [&] {
        std::vector<std::uint8_t> buf(1 << 17);
        for (std::size_t got = 0; got < total;) got += in.read(buf);
    });
    std::vector<std::uint8_t> block(WRITE, 0x5a);
    for (std::size_t sent = 0; sent < total;) {
        const std::size_t n = std::min(WRITE, total - sent);
        out.write_all({block.data(), n});
        sent += n;
    }
    reader.get();
}

Sample tcp_pairs(std::size_t pairs, std::size_t each) {
    std::vector<std::pair<int, int>> sockets;
    for (std::size_t i = 0; i < pairs; ++i) {
        net::Listener l = net::listen_loopback(0);
        base::SystemClock clock;
        net::Socket a = net::connect(net::loopback(l.port), net::Deadline::after(clock, 3'000));
        std::optional<net::Socket> b = net::accept(l, net::Deadline::after(clock, 3'000));
        net::set_blocking(a);
        net::set_blocking(*b);
        sockets.emplace_back(dup(a.get()), dup(b->get()));
    }
    const Span span;
    std::vector<std::future<void>> work;
    for (auto [a, b] : sockets) {
        work.push_back(std::async(std::launch::async, [a, b, each] {
            auto reader = std::async(std::launch::async, [b, each] {
                std::vector<char> buf(1 << 17);
                for (std::size_t got = 0; got < each;) {
                    const ssize_t n = ::recv(b, buf.data(), buf.size(), 0);
                    if (n <= 0) throw Error("tcp floor: closed");
                    got += static_cast<std::size_t>(n);
                }
            });
            std::vector<char> block(WRITE, 0x5a);
            for (std::size_t sent = 0; sent < each;) {
                const std::size_t n = std::min(WRITE, each - sent);
                for (std::size_t off = 0; off < n;) {
                    const ssize_t w = ::send(a, block.data() + off, n - off, MSG_NOSIGNAL);
                    if (w <= 0) throw Error("tcp floor: send");
                    off += static_cast<std::size_t>(w);
                }
                sent += n;
            }
            reader.get();
        }));
    }
    for (auto& w : work) w.get();
    const Sample sample = span.end(pairs * each);
    for (auto [a, b] : sockets) {
        ::close(a);
        ::close(b);
    }
    return sample;
}

// One round's line, and its ratio.
double report(const char* what, int round, const Sample& relayed, const Sample& floor) {
    std::printf("%s, round %d: relayed %.0f MB/s (CPU %.2f s/GiB), loopback TCP %.0f MB/s (CPU %.2f s/GiB): %.2fx\n", what,
                round + 1, relayed.mbs, relayed.cpu_per_gib, floor.mbs, floor.cpu_per_gib, relayed.mbs / floor.mbs);
    std::fflush(stdout);
    return relayed.mbs / floor.mbs;
}

int run(bool one, bool many) {
    // One link.
    if (one) {
        constexpr std::size_t TOTAL = 256u << 20;
        Relay relay;
        auto a = relay_route::RelayNode::bind(secret(1), relay.reach());
        auto b = relay_route::RelayNode::bind(secret(2), relay.reach());
        auto out = relay_route::RelayTransport(a).dial(b->address());
        out->write_all(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>("x"), 1));
        auto in = b->accept();
        std::uint8_t first;
        in->read_exact({&first, 1});
        // As a session past its handshake: a permit, not a place whose time runs out.
        (void)in->authenticated(true);
        out->extend(out->deadline()->now() + 600'000);
        in->extend(in->deadline()->now() + 600'000);
        std::vector<double> ratios;
        for (int r = 0; r < ROUNDS; ++r) {
            const Sample floor = tcp_pairs(1, TOTAL);
            const Span span;
            pump(*out, *in, TOTAL);
            ratios.push_back(report("one link", r, span.end(TOTAL), floor));
        }
        const relay_server::Stats stats = relay.server->stats();
        out.reset();
        in.reset();
        a.reset();
        b.reset();
        const double cpu = relay.stop();
        std::printf("one link: median %.2fx loopback TCP (goal >= 0.25x)\n", median(ratios));
        std::printf("one link: relay CPU %.2f s per GiB on %zu threads, peak buffered %.0f KiB (one window %u KiB)\n",
                    cpu / (static_cast<double>(ROUNDS * TOTAL) / (1u << 30)), relay.server->threads(),
                    static_cast<double>(stats.peak_buffered) / 1024, relay_route::wire::WINDOW / 1024);
        std::fflush(stdout);
    }
    // 64 links between 8 pairs.
    if (many) {
        constexpr std::size_t EACH = 16u << 20;
        constexpr int PAIRS = 8, LINKS = 8;
        Relay relay;
        std::vector<std::shared_ptr<relay_route::RelayNode>> from, to;
        for (int p = 0; p < PAIRS; ++p) {
            from.push_back(relay_route::RelayNode::bind(secret(10 + p), relay.reach()));
            to.push_back(relay_route::RelayNode::bind(secret(40 + p), relay.reach()));
        }
        std::vector<std::pair<std::unique_ptr<network::PeerStream>, std::unique_ptr<network::PeerStream>>> links;
        for (int p = 0; p < PAIRS; ++p) {
            for (int l = 0; l < LINKS; ++l) {
                auto out = relay_route::RelayTransport(from[p]).dial(to[p]->address());
                out->write_all(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>("x"), 1));
                auto in = to[p]->accept();
                std::uint8_t first;
                in->read_exact({&first, 1});
                (void)in->authenticated(true);
                out->extend(out->deadline()->now() + 600'000);
                in->extend(in->deadline()->now() + 600'000);
                links.emplace_back(std::move(out), std::move(in));
            }
        }
        std::vector<double> ratios;
        for (int r = 0; r < ROUNDS; ++r) {
            const Sample floor = tcp_pairs(PAIRS * LINKS, EACH);
            const Span span;
            std::vector<std::future<void>> work;
            for (auto& [out, in] : links)
                work.push_back(std::async(std::launch::async, [&out, &in] { pump(*out, *in, EACH); }));
            for (auto& w : work) w.get();
            ratios.push_back(report("64 links", r, span.end(PAIRS * LINKS * EACH), floor));
        }
        const relay_server::Stats stats = relay.server->stats();
        links.clear();
        from.clear();
        to.clear();
        const double cpu = relay.stop();
        std::printf("64 links: median %.2fx 64 loopback TCP pairs (goal >= 0.25x)\n", median(ratios));
        std::printf("64 links: relay CPU %.2f s per GiB on %zu threads\n",
                    cpu / (static_cast<double>(ROUNDS * PAIRS * LINKS * EACH) / (1u << 30)), relay.server->threads());
        std::printf("64 links: relay peak buffered %.2f MiB (goal <= 64 x 512 KiB = 32 MiB plus its base)\n",
                    static_cast<double>(stats.peak_buffered) / 1048576.0);
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string_view only = argc > 1 ? argv[1] : "";
    if (!only.empty() && only != "one" && only != "many") {
        std::fprintf(stderr, "usage: bench_relay [one|many]\n");
        return 2;
    }
    try {
        return run(only != "many", only != "one");
    } catch (const Error& e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 1;
    }
}
