// Matching on the store, confirming a match with a signed proof, and the
// listing that judges every proof again against the log as it is now.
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

class Proofs : public Stations {
protected:
    void SetUp() override {
        Stations::SetUp();
        ours_ = add(*a_, contact("SP1ABC", "DL2XYZ"));
        local_ = issue(*a_, ours_, {});
    }
    // B's claim of its side of the contact, B having logged `as` for us.
    std::string theirs(std::string as = "SP1ABC", std::string start = "2024-05-01T12:01:00Z") {
        return b_claim_into_a(add(*b_, contact("DL2XYZ", std::move(as), std::move(start))));
    }
    const base::Uuid& claim_id() const { return local_.envelope.claim.body.claim_id; }
    // The listing, which is also the one judged against the own claims as a
    // caller that listed them already passes them in.
    std::vector<ProofStatus> listing() {
        std::vector<ProofStatus> whole = proofs(*a_);
        const std::vector<LocalClaim> own = local_claims(*a_);
        std::vector<std::string> digests;
        for (const LocalClaim& c : own) digests.push_back(c.envelope.digest());
        std::vector<ListedClaim> listed;
        for (std::size_t i = 0; i < own.size(); ++i)
            listed.push_back({&own[i].envelope.claim.body, digests[i], own[i].qso_id, own[i].salt});
        EXPECT_EQ(proofs(*a_, listed), whole);
        return whole;
    }
    // reason, or "current"; "-" for a proof not listed.
    std::string verdict(const SignedProof& proof) {
        for (const ProofStatus& s : listing())
            if (s.proof == proof) return s.current ? "current" : *s.reason;
        return "-";
    }

    base::Uuid ours_;
    LocalClaim local_;
};

TEST_F(Proofs, ConfirmRecordsASignedProof) {
    const std::string digest = theirs();
    const std::vector<MatchOutcome> rows = outcomes(*a_);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].status, MatchStatus::peer_cryptographic_match);
    EXPECT_EQ(rows[0].candidates[0].peer_claim_digest, digest);

    const SignedProof proof = confirm(*a_, claim_id(), digest, {true, true});
    const PeerMatchProof& p = proof.body;
    EXPECT_EQ(p.format, PROOF_FORMAT);
    EXPECT_EQ(p.profile, default_profile());
    EXPECT_EQ(p.qso_id, ours_);
    EXPECT_EQ(p.local_claim_digest, local_.envelope.digest());
    EXPECT_EQ(p.peer_claim_digest, digest);
    EXPECT_EQ(p.local_identity, identity(*a_));
    EXPECT_EQ(p.peer_identity, identity(*b_));
    EXPECT_EQ(p.source_qso_commitment, local_.envelope.claim.body.source_qso_commitment);
    EXPECT_EQ(p.status, MatchStatus::peer_cryptographic_match);
    EXPECT_EQ(p.accepted_divergence, (Divergence{true, true}));
    EXPECT_EQ(p.recorded_at, "2025-03-01T18:04:05Z");
    EXPECT_EQ(proof.signer, a_->identity().device.signing_key);
    check_proof(proof, identity(*a_));
    EXPECT_EQ(collection_support::rows_of(a_->connection(), "SELECT id, json FROM proofs"),
              crypto::digest(proof) + "|" + crypto::canonical(proof) + "|\n");
    EXPECT_EQ(verdict(proof), "current");

    // Again: a further proof with its own id, time and digest; both listed.
    clock_->advance(1000);
    const SignedProof again = confirm(*a_, claim_id(), digest, {});
    EXPECT_NE(again.body.proof_id, p.proof_id);
    EXPECT_NE(again.body.recorded_at, p.recorded_at);
    EXPECT_NE(crypto::digest(again), crypto::digest(proof));
    EXPECT_EQ(proofs(*a_).size(), 2u);
}

TEST_F(Proofs, ConfirmRefusals) {
    const kelvorn::test::InEnglish in_english;
    const std::string digest = theirs("SP1ABC/P");  // B logged us as portable
    const std::string elsewhere = theirs("SP1ABC", "2024-05-01T13:00:00Z");
    const std::string before = rows(*a_);
    struct Case {
        const char* what;
        base::Uuid claim;
        std::string peer;
        Divergence accepted;
        std::string message;
    };
    std::string other = digest;
    other[0] = other[0] == '0' ? '1' : '0';
    const std::vector<Case> cases = {
        {"no such own claim", base::Uuid::v4(), digest, {true, true}, "local claim not found"},
        {"the digest in capitals", claim_id(), upper(digest), {true, true}, "peer claim not found"},
        {"another digest", claim_id(), other, {true, true}, "peer claim not found"},
        {"a UUID", claim_id(), base::Uuid::v4().to_string(), {true, true}, "peer claim not found"},
        {"an hour apart", claim_id(), elsewhere, {true, true}, "claims do not satisfy the tolerance profile"},
        {"suffix not accepted", claim_id(), digest, {false, true},
         "claims diverge in fields that were not explicitly accepted"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(message_of([&] { confirm(*a_, c.claim, c.peer, c.accepted); }), c.message) << c.what;
        EXPECT_EQ(rows(*a_), before) << c.what;
    }
    const SignedProof accepted = confirm(*a_, claim_id(), digest, {true, false});
    EXPECT_EQ(accepted.body.status, MatchStatus::peer_candidate);
    EXPECT_EQ(accepted.body.accepted_divergence, (Divergence{true, false}));

    // The list form over what the caller read once: the same answers. Our own
    // claim among the peer claims is no candidate.
    const std::vector<LocalClaim> locals = local_claims(*a_);
    PeerClaims peers = peer_claims(*a_);
    const store::Identity device = a_->identity();
    const SignedProof listed = confirm(*a_, locals, peers, device, claim_id(), digest, {true, false});
    EXPECT_EQ(listed.body.status, MatchStatus::peer_candidate);
    peers = PeerClaims::of({local_.envelope});
    EXPECT_EQ(message_of([&] { confirm(*a_, locals, peers, device, claim_id(), local_.envelope.digest(), {}); }),
              "claims do not satisfy the tolerance profile");
}

TEST_F(Proofs, TheListingFollowsTheContact) {
    const SignedProof proof = confirm(*a_, claim_id(), theirs(), {});
    EXPECT_EQ(verdict(proof), "current");

    edit(*a_, ours_, [](model::Qso& q) { q.comment = "corrected"; });
    EXPECT_EQ(verdict(proof), "source QSO changed after the proof was recorded");
    edit(*a_, ours_, [](model::Qso& q) { q.comment.clear(); });
    EXPECT_EQ(verdict(proof), "current");

    // Concurrent versions from two devices, then one version again.
    a2().merge(a_->bundle());
    edit(*a_, ours_, [](model::Qso& q) { q.rst_sent = "599"; });
    edit(a2(), ours_, [](model::Qso& q) { q.rst_sent = "579"; });
    a_->merge(a2().bundle());
    EXPECT_EQ(verdict(proof), "source QSO has a conflict");
    const model::QsoView split = a_->raw_view(ours_);
    model::Qso back = *split.variants[0].change.qso();
    back.rst_sent.clear();
    a_->create_event(ours_, model::Change::put(back), split.heads());
    EXPECT_EQ(verdict(proof), "current");

    trash(*a_, ours_);
    EXPECT_EQ(verdict(proof), "source QSO was deleted");
    a_->create_event(ours_, model::Change::restore(back), a_->raw_view(ours_).heads());
    EXPECT_EQ(verdict(proof), "current");

    // Erased: the proof and the claim leave the tables.
    trash(*a_, ours_);
    a_->purge({{ours_, a_->raw_view(ours_).heads()}});
    EXPECT_EQ(verdict(proof), "-");
    EXPECT_EQ(count(*a_, "proofs"), 0);
    EXPECT_EQ(count(*a_, "claims"), 0);
}

TEST_F(Proofs, TheListingFollowsTheDevices) {
    const kelvorn::test::InEnglish in_english;
    const std::string digest = theirs();
    // A claim signed by the second device, confirmed here.
    a2().merge(a_->bundle());
    const LocalClaim from_a2 = issue(a2(), ours_, {});
    a_->merge(a2().bundle());
    const SignedProof on_a2_claim = confirm(*a_, from_a2.envelope.claim.body.claim_id, digest, {});
    // A proof the second device recorded.
    a2().merge(a_->bundle());
    const SignedProof by_a2 = confirm(a2(), claim_id(), digest, {});
    a_->merge(a2().bundle());
    EXPECT_EQ(verdict(on_a2_claim), "current");
    EXPECT_EQ(verdict(by_a2), "current");

    a_->revoke(a2().identity().device.id);
    EXPECT_EQ(message_of([&] { confirm(*a_, from_a2.envelope.claim.body.claim_id, digest, {}); }),
              "local claim not found");
    EXPECT_EQ(verdict(on_a2_claim), "source claim is missing");
    EXPECT_EQ(verdict(by_a2), "-");
    EXPECT_EQ(count(*a_, "proofs"), 2);

    // With no active key at all, nothing is listed.
    store::testing_support::run_bound(a_->connection(), "DELETE FROM grants", {});
    EXPECT_TRUE(listing().empty());
}

TEST_F(Proofs, TheOwnSideDecides) {
    const SignedProof proof = confirm(*a_, claim_id(), theirs(), {});
    const store::Identity device = a_->identity();
    const auto stored = [&](PeerMatchProof body) {
        const SignedProof p = SignedProof::create(std::move(body), device.signing_secret.view(),
                                                  crypto::tag::peer_match_proof);
        store::insert_json(a_->connection(), store::Table::proofs, crypto::digest(p), p);
        return p;
    };
    PeerMatchProof no_view = proof.body;
    no_view.proof_id = base::Uuid::v4();
    no_view.qso_id = base::Uuid::v4();
    PeerMatchProof no_claim = no_view;
    no_claim.proof_id = base::Uuid::v4();
    no_claim.local_claim_digest = std::string(64, 'a');
    EXPECT_EQ(verdict(stored(no_view)), "source QSO is missing");
    EXPECT_EQ(verdict(stored(no_claim)), "source claim is missing");
    // A key of no device: not listed.
    SignedProof stranger = SignedProof::create(proof.body, crypto::random_key().view(), crypto::tag::peer_match_proof);
    store::insert_json(a_->connection(), store::Table::proofs, crypto::digest(stranger), stranger);
    EXPECT_EQ(verdict(stranger), "-");
    EXPECT_EQ(listing().size(), 3u);

    // A live view without a current value fails the whole listing.
    model::QsoView view = a_->raw_view(ours_);
    view.variants.clear();
    store::testing_support::run_bound(a_->connection(), "UPDATE views SET json=? WHERE id=?",
                                      {crypto::canonical(view), ours_.to_string()});
    EXPECT_EQ(message_of([&] { proofs(*a_); }), "QSO has no current value");
    // So does a proof row that does not read.
    store::testing_support::run_bound(a_->connection(), "INSERT INTO proofs(id,json) VALUES ('0','{}')", {});
    EXPECT_THAT(message_of([&] { proofs(*a_); }), StartsWith("missing field `body`"));
}

// The listings of some contacts read those contacts' rows alone: a row of any
// other contact, or one that is not JSON and so names none, is never read,
// while the whole listings fail on it.
TEST_F(Proofs, TheListingsOfSomeContactsReadOnlyTheirRows) {
    const SignedProof proof = confirm(*a_, claim_id(), theirs(), {});
    const base::Uuid other = add(*a_, contact("SP1ABC", "DL2XYZ", "2024-05-02T12:00:00Z"));
    (void)issue(*a_, other, {});
    const std::set<base::Uuid> ours{ours_};
    const std::vector<ProofStatus> proofs_before = proofs(*a_, ours);
    ASSERT_EQ(proofs_before.size(), 1u);
    EXPECT_EQ(proofs_before[0].proof, proof);
    EXPECT_EQ(local_claims(*a_, ours), std::vector<LocalClaim>{local_});
    EXPECT_EQ(local_claims(*a_, {other}).size(), 1u);
}

TEST_F(Proofs, ADamagedRowFailsTheListingsOfItsContacts) {
    (void)confirm(*a_, claim_id(), theirs(), {});
    const base::Uuid other = add(*a_, contact("SP1ABC", "DL2XYZ", "2024-05-02T12:00:00Z"));
    (void)issue(*a_, other, {});
    const std::set<base::Uuid> ours{ours_};
    const std::set<base::Uuid> others{other};
    const std::vector<ProofStatus> proofs_before = proofs(*a_, ours);
    // Rows that are not JSON: cut off after naming a contact, or before naming any.
    const std::string cut_ours = R"({"qso_id":")" + ours_.to_string() + R"(","salt":)";
    const std::string cut_other = R"({"body":{"qso_id":")" + other.to_string() + R"(",)";
    struct Case {
        const char* table;
        std::string text;
        bool ours_claims, ours_proofs, others_claims;  // whether each listing fails
    };
    const std::vector<Case> cases = {
        {"claims", cut_ours, true, true, false},
        {"proofs", cut_ours, false, true, false},
        {"claims", cut_other, false, false, true},
        {"proofs", cut_other, false, false, false},
        {"claims", "not json", true, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.table) + ": " + c.text);
        store::testing_support::run_bound(a_->connection(),
                                          std::string("INSERT INTO ") + c.table + "(id,json) VALUES ('0',?)", {c.text});
        // The reader's own message, as the whole listing fails with it.
        const std::string reader = message_of([&] { (void)store::detail::read_whole<LocalClaim>(c.text); });
        const std::string whole = message_of([&] { (void)(std::string(c.table) == "claims" ? local_claims(*a_).size()
                                                                                           : proofs(*a_).size()); });
        EXPECT_NE(whole, "(no error)");
        const auto check = [&](bool fails, const std::function<void()>& listing) {
            const std::string got = message_of(listing);
            if (fails)
                EXPECT_EQ(got, whole);
            else
                EXPECT_EQ(got, "(no error)");
        };
        check(c.ours_claims, [&] { EXPECT_EQ(local_claims(*a_, ours), std::vector<LocalClaim>{local_}); });
        check(c.ours_proofs, [&] { EXPECT_EQ(proofs(*a_, ours), proofs_before); });
        check(c.others_claims, [&] { EXPECT_EQ(local_claims(*a_, others).size(), 1u); });
        if (std::string(c.table) == "claims") {
            EXPECT_EQ(whole, reader);
        }
        store::testing_support::run_bound(a_->connection(), std::string("DELETE FROM ") + c.table + " WHERE id='0'",
                                          {});
    }
}

TEST_F(Proofs, OutcomesTakeOnlyLinkedPeers) {
    const base::Uuid b_contact = add(*b_, contact("DL2XYZ", "SP1ABC"));
    const LocalClaim b_claim = issue(*b_, b_contact, {});
    EXPECT_TRUE(outcomes(*a_).empty());
    (void)link_peer(*a_, identity(*b_), "Bravo");
    (void)import(*a_, b_claim.envelope);
    EXPECT_EQ(outcomes(*a_).size(), 1u);
    // When the link stops counting, the peer's claims take no part.
    store::testing_support::run_bound(a_->connection(), "DELETE FROM links", {});
    EXPECT_TRUE(outcomes(*a_).empty());
}

}  // namespace
}  // namespace kelvorn::claim
