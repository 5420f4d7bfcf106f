// Any bytes as a received or stored link: the signed link's and the unsigned
// row's readers keep the record reader's promises, and the link's own check
// and signature fail cleanly instead of crashing.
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
    fuzz_support::check_record<claim::SignedLink>("claim_link", "Signed<PeerLinkRecord>", doc);
    try {
        (void)claim::PeerLink::from_text(doc);
    } catch (const Error&) {
    }
    try {
        const claim::SignedLink link = claim::SignedLink::from_bytes(doc);
        link.body.validate();
        link.verify(link.signer, crypto::tag::peer_link);
    } catch (const Error&) {
    }
    return 0;
}
