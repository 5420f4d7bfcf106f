#pragma once
// The records of station-to-station confirmation: the contact claim and its
// signed envelope, the issuing collection's own record of a claim, the tolerance
// profile and divergences of a match, the signed match proof, and the signed and
// unsigned links to other stations' identities.
//
// Every record has one reader (JSON text, bytes and buffered content alike:
// every key known, none repeated, the required ones present, and the array of
// its values in declared order) and one writer, which gives the compact form
// (keys in declared order: bundles, sync pages), the pretty form (the claim
// text people paste), the canonical form (what is signed, digested and stored)
// and the value form (answers). Reading checks shape only; what a record must
// be to count is judged by `validate`, `ClaimEnvelope::verify`, `check_proof`
// and `check_peer_claim`, which read nothing but their arguments.
//
// An absent optional value is written as null, so absent and null sign and
// digest alike: signatures are always checked over the record written again.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/uuid.hpp"
#include "crypto/crypto.hpp"
#include "json/json.hpp"
#include "model/collection.hpp"
#include "model/model.hpp"

namespace kelvorn::claim {

inline constexpr std::string_view CLAIM_FORMAT = "kelvorn.qso-claim/1";
inline constexpr std::string_view PROOF_FORMAT = "kelvorn.peer-match-proof/1";
inline constexpr std::string_view LINK_FORMAT = "kelvorn.peer-link/1";
inline constexpr std::string_view PROFILE_ID = "kelvorn.match-profile/1";

// ---- the claim -------------------------------------------------------------------

// Written and read as its name in capitals ("cw" is no mode group).
enum class ModeGroup : std::uint8_t { CW, PHONE, DATA, IMAGE, OTHER };
std::string_view to_string(ModeGroup group) noexcept;

// The group of a mode: trimmed, ASCII letters in capitals, looked up whole in
// the claims' own table (not the band table's grouping); anything else OTHER.
// The sub-mode plays no part.
ModeGroup mode_group(std::string_view mode);

struct StationContext {
    std::optional<std::string> grid;  // as the issuing operator gave it

    // An object whose only key is "grid" ({} is no grid), or an array of none
    // or one value.
    static StationContext read(json::Input& in);
    void write(json::Writer& w) const;

    friend bool operator==(const StationContext&, const StationContext&) = default;
};

struct QsoClaim {
    std::string format;
    base::Uuid claim_id;
    std::string issuer_identity;  // the issuing collection's authority key
    std::string issuer_callsign;
    std::string counterparty_callsign;
    std::string start_utc;
    std::optional<std::uint64_t> frequency_hz;
    std::string band;
    std::string mode;
    ModeGroup mode_group = ModeGroup::OTHER;
    StationContext station_context;
    std::string issued_at;
    std::string source_qso_commitment;

    // Every key but "frequency_hz" required; also the array of exactly 13 values.
    static QsoClaim read(json::Input& in);
    void write(json::Writer& w) const;

    static QsoClaim from_text(std::string_view text);
    static QsoClaim from_bytes(std::string_view bytes);
    static QsoClaim from_content(const json::Value& content);

    // The checks of a claim in their order; the first failure is thrown. Fields
    // are judged one by one; the only rule between two is the mode group.
    void validate() const;

    friend bool operator==(const QsoClaim&, const QsoClaim&) = default;
};

// SHA-256 over tag::qso_commitment, 0, the salt text as given (never decoded),
// 0, the contact id's hyphenated text, 0, the contact's canonical JSON: 64
// lowercase hex. Any change of the contact changes it; the salt keeps the
// contact from being guessed back from it.
std::string commitment(std::string_view salt, const base::Uuid& qso_id, const model::Qso& qso);

// ---- envelopes -------------------------------------------------------------------

struct ClaimEnvelope {
    crypto::Signed<QsoClaim> claim;  // signed by the issuing device under tag::qso_claim
    crypto::Signed<model::Grant> grant;  // that device's grant, signed by the issuer identity

    // "claim" and "grant" required; also the array of exactly these two.
    static ClaimEnvelope read(json::Input& in);
    void write(json::Writer& w) const;

    static ClaimEnvelope from_text(std::string_view text);
    static ClaimEnvelope from_bytes(std::string_view bytes);
    static ClaimEnvelope from_content(const json::Value& content);

    // The claim digest: the name of a claim in matches, proofs and files.
    std::string digest() const { return claim_digest(*this); }
    static std::string claim_digest(const ClaimEnvelope& envelope);

    // The whole check of an envelope, reading nothing else: the claim's own
    // checks; its signature under its own signer ("claim signature is not
    // valid"); the grant signed by the claim's issuer identity ("claim grant is
    // not signed by the stated issuer identity"); a usable device ("invalid
    // device"; its keys' own messages); the device's signing key the claim's
    // signer ("claim is not signed by a device authorized by the issuer
    // identity"). Neither the grant's collection nor any revocation is seen, so
    // every device gives the same answer.
    void verify() const;

    friend bool operator==(const ClaimEnvelope&, const ClaimEnvelope&) = default;
};

// The three digests, never one for another:
//   the claim digest (ClaimEnvelope::digest): the signed claim alone, the grant
//     left out, so one signed claim has one name whatever grant it travels with;
//   the envelope digest: the whole envelope, the row id of a peer claim;
//   the local-claim digest: the whole local claim, the row id of an own claim.
std::string envelope_digest(const ClaimEnvelope& envelope);

// The text an operator copies to the other station: the envelope's pretty JSON
// (two-space indent, ": " after keys, no final line break).
std::string claim_text(const ClaimEnvelope& envelope);

// A claim this logbook issued, as its collection keeps it. The salt never
// leaves the collection.
struct LocalClaim {
    ClaimEnvelope envelope;
    base::Uuid qso_id;
    std::string salt;  // 64 hex characters

    // All three keys required; also the array of exactly three values.
    static LocalClaim read(json::Input& in);
    void write(json::Writer& w) const;

    static LocalClaim from_text(std::string_view text);
    static LocalClaim from_bytes(std::string_view bytes);
    static LocalClaim from_content(const json::Value& content);

    friend bool operator==(const LocalClaim&, const LocalClaim&) = default;
};

std::string local_claim_digest(const LocalClaim& claim);

// A received local claim counts only when its envelope verifies, it was issued
// by this identity (`identity`, the collection's authority key; else "claim was
// not issued by this identity") and its salt is 64 hex digits of either case
// (else "invalid commitment salt").
void check_local_claim(const LocalClaim& claim, std::string_view identity);

// A received peer claim counts only when its envelope verifies and it was not
// issued by this identity ("claim was issued by this identity, not by a peer").
void check_peer_claim(const ClaimEnvelope& envelope, std::string_view identity);

// ---- matching records ------------------------------------------------------------

struct MatchProfile {
    std::string id;
    std::int64_t time_window_seconds = 0;
    std::uint64_t narrow_tolerance_hz = 0;  // CW, DATA, OTHER
    std::uint64_t wide_tolerance_hz = 0;    // PHONE, IMAGE

    // Every key required (a negative tolerance is refused); also the array of four.
    static MatchProfile read(json::Input& in);
    void write(json::Writer& w) const;

    friend bool operator==(const MatchProfile&, const MatchProfile&) = default;
};

// The one profile in use, built afresh by each operation that matches.
MatchProfile default_profile();

struct Divergence {
    bool suffix = false;     // the full calls differ though the base calls agree
    bool frequency = false;  // both give a frequency, further apart than the tolerance

    // Both keys required; also the array of two.
    static Divergence read(json::Input& in);
    void write(json::Writer& w) const;

    friend bool operator==(const Divergence&, const Divergence&) = default;
};

enum class MatchStatus : std::uint8_t { peer_candidate, peer_candidate_ambiguous, peer_cryptographic_match };
std::string_view to_string(MatchStatus status) noexcept;
MatchStatus read_match_status(json::Input& in);

// ---- proofs ----------------------------------------------------------------------

// This station's signed statement that one of its claims and a peer's claim
// describe one contact. Signed by the recording device under
// tag::peer_match_proof; the station identity signs nothing here.
struct PeerMatchProof {
    std::string format;
    base::Uuid proof_id;
    MatchProfile profile;
    base::Uuid qso_id;
    std::string local_claim_digest;
    std::string peer_claim_digest;
    std::string local_identity;
    std::string peer_identity;
    std::string source_qso_commitment;
    MatchStatus status = MatchStatus::peer_candidate;
    Divergence accepted_divergence;
    std::string recorded_at;

    // All twelve keys required; also the array of exactly twelve values.
    static PeerMatchProof read(json::Input& in);
    void write(json::Writer& w) const;

    static PeerMatchProof from_text(std::string_view text);
    static PeerMatchProof from_bytes(std::string_view bytes);
    static PeerMatchProof from_content(const json::Value& content);

    friend bool operator==(const PeerMatchProof&, const PeerMatchProof&) = default;
};

using SignedProof = crypto::Signed<PeerMatchProof>;

// A received proof counts only with the proof format ("unsupported proof
// format"), this identity as its local one ("proof belongs to another
// identity") and a signature that verifies under its own signer. Whether that
// signer is a device of the collection is decided each time proofs are listed.
void check_proof(const SignedProof& proof, std::string_view identity);

// One row of the proof listing: the stored proof and whether it still holds.
struct ProofStatus {
    SignedProof proof;
    bool current = false;
    std::optional<std::string> reason;  // why not, when not current

    void write(json::Writer& w) const;

    friend bool operator==(const ProofStatus&, const ProofStatus&) = default;
};

// ---- links -----------------------------------------------------------------------

// The body of a signed link to another station's identity, made by one device
// (its signing key signs, under tag::peer_link).
struct PeerLinkRecord {
    std::string format;
    base::Uuid collection;  // the collection that made the link
    std::string identity;   // the linked station's authority key
    std::string label;      // at most 64 bytes, any characters, may be empty
    std::string linked_at;

    // All five keys required; also the array of exactly five values.
    static PeerLinkRecord read(json::Input& in);
    void write(json::Writer& w) const;

    static PeerLinkRecord from_text(std::string_view text);
    static PeerLinkRecord from_bytes(std::string_view bytes);
    static PeerLinkRecord from_content(const json::Value& content);

    // Format ("unsupported link format"), identity ("invalid peer identity
    // key", the key's message beneath), label ("label too long"), time (the
    // parser's message, then "timestamps must end in Z"). The collection is the
    // caller's to compare.
    void validate() const;

    friend bool operator==(const PeerLinkRecord&, const PeerLinkRecord&) = default;
};

using SignedLink = crypto::Signed<PeerLinkRecord>;

// A link as the views list it, and the row of the device's own unsigned table
// "peer_links" (read from text only).
struct PeerLink {
    std::string identity;
    std::string label;
    std::string linked_at;

    // All three keys required; also the array of three.
    static PeerLink read(json::Input& in);
    void write(json::Writer& w) const;

    static PeerLink from_text(std::string_view text);

    friend bool operator==(const PeerLink&, const PeerLink&) = default;
};

}  // namespace kelvorn::claim
