// Discovery on loopback, the pairing window on the facade's monotonic clock,
// the joiner's search and requests, and the network commands.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>
#include <string>
#include <vector>

#include "lan_support.hpp"
#include "desktop/network/discovery_datagrams.hpp"
#include "network/network.hpp"

namespace kelvorn::desktop::test {
namespace {

using namespace std::chrono_literals;

// A UDP socket of the test on 127.0.0.1 with a short receive time-out.
struct Udp {
    net::Socket socket{::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)};
    std::uint16_t port = 0;
    // Port 0 lets the kernel pick a free port, so several of these sockets can live side by side.
    // The port can be read back only after the bind.
    Udp() {
        const net::Address a = net::loopback(0);
        ::bind(socket.get(), reinterpret_cast<const sockaddr*>(&a.storage), a.length);
        // The time-out is 100'000 µs, which is 100 ms. Without it a recv on a silent socket would
        // block for good, and receive() would never get back to checking its deadline.
        timeval tv{0, 100'000};
        ::setsockopt(socket.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        port = net::bound_port(socket);
    }
    void send(std::string_view bytes, const std::string& to) {
        const std::uint16_t p = static_cast<std::uint16_t>(std::stoul(to.substr(to.rfind(':') + 1)));
        const net::Address a = net::loopback(p);
        ::sendto(socket.get(), bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr*>(&a.storage), a.length);
    }
    // The datagrams that arrive within `span`.
    std::vector<std::string> receive(std::chrono::milliseconds span) {
        std::vector<std::string> out;
        const auto until = std::chrono::steady_clock::now() + span;
        // A datagram longer than 4096 bytes would be cut to the buffer's size by recv.
        char buffer[4096];
        // The deadline is checked between reads, so the call uses its whole span even when a
        // datagram comes at once, and may overrun by about one time-out. Tests rely on this both
        // to prove silence and as a plain wait.
        while (std::chrono::steady_clock::now() < until) {
            const ssize_t n = ::recv(socket.get(), buffer, sizeof buffer, 0);
            // A result of 0 is an empty datagram and is kept. A negative result, such as the
            // time-out, is passed over and the loop goes on.
            if (n >= 0) out.emplace_back(buffer, static_cast<std::size_t>(n));
        }
        return out;
    }
    std::string target() const { return "127.0.0.1:" + std::to_string(port); }
};

// Gives "null" for a missing member, a JSON null and any value that isn't a string, so a test that
// expects "null" can't tell these three apart.
std::string text_of(const json::Value* v) { return v && v->is_string() ? v->as_string() : std::string("null"); }

class Discovery : public LanTest {
protected:
    // Reads the endpoint under the state's lock, since discovery runs on a thread of its own. An
    // empty string means that discovery isn't running.
    std::string endpoint(Logbook& l) {
        return l.locked([](ListenerState& s) { return s.discovery ? s.discovery->endpoint : std::string(); });
    }
};

TEST(DiscoveryTiming, PeriodAndLifetime) {
    struct Case {
        std::chrono::nanoseconds period, clamped;
        std::uint32_t lifetime;
    };
    // The rows pin the period to 250 ms at the least and 30 s at the most. The lifetime is three
    // periods in seconds, held between 5 and 60: 5 s gives 15 and 10 s gives 30, while 1 s gives 5
    // and not 3.
    const std::vector<Case> cases = {
        {0s, 250ms, 5}, {5s, 5s, 15}, {60s, 30s, 60}, {1s, 1s, 5}, {20s, 20s, 60}, {10s, 10s, 30},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(discovery_period(c.period), c.clamped);
        // The lifetime is taken from the clamped period: 60 s first becomes 30 s, and three times
        // that is cut from 90 to 60.
        EXPECT_EQ(announcement_lifetime(discovery_period(c.period)), c.lifetime);
    }
}

TEST(PairingDatagrams, ReadersAreStrict) {
    const std::string id = "7d444840-9dc0-11d1-b245-5ffdce74fad2";
    struct Case {
        std::string text;
        bool probe;
    };
    // A probe is an object with exactly one string member. White space around it is accepted; a
    // further member, a repeated key, text after the object, a number as the value, an array and
    // an empty datagram are all refused.
    const std::vector<Case> probes = {
        {R"({"kelvorn_pairing":")" + id + R"("})", true},
        {R"( {"kelvorn_pairing":")" + id + "\"}\n ", true},
        {R"({"kelvorn_pairing":")" + id + R"(","x":1})", false},
        {R"({"kelvorn_pairing":")" + id + R"(","kelvorn_pairing":"a"})", false},
        {R"({"kelvorn_pairing":")" + id + R"("}x)", false},
        {R"({"kelvorn_pairing":1})", false},
        {R"([")" + id + R"("])", false},
        {"", false},
    };
    for (const Case& c : probes) EXPECT_EQ(PairingProbe::parse(c.text).has_value(), c.probe) << c.text;
    // Whether the id is a UUID is asked separately through valid_id(), so a probe can be built
    // around a text that isn't one.
    EXPECT_FALSE((PairingProbe{"not-a-uuid"}.valid_id()));
    EXPECT_TRUE((PairingProbe{id}.valid_id()));
    const PairingOffer offer{id, base::Uuid::parse(id), "Stacja", 7355};
    // The text is compared character by character, which also fixes the order of the members and
    // the port being a number.
    EXPECT_EQ(offer.text(), R"({"kelvorn_pairing":")" + id + R"(","device":")" + id + R"(","name":"Stacja","port":7355})");
    EXPECT_EQ(PairingOffer::parse(offer.text()), offer);
    // This offer has a good device id but no port; the next one has a port, but its device "b" is
    // not a UUID.
    EXPECT_FALSE(PairingOffer::parse(R"({"kelvorn_pairing":"a","device":")" + id + R"(","name":"n"})"));
    EXPECT_FALSE(PairingOffer::parse(R"({"kelvorn_pairing":"a","device":"b","name":"n","port":1})"));
}

TEST_F(Discovery, TargetsMustBeIpv4WithAPort) {
    struct Case {
        std::string target, message;
    };
    // IPv6 gets a message of its own. An address without a port and a host name with one share the
    // other message, because neither is an IP address with a port.
    const std::vector<Case> cases = {
        {"[::1]:7356", "local network discovery uses IPv4"},
        {"127.0.0.1", "discovery target 127.0.0.1 must be an IP address with a port"},
        {"broadcast:7356", "discovery target broadcast:7356 must be an IP address with a port"},
    };
    int n = 0;
    for (const Case& c : cases) {
        // The target is set before book() makes the logbook, an order that every test of this file
        // keeps.
        target_ = c.target;
        // Each row gets a logbook under a new name, so a thread left by one row could not be taken
        // for that of the next.
        Logbook& l = book("t" + std::to_string(n++));
        EXPECT_EQ(l.refusal(R"({"command":"discovery","enabled":true})"), c.message);
        // The refusal must come before the thread starts; otherwise a logbook that reported a
        // failure would still be running discovery.
        EXPECT_FALSE(l.desk->networking.discovery_thread.filled());
    }
}

TEST_F(Discovery, AnnouncesTheListenersAddressOnlyWhileItListens) {
    Udp peer;
    target_ = peer.target();
    Logbook& l = book("main");
    l.desk->discovery(true);
    const std::string first = endpoint(l);
    EXPECT_TRUE(first.starts_with("127.0.0.1:"));
    // A second start starts nothing.
    l.desk->discovery(true);
    EXPECT_EQ(endpoint(l), first);
    // Silence can't be polled for, so the test listens for a fixed 700 ms, long enough for several
    // announcements at the pace these tests use.
    EXPECT_TRUE(peer.receive(700ms).empty()) << "nothing is announced without a listener";
    EXPECT_EQ(text_of(l.snapshot().find("discovery")->find("announced")), "null");

    l.desk->listen(0);
    const std::string lan = *l.locked([](ListenerState& s) { return s.lan_address; });
    // Only the port is taken from the listener's address. The host part is written out as
    // loopback, because an announcement has to carry an address that can be dialled.
    const std::string concrete = "127.0.0.1:" + lan.substr(lan.rfind(':') + 1);
    std::vector<std::string> got;
    // Datagrams are gathered over several polls. The assertion has to stop the test on failure,
    // since got.front() below needs at least one element.
    ASSERT_TRUE(eventually([&] {
        for (std::string& d : peer.receive(100ms)) got.push_back(std::move(d));
        return !got.empty();
    }));
    const network::SignedAnnouncement a = network::read_datagram(got.front());
    EXPECT_EQ(a.body.address, concrete);
    // The snapshot is polled rather than read once: the datagram can reach the test before the
    // discovery thread has noted the address in the shared state.
    EXPECT_TRUE(eventually(
        [&] { return text_of(l.snapshot().find("discovery")->find("announced")) == concrete; }));
    // Stopping must clear both sides: the state shown to the user and the slot that holds the
    // thread.
    l.desk->stop_discovery();
    EXPECT_TRUE(l.snapshot().find("discovery")->is_null());
    EXPECT_FALSE(l.desk->networking.discovery_thread.filled());
}

TEST_F(Discovery, ConnectWithoutACollectionListensAndStartsNoDiscovery) {
    // A "bare" logbook belongs to no collection, so there is nothing it could announce.
    Logbook& l = book("bare", "bare");
    // The connect command succeeds with the listener alone and leaves discovery out without an
    // error; asking for discovery by name, further down, is refused with the reason.
    l.run(R"({"command":"connect"})");
    EXPECT_TRUE(l.locked([](ListenerState& s) { return s.lan_address.has_value(); }));
    EXPECT_FALSE(l.desk->networking.discovery_thread.filled());
    EXPECT_EQ(l.refusal(R"({"command":"discovery","enabled":true})"),
              "discovery works only after creating or joining a log");
}

TEST_F(Discovery, TheOwnAnnouncementTextGoesWithTheNextSuccessOtherTextsStay) {
    Udp peer;
    target_ = peer.target();
    Logbook& l = book("main");
    l.desk->listen(0);
    // The text must equal the one the announcer writes, letter for letter. It is by this text that
    // a successful announcement knows the error as its own and clears it.
    const std::string own =
        "Cannot announce the address on the local network. Check the system firewall and the network.";
    // The error is planted before discovery starts, so that the first successful announcement
    // already finds it there.
    l.locked([&](ListenerState& s) { return s.network_error = own; });
    l.desk->discovery(true);
    // The lambda hands back the optional error, and the condition holds once that optional is
    // empty.
    EXPECT_TRUE(eventually([&] { return !l.locked([](ListenerState& s) { return s.network_error; }); }));
    l.locked([](ListenerState& s) { return s.network_error = "LAN listening was interrupted; turn it on again."; });
    (void)peer.receive(700ms);  // two more announcements
    // The announcements that went out meanwhile succeeded, yet the text stays: clearing whatever
    // error is present would hide a listener's failure from the user.
    EXPECT_EQ(l.locked([](ListenerState& s) { return s.network_error; }),
              "LAN listening was interrupted; turn it on again.");
}

TEST_F(Discovery, AnnouncementsGoToTheLogbookOfTheirCollection) {
    Udp peer;
    target_ = peer.target();
    Logbook& listening = book("listening");
    Logbook& open = book("open");
    Logbook& member = book("member", "bare");
    // After this the member shares the collection of `open`, while `listening` has a collection of
    // its own. The rest of the test depends on that split.
    join(open, member);
    // The list of neighbours stands in for the other open logbooks. The test keeps a pointer to it
    // so that it can empty the list later, while discovery is running.
    auto neighbours = std::make_shared<FixedNeighbours>();
    neighbours->facades = {open.desk};
    listening.desk->set_neighbours(neighbours);
    listening.desk->listen(0);
    listening.desk->discovery(true);
    const std::string at = endpoint(listening);

    // The open neighbour is announced with the listening logbook's address.
    std::set<base::Uuid> announced;
    // The set drops repeats, so a size of 2 means two different collections were announced: that
    // of the listening logbook and that of its neighbour.
    ASSERT_TRUE(eventually([&] {
        for (const std::string& d : peer.receive(100ms))
            if (auto c = network::announced_collection(d)) announced.insert(*c);
        return announced.size() == 2;
    }));
    EXPECT_TRUE(announced.contains(*open.desk->collection()));

    // A member's announcement is adopted by the open logbook of its collection.
    std::string datagram;
    base::Uuid member_id;
    {
        // The member's own store builds the datagram, so the announcement comes from a real device
        // of the collection. The inner scope closes the store before the datagram is sent.
        store::Store s = store::Store::open_with_secure_store(member.folder, secure_);
        datagram = network::announcement_datagram(s, "10.1.2.3:7355", 15);
        member_id = s.identity().device.id;
    }
    peer.send(datagram, at);
    // The announcement is taken in on the discovery thread of `listening` but stored by `open`, so
    // the test polls a freshly opened store of the latter until the address shows up.
    EXPECT_TRUE(eventually([&] {
        store::Store s = open.desk->open();
        for (const network::Peer& p : network::peers(s))
            if (p.device == member_id && p.address == "10.1.2.3:7355") return true;
        return false;
    }));
    // The listening logbook merely passed the announcement on, so its own "last seen" must stay
    // empty.
    EXPECT_FALSE(listening.locked([](ListenerState& s) { return s.discovery->last_seen; }));

    // With no open logbook of that collection the listening one refuses it.
    neighbours->facades.clear();
    {
        store::Store s = store::Store::open_with_secure_store(member.folder, secure_);
        // Another address, ending in .4, sets this announcement apart from the one already
        // adopted.
        datagram = network::announcement_datagram(s, "10.1.2.4:7355", 15);
    }
    peer.send(datagram, at);
    (void)peer.receive(500ms);
    // The 500 ms receive above serves as a wait: nothing should happen, so there is no state to
    // poll for. After it the listening logbook must hold no peer and no sighting.
    store::Store s = listening.desk->open();
    EXPECT_TRUE(network::peers(s).empty());
    EXPECT_FALSE(listening.locked([](ListenerState& st) { return st.discovery->last_seen; }));
}

// ---- the pairing window --------------------------------------------------------------------

class Window : public LanTest {
protected:
    Logbook& host(std::uint32_t code = 1234) {
        // The seam replaces the random draw with a fixed number, so tests know the code
        // beforehand. A number with fewer than 8 digits is padded on the left: 1234 is shown as
        // "00001234".
        return book("host", "admin", [code](Seams& s) { s.draw_code = [code] { return code; }; });
    }
    // Returns a copy, because find() points into a temporary snapshot that is gone at the end of
    // the statement.
    json::Value pairing(Logbook& l) { return *l.snapshot().find("pairing"); }
    network::PairingRequest request() {
        network::PairingRequest r;
        // Each call makes a new device id, so two requests never look like one device asking
        // again. The two 64-character strings are mere fillers.
        r.device = model::Device{base::Uuid::v4(), "joiner", std::string(64, 'a'), std::string(64, 'b')};
        return r;
    }
    static base::SecretBuffer code(std::string_view digits) { return base::SecretBuffer(digits); }
};

TEST_F(Window, TheWindowThroughItsStates) {
    Logbook& l = host(1234);
    // The operator object is the side that the pairing protocol talks to, while the commands are
    // the user's side. The test plays both against one window.
    auto op = l.desk->pairing_operator();
    EXPECT_FALSE(op->pairing_code()) << "closed";
    l.run(R"({"command":"open_pairing"})");
    json::Value p = pairing(l);
    EXPECT_EQ(text_of(p.find("code")), "00001234");
    EXPECT_EQ(p.find("open_seconds")->as_integer().bits, 600u);
    EXPECT_EQ(p.find("attempts_remaining")->as_integer().bits, 5u);
    // Nothing was listening before, so this one address shows that opening the window has also
    // started the LAN listener.
    EXPECT_EQ(p.find("addresses")->as_array().size(), 1u);

    // Five codes use the window up while its time keeps counting.
    for (int i = 0; i < 5; ++i) {
        // Every code handed out costs one of the five attempts, whether or not a joiner then
        // proves that it knows the code.
        auto c = op->pairing_code();
        ASSERT_TRUE(c);
        EXPECT_EQ(c->view(), "00001234");
    }
    EXPECT_FALSE(op->pairing_code());
    // The clock counts nanoseconds, so this is 1.5 s. Of the 600 s there are 598.5 left, shown as
    // 598, which also proves that the window was not closed by running out of attempts.
    l.clock.advance(1'500'000'000);
    p = pairing(l);
    EXPECT_EQ(p.find("attempts_remaining")->as_integer().bits, 0u);
    EXPECT_EQ(p.find("open_seconds")->as_integer().bits, 598u);

    // A wrong code changes nothing; the right one asks the operator, even
    // with the attempts used up.
    EXPECT_FALSE(op->approve_code(request(), code("00001235")));
    // approve_code blocks until the operator answers, so it needs a thread of its own. With a
    // deferred launch it would start only at get(), and the wait for "pending" below would never
    // succeed.
    auto yes = std::async(std::launch::async, [&] { return op->approve_code(request(), code("00001234")); });
    // The answer must not be given before the request is pending; an earlier one would find no
    // device waiting.
    ASSERT_TRUE(eventually([&] { return !pairing(l).find("pending")->is_null(); }));
    // Opening the window anew is refused here, because it would pull the window away from under a
    // device that is still waiting.
    EXPECT_EQ(l.refusal(R"({"command":"open_pairing"})"), "answer the device's request first");
    l.run(R"({"command":"answer_pairing","accept":true})");
    EXPECT_TRUE(yes.get());
    // Accepting closes the window as well: one window admits one device, and the code, the time,
    // the request and the addresses all vanish together.
    p = pairing(l);
    EXPECT_TRUE(p.find("code")->is_null());
    EXPECT_TRUE(p.find("open_seconds")->is_null());
    EXPECT_TRUE(p.find("pending")->is_null());
    EXPECT_TRUE(p.find("addresses")->as_array().empty());
    EXPECT_EQ(l.refusal(R"({"command":"answer_pairing","accept":true})"), "there is no device waiting for an answer");

    // Closing during the wait refuses; a later yes finds nobody.
    l.run(R"({"command":"open_pairing"})");
    auto closed = std::async(std::launch::async, [&] { return op->approve_code(request(), code("00001234")); });
    ASSERT_TRUE(eventually([&] { return !pairing(l).find("pending")->is_null(); }));
    // Closing has to wake the blocked approve_code with a refusal; without that, get() on the next
    // line would hang.
    l.run(R"({"command":"close_pairing"})");
    EXPECT_FALSE(closed.get());
    EXPECT_TRUE(pairing(l).find("pending")->is_null());
    EXPECT_EQ(l.refusal(R"({"command":"answer_pairing","accept":true})"), "there is no device waiting for an answer");

    // No answer within 90 s: refused, closed.
    l.run(R"({"command":"open_pairing"})");
    auto silent = std::async(std::launch::async, [&] { return op->approve_code(request(), code("00001234")); });
    ASSERT_TRUE(eventually([&] { return !pairing(l).find("pending")->is_null(); }));
    // Once a request waits, the seconds shown are those left for the answer, 90, and no longer
    // those of the 600 s window.
    EXPECT_EQ(pairing(l).find("open_seconds")->as_integer().bits, 90u);
    // The manual clock jumps to 91 s, one past the limit, and the waiting thread has to notice
    // this without any command being given.
    l.clock.advance(91'000'000'000);
    EXPECT_FALSE(silent.get());
    EXPECT_TRUE(pairing(l).find("code")->is_null());

    // The window's own time runs out.
    l.run(R"({"command":"open_pairing"})");
    // Exactly 600 s are let pass, so the end of the window is exclusive: at that very moment it
    // already counts as closed.
    l.clock.advance(600'000'000'000);
    EXPECT_FALSE(op->pairing_code());
    EXPECT_TRUE(pairing(l).find("code")->is_null());
}

TEST_F(Window, ADeviceWithoutTheKeyStartsNothing) {
    Logbook& admin = book("admin");
    Logbook& member = book("member", "bare");
    join(admin, member);
    // The member belongs to the collection but doesn't hold its key. The check has to come before
    // the listener and discovery start, as the two expectations after it show.
    EXPECT_EQ(member.refusal(R"({"command":"open_pairing"})"),
              "only the device holding the collection key can admit others");
    EXPECT_FALSE(member.locked([](ListenerState& s) { return s.lan_address; }));
    EXPECT_FALSE(member.desk->networking.discovery_thread.filled());
}

TEST_F(Window, WithTheListenerStoppedOnlyTheRelayedAddressIsOffered) {
    Udp joiner;
    // The target is deliberately not the joiner's socket. Announcements sent there would break the
    // check below that the joiner receives nothing.
    target_ = "127.0.0.1:9";
    Logbook& l = host();
    l.run(R"({"command":"open_pairing"})");
    // The relayed address is planted by hand, as no relay runs in this test. It lets the snapshot
    // offer an address after the LAN listener has stopped.
    l.locked([](ListenerState& s) { return s.relayed_address = "mesh:relayed"; });
    l.desk->stop_lan();
    const json::Value p = pairing(l);
    ASSERT_EQ(p.find("addresses")->as_array().size(), 1u);
    EXPECT_EQ(text_of(&p.find("addresses")->as_array()[0]), "mesh:relayed");
    // Discovery still has its endpoint after stop_lan(), so the probe does arrive. It gets no
    // answer, because an offer names a LAN port and there is none to name.
    joiner.send(PairingProbe{base::Uuid::v4().to_string()}.text(),
                l.locked([](ListenerState& s) { return s.discovery->endpoint; }));
    EXPECT_TRUE(joiner.receive(600ms).empty());
    // The planted address is taken out again, so that the teardown doesn't meet a relayed address
    // with no endpoint behind it.
    l.locked([](ListenerState& s) { return s.relayed_address.reset(), 0; });
}

TEST_F(Window, ProbesAreAnsweredOnlyWhileTheWindowIsOffered) {
    Udp joiner;
    Logbook& l = host();
    l.run(R"({"command":"open_pairing"})");
    const std::string at = l.locked([](ListenerState& s) { return s.discovery->endpoint; });
    const std::string lan = *l.locked([](ListenerState& s) { return s.lan_address; });
    const std::string id = base::Uuid::v4().to_string();
    struct Case {
        std::string datagram;
        bool answered;
    };
    // The first row is a correct probe. The others fail on an id that isn't a UUID, on a second
    // member and on text after the object, and each is met with silence, not with an error reply.
    const std::vector<Case> cases = {
        {R"({"kelvorn_pairing":")" + id + R"("})", true},
        {R"({"kelvorn_pairing":"not-a-uuid"})", false},
        {R"({"kelvorn_pairing":")" + id + R"(","port":1})", false},
        {R"({"kelvorn_pairing":")" + id + R"("} and more)", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.datagram);
        joiner.send(c.datagram, at);
        // The full 2 s are used even after an answer has come, so the exact count of 1 also rules
        // out a second reply to one probe.
        const std::vector<std::string> got = joiner.receive(c.answered ? 2000ms : 600ms);
        ASSERT_EQ(got.size(), c.answered ? 1u : 0u);
        if (!c.answered) continue;
        const std::optional<PairingOffer> offer = PairingOffer::parse(got[0]);
        ASSERT_TRUE(offer);
        // The offer repeats the id of the probe, which lets a joiner match an answer to its own
        // search.
        EXPECT_EQ(offer->probe, id);
        EXPECT_EQ(offer->name, "host");
        // The offered port is that of the LAN listener, where pairing takes place, and not that of
        // the discovery socket that answered.
        EXPECT_EQ(std::to_string(offer->port), lan.substr(lan.rfind(':') + 1));
    }
    auto op = l.desk->pairing_operator();
    // Taking all five codes uses the window up. The probe that was answered before is now ignored,
    // although time is left.
    for (int i = 0; i < 5; ++i) (void)op->pairing_code();
    joiner.send(cases[0].datagram, at);
    EXPECT_TRUE(joiner.receive(600ms).empty()) << "used up";
}

// ---- the joiner -----------------------------------------------------------------------------

class Joiner : public LanTest {
protected:
    // A host with an open window, and a joiner whose discovery target is the
    // host's discovery socket.
    void SetUp() override {
        // The order matters: the host's discovery socket exists only once the window has been
        // opened, and its endpoint must be in target_ before the joiner is made.
        LanTest::SetUp();
        host_ = &book("host", "admin", [](Seams& s) { s.draw_code = [] { return 31415926u; }; });
        host_->run(R"({"command":"open_pairing"})");
        target_ = host_->locked([](ListenerState& s) { return s.discovery->endpoint; });
        joiner_ = &book("joiner", "bare");
    }
    std::string asking() { return text_of(joiner_->snapshot().find("pairing")->find("asking")); }
    // Holds the text of the last failed attempt. Both outcomes end with asking() at "null", so it
    // is this text that tells a failure from a success.
    std::string failed() { return text_of(joiner_->snapshot().find("pairing")->find("failed")); }
    // The joiner waits for the operator as soon as its proof is sent; the host
    // holds the request only once it has checked that proof.
    bool host_holds_request() { return !host_->snapshot().find("pairing")->find("pending")->is_null(); }
    // Runs a real search and returns the address only if exactly one host answered. An empty
    // result makes the test that uses it fail at its next step.
    std::string host_address() {
        const json::Value found = joiner_->run(R"({"command":"find_pairing"})");
        if (found.as_array().size() != 1) return "";
        EXPECT_EQ(text_of(found.as_array()[0].find("name")), "host");
        return text_of(found.as_array()[0].find("address"));
    }
    // The address goes into the JSON unescaped, so this helper is fit for plain addresses with a
    // port. The code is the one the host's seam draws in SetUp.
    void request(const std::string& address) {
        joiner_->run(R"({"command":"request_pairing","address":")" + address + R"(","code":"31415926"})");
    }
    Logbook* host_ = nullptr;
    Logbook* joiner_ = nullptr;
};

TEST_F(Joiner, FindsTheHostAndJoinsWhenTheOperatorAccepts) {
    const std::string address = host_address();
    const std::string lan = *host_->locked([](ListenerState& s) { return s.lan_address; });
    EXPECT_EQ(address, "127.0.0.1:" + lan.substr(lan.rfind(':') + 1));
    // The count is taken before the request, so that the later comparison covers the signals of
    // this pairing and none from the setup.
    const int changes = joiner_->changes->load();
    request(address);
    // The command returns while the pairing goes on in the background, so the joiner may already
    // have got past "connecting" by the time it is read.
    EXPECT_TRUE(asking() == "connecting" || asking() == "authenticated");
    ASSERT_TRUE(eventually([&] { return !host_->snapshot().find("pairing")->find("pending")->is_null(); }));
    const json::Value pending = *host_->snapshot().find("pairing")->find("pending");
    EXPECT_EQ(text_of(pending.find("device")->find("name")), "joiner");
    ASSERT_TRUE(eventually([&] { return asking() == "authenticated"; }));
    host_->run(R"({"command":"answer_pairing","accept":true})");
    // An empty "asking" marks the end of the attempt, so the checks of the outcome may follow only
    // after it.
    ASSERT_TRUE(eventually([&] { return asking() == "null"; }));
    EXPECT_EQ(failed(), "null");
    // The collection arrives outside of any command, so the change handler must have been called
    // for a screen to learn of it.
    EXPECT_GT(joiner_->changes->load(), changes);
    EXPECT_EQ(joiner_->desk->collection(), host_->desk->collection());
    // Each has remembered the other.
    store::Store j = joiner_->desk->open();
    ASSERT_EQ(network::peers(j).size(), 1u);
    // The joiner stores the address it has dialled. For the host only the number of peers is
    // checked.
    EXPECT_EQ(network::peers(j)[0].address, address);
    store::Store h = host_->desk->open();
    EXPECT_EQ(network::peers(h).size(), 1u);
    EXPECT_TRUE(host_->snapshot().find("pairing")->find("code")->is_null());
    // The request is refused because the device has a collection by now; nothing needs to listen
    // at the address.
    EXPECT_EQ(joiner_->refusal(R"({"command":"request_pairing","address":"127.0.0.1:1","code":"31415926"})"),
              "the device already belongs to the log");
}

TEST_F(Joiner, ARefusalOrAClosedWindowLeavesTheJoinerAsItWas) {
    // Both ways in which the host can turn a device away run through the same steps and must leave
    // the same result.
    for (const std::string answer :
         {R"({"command":"answer_pairing","accept":false})", R"({"command":"close_pairing"})"}) {
        SCOPED_TRACE(answer);
        // The window is opened anew in each round, because the refusal of the round before closed
        // it. In the first round it is still open from SetUp, and opening it again is allowed as
        // no request waits.
        host_->run(R"({"command":"open_pairing"})");
        request(host_address());
        ASSERT_TRUE(eventually([&] { return asking() == "authenticated"; }));
        // Both waits are needed. The joiner reports "authenticated" a little before the host holds
        // the request, and an answer given in that gap would find no device waiting.
        ASSERT_TRUE(eventually([&] { return host_holds_request(); }));
        host_->run(answer);
        ASSERT_TRUE(eventually([&] { return asking() == "null"; }));
        EXPECT_NE(failed(), "null");
        // The messages of a chained error are joined by ": ", so finding one shows that the cause
        // was kept and not just the outermost text.
        EXPECT_NE(failed().find(": "), std::string::npos) << "the whole chain: " << failed();
        EXPECT_FALSE(joiner_->desk->collection());
        EXPECT_TRUE(host_->snapshot().find("pairing")->find("code")->is_null());
    }
}

TEST_F(Joiner, RequestsAreRefusedBeforeAnythingStarts) {
    struct Case {
        std::string address, code, message;
    };
    // The rows cover a code of seven digits, a letter in the code, an address of nothing but white
    // space, a control character within an address, and a "mesh:" text that can't be read as an
    // invitation.
    const std::vector<Case> cases = {
        {"127.0.0.1:1", "1234567", "the code must have 8 digits"},
        {"127.0.0.1:1", "1234567a", "the code must have 8 digits"},
        {"  \t ", "12345678", "peer address must be printable and at most 1024 characters"},
        {"127.0.0\u0090.1:1", "12345678", "peer address must be printable and at most 1024 characters"},
        {"mesh:broken", "12345678", "This is not a valid kelvorn invitation. Copy it again in full."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.address + " " + c.code);
        // The address is written by the JSON writer, because the tab and the control character
        // must be escaped to get through the parser and reach the check being tested.
        EXPECT_EQ(joiner_->refusal(R"({"command":"request_pairing","address":)" +
                                   json::to_text(json::Value(c.address)) + R"(,"code":")" + c.code + "\"}"),
                  c.message);
        // A refused request must not have started the listener or set "asking"; otherwise the
        // joiner would seem busy after a plain typing mistake.
        EXPECT_FALSE(joiner_->locked([](ListenerState& s) { return s.lan_address; }));
        EXPECT_EQ(asking(), "null");
    }
    // The busy state is set by hand, which avoids a real and slow attempt. The comma expression
    // merely gives the lambda a plain value to return.
    joiner_->locked([](ListenerState& s) { return s.pairing.asking = Asking::connecting, 0; });
    EXPECT_EQ(joiner_->refusal(R"({"command":"request_pairing","address":"127.0.0.1:1","code":"12345678"})"),
              "pairing is already in progress");
    // The state is put back, since no thread is running that would ever end this pretended
    // pairing.
    joiner_->locked([](ListenerState& s) { return s.pairing.asking.reset(), 0; });
}

TEST_F(Joiner, DeactivationRefusesTheWaitingRequestAndClearsTheView) {
    request(host_address());
    ASSERT_TRUE(eventually([&] { return asking() == "authenticated"; }));
    ASSERT_TRUE(eventually([&] { return host_holds_request(); }));
    // An empty refusal means that the command succeeded: the joiner still answers commands while
    // its request is waiting.
    EXPECT_EQ(joiner_->refusal(R"({"command":"snapshot"})"), "");
    // Erasing is refused while a request waits. The failure is added inside the try block, so an
    // erase that goes through by mistake is reported too.
    try {
        host_->desk->erase();
        ADD_FAILURE() << "erased while a request waits";
    } catch (const Error& e) {
        EXPECT_EQ(e.message(), "pairing is in progress; wait for its outcome");
    }
    // Unlike erasing, deactivating doesn't wait for the outcome. It refuses the request, which
    // ends the joiner's attempt with a failure, and takes down the window, the listener and
    // discovery.
    host_->desk->deactivate();
    ASSERT_TRUE(eventually([&] { return asking() == "null"; }));
    EXPECT_NE(failed(), "null");
    const json::Value s = host_->snapshot();
    EXPECT_TRUE(s.find("pairing")->find("code")->is_null());
    EXPECT_TRUE(s.find("lan_address")->is_null());
    EXPECT_TRUE(s.find("discovery")->is_null());
}

// ---- the network command ----------------------------------------------------------------------

class NetworkCommand : public LanTest {
protected:
    // Reads the switches from a newly opened store and so sees what was saved, not what the facade
    // remembers. It may be called only after a command has stored them, as the optional is
    // dereferenced unchecked.
    SyncPreferences stored(Logbook& l) {
        store::Store s = l.desk->open();
        return *stored_sync_preferences(s);
    }
};

TEST_F(NetworkCommand, SwitchesAreStoredWhateverTheListenersDo) {
    Logbook& l = book("main");
    // One command sets both switches, and turning the LAN on starts the listener and discovery
    // together.
    l.run(R"({"command":"network","lan":true,"internet":false})");
    EXPECT_TRUE(l.locked([](ListenerState& s) { return s.lan_address.has_value(); }));
    EXPECT_TRUE(l.desk->networking.discovery_thread.filled());

    l.run(R"({"command":"network","lan":false,"internet":false})");
    EXPECT_FALSE(l.locked([](ListenerState& s) { return s.lan_address; }));
    EXPECT_FALSE(l.desk->networking.discovery_thread.filled());
    EXPECT_FALSE(stored(l).lan);
    EXPECT_FALSE(stored(l).internet);

    // No relay stored and the build names none: the start fails at once.
    EXPECT_EQ(l.refusal(R"({"command":"network","lan":false,"internet":true})"), "cannot start the relayed endpoint");
    // The switch stays on although the start failed: it records what the user wants, not what is
    // running at the moment.
    EXPECT_TRUE(stored(l).internet);
    EXPECT_TRUE(l.snapshot().find("relayed_address")->is_null());
    // The command's refusal gives the outer message alone, while the snapshot keeps the whole
    // chain with the cause and the remedy.
    EXPECT_EQ(text_of(l.snapshot().find("network_error")),
              "cannot start the relayed endpoint: this build names no default relay; set a relay in Settings");
}

TEST_F(NetworkCommand, ALanStartFailureKeepsTheSwitchesAndTheFullText) {
    // The LAN port and the one taken in its place both held.
    const net::Listener held = net::listen_loopback(0);
    // Both the usual port and the fallback are pointed at the held one, since a free fallback
    // would let the listener start after all. `held` must live until the end of the test to keep
    // the port taken.
    lan_port_ = held.port;
    lan_fallback_port_ = held.port;
    Logbook& l = book("main");
    // The switch is stored as off first. Finding it on later proves that the failing command
    // itself saved it.
    l.run(R"({"command":"network","lan":false,"internet":false})");
    EXPECT_EQ(l.refusal(R"({"command":"network","lan":true,"internet":false})"),
              "cannot turn on LAN; the port is in use or blocked");
    EXPECT_TRUE(stored(l).lan);
    // What follows the last colon is the system's own reason, which can differ between machines,
    // so only the beginning is compared.
    const std::string error = text_of(l.snapshot().find("network_error"));
    EXPECT_TRUE(error.starts_with("cannot turn on LAN; the port is in use or blocked: ")) << error;
}

TEST_F(NetworkCommand, AnAnnouncementPortHeldElsewhereIsANoticeBesideAWorkingListener) {
    // A second instance on one computer: the first holds the announcement port.
    Logbook& first = book("first");
    first.run(R"({"command":"connect"})");
    const std::string held = first.locked([](ListenerState& s) { return s.discovery->endpoint; });
    // The second logbook is told to bind the very endpoint that the first one holds, so its
    // discovery can't start while its TCP listener can.
    Logbook& second = book("second", "admin", [&](Seams& s) { s.discovery->bind = held; });
    // Both ways of turning the LAN on are tried, as each has to treat the lost port as a notice
    // and not as a failure.
    for (const std::string command : {R"({"command":"network","lan":true,"internet":false})", R"({"command":"connect"})"}) {
        SCOPED_TRACE(command);
        EXPECT_EQ(second.refusal(command), "") << "the listener works: the command succeeds";
        EXPECT_TRUE(second.locked([](ListenerState& s) { return s.lan_address.has_value(); }));
        // The error and the notice are read from one snapshot, so they describe the same moment.
        const json::Value shown = second.snapshot();
        EXPECT_EQ(text_of(shown.find("network_error")), "null") << "no failure is shown";
        // The notice names the port taken from the held endpoint, so the expected text is put
        // together at run time.
        EXPECT_EQ(text_of(shown.find("network_notice")),
                  "Another program on this computer (perhaps a second copy of this program) listens for announcements "
                  "on UDP port " + held.substr(held.rfind(':') + 1) +
                      ", so this device neither announces itself nor hears others' announcements. Devices are still "
                      "found by the addresses this device remembers or that you enter, and over the Internet route "
                      "when it is on; this device dials them itself.");
    }
    // The notice goes with the LAN, and so does what it explains.
    second.run(R"({"command":"network","lan":false,"internet":false})");
    // With the LAN off nobody expects announcements, so a notice left standing would explain a
    // problem that no longer matters.
    EXPECT_EQ(text_of(second.snapshot().find("network_notice")), "null");
    // The discovery switch itself still refuses, as it asked for nothing else.
    EXPECT_EQ(second.refusal(R"({"command":"discovery","enabled":true})"),
              "cannot listen for announcements on " + held + "; the port is in use or blocked");
}

}  // namespace
}  // namespace kelvorn::desktop::test
