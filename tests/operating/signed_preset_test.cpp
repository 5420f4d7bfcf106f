// Signed presets as the table "presets" and the bundle arrays "presets" carry them.
#include <gtest/gtest.h>

#include "crypto/crypto.hpp"
#include "crypto/documents.hpp"
#include "json/json.hpp"
#include "operating/operating.hpp"
#include "../crypto/support.hpp"

namespace kelvorn::operating {
namespace {

using crypto::test::error_of;
using SignedPreset = crypto::Signed<PresetRecord>;

// RFC 8032 section 7.1, TEST 1: a published key pair.
constexpr std::string_view SEED = crypto::test::RFC_SEED;
// Has to be the public half of `SEED`; with another key the successful `verify` below would fail.
constexpr std::string_view PUBLIC = crypto::test::RFC_PUBLIC;

// Builds a signed preset in which the name alone varies between calls. The two presets of the list
// tests therefore share one id, and telling them apart depends on the name and what is signed over
// it.
SignedPreset signed_preset(std::string name) {
    PresetRecord p;
    p.collection = base::Uuid::parse("11111111-1111-4111-8111-111111111111");
    p.id = base::Uuid::parse("22222222-2222-4222-8222-222222222222");
    p.device = base::Uuid::parse("33333333-3333-4333-8333-333333333333");
    p.updated_at = "2026-03-01T12:00:00.000Z";
    p.name = std::move(name);
    p.operating.station_callsign = "SP5ABC";
    return SignedPreset::create(std::move(p), crypto::Signer::from_secret(SEED), PRESET_DOMAIN);
}

// Goes through the canonical text and verifies the copy that was read, not the original. The last
// check keeps the key and changes the domain tag: a signature made for a preset must not pass as
// one for a setting.
TEST(SignedPreset, StoredTextReadsBackAndVerifies) {
    const auto e = signed_preset("Park");
    const auto back = SignedPreset::from_text(crypto::canonical(e));
    EXPECT_EQ(back, e);
    EXPECT_EQ(error_of([&] { back.verify(std::string(PUBLIC), PRESET_DOMAIN); }), "");
    EXPECT_NE(error_of([&] { back.verify(std::string(PUBLIC), crypto::tag::setting); }), "");
}

TEST(SignedPreset, BundleListsFromBytesAndContent) {
    const auto a = signed_preset("Park");
    const auto b = signed_preset("Summit");
    // Mixes the compact and canonical forms with a line break between them, so the list readers
    // may not rely on one exact layout. Both must keep the order of the elements.
    const std::string list = "[" + json::compact(a) + ",\n" + crypto::canonical(b) + "]";
    EXPECT_EQ(crypto::signed_list_from_bytes<PresetRecord>(list), (std::vector<SignedPreset>{a, b}));
    EXPECT_EQ(crypto::signed_list_from_content<PresetRecord>(json::parse(list)), (std::vector<SignedPreset>{a, b}));
    EXPECT_TRUE(crypto::signed_list_from_bytes<PresetRecord>("[]").empty());
}

// The first preset is good, yet nothing of the list is returned. The readers are given no key, so
// the refusal comes from reading the body, not from checking the signature.
TEST(SignedPreset, BodyReaderErrorFailsTheWholeList) {
    const auto a = signed_preset("Park");
    std::string bad = json::compact(signed_preset("Summit"));
    const std::string name = "\"name\":\"Summit\"";
    bad.replace(bad.find(name), name.size(), name + ",\"colour\":1");
    const std::string list = "[" + json::compact(a) + "," + bad + "]";
    const std::string unknown = "unknown field `colour`, expected one of `collection`, `id`, `device`, "
                                "`updated_at`, `deleted`, `name`, `operating`";
    const std::string from_bytes = error_of([&] { crypto::signed_list_from_bytes<PresetRecord>(list); });
    // The 9 is the length of " at line ", so the comparison stops before the line number. The tree
    // has no positions, and its message is compared whole.
    EXPECT_EQ(from_bytes.substr(0, unknown.size() + 9), unknown + " at line ");
    EXPECT_EQ(error_of([&] { crypto::signed_list_from_content<PresetRecord>(json::parse(list)); }), unknown);
}

}  // namespace
}  // namespace kelvorn::operating
