/*
 * Derives keys with HKDF and runs one side of a password-based key exchange. The constructor turns
 * the password into the scalar w; start() draws a secret scalar and sends its point blinded with
 * w; finish() removes the peer's blinding with the same w and hashes the whole exchange into the
 * key. An object serves a single exchange, in that order, because finish() needs the scalar and
 * the element that start() stored.
 */
#include "crypto/spake2.hpp"

#include <sodium.h>

#include <algorithm>

#include "base/error.hpp"
#include "crypto/crypto.hpp"
#include "crypto/sodium.hpp"

namespace kelvorn::crypto {

namespace {

// HMAC-SHA256 of the parts under the key, into `out` (32 bytes).
void hmac(std::span<const std::uint8_t> key, std::initializer_list<std::span<const std::uint8_t>> parts,
          std::uint8_t* out) {
    crypto_auth_hmacsha256_state st;
    crypto_auth_hmacsha256_init(&st, key.data(), key.size());
    for (auto part : parts) crypto_auth_hmacsha256_update(&st, part.data(), part.size());
    crypto_auth_hmacsha256_final(&st, out);
    // The state is derived from the key, so it is wiped like the key itself.
    sodium_memzero(&st, sizeof st);
}

std::span<const std::uint8_t> span_of(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// `wide` bytes read big-endian, reduced modulo l into 32 little-endian bytes.
void reduce_big_endian(std::span<const std::uint8_t> wide, std::uint8_t* out) {
    // libsodium reduces exactly 64 little-endian bytes, so `wide` may hold at most 64. A 48-byte
    // input fills only the low 48 and relies on the rest of the new buffer being zero.
    base::SecretBuffer le(64);
    std::reverse_copy(wide.begin(), wide.end(), le.data());
    crypto_core_ed25519_scalar_reduce(out, le.data());
}

bool is_zero(std::span<const std::uint8_t> bytes) { return sodium_is_zero(bytes.data(), bytes.size()) == 1; }

Error refused() { return kelvorn::fault(std::string(INVALID_CODE_EXCHANGE)); }

}  // namespace

base::SecretBuffer hkdf_sha256(std::span<const std::uint8_t> salt, std::span<const std::uint8_t> ikm,
                               std::string_view info, std::size_t length) {
    // The block counter is one byte. At the limit of 8160 bytes the last block is number 255, and
    // the loop ends before a wrapped counter is used.
    if (length > 255 * 32) throw kelvorn::fault("HKDF output too long");
    static constexpr std::array<std::uint8_t, 32> zero_salt{};
    base::SecretBuffer prk(32);
    hmac(salt.empty() ? std::span<const std::uint8_t>(zero_salt) : salt, {ikm}, prk.data());
    base::SecretBuffer out(length);
    base::SecretBuffer block(32);
    std::size_t done = 0;
    for (std::uint8_t counter = 1; done < length; ++counter) {
        // Block 1 has no predecessor, so it gets an empty span. Later the span aliases the block
        // being replaced, which works because hmac() absorbs all its parts before it writes the
        // output.
        const std::span<const std::uint8_t> previous(block.data(), counter == 1 ? 0 : 32);
        const std::uint8_t c[1] = {counter};
        hmac(prk.bytes(), {previous, span_of(info), std::span<const std::uint8_t>(c)}, block.data());
        // For 48 bytes, block 1 gives 32 and block 2 is cut to 16.
        const std::size_t n = std::min<std::size_t>(32, length - done);
        std::copy_n(block.data(), n, out.data() + done);
        done += n;
    }
    return out;
}

const std::array<std::uint8_t, 32> Spake2::M = {
    0x15, 0xcf, 0xd1, 0x8e, 0x38, 0x59, 0x52, 0x98, 0x2b, 0x6a, 0x8f, 0x8c, 0x78, 0x54, 0x96, 0x3b,
    0x58, 0xe3, 0x43, 0x88, 0xc8, 0xe6, 0xda, 0xe8, 0x91, 0xdb, 0x75, 0x64, 0x81, 0xa0, 0x23, 0x12};
const std::array<std::uint8_t, 32> Spake2::N = {
    0xf0, 0x4f, 0x2e, 0x7e, 0xb7, 0x34, 0xb2, 0xa8, 0xf8, 0xb4, 0x72, 0xea, 0xf9, 0xc3, 0xc6, 0x32,
    0x57, 0x6a, 0xc6, 0x4a, 0xea, 0x65, 0x0b, 0x49, 0x6a, 0x8a, 0x20, 0xff, 0x00, 0xe5, 0x83, 0xc3};

Spake2::Spake2(Side side, std::span<const std::uint8_t> password, std::string_view id_a, std::string_view id_b,
               Entropy entropy)
    : side_(side),
      password_(password),
      id_a_(id_a.begin(), id_a.end()),
      id_b_(id_b.begin(), id_b.end()),
      entropy_(std::move(entropy)),
      w_(32),
      scalar_(32) {
    detail::sodium_ready();
    if (!entropy_) entropy_ = [](std::span<std::uint8_t> out) { randombytes_buf(out.data(), out.size()); };
    // 48 bytes are far wider than the group order of about 2^252, so the reduction leaves w almost
    // uniform.
    base::SecretBuffer okm = hkdf_sha256({}, password_.bytes(), "SPAKE2 pw", 48);
    reduce_big_endian(okm.bytes(), w_.data());
}

std::vector<std::uint8_t> Spake2::start() {
    if (started_) throw kelvorn::fault("code exchange already started");
    // Set before any work, so a start that throws still counts as the one allowed.
    started_ = true;
    base::SecretBuffer wide(64);
    // With a zero scalar the element would be the blinding alone and K would carry no secret.
    do {
        entropy_(wide.bytes());
        reduce_big_endian(wide.bytes(), scalar_.data());
    } while (is_zero(scalar_.bytes()));

    const auto& blind = side_ == Side::a ? M : N;
    std::array<std::uint8_t, 32> g{}, wb{};
    // The noclamp forms use the reduced scalars as they are; clamping would change their bits and
    // so the elements sent.
    if (crypto_scalarmult_ed25519_base_noclamp(g.data(), scalar_.data()) != 0 ||
        crypto_scalarmult_ed25519_noclamp(wb.data(), w_.data(), blind.data()) != 0 ||
        crypto_core_ed25519_add(element_.data(), g.data(), wb.data()) != 0)
        throw kelvorn::fault("code exchange could not be computed");
    std::vector<std::uint8_t> out;
    out.reserve(MESSAGE_SIZE);
    out.push_back(side_ == Side::a ? 'A' : 'B');
    out.insert(out.end(), element_.begin(), element_.end());
    return out;
}

base::SecretBuffer Spake2::finish(std::span<const std::uint8_t> inbound) {
    if (!started_ || finished_) throw kelvorn::fault("code exchange not started or already finished");
    // Set before the message is looked at, so a refused message also uses up the exchange and the
    // peer gets one try per object.
    finished_ = true;
    const std::uint8_t other = side_ == Side::a ? 'B' : 'A';
    // The size test comes first because an empty message has no byte 0 to read.
    if (inbound.size() != MESSAGE_SIZE || inbound[0] != other) throw refused();
    std::array<std::uint8_t, 32> element{};
    std::copy(inbound.begin() + 1, inbound.end(), element.begin());
    if (crypto_core_ed25519_is_valid_point(element.data()) != 1) throw refused();
    // A reflection of our own message would make both sides' blinding cancel.
    if (element == element_) throw refused();

    // The peer's blinding point, the opposite of the choice in start(). On A, Y* - wN = yG and K =
    // x(yG); B reaches the same point as y(xG). If the passwords differ, no error is raised here:
    // the two sides just end with different keys.
    const auto& blind = side_ == Side::a ? N : M;
    base::SecretBuffer wb(32), unblinded(32), k(32);
    if (crypto_scalarmult_ed25519_noclamp(wb.data(), w_.data(), blind.data()) != 0) throw refused();
    if (crypto_core_ed25519_sub(unblinded.data(), element.data(), wb.data()) != 0) throw refused();
    // -1 when the difference has small order (Y* = wN among them) or K is the
    // identity: a K that carries no secret is refused.
    if (crypto_scalarmult_ed25519_noclamp(k.data(), scalar_.data(), unblinded.data()) != 0) throw refused();

    // Both sides must hash the elements in the same order, A's first, whichever of them is their
    // own.
    const auto& x = side_ == Side::a ? element_ : element;
    const auto& y = side_ == Side::a ? element : element_;
    crypto_hash_sha256_state st;
    crypto_hash_sha256_init(&st);
    // Hashing each variable-length part to 32 bytes fixes the boundaries: identities "ab", "c" and
    // "a", "bc" cannot give the same input.
    auto absorb_hash = [&](std::span<const std::uint8_t> part) {
        Hash h;
        crypto_hash_sha256(h.data(), part.data(), part.size());
        crypto_hash_sha256_update(&st, h.data(), h.size());
        sodium_memzero(h.data(), h.size());
    };
    absorb_hash(password_.bytes());
    absorb_hash(id_a_);
    absorb_hash(id_b_);
    crypto_hash_sha256_update(&st, x.data(), x.size());
    crypto_hash_sha256_update(&st, y.data(), y.size());
    crypto_hash_sha256_update(&st, k.data(), k.size());
    base::SecretBuffer key(KEY_SIZE);
    crypto_hash_sha256_final(&st, key.data());
    sodium_memzero(&st, sizeof st);
    return key;
}

}  // namespace kelvorn::crypto
