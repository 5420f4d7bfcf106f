// The Internet route end to end with the identities in a private Secret
// Service: a sync and a pairing by code through a loopback relay.
#include <gtest/gtest.h>

#include "../support/keyring.hpp"
#include "internet_support.hpp"
#include "network/network.hpp"

namespace kelvorn::desktop::test {
namespace {

class IntegrationInternet : public Internet {};

TEST_F(IntegrationInternet, RelayedSyncAndCodePairingInTheSystemSecureStorage) {
    KELVORN_IN_PRIVATE_KEYRING(keyring);
    secure_ = std::make_shared<secure_store::SystemSecureStore>();
    Logbook& host = relayed_book("host", "admin", "", relay_route::SESSION_TIMEOUT_MS,
                                 [](Seams& s) { s.draw_code = [] { return 16180339u; }; });
    Logbook& joiner = relayed_book("joiner", "bare");
    host.run(R"({"command":"listen_relay"})");
    host.run(R"({"command":"open_pairing"})");
    const std::string address = *relayed_address(host);
    joiner.run(R"({"command":"request_pairing","address":")" + address + R"(","code":"16180339"})");
    ASSERT_TRUE(eventually([&] {
        return joiner.locked([](ListenerState& s) { return s.pairing.asking; }) == Asking::authenticated;
    }, std::chrono::seconds(20)));
    // The joiner knows the code was proved a moment before the host has put the
    // request up for its operator: the answer waits for that.
    ASSERT_TRUE(eventually([&] { return !host.snapshot().find("pairing")->find("pending")->is_null(); },
                           std::chrono::seconds(20)));
    host.run(R"({"command":"answer_pairing","accept":true})");
    ASSERT_TRUE(eventually([&] { return !joiner.locked([](ListenerState& s) { return s.pairing.asking; }); },
                           std::chrono::seconds(20)));
    EXPECT_TRUE(joiner.snapshot().find("pairing")->find("failed")->is_null());
    EXPECT_EQ(joiner.desk->collection(), host.desk->collection());

    // The joiner reaches the host through the relay alone.
    preferences(joiner, false, true);
    log_contact(host, "SP9XYZ");
    const json::Value answer = joiner.run(R"({"command":"sync"})");
    ASSERT_EQ(answer.as_array().size(), 1u);
    EXPECT_EQ(*answer.as_array()[0].find("ok"), json::Value(true)) << json::to_text(answer);
    EXPECT_EQ(state_hash(host), state_hash(joiner));
}

}  // namespace
}  // namespace kelvorn::desktop::test
