#pragma once
// A writing device's profile (it made its own collection, so it holds an
// identity, a context and its own grant), a second granted device for events
// from elsewhere, and a dump of every table to show that a refusal left nothing.
#include <gtest/gtest.h>

#include <map>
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
#include "../support/collection.hpp"

namespace kelvorn::eventlog::testing_support {

using collection_support::contact;
using projection::Incoming;
using store::testing_support::message_of;

inline model::Qso with_fields(model::Qso q, std::map<std::string, std::string> fields) {
    for (auto& [name, value] : fields) q.fields[name] = value;
    return q;
}

// A device of the collection other than this one, with its own signing key.
using Peer = collection_support::KeyedDevice;

class LogTest : public collection_support::WritingProfileTest {
protected:
    // Granted by the collection's authority, which this profile holds.
    Peer peer(std::string name = "field") {
        Peer p = collection_support::new_device(std::move(name));
        store::insert_json(conn(), store::Table::grants, p.device.id.to_string(),
                           collection_support::grant(context_.collection, p.device,
                                                     crypto::Signer::from_secret(identity_->authority_secret->view())));
        return p;
    }

    // An event made by hand, so that tests choose every link themselves.
    Incoming event(const crypto::Signer& signer, const base::Uuid& device, std::uint64_t sequence,
                   std::optional<std::string> previous, const base::Uuid& entity, model::EventType type,
                   model::Change change, std::vector<std::string> parents = {}) {
        return collection_support::signed_incoming(
            signer, collection_support::event_body({context_.collection, device, sequence, std::move(previous),
                                                    std::string(collection_support::NOW_TEXT)},
                                                   entity, type, std::move(change), std::move(parents)));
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
    std::int64_t count(std::string_view sql) { return collection_support::count(conn(), sql); }

    // Every row of every table of the profile, tables by name.
    std::string dump() { return collection_support::dump(conn()); }
};

}  // namespace kelvorn::eventlog::testing_support
