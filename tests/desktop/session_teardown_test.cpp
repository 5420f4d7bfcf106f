// Sessions in flight when their listener stops or their logbook closes: each
// is cut and its thread joined before the stop returns, so that none outlives
// the stores it writes; ended ones leave no thread behind.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "internet_support.hpp"
#include "network/network.hpp"

namespace kelvorn::desktop::test {
namespace {

using namespace std::chrono_literals;

// The descriptors of this process open on files under `folder`: the
// logbook's database, its journal and its shared memory.
int descriptors_in(const std::filesystem::path& folder) {
    int n = 0;
    std::error_code ec;
    const std::filesystem::path real = std::filesystem::canonical(folder, ec);
    if (ec) return 0;
    const std::string prefix = real.string() + "/";
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
        std::error_code link_ec;
        const std::filesystem::path target = std::filesystem::read_symlink(entry.path(), link_ec);
        if (!link_ec && target.string().starts_with(prefix)) ++n;
    }
    return n;
}

std::uint16_t listening_port(Logbook& l) {
    const std::string address = *l.locked([](ListenerState& s) { return s.lan_address; });
    return static_cast<std::uint16_t>(std::stoul(address.substr(address.rfind(':') + 1)));
}

// Whether the other side closed the connection within `millis`.
bool closed_by_listener(int fd, int millis) {
    char byte = 0;
    timeval tv{millis / 1000, (millis % 1000) * 1000};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    return ::recv(fd, &byte, 1, 0) == 0;
}

// A peer that holds its session open: what it keeps, and how to tell that the
// listener has closed its side.
struct HeldPeer {
    int fd = -1;
    std::optional<network::Channel> channel;
    std::optional<std::string> failure;  // a joiner's outcome, once it has one
    std::thread joiner;
    ~HeldPeer() {
        if (joiner.joinable()) joiner.join();
        if (fd >= 0) ::close(fd);
    }
};

class SessionTeardown : public LanTest {
protected:
    // A stranger that connects and says nothing: its session waits for the
    // handshake (10 s).
    void silent(HeldPeer& p, std::uint16_t port) {
        p.fd = connect_loopback(port);
        ASSERT_GE(p.fd, 0);
    }
    // A stranger past the handshake, bound to `collection` when given, that
    // sends no request: its session waits for the first message.
    void past_handshake(HeldPeer& p, std::uint16_t port, const std::optional<base::Uuid>& collection) {
        auto clock = std::make_shared<base::SystemClock>();
        const int fd = connect_loopback(port);
        ASSERT_GE(fd, 0);
        p.fd = ::dup(fd);
        auto stream = std::make_unique<network::TcpSession>(net::Socket(fd), 30, clock);
        const base::SecretBuffer secret = crypto::random_key();
        std::vector<std::uint8_t> binding;
        if (collection) {
            const auto b = network::route_binding(*collection);
            binding.assign(b.begin(), b.end());
        }
        p.channel.emplace(network::Channel::handshake_with(std::move(stream), secret.view(), std::nullopt, binding, clock));
    }
    // The pairing window open on `host`, without the discovery it starts
    // (whose thread holds the store open).
    static void open_window(Logbook& host) {
        host.desk->open_pairing();
        host.desk->stop_discovery();
    }
    // A joiner that proved the open window's code and waits for the
    // operator's answer (90 s), on a thread of its own.
    void waiting_for_the_operator(HeldPeer& p, Logbook& host) {
        const std::string code = host.locked([](ListenerState& s) { return std::string(s.pairing.code->view()); });
        const std::uint16_t port = listening_port(host);
        const std::filesystem::path folder = root_ / ("joiner-" + host.folder.filename().string());
        std::filesystem::create_directories(folder);
        (void)store::Store::init_with_secure_store(folder, "joiner", false, secure_);
        p.joiner = std::thread([&p, folder, code, port, secure = secure_] {
            try {
                store::Store store = store::Store::open_with_secure_store(folder, secure);
                auto clock = std::make_shared<base::SystemClock>();
                (void)network::request_pairing_code(
                    store, network::dial_pairing("127.0.0.1:" + std::to_string(port), clock), std::nullopt, code, [] {});
                p.failure = "";
            } catch (const Error& e) {
                p.failure = e.message();
            }
        });
        ASSERT_TRUE(eventually([&] { return host.locked([](ListenerState& s) { return s.pairing.pending.has_value(); }); }));
    }
};

// Each way of tearing the listener down, with each kind of session in
// flight: the teardown returns at once (well inside the handshake's 10 s,
// the session's deadline and the operator's 90 s), the session's thread is
// joined (nothing held), its place or permit is back, the peer sees its
// connection closed, and no descriptor of the session's store is left open
// (an erased logbook's files go with no session still writing into them).
TEST_F(SessionTeardown, AStopCutsTheSessionsInFlightAndJoinsTheirThreads) {
    struct Row {
        std::string peer;      // silent, past the handshake, waiting for the operator
        std::string teardown;  // LAN off, left the screen, shut-down, facade destroyed, erased
    };
    std::vector<Row> rows;
    for (const std::string peer : {"silent", "past the handshake", "waiting for the operator"})
        for (const std::string teardown : {"LAN off", "left the screen", "shut-down", "facade destroyed"})
            rows.push_back({peer, teardown});
    // An erase refuses while a pairing request waits for the operator.
    for (const std::string peer : {"silent", "past the handshake"}) rows.push_back({peer, "erased"});
    int n = 0;
    for (const Row& r : rows) {
        SCOPED_TRACE(r.peer + ", " + r.teardown);
        Logbook& l = book("host" + std::to_string(n++));
        l.desk->listen(0);
        if (r.peer == "waiting for the operator") open_window(l);
        const std::shared_ptr<const NetworkShared> net = l.desk->network();
        const int before = descriptors_in(l.folder);
        HeldPeer p;
        if (r.peer == "silent")
            silent(p, listening_port(l));
        else if (r.peer == "past the handshake")
            past_handshake(p, listening_port(l), std::nullopt);
        else
            waiting_for_the_operator(p, l);
        if (HasFatalFailure()) return;
        // The session has its store open and holds a place or a permit.
        ASSERT_TRUE(eventually([&] { return descriptors_in(l.folder) > before; }));
        ASSERT_TRUE(eventually([&] { return net->permits->handshaking() + (8 - net->permits->free()) == 1; }));
        EXPECT_EQ(net->lan_sessions->held(), 1u);

        const auto start = std::chrono::steady_clock::now();
        if (r.teardown == "LAN off")
            l.desk->stop_lan();
        else if (r.teardown == "left the screen")
            l.desk->deactivate();
        else if (r.teardown == "shut-down")
            l.desk->prepare_shutdown();
        else if (r.teardown == "erased")
            l.desk->erase();
        else
            l.desk.reset();
        const auto took = std::chrono::steady_clock::now() - start;
        EXPECT_LT(took, 5s);

        EXPECT_EQ(net->lan_sessions->held(), 0u) << "the session's thread is joined";
        EXPECT_EQ(net->permits->handshaking(), 0);
        EXPECT_EQ(net->permits->free(), 8);
        const bool gone = !l.desk || r.teardown == "erased";
        EXPECT_EQ(descriptors_in(l.folder), gone ? 0 : before) << "the session's store is closed";
        if (r.teardown == "erased") {
            EXPECT_FALSE(std::filesystem::exists(l.folder / store::DATABASE_FILE)) << "and its files are gone";
        }
        if (r.peer == "waiting for the operator") {
            if (p.joiner.joinable()) p.joiner.join();
            EXPECT_NE(p.failure.value_or(""), "") << "the joiner is refused";
        } else {
            EXPECT_TRUE(closed_by_listener(p.fd, 2000)) << "the peer sees its connection closed";
        }
        if (r.teardown == "LAN off" || r.teardown == "left the screen") {
            // The logbook stays usable: it listens again and serves a session.
            l.desk->listen(0);
            const int again = connect_loopback(listening_port(l));
            EXPECT_TRUE(eventually([&] { return net->permits->handshaking() == 1; }));
            ::close(again);
            EXPECT_TRUE(eventually([&] { return net->permits->handshaking() == 0; }));
            l.desk->stop_lan();
        } else if (r.teardown == "shut-down") {
            // Nothing starts any more while the listener winds down.
            EXPECT_EQ(net->lan_sessions->held(), 0u);
        }
    }
}

// A session another logbook's listener routed here, in flight when this
// logbook closes: the close cuts it and waits until it has left this
// logbook's store; the listening logbook's thread ends with it.
TEST_F(SessionTeardown, ClosingALogbookWaitsForTheSessionsRoutedToIt) {
    Logbook& listening = book("listening");
    Logbook& routed = book("routed");
    auto neighbours = std::make_shared<FixedNeighbours>();
    neighbours->facades = {routed.desk};
    listening.desk->set_neighbours(neighbours);
    listening.desk->listen(0);
    const std::shared_ptr<const NetworkShared> net = listening.desk->network();
    const std::shared_ptr<const NetworkShared> routed_net = routed.desk->network();
    const int before = descriptors_in(routed.folder);
    HeldPeer p;
    past_handshake(p, listening_port(listening), routed.desk->collection());
    ASSERT_TRUE(eventually([&] { return routed_net->lan_sessions->held() == 1; })) << "the visit is counted";
    ASSERT_TRUE(eventually([&] { return descriptors_in(routed.folder) > before; }));

    const auto start = std::chrono::steady_clock::now();
    routed.desk->prepare_shutdown();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    EXPECT_EQ(routed_net->lan_sessions->held(), 0u);
    EXPECT_EQ(descriptors_in(routed.folder), before) << "the routed session has left the store";
    EXPECT_TRUE(closed_by_listener(p.fd, 2000));
    EXPECT_TRUE(eventually([&] { return net->lan_sessions->held() <= 1 && net->permits->free() == 8; }));
    // A connection routed to a closed logbook is refused before its handshake ends.
    HeldPeer late;
    EXPECT_THROW(past_handshake(late, listening_port(listening), routed.desk->collection()), Error);
    EXPECT_EQ(routed_net->lan_sessions->held(), 0u);
    EXPECT_TRUE(eventually([&] {
        return routed.locked([](ListenerState& s) { return s.connection_diagnostic; }) == "this logbook is closing";
    }));
}

// This device's own request, waiting for the host's operator (up to 120 s),
// when its logbook closes: the close cuts the connection and joins the
// joiner's thread, which leaves the logbook's store closed.
TEST_F(SessionTeardown, ClosingTheJoiningLogbookCutsItsRequest) {
    int n = 0;
    for (const std::string teardown : {"shut-down", "facade destroyed"}) {
        SCOPED_TRACE(teardown);
        Logbook& host = book("pairing-host" + std::to_string(n));
        Logbook& joiner = book("joiner" + std::to_string(n++), "bare");
        host.desk->listen(0);
        open_window(host);
        const std::string code = host.locked([](ListenerState& s) { return std::string(s.pairing.code->view()); });
        const std::shared_ptr<const NetworkShared> net = joiner.desk->network();
        joiner.run(R"({"command":"request_pairing","address":"127.0.0.1:)" + std::to_string(listening_port(host)) +
                   R"(","code":")" + code + R"("})");
        ASSERT_TRUE(eventually([&] { return host.locked([](ListenerState& s) { return s.pairing.pending.has_value(); }); }));
        EXPECT_EQ(net->joiner->held(), 1u);

        const auto start = std::chrono::steady_clock::now();
        if (teardown == "shut-down")
            joiner.desk->prepare_shutdown();
        else
            joiner.desk.reset();
        EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
        EXPECT_EQ(net->joiner->held(), 0u) << "the joiner's thread is joined";
        {
            std::lock_guard lock(net->state->mutex);
            EXPECT_FALSE(net->state->pairing.asking) << "and has told its outcome";
        }
        if (!joiner.desk) {
            EXPECT_EQ(descriptors_in(joiner.folder), 0) << "the joiner's store is closed";
        }
        // The host's operator never answered: its window closes and its session ends.
        host.desk->close_pairing();
    }
}

// Many sessions one after another: the ended threads are joined as new ones
// start, so a long run holds no handles of ended sessions.
TEST_F(SessionTeardown, EndedSessionsLeaveNoThreadsBehind) {
    Logbook& l = book("main");
    l.desk->listen(0);
    const std::shared_ptr<const NetworkShared> net = l.desk->network();
    for (int i = 0; i < 40; ++i) {
        const int fd = connect_loopback(listening_port(l));
        ASSERT_GE(fd, 0);
        ::close(fd);
        ASSERT_TRUE(eventually([&] { return net->permits->handshaking() == 0; }));
        // The one that just ended at most, until the next start joins it.
        ASSERT_LE(net->lan_sessions->held(), 2u) << i;
    }
    l.desk->stop_lan();
    EXPECT_EQ(net->lan_sessions->held(), 0u);
}

// A relayed stream in flight when the Internet route stops or the logbook
// closes: the node's shut-down ends the stream, and the accept thread and the
// session are joined before the stop returns.
TEST_F(Internet, AStopJoinsTheRelayedListenerAndItsSessionsInFlight) {
    int n = 0;
    for (const std::string teardown : {"Internet off", "shut-down", "facade destroyed"}) {
        SCOPED_TRACE(teardown);
        Logbook& l = relayed_book("relayed" + std::to_string(n++));
        l.run(R"({"command":"listen_relay"})");
        const std::shared_ptr<const NetworkShared> net = l.desk->network();
        const int before = descriptors_in(l.folder);
        // A stranger's stream that starts its handshake and stops: a frame's
        // length and a part of the body. Its session waits for the rest.
        auto stranger = relay_route::RelayNode::bind(relay_support::transport_secret(40 + n), relay_->reach());
        std::unique_ptr<network::PeerStream> stream = relay_route::RelayTransport(stranger).dial(*relayed_address(l));
        const std::uint8_t part[] = {0, 0, 0, 32, 1, 2, 3, 4, 5, 6, 7, 8};
        stream->write_all(part);
        ASSERT_TRUE(eventually([&] { return descriptors_in(l.folder) > before; }));
        EXPECT_EQ(net->relayed_sessions->held(), 2u) << "the accept thread and the session";

        const auto start = std::chrono::steady_clock::now();
        if (teardown == "Internet off")
            l.desk->stop_relayed();
        else if (teardown == "shut-down")
            l.desk->prepare_shutdown();
        else
            l.desk.reset();
        EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
        EXPECT_EQ(net->relayed_sessions->held(), 0u);
        EXPECT_EQ(net->state->relayed_accepting, 0);
        EXPECT_EQ(descriptors_in(l.folder), l.desk ? before : 0) << "the session's store is closed";
        bool ended = false;
        try {
            std::uint8_t byte = 0;
            ended = stream->read(std::span(&byte, 1)) == 0;
        } catch (const Error& e) {
            ended = e.message().find("closed by peer") != std::string::npos;
        }
        EXPECT_TRUE(ended) << "the stranger sees its stream end";
        stranger->shutdown();
    }
}

}  // namespace
}  // namespace kelvorn::desktop::test
