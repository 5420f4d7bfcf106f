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

}  // namespace kelvorn::crypto
