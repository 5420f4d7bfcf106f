/*
 * Writes hertz as megahertz text in integer arithmetic, so no digit is rounded.
 */
#include <string>

#include "bands/bands.hpp"

namespace kelvorn::bands {

std::string megahertz(std::uint64_t hz) {
    std::string out = std::to_string(hz / 1'000'000);
    std::uint64_t rest = hz % 1'000'000;
    if (rest == 0) return out;
    std::string decimals = std::to_string(rest);
    // Restores leading zeros: 14074000 leaves 74000, padded to 074000, giving 14.074.
    decimals.insert(0, 6 - decimals.size(), '0');
    while (decimals.back() == '0') decimals.pop_back();
    return out + '.' + decimals;
}

}  // namespace kelvorn::bands
