// The kelvorn-relay/1 wire: frames read back as written (and the faults RFC
// 6455 closes on), messages round-trip, and the upgrade answers.
#include <gtest/gtest.h>

#include "base/error.hpp"
#include "crypto/websocket.hpp"
#include "relay_route/wire.hpp"

namespace kelvorn::relay_route::wire {
namespace {

// Exercises the wire code from the outside, without a socket: each test builds bytes in a string,
// hands them to the reader and compares what comes back. The frame tests work on the WebSocket
// layer alone, the message tests on the payload alone, and the upgrade test on the HTTP heads
// exchanged before either. The readers take a view of bytes, so the string behind it must outlive
// the call.
std::span<const std::uint8_t> bytes(const std::string& s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Pins the hash to a published answer. Two ends sharing the same mistake would still agree with
// each other, so a round trip alone could not show it.
TEST(WebSocketAccept, GivesTheExampleOfTheStandard) {
    EXPECT_EQ(crypto::websocket_accept("dGhlIHNhbXBsZSBub25jZQ=="), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
}

TEST(Frames, ReadBackAsWrittenAtEverySizeClass) {
    const std::array<std::uint8_t, 4> mask{1, 2, 3, 4};
    // The sizes sit on both sides of each change in the length encoding: up to 125 fits the short
    // field, 126 to 65535 takes 16 bits, and 65536 upward takes 64.
    for (std::size_t size : {0u, 1u, 125u, 126u, 65535u, 65536u, 65552u}) {
        std::string payload(size, '\0');
        // Steps of 7 modulo 256 repeat only after 256 bytes, so a payload cut at the wrong offset
        // by a few bytes does not compare equal.
        for (std::size_t i = 0; i < size; ++i) payload[i] = static_cast<char>(i * 7);
        for (bool masked : {false, true}) {
            std::string frame;
            append_frame(frame, Opcode::binary, payload, masked ? &mask : nullptr);
            // One byte short is not yet a frame.
            EXPECT_EQ(read_frame(bytes(frame).first(frame.size() - 1), masked).status, FrameStatus::need_more);
            FrameRead r = read_frame(bytes(frame), masked);
            ASSERT_EQ(r.status, FrameStatus::ready) << size;
            EXPECT_EQ(r.head.header_size + r.head.payload_size, frame.size());
            std::string got = frame.substr(r.head.header_size);
            // Masking is an XOR, so applying it again restores the payload. Using the mask read
            // from the header, not the local one, checks that it was parsed correctly too.
            if (masked) apply_mask(reinterpret_cast<std::uint8_t*>(got.data()), got.size(), r.head.mask);
            EXPECT_EQ(got, payload);
        }
    }
}

TEST(Frames, RefuseWhatTheProtocolCloses) {
    const std::array<std::uint8_t, 4> mask{9, 9, 9, 9};
    auto frame = [&](std::uint8_t b0, std::string payload, bool masked) {
        std::string f;
        append_frame(f, Opcode::binary, payload, masked ? &mask : nullptr);
        // Only the first byte is overwritten, so length, mask and payload stay well formed and the
        // fault comes from the flags or opcode. For example, 0xc2 is 0x80 (final) plus 0x40 (RSV1)
        // plus 2 (binary).
        f[0] = static_cast<char>(b0);
        return f;
    };
    struct Case {
        std::string frame;
        std::uint16_t code;
    };
    const std::vector<Case> cases = {
        {frame(0x82, "x", false), CLOSE_PROTOCOL},                       // unmasked client frame
        {frame(0xc2, "x", true), CLOSE_PROTOCOL},                        // RSV1
        {frame(0x81, "x", true), CLOSE_UNSUPPORTED},                     // text
        {frame(0x80, "x", true), CLOSE_PROTOCOL},                        // continuation
        {frame(0x02, "x", true), CLOSE_PROTOCOL},                        // not final
        {frame(0x83, "x", true), CLOSE_PROTOCOL},                        // unknown opcode
        {frame(0x89, std::string(126, 'p'), true), CLOSE_PROTOCOL},      // ping over 125
        {frame(0x82, std::string(MAX_PAYLOAD + 1, 'd'), true), CLOSE_TOO_BIG},
    };
    for (const Case& c : cases) {
        const FrameRead r = read_frame(bytes(c.frame), true);
        EXPECT_EQ(r.status, FrameStatus::fault) << static_cast<int>(static_cast<unsigned char>(c.frame[0]));
        EXPECT_EQ(r.close_code, c.code) << r.reason;
    }
    // A server frame must not be masked.
    EXPECT_EQ(read_frame(bytes(frame(0x82, "x", true)), false).status, FrameStatus::fault);
}

TEST(Messages, RoundTripEveryType) {
    const std::string payload_bytes = "some bytes";
    std::vector<Message> messages;
    auto add = [&](Type t) {
        Message m;
        m.type = t;
        // The top bit is set, so a link id squeezed through a signed or narrower type would not
        // survive.
        m.link = 0x80000007;
        for (int i = 0; i < 32; ++i) m.key[i] = static_cast<std::uint8_t>(i + 1);
        for (int i = 0; i < 64; ++i) m.signature[i] = static_cast<std::uint8_t>(200 - i);
        m.number = t == Type::challenge ? 1 : (t == Type::denied ? 6 : 123456);
        messages.push_back(m);
        // The pointer is good only until the next add(), since push_back may move the vector's
        // elements. The loop below finishes with each one first.
        return &messages.back();
    };
    for (Type t : {Type::challenge, Type::hello, Type::ready, Type::denied, Type::open, Type::incoming, Type::accept,
                   Type::accepted, Type::data, Type::credit, Type::fin, Type::fin_ack, Type::close}) {
        Message* m = add(t);
        if (t == Type::denied || t == Type::close) m->text = "replaced";
        if (t == Type::open || t == Type::incoming) m->text = std::string(ALPN);
        if (t == Type::data) m->data = bytes(payload_bytes);
    }
    for (const Message& m : messages) {
        std::string out;
        append_message(out, m);
        const Message back = read_message(bytes(out));
        std::string again;
        append_message(again, back);
        // Comparing the encodings covers whatever each type carries, without listing its fields
        // here; add() fills key, signature and number whatever the type.
        EXPECT_EQ(again, out) << static_cast<int>(m.type);
        EXPECT_EQ(back.type, m.type);
    }
}

TEST(Messages, RefuseWrongSizesAndUnknownTypes) {
    // Lengths are given explicitly because the payloads contain zero bytes, at which a plain
    // literal would end.
    for (const std::string& payload : std::vector<std::string>{
             "", std::string(1, '\x00'), std::string(1, '\x0e'), std::string(2, '\x03'), std::string("\x09\0\0\0\1", 5),
             std::string("\x09\0\0\0\1", 5) + std::string(MAX_DATA + 1, 'x'), std::string("\x0a\0\0\0\1\0", 6),
             std::string("\x0d\0\0\0\1\0\0\0\0", 9) + std::string(124, 'r')}) {
        EXPECT_THROW((void)read_message(bytes(payload)), Error) << payload.size();
    }
}

TEST(Upgrade, AnswersEachKindOfRequest) {
    const RelayUrl url = relay_url("http://127.0.0.1:7357/r?x=1");
    const std::string good = upgrade_request(url, "dGhlIHNhbXBsZSBub25jZQ==");
    EXPECT_TRUE(good.starts_with("GET /r?x=1 HTTP/1.1\r\nHost: 127.0.0.1:7357\r\n"));
    auto answer = [](const std::string& head) { return answer_upgrade(parse_head(head)).status; };
    EXPECT_EQ(answer(good), 101);
    const Answer ok = answer_upgrade(parse_head(good));
    // Passing means returning without throwing; the next line shows that the same response is
    // refused for a different key.
    check_upgrade_response(parse_head(ok.response), "dGhlIHNhbXBsZSBub25jZQ==");
    EXPECT_THROW(check_upgrade_response(parse_head(ok.response), "b3RoZXIga2V5IDEyMzQ1Ng=="), Error);
    // If the line is not in the request, find gives npos and erase throws, so a mistyped line
    // fails the test instead of leaving the request intact. The same holds for replaced().
    auto without = [&](std::string_view line) {
        std::string h = good;
        h.erase(h.find(line), line.size());
        return h;
    };
    auto replaced = [&](std::string_view from, std::string_view to) {
        std::string h = good;
        h.replace(h.find(from), from.size(), to);
        return h;
    };
    // A plain request with no upgrade headers gets 426, while the flawed upgrades below get 400.
    EXPECT_EQ(answer("GET / HTTP/1.1\r\nHost: x\r\n\r\n"), 426);
    EXPECT_EQ(answer(without("Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n")), 400);
    EXPECT_EQ(answer(replaced("Version: 13", "Version: 8")), 400);
    EXPECT_EQ(answer(without("Sec-WebSocket-Protocol: kelvorn-relay.1\r\n")), 400);
    // A slash is not allowed in an HTTP token, hence the dot in the protocol name on the wire.
    EXPECT_EQ(answer(replaced("kelvorn-relay.1", "kelvorn-relay/1")), 400);
    EXPECT_EQ(answer(replaced("GET", "POST")), 400);
    EXPECT_NE(answer_upgrade(parse_head(without("Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n")))
                  .response.find("Sec-WebSocket-Version: 13"),
              std::string::npos);
}

}  // namespace
}  // namespace kelvorn::relay_route::wire
