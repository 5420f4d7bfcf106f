// Load on the kelvorn-relay program, on loopback only, bounded in count and
// time and stopping by itself:
//   1,000 raw protocol clients (KELVORN_RELAY_LOAD_CLIENTS), driven by epoll
//   threads of the benchmark (KELVORN_RELAY_LOAD_THREADS, 4 by default; each
//   drives a share of the clients), each opening two links to other raw
//   clients (2,000 links),
//   and 4 real nodes, each dialling 8 links to the next; every link carries
//   1 MiB each way in random DATA sizes within its credit, checked byte by
//   byte; a hard stop at 120 s.
// Asserts: delivery is byte-exact, no CLOSE arrives, and the program's peak
// RSS stays within its bound (64 MiB plus one window per link and direction).
// Prints registrations per second, aggregate MB/s, OPEN → ACCEPTED at p50 and
// p99, the program's RSS with every client registered and idle, its peak RSS
// and CPU seconds, and the drivers' CPU seconds (a driver near its wall time
// is the limit, not the program). Then the attack rows: the honest node links'
// throughput on a relay with a 64 MiB budget alone and beside 70 pairs of
// stalled readers with every link filled, and beside the same pairs on a relay
// whose budget they never reach, where nothing is paused: back-pressure's own
// cost is the one against the other (goal: at least 0.90), and the
// program's peak RSS under them, in 3 rounds (KELVORN_RELAY_LOAD_ROUNDS), the
// medians judged; and the bound row: 200 senders of 8 links toward readers
// that never read, the relay's accounted peak and RSS against the bounds it
// documents (KELVORN_RELAY_LOAD_NO_ATTACK leaves these rows out,
// KELVORN_RELAY_LOAD_ONLY_ATTACK runs them alone; KELVORN_RELAY_LOAD_IDLE_ONLY
// stops after the idle figure).
#include <fcntl.h>
#include <signal.h>
#include <sodium.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <latch>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include <fmt/core.h>

#include "base/error.hpp"
#include "base/hex.hpp"
#include "net/net.hpp"
#include "relay_node/relay_node.hpp"
#include "relay_route/relay_route.hpp"
#include "relay_route/wire.hpp"
#include "relay_server/server.hpp"

namespace {

using namespace kelvorn;
namespace wire = relay_route::wire;
using Clock = std::chrono::steady_clock;

constexpr std::size_t PER_LINK = 1 << 20;
constexpr std::int64_t HARD_STOP_S = 120;
constexpr std::size_t NODES = 4, NODE_LINKS = 8;
constexpr std::size_t OUT_HIGH = 256 * 1024;
// The program holds at most one window per link and direction, plus its base.
constexpr std::uint64_t BASE = 64ull << 20;
constexpr const char* LOG = "/tmp/kelvorn-relay-load.log";

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

std::string secret(std::size_t n, int salt) {
    std::string raw(32, '\0');
    for (std::size_t i = 0; i < 32; ++i) raw[i] = static_cast<char>((n >> (8 * (i % 4))) * (i + 1) + salt * 77 + i);
    return base::hex::encode(raw);
}

// A byte stream both ends compute: the bytes of a link's direction, eight
// from each step.
struct Pattern {
    std::uint64_t state;
    std::uint64_t word = 0;
    int left = 0;
    std::uint8_t next() {
        if (left == 0) {
            state += 0x9E3779B97F4A7C15ull;
            std::uint64_t z = state;
            z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
            z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
            word = z ^ (z >> 31);
            left = 8;
        }
        const auto b = static_cast<std::uint8_t>(word);
        word >>= 8;
        --left;
        return b;
    }
};
std::uint64_t seed_of(std::size_t dialler, std::uint32_t link, int direction) {
    return (static_cast<std::uint64_t>(dialler) << 34) ^ (static_cast<std::uint64_t>(link) << 2) ^ direction;
}

// The program as a child: its pid, its ready line read.
struct Program {
    pid_t pid = -1;
    std::uint16_t port = 0;
    std::string url;
    // Every client of the benchmark comes from 127.0.0.1: the per-address
    // caps are lifted to --max-clients. `extra` goes after the other options.
    explicit Program(std::size_t max_clients, const std::vector<std::string>& extra = {}) {
        for (int attempt = 0; attempt < 10; ++attempt) {
            port = net::free_loopback_port();
            url = "http://127.0.0.1:" + std::to_string(port) + "/";
            const std::string clients = std::to_string(max_clients);
            std::vector<std::string> args = {KELVORN_RELAY_BINARY, "--listen", "127.0.0.1:" + std::to_string(port),
                                             "--url", url, "--max-clients", clients, "--max-per-address", clients,
                                             "--max-unregistered-per-address", clients};
            // KELVORN_RELAY_THREADS, when set, is the program's --threads.
            if (const char* threads = std::getenv("KELVORN_RELAY_THREADS")) {
                args.push_back("--threads");
                args.push_back(threads);
            }
            args.insert(args.end(), extra.begin(), extra.end());
            std::vector<char*> argv;
            for (std::string& a : args) argv.push_back(a.data());
            argv.push_back(nullptr);
            int out[2];
            if (::pipe(out) != 0) throw Error("pipe failed");
            pid = ::fork();
            if (pid == 0) {
                ::setpgid(0, 0);
                ::dup2(out[1], 1);
                const int log = ::open(LOG, O_WRONLY | O_CREAT | O_TRUNC, 0600);
                ::dup2(log, 2);
                ::execv(KELVORN_RELAY_BINARY, argv.data());
                ::_exit(127);
            }
            ::close(out[1]);
            std::string line;
            char c;
            while (::read(out[0], &c, 1) == 1 && c != '\n') line += c;
            ::close(out[0]);
            if (line.starts_with("kelvorn-relay: listening on ")) return;
            ::waitpid(pid, nullptr, 0);
        }
        throw Error("kelvorn-relay did not start");
    }
    ~Program() {
        if (pid <= 0) return;
        ::kill(pid, SIGTERM);
        ::waitpid(pid, nullptr, 0);
    }
    std::uint64_t peak_rss() const {
        std::ifstream in("/proc/" + std::to_string(pid) + "/status");
        std::string line;
        while (std::getline(in, line))
            if (line.starts_with("VmHWM:")) return std::stoull(line.substr(6)) * 1024;
        return 0;
    }
    double cpu_seconds() const {
        std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
        std::string all((std::istreambuf_iterator<char>(in)), {});
        std::istringstream rest(all.substr(all.rfind(')') + 2));
        std::string field;
        std::uint64_t utime = 0, stime = 0;
        for (int i = 3; i <= 15 && rest >> field; ++i) {
            if (i == 14) utime = std::stoull(field);
            if (i == 15) stime = std::stoull(field);
        }
        return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
    }
};

struct End {
    bool dialler = false;
    bool open = false;
    std::uint32_t credit = wire::WINDOW;
    std::size_t sent = 0, received = 0;
    Pattern out{0}, in{0};
    Clock::time_point opened;
    bool done = false;
};

struct Client {
    std::size_t index = 0;
    int fd = -1;
    enum class State { connecting, upgrading, challenge, hello, ready } state = State::connecting;
    wire::Key pk{};
    std::array<std::uint8_t, 64> sk{};
    std::string in, out;
    std::size_t out_offset = 0;
    bool want_out = true;
    std::unordered_map<std::uint32_t, End> links;
};

struct KeyHash {
    std::size_t operator()(const wire::Key& k) const noexcept {
        std::size_t h;
        std::memcpy(&h, k.data(), sizeof h);
        return h;
    }
};

// What the drivers share: the clients (each driven by one driver), their
// keys, the URL, the totals and the first failure.
struct Shared {
    relay_route::RelayUrl url;
    std::string signed_url;
    std::uint16_t port = 0;
    std::vector<Client> clients;
    std::unordered_map<wire::Key, std::size_t, KeyHash> by_key;
    std::atomic<std::size_t> ends_total{0}, ends_done{0};
    std::atomic<bool> failed{false};
    std::mutex mutex;
    std::string failure;
    void fail(const std::string& why) {
        std::lock_guard lock(mutex);
        if (failure.empty()) failure = why;
        failed = true;
    }
};

// One epoll thread's share of the clients: [begin, end).
class Driver {
public:
    Driver(Shared& shared, std::size_t begin, std::size_t end, unsigned seed)
        : s_(shared), begin_(begin), end_(end), rng_(seed) {
        epoll_ = ::epoll_create1(EPOLL_CLOEXEC);
    }
    ~Driver() { ::close(epoll_); }
    Driver(const Driver&) = delete;
    Driver& operator=(const Driver&) = delete;

    // Registers the driver's clients; false at the hard stop or a failure.
    bool register_all(Clock::time_point stop) {
        for (std::size_t i = begin_; i < end_; ++i) connect(s_.clients[i]);
        while (registered_ < end_ - begin_) {
            if (Clock::now() > stop || s_.failed) return false;
            turn();
        }
        return true;
    }
    // Opens two links per client and runs until every driver's links have
    // ended (a driver that is done keeps flushing and pinging); false at the
    // hard stop or a failure.
    bool run_links(Clock::time_point stop) {
        const std::size_t n = s_.clients.size();
        for (std::size_t i = begin_; i < end_; ++i) {
            Client& c = s_.clients[i];
            for (std::size_t step : {std::size_t{1}, n / 2 + 1}) {
                const std::uint32_t id = static_cast<std::uint32_t>(c.links.size() + 1);
                End& e = c.links[id];
                e.dialler = true;
                e.out.state = seed_of(c.index, id, 0);
                e.in.state = seed_of(c.index, id, 1);
                e.opened = Clock::now();
                wire::Message m;
                m.type = wire::Type::open;
                m.link = id;
                m.key = s_.clients[(c.index + step) % n].pk;
                m.text = std::string(wire::ALPN);
                send(c, m);
                ++links_;
            }
            flush(c);
        }
        while (s_.ends_done < s_.ends_total) {
            if (Clock::now() > stop || s_.failed) return false;
            turn();
        }
        return true;
    }

    std::size_t links() const { return links_; }
    std::uint64_t bytes() const { return bytes_; }
    const std::vector<double>& open_latencies() const { return open_ms_; }
    // This driver's thread CPU seconds, read on its thread at the end.
    double cpu_seconds() const { return cpu_; }
    void take_cpu() {
        rusage u{};
        ::getrusage(RUSAGE_THREAD, &u);
        cpu_ = static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
               static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
    }

private:
    Shared& s_;
    std::size_t begin_, end_;
    int epoll_ = -1;
    std::size_t registered_ = 0, links_ = 0;
    std::uint64_t bytes_ = 0;
    std::vector<double> open_ms_;
    std::mt19937 rng_;
    std::vector<char> buffer_ = std::vector<char>(256 * 1024);
    Clock::time_point last_ping_ = Clock::now();
    double cpu_ = 0;

    void connect(Client& c) {
        c.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        const net::Address a = net::loopback(s_.port);
        if (::connect(c.fd, reinterpret_cast<const sockaddr*>(&a.storage), a.length) != 0 && errno != EINPROGRESS)
            return s_.fail(std::string("connect failed: ") + std::strerror(errno));
        epoll_event ev{};
        ev.events = EPOLLIN | EPOLLOUT;
        ev.data.u64 = c.index;
        ::epoll_ctl(epoll_, EPOLL_CTL_ADD, c.fd, &ev);
    }
    void watch(Client& c, bool out) {
        if (out == c.want_out) return;
        c.want_out = out;
        epoll_event ev{};
        ev.events = EPOLLIN | (out ? std::uint32_t(EPOLLOUT) : 0u);
        ev.data.u64 = c.index;
        ::epoll_ctl(epoll_, EPOLL_CTL_MOD, c.fd, &ev);
    }
    std::array<std::uint8_t, 4> mask() {
        std::array<std::uint8_t, 4> m;
        const std::uint32_t r = rng_();
        std::memcpy(m.data(), &r, 4);
        return m;
    }
    void send(Client& c, const wire::Message& m) {
        std::string payload;
        wire::append_message(payload, m);
        const std::array<std::uint8_t, 4> k = mask();
        wire::append_frame(c.out, wire::Opcode::binary, payload, &k);
    }
    // A DATA message of `size` bytes of the link's pattern, written straight
    // into the output and masked there.
    void send_data(Client& c, std::uint32_t id, End& e, std::size_t size) {
        const std::array<std::uint8_t, 4> k = mask();
        wire::append_frame_head(c.out, wire::Opcode::binary, wire::DATA_HEAD + size, &k);
        const std::size_t at = c.out.size();
        c.out.resize(at + wire::DATA_HEAD + size);
        auto* p = reinterpret_cast<std::uint8_t*>(c.out.data() + at);
        p[0] = static_cast<std::uint8_t>(wire::Type::data);
        for (int i = 0; i < 4; ++i) p[1 + i] = static_cast<std::uint8_t>(id >> (24 - 8 * i));
        for (std::size_t i = 0; i < size; ++i) p[wire::DATA_HEAD + i] = e.out.next();
        wire::apply_mask(p, wire::DATA_HEAD + size, k);
    }
    void flush(Client& c) {
        while (c.out_offset < c.out.size()) {
            const ssize_t n = ::send(c.fd, c.out.data() + c.out_offset, c.out.size() - c.out_offset, MSG_NOSIGNAL);
            if (n <= 0) {
                if (n < 0 && errno != EAGAIN) return s_.fail("send failed");
                break;
            }
            c.out_offset += static_cast<std::size_t>(n);
        }
        if (c.out_offset == c.out.size()) {
            c.out.clear();
            c.out_offset = 0;
        } else if (c.out_offset > OUT_HIGH) {
            c.out.erase(0, c.out_offset);
            c.out_offset = 0;
        }
        watch(c, c.out_offset < c.out.size() || c.state == Client::State::connecting);
    }
    // Sends DATA on every open link of `c` while its credit and the output allow.
    void pump(Client& c) {
        for (auto& [id, e] : c.links) {
            while (e.open && e.sent < PER_LINK && e.credit > 0 && c.out.size() - c.out_offset < OUT_HIGH) {
                const std::size_t most = std::min<std::size_t>({wire::MAX_DATA, e.credit, PER_LINK - e.sent});
                const std::size_t size = std::uniform_int_distribution<std::size_t>(1, most)(rng_);
                send_data(c, id, e, size);
                e.sent += size;
                e.credit -= static_cast<std::uint32_t>(size);
                finish_if_done(e);
            }
        }
        flush(c);
    }
    void finish_if_done(End& e) {
        if (!e.done && e.sent == PER_LINK && e.received == PER_LINK) {
            e.done = true;
            ++s_.ends_done;
        }
    }
    void turn() {
        // The protocol's ping every 15 s: a client that waits for credit or
        // for its peer would otherwise count as lost after 30 s.
        if (Clock::now() - last_ping_ > std::chrono::seconds(15)) {
            last_ping_ = Clock::now();
            for (std::size_t i = begin_; i < end_; ++i) {
                Client& c = s_.clients[i];
                if (c.state != Client::State::ready) continue;
                const std::array<std::uint8_t, 4> k{1, 2, 3, 4};
                wire::append_frame(c.out, wire::Opcode::ping, "", &k);
                flush(c);
            }
        }
        epoll_event events[256];
        const int n = ::epoll_wait(epoll_, events, 256, 100);
        for (int i = 0; i < n && !s_.failed; ++i) {
            Client& c = s_.clients[events[i].data.u64];
            if (c.state == Client::State::connecting) {
                if (!(events[i].events & EPOLLOUT)) continue;
                c.out += wire::upgrade_request(s_.url, "dGhlIHNhbXBsZSBub25jZQ==");
                c.state = Client::State::upgrading;
                flush(c);
                continue;
            }
            if (events[i].events & (EPOLLIN | EPOLLHUP | EPOLLERR)) readable(c);
            if (events[i].events & EPOLLOUT) pump(c);
        }
    }
    void readable(Client& c) {
        const ssize_t n = ::recv(c.fd, buffer_.data(), buffer_.size(), MSG_DONTWAIT);
        if (n == 0) return s_.fail("the relay closed a client's connection (see its log: " + std::string(LOG) + ")");
        if (n < 0) {
            if (errno != EAGAIN) s_.fail("receive failed");
            return;
        }
        c.in.append(buffer_.data(), static_cast<std::size_t>(n));
        std::size_t offset = 0;
        if (c.state == Client::State::upgrading) {
            const auto end = wire::head_end(c.in);
            if (!end) return;
            wire::check_upgrade_response(wire::parse_head(std::string_view(c.in).substr(0, *end)), "dGhlIHNhbXBsZSBub25jZQ==");
            offset = *end;
            c.state = Client::State::challenge;
        }
        for (;;) {
            const auto* start = reinterpret_cast<const std::uint8_t*>(c.in.data() + offset);
            const wire::FrameRead r = wire::read_frame({start, c.in.size() - offset}, false);
            if (r.status == wire::FrameStatus::need_more) break;
            if (r.status == wire::FrameStatus::fault) return s_.fail("a bad frame from the relay");
            const std::span<const std::uint8_t> body(start + r.head.header_size, r.head.payload_size);
            offset += r.head.header_size + r.head.payload_size;
            if (r.head.opcode == wire::Opcode::close) return s_.fail("the relay closed a client");
            if (r.head.opcode == wire::Opcode::binary) on_message(c, wire::read_message(body));
            if (s_.failed) return;
        }
        c.in.erase(0, offset);
        pump(c);
    }
    void on_message(Client& c, const wire::Message& m) {
        using wire::Type;
        switch (m.type) {
            case Type::challenge: {
                const std::string transcript = wire::hello_transcript(m.key, s_.signed_url);
                wire::Message hello;
                hello.type = Type::hello;
                hello.key = c.pk;
                crypto_sign_detached(hello.signature.data(), nullptr,
                                     reinterpret_cast<const unsigned char*>(transcript.data()), transcript.size(),
                                     c.sk.data());
                c.state = Client::State::hello;
                send(c, hello);
                return;
            }
            case Type::ready:
                c.state = Client::State::ready;
                ++registered_;
                return;
            case Type::denied: return s_.fail("DENIED: " + m.text);
            case Type::incoming: {
                const auto source = s_.by_key.find(m.key);
                if (source == s_.by_key.end()) return s_.fail("INCOMING from an unknown source");
                // Which of its two links the dialler opened follows from the
                // pair: link 1 goes to the next client, link 2 half way round.
                const std::size_t dialler = source->second;
                const std::uint32_t id = (dialler + 1) % s_.clients.size() == c.index ? 1u : 2u;
                End& e = c.links[m.link];
                e.in.state = seed_of(dialler, id, 0);
                e.out.state = seed_of(dialler, id, 1);
                wire::Message accept;
                accept.type = Type::accept;
                accept.link = m.link;
                send(c, accept);
                return;
            }
            case Type::accepted: {
                auto it = c.links.find(m.link);
                if (it == c.links.end()) return s_.fail("ACCEPTED for an unknown link");
                it->second.open = true;
                open_ms_.push_back(std::chrono::duration<double, std::milli>(Clock::now() - it->second.opened).count());
                return;
            }
            case Type::data: {
                auto it = c.links.find(m.link);
                if (it == c.links.end()) return s_.fail("DATA on an unknown link");
                End& e = it->second;
                e.open = true;  // the acceptor sends once the dialler has
                for (std::uint8_t b : m.data)
                    if (b != e.in.next()) return s_.fail("a byte arrived changed");
                e.received += m.data.size();
                bytes_ += m.data.size();
                if (e.received > PER_LINK) return s_.fail("more bytes arrived than were sent");
                wire::Message credit;
                credit.type = Type::credit;
                credit.link = m.link;
                credit.number = static_cast<std::uint32_t>(m.data.size());
                send(c, credit);
                finish_if_done(e);
                return;
            }
            case Type::credit: {
                auto it = c.links.find(m.link);
                if (it != c.links.end()) it->second.credit += m.number;
                return;
            }
            case Type::close: return s_.fail("an unexpected CLOSE: " + m.text);
            default: return;
        }
    }
};

// The raw clients, spread over `threads` drivers.
class Load {
public:
    Load(const Program& program, std::size_t count, std::size_t threads) {
        s_.url = relay_route::relay_url(program.url);
        s_.signed_url = wire::signed_url(s_.url);
        s_.port = program.port;
        s_.clients.resize(count);
        for (std::size_t i = 0; i < count; ++i) {
            Client& c = s_.clients[i];
            c.index = i;
            const base::SecretBuffer seed = relay_route::endpoint_secret(secret(i, 1));
            crypto_sign_seed_keypair(c.pk.data(), c.sk.data(), seed.data());
            s_.by_key[c.pk] = i;
        }
        // Two dialled and two accepted ends per client.
        s_.ends_total = 4 * count;
        threads = std::max<std::size_t>(1, std::min(threads, count));
        for (std::size_t t = 0; t < threads; ++t)
            drivers_.push_back(std::make_unique<Driver>(s_, count * t / threads, count * (t + 1) / threads,
                                                        static_cast<unsigned>(42 + t)));
    }
    ~Load() {
        for (Client& c : s_.clients)
            if (c.fd >= 0) ::close(c.fd);
    }

    bool register_all(Clock::time_point stop) {
        return on_every_driver([&](Driver& d) { return d.register_all(stop); });
    }
    bool run_links(Clock::time_point stop) {
        if (s_.clients.size() < 4) throw Error("the load needs at least 4 clients");
        return on_every_driver([&](Driver& d) {
            const bool ok = d.run_links(stop);
            d.take_cpu();
            return ok;
        });
    }

    std::size_t threads() const { return drivers_.size(); }
    std::size_t links() const {
        std::size_t n = 0;
        for (const auto& d : drivers_) n += d->links();
        return n;
    }
    std::uint64_t bytes() const {
        std::uint64_t n = 0;
        for (const auto& d : drivers_) n += d->bytes();
        return n;
    }
    std::vector<double> open_latencies() const {
        std::vector<double> all;
        for (const auto& d : drivers_) all.insert(all.end(), d->open_latencies().begin(), d->open_latencies().end());
        return all;
    }
    std::vector<double> driver_cpu() const {
        std::vector<double> out;
        for (const auto& d : drivers_) out.push_back(d->cpu_seconds());
        return out;
    }
    std::string failure() {
        std::lock_guard lock(s_.mutex);
        return s_.failure;
    }

private:
    Shared s_;
    std::vector<std::unique_ptr<Driver>> drivers_;

    template <typename F>
    bool on_every_driver(F step) {
        std::vector<std::thread> threads;
        std::atomic<bool> ok{true};
        for (auto& d : drivers_)
            threads.emplace_back([&, driver = d.get()] {
                try {
                    if (!step(*driver)) ok = false;
                } catch (const Error& e) {
                    s_.fail(e.what());
                    ok = false;
                }
            });
        for (std::thread& t : threads) t.join();
        return ok && !s_.failed;
    }
};

// The four real nodes: node k dials NODE_LINKS links to node k+1, each 1 MiB
// each way, checked. Returns the number of ends that failed.
// The node links: dialled, then `between` runs (when given), then every link
// carries its bytes; `exchange_s` is the time of that last part.
std::size_t run_nodes(const std::string& url, std::atomic<std::uint64_t>& bytes,
                      const std::function<void()>& between = {}, double* exchange_s = nullptr) {
    std::vector<std::shared_ptr<relay_route::RelayNode>> nodes;
    // Each node dials its NODE_LINKS links at once.
    relay_route::Seams seams;
    seams.handshakes_per_dialler = NODE_LINKS;
    for (std::size_t k = 0; k < NODES; ++k)
        nodes.push_back(relay_route::RelayNode::bind_with_timeout(
            secret(k, 2), relay_route::Reach::custom(relay_route::relay_url(url)), HARD_STOP_S * 1000, seams));
    std::atomic<std::size_t> failed{0};
    std::latch dialled(static_cast<std::ptrdiff_t>(NODES * NODE_LINKS * 2)), go(1);
    auto ready = [&] {
        dialled.count_down();
        go.wait();
    };
    auto exchange = [&](network::PeerStream& s, std::uint64_t out_seed, std::uint64_t in_seed) {
        try {
            std::vector<std::uint8_t> out(PER_LINK), in(PER_LINK);
            Pattern po{out_seed}, pi{in_seed};
            for (auto& b : out) b = po.next();
            std::thread writer([&] { s.write_all(out); });
            s.read_exact(in);
            writer.join();
            for (auto b : in)
                if (b != pi.next()) {
                    ++failed;
                    return;
                }
            bytes += PER_LINK;
        } catch (const Error&) {
            ++failed;
        }
    };
    std::vector<std::thread> threads;
    for (std::size_t k = 0; k < NODES; ++k) {
        for (std::size_t l = 0; l < NODE_LINKS; ++l) {
            threads.emplace_back([&, k, l] {
                try {
                    auto s = relay_route::RelayTransport(nodes[k]).dial(nodes[(k + 1) % NODES]->address());
                    // The first 8 bytes name the link, so the acceptor knows its patterns.
                    std::array<std::uint8_t, 8> tag{};
                    const std::uint64_t seed = (k << 8) | l;
                    std::memcpy(tag.data(), &seed, 8);
                    s->write_all(tag);
                    ready();
                    exchange(*s, seed_of(1'000'000 + k, static_cast<std::uint32_t>(l), 0),
                             seed_of(1'000'000 + k, static_cast<std::uint32_t>(l), 1));
                } catch (const Error&) {
                    ++failed;
                    ready();
                }
            });
            threads.emplace_back([&, k] {
                try {
                    auto s = nodes[(k + 1) % NODES]->accept();
                    std::array<std::uint8_t, 8> tag{};
                    s->read_exact(tag);
                    // As a session past its handshake: a permit, not a place whose time runs out.
                    if (!s->authenticated(true)) throw Error("no permit");
                    std::uint64_t seed;
                    std::memcpy(&seed, tag.data(), 8);
                    const std::size_t from = seed >> 8;
                    const auto link = static_cast<std::uint32_t>(seed & 0xff);
                    ready();
                    exchange(*s, seed_of(1'000'000 + from, link, 1), seed_of(1'000'000 + from, link, 0));
                } catch (const Error&) {
                    ++failed;
                    ready();
                }
            });
        }
    }
    dialled.wait();
    if (between) between();
    const auto started = Clock::now();
    go.count_down();
    for (std::thread& t : threads) t.join();
    if (exchange_s) *exchange_s = seconds_since(started);
    for (auto& n : nodes) n->shutdown();
    return failed;
}

// A blocking raw client for the attack rows: registers, and sends or reads
// relay messages by hand.
class Raw {
public:
    Raw(std::uint16_t port, const std::string& transport_hex) {
        base::SystemClock clock;
        socket_ = net::connect(net::loopback(port), net::Deadline::after(clock, 3'000));
        const relay_route::RelayUrl url = relay_route::relay_url("http://127.0.0.1:" + std::to_string(port) + "/");
        const std::string key = "dGhlIHNhbXBsZSBub25jZQ==";
        send_raw(wire::upgrade_request(url, key));
        std::string answer;
        while (!wire::head_end(answer)) answer += receive_some();
        const std::size_t end = *wire::head_end(answer);
        wire::check_upgrade_response(wire::parse_head(answer.substr(0, end)), key);
        in_ = answer.substr(end);
        const wire::Message challenge = next();
        const base::SecretBuffer seed = relay_route::endpoint_secret(transport_hex);
        std::array<std::uint8_t, 64> sk;
        crypto_sign_seed_keypair(id.data(), sk.data(), seed.data());
        const std::string transcript = wire::hello_transcript(challenge.key, wire::signed_url(url));
        wire::Message hello;
        hello.type = wire::Type::hello;
        hello.key = id;
        crypto_sign_detached(hello.signature.data(), nullptr, reinterpret_cast<const unsigned char*>(transcript.data()),
                             transcript.size(), sk.data());
        send(hello);
        if (next().type != wire::Type::ready) throw Error("not registered");
    }
    static std::string frame(const wire::Message& m) {
        std::string payload, out;
        wire::append_message(payload, m);
        const std::array<std::uint8_t, 4> mask{1, 2, 3, 4};
        wire::append_frame(out, wire::Opcode::binary, payload, &mask);
        return out;
    }
    void send(const wire::Message& m) { send_raw(frame(m)); }
    void send_raw(std::string_view bytes) {
        base::SystemClock clock;
        net::send_all(socket_, bytes, net::Deadline::after(clock, 5'000));
    }
    // What the socket takes now, without waiting.
    std::size_t push(std::string_view bytes) {
        std::size_t sent = 0;
        while (sent < bytes.size()) {
            const ssize_t n = ::send(socket_.get(), bytes.data() + sent, bytes.size() - sent, MSG_DONTWAIT | MSG_NOSIGNAL);
            if (n <= 0) break;
            sent += static_cast<std::size_t>(n);
        }
        return sent;
    }
    wire::Message next() {
        for (;;) {
            const auto r = wire::read_frame({reinterpret_cast<const std::uint8_t*>(in_.data()), in_.size()}, false);
            if (r.status == wire::FrameStatus::fault) throw Error("bad frame from the relay");
            if (r.status == wire::FrameStatus::ready) {
                last_ = in_.substr(r.head.header_size, r.head.payload_size);
                in_.erase(0, r.head.header_size + r.head.payload_size);
                if (r.head.opcode != wire::Opcode::binary) continue;
                return wire::read_message({reinterpret_cast<const std::uint8_t*>(last_.data()), last_.size()});
            }
            in_ += receive_some();
        }
    }
    void shut_read_buffer(int bytes) { ::setsockopt(socket_.get(), SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes); }
    void shut_send_buffer(int bytes) { ::setsockopt(socket_.get(), SOL_SOCKET, SO_SNDBUF, &bytes, sizeof bytes); }
    wire::Key id{};

private:
    std::string receive_some() {
        base::SystemClock clock;
        char buf[65536];
        const std::size_t n = net::receive(socket_, buf, sizeof buf, net::Deadline::after(clock, 5'000));
        if (n == 0) throw Error("closed by the relay");
        return std::string(buf, n);
    }
    net::Socket socket_;
    std::string in_, last_;
};

// The whole window of links 1 to `links` in DATA of 64 KiB, as a client sends them.
std::string windows(std::uint32_t links, char fill) {
    const std::string chunk(wire::MAX_DATA, fill);
    std::string out;
    for (std::uint32_t link = 1; link <= links; ++link) {
        wire::Message data;
        data.type = wire::Type::data;
        data.link = link;
        data.data = {reinterpret_cast<const std::uint8_t*>(chunk.data()), chunk.size()};
        const std::string one = Raw::frame(data);
        for (std::size_t k = 0; k < wire::WINDOW / wire::MAX_DATA; ++k) out += one;
    }
    return out;
}

// `pairs` pairs of raw clients: each sender opens 32 links to its reader,
// which accepts them and then reads nothing, and fills every link's window
// (what its socket takes; the relay stops reading it once the budget is
// reached). What the senders held back is returned through `held_back`.
struct StalledPairs {
    std::vector<std::unique_ptr<Raw>> clients;
    // What every sender would send, and how far each got: one copy, so the
    // benchmark's own memory does not weigh on the honest links it measures.
    std::string fill;
    std::vector<std::size_t> sent;
    StalledPairs(std::uint16_t port, std::size_t pairs) : fill(windows(32, 's')) {
        // Every link open first: once the budget is reached no new one is let in.
        for (std::size_t p = 0; p < pairs; ++p) {
            auto sender = std::make_unique<Raw>(port, secret(10'000 + 2 * p, 3));
            auto reader = std::make_unique<Raw>(port, secret(10'001 + 2 * p, 3));
            reader->shut_read_buffer(4096);
            // An attacker's send buffers are on its own computer; here they
            // would be the kernel's that the honest links share (600 MiB of
            // them, parked in front of the paused relay).
            sender->shut_send_buffer(65536);
            for (std::uint32_t link = 1; link <= 32; ++link) {
                wire::Message open;
                open.type = wire::Type::open;
                open.link = link;
                open.key = reader->id;
                open.text = std::string(wire::ALPN);
                sender->send(open);
            }
            for (int i = 0; i < 32; ++i) {
                wire::Message accept;
                accept.type = wire::Type::accept;
                accept.link = reader->next().link;
                reader->send(accept);
            }
            for (int i = 0; i < 32; ++i) sender->next();
            clients.push_back(std::move(sender));
            clients.push_back(std::move(reader));
        }
        sent.assign(pairs, 0);
        // Until the relay reads no more of them: every reader's queue full
        // and the budget reached, each sender paused.
        std::size_t quiet = 0;
        const auto until = Clock::now() + std::chrono::seconds(30);
        while (quiet < 5 && Clock::now() < until) {
            std::size_t taken = 0;
            for (std::size_t p = 0; p < pairs; ++p) {
                const std::size_t n = clients[2 * p]->push(std::string_view(fill).substr(sent[p]));
                sent[p] += n;
                taken += n;
            }
            quiet = taken == 0 ? quiet + 1 : 0;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }
    std::uint64_t held_back() const {
        std::uint64_t n = 0;
        for (const std::size_t s : sent) n += fill.size() - s;
        return n;
    }
};

std::uint64_t current_rss(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line))
        if (line.starts_with("VmRSS:")) return std::stoull(line.substr(6)) * 1024;
    return 0;
}

// The honest node links' throughput on a relay with a small budget, alone and
// then beside 70 stalled pairs: back-pressure must cost them at most 10 %.
// Both are measured on one program after the same warm-up, round by round on
// a fresh program each: the first exchange on a relay runs slower, and a
// single pair of runs minutes apart measured the machine as much as the relay.
bool attack_rows() {
    constexpr std::size_t BUDGET = 64u << 20, PAIRS = 70;
    // A budget the pairs never reach: the control, where nothing is paused.
    constexpr std::size_t UNBOUND = std::size_t(4) << 30;
    // KELVORN_RELAY_LOAD_ROUNDS: more rounds, for a noisy machine.
    const char* rounds_env = std::getenv("KELVORN_RELAY_LOAD_ROUNDS");
    const int ROUNDS = rounds_env ? std::max(1, std::atoi(rounds_env)) : 3;
    // The honest links are open before the stalled pairs fill the relay,
    // which then refuses new links.
    auto honest = [&](Program& program, const std::function<void()>& between) {
        std::atomic<std::uint64_t> bytes{0};
        double seconds = 0;
        const std::size_t failures = run_nodes(program.url, bytes, between, &seconds);
        if (failures != 0) throw Error(std::to_string(failures) + " honest link ends failed");
        return static_cast<double>(bytes) / 1e6 / seconds;
    };
    struct Measured {
        std::vector<double> alone, beside;
        std::uint64_t rss = 0, held = 0, base_rss = 0;
    };
    auto measure = [&](std::size_t budget, Measured& m) {
        Program program(PAIRS * 2 + NODES * 2 + 64, {"--buffer-budget", std::to_string(budget)});
        m.base_rss = std::max(m.base_rss, current_rss(program.pid));
        (void)honest(program, {});
        m.alone.push_back(honest(program, {}));
        // Once per program: a new dial would be refused beside them.
        std::unique_ptr<StalledPairs> stalled;
        m.beside.push_back(honest(program, [&] {
            stalled = std::make_unique<StalledPairs>(program.port, PAIRS);
            m.held = stalled->held_back();
            // The pairs sit on the relay: it has read what it will hold of
            // them and writes what their sockets take, so it goes quiet.
            const auto settle_by = Clock::now() + std::chrono::seconds(10);
            for (double before = program.cpu_seconds(); Clock::now() < settle_by;) {
                std::this_thread::sleep_for(std::chrono::milliseconds(200));
                const double now = program.cpu_seconds();
                if (now - before < 0.005) break;
                before = now;
            }
        }));
        m.rss = std::max(m.rss, program.peak_rss());
    };
    // In turns, so that both see the machine alike.
    Measured bounded, control;
    for (int round = 0; round < ROUNDS; ++round) {
        measure(BUDGET, bounded);
        measure(UNBOUND, control);
    }
    const auto median = [](std::vector<double> v) {
        std::sort(v.begin(), v.end());
        return v[v.size() / 2];
    };
    const auto per_round = [&](const Measured& m) {
        std::string rounds;
        for (int round = 0; round < ROUNDS; ++round)
            rounds += fmt::format("{}{:.1f} / {:.1f} ({:.2f})", round == 0 ? "" : ", ", m.beside[round],
                                  m.alone[round], m.beside[round] / m.alone[round]);
        return rounds;
    };
    std::printf("attack rows (--buffer-budget %zu MiB), %d rounds:\n", BUDGET >> 20, ROUNDS);
    std::printf("  70 stalled pairs  32 links each filled: %.0f MiB held back by back-pressure, program peak RSS %.1f MiB "
                "(%.1f MiB at start; budget + 64 MiB = %.0f MiB)\n",
                static_cast<double>(bounded.held) / (1 << 20), static_cast<double>(bounded.rss) / (1 << 20),
                static_cast<double>(bounded.base_rss) / (1 << 20), static_cast<double>(BUDGET + BASE) / (1 << 20));
    std::printf("  honest node links beside the stalled pairs / alone per round, MB/s: %s\n", per_round(bounded).c_str());
    const double a = median(bounded.alone), b = median(bounded.beside);
    std::printf("  honest node links %.1f MB/s alone, %.1f MB/s beside the stalled pairs, the medians: %.2f of it\n", a,
                b, b / a);
    std::printf("  control, a budget the pairs never reach: program peak RSS %.1f MiB; beside / alone per round, MB/s: "
                "%s\n",
                static_cast<double>(control.rss) / (1 << 20), per_round(control).c_str());
    const double ca = median(control.alone), cb = median(control.beside);
    std::printf("  control: %.1f MB/s alone, %.1f MB/s beside, the medians: %.2f of it (what the pairs' bytes cost "
                "without any pause)\n",
                ca, cb, cb / ca);
    std::printf("  back-pressure's own cost: honest links beside the paused pairs at %.2f of those beside the same "
                "pairs unpaused (goal >= 0.90)\n",
                b / cb);
    bool ok = true;
    if (b < 0.9 * cb) {
        std::printf("FAIL: back-pressure cut the honest links by more than 10 %%\n");
        ok = false;
    }
    if (bounded.rss > BUDGET + BASE) {
        std::printf("FAIL: peak RSS above the budget and its base\n");
        ok = false;
    }
    return ok;
}

// The relay's own accounting as the last stats line of its log gives it:
// the bytes queued for output at most since it started, with their records.
std::uint64_t accounted_peak() {
    std::ifstream in(LOG);
    std::string line;
    unsigned long long peak = 0;
    while (std::getline(in, line)) {
        const std::size_t at = line.find(" buffered ");
        unsigned long long buffered = 0, p = 0;
        if (line.find("stats: ") != std::string::npos && at != std::string::npos &&
            std::sscanf(line.c_str() + at, " buffered %llu peak %llu", &buffered, &p) == 2)
            peak = p;
    }
    return peak;
}

// Senders toward readers that never read: 200 senders of 8 links, four to a
// reader, each filling every window, on a relay with a budget of 16 MiB. The
// peak of its accounted output and of its RSS against the bounds it documents.
bool bound_row() {
    constexpr std::size_t SENDERS = 200, READERS = SENDERS / 4, LINKS = 8, THREADS = 4;
    constexpr std::size_t BUDGET = 16u << 20;
    Program program(SENDERS + READERS + 64, {"--buffer-budget", std::to_string(BUDGET), "--threads",
                                             std::to_string(THREADS), "--stats-interval-ms", "100"});
    std::vector<std::unique_ptr<Raw>> readers, senders;
    for (std::size_t r = 0; r < READERS; ++r) {
        readers.push_back(std::make_unique<Raw>(program.port, secret(20'000 + r, 4)));
        readers.back()->shut_read_buffer(4096);
    }
    for (std::size_t s = 0; s < SENDERS; ++s) {
        auto sender = std::make_unique<Raw>(program.port, secret(30'000 + s, 4));
        sender->shut_send_buffer(65536);
        Raw& reader = *readers[s / 4];
        for (std::uint32_t link = 1; link <= LINKS; ++link) {
            wire::Message open;
            open.type = wire::Type::open;
            open.link = link;
            open.key = reader.id;
            open.text = std::string(wire::ALPN);
            sender->send(open);
            wire::Message accept;
            accept.type = wire::Type::accept;
            accept.link = reader.next().link;
            reader.send(accept);
            sender->next();
        }
        senders.push_back(std::move(sender));
    }
    const std::uint64_t start_rss = current_rss(program.pid);
    const std::string fill = windows(LINKS, 'b');
    std::vector<std::size_t> sent(SENDERS, 0);
    std::size_t quiet = 0;
    const auto until = Clock::now() + std::chrono::seconds(30);
    while (quiet < 10 && Clock::now() < until) {
        std::size_t taken = 0;
        for (std::size_t s = 0; s < SENDERS; ++s) {
            const std::size_t n = senders[s]->push(std::string_view(fill).substr(sent[s]));
            sent[s] += n;
            taken += n;
        }
        quiet = taken == 0 ? quiet + 1 : 0;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // Two stats lines after the last byte taken.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const std::uint64_t peak = accounted_peak();
    const std::uint64_t rss = program.peak_rss();
    relay_server::Options limits;
    limits.buffer_budget = BUDGET;
    limits.max_clients = SENDERS + READERS;
    const std::uint64_t bound = relay_server::output_bound(limits, THREADS);
    const std::uint64_t memory = relay_server::memory_bound(limits, THREADS);
    std::uint64_t held = 0;
    for (const std::size_t n : sent) held += fill.size() - n;
    const double MiB = 1 << 20;
    std::printf("bound row (--buffer-budget %zu MiB): %zu senders of %zu links toward %zu readers that never read, "
                "%.0f MiB offered, %.0f MiB not taken by the senders' sockets:\n",
                BUDGET >> 20, SENDERS, LINKS, READERS, static_cast<double>(SENDERS * fill.size()) / MiB,
                static_cast<double>(held) / MiB);
    std::printf("  accounted peak %.1f MiB, %.1f MiB past the budget; documented bound %.1f MiB past it "
                "(%zu threads x %.2f MiB + %zu connections x %.1f KiB): %.2f of it\n",
                static_cast<double>(peak) / MiB, (static_cast<double>(peak) - BUDGET) / MiB,
                static_cast<double>(bound - BUDGET) / MiB, THREADS,
                static_cast<double>(4 * (80 + 256) * 1024) / MiB, SENDERS + READERS,
                static_cast<double>(relay_server::connection_overflow(limits)) / 1024,
                (static_cast<double>(peak) - BUDGET) / static_cast<double>(bound - BUDGET));
    std::printf("  program peak RSS %.1f MiB (%.1f MiB with the links open): grown %.1f MiB, memory bound %.1f MiB\n",
                static_cast<double>(rss) / MiB, static_cast<double>(start_rss) / MiB,
                static_cast<double>(rss - std::min(rss, start_rss)) / MiB, static_cast<double>(memory) / MiB);
    bool ok = true;
    if (peak < BUDGET) {
        std::printf("FAIL: the budget was never reached\n");
        ok = false;
    }
    if (peak > bound) {
        std::printf("FAIL: the accounted peak is above the documented bound\n");
        ok = false;
    }
    if (rss - std::min(rss, start_rss) > memory) {
        std::printf("FAIL: the program grew past its memory bound\n");
        ok = false;
    }
    return ok;
}

int run() {
    if (sodium_init() < 0) throw Error("libsodium did not start");
    if (std::getenv("KELVORN_RELAY_LOAD_ONLY_ATTACK")) return attack_rows() && bound_row() ? 0 : 1;
    std::size_t count = 1000;
    if (const char* v = std::getenv("KELVORN_RELAY_LOAD_CLIENTS")) count = std::stoul(v);
    // One descriptor per client here and in the program, and some to spare.
    rlimit limit{};
    ::getrlimit(RLIMIT_NOFILE, &limit);
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
    if (limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur < count + 256)
        throw Error("the descriptor limit " + std::to_string(limit.rlim_cur) + " is too low for " + std::to_string(count) +
                    " clients");

    std::size_t threads = 4;
    if (const char* v = std::getenv("KELVORN_RELAY_LOAD_THREADS")) threads = std::stoul(v);

    Program program(count + NODES * 2 + 64);
    const auto started = Clock::now();
    const auto stop = started + std::chrono::seconds(HARD_STOP_S);
    Load load(program, count, threads);
    if (!load.register_all(stop)) throw Error("registration did not end: " + load.failure());
    const double registering = seconds_since(started);
    const std::uint64_t idle_rss = current_rss(program.pid);
    // KELVORN_RELAY_LOAD_IDLE_ONLY: the idle figure alone, for sizing the unit's MemoryMax.
    if (std::getenv("KELVORN_RELAY_LOAD_IDLE_ONLY")) {
        std::printf("relay load: %zu raw clients registered and idle: program RSS %.1f MiB (%.1f KiB a client)\n", count,
                    static_cast<double>(idle_rss) / (1 << 20), static_cast<double>(idle_rss) / 1024.0 / static_cast<double>(count));
        return 0;
    }

    std::atomic<std::uint64_t> node_bytes{0};
    std::size_t node_failures = 0;
    const auto links_started = Clock::now();
    double nodes_s = 0;
    std::thread nodes([&] {
        node_failures = run_nodes(program.url, node_bytes);
        nodes_s = seconds_since(links_started);
    });
    const bool finished = load.run_links(stop);
    const double raw_s = seconds_since(links_started);
    nodes.join();
    const double linking = seconds_since(links_started);
    const std::uint64_t rss = program.peak_rss();
    const double cpu = program.cpu_seconds();

    std::vector<double> lat = load.open_latencies();
    std::sort(lat.begin(), lat.end());
    auto pct = [&](double p) { return lat.empty() ? 0.0 : lat[std::min(lat.size() - 1, static_cast<std::size_t>(p * lat.size()))]; };
    const double total_mb = static_cast<double>(load.bytes() + node_bytes) / 1e6;
    std::printf("relay load: %zu raw clients on %zu driver threads, %zu raw links + %zu node links, 1 MiB each way\n",
                count, load.threads(), load.links(), NODES * NODE_LINKS);
    std::printf("  registrations     %.0f per second (%zu in %.2f s)\n", static_cast<double>(count) / registering, count,
                registering);
    std::printf("  throughput        %.1f MB/s aggregate (%.1f MB in %.2f s)\n", total_mb / linking, total_mb, linking);
    std::printf("  OPEN -> ACCEPTED  p50 %.2f ms, p99 %.2f ms\n", pct(0.50), pct(0.99));
    std::printf("  idle              RSS %.1f MiB with the %zu clients registered, before any link (%.1f KiB a client)\n",
                static_cast<double>(idle_rss) / (1 << 20), count, static_cast<double>(idle_rss) / 1024.0 / static_cast<double>(count));
    std::printf("  program           peak RSS %.1f MiB, CPU %.2f s (%.2f s per GB forwarded)\n",
                static_cast<double>(rss) / (1 << 20), cpu, cpu / (total_mb / 1e3));
    std::string drivers;
    for (double d : load.driver_cpu()) drivers += fmt::format(" {:.2f}", d);
    std::printf("  drivers           CPU s%s\n", drivers.c_str());
    std::printf("  ends              raw clients after %.2f s, nodes after %.2f s (hard stop %lld s)\n", raw_s, nodes_s,
                static_cast<long long>(HARD_STOP_S));

    bool ok = true;
    if (!finished) {
        std::printf("FAIL: %s\n", load.failure().empty() ? "the hard stop at 120 s came first" : load.failure().c_str());
        ok = false;
    }
    if (node_failures != 0) {
        std::printf("FAIL: %zu node link ends failed\n", node_failures);
        ok = false;
    }
    const std::uint64_t bound = BASE + (load.links() + NODES * NODE_LINKS) * 2ull * wire::WINDOW;
    std::printf("  RSS bound         %.1f MiB (64 MiB + one window per link and direction), peak %.2f of it\n",
                static_cast<double>(bound) / (1 << 20), static_cast<double>(rss) / static_cast<double>(bound));
    if (rss > bound) {
        std::printf("FAIL: peak RSS above its bound\n");
        ok = false;
    }
    if (!std::getenv("KELVORN_RELAY_LOAD_NO_ATTACK") && (!attack_rows() || !bound_row())) ok = false;
    return ok ? 0 : 1;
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
