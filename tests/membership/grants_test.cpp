/*
 * Checks how issue_grant enrols a device and returns the list of grants. The fixture supplies an
 * administrator's store, which already holds one grant, its own, and a joiner's store without the
 * right to enrol. Invitations are put in place with a chosen expiry and are consumed by passing
 * their token. Besides the answer or error text, the tests look at what a call leaves behind: the
 * number of grants and the device digest recorded on the invitation.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <string>
#include <vector>

#include "crypto/crypto.hpp"
#include "secure_store/memory.hpp"
#include "store/store.hpp"
#include "support.hpp"
#include "../support/english.hpp"

namespace kelvorn::membership {
namespace {

using secure_store::Operation;
using testing_support::Grants;
using testing_support::message_of;
using testing_support::MembershipTest;
using testing_support::NOW_SECONDS;
using testing_support::stranger;
using testing_support::token;

using IssueGrantTest = MembershipTest;

// Keeps the order of the list, which the ordering test depends on.
std::vector<std::string> ids_of(const Grants& grants) {
    std::vector<std::string> out;
    for (const auto& g : grants) out.push_back(g.body.device.id.to_string());
    return out;
}

TEST_F(IssueGrantTest, RefusesABadDeviceRecordBeforeReadingAnything) {
    struct Case {
        const char* what;
        // A plain function pointer is enough because the lambdas below capture nothing.
        void (*spoil)(model::Device&);
        std::string message;
    };
    // Each entry breaks a single rule: 65 bytes is one above the longest name, and dropping a
    // character leaves 63 of the 64 hex digits that 32 bytes need.
    const Case cases[] = {
        {"nil id", [](model::Device& d) { d.id = base::Uuid(); }, "invalid device"},
        {"empty name", [](model::Device& d) { d.name.clear(); }, "invalid device"},
        {"65-byte name", [](model::Device& d) { d.name = std::string(65, 'n'); }, "invalid device"},
        {"upper-case signing key",
         [](model::Device& d) {
             std::transform(d.signing_key.begin(), d.signing_key.end(), d.signing_key.begin(), ::toupper);
         },
         "public key must be lowercase hex of 32 bytes"},
        {"short transport key", [](model::Device& d) { d.transport_key.pop_back(); },
         "public key must be lowercase hex of 32 bytes"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        model::Device device = stranger();
        c.spoil(device);
        // An unchanged read count shows that the record is refused before the secure store is
        // asked for a key.
        const std::size_t reads = secure_->calls(Operation::read);
        EXPECT_EQ(message_of([&] { admin_->issue_grant(device, std::nullopt); }), c.message);
        EXPECT_EQ(secure_->calls(Operation::read), reads);
    }
    // The one grant is the administrator's own.
    EXPECT_EQ(count(admin_conn(), "SELECT count(*) FROM grants"), 1);
}

TEST_F(IssueGrantTest, ANameOfSixtyFourBytesPasses) {
    const model::Device device = stranger(std::string(64, 'n'));
    const Grants grants = admin_->issue_grant(device, std::nullopt);
    // The administrator and the new device.
    EXPECT_EQ(grants.size(), 2u);
}

TEST_F(IssueGrantTest, OnlyTheAdministratorEnrolsEvenWithAValidInvitation) {
    const kelvorn::test::InEnglish in_english;
    // Goes straight into the joiner's own database and is valid for another 600 seconds, so the
    // refusal can only come from the device's role. The table holds a hash of the token, not the
    // token.
    sqlite::Statement st = joiner_conn().prepare("INSERT INTO invites(token_hash,expires) VALUES (?,?)");
    st.bind_text(1, crypto::hash_bytes(token('a'))).bind_int64(2, NOW_SECONDS + 600);
    st.run();
    EXPECT_EQ(message_of([&] { joiner_->issue_grant(stranger(), token('a')); }), "this device cannot enroll peers");
}

TEST_F(IssueGrantTest, AnUnknownTokenIsAnInvalidInvitation) {
    const kelvorn::test::InEnglish in_english;
    invite(token('a'), NOW_SECONDS - 10);  // expired, but another token's row
    // The answer is "invalid" and not "expired", so the row found under the other token had no
    // influence.
    EXPECT_EQ(message_of([&] { admin_->issue_grant(stranger(), token('b')); }), "invalid invitation");
}

TEST_F(IssueGrantTest, AnInvitationHoldsThroughItsLastSecond) {
    const kelvorn::test::InEnglish in_english;
    // Expiry equal to the current second is still accepted; the limit is inclusive.
    invite(token('a'), NOW_SECONDS);
    const model::Device device = joiner_device();
    const Grants grants = admin_->issue_grant(device, token('a'));
    EXPECT_EQ(ids_of(grants).size(), 2u);
    // The invitation records a digest of the whole device record and not just its id, so any
    // changed field counts as another record.
    EXPECT_EQ(used_by(token('a')), crypto::digest(device));

    // 1000 ms move the clock one second past the expiry. Expiry is decided before use: the device
    // that already joined gets no repeat, and the stranger is not told that the invitation was
    // used.
    clock_->advance(1000);
    EXPECT_EQ(message_of([&] { admin_->issue_grant(device, token('a')); }), "invitation expired");
    EXPECT_EQ(message_of([&] { admin_->issue_grant(stranger(), token('a')); }), "invitation expired");
}

TEST_F(IssueGrantTest, TheSameRecordAskingAgainGetsTheSameList) {
    invite(token('a'), NOW_SECONDS + 600);
    const model::Device device = joiner_device();
    const Grants first = admin_->issue_grant(device, token('a'));
    const Grants second = admin_->issue_grant(device, token('a'));
    // Asking again with the same record is harmless, which lets a joiner retry after a lost
    // answer.
    EXPECT_EQ(first, second);
    EXPECT_EQ(used_by(token('a')), crypto::digest(device));
}

TEST_F(IssueGrantTest, AUsedInvitationRefusesAnyOtherRecordOfTheSameDevice) {
    const kelvorn::test::InEnglish in_english;
    invite(token('a'), NOW_SECONDS + 600);
    const model::Device device = joiner_device();
    admin_->issue_grant(device, token('a'));
    // Both copies keep the id and change one field each, so their digests differ from the recorded
    // one.
    model::Device renamed = device;
    renamed.name = "renamed";
    model::Device rekeyed = device;
    rekeyed.transport_key = stranger().transport_key;
    for (const model::Device& other : {renamed, rekeyed}) {
        EXPECT_EQ(message_of([&] { admin_->issue_grant(other, token('a')); }),
                  "invitation already used by another device");
    }
    EXPECT_EQ(used_by(token('a')), crypto::digest(device));
}

TEST_F(IssueGrantTest, ARevokedDeviceGetsNoGrantWithOrWithoutAnInvitation) {
    const kelvorn::test::InEnglish in_english;
    const model::Device device = stranger();
    testing_support::run_bound(admin_conn(), "INSERT INTO revocations(id,json) VALUES (?,'{}')",
                               {device.id.to_string()});
    invite(token('a'), NOW_SECONDS + 600);
    EXPECT_EQ(message_of([&] { admin_->issue_grant(device, std::nullopt); }), "device revoked");
    EXPECT_EQ(message_of([&] { admin_->issue_grant(device, token('a')); }), "device revoked");
    // The refusal leaves the invitation unused, and no grant is added.
    EXPECT_EQ(used_by(token('a')), std::nullopt);
    EXPECT_EQ(count(admin_conn(), "SELECT count(*) FROM grants"), 1);
}

TEST_F(IssueGrantTest, AGrantedRecordWithoutATokenGetsTheUnchangedList) {
    const model::Device device = stranger();
    const Grants first = admin_->issue_grant(device, std::nullopt);
    // A repeated request adds no second grant and does not issue the existing one anew.
    EXPECT_EQ(admin_->issue_grant(device, std::nullopt), first);
}

TEST_F(IssueGrantTest, TheListHoldsEveryGrantByDeviceIdAndEachVerifies) {
    std::vector<std::string> expected{admin_->identity().device.id.to_string()};
    Grants grants;
    for (int i = 0; i < 5; ++i) {
        const model::Device device = stranger("device " + std::to_string(i));
        expected.push_back(device.id.to_string());
        grants = admin_->issue_grant(device, std::nullopt);
    }
    // Device ids are not created in order, so the expected list is sorted by their text form.
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(ids_of(grants), expected);
    const model::Context ctx = admin_->context();
    for (const auto& g : grants) EXPECT_NO_THROW(store::check_grant(g, ctx));
}

TEST_F(IssueGrantTest, TheSixtyFifthDeviceIsRefusedAndItsInvitationStaysOpen) {
    const kelvorn::test::InEnglish in_english;
    // The loop adds 63 devices, which with the administrator's own grant makes 64, the most
    // allowed.
    for (int i = 1; i < 64; ++i) admin_->issue_grant(stranger(), std::nullopt);
    invite(token('a'), NOW_SECONDS + 600);
    EXPECT_EQ(message_of([&] { admin_->issue_grant(stranger(), token('a')); }),
              "collection limit exceeded for grants");
    // The refused call does not use up the invitation, and the count below stays at 64.
    EXPECT_EQ(used_by(token('a')), std::nullopt);
    EXPECT_EQ(count(admin_conn(), "SELECT count(*) FROM grants"), 64);
}

}  // namespace
}  // namespace kelvorn::membership
