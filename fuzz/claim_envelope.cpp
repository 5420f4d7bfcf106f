// Any bytes as a pasted claim text: the envelope reader keeps the record
// reader's promises (text and bytes alike, every written form reads back, the
// buffered form agrees), the claim text of what reads reads back to the same
// claim digest, and the whole check fails cleanly instead of crashing.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>

#include "base/error.hpp"
#include "claim/records.hpp"
#include "record_reader.hpp"

using namespace kelvorn;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string doc(reinterpret_cast<const char*>(data), size);
    fuzz_support::check_record<claim::ClaimEnvelope>("claim_envelope", "ClaimEnvelope", doc);
    fuzz_support::check_record<claim::LocalClaim>("claim_envelope", "LocalClaim", doc);
    std::optional<claim::ClaimEnvelope> envelope;
    try {
        envelope = claim::ClaimEnvelope::from_text(doc);
    } catch (const Error&) {
        return 0;
    }
    const claim::ClaimEnvelope again = claim::ClaimEnvelope::from_text(claim::claim_text(*envelope));
    if (!(again == *envelope) || again.digest() != envelope->digest()) std::abort();
    try {
        envelope->verify();
    } catch (const Error&) {
    }
    return 0;
}
