// The reader of peer messages, which takes whatever a peer sends after the
// handshake. Beyond not crashing: a message read is written to a text that
// reads as the same message and is written the same again, and an error
// message stays UTF-8 whatever the input held.
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/utf8.hpp"
#include "network/message.hpp"
#include "fault.hpp"

using namespace kelvorn;

using kelvorn::fuzz_support::check;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    std::optional<network::Message> read;
    try {
        read = network::decode_message(text);
    } catch (const Error& e) {
        check(base::valid_utf8(e.full_message()));
        return 0;
    }
    const std::string written = network::encode_message(*read);
    const network::Message again = network::decode_message(written);
    check(again == *read);
    check(network::encode_message(again) == written);
    return 0;
}
