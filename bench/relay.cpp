// Throughput through the relay, node to node on loopback, against plain TCP.
//   one link   256 MiB from node A to node B through an in-process relay on
//              its own thread, in writes of 65,539 bytes (one full frame);
//              floor: the same writes over a loopback TCP socket pair in the
//              same run; goal: at least 0.25x the floor's throughput; with
//              the relay's CPU seconds per GiB and its peak buffered bytes;
//   64 links   16 MiB each between 8 node pairs at once, against 64 TCP pairs;
//              goal: at least 0.25x; the relay's peak buffered bytes at most
//              64 x 512 KiB.
// KELVORN_RELAY_THREADS sets the relay's serving threads (default: its own
// choice), so one run can be set beside another.
#include <sys/resource.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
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

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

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

double tcp_pairs(std::size_t pairs, std::size_t each) {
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
    const Clock::time_point start = Clock::now();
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
    const double s = seconds_since(start);
    for (auto [a, b] : sockets) {
        ::close(a);
        ::close(b);
    }
    return static_cast<double>(pairs * each) / s / 1e6;
}

int run() {
    // One link.
    {
        constexpr std::size_t TOTAL = 256u << 20;
        const double floor = tcp_pairs(1, TOTAL);
        Relay relay;
        auto a = relay_route::RelayNode::bind(secret(1), relay.reach());
        auto b = relay_route::RelayNode::bind(secret(2), relay.reach());
        auto out = relay_route::RelayTransport(a).dial(b->address());
        out->write_all(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>("x"), 1));
        auto in = b->accept();
        std::uint8_t first;
        in->read_exact({&first, 1});
        out->extend(out->deadline()->now() + 600'000);
        in->extend(in->deadline()->now() + 600'000);
        const Clock::time_point start = Clock::now();
        pump(*out, *in, TOTAL);
        const double s = seconds_since(start);
        const double relayed = static_cast<double>(TOTAL) / s / 1e6;
        const relay_server::Stats stats = relay.server->stats();
        out.reset();
        in.reset();
        a.reset();
        b.reset();
        const double cpu = relay.stop();
        std::printf("one link: relayed %.0f MB/s, loopback TCP %.0f MB/s: %.2fx (goal >= 0.25x)\n", relayed, floor,
                    relayed / floor);
        std::printf("one link: relay CPU %.2f s per GiB on %zu threads, peak buffered %.0f KiB (one window %u KiB)\n",
                    cpu / (static_cast<double>(TOTAL) / (1u << 30)), relay.server->threads(),
                    static_cast<double>(stats.peak_buffered) / 1024, relay_route::wire::WINDOW / 1024);
        std::fflush(stdout);
    }
    // 64 links between 8 pairs.
    {
        constexpr std::size_t EACH = 16u << 20;
        constexpr int PAIRS = 8, LINKS = 8;
        const double floor = tcp_pairs(PAIRS * LINKS, EACH);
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
                out->extend(out->deadline()->now() + 600'000);
                in->extend(in->deadline()->now() + 600'000);
                links.emplace_back(std::move(out), std::move(in));
            }
        }
        const Clock::time_point start = Clock::now();
        std::vector<std::future<void>> work;
        for (auto& [out, in] : links)
            work.push_back(std::async(std::launch::async, [&out, &in] { pump(*out, *in, EACH); }));
        for (auto& w : work) w.get();
        const double s = seconds_since(start);
        const double relayed = static_cast<double>(PAIRS * LINKS * EACH) / s / 1e6;
        const relay_server::Stats stats = relay.server->stats();
        links.clear();
        from.clear();
        to.clear();
        const double cpu = relay.stop();
        std::printf("64 links: relayed %.0f MB/s, 64 loopback TCP pairs %.0f MB/s: %.2fx (goal >= 0.25x)\n", relayed,
                    floor, relayed / floor);
        std::printf("64 links: relay CPU %.2f s per GiB on %zu threads\n",
                    cpu / (static_cast<double>(PAIRS * LINKS * EACH) / (1u << 30)), relay.server->threads());
        std::printf("64 links: relay peak buffered %.2f MiB (goal <= 64 x 512 KiB = 32 MiB plus its base)\n",
                    static_cast<double>(stats.peak_buffered) / 1048576.0);
    }
    return 0;
}

}  // namespace

int main() {
    try {
        return run();
    } catch (const Error& e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 1;
    }
}
