#pragma once
// The recovery kit: the collection's authority secret sealed under a passphrase,
// in one small JSON file whose header can be read without it. The key comes from
// Argon2id over the passphrase; the cipher is XChaCha20-Poly1305 with the
// canonical JSON of the header as associated data, so that any changed header
// value makes the kit unopenable while re-indenting or reordering changes nothing.
//
// Every message of this module is English only. Secrets (passphrase, derived key,
// plaintext, the opened secret) are only ever held in SecretBuffers.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/secret.hpp"
#include "base/uuid.hpp"
#include "json/input.hpp"
#include "json/writer.hpp"

namespace kelvorn::recovery {

inline constexpr std::string_view FORMAT = "kelvorn.recovery-kit/1";
inline constexpr std::string_view ARGON2ID = "argon2id";

// What seal writes.
inline constexpr std::uint32_t SEAL_MEMORY_KIB = 65536;
inline constexpr std::uint32_t SEAL_ITERATIONS = 3;
inline constexpr std::uint32_t SEAL_PARALLELISM = 1;
inline constexpr std::size_t SEAL_SALT_BYTES = 16;
inline constexpr std::size_t NONCE_BYTES = 24;
inline constexpr std::size_t KEY_BYTES = 32;

// What a kit from elsewhere may demand.
inline constexpr std::uint32_t MAX_MEMORY_KIB = 262144;
inline constexpr std::uint32_t MAX_ITERATIONS = 10;
inline constexpr std::uint32_t MAX_PARALLELISM = 4;
inline constexpr std::size_t MAX_SALT_TEXT = 88;
inline constexpr std::size_t MIN_SALT_BYTES = 16;
inline constexpr std::size_t MAX_SALT_BYTES = 64;

// Sizes of the file and of its texts, in bytes.
inline constexpr std::size_t MAX_KIT_BYTES = 16384;
inline constexpr std::size_t MAX_SEALED_TEXT = 16384;
inline constexpr std::size_t NONCE_TEXT = 32;
inline constexpr std::size_t MAX_LABEL_TEXT = 128;  // created_at, fingerprint

// Counted in Unicode scalar values, for sealing only.
inline constexpr std::size_t MIN_PASSPHRASE_CHARACTERS = 12;

struct Kdf {
    std::string algorithm;
    std::string salt;  // standard base64 with padding
    std::uint32_t memory_kib = 0;
    std::uint32_t iterations = 0;
    std::uint32_t parallelism = 0;

    static Kdf read(json::Input& in);
    void write(json::Writer& w) const;
    friend bool operator==(const Kdf&, const Kdf&) = default;
};

struct KitHeader {
    std::string format;
    base::Uuid collection;
    std::string authority;    // 64 lowercase hex of the Ed25519 public key
    std::string fingerprint;  // crypto::fingerprint of authority
    std::string created_at;   // "%Y-%m-%dT%H:%M:%SZ" when made here
    Kdf kdf;
    std::string nonce;        // standard base64 of the 24-byte nonce

    static KitHeader read(json::Input& in);
    // Members in the written order; the canonical writer sorts them for the
    // associated data.
    void write(json::Writer& w) const;
    friend bool operator==(const KitHeader&, const KitHeader&) = default;
};

// The file: the header's members at the top level, then `sealed`.
struct Kit {
    KitHeader header;
    std::string sealed;  // standard base64 of ciphertext || 16-byte tag

    static Kit read(json::Input& in);
    void write(json::Writer& w) const;
    friend bool operator==(const Kit&, const Kit&) = default;
};

// The sealed plaintext. It has no json::Writer form: every writer builds a
// std::string, which nobody wipes.
struct Secrets {
    base::SecretBuffer authority_secret;  // 64 hex characters

    // {"authority_secret":"<64 hex>"}: 87 bytes, no escaping ever needed.
    base::SecretBuffer to_bytes() const;
    // Strict; the reader's errors never quote the secret.
    static Secrets from_bytes(const base::SecretBuffer& bytes);
};

// A fresh kit of `authority_secret` (64 hex characters). The passphrase is taken
// as its UTF-8 bytes exactly as given and must be at least 12 characters.
Kit seal(const base::Uuid& collection, std::string_view authority_secret, std::string_view passphrase,
         std::string_view created_at);

// The authority secret of a kit, checked against the kit's `authority`.
base::SecretBuffer open(const Kit& kit, std::string_view passphrase);

// The 32-byte key of `kdf` over the passphrase bytes, after every parameter check.
base::SecretBuffer derive(std::string_view passphrase, const Kdf& kdf);

// A kit file: at most 16 KiB of a regular file, read strictly.
Kit read_kit(const std::filesystem::path& path);

// Writes the kit's pretty JSON (mode 0600) where nothing stands yet, creating the
// parent folders; never replaces anything, and never leaves a partial file.
void write_kit(const std::filesystem::path& path, const Kit& kit);

// The text of a kit file as write_kit writes it: pretty JSON, no final newline.
std::string kit_text(const Kit& kit);

// The Argon2id computation derive() ends in, with libargon2's signature and
// result codes (ARGON2_OK is 0). Tests put a wrapper in its place to count
// derivations or make one fail; `set_argon2` returns the function it replaced.
using Argon2Function = int (*)(std::uint32_t t_cost, std::uint32_t m_cost, std::uint32_t parallelism,
                               const void* pwd, std::size_t pwdlen, const void* salt,
                               std::size_t saltlen, void* hash, std::size_t hashlen);
Argon2Function set_argon2(Argon2Function f) noexcept;
// libargon2's own function, for wrappers to call.
int argon2id_raw(std::uint32_t t_cost, std::uint32_t m_cost, std::uint32_t parallelism, const void* pwd,
                 std::size_t pwdlen, const void* salt, std::size_t saltlen, void* hash,
                 std::size_t hashlen);

}  // namespace kelvorn::recovery
