// Relay URLs on any text: no crash, and normalising a normalised URL changes nothing.
#include <cstddef>
#include <cstdint>
#include <string>

#include "base/error.hpp"
#include "relay_route/relay_route.hpp"

using namespace kelvorn;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    try {
        const relay_route::RelayUrl url = relay_route::relay_url(text);
        if (relay_route::relay_url(url.href).href != url.href) __builtin_trap();
    } catch (const Error&) {
    }
    return 0;
}
