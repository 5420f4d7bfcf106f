// The sync preferences record, the LAN listener, its sessions and their
// routing, on loopback with real stores.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "lan_support.hpp"
#include "crypto/crypto.hpp"
#include "network/network.hpp"

namespace kelvorn::desktop::test {
namespace {

// ---- the sync preferences record ---------------------------------------------------------

SyncPreferences prefs(bool enabled, bool start, bool lan, bool internet, std::uint64_t retry, std::uint8_t version) {
    return SyncPreferences{enabled, start, lan, internet, retry, version};
}

TEST(SyncPreferencesRecord, ReadsStrictlyWithTheFieldDefaults) {
    struct Case {
        std::string text;
        std::optional<SyncPreferences> read;  // none: refused
    };
    const std::vector<Case> cases = {
        {"{}", prefs(true, false, true, false, 300, 0)},
        {R"({"version":1,"lan":false})", prefs(true, false, false, false, 300, 1)},
        {R"({"enabled":false,"start_on_launch":true,"lan":true,"internet":true,"retry_seconds":10,"version":1})",
         prefs(false, true, true, true, 10, 1)},
        {R"({"lan":true,"lan":false})", std::nullopt},
        {R"({"lan":true,"relay":"x"})", std::nullopt},
        {R"({"version":256})", std::nullopt},
        {R"([true,false,true,false,300,1])", std::nullopt},
        {R"({"enabled":"yes"})", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        std::optional<SyncPreferences> got;
        try {
            got = store::detail::read_whole<SyncPreferences>(c.text);
        } catch (const Error&) {
        }
        EXPECT_EQ(got, c.read);
    }
    EXPECT_EQ(store::detail::compact_text(prefs(true, false, true, false, 300, 1)),
              R"({"enabled":true,"start_on_launch":false,"lan":true,"internet":false,"retry_seconds":300,"version":1})");
}

TEST(SyncPreferencesRecord, TheEarlierFormatMigratesOnReading) {
    struct Case {
        SyncPreferences stored;
        SyncPreferences read;
    };
    const std::vector<Case> cases = {
        // Internet only when both old switches were on; the LAN always on.
        {prefs(true, true, false, true, 600, 0), prefs(true, false, true, true, 600, 1)},
        {prefs(true, false, false, true, 600, 0), prefs(true, false, true, false, 600, 1)},
        {prefs(false, true, true, false, 10, 0), prefs(false, false, true, false, 10, 1)},
        // Another version is read as stored, retry not clamped.
        {prefs(true, true, false, true, 10, 1), prefs(true, true, false, true, 10, 1)},
    };
    for (const Case& c : cases) EXPECT_EQ(c.stored.migrated(), c.read);
}

class Preferences : public LanTest {};

TEST_F(Preferences, ReadingWritesNothingAndARouteChangeStoresVersionOne) {
    Logbook& l = book("main");
    {
        store::Store s = l.desk->open();
        EXPECT_EQ(sync_preferences(s), SyncPreferences::absent());
        store::set_meta(s.connection(), SYNC_PREFERENCES_KEY, prefs(true, true, false, true, 600, 0));
        EXPECT_EQ(sync_preferences(s), prefs(true, false, true, true, 600, 1));
        EXPECT_EQ(stored_sync_preferences(s), prefs(true, true, false, true, 600, 0));
    }
    l.desk->route_preference([](SyncPreferences& p) { p.lan = false; });
    store::Store s = l.desk->open();
    EXPECT_EQ(stored_sync_preferences(s), prefs(true, false, false, true, 600, 1));
    const json::Value shown = *l.snapshot().find("sync_preferences");
    EXPECT_EQ(json::to_text(shown), json::to_text(json::parse(R"({"enabled":true,"internet":true,"lan":false,)"
                                                               R"("retry_seconds":600,"start_on_launch":false,"version":1})")));
}

TEST_F(Preferences, OnLanFollowsTheStoredSwitchesWithoutTheMigration) {
    struct Case {
        std::optional<std::string> stored;
        bool on;
    };
    const std::vector<Case> cases = {
        {std::nullopt, true},
        {R"({"enabled":false,"version":1})", false},
        {R"({"lan":false,"version":1})", false},
        {R"({"lan":false})", true},  // version 0: the LAN switch is not read
        {R"({"enabled":false})", false},
        {R"({"lan":false,"colour":1})", false},  // unreadable
    };
    Logbook& l = book("main");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.stored.value_or("absent"));
        {
            store::Store s = l.desk->open();
            if (c.stored)
                store::detail::set_meta_text(s.connection(), SYNC_PREFERENCES_KEY, *c.stored);
            else
                s.connection().execute("DELETE FROM meta WHERE id='sync_preferences'");
        }
        EXPECT_EQ(l.desk->on_lan().has_value(), c.on);
    }
    Logbook& bare = book("bare", "bare");
    EXPECT_FALSE(bare.desk->on_lan());
}

// ---- addresses ----------------------------------------------------------------------------

TEST(ReachableAddress, MakesTheUnspecifiedAddressConcreteTowardAnIpv4Target) {
    struct Case {
        std::string address, target;
        std::optional<std::string> reachable;
    };
    const std::vector<Case> cases = {
        {"192.168.1.5:7355", "127.0.0.1:7356", "192.168.1.5:7355"},
        {"192.168.1.5:7355", "[::1]:7356", "192.168.1.5:7355"},
        {"0.0.0.0:7355", "127.0.0.1:7356", "127.0.0.1:7355"},
        {"0.0.0.0:7355", "[::1]:7356", std::nullopt},
        {"0.0.0.0:7355", "0.0.0.0:7356", std::nullopt},
        {"0.0.0.0:7355", "127.0.0.1:0", std::nullopt},
        {"0.0.0.0:7355", "nowhere", std::nullopt},
        {"host:7355", "127.0.0.1:7356", std::nullopt},
        {"", "127.0.0.1:7356", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.address + " toward " + c.target);
        EXPECT_EQ(reachable_address(c.address, c.target), c.reachable);
    }
}

TEST(KeptText, CutsAfter4096BytesOnACharacterBoundary) {
    EXPECT_EQ(kept_text("short"), "short");
    EXPECT_EQ(kept_text(std::string(4096, 'x')), std::string(4096, 'x'));
    EXPECT_EQ(kept_text(std::string(5000, 'x')), std::string(4096, 'x') + "…");
    // "ą" is two bytes: the one that would be split is left out whole.
    const std::string text = std::string(4095, 'x') + "ąą";
    EXPECT_EQ(kept_text(text), std::string(4095, 'x') + "…");
}

// ---- the listener --------------------------------------------------------------------------

std::uint16_t port_of(const std::string& address) {
    return static_cast<std::uint16_t>(std::stoul(address.substr(address.rfind(':') + 1)));
}

class Listener : public LanTest {
protected:
    // A logbook `name` listening on a free LAN port with a member of its
    // collection; the port.
    std::uint16_t listening_with_member(const std::string& name, Logbook*& served, Logbook*& member) {
        served = &book(name);
        member = &book(name + "-member", "bare");
        join(*served, *member);
        served->desk->listen(0);
        return port_of(*served->locked([](ListenerState& s) { return s.lan_address; }));
    }
    // `member` syncs with `served` over the LAN port, as a peer on loopback does.
    void sync_over_lan(Logbook& member, Logbook& served, std::uint16_t port) {
        store::Store s = store::Store::open_with_secure_store(member.folder, secure_);
        store::Store a = store::Store::open_with_secure_store(served.folder, secure_);
        auto clock = std::make_shared<base::SystemClock>();
        (void)network::sync_routes(
            s, network::PeerRoutes{a.identity().device.id, {"127.0.0.1:" + std::to_string(port)}},
            [clock](std::string_view) { return std::make_unique<network::TcpTransport>(clock); }, *clock);
    }
};

TEST_F(Listener, ListensOnceWhateverThePortAndStopsEvenWhenNothingRuns) {
    Logbook& l = book("main");
    const int before = l.changes->load();
    l.desk->stop_lan();
    EXPECT_EQ(l.changes->load(), before + 1);
    l.desk->listen(0);
    const auto first = l.locked([](ListenerState& s) { return s.lan_address; });
    ASSERT_TRUE(first);
    EXPECT_TRUE(first->starts_with("0.0.0.0:"));
    l.desk->listen(0);  // already listening: nothing changes
    EXPECT_EQ(l.locked([](ListenerState& s) { return s.lan_address; }), first);
    EXPECT_EQ(*l.snapshot().find("lan_address"), json::Value(*first));
    l.desk->stop_lan();
    EXPECT_FALSE(l.locked([](ListenerState& s) { return s.lan_address; }));
    EXPECT_LT(connect_loopback(port_of(*first)), 0) << "the socket closed with the thread";
}

TEST_F(Listener, APortHeldElsewhereGivesThePortMessageAndNoAddress) {
    const net::Listener held = net::listen_loopback(0);
    Logbook& l = book("main");
    try {
        l.desk->listen(held.port);
        ADD_FAILURE() << "listened on a held port";
    } catch (const Error& e) {
        EXPECT_EQ(e.message(), "cannot turn on LAN; the port is in use or blocked");
        EXPECT_EQ(e.causes().size(), 1u);
    }
    EXPECT_FALSE(l.locked([](ListenerState& s) { return s.lan_address; }));
}

TEST_F(Listener, TheSamePortListensAgainRightAfterServedSessions) {
    lan_port_ = test_support::private_port();
    Logbook& l = book("main");
    for (int round = 0; round < 3; ++round) {
        l.desk->listen(lan_port_);
        for (int i = 0; i < 3; ++i) {
            const int fd = connect_loopback(lan_port_);
            ASSERT_GE(fd, 0);
            ::shutdown(fd, SHUT_RDWR);
            ::close(fd);
        }
        // A connection closed before its handshake holds a handshake's place, not
        // a permit, until its session thread has closed the logbook and ended.
        ASSERT_TRUE(eventually([&] {
            return l.desk->network()->permits->free() == 8 && l.desk->network()->permits->handshaking() == 0;
        }));
        l.desk->stop_lan();
    }
}

TEST_F(Listener, AnAcceptFailureEndsListeningWithItsText) {
    auto fail = std::make_shared<std::atomic<bool>>(false);
    Logbook& l = book("main", "admin", [&](Seams& s) { s.fail_accept = [fail] { return fail->load(); }; });
    l.desk->listen(0);
    fail->store(true);
    ASSERT_TRUE(eventually([&] { return l.desk->networking.lan_listener.finished(); }));
    l.locked([](ListenerState& s) {
        EXPECT_FALSE(s.lan_address);
        EXPECT_EQ(s.network_error, "LAN listening was interrupted; turn it on again.");
        return 0;
    });
    // A new listen starts afresh and clears the text.
    fail->store(false);
    l.desk->listen(0);
    EXPECT_FALSE(l.locked([](ListenerState& s) { return s.network_error; }));
}

TEST_F(Listener, TheThreadEndsByItselfAtShutDown) {
    Logbook& l = book("main");
    l.desk->listen(0);
    l.desk->prepare_shutdown();
    // Within one poll interval, with no stop flag set by anyone.
    EXPECT_TRUE(
        eventually([&] { return l.desk->networking.lan_listener.finished(); }, std::chrono::milliseconds(1000)));
}

// A connection from 127.0.0.`host` that sends nothing.
int connect_from(int host, std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in from{};
    from.sin_family = AF_INET;
    from.sin_addr.s_addr = htonl(0x7f000000u | static_cast<std::uint32_t>(host));
    const net::Address a = net::loopback(port);
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&from), sizeof from) != 0 ||
        ::connect(fd, reinterpret_cast<const sockaddr*>(&a.storage), a.length) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Whether the listener closed the connection within `millis` (at once for 0).
bool closed_soon_after(int fd, int millis) {
    char byte = 0;
    const int flags = millis == 0 ? MSG_DONTWAIT : 0;
    timeval tv{millis / 1000, (millis % 1000) * 1000};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    return ::recv(fd, &byte, 1, flags) == 0;
}

// Whether the listener closed the connection within 2 s.
bool closed_soon(int fd) { return closed_soon_after(fd, 2000); }

// Strangers that connect and say nothing hold places of the handshake, two
// from one address, never the permits of authenticated peers: a member
// syncs at once beside them.
TEST_F(Listener, SilentClientsFromOneAddressHoldTwoHandshakesAndNoPermit) {
    Logbook& l = book("main");
    Logbook& member = book("member", "bare");
    join(l, member);
    l.desk->listen(0);
    const std::uint16_t port = port_of(*l.locked([](ListenerState& s) { return s.lan_address; }));
    std::vector<int> silent;
    for (int i = 0; i < 2; ++i) silent.push_back(connect_from(2, port));
    ASSERT_TRUE(eventually([&] { return l.desk->network()->permits->handshaking() == 2; }));
    const int changes = l.changes->load();
    for (int i = 2; i < 8; ++i) {
        const int more = connect_from(2, port);
        ASSERT_GE(more, 0);
        EXPECT_TRUE(closed_soon(more)) << "connection " << i + 1 << " from the same address is closed at once";
        ::close(more);
    }
    EXPECT_EQ(l.changes->load(), changes);
    EXPECT_EQ(l.desk->network()->permits->free(), 8);
    // A real peer, from another address, syncs at once.
    EXPECT_NO_THROW(sync_over_lan(member, l, port));
    // The end of a stranger's stream frees its place at once.
    ::close(silent.back());
    silent.pop_back();
    EXPECT_TRUE(eventually([&] { return l.desk->network()->permits->handshaking() == 1; }, std::chrono::milliseconds(3000)));
    const int next = connect_from(2, port);
    EXPECT_TRUE(eventually([&] { return l.desk->network()->permits->handshaking() == 2; }, std::chrono::milliseconds(3000)));
    ::close(next);
    for (int fd : silent) ::close(fd);
    EXPECT_TRUE(eventually([&] { return l.desk->network()->permits->handshaking() == 0; }, std::chrono::milliseconds(3000)));
}

// One host with eight addresses connects twice from each and says nothing:
// the LAN's sixteen places are full and a ninth address is closed at once. A
// member that has authenticated from its address before (in this run, or by
// the direct route the logbook keeps for it) still syncs at once: it takes the
// oldest stranger's place, whose connection is cut.
TEST_F(Listener, SilentSourcesFillingThePoolKeepNoMemberOut) {
    struct Row {
        std::string name;
        bool synced_before;  // else known only by the route the logbook keeps
    };
    const std::vector<Row> rows = {{"known by an earlier session", true}, {"known by its kept route", false}};
    for (std::size_t r = 0; r < rows.size(); ++r) {
        const Row& row = rows[r];
        SCOPED_TRACE(row.name);
        Logbook *served, *member;
        const std::uint16_t port = listening_with_member("main" + std::to_string(r), served, member);
        Logbook& l = *served;
        if (row.synced_before) {
            sync_over_lan(*member, l, port);
        } else {
            store::Store a = l.desk->open();
            store::Store s = member->desk->open();
            network::remember_peer(a, network::Peer{s.identity().device.id, "127.0.0.1:7355"});
        }
        ASSERT_TRUE(eventually([&] { return l.desk->network()->permits->free() == 8; }));

        const auto attack = std::chrono::steady_clock::now();
        std::vector<int> silent;
        for (int host = 2; host < 10; ++host)
            for (int i = 0; i < 2; ++i) silent.push_back(connect_from(host, port));
        ASSERT_TRUE(eventually([&] { return l.desk->network()->permits->handshaking() == 16; }));
        const int ninth = connect_from(10, port);
        EXPECT_TRUE(closed_soon(ninth)) << "a ninth address while the places are full";
        ::close(ninth);
        EXPECT_EQ(l.desk->network()->permits->free(), 8);

        ASSERT_NO_THROW(sync_over_lan(*member, l, port));
        report_synced("LAN, " + row.name, attack);
        EXPECT_TRUE(closed_soon(silent.front())) << "the oldest stranger's connection is cut";
        for (std::size_t i = 1; i < silent.size(); ++i) EXPECT_FALSE(closed_soon_after(silent[i], 0)) << i;
        for (int fd : silent) ::close(fd);
        EXPECT_TRUE(eventually([&] { return l.desk->network()->permits->handshaking() == 0; }));
        l.desk->stop_lan();
    }
}

// Strangers that finish the handshake, each with a key of its own, and then
// say nothing: four of them hold a permit, the others are closed, and the
// member (whose key is a member's) syncs at once in the permits left.
TEST_F(Listener, StrangersPastTheHandshakeHoldAtMostFourPermits) {
    Logbook *served, *member;
    const std::uint16_t port = listening_with_member("main", served, member);
    Logbook& l = *served;
    auto clock = std::make_shared<base::SystemClock>();
    const auto attack = std::chrono::steady_clock::now();
    std::vector<network::Channel> held;
    for (int i = 0; i < 8; ++i) {
        auto stream = std::make_unique<network::TcpSession>(net::Socket(connect_from(20 + i, port)), 30, clock);
        const base::SecretBuffer secret = crypto::random_key();
        held.push_back(network::Channel::handshake_with(std::move(stream), secret.view(), std::nullopt, {}, clock));
    }
    ASSERT_TRUE(eventually([&] { return l.desk->network()->permits->free() == 4; }));
    ASSERT_NO_THROW(sync_over_lan(*member, l, port));
    report_synced("LAN, 8 strangers past the handshake", attack);
    // The member's permit comes back once its side has closed the session.
    EXPECT_TRUE(eventually([&] { return l.desk->network()->permits->free() == 4; }));
    held.clear();
    EXPECT_TRUE(eventually([&] { return l.desk->network()->permits->free() == 8; }));
}

// A client that finishes the handshake (any key passes it) and opens with an
// error message of `text`.
void send_error(std::uint16_t port, const std::string& text) {
    auto clock = std::make_shared<base::SystemClock>();
    base::Clock& c = *clock;
    auto stream = std::make_unique<network::TcpSession>(net::connect(net::loopback(port), net::Deadline::after(c, 3000)),
                                                         30, clock);
    const base::SecretBuffer secret = crypto::random_key();
    network::Channel channel = network::Channel::handshake_with(std::move(stream), secret.view(), std::nullopt, {}, clock);
    channel.send(network::message::Error{text});
    try {
        (void)channel.recv();
    } catch (const Error&) {
    }
}

TEST_F(Listener, APeersHugeErrorTextIsKeptCut) {
    Logbook& l = book("main");
    l.desk->listen(0);
    const std::uint16_t port = port_of(*l.locked([](ListenerState& s) { return s.lan_address; }));
    send_error(port, std::string(1 << 20, 'e'));
    ASSERT_TRUE(eventually([&] { return l.locked([](ListenerState& s) { return s.connection_diagnostic.has_value(); }); }));
    const std::string kept = *l.locked([](ListenerState& s) { return s.connection_diagnostic; });
    EXPECT_EQ(kept.size(), 4096u + std::string("…").size());
    EXPECT_TRUE(kept.ends_with("…"));
    EXPECT_EQ(*l.snapshot().find("connection_diagnostic"), json::Value(kept));
}

// A rejected session says when and from where it came; a member's session
// from the same address that works clears it, and the member's confirmation,
// stored since the facade started, shows as its answer.
TEST_F(Listener, ARejectedSessionNamesItsTimeAndSourceAndAWorkingOneFromThereClearsIt) {
    Logbook& l = book("main");
    Logbook& member = book("member", "bare");
    join(l, member);
    l.desk->listen(0);
    const std::uint16_t port = port_of(*l.locked([](ListenerState& s) { return s.lan_address; }));
    const std::int64_t before = std::chrono::duration_cast<std::chrono::seconds>(
                                    std::chrono::system_clock::now().time_since_epoch()).count();
    send_error(port, "Connection reset by peer");
    ASSERT_TRUE(eventually([&] { return l.locked([](ListenerState& s) { return s.connection_diagnostic.has_value(); }); }));
    const json::Value detail = *l.snapshot().find("connection_diagnostic_detail");
    ASSERT_TRUE(detail.is_object()) << json::to_text(detail);
    EXPECT_EQ(*detail.find("from"), json::Value("127.0.0.1"));
    EXPECT_GE(detail.find("at")->as_i64(), before);

    const base::Uuid member_id = store::Store::open_with_secure_store(member.folder, secure_).identity().device.id;
    auto answered = [&] {
        const json::Value snapshot = l.snapshot();
        for (const json::Value& d : snapshot.find("devices")->as_array())
            if (*d.find("device")->find("id") == json::Value(member_id.to_string()))
                return d.find("sync")->is_null() ? json::Value() : *d.find("sync")->find("answered_at");
        return json::Value();
    };
    EXPECT_TRUE(answered().is_null());
    ASSERT_NO_THROW(sync_over_lan(member, l, port));
    ASSERT_TRUE(eventually([&] { return l.locked([](ListenerState& s) { return !s.connection_diagnostic.has_value(); }); }));
    EXPECT_TRUE(l.snapshot().find("connection_diagnostic_detail")->is_null());
    EXPECT_GE(answered().as_i64(), before);
}

}  // namespace
}  // namespace kelvorn::desktop::test
