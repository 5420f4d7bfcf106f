/*
 * Checks the projection's queries against rows written by hand into the database of a fresh
 * profile. Helpers write signed grants and linked nodes, while views go in by plain SQL, so a test
 * can also plant values that a query must skip or refuse. The change number and the version of the
 * views live in the meta table; touch() renews the version that views_since() returns.
 */
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "confirmations/confirmations.hpp"
#include "crypto/crypto.hpp"
#include "json/json.hpp"
#include "model/confirmation.hpp"
#include "model/view.hpp"
#include "model/collection.hpp"
#include "projection/graph.hpp"
#include "projection/queries.hpp"
#include "store/tables.hpp"
#include "support.hpp"

namespace kelvorn::projection {
namespace {

using testing_support::digest_in;
using testing_support::message_of;
using testing_support::run_bound;
using testing_support::uuid;

class QueriesTest : public testing_support::ProfileTest {
protected:
    // Stores a signed grant under the device's id. frontiers() parses this JSON, so it has to be a
    // complete grant; the one test key serves for signing and for both device keys.
    void grant(const base::Uuid& device) {
        model::Device d;
        d.id = device;
        d.name = "d";
        d.signing_key = testing_support::test_signer().public_key();
        d.transport_key = testing_support::test_signer().public_key();
        auto g = crypto::Signed<model::Grant>::create(
            model::Grant{uuid("11111111-1111-4111-8111-111111111111"), d}, testing_support::test_signer(),
            crypto::tag::grant);
        store::insert_json(conn(), store::Table::grants, device.to_string(), g);
    }
    // Writes nodes 1 to `length`, each pointing to the digest before it and the first to none.
    // `last_stub` marks just the node at the end.
    void chain(const base::Uuid& device, int length, bool last_stub = false) {
        std::optional<std::string> previous;
        for (int s = 1; s <= length; ++s) {
            NodeRow n;
            // `made_` runs on across calls, so two chains in one test get different digests.
            n.digest = digest_in("c0", ++made_);
            n.device_id = device;
            n.sequence = s;
            n.previous = previous;
            n.entity_id = base::Uuid::v4();
            n.event_id = base::Uuid::v4();
            n.kind = "put";
            n.stub = last_stub && s == length;
            insert_node(conn(), n, made_);
            previous = n.digest;
        }
    }
    int made_ = 0;
};

TEST_F(QueriesTest, CountsByState) {
    EXPECT_EQ(counts(conn()), (Counts{0, 0, 0}));
    // a and b are in state 0, c in 1, d to f in 2, which gives {2, 1, 3}. States 3 and -1 must
    // count nowhere.
    const std::pair<const char*, const char*> views[] = {
        {"a", "0"}, {"b", "0"}, {"c", "1"}, {"d", "2"}, {"e", "2"}, {"f", "2"}, {"g", "3"}, {"h", "-1"},
    };
    for (const auto& v : views)
        run_bound(conn(), "INSERT INTO views(id,json,state) VALUES (?,'{}',CAST(? AS INTEGER))", {v.first, v.second});
    EXPECT_EQ(counts(conn()), (Counts{2, 1, 3}));
}

TEST_F(QueriesTest, FrontiersOfGrantedDevices) {
    const base::Uuid with_chain = uuid("aaaaaaaa-0000-4000-8000-000000000001");
    const base::Uuid idle = uuid("bbbbbbbb-0000-4000-8000-000000000002");
    const base::Uuid stubbed = uuid("cccccccc-0000-4000-8000-000000000003");
    const base::Uuid ungranted = uuid("dddddddd-0000-4000-8000-000000000004");
    EXPECT_TRUE(frontiers(conn()).empty());

    for (const base::Uuid& d : {stubbed, with_chain, idle}) grant(d);
    chain(with_chain, 3);
    chain(stubbed, 2, true);
    chain(ungranted, 1);
    // A revocation leaves the grant, and so the frontier, in place.
    run_bound(conn(), "INSERT INTO revocations(id,json) VALUES (?,'{}')", {with_chain.to_string()});

    // An entry needs both a grant and a node: the idle device has no node and the ungranted one no
    // grant, so neither appears. A stub at the end still counts as the last link.
    const std::map<base::Uuid, Frontier> expected = {
        {with_chain, Frontier{3, last_link(conn(), with_chain)->digest}},
        {stubbed, Frontier{2, last_link(conn(), stubbed)->digest}},
    };
    EXPECT_EQ(frontiers(conn()), expected);

    // The idle device has no entry in the result, yet its grant is read, so damage there fails the
    // whole call.
    run_bound(conn(), "UPDATE grants SET json='{}' WHERE id=?", {idle.to_string()});
    EXPECT_EQ(message_of([&] { (void)frontiers(conn()); }), "missing field `body` at line 1 column 2");
}

std::string view_text(const char* id) {
    model::QsoView v;
    v.id = uuid(id);
    v.variants.push_back(model::Variant{std::string(64, 'a'), uuid(id), model::Change::deletion()});
    v.deleted = true;
    return json::canonical(v);
}

TEST_F(QueriesTest, ViewsSinceFollowsChangeNumbersWithinOneVersion) {
    const ViewsSince empty = views_since(conn(), 7);
    EXPECT_TRUE(empty.views.empty());
    EXPECT_EQ(empty.cursor, 7);

    touch(conn());
    const char* ids[] = {"10000000-0000-4000-8000-000000000001", "20000000-0000-4000-8000-000000000002",
                         "30000000-0000-4000-8000-000000000003"};
    // The change numbers do not follow the order of the ids: the second id has the highest, 3.
    const char* changed[] = {"1", "3", "2"};
    for (int i = 0; i < 3; ++i)
        run_bound(conn(), "INSERT INTO views(id,json,changed) VALUES (?,?,CAST(? AS INTEGER))",
                  {ids[i], view_text(ids[i]), changed[i]});
    const std::optional<base::Uuid> version = store::get_json<base::Uuid>(conn(), store::Table::meta, "views_version");
    ASSERT_TRUE(version);

    // `after` is exclusive: 1 leaves changes 2 and 3, so two views and cursor 3. With nothing
    // newer the cursor stays where the caller was, so 10 gives 10 and not 3.
    const struct {
        std::int64_t after;
        std::size_t views;
        std::int64_t cursor;
    } cases[] = {{INT64_MIN, 3, 3}, {0, 3, 3}, {1, 2, 3}, {2, 1, 3}, {3, 0, 3}, {10, 0, 10}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.after);
        const ViewsSince got = views_since(conn(), c.after);
        EXPECT_EQ(got.views.size(), c.views);
        EXPECT_EQ(got.cursor, c.cursor);
        EXPECT_EQ(got.version, version);
    }
    EXPECT_EQ(views_since(conn(), 2).views.at(0)->id, uuid(ids[1]));
    EXPECT_FALSE(conn().in_transaction());

    // A damaged row fails the whole read and leaves no transaction open.
    run_bound(conn(), "INSERT INTO views(id,json,changed) VALUES ('40000000-0000-4000-8000-000000000004','{}',9)", {});
    // Change 9 is the one number above 5, so the damaged view is the one asked for.
    EXPECT_EQ(message_of([&] { (void)views_since(conn(), 5); }).find("missing field"), 0u);
    EXPECT_FALSE(conn().in_transaction());
}

TEST_F(QueriesTest, ChangeNumbersAndVersions) {
    // With no stored number, counting starts at 1. Each call stores the number it returns, so 41
    // gives 42 and leaves 42.
    run_bound(conn(), "DELETE FROM meta WHERE id='views_changed'", {});
    EXPECT_EQ(next_change(conn()), 1);
    EXPECT_EQ(next_change(conn()), 2);
    store::set_meta(conn(), "views_changed", std::int64_t{41});
    EXPECT_EQ(next_change(conn()), 42);
    EXPECT_EQ(store::get_json<std::int64_t>(conn(), store::Table::meta, "views_changed"), 42);

    touch(conn());
    const auto first = store::get_json<base::Uuid>(conn(), store::Table::meta, "views_version");
    touch(conn());
    const auto second = store::get_json<base::Uuid>(conn(), store::Table::meta, "views_version");
    ASSERT_TRUE(first && second);
    EXPECT_NE(*first, *second);
}

TEST_F(QueriesTest, ViewsDigestCoversViewsAndConfirmations) {
    EXPECT_EQ(views_digest(conn()), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");

    // b goes in before a, but the digest takes views in the order of their ids.
    run_bound(conn(), "INSERT INTO views(id,json,digest) VALUES ('b','{}','d2'),('a','{}','d1')", {});
    model::Confirmation card;
    card.channel = std::string(model::confirmation_channels()[0].name);
    confirmations::keep(conn(), "ff00", uuid("10000000-0000-4000-8000-000000000001"), "2026-12-15T05:00:00Z",
                        uuid("10000000-0000-4000-8000-000000000001"), card);
    using namespace std::string_literals;
    // Each id, digest and confirmation key ends in a zero byte, so a with d1 and ad with 1 cannot
    // read alike. The s suffix keeps those bytes; a plain literal would end at the first one.
    // Nothing else of the confirmation takes part.
    EXPECT_EQ(views_digest(conn()), crypto::hash_bytes("a\0d1\0b\0d2\0ff00\0"s));

    // The schema's text affinity leaves blobs as the only other stored type;
    // they count by their bytes.
    run_bound(conn(), "UPDATE views SET digest=X'6433' WHERE id='b'", {});
    EXPECT_EQ(views_digest(conn()), crypto::hash_bytes("a\0d1\0b\0d3\0ff00\0"s));
}

}  // namespace
}  // namespace kelvorn::projection
