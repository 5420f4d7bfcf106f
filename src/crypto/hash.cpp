#include <openssl/evp.h>
#include <sodium.h>

#include "base/hex.hpp"
#include "crypto/crypto.hpp"

namespace kelvorn::crypto {

namespace {

// OpenSSL uses the processor's SHA instructions where it has them, several
// times faster than libsodium's portable code on the digests a sync and a
// state hash compute by the hundred thousand. The method is fetched once and
// each thread keeps one context, so a short input pays no set-up.
const EVP_MD* sha256_md() noexcept {
    static EVP_MD* md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    return md;
}

struct ThreadContext {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    ~ThreadContext() { EVP_MD_CTX_free(ctx); }
};

bool openssl_sha256(std::string_view bytes, Hash& out) noexcept {
    const EVP_MD* md = sha256_md();
    thread_local ThreadContext local;
    if (!md || !local.ctx) return false;
    unsigned n = 0;
    return EVP_DigestInit_ex2(local.ctx, md, nullptr) == 1 &&
           EVP_DigestUpdate(local.ctx, bytes.data(), bytes.size()) == 1 &&
           EVP_DigestFinal_ex(local.ctx, out.data(), &n) == 1 && n == out.size();
}

}  // namespace

Hash sha256(std::string_view bytes) noexcept {
    Hash out;
    // The same function either way: libsodium stands in where OpenSSL cannot serve.
    if (!openssl_sha256(bytes, out))
        crypto_hash_sha256(out.data(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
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
