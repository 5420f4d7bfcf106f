/*
 * Runs the in-memory store through the shared contract checks, then through its test controls:
 * injected failures, call counts, a lock and altered reads. Stores are never shared between tests,
 * so no control or entry carries over. A control stays in force until its count runs out or it is
 * cleared. Entries a test needs are therefore filed before the control that would block them, and
 * the control is lifted again to see what the store still holds.
 */
#include "secure_store/memory.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "contract.hpp"

namespace kelvorn::secure_store::test {
namespace {

TEST(MemorySecureStore, KeepsTheContract) {
    MemorySecureStore store;
    check_round_trip_and_no_replace(store);
    check_remove(store);
    // Both checks remove whatever they file, so an entry left here means a removal did not take
    // effect.
    EXPECT_EQ(store.size(), 0u);
}

TEST(MemorySecureStore, RacingCreatorsOfOneEntryHaveOneWinner) {
    // One double shared by both handles: the doubles of two logbooks are one store.
    auto shared = std::make_shared<MemorySecureStore>();
    // Both handles must reach the same object. With a fresh double for each, both creates would
    // succeed and the check would count two winners instead of one.
    check_racing_creators([&] { return shared; }, 200);
}

TEST(MemorySecureStore, InjectedFailuresChangeNothingAndAreCounted) {
    const Error refused("refused by test");
    const auto id = base::Uuid::v4();
    struct Case {
        const char* name;
        Operation op;
        std::function<void(MemorySecureStore&)> call;
        bool stored_after;  // whether `id` is stored once the failed call is over
    };
    const Case cases[] = {
        {"create", Operation::create,
         [&](MemorySecureStore& s) { s.create(id, base::SecretBuffer("x")); }, false},
        {"read", Operation::read, [&](MemorySecureStore& s) { s.read(id); }, true},
        {"remove", Operation::remove, [&](MemorySecureStore& s) { s.remove(id); }, true},
    };
    for (const auto& k : cases) {
        MemorySecureStore store;
        // Create starts from an empty store: a filed entry would make the healed call fail as a
        // duplicate, and filing it would add one to the count checked below.
        if (k.op != Operation::create) store.create(id, base::SecretBuffer("x"));
        store.fail(k.op, refused);
        for (int i = 0; i < 3; ++i) {
            const Error e = failure_of([&] { k.call(store); });
            EXPECT_EQ(e.full_message(), "refused by test") << k.name;
        }
        EXPECT_EQ(store.contains(id), k.stored_after) << k.name;
        EXPECT_EQ(store.calls(k.op), 3u) << k.name;
        // Healing does not reset the counter, so the successful call is the fourth.
        store.heal(k.op);
        EXPECT_NO_THROW(k.call(store)) << k.name;
        EXPECT_EQ(store.calls(k.op), 4u) << k.name;
    }
}

TEST(MemorySecureStore, CountedFailuresStopByThemselves) {
    MemorySecureStore store;
    const auto id = base::Uuid::v4();
    // The third argument limits the failure to two calls. Failed calls store nothing, so the third
    // create finds the id free, and all three are counted.
    store.fail(Operation::create, Error("first two fail"), 2);
    EXPECT_THROW(store.create(id, base::SecretBuffer("a")), Error);
    EXPECT_THROW(store.create(id, base::SecretBuffer("a")), Error);
    EXPECT_NO_THROW(store.create(id, base::SecretBuffer("a")));
    EXPECT_EQ(store.calls(Operation::create), 3u);
    EXPECT_EQ(store.calls(Operation::read), 0u);

    // A failure of one operation leaves the others alone.
    store.fail(Operation::remove, Error("no removal"));
    EXPECT_EQ(text_of(store.read(id)), "a");
    EXPECT_THROW(store.remove(id), Error);
    store.heal_all();
    EXPECT_NO_THROW(store.remove(id));
}

TEST(MemorySecureStore, ALockedStoreFailsLikeALockedCredentialStore) {
    MemorySecureStore store;
    const auto present = base::Uuid::v4();
    store.create(present, base::SecretBuffer("p"));
    store.set_locked(true);

    const Error create = failure_of([&] { store.create(base::Uuid::v4(), base::SecretBuffer("n")); });
    EXPECT_EQ(create.full_message(), UNAVAILABLE);
    EXPECT_TRUE(create.has_marker(UNAVAILABLE_MARKER));
    EXPECT_EQ(failure_of([&] { store.read(present); }).full_message(), UNAVAILABLE);
    EXPECT_EQ(failure_of([&] { store.remove(present); }).full_message(), CANNOT_REMOVE);
    // One entry proves two things: the refused create added nothing and the refused remove deleted
    // nothing.
    EXPECT_EQ(store.ids(), std::vector<base::Uuid>{present}) << "something was written";

    // An injected failure is what the test asked for, locked or not.
    store.fail(Operation::read, Error("chosen"));
    EXPECT_EQ(failure_of([&] { store.read(present); }).full_message(), "chosen");

    store.heal_all();
    store.set_locked(false);
    EXPECT_EQ(text_of(store.read(present)), "p");
}

TEST(MemorySecureStore, AlteredReadsLeaveTheStoredBytesAlone) {
    MemorySecureStore store;
    const auto id = base::Uuid::v4();
    store.create(id, base::SecretBuffer("stored"));
    store.alter_reads([](base::SecretBuffer& b) { b.data()[0] = 'S'; });
    EXPECT_EQ(text_of(store.read(id)), "Stored");
    EXPECT_EQ(text_of(store.read(id)), "Stored") << "the alteration reached the stored copy";
    // An empty function turns the alteration off. Had it reached the stored bytes, this read would
    // still give the capital letter.
    store.alter_reads({});
    EXPECT_EQ(text_of(store.read(id)), "stored");
}

TEST(MemorySecureStore, TheCreatedValueIsACopy) {
    // The caller wipes its buffer after create; the stored secret must survive that.
    MemorySecureStore store;
    const auto id = base::Uuid::v4();
    {
        base::SecretBuffer secret("value");
        store.create(id, secret);
        secret.clear();
    }
    EXPECT_EQ(text_of(store.read(id)), "value");
}

}  // namespace
}  // namespace kelvorn::secure_store::test
