// Loading the identity: every secret in secure storage is checked against the
// public part before anything may sign with it.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "crypto/crypto.hpp"
#include "store/store.hpp"
#include "support.hpp"
#include "../support/english.hpp"

namespace kelvorn::store {
namespace {

using namespace testing_support;

// The authority stays empty for a store that was created as a member device.
struct Keys {
    std::string s, t, a;  // signing, transport, authority as stored
};

// Adds quotes without escaping, which is enough for hex digits and the other plain characters used
// below.
std::string q(const std::string& s) { return "\"" + s + "\""; }

// One row: how the store is created, what text replaces its secret entry, and what loading then
// reports. The text is built from the store's real secrets, so a row can change just one part of
// it.
struct IdentityCase {
    const char* label;
    bool admin;
    std::function<std::string(const Keys&)> entry;
    std::string message;  // empty: loads
};

class IdentityLoading : public StoreTest {};

TEST_F(IdentityLoading, EveryEntryIsCheckedAgainstTheProfile) {
    // A random key of the right form. Put in place of a signing, transport or authority secret, it
    // gets past the checks of form and fails on the comparison with the profile.
    const std::string other = std::string(crypto::random_key().view());
    const std::vector<IdentityCase> cases = {
        {"as stored", true,
         [](const Keys& k) {
             return "{\"signing_secret\":" + q(k.s) + ",\"transport_secret\":" + q(k.t) +
                    ",\"authority_secret\":" + q(k.a) + "}";
         },
         ""},
        {"array form", true, [](const Keys& k) { return "[" + q(k.s) + "," + q(k.t) + "," + q(k.a) + "]"; }, ""},
        {"device secrets in upper case", false,
         [](const Keys& k) {
             // Loading accepts upper-case digits, so the secrets must not be compared as text. The
             // cast to unsigned char is needed because toupper is undefined for negative values.
             std::string s = k.s, t = k.t;
             for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
             for (char& c : t) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
             return "{\"signing_secret\":" + q(s) + ",\"transport_secret\":" + q(t) + "}";
         },
         ""},
        {"extra member", true,
         [](const Keys& k) {
             return "{\"signing_secret\":" + q(k.s) + ",\"transport_secret\":" + q(k.t) +
                    ",\"authority_secret\":" + q(k.a) + ",\"note\":1}";
         },
         "invalid identity in secure storage"},
        {"no transport secret", true,
         [](const Keys& k) { return "{\"signing_secret\":" + q(k.s) + ",\"authority_secret\":" + q(k.a) + "}"; },
         "invalid identity in secure storage"},
        {"member given twice", false,
         [](const Keys& k) {
             return "{\"signing_secret\":" + q(k.s) + ",\"signing_secret\":" + q(k.s) +
                    ",\"transport_secret\":" + q(k.t) + "}";
         },
         "invalid identity in secure storage"},
        {"text after the object", false,
         [](const Keys& k) { return "{\"signing_secret\":" + q(k.s) + ",\"transport_secret\":" + q(k.t) + "} x"; },
         "invalid identity in secure storage"},
        {"transport of 62 characters", false,
         [](const Keys& k) {
             // 62 digits make 31 bytes, and the 66 of the next row make 33, against the 32 of a
             // key. Both lengths are even, so it is the size that is refused and not a half byte.
             return "{\"signing_secret\":" + q(k.s) + ",\"transport_secret\":" + q(k.t.substr(0, 62)) + "}";
         },
         "invalid transport key in secure storage"},
        {"transport of 66 characters", false,
         [](const Keys& k) { return "{\"signing_secret\":" + q(k.s) + ",\"transport_secret\":" + q(k.t + "00") + "}"; },
         "invalid transport key in secure storage"},
        {"transport with a non-hex character", false,
         [](const Keys& k) {
             // Replaces the first digit and keeps 64 characters, so the length cannot be the
             // reason for the refusal.
             return "{\"signing_secret\":" + q(k.s) + ",\"transport_secret\":" + q("g" + k.t.substr(1)) + "}";
         },
         "invalid transport key in secure storage"},
        {"another signing secret", false,
         [&](const Keys& k) { return "{\"signing_secret\":" + q(other) + ",\"transport_secret\":" + q(k.t) + "}"; },
         "secure storage signing key does not match profile"},
        {"another transport secret", false,
         [&](const Keys& k) { return "{\"signing_secret\":" + q(k.s) + ",\"transport_secret\":" + q(other) + "}"; },
         "secure storage transport key does not match profile"},
        {"administrator with a null authority", true,
         [](const Keys& k) {
             // A null authority and a missing one, as in the next row, are treated alike: an
             // administrator needs the secret in both cases.
             return "{\"signing_secret\":" + q(k.s) + ",\"transport_secret\":" + q(k.t) + ",\"authority_secret\":null}";
         },
         "secure storage authority does not match profile"},
        {"administrator without the authority member", true,
         [](const Keys& k) { return "{\"signing_secret\":" + q(k.s) + ",\"transport_secret\":" + q(k.t) + "}"; },
         "secure storage authority does not match profile"},
        {"member device with an authority", false,
         [&](const Keys& k) {
             return "{\"signing_secret\":" + q(k.s) + ",\"transport_secret\":" + q(k.t) +
                    ",\"authority_secret\":" + q(other) + "}";
         },
         "secure storage authority does not match profile"},
        {"administrator with another authority", true,
         [&](const Keys& k) {
             return "{\"signing_secret\":" + q(k.s) + ",\"transport_secret\":" + q(k.t) +
                    ",\"authority_secret\":" + q(other) + "}";
         },
         "secure storage authority key does not match collection"},
    };
    int n = 0;
    for (const IdentityCase& c : cases) {
        SCOPED_TRACE(c.label);
        // Each row gets a folder of its own, "i0", "i1" and so on, so no store meets the files of
        // another.
        const fs::path folder = root_ / ("i" + std::to_string(n++));
        // With a new collection the store is the administrator and holds an authority secret; with
        // nullopt it is a member device and has none.
        auto created = Store::create_with_secret_id(
            folder, "d",
            c.admin ? std::optional<NewCollection>(NewCollection{base::Uuid::v4(), crypto::random_key()})
                    : std::nullopt,
            secure_);
        // Both names refer into the pair, which therefore has to live until the end of the loop
        // body.
        auto& store = created.first;
        const auto& secret_id = created.second;
        Keys keys;
        {
            // Reads the secrets the store has just saved. The inner block ends the life of the
            // decoded object once the texts are copied.
            IdentitySecrets stored = IdentitySecrets::from_bytes(secure_->read(secret_id));
            keys.s = std::string(stored.signing_secret.view());
            keys.t = std::string(stored.transport_secret.view());
            if (stored.authority_secret) keys.a = std::string(stored.authority_secret->view());
        }
        // The entry is replaced under the same id, so the open store finds the row's text the next
        // time it loads its identity.
        secure_->remove(secret_id);
        secure_->create(secret_id, base::SecretBuffer(c.entry(keys)));
        const std::string msg = message_of([&] { store.identity(); });
        EXPECT_EQ(msg, c.message.empty() ? "(no error)" : c.message);
        // No message may quote even the first 16 digits of a secret. The authority is not in the
        // list: on a member device it is empty, and a search for an empty text succeeds anywhere.
        for (const std::string& secret : {keys.s, keys.t, other})
            EXPECT_EQ(msg.find(secret.substr(0, 16)), std::string::npos) << "a secret in the message";
    }
}

// Runs three failures on one store, in an order that matters: the storage is unlocked again before
// the metadata is removed, and the secret goes last.
TEST_F(IdentityLoading, FailuresAroundTheEntryPassThrough) {
    const kelvorn::test::InEnglish in_english;
    auto created = Store::create_with_secret_id(
        profile(), "d", NewCollection{base::Uuid::v4(), crypto::random_key()}, secure_);
    auto& store = created.first;
    const auto& secret_id = created.second;
    secure_->set_locked(true);
    EXPECT_EQ(message_of([&] { store.identity(); }), secure_store::UNAVAILABLE);
    secure_->set_locked(false);

    {
        // The deletion has to be committed before identity() runs, and the block closes the
        // transaction first.
        sqlite::Transaction tx(store.connection());
        store.connection().execute("DELETE FROM meta WHERE id='context'");
        tx.commit();
    }
    EXPECT_EQ(message_of([&] { store.identity(); }), "device has not joined a collection: missing metadata");

    // Now both the metadata and the secret are gone, and the secret is the one reported. This
    // shows that secure storage is read before the metadata.
    secure_->remove(secret_id);
    EXPECT_EQ(message_of([&] { store.identity(); }), secure_store::MISSING);
}

TEST(IdentitySecretsText, CompactInDeclaredOrderWithNullAuthority) {
    const std::string s(64, 'a'), t(64, 'b');
    IdentitySecrets secrets{base::SecretBuffer(s), base::SecretBuffer(t), std::nullopt};
    EXPECT_EQ(secrets.to_bytes().view(),
              "{\"signing_secret\":\"" + s + "\",\"transport_secret\":\"" + t + "\",\"authority_secret\":null}");
    // Upper-case letters on purpose: writing and reading back must keep the text as it is and not
    // fold its case.
    secrets.authority_secret.emplace(std::string(64, 'C'));
    const base::SecretBuffer bytes = secrets.to_bytes();
    IdentitySecrets back = IdentitySecrets::from_bytes(bytes);
    EXPECT_EQ(back.signing_secret.view(), s);
    EXPECT_EQ(back.transport_secret.view(), t);
    ASSERT_TRUE(back.authority_secret);
    EXPECT_EQ(back.authority_secret->view(), std::string(64, 'C'));

    // A text that would need escaping is never written.
    IdentitySecrets odd{base::SecretBuffer(std::string(63, 'a') + "\""), base::SecretBuffer(t), std::nullopt};
    // The text has the usual 64 characters, 63 letters and a quote, so the quote alone is what
    // makes to_bytes throw.
    EXPECT_THROW(odd.to_bytes(), Error);
}

}  // namespace
}  // namespace kelvorn::store
