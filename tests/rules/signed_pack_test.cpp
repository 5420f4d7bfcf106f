// The check of a signed rule pack: its size first, then the body, then the
// signature under the tag of the body's format.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cctype>
#include <string>
#include <vector>

#include "support.hpp"
#include "../support/english.hpp"

namespace kelvorn::rules::testing_support {
namespace {

using ::testing::StartsWith;

// The signature layer's failures are known by their marker, not their wording.
constexpr std::string_view BAD_SIGNATURE = "(ed25519)";

// The check's refusal, BAD_SIGNATURE for one of the signature layer, or "(passes)".
std::string verdict(const SignedPack& pack) {
    try {
        validate_signed(pack);
    } catch (const Error& e) {
        return e.has_marker(crypto::ED25519_ERROR) ? std::string(BAD_SIGNATURE) : e.full_message();
    }
    return "(passes)";
}

class SignedPackCheck : public ::testing::Test {
protected:
    std::shared_ptr<crypto::Signer> signer_ = new_signer();
};

TEST_F(SignedPackCheck, SizeLimitIsOnTheWholeCanonicalEnvelope) {
    const kelvorn::test::InEnglish in_english;
    const SignedPack at_limit = pack_of_size(*signer_, SIGNED_PACK_MAX);
    ASSERT_EQ(crypto::canonical(at_limit).size(), 65536u);
    EXPECT_EQ(verdict(at_limit), "(passes)");

    const SignedPack over = pack_of_size(*signer_, SIGNED_PACK_MAX + 1);
    ASSERT_EQ(crypto::canonical(over).size(), 65537u);
    EXPECT_EQ(verdict(over), "pack too large");
}

// The size comes before the body, and the body before any signature work.
TEST_F(SignedPackCheck, FirstFailingStepIsTheOneReported) {
    const kelvorn::test::InEnglish in_english;
    SignedPack over_and_forged = pack_of_size(*signer_, SIGNED_PACK_MAX + 1);
    over_and_forged.signature = std::string(128, '0');
    SignedPack invalid_and_forged = signed_pack(*signer_, "invalid", "x");
    invalid_and_forged.signature = std::string(128, '0');

    EXPECT_EQ(verdict(over_and_forged), "pack too large");
    EXPECT_EQ(verdict(invalid_and_forged), "unsupported rule format");
}

// Each format signs under its own tag; every other format signs as format 1,
// so a pack signed under a tag its format does not choose never passes.
TEST_F(SignedPackCheck, SignatureIsCheckedUnderTheTagOfTheFormat) {
    struct Case {
        std::string_view format;
        std::string_view signed_under;
        bool passes;
    };
    const std::vector<Case> cases = {
        {"vizeroz/1", crypto::tag::vizeroz_1, true},  {"vizeroz/2", crypto::tag::vizeroz_2, true},
        {"vizeroz/3", crypto::tag::vizeroz_3, true},  {"vizeroz/2", crypto::tag::vizeroz_1, false},
        {"vizeroz/3", crypto::tag::vizeroz_2, false}, {"vizeroz/1", crypto::tag::vizeroz_3, false},
        {"vizeroz/3", crypto::tag::setting, false},
    };
    for (const Case& c : cases) {
        const std::string v = verdict(signed_pack(*signer_, c.format, "awards", c.signed_under));
        if (c.passes)
            EXPECT_EQ(v, "(passes)") << c.format << " under " << c.signed_under;
        else
            EXPECT_EQ(v, BAD_SIGNATURE) << c.format << " under " << c.signed_under;
    }
}

// The envelope's own signer is the key checked: a forged or altered envelope
// fails with the key, hex or Ed25519 error.
TEST_F(SignedPackCheck, EnvelopeMustBeSignedByTheKeyItNames) {
    const SignedPack good = signed_pack(*signer_, "vizeroz/3", "awards");
    const std::shared_ptr<crypto::Signer> other = new_signer();

    struct Case {
        const char* name;
        SignedPack pack;
        std::string message;  // the start of it; empty: passes
    };
    std::vector<Case> cases;
    auto with = [&](const char* name, auto change, std::string message) {
        SignedPack p = good;
        change(p);
        cases.push_back({name, std::move(p), std::move(message)});
    };
    with("unchanged", [](SignedPack&) {}, "");
    with("another signer named", [&](SignedPack& p) { p.signer = other->public_key(); }, std::string(BAD_SIGNATURE));
    with("body changed after signing",
         [](SignedPack& p) { p.body.version = 2; },
         std::string(BAD_SIGNATURE));
    with("upper-case signer",
         [](SignedPack& p) {
             for (char& ch : p.signer) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
         },
         "public key must be lowercase hex of 32 bytes");
    with("upper-case signature",
         [](SignedPack& p) {
             for (char& ch : p.signature) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
         },
         "");
    with("signature one byte short", [](SignedPack& p) { p.signature.resize(126); }, std::string(BAD_SIGNATURE));
    with("signature of odd length", [](SignedPack& p) { p.signature.resize(127); }, "Odd number of digits");
    with("no signature", [](SignedPack& p) { p.signature.clear(); }, std::string(BAD_SIGNATURE));

    for (const Case& c : cases) {
        const std::string v = verdict(c.pack);
        if (c.message.empty())
            EXPECT_EQ(v, "(passes)") << c.name;
        else
            EXPECT_THAT(v, StartsWith(c.message)) << c.name;
    }
}

}  // namespace
}  // namespace kelvorn::rules::testing_support
