#pragma once
// Matching the station's own claims against the claims other stations sent:
// two claims of one contact mirror each other (two identities, each one's own
// call the other's counterparty by base call) and agree on band, mode group and
// start time within a tolerance profile. Match rows are never stored; they are
// computed from the stored claims whenever asked.
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/uuid.hpp"
#include "claim/records.hpp"
#include "json/writer.hpp"

namespace kelvorn::claim {

// One peer claim that fits a local claim.
struct Candidate {
    std::string peer_claim_digest;  // ClaimEnvelope::digest of the peer claim
    std::string peer_identity;
    std::string peer_callsign;  // the peer's own call, as stored
    std::string start_utc;      // the peer's start time, as stored
    Divergence divergence;
    bool strong = false;  // no divergence at all

    void write(json::Writer& w) const;
    friend bool operator==(const Candidate&, const Candidate&) = default;
};

// The verdict for one local claim that has candidates.
struct MatchOutcome {
    base::Uuid claim_id;
    std::string claim_digest;  // ClaimEnvelope::digest of the local claim
    base::Uuid qso_id;
    MatchStatus status = MatchStatus::peer_candidate_ambiguous;
    std::vector<Candidate> candidates;  // in the order of the peer claims given

    void write(json::Writer& w) const;
    friend bool operator==(const MatchOutcome&, const MatchOutcome&) = default;
};

// The pair test, in this order, the first failing test answering no: other
// identities; the crossed base calls; the normalised bands; the stored mode
// groups; then both start times read by check_utc (local first: its error is
// thrown instead of an answer); the difference in whole seconds, truncated
// toward zero, within the window.
bool is_candidate(const QsoClaim& local, const QsoClaim& peer, const MatchProfile& profile);

// What differs in a pair the pair test accepted: the crossed full calls
// (trimmed, ASCII capitals) and, when both give one, the frequencies beyond the
// tolerance of the local claim's mode group.
Divergence divergence(const QsoClaim& local, const QsoClaim& peer, const MatchProfile& profile);

// Every local claim with its candidates among `peers`, in the given orders.
// "peer_cryptographic_match" for exactly one strong candidate that no other
// local claim shares, "peer_candidate" for one such that diverges, else
// "peer_candidate_ambiguous"; claims without candidates have no row. The peer
// claims are looked up by their calls, band and mode group, so the work grows
// with the claims and their candidates, not with every pair; the result, the
// first error included, is that of the pair test over every pair in order.
std::vector<MatchOutcome> match_claims(std::span<const LocalClaim> locals, std::span<const ClaimEnvelope> peers,
                                       const MatchProfile& profile);

// A claim as a caller that has listed the claims and made their claim digests
// holds it: the claim, its digest and, for an own claim, its contact and
// commitment salt. Everything is the caller's and must outlive the use.
struct ListedClaim {
    const QsoClaim* claim = nullptr;
    std::string_view digest;
    base::Uuid qso_id;      // own claims only
    std::string_view salt;  // own claims only
};

// match_claims over claims listed once and shared with other listings (the
// claims view): the same outcomes, with the digests the caller made.
std::vector<MatchOutcome> match_listed(std::span<const ListedClaim> locals, std::span<const ListedClaim> peers,
                                       const MatchProfile& profile);

}  // namespace kelvorn::claim
