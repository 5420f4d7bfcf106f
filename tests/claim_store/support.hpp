#pragma once
// Two stations, each a logbook of its own collection in a real database file
// (A: SP1ABC, B: DL2XYZ), on one clock that moves only when a test moves it;
// and, when a test asks, a second device of A's collection that syncs with A
// through bundles.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/time.hpp"
#include "base/uuid.hpp"
#include "claim/records.hpp"
#include "claim_store/claim_store.hpp"
#include "model/event.hpp"
#include "model/model.hpp"
#include "replay/rebuild.hpp"
#include "store/store.hpp"
#include "store/tables.hpp"
#include "../store/support.hpp"
#include "../support/claims.hpp"
#include "../support/collection.hpp"

namespace kelvorn::claim::testing_support {

using store::testing_support::message_of;

// 2025-03-01T18:04:05.750Z
inline constexpr std::int64_t NOW_MILLIS = collection_support::NOW_MILLIS;

// ASCII letters in capitals.
inline std::string upper(std::string text) {
    for (char& c : text)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return text;
}

// A contact of a station: `own` worked `call` on 20 m in CW.
inline model::Qso station_contact(std::string own, std::string call, std::string start = "2024-05-01T12:00:00Z") {
    model::Qso q = collection_support::contact(std::move(call));
    q.station_callsign = own;
    q.operator_ = std::move(own);
    q.start_utc = std::move(start);
    q.band = "20m";
    q.mode = "CW";
    q.frequency_hz = 14'025'000;
    return q;
}

class Stations : public store::testing_support::StoreTest {
protected:
    static void SetUpTestSuite() { projection::register_rebuild(); }

    void SetUp() override {
        StoreTest::SetUp();
        clock_ = std::make_shared<base::ManualClock>(NOW_MILLIS);
        a_.emplace(store::Store::init_with_secure_store(root_ / "a", "alpha", true, secure_));
        b_.emplace(store::Store::init_with_secure_store(root_ / "b", "bravo", true, secure_));
        a_->set_clock(clock_);
        b_->set_clock(clock_);
    }
    void TearDown() override {
        a2_.reset();
        a_.reset();
        b_.reset();
        StoreTest::TearDown();
    }

    // A second device of A's collection, holding what joining leaves.
    store::Store& a2() {
        if (!a2_) {
            a2_.emplace(store::Store::init_with_secure_store(root_ / "a2", "alpha two", false, secure_));
            a2_->set_clock(clock_);
            const auto grants = a_->issue_grant(a2_->identity().device, std::nullopt);
            a2_->join(a_->context(), grants);
        }
        return *a2_;
    }

    static std::string identity(store::Store& s) { return s.context().authority; }

    static model::Qso contact(std::string own, std::string call, std::string start = "2024-05-01T12:00:00Z") {
        return station_contact(std::move(own), std::move(call), std::move(start));
    }
    static base::Uuid add(store::Store& s, model::Qso q) {
        const base::Uuid id = base::Uuid::v4();
        s.create_event(id, model::Change::put(std::move(q)), {});
        return id;
    }
    static void edit(store::Store& s, const base::Uuid& id, const std::function<void(model::Qso&)>& change) {
        const model::QsoView view = s.raw_view(id);
        model::Qso q = *view.qso();
        change(q);
        s.create_event(id, model::Change::put(std::move(q)), view.heads());
    }
    static void trash(store::Store& s, const base::Uuid& id) {
        s.create_event(id, model::Change::deletion(), s.raw_view(id).heads());
    }

    // The rows of the claim tables, to show that a refusal stored nothing.
    static std::string rows(store::Store& s) {
        return collection_support::dump_tables(s.connection(), {"claims", "peer_claims", "proofs", "links"});
    }
    static std::int64_t count(store::Store& s, std::string_view table) {
        return collection_support::count(s.connection(), "SELECT count(*) FROM " + std::string(table));
    }

    // B's claim of the contact, imported by A after A linked B.
    std::string b_claim_into_a(const base::Uuid& b_contact, std::string_view label = "Bravo") {
        const LocalClaim theirs = issue(*b_, b_contact, {});
        (void)link_peer(*a_, identity(*b_), label);
        return import(*a_, theirs.envelope);
    }

    std::shared_ptr<base::ManualClock> clock_;
    std::optional<store::Store> a_;
    std::optional<store::Store> b_;
    std::optional<store::Store> a2_;
};

}  // namespace kelvorn::claim::testing_support
