// Frames, TCP sessions and the accepted connection over real loopback
// sockets; dialling through the resolver seam; deadlines on a manual clock.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <cstring>

#include "../support/real_component.hpp"
#include "network/approve.hpp"
#include "network/tcp.hpp"
#include "support.hpp"
#include "../support/english.hpp"

namespace kelvorn::network::test {
namespace {

// Exercises frame reading and writing, the accept path, dialling and session deadlines over
// sockets on this machine. The fixture listens on a port of its own; connect_pair hands a test the
// raw client end and the accepted server end, and the test wraps the latter in a TcpSession or
// passes it to Incoming::accept. Two clocks run side by side: the real one bounds the helpers'
// socket calls, while the manual one drives session deadlines and moves only when a test advances
// it. Both ends are played on one thread, so bytes are sent before the reading side waits for
// them.
class TcpTest : public ::testing::Test {
protected:
    // A connected pair: a raw client socket and the server's accepted one.
    struct Pair {
        net::Socket client, server;
    };
    // The kernel completes a loopback connection while it waits in the listener's queue, so
    // connecting first and accepting afterwards needs no second thread.
    Pair connect_pair() {
        Pair p;
        p.client = net::connect(net::loopback(listener_.port), net::Deadline::after(real_, 3000));
        net::set_blocking(p.client);
        p.server = *net::accept(listener_, net::Deadline::after(real_, 3000));
        return p;
    }
    void send(const net::Socket& s, std::span<const std::uint8_t> bytes) {
        net::send_all(s, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()),
                      net::Deadline::after(real_, 3000));
    }
    // The declared length and the number of body bytes are independent, so a test can announce
    // 65536 and send a single byte. The prefix is four bytes, highest first: 65535 becomes 00 00
    // ff ff through shifts of 24, 16, 8 and 0.
    static std::vector<std::uint8_t> frame(std::size_t length, std::size_t body, std::uint8_t fill = 7) {
        std::vector<std::uint8_t> f(4 + body, fill);
        for (int i = 0; i < 4; ++i) f[i] = static_cast<std::uint8_t>(length >> (24 - 8 * i));
        return f;
    }
    // Everything the socket delivers until the peer closes.
    std::vector<std::uint8_t> drain(const net::Socket& s) {
        std::vector<std::uint8_t> out;
        char buf[65536];
        // A result of 0 means the peer has closed, and only that ends the loop normally, so the
        // other end has to be gone before drain is called.
        for (std::size_t n; (n = net::receive(s, buf, sizeof buf, net::Deadline::after(real_, 3000))) > 0;)
            out.insert(out.end(), buf, buf + n);
        return out;
    }

    base::SystemClock real_;
    std::shared_ptr<base::ManualClock> clock_ = std::make_shared<base::ManualClock>(1'740'000'000'000, 9'000'000);
    // Port 0 lets the kernel choose a free port; connect_pair reads the chosen one back from
    // listener_.port.
    net::Listener listener_ = net::listen_loopback(0);
};

TEST_F(TcpTest, FramesAreReadWholeAndWrongLengthsAreRefusedBeforeTheBody) {
    struct Case {
        std::size_t length;
        std::string error;  // "" when the frame reads
    };
    // The lengths stand on both sides of the limits: 1 and 65535 are the smallest and largest that
    // read, 0 and 65536 their refused neighbours.
    for (const Case& c : {Case{65535, ""}, Case{1, ""}, Case{0, "invalid frame size"}, Case{65536, "invalid frame size"}}) {
        SCOPED_TRACE(c.length);
        Pair p = connect_pair();
        TcpSession session(std::move(p.server), 30, clock_);
        const std::size_t body = c.error.empty() ? c.length : 1;
        send(p.client, frame(c.length, body));
        // This marker follows the frame in the stream. It must not turn up in a frame that reads,
        // and after a refusal the next byte must be the body's 7 rather than this 42.
        send(p.client, std::vector<std::uint8_t>{42});
        if (c.error.empty()) {
            EXPECT_EQ(read_frame(session), std::vector<std::uint8_t>(c.length, 7));
        } else {
            EXPECT_EQ(message_of([&] { read_frame(session); }), c.error);
            // Nothing of the body was taken.
            std::uint8_t next = 0;
            session.read_exact(std::span<std::uint8_t>(&next, 1));
            EXPECT_EQ(next, 7);
        }
    }
}

TEST_F(TcpTest, WritingAFramePutsItsLengthAndBodyOrNothing) {
    Pair p = connect_pair();
    {
        TcpSession session(std::move(p.server), 30, clock_);
        // The refused frame goes first on the same session, so a stray length or body byte from it
        // would show up in the drained data ahead of the second frame.
        EXPECT_EQ(message_of([&] { write_frame(session, std::vector<std::uint8_t>(65536, 1)); }), "frame too large");
        write_frame(session, std::vector<std::uint8_t>(65535, 1));
    }
    const std::vector<std::uint8_t> wire = drain(p.client);
    // 4 bytes of length and 65535 of body make 65539; a larger count would mean that the refused
    // frame had left something on the wire.
    ASSERT_EQ(wire.size(), 65539u);
    EXPECT_EQ(std::vector<std::uint8_t>(wire.begin(), wire.begin() + 4), (std::vector<std::uint8_t>{0, 0, 0xff, 0xff}));
}

TEST_F(TcpTest, OnlyASixtyFourByteFirstFrameWithTheTextNamesACollection) {
    const base::Uuid collection = base::Uuid::parse("67e55044-10b1-426f-9247-bb680e5fe0c8");
    // Lays out `ephemeral` bytes of 0x55, the route binding, then 0x66 up to a total of ephemeral
    // + 16 + tail. With 32 and 16 that is 32 + 16 + 16 = 64 bytes; with 31 and 17 the total is
    // again 64, but the binding starts one byte too soon. Damage flips a single bit inside the
    // binding.
    auto binding_frame = [&](std::size_t ephemeral, std::size_t tail, bool damage) {
        std::vector<std::uint8_t> body(ephemeral, 0x55);
        const auto binding = route_binding(collection);
        body.insert(body.end(), binding.begin(), binding.end());
        body.resize(ephemeral + 16 + tail, 0x66);
        if (damage) body[ephemeral + 3] ^= 1;
        return body;
    };
    struct Case {
        std::vector<std::uint8_t> body;
        bool route;
    };
    const Case cases[] = {
        {binding_frame(32, 16, false), true},   // 64 bytes
        {binding_frame(32, 15, false), false},  // 63
        {binding_frame(32, 17, false), false},  // 65
        {binding_frame(32, 16, true), false},   // one byte of the text changed
        {binding_frame(31, 17, false), false},  // the text one byte early
        {std::vector<std::uint8_t>(32, 1), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.body.size());
        Pair p = connect_pair();
        std::vector<std::uint8_t> wire = frame(c.body.size(), c.body.size());
        std::copy(c.body.begin(), c.body.end(), wire.begin() + 4);
        send(p.client, wire);
        Incoming in = Incoming::accept(std::move(p.server), clock_);
        EXPECT_EQ(in.route, c.route ? std::optional(collection) : std::nullopt);
        // Compares the pointers: the connection and its stream must share one deadline object, so
        // that a change made through either is seen by both.
        EXPECT_EQ(in.deadline, in.stream->deadline());
        // The handshake's 10 s now; the session's 30 s once it is done.
        EXPECT_EQ(in.deadline->at(), clock_->monotonic_millis() + HANDSHAKE_MILLIS);
        EXPECT_EQ(in.session_until, clock_->monotonic_millis() + 30'000);
    }
}

TEST_F(TcpTest, TheAcceptedStreamReplaysTheFirstFrameThenReadsTheSocket) {
    Pair p = connect_pair();
    std::vector<std::uint8_t> first = frame(5, 5);
    // The body is 1 to 5, all different, so bytes lost, repeated or swapped in the replay would
    // show in the comparison.
    for (std::uint8_t i = 0; i < 5; ++i) first[4 + i] = i + 1;
    send(p.client, first);
    Incoming in = Incoming::accept(std::move(p.server), clock_);
    // Sent after the accept has consumed the first frame, so these bytes can only come from the
    // socket and not from the replay.
    send(p.client, std::vector<std::uint8_t>{9, 9, 9});
    std::uint8_t head[4];
    in.stream->read_exact(head);
    std::vector<std::uint8_t> buf(100);
    // What is left of the replay comes alone, however large the buffer.
    ASSERT_EQ(in.stream->read(buf), 5u);
    // The replay covers the length prefix too: 4 bytes from read_exact and 5 from read give back
    // the 9 that the client sent.
    std::vector<std::uint8_t> again(9);
    std::copy(head, head + 4, again.begin());
    std::copy(buf.begin(), buf.begin() + 5, again.begin() + 4);
    EXPECT_EQ(again, first);
    std::vector<std::uint8_t> next(3);
    in.stream->read_exact(next);
    EXPECT_EQ(next, (std::vector<std::uint8_t>{9, 9, 9}));
    // And the frame reads again through read_frame, as a handshake would.
    Pair q = connect_pair();
    send(q.client, first);
    Incoming in2 = Incoming::accept(std::move(q.server), clock_);
    EXPECT_EQ(read_frame(*in2.stream), (std::vector<std::uint8_t>{1, 2, 3, 4, 5}));
}

TEST_F(TcpTest, AClientThatLeavesBeforeItsFirstFrameFailsTheAccept) {
    Pair q = connect_pair();
    // Closing the client before it has sent anything makes the accept meet the end of the stream
    // where it expects the frame's length.
    q.client.reset();
    EXPECT_EQ(message_of([&] { Incoming::accept(std::move(q.server), clock_); }), "unexpected end of stream");
}

TEST_F(TcpTest, DialTriesTheFirstEightAddressesAndReportsTheLastError) {
    const kelvorn::test::InEnglish in_english;
    // Ten addresses on 127.0.0.x of one port; only the ninth and tenth listen.
    // The eighth is a local socket path that does not exist, so its error is
    // told from the refusals before it.
    const net::Listener ninth = net::listen_at(
        [&] {
            net::Address a = net::loopback(0);
            reinterpret_cast<sockaddr_in*>(&a.storage)->sin_addr.s_addr = htonl(0x7f000009);
            return a;
        }());
    const std::uint16_t port = ninth.port;
    auto at = [&](std::uint32_t host) {
        net::Address a = net::loopback(port);
        reinterpret_cast<sockaddr_in*>(&a.storage)->sin_addr.s_addr = htonl(0x7f000000 | host);
        return a;
    };
    const net::Listener tenth = net::listen_at(at(10));
    std::vector<net::Address> ten;
    for (std::uint32_t h = 1; h <= 7; ++h) ten.push_back(at(h));
    net::Address missing_path;
    auto* un = reinterpret_cast<sockaddr_un*>(&missing_path.storage);
    un->sun_family = AF_UNIX;
    std::strcpy(un->sun_path, "/nonexistent/kelvorn-peer-wire");
    missing_path.length = sizeof(sockaddr_un);
    ten.push_back(missing_path);
    ten.push_back(at(9));
    ten.push_back(at(10));
    std::vector<std::string> asked;
    const net::Resolver resolver = [&](std::string_view host, std::uint16_t p) {
        asked.push_back(std::string(host) + " " + std::to_string(p));
        return ten;
    };
    // This is the system's text for the missing path at position eight. A refusal here would mean
    // that the dial stopped early or reported an earlier error, and success would mean that it
    // went on to the ninth.
    EXPECT_EQ(message_of([&] { dial_tcp("kelvorn.test:7355", *clock_, resolver); }), "No such file or directory");
    EXPECT_EQ(asked, std::vector<std::string>{"kelvorn.test 7355"});
    // With a deadline of zero, accept reports just what is already queued, so an empty result
    // shows that no connection reached the listener.
    EXPECT_FALSE(net::accept(ninth, net::Deadline::after(real_, 0)));
    EXPECT_FALSE(net::accept(tenth, net::Deadline::after(real_, 0)));

    const net::Resolver nothing = [&](std::string_view host, std::uint16_t) {
        asked.push_back(std::string(host));
        return std::vector<net::Address>{};
    };
    EXPECT_EQ(message_of([&] { dial_tcp("[fe80::1]:1", *clock_, nothing); }), "address did not resolve");
    EXPECT_EQ(asked.back(), "fe80::1");
    // In turn: no port, an IPv6 address without brackets, an empty port, one above 65535, one with
    // a letter, and no colon after the bracket. The resolver would lead to "address did not
    // resolve", so the different message shows that parsing fails first.
    for (std::string_view bad : {"127.0.0.1", "::1:7355", "host:", "host:65536", "host:7x", "[::1]7355"})
        EXPECT_EQ(message_of([&] { dial_tcp(bad, *clock_, nothing); }), "invalid socket address") << bad;
}

TEST_F(TcpTest, ARealDialToTheIpv6LoopbackGivesASessionOfThirtySeconds) {
    net::Address v6;
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&v6.storage);
    in6->sin6_family = AF_INET6;
    in6->sin6_addr = in6addr_loopback;
    v6.length = sizeof(sockaddr_in6);
    std::optional<net::Listener> listener;
    try {
        listener = net::listen_at(v6);
    } catch (const Error& e) {
        KELVORN_REAL_COMPONENT_UNAVAILABLE(std::string("no IPv6 loopback: ") + e.message());
    }
    TcpTransport transport(clock_);
    EXPECT_EQ(transport.route(), "direct-tcp");
    std::unique_ptr<PeerStream> stream = transport.dial("[::1]:" + std::to_string(listener->port));
    EXPECT_EQ(stream->deadline()->at(), clock_->monotonic_millis() + 30'000);
    net::Socket server = *net::accept(*listener, net::Deadline::after(real_, 3000));
    write_frame(*stream, std::vector<std::uint8_t>{1, 2});
    TcpSession accepted(std::move(server), 30, clock_);
    EXPECT_EQ(read_frame(accepted), (std::vector<std::uint8_t>{1, 2}));
}

TEST_F(TcpTest, DeadlinesOfTheManualClockEndAndResumeReads) {
    const kelvorn::test::InEnglish in_english;
    Pair p = connect_pair();
    TcpSession session(std::move(p.server), 30, clock_);
    const std::int64_t deadline = clock_->monotonic_millis() + 30'000;
    // 30 s are left but 5 s are reported, while further down 4 s left are reported as 4 s:
    // remaining is capped at 5 s.
    EXPECT_EQ(session.remaining(), 5'000);
    // Lands exactly on the deadline, which already counts as passed.
    clock_->advance(30'000);
    std::uint8_t byte = 0;
    // Passed: fails at once, with nothing to read and nothing waited for.
    EXPECT_EQ(message_of([&] { session.read(std::span<std::uint8_t>(&byte, 1)); }), "TCP session deadline exceeded");
    EXPECT_EQ(message_of([&] { session.write(std::span<const std::uint8_t>(&byte, 1)); }),
              "TCP session deadline exceeded");
    // An extend to an earlier time leaves the deadline where it was; the later one that follows
    // revives the expired session.
    session.extend(deadline - 1);
    EXPECT_EQ(session.deadline()->at(), deadline);
    session.extend(deadline + 4'000);
    EXPECT_EQ(session.remaining(), 4'000);
    send(p.client, std::vector<std::uint8_t>{5});
    EXPECT_EQ(session.read(std::span<std::uint8_t>(&byte, 1)), 1u);
    EXPECT_EQ(byte, 5);
}

TEST_F(TcpTest, TimedApprovalSetsTheSessionDeadlineBeforeItAsks) {
    struct Recorder final : Approve {
        std::shared_ptr<SessionDeadline> deadline;
        std::int64_t seen = 0;
        bool answer = true;
        bool approve(const PairingRequest&) override { return false; }
        std::optional<base::SecretBuffer> pairing_code() override { return base::SecretBuffer("12345678"); }
        bool approve_code(const PairingRequest&, const base::SecretBuffer&) override {
            // Keeps the deadline as it stands while the question is being asked, which a look
            // after the call could not tell apart from a change made afterwards.
            seen = deadline->at();
            return answer;
        }
    };
    Pair p = connect_pair();
    // The session starts with 300 s, more than the 120 s of an approval, so the expected value is
    // reached only if the deadline is brought forward, which extend does not do.
    TcpSession session(std::move(p.server), 300, clock_);
    auto inner = std::make_shared<Recorder>();
    inner->deadline = session.deadline();
    TimedApproval timed(inner, session.deadline());
    EXPECT_EQ(timed.pairing_code()->view(), "12345678");
    EXPECT_FALSE(timed.approve(PairingRequest{}));
    for (const bool answer : {true, false}) {
        inner->answer = answer;
        EXPECT_EQ(timed.approve_code(PairingRequest{}, base::SecretBuffer("12345678")), answer);
        EXPECT_EQ(inner->seen, clock_->monotonic_millis() + 120'000);
        EXPECT_EQ(session.deadline()->at(), clock_->monotonic_millis() + 120'000);
    }
    RefuseAll refuse;
    EXPECT_FALSE(refuse.approve(PairingRequest{}));
    EXPECT_FALSE(refuse.pairing_code());
    EXPECT_FALSE(refuse.approve_code(PairingRequest{}, base::SecretBuffer("12345678")));
}

}  // namespace
}  // namespace kelvorn::network::test
