#pragma once
// Relayed route addresses: the text by which a device is reached through relay
// servers. Only what the route records of a collection need lives here so far:
// telling a relayed address from a direct one, decoding it, and the check that
// an address may be published. Pure functions: no state, any thread.
//
// Form: PREFIX, then unpadded base64url of the endpoint address as compact JSON
// ({"id":"<64 hex>","addrs":[{"Relay":"<url>"},{"Ip":"<socket address>"},…]}).
#include <array>
#include <compare>
#include <cstdint>
#include <set>
#include <string>
#include <string_view>

namespace kelvorn::relay_route {

// Every component that builds, decodes or tells routes apart uses this one
// constant. Direct routes are "IP:port", which never begins with letters.
inline constexpr std::string_view PREFIX = "mesh:";

// The longest address a route record may carry.
inline constexpr std::size_t MAX_PUBLISHED_BYTES = 1024;

// A direct UDP address of an endpoint, kept as its value so that two spellings
// of one IPv6 address collapse into one entry.
struct SocketAddress {
    bool v6 = false;
    std::array<std::uint8_t, 16> address{};  // IPv4 in the first four bytes
    std::uint16_t port = 0;
    std::uint32_t scope = 0;  // IPv6 zone index, 0 when none

    friend auto operator<=>(const SocketAddress&, const SocketAddress&) = default;
};

// Where an endpoint can be reached. Each set holds its entries without repeats.
struct EndpointAddress {
    std::array<std::uint8_t, 32> id{};  // Ed25519 public key, a curve point
    std::set<std::string> relays;       // relay URL texts as written
    std::set<SocketAddress> direct;
    std::set<std::string> custom;       // compact JSON of each custom entry's content

    friend bool operator==(const EndpointAddress&, const EndpointAddress&) = default;
};

// At least five bytes, beginning with PREFIX; nothing after it is looked at.
bool is_relay_address(std::string_view text) noexcept;

// Throws kelvorn::Error with "not a relayed address", "relayed address is not
// valid base64url" or "relayed address is not a valid endpoint address"; the
// decoder's own error hangs beneath the last two as their cause.
EndpointAddress decode_address(std::string_view text);

// Whether a route record may carry `text`, tested in this order: at most 1024
// bytes ("route address too long", before any decoding), decode_address (its
// error unchanged), at least one relay ("route address names no relay"),
// nothing but relays ("route address may name relays only"). Throws kelvorn::Error.
void check_published(std::string_view text);

}  // namespace kelvorn::relay_route
