#pragma once
// Key derivation and the password exchange of pairing by code.
//
// SPAKE2 over the Ed25519 group, the asymmetric form with two identities, in
// exactly the construction of python-spake2 0.8 (so that an independent
// implementation can check every byte):
//   M, N   the fixed points below (that library's hash-to-group of "M", "N");
//   w      HKDF-SHA256(empty salt, password, "SPAKE2 pw", 48 bytes), read
//          big-endian, modulo the group order l;
//   x, y   64 entropy bytes read big-endian, modulo l (zero is drawn again);
//   A      sends 'A' || xG + wM, B sends 'B' || yG + wN (33 bytes each);
//   K      x(Y* - wN) on A, y(X* - wM) on B;
//   key    SHA-256(SHA-256(password) || SHA-256(idA) || SHA-256(idB) || X* || Y* || K),
//          X* always A's element, no side byte.
// Every secret (the password, w, the own scalar, K, the key) lives in a
// wiped buffer.
#include <array>
#include <cstdint>
#include <functional>
#include <span>
#include <string_view>
#include <vector>

#include "base/secret.hpp"

namespace kelvorn::crypto {

// RFC 5869 with SHA-256: `length` bytes (at most 255 × 32) of output keying
// material. An empty salt is the HMAC key of 32 zero bytes, as the RFC says.
base::SecretBuffer hkdf_sha256(std::span<const std::uint8_t> salt, std::span<const std::uint8_t> ikm,
                               std::string_view info, std::size_t length);

// The one refusal of a peer message that cannot be used.
inline constexpr std::string_view INVALID_CODE_EXCHANGE = "invalid code exchange";

class Spake2 {
public:
    enum class Side { a, b };
    // Fills the span with random bytes; by default the operating system's.
    using Entropy = std::function<void(std::span<std::uint8_t>)>;

    static constexpr std::size_t MESSAGE_SIZE = 33;
    static constexpr std::size_t KEY_SIZE = 32;
    static const std::array<std::uint8_t, 32> M;
    static const std::array<std::uint8_t, 32> N;

    Spake2(Side side, std::span<const std::uint8_t> password, std::string_view id_a, std::string_view id_b,
           Entropy entropy = {});
    Spake2(const Spake2&) = delete;
    Spake2& operator=(const Spake2&) = delete;

    // The outbound message. Once only; a second call is refused.
    std::vector<std::uint8_t> start();
    // The shared key from the other side's message: "invalid code exchange" for a
    // message that is not 33 bytes, carries the wrong side byte, is no valid
    // main-subgroup point, reflects our own element, or gives no usable K. Once
    // only, after start.
    base::SecretBuffer finish(std::span<const std::uint8_t> inbound);

    // The password scalar w, 32 bytes little-endian (for the tests' oracle).
    const base::SecretBuffer& password_scalar() const noexcept { return w_; }

private:
    Side side_;
    base::SecretBuffer password_;
    std::vector<std::uint8_t> id_a_, id_b_;
    Entropy entropy_;
    base::SecretBuffer w_;       // 32 bytes, little-endian
    base::SecretBuffer scalar_;  // x or y
    std::array<std::uint8_t, 32> element_{};  // our outbound element
    bool started_ = false, finished_ = false;
};

}  // namespace kelvorn::crypto
