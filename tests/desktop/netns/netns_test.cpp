// The facade's local network with its real defaults, run by
// tests/support/netns.sh between two network namespaces: the host facade in
// this one (10.77.0.1), the peer facade on threads that enter the peer's
// (10.77.0.2). Every thread and socket such a thread creates lives there.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <thread>

#include "../lan_support.hpp"
#include "network/network.hpp"

namespace kelvorn::desktop::test {
namespace {

std::string env(const char* name) {
    const char* v = std::getenv(name);
    return v ? v : "";
}

class Netns : public LanTest {
protected:
    void SetUp() override {
        LanTest::SetUp();
        peer_ns_ = env("KELVORN_PEER_NS");
        ASSERT_FALSE(peer_ns_.empty()) << "run by tests/support/netns.sh, which makes the namespaces";
    }
    // Runs `work` on a thread of the peer's namespace and waits for it.
    void in_peer(const std::function<void()>& work) {
        std::exception_ptr failure;
        std::thread t([&] {
            try {
                const int fd = ::open(("/proc/" + peer_ns_ + "/ns/net").c_str(), O_RDONLY | O_CLOEXEC);
                if (fd < 0 || ::setns(fd, CLONE_NEWNET) != 0) throw Error("cannot enter the peer's namespace");
                ::close(fd);
                work();
            } catch (...) {
                failure = std::current_exception();
            }
        });
        t.join();
        if (failure) std::rethrow_exception(failure);
    }
    // The real defaults: no discovery or port seam.
    Logbook& real(const std::string& name, const std::string& kind = "admin") {
        return book(name, kind, [](Seams& s) {
            s.discovery.reset();
            s.lan_port.reset();
        });
    }
    std::string peer_ns_;
};

TEST_F(Netns, TheRealDefaultsAcrossTwoNamespaces) {
    Logbook& host = real("host");
    Logbook& peer = real("peer", "bare");
    join(host, peer);
    host.run(R"({"command":"connect"})");
    in_peer([&] { peer.run(R"({"command":"connect"})"); });

    // The host's announcement is stored in the peer with its concrete address.
    base::Uuid host_id;
    {
        store::Store s = host.desk->open();
        host_id = s.identity().device.id;
    }
    EXPECT_TRUE(eventually([&] {
        store::Store s = peer.desk->open();
        for (const network::Peer& p : network::peers(s))
            if (p.device == host_id) return p.address == "10.77.0.1:7355";
        return false;
    })) << "the host's announcement did not reach the peer";

    // A second facade in the same namespace cannot hold 7356.
    Logbook& other = real("other");
    other.desk->listen(0);
    EXPECT_EQ(other.refusal(R"({"command":"discovery","enabled":true})"),
              "cannot listen for announcements on 0.0.0.0:7356; the port is in use or blocked");

    // The peer finds the host only while its window is offered.
    json::Value found;
    in_peer([&] { found = peer.run(R"({"command":"find_pairing"})"); });
    EXPECT_TRUE(found.as_array().empty());
    host.run(R"({"command":"open_pairing"})");
    in_peer([&] { found = peer.run(R"({"command":"find_pairing"})"); });
    ASSERT_EQ(found.as_array().size(), 1u);
    EXPECT_EQ(found.as_array()[0].find("address")->as_string(), "10.77.0.1:7355");
    host.run(R"({"command":"close_pairing"})");
    in_peer([&] { found = peer.run(R"({"command":"find_pairing"})"); });
    EXPECT_TRUE(found.as_array().empty());

    // Without a default route the broadcast is unreachable: no concrete
    // address can be made toward it, so nothing is announced, and the search
    // fails with the send error.
    auto announced = [&] {
        return host.locked([](ListenerState& s) { return s.discovery ? s.discovery->announced : std::nullopt; });
    };
    EXPECT_EQ(announced(), "10.77.0.1:7355");
    ASSERT_EQ(std::system("ip route del default"), 0);
    EXPECT_TRUE(eventually([&] { return !announced(); }));
    try {
        (void)host.run(R"({"command":"find_pairing"})");
        ADD_FAILURE() << "the search sent its probe without a route";
    } catch (const Error& e) {
        EXPECT_EQ(e.message(), std::string(::strerror(ENETUNREACH)));
    }
    ASSERT_EQ(std::system("ip route add default via 10.77.0.2"), 0);
    EXPECT_TRUE(eventually([&] { return announced() == "10.77.0.1:7355"; }));
    EXPECT_FALSE(host.locked([](ListenerState& s) { return s.network_error; }));
    in_peer([&] { peer.desk->deactivate(); });
}

}  // namespace
}  // namespace kelvorn::desktop::test
