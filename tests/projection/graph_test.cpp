/*
 * Checks how graph nodes and signed events are stored in a profile database, what its unique
 * indexes refuse, and what the reads return for good and damaged rows. GraphTest cases build a
 * NodeRow with make_node, store it through the fixture's add, and compare typed reads, raw column
 * text and exact error messages. Where content matters too, the envelope text goes into the events
 * table under the node's digest, which ties the two tables together. LoadManyTest uses the events
 * table alone, with chains long enough to test ordering and error choice in bulk loading. Damaged
 * rows are made with raw SQL, not with insert_node.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "model/event.hpp"
#include "projection/graph.hpp"
#include "support.hpp"

namespace kelvorn::projection {
namespace {

using testing_support::digest_in;
using testing_support::message_of;
using testing_support::run_bound;
using testing_support::scalar_text;
using testing_support::signed_event;
using testing_support::uuid;

const base::Uuid GRAPH_DEV_A = uuid("aaaaaaaa-0000-4000-8000-000000000001");
const base::Uuid GRAPH_DEV_B = uuid("bbbbbbbb-0000-4000-8000-000000000002");
const base::Uuid GRAPH_QSO_1 = uuid("01010101-0000-4000-8000-000000000001");
const base::Uuid GRAPH_QSO_2 = uuid("02020202-0000-4000-8000-000000000002");

// Builds a valid row whose remaining fields follow from the arguments. Tests that need a stub, a
// refused row or a reused event id change the returned row before adding it.
NodeRow make_node(std::string digest, const base::Uuid& device, std::int64_t seq,
                  std::optional<std::string> previous, const base::Uuid& entity,
                  std::vector<std::string> parents, std::string kind = "put") {
    NodeRow n;
    n.digest = std::move(digest);
    n.device_id = device;
    n.sequence = seq;
    n.previous = std::move(previous);
    n.entity_id = entity;
    // A fresh id per call keeps the unique index on event_id out of the way unless a test copies
    // an id on purpose.
    n.event_id = base::Uuid::v4();
    n.parents = std::move(parents);
    n.kind = std::move(kind);
    // Read from the row's own fields, since the arguments have been moved from by now. No parents
    // with kind put gives true; no parents with kind confirm gives false. It is worked out once,
    // so changing kind or parents later does not update it.
    n.creation = n.parents.empty() && n.kind == "put";
    n.valid = true;
    return n;
}

// Stores rows for the tests on single nodes, chains and contacts, and hands out their apply order.
class GraphTest : public testing_support::ProfileTest {
protected:
    // The counter moves on before insert_node runs, so a refused insert still uses up its number.
    // After a root at 1 and four refusals, the next row gets 6, and a retry cannot fail on ord
    // instead of on the index under test.
    std::int64_t next_ord_ = 1;
    void add(const NodeRow& n) { insert_node(conn(), n, next_ord_++); }
    // The events id must equal the node's digest, because entity_events finds the content of a
    // node by it.
    void add_event(const model::SignedEventText& e, const NodeRow& n) {
        run_bound(conn(), "INSERT INTO events(id,json) VALUES (?,?)", {n.digest, e.text});
        add(n);
    }
};

TEST_F(GraphTest, NodesRoundTripThroughEveryColumn) {
    const NodeRow root = make_node(digest_in("10", 1), GRAPH_DEV_A, 1, std::nullopt, GRAPH_QSO_1, {});
    // The second parent is never stored, so this also shows that a node may name a parent the
    // table does not hold.
    NodeRow edit = make_node(digest_in("20", 2), GRAPH_DEV_A, 2, root.digest, GRAPH_QSO_1, {root.digest, digest_in("30", 3)});
    edit.creation = false;
    // Stub and refused are set against creation and valid, so a read that took one pair for the
    // other would not match.
    edit.stub = true;
    edit.valid = false;
    edit.refused = true;
    edit.kind = "purge";
    add(root);
    add(edit);

    EXPECT_EQ(node(conn(), root.digest), root);
    EXPECT_EQ(node(conn(), edit.digest), edit);
    // A digest that was never stored gives an empty result, not an error.
    EXPECT_EQ(node(conn(), digest_in("40", 4)), std::nullopt);

    // The root index compares the stored text with '[]'; the others are compact.
    EXPECT_EQ(scalar_text(conn(), "SELECT parents FROM nodes WHERE digest=?", {root.digest}), "[]");
    EXPECT_EQ(scalar_text(conn(), "SELECT parents FROM nodes WHERE digest=?", {edit.digest}),
              "[\"" + root.digest + "\",\"" + digest_in("30", 3) + "\"]");
    // The first link of a chain has no previous, and it must read back as no value rather than as
    // an empty string.
    EXPECT_EQ(scalar_text(conn(), "SELECT previous FROM nodes WHERE digest=?", {root.digest}), std::nullopt);
    EXPECT_EQ(scalar_text(conn(), "SELECT device_id FROM nodes WHERE digest=?", {root.digest}),
              GRAPH_DEV_A.to_string());
    // The order is an argument of insert_node beside the row, so it is checked with a query of its
    // own. Root took 1 and edit took 2.
    EXPECT_EQ(scalar_text(conn(), "SELECT ord FROM nodes WHERE digest=?", {edit.digest}), "2");
}

TEST_F(GraphTest, IndexesRefuseForksReusedIdsAndSecondRoots) {
    const NodeRow root = make_node(digest_in("10", 1), GRAPH_DEV_A, 1, std::nullopt, GRAPH_QSO_1, {});
    add(root);

    // Each of the four candidates breaks one rule and keeps clear of the others. This one shares
    // device A and sequence 1 with root but has its own digest, event id and contact.
    NodeRow fork = make_node(digest_in("11", 2), GRAPH_DEV_A, 1, std::nullopt, GRAPH_QSO_2, {});
    NodeRow reused = make_node(digest_in("12", 3), GRAPH_DEV_B, 1, std::nullopt, GRAPH_QSO_2, {});
    reused.event_id = root.event_id;
    // Device B at sequence 1 is used by three candidates in turn. That works only because a
    // refused insert leaves no row behind.
    const NodeRow second_root = make_node(digest_in("13", 4), GRAPH_DEV_B, 1, std::nullopt, GRAPH_QSO_1, {});
    NodeRow same_digest = make_node(root.digest, GRAPH_DEV_B, 1, std::nullopt, GRAPH_QSO_2, {});

    struct Case {
        const char* name;
        NodeRow node;
        const char* columns;
    };
    const Case cases[] = {
        {"chain fork", fork, "nodes.device_id, nodes.sequence"},
        {"event id reused", reused, "nodes.event_id"},
        {"second root", second_root, "nodes.entity_id"},
        {"digest projected twice", same_digest, "nodes.digest"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string msg = message_of([&] { add(c.node); });
        // SQLite names the columns of the index that refused the row, so the text proves which
        // rule fired and not just that some insert failed.
        EXPECT_EQ(msg, std::string("UNIQUE constraint failed: ") + c.columns);
    }
    // The same position of the apply order cannot be given twice either.
    NodeRow other = make_node(digest_in("14", 5), GRAPH_DEV_B, 1, std::nullopt, GRAPH_QSO_2, {});
    // Calls insert_node directly, since add would supply a fresh number. Position 1 already
    // belongs to root.
    EXPECT_EQ(message_of([&] { insert_node(conn(), other, 1); }), "UNIQUE constraint failed: nodes.ord");

    // Confirmations have no parents either, and several stand beside the root.
    for (int i = 0; i < 2; ++i)
        EXPECT_NO_THROW(add(make_node(digest_in("15", 10 + i), GRAPH_DEV_B, 1 + i, std::nullopt, GRAPH_QSO_1, {}, "confirm")));
    // The root and the two confirmations; the refused second root is not among them.
    EXPECT_EQ(entity_nodes(conn(), GRAPH_QSO_1).size(), 3u);
}

// Five names are known and others read as put. The match covers the whole name and its case, so
// PURGE and deleted both become put.
TEST_F(GraphTest, KindNamesAreClosed) {
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"put", "put"},         {"delete", "delete"}, {"restore", "restore"}, {"purge", "purge"},
        {"confirm", "confirm"}, {"", "put"},          {"PURGE", "put"},       {"deleted", "put"},
    };
    for (const auto& c : cases) EXPECT_EQ(kind_name(c.first), c.second) << c.first;

    NodeRow n = make_node(digest_in("10", 1), GRAPH_DEV_A, 1, std::nullopt, GRAPH_QSO_1, {});
    n.kind = "merge";
    // The insert accepts the unknown kind, yet node gives back put, so a reader does not have to
    // handle a sixth name.
    add(n);
    EXPECT_EQ(node(conn(), n.digest)->kind, "put");
}

TEST_F(GraphTest, DamagedRowsFailNamingTheColumn) {
    struct Case {
        const char* name;
        const char* column;
        const char* value;
        // The leading number fits a column position counted from 0 in the order digest, device_id,
        // sequence, previous, entity_id, event_id, parents, so device_id is 1 and parents is 6.
        // Reordering the columns read would change these texts.
        const char* message;  // after "cannot convert node column "
    };
    // JSON positions count characters from 1: in "[] x" the first character after the closed list
    // that is not a space is x, at column 4.
    const Case cases[] = {
        {"device not a UUID", "device_id", "not-a-uuid",
         "1: UUID parsing failed: invalid character: expected an optional prefix of `urn:uuid:` followed by "
         "[0-9a-fA-F-], found `n` at 1"},
        {"entity not a UUID", "entity_id", "01010101",
         "4: UUID parsing failed: invalid length: expected length 32 for simple format, found 8"},
        {"event not a UUID", "event_id", "",
         "5: UUID parsing failed: invalid length: expected length 32 for simple format, found 0"},
        {"parents not JSON", "parents", "[", "6: EOF while parsing a list at line 1 column 1"},
        {"parents not an array", "parents", "{}", "6: invalid type: map, expected a sequence at line 1 column 0"},
        {"parents not strings", "parents", "[1]",
         "6: invalid type: integer `1`, expected a string at line 1 column 2"},
        {"parents with trailing text", "parents", "[] x", "6: trailing characters at line 1 column 4"},
    };
    std::int64_t seq = 1;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const NodeRow n = make_node(digest_in("10", static_cast<int>(seq)), GRAPH_DEV_A, seq, std::nullopt, GRAPH_QSO_2,
                                    {digest_in("99", 0)});
        ++seq;
        add(n);
        // A column name cannot be bound as a parameter, so it is joined into the SQL from the
        // fixed table above, while the value is bound.
        run_bound(conn(), std::string("UPDATE nodes SET ") + c.column + "=? WHERE digest=?", {c.value, n.digest});
        const std::string msg = message_of([&] { (void)node(conn(), n.digest); });
        const std::string expected = std::string("cannot convert node column ") + c.message;
        EXPECT_EQ(msg, expected);
        // A list read meets the same row and returns nothing partial.
        if (std::string_view(c.column) != "entity_id") {
            // The entity_id case is left out because its row no longer carries the contact's id,
            // so the list read would not select it.
            EXPECT_EQ(message_of([&] { (void)entity_nodes(conn(), GRAPH_QSO_2); }), expected);
        }
        // Without this the next case's list read could stop at the earlier damaged row and report
        // the wrong column.
        run_bound(conn(), "DELETE FROM nodes WHERE digest=?", {n.digest});
    }
}

// Covers the two chain lookups: the highest link of a device, and the digest at a given position.
TEST_F(GraphTest, ChainLinksFollowDeviceAndPosition) {
    EXPECT_EQ(last_link(conn(), GRAPH_DEV_A), std::nullopt);
    EXPECT_EQ(link_at(conn(), GRAPH_DEV_A, 1), std::nullopt);

    const NodeRow a1 = make_node(digest_in("a1", 1), GRAPH_DEV_A, 1, std::nullopt, GRAPH_QSO_1, {});
    add(a1);
    EXPECT_EQ(last_link(conn(), GRAPH_DEV_A), (ChainLink{GRAPH_DEV_A, 1, a1.digest, std::nullopt}));

    // Another device's longer chain and an insertion out of sequence order do not
    // confuse the device's last position.
    const NodeRow b1 = make_node(digest_in("b1", 2), GRAPH_DEV_B, 1, std::nullopt, GRAPH_QSO_2, {});
    const NodeRow b2 = make_node(digest_in("b2", 3), GRAPH_DEV_B, 2, b1.digest, GRAPH_QSO_2, {b1.digest});
    const NodeRow b3 = make_node(digest_in("b3", 4), GRAPH_DEV_B, 3, b2.digest, GRAPH_QSO_2, {b2.digest});
    // Names a2 as its previous before a2 exists as a row; both use the same digest_in call, so the
    // link matches once a2 is stored.
    NodeRow a3 = make_node(digest_in("a3", 5), GRAPH_DEV_A, 3, digest_in("a2", 6), GRAPH_QSO_1, {a1.digest});
    a3.stub = true;  // erased content still holds its chain position
    const NodeRow a2 = make_node(digest_in("a2", 6), GRAPH_DEV_A, 2, a1.digest, GRAPH_QSO_1, {a1.digest});
    for (const NodeRow& n : {b1, b2, b3, NodeRow(a3), a2}) add(n);

    // The apply order is a1, b1, b2, b3, a3, a2, so choosing the latest row stored would give a2.
    // The answer must come from the highest sequence, 3.
    EXPECT_EQ(last_link(conn(), GRAPH_DEV_A), (ChainLink{GRAPH_DEV_A, 3, a3.digest, a2.digest}));
    EXPECT_EQ(last_link(conn(), GRAPH_DEV_B), (ChainLink{GRAPH_DEV_B, 3, b3.digest, b2.digest}));

    // Positions before the first link, past the last one, or on an unknown device give no digest
    // instead of an error.
    const struct {
        base::Uuid device;
        std::int64_t seq;
        std::optional<std::string> digest;
    } positions[] = {
        {GRAPH_DEV_A, 1, a1.digest}, {GRAPH_DEV_A, 2, a2.digest}, {GRAPH_DEV_A, 3, a3.digest}, {GRAPH_DEV_A, 4, std::nullopt},
        {GRAPH_DEV_B, 2, b2.digest}, {GRAPH_DEV_B, 0, std::nullopt},
        {uuid("cccccccc-0000-4000-8000-000000000003"), 1, std::nullopt},
    };
    for (const auto& p : positions) EXPECT_EQ(link_at(conn(), p.device, p.seq), p.digest) << p.seq;
}

TEST_F(GraphTest, EntityReadsKeepToTheContactAndItsHeldContent) {
    model::Qso qso;
    qso.call = "SP9XYZ";
    qso.band = "20m";
    // Real signed events are needed here, since entity_events parses the stored text. Each digest
    // is computed from the envelope and then used for both rows.
    const auto created = signed_event(GRAPH_DEV_A, 1, GRAPH_QSO_1, model::Change::put(qso));
    const std::string d1 = model::event_digest(created.envelope);
    const auto deleted = signed_event(GRAPH_DEV_A, 2, GRAPH_QSO_1, model::Change::deletion(), {d1});
    const std::string d2 = model::event_digest(deleted.envelope);
    const auto other = signed_event(GRAPH_DEV_A, 3, GRAPH_QSO_2, model::Change::put(qso));
    const std::string d3 = model::event_digest(other.envelope);
    const auto erased = signed_event(GRAPH_DEV_B, 1, GRAPH_QSO_1, model::Change::deletion(), {d1});
    const std::string d4 = model::event_digest(erased.envelope);

    add_event(created, make_node(d1, GRAPH_DEV_A, 1, std::nullopt, GRAPH_QSO_1, {}));
    add_event(deleted, make_node(d2, GRAPH_DEV_A, 2, d1, GRAPH_QSO_1, {d1}, "delete"));
    add_event(other, make_node(d3, GRAPH_DEV_A, 3, d2, GRAPH_QSO_2, {}));
    // A stub whose envelope row is still there is left out all the same.
    NodeRow stub = make_node(d4, GRAPH_DEV_B, 1, std::nullopt, GRAPH_QSO_1, {d1}, "delete");
    stub.stub = true;
    add_event(erased, stub);
    // A node whose envelope row is missing is left out too.
    add(make_node(digest_in("ee", 9), GRAPH_DEV_B, 2, d4, GRAPH_QSO_1, {d2}));

    std::vector<model::SignedEvent> events = entity_events(conn(), GRAPH_QSO_1);
    std::set<std::string> digests;
    for (const auto& e : events) digests.insert(model::event_digest(e));
    EXPECT_EQ(digests, (std::set<std::string>{d1, d2}));
    // The set above ignores order but would also hide an event returned twice; the count catches
    // that.
    EXPECT_EQ(events.size(), 2u);
    for (const auto& e : events)
        EXPECT_TRUE(e == created.envelope || e == deleted.envelope);

    std::vector<NodeRow> nodes = entity_nodes(conn(), GRAPH_QSO_1);
    std::set<std::string> node_digests;
    for (const NodeRow& n : nodes) node_digests.insert(n.digest);
    // Unlike entity_events, this read keeps the stub d4 and the node without an envelope. Only d3,
    // which belongs to the other contact, stays out.
    EXPECT_EQ(node_digests, (std::set<std::string>{d1, d2, d4, digest_in("ee", 9)}));
    EXPECT_EQ(entity_nodes(conn(), uuid("03030303-0000-4000-8000-000000000003")).size(), 0u);

    // A damaged envelope fails the read with the reader's message.
    run_bound(conn(), "UPDATE events SET json=? WHERE id=?", {"{\"body\":1}", d2});
    EXPECT_EQ(message_of([&] { (void)entity_events(conn(), GRAPH_QSO_1); }),
              "invalid type: integer `1`, expected struct Event at line 1 column 9");
}

// Only the events table is filled here, so load_events does not depend on node rows.
TEST_F(GraphTest, LoadEventsInDigestOrder) {
    EXPECT_TRUE(load_events(conn()).empty());

    std::vector<std::pair<std::string, model::SignedEvent>> made;
    for (std::uint64_t seq = 1; seq <= 6; ++seq) {
        const auto e = signed_event(GRAPH_DEV_A, seq, base::Uuid::v4(), model::Change::deletion());
        const std::string d = model::event_digest(e.envelope);
        run_bound(conn(), "INSERT INTO events(id,json) VALUES (?,?)", {d, e.text});
        made.emplace_back(d, e.envelope);
    }
    // The entity ids are random, so the digests come in no planned order and the expected list has
    // to be sorted before comparing.
    std::sort(made.begin(), made.end(), [](const auto& x, const auto& y) { return x.first < y.first; });
    const std::vector<model::SignedEvent> loaded = load_events(conn());
    ASSERT_EQ(loaded.size(), made.size());
    for (std::size_t i = 0; i < made.size(); ++i) EXPECT_EQ(loaded[i], made[i].second) << i;

    // The text breaks off after its eighth character, which is the column reported. One bad row
    // fails the whole load.
    run_bound(conn(), "INSERT INTO events(id,json) VALUES (?,?)", {"0", "{\"body\":"});
    EXPECT_EQ(message_of([&] { (void)load_events(conn()); }), "EOF while parsing a value at line 1 column 8");
}

}  // namespace
}  // namespace kelvorn::projection

namespace kelvorn::projection {
namespace {

using testing_support::message_of;
using testing_support::run_bound;
using testing_support::signed_event;

// Supplies stored events in bulk for the loading tests, without node rows.
class LoadManyTest : public testing_support::ProfileTest {
protected:
    const base::Uuid device = testing_support::uuid("aaaaaaaa-0000-4000-8000-000000000001");

    // One device's chain of `count` events; their digests in ascending order.
    std::vector<std::string> store_chain(std::uint64_t count) {
        std::vector<std::string> digests;
        for (std::uint64_t seq = 1; seq <= count; ++seq) {
            const auto e = signed_event(device, seq, base::Uuid::v4(), model::Change::deletion());
            digests.push_back(model::event_digest(e.envelope));
            run_bound(conn(), "INSERT INTO events(id,json) VALUES (?,?)", {digests.back(), e.text});
        }
        // After sorting, index i means the i-th event in load order, no longer sequence i + 1.
        std::sort(digests.begin(), digests.end());
        return digests;
    }
    // An event stored under an id that is no text, as only a damaged table has.
    model::SignedEvent store_under_blob_id(std::uint64_t seq) {
        const auto odd = signed_event(device, seq, base::Uuid::v4(), model::Change::deletion());
        // The cast makes SQLite store a blob; binding the id as text alone would store text. As
        // text, 00 would sort ahead of any digest starting with a higher character, so finding it
        // last shows that the type decides.
        sqlite::Statement st = conn().prepare("INSERT INTO events(id,json) VALUES (CAST(? AS BLOB),?)");
        st.bind_text(1, "00").bind_text(2, odd.text);
        st.run();
        return odd.envelope;
    }
};

// Enough texts for the parse to fan out to workers on a machine with several
// processors; the failure reported is the first in digest order whichever
// worker met it.
TEST_F(LoadManyTest, ManyEventsLoadInOrderAndReportTheFirstBadText) {
    const std::vector<std::string> digests = store_chain(700);
    const std::vector<model::SignedEvent> loaded = load_events(conn());
    ASSERT_EQ(loaded.size(), digests.size());
    for (std::size_t i = 0; i < loaded.size(); ++i) ASSERT_EQ(model::event_digest(loaded[i]), digests[i]) << i;

    // The later row gets a different fault from the earlier one. A worker may meet number 650
    // before number 3, but the error for 3 has to be the one reported.
    run_bound(conn(), "UPDATE events SET json=? WHERE id=?", {"[", digests[650]});
    run_bound(conn(), "UPDATE events SET json=? WHERE id=?", {"{}", digests[3]});
    const std::string expected = message_of([] { (void)model::signed_event_from_text("{}"); });
    // If both texts gave the same message, the final check could not tell which row was reported.
    ASSERT_NE(expected, message_of([] { (void)model::signed_event_from_text("["); }));
    EXPECT_EQ(message_of([&] { (void)load_events(conn()); }), expected);
}

// The rows are read in table order and put in id order afterwards; an id that
// is no text (only a damaged table has one) sorts where the database puts it.
TEST_F(LoadManyTest, DigestsStayBesideTheirEventsAndIdsThatAreNoTextKeepTheDatabasesOrder) {
    const std::vector<std::string> digests = store_chain(700);
    // Digests and events are parallel lists: entry i of one belongs to entry i of the other.
    // Computing each digest again from its event proves the pairing survived the sort.
    const DigestedEvents read = load_digested_events(conn());
    ASSERT_EQ(read.digests, digests);
    for (std::size_t i = 0; i < read.events.size(); ++i)
        ASSERT_EQ(model::event_digest(read.events[i]), read.digests[i]) << i;

    // A blob sorts after every text.
    const model::SignedEvent odd = store_under_blob_id(701);
    const std::vector<model::SignedEvent> loaded = load_events(conn());
    ASSERT_EQ(loaded.size(), digests.size() + 1);
    EXPECT_EQ(loaded.back(), odd);
    for (std::size_t i = 0; i < digests.size(); ++i) ASSERT_EQ(model::event_digest(loaded[i]), digests[i]) << i;
}

// What the caller does meanwhile runs once, with every row read and the
// connection free, even when the rows must be read a second time.
TEST_F(LoadManyTest, TheCallersWorkMeanwhileRunsOnceAfterTheLastRow) {
    store_chain(1500);
    // The pass with text ids must come first. The loop at its end puts back the 1500 rows the
    // callback deleted, and the damaged pass then adds one more.
    for (const bool damaged : {false, true}) {
        SCOPED_TRACE(damaged ? "an id that is no text" : "text ids");
        if (damaged) store_under_blob_id(1501);
        int calls = 0;
        const DigestedEvents read = load_digested_events(conn(), [&] {
            ++calls;
            EXPECT_FALSE(conn().reading());
            // The rows are all in hand: emptying the table changes nothing read.
            conn().execute("DELETE FROM events");
        });
        EXPECT_EQ(calls, 1);
        // A read repeated after the callback would find an empty table, so the full count shows
        // that any second read came before it.
        EXPECT_EQ(read.events.size(), damaged ? 1501u : 1500u);
        // Confirms that the delete took effect, without which the count above would prove nothing.
        EXPECT_EQ(*scalar_text(conn(), "SELECT COUNT(*) FROM events"), "0");
        for (std::size_t i = 0; i < read.events.size(); ++i)
            run_bound(conn(), "INSERT INTO events(id,json) VALUES (?,?)",
                      {read.digests[i], crypto::canonical(read.events[i])});
    }
}

}  // namespace
}  // namespace kelvorn::projection
