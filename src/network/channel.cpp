#include "network/channel.hpp"

#include <algorithm>
#include <cstring>

#include "base/error.hpp"
#include "base/hex.hpp"
#include "base/secret.hpp"
#include "i18n/i18n.hpp"
#include "json/value.hpp"
#include "network/noise.hpp"

namespace kelvorn::network {

struct Channel::Transport {
    noise::CipherState send, receive;
    // Received bytes not yet taken, [begin, end): once the handshake is done
    // every byte of the stream is the channel's, so reads take what has
    // arrived, several frames at once, and each frame is decrypted in place.
    std::vector<std::uint8_t> incoming = std::vector<std::uint8_t>(4 * (4 + MAX_FRAME));
    std::size_t begin = 0, end = 0;
    // One frame to send: its length record and the ciphertext behind it, so
    // that the frame goes out in one write.
    std::vector<std::uint8_t> outgoing = std::vector<std::uint8_t>(4 + MAX_FRAME);
    // The text of the message last received, kept for the next: a session of
    // many pages grows it once, and each chunk is decrypted straight into its
    // place in the text.
    std::string received;
    // The text of the message being sent, kept the same way: each message is
    // written straight into memory that is already there.
    std::string sending;

    Transport() = default;
    Transport(const Transport&) = delete;
    Transport& operator=(const Transport&) = delete;
    // The texts may hold secrets (pairing tokens, proofs): wiped once, when
    // the channel goes.
    ~Transport() {
        json::wipe(received);
        json::wipe(sending);
    }
};

namespace {

std::span<const std::uint8_t> bytes_of(std::string_view s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

base::SecretBuffer decoded_secret(std::string_view hex) {
    base::SecretBuffer secret(noise::KEY);
    base::hex::decode_secret(hex, secret.bytes());
    return secret;
}

// A Noise failure of a received message (or of the key agreement it starts)
// becomes the one handshake message; the stream's own failures stay apart,
// since they are read before any Noise step.
template <class F>
auto noise_step(F&& step) -> decltype(step()) {
    try {
        return step();
    } catch (const Error&) {
        throw Error(i18n::text("nie można odczytać uzgodnienia połączenia; drugie urządzenie może mieć inną wersję KELVorn albo jego klucz został podmieniony", HANDSHAKE_FAILED));
    }
}

}  // namespace

Channel::Channel(std::unique_ptr<PeerStream> stream, std::shared_ptr<base::Clock> clock)
    : stream_(std::move(stream)), clock_(std::move(clock)), transport_(std::make_unique<Transport>()) {}

Channel::Channel(Channel&&) noexcept = default;
Channel& Channel::operator=(Channel&&) noexcept = default;
Channel::~Channel() = default;

Channel Channel::handshake_with(std::unique_ptr<PeerStream> stream, std::string_view local_secret,
                                const std::optional<std::string>& expected_remote,
                                std::span<const std::uint8_t> payload, std::shared_ptr<base::Clock> clock) {
    Channel c(std::move(stream), std::move(clock));
    noise::HandshakeState hs(true, decoded_secret(local_secret).bytes(), bytes_of(MESH_PROTOCOL));
    write_frame(*c.stream_, hs.write_message(payload));
    const std::vector<std::uint8_t> second = read_frame(*c.stream_);
    noise_step([&] { return hs.read_message(second); });
    if (expected_remote) {
        const bool same = hs.remote_static() && base::hex::encode(*hs.remote_static()) == *expected_remote;
        // Built now, in the language of this moment; message 3 is never sent.
        if (!same)
            throw Error(i18n::text(
                "pod tym adresem odpowiada inne urządzenie — zwykle ten sam komputer z kelvornem zainstalowanym od nowa",
                "a different device answers at this address — usually the same computer with kelvorn installed again"));
    }
    write_frame(*c.stream_, hs.write_message({}));
    c.finish(hs);
    return c;
}

Channel Channel::respond(std::unique_ptr<PeerStream> stream, std::string_view local_secret,
                         std::shared_ptr<base::Clock> clock) {
    Channel c(std::move(stream), std::move(clock));
    noise::HandshakeState hs(false, decoded_secret(local_secret).bytes(), bytes_of(MESH_PROTOCOL));
    const std::vector<std::uint8_t> first = read_frame(*c.stream_);
    noise_step([&] { return hs.read_message(first); });
    // Writing message 2 agrees on keys with the first message's ephemeral key,
    // so a low-order key fails here, as a handshake failure too.
    write_frame(*c.stream_, noise_step([&] { return hs.write_message({}); }));
    const std::vector<std::uint8_t> third = read_frame(*c.stream_);
    noise_step([&] { return hs.read_message(third); });
    c.finish(hs);
    return c;
}

void Channel::finish(noise::HandshakeState& hs) {
    if (!hs.remote_static()) throw kelvorn::fault("missing peer key");
    remote_ = base::hex::encode(*hs.remote_static());
    handshake_hash_ = hs.handshake_hash();
    std::tie(transport_->send, transport_->receive) = hs.split();
    const std::int64_t now = clock_->monotonic_millis();
    deadline_ = now + IDLE_MILLIS;
    limit_ = now + LIMIT_MILLIS;
}

void Channel::check_deadline() const {
    if (clock_->monotonic_millis() >= deadline_) throw kelvorn::fault("session deadline exceeded");
}

void Channel::encrypt(std::span<const std::uint8_t> plaintext) {
    check_deadline();
    if (plaintext.size() > MAX_PLAINTEXT) throw kelvorn::fault("message too large for one transport message");
    std::vector<std::uint8_t>& out = transport_->outgoing;
    const std::size_t n = transport_->send.encrypt_with_ad({}, plaintext, out.data() + 4);
    const auto record = length_record(static_cast<std::uint32_t>(n));
    std::copy(record.begin(), record.end(), out.begin());
    stream_->write_all(std::span<const std::uint8_t>(out.data(), 4 + n));
}

std::span<std::uint8_t> Channel::next_frame() {
    Transport& t = *transport_;
    // At least `n` bytes from `begin`, read as they come.
    auto hold = [&](std::size_t n) {
        if (t.end - t.begin >= n) return;
        if (t.incoming.size() - t.begin < n) {
            std::memmove(t.incoming.data(), t.incoming.data() + t.begin, t.end - t.begin);
            t.end -= t.begin;
            t.begin = 0;
        }
        while (t.end - t.begin < n) {
            const std::size_t got = stream_->read(std::span<std::uint8_t>(t.incoming).subspan(t.end));
            if (got == 0) throw kelvorn::fault("unexpected end of stream");
            t.end += got;
        }
    };
    hold(4);
    const std::size_t length = length_of(std::span<const std::uint8_t, 4>(t.incoming.data() + t.begin, 4));
    if (length == 0 || length > MAX_FRAME) throw kelvorn::fault("invalid frame size");
    hold(4 + length);
    const std::span<std::uint8_t> body(t.incoming.data() + t.begin + 4, length);
    t.begin += 4 + length;
    if (t.begin == t.end) t.begin = t.end = 0;
    return body;
}

std::span<const std::uint8_t> Channel::open_frame() {
    check_deadline();
    const std::span<std::uint8_t> frame = next_frame();
    const std::size_t n = transport_->receive.decrypt_with_ad({}, frame, frame.data());
    return frame.first(n);
}

std::vector<std::uint8_t> Channel::decrypt() {
    const std::span<const std::uint8_t> plain = open_frame();
    return {plain.begin(), plain.end()};
}

void Channel::send(const Message& message) {
    std::string& text = transport_->sending;
    encode_message_into(message, text);
    if (text.size() > MAX_MESSAGE) {
        // A text past the limit is not kept for the next message.
        json::wipe(text);
        text.shrink_to_fit();
        throw kelvorn::fault("message exceeds prototype limit");
    }
    send_encoded(text, tag_of(message));
}

void Channel::send_encoded(std::string_view text, std::string_view type) {
    send_text(text);
    stream_->message_passed(true, type);
}

void Channel::send_text(std::string_view text) {
    if (text.empty() || text.size() > MAX_MESSAGE) throw kelvorn::fault("message exceeds prototype limit");
    encrypt(length_record(static_cast<std::uint32_t>(text.size())));
    const std::span<const std::uint8_t> bytes = bytes_of(text);
    for (std::size_t at = 0; at < bytes.size(); at += CHUNK)
        encrypt(bytes.subspan(at, std::min(CHUNK, bytes.size() - at)));
}

Message Channel::recv() { return recv(~std::uint32_t(0), {}); }

Message Channel::recv(std::uint32_t allowed, std::string_view refusal) {
    const std::vector<std::uint8_t> head = decrypt();
    if (head.size() != 4) throw kelvorn::fault("invalid message header");
    const std::size_t n = length_of(std::span<const std::uint8_t, 4>(head.data(), 4));
    if (n == 0 || n > MAX_MESSAGE) throw kelvorn::fault("invalid message size");
    Transport& t = *transport_;
    std::string& json = t.received;
    if (json.size() < n) json.resize(n);
    auto* const text = reinterpret_cast<std::uint8_t*>(json.data());
    std::size_t filled = 0;
    while (filled < n) {
        check_deadline();
        const std::span<std::uint8_t> frame = next_frame();
        const std::size_t room = std::min(CHUNK, n - filled);
        if (t.receive.has_key() && frame.size() > noise::TAG && frame.size() - noise::TAG <= room) {
            filled += t.receive.decrypt_with_ad({}, frame, text + filled);
            continue;
        }
        // A chunk that cannot fit is opened where it lies and then refused, as
        // any other chunk of a wrong length.
        const std::size_t got = t.receive.decrypt_with_ad({}, frame, frame.data());
        if (got == 0 || got > room) throw kelvorn::fault("invalid chunk length");
        std::memcpy(text + filled, frame.data(), got);
        filled += got;
    }
    const std::string_view whole(json.data(), n);
    if (const std::optional<std::size_t> tag = peek_tag(whole);
        tag && *tag != variant_index<message::Error> && !(allowed >> *tag & 1))
        throw Error(std::string(refusal));
    Message m = decode_message(whole);
    stream_->message_passed(false, tag_of(m));
    if (const auto* e = std::get_if<message::Error>(&m)) throw kelvorn::fault("peer: " + e->message);
    return m;
}

void Channel::progress() {
    const std::int64_t candidate = std::min(clock_->monotonic_millis() + PROGRESS_MILLIS, limit_);
    if (candidate > deadline_) deadline_ = candidate;
    stream_->extend(candidate);
}

void Channel::wait_for_operator() { deadline_ = clock_->monotonic_millis() + OPERATOR_WAIT_MILLIS; }

}  // namespace kelvorn::network
