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

#include "base/secret.hpp"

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

// The route address of `address`: PREFIX and the base64url of its compact JSON,
// relays first, then direct entries ("a.b.c.d:port", "[v6]:port" with "%zone"
// inside the brackets when a scope is set), then custom entries, each in its
// set's order. decode_address(encode_address(a)) == a.
std::string encode_address(const EndpointAddress& address);

// The 32-byte seed of this device's relayed endpoint key: SHA-256 over
// "kelvorn/relay-endpoint/1", one zero byte and the 32 bytes of the transport
// secret given as 64 hex digits. The hex decoder's error passes unchanged.
base::SecretBuffer endpoint_secret(std::string_view transport_secret_hex);

// The endpoint id (Ed25519 public key) of an endpoint secret.
std::array<std::uint8_t, 32> endpoint_id(const base::SecretBuffer& endpoint_secret);

// A relay URL in its normalised form, with the parts a client needs.
struct RelayUrl {
    std::string href;        // the whole normalised URL, what is stored and signed
    bool tls = false;        // https
    std::string host;        // serialised host: a domain in ASCII, "1.2.3.4" or "[v6]"
    std::uint16_t port = 0;  // the explicit port, or 80 / 443
    std::string target;      // path and query, what the request line asks for

    friend bool operator==(const RelayUrl&, const RelayUrl&) = default;
};

// The longest relay URL, before and after normalisation, in bytes.
inline constexpr std::size_t MAX_RELAY_URL_BYTES = 512;

// Checks the relay URL the user typed, in the language of i18n::ENGLISH:
// trimmed of White_Space; at most 512 bytes; "https://" or "http://" byte for
// byte; parsed by the URL Standard's rules for special schemes (IDNA through
// UTS #46, IPv4 and IPv6 hosts, default ports dropped, dot segments resolved,
// percent-encoding); refused with userinfo (it would be published with the
// route); at most 512 bytes again once normalised. Throws kelvorn::Error.
RelayUrl relay_url(std::string_view text);

}  // namespace kelvorn::relay_route
