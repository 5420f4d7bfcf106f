// Pairing through the relay between real profiles: a ticket join and a code
// pairing reach the administrator's relayed node and leave both sides joined.
// A relay that hands the stream to another device is caught by the key the
// ticket's address binds, and in a code pairing by the code, which only the
// window the operator reads it from holds.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "crypto/crypto.hpp"
#include "i18n/i18n.hpp"
#include "relay_node/relay_node.hpp"
#include "../network/pairing_support.hpp"
#include "../network/sync_support.hpp"
#include "../support/relay.hpp"
#include "relay_serving.hpp"

namespace kelvorn::network::pairing_test {
namespace {

using ::testing::ElementsAre;
using relay_route::RelayNode;
using relay_route::RelayTransport;
using relay_support::InProcessRelay;
using relay_support::RelayServing;

// Pairs store-backed profiles over an in-process relay. Each test binds one node per profile, lets
// a RelayServing thread answer for one of them, and runs B's side of the pairing on the test
// thread. The successful tests then compare contexts and peer lists and finish with a sync, while
// the misrouting test adds a third profile and checks that B's dump is unchanged. The relay is a
// fixture member, so it outlives the nodes and serving threads, which are locals of the test
// bodies.
class NetnsRelayedPairing : public PairingTest {
protected:
    std::shared_ptr<RelayNode> bind(store::Store& s) {
        return RelayNode::bind(s.identity().transport_secret.view(), relay_.reach());
    }
    // B's joined state syncs with A through the relay.
    void expect_syncs(const std::shared_ptr<RelayNode>& node_a, const std::shared_ptr<RelayNode>& node_b) {
        // The factory ignores the address it is given and builds its transport on B's node, so
        // this sync can't take a direct route.
        const std::string digest =
            sync_routes(*b_, PeerRoutes{a_device_.id, {node_a->address()}},
                        [&](std::string_view) { return std::make_unique<RelayTransport>(node_b); }, *clock_);
        EXPECT_EQ(digest, a_->state_hash());
    }
    InProcessRelay relay_;
};

TEST_F(NetnsRelayedPairing, ATicketJoinsThroughTheRelay) {
    auto node_a = bind(*a_);
    auto node_b = bind(*b_);
    RelayServing serving(node_a, root_ / "a", secure_, clock_, approver_);
    const Ticket ticket = invite(*a_, node_a->address(), 300);
    RelayTransport relayed(node_b);
    // B's own address goes along with the join, and A's peer entry for B is checked against it
    // below.
    join_with_transport(*b_, ticket, crypto::fingerprint(context_.authority), relayed, node_b->address());
    EXPECT_EQ(b_->context(), context_);
    EXPECT_THAT(peers(*b_), ElementsAre(Peer{a_device_.id, node_a->address()}));
    EXPECT_THAT(peers(*a_), ElementsAre(Peer{b_device_.id, node_b->address()}));
    expect_syncs(node_a, node_b);
}

TEST_F(NetnsRelayedPairing, ACodePairsThroughTheRelay) {
    auto node_a = bind(*a_);
    auto node_b = bind(*b_);
    RelayServing serving(node_a, root_ / "a", secure_, clock_, approver_);
    RelayTransport relayed(node_b);
    const base::Uuid host = request_pairing_code(*b_, relayed.dial(node_a->address()), node_b->address(), CODE,
                                                 [&] { ++notices_; });
    EXPECT_EQ(host, a_device_.id);
    EXPECT_EQ(notices_, 1);
    EXPECT_EQ(b_->context(), context_);
    EXPECT_EQ(approver_->attempts(), 1);
    EXPECT_THAT(peers(*a_), ElementsAre(Peer{b_device_.id, node_b->address()}));
    expect_syncs(node_a, node_b);
}

TEST_F(NetnsRelayedPairing, AMisroutingRelayFailsTheJoinAndTheCodeAndChangesNothingOnTheJoiner) {
    auto node_a = bind(*a_);
    auto node_b = bind(*b_);
    store::Store c = store::Store::init_with_secure_store(root_ / "c", "charlie", true, secure_);
    c.set_clock(clock_);
    auto node_c = bind(c);
    // C gets an approver of its own, so that the counts at the end show which device an attempt
    // reached.
    auto other_window = std::make_shared<peer_support::ScriptedApprover>("31415926");
    RelayServing serving(node_c, root_ / "c", secure_, clock_, other_window);
    // Streams meant for A's id end up at C. No thread serves A here, so an answer can only come
    // from C.
    relay_.server().misroute(relay_route::decode_address(node_a->address()).id,
                             relay_route::decode_address(node_c->address()).id);
    // Taken before both attempts, so one comparison at the end covers the ticket join and the code
    // pairing.
    const std::string before = dump_b();
    i18n::set_english(true);
    RelayTransport relayed(node_b);
    const Ticket ticket = invite(*a_, node_a->address(), 300);
    const std::string joined = message_of([&] {
        join_with_transport(*b_, ticket, crypto::fingerprint(context_.authority), relayed, std::nullopt);
    });
    EXPECT_NE(joined.find("a different device answers at this address"), std::string::npos) << joined;
    const std::string paired = message_of([&] {
        (void)request_pairing_code(*b_, relayed.dial(node_a->address()), std::nullopt, CODE, [] {});
    });
    EXPECT_EQ(paired, "wrong code or a different device; check the code and try again");
    EXPECT_EQ(dump_b(), before);
    EXPECT_EQ(approver_->attempts(), 0);
    // The count is one after two attempts: the code pairing reached C's approver, while the ticket
    // join failed before asking it.
    EXPECT_EQ(other_window->attempts(), 1);
}

}  // namespace
}  // namespace kelvorn::network::pairing_test
