// Rule packs in a merged page: judged by the same check as a pack kept on this
// device, stored once under their digest, and a page with one refused pack is
// not merged at all.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../rules/support.hpp"
#include "support.hpp"
#include "../support/english.hpp"

namespace kelvorn::sync::testing_support {
namespace {

using rules::testing_support::golden_envelope;
using rules::testing_support::new_signer;
using rules::testing_support::pack_of_size;
using rules::testing_support::signed_pack;
using rules::testing_support::SignedPack;
using ::testing::StartsWith;

class MergePacks : public SyncTest {
protected:
    // GoogleTest builds a new fixture object for each test, so packs share a signer within one
    // test but not between tests.
    std::shared_ptr<crypto::Signer> author_ = new_signer();
};

TEST_F(MergePacks, PacksTravelWithTheBundleAndAreKeptOnce) {
    b_->keep_pack(signed_pack(*author_, "vizeroz/3", "awards"));
    b_->keep_pack(signed_pack(*author_, "vizeroz/1", "contest"));
    const store::Bundle from_b = b_->bundle();
    // Stops the test here on a wrong count; two empty pack lists would otherwise pass both
    // comparisons below.
    ASSERT_EQ(from_b.packs.size(), 2u);

    a_->merge(from_b);
    EXPECT_EQ(a_->bundle().packs, from_b.packs);
    // Row ids are compared as well as contents, so both stores must file the same two packs under
    // the same keys.
    EXPECT_EQ(store::row_ids(a_->connection(), store::Table::packs),
              store::row_ids(b_->connection(), store::Table::packs));

    const std::string once = dump(a_->connection());
    // Merging a bundle whose packs are already held must change nothing, so the whole dump is
    // compared, not just the packs.
    a_->merge(from_b);
    EXPECT_EQ(dump(a_->connection()), once);
}

TEST_F(MergePacks, OneRefusedPackRefusesTheWholePage) {
    const kelvorn::test::InEnglish in_english;
    const Member c = member();
    const SignedPack good = signed_pack(*author_, "vizeroz/3", "awards");
    SignedPack forged = signed_pack(*author_, "vizeroz/3", "awards");
    // Only the body is swapped: the rest of the envelope still belongs to "awards" while the body
    // now comes from "awards 2", so the signature no longer fits.
    forged.body = signed_pack(*author_, "vizeroz/3", "awards 2").body;

    struct Case {
        const char* name;
        SignedPack pack;
        std::string message;  // its start; empty: the signature layer's refusal
    };
    const std::vector<Case> cases = {
        {"body changed after signing", forged, ""},
        {"format 2 under the tag of format 1", signed_pack(*author_, "vizeroz/2", "awards", crypto::tag::vizeroz_1),
         ""},
        {"too large", pack_of_size(*author_, 65537), "pack too large"},
        {"invalid body", signed_pack(*author_, "invalid", "awards"), "unsupported rule format"},
        {"unsigned", SignedPack{good.body, "", ""}, "public key must be lowercase hex of 32 bytes"},
    };
    // Taken once, after member(), so anything that call writes is already in the baseline that
    // every case is compared with.
    const std::string before = dump(a_->connection());
    for (const Case& k : cases) {
        // The good pack goes ahead of the refused one, so a merge that stored records as it went
        // would leave the good one behind and change the dump.
        const store::Bundle page{.grants = {c.grant}, .packs = {good, k.pack}};
        try {
            a_->merge_page(page, store::quiet);
            // Records a failure without leaving the test, so the dump check and the remaining
            // cases still run.
            ADD_FAILURE() << k.name << ": merged";
        } catch (const Error& e) {
            // An empty prefix would match any message, so those cases look for the signature
            // error's marker instead.
            if (k.message.empty())
                EXPECT_TRUE(e.has_marker(crypto::ED25519_ERROR)) << k.name << ": " << e.full_message();
            else
                EXPECT_THAT(e.full_message(), StartsWith(k.message)) << k.name;
        }
        EXPECT_EQ(dump(a_->connection()), before) << k.name;
    }
}

// The production check, with nothing installed: a page carrying a pack keeps it
// with the page's other records, under the same digest everywhere.
TEST_F(MergePacks, APageKeepsItsPackWithItsOtherRecords) {
    const Member c = member();
    const SignedPack pack = golden_envelope();
    const store::Bundle page{.grants = {c.grant}, .packs = {pack}};
    a_->merge_page(page, store::quiet);
    EXPECT_EQ(store::row_ids(a_->connection(), store::Table::packs), std::set<std::string>{crypto::digest(pack)});
    EXPECT_EQ(store::detail::row_text(a_->connection(), store::Table::packs, crypto::digest(pack)),
              crypto::canonical(pack));
    const auto grants = a_->bundle().grants;
    // Only presence is asked for, so other grants in the store do not matter.
    EXPECT_NE(std::find(grants.begin(), grants.end(), c.grant), grants.end()) << "the page's grant is kept";
}

TEST_F(MergePacks, APackOfVersionZeroRefusesThePage) {
    const Member c = member();
    rules::RulePack body = golden_envelope().body;
    // Must be set before signing: the signature then covers version 0, and the refusal comes from
    // the version check rather than from a mismatched signature.
    body.version = 0;
    const SignedPack pack = SignedPack::create(body, rules::testing_support::RFC8032_SECRET, crypto::tag::vizeroz_3);
    const store::Bundle page{.grants = {c.grant}, .packs = {golden_envelope(), pack}};
    const std::string before = dump(a_->connection());
    EXPECT_THAT(message_of([&] { a_->merge_page(page, store::quiet); }), StartsWith("invalid name/version"));
    EXPECT_EQ(dump(a_->connection()), before);
}

TEST_F(MergePacks, ABundleFromOneStoreKeepsThePackUnderTheSameDigestInAnother) {
    b_->keep_pack(golden_envelope());
    a_->merge(b_->bundle());
    // The digest is written out rather than computed with crypto::digest, because a computed value
    // would follow a change in the encoding or hashing and the test would still pass.
    EXPECT_EQ(store::row_ids(a_->connection(), store::Table::packs),
              std::set<std::string>{"eed4078569a626e7c9f22c66743016ead7ac7f96871fdb659438c0ac59957ae3"});
}

}  // namespace
}  // namespace kelvorn::sync::testing_support
