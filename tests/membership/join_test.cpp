/*
 * Runs a joining device through taking up a collection, then keeps the administrator's list of
 * hidden devices, with both stores open side by side. In the join tests the administrator issues
 * signed grants, the joiner gets them whole or altered, and the result is read from the joiner's
 * own database. A refused join must leave its context row and grant rows as they were, so the
 * failure cases check rows as well as the message. The hidden-device tests put revocation rows
 * straight into the administrator's database and read the list back both through the store and as
 * raw text. Messages are compared as text, some in a chosen language.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "base/uuid.hpp"
#include "crypto/crypto.hpp"
#include "i18n/i18n.hpp"
#include "membership/membership.hpp"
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
using testing_support::run_bound;
using testing_support::stranger;

class JoinTest : public MembershipTest {
protected:
    // What a host hands over after admitting the joiner: every grant it holds.
    Grants handed_over() { return admin_->issue_grant(joiner_device(), std::nullopt); }

    // Reads the raw row, not joiner_->context(), so that an absent row shows as nullopt and a
    // damaged one can be compared character by character.
    std::optional<std::string> joiner_context_text() {
        return store::detail::row_text(joiner_conn(), store::Table::meta, store::CONTEXT_KEY);
    }
    // The administrator's own grant is part of what it hands over, so a first plain join leaves
    // two rows here, not one.
    std::int64_t joiner_grants() { return count(joiner_conn(), "SELECT count(*) FROM grants"); }
};

TEST_F(JoinTest, TheHandedOverSetMakesTheDeviceAMember) {
    const Grants grants = handed_over();
    joiner_->join(admin_->context(), grants);
    EXPECT_EQ(joiner_->context(), admin_->context());
    EXPECT_EQ(joiner_->grant().body.device, joiner_device());
    // Vector equality covers order too: the rows must come back in the order in which issue_grant
    // listed them.
    EXPECT_EQ(store::all_json<crypto::Signed<model::Grant>>(joiner_conn(), store::Table::grants), grants);
    // The joined device passes the same check the administrator applies to it.
    const crypto::Signed<model::Grant> own = joiner_->grant();
    // The key passed in is the one the grant itself names, so the pair matches and a throw could
    // only come from the grant or its standing.
    EXPECT_NO_THROW(joiner_->authorize(own, own.body.device.transport_key));
}

TEST_F(JoinTest, JoiningAgainKeepsWhatIsStoredAndAddsNewGrants) {
    joiner_->join(admin_->context(), handed_over());
    admin_->issue_grant(stranger(), std::nullopt);
    // This set repeats the administrator's and the joiner's grants and adds the stranger's, giving
    // 3 rows and not 5. The repeated ones must equal what is stored, since a different record
    // under a known id is refused as a collision.
    joiner_->join(admin_->context(), handed_over());
    EXPECT_EQ(joiner_grants(), 3);
}

TEST_F(JoinTest, AGrantSetOfNoneOrMoreThanSixtyFourTouchesNothing) {
    const Grants grants = handed_over();
    // The sizes just outside the accepted range of 1 to 64.
    for (std::size_t size : {std::size_t{0}, std::size_t{65}}) {
        SCOPED_TRACE(size);
        // Copies of one properly signed grant, so that the count is what the refusal has to be
        // about.
        const Grants set(size, grants.front());
        // Taken after the grants were issued, so reads made for that do not count. An unchanged
        // number shows that the size is judged before the secure store is asked for anything.
        const std::size_t reads = secure_->calls(Operation::read);
        EXPECT_EQ(message_of([&] { joiner_->join(admin_->context(), set); }), "invalid grant set size");
        EXPECT_EQ(secure_->calls(Operation::read), reads);
    }
    EXPECT_EQ(joiner_context_text(), std::nullopt);
    EXPECT_EQ(joiner_grants(), 0);
}

TEST_F(JoinTest, TheOwnGrantMustCarryTheWholeDeviceRecord) {
    model::Device renamed = joiner_device();
    // Id and keys stay the joiner's and only the name differs. A search for the own grant by id
    // alone would accept this set.
    renamed.name = "another name";
    const Grants grants = admin_->issue_grant(renamed, std::nullopt);
    EXPECT_EQ(message_of([&] { joiner_->join(admin_->context(), grants); }), "missing own grant");
    EXPECT_EQ(joiner_context_text(), std::nullopt);
}

TEST_F(JoinTest, OneGrantOfAnotherAuthorityFailsTheWholeSet) {
    Grants grants = handed_over();
    // Kept in a named variable because view() below only refers to the buffer.
    const base::SecretBuffer other = crypto::random_key();
    // The grant names the right collection and is correctly signed, but with a foreign key. It
    // stands last, behind valid ones, so zero rows afterwards shows that the grants before it were
    // not kept either.
    grants.push_back(crypto::Signed<model::Grant>::create(model::Grant{admin_->context().collection, stranger()},
                                                          other.view(), crypto::tag::grant));
    EXPECT_EQ(message_of([&] { joiner_->join(admin_->context(), grants); }), "unexpected signing key");
    EXPECT_EQ(joiner_context_text(), std::nullopt);
    EXPECT_EQ(joiner_grants(), 0);
}

TEST_F(JoinTest, AMemberOfAnotherCollectionCannotJoin) {
    const kelvorn::test::InEnglish in_english;
    const Grants grants = handed_over();
    const model::Context offered = admin_->context();
    // Each of the two contexts differs from the offered one in one half only, first the
    // collection, then the authority. Comparing just one of the halves would let the other case
    // through.
    const model::Context other_collection{base::Uuid::v4(), offered.authority};
    const model::Context other_authority{offered.collection, crypto::public_of(crypto::random_key().view())};
    for (const model::Context& held : {other_collection, other_authority}) {
        // Written straight into the row, replacing the context of the round before, so no grants
        // come with it and the count stays at zero.
        store::set_meta(joiner_conn(), store::CONTEXT_KEY, held);
        EXPECT_EQ(message_of([&] { joiner_->join(offered, grants); }), "already belongs to another collection");
        EXPECT_EQ(joiner_->context(), held);
    }
    EXPECT_EQ(joiner_grants(), 0);
}

// A context row that does not read is no licence to write a new one over it.
TEST_F(JoinTest, AStoredContextThatDoesNotReadFailsTheJoinAndStays) {
    const Grants grants = handed_over();
    // Three ways to be unreadable: a field with a bad value, text that is not JSON, and an object
    // without its fields.
    for (const char* damaged : {"{\"collection\":\"not a uuid\"}", "not json", "{}"}) {
        SCOPED_TRACE(damaged);
        store::detail::set_meta_text(joiner_conn(), store::CONTEXT_KEY, damaged);
        const std::string message = message_of([&] { joiner_->join(admin_->context(), grants); });
        // Searching from position 0 only makes this a test of the beginning. What follows the
        // colon is the reason, which differs from case to case.
        EXPECT_EQ(message.rfind("the stored collection context cannot be read: ", 0), 0u) << message;
        EXPECT_EQ(joiner_context_text(), damaged);
        EXPECT_EQ(joiner_grants(), 0);
    }
}

TEST_F(JoinTest, ACollidingGrantRollsBackTheWholeJoin) {
    const model::Device other = stranger();
    admin_->issue_grant(other, std::nullopt);
    // From here the joiner holds three grants: the administrator's, its own and the one for the
    // other device.
    joiner_->join(admin_->context(), handed_over());

    // Signed by the right authority, but not the record stored under that id.
    const model::Context ctx = admin_->context();
    const store::Identity authority = admin_->identity();
    model::Device changed = other;
    changed.name = "changed";
    // Signs directly with the administrator's authority secret, so the altered record gets a valid
    // signature without passing through the administrator's store.
    const auto sign = [&](const model::Device& d) {
        return crypto::Signed<model::Grant>::create(model::Grant{ctx.collection, d},
                                                    authority.authority_secret->view(), crypto::tag::grant);
    };
    const model::Device added = stranger();
    // The order matters. The own grant lets the set through that check, the added one is new, and
    // the changed one collides last. If grants were stored one by one for good, the added one
    // would remain and the count would be 4.
    const Grants grants{joiner_->grant(), sign(added), sign(changed)};
    EXPECT_EQ(message_of([&] { joiner_->join(ctx, grants); }), "immutable object collision in grants");
    EXPECT_EQ(joiner_grants(), 3);
    EXPECT_EQ(store::detail::row_text(joiner_conn(), store::Table::grants, added.id.to_string()), std::nullopt);
}

class HiddenDevicesTest : public MembershipTest {
protected:
    // The language is shared by the whole process, and a test leaves it as its last case set it.
    // Resetting it here also works when an assertion ended the test early.
    void TearDown() override {
        i18n::set_english(false);
        MembershipTest::TearDown();
    }
    // Stands in for a real revocation: the body is an empty object, as the row's id is what these
    // tests need.
    void revoked(const base::Uuid& device) {
        run_bound(admin_conn(), "INSERT INTO revocations(id,json) VALUES (?,'{}')", {device.to_string()});
    }
    std::optional<std::string> stored() {
        return store::detail::row_text(admin_conn(), store::Table::meta, HIDDEN_DEVICES_KEY);
    }
};

TEST_F(HiddenDevicesTest, OnlyARevokedDeviceCanBeHiddenOrShown) {
    const base::Uuid device = stranger().id;
    struct Case {
        bool english;
        const char* message;
    };
    for (const Case& c : {Case{false, "tylko odwołane urządzenie można ukryć"},
                          Case{true, "only a revoked device can be hidden"}}) {
        i18n::set_english(c.english);
        // Showing is refused just like hiding, so both directions have to pass the same check.
        for (bool hidden : {true, false})
            EXPECT_EQ(message_of([&] { admin_->set_device_hidden(device, hidden); }), c.message);
    }
    // A refusal writes no row at all, not even an empty list.
    EXPECT_EQ(stored(), std::nullopt);
}

TEST_F(HiddenDevicesTest, TheListIsASetWrittenInAscendingOrder) {
    const base::Uuid low = base::Uuid::parse("00000000-0000-4000-8000-000000000001");
    const base::Uuid high = base::Uuid::parse("ffffffff-0000-4000-8000-000000000001");
    revoked(low);
    revoked(high);
    // Without a row the list reads as empty.
    EXPECT_TRUE(admin_->hidden_devices().empty());

    // Showing a device that is not hidden changes nothing, but the row is written.
    admin_->set_device_hidden(high, false);
    EXPECT_EQ(stored(), "[]");

    // The higher id goes in first and once more at the end. The list must still hold two entries
    // with the lower one in front, so neither insertion order nor repetition shows in the stored
    // text.
    admin_->set_device_hidden(high, true);
    admin_->set_device_hidden(low, true);
    admin_->set_device_hidden(high, true);
    EXPECT_EQ(admin_->hidden_devices(), (std::set<base::Uuid>{low, high}));
    EXPECT_EQ(stored(), "[\"" + low.to_string() + "\",\"" + high.to_string() + "\"]");

    admin_->set_device_hidden(low, false);
    EXPECT_EQ(admin_->hidden_devices(), (std::set<base::Uuid>{high}));
}

TEST_F(HiddenDevicesTest, ADamagedListIsReportedNotTakenForEmpty) {
    store::detail::set_meta_text(admin_conn(), HIDDEN_DEVICES_KEY, "[\"not a uuid\"]");
    // Two positions are named: the bad character is the first inside the string, and column 13 is
    // the string's closing quote, one bracket plus twelve characters with the quotes.
    EXPECT_EQ(message_of([&] { admin_->hidden_devices(); }),
              "UUID parsing failed: invalid character: expected an optional prefix of `urn:uuid:` followed by "
              "[0-9a-fA-F-], found `n` at 1 at line 1 column 13");
}

}  // namespace
}  // namespace kelvorn::membership
