#pragma once
// The pieces of a collection that the log, sync, replay, purge, membership and
// projection suites all build by hand: the plain contact, devices with fresh
// keys and their grants, events signed along a chain, and readers that show
// what a profile holds. The suites' own support headers build on these.
#include <gtest/gtest.h>

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/secret.hpp"
#include "base/time.hpp"
#include "base/uuid.hpp"
#include "crypto/crypto.hpp"
#include "model/collection.hpp"
#include "model/event.hpp"
#include "model/model.hpp"
#include "projection/chain.hpp"
#include "sqlite/sqlite.hpp"
#include "store/admission.hpp"
#include "store/identity.hpp"
#include "store/store.hpp"
#include "../store/support.hpp"
#include "events.hpp"

namespace kelvorn::collection_support {

// 2025-03-01T18:04:05.750Z: the fraction must never count as a second.
inline constexpr std::int64_t NOW_MILLIS = 1'740'852'245'750;
// The same instant as an event timestamp carries it.
inline constexpr std::string_view NOW_TEXT = "2025-03-01T18:04:05Z";

// The contact with only the six keys that are always required.
inline model::Qso contact(std::string call = "DL2XYZ") {
    model::Qso q;
    q.station_callsign = "SP1ABC";
    q.call = std::move(call);
    q.operator_ = "SP1ABC";
    q.start_utc = "2024-05-01T12:00:00Z";
    q.band = "20m";
    q.mode = "FT8";
    return q;
}

inline model::Confirmation lotw(std::string received = "Y") {
    model::Confirmation c;
    c.channel = "lotw_rcvd";
    c.fields = {{"LOTW_QSL_RCVD", std::move(received)}};
    return c;
}

// A device record with fresh signing and transport keys, and the signer that
// goes with it.
struct KeyedDevice {
    model::Device device;
    std::shared_ptr<crypto::Signer> signer;
};

inline KeyedDevice new_device(std::string name) {
    const base::SecretBuffer secret = crypto::random_key();
    KeyedDevice k;
    k.signer = std::make_shared<crypto::Signer>(crypto::Signer::from_secret(secret.view()));
    k.device = model::Device{base::Uuid::v4(), std::move(name), k.signer->public_key(),
                             crypto::x25519_public_of(crypto::random_key().view())};
    return k;
}

inline crypto::Signed<model::Grant> grant(const base::Uuid& collection, model::Device device,
                                          const crypto::Signer& authority) {
    return crypto::Signed<model::Grant>::create(model::Grant{collection, std::move(device)}, authority,
                                                crypto::tag::grant);
}

// The first column of the first row; -1 where there is no row.
inline std::int64_t count(sqlite::Connection& conn, std::string_view sql,
                          std::initializer_list<std::string_view> texts = {}) {
    sqlite::Statement st = conn.prepare(sql);
    int i = 0;
    for (std::string_view t : texts) st.bind_text(++i, t);
    return st.step() ? st.column_int64(0) : -1;
}

// The rows of one query, each column as text, NULL spelled out.
inline std::string rows_of(sqlite::Connection& conn, std::string_view sql) {
    std::string out;
    sqlite::Statement st = conn.prepare(sql);
    while (st.step()) {
        for (int i = 0; i < st.column_count(); ++i) {
            if (st.column_is_null(i))
                out += "NULL";
            else if (st.column_type(i) == sqlite::Type::integer)
                out += std::to_string(st.column_int64(i));
            else
                out += st.column_text(i);
            out += '|';
        }
        out += '\n';
    }
    return out;
}

// Every row of the named tables, in rowid order, so that a refusal can be shown
// to leave nothing.
inline std::string dump_tables(sqlite::Connection& conn, const std::vector<std::string>& tables) {
    std::string out;
    // Names come from the caller's list or the schema itself, never from outside.
    for (const std::string& table : tables)
        out += table + '\n' + rows_of(conn, "SELECT * FROM \"" + table + "\" ORDER BY rowid");
    return out;
}

// The same over every table of the profile, tables by name.
inline std::string dump(sqlite::Connection& conn) {
    std::vector<std::string> tables;
    {
        sqlite::Statement st = conn.prepare("SELECT name FROM sqlite_master WHERE type='table' ORDER BY name");
        while (st.step()) tables.emplace_back(st.column_text(0));
    }
    return dump_tables(conn, tables);
}

// A profile that made its own collection, so it holds an identity, a context
// and its own grant, as a writing device does; its store reads a clock that
// moves only when a test moves it.
class WritingProfileTest : public store::testing_support::StoreTest {
protected:
    void SetUp() override {
        StoreTest::SetUp();
        store_.emplace(store::Store::init_with_secure_store(profile(), "radio", true, secure_));
        clock_ = std::make_shared<base::ManualClock>(NOW_MILLIS);
        store_->set_clock(clock_);
        identity_.emplace(store_->identity());
        context_ = store_->context();
        granted_.emplace(identity_->device.id, store_->grant());
        own_ = std::make_shared<crypto::Signer>(crypto::Signer::from_secret(identity_->signing_secret.view()));
    }
    void TearDown() override {
        store_.reset();
        StoreTest::TearDown();
    }

    sqlite::Connection& conn() { return store_->connection(); }
    const base::Uuid& own_device() const { return identity_->device.id; }

    std::optional<store::Store> store_;
    std::shared_ptr<base::ManualClock> clock_;
    std::optional<store::Identity> identity_;
    model::Context context_;
    store::GrantedDevices granted_;
    std::shared_ptr<crypto::Signer> own_;
};

}  // namespace kelvorn::collection_support
