#pragma once
// Two profiles in one private folder: the administrator of a new collection and
// a device that has not joined anything yet, sharing one in-memory secure store.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/time.hpp"
#include "base/uuid.hpp"
#include "crypto/crypto.hpp"
#include "model/collection.hpp"
#include "store/store.hpp"
#include "../store/support.hpp"
#include "../support/collection.hpp"

namespace kelvorn::membership::testing_support {

using store::testing_support::message_of;
using store::testing_support::run_bound;
using Grants = std::vector<crypto::Signed<model::Grant>>;

// 2025-03-01T18:04:05.750Z: the fraction must never count as a second.
inline constexpr std::int64_t NOW_MILLIS = collection_support::NOW_MILLIS;
inline constexpr std::int64_t NOW_SECONDS = 1'740'852'245;

// A device record with usable keys that no profile here owns.
inline model::Device stranger(std::string name = "stranger") {
    return collection_support::new_device(std::move(name)).device;
}

class MembershipTest : public store::testing_support::StoreTest {
protected:
    void SetUp() override {
        StoreTest::SetUp();
        admin_.emplace(store::Store::init_with_secure_store(root_ / "admin", "base", true, secure_));
        joiner_.emplace(store::Store::init_with_secure_store(root_ / "joiner", "portable", false, secure_));
        clock_ = std::make_shared<base::ManualClock>(NOW_MILLIS);
        admin_->set_clock(clock_);
    }
    void TearDown() override {
        joiner_.reset();
        admin_.reset();
        StoreTest::TearDown();
    }

    sqlite::Connection& admin_conn() { return admin_->connection(); }
    sqlite::Connection& joiner_conn() { return joiner_->connection(); }
    model::Device joiner_device() { return joiner_->identity().device; }

    void invite(std::string_view token, std::int64_t expires) {
        sqlite::Statement st = admin_conn().prepare("INSERT INTO invites(token_hash,expires) VALUES (?,?)");
        st.bind_text(1, crypto::hash_bytes(token)).bind_int64(2, expires);
        st.run();
    }
    // The digest of the device record that used the invitation; none while open.
    std::optional<std::string> used_by(std::string_view token) {
        sqlite::Statement st = admin_conn().prepare("SELECT used_by FROM invites WHERE token_hash=?");
        st.bind_text(1, crypto::hash_bytes(token));
        if (!st.step() || st.column_is_null(0)) return std::nullopt;
        return std::string(st.column_text(0));
    }

    static std::int64_t count(sqlite::Connection& conn, std::string_view sql) {
        return collection_support::count(conn, sql);
    }

    std::optional<store::Store> admin_;
    std::optional<store::Store> joiner_;
    std::shared_ptr<base::ManualClock> clock_;
};

// A 64-character invitation token, as the session server passes them on.
inline std::string token(char c) { return std::string(64, c); }

}  // namespace kelvorn::membership::testing_support
