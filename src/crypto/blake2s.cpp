/*
 * Computes BLAKE2s-256 and HMAC through OpenSSL's digest interface. The one-shot hash and both
 * HMAC forms run on the incremental class, so an OpenSSL failure in any of them surfaces as a
 * thrown fault. Each object owns one context, started on construction, fed by updates and ended by
 * a single finish.
 */
#include "crypto/blake2s.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include "base/error.hpp"

namespace kelvorn::crypto {

namespace {

constexpr std::size_t BLOCK = 64;

// Fetched once: a fetch per hash would search the provider tables each time.
const EVP_MD* blake2s_md() {
    // A failed fetch stays null in the static, so later calls throw again without retrying.
    static EVP_MD* md = EVP_MD_fetch(nullptr, "BLAKE2S-256", nullptr);
    if (!md) throw kelvorn::fault("BLAKE2s is not available from OpenSSL");
    return md;
}

EVP_MD_CTX* as_ctx(void* p) { return static_cast<EVP_MD_CTX*>(p); }

}  // namespace

Blake2s::Blake2s() : ctx_(EVP_MD_CTX_new()) {
    if (!ctx_ || EVP_DigestInit_ex2(as_ctx(ctx_), blake2s_md(), nullptr) != 1) {
        // The destructor does not run when a constructor throws, so the context is freed here;
        // freeing null is harmless.
        EVP_MD_CTX_free(as_ctx(ctx_));
        throw kelvorn::fault("BLAKE2s could not be started");
    }
}

Blake2s::~Blake2s() { EVP_MD_CTX_free(as_ctx(ctx_)); }

void Blake2s::update(std::span<const std::uint8_t> bytes) {
    if (!bytes.empty() && EVP_DigestUpdate(as_ctx(ctx_), bytes.data(), bytes.size()) != 1)
        throw kelvorn::fault("BLAKE2s failed");
}

Blake2sHash Blake2s::finish() {
    Blake2sHash out;
    unsigned int n = 0;
    if (EVP_DigestFinal_ex(as_ctx(ctx_), out.data(), &n) != 1 || n != out.size()) throw kelvorn::fault("BLAKE2s failed");
    return out;
}

Blake2sHash blake2s(std::span<const std::uint8_t> bytes) {
    Blake2s h;
    h.update(bytes);
    return h.finish();
}

Blake2sHash hmac_blake2s(std::span<const std::uint8_t> key, std::span<const std::uint8_t> data) {
    return hmac_blake2s(key, data, {});
}

Blake2sHash hmac_blake2s(std::span<const std::uint8_t> key, std::span<const std::uint8_t> data,
                         std::span<const std::uint8_t> more) {
    std::array<std::uint8_t, BLOCK> pad{};
    Blake2sHash hashed_key{};
    Blake2sHash inner_hash{};
    // The padded key and the inner hash are as secret as the key itself.
    struct Wipe {
        std::span<std::uint8_t> a, b, c;
        // Runs on return and on a throw alike, before the arrays it views go away.
        ~Wipe() {
            OPENSSL_cleanse(a.data(), a.size());
            OPENSSL_cleanse(b.data(), b.size());
            OPENSSL_cleanse(c.data(), c.size());
        }
    } wipe{pad, hashed_key, inner_hash};
    // A 64-byte key is used as it is; a 65-byte key becomes its 32-byte hash, and the rest of the
    // pad stays zero.
    if (key.size() > BLOCK) {
        hashed_key = blake2s(key);
        key = hashed_key;
    }
    std::copy(key.begin(), key.end(), pad.begin());
    for (auto& b : pad) b ^= 0x36;
    Blake2s inner;
    inner.update(pad);
    inner.update(data);
    inner.update(more);
    inner_hash = inner.finish();
    // Cancels the inner mask and applies the outer one in one step: key byte 0x01 went in as 0x37
    // and becomes 0x5d.
    for (auto& b : pad) b ^= 0x36 ^ 0x5c;
    Blake2s outer;
    outer.update(pad);
    outer.update(inner_hash);
    return outer.finish();
}

}  // namespace kelvorn::crypto
