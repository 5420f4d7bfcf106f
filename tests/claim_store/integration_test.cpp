// Two stations whose device keys live in the real Secret Service, in a private
// keyring: each issues its claim of one contact, links the other and imports its
// claim text, and confirms the match; the proofs hold on both sides.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>

#include "../support/keyring.hpp"
#include "secure_store/secure_store.hpp"
#include "support.hpp"

namespace kelvorn::claim {
namespace {

namespace fs = std::filesystem;
using testing_support::station_contact;

TEST(IntegrationClaims, TwoStationsConfirmEachOtherThroughTheKeyring) {
    KELVORN_IN_PRIVATE_KEYRING(keyring);
    const fs::path root = fs::temp_directory_path() / ("kelvorn-claims-keyring-" + base::Uuid::v4().to_string());
    auto secure = std::make_shared<secure_store::SystemSecureStore>();
    store::Store a = store::Store::init_with_secure_store(root / "a", "alpha", true, secure);
    store::Store b = store::Store::init_with_secure_store(root / "b", "bravo", true, secure);
    const base::Uuid at_a = base::Uuid::v4();
    const base::Uuid at_b = base::Uuid::v4();
    a.create_event(at_a, model::Change::put(station_contact("SP1ABC", "DL2XYZ")), {});
    b.create_event(at_b, model::Change::put(station_contact("DL2XYZ", "SP1ABC", "2024-05-01T12:00:30Z")), {});

    const LocalClaim mine = issue(a, at_a, StationContext{"JO91"});
    const LocalClaim theirs = issue(b, at_b, {});
    (void)link_peer(a, b.context().authority, "Bravo");
    (void)link_peer(b, a.context().authority, "Alpha");
    // Each pastes the other's claim text.
    const std::string into_a = import(a, ClaimEnvelope::from_text(claim_text(theirs.envelope)));
    const std::string into_b = import(b, ClaimEnvelope::from_text(claim_text(mine.envelope)));
    EXPECT_EQ(into_a, theirs.envelope.digest());
    EXPECT_EQ(into_b, mine.envelope.digest());

    const std::vector<MatchOutcome> rows = outcomes(a);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].status, MatchStatus::peer_cryptographic_match);
    (void)confirm(a, mine.envelope.claim.body.claim_id, into_a, {});
    (void)confirm(b, theirs.envelope.claim.body.claim_id, into_b, {});
    for (store::Store* s : {&a, &b}) {
        const std::vector<ProofStatus> listed = proofs(*s);
        ASSERT_EQ(listed.size(), 1u);
        EXPECT_TRUE(listed[0].current);
        check_proof(listed[0].proof, s->context().authority);
    }
    EXPECT_EQ(local_claims(a), std::vector<LocalClaim>{mine});

    std::error_code ec;
    fs::remove_all(root, ec);
}

}  // namespace
}  // namespace kelvorn::claim
