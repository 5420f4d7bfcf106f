// The replay's standalone steps: the event check with its progress, and the
// views, node rows and confirmation rows built from a graph given by hand.
#include <gtest/gtest.h>

#include <string>
#include <tuple>
#include <vector>

#include "json/json.hpp"
#include "replay/helpers.hpp"
#include "support.hpp"

namespace kelvorn::replay_test {
namespace {

using Report = std::tuple<store::Stage, std::size_t, std::size_t>;

// Holds one collection whose events are creations by member 1, each for a fresh random contact id.
// Member 1's grant is the only entry in granted, so an event from any other member would have no
// grant here.
struct Log {
    Collection c;
    std::vector<model::SignedEvent> events;
    store::GrantedDevices granted;

    // Fills positions 0 to n-1 in creation order. The tests index into events and compare by
    // position, so this order matters.
    explicit Log(std::size_t n) {
        for (std::size_t i = 0; i < n; ++i) events.push_back(c.create(1, base::Uuid::v4(), "DL1AA").event);
        granted.emplace(c.member(1).id, c.member(1).grant);
    }
    // Passes the whole log to check_events_on and appends each progress call to reports, which the
    // caller owns and should hand in empty. The append takes no lock, so it relies on progress
    // calls never overlapping, whatever the thread count.
    std::vector<std::string> check(std::size_t threads, std::vector<Report>& reports) const {
        return store::check_events_on(threads, events, granted, c.context,
                                      [&](store::Stage s, std::size_t done, std::size_t total) {
                                          reports.emplace_back(s, done, total);
                                      });
    }
};

TEST(EventCheck, ShortLogsAreCheckedInPlaceWithTwoReports) {
    // One event fewer than the 512 of the next test. Eight threads are asked for, yet only the
    // opening 0 and the closing 511 may be reported.
    const Log log(511);
    std::vector<Report> reports;
    const std::vector<std::string> digests = log.check(8, reports);
    EXPECT_EQ(reports, (std::vector<Report>{{store::Stage::verify, 0, 511}, {store::Stage::verify, 511, 511}}));
    ASSERT_EQ(digests.size(), 511u);
    // Digests come back by position: digests[i] belongs to events[i], not to whichever check
    // finished first.
    for (std::size_t i = 0; i < digests.size(); ++i) ASSERT_EQ(digests[i], model::event_digest(log.events[i]));
}

TEST(EventCheck, LongLogsReportWholeChunksAndEndWithTheTotal) {
    const Log log(512);
    std::vector<Report> reports;
    const std::vector<std::string> digests = log.check(2, reports);
    ASSERT_FALSE(reports.empty());
    EXPECT_EQ(reports.back(), (Report{store::Stage::verify, 512, 512}));
    // The number of reports is left open. With 512 events and whole chunks of 256, the done count
    // can only be 0, 256 or 512.
    for (const Report& r : reports) {
        EXPECT_EQ(std::get<0>(r), store::Stage::verify);
        EXPECT_EQ(std::get<1>(r) % 256, 0u) << "two chunks of 256";
        EXPECT_EQ(std::get<2>(r), 512u);
    }
    for (std::size_t i = 0; i < digests.size(); ++i) ASSERT_EQ(digests[i], model::event_digest(log.events[i]));
}

TEST(EventCheck, TheFirstFailingEventInLogOrderDecides) {
    Log log(2000);
    // The last chunk's failure would often be seen first by a waiting caller.
    log.events[1990].signature = log.events[0].signature;
    // Changes the body after signing, so this event fails for another reason than 1990, which
    // carries a foreign signature. As 700 comes earlier in the log, its error has to win even if
    // 1990 is found first.
    log.events[700].body.collection_id = base::Uuid::v4();
    std::vector<Report> reports;
    // Checking event 700 alone yields the message to expect, so no error text is written into the
    // test.
    const std::string expected = message_of([&] {
        store::check_event(log.events[700], log.granted, log.c.context, true);
    });
    // Without this, the last comparison would also hold if neither call failed.
    ASSERT_NE(expected, "(no error)");
    EXPECT_EQ(message_of([&] { log.check(8, reports); }), expected);
}

// A graph of hand-made nodes; full ones point at events kept here.
class Built : public ::testing::Test {
protected:
    const base::Uuid QSO = uuid("c1000000-0000-4000-8000-000000000001");

    // Stores the event as a node under its digest and returns that node. The node points at the
    // copy in kept_, not at the argument, so it stays usable after the argument is gone.
    const store::Node& full(const Incoming& e) {
        kept_.push_back(std::make_unique<model::SignedEvent>(e.event));
        store::Node n;
        n.parents = e.event.body.parents;
        n.previous = e.event.body.previous_event_hash;
        n.event = kept_.back().get();
        n.device = e.event.body.device_id;
        n.sequence = e.event.body.sequence;
        n.entity = e.event.body.entity_id;
        n.event_id = e.event.body.event_id;
        return nodes.emplace(e.digest, n).first->second;
    }
    // Builds a node from what remains of an erased event. There is no event to point at, so the
    // kind is carried in erased_kind instead.
    const store::Node& stub(const model::ErasedEvent& e) {
        store::Node n;
        n.parents = e.parents;
        n.previous = e.previous_event_hash;
        n.stub = true;
        n.erased_kind = e.kind;
        n.device = e.device_id;
        n.sequence = e.sequence;
        n.entity = e.entity_id;
        n.event_id = e.event_id;
        return nodes.emplace(e.digest, n).first->second;
    }
    // Groups the given digests by entity, so two heads of one contact land in the same group. Each
    // digest must have been added with full or stub before, and the result points into nodes, so
    // it must not outlive the fixture.
    store::Heads heads_of(std::initializer_list<std::string> digests) {
        store::Heads heads;
        for (const std::string& d : digests) heads[nodes.at(d).entity].emplace(d, &nodes.at(d));
        return heads;
    }

    Collection c;
    store::NodeMap nodes;

private:
    // Held by pointer so that an event keeps its address when the vector grows; the nodes refer to
    // these addresses.
    std::vector<std::unique_ptr<model::SignedEvent>> kept_;
};

TEST_F(Built, PurgeHeadsShowOnlyWhenRefused) {
    const Incoming made = c.create(1, QSO, "DL1AA");
    const Incoming del = c.remove(1, made);
    const Incoming purge = c.purge(1, QSO, {erased(made), erased(del)}, {del.digest});
    full(purge);
    model::ErasedEvent other = erased(c.update(2, made, "DL1AB"));
    stub(other);

    // Accepted, the purge erased its contact.
    EXPECT_TRUE(store::contact_views(heads_of({purge.digest}), {}).empty());
    EXPECT_TRUE(store::contact_views(heads_of({purge.digest, other.digest}), {}).empty());
    // Nothing is known of a stub's content, so it shows nothing either.
    EXPECT_TRUE(store::contact_views(heads_of({other.digest}), {}).empty());

    // Refused, it left the contact in the trash.
    const std::vector<model::QsoView> views = store::contact_views(heads_of({purge.digest}), {purge.digest});
    ASSERT_EQ(views.size(), 1u);
    EXPECT_TRUE(views[0].deleted);
    // One head alone is no conflict, even when it is a refused purge.
    EXPECT_FALSE(views[0].conflict);
    ASSERT_EQ(views[0].variants.size(), 1u);
    // The head is the purge, but its variant reads as a delete, matching a contact that is still
    // in the trash.
    EXPECT_EQ(views[0].variants[0].change.kind(), model::ChangeKind::delete_);
    EXPECT_EQ(views[0].variants[0].author, c.member(1).id);
    EXPECT_TRUE(views[0].stale.empty());
}

TEST_F(Built, PutAndDeleteHeadsAreAConflictInDigestOrder) {
    const Incoming made = c.create(1, QSO, "DL1AA");
    const Incoming edit = c.update(1, made, "DL1AB");
    const Incoming del = c.remove(2, made);
    full(edit);
    full(del);
    const std::vector<model::QsoView> views = store::contact_views(heads_of({edit.digest, del.digest}), {});
    ASSERT_EQ(views.size(), 1u);
    EXPECT_EQ(views[0].id, QSO);
    // One delete among the heads is enough to mark the contact deleted, although the edit is a
    // head beside it.
    EXPECT_TRUE(views[0].deleted);
    EXPECT_TRUE(views[0].conflict);
    ASSERT_EQ(views[0].variants.size(), 2u);
    // Which of the two digests is smaller is not fixed by the test, so min and max state the order
    // without assuming it.
    EXPECT_EQ(views[0].variants[0].head, std::min(edit.digest, del.digest));
    EXPECT_EQ(views[0].variants[1].head, std::max(edit.digest, del.digest));
}

TEST_F(Built, NodeRowsFollowTheOrderAndMarkStubCreations) {
    const Incoming made = c.create(1, QSO, "DL1AA");
    const Incoming del = c.remove(1, made);
    const Incoming purge = c.purge(1, QSO, {erased(made), erased(del)}, {del.digest});
    stub(erased(made));
    stub(erased(del));
    full(purge);
    // The purge is both invalid here and in the refused set passed below; the two flags are
    // separate inputs and are checked separately.
    const store::Validity validity{{made.digest, true}, {del.digest, true}, {purge.digest, false}};
    const std::vector<projection::NodeRow> rows =
        store::node_rows({made.digest, del.digest, purge.digest}, nodes, validity, {purge.digest});
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[0].digest, made.digest);
    EXPECT_TRUE(rows[0].stub);
    EXPECT_TRUE(rows[0].creation);
    // This row comes from a stub, so its kind can only be taken from erased_kind.
    EXPECT_EQ(rows[1].kind, "delete");
    EXPECT_FALSE(rows[1].creation);
    EXPECT_EQ(rows[1].parents, std::vector<std::string>{made.digest});
    // Parent and previous coincide because member 1 made both events in a row; they remain
    // separate fields in the row.
    EXPECT_EQ(rows[1].previous, made.digest);
    EXPECT_EQ(rows[2].kind, "purge");
    EXPECT_FALSE(rows[2].valid);
    EXPECT_TRUE(rows[2].refused);
    EXPECT_FALSE(rows[0].refused);
    // Member 1 made the creation, the delete and then the purge, which gives sequences 1, 2 and 3.
    EXPECT_EQ(rows[2].sequence, 3);
    EXPECT_EQ(rows[2].device_id, c.member(1).id);
    EXPECT_EQ(rows[2].event_id, purge.event.body.event_id);
}

// Every node but the first fails for one reason of its own: marked invalid, erased by digest,
// belonging to an erased contact, not being a confirmation, or being a stub without content. A
// single row is therefore left.
TEST_F(Built, ConfirmationRowsKeepOnlyWhatIsInForce) {
    const base::Uuid GONE = uuid("c9000000-0000-4000-8000-000000000009");
    const Incoming kept = c.confirm(1, QSO, "Y");
    const Incoming invalid = c.confirm(1, QSO, "N");
    const Incoming erased_itself = c.confirm(1, QSO, "R");
    const Incoming of_gone = c.confirm(1, GONE, "Y");
    const Incoming not_confirm = c.create(1, QSO, "DL1AA");
    for (const Incoming* e : {&kept, &invalid, &erased_itself, &of_gone, &not_confirm}) full(*e);
    stub(erased(c.confirm(2, QSO, "Y")));
    store::Validity validity;
    // Must run after all nodes are added, since it walks them. Only one is marked invalid, so the
    // others have to be dropped on other grounds.
    for (const auto& [digest, node] : nodes) validity[digest] = digest != invalid.digest;
    const std::vector<store::ConfirmationRow> rows =
        store::confirmation_rows(nodes, validity, {erased_itself.digest}, {GONE});
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0], (store::ConfirmationRow{kept.digest, QSO, kept.event.body.timestamp, c.member(1).id,
                                                card("Y")}));
}

TEST(Stage, IsWrittenAsItsName) {
    // std::pair deduces const char* for the texts, so literals of different lengths still give one
    // element type for the list. The escaped quotes belong to the expected JSON string.
    for (auto [stage, text] : {std::pair{store::Stage::sign, "\"sign\""}, std::pair{store::Stage::verify, "\"verify\""},
                               std::pair{store::Stage::save, "\"save\""}}) {
        // A new writer for each stage keeps the output of one out of the next.
        json::CompactWriter w;
        store::write_stage(w, stage);
        EXPECT_EQ(w.take(), text);
    }
}

}  // namespace
}  // namespace kelvorn::replay_test
