// Keeping the collection's signed rule packs: one row per pack under the digest
// of its envelope, the table's cap, and nothing kept that failed its check.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "../rules/support.hpp"
#include "store/bundle.hpp"
#include "store/store.hpp"
#include "store/tables.hpp"
#include "support.hpp"
#include "../support/english.hpp"

namespace kelvorn::store {
namespace {

using namespace testing_support;
using rules::testing_support::golden_envelope;
using rules::testing_support::new_signer;
using rules::testing_support::pack_of_size;
using rules::testing_support::signed_pack;
using rules::testing_support::SignedPack;
using ::testing::StartsWith;

class Packs : public StoreTest {
protected:
    void SetUp() override {
        StoreTest::SetUp();
        store_.emplace(Store::init_with_secure_store(profile(), "radio", true, secure_));
    }
    void TearDown() override {
        store_.reset();
        StoreTest::TearDown();
    }
    sqlite::Connection& conn() { return store_->connection(); }
    std::int64_t kept() {
        sqlite::Statement st = conn().prepare("SELECT count(*) FROM packs");
        st.step();
        return st.column_int64(0);
    }

    std::optional<Store> store_;
    std::shared_ptr<crypto::Signer> signer_ = new_signer();
};

// The production check, with nothing installed: the envelope is stored as its
// canonical text under the digest of that text.
TEST_F(Packs, KeepsTheGoldenEnvelopeAsItsCanonicalText) {
    const SignedPack pack = golden_envelope();
    store_->keep_pack(pack);
    const std::string id = "eed4078569a626e7c9f22c66743016ead7ac7f96871fdb659438c0ac59957ae3";
    EXPECT_EQ(row_ids(conn(), Table::packs), std::set<std::string>{id});
    const std::string text = detail::row_text(conn(), Table::packs, id).value_or("");
    EXPECT_EQ(text, crypto::canonical(pack));
    EXPECT_EQ(text.size(), 1174u);
    EXPECT_EQ(crypto::hash_bytes(text), id);
}

TEST_F(Packs, SamePackTwiceIsOneRowUnderItsDigest) {
    const SignedPack pack = signed_pack(*signer_, "vizeroz/3", "awards");
    store_->keep_pack(pack);
    EXPECT_EQ(message_of([&] { store_->keep_pack(pack); }), "(no error)");
    // The same envelope received in another spelling is the same pack.
    EXPECT_EQ(message_of([&] { store_->keep_pack(SignedPack::from_text(json::pretty(pack))); }), "(no error)");

    EXPECT_EQ(kept(), 1);
    EXPECT_EQ(row_ids(conn(), Table::packs), std::set<std::string>{crypto::digest(pack)});
    EXPECT_EQ(detail::row_text(conn(), Table::packs, crypto::digest(pack)), crypto::canonical(pack));
}

TEST_F(Packs, EnvelopeOfMoreThan64KiBIsTooLarge) {
    const kelvorn::test::InEnglish in_english;
    EXPECT_EQ(message_of([&] { store_->keep_pack(pack_of_size(*signer_, 65537)); }), "pack too large");
    EXPECT_EQ(kept(), 0);
    store_->keep_pack(pack_of_size(*signer_, 65536));
    EXPECT_EQ(kept(), 1);
}

TEST_F(Packs, AtMost64PacksAndAKeptOneStillPasses) {
    const kelvorn::test::InEnglish in_english;
    std::vector<SignedPack> packs;
    for (int i = 0; i < 65; ++i) packs.push_back(signed_pack(*signer_, "vizeroz/3", "awards " + std::to_string(i)));
    for (int i = 0; i < 64; ++i) store_->keep_pack(packs[i]);

    EXPECT_EQ(message_of([&] { store_->keep_pack(packs[64]); }), "collection limit exceeded for packs");
    EXPECT_EQ(message_of([&] { store_->keep_pack(packs[7]); }), "(no error)");
    EXPECT_EQ(kept(), 64);
    EXPECT_EQ(row_ids(conn(), Table::packs).count(crypto::digest(packs[64])), 0u);
}

TEST_F(Packs, RefusedPackLeavesTheTableAsItWas) {
    store_->keep_pack(signed_pack(*signer_, "vizeroz/1", "kept"));
    const std::set<std::string> before = row_ids(conn(), Table::packs);

    SignedPack another_signer = signed_pack(*signer_, "vizeroz/3", "awards");
    another_signer.signer = new_signer()->public_key();
    struct Case {
        const char* name;
        SignedPack pack;
        std::string message;  // its start; empty: the signature layer's refusal
    };
    const std::vector<Case> cases = {
        {"format 2 signed under the tag of format 1",
         signed_pack(*signer_, "vizeroz/2", "awards", crypto::tag::vizeroz_1), ""},
        {"signed under the setting tag", signed_pack(*signer_, "vizeroz/3", "awards", crypto::tag::setting), ""},
        {"another signer named", another_signer, ""},
        {"invalid body", signed_pack(*signer_, "invalid", "awards"), "unsupported rule format"},
        {"no signer", SignedPack{signed_pack(*signer_, "vizeroz/3", "awards").body, "", ""},
         "public key must be lowercase hex of 32 bytes"},
    };
    for (const Case& c : cases) {
        try {
            store_->keep_pack(c.pack);
            ADD_FAILURE() << c.name << ": kept";
        } catch (const Error& e) {
            if (c.message.empty())
                EXPECT_TRUE(e.has_marker(crypto::ED25519_ERROR)) << c.name << ": " << e.full_message();
            else
                EXPECT_THAT(e.full_message(), StartsWith(c.message)) << c.name;
        }
        EXPECT_EQ(row_ids(conn(), Table::packs), before) << c.name;
    }
}

// Kept packs read back strictly from their rows, each to the digest it is kept
// under.
TEST_F(Packs, KeptPacksReadBackToTheirRowIds) {
    store_->keep_pack(golden_envelope());
    store_->keep_pack(signed_pack(*signer_, "vizeroz/1", "contest"));
    store_->keep_pack(pack_of_size(*signer_, 65536));
    std::set<std::string> digests;
    for (const SignedPack& pack : all_json<SignedPack>(conn(), Table::packs)) digests.insert(crypto::digest(pack));
    EXPECT_EQ(digests, row_ids(conn(), Table::packs));
    EXPECT_EQ(digests.size(), 3u);
}

// A backup whose second pack has a key no pack has is refused where it stands,
// and nothing of it is kept.
TEST_F(Packs, ABackupWithAMisspeltPackKeyIsRefusedWithItsPlace) {
    store_->keep_pack(golden_envelope());
    const std::set<std::string> before = row_ids(conn(), Table::packs);
    Bundle backup;
    backup.packs = {golden_envelope(), signed_pack(*signer_, "vizeroz/3", "awards")};
    std::string text = backup.to_json();
    const std::size_t second = text.find(R"("name":"awards")");
    ASSERT_NE(second, std::string::npos);
    text.replace(second, 7, R"("Name":)");
    const std::string message = message_of([&] { (void)Bundle::from_bytes(text); });
    EXPECT_THAT(message, StartsWith("unknown field `Name`, expected one of `format`, `id`, `name`, "));
    EXPECT_THAT(message, ::testing::EndsWith(" at line 1 column " + std::to_string(second + 6)));
    EXPECT_EQ(row_ids(conn(), Table::packs), before);
}

// Content a peer's page sets aside refuses a repeated key as text does; the
// same tree normalised, as command arguments are, keeps the last value.
TEST_F(Packs, ARepeatedKeyInAPeerPageIsRefused) {
    Bundle page;
    page.packs = {signed_pack(*signer_, "vizeroz/3", "awards")};
    std::string text = page.to_json();
    const std::size_t id = text.find(R"("id":"awards")");
    ASSERT_NE(id, std::string::npos);
    text.insert(id, R"("id":"first",)");
    EXPECT_EQ(message_of([&] { Bundle::from_content(json::parse(text)); }), "duplicate field `id`");
    EXPECT_EQ(Bundle::from_content(json::normalized(json::parse(text))).packs.at(0).body.id, "awards");
}

// Inside the caller's transaction the pack is kept or undone with it.
TEST_F(Packs, KeptInsideTheCallersTransaction) {
    {
        sqlite::Transaction tx(conn(), sqlite::Begin::immediate);
        store_->keep_pack(signed_pack(*signer_, "vizeroz/3", "undone"));
        EXPECT_EQ(kept(), 1);
    }
    EXPECT_EQ(kept(), 0);
}

}  // namespace
}  // namespace kelvorn::store
