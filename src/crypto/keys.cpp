#include <sodium.h>

#include <cstdio>

#include "base/hex.hpp"
#include "crypto/crypto.hpp"
#include "crypto/sodium.hpp"
#include "base/error.hpp"

namespace kelvorn::crypto {

Key public_key(std::string_view text) {
    // The uppercase scan covers the whole text before decoding: a key written in
    // capitals is the wrong form, whatever else is wrong with it.
    bool upper = false;
    for (char c : text) upper |= c >= 'A' && c <= 'Z';
    if (text.size() != 64 || upper) throw kelvorn::fault("public key must be lowercase hex of 32 bytes");
    Key key;
    base::hex::decode_to(text, key);
    return key;
}

base::SecretBuffer random_key() {
    detail::sodium_ready();
    base::SecretBuffer bytes(32);
    randombytes_buf(bytes.data(), bytes.size());
    base::SecretBuffer text(64);
    base::hex::encode_to(bytes.bytes(), reinterpret_cast<char*>(text.data()));
    return text;
}

base::SecretBuffer bytes32(std::string_view secret) {
    base::SecretBuffer bytes(32);
    base::hex::decode_secret(secret, bytes.bytes());
    return bytes;
}

std::string public_of(std::string_view secret) {
    base::SecretBuffer seed = bytes32(secret);
    base::SecretBuffer expanded(crypto_sign_SECRETKEYBYTES);
    Key pk;
    crypto_sign_seed_keypair(pk.data(), expanded.data(), seed.data());
    return base::hex::encode(pk);
}

std::string x25519_public_of(std::string_view secret) {
    base::SecretBuffer scalar = bytes32(secret);
    Key pk;
    // Fails only for a result of all zeros, which no clamped scalar gives with the
    // base point; kept as an error rather than trusted.
    if (crypto_scalarmult_base(pk.data(), scalar.data()) != 0)
        throw kelvorn::fault("X25519 public key computation failed");
    return base::hex::encode(pk);
}

std::string fingerprint(std::string_view key) {
    Key bytes;
    base::hex::decode_to(key, bytes);
    Hash h = sha256(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
    return base::hex::encode(std::span<const std::uint8_t>(h.data(), 12));
}

std::string pairing_number(std::string_view transcript) {
    crypto_hash_sha256_state st;
    crypto_hash_sha256_init(&st);
    crypto_hash_sha256_update(&st, reinterpret_cast<const unsigned char*>(tag::pairing.data()),
                              tag::pairing.size());
    crypto_hash_sha256_update(&st, reinterpret_cast<const unsigned char*>(transcript.data()),
                              transcript.size());
    Hash h;
    crypto_hash_sha256_final(&st, h.data());
    const std::uint32_t n = std::uint32_t{h[0]} << 24 | std::uint32_t{h[1]} << 16 |
                            std::uint32_t{h[2]} << 8 | std::uint32_t{h[3]};
    char text[8];
    std::snprintf(text, sizeof text, "%06u", static_cast<unsigned>(n % 1000000));
    return text;
}

}  // namespace kelvorn::crypto
