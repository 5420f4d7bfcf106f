#pragma once
// Claims, links and proofs on one logbook's store: issuing the station's own
// claims, importing other stations' claims, linking their identities, matching,
// confirming matches with signed proofs and listing what still counts.
//
// Every operation works on the store connection it is given. None opens a
// transaction: each writes at most one row, with one insert, as its last step,
// so a failed call stores nothing, and inside a caller's transaction the row is
// part of it. The messages are English only.
//
// What counts is decided afresh on every read by the active signing keys: a
// record signed by a device that has been revoked, or that holds no grant,
// stops counting, while its row stays.
//
// A caller that issues, links or confirms many times in one transaction (a
// QSL file) loads the device identity once, before it takes the write lock,
// and uses the forms that take it: the keyring is then read once.
#include <functional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/uuid.hpp"
#include "claim/match.hpp"
#include "claim/records.hpp"
#include "crypto/crypto.hpp"
#include "model/collection.hpp"
#include "store/identity.hpp"

namespace kelvorn::store {
class Store;
}

namespace kelvorn::claim {

// ---- active signing keys ---------------------------------------------------------

// The signing keys of every stored grant whose device no stored revocation
// names (whatever the revocation covers), each once, in byte order. Neither
// table's signatures are looked at: both were checked when stored.
std::set<std::string> active_signing_keys(store::Store& store);

// ---- links -----------------------------------------------------------------------

// Signs and stores a link of this collection to another station's identity:
// the identity trimmed and in lower case ("invalid peer identity key" unless a
// key then; "cannot link your own identity as a peer"), the label exactly as
// given ("label too long" over 64 bytes), the time from the store's clock. The
// same link made again within one second is the same row.
PeerLink link_peer(store::Store& store, std::string_view identity, std::string_view label);
PeerLink link_peer(store::Store& store, const store::Identity& device, std::string_view identity,
                   std::string_view label);

// Every signed link (unchecked) then every row of "peer_links", sorted stably by
// identity then label as bytes, an entry equal in both to the one before it
// dropped: the first stays, so a signed link before an unsigned row.
std::vector<PeerLink> peer_links(store::Store& store);

// The identities whose claims this logbook takes: those of the signed links of
// this collection, made by an active signing key, valid and verifying under
// their own signer. Each once, in byte order. An unsigned "peer_links" row
// counts for nothing here: anyone who can write the database file could add
// one, while every other trust record needs a signature.
std::set<std::string> linked_identities(store::Store& store);

// ---- claims ----------------------------------------------------------------------

// A new signed claim of the contact: its stored view neither in the trash nor in
// conflict and with a current value, a fresh claim id, salt and time, signed by
// this device and checked as a receiver would check it; stored in "claims".
// Never reuses an earlier claim.
LocalClaim issue(store::Store& store, const base::Uuid& qso_id, const StationContext& station);
LocalClaim issue(store::Store& store, const base::Uuid& qso_id, const StationContext& station,
                 const store::Identity& device, const model::Context& context,
                 const crypto::Signed<model::Grant>& grant);

// Verifies another station's envelope and stores it in "peer_claims" under its
// envelope digest: refused when it is this station's own claim or when its
// identity is not linked. The claim digest. The same envelope again changes
// nothing.
std::string import(store::Store& store, const ClaimEnvelope& envelope);
// The same against the identities `linked` that linked_identities gave a
// caller importing many envelopes in one transaction, read after any link it
// made there: the links, grants and revocations are then read, and each link's
// signature checked, once rather than once per envelope.
std::string import(store::Store& store, const ClaimEnvelope& envelope, const std::set<std::string>& linked);

// The stored own claims signed by an active signing key, in row order.
std::vector<LocalClaim> local_claims(store::Store& store);
// The same claims handed to `each` one at a time as they are read, for a
// caller that keeps only part of each: the listing is never held whole.
void each_local_claim(store::Store& store, const std::function<void(LocalClaim&)>& each);
// The same listing restricted to the claims of the given contacts: a caller
// working on a few contacts reads only their rows, however large the table.
// A row of theirs that does not read fails it with the reader's error, as it
// fails the whole listing; so does a row that is not JSON, unless its text
// names only other contacts of the logbook.
std::vector<LocalClaim> local_claims(store::Store& store, const std::set<base::Uuid>& qso_ids);

// The stored peer claims in row order, each with its claim digest (empty for
// one whose digest cannot be made: it names nothing).
struct PeerClaims {
    std::vector<ClaimEnvelope> envelopes;
    std::vector<std::string> digests;

    static PeerClaims of(std::vector<ClaimEnvelope> envelopes);
};
PeerClaims peer_claims(store::Store& store);
// The stored peer claims handed to `each` one at a time in row order, as they
// are read; the caller makes the digests it needs.
void each_peer_claim(store::Store& store, const std::function<void(ClaimEnvelope&)>& each);

// ---- matching and proofs ---------------------------------------------------------

// The own claims matched against the peer claims of linked identities under the
// default profile; writes nothing.
std::vector<MatchOutcome> outcomes(store::Store& store);

// Records a signed proof that the own claim `claim_id` and the peer claim named
// by its claim digest `peer_claim` are one contact, refusing "local claim not
// found", "peer claim not found", "claims do not satisfy the tolerance
// profile" and "claims diverge in fields that were not explicitly accepted".
// Confirming a pair again records a further proof.
SignedProof confirm(store::Store& store, const base::Uuid& claim_id, std::string_view peer_claim,
                    const Divergence& accepted);
// The same over the own claims and peer claims read once by a caller that
// confirms many pairs, with the device identity it loaded; same results.
SignedProof confirm(store::Store& store, std::span<const LocalClaim> locals, const PeerClaims& peers,
                    const store::Identity& device, const base::Uuid& claim_id, std::string_view peer_claim,
                    const Divergence& accepted);

// Every stored proof signed by an active signing key, in row order, with
// whether it still holds: its own claim still held, its contact there, live,
// without conflict and with exactly the content the claim committed to.
// Otherwise the reason: "source claim is missing", "source QSO is missing",
// "source QSO was deleted", "source QSO has a conflict", "source QSO changed
// after the proof was recorded". Signatures are not verified again: a proof is
// checked when it is stored.
std::vector<ProofStatus> proofs(store::Store& store);
// The same judged against the own claims a caller listed already, as
// local_claims gives them, with their claim digests and salts: the claims
// table is not read again.
std::vector<ProofStatus> proofs(store::Store& store, std::span<const ListedClaim> own);
// The same listing restricted to the proofs of the given contacts, failing on
// their rows (claims and proofs) as local_claims of those contacts does.
std::vector<ProofStatus> proofs(store::Store& store, const std::set<base::Uuid>& qso_ids);

}  // namespace kelvorn::claim
