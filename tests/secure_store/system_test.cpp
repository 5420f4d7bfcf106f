// SystemSecureStore against a real gnome-keyring in a private D-Bus session.
// The suite names start with "Integration" so that CTest can label them.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "contract.hpp"
#include "../support/keyring.hpp"
#include "secure_store/secure_store.hpp"

namespace kelvorn::secure_store::test {
namespace {

using Accounts = std::vector<std::string>;

// One store object goes through both checks in turn. The empty listing at the end is read from the
// keyring and shows that the checks leave no item behind.
TEST(IntegrationSystemSecureStore, KeepsTheContract) {
    KELVORN_IN_PRIVATE_KEYRING(keyring);
    SystemSecureStore store;
    check_round_trip_and_no_replace(store);
    check_remove(store);
    EXPECT_EQ(listed_accounts(), Accounts{});
}

// The id is parsed from uppercase text but filed in lowercase, so one id written in either case
// leads to the same item.
TEST(IntegrationSystemSecureStore, AnEntryIsOneItemUnderTheServiceAndTheLowercaseUuid) {
    KELVORN_IN_PRIVATE_KEYRING(keyring);
    SystemSecureStore store;
    const auto id = base::Uuid::parse("67E55044-10B1-426F-9247-BB680E5FE0C8");
    store.create(id, base::SecretBuffer("{\"signing_secret\":\"00\"}"));
    EXPECT_EQ(listed_accounts(), Accounts{"67e55044-10b1-426f-9247-bb680e5fe0c8"});
    EXPECT_EQ(text_of(store.read(id)), "{\"signing_secret\":\"00\"}");

    // The message alone would not show a duplicate item, so the listing is counted as well.
    EXPECT_EQ(failure_of([&] { store.create(id, base::SecretBuffer("x")); }).full_message(),
              ALREADY_EXISTS);
    EXPECT_EQ(listed_accounts().size(), 1u) << "a refused create filed a second item";

    store.remove(id);
    EXPECT_EQ(listed_accounts(), Accounts{});
    EXPECT_EQ(failure_of([&] { store.read(id); }).full_message(), MISSING);
}

// Each call of the factory makes a new store, so creators can work through separate objects that
// have only the keyring in common.
TEST(IntegrationSystemSecureStore, RacingCreatorsOfOneEntryHaveOneWinner) {
    KELVORN_IN_PRIVATE_KEYRING(keyring);
    check_racing_creators([] { return std::make_shared<SystemSecureStore>(); }, 5);
    EXPECT_EQ(listed_accounts(), Accounts{});
}

TEST(IntegrationSystemSecureStore, ALockedKeyringRefusesAndNothingIsWritten) {
    KELVORN_IN_PRIVATE_KEYRING(keyring);
    SystemSecureStore store;
    const auto present = base::Uuid::v4();
    // Filed while the keyring is still open, so that the calls below can be tried on an id that
    // exists and on one that does not.
    store.create(present, base::SecretBuffer("filed before the lock"));
    keyring.lock_default_collection();
    // The snapshot is taken after the lock, so files touched by locking itself do not count as a
    // change. It must not be empty, or the comparison at the end would prove nothing.
    const auto files = keyring.files_on_disk();
    ASSERT_FALSE(files.empty());

    // The unlock prompt cannot be shown here, which is a refused unlock.
    const auto fresh = base::Uuid::v4();
    const Error create = failure_of([&] { store.create(fresh, base::SecretBuffer("new")); });
    EXPECT_EQ(create.full_message(), UNAVAILABLE);
    EXPECT_TRUE(create.has_marker(UNAVAILABLE_MARKER));
    // A locked keyring must not pass for an answer about the entry: the read does not say MISSING,
    // and the create does not say ALREADY_EXISTS.
    EXPECT_EQ(failure_of([&] { store.read(present); }).full_message(), UNAVAILABLE);
    EXPECT_EQ(failure_of([&] { store.create(present, base::SecretBuffer("x")); }).full_message(),
              UNAVAILABLE);
    EXPECT_EQ(failure_of([&] { store.remove(present); }).full_message(), CANNOT_REMOVE);

    // Accounts can still be listed while the keyring is locked, and the id of the refused create
    // is not among them.
    EXPECT_EQ(listed_accounts(), Accounts{present.to_string()});
    EXPECT_EQ(keyring.files_on_disk(), files) << "the keyring files changed";
}

TEST(IntegrationSystemSecureStore, ARestartedDaemonIsReachedAgain) {
    KELVORN_IN_PRIVATE_KEYRING(keyring);
    SystemSecureStore store;
    const auto id = base::Uuid::v4();
    store.create(id, base::SecretBuffer("survives"));
    keyring.restart_daemon();
    // The first call may still meet the old daemon's session; it must not be
    // the state from then on.
    try {
        // Success and UNAVAILABLE are both accepted here. MISSING would fail the test, because it
        // would report a secret as gone that is still filed.
        store.read(id);
    } catch (const Error& e) {
        EXPECT_EQ(e.full_message(), UNAVAILABLE);
    }
    // This read stands outside the try block, so the same store object must have found the new
    // daemon by now.
    EXPECT_EQ(text_of(store.read(id)), "survives");
    store.remove(id);
}

}  // namespace
}  // namespace kelvorn::secure_store::test
