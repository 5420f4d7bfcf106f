// Claims, peer claims, proofs and links travelling between two devices of one
// collection: a page of all four merges into the same state, a repeated page
// changes nothing, an erased contact takes its own claims and proofs with it,
// and a backup restored on a new device lists what the old one listed.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "claim_store/claim_store.hpp"
#include "replay/rebuild.hpp"
#include "support.hpp"
#include "../support/claims.hpp"

namespace kelvorn::sync::testing_support {
namespace {

class ClaimsMerge : public SyncTest {
protected:
    static void SetUpTestSuite() { projection::register_rebuild(); }

    // On B: its history, a claim of its first live contact, a peer station
    // linked, its claim imported and the match confirmed.
    void exchange_on_b() {
        history_ = b_history();
        write_on_b(history_);
        contact_ = history_[1].body.entity_id;
        proof_ = collection_support::proven(*b_, contact_, peer_);
    }
    static std::string claim_rows(store::Store& s) {
        return collection_support::dump_tables(s.connection(), {"claims", "peer_claims", "proofs", "links"});
    }

    collection_support::PeerStation peer_ = collection_support::peer_station();
    std::vector<model::SignedEvent> history_;
    base::Uuid contact_;
    claim::SignedProof proof_;
};

TEST_F(ClaimsMerge, APageOfAllFourFamiliesGivesTheSameState) {
    exchange_on_b();
    const store::Bundle from_b = b_->bundle();
    ASSERT_EQ(from_b.claims.size(), 1u);
    ASSERT_EQ(from_b.peer_claims.size(), 1u);
    ASSERT_EQ(from_b.proofs.size(), 1u);
    ASSERT_EQ(from_b.links.size(), 1u);
    const std::string hash_before = a_->state_hash();

    a_->merge(from_b);
    EXPECT_EQ(claim_rows(*a_), claim_rows(*b_));
    EXPECT_EQ(a_->state_hash(), b_->state_hash());
    EXPECT_NE(a_->state_hash(), hash_before);
    EXPECT_EQ(claim::local_claims(*a_), claim::local_claims(*b_));
    EXPECT_EQ(claim::proofs(*a_), claim::proofs(*b_));
    ASSERT_EQ(claim::proofs(*a_).size(), 1u);
    EXPECT_TRUE(claim::proofs(*a_)[0].current);
    EXPECT_EQ(claim::linked_identities(*a_), std::set<std::string>{peer_.identity});

    // Again: nothing new.
    const std::string merged = dump(a_->connection());
    a_->merge(from_b);
    EXPECT_EQ(dump(a_->connection()), merged);
}

// Own claims and proofs of an erased contact are forgotten in the transaction
// that brings them, whether the purge comes in the same page or came earlier;
// a page that only repeats them forgets nothing, for it adds nothing.
TEST_F(ClaimsMerge, ErasedContactsKeepNoClaimsOrProofs) {
    exchange_on_b();
    // The purge of the claimed contact, written on B after its claim and proof.
    std::vector<model::SignedEvent> history = history_;
    const model::SignedEvent& last = history.back();
    const model::SignedEvent deletion = event(b_member_, last.body.sequence + 1, &last, contact_,
                                              model::Change::deletion(), {model::event_digest(history[1])});
    const std::vector<model::SignedEvent> erased = {history[1], deletion};
    const model::SignedEvent purge = event(b_member_, last.body.sequence + 2, &deletion, contact_,
                                           model::Change::purge(model::erase_events(erased)),
                                           {model::event_digest(deletion)});

    // In one page with the claim and the proof: neither stays.
    store::Bundle page = b_->bundle();
    page.events.push_back(deletion);
    page.events.push_back(purge);
    a_->merge(page);
    EXPECT_EQ(count(a_->connection(), "SELECT count(*) FROM claims"), 0);
    EXPECT_EQ(count(a_->connection(), "SELECT count(*) FROM proofs"), 0);
    EXPECT_EQ(count(a_->connection(), "SELECT count(*) FROM peer_claims"), 1);  // theirs to keep

    // A row of the erased contact that the store holds anyway (written by hand):
    // a page adding nothing leaves it, a page adding a claim forgets it too.
    const claim::LocalClaim stale = b_->bundle().claims.at(0);
    store::insert_json(a_->connection(), store::Table::claims, claim::local_claim_digest(stale), stale);
    store::Bundle repeat = a_->bundle();
    repeat.claims.clear();
    a_->merge(repeat);
    EXPECT_EQ(count(a_->connection(), "SELECT count(*) FROM claims"), 1);

    const base::Uuid other = history_[2].body.entity_id;
    const claim::LocalClaim fresh = claim::issue(*b_, other, {});
    a_->merge(store::Bundle{.claims = {fresh}});
    EXPECT_EQ(claim::local_claims(*a_), std::vector<claim::LocalClaim>{fresh});
}

TEST_F(ClaimsMerge, ARestoredBackupListsTheSameClaimsAndProofs) {
    exchange_on_b();
    const fs::path target = root_ / "restored";
    store::Store::restore_bundle_with_secure_store(target, "again", b_->bundle(), context_.collection,
                                                   base::SecretBuffer(std::string_view(authority_)), secure_);
    store::Store restored = store::Store::open_with_secure_store(target, secure_);
    EXPECT_EQ(claim::local_claims(restored), claim::local_claims(*b_));
    const std::vector<claim::ProofStatus> listed = claim::proofs(restored);
    EXPECT_EQ(listed, claim::proofs(*b_));
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_TRUE(listed[0].current);
    EXPECT_EQ(listed[0].proof, proof_);
    EXPECT_EQ(claim::outcomes(restored), claim::outcomes(*b_));
}

}  // namespace
}  // namespace kelvorn::sync::testing_support
