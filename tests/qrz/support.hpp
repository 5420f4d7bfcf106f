#pragma once
// A writing logbook on a real database with an in-memory secure store and a
// manual clock, QRZ accounts put straight into it, contacts logged and edited
// through the store's own writers.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "base/time.hpp"
#include "base/uuid.hpp"
#include "i18n/i18n.hpp"
#include "model/event.hpp"
#include "model/model.hpp"
#include "replay/rebuild.hpp"
#include "qrz/accounts.hpp"
#include "qrz/state.hpp"
#include "store/store.hpp"
#include "store/tables.hpp"
#include "../support/collection.hpp"
#include "../support/fake_qrz.hpp"
#include "../support/https_server.hpp"

namespace kelvorn::qrz::test {

inline constexpr std::string_view KEY = "ABCD-1234-EF56-7890";
// 2024-05-10T08:00:00Z
inline constexpr std::int64_t NOW = 1'715'328'000'000;

inline model::Qso contact(std::string call, std::string start, std::string station = "SP1ABC") {
    model::Qso q;
    q.station_callsign = std::move(station);
    q.call = std::move(call);
    q.operator_ = "SP1ABC";
    q.start_utc = std::move(start);
    q.band = "20m";
    q.mode = "FT8";
    q.frequency_hz = 14'074'000;
    q.comment = "a comment";
    q.fields["NOTES"] = "kept here";
    return q;
}

// The fake QRZ logbook behind a loopback HTTPS server, the client's seam
// pointed at it: what a suite talks to through the real qrz::Web.
class FakeService {
public:
    explicit FakeService(const kelvorn::test::TestCa& ca) : server_(ca) {
        fake.route(server_.server());
        server_.start();
        http::set_seam(server_.seam(ca));
    }
    ~FakeService() {
        http::set_seam(std::nullopt);
        server_.shutdown();
    }
    kelvorn::test::HttpsServer& server() { return server_; }
    kelvorn::test::FakeQrz fake;

private:
    kelvorn::test::HttpsServer server_;
};

class QrzStore : public store::testing_support::StoreTest {
protected:
    void SetUp() override {
        StoreTest::SetUp();
        i18n::set_english(true);
        store_.emplace(store::Store::init_with_secure_store(profile(), "radio", true, secure_));
        clock_ = std::make_shared<base::ManualClock>(NOW, 1'000'000);
        store_->set_clock(clock_);
        const std::vector<base::Uuid> identity = secure_->ids();
        own_secrets_.insert(identity.begin(), identity.end());
    }
    // The secure-storage entries besides the identity's.
    std::vector<base::Uuid> service_secrets() const {
        std::vector<base::Uuid> out;
        for (const base::Uuid& id : secure_->ids())
            if (!own_secrets_.contains(id)) out.push_back(id);
        return out;
    }
    std::set<base::Uuid> own_secrets_;
    void TearDown() override {
        store_.reset();
        i18n::set_english(false);
        StoreTest::TearDown();
    }
    store::Store& s() { return *store_; }
    // A second connection to the same database, as another command has.
    store::Store other() { return store::Store::open_with_secure_store(profile(), secure_); }

    base::Uuid account(const std::string& call, std::string_view key = KEY) {
        const base::Uuid id = base::Uuid::v4();
        secure_->create(id, base::SecretBuffer(key));
        Accounts map = accounts(s());
        map[call] = Account{id};
        store::set_meta(s().connection(), ACCOUNTS_KEY, map);
        return id;
    }
    base::Uuid log(const model::Qso& q) {
        const base::Uuid id = base::Uuid::v4();
        s().create_event(id, model::Change::put(q), {});
        return id;
    }
    static void edit(store::Store& st, const base::Uuid& id, const std::function<void(model::Qso&)>& change) {
        const model::QsoView v = st.raw_view(id);
        model::Qso q = *v.qso();
        change(q);
        st.create_event(id, model::Change::put(std::move(q)), v.heads());
    }
    void remove(const base::Uuid& id) { s().create_event(id, model::Change::deletion(), s().raw_view(id).heads()); }
    // The contact's field with its confirmations laid over; "" without it.
    std::string field(const base::Uuid& id, const std::string& name) {
        const model::QsoView v = s().view(id);
        if (!v.qso()) return "";
        auto it = v.qso()->fields.find(name);
        return it == v.qso()->fields.end() ? "" : it->second;
    }
    std::size_t confirm_events() {
        return static_cast<std::size_t>(
            collection_support::count(s().connection(), "SELECT count(*) FROM confirmations"));
    }

    std::optional<store::Store> store_;
    std::shared_ptr<base::ManualClock> clock_;
};

}  // namespace kelvorn::qrz::test
