/*
 * Checks Ed25519 signing and verification at two levels, raw messages through Signer and
 * verify_message, and envelopes through Signed<Note>. Published vectors fix the exact output
 * first. Then signatures are put together by hand from libsodium's scalar and point functions so
 * that they satisfy the verification equation, which leaves only a strictness test to refuse them.
 * The envelope tests give verify inputs with one or two faults, and the error that comes back
 * shows which check ran first.
 */
#include <gtest/gtest.h>
#include <sodium.h>

#include "support.hpp"

namespace kelvorn::crypto {
namespace {

using test::ed25519_fails;
using test::error_of;
using test::Note;

struct Vector {
    std::string_view name, seed, pub, message, signature;
};

// RFC 8032 section 7.1 (the 1023-byte TEST 1024 is left out).
const Vector RFC8032[] = {
    {"TEST 1", "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
     "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
     "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe24655141438e7a100b"},
    {"TEST 2", "4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb",
     "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
     "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302aeeb00d291612bb0c00"},
    {"TEST 3", "c5aa8df43f9f837bedb7442f31dcb7b166d38535076f094b85ce3a2e0b4458f7",
     "fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025", "af82",
     "6291d657deec24024827e69c3abe01a30ce548a284743a445e3680d7db5ac3ac18ff9b538d16f290ae67f760984dc6594a7c15e9716ed28dc027beceea1ec40a"},
    {"TEST SHA(abc)", "833fe62409237b9d62ec77587520911e9a759cec1d19755b7da901b96dca3d42",
     "ec172b93ad5e563bf4932c70e1245034c35467ef2efd4d64ebf819683467e2bf",
     "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a2192992a274fc1a836ba3c23a3feebbd454d4423643ce80e2a9ac94fa54ca49f",
     "dc2a4459e7369633a52b1bf277839a00201009a3efbf3ecb69bea2186c26b58909351fc9ac90b3ecfdfbc7c66431e0303dca179c138ac17ad9bef1177331a704"},
};

// Signing works on raw bytes, so a vector's hex message is decoded first: "af82" becomes the two
// bytes 0xaf 0x82, and "" becomes an empty message.
std::string bytes_of(std::string_view hex) {
    const auto v = base::hex::decode(hex);
    return std::string(v.begin(), v.end());
}

TEST(Rfc8032, VectorsSignAndVerify) {
    for (const auto& v : RFC8032) {
        SCOPED_TRACE(std::string(v.name));
        const auto signer = Signer::from_secret(v.seed);
        const auto message = bytes_of(v.message);
        EXPECT_EQ(signer.public_key(), v.pub);
        // Ed25519 derives its nonce from the secret and the message, not from a random source, so
        // the signature can be compared with the vector digit for digit.
        EXPECT_EQ(signer.sign_message(message), v.signature);
        EXPECT_NO_THROW(verify_message(v.pub, message, v.signature));
        // One byte more must break the signature; without this a verifier that accepts everything
        // would pass the test.
        EXPECT_TRUE(ed25519_fails([&] { verify_message(v.pub, message + "x", v.signature); }));
    }
}

// ---- constructions that pass a lax verifier -------------------------------------

using Bytes32 = std::array<std::uint8_t, 32>;
using Sig = std::array<std::uint8_t, 64>;

// The group order L, little-endian.
const Bytes32 L = {0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58, 0xd6, 0x9c, 0xf7, 0xa2, 0xde, 0xf9, 0xde, 0x14,
                   0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0x10};

// Points of small order (their order checked independently: 1 and 8).
const std::string_view IDENTITY = "0100000000000000000000000000000000000000000000000000000000000000";
const std::string_view ORDER_8 = "c7176a703d4dd84fba3c0b760d10670f2a2053fa2c39ccc64ec7fd7792ac037a";
// y = 2: (y² - 1) / (d y² + 1) has no square root modulo 2^255 - 19.
const std::string_view NOT_A_POINT = "0200000000000000000000000000000000000000000000000000000000000000";

Bytes32 key32(std::string_view hex) {
    Bytes32 k;
    base::hex::decode_to(hex, k);
    return k;
}

// k = SHA-512(R || A || M) mod L, the challenge of the verification equation.
Bytes32 challenge(const std::uint8_t* r, const Bytes32& a, std::string_view m) {
    std::uint8_t h[64];
    crypto_hash_sha512_state st;
    crypto_hash_sha512_init(&st);
    crypto_hash_sha512_update(&st, r, 32);
    crypto_hash_sha512_update(&st, a.data(), 32);
    crypto_hash_sha512_update(&st, reinterpret_cast<const unsigned char*>(m.data()), m.size());
    crypto_hash_sha512_final(&st, h);
    Bytes32 k;
    crypto_core_ed25519_scalar_reduce(k.data(), h);
    return k;
}

// S + n·L as a 256-bit little-endian number (fits for S < L and n <= 15).
Bytes32 plus_multiple_of_l(const std::uint8_t* s, int n) {
    Bytes32 out;
    unsigned carry = 0;
    for (int i = 0; i < 32; ++i) {
        // For n up to 15, v is at most 255 + 15 * 255 plus a carry of at most 16, so nothing is
        // lost before the shift. With n = 1 and s[0] = 0x20 the sum is 0x20 + 0xed = 0x10d, which
        // stores 0x0d and carries 1.
        const unsigned v = s[i] + n * L[i] + carry;
        out[i] = static_cast<std::uint8_t>(v);
        carry = v >> 8;
    }
    // A carry left after the top byte means that the sum needs more than 256 bits and out holds a
    // cut number. EXPECT is used because ASSERT can only return from a void function.
    EXPECT_EQ(carry, 0u);
    return out;
}

std::string hex_of(const Sig& s) { return base::hex::encode(s); }

// R = identity, S = k·a: [S]B = [k]A = R + [k]A holds with the cofactorless
// equation, so only the small-order test on R refuses it.
TEST(Strictness, SmallOrderRIsRefused) {
    const std::string m = "small order R";
    const auto A = key32(test::RFC_PUBLIC);
    std::uint8_t h[64];
    const auto seed = base::hex::decode(test::RFC_SEED);
    crypto_hash_sha512(h, seed.data(), seed.size());
    // The secret scalar is the first half of SHA-512 of the seed, clamped: the low three bits and
    // bit 255 are cleared and bit 254 is set. Without this it would not be the scalar behind
    // RFC_PUBLIC, and sb would differ from ka.
    h[0] &= 248;
    h[31] &= 127;
    h[31] |= 64;
    // The reduction reads 64 bytes. In little-endian order the zero upper half leaves the value
    // unchanged; h[32..63] must not get in, as those bytes are not part of the scalar.
    std::uint8_t wide[64] = {};
    std::copy(h, h + 32, wide);
    Bytes32 a;
    // With bit 254 set the scalar is above L, about 2^252, and is brought below it. The public key
    // stays the same because the base point has order L.
    crypto_core_ed25519_scalar_reduce(a.data(), wide);

    Sig sig{};
    const auto R = key32(IDENTITY);
    std::copy(R.begin(), R.end(), sig.begin());
    const auto k = challenge(R.data(), A, m);
    // The product is already reduced modulo L, so the range check on S has no reason to refuse
    // this signature.
    crypto_core_ed25519_scalar_mul(sig.data() + 32, k.data(), a.data());

    Bytes32 sb, ka;
    // The noclamp forms are needed, as clamping would change S and k. R is the identity and adds
    // nothing, so comparing [S]B with [k]A covers the whole equation.
    ASSERT_EQ(crypto_scalarmult_ed25519_base_noclamp(sb.data(), sig.data() + 32), 0);
    ASSERT_EQ(crypto_scalarmult_ed25519_noclamp(ka.data(), k.data(), A.data()), 0);
    ASSERT_EQ(sb, ka) << "the construction must satisfy the lax equation";

    EXPECT_TRUE(ed25519_fails([&] { verify_message(test::RFC_PUBLIC, m, hex_of(sig)); }));
}

// A of small order, R = [s]B, and a message whose challenge is a multiple of 8,
// so that [k]A is the identity and [S]B = R + [k]A: only the test on A refuses it.
TEST(Strictness, SmallOrderKeyIsRefused) {
    for (std::string_view key : {IDENTITY, ORDER_8}) {
        SCOPED_TRACE(std::string(key));
        const auto A = key32(key);
        Sig sig{};
        // The scalar is drawn below L on each run, so S passes the range check while R and the
        // message found below vary.
        crypto_core_ed25519_scalar_random(sig.data() + 32);
        ASSERT_EQ(crypto_scalarmult_ed25519_base_noclamp(sig.data(), sig.data() + 32), 0);
        std::string m;
        // R and A are fixed by now, so only the message is left to vary. About one challenge in
        // eight has its low three bits clear, so a few tries suffice. A first byte of 0x38, for
        // example, makes k a multiple of 8.
        for (int i = 0;; ++i) {
            m = "small order A " + std::to_string(i);
            if ((challenge(sig.data(), A, m)[0] & 7) == 0) break;
        }
        EXPECT_TRUE(ed25519_fails([&] { verify_message(key, m, hex_of(sig)); }));
    }
}

// S + n·L is the same scalar modulo L, so a verifier that reduces S accepts it.
TEST(Strictness, UnreducedScalarIsRefused) {
    const auto signer = Signer::from_secret(test::RFC_SEED);
    const std::string m = "unreduced S";
    const auto good = base::hex::decode(signer.sign_message(m));
    ASSERT_NO_THROW(verify_message(signer.public_key(), m, base::hex::encode(good)));
    // S + L is below 2L, about 2^253, so a verifier that looks only at the top three bits of S
    // would nearly always miss it. The larger factors set some of those bits.
    for (int n : {1, 2, 15}) {
        SCOPED_TRACE(n);
        Sig sig;
        std::copy(good.begin(), good.begin() + 32, sig.begin());
        const auto s = plus_multiple_of_l(good.data() + 32, n);
        std::copy(s.begin(), s.end(), sig.begin() + 32);
        EXPECT_TRUE(ed25519_fails([&] { verify_message(signer.public_key(), m, hex_of(sig)); }));
    }
}

// ---- the envelope's check, row by row --------------------------------------------

struct Row {
    const char* name;
    std::string expected_key;
    std::string signer;
    std::string signature;
    std::string_view tag;
    std::string error;  // "" passes, "ed25519" is the Ed25519 layer's error
};

// The signer must equal the expected key, which must be lowercase hex and a point. Then the
// signature is decoded, and last it is checked over tag and body. A row with two faults shows the
// order by its error: a key that is no point with a 127-digit signature ends in the Ed25519 error,
// not in the odd-length one.
TEST(Strictness, EnvelopeChecksInTheirOrder) {
    const auto signer = Signer::from_secret(test::RFC_SEED);
    const auto env = Signed<Note>::create(test::sample_note(), signer, tag::grant);
    const std::string pk = signer.public_key();
    const std::string sig = env.signature;
    std::string bad_char = sig;
    bad_char[5] = 'z';
    const std::string ed = "ed25519";
    const std::string lower_msg = "public key must be lowercase hex of 32 bytes";
    const std::string np(NOT_A_POINT), id(IDENTITY);

    const Row rows[] = {
        {"valid", pk, pk, sig, tag::grant, ""},
        {"uppercase signature accepted", pk, pk, test::upper(sig), tag::grant, ""},
        {"uppercase signer refused", pk, test::upper(pk), sig, tag::grant, "unexpected signing key"},
        {"uppercase expected key", test::upper(pk), test::upper(pk), sig, tag::grant, lower_msg},
        {"other signer", pk, std::string(RFC8032[1].pub), sig, tag::grant, "unexpected signing key"},
        {"empty signer", pk, "", sig, tag::grant, "unexpected signing key"},
        {"wrong tag", pk, pk, sig, tag::revocation, ed},
        {"126 characters", pk, pk, sig.substr(0, 126), tag::grant, ed},
        {"127 characters", pk, pk, sig.substr(0, 127), tag::grant, "Odd number of digits"},
        {"130 characters", pk, pk, sig + "00", tag::grant, ed},
        {"empty signature", pk, pk, "", tag::grant, ed},
        {"bad character", pk, pk, bad_char, tag::grant, "Invalid character 'z' at position 5"},
        // Characters are checked before the length.
        {"bad character, 130", pk, pk, bad_char + "00", tag::grant, "Invalid character 'z' at position 5"},
        // The key is tested as a point before the signature is decoded.
        {"not a point, odd signature", np, np, sig.substr(0, 127), tag::grant, ed},
        {"not a point", np, np, sig, tag::grant, ed},
        // A key of small order is a point: the signature's own faults come first.
        {"small order key, odd signature", id, id, sig.substr(0, 127), tag::grant, "Odd number of digits"},
        {"small order key", id, id, sig, tag::grant, ed},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        // The body is the signed one in each row, so a refusal comes from the key, the signature
        // or the tag.
        Signed<Note> e{env.body, r.signer, r.signature};
        if (r.error == ed) {
            EXPECT_TRUE(ed25519_fails([&] { e.verify(r.expected_key, r.tag); }));
        } else {
            EXPECT_EQ(error_of([&] { e.verify(r.expected_key, r.tag); }), r.error);
        }
    }
}

TEST(Strictness, AnyChangeOfTheCanonicalBodyFails) {
    const auto signer = Signer::from_secret(test::RFC_SEED);
    const auto env = Signed<Note>::create(test::sample_note(), signer, tag::setting);
    auto changed = env;
    changed.body.items = {"a", "b"};
    EXPECT_TRUE(ed25519_fails([&] { changed.verify(signer.public_key(), tag::setting); }));
    // Each edit starts again from the signed envelope, so no refusal can be due to an earlier
    // edit.
    changed = env;
    changed.body.label = "";
    EXPECT_TRUE(ed25519_fails([&] { changed.verify(signer.public_key(), tag::setting); }));
    changed = env;
    // This needs a sample text that is not empty and does not begin with 'z', or nothing would
    // change.
    changed.body.text[0] = 'z';
    EXPECT_TRUE(ed25519_fails([&] { changed.verify(signer.public_key(), tag::setting); }));
}

// The canonical form is computed after the key's and the signature's checks.
TEST(Strictness, CanonicalFailureComesAfterKeyAndSignatureChecks) {
    const auto signer = Signer::from_secret(test::RFC_SEED);
    const std::string pk = signer.public_key();
    // This is valid hex for 64 bytes, so it passes decoding, but its top byte 0xaa puts S above L.
    // Getting the canonical error all the same shows that it arises before the Ed25519 check of
    // the signature.
    const std::string sig(128, 'a');
    const std::string np(NOT_A_POINT);
    Signed<test::Broken> b{{}, pk, sig};
    const auto canonical_error = error_of([] { crypto::canonical(test::Broken{}); });
    // An empty text would also match a verify that reports nothing, so the failure is confirmed
    // before it is compared.
    ASSERT_FALSE(canonical_error.empty());
    EXPECT_EQ(error_of([&] { b.verify(pk, tag::event); }), canonical_error);
    b.signature = sig.substr(0, 127);
    EXPECT_EQ(error_of([&] { b.verify(pk, tag::event); }), "Odd number of digits");
    b = Signed<test::Broken>{{}, np, sig};
    EXPECT_TRUE(ed25519_fails([&] { b.verify(np, tag::event); }));
}

}  // namespace
}  // namespace kelvorn::crypto
