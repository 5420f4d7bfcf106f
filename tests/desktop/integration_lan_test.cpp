// Pairing by code end to end through two facades on loopback, with their
// identities in a private Secret Service.
#include <gtest/gtest.h>

#include "../support/keyring.hpp"
#include "lan_support.hpp"
#include "network/network.hpp"

namespace kelvorn::desktop::test {
namespace {

class IntegrationLan : public LanTest {};

TEST_F(IntegrationLan, PairingByCodeInTheSystemSecureStorage) {
    KELVORN_IN_PRIVATE_KEYRING(keyring);
    secure_ = std::make_shared<secure_store::SystemSecureStore>();
    Logbook& host = book("host", "admin", [](Seams& s) { s.draw_code = [] { return 27182818u; }; });
    host.run(R"({"command":"open_pairing"})");
    target_ = host.locked([](ListenerState& s) { return s.discovery->endpoint; });
    Logbook& joiner = book("joiner", "bare");
    const json::Value found = joiner.run(R"({"command":"find_pairing"})");
    ASSERT_EQ(found.as_array().size(), 1u);
    const std::string address = found.as_array()[0].find("address")->as_string();
    joiner.run(R"({"command":"request_pairing","address":")" + address + R"(","code":"27182818"})");
    ASSERT_TRUE(eventually([&] { return joiner.locked([](ListenerState& s) { return s.pairing.asking; }) == Asking::authenticated; }));
    // The joiner knows the code was proved a moment before the host has put the
    // request up for its operator: the answer waits for that.
    ASSERT_TRUE(eventually([&] { return !host.snapshot().find("pairing")->find("pending")->is_null(); }));
    host.run(R"({"command":"answer_pairing","accept":true})");
    ASSERT_TRUE(eventually([&] { return !joiner.locked([](ListenerState& s) { return s.pairing.asking; }); }));
    EXPECT_TRUE(joiner.snapshot().find("pairing")->find("failed")->is_null());
    EXPECT_EQ(joiner.desk->collection(), host.desk->collection());
    // The joined device's identity is read back from the system's storage.
    store::Store s = joiner.desk->open();
    EXPECT_NO_THROW((void)s.identity());
    EXPECT_EQ(network::peers(s).size(), 1u);
}

}  // namespace
}  // namespace kelvorn::desktop::test
