// The relay server: the registration proof, its caps and strict frames,
// credit, bounded memory for a stalled reader, links between connections of
// different serving threads, its logs, and the program
// itself (ready line, SIGTERM, its resident memory under a stalled reader and
// a ping flood, its shipped systemd unit).
#include "test_paths.hpp"
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <future>
#include <mutex>
#include <random>
#include <thread>

#include "base/error.hpp"
#include "base/hex.hpp"
#include "relay_node/relay_node.hpp"
#include "../support/real_component.hpp"
#include "../support/relay.hpp"
#include "program.hpp"

namespace kelvorn::relay_server {
namespace {

using relay_support::InProcessRelay;
using relay_support::link_message;
using relay_support::RawClient;
using relay_support::transport_secret;
namespace wire = relay_route::wire;
using wire::Type;


// Builds an OPEN whose `key` is the target's id, derived here from its secret. `link` is the
// number the sender picks for its own end; the relay gives the target's end another one.
wire::Message open_to(const std::string& target_secret, std::uint32_t link) {
    wire::Message m = link_message(Type::open, link, 0, std::string(wire::ALPN));
    m.key = relay_support::id_of_secret(target_secret);
    return m;
}

// The count of a refusal, once the relay's loop has published it.
std::uint64_t refusals(relay_server::Server& server, const std::string& reason, std::uint64_t at_least = 1) {
    // Looks up to 200 times, 10 ms apart, so about two seconds in all. A reason that stays absent
    // or below `at_least` gives 0, which makes the caller's comparison fail instead of leaving the
    // test hanging.
    for (int i = 0; i < 200; ++i) {
        const Stats stats = server.stats();
        // `it` points into this round's `stats`, so the lookup, the check against end() and the
        // count returned all belong to one snapshot.
        if (auto it = stats.refusals.find(reason); it != stats.refusals.end() && it->second >= at_least) return it->second;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return 0;
}

// Collects the log lines of an in-process relay.
// Registers `a` and `b` and opens link 1 from a to b; b's id of the link is returned.
std::uint32_t link_pair(RawClient& a, RawClient& b) {
    // Both ends are registered before the OPEN goes out, because it names b by its id.
    a.register_as(transport_secret(1));
    b.register_as(transport_secret(2));
    a.send(open_to(transport_secret(2), 1));
    // b learns its number for the link from INCOMING and has to use it in what it sends, while a
    // goes on saying 1 for the same link.
    const std::uint32_t at_b = b.expect(Type::incoming).link;
    b.send(link_message(Type::accept, at_b));
    // Waiting for ACCEPTED means that the link is established before a caller sends DATA on it.
    a.expect(Type::accepted);
    return at_b;
}

// Lines come in on the relay's side while the test may be reading, so both go through the mutex.
// The function from sink() keeps a pointer to this object: a Log has to be declared before the
// relay that writes to it, so that it is destroyed after it.
struct Log {
    std::mutex mutex;
    std::string text;
    std::function<void(std::string_view)> sink() {
        return [this](std::string_view line) {
            std::lock_guard lock(mutex);
            text += std::string(line) + "\n";
        };
    }
    // Returns a copy made under the lock, so the caller can search it while more lines arrive.
    std::string get() {
        std::lock_guard lock(mutex);
        return text;
    }
};

// Runs the cases one after another against the same relay, each on a new connection. A case leaves
// the connection where the next message must be DENIED with its code, and the count of registered
// endpoints has to be back at 0 before the next case starts.
TEST(Registration, DeniesEveryBadProofAndRegistersNothing) {
    Log log;
    Options options;
    // Half of the 400 ms that the "too late" case sleeps, so that case is past the limit when it
    // looks for its answer.
    options.hello_timeout_ms = 200;
    // Secret 3 is left out on purpose: in the "not allowed" case the proof itself is right and the
    // list is what refuses it.
    options.allow = std::set<Key>{relay_support::id_of_secret(transport_secret(1)),
                                  relay_support::id_of_secret(transport_secret(2))};
    options.log = log.sink();
    InProcessRelay relay(options);
    InProcessRelay middle;  // another relay whose challenge is passed on

    struct Case {
        std::string name;
        std::function<void(RawClient&)> act;
        wire::Denied code;
    };
    const std::string other_url = "http://127.0.0.1:1/";
    const std::vector<Case> cases = {
        {"wrong signature",
         [&](RawClient& c) {
             // The challenge is taken off the connection first, so that the next message the loop
             // reads is the relay's answer.
             c.expect(Type::challenge);
             wire::Message hello;
             hello.type = Type::hello;
             hello.key = relay_support::id_of_secret(transport_secret(1));
             // A fixed fill that depends on neither the nonce nor the URL, under a key that is on
             // the allow list: the signature is what is wrong here.
             hello.signature.fill(7);
             c.send(hello);
         },
         wire::Denied::bad_signature},
        {"another connection's nonce",
         [&](RawClient& c) {
             // `first` stays open while c answers with its nonce, so the nonce is still a current
             // one, but of the wrong connection. A proof has to count for the connection that was
             // challenged and for no other.
             RawClient first(relay.port());
             first.expect(Type::challenge);
             c.hello(transport_secret(1), std::nullopt, first.nonce);
         },
         wire::Denied::bad_signature},
        {"another relay's URL",
         [&](RawClient& c) {
             // The middle relay's own URL signed over the real relay's challenge.
             c.hello(transport_secret(1), middle.url());
         },
         wire::Denied::bad_signature},
        {"another URL", [&](RawClient& c) { c.hello(transport_secret(1), other_url); }, wire::Denied::bad_signature},
        {"not a point",
         [&](RawClient& c) {
             // The key is 2 followed by zeros and the signature is left unset. The code expected
             // is not_a_point, not bad_signature, so the key has to be judged before the
             // signature.
             c.expect(Type::challenge);
             wire::Message hello;
             hello.type = Type::hello;
             hello.key.fill(0);
             hello.key[0] = 2;
             c.send(hello);
         },
         wire::Denied::not_a_point},
        {"not allowed", [&](RawClient& c) { c.hello(transport_secret(3)); }, wire::Denied::not_allowed},
        {"too late",
         [&](RawClient& c) {
             c.expect(Type::challenge);
             std::this_thread::sleep_for(std::chrono::milliseconds(400));
         },
         wire::Denied::too_late},
        {"second hello",
         [&](RawClient& c) {
             // This is the case that does register first. Its second hello carries no signature,
             // yet the answer has to be the protocol code: a hello after registration is refused
             // for coming at all, before its proof matters.
             c.register_as(transport_secret(2));
             wire::Message hello;
             hello.type = Type::hello;
             hello.key = relay_support::id_of_secret(transport_secret(2));
             c.send(hello);
         },
         wire::Denied::protocol},
    };
    for (const Case& c : cases) {
        RawClient client(relay.port());
        c.act(client);
        wire::Message m = client.next();
        EXPECT_EQ(m.type, Type::denied) << c.name;
        EXPECT_EQ(m.number, static_cast<std::uint32_t>(c.code)) << c.name << ": " << m.text;
        // The count is published by the relay's loop some time after the DENIED is sent, so the
        // test gives it up to half a second. After "second hello" it has to fall from 1 to 0.
        for (int i = 0; i < 50 && relay.server().stats().registered > 0; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        EXPECT_EQ(relay.server().stats().registered, 0u) << c.name;
    }
    // Never a nonce or a signature in the log.
    EXPECT_EQ(log.get().find("nonce "), std::string::npos);
}

// Registers the same identity on two connections. The older one is told that it was replaced, a
// link that ended at it is closed toward the dialler, and a new OPEN for that identity reaches the
// newer connection.
TEST(Registration, TheLatestValidOneWinsAndClosesTheOlderLinks) {
    InProcessRelay relay;
    RawClient first(relay.port()), dialler(relay.port());
    first.register_as(transport_secret(1));
    dialler.register_as(transport_secret(2));
    dialler.send(open_to(transport_secret(1), 1));
    const wire::Message incoming = first.expect(Type::incoming);
    first.send(link_message(Type::accept, incoming.link));
    dialler.expect(Type::accepted);
    RawClient second(relay.port());
    second.register_as(transport_secret(1));
    // The older connection is told with a DENIED although it had been registered: the message also
    // ends a registration that was once good.
    const wire::Message replaced = first.expect(Type::denied);
    EXPECT_EQ(replaced.text, "replaced");
    EXPECT_EQ(dialler.expect(Type::close).text, "peer connection lost");
    // The new registration takes the links now.
    dialler.send(open_to(transport_secret(1), 2));
    // Numbers the relay hands out have RELAY_LINK_BIT set, unlike the small ones the dialler
    // chooses, here 1 and 2.
    EXPECT_EQ(second.expect(Type::incoming).link & wire::RELAY_LINK_BIT, wire::RELAY_LINK_BIT);
}

TEST(Caps, AnAddressCountsByItsSlash64OrItsIPv4Address) {
    const std::pair<const char*, const char*> cases[] = {
        {"2001:db8:5:6::1", "2001:db8:5:6::/64"},
        {"2001:DB8:5:6:ffff:ffff:ffff:ffff", "2001:db8:5:6::/64"},
        {"2001:db8:5:7::", "2001:db8:5:7::/64"},
        {"::1", "::/64"},
        {"::ffff:203.0.113.9", "203.0.113.9"},
        {"203.0.113.9", "203.0.113.9"},
    };
    for (const auto& [address, key] : cases) EXPECT_EQ(address_key(address), key) << address;
}

// Goes through the limits in turn on one relay: links between two clients, clients in all, the
// HTTP head, and the frames after the upgrade. The parts share the six client places, so each has
// to let go of its connections before the next can count on them.
TEST(Caps, RefuseWhatGoesPastTheirLimits) {
    Options options;
    options.max_clients = 6;
    // All clients of this test come from the loopback address. With 16 places per address, the
    // limit of six clients is the one reached first.
    options.max_unregistered_per_address = 16;
    // Both time-outs are far below the 2 and 3 seconds the test waits further down, so their
    // effect is seen within those waits.
    options.head_timeout_ms = 300;
    options.open_timeout_ms = 300;
    InProcessRelay relay(options);
    // The 33rd link.
    {
        RawClient a(relay.port()), b(relay.port());
        a.register_as(transport_secret(1));
        b.register_as(transport_secret(2));
        for (std::uint32_t i = 1; i <= 32; ++i) a.send(open_to(transport_secret(2), i));
        // Taking all 32 INCOMING shows that 32 links are open before the 33rd is tried. b accepts
        // none of them, which sets up the time-out checked below.
        for (int i = 0; i < 32; ++i) b.expect(Type::incoming);
        a.send(open_to(transport_secret(2), 33));
        const wire::Message refused = a.expect(Type::close);
        EXPECT_EQ(refused.link, 33u);
        EXPECT_EQ(refused.text, "too many links");
        // Never accepted: closed at both ends after the time-out.
        for (int i = 0; i < 32; ++i) EXPECT_EQ(a.expect(Type::close, 3'000).text, "link not accepted in time");
        EXPECT_EQ(b.expect(Type::close, 3'000).text, "link not accepted in time");
    }
    // The relay has to notice that a and b are gone. Until then they take two of the six places,
    // and the six clients below would not all get in.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    // --max-clients + 1.
    {
        std::vector<std::unique_ptr<RawClient>> clients;
        for (int i = 0; i < 6; ++i) clients.push_back(std::make_unique<RawClient>(relay.port()));
        // The Bare client sends no request, so the 503 has to come from the number of connections
        // alone, without the relay waiting for a head.
        RawClient extra(relay.port(), RawClient::Bare{});
        EXPECT_TRUE(extra.receive_all(2'000).starts_with("HTTP/1.1 503"));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    struct Http {
        std::string name, request, status;
    };
    // Left without its closing blank line, so that a case can add its own headers and end the head
    // itself.
    const std::string upgrade = "GET / HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n";
    // The first head is 8,215 bytes: 16 for the request line, 3 for the header's name, 8,192 for
    // its value and 4 for the two line ends, just over the 8,192 allowed. Those answered with 400
    // take the good upgrade and drop or change one header, so one thing is wrong in each.
    const std::vector<Http> http = {
        {"head over 8 KiB", "GET / HTTP/1.1\r\nX: " + std::string(8192, 'a') + "\r\n\r\n", "HTTP/1.1 431"},
        {"plain GET", "GET / HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 426"},
        {"no key", upgrade + "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Protocol: kelvorn-relay.1\r\n\r\n", "HTTP/1.1 400"},
        {"version 8",
         upgrade + "Sec-WebSocket-Key: a2V5a2V5a2V5a2V5a2V5a2V5\r\nSec-WebSocket-Version: 8\r\nSec-WebSocket-Protocol: kelvorn-relay.1\r\n\r\n",
         "HTTP/1.1 400"},
        {"no subprotocol", upgrade + "Sec-WebSocket-Key: a2V5a2V5a2V5a2V5a2V5a2V5\r\nSec-WebSocket-Version: 13\r\n\r\n",
         "HTTP/1.1 400"},
        {"another subprotocol",
         upgrade + "Sec-WebSocket-Key: a2V5a2V5a2V5a2V5a2V5a2V5\r\nSec-WebSocket-Version: 13\r\nSec-WebSocket-Protocol: chat\r\n\r\n",
         "HTTP/1.1 400"},
        {"incomplete head", "GET / HTTP/1.1\r\nHost: x\r\n", ""},
    };
    for (const Http& h : http) {
        RawClient c(relay.port(), RawClient::Bare{});
        c.send_raw(h.request);
        const std::string answer = c.receive_all(2'000);
        EXPECT_TRUE(answer.starts_with(h.status)) << h.name << ": " << answer.substr(0, 40);
        // A 400 also has to name the WebSocket version the relay speaks, whatever header was at
        // fault, so that a client can tell what to offer.
        if (h.status == "HTTP/1.1 400") {
            EXPECT_NE(answer.find("Sec-WebSocket-Version: 13"), std::string::npos) << h.name;
        }
    }
    // Strict frames close the connection with their code.
    struct Bad {
        std::string name;
        std::function<void(RawClient&)> send;
        std::uint16_t code;
    };
    // The first frame is a binary one like those the relay accepts but for its missing mask; the
    // second has the wrong opcode; the third is a single byte over MAX_PAYLOAD.
    const std::vector<Bad> frames = {
        {"unmasked", [](RawClient& c) { c.send_frame(wire::Opcode::binary, "x", false); }, wire::CLOSE_PROTOCOL},
        {"text", [](RawClient& c) { c.send_frame(wire::Opcode::text, "x"); }, wire::CLOSE_UNSUPPORTED},
        {"oversized", [](RawClient& c) { c.send_frame(wire::Opcode::binary, std::string(wire::MAX_PAYLOAD + 1, 'x')); },
         wire::CLOSE_TOO_BIG},
    };
    for (const Bad& b : frames) {
        RawClient c(relay.port());
        c.register_as(transport_secret(1));
        b.send(c);
        // next() throws once the connection has ended. Looping until then skips anything that
        // arrives before the close frame, whose code is then in close_code.
        EXPECT_THROW(for (;;) c.next(), Error) << b.name;
        EXPECT_EQ(c.close_code, b.code) << b.name;
    }
}

TEST(Connections, OneDroppedAndOneAcceptedInTheSameRoundAreBothServed) {
    // The loop is held inside the log line of one registration, so that the
    // next round sees a connection closing first and then a new one, which
    // takes the lowest free descriptor number.
    const std::string held = "endpoint " +
                             base::hex::encode(std::span<const std::uint8_t>(relay_support::id_of_secret(transport_secret(3)).data(), 8)) +
                             " registered";
    // These are declared before the relay because its log callback uses them: the relay is
    // destroyed first, so the callback does not outlive them.
    std::mutex mutex;
    std::condition_variable changed;
    bool holding = false, released = false;
    Options options;
    options.verbose = true;
    options.log = [&](std::string_view line) {
        // Other lines pass straight through. For the one that matches, the callback does not
        // return until it is released, and the loop that called it stands still meanwhile.
        if (line != held) return;
        std::unique_lock lock(mutex);
        holding = true;
        changed.notify_all();
        // If the ASSERT below leaves the test early, nothing sets `released`. The ten seconds then
        // let the loop go on, so that the relay can still be stopped.
        changed.wait_for(lock, std::chrono::seconds(10), [&] { return released; });
    };
    InProcessRelay relay(options);
    auto leaving = std::make_unique<RawClient>(relay.port());
    leaving->register_as(transport_secret(2));
    // Returns true once the registration is through; an Error on the way is kept in the future and
    // comes out of get().
    auto register_one = [&](int n) {
        RawClient c(relay.port());
        c.register_as(transport_secret(n));
        return true;
    };
    // Runs on its own thread because this registration is the one whose log line is held: its
    // client may wait for an answer while the test goes on.
    auto held_one = std::async(std::launch::async, register_one, 3);
    {
        std::unique_lock lock(mutex);
        // Nothing may be closed or opened before the loop is known to stand inside the callback;
        // otherwise it could handle the two events in separate rounds.
        ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(5), [&] { return holding; }));
    }
    // The order matters: the old connection closes first, then the new one arrives, both while the
    // loop is held.
    leaving.reset();
    auto arriving = std::async(std::launch::async, register_one, 4);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));  // its connection waits in the backlog
    {
        std::lock_guard lock(mutex);
        released = true;
    }
    changed.notify_all();
    // get() rethrows what the other thread met, so a connection that was dropped or left without
    // an answer shows up here as an exception.
    EXPECT_NO_THROW(EXPECT_TRUE(held_one.get()));
    EXPECT_NO_THROW(EXPECT_TRUE(arriving.get())) << "the new connection was never answered";
}

// b gives no credit back, so what a may send on the link can only shrink. Going past it costs a
// this link; the second OPEN then shows that the connection and its registration are still there.
TEST(Credit, ASenderPastItsCreditLosesTheLinkButKeepsItsConnection) {
    InProcessRelay relay;
    RawClient a(relay.port()), b(relay.port());
    link_pair(a, b);
    const std::string chunk(wire::MAX_DATA, 'c');
    wire::Message data = link_message(Type::data, 1);
    data.data = bytes(chunk);
    // Each message carries the largest DATA there is, so nine of them are enough to pass the
    // window.
    for (int i = 0; i < 9; ++i) a.send(data);  // one past the window
    wire::Message m = a.next();
    EXPECT_EQ(m.type, Type::close);
    EXPECT_EQ(m.text, "credit exceeded");
    EXPECT_EQ(refusals(relay.server(), "credit exceeded"), 1u);
    // Still registered: a new link works.
    a.send(open_to(transport_secret(2), 2));
    // b never read the first link's DATA, so those messages may still stand before the new
    // INCOMING and are skipped.
    for (;;) {
        wire::Message n = b.next();
        if (n.type == Type::incoming) break;
    }
}

// Wherever the relay's reads cut the frames (inside a head, just after the
// mask, at any mask offset, inside the next frame), the bytes and their order
// arrive unchanged. The pieces are sent apart so that the relay is likely to read
// them one at a time; nothing depends on how long it takes.
TEST(Data, FramesCutAnywhereByTheReadsArriveWhole) {
    InProcessRelay relay;
    RawClient a(relay.port()), b(relay.port());
    // b sees DATA under this number, while a sends it as link 1.
    const std::uint32_t at_b = link_pair(a, b);
    // A full frame (its 64-bit length form), a small one and one of 40,001 bytes (16-bit form).
    std::string sent, frames;
    for (const std::size_t size : {wire::MAX_DATA, std::size_t(3), std::size_t(40'001)}) {
        std::string data(size, '\0');
        // The value follows from the position in the whole stream, not in the frame, so bytes that
        // are lost, repeated or swapped between frames are noticed. Positions 0, 1, 2 and 3 give
        // 0, 16, 32 and 49, for instance 3 * 131 = 393 and 393 >> 3 = 49.
        for (std::size_t i = 0; i < size; ++i) data[i] = static_cast<char>((sent.size() + i) * 131 >> 3);
        wire::Message m = link_message(Type::data, 1);
        m.data = bytes(data);
        std::string payload;
        wire::append_message(payload, m);
        // Four different bytes, so that unmasking at a wrong offset after a cut gives wrong data;
        // with equal bytes the offset would not matter.
        const std::array<std::uint8_t, 4> mask{0x5a, 0x0f, 0xc3, 0x96};
        wire::append_frame(frames, wire::Opcode::binary, payload, &mask);
        sent += data;
    }
    // Offsets where the first and second frames end. A client's frame starts with 2 bytes, its
    // longer length if it has one, and 4 bytes of mask: 2 + 8 + 4 = 14 for the 64-bit form, 2 + 4
    // = 6 for the small frame. The third, with its 16-bit length, has 2 + 2 + 4 = 8, so second + 8
    // is just after its mask.
    const std::size_t first = 14 + wire::DATA_HEAD + wire::MAX_DATA, second = first + 6 + wire::DATA_HEAD + 3;
    // Cuts are offsets into `frames` and have to rise within a case, since a piece is the distance
    // from the last cut. The payload starts at 14, so the cut at 20'001 is 19,987 bytes into it,
    // at mask phase 3, and the one at 40'003 is 39,989 bytes in, at phase 1. The empty case sends
    // everything in one piece.
    const std::vector<std::vector<std::size_t>> cases = {
        {1},                          // inside the first head
        {10, 14},                     // inside its length, then just after its mask
        {15, 19},                     // after the message's type, then after its link
        {20'001, 40'003},             // inside the payload, at odd phases of the mask
        {first - 1},                  // all but its last byte
        {first + 4, second + 2},      // inside the small frame, then inside the third head
        {second + 8, frames.size() - 1},
        {},
    };
    std::uint64_t credited = 0;
    for (std::size_t i = 0; i < cases.size(); ++i) {
        std::size_t from = 0;
        for (const std::size_t cut : cases[i]) {
            a.send_raw(std::string_view(frames).substr(from, cut - from));
            std::this_thread::sleep_for(std::chrono::milliseconds(30));
            from = cut;
        }
        a.send_raw(std::string_view(frames).substr(from));
        std::string got;
        // Goes by the number of bytes, not of messages, so the test does not depend on how the
        // relay divides the data.
        while (got.size() < sent.size()) {
            const wire::Message m = b.expect(Type::data);
            ASSERT_EQ(m.link, at_b) << "case " << i;
            got.append(reinterpret_cast<const char*>(m.data.data()), m.data.size());
        }
        EXPECT_TRUE(got == sent) << "case " << i;
        credited += got.size();
        // Gives back all that was received. The eight rounds send eight full chunks and 320,032
        // bytes more, and nine full chunks are already past the window, so the credit has to come
        // back between rounds.
        b.send(link_message(Type::credit, at_b, static_cast<std::uint32_t>(got.size())));
        // The credit reaches a with its number unchanged. Waiting for it also keeps the next round
        // from starting before a may send again.
        EXPECT_EQ(a.expect(Type::credit).number, got.size()) << "case " << i;
    }
    // The counter is published after the data has gone through, so it gets up to five seconds to
    // catch up before the exact comparison.
    for (int i = 0; i < 500 && relay.server().stats().data_bytes < credited; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    const Stats stats = relay.server().stats();
    EXPECT_EQ(stats.data_bytes, credited);
    EXPECT_EQ(stats.links, 1u);
}

// A link's two ends read by different serving threads.
struct ThreadedLinks {
    using Stream = std::unique_ptr<network::PeerStream>;
    // `out` is the dialler's end and `in` the accepting node's; bytes go both ways between them.
    struct Link {
        Stream out, in;
    };
    // Takes bits 24 to 31 of the product, so the byte depends on the position and the seed alone
    // and the receiver can compute it without knowing how the data was written. With seed 0,
    // positions 0, 1 and 2 give 0, 158 and 60. A seed moves the sequence on by 977 positions.
    static std::uint8_t pattern(unsigned seed, std::size_t at) {
        return static_cast<std::uint8_t>(((at + seed * 977u) * 0x9E3779B1u) >> 24);
    }
    // Random write sizes of the pattern; false once the stream fails.
    static bool send(network::PeerStream& s, unsigned seed, std::size_t total) {
        // Seeded with the stream's own seed, so the write sizes are the same from run to run and
        // only the timing differs.
        std::mt19937 rng(seed);
        std::uniform_int_distribution<std::size_t> size(1, 100'000);
        std::vector<std::uint8_t> buf(100'000);
        try {
            for (std::size_t sent = 0; sent < total;) {
                // The last write is cut so that exactly `total` bytes go out.
                const std::size_t n = std::min(size(rng), total - sent);
                for (std::size_t i = 0; i < n; ++i) buf[i] = pattern(seed, sent + i);
                s.write_all({buf.data(), n});
                sent += n;
            }
        } catch (const Error&) {
            // A failed stream is a result here and not an exception: the test that cuts a
            // connection expects it.
            return false;
        }
        return true;
    }
    // Where the bytes read first differ from the pattern, `total` when none
    // does; an Error when the stream fails first.
    static std::size_t receive(network::PeerStream& s, unsigned seed, std::size_t total) {
        // The buffer is smaller than the largest write, so reads and writes do not fall on the
        // same boundaries.
        std::vector<std::uint8_t> buf(70'000);
        for (std::size_t got = 0; got < total;) {
            // Asks for no more than is still due, so bytes after `total` stay in the stream.
            const std::size_t n = s.read({buf.data(), std::min(buf.size(), total - got)});
            for (std::size_t i = 0; i < n; ++i)
                if (buf[i] != pattern(seed, got + i)) return got + i;
            got += n;
        }
        return total;
    }
    static Link dial(const std::shared_ptr<relay_route::RelayNode>& from, relay_route::RelayNode& to) {
        Link l;
        // dial, write and accept run on one thread, so dial has to return before accept is called
        // for it.
        l.out = relay_route::RelayTransport(from).dial(to.address());
        l.out->write_all(bytes("hi"));
        l.in = to.accept();
        std::uint8_t hi[2];
        // Takes the two bytes out again, so that the pattern starts at position 0 for the
        // receiver. They also show that the link carries data before the threads start.
        l.in->read_exact({hi, 2});
        // Moves the deadline of both ends well ahead on their own clocks, since the transfers that
        // follow take far longer than opening the link.
        l.out->extend(l.out->deadline()->now() + 120'000);
        l.in->extend(l.in->deadline()->now() + 120'000);
        return l;
    }
    // Once the loop has published it: nothing linked and nothing buffered.
    static bool drained(relay_server::Server& server) {
        // Asks for up to five seconds, because closing a stream and the relay's counters taking
        // note of it are separate steps.
        for (int i = 0; i < 500; ++i) {
            const Stats stats = server.stats();
            if (stats.links == 0 && stats.buffered == 0) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }
};

// Sends in both directions on all links at once, so that frames pass between serving threads under
// load. The receivers check the order against the pattern, and the relay's counters show that it
// kept within a window per link and held nothing at the end.
TEST(Threads, LinksAcrossServingThreadsArriveInOrderAndLeaveNothingBuffered) {
    Options options;
    options.threads = 3;
    InProcessRelay relay(options);
    ASSERT_EQ(relay.server().threads(), 3u);
    // Connections go to the threads in turn, so four nodes spread over all
    // three; each dials the next two: eight links, 4 MiB each way.
    constexpr std::size_t TOTAL = 4u << 20;
    std::vector<std::shared_ptr<relay_route::RelayNode>> nodes;
    // The nodes are bound one after another, which fixes the order in which the relay sees their
    // connections. Node 3 later dials nodes 0 and 1, by (3 + 1) % 4 and (3 + 2) % 4.
    for (int n = 0; n < 4; ++n) nodes.push_back(relay_route::RelayNode::bind(transport_secret(20 + n), relay.reach()));
    std::vector<ThreadedLinks::Link> links;
    for (int n = 0; n < 4; ++n)
        for (int k = 1; k <= 2; ++k) links.push_back(ThreadedLinks::dial(nodes[n], *nodes[(n + k) % 4]));
    std::vector<std::future<bool>> sent;
    std::vector<std::future<std::size_t>> got;
    // Link i uses seed 2 * i from out to in and 2 * i + 1 back. The sixteen directions all have
    // their own pattern, so bytes delivered on the wrong link or in the wrong direction do not
    // match.
    for (unsigned i = 0; i < links.size(); ++i) {
        network::PeerStream& out = *links[i].out;
        network::PeerStream& in = *links[i].in;
        sent.push_back(std::async(std::launch::async, ThreadedLinks::send, std::ref(out), 2 * i, TOTAL));
        sent.push_back(std::async(std::launch::async, ThreadedLinks::send, std::ref(in), 2 * i + 1, TOTAL));
        got.push_back(std::async(std::launch::async, ThreadedLinks::receive, std::ref(in), 2 * i, TOTAL));
        got.push_back(std::async(std::launch::async, ThreadedLinks::receive, std::ref(out), 2 * i + 1, TOTAL));
    }
    // Senders and receivers were added in the same order, so sent[i] and got[i] are the two ends
    // of one direction.
    for (std::size_t i = 0; i < got.size(); ++i) {
        EXPECT_TRUE(sent[i].get()) << "direction " << i;
        EXPECT_EQ(got[i].get(), TOTAL) << "direction " << i << ": the first byte out of place";
    }
    EXPECT_LE(relay.server().stats().peak_link_buffered, wire::WINDOW);
    // The streams have to be closed before the check, since drained() waits for the number of
    // links to reach 0.
    links.clear();
    EXPECT_TRUE(ThreadedLinks::drained(relay.server())) << "buffered " << relay.server().stats().buffered;
}

TEST(Threads, AConnectionCutWhileOthersSendToItEndsOnlyItsOwnLinks) {
    Options options;
    options.threads = 3;
    InProcessRelay relay(options);
    auto a = relay_route::RelayNode::bind(transport_secret(30), relay.reach());
    auto b = relay_route::RelayNode::bind(transport_secret(31), relay.reach());
    auto c = relay_route::RelayNode::bind(transport_secret(32), relay.reach());
    // a and c send to b, each from its own thread of the relay; a also to c.
    ThreadedLinks::Link ab = ThreadedLinks::dial(a, *b), cb = ThreadedLinks::dial(c, *b);
    ThreadedLinks::Link ac = ThreadedLinks::dial(a, *c);
    // A terabyte, far more than the test can move: the senders and receivers of b's links can end
    // only because their stream fails.
    constexpr std::size_t ENDLESS = std::size_t(1) << 40;
    auto to_b1 = std::async(std::launch::async, ThreadedLinks::send, std::ref(*ab.out), 1u, ENDLESS);
    auto to_b2 = std::async(std::launch::async, ThreadedLinks::send, std::ref(*cb.out), 2u, ENDLESS);
    auto at_b1 = std::async(std::launch::async, ThreadedLinks::receive, std::ref(*ab.in), 1u, ENDLESS);
    auto at_b2 = std::async(std::launch::async, ThreadedLinks::receive, std::ref(*cb.in), 2u, ENDLESS);
    // Lets the data flow for a while, so that the cut comes while both senders are writing toward
    // b.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    relay.server().cut(relay_support::id_of_secret(transport_secret(31)));
    // A receiver lets the stream's Error through and get() rethrows it, while a sender turns it
    // into false. That is why the two kinds are checked differently.
    EXPECT_THROW(at_b1.get(), Error);
    EXPECT_THROW(at_b2.get(), Error);
    EXPECT_FALSE(to_b1.get());
    EXPECT_FALSE(to_b2.get());
    // The link between the other two still carries its bytes.
    constexpr std::size_t TOTAL = 2u << 20;
    // ac was opened before the cut and has carried only its two opening bytes. Its full 2 MiB now
    // show that a lost nothing but its link to b.
    auto to_c = std::async(std::launch::async, ThreadedLinks::send, std::ref(*ac.out), 3u, TOTAL);
    EXPECT_EQ(ThreadedLinks::receive(*ac.in, 3u, TOTAL), TOTAL);
    EXPECT_TRUE(to_c.get());
    ab = {};
    cb = {};
    ac = {};
    EXPECT_TRUE(ThreadedLinks::drained(relay.server())) << "buffered " << relay.server().stats().buffered;
}

// The reader accepts the link and then reads nothing, while the writer offers 64 MiB. The relay
// may hold one window for the link; after that the writer has to block.
TEST(Memory, AStalledReaderHoldsAtMostOneWindowAtTheRelay) {
    InProcessRelay relay;
    auto a = relay_route::RelayNode::bind(transport_secret(1), relay.reach());
    RawClient b(relay.port());
    // A small receive buffer in the kernel keeps it from taking in much on the reader's behalf, so
    // the pressure reaches the relay early.
    b.shut_read_buffer(4096);
    b.register_as(transport_secret(2));
    relay_route::EndpointAddress target;
    target.id = relay_support::id_of_secret(transport_secret(2));
    target.relays.insert(relay.url());
    // Dialling runs on its own thread because it needs b's ACCEPT, which this thread sends.
    auto dial = std::async(std::launch::async, [&] { return relay_route::RelayTransport(a).dial(relay_route::encode_address(target)); });
    b.send(link_message(Type::accept, b.expect(Type::incoming).link));
    auto stream = dial.get();
    // Atomic because this thread reads it while the writer is still adding to it.
    std::atomic<std::size_t> written{0};
    auto writer = std::async(std::launch::async, [&] {
        const std::string block(65536, 'w');
        try {
            // 1024 blocks of 64 KiB make the 64 MiB offered; the bound of 16 MiB checked below is
            // a quarter of that.
            for (int i = 0; i < 1024; ++i) {
                stream->write_all(bytes(block));
                written += block.size();
            }
        } catch (const Error&) {
        }
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(1'500));
    // Blocked after about a window plus the socket buffers and the queues.
    EXPECT_LT(written.load(), std::size_t(16) << 20);
    EXPECT_LE(relay.server().stats().peak_link_buffered, wire::WINDOW);
    // Shutting the node down ends the write that is blocked. It has to come before the wait, and
    // the stream may be let go only afterwards, since the writer still uses it.
    a->shutdown();
    writer.wait();
    stream.reset();
}

TEST(Logs, HoldNoPayloadNonceOrSignature) {
    Log log;
    Options options;
    options.verbose = true;
    options.log = log.sink();
    InProcessRelay relay(options);
    RawClient a(relay.port()), b(relay.port());
    a.register_as(transport_secret(1));
    b.register_as(transport_secret(2));
    // The nonce the relay sent to a is known after registration. It is searched for as hex, the
    // readable form it could take in a log line.
    const std::string nonce = base::hex::encode(a.nonce);
    a.send(open_to(transport_secret(2), 1));
    b.send(link_message(Type::accept, b.expect(Type::incoming).link));
    a.expect(Type::accepted);
    std::string pattern;
    // Four runs of the same 16 characters, each raised by one more: they start with K, L, M and N.
    // The text is printable, so it would be found if a line held it as it is.
    for (int i = 0; i < 64; ++i) pattern += static_cast<char>("KELVORN-PATTERN-"[i % 16] + (i / 16));
    wire::Message data = link_message(Type::data, 1);
    data.data = bytes(pattern);
    a.send(data);
    EXPECT_EQ(b.expect(Type::data).data.size(), 64u);
    // Stopping the relay first means that the log read below also has the lines written while it
    // closes down.
    relay.stop();
    const std::string text = log.get();
    // Shows that something was logged at all; the searches below would also succeed on an empty
    // log.
    EXPECT_NE(text.find("registered"), std::string::npos);
    // Looks for the first 16 characters as well as the whole, so that a shortened form in a line
    // is found too.
    for (const std::string& secret : {pattern, pattern.substr(0, 16), base::hex::encode(pattern), nonce, nonce.substr(0, 16)})
        EXPECT_EQ(text.find(secret), std::string::npos) << secret;
}

TEST(Memory, AClientFloodingPingsWithoutReadingIsClosed) {
    InProcessRelay relay;
    RawClient c(relay.port());
    c.shut_read_buffer(4096);
    c.register_as(transport_secret(1));
    std::string pings;
    for (int i = 0; i < 1000; ++i) {
        std::string frame;
        const std::array<std::uint8_t, 4> mask{1, 2, 3, 4};
        // A frame is 106 bytes: 2 of head, 4 of mask and 100 of payload. A round sends 106,000
        // bytes and the hundred rounds at most 10.6 MB, each ping asking for a pong that the
        // client does not read.
        wire::append_frame(frame, wire::Opcode::ping, std::string(100, 'p'), &mask);
        pings += frame;
    }
    bool closed = false;
    for (int round = 0; round < 100 && !closed; ++round) {
        try {
            c.send_raw(pings);
        } catch (const Error&) {
            // The close shows up as a failed send, because the client does not read and so would
            // not see a close frame.
            closed = true;
        }
    }
    EXPECT_TRUE(closed);
    EXPECT_EQ(refusals(relay.server(), "output over its limit"), 1u);
    EXPECT_LT(relay.server().stats().peak_buffered, std::size_t(1) << 20);
}

// Appends `m` as a client sends it.
void append_masked(std::string& out, const wire::Message& m) {
    // The payload is encoded by itself first, because the frame's head needs its length and the
    // mask covers all of it.
    std::string payload;
    wire::append_message(payload, m);
    const std::array<std::uint8_t, 4> mask{7, 7, 7, 7};
    wire::append_frame(out, wire::Opcode::binary, payload, &mask);
}

// A dialler that reads nothing opens link after link, and its target refuses
// each at once with the longest reason: every refusal is a CLOSE toward the
// dialler. Its CLOSEs have room kept for them, so once that room is gone its
// OPENs are refused instead, and what it holds stays within its control caps.
TEST(Memory, ADiallerThatReadsNothingCannotPileUpTheClosesOfLinksOthersRefuse) {
    // One serving thread: its counters are published after every round of events.
    Options options;
    options.threads = 1;
    InProcessRelay relay(options);
    RawClient dialler(relay.port()), target(relay.port());
    dialler.shut_read_buffer(4096);
    dialler.register_as(transport_secret(1));
    target.register_as(transport_secret(2));
    // The longest reason makes each CLOSE as large as it can be, so the room kept for them fills
    // in the fewest rounds.
    const std::string reason(wire::MAX_CLOSE_REASON, 'r');
    std::uint32_t link = 1;
    // True once the relay has refused an OPEN because the dialler does not read, which is the end
    // the test waits for.
    auto refused = [&] {
        const Stats stats = relay.server().stats();
        return stats.refusals.contains("dialler not reading");
    };
    // 32 offers at a time, as many as it may have open; the target refuses
    // them, then pings: its pong tells that the relay has taken its
    // refusals, so the next offers find their links free.
    std::string ping;
    const std::array<std::uint8_t, 4> mask{1, 1, 1, 1};
    wire::append_frame(ping, wire::Opcode::ping, "p", &mask);
    // At most 3,000 * 32 = 96,000 OPENs; the loop ends as soon as the relay starts refusing them.
    for (int round = 0; round < 3'000 && !refused(); ++round) {
        std::string opens;
        // Link numbers go on rising over the rounds and are not used twice, so an OPEN cannot
        // clash with a link that is still closing.
        for (int i = 0; i < 32; ++i) append_masked(opens, open_to(transport_secret(2), link++));
        dialler.send_raw(opens);
        std::string refusals;
        // Ends the round if nothing comes for two seconds: when the relay refuses some of the
        // OPENs itself, fewer than 32 offers reach the target.
        for (int offered = 0; offered < 32 && target.pending(2'000);) {
            const wire::Message m = target.next();
            if (m.type != Type::incoming) continue;
            append_masked(refusals, link_message(Type::close, m.link, wire::LINK_REFUSED, reason));
            ++offered;
        }
        // The ping follows the refusals on the same connection, so its pong comes after the relay
        // has read them all.
        target.send_raw(refusals + ping);
        // Reads whole frames, since a pong is no relay message, and drops what comes before it.
        for (RawClient::Frame f = target.next_frame(); f.opcode != wire::Opcode::pong; f = target.next_frame()) {
        }
    }
    EXPECT_TRUE(refused()) << "the dialler's CLOSEs piled up";
    EXPECT_LT(relay.server().stats().peak_buffered, std::size_t(1) << 20);
}

// ---- an independent implementation: python3-websockets -------------------------

bool have_python_websockets() {
    // The exit status is 0 only if both modules can be imported; the shell's output is discarded,
    // so a missing one leaves no noise in the test's log.
    return std::system("/usr/bin/python3 -c 'import websockets, nacl' >/dev/null 2>&1") == 0;
}
const std::string INTEROP = std::string(KELVORN_TEST_DATA) + "/interop.py";

TEST(Interop, APythonClientExchangesDataWithOurNodeThroughOurRelay) {
    if (!have_python_websockets()) KELVORN_REAL_COMPONENT_UNAVAILABLE("python3-websockets or python3-nacl is missing");
    InProcessRelay relay;
    auto b = relay_route::RelayNode::bind(transport_secret(2), relay.reach());
    // accept() waits for the Python client, which is started below, so the echo has to run on a
    // thread of its own.
    auto echo = std::async(std::launch::async, [&] {
        auto s = b->accept();
        // "hello from python" is 17 characters long, and read_exact waits for exactly that many.
        std::string got(17, '\0');
        s->read_exact({reinterpret_cast<std::uint8_t*>(got.data()), got.size()});
        s->write_all(bytes("echo: " + got));
        return got;
    });
    const std::string command = "/usr/bin/python3 " + INTEROP + " client " + std::to_string(relay.port()) + " " +
                                transport_secret(7) + " " + base::hex::encode(relay_support::id_of_secret(transport_secret(2)));
    std::FILE* pipe = popen(command.c_str(), "r");
    std::string output;
    char buf[256];
    while (std::size_t n = std::fread(buf, 1, sizeof buf, pipe)) output.append(buf, n);
    // The output has been read to its end by now, so pclose only collects the exit status; the
    // script's own success is checked apart from what it printed.
    EXPECT_EQ(pclose(pipe), 0);
    EXPECT_EQ(echo.get(), "hello from python");
    EXPECT_EQ(output, "echo: hello from python\n");
}

TEST(Interop, APythonServerAcceptsOurUpgradeFramingAndProof) {
    if (!have_python_websockets()) KELVORN_REAL_COMPONENT_UNAVAILABLE("python3-websockets or python3-nacl is missing");
    const std::string command = "/usr/bin/python3 " + INTEROP + " server";
    std::FILE* pipe = popen(command.c_str(), "r");
    char line[64] = {};
    // The script's first line is the port it listens on. Reading it first also makes sure that the
    // server is up before the node connects.
    ASSERT_NE(std::fgets(line, sizeof line, pipe), nullptr);
    const int port = std::atoi(line);
    ASSERT_GT(port, 0);
    {
        // The node lives only inside this block, so its connection is gone before the rest of the
        // script's output is read to the end.
        auto node = relay_route::RelayNode::bind(
            transport_secret(3), relay_route::Reach::custom(relay_route::relay_url("http://127.0.0.1:" + std::to_string(port) + "/")));
        EXPECT_TRUE(relay_route::is_relay_address(node->address()));
    }
    std::string rest;
    while (std::size_t n = std::fread(line, 1, sizeof line, pipe)) rest.append(line, n);
    EXPECT_EQ(pclose(pipe), 0);
    EXPECT_EQ(rest, "verified\n");
}

// ---- the program ---------------------------------------------------------------

TEST(Program, StopsOnSigtermWithGoingAwayForEveryClient) {
    std::uint16_t port = 0;
    auto child = start_relay(port);
    RawClient a(port);
    a.register_as(transport_secret(1));
    const auto start = std::chrono::steady_clock::now();
    // The positive pid signals the program itself, not its process group as ~Child does.
    kill(child->pid, SIGTERM);
    EXPECT_THROW(for (;;) a.next(), Error);
    EXPECT_EQ(a.close_code, wire::CLOSE_GOING_AWAY);
    int status = 0;
    // The test collects the program itself, because its exit status is part of what is checked.
    ASSERT_EQ(waitpid(child->pid, &status, 0), child->pid);
    // The process has been reaped and its pid may be given to another one, so ~Child must neither
    // signal nor wait for it.
    child->pid = -1;
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

TEST(Program, AStalledReaderGrowsItsMemoryByLessThan2MiB) {
    std::uint16_t port = 0;
    auto child = start_relay(port);
    auto a = relay_route::RelayNode::bind(
        transport_secret(1), relay_route::Reach::custom(relay_route::relay_url("http://127.0.0.1:" + std::to_string(port) + "/")));
    RawClient b(port);
    b.shut_read_buffer(4096);
    b.register_as(transport_secret(2));
    relay_route::EndpointAddress target;
    target.id = relay_support::id_of_secret(transport_secret(2));
    target.relays.insert("http://127.0.0.1:" + std::to_string(port) + "/");
    auto dial = std::async(std::launch::async, [&] { return relay_route::RelayTransport(a).dial(relay_route::encode_address(target)); });
    b.send(link_message(Type::accept, b.expect(Type::incoming).link));
    auto stream = dial.get();
    ProgramMemory memory(child->pid);
    // Taken after both clients have registered and the link is open, so that their memory is in
    // the base and the growth comes from the stalled stream.
    memory.start();
    std::atomic<std::size_t> written{0};
    auto writer = std::async(std::launch::async, [&] {
        const std::string block(65536, 'w');
        try {
            for (int i = 0; i < 1024; ++i) {
                stream->write_all(bytes(block));
                written += block.size();
            }
        } catch (const Error&) {
        }
    });
    // Enough time for the writer to fill the window and the socket buffers and then block; the
    // figures below are taken while it is still blocked.
    std::this_thread::sleep_for(std::chrono::milliseconds(2'000));
    EXPECT_LT(written.load(), std::size_t(16) << 20);
    EXPECT_LT(memory.growth(), MEMORY_GROWTH_LIMIT) << "written " << written.load();
    // As in the in-process test, the shutdown frees the blocked writer, and the stream goes only
    // after the writer has finished.
    a->shutdown();
    writer.wait();
    stream.reset();
}

TEST(Program, AClientFloodingPingsWithoutReadingIsClosedWithItsMemoryBounded) {
    std::uint16_t port = 0;
    auto child = start_relay(port);
    RawClient c(port);
    c.shut_read_buffer(4096);
    c.register_as(transport_secret(1));
    ProgramMemory memory(child->pid);
    // The base is taken after registration and before the flood, so it covers the connection
    // itself but none of its pongs.
    memory.start();
    std::string pings;
    for (int i = 0; i < 1000; ++i) {
        const std::array<std::uint8_t, 4> mask{1, 2, 3, 4};
        wire::append_frame(pings, wire::Opcode::ping, std::string(100, 'p'), &mask);
    }
    // 100,000 pings at most; the relay closes the connection well before.
    bool closed = false;
    for (int round = 0; round < 100 && !closed; ++round) {
        try {
            c.send_raw(pings);
        } catch (const Error&) {
            closed = true;
        }
    }
    EXPECT_TRUE(closed);
    EXPECT_LT(memory.growth(), MEMORY_GROWTH_LIMIT);
}

TEST(Program, RefusesToStartWithoutAUrl) {
    const std::string command = std::string(KELVORN_RELAY_BINARY) + " --listen 127.0.0.1:0 2>/dev/null";
    const int status = std::system(command.c_str());
    // The status must be a normal exit with 2. A program killed by a signal, or one that could not
    // be run, gives another status.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 2);
}

TEST(Program, ShippedUnitVerifiesWithoutAWord) {
    if (std::system("command -v systemd-analyze >/dev/null 2>&1") != 0)
        KELVORN_REAL_COMPONENT_UNAVAILABLE("systemd-analyze is not installed");
    char dir[] = "/tmp/kelvorn-unit-XXXXXX";
    // mkdtemp writes the chosen name over the X's, which is why `dir` is an array that can be
    // changed.
    ASSERT_NE(mkdtemp(dir), nullptr);
    std::ifstream in(std::string(KELVORN_TEST_DATA) + "/../../relay/kelvorn-relay.service");
    ASSERT_TRUE(in);
    std::string unit((std::istreambuf_iterator<char>(in)), {});
    const std::string from = "/usr/bin/kelvorn-relay";
    // The unit names the installed program, which need not exist on the machine running the tests.
    // The path of the built one takes its place, so that the verification does not complain of a
    // missing executable.
    for (std::size_t at; (at = unit.find(from)) != std::string::npos;) unit.replace(at, from.size(), KELVORN_RELAY_BINARY);
    // The file keeps its .service ending, from which systemd tells the type of a unit.
    const std::string path = std::string(dir) + "/kelvorn-relay.service";
    std::ofstream(path) << unit;
    const std::string command = "systemd-analyze verify " + path + " 2>&1";
    std::FILE* pipe = popen(command.c_str(), "r");
    std::string output;
    char buf[4096];
    while (std::size_t n = std::fread(buf, 1, sizeof buf, pipe)) output.append(buf, n);
    // pclose waits for the verification to end, so the file is removed only when it is no longer
    // needed; rmdir then needs the directory empty.
    const int status = pclose(pipe);
    std::remove(path.c_str());
    rmdir(dir);
    // Warnings may be printed even when the command succeeds, so the output has to be empty and
    // the status 0 as well.
    EXPECT_EQ(output, "");
    EXPECT_EQ(status, 0);
}

}  // namespace
}  // namespace kelvorn::relay_server
