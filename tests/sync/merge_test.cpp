// The page merge: what each family must be to be stored, the page as one
// transaction, events carried over to the next page, and two devices that end
// up with the same state after exchanging their bundles.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cctype>

#include "../relay_route/addresses.hpp"
#include "support.hpp"
#include "../support/english.hpp"

namespace kelvorn::sync::testing_support {
namespace {


// Feeds bundles to a store and checks what is kept, what is refused and what waits. The usual path
// is a history of signed events written on B, exported with bundle(), merged into A, and then
// compared through the views and the state hash. Refusals are checked by their message and by a
// dump of the whole database before and after, which must be equal because a page is one
// transaction. The group tests hand pages to a PageGroup under a clock they move by hand and read
// the committed state through a second connection. The last tests pass events through
// checked_ahead before the merge and expect the outcome of a plain merge.
class Merge : public SyncTest {};

TEST_F(Merge, BundleOfBMergedIntoAGivesTheSameState) {
    write_on_b(b_history());
    const store::Bundle from_b = b_->bundle();
    ASSERT_EQ(from_b.events.size(), 5u);
    ASSERT_EQ(from_b.grants.size(), 2u);

    a_->merge(from_b);
    EXPECT_EQ(views_of(a_->connection()), views_of(b_->connection()));
    EXPECT_EQ(a_->state_hash(), b_->state_hash());
    // Five events make three views: events 0, 1 and 2 each start a contact, while 3 and 4 carry on
    // the contact of event 0. The purge tests below erase exactly that contact.
    EXPECT_EQ(count(a_->connection(), "SELECT count(*) FROM views"), 3);

    // A second merge finds everything present and changes nothing.
    const std::string before = dump(a_->connection());
    a_->merge(from_b);
    EXPECT_EQ(dump(a_->connection()), before);
    // So does merging A's own export back into it.
    a_->merge(a_->bundle());
    EXPECT_EQ(dump(a_->connection()), before);
}

// A purge erases content on the receiving side too, through the same page merge.
TEST_F(Merge, PurgeTravelsAndErasesOnTheReceiver) {
    std::vector<model::SignedEvent> history = b_history();
    // These are all the events of the first contact. Index i holds sequence i + 1, so the purge
    // that follows index 4 in B's chain must be number 6.
    const std::vector<model::SignedEvent> trashed = {history[0], history[3], history[4]};
    // The purge names event 4 twice, as the previous link of B's chain and as the parent within
    // the contact, and its payload lists the events to erase.
    history.push_back(event(b_member_, 6, &history[4], history[0].body.entity_id,
                            model::Change::purge(model::erase_events(trashed)),
                            {model::event_digest(history[4])}));
    write_on_b(history);
    // Three views less the purged contact. This makes sure the purge took effect on B before B
    // serves as the model for A.
    ASSERT_EQ(count(b_->connection(), "SELECT count(*) FROM views"), 2);

    a_->merge(b_->bundle());
    // The checkpoint after the commit left no erased content in the write-ahead log.
    std::error_code ec;
    // On an error file_size returns the largest value of its type, not zero, so this passes only
    // if the log exists and is empty.
    EXPECT_EQ(fs::file_size(root_ / "a" / "kelvorn.sqlite3-wal", ec), 0u);
    EXPECT_EQ(views_of(a_->connection()), views_of(b_->connection()));
    EXPECT_EQ(a_->state_hash(), b_->state_hash());
    // Six events less the three erased leave three on both sides: two untouched contacts and the
    // purge itself.
    EXPECT_EQ(count(a_->connection(), "SELECT count(*) FROM events"),
              count(b_->connection(), "SELECT count(*) FROM events"));
    // Equal counts would not show which events went, so each erased one is looked up by its
    // digest, the row id of the events table.
    for (const auto& e : trashed) {
        sqlite::Statement st = a_->connection().prepare("SELECT count(*) FROM events WHERE id=?");
        st.bind_text(1, model::event_digest(e));
        st.step();
        EXPECT_EQ(st.column_int64(0), 0);
    }
}

// The checkpoint after the commit is housekeeping: a merged purge whose
// checkpoint fails is still a merged page, and merging it again changes nothing.
TEST_F(Merge, AFailedCheckpointAfterTheCommitIsNoFailure) {
    std::vector<model::SignedEvent> history = b_history();
    const std::vector<model::SignedEvent> trashed = {history[0], history[3], history[4]};
    history.push_back(event(b_member_, 6, &history[4], history[0].body.entity_id,
                            model::Change::purge(model::erase_events(trashed)),
                            {model::event_digest(history[4])}));
    write_on_b(history);
    const store::Bundle from_b = b_->bundle();

    // A statement left half-read keeps a read transaction open on the
    // connection, which makes every checkpoint on it fail.
    sqlite::Statement reader = a_->connection().prepare("SELECT id FROM meta");
    // The step must return a row: a statement that has run to its end no longer holds its read
    // transaction, and the checkpoint would then succeed.
    ASSERT_TRUE(reader.step());
    // Proves the premise before the merge relies on it. message_of gives "(no error)" when nothing
    // is thrown, so any other text means the checkpoint really failed.
    ASSERT_NE(message_of([&] { a_->connection().execute("PRAGMA wal_checkpoint(TRUNCATE)"); }), "(no error)");

    // The merge runs while the reader is still open, so the checkpoint after its commit meets the
    // same obstacle. No exception and an empty list mean that the page counts as merged and
    // nothing waits.
    EXPECT_TRUE(a_->merge_page(from_b, store::quiet).empty());
    // Ends the half-read statement and with it the read transaction, so the checks and the second
    // merge below run without it.
    reader.reset();
    EXPECT_FALSE(a_->connection().in_transaction());
    EXPECT_EQ(views_of(a_->connection()), views_of(b_->connection()));
    EXPECT_EQ(a_->state_hash(), b_->state_hash());
    const std::string merged = dump(a_->connection());
    a_->merge(from_b);
    EXPECT_EQ(dump(a_->connection()), merged);
}

TEST_F(Merge, EventBeforeItsPredecessorWaitsForTheNextPage) {
    std::vector<model::SignedEvent> history = b_history();
    store::Bundle grants;
    // B's grant goes with the first page, so that B is known when its event arrives and the absent
    // predecessor is the only reason to wait.
    grants.grants.push_back(b_member_.grant);

    store::Bundle first = grants;
    first.events.push_back(history[1]);
    const std::vector<model::SignedEvent> pending = a_->merge_page(first, store::quiet);
    // merge_page does not throw for an event whose predecessor is absent: it hands the event back
    // unchanged and stores nothing of it, and keeping it for the next page is up to the caller.
    ASSERT_EQ(pending.size(), 1u);
    EXPECT_EQ(pending[0], history[1]);
    EXPECT_EQ(count(a_->connection(), "SELECT count(*) FROM events"), 0);

    // The receiver puts what waited in front of the next page.
    store::Bundle second;
    // This page carries no grant. It merges only because the first page committed B's grant
    // although its event had to wait.
    second.events = pending;
    second.events.push_back(history[0]);
    EXPECT_TRUE(a_->merge_page(second, store::quiet).empty());
    EXPECT_EQ(count(a_->connection(), "SELECT count(*) FROM events"), 2);
    EXPECT_EQ(count(a_->connection(), "SELECT count(*) FROM views"), 2);

    // In one page the order of the page does not matter.
    store::Bundle rest;
    // The events come in reverse, 5, 4 and 3 by sequence, and each is followed in the chain by the
    // one listed before it. An empty result shows that the merge orders a page by its links and
    // not by position.
    rest.events = {history[4], history[3], history[2]};
    EXPECT_TRUE(a_->merge_page(rest, store::quiet).empty());
    write_on_b(history);
    EXPECT_EQ(views_of(a_->connection()), views_of(b_->connection()));
}

TEST_F(Merge, MissingPredecessorFailsAWholeBundleAfterItsCommit) {
    std::vector<model::SignedEvent> history = b_history();
    store::Bundle b;
    b.grants.push_back(b_member_.grant);
    // Event 2 follows event 1, which is left out, so event 0 can be placed and event 2 cannot.
    b.events = {history[0], history[2]};
    // Unlike merge_page, which returns waiting events, merge takes the bundle as complete and
    // reports a leftover as an error. The error comes after the commit, so it undoes nothing.
    EXPECT_EQ(message_of([&] { a_->merge(b); }), "missing previous event; retry complete sync");
    // What could be merged stays: a retry with the complete log adds the rest.
    EXPECT_EQ(count(a_->connection(), "SELECT count(*) FROM events"), 1);
    // A's own grant and the one the failed call brought.
    EXPECT_EQ(count(a_->connection(), "SELECT count(*) FROM grants"), 2);
    b.events = history;
    a_->merge(b);
    // The retry offers event 0 again as well; it is found present, so the count ends at five and
    // not six.
    EXPECT_EQ(count(a_->connection(), "SELECT count(*) FROM events"), 5);
}

TEST_F(Merge, CollisionRollsTheWholePageBack) {
    const Member c = member("charlie");
    model::Device renamed = b_member_.device;
    // Same device id and a valid signature, but another name: the grant is sound in itself and
    // clashes only with the one already stored for that id.
    renamed.name = "other";
    store::Bundle page;
    // The new member's grant stands before the clashing one, so an equal dump afterwards shows
    // that a record accepted earlier in the page is undone too.
    page.grants = {c.grant, grant_of(renamed)};
    page.events.push_back(event(c, 1, nullptr, base::Uuid::v4(), model::Change::put(contact())));
    const std::string before = dump(a_->connection());
    // B's true grant has to be stored first, or there would be nothing to collide with. The dump
    // after it is the state the failed page must leave.
    a_->merge(store::Bundle{.grants = {b_member_.grant}});
    const std::string with_b = dump(a_->connection());
    ASSERT_NE(with_b, before);
    EXPECT_EQ(message_of([&] { a_->merge_page(page, store::quiet); }), "immutable object collision in grants");
    EXPECT_EQ(dump(a_->connection()), with_b);
    // A transaction left open would block the next merge on this connection, so the failed page
    // must have ended its own.
    EXPECT_FALSE(a_->connection().in_transaction());
}

TEST_F(Merge, EmptyPageCommitsNothing) {
    const std::string before = dump(a_->connection());
    // A page with no records is valid input: it returns no waiting events and leaves even the dump
    // as it was.
    EXPECT_TRUE(a_->merge_page(store::Bundle{}, store::quiet).empty());
    EXPECT_EQ(dump(a_->connection()), before);
}

TEST_F(Merge, NoContextFailsBeforeAnyTransaction) {
    const kelvorn::test::InEnglish in_english;
    store::Store lone = store::Store::init_with_secure_store(root_ / "lone", "lone", false, secure_);
    // Even an empty page needs the collection's context, so the failure comes from the lookup of
    // the context and not from any record.
    EXPECT_EQ(message_of([&] { lone.merge_page(store::Bundle{}, store::quiet); }),
              "device has not joined a collection: missing metadata");
    EXPECT_EQ(message_of([&] { lone.state_hash(); }), "device has not joined a collection: missing metadata");
    EXPECT_FALSE(lone.connection().in_transaction());
}

// The limits look at lengths alone: default elements are enough to reach them.
TEST_F(Merge, PageLimitsAreTheTableCaps) {
    struct Case {
        const char* list;
        std::function<void(store::Bundle&, std::size_t)> fill;
        std::size_t cap;
    };
    const std::vector<Case> cases = {
        {"grants", [](store::Bundle& b, std::size_t n) { b.grants.resize(n); }, 64},
        {"revocations", [](store::Bundle& b, std::size_t n) { b.revocations.resize(n); }, 64},
        {"packs", [](store::Bundle& b, std::size_t n) { b.packs.resize(n); }, 64},
        {"links", [](store::Bundle& b, std::size_t n) { b.links.resize(n); }, 256},
        {"presets", [](store::Bundle& b, std::size_t n) { b.presets.resize(n); }, 8192},
        {"settings", [](store::Bundle& b, std::size_t n) { b.settings.resize(n); }, 4096},
        {"routes", [](store::Bundle& b, std::size_t n) { b.routes.resize(n); }, 4096},
        {"claims", [](store::Bundle& b, std::size_t n) { b.claims.resize(n); }, 10000},
        {"peer_claims", [](store::Bundle& b, std::size_t n) { b.peer_claims.resize(n); }, 10000},
        {"proofs", [](store::Bundle& b, std::size_t n) { b.proofs.resize(n); }, 10000},
    };
    store::Bundle full;
    for (const Case& c : cases) c.fill(full, c.cap);
    // Every listed family is at its cap at once, 46832 records together, and the page still
    // passes: each list is measured on its own and there is no limit on this sum.
    EXPECT_FALSE(store::page_too_large(full));
    const std::string before = dump(a_->connection());
    for (const Case& c : cases) {
        store::Bundle over;
        c.fill(over, c.cap + 1);
        EXPECT_TRUE(store::page_too_large(over)) << c.list;
        // The elements are default ones without a valid signature, so getting this message shows
        // that the lengths are checked before any record is judged.
        EXPECT_EQ(message_of([&] { a_->merge_page(over, store::quiet); }), "bundle too large") << c.list;
    }
    EXPECT_EQ(dump(a_->connection()), before);
}

TEST_F(Merge, GrantsAndRevocationsAreTheAuthoritys) {
    const Member c = member();
    const crypto::Signer stranger = crypto::Signer::from_secret(crypto::random_key().view());
    // Signed by the right authority in the cases below, but for a random collection, so that the
    // collection is the only thing wrong with it. The revocation named elsewhere is built the same
    // way.
    model::Grant foreign{base::Uuid::v4(), c.device};
    model::Revocation revocation{context_.collection, c.device.id, 0, std::nullopt};
    model::Revocation elsewhere{base::Uuid::v4(), c.device.id, 0, std::nullopt};
    struct Case {
        const char* name;
        store::Bundle page;
        std::string message;
    };
    // Each page has a single defect, either the signer or the collection, so its message shows
    // which check refused it. The stranger's records name the right collection, and the
    // authority's records carry a valid signature.
    const std::vector<Case> cases = {
        {"grant of another collection",
         {.grants = {crypto::Signed<model::Grant>::create(foreign, authority_, crypto::tag::grant)}},
         "wrong collection"},
        {"grant not by the authority",
         {.grants = {crypto::Signed<model::Grant>::create(model::Grant{context_.collection, c.device}, stranger,
                                                          crypto::tag::grant)}},
         "unexpected signing key"},
        {"revocation not by the authority",
         {.revocations = {crypto::Signed<model::Revocation>::create(revocation, stranger, crypto::tag::revocation)}},
         "unexpected signing key"},
        {"revocation of another collection",
         {.revocations = {crypto::Signed<model::Revocation>::create(elsewhere, authority_, crypto::tag::revocation)}},
         "wrong revocation collection"},
    };
    const std::string before = dump(a_->connection());
    for (const Case& c : cases) {
        EXPECT_EQ(message_of([&] { a_->merge_page(c.page, store::quiet); }), c.message) << c.name;
        EXPECT_EQ(dump(a_->connection()), before) << c.name;
    }
}

// ---- received pages in groups -------------------------------------------------------------

class Group : public Merge {
protected:
    // B's chain of five events, then a purge of three of them.
    void SetUp() override {
        // The base set-up comes first: the chain below is built with B's membership, which it
        // provides.
        Merge::SetUp();
        chain_ = b_history();
        const std::vector<model::SignedEvent> trashed = {chain_[0], chain_[3], chain_[4]};
        chain_.push_back(event(b_member_, 6, &chain_[4], chain_[0].body.entity_id,
                               model::Change::purge(model::erase_events(trashed)), {model::event_digest(chain_[4])}));
    }
    // One event a page, by its index in the chain. Only page 0 brings B's grant, so a receiver
    // that does not know B must take the pages from 0 upwards.
    store::Bundle page(std::size_t i) {
        store::Bundle b{.events = {chain_[i]}};
        if (i == 0) b.grants.push_back(b_member_.grant);
        return b;
    }
    // What another connection sees: only what the profile has committed.
    std::int64_t committed(const std::string& name = "a") {
        // A separate connection sees no uncommitted work of the first one, so the count stays
        // behind while a group is open and jumps when it commits.
        sqlite::Connection other = sqlite::Connection::open(root_ / name / store::DATABASE_FILE, {sqlite::Mode::read_only});
        return count(other, "SELECT count(*) FROM events");
    }
    // A member of the collection that has received nothing yet.
    std::unique_ptr<store::Store> fresh(const std::string& name) {
        auto s = std::make_unique<store::Store>(store::Store::init_with_secure_store(root_ / name, name, false, secure_));
        // Only A's grant is given here; B is still unknown to this store until page 0 arrives.
        join(*s, {a_->grant()});
        return s;
    }
    store::Store::PageGroup::Limits limits() {
        // Eight pages or one second, whichever comes first. The clock reads now_ at each call, so
        // time passes only when a test moves it and a slow machine cannot close a group early.
        return {8, std::chrono::seconds(1), [this] { return now_; }};
    }
    std::vector<model::SignedEvent> chain_;
    std::chrono::steady_clock::time_point now_{};
};

// Each row is one page handed to the group: whether the group is open after
// it, and how many events another connection sees then.
TEST_F(Group, WhenTheGroupCommits) {
    model::SignedEvent forged = chain_[2];
    // Swaps the first hex digit for one that surely differs: 0 becomes 1 and anything else becomes
    // 0. The text stays valid hex of the same length, so it is the signature check that fails.
    forged.signature[0] = forged.signature[0] == '0' ? '1' : '0';
    // An empty error means the step must succeed. The open flag and the count are both read after
    // the step, also when it has thrown.
    struct Step {
        std::string what;
        std::function<void(store::Store::PageGroup&)> run;
        std::string error;
        bool open;
        std::int64_t seen;
    };
    auto merge = [this](std::size_t i) {
        // The index is captured by value because the step runs long after merge(i) has returned.
        // The list of waiting events is dropped, as pages taken in order leave none.
        return [this, i](store::Store::PageGroup& g) { (void)g.merge(page(i), {}, store::quiet); };
    };
    struct Case {
        std::string name;
        std::vector<Step> steps;
    };
    // In the first case two pages are merged but not yet seen; the forged one fails, and the group
    // commits the two and closes, so two are seen. The true event 2 then opens a new group and the
    // count stays at two. In the last case the purge first commits the five pages before it, then
    // erases three events and adds itself: 5 - 3 + 1 = 3, with the group closed.
    const std::vector<Case> cases = {
        {"a failing page in the middle of a group",
         {{"first", merge(0), "", true, 0},
          {"second", merge(1), "", true, 0},
          {"forged", [&](store::Store::PageGroup& g) { (void)g.merge({.events = {forged}}, {}, store::quiet); },
           "Ed25519 error: the signature does not verify", false, 2},
          {"the pass goes on from the kept pages", merge(2), "", true, 2}}},
        {"the caller closes before it waits",
         {{"first", merge(0), "", true, 0}, {"close", [](store::Store::PageGroup& g) { g.close(); }, "", false, 1}}},
        {"a second of merging",
         {{"first", merge(0), "", true, 0},
          {"a second later", [&](store::Store::PageGroup& g) { now_ += std::chrono::seconds(1); merge(1)(g); }, "", false, 2},
          {"a new group", merge(2), "", true, 2}}},
        {"an erasing page commits before and alone",
         {{"first", merge(0), "", true, 0},
          {"second", merge(1), "", true, 0},
          {"third", merge(2), "", true, 0},
          {"fourth", merge(3), "", true, 0},
          {"fifth", merge(4), "", true, 0},
          {"the purge", merge(5), "", false, 3}}},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets its own folder, since every one starts from a store without events.
        const std::string name = "receiver" + std::to_string(n++);
        std::unique_ptr<store::Store> into = fresh(name);
        // The clock goes back to its start, so the second added by one case does not carry over
        // into the next.
        now_ = {};
        {
            // The group lives in its own block so that it is destroyed before the check below. Two
            // cases end with the group open, and its destructor must then leave no transaction
            // behind.
            store::Store::PageGroup group(*into, limits());
            for (const Step& step : c.steps) {
                SCOPED_TRACE(step.what);
                EXPECT_EQ(message_of([&] { step.run(group); }), step.error.empty() ? "(no error)" : step.error);
                EXPECT_EQ(group.open(), step.open);
                EXPECT_EQ(committed(name), step.seen);
            }
        }
        EXPECT_FALSE(into->connection().in_transaction());
        // The case is found by how its name begins; if it is renamed, this condition has to
        // follow, or the log is no longer checked.
        if (c.name.starts_with("an erasing")) {
            // The purge's checkpoint ran outside the group: no erased content in the log.
            std::error_code ec;
            EXPECT_EQ(fs::file_size(root_ / name / "kelvorn.sqlite3-wal", ec), 0u);
            EXPECT_FALSE(ec) << ec.message();
        }
    }
}

// Eight pages close a group; a page whose revocation rebuilds closes it too;
// a pass of groups ends where lone pages end.
TEST_F(Group, EightPagesOrARebuildCloseTheGroupAndTheStateIsThatOfLonePages) {
    std::vector<store::Bundle> pages;
    std::vector<model::SignedEvent> events;
    for (std::uint64_t i = 1; i <= 10; ++i) {
        // The first event has no predecessor and each later one links to the event before it, so
        // the ten pages form one chain, sequences 1 to 10, and have to be merged in this order.
        events.push_back(event(b_member_, i, events.empty() ? nullptr : &events.back(), base::Uuid::v4(),
                               model::Change::put(contact("SP" + std::to_string(i) + "AA"))));
        pages.push_back({.events = {events.back()}});
    }
    pages[0].grants.push_back(b_member_.grant);
    std::vector<bool> open;
    {
        store::Store::PageGroup group(*a_, limits());
        for (store::Bundle& p : pages) {
            EXPECT_TRUE(group.merge(p, {}, store::quiet).empty());
            open.push_back(group.open());
        }
    }
    // The clock stands still, so only the count can close a group: pages 1 to 7 leave it open,
    // page 8 closes it, and pages 9 and 10 belong to a second group that is still open.
    EXPECT_EQ(open, (std::vector<bool>{true, true, true, true, true, true, true, false, true, true}));
    // The last two pages were in an open group when the block ended, so seeing all ten means that
    // destroying the group commits it.
    EXPECT_EQ(committed(), 10);
    std::unique_ptr<store::Store> lone = fresh("lone");
    for (store::Bundle& p : pages) EXPECT_TRUE(lone->merge_page(p, store::quiet).empty());
    // The same ten pages, each in a transaction of its own, give the same hash: grouping changes
    // when work is committed, not what comes out.
    EXPECT_EQ(lone->state_hash(), a_->state_hash());

    store::Bundle revoking;
    revoking.revocations.push_back(crypto::Signed<model::Revocation>::create(
        model::Revocation{context_.collection, b_member_.device.id, 0, std::nullopt}, authority_,
        crypto::tag::revocation));
    store::Store::PageGroup group(*a_, limits());
    (void)group.merge({}, {}, store::quiet);
    // The empty page opened the group and left it open. The next page is only the second of eight
    // and no time passes, so closing there can come only from the revocation.
    EXPECT_TRUE(group.open());
    (void)group.merge(revoking, {}, store::quiet);
    EXPECT_FALSE(group.open()) << "the rebuild's page closes the group";
    EXPECT_EQ(count(a_->connection(), "SELECT count(*) FROM revocations"), 1);
}

// A page of nothing but a new revocation still reaches the projection, which
// rebuilds: the revoked device's event past the revocation's end stops counting.
TEST_F(Merge, NewRevocationIsStoredOnceAndRebuilds) {
    const Member c = member();
    store::Bundle page;
    page.grants.push_back(c.grant);
    page.events.push_back(event(c, 1, nullptr, base::Uuid::v4(), model::Change::put(contact())));
    a_->merge(page);
    ASSERT_EQ(count(a_->connection(), "SELECT count(*) FROM views"), 1);
    const std::string hash = a_->state_hash();

    store::Bundle revoking;
    // The revocation ends at sequence 0, so the member's event with sequence 1 lies past it and
    // counts no longer.
    revoking.revocations.push_back(crypto::Signed<model::Revocation>::create(
        model::Revocation{context_.collection, c.device.id, 0, std::nullopt}, authority_, crypto::tag::revocation));
    a_->merge(revoking);
    EXPECT_EQ(count(a_->connection(), "SELECT count(*) FROM revocations"), 1);
    // The only contact came from the revoked device's event, so the rebuild leaves no view at all.
    EXPECT_EQ(count(a_->connection(), "SELECT count(*) FROM views"), 0);
    EXPECT_NE(a_->state_hash(), hash);
    const std::string after = dump(a_->connection());
    // The revocation is known by now: offering it again neither stores a second row nor changes
    // anything a rebuild would touch.
    a_->merge(revoking);
    EXPECT_EQ(dump(a_->connection()), after);
}

// Presets, settings and routes are signed by the device that wrote them, by the
// key in its stored grant, compared as text, under their own tag; each is
// judged by its own rules, and a page that breaks any of them stores nothing.
TEST_F(Merge, SharedRecordsMustBeSignedByTheirDevice) {
    const kelvorn::test::InEnglish english;  // the texts below are the English ones
    namespace rr = relay_route::testing;
    const Member c = member();
    const std::string address = rr::relayed(rr::endpoint_json(rr::relay_entry("https://relay.example/")));

    // What one record is made of; each case changes one thing.
    struct Spec {
        // The device is only what the record claims. The signature is made with the new member's
        // key whatever stands here, which is how a case can name another device.
        base::Uuid device;           // the writer the record names
        base::Uuid collection;
        std::string updated_at = "2026-12-15T06:00:00.000Z";
        bool bad_content = false;    // breaks the family's own content rule
        bool upper_signer = false;   // the signer's hex in capitals
        bool other_tag = false;      // signed under another family's tag
    };
    struct Family {
        const char* name;
        std::function<store::Bundle(const Spec&)> page;  // the record alone, no grant
        const char* not_signed;
        const char* bad_content;
        const char* bad_time;
    };
    // Signed as the case asks: under `tag` or another family's, the signer's hex
    // in capitals or not.
    const auto sign = [&]<class T>(const T& record, const Spec& spec, std::string_view tag, std::string_view other) {
        // The record's family decides which wrong tag is used: settings and presets have different
        // partners, but each is a real tag of another family, so the signature is genuine and only
        // its purpose differs.
        crypto::Signed<T> signed_record = crypto::Signed<T>::create(record, *c.signer, spec.other_tag ? other : tag);
        if (spec.upper_signer)
            for (char& ch : signed_record.signer) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
        return signed_record;
    };
    // Each family builds its page from the same Spec, so one list of cases serves all three. Its
    // content rule is broken in its own way: a name with a blank inside, a text that is no
    // address, a name of blanks only.
    const std::vector<Family> families = {
        {"setting",
         [&](const Spec& spec) {
             model::SettingRecord r{spec.collection, spec.bad_content ? "a b" : "logbook_name", spec.device,
                                    spec.updated_at, "home"};
             return store::Bundle{.settings = {sign(r, spec, crypto::tag::setting, crypto::tag::route)}};
         },
         "setting not signed by the device that claims to have written it", "invalid logbook setting",
         "invalid setting timestamp"},
        {"route",
         [&](const Spec& spec) {
             model::RouteRecord r{spec.collection, spec.device, spec.updated_at, spec.bad_content ? "x" : address};
             return store::Bundle{.routes = {sign(r, spec, crypto::tag::route, crypto::tag::setting)}};
         },
         "route not signed by the device it describes", "not a relayed address", "invalid route timestamp"},
        {"preset",
         [&](const Spec& spec) {
             operating::PresetRecord r;
             r.collection = spec.collection;
             r.id = base::Uuid::parse("d0000000-0000-4000-8000-000000000001");
             r.device = spec.device;
             r.updated_at = spec.updated_at;
             r.name = spec.bad_content ? "  " : "portable";
             return store::Bundle{.presets = {sign(r, spec, crypto::tag::preset, crypto::tag::setting)}};
         },
         "preset not signed by the device that claims to have written it", "invalid preset name",
         "invalid preset timestamp"},
    };

    struct Case {
        const char* name;
        std::function<void(Spec&)> edit;
        std::vector<crypto::Signed<model::Grant>> grants;
        // The family's own message when empty.
        std::function<std::string(const Family&)> message;
    };
    // The record that passes every rule: written by the new member, for this collection, with the
    // defaults for the rest. Each case copies it and changes at most one thing.
    const Spec sound{c.device.id, context_.collection};
    // The first case changes nothing in the record and leaves out the grant instead. The case that
    // claims another device adds B's grant, so that B is known and the refusal is about the
    // signature and not about an unknown device.
    const std::vector<Case> cases = {
        {"unknown device", [](Spec&) {}, {},
         [](const Family& f) { return std::string(f.name) + " from a device this collection does not know"; }},
        {"other collection", [](Spec& s) { s.collection = base::Uuid::v4(); }, {c.grant},
         [](const Family& f) { return std::string(f.name) + " belongs to another collection"; }},
        {"upper-case signer", [](Spec& s) { s.upper_signer = true; }, {c.grant},
         [](const Family& f) { return std::string(f.not_signed); }},
        {"claims another device", [&](Spec& s) { s.device = b_member_.device.id; }, {c.grant, b_member_.grant},
         [](const Family& f) { return std::string(f.not_signed); }},
        {"signed under another tag", [](Spec& s) { s.other_tag = true; }, {c.grant},
         [](const Family&) { return std::string("Ed25519 error: the signature does not verify"); }},
        {"content", [](Spec& s) { s.bad_content = true; }, {c.grant},
         [](const Family& f) { return std::string(f.bad_content); }},
        {"time without offset", [](Spec& s) { s.updated_at = "2026-12-15T06:00:00"; }, {c.grant},
         [](const Family& f) { return std::string(f.bad_time); }},
    };
    const std::string before = dump(a_->connection());
    for (const Family& f : families) {
        for (const Case& k : cases) {
            SCOPED_TRACE(std::string(f.name) + ": " + k.name);
            Spec spec = sound;
            k.edit(spec);
            store::Bundle page = f.page(spec);
            // The grants travel in the refused page itself, so the unchanged dump also shows that
            // they were rolled back. Three families by seven cases make 21 refused pages, all
            // against the same starting state.
            page.grants = k.grants;
            EXPECT_EQ(message_of([&] { a_->merge_page(page, store::quiet); }), k.message(f));
            EXPECT_EQ(dump(a_->connection()), before);
        }
    }
    // With its grant in the same page each record is taken.
    for (const Family& f : families) {
        // The counterpart of the refusals: the unedited record must merge, or the cases above
        // could fail for a reason they share. The grant comes with each page, and repeating it
        // does no harm.
        store::Bundle page = f.page(sound);
        page.grants = {c.grant};
        a_->merge(page);
    }
    EXPECT_EQ(a_->setting("logbook_name"), "home");
    EXPECT_EQ(a_->routes().at(c.device.id), address);
    EXPECT_EQ(count(a_->connection(), "SELECT count(*) FROM presets"), 1);
}

// One bad record of a claim family refuses the whole page with its message,
// and nothing of the page stays: not the grant and preset that came before it.
TEST_F(Merge, EveryClaimFamilyIsJudgedBeforeItIsStored) {
    const kelvorn::test::InEnglish in_english;
    const Member c = member();
    // A claim of this collection's identity, signed by c and carried with c's grant.
    const auto own_envelope = [&](std::string_view authority_secret, const crypto::Signed<model::Grant>& grant,
                                  const crypto::Signer& device) {
        claim::QsoClaim q;
        q.format = std::string(claim::CLAIM_FORMAT);
        q.claim_id = base::Uuid::v4();
        // The issuer is the public key of the authority, while the signature is made by a device.
        // The grant carried in the envelope ties the two together: the authority signed the grant
        // and the grant names the device's key.
        q.issuer_identity = crypto::public_of(authority_secret);
        q.issuer_callsign = "SP1ABC";
        q.counterparty_callsign = "DL2XYZ";
        q.start_utc = "2024-05-01T12:00:00Z";
        q.band = "20m";
        q.mode = "CW";
        q.mode_group = claim::ModeGroup::CW;
        q.issued_at = "2024-05-02T08:00:00Z";
        q.source_qso_commitment = std::string(64, 'a');
        return claim::ClaimEnvelope{crypto::Signed<claim::QsoClaim>::create(q, device, crypto::tag::qso_claim), grant};
    };
    const claim::ClaimEnvelope ours = own_envelope(authority_, c.grant, *c.signer);
    // Another station: its own authority and device.
    const base::SecretBuffer other_authority = crypto::random_key();
    const collection_support::KeyedDevice other_device = collection_support::new_device("theirs");
    // The grant is for a random collection and signed by the other authority, so the envelope
    // holds together by itself while its issuer is not this collection's identity.
    const crypto::Signed<model::Grant> other_grant = collection_support::grant(
        base::Uuid::v4(), other_device.device, crypto::Signer::from_secret(other_authority.view()));
    const claim::ClaimEnvelope theirs = own_envelope(other_authority.view(), other_grant, *other_device.signer);

    const auto local = [&](std::string salt) { return claim::LocalClaim{ours, base::Uuid::v4(), std::move(salt)}; };
    const auto link = [&](const base::Uuid& collection) {
        // The collection is a parameter so that one case can get it wrong; the link is then signed
        // as it stands, and the signature holds.
        return crypto::Signed<claim::PeerLinkRecord>::create(
            claim::PeerLinkRecord{std::string(claim::LINK_FORMAT), collection, theirs.claim.body.issuer_identity,
                                  "them", "2024-05-03T10:00:00Z"},
            *c.signer, crypto::tag::peer_link);
    };
    // The identity is a parameter: this collection's authority gives a sound proof, the other
    // station's gives one that is correctly signed but belongs to someone else.
    const auto proof = [&](std::string identity) {
        claim::PeerMatchProof p;
        p.format = std::string(claim::PROOF_FORMAT);
        p.proof_id = base::Uuid::v4();
        p.profile = claim::default_profile();
        p.qso_id = base::Uuid::v4();
        p.local_claim_digest = ours.digest();
        p.peer_claim_digest = theirs.digest();
        p.local_identity = std::move(identity);
        p.peer_identity = theirs.claim.body.issuer_identity;
        p.source_qso_commitment = std::string(64, 'a');
        p.status = claim::MatchStatus::peer_cryptographic_match;
        p.recorded_at = "2024-05-03T10:00:00Z";
        return crypto::Signed<claim::PeerMatchProof>::create(std::move(p), *c.signer, crypto::tag::peer_match_proof);
    };
    // A sound record that rides along in every refused page. It has no defect, so if it were left
    // in the database, the dump would show that the page was not undone as a whole.
    operating::PresetRecord preset;
    preset.collection = context_.collection;
    preset.id = base::Uuid::v4();
    preset.device = c.device.id;
    preset.updated_at = "2026-12-15T06:00:00.000Z";
    preset.name = "portable";
    const auto signed_preset = crypto::Signed<operating::PresetRecord>::create(preset, *c.signer, crypto::tag::preset);

    // The three altered records change one field of the body and keep the signature made before,
    // so the signed text no longer matches.
    claim::ClaimEnvelope altered = theirs;
    altered.claim.body.band = "40m";
    auto altered_link = link(context_.collection);
    altered_link.body.label = "changed";
    auto altered_proof = proof(context_.authority);
    altered_proof.body.status = claim::MatchStatus::peer_candidate;

    struct Case {
        const char* name;
        store::Bundle page;
        std::string message;  // empty: the page merges
    };
    // The same two envelopes serve both directions: theirs is refused as a local claim and ours as
    // a peer claim. For the salts, 63 digits are one short, while 63 digits and a G have the right
    // length but a letter outside hex.
    std::vector<Case> cases = {
        {"a link of another collection", {.links = {link(base::Uuid::v4())}}, "link belongs to another collection"},
        {"a link altered after signing", {.links = {altered_link}}, "Ed25519 error: the signature does not verify"},
        {"a local claim of another identity", {.claims = {claim::LocalClaim{theirs, base::Uuid::v4(), std::string(64, 'a')}}},
         "claim was not issued by this identity"},
        {"a salt of 63", {.claims = {local(std::string(63, 'a'))}}, "invalid commitment salt"},
        {"a salt with G", {.claims = {local(std::string(63, 'A') + "G")}}, "invalid commitment salt"},
        {"a local claim altered after signing",
         {.claims = {claim::LocalClaim{altered, base::Uuid::v4(), std::string(64, 'a')}}}, "claim signature is not valid: Ed25519 error: the signature does not verify"},
        {"a peer claim of this identity", {.peer_claims = {ours}}, "claim was issued by this identity, not by a peer"},
        {"a peer claim altered after signing", {.peer_claims = {altered}}, "claim signature is not valid: Ed25519 error: the signature does not verify"},
        {"a proof of another identity", {.proofs = {proof(theirs.claim.body.issuer_identity)}},
         "proof belongs to another identity"},
        {"a proof altered after signing", {.proofs = {altered_proof}}, "Ed25519 error: the signature does not verify"},
    };
    const std::string before = dump(a_->connection());
    for (Case& k : cases) {
        SCOPED_TRACE(k.name);
        // Without the member's grant its signed records would come from an unknown device, so the
        // grant is added to each page before the one bad record is judged.
        k.page.grants = {c.grant};
        k.page.presets = {signed_preset};
        EXPECT_EQ(message_of([&] { a_->merge_page(k.page, store::quiet); }), k.message);
        EXPECT_EQ(dump(a_->connection()), before);
    }
    // 64 capital hex digits are a salt; sound records of every family merge.
    a_->merge({.grants = {c.grant},
               .links = {link(context_.collection)},
               .presets = {signed_preset},
               .claims = {local(std::string(64, 'F'))},
               .peer_claims = {theirs},
               .proofs = {proof(context_.authority)}});
    // One row in each table shows that the sound forms of the refused records are stored, not
    // merely let through.
    for (const char* table : {"links", "claims", "peer_claims", "proofs"})
        EXPECT_EQ(count(a_->connection(), std::string("SELECT count(*) FROM ") + table), 1) << table;
}

TEST_F(Merge, RefusedEventRollsBackTheRecordsBeforeIt) {
    const Member c = member();
    model::SignedEvent forged = event(c, 1, nullptr, base::Uuid::v4(), model::Change::put(contact()));
    // The sequence is part of the signed body, so changing it from 1 to 2 breaks the signature.
    // The grant in the same page is sound and has to vanish with the event.
    forged.body.sequence = 2;  // no longer what was signed
    const std::string before = dump(a_->connection());
    EXPECT_EQ(message_of([&] { a_->merge_page({.grants = {c.grant}, .events = {forged}}, store::quiet); }),
              "Ed25519 error: the signature does not verify");
    EXPECT_EQ(dump(a_->connection()), before);
}

// Events received ahead of their merge come with their texts made and their
// signatures checked under the key the receiver guessed for each device. The
// page must then be judged exactly as the same page without them: a guess that
// is not the key of the author's stored grant never lets a signature through.
TEST_F(Merge, EventsCheckedAheadAreJudgedAsThePageWithoutThem) {
    const Member c = member("checked ahead");
    const std::string b_key = b_member_.device.signing_key;
    const std::string c_key = c.device.signing_key;
    // Claims to be B's, and is signed by C's key: valid only under C's key.
    const Member posing{b_member_.device, c.signer, {}};
    // Everything but the first signature digit is genuine, so the right key is guessed and the
    // check still fails.
    model::SignedEvent forged = event(b_member_, 1, nullptr, base::Uuid::v4(), model::Change::put(contact()));
    forged.signature[0] = forged.signature[0] == '0' ? '1' : '0';
    // Envelope strings the canonical text writes otherwise than as they stand,
    // or that the check accepts in another case.
    model::SignedEvent capitals = event(b_member_, 1, nullptr, base::Uuid::v4(), model::Change::put(contact()));
    // The signature is the same bytes in other letters. It is expected to verify both ahead and in
    // the plain merge, and the stored text has to keep the capitals.
    for (char& ch : capitals.signature) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    model::SignedEvent quoted = event(b_member_, 1, nullptr, base::Uuid::v4(), model::Change::put(contact()));
    // A quote, a backslash and one two-byte character take the place of four characters, so the
    // signer keeps its length while its JSON form needs escapes. The line feed at the end of the
    // signature does the same there.
    quoted.signer = "\"\\\xc3\xa9" + quoted.signer.substr(4);
    quoted.signature.back() = '\n';
    // The keys are the guesses made for each device. verified_under is the key the check ahead
    // found good for the first event, or empty when it found none and left the question to the
    // merge.
    struct Case {
        std::string name;
        store::Bundle page;
        std::map<base::Uuid, std::string> keys;
        std::string error;
        std::string verified_under;  // of the first event, by the check ahead
    };
    // A wrong guess costs nothing: B's events tried with the other member's key stay unverified,
    // and the merge then checks them itself and accepts them. The posing event is the opposite: it
    // verifies under the guessed key, but B's stored grant holds another key, so it is refused all
    // the same.
    const std::vector<Case> cases = {
        {"the key of the stored grant", {.events = b_history()}, {{b_member_.device.id, b_key}}, "(no error)", b_key},
        {"no key known ahead", {.events = b_history()}, {}, "(no error)", ""},
        {"another device's key, not the guess", {.events = b_history()}, {{b_member_.device.id, c_key}}, "(no error)",
         ""},
        {"signed by another device's key that the guess names",
         {.events = {event(posing, 1, nullptr, base::Uuid::v4(), model::Change::put(contact()))}},
         {{b_member_.device.id, c_key}},
         "unexpected signing key",
         c_key},
        {"a signature that does not verify", {.events = {forged}}, {{b_member_.device.id, b_key}},
         "Ed25519 error: the signature does not verify", ""},
        {"a device granted by the same page",
         {.grants = {c.grant}, .events = {event(c, 1, nullptr, base::Uuid::v4(), model::Change::put(contact()))}},
         {{c.device.id, c_key}},
         "(no error)",
         c_key},
        {"a signature in capitals", {.events = {capitals}}, {{b_member_.device.id, b_key}}, "(no error)", b_key},
        {"a signer and a signature that need escaping", {.events = {quoted}}, {{b_member_.device.id, b_key}},
         "unexpected signing key", ""},
    };
    int n = 0;
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        // One store takes the plain page and the other takes the page checked ahead. The optional
        // lets both places exist before their stores are made.
        std::vector<std::optional<store::Store>> twins(2);
        for (auto& twin : twins) {
            twin.emplace(store::Store::init_with_secure_store(root_ / ("twin" + std::to_string(n++)), "twin", false,
                                                              secure_));
            // Both twins know A and B from the start but not the other member, whose grant must
            // come with the page in the one case that uses it as an author.
            join(*twin, {a_->grant(), b_member_.grant});
        }
        // The merge consumes its page, so each twin gets a copy and k.page stays whole for the
        // comparisons below.
        store::Bundle plain = k.page;
        EXPECT_EQ(message_of([&] { twins[0]->merge_page(std::move(plain), store::quiet); }), k.error);

        store::Bundle rest = k.page;
        std::optional<std::vector<projection::Incoming>> ahead = projection::checked_ahead(rest.events, k.keys, 4);
        ASSERT_TRUE(ahead);
        // The events have moved out of the page into the list checked ahead. Left in both, they
        // would be offered twice.
        EXPECT_TRUE(rest.events.empty());
        ASSERT_EQ(ahead->size(), k.page.events.size());
        EXPECT_EQ(ahead->front().verified_under, k.verified_under);
        // The texts the merge stores and the digests it keys them by.
        for (std::size_t i = 0; i < ahead->size(); ++i) {
            // The events are compared by position, so the list must keep the page's order. Text
            // and digest must equal those made the ordinary way, also for the signer that needs
            // escaping.
            EXPECT_EQ((*ahead)[i].text, crypto::canonical(k.page.events[i]));
            EXPECT_EQ((*ahead)[i].digest, model::event_digest(k.page.events[i]));
        }
        // This page still carries its grants but no events; they arrive in the second argument.
        EXPECT_EQ(message_of([&] { twins[1]->merge_page(std::move(rest), std::move(*ahead), store::quiet); }),
                  k.error);

        EXPECT_EQ(views_of(twins[1]->connection()), views_of(twins[0]->connection()));
        EXPECT_EQ(count(twins[1]->connection(), "SELECT count(*) FROM events"),
                  count(twins[0]->connection(), "SELECT count(*) FROM events"));
        // Compared for the refused cases too: there both twins must be left in the same state as
        // before the page.
        EXPECT_EQ(twins[1]->state_hash(), twins[0]->state_hash());
    }
}

// Events held over from an earlier page and those received ahead make one page:
// neither list is left out of the merge.
TEST_F(Merge, HeldEventsAndThoseCheckedAheadMergeAsOnePage) {
    const std::vector<model::SignedEvent> history = b_history();
    store::Bundle held{.grants = {b_member_.grant}, .events = {history[0], history[1]}};
    // The split falls between events 1 and 2, so the first event checked ahead has its predecessor
    // in the held list.
    std::vector<model::SignedEvent> later(history.begin() + 2, history.end());
    std::optional<std::vector<projection::Incoming>> ahead =
        projection::checked_ahead(later, {{b_member_.device.id, b_member_.device.signing_key}}, 2);
    ASSERT_TRUE(ahead);
    // If the held events were left out, the later ones would wait and the result would not be
    // empty. If the later ones were left out, A would lack three events and differ from B below.
    EXPECT_TRUE(a_->merge_page(std::move(held), std::move(*ahead), store::quiet).empty());
    write_on_b(history);
    EXPECT_EQ(views_of(a_->connection()), views_of(b_->connection()));
    EXPECT_EQ(a_->state_hash(), b_->state_hash());
}

}  // namespace
}  // namespace kelvorn::sync::testing_support
