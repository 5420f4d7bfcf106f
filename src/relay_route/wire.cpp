/*
 * Turns raw bytes into WebSocket frames, relay messages and HTTP upgrade heads, and builds the
 * same things for sending. On the way in, head_end finds where an HTTP head stops, parse_head
 * splits it, and answer_upgrade or check_upgrade_response judges it. From then on read_frame
 * measures a frame but leaves the payload as it came, so a masked payload must go through
 * apply_mask before read_message. read_message and append_message share one byte layout per type
 * and must change together. A bad frame comes back as a fault value, while a bad message or head
 * throws.
 */
#include "relay_route/wire.hpp"

#include <algorithm>
#include <cstring>

#include "base/error.hpp"
#include "crypto/websocket.hpp"

namespace kelvorn::relay_route::wire {

namespace {

// The reason is kept as a view, not copied, so it must outlive the result; the string literals
// read_frame passes do.
FrameRead fault(std::uint16_t code, std::string_view reason) noexcept {
    FrameRead r;
    r.status = FrameStatus::fault;
    r.close_code = code;
    r.reason = reason;
    return r;
}

[[noreturn]] void malformed() { throw kelvorn::fault("malformed relay message"); }

// Big-endian: each cast keeps the low eight bits of the shifted value, so 0x80000001 is appended
// as 80 00 00 01.
void put32(std::string& out, std::uint32_t v) {
    out += static_cast<char>(v >> 24);
    out += static_cast<char>(v >> 16);
    out += static_cast<char>(v >> 8);
    out += static_cast<char>(v);
}

// Reads four bytes without a bounds check, so the size must be checked first. Widening before the
// shift matters: a first byte of 0x80, as in links with RELAY_LINK_BIT, would not fit a signed int
// once shifted by 24.
std::uint32_t get32(const std::uint8_t* p) {
    return std::uint32_t(p[0]) << 24 | std::uint32_t(p[1]) << 16 | std::uint32_t(p[2]) << 8 | p[3];
}

// Changes ASCII letters only, whatever the locale; other bytes pass through.
std::string lower(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

std::string_view trim_ows(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

// Whether a comma-separated header value holds `token` (case-insensitive).
bool has_token(std::string_view value, std::string_view token) {
    while (!value.empty()) {
        std::size_t comma = value.find(',');
        std::string_view item = trim_ows(value.substr(0, comma));
        if (lower(item) == lower(token)) return true;
        // Must come before the remove_prefix: npos + 1 wraps to 0, so the last item would be
        // looked at forever. With "keep-alive, Upgrade" the first comma is at 10, and the second
        // pass trims " Upgrade" and compares it.
        if (comma == std::string_view::npos) break;
        value.remove_prefix(comma + 1);
    }
    return false;
}

}  // namespace

// Refuses as early as the bytes allow, so an oversized frame is turned down from its head without
// waiting for the payload. A need_more result carries the sizes only when the head is complete;
// before that header_size is 0.
FrameRead read_frame(std::span<const std::uint8_t> bytes, bool from_client) noexcept {
    if (bytes.size() < 2) return {};
    const std::uint8_t b0 = bytes[0], b1 = bytes[1];
    if (b0 & 0x70) return fault(CLOSE_PROTOCOL, "reserved bits set");
    const bool fin = b0 & 0x80;
    // The four bits can hold values the enum does not name, such as 3 or 11; its fixed underlying
    // type makes the cast valid, and the switch's default refuses them.
    const auto opcode = static_cast<Opcode>(b0 & 0x0f);
    const bool masked = b1 & 0x80;
    std::size_t size = b1 & 0x7f;
    switch (opcode) {
        case Opcode::text: return fault(CLOSE_UNSUPPORTED, "text frames are not supported");
        case Opcode::continuation: return fault(CLOSE_PROTOCOL, "fragmented messages are not supported");
        case Opcode::binary:
        case Opcode::close:
        case Opcode::ping:
        case Opcode::pong: break;
        default: return fault(CLOSE_PROTOCOL, "unknown opcode");
    }
    // Checked after the switch, so an unfinished text frame is reported with 1003 and not 1002.
    if (!fin) return fault(CLOSE_PROTOCOL, "fragmented messages are not supported");
    if (masked != from_client) return fault(CLOSE_PROTOCOL, from_client ? "unmasked client frame" : "masked server frame");
    const bool control = static_cast<std::uint8_t>(opcode) >= 8;
    // The size is still the raw seven bits here, so the markers 126 and 127 are refused too,
    // before an extended length is read.
    if (control && size > 125) return fault(CLOSE_PROTOCOL, "control frame too long");
    std::size_t header = 2;
    // 126 and 127 are markers, not lengths: the real size follows in two or eight big-endian
    // bytes. For 82 7E 01 00 the size is 256 and the header so far 4 bytes.
    if (size == 126) {
        if (bytes.size() < 4) return {};
        size = std::size_t(bytes[2]) << 8 | bytes[3];
        header = 4;
    } else if (size == 127) {
        if (bytes.size() < 10) return {};
        std::uint64_t v = 0;
        for (int i = 0; i < 8; ++i) v = v << 8 | bytes[2 + i];
        // Compared at 64 bits before the narrowing, so a huge length cannot wrap to a small one
        // where size_t has 32 bits. It also keeps header + size from overflowing below.
        if (v > MAX_PAYLOAD) return fault(CLOSE_TOO_BIG, "frame too large");
        size = static_cast<std::size_t>(v);
        header = 10;
    }
    if (size > MAX_PAYLOAD) return fault(CLOSE_TOO_BIG, "frame too large");
    FrameRead r;
    r.head.opcode = opcode;
    r.head.masked = masked;
    if (masked) {
        if (bytes.size() < header + 4) return {};
        std::memcpy(r.head.mask.data(), bytes.data() + header, 4);
        header += 4;
    }
    r.head.header_size = header;
    r.head.payload_size = size;
    // Bytes past this frame are allowed and belong to what follows; the next frame starts at
    // header_size + payload_size. An unmasked 300-byte payload has a 4-byte header and is ready at
    // 304 bytes.
    r.status = bytes.size() >= header + size ? FrameStatus::ready : FrameStatus::need_more;
    return r;
}

void apply_mask(std::uint8_t* data, std::size_t size, const std::array<std::uint8_t, 4>& mask,
                std::size_t offset) noexcept {
    // Eight bytes at a time with the mask rotated to the start's phase.
    std::uint8_t m8[8];
    // With offset 5 the pattern starts at mask[1], then mask[2], mask[3], mask[0]. Eight is a
    // multiple of the mask's four bytes, so the same word fits each later block.
    for (int i = 0; i < 8; ++i) m8[i] = mask[(offset + static_cast<std::size_t>(i)) & 3];
    std::uint64_t word;
    std::memcpy(&word, m8, 8);
    std::size_t i = 0;
    for (; i + 8 <= size; i += 8) {
        std::uint64_t v;
        // Copying through memcpy permits unaligned data, and since mask and data are loaded in the
        // same byte order, the result does not depend on the host's endianness.
        std::memcpy(&v, data + i, 8);
        v ^= word;
        std::memcpy(data + i, &v, 8);
    }
    // The loop starts at a multiple of 8, so i & 7 begins again at m8[0] and the phase carries on.
    for (; i < size; ++i) data[i] ^= m8[i & 7];
}

void append_frame_head(std::string& out, Opcode opcode, std::size_t size, const std::array<std::uint8_t, 4>* mask) {
    out += static_cast<char>(0x80 | static_cast<std::uint8_t>(opcode));
    const std::uint8_t m = mask ? 0x80 : 0;
    // Uses the shortest length form, as RFC 6455 demands: 125 fits the second byte, 126 to 65535
    // take two more bytes, and 65536 takes eight.
    if (size < 126) {
        out += static_cast<char>(m | size);
    } else if (size <= 0xffff) {
        out += static_cast<char>(m | 126);
        out += static_cast<char>(size >> 8);
        out += static_cast<char>(size);
    } else {
        out += static_cast<char>(m | 127);
        // Widened first because a shift by up to 56 bits is undefined on a 32-bit size_t.
        for (int i = 7; i >= 0; --i) out += static_cast<char>(static_cast<std::uint64_t>(size) >> (8 * i));
    }
    if (mask) out.append(reinterpret_cast<const char*>(mask->data()), 4);
}

void append_frame(std::string& out, Opcode opcode, std::string_view payload, const std::array<std::uint8_t, 4>* mask) {
    append_frame_head(out, opcode, payload.size(), mask);
    // An index and not a pointer, because appending the payload may reallocate the string. Masking
    // starts here, leaving the head and the caller's payload untouched.
    const std::size_t at = out.size();
    out += payload;
    if (mask) apply_mask(reinterpret_cast<std::uint8_t*>(out.data() + at), payload.size(), *mask);
}

// Two code bytes and at most 123 of reason make 125, the most read_frame accepts in a control
// frame.
std::string close_payload(std::uint16_t code, std::string_view reason) {
    std::string out;
    out += static_cast<char>(code >> 8);
    out += static_cast<char>(code);
    out += reason.substr(0, MAX_CLOSE_REASON);
    return out;
}

// Each case checks the size before it touches an offset, because the copying helpers do not check
// that their bytes exist.
Message read_message(std::span<const std::uint8_t> p) {
    if (p.empty()) malformed();
    Message m;
    m.type = static_cast<Type>(p[0]);
    const std::size_t n = p.size();
    // An exact match, so trailing bytes are refused as well as missing ones.
    auto need = [&](std::size_t size) {
        if (n != size) malformed();
    };
    auto key_at = [&](std::size_t at) { std::memcpy(m.key.data(), p.data() + at, 32); };
    auto text_from = [&](std::size_t at, std::size_t max) {
        // Each caller has already made sure that n is at least `at`, so the subtraction cannot
        // wrap; when they are equal the text is empty.
        if (n - at > max) malformed();
        m.text.assign(reinterpret_cast<const char*>(p.data() + at), n - at);
    };
    switch (m.type) {
        case Type::challenge:
            need(1 + 1 + 32);
            m.number = p[1];
            key_at(2);
            break;
        case Type::hello:
            need(1 + 32 + 64);
            key_at(1);
            std::memcpy(m.signature.data(), p.data() + 33, 64);
            break;
        case Type::ready: need(1); break;
        case Type::denied:
            if (n < 3) malformed();
            m.number = std::uint32_t(p[1]) << 8 | p[2];
            text_from(3, MAX_CLOSE_REASON);
            break;
        case Type::open:
        case Type::incoming:
            // The link is at 1 to 4, the key at 5 to 36 and the text from 37, so a valid message
            // has 37 to 292 bytes.
            if (n < 1 + 4 + 32) malformed();
            m.link = get32(p.data() + 1);
            key_at(5);
            text_from(37, 255);
            break;
        case Type::accept:
        case Type::accepted:
        case Type::fin:
        case Type::fin_ack:
            need(5);
            m.link = get32(p.data() + 1);
            break;
        case Type::data:
            if (n <= DATA_HEAD || n > DATA_HEAD + MAX_DATA) malformed();
            m.link = get32(p.data() + 1);
            // A view into the caller's buffer: use or copy it before that buffer is changed or
            // freed.
            m.data = p.subspan(DATA_HEAD);
            break;
        case Type::credit:
            need(9);
            m.link = get32(p.data() + 1);
            m.number = get32(p.data() + 5);
            break;
        case Type::close:
            if (n < 9) malformed();
            m.link = get32(p.data() + 1);
            m.number = get32(p.data() + 5);
            text_from(9, MAX_CLOSE_REASON);
            break;
        default: malformed();
    }
    return m;
}

// Checks nothing and never refuses: texts are cut to the limits read_message sets, but data is
// appended whole, so the caller must keep it between 1 and MAX_DATA bytes. The number is narrowed
// to one byte for a challenge and two for a denial.
void append_message(std::string& out, const Message& m) {
    out += static_cast<char>(m.type);
    auto key = [&] { out.append(reinterpret_cast<const char*>(m.key.data()), 32); };
    switch (m.type) {
        case Type::challenge:
            out += static_cast<char>(m.number);
            key();
            break;
        case Type::hello:
            key();
            out.append(reinterpret_cast<const char*>(m.signature.data()), 64);
            break;
        case Type::ready: break;
        case Type::denied:
            out += static_cast<char>(m.number >> 8);
            out += static_cast<char>(m.number);
            out += std::string_view(m.text).substr(0, MAX_CLOSE_REASON);
            break;
        case Type::open:
        case Type::incoming:
            put32(out, m.link);
            key();
            out += std::string_view(m.text).substr(0, 255);
            break;
        case Type::accept:
        case Type::accepted:
        case Type::fin:
        case Type::fin_ack: put32(out, m.link); break;
        case Type::data:
            put32(out, m.link);
            out.append(reinterpret_cast<const char*>(m.data.data()), m.data.size());
            break;
        case Type::credit:
            put32(out, m.link);
            put32(out, m.number);
            break;
        case Type::close:
            put32(out, m.link);
            put32(out, m.number);
            out += std::string_view(m.text).substr(0, MAX_CLOSE_REASON);
            break;
    }
}

// Signer and verifier must build this byte for byte alike. The URL is the only part of varying
// length and comes last, so the fields before it stay at fixed offsets.
std::string hello_transcript(const Key& nonce, std::string_view url) {
    std::string out(HELLO_TAG);
    // Added as a char, since the string literal "\0" would append nothing.
    out += '\0';
    out.append(reinterpret_cast<const char*>(nonce.data()), nonce.size());
    out += url;
    return out;
}

std::string signed_url(const RelayUrl& url) {
    const std::size_t hash = url.href.find('#');
    // Without a '#' the position is npos and substr returns the whole href.
    return url.href.substr(0, hash);
}

// The comparison is exact and relies on parse_head having lower-cased the names. The view points
// into this Head and must not outlive it.
std::optional<std::string_view> Head::header(std::string_view name) const {
    for (const auto& [k, v] : headers)
        if (k == name) return std::string_view(v);
    return std::nullopt;
}

std::optional<std::size_t> head_end(std::string_view buffer) noexcept {
    const std::size_t at = buffer.find("\r\n\r\n");
    if (at == std::string_view::npos) return std::nullopt;
    return at + 4;
}

Head parse_head(std::string_view text) {
    Head head;
    std::size_t line_end = text.find("\r\n");
    if (line_end == std::string_view::npos || line_end == 0) throw kelvorn::fault("malformed HTTP head");
    head.start_line = std::string(text.substr(0, line_end));
    std::size_t at = line_end + 2;
    while (at < text.size()) {
        line_end = text.find("\r\n", at);
        if (line_end == std::string_view::npos) throw kelvorn::fault("malformed HTTP head");
        std::string_view line = text.substr(at, line_end - at);
        at = line_end + 2;
        // The blank line ends the headers; text after it is ignored.
        if (line.empty()) break;
        const std::size_t colon = line.find(':');
        if (colon == std::string_view::npos || colon == 0) throw kelvorn::fault("malformed HTTP head");
        std::string_view name = line.substr(0, colon);
        // Refuses a space before the colon, and also a folded line, which begins with a space or
        // tab.
        if (name.find_first_of(" \t") != std::string_view::npos) throw kelvorn::fault("malformed HTTP head");
        // Repeated names are kept in order, and header() finds the first. Splitting at the first
        // colon leaves a port inside a Host value intact.
        head.headers.emplace_back(lower(name), std::string(trim_ows(line.substr(colon + 1))));
    }
    return head;
}

std::string upgrade_request(const RelayUrl& url, std::string_view key) {
    std::string host = url.host;
    // The scheme's default port is left out: 443 is omitted with TLS but written without it.
    if (url.port != (url.tls ? 443 : 80)) host += ":" + std::to_string(url.port);
    std::string out = "GET " + url.target + " HTTP/1.1\r\n";
    out += "Host: " + host + "\r\n";
    out += "Upgrade: websocket\r\nConnection: Upgrade\r\n";
    out += "Sec-WebSocket-Key: " + std::string(key) + "\r\n";
    out += "Sec-WebSocket-Version: 13\r\n";
    out += "Sec-WebSocket-Protocol: " + std::string(SUBPROTOCOL) + "\r\n\r\n";
    return out;
}

std::string plain_response(int status, std::string_view reason, std::string_view body, std::string_view extra) {
    std::string out = "HTTP/1.1 " + std::to_string(status) + " " + std::string(reason) + "\r\n";
    // Inserted as it is, so each extra header line must bring its own CRLF.
    out += extra;
    out += "Content-Type: text/plain\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n";
    out += body;
    return out;
}

Answer answer_upgrade(const Head& request) {
    Answer a;
    const std::string& line = request.start_line;
    const std::size_t s1 = line.find(' '), s2 = line.rfind(' ');
    // Equal positions mean a single space and so no target. For "GET /relay HTTP/1.1" the spaces
    // are at 3 and 10, which gives the six-character target "/relay".
    if (s1 == std::string::npos || s2 == s1 || line.substr(s2 + 1) != "HTTP/1.1") {
        a.status = 400;
        a.response = plain_response(400, "Bad Request", "kelvorn-relay/1 needs an HTTP/1.1 WebSocket upgrade\n",
                                    "Sec-WebSocket-Version: 13\r\n");
        return a;
    }
    a.target = line.substr(s1 + 1, s2 - s1 - 1);
    const std::string method = line.substr(0, s1);
    const auto upgrade = request.header("upgrade");
    if (method == "GET" && !upgrade) {
        a.status = 426;
        a.response = plain_response(426, "Upgrade Required", "this is a kelvorn-relay/1 relay; it speaks WebSocket only\n",
                                    "Upgrade: websocket\r\nConnection: Upgrade\r\n");
        return a;
    }
    const auto connection = request.header("connection");
    const auto key = request.header("sec-websocket-key");
    const auto version = request.header("sec-websocket-version");
    const auto protocol = request.header("sec-websocket-protocol");
    // The order matters: each optional is tested before it is dereferenced, and a true result
    // guarantees that *key below has a value.
    const bool good = method == "GET" && upgrade && has_token(*upgrade, "websocket") && connection &&
                      has_token(*connection, "upgrade") && key && !key->empty() && version && *version == "13" &&
                      protocol && has_token(*protocol, SUBPROTOCOL);
    if (!good) {
        a.status = 400;
        a.response = plain_response(400, "Bad Request", "a kelvorn-relay.1 WebSocket upgrade was expected\n",
                                    "Sec-WebSocket-Version: 13\r\n");
        return a;
    }
    a.status = 101;
    a.response = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n";
    a.response += "Sec-WebSocket-Accept: " + crypto::websocket_accept(*key) + "\r\n";
    a.response += "Sec-WebSocket-Protocol: " + std::string(SUBPROTOCOL) + "\r\n\r\n";
    return a;
}

void check_upgrade_response(const Head& response, std::string_view key) {
    const std::string& line = response.start_line;
    if (!line.starts_with("HTTP/1.1 101")) {
        const std::size_t s = line.find(' ');
        // Keeps the status and its text, so "HTTP/1.1 426 Upgrade Required" is reported as "426
        // Upgrade Required"; a line without a space is shown whole.
        throw kelvorn::fault("the relay refused the upgrade: " + (s == std::string::npos ? line : line.substr(s + 1)));
    }
    const auto upgrade = response.header("upgrade");
    const auto connection = response.header("connection");
    if (!upgrade || !has_token(*upgrade, "websocket") || !connection || !has_token(*connection, "upgrade"))
        throw kelvorn::fault("the relay's answer is not a WebSocket upgrade");
    const auto accept = response.header("sec-websocket-accept");
    // Recomputed from the key, which must be the one given to upgrade_request; a match shows that
    // the answer was made for this request.
    if (!accept || *accept != crypto::websocket_accept(key)) throw kelvorn::fault("the relay's WebSocket accept key is wrong");
    const auto protocol = response.header("sec-websocket-protocol");
    // Compared whole and not with has_token, because a client may offer a list but the server must
    // name one choice.
    if (!protocol || *protocol != SUBPROTOCOL) throw kelvorn::fault("the relay did not choose the kelvorn-relay.1 subprotocol");
}

}  // namespace kelvorn::relay_route::wire
