// Rule packs in a merged page: judged by the same check as a pack kept on this
// device, stored once under their digest, and a page with one refused pack is
// not merged at all.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../rules/support.hpp"
#include "support.hpp"

namespace kelvorn::sync::testing_support {
namespace {

using rules::testing_support::BodyCheckGuard;
using rules::testing_support::new_signer;
using rules::testing_support::pack_of_size;
using rules::testing_support::signed_pack;
using rules::testing_support::SignedPack;
using ::testing::StartsWith;

class MergePacks : public SyncTest {
protected:
    std::shared_ptr<crypto::Signer> author_ = new_signer();
};

TEST_F(MergePacks, PacksTravelWithTheBundleAndAreKeptOnce) {
    BodyCheckGuard guard;
    b_->keep_pack(signed_pack(*author_, "vizeroz/3", "awards"));
    b_->keep_pack(signed_pack(*author_, "vizeroz/1", "contest"));
    const store::Bundle from_b = b_->bundle();
    ASSERT_EQ(from_b.packs.size(), 2u);

    a_->merge(from_b);
    EXPECT_EQ(a_->bundle().packs, from_b.packs);
    EXPECT_EQ(store::row_ids(a_->connection(), store::Table::packs),
              store::row_ids(b_->connection(), store::Table::packs));

    const std::string once = dump(a_->connection());
    a_->merge(from_b);
    EXPECT_EQ(dump(a_->connection()), once);
}

TEST_F(MergePacks, OneRefusedPackRefusesTheWholePage) {
    BodyCheckGuard guard;
    const Member c = member();
    const SignedPack good = signed_pack(*author_, "vizeroz/3", "awards");
    SignedPack forged = signed_pack(*author_, "vizeroz/3", "awards");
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
    };
    const std::string before = dump(a_->connection());
    for (const Case& k : cases) {
        const store::Bundle page{.grants = {c.grant}, .packs = {good, k.pack}};
        try {
            a_->merge_page(page, store::quiet);
            ADD_FAILURE() << k.name << ": merged";
        } catch (const Error& e) {
            if (k.message.empty())
                EXPECT_TRUE(e.has_marker(crypto::ED25519_ERROR)) << k.name << ": " << e.full_message();
            else
                EXPECT_THAT(e.full_message(), StartsWith(k.message)) << k.name;
        }
        EXPECT_EQ(dump(a_->connection()), before) << k.name;
    }
}

TEST_F(MergePacks, WithoutABodyCheckEvenASoundPackRefusesThePage) {
    const store::Bundle page{.grants = {member().grant}, .packs = {signed_pack(*author_, "vizeroz/3", "awards")}};
    const std::string before = dump(a_->connection());
    EXPECT_EQ(message_of([&] { a_->merge_page(page, store::quiet); }),
              "rule packs cannot be checked by this version; the page is not merged");
    EXPECT_EQ(dump(a_->connection()), before);
}

}  // namespace
}  // namespace kelvorn::sync::testing_support
