// Whatever a dialler sends before it is authenticated. The first frame's body:
// the route peek names a collection exactly for a 64-byte body with the binding
// text at 32, and the responder's Noise handshake reads it or refuses it with
// an Error. Then the same bytes as the dialler's third message, after a real
// first and second one: only a message made with the handshake's keys could
// pass, so these bytes never finish it.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/uuid.hpp"
#include "network/noise.hpp"
#include "network/stream.hpp"

using namespace kelvorn;
namespace noise = kelvorn::network::noise;

namespace {

const std::uint8_t RESPONDER_SECRET[32] = {7, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15,
                                           16, 17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31};
const std::uint8_t DIALLER_SECRET[32] = {9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 1, 2, 3, 4, 5, 6,
                                         7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22};

std::span<const std::uint8_t> prologue() {
    return {reinterpret_cast<const std::uint8_t*>(network::MESH_PROTOCOL.data()), network::MESH_PROTOCOL.size()};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::uint8_t> body(data, size);
    const std::optional<base::Uuid> route = network::route_of_first_frame(body);
    const bool bound = size == 64 && std::memcmp(data + 32, network::ROUTE_BINDING_TEXT.data(),
                                                 network::ROUTE_BINDING_TEXT.size()) == 0;
    if (route.has_value() != bound) std::abort();
    if (route) {
        const auto binding = network::route_binding(*route);
        if (std::memcmp(binding.data(), data + 32, binding.size()) != 0) std::abort();
    }
    if (size > network::MAX_FRAME) return 0;

    {
        noise::HandshakeState responder(false, RESPONDER_SECRET, prologue());
        try {
            (void)responder.read_message(body);
            (void)responder.write_message({});
        } catch (const Error&) {
        }
        if (responder.finished()) std::abort();
    }

    noise::HandshakeState dialler(true, DIALLER_SECRET, prologue());
    noise::HandshakeState responder(false, RESPONDER_SECRET, prologue());
    const std::vector<std::uint8_t> first = dialler.write_message({});
    (void)responder.read_message(first);
    const std::vector<std::uint8_t> second = responder.write_message({});
    (void)dialler.read_message(second);
    try {
        (void)responder.read_message(body);
        std::abort();
    } catch (const Error&) {
    }
    return 0;
}
