#pragma once
// A fresh administrator profile with a manual clock, and versions as another
// device of the collection would have sent them (stored directly, as the merge
// stores what it admits).
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

#include "../store/support.hpp"
#include "base/time.hpp"
#include "crypto/crypto.hpp"
#include "shared_records/shared_records.hpp"

namespace kelvorn::shared_records::testing {

using store::testing_support::message_of;
using store::testing_support::pragma_text;

inline constexpr std::int64_t T0 = 1'772'366'400'123;  // 2026-03-01T12:00:00.123Z
inline constexpr std::int64_t FIVE_MINUTES = 5 * 60 * 1000;

// Another device of the collection: its id and signing secret.
struct Peer {
    base::Uuid id;
    base::SecretBuffer secret = crypto::random_key();
};

class SharedTest : public store::testing_support::StoreTest {
protected:
    void SetUp() override {
        StoreTest::SetUp();
        store_.emplace(store::Store::init_with_secure_store(profile(), "radio", true, secure_));
        clock_ = std::make_shared<base::ManualClock>(T0);
        store_->set_clock(clock_);
        self_ = store_->identity().device.id;
        collection_ = store_->context().collection;
    }
    void TearDown() override {
        store_.reset();
        StoreTest::TearDown();
    }

    store::Store& s() { return *store_; }
    sqlite::Connection& conn() { return store_->connection(); }
    std::int64_t rows(const std::string& sql) { return std::stoll(pragma_text(conn(), sql)); }

    template <class T>
    std::string put(store::Table table, const crypto::Signed<T>& record) {
        std::string digest = crypto::digest(record);
        store::insert_json(conn(), table, digest, record);
        return digest;
    }
    std::string put_setting(const Peer& peer, std::string key, std::string value, std::string updated_at) {
        model::SettingRecord r{collection_, std::move(key), peer.id, std::move(updated_at), std::move(value)};
        return put(store::Table::settings,
                   crypto::Signed<model::SettingRecord>::create(std::move(r), peer.secret.view(), crypto::tag::setting));
    }
    std::string put_route(const Peer& peer, std::string address, std::string updated_at) {
        model::RouteRecord r{collection_, peer.id, std::move(updated_at), std::move(address)};
        return put(store::Table::routes,
                   crypto::Signed<model::RouteRecord>::create(std::move(r), peer.secret.view(), crypto::tag::route));
    }
    std::string put_preset(const Peer& peer, const base::Uuid& id, std::string name, std::string updated_at,
                           bool deleted = false, operating::Operating op = {}) {
        if (op.station_callsign.empty()) op.station_callsign = "SP1ABC";
        operating::PresetRecord r{collection_, id, peer.id, std::move(updated_at), deleted, std::move(name),
                                  std::move(op)};
        return put(store::Table::presets, crypto::Signed<operating::PresetRecord>::create(
                                              std::move(r), peer.secret.view(), crypto::tag::preset));
    }
    // Copies of the table's first stored text under further ids until it holds
    // `total` rows: a full table without signing thousands of records (readers
    // take each digest from the text, never from the id).
    void fill(store::Table table, std::int64_t total) {
        const std::string name(store::table_name(table).view());
        const std::string text = pragma_text(conn(), "SELECT json FROM " + name + " LIMIT 1");
        ASSERT_FALSE(text.empty());
        sqlite::Transaction tx(conn());
        sqlite::Statement st = conn().prepare("INSERT INTO " + name + "(id,json) VALUES (?,?)");
        for (std::int64_t i = rows("SELECT count(*) FROM " + name); i < total; ++i) {
            st.bind_text(1, "filler-" + std::to_string(i)).bind_text(2, text);
            st.run();
        }
        tx.commit();
    }

    std::optional<store::Store> store_;
    std::shared_ptr<base::ManualClock> clock_;
    base::Uuid self_;
    base::Uuid collection_;
};

}  // namespace kelvorn::shared_records::testing
