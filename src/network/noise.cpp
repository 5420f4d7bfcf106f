/*
 * Runs the three-message XX handshake of the Noise protocol framework over libsodium and derives
 * the two transport ciphers from it. Both sides feed the same bytes, in the same order, into a
 * running hash and a chaining key; each key agreement renews the cipher key, and each encryption
 * is bound to the hash so far. If the two sides differ in anything hashed, the next authenticated
 * decryption fails. Writing and reading alternate by step number, and splitting comes once, after
 * the last message.
 */
#include "network/noise.hpp"

#include <sodium.h>

#include <cstring>
#include <limits>

#include "base/error.hpp"

namespace kelvorn::network::noise {

namespace {

std::span<const std::uint8_t> bytes_of(std::string_view s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// HKDF with HMAC-BLAKE2s, two outputs. Each HMAC lands in a Key, so no copy
// of a derived key outlives the call unwiped.
void hkdf(const Key& chaining_key, std::span<const std::uint8_t> input, Key& first, Key& second) {
    // The extracted key, from which both outputs are expanded. The second output also covers the
    // first, so `first` must be filled before it. An empty `input` is valid; `split` uses it.
    Key temp;
    temp.bytes = crypto::hmac_blake2s(chaining_key.bytes, input);
    const std::uint8_t one[1] = {0x01}, two[1] = {0x02};
    first.bytes = crypto::hmac_blake2s(temp.bytes, one);
    second.bytes = crypto::hmac_blake2s(temp.bytes, first.bytes, two);
}

// 4 zero bytes, then the counter little-endian.
std::array<std::uint8_t, 12> nonce_of(std::uint64_t n) {
    // For n = 258 (0x0102) byte 4 is 2, byte 5 is 1 and all others are 0.
    std::array<std::uint8_t, 12> nonce{};
    for (int i = 0; i < 8; ++i) nonce[4 + i] = static_cast<std::uint8_t>(n >> (8 * i));
    return nonce;
}

}  // namespace

// Takes exactly KEY bytes; a shorter or longer span throws instead of being padded or cut.
Key::Key(std::span<const std::uint8_t> b) {
    if (b.size() != KEY) throw kelvorn::fault("invalid key length");
    std::memcpy(bytes.data(), b.data(), KEY);
}

Key& Key::operator=(const Key& other) {
    bytes = other.bytes;
    return *this;
}

Key::~Key() { wipe(); }

// sodium_memzero, unlike a plain memset, is not dropped by the optimiser when the memory is not
// read again, as in the destructor.
void Key::wipe() noexcept { sodium_memzero(bytes.data(), bytes.size()); }

// `out` needs room for the plaintext plus TAG once a key is set, and for the plaintext alone
// before that. The result is the number of bytes written. It may be the plaintext's own buffer.
std::size_t CipherState::encrypt_with_ad(std::span<const std::uint8_t> ad, std::span<const std::uint8_t> plaintext,
                                         std::uint8_t* out) {
    if (!has_key_) {
        // An empty payload may come as a null span, which memmove may not be given.
        if (out != plaintext.data() && !plaintext.empty()) std::memmove(out, plaintext.data(), plaintext.size());
        return plaintext.size();
    }
    // The last counter value is reserved: a cipher that reaches it is spent.
    if (n_ == std::numeric_limits<std::uint64_t>::max()) throw kelvorn::fault("nonce exhausted");
    const auto nonce = nonce_of(n_);
    unsigned long long written = 0;
    crypto_aead_chacha20poly1305_ietf_encrypt(out, &written, plaintext.data(), plaintext.size(), ad.data(),
                                              ad.size(), nullptr, nonce.data(), key_.bytes.data());
    // One step for each encryption, so no counter value serves twice under the same key.
    ++n_;
    return static_cast<std::size_t>(written);
}

std::size_t CipherState::decrypt_with_ad(std::span<const std::uint8_t> ad, std::span<const std::uint8_t> ciphertext,
                                         std::uint8_t* out) {
    if (!has_key_) {
        if (out != ciphertext.data() && !ciphertext.empty()) std::memmove(out, ciphertext.data(), ciphertext.size());
        return ciphertext.size();
    }
    if (n_ == std::numeric_limits<std::uint64_t>::max()) throw kelvorn::fault("nonce exhausted");
    // Exactly TAG bytes pass: that is an encrypted empty payload and gives 0 bytes of plaintext.
    if (ciphertext.size() < TAG) throw kelvorn::fault("message too short");
    const auto nonce = nonce_of(n_);
    unsigned long long written = 0;
    if (crypto_aead_chacha20poly1305_ietf_decrypt(out, &written, nullptr, ciphertext.data(), ciphertext.size(),
                                                  ad.data(), ad.size(), nonce.data(), key_.bytes.data()) != 0)
        throw kelvorn::fault("decryption failed");
    // Reached only on success, so a rejected ciphertext does not use up a counter value.
    ++n_;
    return static_cast<std::size_t>(written);
}

HandshakeState::HandshakeState(bool initiator, std::span<const std::uint8_t> static_secret,
                               std::span<const std::uint8_t> prologue, const std::optional<Key>& fixed_ephemeral)
    : initiator_(initiator), s_(static_secret), fixed_ephemeral_(fixed_ephemeral) {
    // sodium_init returns 1 when the library is already initialised, so only a negative result is
    // a failure.
    if (sodium_init() < 0) throw kelvorn::fault("libsodium could not be initialised");
    crypto_scalarmult_base(s_public_.bytes.data(), s_.bytes.data());
    // The name is longer than the hash, so h starts as its hash, not as the
    // name padded with zeros.
    h_ = crypto::blake2s(bytes_of(PROTOCOL_NAME));
    ck_ = Key(h_);
    // Hashed even when empty, which still changes h. Both sides must pass the same prologue, or
    // the first encrypted part fails to decrypt.
    mix_hash(prologue);
}

void HandshakeState::mix_hash(std::span<const std::uint8_t> data) {
    crypto::Blake2s hash;
    hash.update(h_);
    hash.update(data);
    h_ = hash.finish();
}

// Replaces the chaining key and the cipher key together, so both sides have to make their `dh`
// calls in the same order.
void HandshakeState::mix_key(std::span<const std::uint8_t> input) {
    Key next_ck, temp;
    hkdf(ck_, input, next_ck, temp);
    ck_ = next_ck;
    cipher_.initialize_key(temp);
}

void HandshakeState::dh(const Key& secret, const std::array<std::uint8_t, KEY>& point) {
    Key shared;
    // A low-order point gives -1 (an all-zero result): no key may come of it.
    if (crypto_scalarmult(shared.bytes.data(), secret.bytes.data(), point.data()) != 0)
        throw kelvorn::fault("invalid public key");
    mix_key(shared.bytes);
}

// Appends to `out`. The resize can move the buffer, so `plaintext` must not point into it.
void HandshakeState::encrypt_and_hash(std::span<const std::uint8_t> plaintext, std::vector<std::uint8_t>& out) {
    const std::size_t at = out.size();
    out.resize(at + plaintext.size() + (cipher_.has_key() ? TAG : 0));
    const std::size_t n = cipher_.encrypt_with_ad(h_, plaintext, out.data() + at);
    // The hash takes in what was sent, not the plaintext, and only after h served as associated
    // data; `decrypt_and_hash` keeps the same order.
    mix_hash(std::span<const std::uint8_t>(out.data() + at, n));
}

std::vector<std::uint8_t> HandshakeState::decrypt_and_hash(std::span<const std::uint8_t> ciphertext) {
    std::vector<std::uint8_t> plain(ciphertext.size());
    const std::size_t n = cipher_.decrypt_with_ad(h_, ciphertext, plain.data());
    plain.resize(n);
    mix_hash(ciphertext);
    return plain;
}

std::vector<std::uint8_t> HandshakeState::write_message(std::span<const std::uint8_t> payload) {
    // Even steps belong to the initiator: it writes messages 0 and 2, and the responder writes 1.
    if (finished() || (step_ % 2 == 0) != initiator_) throw kelvorn::fault("not this side's handshake message");
    std::vector<std::uint8_t> out;
    // Room for the longest message, number 1: the ephemeral key, the encrypted static key with its
    // tag, and the payload with its tag.
    out.reserve(2 * KEY + 2 * TAG + payload.size());
    switch (step_) {
    // No key agreement has happened yet, so the payload appended below goes unencrypted and
    // without a tag.
    case 0: {  // -> e
        if (fixed_ephemeral_)
            e_ = *fixed_ephemeral_;
        else
            randombytes_buf(e_.bytes.data(), KEY);
        crypto_scalarmult_base(e_public_.bytes.data(), e_.bytes.data());
        out.insert(out.end(), e_public_.bytes.begin(), e_public_.bytes.end());
        mix_hash(e_public_.bytes);
        break;
    }
    case 1: {  // <- e, ee, s, es
        if (fixed_ephemeral_)
            e_ = *fixed_ephemeral_;
        else
            randombytes_buf(e_.bytes.data(), KEY);
        crypto_scalarmult_base(e_public_.bytes.data(), e_.bytes.data());
        out.insert(out.end(), e_public_.bytes.begin(), e_public_.bytes.end());
        mix_hash(e_public_.bytes);
        // Gives the cipher its first key, so it must precede the static key, which is then sent
        // encrypted.
        dh(e_, *re_);
        encrypt_and_hash(s_public_.bytes, out);
        dh(s_, *re_);
        break;
    }
    default: {  // -> s, se
        // Still under the key that encrypted message 1's payload, one counter value further; the
        // `dh` after it renews the key for this payload.
        encrypt_and_hash(s_public_.bytes, out);
        dh(s_, *re_);
        break;
    }
    }
    encrypt_and_hash(payload, out);
    if (out.size() > MAX_MESSAGE) throw kelvorn::fault("handshake message too large");
    ++step_;
    return out;
}

std::vector<std::uint8_t> HandshakeState::read_message(std::span<const std::uint8_t> message) {
    if (finished() || (step_ % 2 == 0) == initiator_) throw kelvorn::fault("not the other side's handshake message");
    if (message.size() > MAX_MESSAGE) throw kelvorn::fault("handshake message too large");
    // Cuts n bytes off the front of `message`; what is left after the switch is the payload.
    auto take = [&](std::size_t n) {
        if (message.size() < n) throw kelvorn::fault("handshake message too short");
        std::span<const std::uint8_t> part = message.first(n);
        message = message.subspan(n);
        return part;
    };
    auto point = [](std::span<const std::uint8_t> b) {
        std::array<std::uint8_t, KEY> p;
        std::memcpy(p.data(), b.data(), KEY);
        return p;
    };
    switch (step_) {
    case 0: {  // -> e
        re_ = point(take(KEY));
        mix_hash(*re_);
        break;
    }
    case 1: {  // <- e, ee, s, es
        re_ = point(take(KEY));
        mix_hash(*re_);
        // Mirrors the writer: the same pairs of keys in the same order, each side using its own
        // secret and the other's public key.
        dh(e_, *re_);
        rs_ = point(decrypt_and_hash(take(KEY + TAG)));
        dh(e_, *rs_);
        break;
    }
    default: {  // -> s, se
        rs_ = point(decrypt_and_hash(take(KEY + TAG)));
        dh(e_, *rs_);
        break;
    }
    }
    std::vector<std::uint8_t> payload = decrypt_and_hash(message);
    // Moves on only after the payload has been decrypted.
    ++step_;
    return payload;
}

std::pair<CipherState, CipherState> HandshakeState::split() {
    if (!finished()) throw kelvorn::fault("handshake not finished");
    Key first, second;
    hkdf(ck_, {}, first, second);
    CipherState a, b;
    a.initialize_key(first);
    b.initialize_key(second);
    // The chaining key is gone after this, so the ciphers can be derived only once.
    ck_.wipe();
    e_.wipe();
    // Each side gets its sending cipher first: the initiator sends with `a`, and the responder
    // receives with it.
    if (initiator_) return {a, b};
    return {b, a};
}

}  // namespace kelvorn::network::noise
