#pragma once
// Two profiles of one collection: A, the administrator that made it, and B, a
// device granted by A's authority secret and holding both grants, as a join
// leaves it. Events are written into B by hand, so tests choose every link.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/uuid.hpp"
#include "crypto/crypto.hpp"
#include "eventlog/apply.hpp"
#include "model/collection.hpp"
#include "model/event.hpp"
#include "model/model.hpp"
#include "sqlite/sqlite.hpp"
#include "store/bundle.hpp"
#include "store/store.hpp"
#include "store/tables.hpp"
#include "sync/sync.hpp"
#include "../store/support.hpp"
#include "../support/collection.hpp"

namespace kelvorn::sync::testing_support {

namespace fs = std::filesystem;
using store::testing_support::message_of;

using collection_support::contact;

// A device of the collection with its signing key, granted by the authority.
struct Member {
    model::Device device;
    std::shared_ptr<crypto::Signer> signer;
    crypto::Signed<model::Grant> grant;
};

class SyncTest : public store::testing_support::StoreTest {
protected:
    void SetUp() override {
        StoreTest::SetUp();
        a_.emplace(store::Store::init_with_secure_store(root_ / "a", "alpha", true, secure_));
        const store::Identity id = a_->identity();
        context_ = a_->context();
        authority_ = std::string(id.authority_secret->view());
        b_.emplace(store::Store::init_with_secure_store(root_ / "b", "bravo", false, secure_));
        const store::Identity bid = b_->identity();
        b_member_ = Member{bid.device,
                           std::make_shared<crypto::Signer>(crypto::Signer::from_secret(bid.signing_secret.view())),
                           grant_of(bid.device)};
        join(*b_, {a_->grant(), b_member_.grant});
    }
    void TearDown() override {
        a_.reset();
        b_.reset();
        StoreTest::TearDown();
    }

    crypto::Signed<model::Grant> grant_of(const model::Device& device) {
        return collection_support::grant(context_.collection, device, crypto::Signer::from_secret(authority_));
    }
    // What joining leaves: the context and the collection's grants.
    void join(store::Store& s, const std::vector<crypto::Signed<model::Grant>>& grants) {
        sqlite::Transaction tx(s.connection(), sqlite::Begin::immediate);
        store::set_meta(s.connection(), store::CONTEXT_KEY, context_);
        for (const auto& g : grants)
            store::insert_json(s.connection(), store::Table::grants, g.body.device.id.to_string(), g);
        tx.commit();
    }
    // A further device, granted but holding no profile here.
    Member member(std::string name = "field") {
        collection_support::KeyedDevice k = collection_support::new_device(std::move(name));
        crypto::Signed<model::Grant> grant = grant_of(k.device);
        return Member{std::move(k.device), std::move(k.signer), std::move(grant)};
    }

    // The signed event `sequence` of the member's chain, after `previous`.
    model::SignedEvent event(const Member& m, std::uint64_t sequence, const model::SignedEvent* previous,
                             const base::Uuid& entity, model::Change change, std::vector<std::string> parents = {}) {
        model::EventType type = model::EventType::qso_created;
        switch (change.kind()) {
            case model::ChangeKind::put:
                type = parents.empty() ? model::EventType::qso_created : model::EventType::qso_updated;
                break;
            case model::ChangeKind::delete_: type = model::EventType::qso_deleted; break;
            case model::ChangeKind::restore: type = model::EventType::qso_restored; break;
            case model::ChangeKind::purge: type = model::EventType::qso_purged; break;
            case model::ChangeKind::confirm: type = model::EventType::qso_confirmed; break;
        }
        std::optional<std::string> link;
        if (previous) link = model::event_digest(*previous);
        return model::sign_event(*m.signer,
                                 collection_support::event_body({context_.collection, m.device.id, sequence,
                                                                 std::move(link), "2026-12-15T06:00:00Z"},
                                                                entity, type, std::move(change), std::move(parents)))
            .envelope;
    }

    // Events written on B as its own: projected in one transaction of B's.
    void write_on_b(std::vector<model::SignedEvent> events) {
        sqlite::Transaction tx(b_->connection(), sqlite::Begin::immediate);
        projection::Applied applied =
            projection::apply(b_->connection(), context_, std::move(events), false, false, store::quiet);
        ASSERT_TRUE(applied.pending.empty());
        tx.commit();
    }
    // Three contacts, one of them changed twice: a chain of five events.
    std::vector<model::SignedEvent> b_history() {
        std::vector<model::SignedEvent> out;
        const base::Uuid first = base::Uuid::v4();
        out.push_back(event(b_member_, 1, nullptr, first, model::Change::put(contact("DL1AA"))));
        out.push_back(event(b_member_, 2, &out[0], base::Uuid::v4(), model::Change::put(contact("OK2BB"))));
        out.push_back(event(b_member_, 3, &out[1], base::Uuid::v4(), model::Change::put(contact("G3CC"))));
        out.push_back(event(b_member_, 4, &out[2], first, model::Change::put(contact("DL1AAA")),
                            {model::event_digest(out[0])}));
        out.push_back(event(b_member_, 5, &out[3], first, model::Change::deletion(),
                            {model::event_digest(out[3])}));
        return out;
    }

    // Every row of every table of a profile, tables by name.
    static std::string dump(sqlite::Connection& conn) { return collection_support::dump(conn); }
    static std::int64_t count(sqlite::Connection& conn, std::string_view sql) {
        return collection_support::count(conn, sql);
    }
    // The view rows as the views table keeps them, by contact id.
    static std::string views_of(sqlite::Connection& conn) {
        std::string out;
        sqlite::Statement st = conn.prepare("SELECT id, json, digest FROM views ORDER BY id");
        while (st.step()) {
            out += std::string(st.column_text(0)) + '|' + std::string(st.column_text(1)) + '|' +
                   std::string(st.column_text(2)) + '\n';
        }
        return out;
    }

    std::optional<store::Store> a_;
    std::optional<store::Store> b_;
    model::Context context_;
    std::string authority_;
    Member b_member_;
};

}  // namespace kelvorn::sync::testing_support
