// Discovery announcements, their datagrams and acceptance; revocation
// notices; and the peers and routes a sync is run for.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../relay_route/addresses.hpp"
#include "../support/collection.hpp"
#include "json/json.hpp"
#include "sync_support.hpp"
#include "../support/english.hpp"

namespace kelvorn::network::sync_test {
namespace {

using collection_support::count;
// Whole seconds, the unit of issued_at and expires_at; the lifetime test expects a built
// announcement to carry this very value as its issue time.
constexpr std::int64_t NOW = collection_support::NOW_MILLIS / 1000;

// Store A is the receiver and B the announcer. One helper signs arbitrary bodies in B's name, the
// other hands an announcement to A and returns the error text, or "(no error)". An accepted one
// also leaves a row in A's peers table, so tests that count peers depend on what was accepted
// before.
class Discovery : public SyncTest {
protected:
    // B's announcement with the given body fields, signed by `secret` (B's signing key by default).
    SignedAnnouncement signed_by_b(std::int64_t issued, std::int64_t expires, std::string address = "10.0.0.2:7355",
                                   std::optional<std::string> secret = std::nullopt) {
        // Filled in directly rather than through announcement(), which takes only lifetimes of 1
        // to 60 seconds, so that tests can sign windows it would refuse to build.
        Announcement a{std::string(MESH_PROTOCOL), context_.collection, b_id_, std::move(address), issued, expires};
        // With another key given, the body still names B as the device, which is how a signature
        // by the wrong member is made.
        const std::string key = secret.value_or(std::string(b_->identity().signing_secret.view()));
        return SignedAnnouncement::create(std::move(a), key, crypto::tag::discovery);
    }
    std::string accepted(const SignedAnnouncement& a) {
        return message_of([&] { (void)accept_announcement(*a_, a); });
    }
};

TEST_F(Discovery, LifetimesAndAddressesWhenBuilding) {
    // Must live as long as the comparisons below, whose expected texts are English; the revocation
    // checks further down hold no such guard and compare Polish text.
    const kelvorn::test::InEnglish in_english;
    struct Case {
        std::uint32_t lifetime;
        std::string address;
        std::string error;
    };
    const std::string bad_address = "peer address must be printable and at most 1024 characters";
    // Both limits are inclusive: 1 and 60 seconds pass, 0 and 61 fail, and 1024 characters pass
    // where 1025 fail. A single space counts as printable, while an empty address, a tab and
    // U+0085, a control character beyond ASCII, do not.
    const std::vector<Case> cases = {
        {0, "a", "announcement lifetime must be 1..60 seconds"},
        {1, "a", "(no error)"},
        {60, "a", "(no error)"},
        {61, "a", "announcement lifetime must be 1..60 seconds"},
        {30, std::string(1024, 'a'), "(no error)"},
        {30, std::string(1025, 'a'), bad_address},
        {30, "", bad_address},
        {30, "a\tb", bad_address},
        {30, "a\u0085b", bad_address},
        {30, " ", "(no error)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.lifetime);
        SCOPED_TRACE(c.address.size());
        SignedAnnouncement a;
        EXPECT_EQ(message_of([&] { a = announcement(*b_, c.address, c.lifetime); }), c.error);
        // After a refusal the announcement is still default constructed, so its times mean
        // something only in the cases that succeed.
        if (c.error == "(no error)") {
            EXPECT_EQ(a.body.issued_at, NOW);
            EXPECT_EQ(a.body.expires_at, NOW + c.lifetime);
            EXPECT_EQ(accepted(a), "(no error)");
        }
    }
    // The checks that need no collection come first.
    store::Store lone = store::Store::init_with_secure_store(root_ / "lone", "lone", false, secure_);
    // Both faults are present here, a zero lifetime and no collection, and the lifetime is the one
    // reported; the next call has a valid lifetime and so gets as far as the missing collection.
    EXPECT_EQ(message_of([&] { (void)announcement(lone, "a", 0); }), "announcement lifetime must be 1..60 seconds");
    EXPECT_EQ(message_of([&] { (void)announcement(lone, "a", 5); }),
              "device has not joined a collection: missing metadata");
}

TEST_F(Discovery, TheTimeWindowOfAcceptance) {
    const std::string outside = "announcement is expired or outside the allowed clock skew";
    struct Case {
        std::int64_t issued, expires;
        std::string error;
    };
    // An issue time may lie up to 30 seconds ahead, and the second of expiry itself still counts.
    // The length must also be 1 to 60 seconds: NOW to NOW fails with length 0, and NOW - 31 to NOW
    // + 30 fails with 61. The INT64_MIN rows have lengths that do not fit in 64 signed bits, so a
    // plain subtraction would overflow, which is undefined in C++.
    const std::vector<Case> cases = {
        {NOW + 30, NOW + 40, "(no error)"},
        {NOW + 31, NOW + 40, outside},
        {NOW - 10, NOW, "(no error)"},
        {NOW - 10, NOW - 1, outside},
        {NOW, NOW, outside},
        {NOW - 30, NOW + 30, "(no error)"},
        {NOW - 31, NOW + 30, outside},
        {INT64_MIN, NOW, outside},
        {INT64_MIN, INT64_MAX, outside},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "issued " << c.issued << ", expires " << c.expires);
        EXPECT_EQ(accepted(signed_by_b(c.issued, c.expires)), c.error);
    }
}

TEST_F(Discovery, MalformedDatagramsAndTheRoutingPeek) {
    const std::string good = json::compact(signed_by_b(NOW, NOW + 10));
    const std::string body_start = R"({"body":{)";
    // The edits below find their place by exact text, so the test stops here if the body is not
    // the first field.
    ASSERT_EQ(good.substr(0, body_start.size()), body_start);
    auto replaced = [&](std::string_view from, std::string_view to) {
        std::string s = good;
        // Only the first match is changed. A text that does not occur would make find return npos
        // and replace throw std::out_of_range.
        s.replace(s.find(from), from.size(), to);
        return s;
    };
    const std::string issued = "\"issued_at\":" + std::to_string(NOW);
    // In order: an unknown field inside the body, one beside it, a missing field, a duplicated
    // one, a fraction where an integer belongs, trailing text, nothing at all, and text that is
    // not JSON. The routing peek must be as strict as acceptance on each.
    const std::vector<std::string> malformed = {
        replaced(body_start, R"({"body":{"extra":1,)"),
        replaced("{\"body\"", "{\"extra\":1,\"body\""),
        replaced(issued + ",", ""),
        replaced(issued, issued + "," + issued),
        replaced(issued, "\"issued_at\":1.0"),
        good + "x",
        "",
        "not json",
    };
    for (const std::string& d : malformed) {
        SCOPED_TRACE(d);
        // 22 is the length of the expected prefix; whatever detail follows it is left open.
        EXPECT_EQ(message_of([&] { (void)accept_datagram(*a_, d); }).substr(0, 22), "malformed announcement");
        EXPECT_EQ(announced_collection(d), std::nullopt);
    }
    // Trailing whitespace is allowed, unlike the trailing "x" above.
    EXPECT_EQ(announced_collection(good + "  \n"), context_.collection);
    // A wrong signature still names its collection; only acceptance looks.
    std::string forged = good;
    // This character lies just inside the closing quote and brace, so the JSON stays well formed.
    // Choosing between two letters guarantees a real change even if it was already an 'a'.
    forged[forged.size() - 3] = forged[forged.size() - 3] == 'a' ? 'b' : 'a';
    EXPECT_EQ(announced_collection(forged), context_.collection);
    EXPECT_NE(message_of([&] { (void)accept_datagram(*a_, forged); }), "(no error)");
    EXPECT_EQ(count(a_->connection(), "SELECT count(*) FROM peers"), 0);
}

TEST_F(Discovery, WhoMayAnnounce) {
    auto c = joined("charlie");
    const std::string c_key(c->identity().signing_secret.view());
    struct Case {
        std::string name;
        std::function<SignedAnnouncement()> make;
        std::string error;
    };
    // Some rows carry several faults to pin the order of the checks. The unknown device is
    // reported before its signature could matter, and the foreign collection wins over both an
    // expired window and a signer who is not B.
    const std::vector<Case> cases = {
        {"no grant",
         [&] {
             Announcement a{std::string(MESH_PROTOCOL), context_.collection, base::Uuid::v4(), "x", NOW, NOW + 5};
             return SignedAnnouncement::create(a, c_key, crypto::tag::discovery);
         },
         "announcement device is not an authorized collection member"},
        {"another signer", [&] { return signed_by_b(NOW, NOW + 5, "x", c_key); }, "unexpected signing key"},
        {"own", [&] { return announcement(*a_, "x", 5); }, "ignoring own announcement"},
        {"another collection",
         [&] {
             Announcement a{std::string(MESH_PROTOCOL), base::Uuid::v4(), b_id_, "x", INT64_MIN, 0};
             return SignedAnnouncement::create(a, c_key, crypto::tag::discovery);
         },
         "announcement belongs to another protocol or collection"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        EXPECT_EQ(accepted(k.make()), k.error);
    }
    a_->revoke(c->identity().device.id);
    // C has not merged its own revocation, so it can still build and sign an announcement; the
    // refusal comes from A's side.
    EXPECT_EQ(accepted(announcement(*c, "x", 5)), "urządzenie zostało odłączone");
    // Covers the table and the revoked device together: no refusal has left a peer behind.
    EXPECT_EQ(count(a_->connection(), "SELECT count(*) FROM peers"), 0);

    // The later of two announcements stands.
    EXPECT_EQ(accepted(announcement(*b_, "10.0.0.2:1", 5)), "(no error)");
    // Both carry the same issue second, so it is the order of acceptance that decides, and the row
    // is replaced rather than added.
    EXPECT_EQ(accepted(announcement(*b_, "10.0.0.2:2", 5)), "(no error)");
    const std::vector<Peer> rows = peers(*a_);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0], (Peer{b_id_, "10.0.0.2:2"}));
}

TEST_F(Discovery, AnAnnouncementSentOverUdpIsTheRouteTheNextSyncTriesFirst) {
    // Port 0 lets the system pick a free port, which local() then reports to the sender.
    net::UdpSocket receiver = net::UdpSocket::bind(net::loopback(0));
    net::UdpSocket sender = net::UdpSocket::bind(net::loopback(0));
    announce(*b_, sender, receiver.local(), "127.0.0.1:7355", 30);
    std::string buffer(8192, '\0');
    // The deadline has to run on real time, since a datagram is actually awaited here.
    base::SystemClock real;
    const auto got = receiver.receive(buffer.data(), buffer.size(), net::Deadline::after(real, 10'000));
    ASSERT_TRUE(got);
    buffer.resize(got->size);
    // Decoding and encoding again must give the same bytes, so what travels is the compact form.
    EXPECT_EQ(buffer, json::compact(read_datagram(buffer)));
    EXPECT_EQ(announced_collection(buffer), context_.collection);
    EXPECT_EQ(accept_datagram(*a_, buffer), (Peer{b_id_, "127.0.0.1:7355"}));
    // B also publishes a relayed route: the announced address still comes first.
    const std::string route = relay_route::testing::relayed(
        relay_route::testing::endpoint_json(relay_route::testing::relay_entry("https://relay.example/")));
    b_->publish_route(route);
    // The bundle carries nothing but B's routes, so A learns the published route and no other
    // record.
    a_->merge(store::Bundle{.routes = b_->bundle().routes});
    const std::vector<PeerRoutes> routes = peer_routes(*a_);
    ASSERT_EQ(routes.size(), 1u);
    EXPECT_EQ(routes[0].routes.front(), "127.0.0.1:7355");
}

TEST_F(Discovery, RevocationNotices) {
    auto c = joined("charlie");
    const crypto::Signer device_key = crypto::Signer::from_secret(a_->identity().signing_secret.view());
    const crypto::Signed<model::Revocation> of_c = a_->revoke(c->identity().device.id);
    // Signed with A's device key instead of the authority.
    const auto forged = crypto::Signed<model::Revocation>::create(of_c.body, device_key, crypto::tag::revocation);
    // The body is the genuine one, so only the signer can cause the refusal. It is tried before
    // the real notice, while C does not yet hold a revocation.
    EXPECT_EQ(message_of([&] { accept_revocation_notice(*c, forged); }), "unexpected signing key");
    EXPECT_EQ(message_of([&] { accept_revocation_notice(*b_, of_c); }), "revocation targets another device");
    EXPECT_EQ(count(b_->connection(), "SELECT count(*) FROM revocations"), 0);
    EXPECT_EQ(message_of([&] { accept_revocation_notice(*c, of_c); }), "(no error)");
    // A repeated notice is accepted quietly and, as the count shows, adds no second row.
    EXPECT_EQ(message_of([&] { accept_revocation_notice(*c, of_c); }), "(no error)");
    EXPECT_EQ(count(c->connection(), "SELECT count(*) FROM revocations"), 1);
    // Once the notice is stored, C refuses even its own grant and transport key.
    EXPECT_EQ(message_of([&] { c->authorize(c->grant(), c->identity().device.transport_key); }), "urządzenie zostało odłączone");
}

TEST_F(Discovery, PeerRoutesAsATable) {
    // Alone in the collection.
    store::Store alone = store::Store::init_with_secure_store(root_ / "alone", "alone", true, secure_);
    EXPECT_TRUE(peer_routes(alone).empty());
    // A granted device without any route.
    EXPECT_TRUE(peer_routes(*a_).empty());
    const std::string route = relay_route::testing::relayed(
        relay_route::testing::endpoint_json(relay_route::testing::relay_entry("https://relay.example/")));
    b_->publish_route(route);
    a_->merge(store::Bundle{.routes = b_->bundle().routes});
    EXPECT_EQ(peer_routes(*a_), (std::vector<PeerRoutes>{{b_id_, {route}}}));
    // The remembered address equal to the published route: once.
    remember_peer(*a_, Peer{b_id_, route});
    EXPECT_EQ(peer_routes(*a_), (std::vector<PeerRoutes>{{b_id_, {route}}}));
    // A direct address comes first.
    remember_peer(*a_, Peer{b_id_, "10.1.1.1:7355"});
    // The new address takes the place of the remembered one, while the relayed route stays because
    // B published it.
    EXPECT_EQ(peer_routes(*a_), (std::vector<PeerRoutes>{{b_id_, {"10.1.1.1:7355", route}}}));
    // A revoked device is left out.
    a_->revoke(b_id_);
    // An address and a route were both listed just before, so the empty result is due to the
    // revocation alone.
    EXPECT_TRUE(peer_routes(*a_).empty());
}

}  // namespace
}  // namespace kelvorn::network::sync_test
