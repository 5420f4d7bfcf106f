// The relay against clients that lie: each attack plays against the
// kelvorn-relay program on loopback, and the relay's resident memory stays
// within its budget and a fixed margin while an honest link on the same relay
// keeps carrying its bytes.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include "base/error.hpp"
#include "relay_node/relay_node.hpp"
#include "relay_server/server_impl.hpp"
#include "../support/real_component.hpp"
#include "../support/relay.hpp"
#include "program.hpp"

namespace kelvorn::relay_server {
namespace {

using relay_support::link_message;
using relay_support::RawClient;
using relay_support::transport_secret;
namespace wire = relay_route::wire;
using wire::Type;


// An IPv4 address of this host other than loopback, when it has one.
std::optional<std::string> non_loopback_address() {
    ifaddrs* all = nullptr;
    if (getifaddrs(&all) != 0) return std::nullopt;
    std::optional<std::string> found;
    for (ifaddrs* i = all; i && !found; i = i->ifa_next) {
        if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET || (i->ifa_flags & IFF_LOOPBACK)) continue;
        char text[INET_ADDRSTRLEN];
        inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(i->ifa_addr)->sin_addr, text, sizeof text);
        found = text;
    }
    freeifaddrs(all);
    return found;
}

std::string url_of(std::uint16_t port) { return "http://127.0.0.1:" + std::to_string(port) + "/"; }

wire::Message open_to(int target, std::uint32_t link) {
    wire::Message m = link_message(Type::open, link, 0, std::string(wire::ALPN));
    m.key = relay_support::id_of_secret(transport_secret(target));
    return m;
}

// The frames of `count` copies of `m`, masked as a client sends them.
std::string frames(const wire::Message& m, std::size_t count);

// The whole window of links 1 to `links` in DATA of 64 KiB.
std::string windows(std::uint32_t links, char fill) {
    const std::string chunk(wire::MAX_DATA, fill);
    std::string out;
    for (std::uint32_t link = 1; link <= links; ++link) {
        wire::Message data = link_message(Type::data, link);
        data.data = bytes(chunk);
        out += frames(data, wire::WINDOW / wire::MAX_DATA);
    }
    return out;
}

std::string frames(const wire::Message& m, std::size_t count) {
    std::string payload, one, out;
    wire::append_message(payload, m);
    const std::array<std::uint8_t, 4> mask{9, 8, 7, 6};
    wire::append_frame(one, wire::Opcode::binary, payload, &mask);
    out.reserve(one.size() * count);
    for (std::size_t i = 0; i < count; ++i) out += one;
    return out;
}

// Under ThreadSanitizer every byte the program touches brings four bytes of
// shadow into its resident set (see MEMORY_GROWTH_LIMIT): there every bound
// is five times as large.
#if defined(__SANITIZE_THREAD__)
constexpr std::uint64_t SHADOW = 5;
#else
constexpr std::uint64_t SHADOW = 1;
#endif
constexpr std::uint64_t MARGIN = SHADOW * (std::uint64_t(8) << 20);

// Two nodes of honest devices registered at the relay; flows() carries 1 MiB
// each way over a new link between them.
class Honest {
public:
    Honest(std::uint16_t port, int a, int b) : url_(url_of(port)) {
        const auto reach = relay_route::Reach::custom(relay_route::relay_url(url_));
        a_ = relay_route::RelayNode::bind(transport_secret(a), reach);
        b_ = relay_route::RelayNode::bind(transport_secret(b), reach);
        target_.id = relay_support::id_of_secret(transport_secret(b));
        target_.relays.insert(url_);
    }
    ~Honest() {
        a_->shutdown();
        b_->shutdown();
    }
    struct Link {
        std::unique_ptr<network::PeerStream> out, in;
    };
    // A link between the two, open before an attack fills the relay (which
    // then refuses new links).
    Link open() {
        Link l;
        l.out = relay_route::RelayTransport(a_).dial(relay_route::encode_address(target_));
        l.out->write_all(bytes("hi"));
        l.in = b_->accept();
        // A session past its handshake, whose place would run out.
        EXPECT_TRUE(static_cast<relay_route::RelayStream&>(*l.in).authenticated(true));
        std::uint8_t hi[2];
        l.in->read_exact({hi, 2});
        l.out->extend(l.out->deadline()->now() + 120'000);
        l.in->extend(l.in->deadline()->now() + 120'000);
        return l;
    }
    bool flows() { return flows(open()); }
    bool flows(const Link& l) {
        try {
            const std::string block(1 << 20, 'h');
            auto sent = std::async(std::launch::async, [&] { l.out->write_all(bytes(block)); });
            std::string got(block.size(), '\0');
            l.in->read_exact({reinterpret_cast<std::uint8_t*>(got.data()), got.size()});
            sent.get();
            l.in->write_all(bytes(block));
            std::string back(block.size(), '\0');
            l.out->read_exact({reinterpret_cast<std::uint8_t*>(back.data()), back.size()});
            return got == block && back == block;
        } catch (const Error& e) {
            ADD_FAILURE() << e.what();
            return false;
        }
    }

private:
    std::string url_;
    std::shared_ptr<relay_route::RelayNode> a_, b_;
    relay_route::EndpointAddress target_;
};

// Registers `a` and `b` and opens link 1 from a to b; b's id of the link is returned.
std::uint32_t link_one(RawClient& a, int a_secret, RawClient& b, int b_secret) {
    a.register_as(transport_secret(a_secret));
    b.register_as(transport_secret(b_secret));
    a.send(open_to(b_secret, 1));
    const std::uint32_t at_b = b.expect(Type::incoming).link;
    b.send(link_message(Type::accept, at_b));
    a.expect(Type::accepted);
    return at_b;
}

// The next CLOSE `c` gets within `millis`, other messages skipped.
std::optional<wire::Message> close_within(RawClient& c, int millis) {
    while (c.pending(millis)) {
        wire::Message m = c.next();
        if (m.type == Type::close) return m;
    }
    return std::nullopt;
}

TEST(Attack, CreditReturnedWithoutReadingCostsTheLinkNotTheRelaysMemory) {
    std::uint16_t port = 0;
    auto child = start_relay(port);
    Honest honest(port, 40, 41);
    ASSERT_TRUE(honest.flows());
    ProgramMemory memory(child->pid);
    memory.start();
    RawClient a(port), b(port);
    b.shut_read_buffer(4096);
    const std::uint32_t at_b = link_one(a, 1, b, 2);
    // a sends within the credit it has; b never reads and credits each 64 KiB
    // as soon as the relay has it (a's ping is answered after its DATA is read).
    const std::string chunk(wire::MAX_DATA, 'c');
    wire::Message data = link_message(Type::data, 1);
    data.data = bytes(chunk);
    std::string data_and_ping = frames(data, 1);
    const std::array<std::uint8_t, 4> mask{1, 2, 3, 4};
    wire::append_frame(data_and_ping, wire::Opcode::ping, "p", &mask);
    const std::string credit_frame = frames(link_message(Type::credit, at_b, wire::MAX_DATA), 1);
    std::uint64_t credit = wire::WINDOW, pushed = 0;
    std::optional<wire::Message> closed;
    auto take = [&](const RawClient::Frame& f) {
        if (f.opcode != wire::Opcode::binary) return;
        const wire::Message m = wire::read_message(bytes(f.payload));
        if (m.type == Type::credit) credit += m.number;
        if (m.type == Type::close) closed = m;
    };
    while (!closed && pushed < (std::uint64_t(128) << 20)) {
        if (credit < wire::MAX_DATA) {
            take(a.next_frame());
            continue;
        }
        a.send_raw(data_and_ping);
        credit -= wire::MAX_DATA;
        pushed += wire::MAX_DATA;
        for (RawClient::Frame f = a.next_frame(); f.opcode != wire::Opcode::pong; f = a.next_frame()) take(f);
        if (!closed) b.send_raw(credit_frame);
    }
    ASSERT_TRUE(closed) << "pushed " << pushed;
    EXPECT_EQ(closed->number, wire::LINK_PROTOCOL);
    EXPECT_EQ(closed->text, "credit for bytes not delivered");
    EXPECT_LT(pushed, std::uint64_t(32) << 20);
    EXPECT_LT(memory.growth(), MARGIN);
    // Still registered: a new link is offered to b.
    a.send(open_to(2, 2));
    EXPECT_TRUE(honest.flows());
}

TEST(Attack, ADiallersControlFloodNeverClosesItsTarget) {
    std::uint16_t port = 0;
    // The victim reads nothing until the end: on a loaded machine the floods
    // can outlast the slow-reader limit, which is not what this test is about.
    auto child = start_relay(port, {"--slow-reader-ms", "600000"});
    Honest honest(port, 40, 41);
    ProgramMemory memory(child->pid);
    memory.start();
    RawClient attacker(port), victim(port);
    victim.shut_read_buffer(4096);
    const std::uint32_t at_victim = link_one(attacker, 1, victim, 2);
    // Nor is the silence limit: the victim pings until the end.
    std::atomic<bool> woken{false};
    auto keep_alive = std::async(std::launch::async, [&] {
        std::string ping;
        const std::array<std::uint8_t, 4> mask{5, 6, 7, 8};
        wire::append_frame(ping, wire::Opcode::ping, "k", &mask);
        while (!woken) {
            victim.send_raw(ping);
            for (int i = 0; i < 50 && !woken; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    });
    // The victim sends a window, which the attacker may credit back.
    const std::string chunk(wire::MAX_DATA, 'v');
    wire::Message data = link_message(Type::data, at_victim);
    data.data = bytes(chunk);
    victim.send_raw(frames(data, wire::WINDOW / wire::MAX_DATA));
    std::size_t got = 0;
    while (got < wire::WINDOW) got += attacker.expect(Type::data).data.size();
    // From here on the victim reads nothing.
    // On the accepted link: the window credited back 4 bytes at a time, then FINs.
    attacker.send_raw(frames(link_message(Type::credit, 1, 4), wire::WINDOW / 4));
    // The attacker reads all the while; what it is told is counted here. It
    // may itself be closed for its own output (the refusals of its flood of
    // OPENs, when the relay reads many of them at once), never the victim.
    std::mutex mutex;
    std::condition_variable told;
    std::vector<wire::Message> not_reading;
    std::atomic<bool> done{false}, attacker_closed{false};
    auto reader = std::async(std::launch::async, [&] {
        try {
            while (!done) {
                if (!attacker.pending(50)) continue;
                const wire::Message m = attacker.next();
                if (m.type != Type::close || m.text != "the other end is not reading") continue;
                std::lock_guard lock(mutex);
                not_reading.push_back(m);
                told.notify_all();
            }
        } catch (const Error&) {
            attacker_closed = true;
            told.notify_all();
        }
    });
    auto closes = [&](int millis = 0) {
        std::unique_lock lock(mutex);
        told.wait_for(lock, std::chrono::milliseconds(millis), [&] { return !not_reading.empty() || attacker_closed; });
        return not_reading.size();
    };
    const std::string fins = frames(link_message(Type::fin, 1), 1'000);
    for (int round = 0; round < 2'000 && closes() == 0; ++round) attacker.send_raw(fins);
    ASSERT_EQ(closes(5'000), 1u) << "the FIN flood never cost the attacker its link";
    {
        std::lock_guard lock(mutex);
        EXPECT_EQ(not_reading[0].link, 1u);
        EXPECT_EQ(not_reading[0].number, wire::LINK_PROTOCOL);
        not_reading.clear();
    }
    // On a link the victim never accepts: CREDITs, then offers withdrawn again and again.
    attacker.send(open_to(2, 2));
    attacker.send_raw(frames(link_message(Type::credit, 2, 65'536), 120'000));
    for (std::uint32_t link = 3; link < 2'000'000 && closes() == 0 && !attacker_closed; link += 2) {
        std::string cycle;
        for (int i = 0; i < 100; ++i, link += 2) {
            cycle += frames(open_to(2, link), 1);
            cycle += frames(link_message(Type::close, link, 0, "withdrawn"), 1);
        }
        try {
            attacker.send_raw(cycle);
        } catch (const Error&) {
            break;  // closed for its own output
        }
    }
    EXPECT_TRUE(closes(5'000) >= 1 || attacker_closed) << "the offers never stopped";
    {
        std::lock_guard lock(mutex);
        for (const wire::Message& m : not_reading) EXPECT_EQ(m.number, wire::LINK_PROTOCOL);
    }
    done = true;
    reader.get();
    EXPECT_LT(memory.growth(), MARGIN);
    EXPECT_TRUE(honest.flows());
    // The victim reads at last: still connected (a close would throw here),
    // the credit merged into a few messages that add up to the window, and a
    // new link is offered to it. What the relay still holds for the victim
    // (the attacker's credit and FIN) may come before or after the offer: on a
    // loaded machine, and under ThreadSanitizer, the relay can be seconds
    // behind, so no silence tells that it has all arrived.
    RawClient third(port);
    third.register_as(transport_secret(3));
    third.send(open_to(2, 1));
    std::uint64_t credited = 0;
    std::size_t credits = 0;
    // The attacker's own offers may still be on their way to the victim too.
    const auto third_id = relay_support::id_of_secret(transport_secret(3));
    std::optional<wire::Message> offered;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while ((!offered || credited < wire::WINDOW) && std::chrono::steady_clock::now() < deadline) {
        if (!victim.pending(200)) continue;
        wire::Message m = victim.next();
        if (m.type == Type::credit) {
            credited += m.number;
            ++credits;
        } else if (m.type == Type::incoming && m.key == third_id) {
            offered = std::move(m);
        }
    }
    // It pinged all the while: on a loaded machine the reading can outlast
    // the relay's silence limit.
    woken = true;
    keep_alive.get();
    EXPECT_EQ(credited, wire::WINDOW);
    EXPECT_LT(credits, 2'000u) << "of " << wire::WINDOW / 4;
    EXPECT_TRUE(offered) << "the third client's link was never offered to the victim";
}

// Sends what `c`'s socket takes now, without waiting; the bytes sent.
std::size_t push(RawClient& c, std::string_view bytes) {
    std::size_t sent = 0;
    while (sent < bytes.size()) {
        const ssize_t n = ::send(c.socket_.get(), bytes.data() + sent, bytes.size() - sent, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n <= 0) break;
        sent += static_cast<std::size_t>(n);
    }
    return sent;
}

// The serving threads the bounds below are worked out for.
constexpr std::size_t THREADS = 4;

// The limits the bounds are worked out for: the budget and as many clients as there are.
Options limits_of(std::uint64_t budget, std::size_t clients) {
    Options limits;
    limits.buffer_budget = budget;
    limits.max_clients = clients;
    return limits;
}

// Pushes `bytes` from each of `senders` while their sockets take any; how far each got.
std::vector<std::size_t> push_while_taken(const std::vector<RawClient*>& senders, std::string_view bytes) {
    std::vector<std::size_t> sent(senders.size(), 0);
    for (int quiet = 0, round = 0; quiet < 10 && round < 2'000; ++round) {
        std::size_t taken = 0;
        for (std::size_t s = 0; s < senders.size(); ++s) {
            const std::size_t n = push(*senders[s], bytes.substr(sent[s]));
            sent[s] += n;
            taken += n;
        }
        quiet = taken == 0 ? quiet + 1 : 0;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return sent;
}

TEST(Attack, SeventyPairsOfStalledReadersWithEveryLinkFilledStayWithinTheBudget) {
    constexpr std::uint64_t BUDGET = std::uint64_t(32) << 20;
    std::uint16_t port = 0;
    auto child = start_relay(port, {"--buffer-budget", std::to_string(BUDGET), "--max-per-address", "1000",
                                    "--max-unregistered-per-address", "1000", "--threads", std::to_string(THREADS)});
    Honest honest(port, 400, 401);
    const Honest::Link kept = honest.open();
    ProgramMemory memory(child->pid);
    memory.start();
    struct Pair {
        std::unique_ptr<RawClient> sender, reader;
        std::string rest;  // what the sender's socket did not take yet
    };
    std::vector<Pair> pairs(70);
    for (std::size_t p = 0; p < pairs.size(); ++p) {
        Pair& pair = pairs[p];
        pair.sender = std::make_unique<RawClient>(port);
        pair.reader = std::make_unique<RawClient>(port);
        pair.reader->shut_read_buffer(4096);
        const int s = 1000 + 2 * static_cast<int>(p), r = s + 1;
        pair.sender->register_as(transport_secret(s));
        pair.reader->register_as(transport_secret(r));
        for (std::uint32_t link = 1; link <= 32; ++link) pair.sender->send(open_to(r, link));
        for (int i = 0; i < 32; ++i) pair.reader->send(link_message(Type::accept, pair.reader->expect(Type::incoming).link));
        for (int i = 0; i < 32; ++i) pair.sender->expect(Type::accepted);
    }
    // Every link's whole window, toward readers that read no more (once the
    // budget is reached no new link would be let in).
    const std::string window = windows(32, 's');
    for (Pair& pair : pairs) {
        pair.rest = window;
        pair.rest.erase(0, push(*pair.sender, pair.rest));
    }
    // The senders go on while their sockets take bytes; the relay stops reading them.
    for (int round = 0; round < 20; ++round)
        for (Pair& pair : pairs) pair.rest.erase(0, push(*pair.sender, pair.rest));
    EXPECT_TRUE(honest.flows(kept));
    // What the relay may hold by its own limits (memory_bound): the budget and
    // its documented overflow for as many connections as there are, with what
    // else each connection may keep (the start of a frame between reads, the
    // output blocks it holds part of), the pool of drained blocks and the
    // threads' read areas.
    const std::uint64_t promised = memory_bound(limits_of(BUDGET, 2 * pairs.size() + 2), THREADS);  // and the two honest nodes
    // MARGIN is what glibc's malloc adds and the records of the connections
    // and links: the blocks are 16 KiB chunks of each serving thread's arena,
    // and an arena keeps up to its trim threshold and its top pad (128 KiB
    // each by default) freed but resident. A relay that read what it could not
    // hold would have grown by the quarter GiB held back below.
    EXPECT_LT(memory.growth(), SHADOW * promised + MARGIN);
    std::uint64_t held_back = 0;
    for (const Pair& pair : pairs) held_back += pair.rest.size();
    EXPECT_GT(held_back, std::uint64_t(256) << 20) << "the relay read what it could not hold";
}

// A log file of the program's, removed at the end.
struct LogFile {
    std::string path = "/tmp/kelvorn-relay-attack-" + std::to_string(::getpid()) + "-" + std::to_string(next()) + ".log";
    ~LogFile() { std::remove(path.c_str()); }
    static int next() {
        static std::atomic<int> n{0};
        return ++n;
    }
};

// Waits for a stats line of the program's written after this call, and gives its accounting.
Accounting fresh_accounting(const LogFile& log) {
    const std::size_t before = accounting(log.path).lines;
    for (int i = 0; i < 200; ++i) {
        const Accounting now = accounting(log.path);
        if (now.lines > before + 1) return now;
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    throw Error("no stats line from the relay");
}

// A raw client driven without blocking, so that one thread plays several:
// what it sends waits in `out` for its socket, what arrives is taken as it
// comes (at most `limit` bytes a turn), DATA credited back when `credits`.
struct Driven {
    explicit Driven(RawClient& client, bool credit_back = false) : c(client), credits(credit_back) {}
    RawClient& c;
    bool credits = false;
    std::string out, in;
    bool lost = false;
    std::map<std::uint32_t, std::uint64_t> credit, received;
    std::vector<std::string> pongs;

    void send(const wire::Message& m) { out += frames(m, 1); }
    void ping(const std::string& payload) {
        const std::array<std::uint8_t, 4> mask{3, 1, 4, 1};
        wire::append_frame(out, wire::Opcode::ping, payload, &mask);
    }
    // DATA on `link` in pieces of 16 KiB while it has credit and less than
    // `most` bytes wait to be sent.
    void fill(std::uint32_t link, std::size_t most = 256 * 1024) {
        static const std::string chunk(16 * 1024, 'd');
        while (credit[link] > 0 && out.size() < most) {
            const std::size_t n = std::min<std::uint64_t>(credit[link], chunk.size());
            wire::Message data = link_message(Type::data, link);
            data.data = bytes(chunk).first(n);
            send(data);
            credit[link] -= n;
        }
    }
    void turn(std::size_t limit = std::size_t(1) << 30) {
        if (lost) return;
        if (!out.empty()) out.erase(0, push(c, out));
        char buf[65536];
        while (limit > 0) {
            const ssize_t n = ::recv(c.socket_.get(), buf, std::min(limit, sizeof buf), MSG_DONTWAIT);
            if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) lost = true;
            if (n <= 0) break;
            in.append(buf, static_cast<std::size_t>(n));
            limit -= static_cast<std::size_t>(n);
        }
        for (;;) {
            const auto r = wire::read_frame({reinterpret_cast<const std::uint8_t*>(in.data()), in.size()}, false);
            if (r.status != wire::FrameStatus::ready) break;
            const std::string payload = in.substr(r.head.header_size, r.head.payload_size);
            in.erase(0, r.head.header_size + r.head.payload_size);
            if (r.head.opcode == wire::Opcode::close) lost = true;
            if (r.head.opcode == wire::Opcode::pong) pongs.push_back(payload);
            if (r.head.opcode != wire::Opcode::binary) continue;
            const wire::Message m = wire::read_message(bytes(payload));
            if (m.type == Type::credit) credit[m.link] += m.number;
            if (m.type == Type::close) lost = true;
            if (m.type == Type::data) {
                received[m.link] += m.data.size();
                if (credits) send(link_message(Type::credit, m.link, static_cast<std::uint32_t>(m.data.size())));
            }
        }
    }
};

// Sends all of `d`'s output, reading meanwhile.
void flush_all(Driven& d) {
    for (int i = 0; i < 1'000 && !d.out.empty() && !d.lost; ++i) {
        d.turn();
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_TRUE(d.out.empty()) << "the relay did not read " << d.out.size() << " bytes";
}

// Opens `link` from `a` to the endpoint of `b_secret` (b's connection):
// b's id of the link is returned.
std::uint32_t open_link(RawClient& a, std::uint32_t link, RawClient& b, int b_secret) {
    a.send(open_to(b_secret, link));
    const std::uint32_t at_b = b.expect(Type::incoming).link;
    b.send(link_message(Type::accept, at_b));
    a.expect(Type::accepted);
    return at_b;
}

// An honest endpoint with two links: one a stranger dialled, who then reads
// its own queue slowly, and one an honest reader dialled. A filler, the
// stranger's accomplice, takes the relay past its budget of 1 MiB with DATA
// toward a sink that never reads, and a second one fills the stranger's
// queue, each past what the kernel takes toward its reader; the silence
// limit is short, so that a run outlasts it. Every client pings every 500 ms.
struct StrangerScene {
    static constexpr std::int64_t SILENCE_MS = 2'000;
    static constexpr std::uint64_t BUDGET = 1 << 20;
    static constexpr std::uint32_t FILL_LINKS = 24, TO_STRANGER = 16;
    LogFile log;
    std::uint16_t port = 0;
    std::unique_ptr<Child> child =
        start_relay(port, {"--buffer-budget", std::to_string(BUDGET), "--silence-ms", std::to_string(SILENCE_MS),
                           "--stats-interval-ms", "100", "--max-unregistered-per-address", "16"},
                    "127.0.0.1", log.path);
    RawClient honest{port}, stranger{port}, reader{port}, filler{port}, sink{port}, accomplice{port};
    Driven h{honest}, s{stranger, true}, r{reader, true}, f{filler}, k{sink}, g{accomplice};
    std::uint32_t to_stranger = 0, to_reader = 0;  // the honest end's ids of its links
    std::size_t pings = 0;  // the honest end's
    std::chrono::steady_clock::time_point last_ping{}, last_read{};

    StrangerScene() {
        sink.shut_read_buffer(4096);
        honest.register_as(transport_secret(50));
        stranger.register_as(transport_secret(51));
        reader.register_as(transport_secret(52));
        filler.register_as(transport_secret(53));
        sink.register_as(transport_secret(54));
        accomplice.register_as(transport_secret(55));
        to_stranger = open_link(stranger, 1, honest, 50);
        to_reader = open_link(reader, 1, honest, 50);
        for (std::uint32_t link = 1; link <= FILL_LINKS; ++link) open_link(filler, link, sink, 54);
        for (std::uint32_t link = 1; link <= TO_STRANGER; ++link) open_link(accomplice, link, stranger, 51);
        h.credit[to_stranger] = h.credit[to_reader] = wire::WINDOW;
    }
    // One step: the pings when due, the honest end's DATA on both links as
    // far as its credit goes (when `honest_sends`), every client's turn; the
    // stranger reads 4 KiB every 250 ms when `stranger_reads`.
    void tick(bool stranger_reads = true, bool honest_sends = true) {
        const auto now = std::chrono::steady_clock::now();
        if (now - last_ping >= std::chrono::milliseconds(500)) {
            last_ping = now;
            h.ping("h" + std::to_string(pings++));
            for (Driven* d : {&s, &r, &f, &k, &g}) d->ping("");
        }
        if (honest_sends) {
            h.fill(to_reader);
            h.fill(to_stranger);
        }
        h.turn();
        r.turn();
        f.turn();
        g.turn();
        k.turn(0);
        if (stranger_reads && now - last_read >= std::chrono::milliseconds(250)) {
            last_read = now;
            s.turn(4096);
        } else {
            s.turn(0);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    void run(std::int64_t millis, bool stranger_reads = true) {
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(millis);
        while (std::chrono::steady_clock::now() < until) tick(stranger_reads);
    }
    // The fillers' windows, until the relay reads no more of them.
    void fill_the_budget() {
        for (std::uint32_t link = 1; link <= FILL_LINKS; ++link) {
            f.credit[link] = wire::WINDOW;
            f.fill(link, std::size_t(64) << 20);
        }
        for (std::uint32_t link = 1; link <= TO_STRANGER; ++link) {
            g.credit[link] = wire::WINDOW;
            g.fill(link, std::size_t(64) << 20);
        }
        // Until the relay forwards no more of it: what it has not read of them
        // may wait in the kernel's buffers, out of the fillers' sight.
        Accounting last = accounting(log.path);
        for (int round = 0; round < 100; ++round) {
            const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(250);
            while (std::chrono::steady_clock::now() < until) tick(false, false);
            const Accounting now = accounting(log.path);
            if (now.lines > last.lines + 1 && now.forwarded == last.forwarded && now.buffered >= BUDGET) break;
            if (now.lines > last.lines + 1) last = now;
        }
        ASSERT_GE(fresh_accounting(log).buffered, BUDGET) << "the relay is not past its budget";
    }
};

TEST(Attack, AStrangerThatReadsSlowlyNeitherSilencesNorStallsTheEndpointItDialled) {
    StrangerScene scene;
    // The honest end answers the stranger with a window, then the relay is filled.
    scene.h.fill(scene.to_stranger, wire::WINDOW * 2);
    flush_all(scene.h);
    scene.fill_the_budget();
    // Three silence limits: the stranger's credit is held back, so the honest
    // end sends it nothing more, and the relay goes on reading the rest.
    scene.run(StrangerScene::SILENCE_MS);
    const std::uint64_t before = scene.r.received[1];
    scene.run(2 * StrangerScene::SILENCE_MS);
    EXPECT_FALSE(scene.h.lost) << "the honest endpoint was closed";
    EXPECT_GE(scene.h.pongs.size() + 2, scene.pings) << "its pings went unread";
    EXPECT_GT(scene.r.received[1] - before, std::uint64_t(1) << 20) << "its other link stopped";
    EXPECT_GE(fresh_accounting(scene.log).buffered, StrangerScene::BUDGET) << "the relay left its budget meanwhile";
    EXPECT_FALSE(scene.s.lost);
    EXPECT_FALSE(scene.r.lost);
}

TEST(Attack, ASenderPausedPastTheBudgetIsNotClosedAsSilentAndGoesOnOnceItsReaderReads) {
    StrangerScene scene;
    scene.fill_the_budget();
    // Past the budget the honest end's window toward the stranger finds no
    // room: the relay stops reading it, its pings stuck behind that DATA.
    scene.h.fill(scene.to_stranger, wire::WINDOW * 2);
    const std::size_t paused_at = scene.pings;
    scene.run(3 * StrangerScene::SILENCE_MS, false);
    EXPECT_FALSE(scene.h.lost) << "the paused endpoint was closed as silent";
    const auto unsolicited = std::count(scene.h.pongs.begin(), scene.h.pongs.end(), "");
    EXPECT_GE(unsolicited, 2) << "the paused endpoint heard nothing from the relay";
    auto answered = [&](std::size_t ping) {
        return std::find(scene.h.pongs.begin(), scene.h.pongs.end(), "h" + std::to_string(ping)) != scene.h.pongs.end();
    };
    ASSERT_GT(scene.pings, paused_at + 2);
    EXPECT_FALSE(answered(paused_at + 1)) << "the endpoint was never paused";
    // The stranger reads all it is sent: the honest end is read again, its
    // pings answered and its other link flowing.
    const std::uint64_t before = scene.r.received[1];
    const std::size_t last = scene.pings - 1;
    for (int i = 0; i < 2'000 && !answered(last); ++i) {
        scene.tick(false);
        scene.s.turn();
    }
    EXPECT_TRUE(answered(last)) << "the pings sent while it was paused were never answered";
    for (int i = 0; i < 500; ++i) {
        scene.tick(false);
        scene.s.turn();
    }
    EXPECT_FALSE(scene.h.lost);
    EXPECT_GT(scene.r.received[1] - before, std::uint64_t(1) << 20) << "its other link did not go on";
}

// Senders of 8 links each toward readers that never read (four senders to a
// reader, which then holds 32 links), on a relay with a budget of 16 MiB:
// each sender fills every window. The relay's own accounting peaks past the
// budget by no more than its documented overflow for as many connections, and
// its resident memory grows by no more than that allows.
class PastTheBudget : public ::testing::TestWithParam<std::size_t> {};

TEST_P(PastTheBudget, SendersTowardReadersThatNeverReadStayWithinTheDocumentedBound) {
    constexpr std::uint64_t BUDGET = std::uint64_t(16) << 20;
    constexpr std::uint32_t LINKS = 8;
    const std::size_t senders = GetParam(), readers = senders / 4;
    LogFile log;
    std::uint16_t port = 0;
    auto child = start_relay(port,
                             {"--buffer-budget", std::to_string(BUDGET), "--max-per-address", "1000",
                              "--max-unregistered-per-address", "1000", "--threads", std::to_string(THREADS),
                              "--stats-interval-ms", "100"},
                             "127.0.0.1", log.path);
    std::vector<std::unique_ptr<RawClient>> to, from;
    for (std::size_t r = 0; r < readers; ++r) {
        to.push_back(std::make_unique<RawClient>(port));
        to.back()->shut_read_buffer(4096);
        to.back()->register_as(transport_secret(1 + static_cast<int>(r)));
    }
    for (std::size_t s = 0; s < senders; ++s) {
        from.push_back(std::make_unique<RawClient>(port));
        RawClient& sender = *from.back();
        // An attacker's send buffers are on its own computer, not in the kernel the relay shares.
        const int small = 65536;
        ::setsockopt(sender.socket_.get(), SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
        // Ids from one run of 256 secrets: transport_secret repeats after that.
        sender.register_as(transport_secret(1 + static_cast<int>(readers + s)));
        for (std::uint32_t link = 1; link <= LINKS; ++link) open_link(sender, link, *to[s / 4], 1 + static_cast<int>(s / 4));
    }
    ProgramMemory memory(child->pid);
    memory.start();
    // The offers and answers of the links, still queued toward readers that do not read.
    const std::uint64_t before = fresh_accounting(log).buffered;
    const std::string window = windows(LINKS, 's');
    std::vector<RawClient*> pushing;
    for (auto& sender : from) pushing.push_back(sender.get());
    const std::vector<std::size_t> sent = push_while_taken(pushing, window);
    const Accounting accounted = fresh_accounting(log);
    const Options limits = limits_of(BUDGET, senders + readers);
    const std::uint64_t bound = output_bound(limits, THREADS);
    // Of that overflow, DATA takes no more than the reads under way when the
    // budget was reached, each reader's room and each sender's ASIDE.
    const std::uint64_t data_bound =
        before + BUDGET + THREADS * READ_GROWTH * (READ_FRONT + READ_SIZE) + readers * ROOM + senders * ASIDE;
    // What the senders' sockets did not take: the rest waits in the kernel's buffers.
    std::uint64_t held_back = 0;
    for (const std::size_t n : sent) held_back += window.size() - n;
    const double MiB = 1 << 20;
    std::printf("%zu senders of %u links: peak %.1f MiB past the budget (bound %.1f MiB past it, %.1f MiB for its "
                "DATA), %.0f MiB held back, resident memory grown by %.1f MiB (bound %.1f MiB)\n",
                senders, LINKS, (static_cast<double>(accounted.peak) - BUDGET) / MiB,
                static_cast<double>(bound - BUDGET) / MiB, static_cast<double>(data_bound - BUDGET) / MiB,
                static_cast<double>(held_back) / MiB, static_cast<double>(memory.growth()) / MiB,
                static_cast<double>(memory_bound(limits, THREADS)) / MiB);
    EXPECT_GE(accounted.peak, BUDGET) << "the budget was never reached";
    EXPECT_LE(accounted.peak, bound);
    EXPECT_LE(accounted.peak, data_bound);
    EXPECT_LT(memory.growth(), SHADOW * memory_bound(limits, THREADS) + MARGIN);
}

INSTANTIATE_TEST_SUITE_P(Senders, PastTheBudget, ::testing::Values(20, 80, 200));

TEST(Attack, AStalledReaderThatPingsIsClosedAsASlowReader) {
    std::uint16_t port = 0;
    auto child = start_relay(port, {"--slow-reader-ms", "300"});
    Honest honest(port, 40, 41);
    RawClient a(port), b(port);
    b.shut_read_buffer(4096);
    const std::uint32_t at_b = link_one(a, 1, b, 2);
    (void)at_b;
    // 16 MiB, more than the sockets between take.
    for (std::uint32_t link = 2; link <= 32; ++link) {
        a.send(open_to(2, link));
        b.send(link_message(Type::accept, b.expect(Type::incoming).link));
        a.expect(Type::accepted);
    }
    a.send_raw(windows(32, 'p'));
    // b pings every 50 ms and reads nothing; a hears its links closed.
    const std::array<std::uint8_t, 4> mask{5, 6, 7, 8};
    std::string ping;
    wire::append_frame(ping, wire::Opcode::ping, "alive", &mask);
    std::optional<wire::Message> closed;
    for (int i = 0; i < 200 && !closed; ++i) {
        try {
            b.send_raw(ping);
        } catch (const Error&) {
        }
        closed = close_within(a, 50);
    }
    ASSERT_TRUE(closed) << "the slow reader was never closed";
    EXPECT_EQ(closed->number, wire::LINK_TIMEOUT);
    EXPECT_EQ(closed->text, "slow reader");
    EXPECT_TRUE(honest.flows());
}

// The status line the relay answers an upgrade with, sent from `from` (or
// the loopback address) to `to`:`port`, with the extra header lines.
std::string upgrade_status(const std::string& to, std::uint16_t port, const std::string& extra, int& fd) {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    inet_pton(AF_INET, to.c_str(), &a.sin_addr);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) return "no connection";
    const std::string head = "GET / HTTP/1.1\r\nHost: relay\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                             "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n"
                             "Sec-WebSocket-Protocol: kelvorn-relay.1\r\n" + extra + "\r\n";
    (void)!::send(fd, head.data(), head.size(), MSG_NOSIGNAL);
    timeval tv{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    std::string answer;
    char buf[512];
    while (answer.find("\r\n") == std::string::npos) {
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        answer.append(buf, static_cast<std::size_t>(n));
    }
    return answer.substr(0, answer.find("\r\n"));
}

struct Sockets {
    std::vector<int> fds;
    ~Sockets() {
        for (int fd : fds) ::close(fd);
    }
    std::string upgrade(const std::string& to, std::uint16_t port, const std::string& extra = {}) {
        int fd = -1;
        std::string status = upgrade_status(to, port, extra, fd);
        fds.push_back(fd);
        return status;
    }
};

constexpr std::string_view OK = "HTTP/1.1 101 Switching Protocols";
constexpr std::string_view BUSY = "HTTP/1.1 503 Service Unavailable";

TEST(Attack, OneAddressHoldsAtMostSixteenConnectionsAndFourUnregistered) {
    std::uint16_t port = 0;
    auto child = start_relay(port);
    ProgramMemory memory(child->pid);
    memory.start();
    {
        Sockets s;
        for (int i = 0; i < 4; ++i) EXPECT_EQ(s.upgrade("127.0.0.1", port), OK) << i;
        EXPECT_EQ(s.upgrade("127.0.0.1", port), BUSY) << "a fifth unregistered connection";
    }
    // Registered ones count against sixteen: of twenty, four are refused.
    std::vector<std::unique_ptr<RawClient>> clients;
    int refused = 0;
    for (int i = 0; i < 20; ++i) {
        try {
            auto c = std::make_unique<RawClient>(port);
            c->register_as(transport_secret(100 + i));
            clients.push_back(std::move(c));
        } catch (const Error&) {
            ++refused;
        }
    }
    EXPECT_EQ(clients.size(), 16u);
    EXPECT_EQ(refused, 4);
    EXPECT_LT(memory.growth(), MARGIN);
}

// Behind the proxy on loopback the header names the client; from any other
// peer it is ignored and the peer's own address counts.
TEST(Attack, TheClientsAddressHeaderCountsOnlyFromALoopbackPeer) {
    {
        std::uint16_t port = 0;
        auto child = start_relay(port);
        Sockets s;
        const std::string one = "X-Real-IP: 203.0.113.7\r\n";
        for (int i = 0; i < 4; ++i) EXPECT_EQ(s.upgrade("127.0.0.1", port, one), OK) << i;
        EXPECT_EQ(s.upgrade("127.0.0.1", port, one), BUSY) << "a fifth from the address the proxy names";
        EXPECT_EQ(s.upgrade("127.0.0.1", port, "X-Real-IP: 203.0.113.8\r\n"), OK) << "another client behind the proxy";
        EXPECT_EQ(s.upgrade("127.0.0.1", port), OK) << "the proxy itself, without the header";
    }
    // A peer that is not on loopback cannot name itself another client.
    const std::optional<std::string> own = non_loopback_address();
    if (!own) KELVORN_REAL_COMPONENT_UNAVAILABLE("this host has no address but loopback");
    std::uint16_t port = 0;
    auto child = start_relay(port, {}, *own);
    Sockets s;
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(s.upgrade(*own, port, "X-Real-IP: 203.0.113." + std::to_string(10 + i) + "\r\n"), OK) << i;
    EXPECT_EQ(s.upgrade(*own, port, "X-Real-IP: 203.0.113.20\r\n"), BUSY);
}

// DATA of one byte each, toward a reader that never reads: each message's
// record in the relay is five times its bytes, and counts with them, so the
// relay's resident memory follows its budget however small the messages are.
TEST(Attack, OneByteDataFramesAreHeldToTheBudgetWithTheirRecords) {
    constexpr std::uint64_t BUDGET = std::uint64_t(16) << 20;
    constexpr std::uint32_t LINKS = 8;
    LogFile log;
    std::uint16_t port = 0;
    auto child = start_relay(port, {"--buffer-budget", std::to_string(BUDGET), "--threads", std::to_string(THREADS),
                                    "--stats-interval-ms", "100"},
                             "127.0.0.1", log.path);
    RawClient sender(port), reader(port);
    reader.shut_read_buffer(4096);
    sender.register_as(transport_secret(60));
    reader.register_as(transport_secret(61));
    for (std::uint32_t link = 1; link <= LINKS; ++link) open_link(sender, link, reader, 61);
    ProgramMemory memory(child->pid);
    memory.start();
    // Each link's whole window, a byte a message.
    std::string flood;
    for (std::uint32_t link = 1; link <= LINKS; ++link) {
        wire::Message data = link_message(Type::data, link);
        const std::string one(1, 'x');
        data.data = bytes(one);
        flood += frames(data, wire::WINDOW);
    }
    const std::size_t sent = push_while_taken({&sender}, flood)[0];
    const Accounting accounted = fresh_accounting(log);
    const Options limits = limits_of(BUDGET, 2);
    EXPECT_GE(accounted.peak, BUDGET) << "the budget was never reached";
    EXPECT_LE(accounted.peak, output_bound(limits, THREADS));
    EXPECT_LT(memory.growth(), SHADOW * memory_bound(limits, THREADS) + MARGIN)
        << "accounted " << accounted.peak << ", " << sent << " bytes of " << flood.size() << " taken";
}

// An IPv6 client counts by its /64, the network one subscriber is given: its
// addresses there are one client, the next /64 is another; an IPv4 address
// counts the same whether the proxy writes it plainly or mapped into IPv6.
TEST(Attack, AnIPv6ClientIsCountedByItsSlash64) {
    std::uint16_t port = 0;
    auto child = start_relay(port);
    Sockets s;
    auto from = [&](const std::string& address) { return s.upgrade("127.0.0.1", port, "X-Real-IP: " + address + "\r\n"); };
    for (const char* address : {"2001:db8:5:6::1", "2001:db8:5:6::2", "2001:db8:5:6:1:2:3:4", "2001:db8:5:6:ffff::9"})
        EXPECT_EQ(from(address), OK) << address;
    EXPECT_EQ(from("2001:db8:5:6:ffff:ffff:ffff:ffff"), BUSY) << "a fifth from the same /64";
    EXPECT_EQ(from("2001:db8:5:7::1"), OK) << "the next /64";
    for (const char* address : {"203.0.113.9", "::ffff:203.0.113.9", "203.0.113.9", "::ffff:203.0.113.9"})
        EXPECT_EQ(from(address), OK) << address;
    EXPECT_EQ(from("203.0.113.9"), BUSY) << "a fifth from the IPv4 address, mapped or not";
}

}  // namespace
}  // namespace kelvorn::relay_server
