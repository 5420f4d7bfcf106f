/*
 * Turns the text of a relayed address into an EndpointAddress, or throws. decode_address takes off
 * the prefix, has decode_base64url produce the JSON bytes and passes them to read_endpoint, which
 * fills the record through read_id and read_entry. check_published runs the same decoding and then
 * applies the tighter rules for addresses that go into a route. Apart from constants, the only
 * thing kept between calls is the result of starting libsodium.
 */
#include <arpa/inet.h>
#include <sodium.h>

#include <array>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "json/json.hpp"
#include "relay_route/relay_route.hpp"
#include "i18n/i18n.hpp"

namespace kelvorn::relay_route {

namespace {

constexpr std::string_view NOT_RELAYED = "not a relayed address";
constexpr std::string_view NOT_BASE64 = "relayed address is not valid base64url";
constexpr std::string_view NOT_ENDPOINT = "relayed address is not a valid endpoint address";

// The URL alphabet only: '+', '/' and '=' fall through to -1 and are refused by the decoder.
int base64url_value(char c) noexcept {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '-') return 62;
    if (c == '_') return 63;
    return -1;
}

// Strict on purpose: one address must have one text, so padding, the other
// alphabet and leftover bits that are not zero are all refused.
std::string decode_base64url(std::string_view text) {
    // Four symbols carry three bytes, and a rest of two or three symbols carries one or two. A
    // single leftover symbol has just 6 bits, too few for a byte, so no encoder produces that
    // length.
    if (text.size() % 4 == 1)
        throw Error(i18n::text("nieprawidłowa długość ", "invalid length ") + std::to_string(text.size()) + " of unpadded base64url text");
    std::string out;
    out.reserve(text.size() / 4 * 3 + 2);
    std::uint32_t acc = 0;
    int bits = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        int v = base64url_value(text[i]);
        if (v < 0) throw Error(i18n::text("nieprawidłowy znak na pozycji ", "invalid symbol at offset ") + std::to_string(i));
        // acc is never masked. Old bits fall off the top of the unsigned value, which is well
        // defined, and at most 12 low bits are still needed at this point.
        acc = (acc << 6) | static_cast<std::uint32_t>(v);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<char>((acc >> bits) & 0xff));
        }
    }
    // "TWE" decodes to "Ma" and leaves two zero bits. "TWF" would give the same two bytes but
    // leaves 01, so it is refused; otherwise several texts would stand for one address.
    if (bits > 0 && (acc & ((1u << bits) - 1)) != 0)
        throw Error(i18n::text("niezerowe bity końcowe na pozycji ", "non-zero trailing bits at offset ") + std::to_string(text.size() - 1));
    return out;
}

// Uppercase is left out so that an id has a single spelling.
bool is_lower_hex(char c) noexcept { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

// Valid only for characters that passed is_lower_hex; it relies on digits sorting before letters
// in ASCII.
int hex_value(char c) noexcept { return c <= '9' ? c - '0' : c - 'a' + 10; }

// An endpoint id that is not a point could never be dialled; it is refused
// here so that no such address gets published or stored as a peer's route.
bool on_curve(const std::array<std::uint8_t, 32>& key) noexcept {
    // Runs once, on the first call, with the thread-safe initialisation of a local static. If
    // libsodium can't start, every key is refused from then on.
    static const bool ready = sodium_init() >= 0;
    if (!ready) return false;
    unsigned char sum[crypto_core_ed25519_BYTES];
    // The sum is thrown away. The addition has to decode its operands first and returns non-zero
    // when they are not valid points, and that result is the test.
    return crypto_core_ed25519_add(sum, key.data(), key.data()) == 0;
}

std::array<std::uint8_t, 32> read_id(json::Input& in) {
    std::string text = in.read_string("a string");
    if (text.size() != 64) in.fail("endpoint id must be 64 lowercase hex characters");
    std::array<std::uint8_t, 32> id{};
    for (std::size_t i = 0; i < 64; ++i) {
        if (!is_lower_hex(text[i])) in.fail("endpoint id must be 64 lowercase hex characters");
        // Two digits share one byte, high half first: "a3" makes it 0x0a, then 0x0a << 4 | 3 =
        // 0xa3. The length check above keeps the index below 32.
        id[i / 2] = static_cast<std::uint8_t>(id[i / 2] << 4 | hex_value(text[i]));
    }
    if (!on_curve(id)) in.fail("endpoint id is not an Ed25519 public key");
    return id;
}

// Only the scheme is checked; the full URL rules belong to the relay URL check
// that builds addresses, and the text is compared as written.
bool has_url_scheme(std::string_view url) noexcept {
    // Everything up to the first colon must be a letter followed by letters, digits, '+', '-' or
    // '.'. What follows the colon is not looked at.
    std::size_t colon = url.find(':');
    if (colon == std::string_view::npos || colon == 0) return false;
    auto alpha = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
    if (!alpha(url[0])) return false;
    for (std::size_t i = 1; i < colon; ++i) {
        char c = url[i];
        if (!alpha(c) && !(c >= '0' && c <= '9') && c != '+' && c != '-' && c != '.') return false;
    }
    return true;
}

std::optional<std::uint32_t> decimal(std::string_view digits, std::uint32_t max) {
    // The largest 32-bit value has ten digits, and any ten digits fit the 64-bit sum, so the loop
    // can't overflow before the comparison with max. Leading zeros are accepted within that
    // length.
    if (digits.empty() || digits.size() > 10) return std::nullopt;
    std::uint64_t v = 0;
    for (char c : digits) {
        if (c < '0' || c > '9') return std::nullopt;
        v = v * 10 + static_cast<std::uint64_t>(c - '0');
    }
    if (v > max) return std::nullopt;
    return static_cast<std::uint32_t>(v);
}

// "a.b.c.d:port" or "[v6]:port" with an optional numeric zone "%n" inside the
// brackets.
std::optional<SocketAddress> parse_socket_address(std::string_view text) {
    // The last colon is the one before the port, since an IPv6 host has colons of its own.
    std::size_t colon = text.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    auto port = decimal(text.substr(colon + 1), 65535);
    if (!port) return std::nullopt;
    std::string_view host = text.substr(0, colon);
    SocketAddress out;
    out.port = static_cast<std::uint16_t>(*port);
    if (!host.empty() && host.front() == '[') {
        if (host.size() < 2 || host.back() != ']') return std::nullopt;
        host = host.substr(1, host.size() - 2);
        std::size_t percent = host.find('%');
        if (percent != std::string_view::npos) {
            // The zone must be a number: "%3" is accepted, an interface name such as "%eth0" is
            // not. "%0" gives the same value as no zone.
            auto scope = decimal(host.substr(percent + 1), UINT32_MAX);
            if (!scope) return std::nullopt;
            out.scope = *scope;
            host = host.substr(0, percent);
        }
        // inet_pton wants a terminated C string, which a view into the middle of the text is not.
        std::string h(host);
        if (inet_pton(AF_INET6, h.c_str(), out.address.data()) != 1) return std::nullopt;
        out.v6 = true;
        return out;
    }
    std::string h(host);
    // An IPv6 host without brackets ends up here and fails. IPv4 fills only the first four bytes;
    // the rest stay zero, so equal addresses compare equal in the set.
    if (inet_pton(AF_INET, h.c_str(), out.address.data()) != 1) return std::nullopt;
    return out;
}

constexpr std::array<std::string_view, 3> ENTRY_KINDS{"Relay", "Ip", "Custom"};
constexpr std::array<json::FieldRule, 2> CUSTOM_FIELDS{{{"id", true, false}, {"data", true, false}}};
constexpr json::RecordShape CUSTOM_SHAPE{"struct CustomAddr", CUSTOM_FIELDS};

// Reads one {"kind": content} object. An empty object, a second key and an unknown kind all fail,
// whereas read_endpoint skips unknown keys. An entry that repeats an earlier one vanishes in its
// set without an error.
void read_entry(json::Input& in, EndpointAddress& out) {
    in.begin_map("a transport address");
    std::string kind;
    if (!in.next_key(kind)) in.fail_record("a transport address names exactly one kind");
    if (kind == "Relay") {
        std::string url = in.read_string("a string");
        if (!has_url_scheme(url)) in.fail("invalid relay URL");
        out.relays.insert(std::move(url));
    } else if (kind == "Ip") {
        std::string text = in.read_string("a string");
        auto addr = parse_socket_address(text);
        if (!addr) in.fail("invalid socket address");
        out.direct.insert(*addr);
    } else if (kind == "Custom") {
        // The content is read into a tree once, checked against CUSTOM_SHAPE by a second pass over
        // that tree, and kept as compact JSON, the form encode_address later writes out unchanged.
        json::Value content = in.read_value();
        json::TreeInput tree(content);
        json::read_record(tree, CUSTOM_SHAPE, [&](std::size_t) { tree.skip_value(); });
        out.custom.insert(json::to_compact(content));
    } else {
        in.fail_record(json::msg::unknown_variant(kind, ENTRY_KINDS));
    }
    std::string more;
    if (in.next_key(more)) in.fail_record("a transport address names exactly one kind");
    in.end_map();
}

EndpointAddress read_endpoint(std::string_view bytes) {
    json::StreamInput in(bytes);
    EndpointAddress out;
    // The fields may come in either order. The flags catch a repeated or absent field, which the
    // values can't show: an absent id would look like 32 zero bytes.
    bool have_id = false, have_addrs = false;
    in.begin_map("struct EndpointAddr");
    std::string key;
    while (in.next_key(key)) {
        if (key == "id") {
            if (have_id) in.fail_record(json::msg::duplicate_field(key));
            have_id = true;
            out.id = read_id(in);
        } else if (key == "addrs") {
            if (have_addrs) in.fail_record(json::msg::duplicate_field(key));
            have_addrs = true;
            json::read_list(in, [&] { read_entry(in, out); });
        } else {
            in.skip_value();
        }
    }
    if (!have_id) in.fail_record(json::msg::missing_field("id"));
    if (!have_addrs) in.fail_record(json::msg::missing_field("addrs"));
    in.end_map();
    in.finish();
    return out;
}

}  // namespace

bool is_relay_address(std::string_view text) noexcept {
    return text.size() >= PREFIX.size() && text.substr(0, PREFIX.size()) == PREFIX;
}

// Each stage has its own try block, so the outer message names the stage that failed. Only Error
// is wrapped; other exceptions, such as a failed allocation, pass through unchanged.
EndpointAddress decode_address(std::string_view text) {
    if (!is_relay_address(text)) throw Error(i18n::text("to nie jest adres przez serwer pośredniczący", NOT_RELAYED));
    std::string bytes;
    try {
        bytes = decode_base64url(text.substr(PREFIX.size()));
    } catch (const Error& e) {
        throw Error(i18n::text("adres przez serwer pośredniczący nie jest poprawnym base64url", NOT_BASE64), e);
    }
    try {
        return read_endpoint(bytes);
    } catch (const Error& e) {
        throw Error(i18n::text("adres przez serwer pośredniczący nie jest poprawnym adresem punktu połączeń", NOT_ENDPOINT), e);
    }
}

// Returning normally is the approval. The size test comes first and so bounds the work of
// decoding. An address with direct entries alone is reported as naming no relay, because that test
// precedes the one for other kinds.
void check_published(std::string_view text) {
    if (text.size() > MAX_PUBLISHED_BYTES) throw Error(i18n::text("adres trasy jest za długi", "route address too long"));
    EndpointAddress addr = decode_address(text);
    if (addr.relays.empty()) throw Error(i18n::text("adres trasy nie wskazuje żadnego serwera pośredniczącego", "route address names no relay"));
    if (!addr.direct.empty() || !addr.custom.empty()) throw Error(i18n::text("adres trasy może wskazywać tylko serwery pośredniczące", "route address may name relays only"));
}

}  // namespace kelvorn::relay_route
