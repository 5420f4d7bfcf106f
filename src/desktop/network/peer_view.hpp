#pragma once
// The claims view of one logbook: its own identity, the contacts it can still
// issue a claim for, the linked peer identities, its own and received claims,
// their matching and the stored proofs, built in one read-only pass.
#include <optional>
#include <string>
#include <vector>

#include "base/uuid.hpp"
#include "claim/match.hpp"
#include "claim/records.hpp"
#include "json/writer.hpp"

namespace kelvorn::desktop {

// An own contact without an issued claim: {qso_id, call, start_utc, band}.
struct Claimable {
    base::Uuid qso_id;
    std::string call;
    std::string start_utc;
    std::string band;

    void write(json::Writer& w) const;
};

// An own issued claim: {digest, qso_id, claim}. The digest is the claim digest
// (the signed claim without its grant), the name `confirm_match` looks for.
struct ClaimView {
    std::string digest;
    base::Uuid qso_id;
    claim::QsoClaim claim;

    void write(json::Writer& w) const;
};

// A received claim: {digest, linked, claim}.
struct PeerClaimView {
    std::string digest;
    bool linked = false;
    claim::QsoClaim claim;

    void write(json::Writer& w) const;
};

// {identity, claimable, links, claims, peer_claims, outcomes, proofs}.
struct PeerView {
    std::optional<std::string> identity;  // the collection authority's key; none before joining
    std::vector<Claimable> claimable;     // newest first, at most CLAIMABLE_LIMIT
    std::vector<claim::PeerLink> links;
    std::vector<ClaimView> claims;
    std::vector<PeerClaimView> peer_claims;
    std::vector<claim::MatchOutcome> outcomes;
    std::vector<claim::ProofStatus> proofs;

    static constexpr std::size_t CLAIMABLE_LIMIT = 200;

    void write(json::Writer& w) const;
};

}  // namespace kelvorn::desktop
