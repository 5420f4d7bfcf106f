#pragma once
// The claim records that a collection's bundles carry: signed peer links, the
// collection's own issued claims, peers' claims and signed match proofs. Until
// the claims module's records join, each is held as the JSON object it arrived
// as, so that storing, listing and forwarding keep its text and digest. Nothing
// here judges a record: their strict readers, validation and signature rules
// (link format and key, claim envelopes and grants, proof identity) come with
// that module and replace these readers.
#include <string>
#include <string_view>

#include "json/json.hpp"
#include "json/kept.hpp"

namespace kelvorn::claim {

namespace detail {
// One kept record type per name, so that a link is never taken for a proof.
template <class Tag>
struct Kept {
    json::Value document;  // an object, members in the order received

    static Kept read(json::Input& in) { return Kept{json::read_kept_object(in, Tag::expected)}; }
    void write(json::Writer& w) const { w.value(document); }

    static Kept from_text(std::string_view text) { return json::read_text<Kept>(text); }
    static Kept from_bytes(std::string_view bytes) { return json::read_bytes<Kept>(bytes); }
    static Kept from_content(const json::Value& content) { return json::read_content<Kept>(content); }

    friend bool operator==(const Kept&, const Kept&) = default;
};
struct PeerLinkTag {
    static constexpr std::string_view expected = "struct PeerLinkRecord";
};
struct LocalClaimTag {
    static constexpr std::string_view expected = "struct LocalClaim";
};
struct EnvelopeTag {
    static constexpr std::string_view expected = "struct ClaimEnvelope";
};
struct ProofTag {
    static constexpr std::string_view expected = "struct PeerMatchProof";
};
}  // namespace detail

// The body of a signed peer link (signed under "kelvorn/peer-link/1").
using PeerLinkRecord = detail::Kept<detail::PeerLinkTag>;
// An issued claim kept by the issuing collection: its envelope, QSO id and salt.
using LocalClaim = detail::Kept<detail::LocalClaimTag>;
// A peer's claim with the issuing device's grant.
using ClaimEnvelope = detail::Kept<detail::EnvelopeTag>;
// The body of a signed match proof (signed under "kelvorn/peer-match-proof/1").
using PeerMatchProof = detail::Kept<detail::ProofTag>;

}  // namespace kelvorn::claim
