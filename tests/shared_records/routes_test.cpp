// Signed routes: the published form of an address, when a version is written,
// which version is a device's latest, and the limit of the table.
#include <gtest/gtest.h>

#include <string>

#include "../relay_route/addresses.hpp"
#include "relay_route/published.hpp"
#include "support.hpp"
#include "../support/english.hpp"

namespace kelvorn::shared_records::testing {
namespace {

using relay_route::testing::endpoint_json;
using relay_route::testing::relay_entry;
using relay_route::testing::relayed;

const std::string RELAY_A = relay_entry("https://a.relay.example/");
const std::string RELAY_B = relay_entry("https://b.relay.example/");
const std::string DIRECT = R"({"Ip":"192.0.2.7:11204"})";
const std::string CUSTOM = R"({"Custom":{"id":7,"data":[1]}})";

TEST(PublishedAddress, KeepsOnlyRelaysInOneOrder) {
    const kelvorn::test::InEnglish english;  // the texts below are the English ones
    const std::string relays_only = relayed(endpoint_json(RELAY_A + "," + RELAY_B));
    struct Case {
        const char* name;
        std::string address;
        std::optional<std::string> published;
    };
    const Case cases[] = {
        {"relays_only", relays_only, relays_only},
        {"relays_reordered_with_direct_and_custom",
         relayed(endpoint_json(DIRECT + "," + RELAY_B + "," + CUSTOM + "," + RELAY_A)), relays_only},
        {"direct_only", relayed(endpoint_json(DIRECT)), std::nullopt},
        {"no_entries", relayed(endpoint_json("")), std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::optional<std::string> got = relay_route::published_address(c.address);
        EXPECT_EQ(got, c.published);
        if (got) {
            EXPECT_NO_THROW(relay_route::check_published(*got));
        }
    }
    EXPECT_EQ(message_of([] { (void)relay_route::published_address("192.0.2.7:7300"); }), "not a relayed address");
}

class Routes : public SharedTest {
protected:
    std::string route_of_self() { return s().routes().at(self_); }
};

TEST_F(Routes, PublishesTheRelayFormOnceUntilItChanges) {
    EXPECT_FALSE(s().publish_route(relayed(endpoint_json(DIRECT))));
    EXPECT_EQ(rows("SELECT count(*) FROM routes"), 0);
    EXPECT_TRUE(s().routes().empty());  // a device without a route is absent

    EXPECT_TRUE(s().publish_route(relayed(endpoint_json(RELAY_A + "," + DIRECT))));
    EXPECT_EQ(route_of_self(), relayed(endpoint_json(RELAY_A)));
    // Another direct address is not another published route.
    EXPECT_FALSE(s().publish_route(relayed(endpoint_json(RELAY_A))));

    // Nothing changed is checked before the grant: a revoked device is told so
    // only when there is something to write.
    const store::Identity id = s().identity();
    auto revocation = crypto::Signed<model::Revocation>::create(
        model::Revocation{collection_, self_, 0, {}}, id.authority_secret->view(), crypto::tag::revocation);
    store::insert_json(conn(), store::Table::revocations, self_.to_string(), revocation);
    EXPECT_FALSE(s().publish_route(relayed(endpoint_json(RELAY_A))));
    EXPECT_EQ(message_of([&] { s().publish_route(relayed(endpoint_json(RELAY_B))); }), "urządzenie zostało odłączone");
    EXPECT_EQ(rows("SELECT count(*) FROM routes"), 1);
}

TEST_F(Routes, LatestPerDeviceByTimeThenDigest) {
    const std::string a = relayed(endpoint_json(RELAY_A));
    const std::string b = relayed(endpoint_json(RELAY_B));
    struct Case {
        const char* name;
        std::string time_a;
        std::string time_b;
        std::string winner;  // "a", "b", or "digest"
    };
    const Case cases[] = {
        {"later_time", base::format_utc_millis(T0 + 1), base::format_utc_millis(T0), "a"},
        {"equal_time", base::format_utc_millis(T0), base::format_utc_millis(T0), "digest"},
        // By instant, whatever the spelling: as texts, "Z" would sort after ".".
        {"instant_not_text", "2026-03-01T12:00:00.999Z", "2026-03-01T12:00:00Z", "a"},
        {"offset", "2026-03-01T13:00:00+02:00", "2026-03-01T12:00:00Z", "b"},
        {"one_instant_two_spellings", "2026-03-01T14:00:00+02:00", "2026-03-01T12:00:00.000Z", "digest"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Peer peer{base::Uuid::v4()};
        const std::string da = put_route(peer, a, c.time_a);
        const std::string db = put_route(peer, b, c.time_b);
        const std::string want = c.winner == "a" ? a : c.winner == "b" ? b : (da > db ? a : b);
        EXPECT_EQ(s().routes().at(peer.id), want);
    }
}

TEST_F(Routes, NewVersionPassesThisDevicesOwnLaterOne) {
    // This device published while its clock ran five minutes ahead; the clock has
    // since been put right. The new address must still become the latest.
    clock_->set_unix_millis(T0 + FIVE_MINUTES);
    ASSERT_TRUE(s().publish_route(relayed(endpoint_json(RELAY_A))));
    clock_->set_unix_millis(T0);
    ASSERT_TRUE(s().publish_route(relayed(endpoint_json(RELAY_B))));
    EXPECT_EQ(route_of_self(), relayed(endpoint_json(RELAY_B)));
    // Another device's versions do not move this device's time.
    Peer peer{base::Uuid::v4()};
    put_route(peer, relayed(endpoint_json(RELAY_A)), base::format_utc_millis(T0 + 2 * FIVE_MINUTES));
    ASSERT_TRUE(s().publish_route(relayed(endpoint_json(RELAY_A))));
    std::vector<std::string> mine;
    for (const auto& r : store::all_json<crypto::Signed<model::RouteRecord>>(conn(), store::Table::routes))
        if (r.body.device == self_) mine.push_back(r.body.updated_at);
    std::sort(mine.begin(), mine.end());
    EXPECT_EQ(mine, (std::vector<std::string>{base::format_utc_millis(T0 + FIVE_MINUTES),
                                              base::format_utc_millis(T0 + FIVE_MINUTES + 1),
                                              base::format_utc_millis(T0 + FIVE_MINUTES + 2)}));
}

TEST_F(Routes, AtMost4096Versions) {
    const kelvorn::test::InEnglish in_english;
    ASSERT_TRUE(s().publish_route(relayed(endpoint_json(RELAY_A))));
    fill(store::Table::routes, 4096);
    EXPECT_EQ(message_of([&] { s().publish_route(relayed(endpoint_json(RELAY_B))); }),
              "too many route versions in this collection");
    EXPECT_EQ(rows("SELECT count(*) FROM routes"), 4096);
    EXPECT_EQ(route_of_self(), relayed(endpoint_json(RELAY_A)));
}

TEST_F(Routes, RowIdsListEveryId) {
    EXPECT_TRUE(store::row_ids(conn(), store::Table::routes).empty());
    ASSERT_TRUE(s().publish_route(relayed(endpoint_json(RELAY_A))));
    ASSERT_TRUE(s().publish_route(relayed(endpoint_json(RELAY_B))));
    const std::set<std::string> ids = store::row_ids(conn(), store::Table::routes);
    std::set<std::string> digests;
    for (const auto& r : store::all_json<crypto::Signed<model::RouteRecord>>(conn(), store::Table::routes))
        digests.insert(crypto::digest(r));
    EXPECT_EQ(ids, digests);  // stored under their digests
}

}  // namespace
}  // namespace kelvorn::shared_records::testing
