/*
 * Writes an EndpointAddress back as address text, the reverse of decode_address. encode_address
 * builds compact JSON from the record and wraps it in base64url behind the prefix.
 * published_address decodes a text, drops what may not leave the device and encodes the rest
 * again, so its result never depends on how the input was laid out.
 */
#include "relay_route/published.hpp"

#include <arpa/inet.h>

#include <array>
#include <cstdint>
#include <string>

#include "json/json.hpp"

namespace kelvorn::relay_route {

namespace {

std::string base64url(std::string_view bytes) {
    static constexpr char ALPHABET[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    std::string out;
    // The rounded-up length of 8n bits in groups of six: 1, 2 and 3 bytes give 2, 3 and 4 symbols.
    out.reserve((bytes.size() * 4 + 2) / 3);
    std::uint32_t acc = 0;
    int bits = 0;
    for (char c : bytes) {
        // Without the cast a negative char would be sign-extended and overwrite the bits still
        // waiting in acc.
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

std::string socket_text(const SocketAddress& a) {
    char text[INET6_ADDRSTRLEN] = {};
    if (!a.v6) {
        inet_ntop(AF_INET, a.address.data(), text, sizeof text);
        return std::string(text) + ":" + std::to_string(a.port);
    }
    inet_ntop(AF_INET6, a.address.data(), text, sizeof text);
    std::string out = "[";
    out += text;
    // Zone 0 is not written, and the decoder reads a missing zone as 0, so the value survives the
    // round trip.
    if (a.scope != 0) out += "%" + std::to_string(a.scope);
    return out + "]:" + std::to_string(a.port);
}

}  // namespace

// One writer for every form: relays, then direct entries, then custom ones,
// each in its set's order, so one endpoint always gives one text.
std::string encode_address(const EndpointAddress& address) {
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
    for (const SocketAddress& direct : address.direct) {
        w.begin_object();
        w.member("Ip", socket_text(direct));
        w.end_object();
    }
    for (const std::string& custom : address.custom) {
        w.begin_object();
        w.key("Custom");
        // The set already holds finished JSON; writing it as a string would quote it a second
        // time.
        w.written(custom);
        w.end_object();
    }
    w.end_array();
    w.end_object();
    return std::string(PREFIX) + base64url(w.take());
}

std::optional<std::string> published_address(std::string_view address) {
    EndpointAddress endpoint = decode_address(address);
    // Tested on relays alone: an address with only direct entries yields nothing, not an empty
    // list.
    if (endpoint.relays.empty()) return std::nullopt;
    // Direct and custom entries are local knowledge, never published.
    endpoint.direct.clear();
    endpoint.custom.clear();
    return encode_address(endpoint);
}

}  // namespace kelvorn::relay_route
