#include "relay_route/published.hpp"

#include <array>
#include <cstdint>
#include <string>

#include "json/json.hpp"

namespace kelvorn::relay_route {

namespace {

std::string base64url(std::string_view bytes) {
    static constexpr char ALPHABET[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    std::string out;
    out.reserve((bytes.size() * 4 + 2) / 3);
    std::uint32_t acc = 0;
    int bits = 0;
    for (char c : bytes) {
        acc = (acc << 8) | static_cast<unsigned char>(c);
        bits += 8;
        while (bits >= 6) {
            bits -= 6;
            out.push_back(ALPHABET[(acc >> bits) & 63]);
        }
    }
    // The leftover bits are padded with zeros, which is what the strict decoder wants.
    if (bits > 0) out.push_back(ALPHABET[(acc << (6 - bits)) & 63]);
    return out;
}

std::string hex(const std::array<std::uint8_t, 32>& bytes) {
    static constexpr char DIGITS[] = "0123456789abcdef";
    std::string out;
    out.reserve(64);
    for (std::uint8_t b : bytes) {
        out.push_back(DIGITS[b >> 4]);
        out.push_back(DIGITS[b & 15]);
    }
    return out;
}

// Relays only: the one kind of entry a published route may hold.
std::string encode_relays(const EndpointAddress& address) {
    json::CompactWriter w;
    w.begin_object();
    w.member("id", hex(address.id));
    w.key("addrs");
    w.begin_array();
    for (const std::string& relay : address.relays) {
        w.begin_object();
        w.member("Relay", relay);
        w.end_object();
    }
    w.end_array();
    w.end_object();
    return std::string(PREFIX) + base64url(w.take());
}

}  // namespace

std::optional<std::string> published_address(std::string_view address) {
    const EndpointAddress endpoint = decode_address(address);
    if (endpoint.relays.empty()) return std::nullopt;
    return encode_relays(endpoint);
}

}  // namespace kelvorn::relay_route
