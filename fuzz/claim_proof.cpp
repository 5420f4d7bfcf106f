// Any bytes as a received match proof: the signed proof's reader keeps the
// record reader's promises and the proof check fails cleanly, whatever it holds.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "base/error.hpp"
#include "claim/records.hpp"
#include "record_reader.hpp"

using namespace kelvorn;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string doc(reinterpret_cast<const char*>(data), size);
    fuzz_support::check_record<claim::SignedProof>("claim_proof", "Signed<PeerMatchProof>", doc);
    fuzz_support::check_record<claim::PeerMatchProof>("claim_proof", "PeerMatchProof", doc);
    try {
        const claim::SignedProof proof = claim::SignedProof::from_bytes(doc);
        claim::check_proof(proof, proof.body.local_identity);
    } catch (const Error&) {
    }
    return 0;
}
