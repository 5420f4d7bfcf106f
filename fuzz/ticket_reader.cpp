// The reader of invitation tickets, which takes whatever text a user pastes.
// Beyond not crashing: every ticket read is written to a text that reads back
// as the same ticket.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "network/pairing.hpp"

using namespace kelvorn;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    network::Ticket ticket;
    try {
        ticket = network::decode_ticket(text);
    } catch (const Error&) {
        return 0;
    }
    const std::string written = network::encode_ticket(ticket);
    try {
        if (!(network::decode_ticket(written) == ticket)) std::abort();
    } catch (const Error&) {
        std::abort();
    }
    return 0;
}
