// Matching the stored claims, recording confirmed matches and judging the
// stored proofs against the present state of the log.
#include <unordered_map>

#include "base/error.hpp"
#include "claim/claim.hpp"
#include "claim_store/claim_store.hpp"
#include "claim_store/rows.hpp"
#include "store/store.hpp"
#include "store/tables.hpp"
#include "i18n/i18n.hpp"

namespace kelvorn::claim {

// Links are applied again here although import already asked for one: a link stops counting once
// the key that signed it is revoked, and the claims imported under it must then drop out of
// matching.
std::vector<MatchOutcome> outcomes(store::Store& store) {
    const std::set<std::string> linked = linked_identities(store);
    std::vector<ClaimEnvelope> peers = store::all_json<ClaimEnvelope>(store.connection(), store::Table::peer_claims);
    std::erase_if(peers, [&](const ClaimEnvelope& e) { return !linked.contains(e.claim.body.issuer_identity); });
    const std::vector<LocalClaim> locals = local_claims(store);
    return match_claims(locals, peers, default_profile());
}

namespace {

// Returns a reference into the caller's list, which must outlive it.
const LocalClaim& own_claim(std::span<const LocalClaim> locals, const base::Uuid& claim_id) {
    for (const LocalClaim& c : locals)
        if (c.envelope.claim.body.claim_id == claim_id) return c;
    throw Error(i18n::text("nie znaleziono własnej deklaracji", "local claim not found"));
}

const ClaimEnvelope& peer_claim_named(const PeerClaims& peers, std::string_view digest) {
    // The two lists run in step, one digest for each envelope. An empty digest marks an envelope
    // whose digest could not be computed, so the emptiness test keeps an empty argument from
    // matching such an entry.
    for (std::size_t i = 0; i < peers.envelopes.size(); ++i)
        if (!peers.digests[i].empty() && peers.digests[i] == digest) return peers.envelopes[i];
    throw Error(i18n::text("nie znaleziono deklaracji korespondenta", "peer claim not found"));
}

// The pair's checks and the proof's body, before anything is signed.
PeerMatchProof proof_of(store::Store& store, const LocalClaim& local, const ClaimEnvelope& peer,
                        std::string_view peer_claim, const Divergence& accepted, const MatchProfile& profile) {
    const QsoClaim& mine = local.envelope.claim.body;
    const QsoClaim& theirs = peer.claim.body;
    if (!is_candidate(mine, theirs, profile)) throw Error("claims do not satisfy the tolerance profile");
    const Divergence found = divergence(mine, theirs, profile);
    // Acceptance is a permission, not a statement about the pair. Accepting both kinds when only
    // the suffix differs passes; a frequency difference with only the suffix accepted throws.
    if ((found.suffix && !accepted.suffix) || (found.frequency && !accepted.frequency))
        throw Error("claims diverge in fields that were not explicitly accepted");
    PeerMatchProof body;
    body.format = std::string(PROOF_FORMAT);
    body.proof_id = base::Uuid::v4();
    body.profile = profile;
    body.qso_id = local.qso_id;
    body.local_claim_digest = local.envelope.digest();
    // The digest the peer claim was looked up by, so the caller must pass the envelope and its own
    // digest together.
    body.peer_claim_digest = std::string(peer_claim);
    body.local_identity = mine.issuer_identity;
    body.peer_identity = theirs.issuer_identity;
    // Copied from the own claim so that a later listing can recompute it from that claim's salt
    // and the contact as it then is.
    body.source_qso_commitment = mine.source_qso_commitment;
    // An accepted divergence still lowers the status: only a pair with neither difference is
    // recorded as a cryptographic match.
    body.status = found.suffix || found.frequency ? MatchStatus::peer_candidate : MatchStatus::peer_cryptographic_match;
    // Records what was accepted, which may be more than what was found.
    body.accepted_divergence = accepted;
    body.recorded_at = now(store.clock());
    return body;
}

// The body must have passed proof_of, as nothing about the pair is checked again here. The row is
// keyed by the digest of the whole signed proof.
SignedProof sign_and_keep(store::Store& store, PeerMatchProof body, const store::Identity& device) {
    SignedProof proof = [&] {
        const crypto::Signer signer = crypto::Signer::from_secret(device.signing_secret.view());
        return SignedProof::create(std::move(body), signer, crypto::tag::peer_match_proof);
    }();
    store::insert_json(store.connection(), store::Table::proofs, crypto::digest(proof), proof);
    return proof;
}

}  // namespace

SignedProof confirm(store::Store& store, const base::Uuid& claim_id, std::string_view peer_claim,
                    const Divergence& accepted) {
    const MatchProfile profile = default_profile();
    // Both lists are held in named variables because the claim and the envelope used below are
    // references into them.
    const std::vector<LocalClaim> locals = local_claims(store);
    const LocalClaim& local = own_claim(locals, claim_id);
    const PeerClaims peers = peer_claims(store);
    const ClaimEnvelope& peer = peer_claim_named(peers, peer_claim);
    PeerMatchProof body = proof_of(store, local, peer, peer_claim, accepted, profile);
    // Read only after the pair has passed, so a refused match never loads the signing secret.
    const store::Identity device = store.identity();
    return sign_and_keep(store, std::move(body), device);
}

// For a caller that has already loaded the lists and confirms several matches without reading the
// tables each time. The lists are taken as given: the own claims are not filtered by signing key
// here, as local_claims does.
SignedProof confirm(store::Store& store, std::span<const LocalClaim> locals, const PeerClaims& peers,
                    const store::Identity& device, const base::Uuid& claim_id, std::string_view peer_claim,
                    const Divergence& accepted) {
    const MatchProfile profile = default_profile();
    const LocalClaim& local = own_claim(locals, claim_id);
    const ClaimEnvelope& peer = peer_claim_named(peers, peer_claim);
    return sign_and_keep(store, proof_of(store, local, peer, peer_claim, accepted, profile), device);
}

namespace {

// Each stored proof signed by an active key, judged against its own claim
// (found by its claim digest in `salts`, which gives the claim's salt) and the
// contact as it is now.
template <class Salts>
std::vector<ProofStatus> judged(store::Store& store, const std::set<std::string>& keys, const Salts& salts,
                                std::vector<SignedProof> stored) {
    std::vector<ProofStatus> out;
    out.reserve(stored.size());
    for (SignedProof& proof : stored) {
        // A proof signed by any other key is left out of the result altogether, not listed with a
        // reason.
        if (!keys.contains(proof.signer)) continue;
        // The proof is moved into the row first, and the body below is a reference into that row.
        // It must not be used after the row is pushed.
        ProofStatus row{std::move(proof), false, std::nullopt};
        const PeerMatchProof& body = row.proof.body;
        const auto salt = salts.find(body.local_claim_digest);
        std::optional<model::QsoView> view;
        // The checks run from the missing claim to the changed contact and stop at the first that
        // fails, so a row carries one reason at most. It has none exactly when it is current.
        if (salt == salts.end()) {
            row.reason = "source claim is missing";
        } else {
            try {
                view.emplace(store.raw_view(body.qso_id));
            } catch (const Error&) {
                row.reason = "source QSO is missing";
            }
        }
        if (view) {
            if (view->deleted) {
                row.reason = "source QSO was deleted";
            } else if (view->conflict) {
                row.reason = "source QSO has a conflict";
            } else {
                const model::Qso* qso = view->qso();
                // A contact that is neither deleted nor in conflict must have a value. Its absence
                // is an internal fault that ends the whole listing, not a reason on one row.
                if (!qso) throw kelvorn::fault("QSO has no current value");
                // The commitment is computed anew from the claim's salt and the present contact.
                // An edit to anything it covers gives another value, and undoing the edit makes
                // the proof current again.
                if (commitment(salt->second, body.qso_id, *qso) != body.source_qso_commitment)
                    row.reason = "source QSO changed after the proof was recorded";
                else
                    row.current = true;
            }
        }
        out.push_back(std::move(row));
    }
    return out;
}

// Own claim digest to salt, for the claims signed by an active key.
std::unordered_map<std::string, std::string_view> salts_of(const std::set<std::string>& keys,
                                                           const std::vector<LocalClaim>& locals) {
    // The salts are views into the claims passed in, so that vector must outlive the map.
    std::unordered_map<std::string, std::string_view> salts;
    salts.reserve(locals.size());
    for (const LocalClaim& c : locals)
        if (keys.contains(c.envelope.claim.signer)) salts.emplace(c.envelope.digest(), c.salt);
    return salts;
}

}  // namespace

std::vector<ProofStatus> proofs(store::Store& store) {
    sqlite::Connection& conn = store.connection();
    // The own claims and the proofs count by the same keys: read once.
    const std::set<std::string> keys = active_signing_keys(store);
    // Kept in a variable until the judging is done, since the salts map points into it.
    const std::vector<LocalClaim> locals = store::all_json<LocalClaim>(conn, store::Table::claims);
    return judged(store, keys, salts_of(keys, locals), store::all_json<SignedProof>(conn, store::Table::proofs));
}

// Takes claims already listed by the caller, with their digests, so the claims table is not read
// or hashed again. They are not checked against the active keys here, so the caller's list should
// hold only claims signed by one.
std::vector<ProofStatus> proofs(store::Store& store, std::span<const ListedClaim> own) {
    const std::set<std::string> keys = active_signing_keys(store);
    std::vector<SignedProof> stored = store::all_json<SignedProof>(store.connection(), store::Table::proofs);
    if (stored.empty()) return {};
    // Keys and values are both views into the caller's list, which has to stay unchanged until
    // this returns.
    std::unordered_map<std::string_view, std::string_view> salts;
    salts.reserve(own.size());
    for (const ListedClaim& c : own) salts.emplace(c.digest, c.salt);
    return judged(store, keys, salts, std::move(stored));
}

std::vector<ProofStatus> proofs(store::Store& store, const std::set<base::Uuid>& qso_ids) {
    const std::set<std::string> keys = active_signing_keys(store);
    // A proof's own claim is a claim of the same contact.
    std::vector<LocalClaim> locals;
    // The claims are not yet filtered by signer; salts_of does that below. A proof whose claim was
    // signed by a revoked key is therefore reported as having no source claim.
    for (const std::string& text : claim_rows_of(store, qso_ids))
        locals.push_back(store::detail::read_whole<LocalClaim>(text));
    std::vector<SignedProof> stored;
    for (const std::string& text : proof_rows_of(store, qso_ids))
        stored.push_back(store::detail::read_whole<SignedProof>(text));
    return judged(store, keys, salts_of(keys, locals), std::move(stored));
}

}  // namespace kelvorn::claim
