#pragma once
// Joining a collection: by invitation ticket, or by the eight-digit code of a
// host's open pairing window. The joiner's halves live here; the host answers
// both (and operator approval) inside the session server (pairing_host.hpp).
//
// A ticket is a 16-line JSON text the user carries from the administrator to
// the new device. Its token is a bearer credential: it appears only in the
// ticket text and in the "pair" message, never in an error or a log line; the
// issuer keeps only its SHA-256.
//
// Pairing by code: a Noise handshake that does not know the host's key yet,
// then SPAKE2 with the code as password, then two proofs that bind the SPAKE2
// key to that very Noise session; only then does the host's operator decide.
#include <array>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <sodium.h>

#include "base/secret.hpp"
#include "base/time.hpp"
#include "base/uuid.hpp"
#include "json/input.hpp"
#include "json/writer.hpp"
#include "model/collection.hpp"
#include "net/wire.hpp"
#include "network/stream.hpp"

namespace kelvorn::store {
class Store;
}

namespace kelvorn::network {

// ---- invitation tickets ------------------------------------------------------------

struct Ticket {
    std::string protocol;  // MESH_PROTOCOL when issued
    std::string address;   // where the issuer accepts peer sessions, as the caller gave it
    model::Context context;
    model::Device server;  // the issuing device
    std::string token;     // 64 lowercase hex: the one-time bearer credential
    std::int64_t expires = 0;  // Unix seconds: the second of issue plus the lifetime

    // Strict: the six keys in any order or the array of six; "struct Ticket".
    static Ticket read(json::Input& in);
    void write(json::Writer& w) const;
    friend bool operator==(const Ticket&, const Ticket&) = default;
};
// What a test failure shows of a ticket: everything but the token.
void PrintTo(const Ticket& ticket, std::ostream* os);

inline constexpr std::uint32_t MAX_INVITATION_SECONDS = 3600;

// On the administrator: a fresh token, valid `lifetime` seconds (1..3600) on
// the store's clock, whose hash is kept in table invites (one statement).
Ticket invite(store::Store& store, std::string_view address, std::uint32_t lifetime);
// The pretty text of 16 lines, no line feed after the last.
std::string encode_ticket(const Ticket& ticket);
// The ticket the whole text holds (shape only), or the JSON reader's refusal.
Ticket decode_ticket(std::string_view text);
// On the new device: every check that needs no network, then the dial, the
// handshake with the ticket server's key, "pair", and the answer checked
// against the ticket before the membership is stored. `fingerprint` is
// compared exactly (the caller trims it); `own_address` is sent as null when none.
void join_with_transport(store::Store& store, const Ticket& ticket, std::string_view fingerprint,
                         PeerTransport& transport, const std::optional<std::string>& own_address);

// ---- pairing by code -----------------------------------------------------------------

inline constexpr std::string_view SPAKE2_JOINER = "kelvorn-joiner-v1";
inline constexpr std::string_view SPAKE2_HOST = "kelvorn-host-v1";
inline constexpr std::string_view CODE_PROOF_LABEL = "kelvorn-pair-code-v1";
inline constexpr std::int64_t PAIRING_DIAL_SECONDS = 120;

// A code proof being computed: HMAC-SHA256 under the SPAKE2 key, already fed
// with the label, the transport binding and the role ("host" or "joiner").
class CodeMac {
public:
    CodeMac(std::span<const std::uint8_t> key, std::span<const std::uint8_t> binding, std::string_view role);
    CodeMac(const CodeMac&) = delete;
    CodeMac& operator=(const CodeMac&) = delete;
    ~CodeMac();

    // The 32-byte proof.
    std::array<std::uint8_t, 32> finish();
    // Whether `received` is the proof: false for any length but 32, otherwise
    // a comparison in constant time.
    bool verify(std::span<const std::uint8_t> received);

private:
    crypto_auth_hmacsha256_state state_;
};
CodeMac code_mac(std::span<const std::uint8_t> key, std::span<const std::uint8_t> binding, std::string_view role);

// A TCP session to the host's "host:port" that lives 120 s.
std::unique_ptr<PeerStream> dial_pairing(std::string_view address, std::shared_ptr<base::Clock> clock,
                                         const net::Resolver& resolver = net::system_resolver());

// The joiner's half over a stream already connected to the host. `waiting` is
// called once, after this device's proof is sent and before the wait for the
// host operator's answer. The host's device id.
base::Uuid request_pairing_code(store::Store& store, std::unique_ptr<PeerStream> stream,
                                const std::optional<std::string>& own_address, std::string_view code,
                                const std::function<void()>& waiting);

}  // namespace kelvorn::network
