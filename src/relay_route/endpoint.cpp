/*
 * Derives a device's relayed endpoint identity from its transport secret: endpoint_secret hashes a
 * tagged copy into a seed, and endpoint_id expands that seed into the public key. The same secret
 * always yields the same id.
 */
#include <sodium.h>

#include <array>
#include <cstring>

#include "base/hex.hpp"
#include "base/secret.hpp"
#include "relay_route/relay_route.hpp"

namespace kelvorn::relay_route {

namespace {
// Part of the hash input: changing one byte changes every derived id.
constexpr std::string_view ENDPOINT_TAG = "kelvorn/relay-endpoint/1";
}

base::SecretBuffer endpoint_secret(std::string_view transport_secret_hex) {
    base::SecretBuffer secret(32);
    base::hex::decode_secret(transport_secret_hex, std::span<std::uint8_t>(secret.data(), secret.size()));
    // The input is the tag, one zero byte and the secret, built in a wiped buffer.
    base::SecretBuffer input(ENDPOINT_TAG.size() + 1 + 32);
    std::memcpy(input.data(), ENDPOINT_TAG.data(), ENDPOINT_TAG.size());
    input.data()[ENDPOINT_TAG.size()] = 0;
    std::memcpy(input.data() + ENDPOINT_TAG.size() + 1, secret.data(), 32);
    base::SecretBuffer out(32);
    crypto_hash_sha256(out.data(), input.data(), input.size());
    return out;
}

std::array<std::uint8_t, 32> endpoint_id(const base::SecretBuffer& endpoint_secret) {
    std::array<std::uint8_t, 32> id{};
    base::SecretBuffer key(crypto_sign_SECRETKEYBYTES);
    // Reads 32 bytes of seed, so the buffer must hold that many. The secret half is required by
    // the call but not returned.
    crypto_sign_seed_keypair(id.data(), key.data(), endpoint_secret.data());
    return id;
}

}  // namespace kelvorn::relay_route
