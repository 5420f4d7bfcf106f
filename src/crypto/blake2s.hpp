#pragma once
// BLAKE2s-256 and HMAC over it, the hash of the peer channel's handshake. They
// come from OpenSSL 3 ("BLAKE2S-256"), which only this module and the HTTPS
// client may use. Intermediate keys of the HMAC are wiped before it returns;
// what a caller does with the result is the caller's to wipe.
#include <array>
#include <cstdint>
#include <span>

namespace kelvorn::crypto {

using Blake2sHash = std::array<std::uint8_t, 32>;

// The hash of bytes handed in a part at a time.
class Blake2s {
public:
    Blake2s();
    ~Blake2s();
    Blake2s(const Blake2s&) = delete;
    Blake2s& operator=(const Blake2s&) = delete;

    void update(std::span<const std::uint8_t> bytes);
    // Call once.
    Blake2sHash finish();

private:
    void* ctx_;  // EVP_MD_CTX
};

Blake2sHash blake2s(std::span<const std::uint8_t> bytes);

// RFC 2104 with BLAKE2s: a 64-byte block, a key longer than the block hashed
// first. `data` is hashed as if its parts stood end to end.
Blake2sHash hmac_blake2s(std::span<const std::uint8_t> key, std::span<const std::uint8_t> data);
Blake2sHash hmac_blake2s(std::span<const std::uint8_t> key, std::span<const std::uint8_t> data,
                         std::span<const std::uint8_t> more);

}  // namespace kelvorn::crypto
