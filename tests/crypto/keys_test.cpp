/*
 * Pins down how key text is read and what is derived from it: public keys, secret keys,
 * fingerprints, pairing numbers and tags. Faulty texts go through error_of, which turns a thrown
 * Error into its message and gives an empty string when nothing is thrown, so accepted and refused
 * inputs fit in one table. The exact wording of each message is therefore part of what is tested.
 * The tests share constants alone and can run in any order.
 */
#include <gtest/gtest.h>

#include <set>

#include "support.hpp"

namespace kelvorn::crypto {
namespace {

using test::error_of;
using test::RFC_PUBLIC;
using test::RFC_SEED;
using test::upper;

const std::string LOWERCASE_MESSAGE = "public key must be lowercase hex of 32 bytes";

TEST(PublicKey, AcceptsOnlySixtyFourLowercaseHexCharacters) {
    const std::string good(RFC_PUBLIC);
    std::string g5 = good;
    // A lowercase 'g' passes the uppercase scan and reaches the decoder, whose message names the
    // character and its index.
    g5[5] = 'g';
    // Two faults at once: 'g' at index 0 and 'A' at index 60. If decoding came first, the error
    // would name position 0 instead.
    std::string upper_late = "g" + good.substr(1);
    upper_late[60] = 'A';
    struct Case {
        std::string text;
        std::string error;
    };
    const Case cases[] = {
        {good, ""},
        {upper(good), LOWERCASE_MESSAGE},
        {good.substr(0, 63), LOWERCASE_MESSAGE},
        {good + "0", LOWERCASE_MESSAGE},
        {good.substr(0, 62), LOWERCASE_MESSAGE},
        {"", LOWERCASE_MESSAGE},
        // The uppercase scan runs over the whole text before decoding.
        {upper_late, LOWERCASE_MESSAGE},
        {g5, "Invalid character 'g' at position 5"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(error_of([&] { public_key(c.text); }), c.error);
    }
    const auto key = public_key(good);
    EXPECT_EQ(base::hex::encode(key), good);
}

TEST(SecretKeys, DecodeEitherCaseAndNeverShowTheSecret) {
    EXPECT_EQ(public_of(RFC_SEED), RFC_PUBLIC);
    EXPECT_EQ(public_of(upper(std::string(RFC_SEED))), RFC_PUBLIC);
    // Uppercase input decodes to the same 32 bytes, and encoding them again gives lowercase.
    EXPECT_EQ(base::hex::encode(bytes32(upper(std::string(RFC_SEED))).bytes()), RFC_SEED);

    std::string bad(RFC_SEED);
    // Unlike the public key errors, the message for this text gives neither the character nor its
    // position.
    bad[9] = 'k';
    struct Case {
        std::string text;
        std::string error;
    };
    // Parity is judged before length: 63 and 65 digits are reported as odd, 62 and 66 as a wrong
    // length.
    const Case cases[] = {
        {std::string(RFC_SEED.substr(0, 63)), "Odd number of digits"},
        {std::string(RFC_SEED) + "0", "Odd number of digits"},
        {std::string(RFC_SEED.substr(0, 62)), "Invalid string length"},
        {std::string(RFC_SEED) + "00", "Invalid string length"},
        {bad, "Invalid character in secret key"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text.size());
        // The four entry points that take a secret must refuse a text with the same words.
        EXPECT_EQ(error_of([&] { public_of(c.text); }), c.error);
        EXPECT_EQ(error_of([&] { bytes32(c.text); }), c.error);
        EXPECT_EQ(error_of([&] { x25519_public_of(c.text); }), c.error);
        EXPECT_EQ(error_of([&] { Signer::from_secret(c.text); }), c.error);
    }
}

TEST(SecretKeys, RandomKeysAreFreshLowercaseHex) {
    std::set<std::string> seen;
    for (int i = 0; i < 8; ++i) {
        const auto key = random_key();
        const auto text = test::text_of(key);
        ASSERT_EQ(text.size(), 64u);
        EXPECT_EQ(text.find_first_not_of("0123456789abcdef"), std::string::npos);
        // Usable as a secret of every kind.
        EXPECT_NO_THROW(public_of(text));
        EXPECT_NO_THROW(x25519_public_of(text));
        seen.insert(text);
    }
    // A set drops duplicates, so eight entries mean that no two draws were equal.
    EXPECT_EQ(seen.size(), 8u);
}

// RFC 7748 section 6.1: the two key pairs of the Diffie-Hellman example.
TEST(SecretKeys, X25519PublicKeysMatchRfc7748) {
    EXPECT_EQ(x25519_public_of("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a"),
              "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
    // The second secret is given in uppercase, and the result is still lowercase.
    EXPECT_EQ(x25519_public_of("5DAB087E624A8A4B79E17F8B83800EE66F3BB1292618B6FD1C2F8B27FF88E0EB"),
              "de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f");
}

TEST(Fingerprint, IsCaseBlindAndReportsTheKeysFaults) {
    EXPECT_EQ(fingerprint(RFC_PUBLIC), fingerprint(upper(std::string(RFC_PUBLIC))));
    // 24 hex characters are the first 12 bytes of a SHA-256 digest over the decoded key, which is
    // why letter case has no effect.
    EXPECT_EQ(fingerprint(RFC_PUBLIC).size(), 24u);
    std::string bad(RFC_PUBLIC);
    bad[7] = 'x';
    EXPECT_EQ(error_of([&] { fingerprint(RFC_PUBLIC.substr(0, 62)); }), "Invalid string length");
    EXPECT_EQ(error_of([&] { fingerprint(RFC_PUBLIC.substr(0, 63)); }), "Odd number of digits");
    EXPECT_EQ(error_of([&] { fingerprint(bad); }), "Invalid character 'x' at position 7");
}

// A value below 100000 needs leading zeros. About one transcript in ten gives such a value, so
// 2000 of them exercise the padding many times.
TEST(PairingNumber, IsAlwaysSixDigits) {
    for (int i = 0; i < 2000; ++i) {
        const auto n = pairing_number(std::to_string(i));
        ASSERT_EQ(n.size(), 6u);
        ASSERT_EQ(n.find_first_not_of("0123456789"), std::string::npos);
    }
}

struct TagCase {
    std::string_view tag;
    std::size_t bytes;
};

// The byte counts the tag table gives; a slip of one character in a constant
// would split the collection, and its length would show it.
TEST(Tags, HaveTheirListedLengthsAndAreDistinct) {
    const TagCase tags[] = {
        {tag::event, 15},      {tag::grant, 15},     {tag::revocation, 20},     {tag::setting, 17},
        {tag::route, 15},      {tag::preset, 16},    {tag::discovery, 19},      {tag::peer_link, 19},
        {tag::peer_match_proof, 26}, {tag::qso_claim, 19}, {tag::backup, 16},   {tag::vizeroz_1, 17},
        {tag::vizeroz_2, 17},  {tag::vizeroz_3, 17}, {tag::pairing, 17},        {tag::qso_commitment, 24},
        {tag::relay_endpoint, 24},
    };
    std::set<std::string_view> seen;
    for (const auto& t : tags) {
        EXPECT_EQ(t.tag.size(), t.bytes) << t.tag;
        EXPECT_EQ(t.tag.substr(0, 8), "kelvorn/") << t.tag;
        seen.insert(t.tag);
    }
    // Equal tags would collapse in the set and make it smaller than the table.
    EXPECT_EQ(seen.size(), std::size(tags));
}

TEST(Tags, RulePackTagFollowsTheFormat) {
    EXPECT_EQ(tag::rule_pack("vizeroz/3"), "kelvorn/vizeroz/3");
    EXPECT_EQ(tag::rule_pack("vizeroz/2"), "kelvorn/vizeroz/2");
    // The match is exact: an unknown format, another letter case or a trailing blank falls back to
    // the first format's tag.
    for (std::string_view other : {"vizeroz/1", "", "vizeroz/4", "VIZEROZ/3", "vizeroz/3 "})
        EXPECT_EQ(tag::rule_pack(other), "kelvorn/vizeroz/1") << other;
}

}  // namespace
}  // namespace kelvorn::crypto
