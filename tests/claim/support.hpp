#pragma once
// Claims, envelopes, proofs and links built by hand from fixed keys (Ed25519 is
// deterministic, so every text and digest they give is fixed too), and the
// message of a failure, outer message and full chain apart.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/uuid.hpp"
#include "claim/records.hpp"
#include "crypto/crypto.hpp"
#include "model/collection.hpp"

namespace kelvorn::claim::testing_support {

// Secrets of RFC 8032's first test vectors: two stations, each an authority
// key and a device key.
inline constexpr std::string_view AUTHORITY_A = "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60";
inline constexpr std::string_view DEVICE_A = "4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb";
inline constexpr std::string_view AUTHORITY_B = "c5aa8df43f9f837bedb7442f31dcb7b166d38535076f094b85ce3a2e0b4458f7";
inline constexpr std::string_view DEVICE_B = "f5e5767cf153319517630f226876b86c8160cc583bc013744c6bf255f5cc0ee5";
// A second device of station A.
inline constexpr std::string_view DEVICE_A2 = "833fe62409237b9d62ec77587520911e9a759cec1d19755b7da901b96dca3d42";

inline const base::Uuid COLLECTION_A = base::Uuid::parse("11111111-1111-4111-8111-111111111111");
inline const base::Uuid COLLECTION_B = base::Uuid::parse("22222222-2222-4222-8222-222222222222");

inline std::string public_of(std::string_view secret) { return crypto::public_of(secret); }

// The outer message of the failure, or "(no error)".
inline std::string outer_message_of(const std::function<void()>& f) {
    try {
        f();
    } catch (const Error& e) {
        return e.message();
    }
    return "(no error)";
}
// The whole chain of the failure, or "(no error)".
inline std::string full_message_of(const std::function<void()>& f) {
    try {
        f();
    } catch (const Error& e) {
        return e.full_message();
    }
    return "(no error)";
}

// A claim that passes every check: station A's SP1ABC worked DL2XYZ.
inline QsoClaim claim_of(std::string_view authority = AUTHORITY_A) {
    QsoClaim c;
    c.format = std::string(CLAIM_FORMAT);
    c.claim_id = base::Uuid::parse("33333333-3333-4333-8333-333333333333");
    c.issuer_identity = public_of(authority);
    c.issuer_callsign = "SP1ABC";
    c.counterparty_callsign = "DL2XYZ";
    c.start_utc = "2024-05-01T12:00:00Z";
    c.frequency_hz = 14'074'000;
    c.band = "20m";
    c.mode = "FT8";
    c.mode_group = ModeGroup::DATA;
    c.station_context.grid = "JO91ab";
    c.issued_at = "2024-05-02T08:00:00Z";
    c.source_qso_commitment = std::string(64, 'c');
    return c;
}

inline model::Device device_of(std::string_view device_secret, std::string name = "radio",
                               std::string_view id = "44444444-4444-4444-8444-444444444444") {
    return model::Device{base::Uuid::parse(id), std::move(name), public_of(device_secret), std::string(64, 'e')};
}

inline crypto::Signed<model::Grant> grant_of(const model::Device& device, std::string_view authority,
                                             const base::Uuid& collection = COLLECTION_A) {
    return crypto::Signed<model::Grant>::create(model::Grant{collection, device}, authority, crypto::tag::grant);
}

inline crypto::Signed<QsoClaim> signed_claim(QsoClaim claim, std::string_view device_secret) {
    return crypto::Signed<QsoClaim>::create(std::move(claim), device_secret, crypto::tag::qso_claim);
}

// The claim signed by the device and carried with the device's grant by the authority.
inline ClaimEnvelope envelope_of(QsoClaim claim, std::string_view device_secret = DEVICE_A,
                                 std::string_view authority = AUTHORITY_A,
                                 const base::Uuid& collection = COLLECTION_A) {
    return ClaimEnvelope{signed_claim(std::move(claim), device_secret),
                         grant_of(device_of(device_secret), authority, collection)};
}

// Station B's mirror of claim_of: DL2XYZ worked SP1ABC.
inline QsoClaim mirror_of(const QsoClaim& c, std::string_view authority = AUTHORITY_B) {
    QsoClaim m = c;
    m.claim_id = base::Uuid::parse("55555555-5555-4555-8555-555555555555");
    m.issuer_identity = public_of(authority);
    m.issuer_callsign = c.counterparty_callsign;
    m.counterparty_callsign = c.issuer_callsign;
    m.station_context.grid.reset();
    m.source_qso_commitment = std::string(64, 'd');
    return m;
}

inline PeerMatchProof proof_body(std::string_view identity_secret = AUTHORITY_A) {
    PeerMatchProof p;
    p.format = std::string(PROOF_FORMAT);
    p.proof_id = base::Uuid::parse("66666666-6666-4666-8666-666666666666");
    p.profile = default_profile();
    p.qso_id = base::Uuid::parse("77777777-7777-4777-8777-777777777777");
    p.local_claim_digest = std::string(64, '1');
    p.peer_claim_digest = std::string(64, '2');
    p.local_identity = public_of(identity_secret);
    p.peer_identity = public_of(AUTHORITY_B);
    p.source_qso_commitment = std::string(64, 'c');
    p.status = MatchStatus::peer_cryptographic_match;
    p.recorded_at = "2024-05-03T10:00:00Z";
    return p;
}

inline PeerLinkRecord link_body() {
    return PeerLinkRecord{std::string(LINK_FORMAT), COLLECTION_A, public_of(AUTHORITY_B), "Bravo",
                          "2024-05-03T10:00:00Z"};
}

// The text with every ASCII letter a-f made capital.
inline std::string upper_hex(std::string text) {
    for (char& c : text)
        if (c >= 'a' && c <= 'f') c = static_cast<char>(c - 'a' + 'A');
    return text;
}

}  // namespace kelvorn::claim::testing_support
