#pragma once
// The wire of kelvorn-relay/1, shared by the relayed node and the relay
// server: WebSocket frames (the subset of RFC 6455 the protocol uses), the
// HTTP/1.1 upgrade head, and the relay messages carried one per binary
// WebSocket message. Pure code: no I/O, no state, any thread.
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "relay_route/relay_route.hpp"

namespace kelvorn::relay_route::wire {

// The WebSocket subprotocol token: RFC 6455 wants an HTTP token, and "/" is
// a separator, so the protocol's name "kelvorn-relay/1" is written with a dot.
inline constexpr std::string_view SUBPROTOCOL = "kelvorn-relay.1";
inline constexpr std::uint8_t VERSION = 1;
// The one application protocol of relayed links.
inline constexpr std::string_view ALPN = "kelvorn/mesh/1";
// The most bytes one DATA message carries, and the largest WebSocket payload.
inline constexpr std::size_t MAX_DATA = 65536;
inline constexpr std::size_t MAX_PAYLOAD = MAX_DATA + 16;
// The credit each direction of a link starts with: 8 chunks of 64 KiB.
inline constexpr std::uint32_t WINDOW = 8 * 65536;
// Link ids the relay hands out have this bit set; a client's own never do.
inline constexpr std::uint32_t RELAY_LINK_BIT = 0x8000'0000u;
inline constexpr std::size_t MAX_CLOSE_REASON = 123;
inline constexpr std::size_t MAX_HEAD_BYTES = 8192;
inline constexpr std::string_view HELLO_TAG = "kelvorn/relay-hello/1";

// ---- WebSocket frames ------------------------------------------------------

enum class Opcode : std::uint8_t { continuation = 0, text = 1, binary = 2, close = 8, ping = 9, pong = 10 };

// WebSocket close codes the relay uses.
inline constexpr std::uint16_t CLOSE_NORMAL = 1000;
inline constexpr std::uint16_t CLOSE_GOING_AWAY = 1001;
inline constexpr std::uint16_t CLOSE_PROTOCOL = 1002;
inline constexpr std::uint16_t CLOSE_UNSUPPORTED = 1003;
inline constexpr std::uint16_t CLOSE_TOO_BIG = 1009;
inline constexpr std::uint16_t CLOSE_POLICY = 1008;

struct FrameHead {
    Opcode opcode = Opcode::binary;
    std::size_t header_size = 0;   // bytes before the payload
    std::size_t payload_size = 0;
    bool masked = false;
    std::array<std::uint8_t, 4> mask{};
};

enum class FrameStatus { need_more, ready, fault };

struct FrameRead {
    FrameStatus status = FrameStatus::need_more;
    FrameHead head;
    // A fault: the close code RFC 6455 gives it, and a short reason.
    std::uint16_t close_code = 0;
    std::string_view reason;
};

// Reads the frame at the start of `bytes`: ready once its whole payload is
// there. From a client every frame must be masked, from the server none.
// Refused (fault): RSV bits, a text frame (1003), a continuation or an
// unfinished frame, an unknown opcode, a wrong mask (1002), a control frame
// over 125 bytes (1002), a payload over MAX_PAYLOAD (1009).
FrameRead read_frame(std::span<const std::uint8_t> bytes, bool from_client) noexcept;

// XORs `size` bytes with the mask, as if they started `offset` bytes into the payload.
void apply_mask(std::uint8_t* data, std::size_t size, const std::array<std::uint8_t, 4>& mask,
                std::size_t offset = 0) noexcept;

// Appends a final frame's head for a payload of `size` bytes, masked with
// `mask` when one is given (the payload must then be masked by the caller).
void append_frame_head(std::string& out, Opcode opcode, std::size_t size,
                       const std::array<std::uint8_t, 4>* mask) ;
// A whole frame, the payload masked when a mask is given.
void append_frame(std::string& out, Opcode opcode, std::string_view payload,
                  const std::array<std::uint8_t, 4>* mask);
// The payload of a close frame: the code, then the reason (cut to 123 bytes).
std::string close_payload(std::uint16_t code, std::string_view reason);

// ---- relay messages --------------------------------------------------------

enum class Type : std::uint8_t {
    challenge = 1,  // server → client: version, nonce
    hello = 2,      // client → server: id, signature
    ready = 3,      // server → client
    denied = 4,     // server → client: code, reason
    open = 5,       // client → server: link, target, alpn
    incoming = 6,   // server → client: link, source, alpn
    accept = 7,     // client → server: link
    accepted = 8,   // server → client: link
    data = 9,       // both: link, bytes
    credit = 10,    // both: link, n
    fin = 11,       // both: link
    fin_ack = 12,   // both: link
    close = 13,     // both: link, code, reason
};

// DENIED codes.
enum class Denied : std::uint16_t {
    bad_signature = 1,
    not_a_point = 2,
    not_allowed = 3,
    too_late = 4,
    protocol = 5,
    replaced = 6,
    shutting_down = 7,
};

// CLOSE codes of links. 0 is the application's own (the session deadline).
inline constexpr std::uint32_t LINK_APPLICATION = 0;
inline constexpr std::uint32_t LINK_REFUSED = 1;
inline constexpr std::uint32_t LINK_UNREACHABLE = 2;
inline constexpr std::uint32_t LINK_LIMIT = 3;
inline constexpr std::uint32_t LINK_TIMEOUT = 4;
inline constexpr std::uint32_t LINK_CREDIT = 5;
inline constexpr std::uint32_t LINK_GONE = 6;
inline constexpr std::uint32_t LINK_BUSY = 7;
inline constexpr std::uint32_t LINK_PROTOCOL = 8;

using Key = std::array<std::uint8_t, 32>;
using Signature = std::array<std::uint8_t, 64>;

// One relay message. Which fields mean something depends on the type;
// `data` points into the bytes it was read from.
struct Message {
    Type type = Type::ready;
    std::uint32_t link = 0;
    Key key{};              // nonce, id, target or source
    Signature signature{};  // HELLO
    std::uint32_t number = 0;  // version, DENIED code, CREDIT n, CLOSE code
    std::string text;          // alpn, reason
    std::span<const std::uint8_t> data;
};

// Throws kelvorn::Error "malformed relay message" for an unknown type, a
// wrong size, a reason over its limit, or an empty or over-long DATA.
Message read_message(std::span<const std::uint8_t> payload);
// The message's payload appended to `out`.
void append_message(std::string& out, const Message& message);

// The size of a DATA message's payload before its bytes: type and link.
inline constexpr std::size_t DATA_HEAD = 5;

// What HELLO signs: the tag, one zero byte, the nonce and the relay URL as
// the client dialled it (normalised, without userinfo and fragment).
std::string hello_transcript(const Key& nonce, std::string_view url);
// The URL text the transcript names: the href without its fragment.
std::string signed_url(const RelayUrl& url);

// ---- the HTTP/1.1 upgrade --------------------------------------------------

struct Head {
    std::string start_line;
    std::vector<std::pair<std::string, std::string>> headers;  // names lower-cased
    // The first header of that (lower-case) name.
    std::optional<std::string_view> header(std::string_view name) const;
};

// The offset just past the head's blank line, or none while it is incomplete.
std::optional<std::size_t> head_end(std::string_view buffer) noexcept;
// Throws kelvorn::Error "malformed HTTP head" for a head that does not read.
Head parse_head(std::string_view head);

// A GET of the URL's path and query, Host from the URL, with the key and the
// subprotocol.
std::string upgrade_request(const RelayUrl& url, std::string_view key);

// The server's answer to a request head: 101 with the accept key and the
// subprotocol when it is a valid upgrade; 426 with one line naming the
// protocol for a plain GET; 400 with "Sec-WebSocket-Version: 13" for a bad
// upgrade (no key, another version, no or another subprotocol).
struct Answer {
    int status = 0;
    std::string response;
    std::string target;  // the request's target, for the log
};
Answer answer_upgrade(const Head& request);
// A plain response: status line, the extra header lines, and a short body.
std::string plain_response(int status, std::string_view reason, std::string_view body,
                           std::string_view extra_headers = {});

// Checks the server's answer to `key`: 101, the accept key, the subprotocol.
// Throws kelvorn::Error naming what is wrong.
void check_upgrade_response(const Head& response, std::string_view key);

}  // namespace kelvorn::relay_route::wire
