// The relay wire's three readers on untrusted bytes: WebSocket frames (both
// directions), relay messages with a round trip, and the HTTP head.
#include <cstddef>
#include <cstdint>
#include <string>

#include "base/error.hpp"
#include "relay_route/wire.hpp"

using namespace kelvorn;
namespace wire = relay_route::wire;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::uint8_t> bytes(data, size);
    for (bool from_client : {true, false}) {
        const wire::FrameRead r = wire::read_frame(bytes, from_client);
        if (r.status == wire::FrameStatus::ready && r.head.header_size + r.head.payload_size > size) __builtin_trap();
    }
    try {
        const wire::Message m = wire::read_message(bytes);
        std::string out;
        wire::append_message(out, m);
        if (out != std::string(reinterpret_cast<const char*>(data), size)) __builtin_trap();
    } catch (const Error&) {
    }
    const std::string text(reinterpret_cast<const char*>(data), size);
    try {
        if (auto end = wire::head_end(text)) (void)wire::answer_upgrade(wire::parse_head(text.substr(0, *end)));
    } catch (const Error&) {
    }
    return 0;
}
