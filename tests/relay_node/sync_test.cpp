// Sync between two real profiles through the relay: equal state hashes, a tap
// between node and relay that sees no clear text, a misrouting relay that
// the channel's key check catches, and a relay restarted mid-run.
#include "test_paths.hpp"
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "i18n/i18n.hpp"
#include "network/network.hpp"
#include "relay_node/relay_node.hpp"
#include "../network/sync_support.hpp"
#include "../support/https_server.hpp"
#include "../support/nginx.hpp"
#include "../support/real_component.hpp"
#include "../support/relay.hpp"
#include "relay_serving.hpp"
#include "../support/english.hpp"

namespace kelvorn::network::sync_test {
namespace {

using relay_route::RelayNode;
using relay_route::RelayTransport;
using relay_support::InProcessRelay;
using relay_support::RelayServing;

// A loopback forwarder between the nodes and the relay that keeps every byte.
// It listens first, so that the relay can take its URL as one of its own.
class Tap {
public:
    Tap() : listener_(net::listen_loopback(0, 8)) {
        // Started in the body, when every member is constructed, because the loop uses the
        // listener, the stop flag and the thread list at once.
        thread_ = std::thread([this] { accept_loop(); });
    }
    ~Tap() {
        stop_ = true;
        // The accept thread goes first: it alone adds to forwards_, so after this join the list
        // can be walked without a lock.
        thread_.join();
        for (std::thread& t : forwards_) t.join();
    }
    // Call this before the first client connects. Each forward reads the port once, when it
    // starts, and the port is 0 until it is set here.
    void forward_to(std::uint16_t port) { relay_port_ = port; }
    std::uint16_t port() const { return listener_.port; }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(listener_.port) + "/"; }
    // Returns a copy, because forwarding threads may still be appending. Both directions of all
    // connections share the one string, in the order the bytes were received.
    std::string seen() {
        std::lock_guard lock(mutex_);
        return seen_;
    }

private:
    void accept_loop() {
        base::SystemClock clock;
        while (!stop_) {
            // The short deadline brings the loop back without a client, so that stop_ is looked at
            // again even when nobody connects.
            std::optional<net::Socket> client = net::accept(listener_, net::Deadline::after(clock, 50));
            // Each connection gets its own thread, kept for the destructor to join. The lambda is
            // mutable because the socket is moved out of its capture.
            if (client) forwards_.emplace_back([this, c = std::move(*client)]() mutable { forward(std::move(c)); });
        }
    }
    void forward(net::Socket client) {
        base::SystemClock clock;
        net::Socket relay = net::connect(net::loopback(relay_port_), net::Deadline::after(clock, 3'000));
        // Index 0 is the client and index 1 the relay; the choice of target in the send below
        // depends on this order.
        pollfd fds[2] = {{client.get(), POLLIN, 0}, {relay.get(), POLLIN, 0}};
        char buf[65536];
        while (!stop_) {
            // A timeout and a poll error both lead back to the stop_ check, so an idle connection
            // notices the end within about 50 ms.
            if (poll(fds, 2, 50) <= 0) continue;
            for (int i = 0; i < 2; ++i) {
                // Hangups and errors count as readable, so that recv reports them. If they were
                // skipped, poll would return at once each time and the loop would spin.
                if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
                const ssize_t n = ::recv(fds[i].fd, buf, sizeof buf, MSG_DONTWAIT);
                // Zero means the sender closed, a negative value that the read failed. Either one
                // ends both directions; a half-closed connection is not kept going.
                if (n <= 0) return;
                {
                    std::lock_guard lock(mutex_);
                    // Recorded before it is sent on: whatever a receiver has already acted upon is
                    // therefore in seen_. The nginx handshake test relies on this order.
                    seen_.append(buf, static_cast<std::size_t>(n));
                }
                try {
                    // Bytes go to the opposite side: those read at index 0, from the client, are
                    // sent to the relay, and the others to the client.
                    net::send_all(i == 0 ? relay : client, std::string_view(buf, static_cast<std::size_t>(n)),
                                  net::Deadline::after(clock, 5'000));
                } catch (const Error&) {
                    // An Error must not leave the thread function, as that would terminate the
                    // whole test process.
                    return;
                }
            }
        }
    }
    net::Listener listener_;
    std::atomic<std::uint16_t> relay_port_{0};
    std::atomic<bool> stop_{false};
    // Guards seen_ alone. The thread list needs no lock, since the destructor touches it only
    // after the accept thread has ended.
    std::mutex mutex_;
    std::string seen_;
    std::vector<std::thread> forwards_;
    std::thread thread_;
};

// Unlike a fixture with one relay member, this leaves the relay to each test, because they differ
// in what stands before it and how long it lives. The helpers only join a store to a given reach
// and wrap a node as a transport factory.
class NetnsRelayedSync : public SyncTest {
protected:
    std::shared_ptr<RelayNode> bind(store::Store& s, relay_route::Reach reach) {
        return RelayNode::bind(s.identity().transport_secret.view(), std::move(reach));
    }
    TransportFor relayed(std::shared_ptr<RelayNode> node) {
        // The factory holds a share of the node, so the node lives at least as long as the
        // factory. The address argument is ignored.
        return [node](std::string_view) -> std::unique_ptr<PeerTransport> { return std::make_unique<RelayTransport>(node); };
    }
};

TEST_F(NetnsRelayedSync, GivesEqualStateHashesAndATapSeesNoClearText) {
    add_contacts(*a_, 30, "SP1ABC");
    add_contacts(*b_, 20, "DL7XYZ");
    Tap tap;
    relay_server::Options options;
    // The relay is given the tap's URL as its own, since that is the URL the nodes will use to
    // reach it.
    options.urls = {tap.url()};
    InProcessRelay relay(options);
    tap.forward_to(relay.port());
    const auto through_tap = relay_route::Reach::custom(relay_route::relay_url(tap.url()));
    auto node_a = bind(*a_, through_tap);
    auto node_b = bind(*b_, through_tap);
    RelayServing serving(node_a, root_ / "a", secure_, clock_);
    const std::string digest = sync_routes(*b_, PeerRoutes{a_id_, {node_a->address()}}, relayed(node_b), *clock_);
    EXPECT_EQ(digest, a_->state_hash());
    EXPECT_EQ(b_->state_hash(), a_->state_hash());
    const std::string seen = tap.seen();
    // Without a lower bound on the size, the searches below would also pass on an empty recording,
    // for instance if the traffic had gone around the tap.
    EXPECT_GT(seen.size(), 10'000u);
    // The first search looks for message structure in clear, the next two for the strings given to
    // add_contacts on either side.
    EXPECT_EQ(seen.find("\"type\":"), std::string::npos);
    EXPECT_EQ(seen.find("SP1ABC"), std::string::npos);
    EXPECT_EQ(seen.find("DL7XYZ"), std::string::npos);
}

TEST_F(NetnsRelayedSync, AMisroutingRelayMeetsTheChannelsKeyCheck) {
    InProcessRelay relay;
    auto node_a = bind(*a_, relay.reach());
    auto node_b = bind(*b_, relay.reach());
    std::unique_ptr<store::Store> c = joined("charlie");
    auto node_c = bind(*c, relay.reach());
    // Only C is served. A's node is bound for its address but has no thread answering, so the
    // error below comes from meeting C.
    RelayServing serving_c(node_c, root_ / "charlie", secure_, clock_);
    relay.server().misroute(relay_route::decode_address(node_a->address()).id,
                            relay_route::decode_address(node_c->address()).id);
    i18n::set_english(true);
    const std::string error =
        message_of([&] { (void)sync_routes(*b_, PeerRoutes{a_id_, {node_a->address()}}, relayed(node_b), *clock_); });
    // Switched back as soon as the text is captured, so that later tests don't inherit the
    // language.
    i18n::set_english(false);
    EXPECT_NE(error.find("a different device answers at this address"), std::string::npos) << error;
}

TEST_F(NetnsRelayedSync, SyncsAgainAfterTheRelayRestarts) {
    add_contacts(*a_, 5, "SP1ABC");
    // Held by pointer so that the test can destroy the relay midway while both nodes stay alive.
    auto relay = std::make_unique<InProcessRelay>();
    // Port and reach are kept in locals because they are needed after the relay object is gone.
    const std::uint16_t port = relay->port();
    const auto reach = relay->reach();
    auto node_a = bind(*a_, reach);
    auto node_b = bind(*b_, reach);
    RelayServing serving(node_a, root_ / "a", secure_, clock_);
    // A first sync shows that the route works before the restart, so a later failure points to the
    // restart.
    EXPECT_EQ(sync_routes(*b_, PeerRoutes{a_id_, {node_a->address()}}, relayed(node_b), *clock_), a_->state_hash());
    relay.reset();
    // The same port again; the nodes register anew under their unchanged addresses.
    relay_server::Options options;
    options.listen = "127.0.0.1:" + std::to_string(port);
    options.urls = {"http://127.0.0.1:" + std::to_string(port) + "/"};
    relay_server::Server again(options);
    std::thread loop([&] { again.run(); });
    // New contacts change A's state, so the second sync has something to carry and the digest of
    // the first one no longer fits.
    add_contacts(*a_, 5, "SP2DEF");
    std::string digest, last;
    // The nodes need time to register again, so failed syncs are retried, up to 100 times with 100
    // ms between them. The loop ends at the first digest, and the last error is kept for the
    // failure message.
    for (int i = 0; i < 100 && digest.empty(); ++i) {
        try {
            digest = sync_routes(*b_, PeerRoutes{a_id_, {node_a->address()}}, relayed(node_b), *clock_);
        } catch (const Error& e) {
            last = e.full_message();
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    }
    EXPECT_EQ(digest, a_->state_hash()) << last;
    node_a->shutdown();
    node_b->shutdown();
    // The server has to stop before the join, or run would keep the loop thread busy. The join in
    // turn has to come before the end of the scope, as destroying a joinable thread terminates the
    // process.
    again.stop();
    loop.join();
}

TEST_F(NetnsRelayedSync, SyncsThroughTheRelay) {
    add_contacts(*a_, 30, "SP1ABC");
    // The two sides start with different contacts, 30 on A and 20 on B, so equal hashes need
    // changes to travel both ways.
    add_contacts(*b_, 20, "DL7XYZ");
    InProcessRelay relay;
    auto node_a = bind(*a_, relay.reach());
    auto node_b = bind(*b_, relay.reach());
    RelayServing serving(node_a, root_ / "a", secure_, clock_);
    const std::string digest = sync_routes(*b_, PeerRoutes{a_id_, {node_a->address()}}, relayed(node_b), *clock_);
    EXPECT_EQ(digest, a_->state_hash());
    EXPECT_EQ(b_->state_hash(), a_->state_hash());
}

// The relay behind Debian's nginx with the shipped snippet, as an operator
// runs it: wss with the test CA, reached as relay.test through the name map.
class NginxRelay {
public:
    static constexpr const char* PATH = "/kelvorn-relay/?via=nginx";
    // With `tapped`, a tap between nginx and the relay keeps what nginx passes on.
    explicit NginxRelay(bool tapped = false) : front_(KELVORN_NGINX_SNIPPET, ca_), relay_(options(url())) {
        if (tapped) {
            tap_ = std::make_unique<Tap>();
            tap_->forward_to(relay_.port());
        }
        // Started last, because nginx needs the port it passes requests to, which is the tap's if
        // there is one and otherwise the relay's.
        front_.start(tap_ ? tap_->port() : relay_.port());
    }
    std::string url(std::string_view host = "relay.test") const {
        return "https://" + std::string(host) + ":" + std::to_string(front_.port()) + PATH;
    }
    relay_route::Seams seams() const {
        relay_route::Seams s;
        s.ca_file = ca_.ca();
        // Both names lead to the same nginx. That way other.test reaches a working server and
        // fails only on the name in the certificate.
        for (const char* host : {"relay.test", "other.test"}) s.loopback[host] = front_.port();
        return s;
    }
    std::shared_ptr<RelayNode> bind(store::Store& s, std::string_view host = "relay.test",
                                    std::optional<std::string> ca_file = std::nullopt) const {
        // The local hides the method of the same name, hence the explicit this.
        relay_route::Seams seams = this->seams();
        if (ca_file) seams.ca_file = *ca_file;
        return RelayNode::bind_with_timeout(s.identity().transport_secret.view(),
                                            relay_route::Reach::custom(relay_route::relay_url(url(host))),
                                            relay_route::SESSION_TIMEOUT_MS, seams);
    }
    // For tests that need a node but no profile: the secret is passed in directly instead of being
    // read from a store.
    std::shared_ptr<RelayNode> bind(const std::string& transport_hex) const {
        return RelayNode::bind_with_timeout(transport_hex, relay_route::Reach::custom(relay_route::relay_url(url())),
                                            relay_route::SESSION_TIMEOUT_MS, seams());
    }
    std::string log() const { return front_.log(); }
    // Both directions between nginx and the relay, as the tap saw them.
    std::string tapped() const { return tap_ ? tap_->seen() : std::string(); }

private:
    static relay_server::Options options(const std::string& url) {
        relay_server::Options o;
        o.urls = {url};
        return o;
    }
    // The order of these members matters: front_ is built from ca_, and relay_ from front_'s port.
    // Destruction runs the other way, so the tap stops before the relay it forwards to.
    test::TestCa ca_{"nginx"};
    test::NginxFront front_;
    InProcessRelay relay_;
    std::unique_ptr<Tap> tap_;
};

TEST_F(NetnsRelayedSync, SyncsThroughNginxAndTls) {
    // Checked before NginxRelay is built, since its constructor already starts nginx.
    if (!test::nginx_installed()) KELVORN_REAL_COMPONENT_UNAVAILABLE("nginx is not installed (/usr/sbin/nginx)");
    add_contacts(*a_, 30, "SP1ABC");
    add_contacts(*b_, 20, "DL7XYZ");
    NginxRelay relay;
    std::shared_ptr<RelayNode> node_a, node_b;
    try {
        node_a = relay.bind(*a_);
        node_b = relay.bind(*b_);
    } catch (const Error& e) {
        // A failed bind alone says little about the proxy, so nginx's log is added. FAIL also
        // leaves the test here, before the null nodes are used.
        FAIL() << e.full_message() << "\nnginx said:\n" << relay.log();
    }
    // The address names the public https URL as its one relay, not the inner port that nginx
    // passes to.
    EXPECT_EQ(relay_route::decode_address(node_a->address()).relays, std::set<std::string>{relay.url()});
    RelayServing serving(node_a, root_ / "a", secure_, clock_);
    const std::string digest = sync_routes(*b_, PeerRoutes{a_id_, {node_a->address()}}, relayed(node_b), *clock_);
    EXPECT_EQ(digest, a_->state_hash());
    EXPECT_EQ(b_->state_hash(), a_->state_hash());

    // Waits for the serving side to finish its one session. An empty string means that it ended
    // without an Error.
    EXPECT_EQ(serving.results(1), std::vector<std::string>{""});
}

TEST_F(NetnsRelayedSync, NginxPassesThePathQueryAndSubprotocolThroughUnchanged) {
    if (!test::nginx_installed()) KELVORN_REAL_COMPONENT_UNAVAILABLE("nginx is not installed (/usr/sbin/nginx)");
    // The tap sits behind nginx, where TLS has already ended, so the heads can be read as plain
    // text.
    NginxRelay relay(true);
    std::shared_ptr<RelayNode> node;
    try {
        node = relay.bind(relay_support::transport_secret(8));
    } catch (const Error& e) {
        FAIL() << e.full_message() << "\nnginx said:\n" << relay.log();
    }
    // The first head the relay got is nginx's request, the next one its answer.
    const std::string seen = relay.tapped();
    const auto request_end = relay_route::wire::head_end(seen);
    // An assertion rather than an expectation, because the lines below dereference the offset.
    ASSERT_TRUE(request_end) << seen.substr(0, 400);
    const auto request = relay_route::wire::parse_head(std::string_view(seen).substr(0, *request_end));
    EXPECT_EQ(request.start_line, std::string("GET ") + NginxRelay::PATH + " HTTP/1.1");
    struct Header {
        const char* name;
        const char* value;
    };
    // The values are compared exactly, including case, so this also pins how nginx writes the
    // headers it sets itself.
    for (const Header& h : {Header{"sec-websocket-protocol", "kelvorn-relay.1"}, Header{"sec-websocket-version", "13"},
                            Header{"upgrade", "websocket"}, Header{"connection", "upgrade"}}) {
        const auto value = request.header(h.name);
        ASSERT_TRUE(value) << h.name << " missing in:\n" << seen.substr(0, *request_end);
        EXPECT_EQ(*value, h.value) << h.name;
    }
    // The recording mixes both directions, but the client has to wait for the answer to its
    // upgrade request, so what follows the first head begins with that answer.
    const std::string_view rest = std::string_view(seen).substr(*request_end);
    const auto answer_end = relay_route::wire::head_end(rest);
    ASSERT_TRUE(answer_end);
    const auto answer = relay_route::wire::parse_head(rest.substr(0, *answer_end));
    EXPECT_TRUE(answer.start_line.starts_with("HTTP/1.1 101")) << answer.start_line;
    EXPECT_EQ(answer.header("sec-websocket-protocol").value_or(""), "kelvorn-relay.1");
    // The node read that answer back through nginx and registered.
    EXPECT_TRUE(relay_route::is_relay_address(node->address()));
}

TEST_F(NetnsRelayedSync, CarriesFullMessagesBothWaysThroughNginx) {
    if (!test::nginx_installed()) KELVORN_REAL_COMPONENT_UNAVAILABLE("nginx is not installed (/usr/sbin/nginx)");
    NginxRelay relay;
    auto a = relay.bind(relay_support::transport_secret(5)), b = relay.bind(relay_support::transport_secret(6));
    // Several full 64 KiB DATA messages each way at once, byte-exact.
    std::string to_b(6 * 65536 + 11, '\0'), to_a(5 * 65536 + 3, '\0');
    // The pattern makes lost or swapped bytes visible: it starts 7, 138, 13, while the other
    // direction starts 1, 18, 35.
    for (std::size_t i = 0; i < to_b.size(); ++i) to_b[i] = static_cast<char>(i * 131 + 7);
    for (std::size_t i = 0; i < to_a.size(); ++i) to_a[i] = static_cast<char>(i * 17 + 1);
    auto dialled = RelayTransport(a).dial(b->address());
    // Writes on a thread of its own, because a large write may block until the other side reads.
    // With both writes on one thread, neither side might ever get to its reads.
    std::thread writer([&] { dialled->write_all({reinterpret_cast<const std::uint8_t*>(to_b.data()), to_b.size()}); });
    auto accepted = b->accept();
    accepted->write_all({reinterpret_cast<const std::uint8_t*>(to_a.data()), to_a.size()});
    std::string got_b(to_b.size(), '\0'), got_a(to_a.size(), '\0');
    accepted->read_exact({reinterpret_cast<std::uint8_t*>(got_b.data()), got_b.size()});
    dialled->read_exact({reinterpret_cast<std::uint8_t*>(got_a.data()), got_a.size()});
    // The thread uses to_b and the stream by reference, so it has to end before they go out of
    // scope.
    writer.join();
    // Compared inside EXPECT_TRUE so that a mismatch doesn't print hundreds of kilobytes.
    EXPECT_TRUE(got_b == to_b);
    EXPECT_TRUE(got_a == to_a);
}

TEST_F(NetnsRelayedSync, BindFailsAtOnceThroughNginxForAWrongNameOrAnUnknownCa) {
    const kelvorn::test::InEnglish in_english;
    if (!test::nginx_installed()) KELVORN_REAL_COMPONENT_UNAVAILABLE("nginx is not installed (/usr/sbin/nginx)");
    NginxRelay relay;
    test::TestCa stranger("stranger");
    struct Case {
        const char* what;
        std::string host;
        std::optional<std::string> ca_file;
        std::string expected;
    };
    // Each case changes one thing only: the first keeps the right CA and uses another name, the
    // second keeps the name and uses another CA. Each error therefore has a single cause.
    const std::vector<Case> cases = {
        {"a certificate for another name", "other.test", std::nullopt,
         "relayed endpoint bind failed: certificate not accepted: hostname mismatch"},
        {"an unknown CA", "relay.test", stranger.ca(),
         "relayed endpoint bind failed: certificate not accepted: unable to get local issuer certificate"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const auto start = std::chrono::steady_clock::now();
        // Stays empty if the bind succeeds, so an accepted certificate fails the comparison below.
        std::string got;
        try {
            (void)relay.bind(*a_, c.host, c.ca_file);
        } catch (const Error& e) {
            got = e.full_message();
        }
        EXPECT_EQ(got, c.expected);
        // The right message is not enough: a bind that retried for long before giving up would
        // fail here.
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
    }
}

}  // namespace
}  // namespace kelvorn::network::sync_test
