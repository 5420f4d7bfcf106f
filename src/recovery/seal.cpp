/*
 * Seals the authority secret under a passphrase and opens it again. Both directions get their key
 * from derive and their associated data from crypto::canonical over the header, so a change to
 * either step must give identical bytes for existing kits or they stop opening. When opening,
 * sizes, format, authority and nonce are checked before the costly derivation, and decryption
 * comes after it. The state shared between calls is the pointer to the Argon2 function, which
 * set_argon2 can swap.
 */
#include <argon2.h>
#include <sodium.h>

#include <array>
#include <atomic>
#include <vector>

#include <fmt/core.h>

#include "base/error.hpp"
#include "crypto/crypto.hpp"
#include "recovery/kit.hpp"
#include "i18n/i18n.hpp"

namespace kelvorn::recovery {

namespace {

constexpr int BASE64 = sodium_base64_VARIANT_ORIGINAL;

// Atomic, so a swap by set_argon2 and the load in derive do not race.
std::atomic<Argon2Function> argon2_function{&argon2id_raw};

void sodium_ready() {
    // sodium_init returns 1 when the library is already running, so repeated calls are fine and
    // only a negative result is a failure.
    if (sodium_init() < 0) throw kelvorn::fault("the cryptography library could not start");
}

std::string base64(const std::uint8_t* bytes, std::size_t size) {
    // The length macro counts the terminating NUL: 16 bytes need 24 characters plus one, and the
    // resize below drops that one.
    std::string out(sodium_base64_ENCODED_LEN(size, BASE64), '\0');
    sodium_bin2base64(out.data(), out.size(), bytes, size, BASE64);
    out.resize(out.size() - 1);  // the terminating NUL
    return out;
}

// Strict standard base64: exact "=" padding, no stray bits, nothing else in the
// text (no blanks, no line breaks, nothing after the last group). The decoded
// length, or an error for the caller to wrap.
std::size_t unbase64(std::string_view text, std::uint8_t* out, std::size_t capacity) {
    std::size_t size = 0;
    // The first nullptr means that no character is skipped. The last one, in place of an end
    // pointer, makes libsodium fail unless the whole text was consumed. Output beyond `capacity`
    // fails as well.
    if (sodium_base642bin(out, capacity, text.data(), text.size(), nullptr, &size, nullptr, BASE64) != 0)
        throw kelvorn::fault("not standard base64 with exact padding");
    return size;
}

// Unicode scalar values of UTF-8 text: every byte that does not continue a character.
std::size_t characters(std::string_view text) noexcept {
    std::size_t n = 0;
    // Continuation bytes have the form 10xxxxxx. "ż" is C5 BC: C5 is counted and BC is not, so
    // twelve of them count as 12 although they take 24 bytes.
    for (unsigned char c : text) n += (c & 0xC0) != 0x80;
    return n;
}

[[noreturn]] void bad_parameter(std::string_view which) {
    throw kelvorn::fault(fmt::format("invalid key derivation parameters: {}", which));
}

const std::uint8_t* bytes_of(std::string_view s) noexcept {
    return reinterpret_cast<const std::uint8_t*>(s.data());
}

}  // namespace

int argon2id_raw(std::uint32_t t_cost, std::uint32_t m_cost, std::uint32_t parallelism, const void* pwd,
                 std::size_t pwdlen, const void* salt, std::size_t saltlen, void* hash,
                 std::size_t hashlen) {
    // argon2id_hash_raw computes version 0x13, the version of RFC 9106.
    return argon2id_hash_raw(t_cost, m_cost, parallelism, pwd, pwdlen, salt, saltlen, hash, hashlen);
}

Argon2Function set_argon2(Argon2Function f) noexcept { return argon2_function.exchange(f); }

// Used by both seal and open, so a kit's own parameters pass the same checks as foreign ones. The
// salt is taken from its base64 text in `kdf`, not from raw bytes.
base::SecretBuffer derive(std::string_view passphrase, const Kdf& kdf) {
    if (kdf.algorithm != ARGON2ID) throw Error(i18n::text("nieobsługiwany sposób wyprowadzenia klucza ", "unsupported key derivation ") + kdf.algorithm);
    // The limits come before the salt is even looked at: a kit from elsewhere
    // cannot make us decode or compute anything larger than this.
    if (kdf.memory_kib > MAX_MEMORY_KIB || kdf.iterations > MAX_ITERATIONS ||
        kdf.parallelism > MAX_PARALLELISM)
        throw kelvorn::fault("recovery key derivation exceeds resource limits");
    if (kdf.salt.size() > MAX_SALT_TEXT) throw kelvorn::fault("salt is too long");
    // Room for the longest text allowed above: 88 / 4 * 3 = 66 bytes. A 64-byte salt fills all 88
    // characters, two of them padding, so 65 or 66 bytes can still be decoded and are refused by
    // the length check below.
    std::array<std::uint8_t, MAX_SALT_TEXT / 4 * 3> salt{};
    std::size_t salt_size = 0;
    try {
        salt_size = unbase64(kdf.salt, salt.data(), salt.size());
    } catch (const Error& e) {
        throw kelvorn::fault("invalid salt", e);
    }
    if (salt_size < MIN_SALT_BYTES || salt_size > MAX_SALT_BYTES) throw kelvorn::fault("invalid salt length");
    // Checked here rather than left to libargon2, whose texts differ.
    if (kdf.memory_kib < 8 || kdf.memory_kib < 8 * kdf.parallelism) bad_parameter("memory cost is too small");
    if (kdf.iterations == 0) bad_parameter("time cost is too small");
    // Zero threads get past the memory check above whenever memory_kib is at least 8, since 8 * 0
    // is 0. With 4 threads that check asks for at least 32 KiB.
    if (kdf.parallelism == 0) bad_parameter("not enough threads");

    base::SecretBuffer key(KEY_BYTES);
    // Time cost comes before memory cost here, the reverse of the field order in Kdf; both are
    // 32-bit integers, so a swap would compile and give a different key.
    const int rc = argon2_function.load()(kdf.iterations, kdf.memory_kib, kdf.parallelism, passphrase.data(),
                                          passphrase.size(), salt.data(), salt_size, key.data(), key.size());
    // Placed before the result check so that it also happens when the derivation failed.
    sodium_memzero(salt.data(), salt.size());
    if (rc != ARGON2_OK)
        throw Error(std::string("cannot derive a key from the passphrase: ") + argon2_error_message(rc));
    return key;
}

Kit seal(const base::Uuid& collection, std::string_view authority_secret, std::string_view passphrase,
         std::string_view created_at) {
    // open has no such check: there a short passphrase simply fails to decrypt.
    if (characters(passphrase) < MIN_PASSPHRASE_CHARACTERS)
        throw Error(fmt::format(
            "the passphrase must be at least {} characters: it is the only thing protecting this file",
            MIN_PASSPHRASE_CHARACTERS));
    std::string authority = crypto::public_of(authority_secret);
    // libsodium has to be initialised before its random generator and cipher are used below.
    sodium_ready();
    std::array<std::uint8_t, SEAL_SALT_BYTES> salt{};
    std::array<std::uint8_t, NONCE_BYTES> nonce{};
    // A fresh salt gives each kit its own key, even when the same passphrase is used again.
    randombytes_buf(salt.data(), salt.size());
    randombytes_buf(nonce.data(), nonce.size());

    Kit kit;
    KitHeader& h = kit.header;
    h.format = FORMAT;
    h.collection = collection;
    // Has to come before the next line, which moves `authority` away.
    h.fingerprint = crypto::fingerprint(authority);
    h.authority = std::move(authority);
    h.created_at = created_at;
    h.kdf = Kdf{std::string(ARGON2ID), base64(salt.data(), salt.size()), SEAL_MEMORY_KIB, SEAL_ITERATIONS,
                SEAL_PARALLELISM};
    h.nonce = base64(nonce.data(), nonce.size());

    // The header is complete from here on. Changing any field after `associated` is computed would
    // make the kit impossible to open.
    const base::SecretBuffer key = derive(passphrase, h.kdf);
    const base::SecretBuffer plaintext = Secrets{base::SecretBuffer(authority_secret)}.to_bytes();
    const std::string associated = crypto::canonical(h);
    // The cipher adds a 16-byte tag: 87 bytes of plaintext become 103, or 140 characters of
    // base64.
    std::vector<std::uint8_t> sealed(plaintext.size() + crypto_aead_xchacha20poly1305_ietf_ABYTES);
    unsigned long long sealed_size = 0;
    if (crypto_aead_xchacha20poly1305_ietf_encrypt(sealed.data(), &sealed_size, plaintext.data(),
                                                   plaintext.size(), bytes_of(associated), associated.size(),
                                                   nullptr, nonce.data(), key.data()) != 0)
        throw kelvorn::fault("cannot seal the recovery kit");
    kit.sealed = base64(sealed.data(), static_cast<std::size_t>(sealed_size));
    return kit;
}

base::SecretBuffer open(const Kit& kit, std::string_view passphrase) {
    const KitHeader& h = kit.header;
    // The nonce text must have exactly 32 characters, because 24 bytes encode without padding.
    if (kit.sealed.size() > MAX_SEALED_TEXT || h.nonce.size() != NONCE_TEXT ||
        h.created_at.size() > MAX_LABEL_TEXT || h.fingerprint.size() > MAX_LABEL_TEXT)
        throw Error(i18n::text("nieprawidłowy rozmiar pakietu odzyskiwania", "invalid recovery kit size"));
    if (h.format != FORMAT) throw Error(i18n::text("nieznany format pakietu odzyskiwania ", "unknown recovery kit format ") + h.format);
    try {
        (void)crypto::public_key(h.authority);
    } catch (const Error& e) {
        throw kelvorn::fault("invalid authority key in the kit", e);
    }
    std::array<std::uint8_t, NONCE_BYTES> nonce{};
    std::size_t nonce_size = 0;
    try {
        nonce_size = unbase64(h.nonce, nonce.data(), nonce.size());
    } catch (const Error& e) {
        throw kelvorn::fault("invalid nonce", e);
    }
    // The text length alone is not enough: 32 characters ending in "=" decode to just 23 bytes.
    if (nonce_size != NONCE_BYTES) throw kelvorn::fault("invalid nonce");

    const base::SecretBuffer key = derive(passphrase, h.kdf);

    // An upper bound that is trimmed after decoding: 140 characters reserve 108 bytes for 103. The
    // extra 3 cover a length that is not a multiple of 4.
    std::vector<std::uint8_t> sealed(kit.sealed.size() / 4 * 3 + 3);
    try {
        sealed.resize(unbase64(kit.sealed, sealed.data(), sealed.size()));
    } catch (const Error& e) {
        throw kelvorn::fault("invalid sealed content", e);
    }
    const std::string associated = crypto::canonical(h);
    constexpr std::string_view refused = "wrong passphrase, or this file has been altered since it was written";
    // Without this check the unsigned subtraction below would wrap round to a huge size for
    // anything shorter than the tag.
    if (sealed.size() < crypto_aead_xchacha20poly1305_ietf_ABYTES) throw Error(std::string(refused));
    base::SecretBuffer plaintext(sealed.size() - crypto_aead_xchacha20poly1305_ietf_ABYTES);
    unsigned long long plaintext_size = 0;
    sodium_ready();
    // The cipher reports only that the tag does not match, which a wrong passphrase and a changed
    // file both cause, hence the one message for both.
    if (crypto_aead_xchacha20poly1305_ietf_decrypt(plaintext.data(), &plaintext_size, nullptr, sealed.data(),
                                                   sealed.size(), bytes_of(associated), associated.size(),
                                                   nonce.data(), key.data()) != 0)
        throw Error(std::string(refused));

    Secrets secrets;
    try {
        secrets = Secrets::from_bytes(plaintext);
    } catch (const Error& e) {
        throw Error(i18n::text("pakietu odzyskiwania nie da się odczytać", "the recovery kit is not readable"), e);
    }
    plaintext.clear();
    // On the way out of either refusal `secrets` is destroyed, which wipes it.
    if (crypto::public_of(secrets.authority_secret.view()) != h.authority)
        throw Error(i18n::text("pakiet odzyskiwania zawiera klucz, który nie pasuje do wskazanego w nim dziennika", "the recovery kit contains a key that does not match the collection it names"));
    return std::move(secrets.authority_secret);
}

}  // namespace kelvorn::recovery
