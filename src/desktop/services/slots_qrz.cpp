// The QRZ logbook commands: the accounts, the count of contacts waiting for an
// upload, the check of chosen contacts and their upload; and the adoption of
// stored check receipts when a joined logbook's store opens.
#include <vector>

#include "desktop/desktop.hpp"
#include "desktop/handlers.hpp"
#include "json/json.hpp"
#include "qrz/accounts.hpp"
#include "qrz/api.hpp"
#include "qrz/check.hpp"
#include "qrz/state.hpp"
#include "store/store.hpp"

namespace kelvorn::desktop {

namespace {

json::Value outcomes_value(const std::vector<qrz::Outcome>& outcomes) {
    json::Value list = json::Value::array();
    for (const qrz::Outcome& o : outcomes) list.push(json::to_value(o));
    return list;
}

// The one transport: it holds nothing, so every command may share it.
qrz::Http& qrz_web() {
    // Made on first use; C++ runs the initialization of a local static once even when several
    // commands arrive at the same time.
    static qrz::Web transport;
    return transport;
}

}  // namespace

// Registers the QRZ commands in the handler table. Each handler opens the store for itself and
// shares only the transport with the others; fill_qrz_comparison adds the comparison's commands
// last.
void fill_qrz(Handlers& h) {
    // A hook rather than a named command: it works on a store its caller has already opened and
    // does not go through d.open().
    h.adopt_qrz_receipts = [](store::Store& s) { qrz::adopt_receipts(s); };
    h.set("qrz_accounts", [](Desktop& d, Request&) -> json::Value {
        store::Store s = d.open();
        json::Value list = json::Value::array();
        for (std::string& call : qrz::configured(s)) list.push(json::Value(std::move(call)));
        return list;
    });
    h.set("set_qrz", [](Desktop& d, Request& r) -> json::Value {
        store::Store s = d.open();
        qrz::configure(s, qrz_web(), r.get<std::string>("call"), r.get<Secret>("key").view());
        return json::Value();
    });
    h.set("clear_qrz", [](Desktop& d, Request& r) -> json::Value {
        store::Store s = d.open();
        qrz::disconnect(s, r.get<std::string>("call"));
        return json::Value();
    });
    h.set("qrz_waiting", [](Desktop& d, Request& r) -> json::Value {
        store::Store s = d.open();
        const std::optional<std::set<base::Uuid>> ids = d.chosen_ids(s, r.maybe<Selection>("selection"));
        const qrz::Accounts accounts = qrz::accounts(s);
        // The views below are raw pointers into this cache, so `log` must stay alive until
        // qrz::waiting has returned. They go in the cache's own order, without sorting by id.
        const std::shared_ptr<const LogCache> log = d.log(s);
        std::vector<const model::QsoView*> views;
        views.reserve(log->views->size());
        for (const auto& v : *log->views) views.push_back(v.get());
        json::Value answer = json::Value::object();
        answer.set("waiting", json::Value(static_cast<std::uint64_t>(qrz::waiting(accounts, views, ids))));
        return answer;
    });
    h.set("qrz_confirm", [](Desktop& d, Request& r) -> json::Value {
        const bool upload = r.get<bool>("upload");
        // One command serves both the plain check and the check with upload. two_way is called
        // only for the latter, and before the store is opened, so if it throws, nothing has been
        // opened or sent.
        if (upload) d.two_way();
        store::Store s = d.open();
        return outcomes_value(qrz::run(s, qrz_web(), r.get<std::vector<base::Uuid>>("ids"), upload, d.clock()));
    });
    h.set("qrz_send_missing", [](Desktop& d, Request& r) -> json::Value {
        // This command is there to upload, so two_way is called without a condition, again ahead
        // of the store and of the transport.
        d.two_way();
        store::Store s = d.open();
        return outcomes_value(qrz::send(s, qrz_web(), r.get<std::vector<base::Uuid>>("ids"), d.clock()));
    });
    fill_qrz_comparison(h);
}

}  // namespace kelvorn::desktop
