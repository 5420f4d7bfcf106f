#include <gtest/gtest.h>

#include <map>
#include <string>

#include "crypto/crypto.hpp"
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
    void chain(const base::Uuid& device, int length, bool last_stub = false) {
        std::optional<std::string> previous;
        for (int s = 1; s <= length; ++s) {
            NodeRow n;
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

    const std::map<base::Uuid, Frontier> expected = {
        {with_chain, Frontier{3, last_link(conn(), with_chain)->digest}},
        {stubbed, Frontier{2, last_link(conn(), stubbed)->digest}},
    };
    EXPECT_EQ(frontiers(conn()), expected);

    run_bound(conn(), "UPDATE grants SET json='{}' WHERE id=?", {idle.to_string()});
    EXPECT_NE(message_of([&] { (void)frontiers(conn()); }), "(no error)");
}

}  // namespace
}  // namespace kelvorn::projection
