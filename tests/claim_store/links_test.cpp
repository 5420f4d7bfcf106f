// Links to other stations' identities, the keys that count, and which links
// count for whose claims are taken.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "claim/claim.hpp"
#include "support.hpp"
#include "../support/english.hpp"

namespace kelvorn::claim {
namespace {

using namespace testing_support;
using ::testing::StartsWith;

using Links = Stations;
using ActiveKeys = Stations;

TEST_F(Links, TheIdentityNormalisedTheLabelAsGiven) {
    const std::string peer = identity(*b_);
    // The key comes back trimmed and in lower case, even with a no-break space (U+00A0) after it,
    // which is not ASCII white space. The label keeps its own spaces.
    const PeerLink made = link_peer(*a_, " \t" + upper(peer) + "\u00a0", "  Bravo ");
    EXPECT_EQ(made, (PeerLink{peer, "  Bravo ", "2025-03-01T18:04:05Z"}));
    const std::vector<SignedLink> stored = store::all_json<SignedLink>(a_->connection(), store::Table::links);
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(stored[0].body, (PeerLinkRecord{std::string(LINK_FORMAT), a_->context().collection, peer, "  Bravo ",
                                              "2025-03-01T18:04:05Z"}));
    EXPECT_EQ(stored[0].signer, a_->identity().device.signing_key);
    stored[0].verify(stored[0].signer, crypto::tag::peer_link);
    // The row id is the digest of the whole signed link, so repeating a link with the same body
    // and key finds its own row instead of adding one.
    EXPECT_EQ(collection_support::rows_of(a_->connection(), "SELECT id FROM links"), crypto::digest(stored[0]) + "|\n");
    EXPECT_EQ(linked_identities(*a_), std::set<std::string>{peer});
}

TEST_F(Links, Refusals) {
    const kelvorn::test::InEnglish in_english;
    const std::string peer = identity(*b_);
    struct Case {
        const char* what;
        std::string identity;
        std::string label;
        std::string message;
    };
    // A key is 64 hex digits for 32 bytes; "not hex" keeps that length, so only its last digit is
    // at fault. The label limit counts bytes, not letters: 33 letters of two bytes make 66, over
    // the 64 allowed.
    const std::vector<Case> cases = {
        {"63 characters", peer.substr(1), "x", "invalid peer identity key"},
        {"65 characters", peer + "a", "x", "invalid peer identity key"},
        {"not hex", peer.substr(1) + "g", "x", "invalid peer identity key"},
        {"our own identity", identity(*a_), "x", "cannot link your own identity as a peer"},
        {"our own, in capitals", upper(identity(*a_)), "x", "cannot link your own identity as a peer"},
        {"a label of 65", peer, std::string(65, 'x'), "label too long"},
        {"33 two-byte letters", peer, [] {
             std::string s;
             for (int i = 0; i < 33; ++i) s += "\u0105";
             return s;
         }(),
         "label too long"},
    };
    // The table is counted after each case, so a refusal that had already written its row would
    // show up under that case's name.
    for (const Case& c : cases) {
        EXPECT_THAT(message_of([&] { link_peer(*a_, c.identity, c.label); }), StartsWith(c.message)) << c.what;
        EXPECT_EQ(count(*a_, "links"), 0) << c.what;
    }
    EXPECT_EQ(message_of([&] { link_peer(*a_, peer.substr(1), "x"); }),
              "invalid peer identity key: public key must be lowercase hex of 32 bytes");
    (void)link_peer(*a_, peer, std::string(64, 'x'));
    (void)link_peer(*a_, peer, "");
    // Both ends of the label range are accepted, 64 bytes and empty. The labels differ, so the
    // same peer gets two rows.
    EXPECT_EQ(count(*a_, "links"), 2);

    // Without a collection: no link, no linked identities, but the list answers.
    std::optional<store::Store> lone(store::Store::init_with_secure_store(root_ / "lone", "lone", false, secure_));
    EXPECT_EQ(message_of([&] { link_peer(*lone, peer, "x"); }),
              "device has not joined a collection: missing metadata");
    EXPECT_EQ(message_of([&] { linked_identities(*lone); }), "device has not joined a collection: missing metadata");
    EXPECT_TRUE(peer_links(*lone).empty());
}

// Link times have whole seconds. The same link twice at 18:04:05 gives one digest and one row; a
// second later the time differs and a second row appears. The listing folds rows of equal identity
// and label into one entry.
TEST_F(Links, OneRowPerSecondOneEntryPerLabel) {
    const std::string peer = identity(*b_);
    (void)link_peer(*a_, peer, "A");
    (void)link_peer(*a_, peer, "A");
    EXPECT_EQ(count(*a_, "links"), 1);
    clock_->advance(1000);
    (void)link_peer(*a_, peer, "A");
    EXPECT_EQ(count(*a_, "links"), 2);
    EXPECT_EQ(peer_links(*a_).size(), 1u);
    (void)link_peer(*a_, peer, "B");
    const std::vector<PeerLink> listed = peer_links(*a_);
    ASSERT_EQ(listed.size(), 2u);
    EXPECT_EQ(listed[0].label, "A");
    EXPECT_EQ(listed[1].label, "B");
    // Three rows and two labels still name one station, as the set holds identities alone.
    EXPECT_EQ(linked_identities(*a_), std::set<std::string>{peer});
}

TEST_F(Links, TheFullTableRefusesTheNext) {
    const kelvorn::test::InEnglish in_english;
    const std::string peer = identity(*b_);
    // The clock stands still here, so it is the differing labels that make 256 separate rows.
    for (int i = 0; i < 256; ++i) (void)link_peer(*a_, peer, "label " + std::to_string(i));
    const std::string before = rows(*a_);
    EXPECT_EQ(message_of([&] { link_peer(*a_, peer, "one more"); }), "collection limit exceeded for links");
    EXPECT_EQ(rows(*a_), before);
    // The same link again is found present, even in a full table.
    (void)link_peer(*a_, peer, "label 0");
    // This holds because the clock has not moved since the table was filled: the link has the
    // digest of a row already there. A second later it would be a new row and meet the limit.
    EXPECT_EQ(count(*a_, "links"), 256);
}

// Unsigned rows are listed but never trusted: anyone who can write the file
// could add one. A signed link of the same pair is listed in its place.
TEST_F(Links, UnsignedRowsAreListedButNotTrusted) {
    const std::string peer = identity(*b_);
    const std::string stranger = collection_support::peer_station().identity;
    // Writes straight into peer_links, the table of unsigned rows; link_peer puts its signed
    // records into links. The listing draws on both tables, linked_identities on the signed ones
    // alone.
    const auto put_row = [&](std::string_view id, const std::string& identity, std::string_view label) {
        store::testing_support::run_bound(a_->connection(), "INSERT INTO peer_links(id,json) VALUES (?,?)",
                                          {id, json::compact(PeerLink{identity, std::string(label), "2020-01-01T00:00:00Z"})});
    };
    put_row("1", stranger, "row only");
    put_row("2", peer, "Bravo");
    EXPECT_TRUE(linked_identities(*a_).empty());
    (void)link_peer(*a_, peer, "Bravo");
    EXPECT_EQ(linked_identities(*a_), std::set<std::string>{peer});
    const std::vector<PeerLink> listed = peer_links(*a_);
    // Three rows in two tables give two entries: the signed and unsigned "Bravo" are one pair, and
    // the stranger's row stands by itself.
    ASSERT_EQ(listed.size(), 2u);
    const PeerLink& first = listed[0].identity == peer ? listed[0] : listed[1];
    // The unsigned row says 2020, so the time shows which of the two was listed.
    EXPECT_EQ(first.linked_at, "2025-03-01T18:04:05Z");  // the signed link's
    // An unsigned row does not let that station's claims in.
    const collection_support::PeerStation other = collection_support::peer_station();
    put_row("3", other.identity, "forged");
    const base::Uuid mine = add(*a_, contact("SP1ABC", "DL2XYZ"));
    const LocalClaim local = issue(*a_, mine, {});
    EXPECT_THAT(message_of([&] { import(*a_, collection_support::mirrored(local.envelope.claim.body, other)); }),
                StartsWith("claim identity is not linked"));
    // A row that does not read fails the listing.
    put_row("4", peer, "x");
    // put_row can only write a well-formed link, so the row is added first and then overwritten
    // with JSON that has a field too many. Reading is strict: one such row fails the whole listing
    // instead of being left out.
    store::testing_support::run_bound(a_->connection(), "UPDATE peer_links SET json=? WHERE id='4'",
                                      {R"({"identity":"a","label":"b","linked_at":"c","extra":1})"});
    EXPECT_THAT(message_of([&] { peer_links(*a_); }), StartsWith("unknown field `extra`"));
}

// Only links of this collection, by an active device, valid and signed, count.
TEST_F(Links, WhichSignedLinksCount) {
    const std::string peer = identity(*b_);
    const store::Identity device = a_->identity();
    // Signs a body with the given key and stores it under its digest without going through
    // link_peer, so records that link_peer would not make can be tried.
    const auto stored = [&](PeerLinkRecord body, std::string_view secret) {
        const SignedLink l = SignedLink::create(std::move(body), secret, crypto::tag::peer_link);
        store::insert_json(a_->connection(), store::Table::links, crypto::digest(l), l);
        return l;
    };
    // Each record below departs from this one in a single respect, so each must be turned down for
    // that reason alone.
    const PeerLinkRecord sound{std::string(LINK_FORMAT), a_->context().collection, peer, "x", "2024-01-01T00:00:00Z"};
    PeerLinkRecord other_collection = sound;
    other_collection.collection = base::Uuid::v4();
    stored(other_collection, device.signing_secret.view());
    PeerLinkRecord bad_time = sound;
    // The same instant as with Z, but not in the form link_peer writes; a link with such a time
    // does not count.
    bad_time.linked_at = "2024-01-01T00:00:00+00:00";
    stored(bad_time, device.signing_secret.view());
    stored(sound, crypto::random_key().view());  // a key of no device
    SignedLink forged = SignedLink::create(sound, device.signing_secret.view(), crypto::tag::peer_link);
    // Changed after signing, so the signature no longer fits the body. The digest is taken
    // afterwards and does match the row.
    forged.body.label = "changed";
    store::insert_json(a_->connection(), store::Table::links, crypto::digest(forged), forged);
    EXPECT_TRUE(linked_identities(*a_).empty());
    // Four rows, three of them labelled "x", fold into two entries.
    EXPECT_EQ(peer_links(*a_).size(), 2u);  // labels "x" and "changed", unchecked

    // A link made by a device later revoked stops counting; its row stays listed.
    (void)link_peer(a2(), peer, "from a2");
    a_->merge(a2().bundle());
    // None of the four earlier rows counted, so the peer is linked through the second device's
    // record alone, which came with the merge.
    EXPECT_EQ(linked_identities(*a_), std::set<std::string>{peer});
    a_->revoke(a2().identity().device.id);
    EXPECT_TRUE(linked_identities(*a_).empty());
    EXPECT_EQ(peer_links(*a_).size(), 3u);
}

// The active keys are those named in grants, less those of devices with a revocation. They are
// worked out from the tables as they stand, so the rows are changed by hand between the checks.
TEST_F(ActiveKeys, GrantsWithoutARevocation) {
    const std::string own = a_->identity().device.signing_key;
    EXPECT_EQ(active_signing_keys(*a_), std::set<std::string>{own});
    // Calling a2() is enough to bring the second device's grant into this store; no merge is
    // needed before its key counts.
    const std::string second = a2().identity().device.signing_key;
    EXPECT_EQ(active_signing_keys(*a_), (std::set<std::string>{own, second}));
    // A revocation counts whatever it covers and whatever collection its body names.
    const crypto::Signed<model::Revocation> revocation = a_->revoke(a2().identity().device.id);
    EXPECT_EQ(revocation.body.through_sequence, 0u);
    EXPECT_EQ(active_signing_keys(*a_), std::set<std::string>{own});
    store::testing_support::run_bound(a_->connection(), "DELETE FROM revocations", {});
    crypto::Signed<model::Revocation> foreign = revocation;
    // The device id in the body is what ties a revocation to a grant. This one names another
    // collection and was altered after signing, and the second key still drops out.
    foreign.body.collection = base::Uuid::v4();
    store::insert_json(a_->connection(), store::Table::revocations, foreign.body.device.to_string(), foreign);
    EXPECT_EQ(active_signing_keys(*a_), std::set<std::string>{own});
    // Two grants naming one key give it once; no grant, no key.
    crypto::Signed<model::Grant> twin = a_->grant();
    // A new device id with the same signing key: two grants, but the result is a set of keys and
    // holds it once.
    twin.body.device.id = base::Uuid::v4();
    store::insert_json(a_->connection(), store::Table::grants, twin.body.device.id.to_string(), twin);
    EXPECT_EQ(active_signing_keys(*a_), std::set<std::string>{own});
    // The store still has its own device identity, yet its key goes too: a key counts through a
    // grant, not by being ours.
    store::testing_support::run_bound(a_->connection(), "DELETE FROM grants", {});
    EXPECT_TRUE(active_signing_keys(*a_).empty());
}

}  // namespace
}  // namespace kelvorn::claim
