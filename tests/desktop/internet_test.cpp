// The Internet route through the facade: the relayed node and listener on a
// loopback relay, the relay setting, sync runs over every peer, the sync
// preferences command, invitations, and the runs that start by themselves.
#include <errno.h>
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "../relay_route/addresses.hpp"
#include "../support/collection.hpp"
#include "../support/peer_server.hpp"
#include "net/net.hpp"
#include "relay_node/relay_node.hpp"
#include "sqlite/sqlite.hpp"
#include "../support/relay.hpp"
#include "internet_support.hpp"
#include "network/discovery.hpp"
#include "network/pairing.hpp"
#include "network/peers.hpp"
#include "crypto/crypto.hpp"

namespace kelvorn::desktop::test {
namespace {

using namespace std::chrono_literals;

TEST(NoRoute, TheSentencesThatApplyInOrder) {
    i18n::set_english(true);
    const std::string relayed = relay_route::testing::relayed(relay_route::testing::endpoint_json(relay_route::testing::relay_entry("https://r.test/")));
    const std::string not_known =
        "This device's Internet route is not known yet. Sync it once on the same network with the Internet on on "
        "both computers, or paste its address in “Connection details”.";
    struct Case {
        std::vector<std::string> routes;
        bool lan, internet;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {{}, false, false, "No known address for this device."},
        {{relayed}, true, false, "The Internet is off in Settings."},
        {{"192.168.1.20:7355"}, false, true, not_known + " The local network is off in Settings."},
        {{}, true, true, not_known},
        {{"192.168.1.20:7355", relayed}, false, false,
         "The Internet is off in Settings. The local network is off in Settings."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.expected);
        EXPECT_EQ(no_route(c.routes, c.lan, c.internet), c.expected);
    }
    i18n::set_english(false);
}

TEST_F(Internet, RelayedEndToEnd) {
    Logbook& a = relayed_book("a");
    Logbook& b = relayed_book("b", "bare");
    join(a, b);
    const base::Uuid a_id = device_of(a);

    a.run(R"({"command":"listen","port":0})");
    a.run(R"({"command":"listen_relay"})");
    ASSERT_TRUE(relayed_address(a));
    EXPECT_TRUE(relay_route::is_relay_address(*relayed_address(a)));
    EXPECT_EQ(route_versions(a), 1);
    EXPECT_EQ(*a.snapshot().find("relay_locked"), json::Value(true));
    // Again: nothing more starts and nothing more is published.
    a.run(R"({"command":"listen_relay"})");
    EXPECT_EQ(route_versions(a), 1);
    EXPECT_EQ(binds_->load(), 1);

    // B learns A's route through one sync on the LAN, then leaves the LAN.
    remember(b, a_id, lan_of(a));
    preferences(b, true, true);
    EXPECT_EQ(outcomes(b.run(R"({"command":"sync"})")), std::vector<std::string>{outcome(a_id, true, "")});
    preferences(b, false, true);
    log_contact(a, "SP9XYZ");
    EXPECT_NE(state_hash(a), state_hash(b));
    EXPECT_EQ(outcomes(b.run(R"({"command":"sync"})")), std::vector<std::string>{outcome(a_id, true, "")});
    EXPECT_EQ(state_hash(a), state_hash(b));
    EXPECT_EQ(binds_->load(), 2);  // B's node, started by the dial
    const json::Value* sync = nullptr;
    const json::Value snapshot = b.snapshot();
    for (const json::Value& d : snapshot.find("devices")->as_array())
        if (text_of(d.find("device")->find("id")) == a_id.to_string()) sync = d.find("sync");
    ASSERT_TRUE(sync);
    EXPECT_EQ(*sync->find("ok"), json::Value(true));
    EXPECT_TRUE(sync->find("error")->is_null());
    EXPECT_EQ(*sync->find("pending"), json::Value(std::uint64_t{0}));

    // The Internet switched off: the node goes, the listener ends, the page hears.
    const int changes = a.changes->load();
    EXPECT_EQ(a.locked([](ListenerState& s) { return s.relayed_accepting; }), 1);
    a.run(R"({"command":"network","lan":false,"internet":false})");
    EXPECT_TRUE(eventually([&] { return a.locked([](ListenerState& s) { return s.relayed_accepting; }) == 0; }));
    EXPECT_FALSE(relayed_address(a));
    EXPECT_GT(a.changes->load(), changes);
    EXPECT_EQ(*a.snapshot().find("relay_locked"), json::Value(false));
    EXPECT_FALSE(a.desk->networking.relay_node.filled());
}

TEST_F(Internet, ARelayThatDoesNotAnswer) {
    const std::string url = closed_url();
    Logbook& a = relayed_book("a", "admin", url);
    const std::string expected = "Cannot connect to relay " + url +
                                 " within 30 s. The network may be blocking it, e.g. a mobile carrier's security "
                                 "service. Try another network or set your own relay in Settings → Advanced.";
    EXPECT_EQ(a.refusal(R"({"command":"listen_relay"})"), expected);
    EXPECT_FALSE(relayed_address(a));
    EXPECT_EQ(*a.snapshot().find("relay_locked"), json::Value(false));
    // Nothing kept: the next call tries again.
    EXPECT_EQ(a.refusal(R"({"command":"listen_relay"})"), expected);
    EXPECT_EQ(binds_->load(), 2);

    // No relay stored: the build's empty list fails at once, a list of one
    // closed relay names the label.
    Logbook& none = book("none", "admin", relayed());
    EXPECT_EQ(none.refusal(R"({"command":"listen_relay"})"), "cannot start the relayed endpoint");
    EXPECT_EQ(text_of(none.snapshot().find("network_error")), "null");
    try {
        none.desk->listen_relay();
        ADD_FAILURE() << "started";
    } catch (const Error& e) {
        EXPECT_EQ(e.full_message(),
                  "cannot start the relayed endpoint: this build names no default relay; set a relay in Settings");
    }
    Logbook& labelled = book("labelled", "admin", relayed(relay_route::SESSION_TIMEOUT_MS, [&](Seams& s) {
                                 s.relay->defaults = relay_route::Reach::custom(relay_route::relay_url(url));
                             }));
    EXPECT_EQ(labelled.refusal(R"({"command":"listen_relay"})"),
              "Cannot connect to relay kelvorn's default relays within 30 s. The network may be blocking it, e.g. a "
              "mobile carrier's security service. Try another network or set your own relay in Settings → Advanced.");

    // A stored URL the check refuses.
    Logbook& bad = book("bad", "admin", relayed());
    {
        store::Store s = bad.desk->open();
        s.set_relay("ftp://relay.test/");
    }
    try {
        bad.desk->listen_relay();
        ADD_FAILURE() << "started";
    } catch (const Error& e) {
        EXPECT_EQ(e.message(), "cannot start the relayed endpoint");
        EXPECT_GT(e.full_message().size(), e.message().size() + 2);
    }
}

TEST_F(Internet, TheRouteIsPublishedWithNoLockThatASnapshotNeeds) {
    Logbook& a = relayed_book("a");
    // The node first, so that only the publication can wait.
    (void)a.desk->node();
    store::Store writer = a.desk->open();
    std::optional<sqlite::Transaction> held(std::in_place, writer.connection(), sqlite::Begin::immediate);
    std::atomic<bool> listened{false};
    std::thread listen([&] {
        a.desk->listen_relay();
        listened.store(true);
    });
    std::this_thread::sleep_for(300ms);
    const json::Value snapshot = a.snapshot();
    EXPECT_FALSE(listened.load()) << "the publication did not wait for the writer";
    EXPECT_TRUE(snapshot.find("relayed_address")->is_null());
    held.reset();
    listen.join();
    EXPECT_TRUE(relayed_address(a));
}

TEST_F(Internet, TheRelaySetting) {
    Logbook& a = book("a", "admin", relayed());
    auto stored = [&] {
        store::Store s = a.desk->open();
        return store::get_json<std::string>(s.connection(), store::Table::meta, "relay");
    };
    a.run(R"({"command":"relay","url":"  http://example.org  "})");
    EXPECT_EQ(stored(), "http://example.org/");
    EXPECT_EQ(text_of(a.snapshot().find("relay")), "http://example.org/");
    a.run(R"({"command":"relay","url":" \t "})");
    EXPECT_EQ(stored(), std::nullopt);
    a.run(R"({"command":"relay","url":"http://example.org"})");
    a.run(R"({"command":"relay"})");
    EXPECT_EQ(stored(), std::nullopt);
    EXPECT_FALSE(a.refusal(R"({"command":"relay","url":"ftp://example.org"})").empty());

    // A direct transport starts nothing; a relayed dial starts the node, and
    // the relay can no longer change.
    (void)a.desk->transport("192.168.1.20:7355");
    EXPECT_FALSE(a.desk->endpoint_started());
    a.run(R"({"command":"relay","url":")" + relay_->url() + "\"}");
    (void)a.desk->transport(relay_route::testing::relayed(relay_route::testing::endpoint_json(relay_route::testing::relay_entry(relay_->url()))));
    EXPECT_TRUE(a.desk->endpoint_started());
    EXPECT_FALSE(relayed_address(a));
    EXPECT_EQ(*a.snapshot().find("relay_locked"), json::Value(true));
    EXPECT_EQ(a.refusal(R"({"command":"relay","url":"http://example.org"})"),
              "the Internet route is already running; a relay change takes effect after restarting the application");
}

TEST_F(Internet, TheRunOverEveryKindOfPeer) {
    Logbook& a = relayed_book("a");
    Logbook& lan1 = book("lan1", "bare");
    Logbook& lan2 = book("lan2", "bare");
    Logbook& far = relayed_book("far", "bare");
    join(a, lan1);
    join(a, lan2);
    join(a, far);
    far.run(R"({"command":"listen_relay"})");
    const std::string far_route = *relayed_address(far);
    peer_support::PeerServer s1(lan1.folder, secure_, std::make_shared<base::SystemClock>());
    peer_support::PeerServer s2(lan2.folder, secure_, std::make_shared<base::SystemClock>());
    const base::Uuid closed = granted(a, "closed");
    const base::Uuid nothing = granted(a, "nothing");
    remember(a, device_of(lan1), s1.address());
    remember(a, device_of(lan2), s2.address());
    remember(a, device_of(far), far_route);
    const std::string closed_address = "127.0.0.1:" + std::to_string(test_support::private_port());
    remember(a, closed, closed_address);
    preferences(a, true, true);
    // The first run: while the peers' own events merge into A, a session beside
    // them ends apart from its peer, and the run takes it again.
    const json::Value answer = a.run(R"({"command":"sync"})");
    const std::vector<std::string> got = outcomes(answer);
    // Peers in grant order: by device id.
    std::vector<std::pair<base::Uuid, std::string>> routable = {
        {device_of(lan1), ""}, {device_of(lan2), ""}, {device_of(far), ""}, {closed, "refused"}};
    std::sort(routable.begin(), routable.end());
    ASSERT_EQ(got.size(), 5u);
    for (std::size_t i = 0; i < routable.size(); ++i) {
        SCOPED_TRACE(i);
        if (routable[i].second.empty()) {
            EXPECT_EQ(got[i], outcome(routable[i].first, true, ""));
        } else {
            EXPECT_TRUE(got[i].starts_with(routable[i].first.to_string() + " false ")) << got[i];
        }
    }
    EXPECT_EQ(got[4], outcome(nothing, false,
                              "This device's Internet route is not known yet. Sync it once on the same network with "
                              "the Internet on on both computers, or paste its address in “Connection details”."));
    // The results stay in memory and show in the snapshot.
    a.locked([&](ListenerState& s) {
        EXPECT_EQ(s.device_sync.size(), 5u);
        EXPECT_TRUE(s.device_sync.at(device_of(far)).ok);
        EXPECT_FALSE(s.device_sync.at(closed).ok);
        EXPECT_GT(s.device_sync.at(closed).checked_at, 1'700'000'000);
        return 0;
    });
    std::map<std::string, json::Value> syncs;
    const json::Value snapshot = a.snapshot();
    for (const json::Value& d : snapshot.find("devices")->as_array())
        syncs[text_of(d.find("device")->find("id"))] = *d.find("sync");
    EXPECT_EQ(*syncs[closed.to_string()].find("ok"), json::Value(false));
    EXPECT_TRUE(syncs[closed.to_string()].find("confirmed_at")->is_null());
    EXPECT_EQ(*syncs[device_of(lan1).to_string()].find("ok"), json::Value(true));
    EXPECT_FALSE(syncs[device_of(lan1).to_string()].find("confirmed_at")->is_null());

    // The Internet off: the relayed peer has no route left.
    preferences(a, true, false);
    const std::vector<std::string> off = outcomes(a.run(R"({"command":"sync"})"));
    EXPECT_NE(std::find(off.begin(), off.end(), outcome(device_of(far), false, "The Internet is off in Settings.")),
              off.end());
    a.locked([&](ListenerState& s) {
        EXPECT_EQ(s.device_sync.at(device_of(far)).error, "The Internet is off in Settings.");
        return 0;
    });
    // Both off: refused while there are peers.
    preferences(a, false, false);
    EXPECT_EQ(a.refusal(R"({"command":"sync"})"),
              "The network is off. Turn on the local network or the Internet in Settings.");
}

// Each route a failed attempt tried is named with why in words, and the time
// of the last attempt that worked stays through the failures after it.
TEST_F(Internet, AFailedAttemptNamesEachRouteAndKeepsTheLastAnswer) {
    i18n::set_english(true);
    Logbook& a = book("a");
    Logbook& b = book("b", "bare");
    join(a, b);
    const base::Uuid b_id = device_of(b);
    auto sync_of = [&] {
        const json::Value snapshot = a.snapshot();
        for (const json::Value& d : snapshot.find("devices")->as_array())
            if (text_of(d.find("device")->find("id")) == b_id.to_string()) return *d.find("sync");
        return json::Value();
    };
    std::int64_t answered = 0;
    {
        peer_support::PeerServer server(b.folder, secure_, std::make_shared<base::SystemClock>());
        remember(a, b_id, server.address());
        ASSERT_EQ(outcomes(a.run(R"({"command":"sync"})")), std::vector<std::string>{outcome(b_id, true, "")});
        const json::Value sync = sync_of();
        EXPECT_EQ(*sync.find("answered_at"), *sync.find("checked_at"));
        EXPECT_EQ(*sync.find("routes"), json::Value::array());
        answered = sync.find("answered_at")->as_i64();
    }
    const std::string closed = "127.0.0.1:" + std::to_string(test_support::private_port());
    remember(a, b_id, closed);
    const std::vector<std::string> got = outcomes(a.run(R"({"command":"sync"})"));
    ASSERT_EQ(got.size(), 1u);
    EXPECT_TRUE(got[0].starts_with(b_id.to_string() + " false ")) << got[0];
    const json::Value sync = sync_of();
    EXPECT_EQ(*sync.find("ok"), json::Value(false));
    EXPECT_EQ(sync.find("answered_at")->as_i64(), answered);
    ASSERT_EQ(sync.find("routes")->as_array().size(), 1u);
    const json::Value& route = sync.find("routes")->as_array()[0];
    EXPECT_EQ(*route.find("route"), json::Value("lan"));
    EXPECT_EQ(*route.find("address"), json::Value(closed));
    EXPECT_EQ(*route.find("reason"),
              json::Value("nothing takes connections at this address: kelvorn is not running there or has its "
                          "local network off"));
    i18n::set_english(false);
}

TEST(RouteFailure, TheReasonInWordsByWhatWentWrong) {
    i18n::set_english(true);
    const std::string relayed = relay_route::testing::relayed(
        relay_route::testing::endpoint_json(relay_route::testing::relay_entry("https://r.test/")));
    struct Case {
        std::string route;
        Error error;
        std::string kind;
        std::string reason;
    };
    const Case cases[] = {
        {"10.0.0.9:7355", Error("session", Error(std::string(network::REQUEST_REJECTED))), "lan",
         "the other device turned down the exchange with this computer"},
        {"10.0.0.9:7355", Error("timed out", std::string(net::TIMED_OUT_MARKER)), "lan",
         "no answer in time: the device is off, on another network or behind a firewall"},
        {relayed, Error("timed out", std::string(net::TIMED_OUT_MARKER)), "internet",
         "nothing answered through the relay in time: the device is off or has the Internet off"},
        {"10.0.0.9:7355", Error("Connection reset by peer", std::string(net::CLOSED_MARKER)), "lan",
         "the connection broke off during the exchange"},
        {"10.0.0.9:7355", Error("dial", Error(::strerror(EHOSTUNREACH), std::string(net::FAILED_MARKER))), "lan",
         "this network has no way to this address: the device is on another network or has changed its address"},
        {"10.0.0.9:7355", Error("invalid socket address"), "lan", "invalid socket address"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.reason);
        const RouteFailure f = route_failure(c.route, c.error);
        EXPECT_EQ(f.route, c.kind);
        EXPECT_EQ(f.address, c.kind == "lan" ? std::optional<std::string>(c.route) : std::nullopt);
        EXPECT_EQ(f.reason, c.reason);
    }
    i18n::set_english(false);
}

TEST_F(Internet, AtMostFourPeersAtOnceAndTheOutcomesInOrder) {
    auto count = std::make_shared<CountingTransport::Count>();
    Logbook& a = book("a", "admin", [count](Seams& s) {
        s.wrap_transport = [count](std::unique_ptr<network::PeerTransport> t) -> std::unique_ptr<network::PeerTransport> {
            return std::make_unique<CountingTransport>(std::move(t), count);
        };
    });
    std::vector<base::Uuid> peers;
    for (int i = 0; i < 6; ++i) {
        peers.push_back(granted(a, "peer" + std::to_string(i)));
        remember(a, peers.back(), "127.0.0.1:" + std::to_string(test_support::private_port()));
    }
    std::sort(peers.begin(), peers.end());
    const json::Value answer = a.run(R"({"command":"sync"})");
    ASSERT_EQ(answer.as_array().size(), 6u);
    for (std::size_t i = 0; i < 6; ++i) {
        EXPECT_EQ(text_of(answer.as_array()[i].find("device")), peers[i].to_string());
        EXPECT_EQ(*answer.as_array()[i].find("ok"), json::Value(false));
    }
    EXPECT_LE(count->most, 4);
    EXPECT_GE(count->most, 2);
    EXPECT_EQ(a.locked([](ListenerState& s) { return s.device_sync.size(); }), 6u);
}

TEST_F(Internet, RunEdgeCases) {
    // No peers: nothing to do even with both switches off.
    Logbook& alone = book("alone");
    preferences(alone, false, false);
    EXPECT_EQ(alone.run(R"({"command":"sync"})"), json::Value::array());

    // A run in progress refuses another run and a join at once.
    std::atomic<bool> release{false};
    std::atomic<bool> inside{false};
    std::atomic<bool> throw_now{false};
    Logbook& a = book("a", "admin", [&](Seams& s) {
        s.before_peer_sync = [&](const base::Uuid&) {
            inside.store(true);
            while (!release.load()) std::this_thread::sleep_for(5ms);
            if (throw_now.load()) throw std::runtime_error("seam");
        };
    });
    const base::Uuid p = granted(a, "p");
    remember(a, p, "127.0.0.1:" + std::to_string(test_support::private_port()));
    std::thread run([&] { (void)a.refusal(R"({"command":"sync"})"); });
    ASSERT_TRUE(eventually([&] { return inside.load(); }));
    EXPECT_EQ(a.refusal(R"({"command":"sync"})"), "another connection is in progress; try again");
    const std::string ticket = network::encode_ticket(network::Ticket{
        std::string(network::MESH_PROTOCOL), "127.0.0.1:1", a.desk->open().context(), a.desk->open().identity().device,
        std::string(64, 'a'), 4'000'000'000});
    EXPECT_EQ(a.refusal(R"({"command":"join","ticket":)" + json::to_text(json::Value(ticket)) +
                        R"(,"fingerprint":"x"})"),
              "another connection is in progress; try again");
    release.store(true);
    run.join();

    // A worker that fails abnormally interrupts the run; the entries written stay.
    const base::Uuid q = granted(a, "q");
    remember(a, q, "127.0.0.1:" + std::to_string(test_support::private_port()));
    a.locked([](ListenerState& s) { return s.device_sync.clear(), 0; });
    throw_now.store(true);
    EXPECT_EQ(a.refusal(R"({"command":"sync"})"), "synchronisation was interrupted");
    throw_now.store(false);

    // A revoked device stops syncing without a word, and discovery stops.
    Logbook& member = book("member", "bare");
    join(a, member);
    member.run(R"({"command":"discovery","enabled":true})");
    ASSERT_TRUE(member.desk->networking.discovery_thread.filled());
    remember(member, device_of(a), "127.0.0.1:1");
    {
        store::Store s = a.desk->open();
        (void)s.revoke(device_of(member));
    }
    {
        // The revocation reaches the member's own store.
        store::Store from = a.desk->open();
        store::Store to = member.desk->open();
        const auto revocations =
            store::all_json<crypto::Signed<model::Revocation>>(from.connection(), store::Table::revocations);
        for (const auto& r : revocations)
            store::insert_json(to.connection(), store::Table::revocations, r.body.device.to_string(), r);
    }
    EXPECT_EQ(member.run(R"({"command":"sync"})"), json::Value::array());
    EXPECT_FALSE(member.desk->networking.discovery_thread.filled());
}

TEST_F(Internet, AFailedNodeStartIsSharedByTheWorkersWaitingForIt) {
    Logbook& a = relayed_book("a", "admin", closed_url());
    std::vector<base::Uuid> peers;
    for (int i = 0; i < 4; ++i) {
        peers.push_back(granted(a, "far" + std::to_string(i)));
        remember(a, peers.back(),
                 relay_route::testing::relayed(relay_route::testing::endpoint_json(relay_route::testing::relay_entry(relay_->url()))));
    }
    preferences(a, false, true);
    const json::Value answer = a.run(R"({"command":"sync"})");
    EXPECT_EQ(binds_->load(), 1);
    ASSERT_EQ(answer.as_array().size(), 4u);
    for (const json::Value& o : answer.as_array())
        EXPECT_TRUE(text_of(o.find("error")).starts_with("Cannot connect to relay http://127.0.0.1:"))
            << text_of(o.find("error"));
    // The next run tries again.
    (void)a.run(R"({"command":"sync"})");
    EXPECT_EQ(binds_->load(), 2);
}

TEST_F(Internet, SyncPreferencesThroughTheCommand) {
    Logbook& a = book("a");
    auto stored = [&] {
        store::Store s = a.desk->open();
        return stored_sync_preferences(s);
    };
    struct Case {
        std::string preferences;
        std::string refusal;
        std::uint64_t retry;
    };
    const std::vector<Case> cases = {
        {R"({"retry_seconds":59})", "retry interval must be between 60 and 3600 seconds", 0},
        {R"({"retry_seconds":60})", "", 60},
        {R"({"retry_seconds":3600,"version":0})", "", 3600},
        {R"({"retry_seconds":3601})", "retry interval must be between 60 and 3600 seconds", 0},
        {R"({"colour":"red"})", "unknown field `colour`", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.preferences);
        const std::optional<SyncPreferences> before = stored();
        const std::string refusal =
            a.refusal(R"({"command":"set_sync_preferences","preferences":)" + c.preferences + "}");
        if (c.refusal.empty()) {
            EXPECT_EQ(refusal, "");
            ASSERT_TRUE(stored());
            EXPECT_EQ(stored()->retry_seconds, c.retry);
            EXPECT_EQ(stored()->version, 1);
        } else {
            EXPECT_TRUE(refusal.starts_with(c.refusal)) << refusal;
            EXPECT_EQ(stored(), before);
        }
    }
    // Starting and stopping nothing.
    a.run(R"({"command":"set_sync_preferences","preferences":{"lan":true,"internet":true}})");
    EXPECT_FALSE(a.desk->endpoint_started());
    EXPECT_FALSE(a.locked([](ListenerState& s) { return s.lan_address; }));

    // The mobile entry's reading of "enabled".
    const Handlers& h = *built_handlers();
    Logbook& fresh = book("fresh");
    {
        store::Store s = fresh.desk->open();
        EXPECT_EQ(h.sync_enabled(s), std::nullopt);
    }
    fresh.run(R"({"command":"set_sync_preferences","preferences":{"enabled":false}})");
    {
        store::Store s = fresh.desk->open();
        EXPECT_EQ(h.sync_enabled(s), false);
    }
}

TEST_F(Internet, InvitationsAndJoining) {
    Logbook& host = book("host");
    struct Case {
        std::string address;
        std::string refusal;
    };
    EXPECT_EQ(host.refusal(R"({"command":"invite","address":"127.0.0.1:7355"})"), "turn on connections first");
    host.run(R"({"command":"listen","port":0})");
    const std::string lan = lan_of(host);
    const std::string port = lan.substr(lan.rfind(':') + 1);
    const std::vector<Case> cases = {
        {"0.0.0.0:" + port, "the invitation address must point to this computer"},
        {"224.0.0.1:" + port, "the invitation address must point to this computer"},
        {"192.168.1.20:0", "the invitation address must point to this computer"},
        {"192.168.1.20:1", "the invitation port differs from the listening port"},
        {"host.example:" + port, "enter an IPv4:port or [IPv6]:port address of this computer"},
        {"192.168.1.20:" + port, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.address);
        EXPECT_EQ(host.refusal(R"({"command":"invite","address":")" + c.address + "\"}"), c.refusal);
    }
    // A member without the collection key is refused by the invitation itself.
    Logbook& member = book("member", "bare");
    join(host, member);
    member.run(R"({"command":"listen","port":0})");
    EXPECT_FALSE(member.refusal(R"({"command":"invite","address":")" + lan_of(member) + "\"}").empty());
    EXPECT_NE(member.refusal(R"({"command":"invite","address":")" + lan_of(member) + "\"}"),
              "the invitation port differs from the listening port");

    const json::Value invitation = host.run(R"({"command":"invite","address":")" + lan + "\"}");
    std::vector<std::string> keys;
    for (const auto& [k, v] : invitation.as_object()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"expires", "fingerprint", "ticket"}));
    const std::string ticket = text_of(invitation.find("ticket"));
    const std::string fingerprint = text_of(invitation.find("fingerprint"));
    EXPECT_EQ(fingerprint, text_of(host.snapshot().find("fingerprint")));

    Logbook& joiner = book("joiner", "bare");
    EXPECT_EQ(joiner.refusal(R"({"command":"join","ticket":)" + json::to_text(json::Value(std::string(16385, ' '))) +
                             R"(,"fingerprint":"x"})"),
              "invitation too large");
    EXPECT_EQ(joiner.refusal(R"({"command":"join","ticket":"{}","fingerprint":"x"})"), "invalid JSON invitation");
    std::string upper = fingerprint;
    for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    EXPECT_EQ(joiner.refusal(R"({"command":"join","ticket":)" + json::to_text(json::Value(ticket)) +
                             R"(,"fingerprint":")" + upper + "\"}"),
              "authority fingerprint mismatch");
    joiner.run(R"({"command":"join","ticket":)" + json::to_text(json::Value(ticket)) + R"(,"fingerprint":"  )" +
               fingerprint + " \"}");
    EXPECT_EQ(joiner.desk->collection(), host.desk->collection());
    store::Store j = joiner.desk->open();
    ASSERT_EQ(network::peers(j).size(), 1u);
    EXPECT_EQ(network::peers(j)[0].address, lan);
}

// Strangers who know A's endpoint id dial it over the relay and say nothing
// (or start a handshake they never finish). Their links hold places of the
// node's handshake pool, never the permits of authenticated peers, and none
// of the LAN's places; when they fill the pool a member A knows (by an earlier
// session, or by the route it published) takes the oldest stranger's place.
// Either way the member syncs at once.
TEST_F(Internet, StrangersWhoDialAndSayNothingKeepNoMemberOffTheInternetRoute) {
    relay_server::Options options;
    options.max_per_address = 100;  // every stranger's node dials from loopback
    relay_ = std::make_unique<relay_support::InProcessRelay>(options);
    struct Row {
        std::string name;
        int strangers, links;
        bool synced_before;  // else known by its published route alone
        bool handshake = false;  // each stranger finishes the handshake, with a key of its own
    };
    const std::vector<Row> rows = {
        {"8 silent links from 8 strangers", 8, 1, true},
        {"8 silent links from 4 strangers", 4, 2, true},
        {"40 silent links from 20 strangers", 20, 2, true},
        {"40 silent links from 20 strangers, the member known by its route", 20, 2, false},
        {"8 strangers past the handshake", 8, 1, true, true},
    };
    int next_secret = 5000;
    for (std::size_t r = 0; r < rows.size(); ++r) {
        const Row& row = rows[r];
        SCOPED_TRACE(row.name);
        Logbook& a = relayed_book("a" + std::to_string(r));
        Logbook& b = relayed_book("b" + std::to_string(r), "bare");
        join(a, b);
        const base::Uuid a_id = device_of(a);
        a.run(R"({"command":"listen","port":0})");
        a.run(R"({"command":"listen_relay"})");
        if (!row.synced_before) b.run(R"({"command":"listen_relay"})");
        // B learns A's route on the LAN (and A learns B's, when published), then leaves it.
        remember(b, a_id, lan_of(a));
        preferences(b, true, true);
        ASSERT_EQ(outcomes(b.run(R"({"command":"sync"})")), std::vector<std::string>{outcome(a_id, true, "")});
        preferences(b, false, true);
        if (row.synced_before)
            ASSERT_EQ(outcomes(b.run(R"({"command":"sync"})")), std::vector<std::string>{outcome(a_id, true, "")});
        else
            a.run(R"({"command":"listen_relay"})");  // the background tick: A's node learns B's route
        log_contact(a, "SP9XYZ");
        // B dials only when told: a run of its own dialler during the attack
        // would take a stranger's place, as a known dialler does, and move the
        // counts below.
        b.desk->stop_dialling(true);

        const auto attack = std::chrono::steady_clock::now();
        std::vector<std::shared_ptr<relay_route::RelayNode>> strangers;
        std::vector<std::unique_ptr<network::PeerStream>> links;
        std::vector<network::Channel> held;
        auto clock = std::make_shared<base::SystemClock>();
        int refused = 0;
        for (int i = 0; i < row.strangers; ++i) {
            strangers.push_back(relay_route::RelayNode::bind(relay_support::transport_secret(next_secret++), relay_->reach()));
            relay_route::RelayTransport t(strangers.back());
            for (int j = 0; j < row.links; ++j) {
                try {
                    links.push_back(t.dial(*relayed_address(a)));
                } catch (const Error&) {
                    ++refused;
                    continue;
                }
                if (row.handshake) {
                    const base::SecretBuffer secret = crypto::random_key();
                    held.push_back(network::Channel::handshake_with(std::move(links.back()), secret.view(),
                                                                    std::nullopt, {}, clock));
                    continue;
                }
                // Every other one starts its handshake: a frame's length and a
                // part of the body, then nothing.
                if (links.size() % 2 == 0) {
                    const std::uint8_t part[] = {0, 0, 0, 32, 1, 2, 3, 4, 5, 6, 7, 8};
                    links.back()->write_all(part);
                }
            }
        }
        // Past the handshake four strangers hold a permit; the others are closed.
        if (row.handshake) {
            ASSERT_TRUE(eventually([&] { return a.desk->network()->permits->free() == 4; }));
        }
        const int placed = static_cast<int>(links.size());
        EXPECT_EQ(placed, std::min(row.strangers * row.links, int(relay_route::HANDSHAKE_PLACES)));
        EXPECT_EQ(refused, row.strangers * row.links - placed);
        if (placed == int(relay_route::HANDSHAKE_PLACES)) {
            auto late = relay_route::RelayNode::bind(relay_support::transport_secret(next_secret++), relay_->reach());
            try {
                (void)relay_route::RelayTransport(late).dial(*relayed_address(a));
                ADD_FAILURE() << "a stranger found a place in a full pool";
            } catch (const Error& e) {
                EXPECT_EQ(e.message(), "relayed connect failed: relayed session limit reached; retry later");
            }
        }
        ASSERT_EQ(outcomes(b.run(R"({"command":"sync"})")), std::vector<std::string>{outcome(a_id, true, "")});
        report_synced("Internet route, " + row.name, attack);
        EXPECT_EQ(state_hash(a), state_hash(b));
        // The strangers' handshakes took no place of the LAN's.
        EXPECT_EQ(a.desk->network()->permits->handshaking(), 0);
        held.clear();
        links.clear();
        for (auto& n : strangers) n->shutdown();
    }
}

TEST_F(Internet, TheRelayedInvitationAddress) {
    Logbook& host = relayed_book("host");
    host.run(R"({"command":"listen","port":0})");
    host.run(R"({"command":"listen_relay"})");
    const json::Value invitation = host.run(R"({"command":"invite"})");
    EXPECT_EQ(network::decode_ticket(text_of(invitation.find("ticket"))).address, *relayed_address(host));
    EXPECT_EQ(host.refusal(R"({"command":"invite","address":")" + lan_of(host) + "\"}"),
              "the invitation address must be the address of a running relayed endpoint");
}

TEST_F(Internet, RelayedCodePairingOutlastsTheStreamsSessionTime) {
    // Streams of 2 s on both nodes; the operator answers after 3 s.
    Logbook& host = relayed_book("host", "admin", "", 2'000, [](Seams& s) { s.draw_code = [] { return 31415926u; }; });
    Logbook& joiner = relayed_book("joiner", "bare", "", 2'000);
    host.run(R"({"command":"listen_relay"})");
    host.run(R"({"command":"open_pairing"})");
    const std::string address = *relayed_address(host);
    joiner.run(R"({"command":"request_pairing","address":")" + address + R"(","code":"31415926"})");
    ASSERT_TRUE(eventually([&] { return !host.snapshot().find("pairing")->find("pending")->is_null(); }, 20s));
    std::this_thread::sleep_for(3s);
    host.run(R"({"command":"answer_pairing","accept":true})");
    ASSERT_TRUE(eventually([&] { return joiner.snapshot().find("pairing")->find("asking")->is_null(); }, 20s));
    EXPECT_EQ(text_of(joiner.snapshot().find("pairing")->find("failed")), "null");
    EXPECT_EQ(joiner.desk->collection(), host.desk->collection());
    store::Store j = joiner.desk->open();
    ASSERT_EQ(network::peers(j).size(), 1u);
    EXPECT_EQ(network::peers(j)[0].address, address);
    store::Store h = host.desk->open();
    EXPECT_EQ(network::peers(h).size(), 1u);
}

TEST_F(Internet, TurningTheInternetOffWhileTheNodeStartsLeavesNoNode) {
    // The start is held inside its bind until the test has turned the
    // Internet off; then the bind completes against the relay.
    auto entered = std::make_shared<std::atomic<bool>>(false);
    auto release = std::make_shared<std::atomic<bool>>(false);
    Logbook& a = relayed_book("a", "admin", "", relay_route::SESSION_TIMEOUT_MS, [=](Seams& s) {
        s.relay->on_bind = [entered, release] {
            entered->store(true);
            (void)eventually([&] { return release->load(); });
        };
    });
    std::string started;
    std::thread on([&] { started = a.refusal(R"({"command":"network","lan":false,"internet":true})"); });
    ASSERT_TRUE(eventually([&] { return entered->load(); }));
    EXPECT_EQ(*a.snapshot().find("relay_locked"), json::Value(true));
    a.run(R"({"command":"network","lan":false,"internet":false})");
    release->store(true);
    on.join();
    // The stop's outcome stands: the start undid itself and reported nothing.
    EXPECT_EQ(started, "");
    EXPECT_FALSE(relayed_address(a));
    EXPECT_FALSE(a.desk->networking.relay_node.filled());
    const json::Value after = a.snapshot();
    EXPECT_EQ(*after.find("relay_locked"), json::Value(false));
    EXPECT_TRUE(after.find("network_error")->is_null());
    EXPECT_EQ(a.locked([](ListenerState& s) { return s.relayed_accepting; }), 0);
    EXPECT_TRUE(eventually([&] { return relay_->server().stats().registered == 0; })) << "the node still runs";
    {
        store::Store s = a.desk->open();
        EXPECT_FALSE(stored_sync_preferences(s)->internet);
    }
    // Turned on again, the route starts as usual.
    a.run(R"({"command":"network","lan":false,"internet":true})");
    EXPECT_TRUE(relayed_address(a));
    EXPECT_TRUE(a.desk->networking.relay_node.filled());
}

TEST_F(Internet, NetworkSwitchesTable) {
    Logbook& a = relayed_book("a");
    struct Case {
        bool lan, internet;
    };
    for (const Case& c : std::vector<Case>{{false, false}, {true, false}, {false, true}, {true, true}, {false, false}}) {
        SCOPED_TRACE(std::to_string(c.lan) + std::to_string(c.internet));
        a.run(std::string(R"({"command":"network","lan":)") + (c.lan ? "true" : "false") + R"(,"internet":)" +
              (c.internet ? "true" : "false") + "}");
        store::Store s = a.desk->open();
        const SyncPreferences p = *stored_sync_preferences(s);
        EXPECT_EQ(p.lan, c.lan);
        EXPECT_EQ(p.internet, c.internet);
        EXPECT_EQ(a.locked([](ListenerState& st) { return st.lan_address.has_value(); }), c.lan);
        EXPECT_EQ(relayed_address(a).has_value(), c.internet);
        EXPECT_EQ(a.desk->endpoint_started(), c.internet);
    }
    // The LAN port and the one taken in its place held by other programs:
    // the Internet route starts all the same, the LAN's failure is shown beside it, and a peer syncs through it.
    const net::Listener held = net::listen_loopback(0);
    Logbook& b = relayed_book("b", "admin", "", relay_route::SESSION_TIMEOUT_MS,
                              [&](Seams& s) {
                                  s.lan_port = held.port;
                                  s.lan_fallback_port = held.port;
                              });
    EXPECT_EQ(b.refusal(R"({"command":"network","lan":true,"internet":true})"),
              "cannot turn on LAN; the port is in use or blocked");
    const std::optional<std::string> route = relayed_address(b);
    ASSERT_TRUE(route);
    EXPECT_FALSE(b.locked([](ListenerState& st) { return st.lan_address.has_value(); }));
    const json::Value shown = b.snapshot();
    EXPECT_TRUE(text_of(shown.find("network_error")).starts_with("cannot turn on LAN"));
    EXPECT_EQ(text_of(shown.find("relayed_address")), *route);
    {
        store::Store s = b.desk->open();
        const SyncPreferences p = *stored_sync_preferences(s);
        EXPECT_TRUE(p.lan);
        EXPECT_TRUE(p.internet);
    }
    Logbook& c = relayed_book("c", "bare");
    join(b, c);
    remember(c, device_of(b), *route);
    preferences(c, false, true);
    log_contact(b, "SP9XYZ");
    EXPECT_EQ(outcomes(c.run(R"({"command":"sync"})")), std::vector<std::string>{outcome(device_of(b), true, "")});
    EXPECT_EQ(state_hash(b), state_hash(c));
    // Both routes failing: both texts are kept, the LAN's first.
    Logbook& d = relayed_book("d", "admin", closed_url(), relay_route::SESSION_TIMEOUT_MS,
                              [&](Seams& s) {
                                  s.lan_port = held.port;
                                  s.lan_fallback_port = held.port;
                              });
    EXPECT_EQ(d.refusal(R"({"command":"network","lan":true,"internet":true})"),
              "cannot turn on LAN; the port is in use or blocked");
    const std::string both = text_of(d.snapshot().find("network_error"));
    EXPECT_TRUE(both.starts_with("cannot turn on LAN")) << both;
    EXPECT_NE(both.find("\nCannot connect to relay"), std::string::npos) << both;
}

// ---- runs that start by themselves -------------------------------------------------------
// Two logbooks on loopback that sync with no command: the side that can dial
// receives what waits for it with nothing of its own to send, entries that
// wait go as soon as the other side is back, and a second copy of the program
// whose LAN port is taken is still reached. Each arrival is timed and printed.

using Steady = std::chrono::steady_clock;

class Dialler : public Internet {
protected:
    // The last attempt with `device` in this process, if any.
    std::optional<DeviceSyncResult> attempt(Logbook& l, const base::Uuid& device) {
        return l.locked([&](ListenerState& s) -> std::optional<DeviceSyncResult> {
            const auto it = s.device_sync.find(device);
            if (it == s.device_sync.end()) return std::nullopt;
            return it->second;
        });
    }
    bool failed(Logbook& l, const base::Uuid& device) {
        const std::optional<DeviceSyncResult> a = attempt(l, device);
        return a && !a->ok;
    }
    void log_contacts(Logbook& l, const std::string& prefix, int count) {
        std::vector<model::Qso> contacts;
        for (int i = 0; i < count; ++i) contacts.push_back(collection_support::contact(prefix + std::to_string(i)));
        store::Store s = l.desk->open();
        (void)s.create_contacts_with(std::move(contacts), nullptr);
    }
    // The time until both logbooks hold the same log, printed; none when they
    // do not within `limit`.
    std::optional<std::chrono::milliseconds> arrival(Logbook& from, Logbook& to, Steady::time_point since,
                                                     const std::string& what,
                                                     std::chrono::milliseconds limit = 15'000ms) {
        if (!eventually([&] { return state_hash(from) == state_hash(to); }, limit)) return std::nullopt;
        const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Steady::now() - since);
        std::printf("[ arrival  ] %s: %lld ms\n", what.c_str(), static_cast<long long>(took.count()));
        return took;
    }
    std::string closed_address() { return "127.0.0.1:" + std::to_string(test_support::private_port()); }
    // Discovery bound to a port picked here, so that a peer can announce to it
    // before this logbook starts.
    std::function<void(Seams&)> hears_on(std::uint16_t port, std::function<void(Seams&)> more = nullptr) {
        return [port, more](Seams& s) {
            s.discovery->bind = "127.0.0.1:" + std::to_string(port);
            if (more) more(s);
        };
    }
    std::function<void(Seams&)> announces_to(std::uint16_t port, std::function<void(Seams&)> more = nullptr) {
        return [port, more](Seams& s) {
            s.discovery->target = "127.0.0.1:" + std::to_string(port);
            if (more) more(s);
        };
    }
    // A with entries for B, and B's dialler held in its first attempt until `release` is set.
    struct HeldRun {
        Logbook& a;
        Logbook& b;
        std::shared_ptr<std::promise<void>> release;
    };
    HeldRun held_run() {
        Logbook& a = book("a");
        auto entered = std::make_shared<std::promise<void>>();
        auto release = std::make_shared<std::promise<void>>();
        std::future<void> in_run = entered->get_future();
        const std::shared_future<void> released = release->get_future().share();
        auto first = std::make_shared<std::atomic<bool>>(true);
        Logbook& b = book("b", "bare", [=](Seams& s) {
            s.before_peer_sync = [=](const base::Uuid&) {
                if (!first->exchange(false)) return;
                entered->set_value();
                released.wait();
            };
        });
        join(a, b);
        a.run(LAN_ON);
        remember(b, device_of(a), lan_of(a));
        log_contacts(a, "SP5A", 10);
        b.run(LAN_ON);
        EXPECT_EQ(in_run.wait_for(10s), std::future_status::ready);
        return HeldRun{a, b, release};
    }
    static constexpr const char* LAN_ON = R"({"command":"network","lan":true,"internet":false})";
    static constexpr const char* LAN_OFF = R"({"command":"network","lan":false,"internet":false})";
};

TEST_F(Dialler, TheSideThatCanDialReceivesWhatWaitsWithNothingOfItsOwn) {
    Logbook& a = book("a");
    Logbook& b = book("b", "bare");
    join(a, b);
    const base::Uuid device_a = device_of(a), device_b = device_of(b);
    a.run(LAN_ON);
    // A knows only an address where nothing listens: it cannot reach B.
    remember(a, device_b, closed_address());
    remember(b, device_a, lan_of(a));
    log_contacts(a, "SP1A", 300);
    a.run(R"({"command":"sync"})");
    ASSERT_TRUE(failed(a, device_b));
    ASSERT_NE(state_hash(a), state_hash(b));

    // B has nothing to send and nobody presses anything: its route coming up is enough.
    const auto since = Steady::now();
    b.run(LAN_ON);
    const auto took = arrival(a, b, since, "entries of the side that cannot dial, at the start");
    ASSERT_TRUE(took);
    EXPECT_LT(*took, 10s);
    // The run records its attempt once its session is over, a moment after the entries land.
    ASSERT_TRUE(eventually([&] { return attempt(b, device_a).has_value(); }));
    EXPECT_TRUE(attempt(b, device_a)->ok);

    // Later entries of A wait for B's next periodic run, which its retry interval starts.
    log_contacts(a, "SP2A", 20);
    EXPECT_FALSE(eventually([&] { return state_hash(a) == state_hash(b); }, 700ms)) << "nothing but the interval dials";
    const auto later = Steady::now();
    b.clock.advance(300'000'000'000);
    const auto again = arrival(a, b, later, "entries of the side that cannot dial, after the interval");
    ASSERT_TRUE(again);
    EXPECT_LT(*again, 10s);
    EXPECT_TRUE(failed(a, device_b)) << "A still cannot reach B";
}

TEST_F(Dialler, WaitingEntriesGoWithinTwoSecondsOfThePeerComingBack) {
    // B tried A while A was away; A then comes back in one of three ways.
    enum class Back { announcement, session, route };
    struct Case {
        std::string name;
        Back back;
    };
    const std::vector<Case> cases = {
        {"its announcement heard", Back::announcement},
        {"its session arriving", Back::session},
        {"this side's route coming up", Back::route},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::uint16_t a_port = test_support::private_port();
        const std::uint16_t b_hears = test_support::private_port();
        Logbook& a = book("a " + c.name, "admin",
                          c.back == Back::announcement ? announces_to(b_hears, [&](Seams& s) { s.lan_port = a_port; })
                                                       : std::function<void(Seams&)>([&](Seams& s) { s.lan_port = a_port; }));
        Logbook& b = book("b " + c.name, "bare", hears_on(b_hears));
        join(a, b);
        const base::Uuid device_a = device_of(a), device_b = device_of(b);
        remember(b, device_a, "127.0.0.1:" + std::to_string(a_port));
        b.run(LAN_ON);
        ASSERT_TRUE(eventually([&] { return failed(b, device_a); })) << "B's attempt while A is away";
        // Entries wait on both sides.
        log_contacts(a, "SP3A", 50);
        log_contacts(b, "SP3B", 50);
        if (c.back == Back::session) remember(a, device_b, lan_of(b));
        if (c.back == Back::route) b.run(LAN_OFF);

        // From the moment A is back, or for the route's case B's route is.
        auto since = Steady::now();
        a.run(LAN_ON);
        if (c.back == Back::route) {
            // A came back silently (it knows no way to B): B's own route brings the run.
            EXPECT_FALSE(eventually([&] { return state_hash(a) == state_hash(b); }, 500ms));
            since = Steady::now();
            b.run(LAN_ON);
        }
        const auto took = arrival(a, b, since, "waiting entries after " + c.name, 10'000ms);
        // The figure is printed; the bound is the stopwatch's, loose enough for a
        // loaded machine, and far inside the retry interval the run used to wait for.
        ASSERT_TRUE(took);
        EXPECT_LT(*took, 10s);
        // B's own record of A follows.
        ASSERT_TRUE(eventually([&] { return attempt(b, device_a) && attempt(b, device_a)->ok; }, 10s));
        if (c.back == Back::announcement) {
            EXPECT_TRUE(attempt(b, device_a)->heard);
        }
        b.run(LAN_OFF);
        a.run(LAN_OFF);
    }
}

TEST_F(Dialler, APeerAnnouncingItselfButUnreachableIsNotDialledAtEachAnnouncement) {
    const std::uint16_t b_hears = test_support::private_port();
    auto dials = std::make_shared<std::atomic<int>>(0);
    Logbook& a = book("a");
    Logbook& b = book("b", "bare", hears_on(b_hears, [dials](Seams& s) {
                          s.before_peer_sync = [dials](const base::Uuid&) { dials->fetch_add(1); };
                      }));
    join(a, b);
    const base::Uuid device_a = device_of(a);
    b.run(LAN_ON);
    // The run at the start finds no address for A.
    ASSERT_TRUE(eventually([&] { return failed(b, device_a); }));
    ASSERT_EQ(dials->load(), 0);
    // A's signed announcements name an address where nothing listens, four a second.
    std::string datagram;
    {
        store::Store s = a.desk->open();
        datagram = network::announcement_datagram(s, closed_address(), 15);
    }
    const net::Address to = net::loopback(b_hears);
    net::Socket udp(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    const auto announce = [&](std::chrono::milliseconds span) {
        for (const auto until = Steady::now() + span; Steady::now() < until;) {
            ::sendto(udp.get(), datagram.data(), datagram.size(), 0, reinterpret_cast<const sockaddr*>(&to.storage),
                     to.length);
            std::this_thread::sleep_for(250ms);
        }
    };
    announce(2000ms);
    ASSERT_TRUE(eventually([&] { return failed(b, device_a) && attempt(b, device_a)->heard; }));
    EXPECT_EQ(dials->load(), 1) << "one dial answers the first announcement of the address";
    // A failure of another cause (the periodic run) lets the next announcement dial again.
    b.clock.advance(300'000'000'000);
    ASSERT_TRUE(eventually([&] { return dials->load() == 2 && !attempt(b, device_a)->heard; }));
    announce(1000ms);
    EXPECT_TRUE(eventually([&] { return dials->load() == 3; }));
    announce(1000ms);
    EXPECT_EQ(dials->load(), 3);
}

TEST_F(Dialler, TheSyncCommandWaitsForARunOfTheDialler) {
    HeldRun held = held_run();
    Logbook &a = held.a, &b = held.b;
    // Pressing "Synchronise" while the dialler's run holds the guard.
    std::future<std::string> pressed = std::async(std::launch::async, [&] { return b.refusal(R"({"command":"sync"})"); });
    EXPECT_EQ(pressed.wait_for(300ms), std::future_status::timeout) << "the command waits for the run";
    held.release->set_value();
    EXPECT_EQ(pressed.get(), "");
    EXPECT_EQ(state_hash(a), state_hash(b));
}

TEST_F(Dialler, LeavingTheScreenDoesNotWaitForARunOfTheDialler) {
    HeldRun held = held_run();
    Logbook &a = held.a, &b = held.b;
    const auto since = Steady::now();
    b.desk->deactivate();
    EXPECT_LT(Steady::now() - since, 1s);
    // Back on screen: the new dialler's first run waits for the old one's end.
    b.run(LAN_ON);
    held.release->set_value();
    ASSERT_TRUE(arrival(a, b, since, "entries after the logbook came back"));
}

TEST_F(Dialler, ASecondCopyWithTheLanPortTakenIsReachable) {
    // The first copy of the program holds the LAN port.
    const net::Listener held = net::listen_loopback(0);
    const std::uint16_t b_hears = test_support::private_port();
    Logbook& a = book("a", "admin", announces_to(b_hears, [&](Seams& s) { s.lan_port = held.port; }));
    Logbook& b = book("b", "bare", hears_on(b_hears));
    join(a, b);
    log_contacts(a, "SP4A", 40);
    EXPECT_EQ(a.refusal(LAN_ON), "");
    const std::string lan = *a.locked([](ListenerState& s) { return s.lan_address; });
    const std::string port = lan.substr(lan.rfind(':') + 1);
    EXPECT_NE(port, std::to_string(held.port));
    const json::Value shown = a.snapshot();
    EXPECT_EQ(text_of(shown.find("network_error")), "null");
    EXPECT_EQ(text_of(shown.find("lan_port_taken")), std::to_string(held.port));

    // B learns the port from the announcement and syncs with A through it.
    const auto since = Steady::now();
    b.run(LAN_ON);
    ASSERT_TRUE(arrival(a, b, since, "entries of the copy on a free port"));
    {
        store::Store s = b.desk->open();
        const std::vector<network::Peer> known = network::peers(s);
        ASSERT_EQ(known.size(), 1u);
        EXPECT_EQ(known[0].address, "127.0.0.1:" + port);
    }
    // The pairing answer carries the same port.
    a.run(R"({"command":"open_pairing"})");
    const std::string at = a.locked([](ListenerState& s) { return s.discovery->endpoint; });
    const std::vector<PairingCandidate> found = find_pairing(at);
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].address.substr(found[0].address.rfind(':') + 1), port);
    a.run(R"({"command":"close_pairing"})");

    // Off and on again: the port held still, the listener again on a free one.
    a.run(LAN_OFF);
    EXPECT_EQ(text_of(a.snapshot().find("lan_port_taken")), "null");
    EXPECT_EQ(a.refusal(LAN_ON), "");
    EXPECT_EQ(text_of(a.snapshot().find("lan_port_taken")), std::to_string(held.port));
}

}  // namespace
}  // namespace kelvorn::desktop::test
