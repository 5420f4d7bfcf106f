/*
 * Checks how a batch of signed events enters the log: which events are dropped as known, which
 * wait for a predecessor, in what order the rest is stored, and when the views are rebuilt in
 * full. Most tests build Incoming events whose previous digest and sequence link them into a chain
 * per device, pass them to apply_prepared through ApplyTest::run, and then compare the tables, the
 * pending list or a dump of the database. The rebuild tests watch the views_version row, which
 * changes with a full rebuild. OrderTest calls order() directly with invented digests, and the
 * last tests call topological() on small graphs.
 */
#include "eventlog/apply.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <tuple>
#include <vector>

#include "model/event.hpp"
#include "projection/graph.hpp"
#include "store/stage.hpp"
#include "support.hpp"

namespace kelvorn::projection {
namespace {

using eventlog::testing_support::contact;
using eventlog::testing_support::LogTest;
using eventlog::testing_support::message_of;
using eventlog::testing_support::Peer;
using model::Change;
using model::EventType;

// Pending events come back as plain signed events without their digests, so the digests are
// computed again. The result keeps the order of the input, which lets a test check the order of
// the pending list.
std::vector<std::string> digests_of(const std::vector<model::SignedEvent>& events) {
    std::vector<std::string> out;
    for (const auto& e : events) out.push_back(model::event_digest(e));
    return out;
}

class ApplyTest : public LogTest {
protected:
    // Applies a batch in a transaction of its own and commits it. When apply_prepared throws, the
    // commit is not reached and the destructor of tx rolls everything back. A test that wants to
    // see what apply_prepared leaves behind by itself must therefore call it directly.
    Applied run(std::vector<Incoming> batch, bool trusted = true, bool force = false,
                const store::Progress& progress = store::quiet) {
        sqlite::Transaction tx(conn(), sqlite::Begin::immediate);
        Applied applied = apply_prepared(conn(), context_, std::move(batch), trusted, force, progress);
        tx.commit();
        return applied;
    }
    Peer here() { return Peer{identity_->device, own_}; }
    // Tests take this value before and after a call and compare the two: a difference means that a
    // full rebuild took place. An absent row gives nullopt, which also counts as different from
    // any stored version.
    std::optional<std::string> views_version() {
        sqlite::Statement st = conn().prepare("SELECT json FROM meta WHERE id='views_version'");
        if (!st.step()) return std::nullopt;
        return std::string(st.column_text(0));
    }
};

TEST_F(ApplyTest, EmptyBatchTouchesNothingAndReportsNothing) {
    const std::string before = dump();
    int reports = 0;
    // The callback counts reports of every stage, so an empty batch must not even announce that it
    // starts.
    Applied applied = run({}, true, false, [&](store::Stage, std::size_t, std::size_t) { ++reports; });
    EXPECT_TRUE(applied.pending.empty());
    EXPECT_EQ(applied.applied, 0u);
    EXPECT_EQ(reports, 0);
    EXPECT_EQ(dump(), before);
}

TEST_F(ApplyTest, EmptyForcedBatchStillRebuilds) {
    const std::optional<std::string> version = views_version();
    // The third argument forces the rebuild. Without it an empty batch leaves the database
    // unchanged, as the test above shows.
    Applied applied = run({}, true, true);
    EXPECT_EQ(applied.applied, 0u);
    // The rebuild tells readers of change numbers to start over.
    EXPECT_NE(views_version(), version);
}

TEST_F(ApplyTest, KnownEventsAreDroppedAndNotCounted) {
    Incoming a = created_here(nullptr);
    // The same event twice in one batch counts once and gives one node.
    Applied first = run({a, a});
    EXPECT_EQ(first.applied, 1u);
    EXPECT_EQ(count("SELECT count(*) FROM nodes"), 1);

    const std::string before = dump();
    // This time the event is already in the table, not repeated within the batch. The equal dumps
    // show that a batch of known events writes nothing at all.
    Applied again = run({a});
    EXPECT_EQ(again.applied, 0u);
    EXPECT_TRUE(again.pending.empty());
    EXPECT_EQ(dump(), before);
}

TEST_F(ApplyTest, ChainGivenNewestFirstIsAppliedOldestFirst) {
    Incoming a = created_here(nullptr);
    Incoming b = created_here(&a);
    Incoming c = created_here(&b);
    // c names b and b names a, so taking the batch as given would store events before their
    // predecessors. All three have to be applied in a single call.
    Applied applied = run({c, b, a});
    EXPECT_EQ(applied.applied, 3u);
    EXPECT_EQ(node_order(), (std::vector<std::string>{a.digest, b.digest, c.digest}));
}

TEST_F(ApplyTest, FreedEventsGoBeforeEventsReadyEarlier) {
    const Peer other = peer();
    Incoming a1 = created_here(nullptr);
    Incoming a2 = created_here(&a1);
    Incoming b1 = created(other, nullptr);
    Incoming b2 = created(other, &b1);
    Applied applied = run({a1, b1, a2, b2}, false);
    EXPECT_EQ(applied.applied, 4u);
    // a1 and b1 are both ready at the start. Placing a1 frees a2, and a2 goes ahead of b1 although
    // b1 was ready earlier. A plain first-in, first-out queue would give a1, b1, a2, b2 instead.
    EXPECT_EQ(node_order(), (std::vector<std::string>{a1.digest, a2.digest, b1.digest, b2.digest}));
}

TEST_F(ApplyTest, EventsAfterAMissingPredecessorWaitAndTheRestIsApplied) {
    const Peer other = peer();
    Incoming a = created_here(nullptr);
    Incoming b = created_here(&a);
    Incoming c = created_here(&b);
    Incoming elsewhere = created(other, nullptr);

    // a is made but not handed over. b waits for it, and c waits for b although b is in the batch.
    // The event of the other device does not depend on them and goes through.
    Applied applied = run({c, elsewhere, b}, false);
    EXPECT_EQ(applied.applied, 1u);
    // Pending events keep their order in the batch, c before b, not the order of the chain.
    EXPECT_EQ(digests_of(applied.pending), (std::vector<std::string>{c.digest, b.digest}));
    EXPECT_EQ(node_order(), (std::vector<std::string>{elsewhere.digest}));
    // Waiting events are not stored. The caller gets them back and has to offer them again.
    EXPECT_EQ(count("SELECT count(*) FROM events"), 1);
}

TEST_F(ApplyTest, EventsNamingEachOtherWait) {
    // No real pair of digests can name each other; the ordering is given the
    // digests it is told.
    Incoming x = created_here(nullptr);
    Incoming y = created_here(nullptr);
    x.digest = std::string(64, '1');
    y.digest = std::string(64, '2');
    x.event.body.sequence = 2;
    y.event.body.sequence = 2;
    // Closes the circle: x waits for y and y waits for x. Neither becomes ready, so both must come
    // back as pending, and the call must still end.
    x.event.body.previous_event_hash = y.digest;
    y.event.body.previous_event_hash = x.digest;
    const std::string before = dump();
    Applied applied = run({x, y});
    EXPECT_EQ(applied.applied, 0u);
    EXPECT_EQ(applied.pending.size(), 2u);
    EXPECT_EQ(dump(), before);
}

TEST_F(ApplyTest, OneRefusedEventAmongAThousandFailsTheWholeCall) {
    std::vector<Incoming> batch;
    for (int i = 0; i < 1000; ++i) batch.push_back(created_here(batch.empty() ? nullptr : &batch.back()));
    // Signed by a device the collection never granted.
    const crypto::Signer stranger = crypto::Signer::from_secret(crypto::random_key().view());
    // Placed in the middle, so that 500 good events come before it. It starts a chain of its own,
    // with sequence 1 and no predecessor, so it cannot merely be left waiting and has to be judged
    // in this call.
    batch.insert(batch.begin() + 500, event(stranger, base::Uuid::v4(), 1, std::nullopt, base::Uuid::v4(),
                                            EventType::qso_created, Change::put(contact())));
    const std::string before = dump();
    // Without a transaction of the test's own: nothing may be written before
    // every event has passed.
    EXPECT_EQ(message_of([&] { apply_prepared(conn(), context_, batch, true, false, store::quiet); }),
              "event author not authorized");
    EXPECT_EQ(dump(), before);
}

// Hashing and checking share one progress total. With 1000 events each half covers 500 steps:
// hashing runs up to 500, the checks from there to 1000.
TEST_F(ApplyTest, VerifyStageHashesThenChecksAgainstOneTotal) {
    std::vector<Incoming> chain;
    for (int i = 0; i < 1000; ++i) chain.push_back(created_here(chain.empty() ? nullptr : &chain.back()));
    std::vector<model::SignedEvent> events;
    for (const Incoming& item : chain) events.push_back(item.event);

    std::vector<std::size_t> done;
    sqlite::Transaction tx(conn(), sqlite::Begin::immediate);
    // apply() takes signed events without digests, unlike apply_prepared, so the hashing is part
    // of this call and of its progress.
    Applied applied = apply(conn(), context_, std::move(events), false, false,
                            [&](store::Stage stage, std::size_t d, std::size_t total) {
                                // Other stages report through the same callback with totals of
                                // their own, which would upset the checks here.
                                if (stage != store::Stage::verify) return;
                                EXPECT_EQ(total, 1000u);
                                done.push_back(d);
                            });
    tx.commit();
    EXPECT_EQ(applied.applied, 1000u);
    // Has to stop the test, because front() and back() of an empty vector are undefined.
    ASSERT_FALSE(done.empty());
    // Worker threads report what they have finished by the first 40 ms tick,
    // which need not be nothing on a fast machine; when the calling thread is
    // descheduled until every worker is done, the first report is the hashing
    // half's end itself.
    EXPECT_LE(done.front(), 500u);
    EXPECT_EQ(done.back(), 1000u);
    // Progress must not run backwards, neither when the workers report nor at the change from one
    // half to the other.
    EXPECT_TRUE(std::is_sorted(done.begin(), done.end()));
    EXPECT_NE(std::find(done.begin(), done.end(), 500u), done.end());
    // The hashing half ends at 500 before the checks begin there.
    const auto half = std::find(done.begin(), done.end(), 500u);
    EXPECT_TRUE(std::all_of(done.begin(), half, [](std::size_t d) { return d < 500; }));
}

// What calls for the full rebuild, each set up on a log that already holds one
// contact created here: 0 a purge, 1 an event of a revoked device, 2 a
// correction of a contact with an erased history.
class RebuildChoiceTest : public ApplyTest, public ::testing::WithParamInterface<int> {};

// Each case prepares its cause, then applies one event and expects a changed views_version. The
// contact's id is chosen here so that later events can name the same contact.
TEST_P(RebuildChoiceTest, TakesTheFullRebuild) {
    const base::Uuid qso = base::Uuid::v4();
    Incoming creation = created_here(nullptr, qso);
    run({creation});
    // Read after the first contact is stored, so a change that this setup made is not counted.
    const std::optional<std::string> version = views_version();

    std::vector<Incoming> batch;
    switch (GetParam()) {
        case 0: {  // a purge
            Incoming deleted = event(*own_, own_device(), 2, creation.digest, qso, EventType::qso_deleted,
                                     Change::deletion(), {creation.digest});
            run({deleted});
            // Read again after the deletion, so that only the purge can account for the difference
            // checked below.
            const std::optional<std::string> before_purge = views_version();
            std::vector<model::ErasedEvent> erased;
            erased.push_back(*model::ErasedEvent::of(creation.event.body, creation.digest));
            erased.push_back(*model::ErasedEvent::of(deleted.event.body, deleted.digest));
            // The erased events are listed in order of their digests, which need not be the order
            // of the chain.
            std::sort(erased.begin(), erased.end(),
                      [](const auto& l, const auto& r) { return l.digest < r.digest; });
            batch.push_back(event(*own_, own_device(), 3, deleted.digest, qso, EventType::qso_purged,
                                  Change::purge(std::move(erased)), {deleted.digest}));
            Applied applied = run(std::move(batch));
            EXPECT_EQ(applied.applied, 1u);
            EXPECT_NE(views_version(), before_purge);
            // The purged contact was the only one in the log, so no view is left.
            EXPECT_EQ(count("SELECT count(*) FROM views"), 0);
            // This case has made its own checks against the later version and must not reach the
            // common ending, whose batch would be empty by now.
            return;
        }
        case 1: {  // an event of a revoked device
            const Peer other = peer();
            model::Revocation r{context_.collection, other.device.id, 0, std::nullopt};
            auto envelope = crypto::Signed<model::Revocation>::create(
                std::move(r), identity_->authority_secret->view(), crypto::tag::revocation);
            // The revocation is signed with the authority's secret and written straight into its
            // table, so that it is already known when the device's event arrives.
            store::insert_json(conn(), store::Table::revocations, other.device.id.to_string(), envelope);
            // The event of the revoked device is still taken in and counted as applied. What the
            // revocation changes here is that the views are rebuilt in full.
            batch.push_back(created(other, nullptr));
            break;
        }
        default: {  // a correction of a contact with an erased history
            // Builds the trace of an erased deletion by hand: a stub node for the same contact
            // that has the creation as its parent. No purge is applied, so the stub alone has to
            // bring about the rebuild.
            NodeRow stub;
            stub.digest = std::string(64, 'e');
            stub.device_id = base::Uuid::v4();
            stub.sequence = 1;
            stub.entity_id = qso;
            stub.event_id = base::Uuid::v4();
            stub.parents = {creation.digest};
            stub.kind = "delete";
            stub.stub = true;
            insert_node(conn(), stub, 99);
            // An ordinary correction that continues this device's chain. On a contact without a
            // stub it would not belong among these causes.
            batch.push_back(event(*own_, own_device(), 2, creation.digest, qso, EventType::qso_updated,
                                  Change::put(contact("DL3ABC")), {creation.digest}));
            break;
        }
    }
    Applied applied = run(std::move(batch), false);
    EXPECT_EQ(applied.applied, 1u);
    EXPECT_NE(views_version(), version);
}

// The value 2 reaches the default branch of the switch. A new cause needs its own case there as
// well as a value here, otherwise it would repeat the last one.
INSTANTIATE_TEST_SUITE_P(Causes, RebuildChoiceTest, ::testing::Values(0, 1, 2));

TEST_F(ApplyTest, AStubIsTakenInAgainThroughTheFullRebuild) {
    const base::Uuid qso = base::Uuid::v4();
    Incoming creation = created_here(nullptr, qso);
    Incoming deleted = event(*own_, own_device(), 2, creation.digest, qso, EventType::qso_deleted,
                             Change::deletion(), {creation.digest});
    std::vector<model::ErasedEvent> erased{*model::ErasedEvent::of(creation.event.body, creation.digest),
                                           *model::ErasedEvent::of(deleted.event.body, deleted.digest)};
    std::sort(erased.begin(), erased.end(), [](const auto& l, const auto& r) { return l.digest < r.digest; });
    Incoming purge = event(*own_, own_device(), 3, deleted.digest, qso, EventType::qso_purged,
                           Change::purge(std::move(erased)), {deleted.digest});
    // The purge arrives in the same batch as the events it erases. Creation and deletion end up as
    // stubs, which makes the two counted below.
    run({creation, deleted, purge});
    ASSERT_EQ(count("SELECT count(*) FROM nodes WHERE stub=1"), 2);
    const std::optional<std::string> version = views_version();

    // The digest is already in the nodes table, but only as a stub. Unlike a fully known event, it
    // is therefore not dropped and counts as applied.
    Applied applied = run({creation});
    EXPECT_EQ(applied.applied, 1u);
    EXPECT_NE(views_version(), version);
    // The purge still erases it.
    EXPECT_EQ(count("SELECT count(*) FROM nodes WHERE stub=1"), 2);
    EXPECT_EQ(count("SELECT count(*) FROM views"), 0);
}

TEST_F(ApplyTest, APurgeErasingAnEventWhoseChainIsIncompleteHereWaitsAndTheRestCommits) {
    // The page of a peer that received the purge before the chain of a device
    // that had confirmed the erased contact: that confirmation reaches this
    // log only as a stub, whose predecessor is missing here.
    const Peer b = peer("b");
    const Peer c = peer("c");
    const base::Uuid qso = base::Uuid::v4();
    // The chain of b: the contact is created, deleted and later purged by the same device.
    Incoming b1 = created(b, nullptr, qso);
    Incoming b2 = event(*b.signer, b.device.id, 2, b1.digest, qso, EventType::qso_deleted, Change::deletion(),
                        {b1.digest});
    run({b1, b2}, false);

    // c1 is held back from the first batch. It is the predecessor of c2 and so the missing link.
    Incoming c1 = created(c, nullptr);
    model::Confirmation lotw;
    lotw.channel = "lotw_rcvd";
    lotw.fields = {{"LOTW_QSL_RCVD", "Y"}};
    // c2 is not delivered at any point. It appears only in the purge's list of erased events,
    // where its entry names c1 as its predecessor.
    Incoming c2 = event(*c.signer, c.device.id, 2, c1.digest, qso, EventType::qso_confirmed, Change::confirm(lotw));
    std::vector<model::ErasedEvent> erased{*model::ErasedEvent::of(b1.event.body, b1.digest),
                                           *model::ErasedEvent::of(b2.event.body, b2.digest),
                                           *model::ErasedEvent::of(c2.event.body, c2.digest)};
    std::sort(erased.begin(), erased.end(), [](const auto& l, const auto& r) { return l.digest < r.digest; });
    Incoming purge = event(*b.signer, b.device.id, 3, b2.digest, qso, EventType::qso_purged,
                           Change::purge(std::move(erased)), {b2.digest});
    Incoming other = created_here(nullptr);

    // The purge's own predecessor b2 is stored, so its own links do not hold it back. It waits
    // because of the entry for c2, while the unrelated event goes through.
    Applied applied = run({purge, other}, false);
    EXPECT_EQ(applied.applied, 1u);
    EXPECT_EQ(digests_of(applied.pending), (std::vector<std::string>{purge.digest}));
    // The two views are the deleted contact, which the waiting purge has not erased yet, and the
    // contact of `other`.
    EXPECT_EQ(count("SELECT count(*) FROM views"), 2);

    // Once the missing link arrives the purge goes through.
    Applied later = run({c1, purge}, false);
    EXPECT_EQ(later.applied, 2u);
    EXPECT_TRUE(later.pending.empty());
    EXPECT_EQ(count("SELECT count(*) FROM views"), 2);  // c1's contact and `other`
}

// ---- the order alone, on hand-made links ------------------------------------

class OrderTest : public LogTest {
protected:
    // An event of this device's chain naming `previous` and `parents` as given.
    Incoming linked(std::string digest, std::optional<std::string> previous, std::vector<std::string> parents = {},
                    Change change = Change::put(contact())) {
        // The event is signed first and its links are replaced afterwards, so signature and digest
        // no longer fit the body. Such items are suitable for order(), not for apply_prepared.
        Incoming item = event(*own_, own_device(), 2, std::nullopt, base::Uuid::v4(), EventType::qso_updated,
                              std::move(change), {});
        item.digest = std::move(digest);
        item.event.body.previous_event_hash = std::move(previous);
        item.event.body.parents = std::move(parents);
        return item;
    }
    // Sets just the digest and the predecessor; the other fields keep their defaults.
    static model::ErasedEvent erased(std::string digest, std::optional<std::string> previous) {
        model::ErasedEvent r;
        r.digest = std::move(digest);
        r.previous_event_hash = std::move(previous);
        return r;
    }
    // [E building on the erased X, purge P listing X]; X builds on `x_previous`,
    // P on `purge_previous` and `purge_parents`; "old" is a node the table holds.
    std::vector<std::size_t> erased_case(const std::string& x_previous, const std::string& purge_previous,
                                         std::vector<std::string> purge_parents) {
        std::vector<Incoming> batch;
        batch.push_back(linked("e", "x"));
        batch.push_back(
            linked("p", purge_previous, std::move(purge_parents), Change::purge({erased("x", x_previous)})));
        // States for digests outside the batch whether the table holds them. "gone" stands for a
        // predecessor that is missing, so whatever builds on it has to wait. "x" is not listed,
        // since it is known only through its stub.
        const std::map<std::string, bool> present{{"old", true}, {"gone", false}};
        // The number in a Stub is the position in the batch of the purge that brings it; here 1 is
        // the event "p".
        const std::map<std::string, std::vector<Stub>> stubs{{"x", {Stub{1, erased("x", x_previous)}}}};
        return order(batch, present, stubs);
    }
};

TEST_F(OrderTest, AnEventMayBuildOnAnErasedEventThroughItsStub) {
    // No edge runs from the purge to its stubs: the event may come first.
    EXPECT_EQ(erased_case("old", "old", {"x"}), (std::vector<std::size_t>{0, 1}));
}

TEST_F(OrderTest, APurgeThatCannotBePlacedWithdrawsItsStubs) {
    // x itself could be placed, since it builds on "old". But the purge that brings its stub waits
    // for "gone", so the stub does not count and e has nothing to build on. Both events wait.
    EXPECT_EQ(erased_case("old", "gone", {"x"}), (std::vector<std::size_t>{}));
}

TEST_F(OrderTest, APurgeWhoseStubCannotBePlacedWaits) {
    // Placing it would leave a stub without its predecessor for the rebuild,
    // which refuses the whole log for that.
    EXPECT_EQ(erased_case("gone", "old", {"old"}), (std::vector<std::size_t>{}));
}

TEST_F(OrderTest, APurgeWhoseErasedBatchEventWaitsWaitsToo) {
    std::vector<Incoming> batch;
    batch.push_back(linked("x", "gone"));
    // x is a real event of the batch here, so no stubs are passed in. The purge could be placed by
    // its own links, but x waits for "gone" and holds it back. Only q, at position 2, is
    // independent of both.
    batch.push_back(linked("p", "old", {"old"}, Change::purge({erased("x", "gone")})));
    batch.push_back(linked("q", "old"));
    const std::map<std::string, bool> present{{"old", true}, {"gone", false}};
    EXPECT_EQ(order(batch, present, {}), (std::vector<std::size_t>{2}));
}

TEST_F(OrderTest, AnErasedEventListedTwiceStandsInThroughThePurgeThatCanBePlaced) {
    std::vector<Incoming> batch;
    batch.push_back(linked("e", "x"));
    batch.push_back(linked("p1", "gone", {"old"}, Change::purge({erased("x", "old")})));
    batch.push_back(linked("p2", "old", {"old"}, Change::purge({erased("x", "old")})));
    const std::map<std::string, bool> present{{"old", true}, {"gone", false}};
    const std::map<std::string, std::vector<Stub>> stubs{
        {"x", {Stub{1, erased("x", "old")}, Stub{2, erased("x", "old")}}}};
    // Both purges list x. p1 waits for "gone" and its stub falls away, but the stub of p2 remains
    // and is enough for e. The result is p2 at position 2, then e at 0; p1 is left out.
    EXPECT_EQ(order(batch, present, stubs), (std::vector<std::size_t>{2, 0}));
}

TEST(Topological, DependencyNamedTwiceIsReleasedTogether) {
    Graph graph(3);
    graph.edge(0, 2);
    // An event can name the same digest as predecessor and as parent, which gives the same edge
    // twice. Node 2 then has three incoming edges from two nodes. Placing node 0 must release both
    // of its edges: counting the duplicate on one side only would let node 2 go too early or keep
    // it waiting for good.
    graph.edge(0, 2);
    graph.edge(1, 2);
    std::vector<bool> placed;
    EXPECT_EQ(topological(graph, 3, placed), (std::vector<std::size_t>{0, 1, 2}));
    EXPECT_EQ(placed, (std::vector<bool>{true, true, true}));
}

TEST(Topological, StandInsAreWalkedButNotListed) {
    Graph graph(3);
    graph.edge(2, 0);
    graph.missing[1] = true;
    std::vector<bool> placed;
    EXPECT_EQ(topological(graph, 2, placed), (std::vector<std::size_t>{0}));
    EXPECT_EQ(placed, (std::vector<bool>{true, false, true}));
}

}  // namespace
}  // namespace kelvorn::projection
