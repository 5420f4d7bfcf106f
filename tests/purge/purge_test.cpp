/*
 * Drives Store::purge, which erases trashed contacts, against a profile with a real database. The
 * fixture writes signed events straight through the projection, each naming its parents by digest.
 * A test then passes purge a list of pairs, a contact id with the heads the caller believes are
 * current, and reads the outcome back from the event table, the graph nodes or the raw database
 * files. The connection, clock, identity and grants belong to the fixture, so every event appended
 * through it goes onto one device chain. Refusals are told apart by their message text.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/time.hpp"
#include "base/uuid.hpp"
#include "crypto/crypto.hpp"
#include "model/event.hpp"
#include "model/view.hpp"
#include "projection/append.hpp"
#include "projection/chain.hpp"
#include "projection/graph.hpp"
#include "store/admission.hpp"
#include "store/store.hpp"
#include "../store/support.hpp"
#include "../support/collection.hpp"
#include "../support/english.hpp"

namespace kelvorn::store {
namespace {

using collection_support::contact;
using collection_support::NOW_TEXT;
using model::Change;
using model::EventType;
using testing_support::message_of;
using testing_support::read_all;
using testing_support::run_bound;
using Entries = std::vector<std::pair<base::Uuid, std::vector<std::string>>>;

constexpr std::string_view STALE = "stale or incomplete heads: read QSO and explicitly select current heads";
constexpr std::string_view NOT_TRASH = "only a QSO in the trash can be erased";

class PurgeTest : public collection_support::WritingProfileTest {
protected:
    // Returns the digest of the new event, because that digest is what the next event names as its
    // parent and what purge expects as a head. Leaving out the parents suits the first event of a
    // contact.
    std::string append(const base::Uuid& entity, EventType type, Change change,
                       std::vector<std::string> parents = {}) {
        return model::event_digest(projection::append_event(conn(), context_, *identity_, granted_, *clock_, entity,
                                                            type, std::move(change), std::move(parents)));
    }

    struct Contact {
        base::Uuid id;
        std::vector<std::string> events;  // digests, in the order written
    };
    // Leaves a contact with one creation event, so events.back() is its sole head.
    Contact live(std::string call = "DL2XYZ") {
        Contact c{base::Uuid::v4(), {}};
        c.events.push_back(append(c.id, EventType::qso_created, Change::put(contact(std::move(call)))));
        return c;
    }
    // The deletion names the creation as its parent and so replaces it as head. Tests rely on this
    // when they pass only events.back() to purge.
    Contact trashed(std::string call = "DL2XYZ") {
        Contact c = live(std::move(call));
        c.events.push_back(append(c.id, EventType::qso_deleted, Change::deletion(), {c.events.back()}));
        return c;
    }
    // Corrected here and deleted elsewhere at the same time: in the trash and in conflict.
    Contact trashed_in_conflict() {
        Contact c = live();
        const std::string created = c.events.front();
        // Both events name the creation as parent and neither names the other, so the contact ends
        // with two heads. Passing events.back() alone would therefore be an incomplete selection.
        c.events.push_back(append(c.id, EventType::qso_updated, Change::put(contact("DL3ABC")), {created}));
        c.events.push_back(append(c.id, EventType::qso_deleted, Change::deletion(), {created}));
        return c;
    }

    // Dereferences the lookup unchecked, so call it only for a contact that has a row in the views
    // table.
    model::QsoView view(const base::Uuid& id) {
        return *get_json<model::QsoView>(conn(), Table::views, id.to_string());
    }
    std::int64_t count(std::string_view sql, std::initializer_list<std::string_view> texts = {}) {
        return collection_support::count(conn(), sql, texts);
    }
    std::vector<model::SignedEvent> purges() {
        std::vector<model::SignedEvent> out;
        for (model::SignedEvent& e : projection::load_events(conn()))
            if (e.body.event_type == EventType::qso_purged) out.push_back(std::move(e));
        // Sequence numbers count within one device's chain, so this order means the order of
        // writing only while all erasures in the profile come from one device.
        std::sort(out.begin(), out.end(),
                  [](const auto& a, const auto& b) { return a.body.sequence < b.body.sequence; });
        return out;
    }
};

TEST_F(PurgeTest, AnEmptyListWritesNoEvent) {
    // Something erasable must exist here; otherwise a purge that read an empty list as
    // "everything" would also leave the count unchanged.
    trashed();
    const std::int64_t events = count("SELECT count(*) FROM events");
    EXPECT_EQ(store_->purge({}), 0u);
    EXPECT_EQ(count("SELECT count(*) FROM events"), events);
    EXPECT_FALSE(conn().in_transaction());
}

TEST_F(PurgeTest, TheEventNamesTheHeadsAndListsEveryHeldEventWithoutContent) {
    const Contact c = trashed();
    clock_->advance(60'000);  // the purge takes the time of its own call
    EXPECT_EQ(store_->purge({{c.id, {c.events.back()}}}), 1u);

    const std::vector<model::SignedEvent> written = purges();
    ASSERT_EQ(written.size(), 1u);
    const model::Event& e = written.front().body;
    EXPECT_EQ(e.format, model::EVENT_FORMAT);
    EXPECT_EQ(e.collection_id, context_.collection);
    EXPECT_EQ(e.device_id, identity_->device.id);
    EXPECT_EQ(e.entity_id, c.id);
    // The creation and the deletion took 1 and 2 on this device's chain, so the erasure is 3.
    EXPECT_EQ(e.sequence, 3u);
    // With a single contact, the last event on the device chain is also the contact's head, so the
    // same digest is expected both as the chain link and as the parent.
    EXPECT_EQ(e.previous_event_hash, c.events.back());
    EXPECT_EQ(e.parents, std::vector<std::string>{c.events.back()});
    // The clock moved after the contact was trashed, so a time copied from the deletion would not
    // match.
    EXPECT_EQ(e.timestamp, "2025-03-01T18:05:05Z");
    ASSERT_EQ(e.payload.kind(), model::ChangeKind::purge);
    std::vector<std::string> listed;
    for (const model::ErasedEvent& x : *e.payload.erased()) listed.push_back(x.digest);
    // The erased events are listed in digest order, not in the order written, so the expected
    // digests are sorted before comparing.
    std::vector<std::string> expected = c.events;
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(listed, expected);
    EXPECT_NO_THROW(written.front().verify(identity_->device.signing_key, crypto::tag::event));
}

TEST_F(PurgeTest, WrongHeadsAreStaleBeforeTheTrashIsJudged) {
    const Contact gone = trashed();
    const Contact here = live();
    const std::string head = gone.events.back();
    const std::string older = gone.events.front();
    struct Case {
        const char* what;
        const Contact* contact;
        std::vector<std::string> heads;
    };
    // The deletion digest is the only head of the trashed contact, and each of the first four rows
    // misses that exact set: nothing, one too many, the same one twice, and the creation it
    // replaced. The repeated row shows that duplicates are not folded together. The last row gives
    // a live contact another contact's head and still expects the stale message, which fixes the
    // order of the two checks.
    const Case cases[] = {
        {"missing", &gone, {}},
        {"extra", &gone, {head, older}},
        {"repeated", &gone, {head, head}},
        {"outdated", &gone, {older}},
        {"live contact, unknown head", &here, {head}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(message_of([&] { store_->purge({{c.contact->id, c.heads}}); }), STALE);
    }
    EXPECT_TRUE(purges().empty());
}

TEST_F(PurgeTest, OnlyATrashedContactWithoutConflictIsErased) {
    const kelvorn::test::InEnglish in_english;
    const Contact here = live();
    const Contact split = trashed_in_conflict();
    std::vector<std::string> reversed = view(split.id).heads();
    std::reverse(reversed.begin(), reversed.end());  // any order names the same heads
    EXPECT_EQ(message_of([&] { store_->purge({{here.id, {here.events.back()}}}); }), NOT_TRASH);
    // All heads of the split contact are named here, so the head check passes and the conflict
    // alone causes the refusal.
    EXPECT_EQ(message_of([&] { store_->purge({{split.id, reversed}}); }), NOT_TRASH);
    // For a known contact an empty head list counts as stale. An unknown id gets its own message,
    // so absence is judged before the heads are compared.
    EXPECT_EQ(message_of([&] { store_->purge({{base::Uuid::v4(), {}}}); }), "cannot erase an absent QSO");
    EXPECT_TRUE(purges().empty());
}

TEST_F(PurgeTest, AHeadWhoseContentIsNotHeldHereAsksForSync) {
    const kelvorn::test::InEnglish in_english;
    const Contact c = trashed();
    // Removes only the stored event, behind the projection's back. The expected message is not the
    // stale one, so the head is still recognised without its row and the erasure stops at the lack
    // of content.
    run_bound(conn(), "DELETE FROM events WHERE id=?", {c.events.back()});
    EXPECT_EQ(message_of([&] { store_->purge({{c.id, {c.events.back()}}}); }),
              "the trash entry to erase is not complete here; synchronize first");
}

TEST_F(PurgeTest, TwoContactsGiveTwoLinkedEventsOrNone) {
    const kelvorn::test::InEnglish in_english;
    const Contact a = trashed();
    const Contact b = trashed();
    const Contact here = live();
    const std::int64_t events = count("SELECT count(*) FROM events");
    // The first contact could be erased on its own; the second is live and refuses. The unchanged
    // count below shows that the whole list stands or falls together.
    EXPECT_EQ(message_of([&] { store_->purge({{a.id, {a.events.back()}}, {here.id, {here.events.back()}}}); }),
              NOT_TRASH);
    EXPECT_EQ(count("SELECT count(*) FROM events"), events);

    EXPECT_EQ(store_->purge({{a.id, {a.events.back()}}, {b.id, {b.events.back()}}}), 2u);
    const std::vector<model::SignedEvent> written = purges();
    ASSERT_EQ(written.size(), 2u);
    EXPECT_EQ(written[0].body.entity_id, a.id);
    EXPECT_EQ(written[1].body.entity_id, b.id);
    EXPECT_EQ(written[1].body.sequence, written[0].body.sequence + 1);
    // The two erasures follow the order of the list and are chained to each other, so the second
    // can only be built once the digest of the first is known.
    EXPECT_EQ(written[1].body.previous_event_hash, model::event_digest(written[0]));
    EXPECT_EQ(written[0].body.timestamp, NOW_TEXT);
    EXPECT_EQ(written[1].body.timestamp, NOW_TEXT);
}

// A device that never wrote an event starts its chain with the erasure.
TEST_F(PurgeTest, TheFirstEventOfADeviceStartsItsChain) {
    const Contact c = trashed();
    Store other = Store::init_with_secure_store(root_ / "other", "portable", false, secure_);
    const model::Device device = other.identity().device;
    const Identity authority = store_->identity();
    // A grant ties a device to the collection and is signed with the authority's secret, here the
    // one held by the first profile.
    const auto other_grant = crypto::Signed<model::Grant>::create(
        model::Grant{context_.collection, device}, authority.authority_secret->view(), crypto::tag::grant);
    set_meta(other.connection(), CONTEXT_KEY, context_);
    // The second profile gets its own grant, under which it writes, and the grant of the device
    // whose events it is about to take in.
    insert_json(other.connection(), Table::grants, device.id.to_string(), other_grant);
    insert_json(other.connection(), Table::grants, identity_->device.id.to_string(), store_->grant());
    // What a sync would have brought over: the contact as this profile wrote it.
    std::vector<projection::Incoming> batch;
    for (model::SignedEvent& e : projection::load_events(conn())) {
        // The digest and the stored text are fetched before the event is moved into the batch;
        // afterwards e no longer holds its content.
        const std::string digest = model::event_digest(e);
        std::string text = *detail::row_text(conn(), Table::events, digest);
        batch.push_back(projection::Incoming{std::move(e), digest, std::move(text), {}});
    }
    // Puts the batch in chain order, so each event comes after the one its previous_event_hash
    // names.
    std::sort(batch.begin(), batch.end(),
              [](const auto& a, const auto& b) { return a.event.body.sequence < b.event.body.sequence; });
    // Works on a copy, so the fixture's own granted_ does not gain the second device.
    GrantedDevices both = granted_;
    both.emplace(device.id, other_grant);
    projection::append_batch(other.connection(), context_, both, std::move(batch), true);

    EXPECT_EQ(other.purge({{c.id, {c.events.back()}}}), 1u);
    const std::optional<projection::ChainLink> link = projection::last_link(other.connection(), device.id);
    ASSERT_TRUE(link.has_value());
    // The other profile already holds two events, but they belong to the first device's chain. Its
    // own chain therefore begins at 1 with no previous digest.
    EXPECT_EQ(link->sequence, 1);
    EXPECT_EQ(link->previous, std::nullopt);
}

TEST_F(PurgeTest, ARevokedDeviceCannotErase) {
    const Contact c = trashed();
    // The row's id alone marks the device as revoked here; the empty JSON object carries no
    // details.
    run_bound(conn(), "INSERT INTO revocations(id,json) VALUES (?,'{}')", {identity_->device.id.to_string()});
    // No InEnglish object exists in this test, so the refusal is expected in Polish.
    EXPECT_EQ(message_of([&] { store_->purge({{c.id, {c.events.back()}}}); }), "urządzenie zostało odłączone");
}

TEST_F(PurgeTest, AContactOfMoreThan1024EventsIsRefusedByAdmission) {
    const base::Uuid id = base::Uuid::v4();
    {
        // One batch, so that a thousand events do not take a thousand transactions.
        sqlite::Transaction tx(conn(), sqlite::Begin::immediate);
        projection::Chain chain(conn(), context_, *identity_, *clock_);
        chain.push(id, EventType::qso_created, Change::put(contact()), {});
        // Each update names the event before it, which keeps a single head. The callsign
        // alternates, with DL3ABC at i = 0 and DL2XYZ at i = 1, so neighbouring updates differ in
        // content.
        for (int i = 0; i < 1023; ++i)
            chain.push(id, EventType::qso_updated, Change::put(contact(i % 2 ? "DL2XYZ" : "DL3ABC")),
                       {chain.events().back().digest});
        chain.push(id, EventType::qso_deleted, Change::deletion(), {chain.events().back().digest});
        std::vector<projection::Incoming> batch = chain.take_events();
        tx.commit();
        projection::append_batch(conn(), context_, granted_, std::move(batch), false);
    }
    const std::int64_t events = count("SELECT count(*) FROM events");
    // One creation, 1023 updates and one deletion make 1025, one more than the limit in the test's
    // name.
    ASSERT_EQ(events, 1025);
    // The heads come from the view and the contact is in the trash without conflict, so neither
    // the stale nor the trash refusal applies and the size decides.
    const std::string message = message_of([&] { store_->purge({{id, view(id).heads()}}); });
    EXPECT_EQ(message, "invalid purge");
    EXPECT_EQ(count("SELECT count(*) FROM events"), events);
    EXPECT_TRUE(purges().empty());
    EXPECT_FALSE(view(id).heads().empty());
}

// What the user was promised: after the erasure the contact cannot be read back
// from the profile's files, not even from freed pages or the write-ahead log.
TEST_F(PurgeTest, TheErasedContactIsGoneFromTheFiles) {
    const Contact c = trashed("ZZ9PRG");
    const Contact kept = trashed("DL7KEP");
    const std::string qso_id = c.id.to_string();
    // This claim and the proof below point to the contact only through qso_id inside their JSON,
    // at the top level in one and under body in the other. The erasure has to find both.
    run_bound(conn(), "INSERT INTO claims(id,json) VALUES ('c1',?)", {"{\"qso_id\":\"" + qso_id + "\"}"});
    run_bound(conn(), "INSERT INTO proofs(id,json) VALUES ('p1',?)",
              {"{\"body\":{\"qso_id\":\"" + qso_id + "\"},\"signature\":\"" + std::string(128, 'a') +
               "\",\"signer\":\"" + identity_->device.signing_key + "\"}"});
    // Reads the raw bytes of the database file and its write-ahead log instead of asking SQL, so
    // leftovers in freed pages count as held too.
    const auto held = [&](std::string_view text) {
        return read_all(database()).find(text) != std::string::npos ||
               read_all(profile() / "kelvorn.sqlite3-wal").find(text) != std::string::npos;
    };
    // Proves that the search can find the callsign before the erasure; without this, its absence
    // later would show nothing.
    ASSERT_TRUE(held("ZZ9PRG"));

    EXPECT_EQ(store_->purge({{c.id, {c.events.back()}}}), 1u);

    for (const std::string& d : c.events) {
        SCOPED_TRACE(d);
        EXPECT_EQ(count("SELECT count(*) FROM events WHERE id=?", {d}), 0);
        // The event row is gone, but its graph node stays as a stub, so the digest remains known
        // without the content.
        const std::optional<projection::NodeRow> node = projection::node(conn(), d);
        ASSERT_TRUE(node.has_value());
        EXPECT_TRUE(node->stub);
    }
    EXPECT_EQ(count("SELECT count(*) FROM claims"), 0);
    EXPECT_EQ(count("SELECT count(*) FROM proofs"), 0);
    EXPECT_EQ(count("SELECT count(*) FROM events WHERE id=?", {kept.events.front()}), 1);
    EXPECT_FALSE(held("ZZ9PRG"));
    // The neighbour's callsign is still found, so the line above did not pass merely because the
    // files were empty or unreadable.
    EXPECT_TRUE(held("DL7KEP"));
}

// The checkpoint after the commit is housekeeping. Reporting its failure would
// send the caller into a retry that the committed erasure refuses.
TEST_F(PurgeTest, AFailedCheckpointAfterTheCommitIsNoFailure) {
    const kelvorn::test::InEnglish in_english;
    const Contact c = trashed();
    // A statement left half-read keeps a read transaction open on the connection,
    // which makes every checkpoint on it fail.
    sqlite::Statement reader = conn().prepare("SELECT id FROM grants");
    ASSERT_TRUE(reader.step());
    // Confirms that the open reader really blocks a checkpoint; otherwise the purge below would
    // meet no failure at all.
    ASSERT_NE(message_of([&] { conn().execute("PRAGMA wal_checkpoint(TRUNCATE)"); }), "(no error)");

    EXPECT_EQ(store_->purge({{c.id, {c.events.back()}}}), 1u);
    // Ends the half-read statement and its read transaction, so the checks that follow see only
    // what the purge left behind.
    reader.reset();
    EXPECT_FALSE(conn().in_transaction());
    EXPECT_EQ(purges().size(), 1u);
    EXPECT_EQ(count("SELECT count(*) FROM events WHERE id=?", {c.events.front()}), 0);
    // This is the retry a caller would make if the checkpoint failure were reported: the contact
    // is already gone.
    EXPECT_EQ(message_of([&] { store_->purge({{c.id, {c.events.back()}}}); }), "cannot erase an absent QSO");
}

}  // namespace
}  // namespace kelvorn::store
