// The Noise channel over a local socket pair: the handshake both ways, the key
// check, the size rules of messages as one table, and the deadlines on a
// manual clock.
#include <gtest/gtest.h>

#include "i18n/i18n.hpp"
#include "network/noise.hpp"
#include "support.hpp"
#include "../support/english.hpp"

namespace kelvorn::network::test {
namespace {

// Drives two Channel ends joined by an in-memory pair of streams and compares results, error texts
// and bytes written. Tests of the handshake itself start one end on a second thread, because each
// side waits for the other's frames; the rest begin with a connected pair. Some read with recv,
// which reassembles a message, others call decrypt or encrypt to see or forge the single records
// beneath it. Both ends share one clock, which moves when a test advances it, so deadlines can be
// checked to the millisecond. The key test ends with English switched on, and TearDown sets it
// back for whatever runs next.
class ChannelTest : public ::testing::Test {
protected:
    void TearDown() override { i18n::set_english(false); }

    std::shared_ptr<base::ManualClock> clock_ = std::make_shared<base::ManualClock>(1'740'000'000'000, 7'000'000);
    TransportKey client_, server_;
};

// Pads with a letter that JSON does not escape, so each one adds exactly one byte to the encoded
// message. json_bytes must be at least the size of an empty Ack's encoding, or the unsigned
// subtraction wraps.
message::Ack ack_of_size(std::size_t json_bytes) {
    const std::size_t frame = encode_message(message::Ack{""}).size();
    return message::Ack{std::string(json_bytes - frame, 'a')};
}

TEST_F(ChannelTest, BothSidesAgreeOnKeysAndHashAndCarryMessagesBothWays) {
    ChannelPair c = connected(clock_, client_, server_);
    EXPECT_EQ(c.initiator->remote(), server_.public_key);
    EXPECT_EQ(c.responder->remote(), client_.public_key);
    // Noise mixes the prologue and every handshake message into this hash, so equal values mean
    // both ends saw the same exchange.
    EXPECT_EQ(c.initiator->handshake_hash(), c.responder->handshake_hash());
    c.initiator->send(message::Ack{"ab"});
    EXPECT_EQ(c.responder->recv(), Message(message::Ack{"ab"}));
    c.responder->send(message::PairCodeProof{{0, 16, 255}});
    EXPECT_EQ(c.initiator->recv(), Message(message::PairCodeProof{{0, 16, 255}}));
    // A peer's refusal surfaces as a local error.
    c.responder->send(message::Error{"request rejected"});
    EXPECT_EQ(message_of([&] { c.initiator->recv(); }), "peer: request rejected");
}

TEST_F(ChannelTest, AnotherKeyFailsInTheLanguageOfTheMomentAndMessageThreeIsNeverSent) {
    const TransportKey stranger;
    for (const bool english : {false, true}) {
        i18n::set_english(english);
        // Both streams are moved into the handshake, so each language needs a new pair.
        StreamPair p = stream_pair(clock_);
        auto responder = std::async(std::launch::async, [&, s = std::move(p.b)]() mutable {
            return message_of([&] { (void)Channel::respond(std::move(s), server_.secret.view(), clock_); });
        });
        EXPECT_EQ(message_of([&] {
                      (void)Channel::handshake_with(std::move(p.a), client_.secret.view(), stranger.public_key, {},
                                                    clock_);
                  }),
                  english ? "a different device answers at this address — usually the same computer with kelvorn "
                            "installed again"
                          : "pod tym adresem odpowiada inne urządzenie — zwykle ten sam komputer z kelvornem "
                            "zainstalowanym od nowa");
        // The initiator dropped its stream instead of sending message 3.
        EXPECT_EQ(responder.get(), "unexpected end of stream");
    }
}

TEST_F(ChannelTest, AResponderWithAnotherPrologueFailsTheInitiatorAtMessageTwo) {
    const kelvorn::test::InEnglish in_english;
    StreamPair p = stream_pair(clock_);
    auto other = std::async(std::launch::async, [&, s = std::move(p.b)]() mutable {
        base::SecretBuffer secret(32);
        base::hex::decode_to(server_.secret.view(), secret.bytes());
        const std::string prologue = "kelvorn/mesh/14";
        noise::HandshakeState hs(false, secret.bytes(),
                                 {reinterpret_cast<const std::uint8_t*>(prologue.data()), prologue.size()});
        // Reading message one succeeds despite the differing prologue: no key is agreed yet, so
        // nothing in it is authenticated. The reply is the first message bound to the hash that
        // covers the prologue, which is why the initiator fails there.
        hs.read_message(read_frame(*s));
        write_frame(*s, hs.write_message({}));
        return message_of([&] { (void)read_frame(*s); });
    });
    // No expected key is passed, so the failure cannot come from the key comparison.
    EXPECT_EQ(message_of([&] {
                  (void)Channel::handshake_with(std::move(p.a), client_.secret.view(), std::nullopt, {}, clock_);
              }),
              HANDSHAKE_FAILED);
    EXPECT_EQ(other.get(), "unexpected end of stream");
}

TEST_F(ChannelTest, ALowOrderEphemeralKeyIsAHandshakeFailure) {
    const kelvorn::test::InEnglish in_english;
    // An initiator whose ephemeral key is the point of order one: no shared
    // key may be agreed on it.
    StreamPair p = stream_pair(clock_);
    auto responder = std::async(std::launch::async, [&, s = std::move(p.b)]() mutable {
        return message_of([&] { (void)Channel::respond(std::move(s), server_.secret.view(), clock_); });
    });
    // The first message is the bare ephemeral key with no payload after it, so a single raw frame
    // can stand for the whole initiator. p.a stays open until the responder has answered, so its
    // error is not that of a closed stream.
    std::vector<std::uint8_t> first(32, 0);
    first[0] = 1;
    write_frame(*p.a, first);
    EXPECT_EQ(responder.get(), HANDSHAKE_FAILED);
}

TEST_F(ChannelTest, AMessageIsItsLengthRecordAndChunksOfAtMost60000Bytes) {
    ChannelPair c = connected(clock_, client_, server_);
    for (const std::size_t size : {std::size_t{60'000}, std::size_t{60'001}}) {
        // Sent and read back on one thread, which works while the whole message fits in the
        // stream's buffers; the tests with larger messages read on a second thread.
        c.initiator->send(ack_of_size(size));
        const auto head = c.responder->decrypt();
        ASSERT_EQ(head.size(), 4u);
        // The length is big-endian: 60'000 arrives as 0, 0, 234, 96, and 234 * 256 + 96 = 60'000.
        EXPECT_EQ((std::size_t{head[1]} << 16) | (std::size_t{head[2]} << 8) | head[3], size);
        std::vector<std::size_t> chunks;
        // Each decrypt returns one chunk, and the loop stops once their sizes add up to the
        // announced length: 60'001 gives 60'000, then 1.
        for (std::size_t got = 0; got < size; got += chunks.back()) chunks.push_back(c.responder->decrypt().size());
        const std::vector<std::size_t> want =
            size == 60'000 ? std::vector<std::size_t>{60'000} : std::vector<std::size_t>{60'000, 1};
        EXPECT_EQ(chunks, want);
    }
}

TEST_F(ChannelTest, TheLargestMessageIsSentWholeAndOneByteMoreWritesNothing) {
    ChannelPair c = connected(clock_, client_, server_);
    const message::Ack largest = ack_of_size(Channel::MAX_MESSAGE);
    // The reader has to run beside send, or a message this large could fill the stream's buffers
    // and block the sender for good.
    auto received = std::async(std::launch::async, [&] { return c.responder->recv(); });
    c.initiator->send(largest);
    EXPECT_EQ(received.get(), Message(largest));
    // Counted after the largest message has gone out. An unchanged count shows that the size is
    // checked before even the length record is written, so the receiver is not left waiting for
    // chunks.
    const std::size_t before = c.initiator_stream->written();
    EXPECT_EQ(message_of([&] { c.initiator->send(ack_of_size(Channel::MAX_MESSAGE + 1)); }),
              "message exceeds prototype limit");
    EXPECT_EQ(c.initiator_stream->written(), before);
}

// Every class of byte a text may hold, a plain start first so that the
// special bytes fall at different places of each chunk and scan block.
std::string every_escape_class(std::size_t plain) {
    static constexpr char CLASSES[] = "\"\\/\b\f\n\r\t\x01\x1f\0 \x7f\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80";
    // The explicit length keeps the zero byte inside CLASSES, where a plain C string would end.
    // sizeof also counts the closing terminator, hence the minus one: 22 bytes follow the plain
    // start.
    return std::string(plain, 'p') + std::string(CLASSES, sizeof CLASSES - 1);
}

// A message the channel writes into memory it keeps from one message to the
// next: each goes out exactly as its own text, whatever longer or shorter
// message went before, and reads back equal.
TEST_F(ChannelTest, MessagesGoOutAsTheirOwnTextWhateverWentBefore) {
    // A piece is at most 16 plain bytes, 22 special ones and the fill, 39 in all, so the margin of
    // 40 keeps the text below size. Taking the plain length from the current size shifts the
    // pieces: 0 plain bytes first, then 23 % 17 = 6. Escaping makes the encoded message longer
    // than this.
    auto long_text = [](std::size_t size, char fill) {
        std::string s;
        while (s.size() + 40 < size) s += every_escape_class(s.size() % 17) + std::string(1, fill);
        return s;
    };
    // The order matters, since a short message after a long one would show leftovers in a kept
    // buffer. The 59'970 plain bytes leave 30 before the first chunk edge for the JSON ahead of
    // the text and the first special bytes.
    const std::vector<Message> messages = {
        message::Error{long_text(130'000, 'x')},  // crosses two chunk edges
        message::Ack{"ab"},                       // shorter than what the buffers hold
        message::Error{every_escape_class(59'970)},  // its escapes cross the first chunk edge
        message::PairCodeProof{{0, 1, 255}},
        message::Ack{long_text(70'000, 'y')},
    };
    ChannelPair c = connected(clock_, client_, server_);
    // As the bytes on the wire: the length record, then the chunks, which
    // put together are the message's text.
    for (const Message& m : messages) {
        SCOPED_TRACE(tag_of(m));
        const std::string want = encode_message(m);
        auto raw = std::async(std::launch::async, [&] {
            const auto head = c.responder->decrypt();
            EXPECT_EQ(head.size(), 4u);
            const std::size_t n = (std::size_t{head[0]} << 24) | (std::size_t{head[1]} << 16) |
                                  (std::size_t{head[2]} << 8) | head[3];
            std::string text;
            while (text.size() < n) {
                const auto chunk = c.responder->decrypt();
                EXPECT_LE(chunk.size(), Channel::CHUNK);
                text.append(chunk.begin(), chunk.end());
            }
            return text;
        });
        c.initiator->send(m);
        EXPECT_EQ(raw.get(), want);
    }
    // As the receiver reads them, into its own kept memory.
    for (const Message& m : messages) {
        SCOPED_TRACE(tag_of(m));
        // Uses the same channel as the raw reads above, which must have consumed each message
        // exactly for recv to start at a length record.
        auto got = std::async(std::launch::async, [&] { return c.responder->recv(); });
        try {
            c.initiator->send(m);
        } catch (...) {
            got.wait();
            throw;
        }
        // recv throws on an Error message instead of returning it, so its text is compared through
        // the exception.
        if (const auto* e = std::get_if<message::Error>(&m)) {
            EXPECT_EQ(message_of([&] { got.get(); }), "peer: " + e->message);
        } else {
            EXPECT_EQ(got.get(), m);
        }
    }
}

TEST_F(ChannelTest, AReceiverRefusesEveryBrokenSizeRule) {
    // Builds a length record by hand: 70'000 becomes 0, 1, 17, 112.
    auto be32 = [](std::uint32_t n) {
        return std::vector<std::uint8_t>{static_cast<std::uint8_t>(n >> 24), static_cast<std::uint8_t>(n >> 16),
                                         static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)};
    };
    struct Case {
        std::vector<std::vector<std::uint8_t>> plaintexts;  // what a raw peer encrypts, in order
        std::string error;
    };
    // Each case breaks one rule: a header that is not four bytes, a size of zero or above the
    // maximum, a chunk that is empty, over 60'000 bytes or longer than what remains. The
    // 60'001-byte chunk is announced within 70'000, so the chunk limit alone refuses it. The last
    // case keeps every size rule and fails in the decoder instead.
    const std::vector<Case> cases = {
        {{{0, 0, 1}}, "invalid message header"},
        {{{0, 0, 0, 1, 0}}, "invalid message header"},
        {{be32(0)}, "invalid message size"},
        {{be32(Channel::MAX_MESSAGE + 1)}, "invalid message size"},
        {{be32(10), {}}, "invalid chunk length"},
        {{be32(70'000), std::vector<std::uint8_t>(60'001, 'a')}, "invalid chunk length"},
        {{be32(10), std::vector<std::uint8_t>(11, 'a')}, "invalid chunk length"},
        {{be32(2), {'[', ']'}}, "missing field `type` at line 1 column 2"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.error);
        // A refused message leaves the channel partway through it, so each case gets its own pair.
        ChannelPair c = connected(clock_, client_, server_);
        // encrypt sends one record as given, without the length and chunking that send applies,
        // which lets the broken sizes reach the receiver.
        for (const auto& p : k.plaintexts) c.initiator->encrypt(p);
        EXPECT_EQ(message_of([&] { c.responder->recv(); }), k.error);
    }
}

TEST_F(ChannelTest, TheDeadlineFollowsTheClockAndProgressStopsAtTheLimit) {
    ChannelPair c = connected(clock_, client_, server_);
    const std::int64_t done = clock_->monotonic_millis();
    EXPECT_EQ(c.initiator->deadline(), done + 30'000);
    EXPECT_EQ(c.initiator->limit(), done + 1'200'000);

    // One second past the 30'000 allowed after the handshake.
    clock_->advance(31'000);
    const std::size_t before = c.initiator_stream->written();
    EXPECT_EQ(message_of([&] { c.initiator->send(message::Ack{"ab"}); }), "session deadline exceeded");
    EXPECT_EQ(c.initiator_stream->written(), before);
    EXPECT_EQ(message_of([&] { c.initiator->decrypt(); }), "session deadline exceeded");

    // An expired deadline can still be renewed while the limit is ahead: 31'000 + 120'000 =
    // 151'000 after the handshake, well below 1'200'000.
    c.initiator->progress();
    EXPECT_EQ(c.initiator->deadline(), clock_->monotonic_millis() + 120'000);
    // Each end keeps its own deadline, and the responder's has expired on the shared clock too.
    c.responder->progress();
    c.initiator->send(message::Ack{"ab"});
    EXPECT_EQ(c.responder->recv(), Message(message::Ack{"ab"}));

    // Brings the clock to 1'190'000 after the handshake. A full extension would end at 1'310'000,
    // so progress cuts it to the limit, leaving 10'000, and hands the same instant to the stream.
    clock_->advance(1'190'000 - 31'000);
    c.initiator->progress();
    EXPECT_EQ(c.initiator->deadline(), done + 1'200'000);
    EXPECT_EQ(c.initiator_stream->extends().back(), done + 1'200'000);
    EXPECT_EQ(c.initiator_stream->deadline()->at(), done + 1'200'000);

    // The wait for an operator passes the limit and leaves the stream alone.
    const std::size_t extends = c.initiator_stream->extends().size();
    c.initiator->wait_for_operator();
    // This is 1'310'000 after the handshake, past the limit that capped progress just before.
    EXPECT_EQ(c.initiator->deadline(), clock_->monotonic_millis() + 120'000);
    EXPECT_EQ(c.initiator_stream->extends().size(), extends);
}

}  // namespace
}  // namespace kelvorn::network::test
