// The whole-log replay judged on bundles made by hand: what it accepts, what
// each refusal says, and the rows it derives for purges and revocations.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "replay/replay.hpp"
#include "store/admission.hpp"
#include "store/store.hpp"
#include "support.hpp"

namespace kelvorn::replay_test {
namespace {

using store::project_all_with;

// These ids sort as they are numbered, and the views come ordered by contact, so a test can expect
// the first contact at index 0.
const base::Uuid REPLAY_QSO_1 = uuid("c1000000-0000-4000-8000-000000000001");
const base::Uuid REPLAY_QSO_2 = uuid("c2000000-0000-4000-8000-000000000002");

// Reports no progress and lets an error through to the caller, where message_of turns it into text
// to compare.
store::Projection replay(const Collection& c, const store::Bundle& b) {
    return project_all_with(c.context, b, store::quiet);
}

// Throws for an unknown digest, since a reference has no empty value to return. The row belongs to
// the projection, which must outlive the reference.
const projection::NodeRow& row_of(const store::Projection& p, const std::string& digest) {
    for (const projection::NodeRow& r : p.nodes)
        if (r.digest == digest) return r;
    throw Error("no node " + digest);
}

TEST(Replay, AnEmptyBundleGivesAnEmptyResult) {
    // The collection exists only for its context. Having no events and no grants is not an error.
    Collection c;
    const store::Projection p = replay(c, store::Bundle{});
    EXPECT_TRUE(p.views.empty());
    EXPECT_TRUE(p.nodes.empty());
    EXPECT_TRUE(p.confirmations.empty());
    EXPECT_TRUE(p.erased_events.empty());
    EXPECT_TRUE(p.erased_contacts.empty());
}

// Each case breaks one rule of an otherwise sound collection.
TEST(Replay, RefusalsNameTheFirstRuleBroken) {
    struct Case {
        const char* expected;
        // Each function gets a fresh collection and returns a bundle with one fault. Where an
        // event body is changed by hand it is signed again, so the signature is not what gets
        // refused.
        std::function<store::Bundle(Collection&)> make;
    };
    const Case cases[] = {
        {"prototype collection limit exceeded",
         [](Collection& c) {
             // One grant more than the 64 allowed. The copies also repeat a device key, so the
             // message shows that the limit is checked before the keys are.
             store::Bundle b = bundle_of(c, {c.create(1, REPLAY_QSO_1, "DL1AA")});
             b.grants.assign(65, c.member(1).grant);
             return b;
         }},
        {"duplicate device keys",  // 64 grants pass the limit and meet the next check
         [](Collection& c) {
             store::Bundle b;
             b.grants.assign(64, c.member(1).grant);
             return b;
         }},
        {"duplicate device UUID",
         [](Collection& c) {
             store::Bundle b;
             // Device 1's grant with device 2's key: the keys now differ, so the check for equal
             // keys passes and the shared UUID is what remains. The changed body is signed again
             // below, as the old signature no longer fits it.
             crypto::Signed<model::Grant> g = c.member(1).grant;
             g.body.device.signing_key = c.member(2).grant.body.device.signing_key;
             b.grants = {c.member(1).grant,
                         crypto::Signed<model::Grant>::create(
                             g.body, crypto::Signer::from_secret(secret(0)), crypto::tag::grant)};
             return b;
         }},
        {"invalid revocation",
         [](Collection& c) {
             store::Bundle b = bundle_of(c, {});
             // Device 1 is the only one granted, so the revocation of device 7 names a device the
             // bundle does not know.
             b.grants = {c.member(1).grant};
             b.revocations = {c.revoke(Collection::device_id(7), 0, std::nullopt)};
             return b;
         }},
        {"invalid revocation frontier",
         [](Collection& c) {
             c.member(1);
             store::Bundle b = bundle_of(c, {});
             // A frontier is a sequence together with the digest of the event at that place. Here
             // there is a digest but the sequence is 0; the next case has sequence 3 without a
             // digest. Sequence 0 without a digest is the accepted way to say that no event
             // counts.
             b.revocations = {c.revoke(c.member(1).id, 0, std::string(64, 'a'))};
             return b;
         }},
        {"invalid revocation frontier",
         [](Collection& c) {
             c.member(1);
             store::Bundle b = bundle_of(c, {});
             b.revocations = {c.revoke(c.member(1).id, 3, std::nullopt)};
             return b;
         }},
        {"duplicate revocation",
         [](Collection& c) {
             c.member(1);
             store::Bundle b = bundle_of(c, {});
             // Each of the two would be accepted alone; naming the same device twice is the fault.
             b.revocations = {c.revoke(c.member(1).id, 0, std::nullopt), c.revoke(c.member(1).id, 0, std::nullopt)};
             return b;
         }},
        {"event UUID equivocation",
         [](Collection& c) {
             const Incoming e = c.create(1, REPLAY_QSO_1, "DL1AA");
             // The very same event listed twice already counts as a repeated event UUID.
             return bundle_of(c, {e, e});
         }},
        {"replica sequence fork",
         [](Collection& c) {
             const Incoming a = c.create(1, REPLAY_QSO_1, "DL1AA");
             // The copy keeps device 1 and its sequence 1 but gets a new event UUID and another
             // contact. That keeps it clear of the UUID check and of the duplicate creation,
             // leaving two events at one place in the chain.
             model::Event fork = a.event.body;
             fork.event_id = base::Uuid::v4();
             fork.entity_id = REPLAY_QSO_2;
             return bundle_of(c, {a, c.sign(1, fork)});
         }},
        {"erased event author not authorized",
         [](Collection& c) {
             const Incoming del = c.remove(1, c.create(1, REPLAY_QSO_1, "DL1AA"));
             // Starts from a well-formed entry and makes it an event of device 9, which has no
             // grant. The purge itself is signed by device 1, a member, so the refusal concerns
             // the author named inside it.
             model::ErasedEvent stranger = erased(del);
             stranger.digest = std::string(64, 'b');
             stranger.device_id = Collection::device_id(9);
             stranger.sequence = 1;
             stranger.event_id = base::Uuid::v4();
             stranger.kind = model::ErasedKind::delete_;
             return bundle_of(c, {c.purge(1, REPLAY_QSO_1, {stranger}, {stranger.digest})});
         }},
        {"revocation frontier mismatch",
         [](Collection& c) {
             c.member(1);
             const Incoming other = c.create(2, REPLAY_QSO_1, "DL1AA");
             store::Bundle b = bundle_of(c, {other});
             // The frontier is well formed, with sequence 1 and a digest, but that digest belongs
             // to an event of device 2. Device 1 has no event in this bundle.
             b.revocations = {c.revoke(c.member(1).id, 1, other.digest)};
             return b;
         }},
        {"first event has predecessor",
         [](Collection& c) {
             model::Event e = c.create(1, REPLAY_QSO_1, "DL1AA").event.body;
             // The event stays the first of its device, and the first in a chain has nothing
             // before it to name.
             e.previous_event_hash = std::string(64, 'c');
             return bundle_of(c, {c.sign(1, e)});
         }},
        {"missing previous hash",
         [](Collection& c) {
             const Incoming first = c.create(1, REPLAY_QSO_1, "DL1AA");
             model::Event e = c.update(1, first, "DL1AB").event.body;
             // The opposite case: the second event of the chain no longer names the first.
             e.previous_event_hash.reset();
             return bundle_of(c, {first, c.sign(1, e)});
         }},
        {"missing previous event; retry complete sync",
         [](Collection& c) {
             // Signed and thrown away. It still moves device 1's chain on, so the event in the
             // bundle is the second and names a predecessor the bundle does not have.
             c.create(1, REPLAY_QSO_1, "DL1AA");
             return bundle_of(c, {c.create(1, REPLAY_QSO_2, "DL2BB")});
         }},
        {"invalid author chain",
         [](Collection& c) {
             const Incoming first = c.create(1, REPLAY_QSO_1, "DL1AA");
             model::Event e = c.create(1, REPLAY_QSO_2, "DL2BB").event.body;
             // The previous hash still names the first event, but the sequence jumps from 1 to 3
             // where 2 is due.
             e.sequence = 3;
             return bundle_of(c, {first, c.sign(1, e)});
         }},
        {"invalid or duplicate QSO creation",
         [](Collection& c) { return bundle_of(c, {c.create(1, REPLAY_QSO_1, "DL1AA"), c.create(2, REPLAY_QSO_1, "DL1AB")}); }},
        {"missing QSO parent; retry complete sync",
         [](Collection& c) {
             const Incoming first = c.create(1, REPLAY_QSO_1, "DL1AA");
             // Signed by device 2 and left out of the bundle. Device 1's own chain is complete, so
             // the missing parent is the only gap.
             const Incoming lost = c.create(2, REPLAY_QSO_1, "DL1AB");
             return bundle_of(c, {first, c.update(1, lost, "DL1AC")});
         }},
        {"parent belongs to different QSO",
         [](Collection& c) {
             const Incoming one = c.create(1, REPLAY_QSO_1, "DL1AA");
             const Incoming two = c.create(1, REPLAY_QSO_2, "DL2BB");
             // Made as an edit of the second contact and then moved to the first, so its parent
             // stays with the second.
             model::Event e = c.update(1, two, "DL2BC").event.body;
             e.entity_id = REPLAY_QSO_1;
             return bundle_of(c, {one, two, c.sign(1, e)});
         }},
        {"an erased QSO cannot change again",
         [](Collection& c) {
             const Incoming made = c.create(1, REPLAY_QSO_1, "DL1AA");
             const Incoming del = c.remove(1, made);
             // A purge that is accepted, since its parent is the delete and its entries match the
             // held events. The update on top of it is the fault.
             const Incoming gone = c.purge(1, REPLAY_QSO_1, {erased(made), erased(del)}, {del.digest});
             return bundle_of(c, {made, del, gone, c.update(1, gone, "DL1AB")});
         }},
        {"tombstone requires explicit restore",
         [](Collection& c) {
             const Incoming made = c.create(1, REPLAY_QSO_1, "DL1AA");
             const Incoming del = c.remove(1, made);
             // The update builds directly on the delete, and only a restore may do that.
             return bundle_of(c, {made, del, c.update(1, del, "DL1AB")});
         }},
        {"restore without delete parent",
         [](Collection& c) {
             const Incoming made = c.create(1, REPLAY_QSO_1, "DL1AA");
             // The restore builds on the creation, so there is no delete for it to undo.
             return bundle_of(c, {made, c.restore(1, made, "DL1AB")});
         }},
        {"only a QSO in the trash can be erased",
         [](Collection& c) {
             const Incoming made = c.create(1, REPLAY_QSO_1, "DL1AA");
             // The purge builds on the creation instead of a delete: the contact never went to the
             // trash.
             return bundle_of(c, {made, c.purge(1, REPLAY_QSO_1, {erased(made)}, {made.digest})});
         }},
        {"causal cycle",
         [](Collection& c) {
             // An erased delete that names itself: its own digest is chosen by
             // the purge, so nothing stops it but the ordering.
             c.member(2);
             model::ErasedEvent loop;
             loop.digest = std::string(64, 'd');
             loop.event_id = base::Uuid::v4();
             loop.device_id = c.member(2).id;
             // First in device 2's chain, with no predecessor named, so the entry passes as a
             // chain and the loop lies in its parents alone.
             loop.sequence = 1;
             loop.entity_id = REPLAY_QSO_1;
             loop.parents = {loop.digest};
             loop.kind = model::ErasedKind::delete_;
             return bundle_of(c, {c.purge(1, REPLAY_QSO_1, {loop}, {loop.digest})});
         }},
    };
    // A new collection for each case keeps chains and members of one from reaching the next.
    for (const Case& k : cases) {
        SCOPED_TRACE(k.expected);
        Collection c;
        const store::Bundle b = k.make(c);
        EXPECT_EQ(message_of([&] { replay(c, b); }), k.expected);
    }
}

TEST(Replay, EveryCountedListMayBeFullButNoFuller) {
    struct Case {
        const char* list;
        // Fills the list with default entries. A full list is expected to pass, so for these lists
        // the replay looks at the number and not at the content.
        std::function<void(store::Bundle&, std::size_t)> fill;
        std::size_t cap;
    };
    const Case cases[] = {
        {"packs", [](store::Bundle& b, std::size_t n) { b.packs.resize(n); }, 64},
        {"links", [](store::Bundle& b, std::size_t n) { b.links.resize(n); }, 256},
        {"claims", [](store::Bundle& b, std::size_t n) { b.claims.resize(n); }, 10000},
        {"peer_claims", [](store::Bundle& b, std::size_t n) { b.peer_claims.resize(n); }, 10000},
        {"proofs", [](store::Bundle& b, std::size_t n) { b.proofs.resize(n); }, 10000},
    };
    Collection c;
    for (const Case& k : cases) {
        SCOPED_TRACE(k.list);
        store::Bundle full;
        k.fill(full, k.cap);
        EXPECT_EQ(message_of([&] { replay(c, full); }), "(no error)");
        store::Bundle over;
        // One entry past the cap is enough for the refusal; at the cap itself the replay has just
        // passed.
        k.fill(over, k.cap + 1);
        EXPECT_EQ(message_of([&] { replay(c, over); }), "prototype collection limit exceeded");
    }
}

// The event limit through its seam: two million events are not written here.
TEST(Replay, TheEventLimitTakesAFullLogButNoMoreAndRevocationsAreNotCounted) {
    const std::size_t limit = 5;
    // The check is called directly with a limit of 5, so five empty events stand for a full log.
    // The 15 revocations exceed that limit and must not matter, and 64 grants are exactly as many
    // as allowed.
    store::Bundle b;
    b.events.resize(limit);
    b.revocations.resize(limit + 10);
    b.grants.resize(64);
    EXPECT_EQ(message_of([&] { store::detail::check_collection_limits(b, limit); }), "(no error)");
    b.events.resize(limit + 1);
    EXPECT_EQ(message_of([&] { store::detail::check_collection_limits(b, limit); }),
              "prototype collection limit exceeded");
    // With no events even a limit of 0 passes, because only a count above the limit is refused.
    b.events.clear();
    EXPECT_EQ(message_of([&] { store::detail::check_collection_limits(b, 0); }), "(no error)");
}

TEST(Replay, ChecksOfGrantsRevocationsAndEventsPassTheirOwnErrorsThrough) {
    Collection c;
    const crypto::Signed<model::Grant> forged = c.forged_grant(1);
    store::Bundle b;
    b.grants = {forged};
    // The expected text comes from the check itself, so this test asks only that the replay pass
    // it on unchanged. The assertion after it makes sure that the forged grant does fail.
    const std::string grant_error = message_of([&] { store::check_grant(forged, c.context); });
    ASSERT_NE(grant_error, "(no error)");
    EXPECT_EQ(message_of([&] { replay(c, b); }), grant_error);

    b = bundle_of(c, {});
    b.grants = {c.member(1).grant};
    crypto::Signed<model::Revocation> revocation = c.revoke(c.member(1).id, 0, std::nullopt);
    // The signature belongs to the revocation of another device, so it does not fit this body.
    revocation.signature = c.revoke(c.member(2).id, 0, std::nullopt).signature;
    const std::string revocation_error =
        message_of([&] { revocation.verify(c.context.authority, crypto::tag::revocation); });
    ASSERT_NE(revocation_error, "(no error)");
    b.revocations = {revocation};
    EXPECT_EQ(message_of([&] { replay(c, b); }), revocation_error);

    // The first failing event in bundle order decides, not the first to fail.
    Collection d;
    std::vector<Incoming> events;
    // Two faults in one long log: event 550 carries its neighbour's signature, and event 20 names
    // device 5 as its author, which is no member. The one at 20 has to be reported, whichever
    // check finishes first.
    for (int i = 0; i < 600; ++i) events.push_back(d.create(1, base::Uuid::v4(), "DL1AA"));
    events[550].event.signature = events[551].event.signature;
    model::Event stranger = events[20].event.body;
    stranger.device_id = Collection::device_id(5);
    events[20].event.body = stranger;
    b = bundle_of(d, events);
    const std::string first_error =
        message_of([&] { store::check_event(b.events[20], {{d.member(1).id, d.member(1).grant}}, d.context, true); });
    // Event 20's body no longer fits its signature either, so this also shows that the author is
    // looked up before the signature is verified.
    EXPECT_EQ(first_error, "event author not authorized");
    EXPECT_EQ(message_of([&] { replay(d, b); }), first_error);
}

// The signatures of a long log are verified while the graph is built; the
// answer must still be the one a walk of the checks in order gives.
TEST(Replay, ABadSignatureComesBeforeAFaultOfTheGraphOnShortAndLongLogs) {
    // One short log and one long one, since only the long one verifies beside the building of the
    // graph.
    for (const int count : {10, 600}) {
        SCOPED_TRACE(count);
        Collection d;
        std::vector<Incoming> events;
        events.push_back(d.create(1, REPLAY_QSO_1, "DL1AA"));
        // Starting at 2 leaves room for the first event and the repeated creation, so the log has
        // exactly count events.
        for (int i = 2; i < count; ++i) events.push_back(d.create(1, base::Uuid::v4(), "DL1AA"));
        events.push_back(d.create(1, REPLAY_QSO_1, "DL1AB"));  // the contact created twice
        // Run with sound signatures first, to show that the fault of the graph is there and is
        // found when nothing comes before it.
        EXPECT_EQ(message_of([&] { replay(d, bundle_of(d, events)); }), "invalid or duplicate QSO creation");

        // Event 5 of 10 or event 300 of 600 gets its successor's signature. Both faults are now
        // present, and the signature must be the one reported.
        events[count / 2].event.signature = events[count / 2 + 1].event.signature;
        const store::Bundle b = bundle_of(d, events);
        const std::string signature_error = message_of(
            [&] { b.events[count / 2].verify(d.member(1).signer.public_key(), crypto::tag::event); });
        ASSERT_NE(signature_error, "(no error)");
        EXPECT_EQ(message_of([&] { replay(d, b); }), signature_error);

        // The two halves, as the rebuild calls them, answer the same.
        EXPECT_EQ(message_of([&] {
                      // Construction and projection share one lambda, so the error may come out of
                      // either of them; what counts is its text.
                      store::Replay split(d.context, b, store::quiet);
                      store::Projection out;
                      split.project_nodes(out);
                  }),
                  signature_error);
    }
}

TEST(Replay, ConflictsAndDeletesShowInTheViews) {
    Collection c;
    const Incoming made = c.create(1, REPLAY_QSO_1, "DL1AA");
    // The edit and the delete both build on the creation, from different devices, so neither
    // replaces the other.
    const Incoming edit = c.update(1, made, "DL1AB");
    const Incoming del = c.remove(2, made);
    const Incoming single = c.create(2, REPLAY_QSO_2, "DL2BB");
    const store::Projection p = replay(c, bundle_of(c, {made, edit, del, single}));
    ASSERT_EQ(p.views.size(), 2u);
    const model::QsoView& both = p.views[0];
    EXPECT_EQ(both.id, REPLAY_QSO_1);
    // A contact can be in conflict and deleted at once: one of its open heads is a delete and the
    // other is not.
    EXPECT_TRUE(both.conflict);
    EXPECT_TRUE(both.deleted);
    ASSERT_EQ(both.variants.size(), 2u);
    // Variants are ordered by the digest of their head. Which change gets the lower digest is not
    // fixed here, so the loop below tells them apart by head and not by index.
    EXPECT_LT(both.variants[0].head, both.variants[1].head);
    for (const model::Variant& v : both.variants) {
        if (v.head == del.digest) {
            EXPECT_EQ(v.change.kind(), model::ChangeKind::delete_);
            EXPECT_EQ(v.author, c.member(2).id);
        } else {
            EXPECT_EQ(v.head, edit.digest);
            EXPECT_EQ(v.change, edit.event.body.payload);
        }
    }
    EXPECT_EQ(p.views[1].id, REPLAY_QSO_2);
    EXPECT_FALSE(p.views[1].conflict);
    EXPECT_FALSE(p.views[1].deleted);
    EXPECT_EQ(p.nodes.size(), 4u);
    // Every node comes after what it builds on.
    std::map<std::string, std::size_t> at;
    for (std::size_t i = 0; i < p.nodes.size(); ++i) at[p.nodes[i].digest] = i;
    EXPECT_LT(at[made.digest], at[edit.digest]);
    EXPECT_LT(at[made.digest], at[del.digest]);
    // The two concern different contacts. The order comes from device 2's chain, in which the
    // delete was signed first.
    EXPECT_LT(at[del.digest], at[single.digest]);
}

TEST(Replay, AnAcceptedPurgeErasesItsContactAndItsConfirmations) {
    Collection c;
    const Incoming made = c.create(1, REPLAY_QSO_1, "DL1AA");
    const Incoming confirmed = c.confirm(1, REPLAY_QSO_1, "Y");
    const Incoming del = c.remove(1, made);
    const Incoming kept = c.create(1, REPLAY_QSO_2, "DL2BB");
    const Incoming kept_card = c.confirm(1, REPLAY_QSO_2, "Y");
    // The confirmation of the same contact is not among the erased events, so it is checked
    // separately below.
    const Incoming purge = c.purge(1, REPLAY_QSO_1, model::erase_events(envelopes({made, del})), {del.digest});
    const store::Projection p = replay(c, bundle_of(c, {made, confirmed, del, kept, kept_card, purge}));

    EXPECT_EQ(p.erased_contacts, std::set<base::Uuid>{REPLAY_QSO_1});
    // Holds the creation and the delete that the purge lists, and neither the confirmation nor the
    // purge itself.
    EXPECT_EQ(p.erased_events, (std::set<std::string>{made.digest, del.digest}));
    ASSERT_EQ(p.views.size(), 1u);
    EXPECT_EQ(p.views[0].id, REPLAY_QSO_2);
    // Two confirmations were replayed; the one for the erased contact gives no row.
    ASSERT_EQ(p.confirmations.size(), 1u);
    EXPECT_EQ(p.confirmations[0].digest, kept_card.digest);
    EXPECT_EQ(p.confirmations[0].timestamp, kept_card.event.body.timestamp);
    EXPECT_EQ(p.confirmations[0].confirmation, card("Y"));
    // The erased contact's confirmation keeps its node and its own verdicts.
    EXPECT_TRUE(row_of(p, confirmed.digest).valid);
    const projection::NodeRow& purge_row = row_of(p, purge.digest);
    EXPECT_EQ(purge_row.kind, "purge");
    EXPECT_TRUE(purge_row.valid);
    EXPECT_FALSE(purge_row.refused);
    EXPECT_FALSE(row_of(p, made.digest).stub) << "stubs are the rebuild's to write";
}

TEST(Replay, AMismatchedPurgeIsRefusedAndLeavesTheContactInTheTrash) {
    Collection c;
    const Incoming made = c.create(1, REPLAY_QSO_1, "DL1AA");
    const Incoming del = c.remove(1, made);
    model::ErasedEvent wrong = erased(made);
    // The held creation is the first event of its device, so sequence 5 contradicts it.
    wrong.sequence = 5;
    const Incoming purge = c.purge(1, REPLAY_QSO_1, {wrong, erased(del)}, {del.digest});
    const store::Projection p = replay(c, bundle_of(c, {made, del, purge}));

    EXPECT_TRUE(p.erased_contacts.empty());
    EXPECT_TRUE(p.erased_events.empty());
    EXPECT_TRUE(row_of(p, purge.digest).refused);
    // Refused and invalid are separate verdicts. A refused purge stays a valid event of the graph
    // and only fails to erase.
    EXPECT_TRUE(row_of(p, purge.digest).valid);
    ASSERT_EQ(p.views.size(), 1u);
    EXPECT_TRUE(p.views[0].deleted);
    EXPECT_FALSE(p.views[0].conflict);
    ASSERT_EQ(p.views[0].variants.size(), 1u);
    // The refused purge still takes the delete's place as the only head and reads as a delete
    // itself, so the contact stays in the trash without a conflict.
    EXPECT_EQ(p.views[0].variants[0].head, purge.digest);
    EXPECT_EQ(p.views[0].variants[0].change.kind(), model::ChangeKind::delete_);
}

TEST(Replay, APurgeThatPutsTwoErasedEventsAtOnePlaceIsRefused) {
    // Neither entry names a held event, so each alone would pass; together
    // they would give one chain position two stubs.
    Collection c;
    const Incoming made = c.create(1, REPLAY_QSO_1, "DL1AA");
    const Incoming del = c.remove(2, made);
    model::ErasedEvent twin = erased(made);
    twin.digest = std::string(64, 'e');
    // Device 1 has a single event here, at sequence 1, so place 7 is free. The copy below keeps
    // the device and the sequence and differs in digest and event UUID.
    twin.sequence = 7;
    twin.event_id = base::Uuid::v4();
    model::ErasedEvent other = twin;
    other.digest = std::string(64, 'f');
    other.event_id = base::Uuid::v4();
    const Incoming purge = c.purge(2, REPLAY_QSO_1, {erased(made), erased(del), twin, other}, {del.digest});
    const store::Projection p = replay(c, bundle_of(c, {made, del, purge}));
    EXPECT_TRUE(row_of(p, purge.digest).refused);
    // The creation, the delete and the purge. A refused purge adds no stubs for the entries it
    // lists.
    EXPECT_EQ(p.nodes.size(), 3u) << "no stub taken over";
    EXPECT_TRUE(p.erased_contacts.empty());
}

TEST(Replay, AnErasedEventWhoseContentIsGoneBecomesAStub) {
    // A second replay after the rebuild forgot the content: the purge alone
    // now carries the erased events.
    Collection c;
    const Incoming made = c.create(1, REPLAY_QSO_1, "DL1AA");
    const Incoming del = c.remove(1, made);
    const Incoming purge = c.purge(1, REPLAY_QSO_1, model::erase_events(envelopes({made, del})), {del.digest});
    // The purge is the third event of its device, and its predecessor is not in the bundle. The
    // erased entries stand in for the creation and the delete, so this is not refused as a missing
    // event.
    const store::Projection p = replay(c, bundle_of(c, {purge}));
    ASSERT_EQ(p.nodes.size(), 3u);
    EXPECT_EQ(p.nodes[0].digest, made.digest);
    EXPECT_TRUE(p.nodes[0].stub);
    // The purge's entry keeps enough for the stub to show that the event created the contact and
    // of what kind it was.
    EXPECT_TRUE(p.nodes[0].creation);
    EXPECT_EQ(p.nodes[0].kind, "put");
    EXPECT_EQ(p.nodes[1].kind, "delete");
    EXPECT_TRUE(p.nodes[1].stub);
    EXPECT_EQ(p.nodes[2].digest, purge.digest);
    EXPECT_TRUE(p.views.empty());
    EXPECT_EQ(p.erased_contacts, std::set<base::Uuid>{REPLAY_QSO_1});
    EXPECT_TRUE(p.erased_events.empty()) << "only events still held in full are erased again";
}

TEST(Replay, EventsOfARevokedDeviceAfterItsFrontierAreInvalidAndSoIsWhatBuildsOnThem) {
    struct Case {
        const char* label;
        bool with_frontier;
    };
    // A revocation with a frontier lets the device's events up to that place stand; one without
    // lets none stand.
    for (const Case k : {Case{"through its first event", true}, Case{"without a frontier", false}}) {
        SCOPED_TRACE(k.label);
        Collection c;
        const Incoming first = c.create(1, REPLAY_QSO_1, "DL1AA");
        const Incoming second = c.update(1, first, "DL1AB");
        const Incoming other = c.create(2, REPLAY_QSO_2, "DL2BB");
        const Incoming on_top = c.update(2, second, "DL1AC");
        // Listed out of order on purpose to the chain: device 2 signed the last one before the one
        // ahead of it, and the replay accepts that.
        store::Bundle b = bundle_of(c, {first, second, on_top, other});
        b.revocations = {k.with_frontier ? c.revoke(c.member(1).id, 1, first.digest)
                                         : c.revoke(c.member(1).id, 0, std::nullopt)};
        const store::Projection p = replay(c, b);
        EXPECT_EQ(row_of(p, first.digest).valid, k.with_frontier);
        EXPECT_FALSE(row_of(p, second.digest).valid);
        // Device 2 is not revoked. Its edit is invalid because its parent is, while its other
        // event, on another contact, stays valid.
        EXPECT_FALSE(row_of(p, on_top.digest).valid);
        EXPECT_TRUE(row_of(p, other.digest).valid);
        std::vector<base::Uuid> ids;
        for (const model::QsoView& v : p.views) ids.push_back(v.id);
        // Without a frontier the creation of the first contact is invalid too, so that contact has
        // no view at all.
        EXPECT_EQ(ids, k.with_frontier ? (std::vector<base::Uuid>{REPLAY_QSO_1, REPLAY_QSO_2}) : std::vector<base::Uuid>{REPLAY_QSO_2});
        if (k.with_frontier) {
            // Both later edits are left out, so the view falls back to the last valid event, the
            // creation.
            EXPECT_EQ(p.views[0].variants[0].head, first.digest);
        }
    }
}

}  // namespace
}  // namespace kelvorn::replay_test
