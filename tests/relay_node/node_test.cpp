// The relayed node over an in-process relay on loopback: binding and its
// failures, the address, dialling and accepting with their permits and
// queues, shutdown, and the streams' deadlines, ends and integrity.
#include <gtest/gtest.h>
#include <dirent.h>

#include <atomic>
#include <fstream>
#include <future>
#include <random>
#include <thread>
#include <tuple>

#include "base/error.hpp"
#include "base/hex.hpp"
#include "net/net.hpp"
#include "relay_node/relay_node.hpp"
#include "relay_route/published.hpp"
#include "../support/https_server.hpp"
#include "../support/relay.hpp"
#include "../support/tls_front.hpp"
#include "../support/english.hpp"

namespace kelvorn::relay_route {
namespace {

using relay_support::InProcessRelay;
using relay_support::RawClient;
using relay_support::transport_secret;
namespace wire = relay_route::wire;

// Runs `f` and hands back the full text of the Error it throws, or an empty string when it returns
// normally, so comparing with an expected message also fails when nothing was thrown. An exception
// of another type is not caught here and fails the test by itself.
std::string error_of(const std::function<void()>& f) {
    try {
        f();
        return "";
    } catch (const Error& e) {
        return e.full_message();
    }
}

// Linux lists one entry per thread of the process under /proc/self/task. The names "." and ".."
// are skipped, so a process with three threads gives 3.
std::size_t thread_count() {
    std::size_t n = 0;
    DIR* d = opendir("/proc/self/task");
    while (dirent* e = readdir(d))
        if (e->d_name[0] != '.') ++n;
    closedir(d);
    return n;
}

// This is a view, not a copy, so the string must outlive the span. A call such as
// `write_all(bytes("hi"))` is fine because the temporary lives to the end of the full expression;
// a span stored in a message needs a named string behind it.
std::span<const std::uint8_t> bytes(const std::string& s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Does a single read and returns what it gave, which can be less than `max` and less than the peer
// has written. Use it where the amount doesn't matter or an error is expected; `read_exactly` is
// for known lengths.
std::string read_some(network::PeerStream& s, std::size_t max = 65536) {
    std::vector<std::uint8_t> buf(max);
    const std::size_t n = s.read(buf);
    return std::string(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(n));
}

// Keeps reading until `n` bytes have come, however the relay split them. A link that ends or times
// out sooner makes it throw, which the tests catch through `error_of`.
std::string read_exactly(network::PeerStream& s, std::size_t n) {
    std::string out(n, '\0');
    s.read_exact({reinterpret_cast<std::uint8_t*>(out.data()), n});
    return out;
}

// googletest builds a new fixture for each test, so each starts with its own empty relay. Nodes
// made in a test body are locals and are gone before `relay_` is destroyed.
class NodeTest : public ::testing::Test {
protected:
    // The number picks the secret and so the node's identity: the same `n` gives the same endpoint
    // id, which tests work out again with `id_of_secret(transport_secret(n))`. Two nodes alive at
    // one relay therefore need different numbers. A short `timeout_ms` makes deadline tests quick.
    std::shared_ptr<RelayNode> node(int n, std::int64_t timeout_ms = SESSION_TIMEOUT_MS, Seams seams = {}) {
        return RelayNode::bind_with_timeout(transport_secret(n), relay_.reach(), timeout_ms, std::move(seams));
    }
    // A dialled stream and its accepted end, with the dialler's first bytes read.
    std::pair<std::unique_ptr<network::PeerStream>, std::unique_ptr<RelayStream>> pair(RelayNode& a, RelayNode& b) {
        // The transport wants a shared_ptr, but the nodes come in by reference and belong to the
        // caller. The empty deleter makes this pointer non-owning; with the default one the node
        // would be deleted here and again by its real owner.
        RelayTransport t(std::shared_ptr<RelayNode>(&a, [](RelayNode*) {}));
        auto dialled = t.dial(b.address());
        // The write has to come before `accept`: a link that was merely dialled isn't handed out
        // as a stream until its first bytes arrive. With the two lines swapped, `accept` would
        // wait for bytes that this same thread has yet to send.
        dialled->write_all(bytes("hi"));
        auto accepted = b.accept();
        EXPECT_EQ(read_exactly(*accepted, 2), "hi");
        // As a session past its handshake: a permit, not a handshake's place
        // whose time would run out.
        EXPECT_TRUE(accepted->authenticated(true));
        return {std::move(dialled), std::move(accepted)};
    }
    InProcessRelay relay_;
};

TEST_F(NodeTest, ReportsItsEndpointIdAndHomeRelayAsAPublishableAddress) {
    auto a = node(1);
    const std::string expected_id = base::hex::encode(relay_support::id_of_secret(transport_secret(1)));
    // The expected address is put together by hand from the secret's id and the relay's url, so
    // the node's own string is checked against something the node didn't produce.
    EndpointAddress own;
    own.id = relay_support::id_of_secret(transport_secret(1));
    own.relays.insert(relay_.url());
    EXPECT_EQ(a->address(), encode_address(own));
    const EndpointAddress decoded = decode_address(a->address());
    EXPECT_EQ(base::hex::encode(decoded.id), expected_id);
    EXPECT_EQ(decoded.relays, std::set<std::string>{relay_.url()});
    EXPECT_TRUE(decoded.direct.empty());
    EXPECT_NO_THROW(check_published(a->address()));
    EXPECT_EQ(*published_address(a->address()), a->address());
    EXPECT_EQ(RelayTransport(a).route(), "relayed");
}

TEST_F(NodeTest, CarriesBytesBothWaysAndKeepsThemWhenTheDiallerDrops) {
    auto a = node(1), b = node(2);
    std::unique_ptr<network::PeerStream> dialled;
    std::unique_ptr<RelayStream> accepted;
    std::tie(dialled, accepted) = pair(*a, *b);
    accepted->write_all(bytes("answer"));
    EXPECT_EQ(read_exactly(*dialled, 6), "answer");
    // Empty spans are a case of their own: both calls return 0 at once. The read in particular
    // must not wait, though nothing is pending on the accepted end.
    EXPECT_EQ(dialled->write(std::span<const std::uint8_t>()), 0u);
    std::vector<std::uint8_t> none;
    EXPECT_EQ(accepted->read(none), 0u);
    // Written just before the drop: delivered all the same (FIN, then FIN_ACK).
    dialled->write_all(bytes(std::string(300'000, 'z')));
    // The dialler's end is destroyed while the test has read none of the 300,000 bytes, so the
    // read below passes only if dropping a stream still lets its earlier writes through.
    dialled.reset();
    EXPECT_EQ(read_exactly(*accepted, 300'000), std::string(300'000, 'z'));
}

TEST_F(NodeTest, DeliversRandomWritesOf64MiBEachWayIntact) {
    auto a = node(1), b = node(2);
    std::unique_ptr<network::PeerStream> dialled;
    std::unique_ptr<RelayStream> accepted;
    std::tie(dialled, accepted) = pair(*a, *b);
    constexpr std::size_t TOTAL = 64u << 20;
    // Writes random bytes in pieces of 0 to 200,000, zero-length writes included, with the last
    // piece cut to fit TOTAL. The sum depends on order: bytes 1, 2 give 1 * 31 + 2 = 33, while 2,
    // 1 give 63. Lost, repeated or swapped data thus shows up without keeping 64 MiB for
    // comparison.
    auto sender = [](network::PeerStream& s, unsigned seed) {
        std::mt19937 rng(seed);
        std::uniform_int_distribution<std::size_t> size(0, 200'000);
        std::vector<std::uint8_t> buf(200'000);
        std::uint64_t sum = 0;
        for (std::size_t sent = 0; sent < TOTAL;) {
            const std::size_t n = std::min(size(rng), TOTAL - sent);
            for (std::size_t i = 0; i < n; ++i) {
                buf[i] = static_cast<std::uint8_t>(rng());
                sum = sum * 31 + buf[i];
            }
            s.write_all({buf.data(), n});
            sent += n;
        }
        return sum;
    };
    // Folds the bytes into the same running sum as the sender, so the piece sizes on the two sides
    // needn't match. Each read is capped at what is still missing from TOTAL, so the loop ends
    // without waiting for a byte that never comes.
    auto receiver = [](network::PeerStream& s) {
        std::vector<std::uint8_t> buf(100'000);
        std::uint64_t sum = 0;
        for (std::size_t got = 0; got < TOTAL;) {
            const std::size_t n = s.read({buf.data(), std::min(buf.size(), TOTAL - got)});
            for (std::size_t i = 0; i < n; ++i) sum = sum * 31 + buf[i];
            got += n;
        }
        return sum;
    };
    // Long enough for 128 MiB on a loaded machine.
    dialled->extend(dialled->deadline()->now() + 120'000);
    // Each end keeps a deadline of its own, so both must be moved; extending one would let the
    // other close the link in the middle of the transfer.
    accepted->extend(accepted->deadline()->now() + 120'000);
    // Both senders and both receivers have to run at once, the fourth role on this thread. Writers
    // depend on credit that readers give back, so sending everything first and reading later could
    // stall. Different seeds give the two directions different data, so a mix-up between them
    // would change the sums.
    auto ab = std::async(std::launch::async, sender, std::ref(*dialled), 1u);
    auto ba = std::async(std::launch::async, sender, std::ref(*accepted), 2u);
    auto at_b = std::async(std::launch::async, receiver, std::ref(*accepted));
    const std::uint64_t at_a = receiver(*dialled);
    EXPECT_EQ(at_b.get(), ab.get());
    EXPECT_EQ(at_a, ba.get());
    // Although 128 MiB crossed the relay, it must not have buffered more than one credit window
    // for a link at any moment.
    EXPECT_LE(relay_.server().stats().peak_link_buffered, wire::WINDOW);
}

// Eight authenticated streams hold a permit each, strangers' (peers the layer
// above knows as no member) four at most.
TEST_F(NodeTest, GivesEightAuthenticatedStreamsAPermitAndANinthOneOnceOneEnds) {
    auto a = node(1), b = node(2);
    RelayTransport t(a);
    std::vector<std::unique_ptr<network::PeerStream>> dialled;
    std::vector<std::unique_ptr<RelayStream>> accepted;
    // Opens one link and returns its accepted end, while the dialled end goes into `dialled`.
    // Since the callers push the result into `accepted` in the same order, one index names both
    // ends of a link, which the erasing below relies on.
    auto open = [&](RelayTransport& from) {
        auto d = from.dial(b->address());
        d->write_all(bytes("x"));
        auto s = b->accept();
        EXPECT_EQ(read_some(*s), "x");
        dialled.push_back(std::move(d));
        return s;
    };
    // Strangers 0 to 3 get permits and stranger 4 is turned down, yet the same stream gets one
    // when asked about again as a member. That makes five permits held; the next loop adds three
    // members and reaches eight.
    for (int i = 0; i < 5; ++i) {
        accepted.push_back(open(t));
        EXPECT_EQ(accepted.back()->authenticated(false), i < 4) << "stranger " << i;
        if (i == 4) {
            EXPECT_TRUE(accepted.back()->authenticated(true)) << "a member finds a permit beside them";
        }
    }
    for (int i = 5; i < 8; ++i) {
        accepted.push_back(open(t));
        EXPECT_TRUE(accepted.back()->authenticated(true)) << i;
    }
    // A ninth link (from another node: a has no dial permit left) is offered
    // and its stream accepted; only its permit waits.
    auto c = node(3);
    RelayTransport tc(c);
    auto waiting = open(tc);
    EXPECT_FALSE(waiting->authenticated(true));
    // A member's link ends (both ends dropped): its permit comes back, for a
    // member, not for a fifth stranger.
    dialled.erase(dialled.begin() + 6);
    accepted.erase(accepted.begin() + 6);
    bool permitted = false;
    for (int i = 0; i < 100 && !permitted; ++i) {
        // The order of the two questions matters. Asking as a stranger must fail in each round,
        // even once the permit is free, because four strangers still hold theirs. After the
        // member's question has succeeded, the stranger's question succeeds too, as the last line
        // checks. The loop allows about 100 * 20 ms = 2 s.
        EXPECT_FALSE(waiting->authenticated(false));
        permitted = waiting->authenticated(true);
        if (!permitted) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_TRUE(permitted);
    EXPECT_TRUE(waiting->authenticated(false)) << "again: the permit it holds";
}

TEST_F(NodeTest, KeepsEightUnacceptedStreamsInItsInboxAndRefusesANinth) {
    const kelvorn::test::InEnglish in_english;
    auto b = node(2);
    std::vector<std::shared_ptr<RelayNode>> diallers;
    std::vector<std::unique_ptr<network::PeerStream>> dialled;
    for (int i = 0; i < 8; ++i) {
        // A new dialler for every second link gives four nodes with two links each, which stays
        // within the two handshake places one dialler id may hold. A single dialler for all eight
        // would meet that limit before the inbox was full.
        if (i % 2 == 0) diallers.push_back(node(10 + i));
        dialled.push_back(RelayTransport(diallers.back()).dial(b->address()));
        dialled.back()->write_all(bytes("x"));
    }
    // The eight reach b's queue through the relay in no set order: the ninth
    // comes once they all wait there.
    for (int i = 0; i < 500 && b->queued() < 8; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_EQ(b->queued(), 8u);
    auto last = node(30);
    auto ninth = RelayTransport(last).dial(b->address());
    ninth->write_all(bytes("x"));
    // The ninth dial and its write go through; the refusal arrives afterwards as a close from the
    // peer, so it is the read that reports it. The eight streams already waiting must be
    // unaffected, which the last loop checks.
    EXPECT_EQ(error_of([&] { (void)read_some(*ninth); }), "relayed read failed: closed by peer (1): refused");
    for (int i = 0; i < 8; ++i) EXPECT_EQ(read_some(*b->accept()), "x");
}

// Links that are offered and never written, from strangers: each holds a
// handshake's place (two per dialler id, sixteen in all) and no permit, for
// the handshake's time; a known dialler takes the oldest stranger's place.
TEST_F(NodeTest, SilentLinksHoldHandshakePlacesOfTheirOwnUntilTheirTimeRunsOut) {
    const kelvorn::test::InEnglish in_english;
    // Only b gets the short 2 s timeout, so the silent links end by b's clock and not by that of
    // their diallers, who keep the normal session time.
    auto b = node(2, 2'000);
    std::vector<std::shared_ptr<RelayNode>> strangers;
    std::vector<std::unique_ptr<network::PeerStream>> silent;
    for (int i = 0; i < 8; ++i) {
        strangers.push_back(node(10 + i));
        RelayTransport t(strangers.back());
        for (int j = 0; j < 2; ++j) silent.push_back(t.dial(b->address()));
        // The first stranger's third link is refused while 14 of the 16 places are still free,
        // which shows that the limit per id applies by itself. Once the loop is done, 8 strangers
        // * 2 links fill all sixteen, and the next new id meets the overall limit instead.
        if (i == 0) {
            EXPECT_EQ(error_of([&] { (void)t.dial(b->address()); }),
                      "relayed connect failed: too many relayed handshakes from this endpoint; retry later");
        }
    }
    auto one_more = node(30);
    EXPECT_EQ(error_of([&] { (void)RelayTransport(one_more).dial(b->address()); }),
              "relayed connect failed: relayed session limit reached; retry later");
    // A known dialler gets in beside them, and past its handshake, a permit.
    auto known = node(31);
    // The id must be made known before the dial, since the places are all taken at this moment and
    // an unknown id would be refused just as node 30 was.
    b->know({relay_support::id_of_secret(transport_secret(31))});
    auto stream = RelayTransport(known).dial(b->address());
    stream->write_all(bytes("k"));
    auto accepted = b->accept();
    EXPECT_EQ(read_some(*accepted), "k");
    EXPECT_TRUE(accepted->authenticated(true));
    // The oldest stranger's link made room for it.
    EXPECT_EQ(error_of([&] { (void)read_some(*silent.front()); }),
              "relayed read failed: closed by peer (1): relayed session limit reached; retry later");
    // The others' time runs out: their places come back.
    EXPECT_EQ(error_of([&] { (void)read_some(*silent.back()); }),
              "relayed read failed: closed by peer (4): no stream opened in time");
    auto later = node(32);
    auto late = RelayTransport(later).dial(b->address());
    late->write_all(bytes("late"));
    EXPECT_EQ(read_exactly(*b->accept(), 4), "late");
}

TEST_F(NodeTest, TimesOutADialThePeerNeverAccepts) {
    const kelvorn::test::InEnglish in_english;
    auto a = node(1, 2'000);
    // The peer is registered, so the relay can pass the offer on, but nobody answers it. The dial
    // then has to end by a's own 2 s timeout rather than by a refusal; the 5 s bound leaves room
    // for a slow machine.
    RawClient mute(relay_.port());
    mute.register_as(transport_secret(9));
    EndpointAddress peer;
    peer.id = relay_support::id_of_secret(transport_secret(9));
    peer.relays.insert(relay_.url());
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(error_of([&] { (void)RelayTransport(a).dial(encode_address(peer)); }), "relayed connection timed out");
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

TEST_F(NodeTest, NamesWhyADialFails) {
    const kelvorn::test::InEnglish in_english;
    auto a = node(1);
    RelayTransport t(a);
    // The three dials fail at successive stages: the text is no relayed address at all, then the
    // address decodes but lists no relay, then the relay is reached and knows no such endpoint,
    // because secret 42 was never bound here.
    EXPECT_EQ(error_of([&] { (void)t.dial("127.0.0.1:7356"); }), "not a relayed address");
    EndpointAddress nobody;
    nobody.id = relay_support::id_of_secret(transport_secret(42));
    EXPECT_EQ(error_of([&] { (void)t.dial(encode_address(nobody)); }), "relayed connect failed: the address names no relay");
    nobody.relays.insert(relay_.url());
    EXPECT_EQ(error_of([&] { (void)t.dial(encode_address(nobody)); }),
              "relayed connect failed: endpoint not connected to this relay");
}

TEST_F(NodeTest, DialsThroughARelayItIsNotRegisteredAt) {
    // Node a is registered at the fixture's relay and b at this one. The address b reports names
    // `other`, and a must connect there to dial, since its own relay has never seen b.
    InProcessRelay other;
    auto a = node(1);
    auto b = RelayNode::bind_with_timeout(transport_secret(2), other.reach(), SESSION_TIMEOUT_MS);
    auto s = RelayTransport(a).dial(b->address());
    s->write_all(bytes("far"));
    EXPECT_EQ(read_exactly(*b->accept(), 3), "far");
}

TEST_F(NodeTest, ShutsDownOnceAndHandsOutTheQueuedStreamsFirst) {
    const kelvorn::test::InEnglish in_english;
    auto a = node(1), b = node(2);
    RelayTransport t(a);
    auto s1 = t.dial(b->address());
    s1->write_all(bytes("1"));
    auto s2 = t.dial(b->address());
    s2->write_all(bytes("2"));
    // Both are queued before the shutdown.
    for (int i = 0; i < 100; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    b->shutdown();
    // The second call must do nothing: the two queued streams still come out below, and the third
    // `accept` reports the closed endpoint instead of waiting.
    b->shutdown();
    EXPECT_TRUE(b->accept());
    EXPECT_TRUE(b->accept());
    EXPECT_EQ(error_of([&] { (void)b->accept(); }), "relayed endpoint closed");
    EXPECT_EQ(error_of([&] { (void)RelayTransport(b).dial(a->address()); }), "relayed endpoint is not running");
}

TEST_F(NodeTest, AnAcceptWaitingDuringShutdownEnds) {
    const kelvorn::test::InEnglish in_english;
    auto b = node(2);
    auto waiting = std::async(std::launch::async, [&] { return error_of([&] { (void)b->accept(); }); });
    // Gives the other thread time to be inside `accept`. Should it be slower than that, the result
    // is the same, because an `accept` that starts after the shutdown with nothing queued gives
    // this error too.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    b->shutdown();
    EXPECT_EQ(waiting.get(), "relayed endpoint closed");
}

TEST_F(NodeTest, TwoThreadsInAcceptEachGetTheirOwnStream) {
    auto a = node(1), b = node(2);
    auto take = [&] { return read_some(*b->accept()); };
    auto first = std::async(std::launch::async, take), second = std::async(std::launch::async, take);
    RelayTransport t(a);
    auto s1 = t.dial(b->address());
    s1->write_all(bytes("one"));
    auto s2 = t.dial(b->address());
    s2->write_all(bytes("two"));
    // Which thread gets which stream isn't fixed, so the results are compared as a set. It also
    // shows that no stream was handed out twice: two equal results would collapse into one
    // element.
    std::set<std::string> got{first.get(), second.get()};
    EXPECT_EQ(got, (std::set<std::string>{"one", "two"}));
}

TEST_F(NodeTest, HeldCommandsFillTheQueueAndDieWithTheEndpoint) {
    const kelvorn::test::InEnglish in_english;
    Seams seams;
    // While this flag is set, the node leaves its dial commands in the queue. The eight dials
    // below fill it and block, and the ninth is refused at once. The flag is never cleared, so it
    // is the shutdown that ends the eight.
    seams.hold_commands = std::make_shared<std::atomic<bool>>(true);
    auto a = node(1, SESSION_TIMEOUT_MS, seams), b = node(2);
    // Declared after the nodes on purpose of lifetime: futures from std::async wait for their
    // threads when destroyed, and those threads use `a` and `b` by reference, so the futures have
    // to go first.
    std::vector<std::future<std::string>> queued;
    for (int i = 0; i < 8; ++i)
        queued.push_back(std::async(std::launch::async, [&] { return error_of([&] { (void)RelayTransport(a).dial(b->address()); }); }));
    // The pause lets all eight dials reach the queue. The ninth would otherwise find a free slot
    // and wait there with the others.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(error_of([&] { (void)RelayTransport(a).dial(b->address()); }), "relayed dial queue full; retry later");
    a->shutdown();
    for (auto& f : queued) EXPECT_EQ(f.get(), "relayed endpoint stopped before dialling");
    EXPECT_EQ(error_of([&] { (void)RelayTransport(a).dial(b->address()); }), "relayed endpoint is not running");
}

TEST_F(NodeTest, FailsAtOnceWithoutAThreadForAnInvalidSecretOrNoRelay) {
    const kelvorn::test::InEnglish in_english;
    // Counted after the fixture's relay is up, so its threads are in both numbers. An equal count
    // at the end shows that these checks fail before the node starts a thread of its own.
    const std::size_t before = thread_count();
    // Each call breaks one rule: 63 characters can't form whole bytes, 64 times 'g' has the right
    // length but is not hex, and the third has a valid secret but an empty reach.
    EXPECT_EQ(error_of([&] { (void)RelayNode::bind(std::string(63, 'a'), relay_.reach()); }), "Odd number of digits");
    EXPECT_EQ(error_of([&] { (void)RelayNode::bind(std::string(64, 'g'), relay_.reach()); }),
              "Invalid character in secret key");
    EXPECT_EQ(error_of([&] { (void)RelayNode::bind(transport_secret(1), Reach{}); }),
              "this build names no default relay; set a relay in Settings");
    EXPECT_EQ(thread_count(), before);
}

TEST_F(NodeTest, BindFailsAtOnceWhenTheRelayDenies) {
    const kelvorn::test::InEnglish in_english;
    relay_server::Options options;
    // An allow set with no keys in it admits nobody, so this relay turns every endpoint away. Bind
    // must take that as final and not keep trying for the whole relay wait, hence the bound of 3
    // s.
    options.allow = std::set<relay_server::Key>{};
    InProcessRelay strict(options);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(error_of([&] { (void)RelayNode::bind(transport_secret(1), strict.reach()); }),
              "relayed endpoint bind failed: endpoint not allowed here");
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
}

// An https relay: the in-process relay behind a TLS front with the test CA's
// certificate for "relay.test", reached through the name map.
class TlsRelay {
public:
    // The front and the relay need each other's port. The front comes up first so that its port
    // can go into the relay's public url; the relay's port is known only afterwards and is set as
    // the front's target here, before any node connects.
    TlsRelay() : front_(ca_), relay_(options(front_.port())) { front_.set_target(relay_.port()); }
    std::string url(std::string_view host = "relay.test") const {
        return "https://" + std::string(host) + ":" + std::to_string(front_.port()) + "/";
    }
    // The seams that trust the test CA and map the test names to the front.
    Seams seams() const {
        Seams s;
        s.ca_file = ca_.ca();
        // Both names lead to the same front. "other.test" has to be reachable as well, so that a
        // test using it fails on the certificate's name and not on finding the host.
        for (const char* host : {"relay.test", "other.test"}) s.loopback[host] = front_.port();
        return s;
    }
    std::shared_ptr<RelayNode> node(int n, Seams s) const {
        return RelayNode::bind_with_timeout(transport_secret(n), Reach::custom(relay_url(url())), SESSION_TIMEOUT_MS,
                                            std::move(s));
    }
    test::TlsFront& front() { return front_; }

private:
    // Static because it runs in the constructor's initializer list, before `relay_` exists; it
    // gets what it needs as an argument.
    static relay_server::Options options(std::uint16_t front_port) {
        relay_server::Options o;
        o.urls = {"https://relay.test:" + std::to_string(front_port) + "/"};
        return o;
    }
    // Members are built in the order they are declared, whatever the initializer list says. The
    // front takes the CA and the relay's options take the front's port, so these three must stay
    // in this order.
    test::TestCa ca_{"relay"};
    test::TlsFront front_;
    InProcessRelay relay_;
};

TEST_F(NodeTest, RegistersAndCarriesStreamsThroughAnHttpsRelay) {
    TlsRelay tls;
    auto a = tls.node(1, tls.seams()), b = tls.node(2, tls.seams());
    EXPECT_EQ(decode_address(b->address()).relays, std::set<std::string>{tls.url()});
    // Each of the two nodes registers over a connection of its own, so at least two TLS handshakes
    // must have gone through the front. This rules out a node that reached the relay directly.
    EXPECT_GE(tls.front().handshakes(), 2u);
    std::unique_ptr<network::PeerStream> dialled;
    std::unique_ptr<RelayStream> accepted;
    std::tie(dialled, accepted) = pair(*a, *b);
    // Enough each way at once to cross many TLS records and the credit window.
    std::string out_a(3 << 20, '\0'), out_b(3 << 20, '\0');
    std::mt19937 rng(7);
    for (char& c : out_a) c = static_cast<char>(rng());
    for (char& c : out_b) c = static_cast<char>(rng());
    // The dialler writes on a second thread so that 3 MiB travel each way at the same time. Both
    // buffers come from one generator run in sequence, so they differ and crossed directions would
    // be noticed.
    std::thread writer([&] { dialled->write_all(bytes(out_a)); });
    accepted->write_all(bytes(out_b));
    EXPECT_EQ(read_exactly(*accepted, out_a.size()), out_a);
    EXPECT_EQ(read_exactly(*dialled, out_b.size()), out_b);
    writer.join();
}

TEST_F(NodeTest, BindFailsAtOnceWhenTheRelayCertificateIsNotAccepted) {
    const kelvorn::test::InEnglish in_english;
    TlsRelay tls;
    test::TestCa stranger("stranger");
    struct Case {
        const char* what;
        std::string url;
        std::string ca_file;
        std::string expected;
    };
    // Each case spoils one thing and leaves the rest working. In `ca_file`, an empty string keeps
    // the test CA, "-" removes it so that the system's CAs apply, and another value replaces it.
    const std::vector<Case> cases = {
        {"a certificate for another name", tls.url("other.test"), "",
         "relayed endpoint bind failed: certificate not accepted: hostname mismatch"},
        {"an unknown CA", tls.url(), stranger.ca(),
         "relayed endpoint bind failed: certificate not accepted: unable to get local issuer certificate"},
        {"only the system's CAs", tls.url(), "-",
         "relayed endpoint bind failed: certificate not accepted: unable to get local issuer certificate"},
        {"an address the certificate does not name", "https://127.0.0.1:" + std::to_string(tls.front().port()) + "/", "",
         "relayed endpoint bind failed: certificate not accepted: IP address mismatch"},
        {"a CA file that does not load", tls.url(), "/nonexistent/ca.pem",
         "relayed endpoint bind failed: TLS failed: the CA certificates did not load"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Taken anew for each case, so a CA replaced or cleared in one case doesn't carry over
        // into the next.
        Seams seams = tls.seams();
        if (c.ca_file == "-") seams.ca_file.clear();
        else if (!c.ca_file.empty()) seams.ca_file = c.ca_file;
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(error_of([&] {
                      (void)RelayNode::bind_with_timeout(transport_secret(1), Reach::custom(relay_url(c.url)),
                                                         SESSION_TIMEOUT_MS, seams);
                  }),
                  c.expected);
        // A rejected certificate is a refusal, so bind must report it straight away instead of
        // retrying until the relay wait is over.
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
    }
}

TEST_F(NodeTest, WaitsOutAnHttpsRelayThatNeverAnswersTheHandshake) {
    // A TCP listener that never speaks TLS: a network failure, not a refusal,
    // so the wait runs to its end.
    net::Listener silent = net::listen_loopback(0);
    Seams seams;
    seams.relay_wait_ms = 1'500;
    // The name is mapped to the silent listener's port. The TCP connection succeeds, as the system
    // completes it from the listen backlog, and then nothing answers the TLS handshake.
    seams.loopback["relay.test"] = silent.port;
    try {
        (void)RelayNode::bind_with_timeout(
            transport_secret(1), Reach::custom(relay_url("https://relay.test:" + std::to_string(silent.port) + "/")),
            SESSION_TIMEOUT_MS, seams);
        FAIL();
    } catch (const Error& e) {
        EXPECT_TRUE(e.has_marker(RELAY_UNREACHABLE));
    }
}

TEST_F(NodeTest, GivesRelayUnreachableWhenTheRelayNeverAnswers) {
    const kelvorn::test::InEnglish in_english;
    net::Listener silent = net::listen_loopback(0);
    Seams seams;
    seams.relay_wait_ms = 1'500;
    const auto start = std::chrono::steady_clock::now();
    try {
        (void)RelayNode::bind_with_timeout(transport_secret(1),
                                           Reach::custom(relay_url("http://127.0.0.1:" + std::to_string(silent.port) + "/")),
                                           SESSION_TIMEOUT_MS, seams);
        FAIL();
    } catch (const Error& e) {
        EXPECT_TRUE(e.has_marker(RELAY_UNREACHABLE));
        // The text says 30 s even though the seam cut the wait to 1.5 s: the number is part of the
        // message and isn't worked out from the wait used.
        EXPECT_EQ(e.message(), "no relay answered within 30 s");
    }
    const auto took = std::chrono::steady_clock::now() - start;
    // The lower bound, 100 ms under the 1,500 ms wait, shows that bind kept waiting to the end;
    // the upper one shows that it obeyed the seam and not the normal wait.
    EXPECT_GE(took, std::chrono::milliseconds(1'400));
    EXPECT_LT(took, std::chrono::milliseconds(4'000));
}

TEST_F(NodeTest, RegistersAgainUnderTheSameAddressAfterTheRelayCutsIt) {
    auto a = node(1), b = node(2);
    std::unique_ptr<network::PeerStream> dialled;
    std::unique_ptr<RelayStream> accepted;
    std::tie(dialled, accepted) = pair(*a, *b);
    const std::string address = b->address();
    // Cuts b's connection and leaves a's alone. The two ends therefore learn of it differently: b
    // reports its own lost relay connection, while a gets a close with code 6 from the relay.
    relay_.server().cut(relay_support::id_of_secret(transport_secret(2)));
    EXPECT_EQ(error_of([&] { (void)read_some(*accepted); }), "relayed read failed: relay connection lost");
    EXPECT_EQ(error_of([&] { (void)read_some(*dialled); }),
              "relayed read failed: closed by peer (6): peer connection lost");
    EXPECT_EQ(b->address(), address);
    std::unique_ptr<network::PeerStream> again;
    // b needs a moment to register again, and dials made before that throw, so they are retried
    // for up to about 200 * 25 ms = 5 s. The old address must work, as it consists of the same id
    // and relay url.
    for (int i = 0; i < 200 && !again; ++i) {
        try {
            again = RelayTransport(a).dial(address);
        } catch (const Error&) {
            std::this_thread::sleep_for(std::chrono::milliseconds(25));
        }
    }
    ASSERT_TRUE(again);
    again->write_all(bytes("back"));
    EXPECT_EQ(read_exactly(*b->accept(), 4), "back");
}

// ---- streams and their deadlines ------------------------------------------------

TEST_F(NodeTest, ChecksTheDeadlineOnTheInjectedClock) {
    // Both nodes share this clock, and it moves only through `advance`, so the deadlines in this
    // test depend on the steps below and not on how fast the machine is.
    auto clock = std::make_shared<base::ManualClock>(0, 1'000'000);
    Seams seams;
    seams.clock = clock;
    auto a = node(1, SESSION_TIMEOUT_MS, seams), b = node(2, SESSION_TIMEOUT_MS, seams);
    std::unique_ptr<network::PeerStream> dialled;
    std::unique_ptr<RelayStream> accepted;
    std::tie(dialled, accepted) = pair(*a, *b);
    dialled->write_all(bytes("buffered"));
    EXPECT_EQ(read_exactly(*accepted, 2), "bu");
    // Earlier changes nothing; later keeps the link working past the first deadline.
    accepted->extend(clock->monotonic_millis() + 1'000);
    // The dialler is extended too; otherwise its own first deadline would pass during the 40 s
    // step and it would close the link under the accepted end.
    dialled->extend(clock->monotonic_millis() + 60'000);
    accepted->extend(clock->monotonic_millis() + 60'000);
    clock->advance(40'000);
    EXPECT_EQ(read_exactly(*accepted, 2), "ff");
    // 40,000 + 20,000 reaches the extended deadline of 60,000 exactly, so the deadline counts as
    // passed when the clock equals it. An empty read still returns 0, but a real one fails
    // although "ered" from "buffered" has not been read yet.
    clock->advance(20'000);
    std::vector<std::uint8_t> empty;
    EXPECT_EQ(accepted->read(empty), 0u);
    Error e("");
    try {
        (void)read_some(*accepted);
    } catch (const Error& err) {
        e = err;
    }
    EXPECT_EQ(e.message(), "relayed session deadline exceeded");
    EXPECT_TRUE(e.has_marker(net::TIMED_OUT_MARKER));
    EXPECT_EQ(error_of([&] { (void)accepted->write(bytes("late")); }), "relayed session deadline exceeded");
}

TEST_F(NodeTest, ClosesAtTheDeadlineAndTheRawPeerSeesWhy) {
    auto a = node(1, 2'000);
    RawClient peer(relay_.port());
    peer.register_as(transport_secret(9));
    EndpointAddress target;
    target.id = relay_support::id_of_secret(transport_secret(9));
    target.relays.insert(relay_.url());
    // The dial blocks until the peer accepts the link, and this thread plays that peer by hand, so
    // the dial needs a thread of its own.
    auto dial = std::async(std::launch::async, [&] { return RelayTransport(a).dial(encode_address(target)); });
    const wire::Message incoming = peer.expect(wire::Type::incoming);
    peer.send(relay_support::link_message(wire::Type::accept, incoming.link));
    auto stream = dial.get();
    stream->write_all(bytes("x"));
    EXPECT_EQ(peer.expect(wire::Type::data).data.size(), 1u);
    // A waiting read ends shortly after the deadline.
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(error_of([&] { (void)read_some(*stream); }), "relayed session deadline exceeded");
    // The deadline began with the dial, a little before `start`, so at most about 2 s remain; 600
    // ms are allowed for noticing it.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(2'600));
    const wire::Message close = peer.expect(wire::Type::close);
    // The peer is told through an ordinary close with code 0 and the reason as text. The local
    // error has the word "relayed" in front, which the text on the wire lacks.
    EXPECT_EQ(close.number, 0u);
    EXPECT_EQ(close.text, "session deadline exceeded");
    EXPECT_EQ(error_of([&] { (void)stream->write(bytes("y")); }), "relayed session deadline exceeded");
}

TEST_F(NodeTest, AfterThePeersFinReadsWaitUntilTheDeadline) {
    auto b = node(2, 2'000);
    RawClient peer(relay_.port());
    peer.register_as(transport_secret(9));
    wire::Message open = relay_support::link_message(wire::Type::open, 1, 0, std::string(wire::ALPN));
    open.key = relay_support::id_of_secret(transport_secret(2));
    peer.send(open);
    peer.expect(wire::Type::accepted);
    // Needs a name because `data.data` is a view: the string must still exist when the message is
    // sent two lines further on.
    const std::string last = "last";
    wire::Message data = relay_support::link_message(wire::Type::data, 1);
    data.data = bytes(last);
    peer.send(data);
    peer.send(relay_support::link_message(wire::Type::fin, 1));
    peer.expect(wire::Type::fin_ack);
    auto accepted = b->accept();
    EXPECT_EQ(read_exactly(*accepted, 4), "last");
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(error_of([&] { (void)read_some(*accepted); }), "relayed session deadline exceeded");
    // A fin means no more data, but it doesn't end the reads: they wait for the deadline. That
    // began before `start`, so somewhat less than 2 s is left, and more than 1 s of waiting shows
    // that the read didn't return at once.
    EXPECT_GT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1'000));
    // Reading the four bytes may have sent credit back first, so credit messages are skipped until
    // the close comes.
    wire::Message close = peer.next();
    while (close.type == wire::Type::credit) close = peer.next();
    EXPECT_EQ(close.type, wire::Type::close);
    EXPECT_EQ(close.text, "session deadline exceeded");
}

TEST_F(NodeTest, APeerThatClosesFirstFailsTheReadAfterTheQueuedChunks) {
    auto a = node(1, 2'000), b = node(2);
    std::unique_ptr<network::PeerStream> dialled;
    std::unique_ptr<RelayStream> accepted;
    std::tie(dialled, accepted) = pair(*a, *b);
    dialled->write_all(bytes("queued"));
    // The dialler's deadline closes the link; the bytes before it still arrive.
    std::this_thread::sleep_for(std::chrono::milliseconds(2'300));
    // By now the link is closed, yet bytes that arrived before the close are handed out first, and
    // the reason comes with the next read. A write fails at once and with a different text, since
    // b's own deadline is still far off.
    EXPECT_EQ(read_exactly(*accepted, 6), "queued");
    EXPECT_EQ(error_of([&] { (void)read_some(*accepted); }),
              "relayed read failed: closed by peer (0): session deadline exceeded");
    EXPECT_EQ(error_of([&] { (void)accepted->write(bytes("z")); }), "relayed session closed");
}

// A relay played by hand over the one connection a node opens: enough of
// the protocol to register it and offer it a link, then frames cut wherever a
// test wants them.
class ScriptedRelay {
public:
    std::string url() const { return "http://127.0.0.1:" + std::to_string(listener_.port) + "/"; }
    // Answers the upgrade, sends the challenge and answers HELLO with READY.
    void register_node() {
        // The wait for the node is limited to 5 s, so a node that never connects fails the test
        // instead of hanging it.
        std::optional<net::Socket> accepted = net::accept(listener_, deadline());
        if (!accepted) throw Error("no node connected");
        socket_ = std::move(*accepted);
        while (!wire::head_end(in_)) in_ += receive_some();
        const std::size_t end = *wire::head_end(in_);
        // `parse_head` looks at `in_` through a view, so the answer must be built before the
        // erase. Only the head is removed: bytes the node sent right behind it stay in `in_` for
        // `next`.
        send_raw(wire::answer_upgrade(wire::parse_head(std::string_view(in_).substr(0, end))).response);
        in_.erase(0, end);
        wire::Message challenge;
        challenge.type = wire::Type::challenge;
        challenge.number = wire::VERSION;
        send(challenge);
        if (next().type != wire::Type::hello) throw Error("HELLO expected");
        wire::Message ready;
        ready.type = wire::Type::ready;
        send(ready);
    }
    void send_raw(std::string_view bytes) { net::send_all(socket_, bytes, deadline()); }
    // Packs twice: the relay message becomes the payload of one binary WebSocket frame. No mask is
    // passed, since in WebSocket frames from the server side go unmasked. The result is a plain
    // string, so tests can cut it at any byte before `send_raw`.
    static std::string frame(const wire::Message& m) {
        std::string payload, out;
        wire::append_message(payload, m);
        wire::append_frame(out, wire::Opcode::binary, payload, nullptr);
        return out;
    }
    void send(const wire::Message& m) { send_raw(frame(m)); }
    // The node's next relay message; `data` points into `last_payload`.
    wire::Message next() {
        for (;;) {
            const auto r = wire::read_frame({reinterpret_cast<const std::uint8_t*>(in_.data()), in_.size()}, true);
            if (r.status == wire::FrameStatus::fault) throw Error("bad frame from the node");
            if (r.status == wire::FrameStatus::ready) {
                last_payload = in_.substr(r.head.header_size, r.head.payload_size);
                in_.erase(0, r.head.header_size + r.head.payload_size);
                wire::apply_mask(reinterpret_cast<std::uint8_t*>(last_payload.data()), last_payload.size(), r.head.mask);
                if (r.head.opcode != wire::Opcode::binary) continue;
                return wire::read_message({reinterpret_cast<const std::uint8_t*>(last_payload.data()), last_payload.size()});
            }
            in_ += receive_some();
        }
    }
    std::string last_payload;

private:
    net::Deadline deadline() { return net::Deadline::after(clock_, 5'000); }
    std::string receive_some() {
        char buf[65536];
        const std::size_t n = net::receive(socket_, buf, sizeof buf, deadline());
        // A receive of zero bytes means that the other side closed the connection. It has to be an
        // error, or the loops that wait for a whole head or frame would spin forever.
        if (n == 0) throw Error("the node closed");
        return std::string(buf, n);
    }
    base::SystemClock clock_;
    // Listens from construction on, so `url()` has its port before a node exists, and a node can
    // connect before `register_node` is called.
    net::Listener listener_ = net::listen_loopback(0);
    net::Socket socket_;
    std::string in_;
};

// A node registered at the scripted relay.
std::shared_ptr<RelayNode> bind_at(ScriptedRelay& relay) {
    // Bind returns only once the relay has said READY, and this thread has to play the relay
    // meanwhile, so bind runs on another. `get` then passes on the node or rethrows the error bind
    // ended with.
    auto bound = std::async(std::launch::async, [&] {
        return RelayNode::bind(relay_support::transport_secret(2), Reach::custom(relay_url(relay.url())));
    });
    relay.register_node();
    return bound.get();
}

// Offers `link` to the node, which accepts it.
void offer(ScriptedRelay& relay, std::uint32_t link) {
    wire::Message incoming;
    incoming.type = wire::Type::incoming;
    incoming.link = link;
    incoming.text = std::string(wire::ALPN);
    relay.send(incoming);
    // A failed ASSERT leaves this helper only, not the test that called it. The `next` call also
    // takes the accept out of the stream of messages, so that callers see what follows it.
    ASSERT_EQ(relay.next().type, wire::Type::accept);
}

// Wherever the node's reads cut the relay's frames (inside a head or its
// length, inside the message's type and link, inside a payload, one byte
// short of a whole frame, inside the next frame), the stream gets every byte
// in order and credits each one. The pieces are sent apart so that the node is
// likely to read them one at a time; nothing depends on how long it takes.
TEST(Framing, FramesArriveWholeWhereverTheNodesReadsCutThem) {
    ScriptedRelay relay;
    const std::shared_ptr<RelayNode> node = bind_at(relay);
    const std::uint32_t link = wire::RELAY_LINK_BIT | 1;
    offer(relay, link);
    // A full frame (its 64-bit length form), a small one and one of 40,001 bytes (16-bit form).
    std::string sent, frames;
    for (const std::size_t size : {wire::MAX_DATA, std::size_t(3), std::size_t(40'001)}) {
        std::string data(size, '\0');
        // Each byte depends on its position in the whole sequence, not just in its frame:
        // positions 1, 2 and 3 give 131 >> 3 = 16, 262 >> 3 = 32 and 393 >> 3 = 49. A shifted or
        // repeated piece therefore doesn't match. `sent` grows after the loop, so its size is the
        // frame's starting offset here.
        for (std::size_t i = 0; i < size; ++i) data[i] = static_cast<char>((sent.size() + i) * 131 >> 3);
        wire::Message m;
        m.type = wire::Type::data;
        m.link = link;
        m.data = bytes(data);
        frames += ScriptedRelay::frame(m);
        sent += data;
    }
    // Offsets of the ends of the first two frames within `frames`. The first has a head of 10
    // bytes, 2 plus a 64-bit length; the second has 2, as its short length fits in the head
    // itself. These sums must follow the sizes in the loop above if those change.
    const std::size_t first = 10 + wire::DATA_HEAD + wire::MAX_DATA, second = first + 2 + wire::DATA_HEAD + 3;
    // Each list holds rising offsets at which the bytes are cut; the empty one sends everything in
    // one go. The cases share one node and one stream, so bytes lost or left over in one case also
    // upset the next.
    const std::vector<std::vector<std::size_t>> cases = {
        {1},                          // inside the first head
        {4, 10},                      // inside its length, then just after the head
        {11, 15},                     // after the message's type, then after its link
        {20'001, 40'003},             // inside the payload
        {first - 1},                  // all but its last byte: the most a read can leave unfinished
        {first + 1, second + 2},      // inside the small frame's head, then inside the third's length
        {second + 8, frames.size() - 1},
        {},
    };
    std::unique_ptr<RelayStream> stream;
    std::uint64_t credited = 0;
    for (std::size_t i = 0; i < cases.size(); ++i) {
        std::size_t from = 0;
        for (const std::size_t cut : cases[i]) {
            relay.send_raw(std::string_view(frames).substr(from, cut - from));
            std::this_thread::sleep_for(std::chrono::milliseconds(30));
            from = cut;
        }
        relay.send_raw(std::string_view(frames).substr(from));
        // Accepted once, after the first case's data, because it is data that makes an offered
        // link available to `accept`.
        if (!stream) stream = node->accept();
        EXPECT_TRUE(read_exactly(*stream, sent.size()) == sent) << "case " << i;
        const std::uint64_t expected = credited + sent.size();
        // The node may return its credit in several messages, so they are added up until they
        // cover what was read. The loop stops at or above the target, and the equality check after
        // it catches credit for more bytes than were sent.
        while (credited < expected) {
            const wire::Message m = relay.next();
            ASSERT_EQ(m.type, wire::Type::credit) << "case " << i;
            ASSERT_EQ(m.link, link);
            credited += m.number;
        }
        EXPECT_EQ(credited, expected) << "case " << i;
    }
}

// This process's resident memory: the growth from now to its peak since.
class OwnMemory {
public:
    OwnMemory() {
        // Writing 5 to clear_refs makes Linux reset the process's peak resident size to the
        // current one. Without it, VmHWM could still hold a higher peak from earlier tests in the
        // same process.
        std::ofstream("/proc/self/clear_refs") << "5";
        base_ = field("VmRSS:");
    }
    std::uint64_t growth() const {
        const std::uint64_t peak = field("VmHWM:");
        // The values are unsigned, so a peak below the base would wrap to a huge growth; it counts
        // as 0 instead.
        return peak > base_ ? peak - base_ : 0;
    }

private:
    std::uint64_t base_ = 0;
    // Finds a line such as "VmRSS:     1234 kB". `stoull` skips the blanks and stops before the
    // unit, and the factor 1024 turns 1234 into 1,263,616 bytes.
    static std::uint64_t field(std::string_view name) {
        std::ifstream in("/proc/self/status");
        std::string line;
        while (std::getline(in, line))
            if (line.starts_with(name)) return std::stoull(line.substr(name.size())) * 1024;
        throw Error("no " + std::string(name) + " in /proc/self/status");
    }
};

// A relay (or anyone on the path to an http:// one) that sends DATA past the
// credit the node granted: the node closes the link with "credit exceeded"
// and holds no more than its window, however much more arrives.
TEST(ReceiveWindow, DataPastTheGrantedCreditClosesTheLinkAndHoldsNoMore) {
    ScriptedRelay relay;
    const std::shared_ptr<RelayNode> node = bind_at(relay);
    const std::uint32_t link = wire::RELAY_LINK_BIT | 1;
    offer(relay, link);
    const std::string chunk(wire::MAX_DATA, 'x');
    wire::Message data;
    data.type = wire::Type::data;
    data.link = link;
    data.data = bytes(chunk);
    const std::string frame = ScriptedRelay::frame(data);
    OwnMemory memory;
    // The window, then one more; nobody reads the stream.
    for (std::uint32_t sent = 0; sent <= wire::WINDOW; sent += wire::MAX_DATA) relay.send_raw(frame);
    const wire::Message close = relay.next();
    EXPECT_EQ(close.type, wire::Type::close);
    EXPECT_EQ(close.link, link);
    EXPECT_EQ(close.number, wire::LINK_CREDIT);
    EXPECT_EQ(close.text, "credit exceeded");
    // 300 MiB more on the closed link are read and dropped.
    std::string batch;
    for (int i = 0; i < 16; ++i) batch += frame;
    // The node has to keep taking bytes off the connection after closing the link; if it stopped,
    // these sends would run into their 5 s deadline and throw.
    for (std::size_t sent = 0; sent < (std::size_t(300) << 20); sent += 16 * wire::MAX_DATA) relay.send_raw(batch);
    // The stream the first bytes opened ends with the reason.
    auto stream = node->accept();
    // Asks for one byte more than the window, so the read can't be satisfied from what the node
    // kept and must reach the reason for the close.
    EXPECT_NE(error_of([&] { read_exactly(*stream, wire::WINDOW + 1); }).find("credit exceeded"), std::string::npos);
    // The bound covers whatever the process gained since `memory` was made, including `batch`
    // itself, and is still small next to the 300 MiB sent. A node that stored the late data would
    // go far past it.
    EXPECT_LT(memory.growth(), std::uint64_t(16) << 20);
}

}  // namespace
}  // namespace kelvorn::relay_route

namespace kelvorn::relay_route {
namespace {

// The one run with the product's own relay wait.
TEST(IntegrationRelayWait, GivesUpAfterThirtySecondsNotThirtyFive) {
    // The listener takes the connection but never answers, so nothing ends the bind early. No seam
    // is passed below, which leaves the default wait in force and makes this test last half a
    // minute.
    net::Listener silent = net::listen_loopback(0);
    const auto start = std::chrono::steady_clock::now();
    try {
        (void)RelayNode::bind(relay_support::transport_secret(1),
                              Reach::custom(relay_url("http://127.0.0.1:" + std::to_string(silent.port) + "/")));
        FAIL();
    } catch (const Error& e) {
        EXPECT_TRUE(e.has_marker(RELAY_UNREACHABLE)) << e.full_message();
    }
    const auto took = std::chrono::steady_clock::now() - start;
    // The lower bound shows that the wait isn't cut short. The upper one leaves under 4 s for
    // connecting and stopping, so five more seconds on top of the wait would fail.
    EXPECT_GE(took, std::chrono::seconds(30));
    EXPECT_LT(took, std::chrono::seconds(34));
}

}  // namespace
}  // namespace kelvorn::relay_route
