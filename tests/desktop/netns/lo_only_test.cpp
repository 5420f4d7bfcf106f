// Code pairing on a computer whose only network is loopback, run by
// tests/support/netns.sh --lo-only: a broadcast cannot leave, yet a host on the
// same computer is found and joined, and a typed address joins with discovery
// off.
#include <gtest/gtest.h>

#include <string>

#include "../lan_support.hpp"
#include "network/peers.hpp"

namespace kelvorn::desktop::test {
namespace {

std::string text_of(const json::Value* v) { return v && v->is_string() ? v->as_string() : v ? json::to_text(*v) : ""; }

class LoopbackOnly : public LanTest {
protected:
    // The real defaults (TCP 7355, UDP 7356 toward 255.255.255.255) unless a
    // port is given; the host's code is fixed.
    Logbook& real(const std::string& name, const std::string& kind, std::optional<std::uint16_t> port = std::nullopt) {
        return book(name, kind, [port](Seams& s) {
            s.discovery.reset();
            s.lan_port = port;
            s.draw_code = [] { return 27182818u; };
        });
    }
    static std::string asking(Logbook& l) { return text_of(l.snapshot().find("pairing")->find("asking")); }
    // Requests, waits for the host to hold the request, accepts it and waits
    // for the joiner's run to end.
    static void pair(Logbook& host, Logbook& joiner, const std::string& address) {
        joiner.run(R"({"command":"request_pairing","address":")" + address + R"(","code":"27182818"})");
        ASSERT_TRUE(eventually([&] { return !host.snapshot().find("pairing")->find("pending")->is_null(); }));
        ASSERT_TRUE(eventually([&] { return asking(joiner) == "authenticated"; }));
        host.run(R"({"command":"answer_pairing","accept":true})");
        ASSERT_TRUE(eventually([&] { return asking(joiner) == "null"; }));
        EXPECT_EQ(text_of(joiner.snapshot().find("pairing")->find("failed")), "null");
        EXPECT_EQ(joiner.desk->collection(), host.desk->collection());
    }
};

TEST_F(LoopbackOnly, TheSearchFindsAHostOnThisComputerAndPairs) {
    Logbook& host = real("host", "admin");
    Logbook& joiner = real("joiner", "bare");
    ASSERT_EQ(joiner.desk->discovery_target(), "255.255.255.255:7356");
    host.run(R"({"command":"open_pairing"})");
    const json::Value found = joiner.run(R"({"command":"find_pairing"})");
    ASSERT_EQ(found.as_array().size(), 1u) << json::to_text(found);
    EXPECT_EQ(text_of(found.as_array()[0].find("name")), "host");
    const std::string address = text_of(found.as_array()[0].find("address"));
    EXPECT_EQ(address, "127.0.0.1:7355");
    pair(host, joiner, address);
    store::Store s = joiner.desk->open();
    ASSERT_EQ(network::peers(s).size(), 1u);
    EXPECT_EQ(network::peers(s)[0].address, address);
}

TEST_F(LoopbackOnly, ATypedAddressPairsWithDiscoveryOff) {
    Logbook& host = real("host", "admin", 0);
    Logbook& joiner = real("joiner", "bare", 0);
    host.run(R"({"command":"open_pairing"})");
    host.desk->stop_discovery();
    EXPECT_TRUE(joiner.run(R"({"command":"find_pairing"})").as_array().empty());
    const std::string lan = *host.locked([](ListenerState& s) { return s.lan_address; });
    pair(host, joiner, "127.0.0.1:" + lan.substr(lan.rfind(':') + 1));
}

}  // namespace
}  // namespace kelvorn::desktop::test
