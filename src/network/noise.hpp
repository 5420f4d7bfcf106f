#pragma once
// Noise_XX_25519_ChaChaPoly_BLAKE2s, written by hand on libsodium's X25519 and
// ChaCha20-Poly1305 and OpenSSL's BLAKE2s. Internal to the network module: the
// channel (channel.hpp) runs it, and the interop tests drive it directly with
// the payloads and fixed ephemeral keys of published test vectors.
//
//   -> e
//   <- e, ee, s, es
//   -> s, se
//
// Every key it holds (its static and ephemeral secrets, the chaining key, the
// cipher keys) is wiped when it is dropped. Failures are thrown as
// kelvorn::Error; the channel turns those of a received message into its own
// handshake message.
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "crypto/blake2s.hpp"

namespace kelvorn::network::noise {

inline constexpr std::string_view PROTOCOL_NAME = "Noise_XX_25519_ChaChaPoly_BLAKE2s";
inline constexpr std::size_t KEY = 32;
inline constexpr std::size_t TAG = 16;
inline constexpr std::size_t MAX_MESSAGE = 65535;

// 32 bytes that are wiped when dropped or replaced.
struct Key {
    std::array<std::uint8_t, KEY> bytes{};
    Key() = default;
    explicit Key(std::span<const std::uint8_t> b);
    Key(const Key& other) : bytes(other.bytes) {}
    Key& operator=(const Key& other);
    ~Key();
    void wipe() noexcept;
};

// One direction's cipher: a key and the 64-bit counter that is its nonce
// (4 zero bytes, then the counter little-endian).
class CipherState {
public:
    void initialize_key(const Key& k) {
        key_ = k;
        has_key_ = true;
        n_ = 0;
    }
    bool has_key() const noexcept { return has_key_; }
    std::uint64_t nonce() const noexcept { return n_; }

    // Writes plaintext.size() + 16 bytes to `out` (the plaintext as it is
    // without a key); `out` may be the plaintext's own buffer. The bytes written.
    std::size_t encrypt_with_ad(std::span<const std::uint8_t> ad, std::span<const std::uint8_t> plaintext,
                                std::uint8_t* out);
    // Writes ciphertext.size() - 16 bytes to `out`; a bad tag or a short
    // message is an error, and the counter moves only on success.
    std::size_t decrypt_with_ad(std::span<const std::uint8_t> ad, std::span<const std::uint8_t> ciphertext,
                                std::uint8_t* out);

private:
    Key key_;
    bool has_key_ = false;
    std::uint64_t n_ = 0;
};

class HandshakeState {
public:
    // `static_secret`: the 32-byte X25519 secret. `fixed_ephemeral` is only for
    // tests that replay known vectors; a session always draws a fresh one.
    HandshakeState(bool initiator, std::span<const std::uint8_t> static_secret, std::span<const std::uint8_t> prologue,
                   const std::optional<Key>& fixed_ephemeral = std::nullopt);
    HandshakeState(const HandshakeState&) = delete;
    HandshakeState& operator=(const HandshakeState&) = delete;

    // The next message of this side, carrying `payload`.
    std::vector<std::uint8_t> write_message(std::span<const std::uint8_t> payload);
    // Processes the next message of the other side; its payload.
    std::vector<std::uint8_t> read_message(std::span<const std::uint8_t> message);

    bool finished() const noexcept { return step_ == 3; }
    // Known once the other side's s token has been read.
    const std::optional<std::array<std::uint8_t, KEY>>& remote_static() const noexcept { return rs_; }
    const crypto::Blake2sHash& handshake_hash() const noexcept { return h_; }

    // After the last message: the cipher this side sends with, then the one it
    // receives with (the initiator sends with the first key of the split).
    std::pair<CipherState, CipherState> split();

private:
    bool initiator_;
    int step_ = 0;  // messages done, 0..3
    Key s_, s_public_, e_, e_public_;
    std::optional<std::array<std::uint8_t, KEY>> rs_, re_;
    crypto::Blake2sHash h_{};
    Key ck_;
    CipherState cipher_;
    std::optional<Key> fixed_ephemeral_;

    void mix_hash(std::span<const std::uint8_t> data);
    void mix_key(std::span<const std::uint8_t> input);
    void encrypt_and_hash(std::span<const std::uint8_t> plaintext, std::vector<std::uint8_t>& out);
    std::vector<std::uint8_t> decrypt_and_hash(std::span<const std::uint8_t> ciphertext);
    void dh(const Key& secret, const std::array<std::uint8_t, KEY>& point);
};

}  // namespace kelvorn::network::noise
