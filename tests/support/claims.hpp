#pragma once
// Another station for claim exchanges: its own authority and granted device, the
// claim it would issue of a contact one of ours mirrors, and the whole road from
// a contact of ours to a stored proof (issue, link, import, confirm). Free of
// any test framework, so the benchmarks build their proofs with it too.
#include <string>
#include <string_view>

#include "base/secret.hpp"
#include "base/uuid.hpp"
#include "claim/records.hpp"
#include "claim_store/claim_store.hpp"
#include "crypto/crypto.hpp"
#include "model/collection.hpp"
#include "store/store.hpp"

namespace kelvorn::collection_support {

struct PeerStation {
    base::SecretBuffer authority;
    base::SecretBuffer device_secret;
    model::Device device;
    crypto::Signed<model::Grant> grant;
    std::string identity;  // its authority's public key
};

inline PeerStation peer_station(std::string name = "their radio") {
    PeerStation p;
    p.authority = crypto::random_key();
    p.device_secret = crypto::random_key();
    p.identity = crypto::public_of(p.authority.view());
    p.device = model::Device{base::Uuid::v4(), std::move(name), crypto::public_of(p.device_secret.view()),
                             crypto::x25519_public_of(crypto::random_key().view())};
    p.grant = crypto::Signed<model::Grant>::create(model::Grant{base::Uuid::v4(), p.device}, p.authority.view(),
                                                   crypto::tag::grant);
    return p;
}

// The claim the other station issues of a contact `ours` describes: the calls
// crossed, the rest as given, signed by its device.
inline claim::ClaimEnvelope mirrored(const claim::QsoClaim& ours, const PeerStation& peer) {
    claim::QsoClaim c = ours;
    c.claim_id = base::Uuid::v4();
    c.issuer_identity = peer.identity;
    c.issuer_callsign = ours.counterparty_callsign;
    c.counterparty_callsign = ours.issuer_callsign;
    c.station_context.grid.reset();
    c.source_qso_commitment = crypto::hash_bytes(c.claim_id.to_string());
    return claim::ClaimEnvelope{
        crypto::Signed<claim::QsoClaim>::create(std::move(c), peer.device_secret.view(), crypto::tag::qso_claim),
        peer.grant};
}

// A claim of the contact, the other station linked, its mirrored claim imported
// and the match confirmed: the stored proof.
inline claim::SignedProof proven(store::Store& store, const base::Uuid& contact, const PeerStation& peer) {
    const claim::LocalClaim local = claim::issue(store, contact, {});
    (void)claim::link_peer(store, peer.identity, "peer");
    const claim::ClaimEnvelope theirs = mirrored(local.envelope.claim.body, peer);
    const std::string digest = claim::import(store, theirs);
    return claim::confirm(store, local.envelope.claim.body.claim_id, digest, {});
}

}  // namespace kelvorn::collection_support
