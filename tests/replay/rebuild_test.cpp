// The full rebuild against the incremental projection it replaces, and what it
// writes for purges, progress, failures and old profiles.
#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "base/time.hpp"
#include "projection/buckets.hpp"
#include "projection/derive.hpp"
#include "projection/graph.hpp"
#include "replay/rebuild.hpp"
#include "store/schema.hpp"
#include "store/store.hpp"
#include "support.hpp"

namespace kelvorn::replay_test {
namespace {

// The leading digits make the three ids sort as they are numbered, which the expected lists of the
// queries ordered by id rely on.
const base::Uuid QSO_1 = uuid("c1000000-0000-4000-8000-000000000001");
const base::Uuid QSO_2 = uuid("c2000000-0000-4000-8000-000000000002");
const base::Uuid QSO_3 = uuid("c3000000-0000-4000-8000-000000000003");

// Reads column 0 alone, so a query that wants several columns joins them with ||. In SQL a NULL in
// such a join makes the whole result NULL, hence the COALESCE around columns that may be empty. No
// rows give an empty vector.
std::vector<std::string> lines(sqlite::Connection& conn, std::string_view sql) {
    std::vector<std::string> out;
    sqlite::Statement st = conn.prepare(sql);
    while (st.step()) out.emplace_back(st.column_text(0));
    return out;
}

// What the projection derived, apart from the apply positions and the change
// numbers, which belong to the run that wrote them.
struct Derived {
    std::vector<std::string> nodes, views, confirmations, events;
    std::string state;
    friend bool operator==(const Derived&, const Derived&) = default;
};

// Two profiles holding the same events should give equal results here whichever way their tables
// were filled. Events are listed by id alone, and the state hash is computed by the projection
// itself, so it must agree along with the rows.
Derived derived(sqlite::Connection& conn, const model::Context& context) {
    Derived d;
    d.nodes = lines(conn,
                    "SELECT digest||'|'||device_id||'|'||sequence||'|'||COALESCE(previous,'-')||'|'||entity_id||'|'||"
                    "event_id||'|'||parents||'|'||kind||'|'||creation||'|'||stub||'|'||valid||'|'||refused "
                    "FROM nodes ORDER BY digest");
    d.views = lines(conn, "SELECT id||'|'||json||'|'||digest||'|'||state FROM views ORDER BY id");
    d.confirmations = lines(
        conn, "SELECT digest||'|'||qso||'|'||channel||'|'||timestamp||'|'||device||'|'||json FROM confirmations "
              "ORDER BY digest");
    d.events = lines(conn, "SELECT id FROM events ORDER BY id");
    d.state = projection::state_hash(conn, context);
    return d;
}

// Every row of the tables a rebuild writes, change numbers and meta included.
std::vector<std::string> everything(sqlite::Connection& conn) {
    // Used before and after a call that fails. The last query reads the schema entries of the node
    // table, so an index that was dropped and not made again shows up as a difference too.
    std::vector<std::string> out;
    for (std::string_view sql : {
             "SELECT digest||'|'||valid||'|'||stub||'|'||ord FROM nodes ORDER BY digest",
             "SELECT id||'|'||json FROM events ORDER BY id",
             "SELECT id||'|'||digest||'|'||changed FROM views ORDER BY id",
             "SELECT digest FROM confirmations ORDER BY digest",
             "SELECT tbl||bucket||COALESCE(hash,'-') FROM state_buckets ORDER BY tbl, bucket",
             "SELECT id||json FROM meta ORDER BY id",
             "SELECT id||json FROM claims ORDER BY id",
             "SELECT type||name||COALESCE(sql,'') FROM sqlite_schema WHERE tbl_name='nodes' ORDER BY name",
         }) {
        for (std::string& line : lines(conn, sql)) out.push_back(std::move(line));
        // Marks where one query ends, so a row missing from one table cannot be made up for by an
        // equal line at the start of the next.
        out.emplace_back("--");
    }
    return out;
}

// Runs the rebuild in a transaction of its own and commits it. If the rebuild throws, the commit
// is not reached and the transaction rolls back as it goes out of scope. The count returned is
// what purges removed: events, claims and proofs.
std::size_t rebuild_in(sqlite::Connection& conn, const model::Context& context,
                       const store::Progress& progress = store::quiet) {
    sqlite::Transaction tx(conn);
    const std::size_t count = projection::rebuild(conn, context, progress);
    tx.commit();
    return count;
}

// Each call is one transaction and one batch, so calling it once per event exercises the
// incremental path and calling it with a whole history exercises the batch path.
void extend_in(sqlite::Connection& conn, std::vector<Incoming> batch) {
    sqlite::Transaction tx(conn);
    projection::extend(conn, std::move(batch), store::quiet);
    tx.commit();
}

// Stored as a batch that needs the rebuild would be: envelopes first.
void store_events(sqlite::Connection& conn, const std::vector<Incoming>& events) {
    // Writes the event rows and nothing else: no node, view or confirmation exists for them until
    // a rebuild derives it. An event whose id is already stored is passed over by OR IGNORE.
    for (const Incoming& e : events)
        projection::testing_support::run_bound(conn, "INSERT OR IGNORE INTO events(id,json) VALUES (?,?)",
                                               {e.digest, e.text});
}

class Rebuild : public projection::testing_support::ProfileTest {
protected:
    void SetUp() override {
        ProfileTest::SetUp();
        // Both devices join before the grants are stored, so that events signed by either have an
        // authorized author in this profile.
        c.member(1);
        c.member(2);
        c.store_grants(conn());
    }

    // Two devices: edits, a conflict and its resolution, a trip through the
    // trash, and confirmations of two contacts.
    std::vector<Incoming> history() {
        // Signed in list order, so that every chain follows the list.
        std::vector<Incoming> h;
        // Thirteen events go in. The names one and three refer to elements of this vector and are
        // read after later insertions, so a history grown past 16 needs a larger reserve, or they
        // would dangle.
        h.reserve(16);  // the references below stay valid
        const Incoming& one = h.emplace_back(c.create(1, QSO_1, "DL1AA"));
        const std::string edit = h.emplace_back(c.update(1, one, "DL1AB")).digest;
        const std::string rival = h.emplace_back(c.update(2, one, "DL1AC")).digest;
        // The resolution names both open heads as its parents, in ascending digest order. Which of
        // the two digests is smaller is not fixed by the test, hence min and max.
        h.push_back(c.event(2, QSO_1, Type::conflict_resolved, model::Change::put(contact("DL1AD")),
                            {std::min(edit, rival), std::max(edit, rival)}));
        h.push_back(c.confirm(1, QSO_1, "Y"));
        h.push_back(c.create(1, QSO_2, "DL2BB"));
        h.push_back(c.remove(1, h.back()));
        h.push_back(c.restore(2, h.back(), "DL2BC"));
        h.push_back(c.confirm(2, QSO_2, "Y"));
        h.push_back(c.confirm(2, QSO_2, "N"));
        const Incoming& three = h.emplace_back(c.create(2, QSO_3, "DL3CC"));
        // Both are built on the same creation by different devices, so the third contact ends
        // unresolved, with an edit beside a delete.
        const Incoming split = c.update(1, three, "DL3CD");
        const Incoming split2 = c.remove(2, three);
        h.push_back(split);
        h.push_back(split2);
        return h;
    }

    Collection c;
};

// Three ways to the same tables are compared: thirteen batches of one event, one batch of
// thirteen, and a rebuild over each of those results.
TEST_F(Rebuild, EqualsTheIncrementalProjectionOneByOneAndAsOneBatch) {
    const std::vector<Incoming> events = history();
    for (const Incoming& e : events) extend_in(conn(), {e});
    const Derived one_by_one = derived(conn(), c.context);

    // A second, empty profile that is given the same grants, so the same signed events are
    // acceptable in both and any difference comes from how they were applied.
    store::Store other = store::Store::init_with_secure_store(root_ / "other", "other", false, secure_);
    c.store_grants(other.connection());
    extend_in(other.connection(), events);
    const Derived one_batch = derived(other.connection(), c.context);
    EXPECT_EQ(one_batch, one_by_one);
    // Guards against comparing empty results. The history touches three contacts and confirms
    // QSO_1 once and QSO_2 twice, which makes three views and three confirmations.
    ASSERT_EQ(one_by_one.views.size(), 3u);
    ASSERT_EQ(one_by_one.confirmations.size(), 3u);

    // Zero, because the history holds no purge and so nothing is to be erased.
    EXPECT_EQ(rebuild_in(conn(), c.context), 0u);
    EXPECT_EQ(derived(conn(), c.context), one_by_one);
    EXPECT_EQ(rebuild_in(other.connection(), c.context), 0u);
    EXPECT_EQ(derived(other.connection(), c.context), one_by_one);

    // One change number for every view, and positions 1 to N in replay order.
    EXPECT_EQ(lines(conn(), "SELECT DISTINCT changed FROM views"), lines(conn(), "SELECT json FROM meta WHERE id='views_changed'"));
    // Lowest position, highest position and number of rows in one text: thirteen events give 1, 13
    // and 13. With distinct positions that leaves no gap.
    EXPECT_EQ(lines(conn(), "SELECT MIN(ord)||'-'||MAX(ord)||'-'||COUNT(*) FROM nodes"),
              std::vector<std::string>{"1-13-13"});
}

TEST_F(Rebuild, ALogbookWithoutEventsEndsEmptyWithEverythingStale) {
    // Gives the change counter a known starting value, so the number expected below does not
    // depend on how the profile was set up.
    projection::testing_support::run_bound(conn(), "INSERT INTO meta(id,json) VALUES ('views_changed','6')", {});
    extend_in(conn(), {});  // leaves a version to compare with, if any
    const std::optional<std::string> version = scalar_text(conn(), "SELECT json FROM meta WHERE id='views_version'");
    EXPECT_EQ(rebuild_in(conn(), c.context), 0u);
    EXPECT_EQ(scalar_text(conn(), "SELECT COUNT(*) FROM nodes"), "0");
    EXPECT_EQ(scalar_text(conn(), "SELECT COUNT(*) FROM views"), "0");
    EXPECT_EQ(scalar_text(conn(), "SELECT COUNT(*) FROM confirmations"), "0");
    // The counter started at 6. The empty batch and the rebuild together raise it by two, so it
    // moves on even though no view exists.
    EXPECT_EQ(scalar_text(conn(), "SELECT json FROM meta WHERE id='views_changed'"), "8");
    // A bucket without a hash is a stale one. All 512 rows must be present and none may carry a
    // hash, which is why both counts are checked: missing rows alone would satisfy the second.
    EXPECT_EQ(scalar_text(conn(), "SELECT COUNT(*) FROM state_buckets WHERE hash IS NULL"), "512");
    EXPECT_EQ(scalar_text(conn(), "SELECT COUNT(*) FROM state_buckets WHERE hash IS NOT NULL"), "0");
    const std::optional<std::string> renewed = scalar_text(conn(), "SELECT json FROM meta WHERE id='views_version'");
    // Needed before the comparison: an absent value is unequal to a present one, so a version that
    // had simply vanished would pass the check below. An absent earlier version is fine, since any
    // new one differs from it.
    ASSERT_TRUE(renewed.has_value());
    EXPECT_NE(renewed, version);
}

TEST_F(Rebuild, ErasedEventsLoseTheirContentAndKeepStubNodes) {
    const Incoming made = c.create(1, QSO_1, "DL1AA");
    const Incoming card_of = c.confirm(1, QSO_1, "Y");
    const Incoming del = c.remove(1, made);
    const Incoming kept = c.create(2, QSO_2, "DL2BB");
    // Applied incrementally first, so the profile has full nodes, views and a confirmation that
    // the rebuild then has to take away.
    extend_in(conn(), {made, card_of, del, kept});
    // The list covers the creation and the delete but not the confirmation, which is why the
    // confirmation's event is still expected among the stored ones afterwards.
    const Incoming purge = c.purge(1, QSO_1, model::erase_events(envelopes({made, del})), {del.digest});

    const std::string q1 = QSO_1.to_string();
    const std::string q2 = QSO_2.to_string();
    // The table name is formatted into the statement because SQL parameters can stand for values
    // only; the id and the JSON are bound.
    auto put = [&](std::string_view table, std::string_view id, std::string json) {
        projection::testing_support::run_bound(
            conn(), fmt::format("INSERT INTO {}(id,json) VALUES (?,?)", table), {id, json});
    };
    // Only c1 names the erased contact. c2 names the contact that is kept and c3 names none, and
    // both must survive.
    put("claims", "c1", fmt::format(R"({{"qso_id":"{}","salt":"s"}})", q1));
    put("claims", "c2", fmt::format(R"({{"qso_id":"{}"}})", q2));
    put("claims", "c3", R"({"other":1})");
    // A proof carries the contact inside its body, while a claim has it at the top level, so the
    // two tables are matched on different paths.
    put("proofs", "p1", fmt::format(R"({{"body":{{"qso_id":"{}"}},"signer":"x","signature":"y"}})", q1));
    // Names the erased contact as well, yet is expected to stay: the rebuild removes rows of
    // claims and proofs, not those of peer_claims.
    put("peer_claims", "r1", fmt::format(R"({{"qso_id":"{}"}})", q1));

    {
        // Storing the purge and rebuilding share one transaction, so the purge is never committed
        // without its effects.
        sqlite::Transaction tx(conn());
        store_events(conn(), {purge});
        EXPECT_EQ(projection::rebuild(conn(), c.context, store::quiet), 4u) << "two events, a claim and a proof";
        tx.commit();
    }
    std::set<std::string> held;
    for (std::string& id : lines(conn(), "SELECT id FROM events")) held.insert(std::move(id));
    EXPECT_EQ(held, (std::set<std::string>{card_of.digest, kept.digest, purge.digest}));
    // Both flags are 1, so the joined text is the same whichever of the two rows is read first.
    EXPECT_EQ(scalar_text(conn(), "SELECT group_concat(stub) FROM nodes WHERE digest IN (?,?)", {made.digest, del.digest}),
              "1,1");
    // Three events still held, the confirmation, the kept creation and the purge, plus two stubs
    // for the erased ones.
    EXPECT_EQ(scalar_text(conn(), "SELECT COUNT(*) FROM nodes"), "5");
    EXPECT_EQ(lines(conn(), "SELECT id FROM views"), std::vector<std::string>{q2});
    // The confirmation of the erased contact keeps its event and its node, but no longer has a row
    // here.
    EXPECT_EQ(scalar_text(conn(), "SELECT COUNT(*) FROM confirmations"), "0");
    EXPECT_EQ(lines(conn(), "SELECT id FROM claims ORDER BY id"), (std::vector<std::string>{"c2", "c3"}));
    EXPECT_EQ(scalar_text(conn(), "SELECT COUNT(*) FROM proofs"), "0");
    EXPECT_EQ(lines(conn(), "SELECT id FROM peer_claims"), std::vector<std::string>{"r1"});

    // Once the content is gone the purge alone carries the erased events, and
    // the graph comes out the same.
    const std::vector<std::string> nodes = lines(conn(), "SELECT digest||stub||valid||refused||ord FROM nodes ORDER BY digest");
    EXPECT_EQ(rebuild_in(conn(), c.context), 0u);
    EXPECT_EQ(lines(conn(), "SELECT digest||stub||valid||refused||ord FROM nodes ORDER BY digest"), nodes);
}

TEST_F(Rebuild, ReportsSavingEvery1024RowsThenTheTotal) {
    // 500 contacts of six events each: 3000 nodes, 500 views.
    std::vector<Incoming> events;
    // Contacts alternate between the two devices, so each device signs one chain of 1500 events.
    for (int i = 0; i < 500; ++i) {
        Incoming last = c.create(1 + i % 2, base::Uuid::v4(), "DL1AA");
        events.push_back(last);
        // Every update builds on the one before it, so each contact has a single head and gives
        // exactly one view.
        for (int k = 0; k < 5; ++k) {
            last = c.update(1 + i % 2, last, "DL1AB");
            events.push_back(last);
        }
    }
    {
        // Only the events are written beforehand; the rebuild has all 3000 nodes and 500 views to
        // derive.
        sqlite::Transaction tx(conn());
        store_events(conn(), events);
        tx.commit();
    }
    std::vector<std::tuple<store::Stage, std::size_t, std::size_t>> reports;
    rebuild_in(conn(), c.context, [&](store::Stage s, std::size_t done, std::size_t total) {
        reports.emplace_back(s, done, total);
    });
    std::vector<std::size_t> saved;
    for (const auto& [stage, done, total] : reports) {
        if (stage == store::Stage::verify) {
            // Verifying counts events, 3000 here, while saving counts the rows to write: 3000
            // nodes and 500 views make 3500. A stage's total stays the same through all its
            // reports.
            EXPECT_EQ(total, 3000u);
            continue;
        }
        EXPECT_EQ(total, 3500u);
        saved.push_back(done);
    }
    // Reports come at 0, 1024 and 2048, then at 3000 when the nodes are done and at 3500 at the
    // end. The next multiple, 3072, falls among the views and gives no report of its own.
    EXPECT_EQ(saved, (std::vector<std::size_t>{0, 1024, 2048, 3000, 3500}));
    // Reading the front of an empty vector is undefined, so the test stops here if nothing was
    // reported.
    ASSERT_FALSE(reports.empty());
    EXPECT_EQ(std::get<0>(reports.front()), store::Stage::verify);
    EXPECT_EQ(scalar_text(conn(), "SELECT COUNT(*) FROM views"), "500");
}

TEST_F(Rebuild, AFailureLeavesEveryTableAsItWasOnceTheCallerRollsBack) {
    const std::vector<Incoming> events = history();
    // The tables are filled first, so that there is something a failed rebuild could damage.
    extend_in(conn(), events);
    Collection stranger;
    // Signed in a separate collection by device 7, which has no grant in this profile.
    const Incoming foreign = stranger.create(7, QSO_3, "DL7XX");
    struct Case {
        const char* label;
        std::function<void()> breakage;  // inside the rebuild's transaction
        const char* expected;
    };
    const Case cases[] = {
        // Refused by the replay, before anything is written.
        {"replay", [&] { store_events(conn(), {foreign}); }, "event author not authorized"},
        // Refused by the database once nodes, events and confirmations were rewritten.
        {"write",
         [&] {
             // ABORT undoes the failing statement but leaves the transaction open, so the rows
             // written earlier are still there for the caller's rollback to remove. A temporary
             // trigger is not listed in sqlite_schema, so it does not disturb the snapshots.
             conn().execute(
                 "CREATE TEMP TRIGGER no_views BEFORE INSERT ON views BEGIN SELECT RAISE(ABORT, 'views are "
                 "closed'); END");
         },
         "views are closed"},
        // Refused while the node rows go in, their indexes being made again after.
        {"nodes",
         [&] {
             conn().execute(
                 "CREATE TEMP TRIGGER no_nodes BEFORE INSERT ON nodes BEGIN SELECT RAISE(ABORT, 'nodes are "
                 "closed'); END");
         },
         "nodes are closed"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.label);
        // Taken before the breakage, so the foreign event stored by the first case has to be gone
        // again as well.
        const std::vector<std::string> before = everything(conn());
        std::string message;
        {
            sqlite::Transaction tx(conn());
            k.breakage();
            message = message_of([&] { projection::rebuild(conn(), c.context, store::quiet); });
        }  // rolled back
        // The triggers were created inside the transaction and go with its rollback; IF EXISTS
        // lets the statement pass when there is nothing left to drop.
        conn().execute("DROP TRIGGER IF EXISTS no_views; DROP TRIGGER IF EXISTS no_nodes;");
        // Searched for within the message rather than compared whole, so text added around it does
        // not matter.
        EXPECT_NE(message.find(k.expected), std::string::npos) << message;
        EXPECT_EQ(everything(conn()), before);
    }
}

// The rebuild makes the node indexes again after the rows; with a statement
// of the caller part-way through its rows it keeps them as they are. Either
// way they end as the schema has them, and they still refuse what they refuse.
TEST_F(Rebuild, LeavesTheNodeIndexesAsTheSchemaMadeThem) {
    // The index SQLite makes for the key has no SQL text of its own, so COALESCE keeps its line
    // from turning into NULL.
    const std::string schema =
        "SELECT type||' '||name||' '||COALESCE(sql,'') FROM sqlite_schema WHERE tbl_name='nodes' ORDER BY name";
    const std::vector<std::string> made = lines(conn(), schema);
    ASSERT_EQ(made.size(), 8u);  // the table, its key and six indexes
    extend_in(conn(), history());
    for (const bool reading : {false, true}) {
        SCOPED_TRACE(reading ? "while the caller reads" : "alone");
        // Prepared in both passes but stepped in only one. SQLite refuses to drop an index while a
        // statement on the same connection is part-way through its rows, so the second pass needs
        // the indexes left in place.
        sqlite::Statement reader = conn().prepare("SELECT id FROM grants");
        if (reading) {
            // The step must find a row, or the statement would already be finished and the pass
            // would test the same as the first. The grants stored in SetUp provide it.
            ASSERT_TRUE(reader.step());
        }
        rebuild_in(conn(), c.context);
        reader.reset();
        EXPECT_EQ(lines(conn(), schema), made);
        // Copies a node that is first in its chain, with a changed digest and event id and a
        // position moved up by 1000. What still clashes is the pair of device and sequence.
        const std::string refusal = message_of([&] {
            projection::testing_support::run_bound(
                conn(), "INSERT INTO nodes SELECT digest||'x',device_id,sequence,previous,entity_id,event_id||'x',"
                        "'[\"a\"]',kind,0,0,1,0,ord+1000 FROM nodes WHERE sequence=1 LIMIT 1", {});
        });
        // SQLite names the columns of the violated index, which shows that this particular index
        // refused the row. The failed insert leaves nothing behind for the next pass.
        EXPECT_NE(refusal.find("nodes.device_id, nodes.sequence"), std::string::npos) << refusal;
    }
}

// On a long log the tables are written while the signatures are still being
// verified; a bad one found meanwhile undoes the writing by itself, before
// the caller rolls back.
TEST_F(Rebuild, ABadSignatureFoundWhileWritingLeavesTheTablesAsTheyWere) {
    std::vector<Incoming> events;
    for (int i = 0; i < 600; ++i) events.push_back(c.create(1, base::Uuid::v4(), "DL1AA"));
    extend_in(conn(), events);
    // Event 300 gets the signature of event 301, a well-formed signature by the same device over
    // different content.
    model::SignedEvent forged = events[300].event;
    forged.signature = events[301].event.signature;
    // The expected text is taken from the verification itself, so the test does not depend on its
    // wording. The check that follows makes sure the swapped signature does fail.
    const std::string expected =
        message_of([&] { forged.verify(c.member(1).signer.public_key(), crypto::tag::event); });
    ASSERT_NE(expected, "(no error)");
    // The row keeps its id while its envelope now carries the wrong signature. The nodes and views
    // derived from the sound event stay in place.
    projection::testing_support::run_bound(conn(), "UPDATE events SET json=? WHERE id=?",
                                           {crypto::canonical(forged), events[300].digest});

    const std::vector<std::string> before = everything(conn());
    // This transaction is still open when the tables are compared two lines down, so what restores
    // them is the rebuild and not the rollback.
    sqlite::Transaction tx(conn());
    EXPECT_EQ(message_of([&] { projection::rebuild(conn(), c.context, store::quiet); }), expected);
    EXPECT_EQ(everything(conn()), before);
}

// Node rows written by hand, for the purge rows alone.
class Forgetting : public projection::testing_support::ProfileTest {
protected:
    // Inserts the row directly, without any purge event behind it, so each test chooses the two
    // verdicts freely. A purge erases its contact only when it is valid and not refused.
    void purge_node(const base::Uuid& entity, bool valid, bool refused) {
        projection::NodeRow n;
        // The counter is raised here first and then read for the sequence and the position, so the
        // first row gets the hash of "1", sequence 1 and position 1, and no two rows clash.
        n.digest = crypto::hash_bytes(std::to_string(++made_));
        n.device_id = Collection::device_id(1);
        n.sequence = made_;
        n.entity_id = entity;
        n.event_id = base::Uuid::v4();
        n.parents = {std::string(64, 'a')};
        n.kind = "purge";
        n.valid = valid;
        n.refused = refused;
        projection::insert_node(conn(), n, made_);
    }
    void row(std::string_view table, std::string_view id, const std::string& json) {
        projection::testing_support::run_bound(conn(), fmt::format("INSERT INTO {}(id,json) VALUES (?,?)", table),
                                               {id, json});
    }
    std::size_t forget() {
        sqlite::Transaction tx(conn());
        const std::size_t n = projection::forget_purged(conn());
        tx.commit();
        return n;
    }
    // COUNT(*) returns a row even for an empty table, so the result can be dereferenced without a
    // check.
    std::string count(std::string_view table) {
        return *scalar_text(conn(), fmt::format("SELECT COUNT(*) FROM {}", table));
    }
    int made_ = 0;
};

TEST_F(Forgetting, DeletesOwnClaimsAndProofsOfErasedContactsOnly) {
    const std::string q1 = QSO_1.to_string();
    purge_node(QSO_1, true, false);
    purge_node(QSO_2, true, true);   // refused
    purge_node(QSO_3, false, false);  // invalid
    // Each contact gets one row in each of the three tables, so what is left shows which purges
    // counted and which tables were touched.
    for (const base::Uuid* q : {&QSO_1, &QSO_2, &QSO_3}) {
        const std::string id = q->to_string();
        row("claims", "c" + id, fmt::format(R"({{"qso_id":"{}"}})", id));
        row("proofs", "p" + id, fmt::format(R"({{"body":{{"qso_id":"{}"}}}})", id));
        row("peer_claims", "r" + id, fmt::format(R"({{"qso_id":"{}"}})", id));
    }
    row("claims", "bare", "{}");
    // The same contact written in other UUID forms is the same contact.
    row("claims", "upper", fmt::format(R"({{"qso_id":"{}"}})", "C1000000-0000-4000-8000-000000000001"));
    row("claims", "urn", fmt::format(R"({{"qso_id":"urn:uuid:{}"}})", q1));
    // Only the start of the erased id. It matches no contact, and unlike a value that is no text
    // it does not fail the call.
    row("claims", "not-a-uuid", R"({"qso_id":"c1000000"})");
    row("proofs", "top", fmt::format(R"({{"qso_id":"{}"}})", q1));  // not inside the body

    // The claim stored under the plain id, the two written in other forms, and the one proof that
    // names the contact inside its body.
    EXPECT_EQ(forget(), 4u);
    EXPECT_EQ(lines(conn(), "SELECT id FROM claims ORDER BY id"),
              (std::vector<std::string>{"bare", "c" + QSO_2.to_string(), "c" + QSO_3.to_string(), "not-a-uuid"}));
    EXPECT_EQ(lines(conn(), "SELECT id FROM proofs ORDER BY id"),
              (std::vector<std::string>{"p" + QSO_2.to_string(), "p" + QSO_3.to_string(), "top"}));
    EXPECT_EQ(count("peer_claims"), "3");
}

TEST_F(Forgetting, WithoutAnErasingPurgeNeitherTableIsRead) {
    // One purge is refused and the other is invalid, so neither erases its contact.
    purge_node(QSO_1, true, true);
    purge_node(QSO_2, false, false);
    // A table that cannot be read would fail the call if it were.
    conn().execute("DROP TABLE claims; DROP TABLE proofs;");
    EXPECT_EQ(forget(), 0u);
}

TEST_F(Forgetting, AContactThatIsNotTextFailsTheCall) {
    purge_node(QSO_1, true, false);
    row("claims", "n", R"({"qso_id":5})");
    // A sound row for the erased contact beside the bad one: the call must fail as a whole and not
    // pass over the row it cannot read.
    row("claims", "c", fmt::format(R"({{"qso_id":"{}"}})", QSO_1.to_string()));
    sqlite::Transaction tx(conn());
    EXPECT_EQ(message_of([&] { projection::forget_purged(conn()); }), "the contact of claims row n is not text");
}

// A profile from before the node tables: its views are rebuilt from its events
// when the rebuild was handed to the store.
TEST(ProfileMigration, AVersionNineProfileWithEventsIsRebuiltOnceRegistered) {
    namespace fs = std::filesystem;
    // mkdtemp replaces the trailing X characters in the buffer it is given, so the path has to be
    // a writable string, and it holds the real folder name only after the call.
    std::string tmpl = (fs::path(::testing::TempDir()) / "kelvorn-replay-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    const fs::path folder = fs::path(tmpl) / "profile";
    // Shared by both openings of the profile, so that what the first one put there is found by the
    // second.
    auto secure = std::make_shared<secure_store::MemorySecureStore>();
    std::vector<std::string> views_before;
    {
        store::Store s = store::Store::init_with_secure_store(folder, "d", true, secure);
        const model::Context context = s.context();
        const store::Identity identity = s.identity();
        base::ManualClock clock(1'797'000'000'000);
        sqlite::Transaction tx(s.connection());
        projection::Chain chain(s.connection(), context, identity, clock);
        chain.push(QSO_1, Type::qso_created, model::Change::put(contact("DL1AA")), {});
        chain.push(QSO_2, Type::qso_created, model::Change::put(contact("DL2BB")), {});
        chain.confirm(QSO_1, {card("Y")});
        projection::extend(s.connection(), chain.take_events(), store::quiet);
        tx.commit();
        // Read while the tables are still whole; the view rows are deleted below, and this copy is
        // what the rebuilt ones must match.
        views_before = lines(s.connection(), "SELECT id||json FROM views ORDER BY id");
        ASSERT_EQ(views_before.size(), 2u);
    }
    {
        // Taken back to version 9: no node, bucket or confirmation tables.
        sqlite::Connection c = sqlite::Connection::open(folder / "kelvorn.sqlite3", {sqlite::Mode::read_write});
        // The events stay, and they are all the rebuild has to work from. The views table is only
        // emptied, as it already existed at that version.
        c.execute(
            "DROP TABLE confirmations; DROP TABLE nodes; DROP TABLE state_buckets; DROP INDEX views_changed;"
            "DELETE FROM views;");
        // The stored version number is what tells the store on opening that the profile is an old
        // one.
        c.set_user_version(9);
    }
    // Has to come before the profile is opened, because the migration runs during opening and
    // calls the rebuild through this registration.
    projection::register_rebuild();
    std::string failure;
    std::vector<std::string> views_after, nodes, confirmed;
    std::int64_t version = 0;
    // An error is kept as text instead of ending the test here, so the registration is cleared and
    // the folder removed in either case. The store is closed at the end of the block, before its
    // files are deleted.
    try {
        store::Store s = store::Store::open_with_secure_store(folder, secure);
        version = s.connection().user_version();
        views_after = lines(s.connection(), "SELECT id||json FROM views ORDER BY id");
        nodes = lines(s.connection(), "SELECT kind FROM nodes ORDER BY ord");
        confirmed = lines(s.connection(), "SELECT qso FROM confirmations");
    } catch (const Error& e) {
        failure = e.full_message();
    }
    // The registration outlives the test and is shared by the process, so it is taken back for the
    // tests that run after it.
    store::set_projection_rebuild(nullptr);
    // With an error code the removal does not throw, so a failed cleanup cannot hide the results
    // checked below.
    std::error_code ec;
    fs::remove_all(tmpl, ec);

    // Checked first, so a failed opening shows its own message ahead of the empty results that
    // follow from it.
    EXPECT_EQ(failure, "");
    EXPECT_EQ(version, store::SCHEMA_VERSION);
    EXPECT_EQ(views_after, views_before);
    // In replay order: the two creations, then the confirmation, as the chain signed them.
    EXPECT_EQ(nodes, (std::vector<std::string>{"put", "put", "confirm"}));
    EXPECT_EQ(confirmed, std::vector<std::string>{QSO_1.to_string()});
}

}  // namespace
}  // namespace kelvorn::replay_test
