// Issuing the station's own claims and importing other stations' claims on real
// stores: what each step refuses, what is stored, and that a refusal stores
// nothing.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "claim/claim.hpp"
#include "json/json.hpp"
#include "support.hpp"
#include "../support/english.hpp"

namespace kelvorn::claim {
namespace {

using namespace testing_support;
using ::testing::StartsWith;

using Issue = Stations;
using Import = Stations;

TEST_F(Issue, AClaimOfTheContactAsItStands) {
    // (The contact check already refuses calls in small letters or with blanks,
    // so the claim's own trimming and capitals have nothing to do here.)
    model::Qso q = contact("SP1ABC", "DL2XYZ/P");
    q.frequency_hz.reset();
    q.mode = "ft8";
    const base::Uuid id = add(*a_, q);
    const LocalClaim local = issue(*a_, id, StationContext{"jo91AB"});
    const QsoClaim& c = local.envelope.claim.body;
    EXPECT_EQ(c.format, CLAIM_FORMAT);
    EXPECT_FALSE(c.claim_id.is_nil());
    EXPECT_EQ(c.issuer_identity, identity(*a_));
    EXPECT_EQ(c.issuer_callsign, "SP1ABC");
    EXPECT_EQ(c.counterparty_callsign, "DL2XYZ/P");
    EXPECT_EQ(c.start_utc, q.start_utc);
    EXPECT_EQ(c.frequency_hz, std::nullopt);
    EXPECT_EQ(c.band, "20m");
    EXPECT_EQ(c.mode, "ft8");
    EXPECT_EQ(c.mode_group, ModeGroup::DATA);
    EXPECT_EQ(c.station_context.grid, "jo91AB");
    EXPECT_EQ(c.issued_at, "2025-03-01T18:04:05Z");
    EXPECT_EQ(local.qso_id, id);
    EXPECT_EQ(local.salt.size(), 64u);
    EXPECT_EQ(c.source_qso_commitment, commitment(local.salt, id, *a_->raw_view(id).qso()));
    EXPECT_EQ(local.envelope.claim.signer, a_->identity().device.signing_key);
    EXPECT_EQ(local.envelope.grant, a_->grant());
    local.envelope.verify();
    // Stored under the local-claim digest, as its canonical text.
    EXPECT_EQ(collection_support::rows_of(a_->connection(), "SELECT id, json FROM claims"),
              local_claim_digest(local) + "|" + crypto::canonical(local) + "|\n");
    EXPECT_EQ(local_claims(*a_), std::vector<LocalClaim>{local});
}

TEST_F(Issue, EveryCallANewClaim) {
    const base::Uuid id = add(*a_, contact("SP1ABC", "DL2XYZ"));
    const LocalClaim first = issue(*a_, id, {});
    const LocalClaim second = issue(*a_, id, {});
    EXPECT_NE(first.envelope.claim.body.claim_id, second.envelope.claim.body.claim_id);
    EXPECT_NE(first.salt, second.salt);
    EXPECT_NE(first.envelope.claim.body.source_qso_commitment, second.envelope.claim.body.source_qso_commitment);
    EXPECT_NE(first.envelope.digest(), second.envelope.digest());
    EXPECT_EQ(local_claims(*a_).size(), 2u);
    // With the identity, context and grant loaded by the caller: the same kind of claim.
    const store::Identity device = a_->identity();
    const LocalClaim third = issue(*a_, id, {}, device, a_->context(), a_->grant());
    third.envelope.verify();
    EXPECT_EQ(third.envelope.grant, first.envelope.grant);
    EXPECT_EQ(local_claims(*a_).size(), 3u);
}

TEST_F(Issue, RefusalsStoreNothing) {
    const kelvorn::test::InEnglish in_english;
    const base::Uuid live = add(*a_, contact("SP1ABC", "DL2XYZ"));
    const base::Uuid trashed = add(*a_, contact("SP1ABC", "OK1AA"));
    trash(*a_, trashed);
    // Two devices editing the same contact at once.
    const base::Uuid split = add(*a_, contact("SP1ABC", "G3BB"));
    a2().merge(a_->bundle());
    edit(*a_, split, [](model::Qso& q) { q.comment = "here"; });
    edit(a2(), split, [](model::Qso& q) { q.comment = "there"; });
    a_->merge(a2().bundle());
    ASSERT_TRUE(a_->raw_view(split).conflict);

    struct Case {
        const char* what;
        std::function<void()> call;
        std::string message;
    };
    const std::vector<Case> cases = {
        {"unknown contact", [&] { issue(*a_, base::Uuid::v4(), {}); }, "QSO not found"},
        {"in the trash", [&] { issue(*a_, trashed, {}); }, "deleted QSO cannot be claimed; restore it first"},
        {"in conflict", [&] { issue(*a_, split, {}); },
         "QSO has concurrent variants; resolve the conflict before claiming"},
        {"a grid the claim refuses", [&] { issue(*a_, live, StationContext{"JO9"}); }, "invalid grid"},
    };
    const std::string before = rows(*a_);
    for (const Case& c : cases) {
        EXPECT_EQ(message_of(c.call), c.message) << c.what;
        EXPECT_EQ(rows(*a_), before) << c.what;
    }

    // A grant by another authority than the context's, or naming another key,
    // cannot issue: the envelope would not verify anywhere.
    const crypto::Signed<model::Grant> own = a_->grant();
    crypto::Signed<model::Grant> foreign = b_->grant();
    foreign.body.device = own.body.device;
    foreign = crypto::Signed<model::Grant>::create(foreign.body, b_->identity().authority_secret->view(),
                                                   crypto::tag::grant);
    EXPECT_EQ(message_of([&] { issue(*a_, live, {}, a_->identity(), a_->context(), foreign); }),
              "claim grant is not signed by the stated issuer identity: unexpected signing key");
    EXPECT_EQ(message_of([&] { issue(*a_, live, {}, a_->identity(), a_->context(), a2().grant()); }),
              "claim is not signed by a device authorized by the issuer identity");
    EXPECT_EQ(rows(*a_), before);

}

TEST_F(Import, OnlyLinkedPeersAndNeverOurselves) {
    const kelvorn::test::InEnglish in_english;
    const base::Uuid theirs = add(*b_, contact("DL2XYZ", "SP1ABC"));
    const LocalClaim claim = issue(*b_, theirs, {});
    const std::string before = rows(*a_);
    EXPECT_EQ(message_of([&] { import(*a_, claim.envelope); }),
              "claim identity is not linked; run `claim link --identity " + identity(*b_) +
                  "` after verifying it out of band");
    EXPECT_EQ(rows(*a_), before);

    (void)link_peer(*a_, identity(*b_), "Bravo");
    EXPECT_EQ(import(*a_, claim.envelope), claim.envelope.digest());
    EXPECT_EQ(import(*a_, claim.envelope), claim.envelope.digest());
    EXPECT_EQ(count(*a_, "peer_claims"), 1);
    EXPECT_EQ(collection_support::rows_of(a_->connection(), "SELECT id FROM peer_claims"),
              envelope_digest(claim.envelope) + "|\n");
    EXPECT_EQ(peer_claims(*a_).envelopes, std::vector<ClaimEnvelope>{claim.envelope});

    // The same signed claim with another grant is another row with the same claim digest.
    ClaimEnvelope regranted = claim.envelope;
    regranted.grant.body.collection = base::Uuid::v4();
    regranted.grant = crypto::Signed<model::Grant>::create(regranted.grant.body,
                                                           b_->identity().authority_secret->view(), crypto::tag::grant);
    EXPECT_EQ(import(*a_, regranted), claim.envelope.digest());
    EXPECT_EQ(count(*a_, "peer_claims"), 2);

    // Our own claim, from this device or another one of the collection, is no peer's.
    const base::Uuid ours = add(*a_, contact("SP1ABC", "DL2XYZ"));
    const LocalClaim mine = issue(*a_, ours, {});
    a2().merge(a_->bundle());
    const LocalClaim from_a2 = issue(a2(), ours, {});
    const std::string linked = rows(*a_);
    EXPECT_EQ(message_of([&] { import(*a_, mine.envelope); }), "claim was issued by this identity, not by a peer");
    EXPECT_EQ(message_of([&] { import(*a_, from_a2.envelope); }), "claim was issued by this identity, not by a peer");
    // One that does not verify is refused before anything is read.
    ClaimEnvelope altered = claim.envelope;
    altered.claim.body.band = "40m";
    EXPECT_THAT(message_of([&] { import(*a_, altered); }), StartsWith("claim signature is not valid"));
    EXPECT_EQ(rows(*a_), linked);
}

// Given the linked identities once, import answers every envelope as the form
// that reads them itself, refusals in the same order; the set given is what counts.
TEST_F(Import, WithTheLinkedIdentitiesGivenAnswersAsWhenItReadsThem) {
    store::Store c = store::Store::init_with_secure_store(root_ / "c", "charlie", true, secure_);
    const LocalClaim theirs = issue(*b_, add(*b_, contact("DL2XYZ", "SP1ABC")), {});
    const LocalClaim mine = issue(*a_, add(*a_, contact("SP1ABC", "DL2XYZ")), {});
    const LocalClaim stranger = issue(c, add(c, contact("OK1AAA", "SP1ABC")), {});
    ClaimEnvelope altered = theirs.envelope;
    altered.claim.body.band = "40m";
    (void)link_peer(*a_, identity(*b_), "Bravo");
    const std::set<std::string> linked = linked_identities(*a_);

    // The claim digest, or the refusal.
    const auto answer = [](const std::function<std::string()>& f) {
        std::string digest;
        const std::string refusal = message_of([&] { digest = f(); });
        return digest.empty() ? refusal : digest;
    };
    const struct {
        const char* name;
        const ClaimEnvelope& envelope;
    } cases[] = {
        {"altered", altered}, {"own", mine.envelope}, {"not linked", stranger.envelope}, {"linked", theirs.envelope}};
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        const std::string given = answer([&] { return import(*a_, k.envelope, linked); });
        EXPECT_EQ(given, answer([&] { return import(*a_, k.envelope); }));
    }
    EXPECT_EQ(count(*a_, "peer_claims"), 1);

    EXPECT_EQ(message_of([&] { (void)import(*a_, theirs.envelope, {}); }),
              "claim identity is not linked; run `claim link --identity " + identity(*b_) +
                  "` after verifying it out of band");
}

// Local claims count while the device that signed them is a member.
TEST_F(Issue, ARevokedDevicesClaimsStopCounting) {
    const base::Uuid id = add(*a_, contact("SP1ABC", "DL2XYZ"));
    a2().merge(a_->bundle());
    const LocalClaim from_a2 = issue(a2(), id, {});
    const LocalClaim here = issue(*a_, id, {});
    a_->merge(a2().bundle());
    EXPECT_EQ(local_claims(*a_).size(), 2u);
    a_->revoke(a2().identity().device.id);
    EXPECT_EQ(local_claims(*a_), std::vector<LocalClaim>{here});
    EXPECT_EQ(count(*a_, "claims"), 2);
}

}  // namespace
}  // namespace kelvorn::claim
