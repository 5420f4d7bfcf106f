/*
 * Revokes a member from the administrator's store and checks who may do it, where the signed
 * record ends the device's event chain, and what happens to the rows around it. The fixture joins
 * the second store first, so each test starts with a device that holds a grant. Tests that need
 * history log a contact on the joiner and append it to the administrator's store, which stands in
 * for a sync. Afterwards the returned record is compared with the tables, because the revocation,
 * the peer row and the rebuilt views have to agree.
 */
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/uuid.hpp"
#include "crypto/crypto.hpp"
#include "model/event.hpp"
#include "model/view.hpp"
#include "projection/append.hpp"
#include "projection/chain.hpp"
#include "store/admission.hpp"
#include "store/store.hpp"
#include "support.hpp"
#include "../support/english.hpp"

namespace kelvorn::membership {
namespace {

using collection_support::contact;
using testing_support::message_of;
using testing_support::MembershipTest;
using testing_support::run_bound;
using testing_support::stranger;

class RevokeTest : public MembershipTest {
protected:
    void SetUp() override {
        // Must come first, as it creates both stores that the join below uses.
        MembershipTest::SetUp();
        joiner_->join(admin_->context(), admin_->issue_grant(joiner_device(), std::nullopt));
        joiner_id_ = joiner_device().id;
    }

    // A contact the joiner logged, as the administrator holds it after a sync.
    std::string logged_on_joiner() {
        const model::Context ctx = admin_->context();
        // Holds the joiner alone, which is enough: it is the author of the only event appended on
        // either side.
        const store::GrantedDevices granted{{joiner_id_, joiner_->grant()}};
        base::ManualClock clock(testing_support::NOW_MILLIS);
        // Stores the event in the joiner's database and returns it. The administrator knows
        // nothing of it until append_batch below.
        const model::SignedEvent event =
            projection::append_event(joiner_conn(), ctx, joiner_->identity(), granted, clock, base::Uuid::v4(),
                                     model::EventType::qso_created, model::Change::put(contact()), {});
        const std::string digest = model::event_digest(event);
        // The stored text travels with the event and its digest. The row is dereferenced unchecked
        // because append_event has just written it under that digest.
        const std::string text = *store::detail::row_text(joiner_conn(), store::Table::events, digest);
        std::vector<projection::Incoming> batch;
        batch.push_back(projection::Incoming{event, digest, text, {}});
        projection::append_batch(admin_conn(), ctx, granted, std::move(batch), true);
        return digest;
    }
    // Gives nullopt as long as the device is not revoked.
    std::optional<std::string> revocation_row(const base::Uuid& device) {
        return store::detail::row_text(admin_conn(), store::Table::revocations, device.to_string());
    }

    base::Uuid joiner_id_;
};

TEST_F(RevokeTest, NoDeviceRevokesItself) {
    const kelvorn::test::InEnglish in_english;
    EXPECT_EQ(message_of([&] { admin_->revoke(admin_->identity().device.id); }),
              "cannot revoke current administrator");
    // Also where there is no authority at all: the own id is judged first.
    EXPECT_EQ(message_of([&] { joiner_->revoke(joiner_id_); }), "cannot revoke current administrator");
}

TEST_F(RevokeTest, OnlyTheAdministratorRevokes) {
    const kelvorn::test::InEnglish in_english;
    // The administrator's id is not the joiner's own, so the call gets past the check of the own
    // id and fails for want of authority.
    EXPECT_EQ(message_of([&] { joiner_->revoke(admin_->identity().device.id); }),
              "only collection administrator can revoke");
}

TEST_F(RevokeTest, ADeviceWithoutAGrantIsUnknownAndNothingChanges) {
    const kelvorn::test::InEnglish in_english;
    const base::Uuid device = stranger().id;
    // Being listed as a peer does not make a device known; only a grant does. The row also shows
    // that a refused revocation forgets no peer.
    run_bound(admin_conn(), "INSERT INTO peers(id,json) VALUES (?,'{}')", {device.to_string()});
    EXPECT_EQ(message_of([&] { admin_->revoke(device); }), "unknown device");
    EXPECT_EQ(count(admin_conn(), "SELECT count(*) FROM revocations"), 0);
    EXPECT_EQ(count(admin_conn(), "SELECT count(*) FROM peers"), 1);
}

TEST_F(RevokeTest, ADeviceWithoutEventsIsRevokedAtSequenceZero) {
    const kelvorn::test::InEnglish in_english;
    // Put there by hand so that its removal can be seen further down.
    run_bound(admin_conn(), "INSERT INTO peers(id,json) VALUES (?,'{}')", {joiner_id_.to_string()});
    const crypto::Signed<model::Revocation> r = admin_->revoke(joiner_id_);
    const model::Context ctx = admin_->context();
    // A device without events has no last event to name, so sequence 0 goes with an absent hash.
    EXPECT_EQ(r.body, (model::Revocation{ctx.collection, joiner_id_, 0, std::nullopt}));
    EXPECT_NO_THROW(r.verify(ctx.authority, crypto::tag::revocation));
    // The row holds the canonical text of the very record that was returned.
    EXPECT_EQ(revocation_row(joiner_id_), crypto::canonical(r));
    EXPECT_EQ(count(admin_conn(), "SELECT count(*) FROM peers"), 0);
    // Its grant stays; the revocation is what shuts it out.
    const crypto::Signed<model::Grant> grant = *store::get_json<crypto::Signed<model::Grant>>(
        admin_conn(), store::Table::grants, joiner_id_.to_string());
    // The key comes from the grant itself, so a mismatch cannot be the cause and the refusal has
    // to come from the revocation.
    EXPECT_EQ(message_of([&] { admin_->authorize(grant, grant.body.device.transport_key); }), "device revoked");
    EXPECT_EQ(message_of([&] { admin_->issue_grant(grant.body.device, std::nullopt); }), "device revoked");
}

TEST_F(RevokeTest, TheRevocationEndsTheChainAtItsLastEventAndKeepsItsContacts) {
    const std::string digest = logged_on_joiner();
    const crypto::Signed<model::Revocation> r = admin_->revoke(joiner_id_);
    // The joiner logged one event, which has sequence 1. The chain ends with that event included,
    // so the record names its digest.
    EXPECT_EQ(r.body.through_sequence, 1u);
    EXPECT_EQ(r.body.through_hash, digest);
    // After the rebuild the contact the device logged before it was shut out is still there.
    EXPECT_EQ(count(admin_conn(), "SELECT count(*) FROM views WHERE state=0"), 1);
    // The event itself also stays valid, since it lies within the part of the chain that the
    // revocation keeps.
    EXPECT_EQ(count(admin_conn(), "SELECT count(*) FROM nodes WHERE valid=1"), 1);
}

// The revocation, the forgotten peer and the rebuild stand or fall together.
TEST_F(RevokeTest, AFailingRebuildLeavesNoRevocationAndKeepsThePeer) {
    const std::string digest = logged_on_joiner();
    run_bound(admin_conn(), "INSERT INTO peers(id,json) VALUES (?,'{}')", {joiner_id_.to_string()});
    // The damage is done after the import, so the event was accepted and the fault is first met
    // when the rebuild reads its text again.
    run_bound(admin_conn(), "UPDATE events SET json='not an event' WHERE id=?", {digest});
    // Column 2 is the "o" of "not": the leading "n" is taken for the start of null, which the next
    // letter breaks.
    EXPECT_EQ(message_of([&] { admin_->revoke(joiner_id_); }), "expected ident at line 1 column 2");
    EXPECT_EQ(revocation_row(joiner_id_), std::nullopt);
    EXPECT_EQ(count(admin_conn(), "SELECT count(*) FROM peers"), 1);
    // The failed call must also close its transaction, or the connection would be stuck inside it
    // for later work.
    EXPECT_FALSE(admin_conn().in_transaction());
}

TEST_F(RevokeTest, RevokingAgainStoresNothingNew) {
    logged_on_joiner();
    const crypto::Signed<model::Revocation> first = admin_->revoke(joiner_id_);
    // The second call succeeds and returns an equal record instead of failing as already revoked,
    // so repeating a revocation does no harm.
    EXPECT_EQ(admin_->revoke(joiner_id_), first);
    EXPECT_EQ(count(admin_conn(), "SELECT count(*) FROM revocations"), 1);
}

TEST_F(RevokeTest, ARevokedDeviceCanBeHidden) {
    // A real revocation here, so the row that revoke writes is shown to satisfy the check made
    // before hiding.
    admin_->revoke(joiner_id_);
    admin_->set_device_hidden(joiner_id_, true);
    EXPECT_EQ(admin_->hidden_devices(), (std::set<base::Uuid>{joiner_id_}));
}

}  // namespace
}  // namespace kelvorn::membership
