/*
 * Provides the fixture that the LoTW suites derive from. SetUp opens a new store over the base
 * fixture's profile and secure store, sets its clock to NOW and remembers which secure-store ids
 * exist at that point. After that, account() adds a password and its entry in the accounts map,
 * while log() and edit() write contacts as events. Edits start from raw_view(), checks through
 * field() read view(). TearDown drops the store before the base fixture is taken down.
 */
#pragma once
// A writing logbook on a real database with an in-memory secure store, LoTW
// accounts put straight into it, contacts logged through the store's own
// writers; and the stand-in for TQSL that the upload suites run.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "base/time.hpp"
#include "base/uuid.hpp"
#include "i18n/i18n.hpp"
#include "lotw/lotw.hpp"
#include "model/event.hpp"
#include "model/model.hpp"
#include "replay/rebuild.hpp"
#include "store/store.hpp"
#include "store/tables.hpp"
#include "../support/collection.hpp"
#include "../support/tqsl_stand_in.hpp"

namespace kelvorn::lotw::test {

namespace fs = std::filesystem;
using kelvorn::test::read_all;
using kelvorn::test::StandIn;
using kelvorn::test::write_all;

// Contains characters with a meaning in URL-encoded forms (&, =, + and %), a space and a two-byte
// UTF-8 letter, so a password passed on without proper escaping comes out different.
inline constexpr std::string_view PASSWORD = "s3cr&t=pa ss+\xC3\xA9%";
// 2024-05-10T08:00:00Z
inline constexpr std::int64_t NOW = 1'715'328'000'000;

// operator_ stays SP1ABC whatever station is passed, so only station_callsign decides the group a
// contact falls into.
inline model::Qso contact(std::string call, std::string start, std::string station = "SP1ABC") {
    model::Qso q;
    q.station_callsign = std::move(station);
    q.call = std::move(call);
    q.operator_ = "SP1ABC";
    q.start_utc = std::move(start);
    q.band = "20m";
    q.mode = "FT8";
    q.frequency_hz = 14'074'000;
    q.fields["NOTES"] = "kept here";
    return q;
}

class LotwStore : public store::testing_support::StoreTest {
protected:
    static void SetUpTestSuite() { projection::register_rebuild(); }
    void SetUp() override {
        StoreTest::SetUp();
        i18n::set_english(true);
        store_.emplace(store::Store::init_with_secure_store(profile(), "radio", true, secure_));
        clock_ = std::make_shared<base::ManualClock>(NOW, 1'000'000);
        store_->set_clock(clock_);
        // Taken before any account exists, so service_secrets() can subtract exactly these ids
        // later.
        const std::vector<base::Uuid> identity = secure_->ids();
        own_secrets_.insert(identity.begin(), identity.end());
    }
    void TearDown() override {
        store_.reset();
        i18n::set_english(false);
        StoreTest::TearDown();
    }
    // The secure-storage entries besides the identity's.
    std::vector<base::Uuid> service_secrets() const {
        std::vector<base::Uuid> out;
        for (const base::Uuid& id : secure_->ids())
            if (!own_secrets_.contains(id)) out.push_back(id);
        return out;
    }
    store::Store& s() { return *store_; }
    // A second store on the same profile, for changes that arrive from elsewhere while store_ is
    // open.
    store::Store other() { return store::Store::open_with_secure_store(profile(), secure_); }

    // The map is read, extended and written back whole, so other logins stay. Calling it twice for
    // one login points the map at the new id and leaves the earlier secret in the secure store.
    base::Uuid account(const std::string& login, std::string since = "", std::string_view password = PASSWORD) {
        const base::Uuid id = base::Uuid::v4();
        secure_->create(id, base::SecretBuffer(password));
        Accounts map = accounts(s());
        map[login] = Account{id, std::move(since)};
        store::set_meta(s().connection(), ACCOUNTS_KEY, map);
        return id;
    }
    base::Uuid log(const model::Qso& q) {
        const base::Uuid id = base::Uuid::v4();
        s().create_event(id, model::Change::put(q), {});
        return id;
    }
    // The new event names the heads just read as its parents, where log() passes none for a first
    // event. The id must belong to a contact that has a QSO, since v.qso() is dereferenced
    // unchecked.
    void edit(const base::Uuid& id, const std::function<void(model::Qso&)>& change) {
        const model::QsoView v = s().raw_view(id);
        model::Qso q = *v.qso();
        change(q);
        s().create_event(id, model::Change::put(std::move(q)), v.heads());
    }
    // The contact's field with its confirmations laid over; "" without it.
    std::string field(const base::Uuid& id, const std::string& name) {
        const model::QsoView v = s().view(id);
        if (!v.qso()) return "";
        auto it = v.qso()->fields.find(name);
        return it == v.qso()->fields.end() ? "" : it->second;
    }
    // The database files' bytes, to show that nothing changed.
    std::string database_bytes() {
        // Moves the write-ahead log into the main file first; otherwise committed changes could be
        // absent from the bytes read.
        s().connection().execute("PRAGMA wal_checkpoint(TRUNCATE)");
        return read_all(database());
    }
    // An empty result means that f returned normally. Exceptions other than Error pass through and
    // fail the test.
    std::string failure(const std::function<void()>& f) {
        try {
            f();
        } catch (const Error& e) {
            return e.message();
        }
        return "";
    }

    std::set<base::Uuid> own_secrets_;
    std::optional<store::Store> store_;
    std::shared_ptr<base::ManualClock> clock_;
};

}  // namespace kelvorn::lotw::test
