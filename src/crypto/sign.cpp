#include <sodium.h>

#include "base/hex.hpp"
#include "crypto/crypto.hpp"
#include "crypto/sodium.hpp"
#include "base/error.hpp"

namespace kelvorn::crypto {
namespace detail {

void sodium_ready() {
    static const bool ready = sodium_init() >= 0;
    if (!ready) throw kelvorn::fault("the cryptography library could not be initialised");
}

}  // namespace detail

namespace {

const unsigned char* bytes_of(std::string_view s) noexcept {
    return reinterpret_cast<const unsigned char*>(s.data());
}

Error ed25519_error(const char* what) { return Error(what, std::string(ED25519_ERROR)); }

// libsodium has no bare point decoding in its public interface; addition decodes
// both operands and refuses an encoding that is not on the curve, without the
// prime-order subgroup test of crypto_core_ed25519_is_valid_point (a key of small
// order is still a point here; the strict check refuses it later).
bool on_curve(const Key& key) noexcept {
    unsigned char sum[crypto_core_ed25519_BYTES];
    return crypto_core_ed25519_add(sum, key.data(), key.data()) == 0;
}

[[noreturn]] void not_a_point() {
    throw ed25519_error("Ed25519 error: the public key is not a curve point");
}

std::string message_of(std::string_view tag, std::string_view canonical_body) {
    std::string m;
    m.reserve(tag.size() + 1 + canonical_body.size());
    m.append(tag);
    m.push_back('\0');
    m.append(canonical_body);
    return m;
}

using Signature = std::array<std::uint8_t, crypto_sign_BYTES>;

void decode_signature(std::string_view text, Signature& out) {
    if (text.size() == 2 * out.size()) {
        base::hex::decode_to(text, out);
        return;
    }
    // Any even length is decoded first, so its character errors come before the
    // length's.
    (void)base::hex::decode(text);
    throw ed25519_error("Ed25519 error: a signature is 64 bytes");
}

// Steps from "the key is a curve point" on. The point test is run only where a
// failure has to be told apart from it: a verification that passes proves the key
// decoded, and the test costs about a quarter of a verification, more than all
// the other checks together.
template <class Message>
void check(const Key& key, std::string_view signature_hex, Message&& message) {
    Signature sig;
    std::string m;
    try {
        decode_signature(signature_hex, sig);
        m = message();
    } catch (...) {
        if (!on_curve(key)) not_a_point();
        throw;
    }
    if (crypto_sign_verify_detached(sig.data(), bytes_of(m), m.size(), key.data()) != 0) {
        if (!on_curve(key)) not_a_point();
        throw ed25519_error("Ed25519 error: the signature does not verify");
    }
}

}  // namespace

void verify_message(std::string_view public_key_hex, std::string_view message,
                    std::string_view signature_hex) {
    const Key key = public_key(public_key_hex);
    check(key, signature_hex, [&] { return std::string(message); });
}

namespace detail {

void verify_envelope(std::string_view expected_key, std::string_view signer,
                     std::string_view signature, std::string_view tag, CanonicalBody body) {
    const Key key = public_key(expected_key);
    // The envelope's own signer is never trusted, only compared.
    if (signer != expected_key) throw kelvorn::fault("unexpected signing key");
    check(key, signature, [&] { return message_of(tag, body.canonical(body.body)); });
}

std::string envelope_text(std::string_view canonical_body, std::string_view signature,
                          std::string_view signer) {
    std::string t;
    t.reserve(canonical_body.size() + signature.size() + signer.size() + 36);
    t.append("{\"body\":").append(canonical_body);
    t.append(",\"signature\":\"").append(signature);
    t.append("\",\"signer\":\"").append(signer).append("\"}");
    return t;
}

}  // namespace detail

Signer Signer::from_secret(std::string_view secret) {
    base::SecretBuffer seed = bytes32(secret);
    Signer s;
    s.secret_ = base::SecretBuffer(crypto_sign_SECRETKEYBYTES);
    Key pk;
    crypto_sign_seed_keypair(pk.data(), s.secret_.data(), seed.data());
    s.public_key_ = base::hex::encode(pk);
    return s;
}

std::string Signer::sign_message(std::string_view message) const {
    Signature sig;
    crypto_sign_detached(sig.data(), nullptr, bytes_of(message), message.size(), secret_.data());
    return base::hex::encode(sig);
}

std::string Signer::sign_tagged(std::string_view tag, std::string_view canonical_body) const {
    return sign_message(message_of(tag, canonical_body));
}

}  // namespace kelvorn::crypto
