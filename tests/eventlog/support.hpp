#pragma once
// A writing device's profile (it made its own collection, so it holds an
// identity, a context and its own grant), a second granted device for events
// from elsewhere, and a dump of every table to show that a refusal left nothing.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/time.hpp"
#include "base/uuid.hpp"
#include "crypto/crypto.hpp"
#include "eventlog/apply.hpp"
#include "model/collection.hpp"
#include "model/event.hpp"
#include "model/model.hpp"
#include "projection/chain.hpp"
#include "sqlite/sqlite.hpp"
#include "store/store.hpp"
#include "store/tables.hpp"
#include "../store/support.hpp"

namespace kelvorn::eventlog::testing_support {

using projection::Incoming;
using store::testing_support::message_of;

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

// A device of the collection other than this one, with its own signing key.
struct Peer {
    model::Device device;
    std::shared_ptr<crypto::Signer> signer;
};

class LogTest : public store::testing_support::StoreTest {
protected:
    void SetUp() override {
        StoreTest::SetUp();
        store_.emplace(store::Store::init_with_secure_store(profile(), "radio", true, secure_));
        clock_ = std::make_shared<base::ManualClock>(1'740'852'245'750);
        store_->set_clock(clock_);
        identity_.emplace(store_->identity());
        context_ = store_->context();
        own_ = std::make_shared<crypto::Signer>(crypto::Signer::from_secret(identity_->signing_secret.view()));
    }
    void TearDown() override {
        store_.reset();
        StoreTest::TearDown();
    }

    sqlite::Connection& conn() { return store_->connection(); }
    const base::Uuid& own_device() const { return identity_->device.id; }

    // Granted by the collection's authority, which this profile holds.
    Peer peer(std::string name = "field") {
        const base::SecretBuffer secret = crypto::random_key();
        Peer p;
        p.signer = std::make_shared<crypto::Signer>(crypto::Signer::from_secret(secret.view()));
        p.device.id = base::Uuid::v4();
        p.device.name = std::move(name);
        p.device.signing_key = p.signer->public_key();
        p.device.transport_key = crypto::x25519_public_of(crypto::random_key().view());
        model::Grant grant{context_.collection, p.device};
        auto envelope = crypto::Signed<model::Grant>::create(std::move(grant), identity_->authority_secret->view(),
                                                             crypto::tag::grant);
        store::insert_json(conn(), store::Table::grants, p.device.id.to_string(), envelope);
        return p;
    }

    // An event made by hand, so that tests choose every link themselves.
    Incoming event(const crypto::Signer& signer, const base::Uuid& device, std::uint64_t sequence,
                   std::optional<std::string> previous, const base::Uuid& entity, model::EventType type,
                   model::Change change, std::vector<std::string> parents = {}) {
        model::Event e;
        e.format = std::string(model::EVENT_FORMAT);
        e.event_id = base::Uuid::v4();
        e.collection_id = context_.collection;
        e.device_id = device;
        e.sequence = sequence;
        e.timestamp = "2025-03-01T18:04:05Z";
        e.entity_id = entity;
        e.event_type = type;
        e.payload = std::move(change);
        e.previous_event_hash = std::move(previous);
        e.parents = std::move(parents);
        model::SignedEventText t = model::sign_event(signer, std::move(e));
        std::string digest = crypto::hash_bytes(t.text);
        return Incoming{std::move(t.envelope), std::move(digest), std::move(t.text)};
    }
    // The next creation of a chain whose last event is `previous` (none: the first).
    Incoming created(const Peer& p, const Incoming* previous, const base::Uuid& entity = base::Uuid::v4()) {
        return event(*p.signer, p.device.id, previous ? previous->event.body.sequence + 1 : 1,
                     previous ? std::optional<std::string>(previous->digest) : std::nullopt, entity,
                     model::EventType::qso_created, model::Change::put(contact()));
    }
    Incoming created_here(const Incoming* previous, const base::Uuid& entity = base::Uuid::v4()) {
        return created(Peer{identity_->device, own_}, previous, entity);
    }

    // Digests in the order the graph recorded them.
    std::vector<std::string> node_order() {
        std::vector<std::string> out;
        sqlite::Statement st = conn().prepare("SELECT digest FROM nodes ORDER BY ord");
        while (st.step()) out.emplace_back(st.column_text(0));
        return out;
    }
    std::int64_t count(std::string_view sql) {
        sqlite::Statement st = conn().prepare(sql);
        st.step();
        return st.column_int64(0);
    }

    // Every row of every table of the profile, tables by name.
    std::string dump() {
        std::vector<std::string> tables;
        {
            sqlite::Statement st =
                conn().prepare("SELECT name FROM sqlite_master WHERE type='table' ORDER BY name");
            while (st.step()) tables.emplace_back(st.column_text(0));
        }
        std::string out;
        for (const std::string& table : tables) {
            out += table + '\n';
            // Names come from the schema itself, never from outside.
            sqlite::Statement st = conn().prepare("SELECT * FROM \"" + table + "\" ORDER BY rowid");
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
        }
        return out;
    }

    std::optional<store::Store> store_;
    std::shared_ptr<base::ManualClock> clock_;
    std::optional<store::Identity> identity_;
    model::Context context_;
    std::shared_ptr<crypto::Signer> own_;
};

}  // namespace kelvorn::eventlog::testing_support
