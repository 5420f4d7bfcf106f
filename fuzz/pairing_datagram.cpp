// The readers of the pairing datagrams, which take whatever arrives on the
// discovery port. Beyond not crashing: a probe or offer read is written to a
// text that reads back as the same value, and no datagram reads as both.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "desktop/network/discovery_datagrams.hpp"

using namespace kelvorn;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view datagram(reinterpret_cast<const char*>(data), size);
    const auto probe = desktop::PairingProbe::parse(datagram);
    const auto offer = desktop::PairingOffer::parse(datagram);
    if (probe && offer) std::abort();
    if (probe) {
        const auto again = desktop::PairingProbe::parse(probe->text());
        if (!again || again->id != probe->id) std::abort();
        (void)probe->valid_id();
    }
    if (offer) {
        const auto again = desktop::PairingOffer::parse(offer->text());
        if (!again || !(*again == *offer)) std::abort();
    }
    return 0;
}
