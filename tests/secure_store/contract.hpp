#pragma once
// What every SecureStore promises its callers, checked the same way against the
// in-memory double and against the Secret Service, so the double cannot drift
// from the real thing.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <latch>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/error.hpp"
#include "base/secret.hpp"
#include "base/uuid.hpp"
#include "secure_store/secure_store.hpp"

namespace kelvorn::secure_store::test {

using MakeStore = std::function<std::shared_ptr<SecureStore>()>;

inline std::string text_of(const base::SecretBuffer& b) { return std::string(b.view()); }

// The failure of `f`, or a test failure when it succeeds.
template <class F>
Error failure_of(F&& f) {
    try {
        f();
    } catch (const Error& e) {
        return e;
    }
    ADD_FAILURE() << "expected a failure";
    return Error("no failure");
}

// Bytes no text API would carry whole: NUL inside, bytes that are not UTF-8.
inline base::SecretBuffer binary_secret() {
    const std::array<std::uint8_t, 8> bytes{'k', 0x00, 'e', 0xff, 0xfe, 0x00, 'y', 0x80};
    return base::SecretBuffer(std::span<const std::uint8_t>(bytes));
}

inline void check_round_trip_and_no_replace(SecureStore& store) {
    const auto id = base::Uuid::v4();
    const auto secret = binary_secret();
    store.create(id, secret);
    EXPECT_EQ(text_of(store.read(id)), text_of(secret));

    const Error again = failure_of([&] { store.create(id, base::SecretBuffer("other")); });
    EXPECT_EQ(again.full_message(), ALREADY_EXISTS);
    EXPECT_TRUE(again.has_marker(EXISTS_MARKER));
    EXPECT_EQ(text_of(store.read(id)), text_of(secret)) << "the first value must stay";

    store.remove(id);
}

inline void check_remove(SecureStore& store) {
    const auto kept = base::Uuid::v4();
    const auto gone = base::Uuid::v4();
    store.create(kept, base::SecretBuffer("kept"));
    store.create(gone, base::SecretBuffer("gone"));

    store.remove(gone);
    const Error missing = failure_of([&] { store.read(gone); });
    EXPECT_EQ(missing.full_message(), MISSING);
    EXPECT_TRUE(missing.has_marker(MISSING_MARKER));
    EXPECT_EQ(text_of(store.read(kept)), "kept") << "removing one entry touched another";

    // Absent counts as removed, and an entry may be filed again afterwards.
    EXPECT_NO_THROW(store.remove(gone));
    EXPECT_NO_THROW(store.remove(base::Uuid::v4()));
    store.create(gone, base::SecretBuffer("again"));
    EXPECT_EQ(text_of(store.read(gone)), "again");

    store.remove(gone);
    store.remove(kept);
}

// Two creators of one entry, each through its own handle (as two logbooks
// would), released at the same moment: exactly one wins and its value stays.
inline void check_racing_creators(const MakeStore& make, int rounds) {
    for (int round = 0; round < rounds; ++round) {
        const auto id = base::Uuid::v4();
        std::array<std::shared_ptr<SecureStore>, 2> stores{make(), make()};
        std::array<std::string, 2> outcome;
        std::latch start(2);
        std::vector<std::thread> threads;
        for (int i = 0; i < 2; ++i) {
            threads.emplace_back([&, i] {
                start.arrive_and_wait();
                try {
                    stores[i]->create(id, base::SecretBuffer("value " + std::to_string(i)));
                    outcome[i] = "ok";
                } catch (const Error& e) {
                    outcome[i] = e.full_message();
                }
            });
        }
        for (auto& t : threads) t.join();
        const int winners = (outcome[0] == "ok") + (outcome[1] == "ok");
        ASSERT_EQ(winners, 1) << outcome[0] << " / " << outcome[1];
        const int winner = outcome[0] == "ok" ? 0 : 1;
        EXPECT_EQ(outcome[1 - winner], ALREADY_EXISTS);
        EXPECT_EQ(text_of(stores[0]->read(id)), "value " + std::to_string(winner));
        stores[0]->remove(id);
    }
}

}  // namespace kelvorn::secure_store::test
