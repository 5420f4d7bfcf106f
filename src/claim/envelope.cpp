// Claim envelopes and the collection's own claims: readers, digests, the claim
// text and the checks an envelope passes wherever it enters a logbook.
#include "base/error.hpp"
#include "claim/claim.hpp"
#include "claim/records.hpp"
#include "json/uuid.hpp"
#include "i18n/i18n.hpp"

namespace kelvorn::claim {

namespace {

// The position in this table is the index the callback in ClaimEnvelope::read receives, so
// reordering the rows means changing that branch too.
constexpr json::FieldRule ENVELOPE_FIELDS[] = {{"claim", true, false}, {"grant", true, false}};
constexpr json::RecordShape ENVELOPE_SHAPE{"struct ClaimEnvelope", ENVELOPE_FIELDS};

// The switch in LocalClaim::read depends on this order: 0 is the envelope, 1 the contact id, and
// the default case takes the salt.
constexpr json::FieldRule LOCAL_FIELDS[] = {{"envelope", true, false}, {"qso_id", true, false}, {"salt", true, false}};
constexpr json::RecordShape LOCAL_SHAPE{"struct LocalClaim", LOCAL_FIELDS};

}  // namespace

ClaimEnvelope ClaimEnvelope::read(json::Input& in) {
    std::optional<crypto::Signed<QsoClaim>> claim;
    std::optional<crypto::Signed<model::Grant>> grant;
    json::read_record(in, ENVELOPE_SHAPE, [&](std::size_t i) {
        if (i == 0)
            claim.emplace(crypto::Signed<QsoClaim>::read(in));
        else
            grant.emplace(crypto::Signed<model::Grant>::read(in));
    });
    // Both optionals are dereferenced without a test, so the record read must have delivered both
    // fields by this point.
    return ClaimEnvelope{std::move(*claim), std::move(*grant)};
}

void ClaimEnvelope::write(json::Writer& w) const {
    w.begin_object();
    w.key("claim");
    claim.write(w);
    w.key("grant");
    grant.write(w);
    w.end_object();
}

ClaimEnvelope ClaimEnvelope::from_text(std::string_view text) { return json::read_text<ClaimEnvelope>(text); }
ClaimEnvelope ClaimEnvelope::from_bytes(std::string_view bytes) { return json::read_bytes<ClaimEnvelope>(bytes); }
ClaimEnvelope ClaimEnvelope::from_content(const json::Value& content) {
    return json::read_content<ClaimEnvelope>(content);
}

// Taken over the signed claim alone: the same claim carried with another grant keeps this digest,
// while envelope_digest changes with the grant.
std::string ClaimEnvelope::claim_digest(const ClaimEnvelope& envelope) { return crypto::digest(envelope.claim); }

std::string envelope_digest(const ClaimEnvelope& envelope) { return crypto::digest(envelope); }

std::string claim_text(const ClaimEnvelope& envelope) { return json::pretty(envelope); }

// Follows a chain from identity to claim: the issuer identity signs the grant, the grant names a
// device, and that device's key signs the claim. The body is validated first, and the first
// failing step decides the error.
void ClaimEnvelope::verify() const {
    claim.body.validate();
    try {
        // The signer is read from the claim itself, so this step proves just that the holder of
        // that key signed it. Whether the key may speak for the issuer is settled by the grant and
        // the comparison at the end.
        claim.verify(claim.signer, crypto::tag::qso_claim);
    } catch (const Error& e) {
        throw Error(i18n::text("podpis deklaracji jest nieprawidłowy", "claim signature is not valid"), e);
    }
    try {
        // The key here is the identity stated in the claim body, which is what binds the grant to
        // this issuer and not to some other one.
        grant.verify(claim.body.issuer_identity, crypto::tag::grant);
    } catch (const Error& e) {
        throw Error(i18n::text("uprawnienie w deklaracji nie jest podpisane przez podaną tożsamość wystawcy", "claim grant is not signed by the stated issuer identity"), e);
    }
    const model::Device& device = grant.body.device;
    if (device.id.is_nil() || device.name.empty() || device.name.size() > 64) throw kelvorn::fault("invalid device");
    (void)crypto::public_key(device.signing_key);
    (void)crypto::public_key(device.transport_key);
    // Joins the two signatures. Without it a valid grant for one device could stand beside a claim
    // signed with an unrelated key.
    if (device.signing_key != claim.signer)
        throw Error(i18n::text("deklaracji nie podpisało urządzenie upoważnione przez wystawcę", "claim is not signed by a device authorized by the issuer identity"));
}

LocalClaim LocalClaim::read(json::Input& in) {
    std::optional<ClaimEnvelope> envelope;
    base::Uuid qso_id;
    std::string salt;
    json::read_record(in, LOCAL_SHAPE, [&](std::size_t i) {
        switch (i) {
            case 0: envelope.emplace(ClaimEnvelope::read(in)); break;
            case 1: qso_id = json::read_uuid(in); break;
            default: in.read_string(salt, "a string"); break;
        }
    });
    // Just the envelope needed an optional while reading; the id and the salt start from default
    // values.
    return LocalClaim{std::move(*envelope), qso_id, std::move(salt)};
}

void LocalClaim::write(json::Writer& w) const {
    w.begin_object();
    w.key("envelope");
    envelope.write(w);
    json::write_uuid_member(w, "qso_id", qso_id);
    w.member("salt", salt);
    w.end_object();
}

LocalClaim LocalClaim::from_text(std::string_view text) { return json::read_text<LocalClaim>(text); }
LocalClaim LocalClaim::from_bytes(std::string_view bytes) { return json::read_bytes<LocalClaim>(bytes); }
LocalClaim LocalClaim::from_content(const json::Value& content) { return json::read_content<LocalClaim>(content); }

std::string local_claim_digest(const LocalClaim& claim) { return crypto::digest(claim); }

// The identity is compared as exact text, so the caller must pass it in the spelling that claims
// store. The signatures are checked before the identity, and the salt comes last.
void check_local_claim(const LocalClaim& claim, std::string_view identity) {
    claim.envelope.verify();
    if (claim.envelope.claim.body.issuer_identity != identity) throw Error(i18n::text("tej deklaracji nie wystawiła ta tożsamość", "claim was not issued by this identity"));
    if (!hex_digits(claim.salt, 64)) throw kelvorn::fault("invalid commitment salt");
}

// The counterpart of check_local_claim: the issuer must differ from the given identity, so for one
// identity an envelope can pass at most one of the two checks.
void check_peer_claim(const ClaimEnvelope& envelope, std::string_view identity) {
    envelope.verify();
    if (envelope.claim.body.issuer_identity == identity)
        throw Error("claim was issued by this identity, not by a peer");
}

}  // namespace kelvorn::claim
