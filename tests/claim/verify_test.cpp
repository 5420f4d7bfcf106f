// What an envelope, a received own claim, a peer claim, a proof and a link must
// be to count: every step with its message, in order, and the three digests.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "claim/records.hpp"
#include "json/json.hpp"
#include "support.hpp"
#include "../support/english.hpp"

namespace kelvorn::claim {
namespace {

using namespace testing_support;

// Appends the text to itself piece by piece, so a count of 0 gives an empty string; with a
// two-byte letter the length in bytes is twice the count.
std::string repeated(std::string_view text, int times) {
    std::string out;
    for (int i = 0; i < times; ++i) out += text;
    return out;
}

// Each row breaks one thing in an envelope that otherwise passes, so the message names the step
// that stopped it. What is changed before signing keeps its signature good and reaches the content
// checks; what is changed after signing leaves a signature that no longer covers the body.
TEST(EnvelopeVerify, OneRowPerStep) {
    const kelvorn::test::InEnglish in_english;
    const std::string NOT_VALID = "claim signature is not valid";
    const std::string NOT_GRANTED = "claim grant is not signed by the stated issuer identity";
    const std::string NOT_AUTHORIZED = "claim is not signed by a device authorized by the issuer identity";
    struct Case {
        const char* what;
        std::function<ClaimEnvelope()> make;
        std::string message;  // outer message; empty: verifies
    };
    const std::vector<Case> cases = {
        {"the sample", [] { return envelope_of(claim_of()); }, ""},
        {"a claim that fails its own check",
         [] {
             // The band is cleared before envelope_of signs, so the signature covers the bad body
             // and only the claim's own check can refuse it.
             QsoClaim c = claim_of();
             c.band.clear();
             return envelope_of(c);
         },
         "invalid band"},
        {"body altered after signing (another band)",
         [] {
             ClaimEnvelope e = envelope_of(claim_of());
             // The signature still covers "20m", so the new band, a well-formed one, has to be
             // caught by the signature.
             e.claim.body.band = "40m";
             return e;
         },
         NOT_VALID},
        {"signer in capital hex",
         [] {
             ClaimEnvelope e = envelope_of(claim_of());
             // The hex still spells the same key bytes; the signer is refused for its spelling
             // alone. The end of this test looks at the cause.
             e.claim.signer = upper_hex(e.claim.signer);
             return e;
         },
         NOT_VALID},
        {"signature in capital hex",
         [] {
             ClaimEnvelope e = envelope_of(claim_of());
             // Unlike the signer, the signature may be written in either case: only its 64 bytes
             // count.
             e.claim.signature = upper_hex(e.claim.signature);
             return e;
         },
         ""},
        {"signature of 63 bytes",
         [] {
             ClaimEnvelope e = envelope_of(claim_of());
             // A signature is 64 bytes, or 128 hex digits; 126 digits leave 63 whole bytes.
             e.claim.signature.resize(126);
             return e;
         },
         NOT_VALID},
        {"signature of odd length",
         [] {
             ClaimEnvelope e = envelope_of(claim_of());
             // 127 digits end in half a byte, so the text cannot be decoded as hex. The outer
             // message must still be the one for a bad signature.
             e.claim.signature.pop_back();
             return e;
         },
         NOT_VALID},
        {"signer not on the curve",
         [] {
             ClaimEnvelope e = envelope_of(claim_of());
             // 2 + 62 digits make 64, all lowercase hex, so the key passes as text and must be
             // refused later, when it is used.
             e.claim.signer = "02" + std::string(62, '0');
             return e;
         },
         NOT_VALID},
        {"grant of another collection's authority",
         [] { return envelope_of(claim_of(), DEVICE_A, AUTHORITY_B); }, NOT_GRANTED},
        {"grant altered after signing",
         [] {
             // The device's keys are untouched and still match the claim's signer, so only the
             // grant's signature can give this away.
             ClaimEnvelope e = envelope_of(claim_of());
             e.grant.body.device.name = "other";
             return e;
         },
         NOT_GRANTED},
        {"grant of any collection id", [] { return envelope_of(claim_of(), DEVICE_A, AUTHORITY_A, COLLECTION_B); },
         ""},
        {"another device's grant of the same identity",
         [] {
             // Both signatures are good here. What fails is the tie between them: the grant names
             // the key of DEVICE_A2, while the claim was signed with DEVICE_A.
             return ClaimEnvelope{signed_claim(claim_of(), DEVICE_A),
                                  grant_of(device_of(DEVICE_A2, "other"), AUTHORITY_A)};
         },
         NOT_AUTHORIZED},
        {"device name empty",
         [] {
             // The grant is signed over the empty name, so its signature holds and the refusal
             // comes from the check of the device itself.
             return ClaimEnvelope{signed_claim(claim_of(), DEVICE_A), grant_of(device_of(DEVICE_A, ""), AUTHORITY_A)};
         },
         "invalid device"},
        {"device name of 64 bytes",
         [] {
             // 32 one-byte letters and 16 two-byte ones give 32 + 16 * 2 = 64 bytes, the longest
             // name accepted.
             return ClaimEnvelope{signed_claim(claim_of(), DEVICE_A),
                                  grant_of(device_of(DEVICE_A, std::string(32, 'x') + repeated("\u0105", 16)),
                                           AUTHORITY_A)};
         },
         ""},
        {"device name of 65 bytes",
         [] {
             // One byte more than the row above, which fixes the limit between 64 and 65.
             return ClaimEnvelope{signed_claim(claim_of(), DEVICE_A),
                                  grant_of(device_of(DEVICE_A, std::string(65, 'x')), AUTHORITY_A)};
         },
         "invalid device"},
        {"nil device id",
         [] {
             // The nil id parses as a UUID, so building the envelope succeeds and it is left to
             // verify to refuse it.
             return ClaimEnvelope{signed_claim(claim_of(), DEVICE_A),
                                  grant_of(device_of(DEVICE_A, "radio", "00000000-0000-0000-0000-000000000000"),
                                           AUTHORITY_A)};
         },
         "invalid device"},
        {"device signing key in capitals",
         [] {
             // The key is changed before grant_of signs, so the grant's signature is good. The
             // key's own message is the outer one here, not wrapped as it is for a claim's signer.
             model::Device d = device_of(DEVICE_A);
             d.signing_key = upper_hex(d.signing_key);
             return ClaimEnvelope{signed_claim(claim_of(), DEVICE_A), grant_of(d, AUTHORITY_A)};
         },
         "public key must be lowercase hex of 32 bytes"},
        {"device transport key not hex",
         [] {
             // Only the first of the 64 digits is spoiled, hence position 0 in the message; the
             // grant is signed afterwards and so covers the spoiled key.
             model::Device d = device_of(DEVICE_A);
             d.transport_key[0] = 'x';
             return ClaimEnvelope{signed_claim(claim_of(), DEVICE_A), grant_of(d, AUTHORITY_A)};
         },
         "Invalid character 'x' at position 0"},
    };
    for (const Case& c : cases) {
        // Built outside outer_message_of on purpose: an error thrown while making the envelope
        // fails the test instead of passing for a refusal by verify.
        const ClaimEnvelope e = c.make();
        EXPECT_EQ(outer_message_of([&] { e.verify(); }), c.message.empty() ? "(no error)" : c.message) << c.what;
    }
    // The failure beneath is kept as the cause, not shown.
    ClaimEnvelope upper = envelope_of(claim_of());
    // The same fault as the row with the signer in capitals, now read through the whole chain: the
    // outer message, then the key's message that caused it.
    upper.claim.signer = upper_hex(upper.claim.signer);
    EXPECT_EQ(full_message_of([&] { upper.verify(); }),
              "claim signature is not valid: public key must be lowercase hex of 32 bytes");
}

// One signed claim under two grants: one claim, two envelopes.
TEST(EnvelopeDigests, ThreeDigestsNeverConfused) {
    const crypto::Signed<QsoClaim> claim = signed_claim(claim_of(), DEVICE_A);
    const ClaimEnvelope first{claim, grant_of(device_of(DEVICE_A), AUTHORITY_A, COLLECTION_A)};
    // Differs from the first envelope only in the grant's collection id, which verify does not tie
    // to the claim, so both must verify.
    const ClaimEnvelope second{claim, grant_of(device_of(DEVICE_A), AUTHORITY_A, COLLECTION_B)};
    first.verify();
    second.verify();
    // digest() covers the signed claim without its grant, so it names the claim however it is
    // carried; envelope_digest covers the grant too and tells the two apart.
    EXPECT_EQ(first.digest(), second.digest());
    EXPECT_EQ(first.digest(), crypto::hash_bytes(crypto::canonical(claim)));
    EXPECT_NE(envelope_digest(first), envelope_digest(second));
    EXPECT_EQ(envelope_digest(first), crypto::hash_bytes(crypto::canonical(first)));
    // The local record adds the contact's id and the salt to the envelope, so its digest must
    // differ from the envelope's even though it carries the same claim.
    const LocalClaim local{first, base::Uuid::parse("77777777-7777-4777-8777-777777777777"), std::string(64, 'a')};
    EXPECT_EQ(local_claim_digest(local), crypto::hash_bytes(crypto::canonical(local)));
    EXPECT_NE(local_claim_digest(local), envelope_digest(first));
    // Absent and null are one value: written again, they sign and digest alike.
    QsoClaim bare = claim_of();
    // Cleared before signing, so the signature is made over a body without a frequency.
    bare.frequency_hz.reset();
    const ClaimEnvelope e = envelope_of(bare);
    std::string text = json::compact(e);
    // The member with its comma is 20 characters long. If the writer left it out instead of
    // writing null, find would return npos and erase would throw, so the test cannot pass without
    // having removed anything.
    text.erase(text.find(R"("frequency_hz":null,)"), 20);
    const ClaimEnvelope read = ClaimEnvelope::from_text(text);
    // This holds only if the absent member is read as no value and written back for the signature
    // just as it was when signed.
    read.verify();
    EXPECT_EQ(read.digest(), e.digest());
}

TEST(ReceivedRecords, OwnClaimsPeerClaimsAndProofs) {
    const kelvorn::test::InEnglish in_english;
    const std::string mine = public_of(AUTHORITY_A);
    const ClaimEnvelope envelope = envelope_of(claim_of());
    // Varies the salt alone over one good envelope, so a refusal below comes from the salt or from
    // the identity asked for.
    auto local = [&](std::string salt) {
        return LocalClaim{envelope, base::Uuid::parse("77777777-7777-4777-8777-777777777777"), std::move(salt)};
    };
    const std::string SALT = "invalid commitment salt";
    EXPECT_EQ(outer_message_of([&] { check_local_claim(local(std::string(64, 'a')), mine); }), "(no error)");
    // A salt is 64 hex digits in either case, unlike keys, which must be lowercase. Below, 63 and
    // 65 digits miss the length, and 63 digits with a "G" have the length but not the alphabet.
    EXPECT_EQ(outer_message_of([&] { check_local_claim(local(std::string(64, 'F')), mine); }), "(no error)");
    EXPECT_EQ(outer_message_of([&] { check_local_claim(local(std::string(63, 'a')), mine); }), SALT);
    EXPECT_EQ(outer_message_of([&] { check_local_claim(local(std::string(65, 'a')), mine); }), SALT);
    EXPECT_EQ(outer_message_of([&] { check_local_claim(local(std::string(63, 'a') + "G"), mine); }), SALT);
    EXPECT_EQ(outer_message_of([&] { check_local_claim(local(std::string(64, 'a')), public_of(AUTHORITY_B)); }),
              "claim was not issued by this identity");
    ClaimEnvelope altered = envelope;
    altered.claim.body.mode = "CW";
    // Mode and group change together, so the altered body still agrees with itself and the
    // signature is what fails.
    altered.claim.body.mode_group = ModeGroup::CW;
    EXPECT_EQ(outer_message_of([&] { check_local_claim(LocalClaim{altered, base::Uuid::v4(), std::string(64, 'a')}, mine); }),
              "claim signature is not valid");

    // The second argument is the receiver's own identity, not the expected issuer: the same
    // envelope passes for station B and is refused for station A, which issued it.
    EXPECT_EQ(outer_message_of([&] { check_peer_claim(envelope, public_of(AUTHORITY_B)); }), "(no error)");
    EXPECT_EQ(outer_message_of([&] { check_peer_claim(envelope, mine); }), "claim was issued by this identity, not by a peer");
    EXPECT_EQ(outer_message_of([&] { check_peer_claim(altered, public_of(AUTHORITY_B)); }), "claim signature is not valid");
}

TEST(ProofCheck, FormatIdentityThenSignature) {
    const kelvorn::test::InEnglish in_english;
    const std::string mine = public_of(AUTHORITY_A);
    auto signed_by = [](PeerMatchProof body, std::string_view secret) {
        return SignedProof::create(std::move(body), secret, crypto::tag::peer_match_proof);
    };
    struct Case {
        const char* what;
        SignedProof proof;
        std::string message;
    };
    // Carries two faults at once, so the message it gets shows that the format is checked before
    // the identity.
    PeerMatchProof wrong_both = proof_body(AUTHORITY_B);
    wrong_both.format = "kelvorn.peer-match-proof/2";
    SignedProof upper_signer = signed_by(proof_body(), DEVICE_A);
    upper_signer.signer = upper_hex(upper_signer.signer);
    SignedProof upper_signature = signed_by(proof_body(), DEVICE_A);
    upper_signature.signature = upper_hex(upper_signature.signature);
    SignedProof altered = signed_by(proof_body(), DEVICE_A);
    altered.body.status = MatchStatus::peer_candidate;
    // Same body and same key as the sample; only the tag differs. A signature made for one kind of
    // record must not count for another.
    SignedProof wrong_tag = SignedProof::create(proof_body(), DEVICE_A, crypto::tag::peer_link);
    // check_proof is given no list of devices, so a proof signed by station B's device passes as
    // long as it states our identity and its signature holds. Messages about the key and signature
    // come through unwrapped here, unlike those for a claim.
    const std::vector<Case> cases = {
        {"the sample", signed_by(proof_body(), DEVICE_A), ""},
        {"format and identity both wrong", signed_by(wrong_both, DEVICE_A), "unsupported proof format"},
        {"another identity's valid proof", signed_by(proof_body(AUTHORITY_B), DEVICE_B),
         "proof belongs to another identity"},
        {"a key of no device of the collection", signed_by(proof_body(), DEVICE_B), ""},
        {"signer in capital hex", upper_signer, "public key must be lowercase hex of 32 bytes"},
        {"signature in capital hex", upper_signature, ""},
        {"body altered after signing", altered, "Ed25519 error: the signature does not verify"},
        {"signed under another tag", wrong_tag, "Ed25519 error: the signature does not verify"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(outer_message_of([&] { check_proof(c.proof, mine); }), c.message.empty() ? "(no error)" : c.message)
            << c.what;
}

TEST(LinkValidate, EachStepInItsOrder) {
    const kelvorn::test::InEnglish in_english;
    struct Case {
        const char* what;
        std::function<void(PeerLinkRecord&)> change;
        std::string message;
    };
    // A label may be empty, unlike a device name. "yesterday" lacks the final Z as well, yet gets
    // the parser's message, so the time is parsed before its ending is checked.
    const std::vector<Case> cases = {
        {"the sample", [](PeerLinkRecord&) {}, ""},
        {"another format and a bad identity",
         [](PeerLinkRecord& l) {
             // Both fields are bad, and the format has to be reported first.
             l.format = "kelvorn.peer-link/2";
             l.identity = "x";
         },
         "unsupported link format"},
        {"identity in capital hex", [](PeerLinkRecord& l) { l.identity = upper_hex(l.identity); },
         "invalid peer identity key"},
        {"identity of 63", [](PeerLinkRecord& l) { l.identity.pop_back(); }, "invalid peer identity key"},
        {"empty label", [](PeerLinkRecord& l) { l.label.clear(); }, ""},
        {"label of 64", [](PeerLinkRecord& l) { l.label = std::string(64, 'x'); }, ""},
        {"label of 65", [](PeerLinkRecord& l) { l.label = std::string(65, 'x'); }, "label too long"},
        {"label of 33 two-byte letters", [](PeerLinkRecord& l) {
             l.label.clear();
             // 33 letters of two bytes make 66 bytes, over the limit of 64, which shows that the
             // label is measured in bytes and not in letters.
             for (int i = 0; i < 33; ++i) l.label += "\u0105";
         },
         "label too long"},
        {"time +00:00", [](PeerLinkRecord& l) { l.linked_at = "2024-05-03T10:00:00+00:00"; },
         "timestamps must end in Z"},
        {"time z", [](PeerLinkRecord& l) { l.linked_at = "2024-05-03T10:00:00z"; }, "timestamps must end in Z"},
        {"half a second", [](PeerLinkRecord& l) { l.linked_at = "2024-05-03T10:00:00.5Z"; }, ""},
        {"no time", [](PeerLinkRecord& l) { l.linked_at = "yesterday"; }, "input contains invalid characters"},
    };
    for (const Case& c : cases) {
        // A fresh record for each row, so that one row's change cannot leak into the next.
        PeerLinkRecord l = link_body();
        c.change(l);
        EXPECT_EQ(outer_message_of([&] { l.validate(); }), c.message.empty() ? "(no error)" : c.message) << c.what;
    }
}

}  // namespace
}  // namespace kelvorn::claim
