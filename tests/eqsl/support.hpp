#pragma once
// A writing logbook on a real database with an in-memory secure store, eQSL
// accounts made through eqsl::configure, contacts logged and edited through the
// store's own writers; and the fake eQSL site behind a loopback HTTPS server,
// which the suites reach through the real eqsl::Web.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/time.hpp"
#include "base/uuid.hpp"
#include "eqsl/eqsl.hpp"
#include "i18n/i18n.hpp"
#include "model/event.hpp"
#include "model/model.hpp"
#include "store/store.hpp"
#include "store/tables.hpp"
#include "../store/support.hpp"
#include "../support/fake_eqsl_site.hpp"
#include "../support/https_server.hpp"

namespace kelvorn::eqsl::test {

inline constexpr std::string_view LOGIN =
    "eQSL did not accept the user name or password. Check them in Settings → Confirmations → eQSL.";
inline constexpr std::string_view UNREACHABLE = "Cannot connect to eQSL. Try again.";

// The whole chain of the failure, or "(no error)".
using store::testing_support::message_of;

// The suites read the English texts.
class English : public ::testing::Test {
protected:
    void SetUp() override { i18n::set_english(true); }
    void TearDown() override { i18n::set_english(false); }
};

// Distinctive, and it changes under form encoding.
inline constexpr std::string_view PASSWORD = "Qx9 p&ss%w0rd#Zk";

inline model::Qso contact(std::string call, std::string start, std::string station = "SP1ABC") {
    model::Qso q;
    q.station_callsign = std::move(station);
    q.call = std::move(call);
    q.operator_ = "SP1ABC";
    q.start_utc = std::move(start);
    q.band = "20m";
    q.mode = "FT8";
    q.frequency_hz = 14'074'000;
    q.rst_sent = "-10";
    q.rst_rcvd = "-12";
    q.fields["NOTES"] = "kept here";
    return q;
}

class EqslStore : public store::testing_support::StoreTest {
protected:
    void SetUp() override {
        StoreTest::SetUp();
        i18n::set_english(true);
        store_.emplace(store::Store::init_with_secure_store(profile(), "radio", true, secure_));
        for (const base::Uuid& id : secure_->ids()) identity_.push_back(id);
    }
    void TearDown() override {
        store_.reset();
        i18n::set_english(false);
        StoreTest::TearDown();
    }
    store::Store& s() { return *store_; }

    void account(std::string_view user, std::string_view password = PASSWORD, std::string_view nickname = "") {
        configure(s(), user, password, nickname);
    }
    base::Uuid log(const model::Qso& q) {
        const base::Uuid id = base::Uuid::v4();
        s().create_event(id, model::Change::put(q), {});
        return id;
    }
    void edit(const base::Uuid& id, const std::function<void(model::Qso&)>& change) {
        const model::QsoView v = s().raw_view(id);
        model::Qso q = *v.qso();
        change(q);
        s().create_event(id, model::Change::put(std::move(q)), v.heads());
    }
    void remove(const base::Uuid& id) { s().create_event(id, model::Change::deletion(), s().raw_view(id).heads()); }
    // The views as the store gives them (ascending id), kept for the call.
    std::vector<const model::QsoView*> views() {
        held_ = s().views();
        std::vector<const model::QsoView*> out;
        for (const model::QsoView& v : held_) out.push_back(&v);
        return out;
    }
    std::string field(const base::Uuid& id, const std::string& name) {
        const model::QsoView v = s().view(id);
        if (!v.qso()) return "";
        auto it = v.qso()->fields.find(name);
        return it == v.qso()->fields.end() ? "" : it->second;
    }
    std::vector<base::Uuid> service_secrets() const {
        std::vector<base::Uuid> out;
        for (const base::Uuid& id : secure_->ids())
            if (std::find(identity_.begin(), identity_.end(), id) == identity_.end()) out.push_back(id);
        return out;
    }
    std::string message(const std::function<void()>& f) {
        try {
            f();
        } catch (const Error& e) {
            return e.full_message();
        }
        return "(no error)";
    }

    std::optional<store::Store> store_;
    std::vector<model::QsoView> held_;
    std::vector<base::Uuid> identity_;
};

// The fake site on loopback, the seam pointed at it for each test.
class EqslSite : public EqslStore {
protected:
    static void SetUpTestSuite() { ca_ = new kelvorn::test::TestCa("eqsl"); }
    static void TearDownTestSuite() {
        delete ca_;
        ca_ = nullptr;
    }
    void SetUp() override {
        EqslStore::SetUp();
        server_ = std::make_unique<kelvorn::test::HttpsServer>(*ca_);
        server_->keep_multipart_raw();
        // A suite's own routes come first and win over the site's.
        routes(server_->server());
        site_.route(server_->server());
        server_->start();
        http::Seam seam = server_->seam(*ca_);
        seam.timeout = std::chrono::milliseconds(3000);
        http::set_seam(seam);
    }
    void TearDown() override {
        http::set_seam(std::nullopt);
        server_->shutdown();
        server_.reset();
        EqslStore::TearDown();
    }
    virtual void routes(httplib::SSLServer&) {}

    inline static kelvorn::test::TestCa* ca_ = nullptr;
    std::unique_ptr<kelvorn::test::HttpsServer> server_;
    kelvorn::test::FakeEqslSite site_;
};

}  // namespace kelvorn::eqsl::test
