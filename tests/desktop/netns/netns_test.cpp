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
#include "../../support/real_component.hpp"
#include "bounded_process/bounded_process.hpp"
#include "pairing_bonjour/pairing_bonjour.hpp"
#include <fstream>
#include <future>
#include "network/network.hpp"
#include "test_paths.hpp"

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
    // address can be made toward it, so nothing is announced; the search still
    // sends its probe to this computer and answers, with no window open here.
    auto announced = [&] {
        return host.locked([](ListenerState& s) { return s.discovery ? s.discovery->announced : std::nullopt; });
    };
    EXPECT_EQ(announced(), "10.77.0.1:7355");
    ASSERT_EQ(std::system("ip route del default"), 0);
    EXPECT_TRUE(eventually([&] { return !announced(); }));
    EXPECT_TRUE(host.run(R"({"command":"find_pairing"})").as_array().empty());
    ASSERT_EQ(std::system("ip route add default via 10.77.0.2"), 0);
    EXPECT_TRUE(eventually([&] { return announced() == "10.77.0.1:7355"; }));
    EXPECT_FALSE(host.locked([](ListenerState& s) { return s.network_error; }));
    in_peer([&] { peer.desk->deactivate(); });
}

std::string hex(std::string_view bytes) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) out += {digits[c >> 4], digits[c & 15]};
    return out;
}

// A python3-zeroconf browser in the peer's namespace, one service name.
class Browser {
public:
    Browser(const std::string& peer_ns, const std::string& full_name, int n) {
        out_ = ::testing::TempDir() + "kelvorn-lan-browse-" + std::to_string(::getpid()) + "-" + std::to_string(n);
        std::remove(out_.c_str());
        bounded_process::Command c("nsenter");
        c.arg("-t").arg(peer_ns).arg("-n").arg("/usr/bin/python3")
            .arg(std::string(KELVORN_BROWSE_SCRIPT))
            .arg("--type").arg(std::string(pairing_bonjour::SERVICE_TYPE))
            .arg("--name").arg(full_name)
            .arg("--out").arg(out_)
            .arg("--removal");
        done_ = std::async(std::launch::async, [c] { return bounded_process::output(c, std::chrono::seconds(60), 1 << 16); });
    }
    ~Browser() { std::remove(out_.c_str()); }
    std::vector<json::Value> lines() const {
        std::vector<json::Value> out;
        std::ifstream in(out_);
        for (std::string line; std::getline(in, line);) out.push_back(json::parse(line));
        return out;
    }
    json::Value first() const {
        std::vector<json::Value> got;
        eventually([&] { return !(got = lines()).empty(); }, std::chrono::milliseconds(40'000));
        return got.empty() ? json::Value("browser wrote nothing") : got.front();
    }
    // The browser's end: the service went.
    bool removed() {
        const auto out = done_.get();
        const auto all = lines();
        return out.status.success() && all.size() == 2 && all[1] == json::Value("removed");
    }

private:
    std::string out_;
    std::future<bounded_process::Output> done_;
};

TEST_F(Netns, TheWindowIsAdvertisedWhileItIsOffered) {
    if (std::system("/usr/bin/python3 -c 'import zeroconf' 2>/dev/null") != 0)
        KELVORN_REAL_COMPONENT_UNAVAILABLE("python3-zeroconf is not installed");
    Logbook& host = real("host");
    host.run(R"({"command":"connect"})");
    base::Uuid device;
    std::string name;
    {
        store::Store s = host.desk->open();
        device = s.identity().device.id;
        name = s.named(s.identity().device).name;
    }
    const std::string full = device.to_string() + "._kelvorn-pair._tcp.local.";
    const std::string txt = "name=" + name;
    struct Case {
        std::string how;
        std::function<void()> end;
    };
    auto op = host.desk->pairing_operator();
    const std::vector<Case> cases = {
        {"closed", [&] { host.run(R"({"command":"close_pairing"})"); }},
        {"used up", [&] { for (int i = 0; i < 5; ++i) (void)op->pairing_code(); }},
        {"stopped", [&] { host.desk->stop_discovery(); }},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.how);
        host.run(R"({"command":"open_pairing"})");
        Browser browser(peer_ns_, full, n++);
        const json::Value got = browser.first();
        ASSERT_TRUE(got.is_object()) << json::to_text(got);
        ASSERT_EQ(got.find("error"), nullptr) << json::to_text(got);
        EXPECT_EQ(got.find("port")->as_integer().bits, 7355u);
        EXPECT_EQ(got.find("text")->as_string(), hex(std::string("\x03v=1") + char(txt.size()) + txt));
        c.end();
        EXPECT_TRUE(browser.removed());
    }
}

}  // namespace
}  // namespace kelvorn::desktop::test
