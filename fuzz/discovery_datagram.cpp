// The reader of discovery datagrams, which takes whatever arrives on the
// discovery port from anyone on the network. Beyond not crashing: the routing
// peek names a collection exactly when the datagram reads, a datagram read is
// written to a text that reads as the same announcement, and an error message
// stays UTF-8 whatever the input held.
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/utf8.hpp"
#include "json/json.hpp"
#include "network/discovery.hpp"
#include "fault.hpp"

using namespace kelvorn;

using kelvorn::fuzz_support::check;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    const std::optional<base::Uuid> collection = network::announced_collection(bytes);
    std::optional<network::SignedAnnouncement> read;
    try {
        read = network::read_datagram(bytes);
    } catch (const Error& e) {
        check(!collection);
        check(base::valid_utf8(e.full_message()));
        return 0;
    }
    check(collection && *collection == read->body.collection);
    const std::string written = json::compact(*read);
    const network::SignedAnnouncement again = network::read_datagram(written);
    check(again == *read);
    check(json::compact(again) == written);
    return 0;
}
