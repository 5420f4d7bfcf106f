// The records of a match: its tolerance profile, divergences and verdicts, and
// the signed proof that records a confirmed one.
#include <array>

#include "base/error.hpp"
#include "claim/records.hpp"
#include "json/uuid.hpp"
#include "i18n/i18n.hpp"

namespace kelvorn::claim {

namespace {

// A row's position is the index that read_record hands to the callback in MatchProfile::read, so
// the rows and its switch keep one order. A row moved here alone would send a value to the wrong
// field.
constexpr json::FieldRule PROFILE_FIELDS[] = {{"id", true, false},
                                              {"time_window_seconds", true, false},
                                              {"narrow_tolerance_hz", true, false},
                                              {"wide_tolerance_hz", true, false}};
constexpr json::RecordShape PROFILE_SHAPE{"struct MatchProfile", PROFILE_FIELDS};

constexpr json::FieldRule DIVERGENCE_FIELDS[] = {{"suffix", true, false}, {"frequency", true, false}};
constexpr json::RecordShape DIVERGENCE_SHAPE{"struct Divergence", DIVERGENCE_FIELDS};

// Indexed by MatchStatus, in the order of its enumerators: to_string looks a name up by value, and
// read_match_status turns a name's position back into the value. peer_candidate_ambiguous is 1 in
// both. A name out of place would swap statuses without a compile error.
constexpr std::array<std::string_view, 3> STATUS_NAMES{"peer_candidate", "peer_candidate_ambiguous",
                                                       "peer_cryptographic_match"};

constexpr json::FieldRule PROOF_FIELDS[] = {
    {"format", true, false},
    {"proof_id", true, false},
    {"profile", true, false},
    {"qso_id", true, false},
    {"local_claim_digest", true, false},
    {"peer_claim_digest", true, false},
    {"local_identity", true, false},
    {"peer_identity", true, false},
    {"source_qso_commitment", true, false},
    {"status", true, false},
    {"accepted_divergence", true, false},
    {"recorded_at", true, false},
};
constexpr json::RecordShape PROOF_SHAPE{"struct PeerMatchProof", PROOF_FIELDS};

void read_proof_text(json::Input& in, std::string& out) { in.read_string(out, "a string"); }

}  // namespace

// Keeps the profile as given and compares it with nothing: the window may be zero or negative, and
// an id other than PROFILE_ID still reads. Index 3 falls to the default case, so a fifth rule
// needs a case of its own or it would overwrite wide_tolerance_hz.
MatchProfile MatchProfile::read(json::Input& in) {
    MatchProfile p;
    json::read_record(in, PROFILE_SHAPE, [&](std::size_t i) {
        switch (i) {
            case 0: read_proof_text(in, p.id); break;
            case 1: p.time_window_seconds = in.read_signed(INT64_MIN, INT64_MAX, "i64"); break;
            case 2: p.narrow_tolerance_hz = in.read_unsigned(UINT64_MAX, "u64"); break;
            default: p.wide_tolerance_hz = in.read_unsigned(UINT64_MAX, "u64"); break;
        }
    });
    return p;
}

void MatchProfile::write(json::Writer& w) const {
    w.begin_object();
    w.member("id", id);
    w.key("time_window_seconds");
    w.i64(time_window_seconds);
    w.key("narrow_tolerance_hz");
    w.u64(narrow_tolerance_hz);
    w.key("wide_tolerance_hz");
    w.u64(wide_tolerance_hz);
    w.end_object();
}

// The braces fill the members in declared order: 120 seconds, then 1000 Hz narrow and 5000 Hz
// wide. Both tolerances have one type, so swapping them would still compile.
MatchProfile default_profile() { return MatchProfile{std::string(PROFILE_ID), 120, 1000, 5000}; }

Divergence Divergence::read(json::Input& in) {
    Divergence d;
    json::read_record(in, DIVERGENCE_SHAPE, [&](std::size_t i) {
        if (i == 0)
            d.suffix = in.read_bool();
        else
            d.frequency = in.read_bool();
    });
    return d;
}

void Divergence::write(json::Writer& w) const {
    w.begin_object();
    w.key("suffix");
    w.boolean(suffix);
    w.key("frequency");
    w.boolean(frequency);
    w.end_object();
}

// The index is not range-checked, so the status must be a declared enumerator, 0 to 2.
std::string_view to_string(MatchStatus status) noexcept { return STATUS_NAMES[static_cast<std::size_t>(status)]; }

MatchStatus read_match_status(json::Input& in) { return static_cast<MatchStatus>(in.read_enum(STATUS_NAMES)); }

// The profile and the divergence go through their own readers. Identities and digests are taken as
// plain text here; the format and the local identity are judged later, by check_proof.
PeerMatchProof PeerMatchProof::read(json::Input& in) {
    PeerMatchProof p;
    json::read_record(in, PROOF_SHAPE, [&](std::size_t i) {
        switch (i) {
            case 0: read_proof_text(in, p.format); break;
            case 1: p.proof_id = json::read_uuid(in); break;
            case 2: p.profile = MatchProfile::read(in); break;
            case 3: p.qso_id = json::read_uuid(in); break;
            case 4: read_proof_text(in, p.local_claim_digest); break;
            case 5: read_proof_text(in, p.peer_claim_digest); break;
            case 6: read_proof_text(in, p.local_identity); break;
            case 7: read_proof_text(in, p.peer_identity); break;
            case 8: read_proof_text(in, p.source_qso_commitment); break;
            case 9: p.status = read_match_status(in); break;
            case 10: p.accepted_divergence = Divergence::read(in); break;
            default: read_proof_text(in, p.recorded_at); break;
        }
    });
    return p;
}

// The two nested records write whole objects, so a key goes out just before each. The order
// follows PROOF_FIELDS.
void PeerMatchProof::write(json::Writer& w) const {
    w.begin_object();
    w.member("format", format);
    json::write_uuid_member(w, "proof_id", proof_id);
    w.key("profile");
    profile.write(w);
    json::write_uuid_member(w, "qso_id", qso_id);
    w.member("local_claim_digest", local_claim_digest);
    w.member("peer_claim_digest", peer_claim_digest);
    w.member("local_identity", local_identity);
    w.member("peer_identity", peer_identity);
    w.member("source_qso_commitment", source_qso_commitment);
    w.member("status", to_string(status));
    w.key("accepted_divergence");
    accepted_divergence.write(w);
    w.member("recorded_at", recorded_at);
    w.end_object();
}

PeerMatchProof PeerMatchProof::from_text(std::string_view text) { return json::read_text<PeerMatchProof>(text); }
PeerMatchProof PeerMatchProof::from_bytes(std::string_view bytes) { return json::read_bytes<PeerMatchProof>(bytes); }
PeerMatchProof PeerMatchProof::from_content(const json::Value& content) {
    return json::read_content<PeerMatchProof>(content);
}

// Throws at the first failure and returns nothing on success, with the signature tried last.
// `identity` is compared byte for byte, so the caller passes the key spelled as the proof holds
// it. The status, the profile and the claim digests are not looked at: passing does not say that
// the two claims match.
void check_proof(const SignedProof& proof, std::string_view identity) {
    if (proof.body.format != PROOF_FORMAT) throw kelvorn::fault("unsupported proof format");
    if (proof.body.local_identity != identity) throw Error(i18n::text("dowód należy do innej tożsamości", "proof belongs to another identity"));
    // Under the key the proof names: any signer whose signature verifies passes
    // here, and only the listing asks whether it is a device of the collection.
    proof.verify(proof.signer, crypto::tag::peer_match_proof);
}

// The reason is written as null when there is none, so a row has the same three keys whether or
// not the proof is current.
void ProofStatus::write(json::Writer& w) const {
    w.begin_object();
    w.key("proof");
    proof.write(w);
    w.key("current");
    w.boolean(current);
    w.key("reason");
    if (reason)
        w.string(*reason);
    else
        w.null();
    w.end_object();
}

}  // namespace kelvorn::claim
