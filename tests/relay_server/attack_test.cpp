// The relay against clients that lie: each attack plays against the
// kelvorn-relay program on loopback, and the relay's resident memory stays
// within its budget and a fixed margin while an honest link on the same relay
// keeps carrying its bytes.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "base/error.hpp"
#include "relay_node/relay_node.hpp"
#include "../support/relay.hpp"
#include "program.hpp"

namespace kelvorn::relay_server {
namespace {

using relay_support::link_message;
using relay_support::RawClient;
using relay_support::transport_secret;
namespace wire = relay_route::wire;
using wire::Type;

std::span<const std::uint8_t> bytes(const std::string& s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

std::string url_of(std::uint16_t port) { return "http://127.0.0.1:" + std::to_string(port) + "/"; }

wire::Message open_to(int target, std::uint32_t link) {
    wire::Message m = link_message(Type::open, link, 0, std::string(wire::ALPN));
    m.key = relay_support::id_of_secret(transport_secret(target));
    return m;
}

// The frames of `count` copies of `m`, masked as a client sends them.
std::string frames(const wire::Message& m, std::size_t count) {
    std::string payload, one, out;
    wire::append_message(payload, m);
    const std::array<std::uint8_t, 4> mask{9, 8, 7, 6};
    wire::append_frame(one, wire::Opcode::binary, payload, &mask);
    out.reserve(one.size() * count);
    for (std::size_t i = 0; i < count; ++i) out += one;
    return out;
}

// Under ThreadSanitizer every byte touched brings its shadow along.
#if defined(__SANITIZE_THREAD__)
constexpr std::uint64_t MARGIN = std::uint64_t(40) << 20;
#else
constexpr std::uint64_t MARGIN = std::uint64_t(8) << 20;
#endif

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
    bool flows() {
        try {
            auto out = relay_route::RelayTransport(a_).dial(relay_route::encode_address(target_));
            const std::string block(1 << 20, 'h');
            auto sent = std::async(std::launch::async, [&] { out->write_all(bytes(block)); });
            auto in = b_->accept();
            std::string got(block.size(), '\0');
            in->read_exact({reinterpret_cast<std::uint8_t*>(got.data()), got.size()});
            sent.get();
            in->write_all(bytes(block));
            std::string back(block.size(), '\0');
            out->read_exact({reinterpret_cast<std::uint8_t*>(back.data()), back.size()});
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
    auto child = start_relay(port);
    Honest honest(port, 40, 41);
    ProgramMemory memory(child->pid);
    memory.start();
    RawClient attacker(port), victim(port);
    victim.shut_read_buffer(4096);
    const std::uint32_t at_victim = link_one(attacker, 1, victim, 2);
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
    std::optional<wire::Message> closed;
    const std::string fins = frames(link_message(Type::fin, 1), 10'000);
    for (int round = 0; round < 200 && !closed; ++round) {
        attacker.send_raw(fins);
        closed = close_within(attacker, 0);
    }
    if (!closed) closed = close_within(attacker, 2'000);
    ASSERT_TRUE(closed) << "the FIN flood never cost the attacker its link";
    EXPECT_EQ(closed->link, 1u);
    EXPECT_EQ(closed->number, wire::LINK_PROTOCOL);
    EXPECT_EQ(closed->text, "the other end is not reading");
    // On a link the victim never accepts: CREDITs, then offers withdrawn again and again.
    attacker.send(open_to(2, 2));
    attacker.send_raw(frames(link_message(Type::credit, 2, 65'536), 120'000));
    closed.reset();
    for (std::uint32_t link = 3; link < 2'000'000 && !closed; link += 2) {
        std::string cycle;
        for (int i = 0; i < 1'000; ++i, link += 2) {
            cycle += frames(open_to(2, link), 1);
            cycle += frames(link_message(Type::close, link, 0, "withdrawn"), 1);
        }
        attacker.send_raw(cycle);
        closed = close_within(attacker, 0);
    }
    if (!closed) closed = close_within(attacker, 2'000);
    ASSERT_TRUE(closed) << "the offers never stopped";
    EXPECT_EQ(closed->number, wire::LINK_PROTOCOL);
    EXPECT_EQ(closed->text, "the other end is not reading");
    EXPECT_LT(memory.growth(), MARGIN);
    EXPECT_TRUE(honest.flows());
    // The victim reads at last: still connected (a close would throw here),
    // the credit merged into a few messages that add up to the window, and a
    // new link is offered to it.
    std::uint64_t credited = 0;
    std::size_t credits = 0;
    while (victim.pending(1'000)) {
        const wire::Message m = victim.next();
        if (m.type == Type::credit) {
            credited += m.number;
            ++credits;
        }
    }
    EXPECT_EQ(credited, wire::WINDOW);
    EXPECT_LT(credits, 2'000u) << "of " << wire::WINDOW / 4;
    attacker.send(open_to(2, 1'000'001));
    EXPECT_EQ(victim.expect(Type::incoming).key, relay_support::id_of_secret(transport_secret(1)));
}

}  // namespace
}  // namespace kelvorn::relay_server
