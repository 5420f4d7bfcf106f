#pragma once
// The encrypted, mutually authenticated session between two devices: the
// Noise XX handshake (Noise_XX_25519_ChaChaPoly_BLAKE2s, prologue
// "kelvorn/mesh/15") over a PeerStream, then whole peer messages.
//
// A message on the wire is a length record (4 bytes, big-endian, 1..8 MiB)
// and its compact JSON cut into chunks of at most 60,000 bytes, each one
// encrypted transport message sent as one frame.
//
// Deadlines, on the clock the channel is given: the handshake runs under the
// stream's own session deadline; afterwards the channel expires 30 s after
// the handshake unless `progress` moves it (to now + 120 s, never past
// handshake + 1200 s). An expired channel refuses every encrypt and decrypt.
// A channel is used by one thread at a time; it takes no lock. It keeps the
// texts of the last message sent and received (each up to 8 MiB) as room
// for the next, and wipes both when it goes.
#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/time.hpp"
#include "network/message.hpp"
#include "network/stream.hpp"

namespace kelvorn::network {

namespace noise {
class HandshakeState;
}

class Channel {
public:
    static constexpr std::size_t MAX_MESSAGE = 8'388'608;
    static constexpr std::size_t CHUNK = 60'000;
    // The largest plaintext of one transport message (65535 less the tag).
    static constexpr std::size_t MAX_PLAINTEXT = 65'519;
    static constexpr std::int64_t IDLE_MILLIS = 30'000;
    static constexpr std::int64_t PROGRESS_MILLIS = 120'000;
    static constexpr std::int64_t LIMIT_MILLIS = 1'200'000;
    static constexpr std::int64_t OPERATOR_WAIT_MILLIS = 120'000;

    // The handshake as initiator. `local_secret`: the transport secret as 64
    // hex characters; `expected_remote`: the key the peer must show, 64
    // lowercase hex (none: any key); `payload`: the first message's payload, in
    // clear (empty, or the route binding). The stream is the channel's from
    // here on, and dropped with it on failure.
    static Channel handshake_with(std::unique_ptr<PeerStream> stream, std::string_view local_secret,
                                  const std::optional<std::string>& expected_remote,
                                  std::span<const std::uint8_t> payload, std::shared_ptr<base::Clock> clock);
    // The handshake as responder, at the start of a server session. The first
    // message's payload is not looked at.
    static Channel respond(std::unique_ptr<PeerStream> stream, std::string_view local_secret,
                           std::shared_ptr<base::Clock> clock);

    Channel(Channel&&) noexcept;
    Channel& operator=(Channel&&) noexcept;
    ~Channel();

    // "message exceeds prototype limit" over 8 MiB of JSON, before anything
    // is written; the first failing encrypt otherwise.
    void send(const Message& message);
    // A message already encoded as encode_message writes it, of the variant
    // whose tag is `type`: what send does once it has the text.
    void send_encoded(std::string_view text, std::string_view type);
    // A JSON text as one message, as it stands (1 byte to 8 MiB): what a
    // peer of another make, or one that lies, may send.
    void send_text(std::string_view text);
    // One whole message. "invalid message header", "invalid message size",
    // "invalid chunk length" for a peer that breaks the size rules; the
    // decoder's refusal; "peer: <text>" when the peer sent an error message.
    Message recv();
    // The same for a message that may only be of the variants in `allowed`
    // (bits by their index in Message) or an error message: another type
    // fails with `refusal` before its body is decoded, so that what may not
    // be used now costs no more than its text.
    Message recv(std::uint32_t allowed, std::string_view refusal);

    // One transport message of at most 65,519 bytes, written as one frame;
    // "session deadline exceeded" once the deadline is now or past, and then
    // nothing is written.
    void encrypt(std::span<const std::uint8_t> plaintext);
    // One frame read and decrypted; the same deadline rule, and nothing read.
    std::vector<std::uint8_t> decrypt();

    // The conversation moved on: the deadline to now + 120 s but never past
    // the limit, and the stream's deadline to the same instant (the stream
    // keeps the later of the two).
    void progress();
    // While a code pairing waits for the host operator's answer: the deadline
    // to now + 120 s, whatever the limit, the stream's left as it is.
    void wait_for_operator();

    // The peer's static key, 64 lowercase hex characters.
    const std::string& remote() const noexcept { return remote_; }
    // The handshake hash: the transport binding of pairing numbers and proofs.
    const std::array<std::uint8_t, 32>& handshake_hash() const noexcept { return handshake_hash_; }
    std::int64_t deadline() const noexcept { return deadline_; }
    std::int64_t limit() const noexcept { return limit_; }
    // The stream under the channel. After the handshake the channel may have
    // read ahead of the frame it gave last: read it only through the channel.
    PeerStream& stream() noexcept { return *stream_; }

private:
    struct Transport;
    Channel(std::unique_ptr<PeerStream> stream, std::shared_ptr<base::Clock> clock);

    std::unique_ptr<PeerStream> stream_;
    std::shared_ptr<base::Clock> clock_;
    std::unique_ptr<Transport> transport_;
    std::string remote_;
    std::array<std::uint8_t, 32> handshake_hash_{};
    std::int64_t deadline_ = 0;
    std::int64_t limit_ = 0;

    void check_deadline() const;
    // The next whole frame of the stream, in the channel's own buffer until
    // the next read; "invalid frame size" as read_frame.
    std::span<std::uint8_t> next_frame();
    // The next frame decrypted, under the deadline rule of `decrypt`.
    std::span<const std::uint8_t> open_frame();
    // The keys, the peer's key and the deadlines, once the last message is done.
    void finish(noise::HandshakeState& hs);
};

// The texts of the handshake's failures.
inline constexpr std::string_view HANDSHAKE_FAILED =
    "handshake could not be read; the other device may run a different KELVorn version, or its key was substituted";

}  // namespace kelvorn::network
