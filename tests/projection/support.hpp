#pragma once
// A real profile in a private folder, and hand-made events and nodes for the
// projection suites.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/uuid.hpp"
#include "crypto/crypto.hpp"
#include "model/event.hpp"
#include "projection/graph.hpp"
#include "secure_store/memory.hpp"
#include "sqlite/sqlite.hpp"
#include "store/store.hpp"
#include "../store/support.hpp"
#include "../support/collection.hpp"

namespace kelvorn::projection::testing_support {

namespace fs = std::filesystem;

// The store suites' private folder, with a profile made in it.
class ProfileTest : public store::testing_support::StoreTest {
protected:
    void SetUp() override {
        StoreTest::SetUp();
        // Without a collection the profile holds no grant, so every row a test
        // sees is one it wrote.
        store_.emplace(store::Store::init_with_secure_store(profile(), "radio", false, secure_));
    }
    void TearDown() override {
        store_.reset();
        StoreTest::TearDown();
    }

    sqlite::Connection& conn() { return store_->connection(); }

    std::optional<store::Store> store_;
};

using store::testing_support::message_of;
using store::testing_support::run_bound;

inline base::Uuid uuid(std::string_view text) { return base::Uuid::parse(text); }

// A digest-shaped id whose first two hex digits are `bucket`, unique by `n`.
inline std::string digest_in(std::string_view bucket, int n) {
    std::string d = crypto::hash_bytes(std::to_string(n));
    d.replace(0, 2, bucket);
    return d;
}

inline std::optional<std::string> scalar_text(sqlite::Connection& conn, std::string_view sql,
                                              std::initializer_list<std::string_view> texts = {}) {
    sqlite::Statement st = conn.prepare(sql);
    int i = 0;
    for (std::string_view t : texts) st.bind_text(++i, t);
    if (!st.step() || st.column_is_null(0)) return std::nullopt;
    return std::string(st.column_text(0));
}

// A fixed key, so that signed texts and digests are the same on every run.
inline const crypto::Signer& test_signer() {
    static const crypto::Signer signer =
        crypto::Signer::from_secret("9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60");
    return signer;
}

inline model::SignedEventText signed_event(const base::Uuid& device, std::uint64_t sequence,
                                           const base::Uuid& entity, model::Change change,
                                           std::vector<std::string> parents = {}) {
    const model::EventType type = parents.empty() ? model::EventType::qso_created : model::EventType::qso_updated;
    return model::sign_event(test_signer(),
                             collection_support::event_body({uuid("11111111-1111-4111-8111-111111111111"), device,
                                                             sequence, std::nullopt, "2026-12-15T05:00:00.000Z"},
                                                            entity, type, std::move(change), std::move(parents)));
}

}  // namespace kelvorn::projection::testing_support
