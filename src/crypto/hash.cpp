#include <sodium.h>

#include "base/hex.hpp"
#include "crypto/crypto.hpp"

namespace kelvorn::crypto {

Hash sha256(std::string_view bytes) noexcept {
    Hash out;
    crypto_hash_sha256(out.data(), reinterpret_cast<const unsigned char*>(bytes.data()),
                       bytes.size());
    return out;
}

std::string hash_bytes(std::string_view bytes) {
    return base::hex::encode(sha256(bytes));
}

std::string hash_bytes(std::span<const std::uint8_t> bytes) {
    return hash_bytes(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

static_assert(sizeof(crypto_hash_sha256_state) <= 128 && alignof(crypto_hash_sha256_state) <= 16);

Sha256Stream::Sha256Stream() noexcept {
    crypto_hash_sha256_init(reinterpret_cast<crypto_hash_sha256_state*>(state_));
}

void Sha256Stream::update(std::string_view bytes) noexcept {
    crypto_hash_sha256_update(reinterpret_cast<crypto_hash_sha256_state*>(state_),
                              reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
}

std::string Sha256Stream::finish() {
    Hash out;
    crypto_hash_sha256_final(reinterpret_cast<crypto_hash_sha256_state*>(state_), out.data());
    return base::hex::encode(out);
}

}  // namespace kelvorn::crypto
