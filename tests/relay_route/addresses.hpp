#pragma once
// Route address texts for tests, built from the JSON of an endpoint address, so
// that each case shows the JSON it is about rather than an opaque base64 text.
#include <string>
#include <string_view>

#include "relay_route/relay_route.hpp"

namespace kelvorn::relay_route::testing {

// A valid Ed25519 public key (RFC 8032, test 1) and a y coordinate with no x.
inline constexpr std::string_view POINT = "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a";
inline constexpr std::string_view NOT_A_POINT = "0200000000000000000000000000000000000000000000000000000000000000";

inline std::string base64url(std::string_view bytes) {
    static constexpr char A[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    std::string out;
    std::size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        unsigned v = (unsigned char)bytes[i] << 16 | (unsigned char)bytes[i + 1] << 8 | (unsigned char)bytes[i + 2];
        out += {A[v >> 18], A[(v >> 12) & 63], A[(v >> 6) & 63], A[v & 63]};
    }
    if (bytes.size() - i == 1) {
        unsigned v = (unsigned char)bytes[i] << 16;
        out += {A[v >> 18], A[(v >> 12) & 63]};
    } else if (bytes.size() - i == 2) {
        unsigned v = (unsigned char)bytes[i] << 16 | (unsigned char)bytes[i + 1] << 8;
        out += {A[v >> 18], A[(v >> 12) & 63], A[(v >> 6) & 63]};
    }
    return out;
}

inline std::string relayed(std::string_view json) { return std::string(PREFIX) + base64url(json); }

// {"id":POINT,"addrs":[…entries…]}
inline std::string endpoint_json(std::string_view entries, std::string_view id = POINT) {
    return "{\"id\":\"" + std::string(id) + "\",\"addrs\":[" + std::string(entries) + "]}";
}

inline std::string relay_entry(std::string_view url) { return "{\"Relay\":\"" + std::string(url) + "\"}"; }

// A relay-only address of exactly `size` bytes (its relay URL padded out), or an
// empty text when no URL length gives that size.
inline std::string relay_only_of_size(std::size_t size) {
    for (std::size_t n = 0; n < size; ++n) {
        std::string a = relayed(endpoint_json(relay_entry("https://relay.example/" + std::string(n, 'p'))));
        if (a.size() == size) return a;
        if (a.size() > size) break;
    }
    return {};
}

}  // namespace kelvorn::relay_route::testing
