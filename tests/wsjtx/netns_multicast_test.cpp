// The listener in multicast mode, inside the network namespace that
// tests/wsjtx/netns.sh makes (the ctest entry wsjtx_multicast): what reaches
// a listener of a group, and what does not.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <set>
#include <thread>

#include "base/error.hpp"
#include "datagrams.hpp"
#include "i18n/i18n.hpp"
#include "net/net.hpp"
#include "wsjtx/wsjtx.hpp"

namespace kelvorn::wsjtx {
namespace {

constexpr const char* GROUP = "239.77.0.1";
constexpr const char* OTHER_GROUP = "239.77.0.2";
constexpr std::uint16_t PORT = 2237;

class NetnsMulticast : public ::testing::Test {
protected:
    void SetUp() override {
        const char* lan = std::getenv("KELVORN_NETNS_LAN");
        // Outside its namespace the suite does not run at all: the wrapper
        // (ctest's wsjtx_multicast) makes it, and fails under CI when it cannot.
        if (!lan) GTEST_SKIP() << "runs inside the namespace of tests/wsjtx/netns.sh";
        lan_ = lan;
        Preferences p;
        p.enabled = true;
        p.port = PORT;
        p.multicast = GROUP;
        listener_.emplace(Listener::start(p, status_, [this](const std::string& adif) {
            std::lock_guard lock(mutex_);
            ours_.insert(adif);
            return Logged{};
        }, nullptr));
    }
    void TearDown() override {
        if (listener_) listener_->stop();
    }
    // A peer of the group, sharing the port as WSJT-X's other listeners do.
    static net::Socket peer(const char* group) {
        net::Socket s = net::udp_socket(net::Reuse::address_and_port);
        net::bind_udp(s, group, PORT);
        net::join_group(s, group);
        return s;
    }
    static void send(const std::string& to, const std::string& adif) {
        net::Socket out = net::udp_socket();
        net::send_datagram(out, logged_bytes(adif), to, PORT);
    }
    static std::string logged_bytes(const std::string& adif) { return test::logged(adif); }
    std::set<std::string> ours() {
        std::lock_guard lock(mutex_);
        return ours_;
    }
    static std::set<std::string> drain(const net::Socket& s) {
        base::SystemClock clock;
        std::set<std::string> got;
        char buf[2048];
        for (;;) {
            try {
                const std::size_t n = net::receive_datagram(s, buf, sizeof buf, net::Deadline::after(clock, 300));
                const auto d = decode(std::string_view(buf, n));
                if (const auto* l = std::get_if<LoggedAdif>(&d)) got.insert(l->adif);
            } catch (const Error&) {
                return got;
            }
        }
    }

    std::string lan_;
    base::Held<Status> status_;
    std::optional<Listener> listener_;
    std::mutex mutex_;
    std::set<std::string> ours_;
};

TEST_F(NetnsMulticast, OursAndAPeerBothReceiveEveryGroupDatagram) {
    net::Socket other = peer(GROUP);
    std::set<std::string> sent;
    for (int i = 0; i < 20; ++i) {
        sent.insert("group " + std::to_string(i));
        send(GROUP, "group " + std::to_string(i));
    }
    EXPECT_EQ(drain(other), sent);
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (ours() != sent && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(ours(), sent);
}

TEST_F(NetnsMulticast, UnicastAndOtherGroupsDoNotReachOurs) {
    net::Socket elsewhere = peer(OTHER_GROUP);
    send("127.0.0.1", "loopback");
    send(lan_, "lan");
    send(OTHER_GROUP, "other group");
    send(GROUP, "ours");
    EXPECT_EQ(drain(elsewhere), (std::set<std::string>{"other group"}));
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (ours().empty() && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(ours(), (std::set<std::string>{"ours"}));
}

TEST_F(NetnsMulticast, GroupDatagramsSentOutOfLoopbackArrive) {
    // How a program on this computer sends to the group: out of loopback,
    // while the default route leaves through another interface.
    net::Socket out = net::udp_socket();
    in_addr loopback{};
    loopback.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::setsockopt(out.get(), IPPROTO_IP, IP_MULTICAST_IF, &loopback, sizeof loopback), 0);
    net::send_datagram(out, logged_bytes("from loopback"), GROUP, PORT);
    // And out of the default route's interface, as before.
    send(GROUP, "from the network");
    const std::set<std::string> both{"from loopback", "from the network"};
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (ours() != both && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(ours(), both);
}

TEST_F(NetnsMulticast, AStopEndsWithinOneReceive) {
    const auto before = std::chrono::steady_clock::now();
    listener_->stop();
    listener_.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::milliseconds(600));
}

}  // namespace
}  // namespace kelvorn::wsjtx
