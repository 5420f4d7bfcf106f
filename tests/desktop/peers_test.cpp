// The claims view through Desktop::execute on real logbooks, and the device,
// naming and claim commands' edges the devices screens rely on.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <set>

#include "../eventlog/support.hpp"
#include "../support/claims.hpp"
#include "claim_store/claim_store.hpp"
#include "desktop/desktop.hpp"
#include "i18n/i18n.hpp"
#include "json/json.hpp"
#include "replay/rebuild.hpp"
#include "store/tables.hpp"

namespace kelvorn::desktop::test {
namespace {

using eventlog::testing_support::Peer;
using model::Change;
using model::EventType;
namespace fs = std::filesystem;

// A member of an object; fails the test when it is missing.
const json::Value& at(const json::Value& v, std::string_view key) {
    const json::Value* m = v.find(key);
    if (m == nullptr) throw std::runtime_error("no member " + std::string(key));
    return *m;
}
const json::Value& at(const json::Value& v, std::size_t i) { return v.as_array().at(i); }

class PeersView : public eventlog::testing_support::LogTest {
protected:
    // The rebuild function is registered once for the suite, before any test of it opens a store.
    static void SetUpTestSuite() { projection::register_rebuild(); }
    void SetUp() override {
        LogTest::SetUp();
        // The facade works on the same profile, secure store and clock as the fixture's store_, so
        // changes made directly through store_ show up in its views.
        desktop_ = Desktop::with_seams(profile(), secure_, Seams{nullptr, {}, clock_});
        // The handler holds its own share of the counter, so a late signal can't write to a
        // counter that is already gone.
        desktop_->set_change_handler([n = changes_] { n->fetch_add(1); });
    }
    void TearDown() override {
        // The language is a global setting, so it is put back for the tests that follow. The
        // facade is then released before the base class takes down the store beneath it.
        i18n::set_english(false);
        desktop_.reset();
        LogTest::TearDown();
    }

    json::Value run(std::string_view text) {
        // The answer is written out as text and parsed again, so the tests see what a caller would
        // receive and not the values held in memory.
        return json::parse(json::to_text(desktop_->execute(Request::from_value(json::parse(text)))));
    }
    // Returns the whole chain of messages, or "(answered)" when the command succeeded. An
    // unexpected success thus shows up as a clear mismatch.
    std::string failure(std::string_view text) {
        try {
            (void)run(text);
        } catch (const Error& e) {
            return e.full_message();
        }
        return "(answered)";
    }
    json::Value peers() { return run(R"({"command": "peers"})"); }

    base::Uuid add(std::string call, std::string start) {
        // Just the call and the start matter to these tests; the other fields come from the
        // support library's sample contact.
        model::Qso q = collection_support::contact(std::move(call));
        q.start_utc = std::move(start);
        return store_->create_contacts_with({q}, store::quiet).front();
    }
    std::vector<std::string> heads(const base::Uuid& id) { return store_->raw_view(id).heads(); }
    void change(const base::Uuid& id, Change c) {
        // The current heads become the parents of the new version, so the history stays a single
        // line. Using older parents would split it, which is what conflict() does.
        store_->change_contacts_with({{id, heads(id), std::move(c)}}, store::quiet);
    }
    // A correction here and another from a second device, both from the first version.
    void conflict(const base::Uuid& id) {
        // The parent is remembered before the first correction. Both corrections name it, so
        // neither follows the other and the contact ends up with two heads.
        const std::string root = heads(id).front();
        model::Qso mine = *store_->view(id).qso();
        mine.comment = "here";
        store_->create_event(id, Change::put(mine), {root});
        mine.comment = "there";
        const Peer other = peer();
        sqlite::Transaction tx(conn(), sqlite::Begin::immediate);
        // The second correction comes in as an event signed by another device, with number 1 and
        // no predecessor because it is that device's first. Exactly one event must be applied.
        ASSERT_EQ(projection::apply_prepared(conn(), context_,
                                             {event(*other.signer, other.device.id, 1, std::nullopt, id,
                                                    EventType::qso_updated, Change::put(mine), {root})},
                                             false, false, store::quiet)
                      .applied,
                  1u);
        tx.commit();
        // Checks the fixture itself: if no conflict arose, a test relying on one would pass or
        // fail for the wrong reason.
        ASSERT_TRUE(store_->raw_view(id).conflict);
    }
    // Keeps the order of the view, so callers can compare order as well as content. Those who care
    // about membership alone sort the result.
    static std::vector<std::string> claimable_ids(const json::Value& view) {
        std::vector<std::string> ids;
        for (const json::Value& c : at(view, "claimable").as_array()) ids.push_back(at(c, "qso_id").as_string());
        return ids;
    }
    int signals_of(std::string_view text) {
        // Counts the signals of one command as a difference, so earlier commands don't matter. An
        // error is swallowed, because a command that fails may have signalled too.
        const int before = changes_->load();
        try {
            (void)run(text);
        } catch (const Error&) {
        }
        return changes_->load() - before;
    }

    std::shared_ptr<Desktop> desktop_;
    std::shared_ptr<std::atomic<int>> changes_ = std::make_shared<std::atomic<int>>(0);
};

TEST(PeersEmpty, ABareFolderOrALogbookThatHasNotJoinedGivesTheEmptyView) {
    // The random part of the name keeps parallel or repeated runs from finding each other's
    // folders.
    const fs::path root = fs::path(::testing::TempDir()) / ("kelvorn-peers-" + base::Uuid::v4().to_string());
    fs::create_directories(root / "bare");
    fs::create_directories(root / "waiting");
    auto secure = std::make_shared<secure_store::MemorySecureStore>();
    (void)store::Store::init_with_secure_store(root / "waiting", "joiner", false, secure);
    // The lists are present and empty and the identity is null, so a screen needs no special case
    // for a device without a collection.
    const std::string empty =
        R"({"identity":null,"claimable":[],"links":[],"claims":[],"peer_claims":[],"outcomes":[],"proofs":[]})";
    for (const char* name : {"bare", "waiting"}) {
        auto d = Desktop::with_secure_store(root / name, secure);
        EXPECT_EQ(json::to_text(d->execute(Request::from_value(json::parse(R"({"command": "peers"})")))),
                  json::to_text(json::parse(empty)))
            << name;
        // The keys in their order, as the view writes them.
        json::CompactWriter w;
        // The view is also written directly, because the comparison above parses both sides first
        // and so is no proof of how the text itself is laid out.
        d->peers().write(w);
        EXPECT_EQ(w.text(), empty) << name;
    }
    // Looking at a bare folder must not turn it into a logbook, so no database file may have
    // appeared.
    EXPECT_FALSE(fs::exists(root / "bare" / store::DATABASE_FILE));
    fs::remove_all(root);
}

TEST_F(PeersView, TheNewest200ClaimableContactsTiesByIdAndKeysInOrder) {
    std::vector<model::Qso> many;
    for (int i = 0; i < 250; ++i) {
        model::Qso q = collection_support::contact("DL" + std::to_string(i) + "AA");
        char start[32];
        // Gives every contact a start of its own: i = 249 becomes day 11, 09:09, since 249 / 24 is
        // 10 and the remainders by 24 and by 60 are both 9. All the fields have a fixed width, so
        // comparing the texts compares the times.
        std::snprintf(start, sizeof start, "2024-01-%02dT%02d:%02d:00Z", 1 + i / 24 % 28, i % 24, i % 60);
        q.start_utc = start;
        many.push_back(std::move(q));
    }
    std::vector<base::Uuid> ids = store_->create_contacts_with(many, store::quiet);
    // Two more at one and the same start, newer than all the rest.
    const base::Uuid a = add("SP1AAA", "2025-06-01T10:00:00Z");
    const base::Uuid b = add("SP1BBB", "2025-06-01T10:00:00Z");

    const json::Value view = peers();
    // The view's identity is the collection's authority, not the id of this device.
    EXPECT_EQ(at(view, "identity").as_string(), context_.authority);

    std::vector<std::pair<std::string, std::string>> all;  // start, id
    for (std::size_t i = 0; i < ids.size(); ++i) all.emplace_back(many[i].start_utc, ids[i].to_string());
    all.emplace_back("2025-06-01T10:00:00Z", a.to_string());
    all.emplace_back("2025-06-01T10:00:00Z", b.to_string());
    // The expected order is by start, newest first, and by id ascending where the starts are
    // equal. The tie rule makes the order of SP1AAA and SP1BBB definite, although their ids are
    // random.
    std::sort(all.begin(), all.end(), [](const auto& x, const auto& y) {
        return x.first != y.first ? x.first > y.first : x.second < y.second;
    });
    std::vector<std::string> expected;
    // Of the 252 contacts the two from 2025 come first, and the 198 newest of the rest follow, i
    // from 249 down to 52. The 52 oldest are left out.
    for (std::size_t i = 0; i < 200; ++i) expected.push_back(all[i].second);
    EXPECT_EQ(claimable_ids(view), expected);
    json::CompactWriter first;
    desktop_->peers().claimable.at(0).write(first);
    // The raw text is searched at position 0, which shows that the id is written first and the
    // call right after it; parsed values would not prove that.
    EXPECT_EQ(first.text().find(R"({"qso_id":")" + expected[0] + R"(","call":")"), 0u) << first.text();
    EXPECT_EQ(at(at(at(view, "claimable"), 0u), "start_utc").as_string(), "2025-06-01T10:00:00Z");
    EXPECT_EQ(at(at(at(view, "claimable"), 0u), "band").as_string(), many[0].band);
}

TEST_F(PeersView, ClaimedDeletedAndConflictingContactsAreNotClaimable) {
    const base::Uuid kept = add("SP1KEP", "2024-02-01T10:00:00Z");
    const base::Uuid claimed = add("SP1CLM", "2024-02-02T10:00:00Z");
    const base::Uuid deleted = add("SP1DEL", "2024-02-03T10:00:00Z");
    const base::Uuid split = add("SP1CON", "2024-02-04T10:00:00Z");
    const base::Uuid confirmed = add("SP1CNF", "2024-02-05T10:00:00Z");
    (void)peers();  // the cache is filled first, then refreshed by the changes
    (void)claim::issue(*store_, claimed, {});
    change(deleted, Change::deletion());
    // A contact with two heads has no single agreed version to make a claim about, so it must not
    // be offered.
    conflict(split);
    // A confirmation is folded into its contact's view and never becomes its
    // head here: the contact stays claimable.
    ASSERT_TRUE(store_->confirm_contacts({{confirmed, collection_support::lotw()}}) > 0);

    const json::Value view = peers();
    // Both lists are sorted because this test asks which contacts are offered; their order is
    // covered by the test of the newest 200.
    std::vector<std::string> listed = claimable_ids(view);
    std::sort(listed.begin(), listed.end());
    std::vector<std::string> want{kept.to_string(), confirmed.to_string()};
    std::sort(want.begin(), want.end());
    EXPECT_EQ(listed, want);
    // The claimed contact hasn't vanished from the view: it has moved from the claimable list to
    // the claims.
    ASSERT_EQ(at(view, "claims").as_array().size(), 1u);
    EXPECT_EQ(at(at(at(view, "claims"), 0u), "qso_id").as_string(), claimed.to_string());
}

TEST_F(PeersView, LinkedOnlyForASignedLinkAndTheDigestConfirms) {
    const base::Uuid contact = add("SP1ABC", "2024-03-01T10:00:00Z");
    const claim::LocalClaim local = claim::issue(*store_, contact, {});
    const collection_support::PeerStation signed_peer = collection_support::peer_station("signed");
    const collection_support::PeerStation unsigned_peer = collection_support::peer_station("unsigned");
    (void)claim::link_peer(*store_, signed_peer.identity, "signed");
    // The peer's claim is derived from the body of ours, so the two describe the same contact from
    // both sides and can match.
    const claim::ClaimEnvelope theirs = collection_support::mirrored(local.envelope.claim.body, signed_peer);
    (void)claim::import(*store_, theirs);
    // A row of the unsigned table and a claim stored beside it: it links nobody.
    const claim::PeerLink loose{unsigned_peer.identity, "loose", std::string(collection_support::NOW_TEXT)};
    // The row is written straight into the table, past link_peer(), and so carries no signature. A
    // row like this can be present without counting as a link.
    store::insert_json(conn(), store::Table::peer_links, unsigned_peer.identity, loose);
    const claim::ClaimEnvelope stray = collection_support::mirrored(local.envelope.claim.body, unsigned_peer);
    store::insert_json(conn(), store::Table::peer_claims, claim::envelope_digest(stray), stray);

    const json::Value view = peers();
    ASSERT_EQ(at(view, "peer_claims").as_array().size(), 2u);
    // The claims are looked up by issuer, so the test doesn't depend on the order in which the
    // view lists them.
    std::map<std::string, bool> linked;
    std::string listed_digest;
    for (const json::Value& p : at(view, "peer_claims").as_array()) {
        linked[at(at(p, "claim"), "issuer_identity").as_string()] = at(p, "linked").as_bool();
        if (at(at(p, "claim"), "issuer_identity").as_string() == signed_peer.identity) listed_digest = at(p, "digest").as_string();
    }
    EXPECT_TRUE(linked.at(signed_peer.identity));
    EXPECT_FALSE(linked.at(unsigned_peer.identity));
    // Both links are listed, the unsigned one too, although only the signed one makes a peer's
    // claim count as linked.
    EXPECT_EQ(at(view, "links").as_array().size(), 2u);
    EXPECT_EQ(at(at(at(view, "claims"), 0u), "digest").as_string(), local.envelope.digest());
    // There is one outcome per claim of ours that a linked peer's claim meets, so the stray claim
    // adds none.
    EXPECT_EQ(at(view, "outcomes").as_array().size(), 1u);

    // The listed digest is the one confirm_match looks a peer claim up by.
    run(R"({"command": "confirm_match", "claim": ")" + local.envelope.claim.body.claim_id.to_string() +
        R"(", "peer_claim": ")" + listed_digest + R"("})");
    // The view is fetched anew: the first one was taken before the confirmation and holds no
    // proof.
    const json::Value after = peers();
    ASSERT_EQ(at(after, "proofs").as_array().size(), 1u);
    EXPECT_TRUE(at(at(at(after, "proofs"), 0u), "current").as_bool());
}

// The view's lists are those of the claim library's own listings, each in its
// order, whatever the view reads once and shares between them: claims of a
// revoked device, claims of an unlinked station, an ambiguous pair, and a proof
// that holds beside one whose contact changed.
TEST_F(PeersView, TheListsAreTheClaimListingsWhateverTheViewShares) {
    const base::Uuid a = add("SP1AAA", "2024-04-01T10:00:00Z");
    const base::Uuid b = add("SP1BBB", "2024-04-02T10:00:00Z");
    const base::Uuid c = add("SP1CCC", "2024-04-03T10:00:00Z");
    const base::Uuid d = add("SP1DDD", "2024-04-04T10:00:00Z");
    const base::Uuid e = add("SP1EEE", "2024-04-05T10:00:00Z");
    const claim::LocalClaim claim_a = claim::issue(*store_, a, {});
    const claim::LocalClaim claim_b = claim::issue(*store_, b, {});
    const claim::LocalClaim claim_c = claim::issue(*store_, c, {});
    // The claim of `d` by a second device, revoked afterwards: it stops
    // counting, and `d` is claimable again.
    store::Identity second{collection_support::new_device("field").device, crypto::random_key(), crypto::random_key(),
                           std::nullopt};
    // The public key must be derived from the secret just drawn. The key that new_device()
    // supplied belongs to another secret and wouldn't fit the signatures made by this device.
    second.device.signing_key = crypto::public_of(second.signing_secret.view());
    // The grant is signed with the authority's secret, which is what makes the second device a
    // member that may issue claims.
    const crypto::Signed<model::Grant> second_grant = collection_support::grant(
        context_.collection, second.device, crypto::Signer::from_secret(identity_->authority_secret->view()));
    store::insert_json(conn(), store::Table::grants, second.device.id.to_string(), second_grant);
    // This form of issue() takes the identity and the grant explicitly, so the claim is made in
    // the name of the second device although it is stored in this logbook.
    const claim::LocalClaim claim_d = claim::issue(*store_, d, {}, second, context_, second_grant);

    const collection_support::PeerStation linked_peer = collection_support::peer_station("linked");
    const collection_support::PeerStation loose_peer = collection_support::peer_station("loose");
    (void)claim::link_peer(*store_, linked_peer.identity, "linked");
    const claim::PeerLink loose{loose_peer.identity, "loose", std::string(collection_support::NOW_TEXT)};
    store::insert_json(conn(), store::Table::peer_links, loose_peer.identity, loose);
    // Stores a peer's answer to one of our claims directly, past import(), so that claims from a
    // station without a signed link can be stored as well. It returns the digest by which
    // confirm() finds the claim.
    const auto mirror = [&](const claim::LocalClaim& ours, const collection_support::PeerStation& peer) {
        const claim::ClaimEnvelope theirs = collection_support::mirrored(ours.envelope.claim.body, peer);
        store::insert_json(conn(), store::Table::peer_claims, claim::envelope_digest(theirs), theirs);
        return theirs.digest();
    };
    // Confirming needs the exact peer claim, so the digests for `a` and `b` are kept. For `b` that
    // digest picks one of the two fitting claims.
    const std::string of_a = mirror(claim_a, linked_peer);
    const std::string of_b = mirror(claim_b, linked_peer);
    (void)mirror(claim_b, linked_peer);  // two fitting claims: ambiguous
    (void)mirror(claim_c, loose_peer);   // not linked: no outcome
    (void)mirror(claim_d, linked_peer);  // its own claim does not count
    (void)claim::confirm(*store_, claim_a.envelope.claim.body.claim_id, of_a, {});
    (void)claim::confirm(*store_, claim_b.envelope.claim.body.claim_id, of_b, {});
    (void)store_->revoke(second.device.id);
    // The contact is changed after its proof was made, so the proof for `b` no longer fits the
    // current version, while the one for `a` still holds.
    model::Qso changed = *store_->view(b).qso();
    changed.comment = "after the proof";
    change(b, Change::put(changed));

    std::string expected;
    {
        // Each list is read here by its own call. The view must give the same result even though
        // it may read some of these only once.
        const std::set<std::string> linked = claim::linked_identities(*store_);
        const std::vector<claim::LocalClaim> locals = claim::local_claims(*store_);
        const claim::PeerClaims received = claim::peer_claims(*store_);
        const std::vector<claim::MatchOutcome> outcomes = claim::outcomes(*store_);
        const std::vector<claim::ProofStatus> proofs = claim::proofs(*store_);
        // The fixture is what its comments say.
        ASSERT_EQ(locals.size(), 3u);
        // All five received claims are kept: one for `a`, two for `b` and one each for `c` and
        // `d`. Whether they count is decided elsewhere.
        ASSERT_EQ(received.envelopes.size(), 5u);
        // Just `a` and `b` have an outcome. The claim for `c` comes from an unlinked station, and
        // our own claim for `d` no longer counts.
        ASSERT_EQ(outcomes.size(), 2u);
        // The listing may put either claim first. The equality holds in both cases: the outcome is
        // ambiguous exactly when it belongs to `b`.
        EXPECT_EQ(outcomes[0].status == claim::MatchStatus::peer_candidate_ambiguous,
                  outcomes[0].claim_id == claim_b.envelope.claim.body.claim_id);
        ASSERT_EQ(proofs.size(), 2u);
        // One proof is current and the other isn't, whichever comes first.
        EXPECT_NE(proofs[0].current, proofs[1].current);

        // The expected text is written by hand, key by key, because the final comparison covers
        // the order of the keys as well as their values.
        json::CompactWriter w;
        w.begin_object();
        w.member("identity", context_.authority);
        w.key("claimable");
        w.begin_array();
        // Only `e`, never claimed, and `d`, whose claim was revoked, can be claimed. The start on
        // 5 April comes before that on 4 April, as the newest goes first.
        for (const auto& [id, start] : {std::pair{e, "2024-04-05T10:00:00Z"}, std::pair{d, "2024-04-04T10:00:00Z"}}) {
            const model::Qso q = *store_->view(id).qso();
            ASSERT_EQ(q.start_utc, start);
            Claimable{id, q.call, q.start_utc, q.band}.write(w);
        }
        w.end_array();
        w.key("links");
        w.begin_array();
        for (const claim::PeerLink& l : claim::peer_links(*store_)) l.write(w);
        w.end_array();
        w.key("claims");
        w.begin_array();
        for (const claim::LocalClaim& l : locals) ClaimView{l.envelope.digest(), l.qso_id, l.envelope.claim.body}.write(w);
        w.end_array();
        w.key("peer_claims");
        w.begin_array();
        for (const claim::ClaimEnvelope& p : received.envelopes)
            PeerClaimView{p.digest(), linked.contains(p.claim.body.issuer_identity), p.claim.body}.write(w);
        w.end_array();
        w.key("outcomes");
        w.begin_array();
        for (const claim::MatchOutcome& o : outcomes) o.write(w);
        w.end_array();
        w.key("proofs");
        w.begin_array();
        for (const claim::ProofStatus& p : proofs) p.write(w);
        w.end_array();
        w.end_object();
        expected = w.take();
    }
    json::CompactWriter view;
    desktop_->peers().write(view);
    // The direct view is compared as exact text; the line after it checks that the same content
    // comes through the command.
    EXPECT_EQ(view.text(), expected);
    EXPECT_EQ(json::to_text(peers()), json::to_text(json::parse(expected)));
}

TEST_F(PeersView, PeersSignalsNoChangeAndExportClaimDoes) {
    const base::Uuid contact = add("SP1ABC", "2024-03-01T10:00:00Z");
    const claim::LocalClaim local = claim::issue(*store_, contact, {});
    // Reading must not signal a change: a screen that reloads on every signal would otherwise set
    // off its own next reload.
    EXPECT_EQ(signals_of(R"({"command": "peers"})"), 0);
    EXPECT_EQ(signals_of(R"({"command": "export_claim", "claim": ")" +
                         local.envelope.claim.body.claim_id.to_string() + R"("})"),
              1);
}

// What the devices screens send, against the commands as built: one row each.
TEST_F(PeersView, DeviceNamingAndClaimCommandEdges) {
    const Peer other = peer("Laptop");
    // The id is kept as text because several rows below name this same device, which is called
    // "Laptop".
    const std::string other_id = other.device.id.to_string();
    const std::string long_name = std::string(60, 'a') + "łłłł";  // 64 characters, 68 bytes
    struct Row {
        const char* what;
        std::string request;
        std::string failure;  // empty: answered
    };
    // The rows run in order on one store. The refusals for "Laptop" come before the row that
    // really revokes it, so the order must be kept when rows are added.
    const std::vector<Row> rows = {
        {"revoke of an unknown device fails before the name is looked at",
         R"({"command": "revoke", "device": ")" + base::Uuid::v4().to_string() + R"(", "name": "wrong"})",
         "to urządzenie nie należy do tego logu"},
        {"revoke with another letter case fails",
         R"({"command": "revoke", "device": ")" + other_id + R"(", "name": "laptop"})",
         "nazwa nie zgadza się z odwoływanym urządzeniem"},
        {"revoke with spaces around the name passes",
         R"({"command": "revoke", "device": ")" + other_id + R"(", "name": "  Laptop "})", ""},
        {"unhide of a device never revoked",
         R"({"command": "unhide_device", "device": ")" + own_device().to_string() + R"("})",
         "tylko odwołane urządzenie można ukryć"},
        {"rename_logbook takes 64 characters over 64 bytes",
         R"({"command": "rename_logbook", "name": ")" + long_name + R"("})", ""},
        {"rename_device counts bytes", R"({"command": "rename_device", "name": ")" + long_name + R"("})",
         "nazwa urządzenia jest za długa"},
    };
    for (const Row& row : rows) {
        if (row.failure.empty()) {
            EXPECT_NO_THROW(run(row.request)) << row.what;
        } else {
            // A part of the message is enough, because full_message() may put further context
            // around it.
            EXPECT_THAT(failure(row.request), ::testing::HasSubstr(row.failure)) << row.what;
        }
    }
    // An unchanged name writes no version.
    const std::string versions = "SELECT count(*) FROM settings";
    run(R"({"command": "rename_device", "name": "Shack"})");
    // Counted after the first rename, which may well write a version; what matters is the second
    // one.
    const std::int64_t before = count(versions);
    // The spaces are trimmed before the comparison, so " Shack " equals the stored name and
    // nothing is saved.
    run(R"({"command": "rename_device", "name": " Shack "})");
    EXPECT_EQ(count(versions), before);
}

}  // namespace
}  // namespace kelvorn::desktop::test
