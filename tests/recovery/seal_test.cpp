// Sealing and opening: the passphrase rule, the sizes, every header value bound
// by the associated data, and every parameter check made before any derivation.
#include <argon2.h>
#include <sodium.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "crypto/crypto.hpp"
#include "json/json.hpp"
#include "support.hpp"
#include "../support/english.hpp"

namespace kelvorn::recovery::testing {
namespace {

using ::testing::HasSubstr;

// Kits are sealed, changed in one respect and opened again, and the outcome is judged by the error
// text and by how often Argon2 was reached. CountedArgon2 does the counting: given `true` it lets
// the real derivation run, otherwise the key is zeros and costs nothing. Tests start from copies
// of one shared kit, and `reseal` gives a copy a chosen plaintext that still authenticates. The
// last tests call `derive` directly and compare it with libargon2.
constexpr std::string_view REFUSED = "wrong passphrase, or this file has been altered since it was written";

std::string b64(const std::vector<std::uint8_t>& bytes) {
    // The length macro counts the terminating zero that sodium writes, and pop_back takes it off
    // again: 16 bytes need a buffer of 25 and give 24 characters.
    std::string out(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(out.data(), out.size(), bytes.data(), bytes.size(), sodium_base64_VARIANT_ORIGINAL);
    out.pop_back();
    return out;
}

std::vector<std::uint8_t> unb64(std::string_view text) {
    // Decoded data is never longer than its base64 text, so this buffer is large enough; it is cut
    // to the real length below.
    std::vector<std::uint8_t> out(text.size());
    std::size_t n = 0;
    // With no characters to ignore and no end pointer, sodium refuses stray characters and
    // anything after the padding, so success means that the whole text was base64.
    EXPECT_EQ(sodium_base642bin(out.data(), out.size(), text.data(), text.size(), nullptr, &n, nullptr,
                                sodium_base64_VARIANT_ORIGINAL),
              0);
    out.resize(n);
    return out;
}

// Seals `plaintext` under the kit's own header and passphrase, as a kit made
// elsewhere could hold it.
void reseal(Kit& kit, std::string_view passphrase, std::string_view plaintext) {
    const base::SecretBuffer key = derive(passphrase, kit.header.kdf);
    // Taken from the header as it is now. A header edited after `reseal` no longer matches the
    // tag, so edits have to come first.
    const std::string ad = json::canonical(kit.header);
    // The encrypt call gets a bare pointer and reads 24 bytes from it, so the header's nonce must
    // decode to that length.
    const std::vector<std::uint8_t> nonce = unb64(kit.header.nonce);
    // Room for the ciphertext, as long as the plaintext, and for the 16-byte tag behind it.
    std::vector<std::uint8_t> out(plaintext.size() + crypto_aead_xchacha20poly1305_ietf_ABYTES);
    unsigned long long n = 0;
    ASSERT_EQ(crypto_aead_xchacha20poly1305_ietf_encrypt(
                  out.data(), &n, reinterpret_cast<const unsigned char*>(plaintext.data()), plaintext.size(),
                  reinterpret_cast<const unsigned char*>(ad.data()), ad.size(), nullptr, nonce.data(),
                  key.data()),
              0);
    kit.sealed = b64(out);
}

// One kit sealed for real, shared by the suite: each seal costs a 64 MiB derivation.
const Kit& sealed_kit() {
    // Made on the first call, under whatever CountedArgon2 is active at that moment. A test that
    // counts calls or uses the zero key must therefore ask for the kit before it creates its
    // counter; otherwise the seal is counted, or the shared kit is sealed with zeros and later
    // tests cannot open it. Tests edit copies only.
    static const Kit kit = seal(collection(), SECRET, PASSPHRASE, CREATED_AT);
    return kit;
}

TEST(Seal, WritesTheFixedParametersAndOpensWithThePassphrase) {
    const Kit& kit = sealed_kit();
    EXPECT_EQ(kit.header.format, FORMAT);
    EXPECT_EQ(kit.header.collection, collection());
    EXPECT_EQ(kit.header.authority, AUTHORITY);
    EXPECT_EQ(kit.header.fingerprint, crypto::fingerprint(AUTHORITY));
    EXPECT_EQ(kit.header.created_at, CREATED_AT);
    EXPECT_EQ(kit.header.kdf.algorithm, "argon2id");
    EXPECT_EQ(kit.header.kdf.memory_kib, 65536u);
    EXPECT_EQ(kit.header.kdf.iterations, 3u);
    EXPECT_EQ(kit.header.kdf.parallelism, 1u);
    EXPECT_EQ(kit.header.kdf.salt.size(), 24u);
    EXPECT_EQ(unb64(kit.header.kdf.salt).size(), 16u);
    EXPECT_EQ(kit.header.nonce.size(), 32u);
    EXPECT_EQ(unb64(kit.header.nonce).size(), 24u);
    EXPECT_EQ(kit.sealed.size(), 140u);
    // 87 bytes of secrets JSON and a 16-byte tag make 103, which base64 writes as 35 groups of
    // four, the 140 characters checked above.
    EXPECT_EQ(unb64(kit.sealed).size(), 103u);

    CountedArgon2 counted(true);
    EXPECT_EQ(open(kit, PASSPHRASE).view(), SECRET);
    // Opening costs a single derivation.
    EXPECT_EQ(counted.calls(), 1);
}

TEST(Seal, TwoSealsOfTheSameSecretShareNothingRandom) {
    // Every input is the same as for the shared kit, the time included, so a difference can only
    // come from the salt and the nonce drawn for each seal.
    const Kit again = seal(collection(), SECRET, PASSPHRASE, CREATED_AT);
    EXPECT_NE(again.header.kdf.salt, sealed_kit().header.kdf.salt);
    EXPECT_NE(again.header.nonce, sealed_kit().header.nonce);
    EXPECT_NE(again.sealed, sealed_kit().sealed);
    EXPECT_EQ(open(again, PASSPHRASE).view(), SECRET);
}

TEST(Seal, CountsThePassphraseInCharactersAndKeepsItsBlanks) {
    const std::string too_short =
        "the passphrase must be at least 12 characters: it is the only thing protecting this file";
    // The zero key will do here, because these kits are never opened.
    CountedArgon2 counted;
    // Eleven characters, one below the minimum.
    EXPECT_EQ(error_of([] { (void)seal(collection(), SECRET, "elevenchars", CREATED_AT); }), too_short);
    // Six two-byte characters are twelve bytes, still six characters.
    constexpr std::string_view six = "ąęłńóś";
    constexpr std::string_view twelve = "ąęłńóśźżćĄĘŁ";
    ASSERT_EQ(six.size(), 12u);
    ASSERT_EQ(twelve.size(), 24u);
    EXPECT_EQ(error_of([&] { (void)seal(collection(), SECRET, six, CREATED_AT); }), too_short);
    // Both short passphrases were turned away before the costly step.
    EXPECT_EQ(counted.calls(), 0);
    EXPECT_EQ(error_of([&] { (void)seal(collection(), SECRET, twelve, CREATED_AT); }), "");
    EXPECT_EQ(counted.calls(), 1);
    EXPECT_EQ(counted.last_memory, 65536u);

    // The passphrase is the bytes given: blanks on either side count.
    CountedArgon2 real(true);
    // This part needs the real derivation: if every passphrase gave the zero key, the two stripped
    // ones below would open the kit.
    const Kit kit = seal(collection(), SECRET, "  blanks count  ", CREATED_AT);
    EXPECT_EQ(error_of([&] { (void)open(kit, "blanks count"); }), REFUSED);
    // The leading blanks are right and only the trailing ones are missing, so each side is shown
    // to count.
    EXPECT_EQ(error_of([&] { (void)open(kit, "  blanks count"); }), REFUSED);
    EXPECT_EQ(open(kit, "  blanks count  ").view(), SECRET);
}

TEST(Seal, ABadSecretIsTheKeyDecodersErrorBeforeAnyDerivation) {
    CountedArgon2 counted;
    // `zz` has the wrong length as well as wrong digits; the next secret has the right length and
    // one wrong digit at the end. The wording is the key decoder's, so the test asks only that
    // there is an error.
    EXPECT_THAT(error_of([] { (void)seal(collection(), "zz", PASSPHRASE, CREATED_AT); }), ::testing::Not(""));
    EXPECT_THAT(error_of([] { (void)seal(collection(), std::string(63, 'a') + "g", PASSPHRASE, CREATED_AT); }),
                ::testing::Not(""));
    EXPECT_EQ(counted.calls(), 0);
}

TEST(Open, EveryChangedHeaderValueGivesTheOneRefusal) {
    using Edit = std::function<void(Kit&)>;
    // Gives a value of the length the field requires. It passes the size and base64 checks, and
    // only authentication is left to refuse it.
    auto other_b64 = [](std::size_t n) {
        std::vector<std::uint8_t> bytes(n, 0x5a);
        return b64(bytes);
    };
    struct Case {
        std::string name;
        Edit edit;
        std::string passphrase;
    };
    // Every edited value stays valid by itself: the cost settings are within the limits, the other
    // authority is a proper key, and the changed characters remain in their alphabets. The refusal
    // then has to come from authentication. The edits that look at a character first do so to be
    // sure that it really changes. Salt and cost settings are bound twice, through the derived key
    // and through the associated data.
    const std::vector<Case> cases = {
        {"wrong passphrase", [](Kit&) {}, "correct horse battery stapl"},
        {"collection", [](Kit& k) { k.header.collection = base::Uuid::parse("5f0c6d7e-8a9b-4c1d-9e2f-3a4b5c6d7e80"); }, ""},
        {"created_at", [](Kit& k) { k.header.created_at = "2025-03-01T18:04:06Z"; }, ""},
        {"fingerprint", [](Kit& k) { k.header.fingerprint[0] = k.header.fingerprint[0] == '0' ? '1' : '0'; }, ""},
        {"authority", [](Kit& k) { k.header.authority = OTHER_AUTHORITY; }, ""},
        {"nonce", [&](Kit& k) { k.header.nonce = other_b64(24); }, ""},
        {"salt", [&](Kit& k) { k.header.kdf.salt = other_b64(16); }, ""},
        {"memory_kib", [](Kit& k) { k.header.kdf.memory_kib = 32768; }, ""},
        {"iterations", [](Kit& k) { k.header.kdf.iterations = 2; }, ""},
        {"parallelism", [](Kit& k) { k.header.kdf.parallelism = 2; }, ""},
        {"sealed", [](Kit& k) { k.sealed[10] = k.sealed[10] == 'A' ? 'B' : 'A'; }, ""},
    };
    // Fetched before the counter exists, so that sealing the shared kit is not counted.
    const Kit& sealed = sealed_kit();
    CountedArgon2 counted(true);
    for (const auto& c : cases) {
        Kit kit = sealed;
        c.edit(kit);
        // An empty passphrase in a row stands for the right one.
        const std::string pass = c.passphrase.empty() ? std::string(PASSPHRASE) : c.passphrase;
        EXPECT_EQ(error_of([&] { (void)open(kit, pass); }), REFUSED) << c.name;
    }
    // One derivation for each row, which shows that no row was stopped by an earlier check.
    EXPECT_EQ(counted.calls(), static_cast<int>(cases.size()));
}

TEST(Open, AKitReindentedReorderedOrWithItsCollectionInCapitalsStillOpens) {
    const json::Value tree = json::parse(kit_text(sealed_kit()));
    // to_text writes every object with its keys sorted and no white space.
    std::string text = json::to_text(tree);
    const std::string lower(COLLECTION);
    std::string upper = "{" + lower + "}";
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    // Only the first match is replaced, and the braces come in with the capitals, so the text now
    // differs from the written kit in order, spacing and spelling.
    text.replace(text.find(lower), lower.size(), upper);
    const Kit kit = json::read_text<Kit>(text);
    // The associated data is built anew from the values read and not from the file's bytes, so
    // these differences do not touch the tag.
    EXPECT_EQ(open(kit, PASSPHRASE).view(), SECRET);
}

TEST(Open, FormatAndAuthorityAreCheckedBeforeAnyDerivation) {
    const kelvorn::test::InEnglish in_english;
    Kit kit = sealed_kit();
    // Created after the first sealed_kit() call. The later call returns the kit already made and
    // adds nothing to the count.
    CountedArgon2 counted;
    kit.header.format = "kelvorn.recovery-kit/2";
    EXPECT_EQ(error_of([&] { (void)open(kit, PASSPHRASE); }), "unknown recovery kit format kelvorn.recovery-kit/2");

    kit = sealed_kit();
    // The same key in capitals is refused, not converted. The cast is needed because toupper is
    // undefined for negative values other than EOF.
    for (char& c : kit.header.authority) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    try {
        (void)open(kit, PASSPHRASE);
        ADD_FAILURE();
    } catch (const Error& e) {
        EXPECT_EQ(e.message(), "invalid authority key in the kit");
        // at() throws if there is no cause, so the test fails rather than reading past the end.
        EXPECT_EQ(e.causes().at(0), "public key must be lowercase hex of 32 bytes");
    }
    EXPECT_EQ(counted.calls(), 0);
}

TEST(Open, ThePlaintextMustBeSecretsOfTheNamedAuthority) {
    const kelvorn::test::InEnglish in_english;
    // Real derivation, because sealed_kit() may be called for the first time on the next line, and
    // the shared kit must not be sealed with the zero key.
    CountedArgon2 counted(true);
    Kit kit = sealed_kit();
    // A valid key, properly sealed, but belonging to another authority. Authentication succeeds,
    // so open has to compare the key with the authority in the header.
    reseal(kit, PASSPHRASE, "{\"authority_secret\":\"" + std::string(OTHER_SECRET) + "\"}");
    EXPECT_EQ(error_of([&] { (void)open(kit, PASSPHRASE); }),
              "the recovery kit contains a key that does not match the collection it names");

    // The right secret beside an unknown field: the strict reader refuses it after decryption,
    // when the key is in memory and could slip into the message.
    reseal(kit, PASSPHRASE, "{\"authority_secret\":\"" + std::string(SECRET) + "\",\"x\":1}");
    try {
        (void)open(kit, PASSPHRASE);
        ADD_FAILURE();
    } catch (const Error& e) {
        EXPECT_EQ(e.message(), "the recovery kit is not readable");
        EXPECT_THAT(e.full_message(), HasSubstr("unknown field `x`"));
        EXPECT_THAT(e.full_message(), ::testing::Not(HasSubstr(SECRET.substr(0, 16))));
    }

    // Not a key at all: the key decoder's own error, which never shows the text.
    reseal(kit, PASSPHRASE, "{\"authority_secret\":\"" + std::string(63, '1') + "x\"}");
    // The text has 64 characters and only the last is not a hexadecimal digit, so the length
    // cannot be what refuses it. A run of ten ones in the message would mean that the key text was
    // quoted.
    const std::string message = error_of([&] { (void)open(kit, PASSPHRASE); });
    EXPECT_FALSE(message.empty());
    EXPECT_THAT(message, ::testing::Not(HasSubstr("1111111111")));

    // A secret given in capitals is the same key.
    std::string upper(SECRET);
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    reseal(kit, PASSPHRASE, "{\"authority_secret\":\"" + upper + "\"}");
    // The secret comes back as it was sealed, in capitals, not rewritten in lower case.
    EXPECT_EQ(open(kit, PASSPHRASE).view(), upper);
}

// Every row runs through open with a derivation that costs nothing: a refused
// kit must never reach Argon2, an accepted one reaches it once (and then fails
// to authenticate, the key being zeros).
TEST(Open, EveryLimitIsCheckedBeforeAnyDerivation) {
    const kelvorn::test::InEnglish in_english;
    using Edit = std::function<void(Kit&)>;
    const std::string salt64 = b64(std::vector<std::uint8_t>(64, 7));
    // 64 bytes are 21 groups of three and one byte over, so 22 groups of four characters: 88, the
    // longest salt text accepted.
    ASSERT_EQ(salt64.size(), 88u);
    struct Case {
        std::string name;
        Edit edit;
        std::string message;
        // 0 where a check must stop the kit before Argon2, 1 where the kit passes the checks and
        // fails only afterwards.
        int derivations;
    };
    // Most limits are tried on both sides. Where a row breaks two rules, the message fixes their
    // order: cost limits before the salt, passes before lanes. Argon2 needs 8 KiB for each lane,
    // so 16 with 4 lanes is too small and 32 is enough. A 65-byte salt also fits in 88 characters,
    // so the decoded length is checked as well. 23 bytes give 32 characters with one `=`, which
    // passes the nonce's text length but not its decoding. `sealed` is decoded only after the
    // derivation, hence 1 for bad base64 there.
    const std::vector<Case> cases = {
        {"memory at the limit", [](Kit& k) { k.header.kdf.memory_kib = 262144; }, std::string(REFUSED), 1},
        {"memory over the limit, bad salt too",
         [](Kit& k) { k.header.kdf.memory_kib = 262145; k.header.kdf.salt = "!"; },
         "recovery key derivation exceeds resource limits", 0},
        {"11 iterations", [](Kit& k) { k.header.kdf.iterations = 11; }, "recovery key derivation exceeds resource limits", 0},
        {"10 iterations, 4 lanes", [](Kit& k) { k.header.kdf.iterations = 10; k.header.kdf.parallelism = 4; }, std::string(REFUSED), 1},
        {"5 lanes", [](Kit& k) { k.header.kdf.parallelism = 5; }, "recovery key derivation exceeds resource limits", 0},
        {"salt of 64 bytes", [&](Kit& k) { k.header.kdf.salt = salt64; }, std::string(REFUSED), 1},
        {"salt of 89 characters", [&](Kit& k) { k.header.kdf.salt = salt64 + "A"; }, "salt is too long", 0},
        {"salt of 15 bytes", [](Kit& k) { k.header.kdf.salt = b64(std::vector<std::uint8_t>(15, 7)); }, "invalid salt length", 0},
        {"salt of 65 bytes in 88 characters", [](Kit& k) { k.header.kdf.salt = b64(std::vector<std::uint8_t>(65, 7)); }, "invalid salt length", 0},
        {"salt missing a =", [](Kit& k) { k.header.kdf.salt.pop_back(); }, "invalid salt", 0},
        {"salt with an extra =", [](Kit& k) { k.header.kdf.salt += "="; }, "invalid salt", 0},
        {"salt with a line break", [](Kit& k) { k.header.kdf.salt.insert(8, "\n"); }, "invalid salt", 0},
        {"salt with a blank", [](Kit& k) { k.header.kdf.salt.insert(8, " "); }, "invalid salt", 0},
        {"salt with stray bits", [](Kit& k) { k.header.kdf.salt = "AAAAAAAAAAAAAAAAAAAAAB=="; }, "invalid salt", 0},
        {"salt with bytes after it", [](Kit& k) { k.header.kdf.salt = "AAAAAAAAAAAAAAAAAAAAAA==AAAA"; }, "invalid salt", 0},
        {"salt in the URL alphabet", [](Kit& k) { k.header.kdf.salt = "-_-_-_-_-_-_-_-_-_-_-_-_"; }, "invalid salt", 0},
        {"memory 16 with 4 lanes", [](Kit& k) { k.header.kdf.memory_kib = 16; k.header.kdf.parallelism = 4; },
         "invalid key derivation parameters: memory cost is too small", 0},
        {"memory 7", [](Kit& k) { k.header.kdf.memory_kib = 7; }, "invalid key derivation parameters: memory cost is too small", 0},
        {"memory 32 with 4 lanes", [](Kit& k) { k.header.kdf.memory_kib = 32; k.header.kdf.parallelism = 4; }, std::string(REFUSED), 1},
        {"no passes, no lanes", [](Kit& k) { k.header.kdf.iterations = 0; k.header.kdf.parallelism = 0; },
         "invalid key derivation parameters: time cost is too small", 0},
        {"no lanes", [](Kit& k) { k.header.kdf.parallelism = 0; }, "invalid key derivation parameters: not enough threads", 0},
        {"another algorithm", [](Kit& k) { k.header.kdf.algorithm = "argon2i"; }, "unsupported key derivation argon2i", 0},
        {"nonce of 32 characters ending in =", [](Kit& k) { k.header.nonce = b64(std::vector<std::uint8_t>(23, 1)); },
         "invalid nonce", 0},
        {"nonce of 31 characters", [](Kit& k) { k.header.nonce.pop_back(); }, "invalid recovery kit size", 0},
        {"nonce not base64", [](Kit& k) { k.header.nonce[3] = '*'; }, "invalid nonce", 0},
        {"created_at of 129 bytes", [](Kit& k) { k.header.created_at = std::string(129, '2'); }, "invalid recovery kit size", 0},
        {"created_at of 128 bytes", [](Kit& k) { k.header.created_at = std::string(128, '2'); }, std::string(REFUSED), 1},
        {"fingerprint of 129 bytes", [](Kit& k) { k.header.fingerprint = std::string(129, 'a'); }, "invalid recovery kit size", 0},
        {"sealed of 16,385 bytes", [](Kit& k) { k.sealed = std::string(16385, 'A'); }, "invalid recovery kit size", 0},
        {"sealed of 16,384 bytes", [](Kit& k) { k.sealed = std::string(16384, 'A'); }, std::string(REFUSED), 1},
        {"sealed not base64", [](Kit& k) { k.sealed += "\n"; }, "invalid sealed content", 1},
        {"sealed shorter than a tag", [](Kit& k) { k.sealed = "AAAA"; }, std::string(REFUSED), 1},
        {"sealed empty", [](Kit& k) { k.sealed.clear(); }, std::string(REFUSED), 1},
    };
    for (const auto& c : cases) {
        // A fresh copy for each row, so edits do not add up, and taken before the counter starts,
        // so the seal is neither counted nor made with the zero key.
        Kit kit = sealed_kit();
        c.edit(kit);
        CountedArgon2 counted;
        EXPECT_EQ(error_of([&] { (void)open(kit, PASSPHRASE); }), c.message) << c.name;
        EXPECT_EQ(counted.calls(), c.derivations) << c.name;
    }
}

TEST(Derive, HandsLibargon2TheParametersAndItsFailureText) {
    // Memory, passes and lanes are all different, so two arguments passed in the wrong order would
    // show. The 20-byte salt is 28 characters in base64, and the count below must be that of the
    // decoded bytes.
    Kdf kdf{"argon2id", b64(std::vector<std::uint8_t>(20, 3)), 4096, 2, 3};
    {
        CountedArgon2 counted(true);
        // Four characters are accepted here: the minimum of 12 is a rule of `seal`, not of
        // `derive`.
        const base::SecretBuffer key = derive("pass", kdf);
        EXPECT_EQ(key.size(), 32u);
        EXPECT_EQ(counted.calls(), 1);
        EXPECT_EQ(counted.last_memory, 4096u);
        EXPECT_EQ(counted.last_iterations, 2u);
        EXPECT_EQ(counted.last_parallelism, 3u);
        EXPECT_EQ(counted.last_salt, 20u);
    }
    // The first counter has gone with its block. This one makes the derivation return the given
    // code, which `derive` must turn into libargon2's own text.
    CountedArgon2 failing(false, ARGON2_MEMORY_ALLOCATION_ERROR);
    EXPECT_EQ(error_of([&] { (void)derive("pass", kdf); }),
              std::string("cannot derive a key from the passphrase: ") +
                  argon2_error_message(ARGON2_MEMORY_ALLOCATION_ERROR));
}

TEST(Derive, IsArgon2idVersion13WithoutSecretOrAssociatedData) {
    const std::string salt = "somesaltsomesalt";
    // 64 KiB, 2 passes and 1 lane, small enough to compute twice at no noticeable cost.
    const Kdf kdf{"argon2id", b64(std::vector<std::uint8_t>(salt.begin(), salt.end())), 64, 2, 1};
    const base::SecretBuffer key = derive("password", kdf);
    std::vector<std::uint8_t> reference(32);
    // argon2_hash takes the passes before the memory, the reverse of Kdf. It has no parameters for
    // a secret or associated data, so an equal result shows that `derive` adds neither. The null
    // pointer and 0 ask for no encoded string.
    ASSERT_EQ(argon2_hash(2, 64, 1, "password", 8, salt.data(), salt.size(), reference.data(), 32, nullptr, 0,
                          Argon2_id, ARGON2_VERSION_13),
              ARGON2_OK);
    // The buffer is copied into a vector so that all 32 bytes are compared, and a key of another
    // length fails too.
    EXPECT_EQ(std::vector<std::uint8_t>(key.data(), key.data() + key.size()), reference);
}

}  // namespace
}  // namespace kelvorn::recovery::testing
