// The eQSL commands: the accounts, the count of contacts waiting for an
// upload, the upload and the inbox download. None is refused in a listener's
// logbook: eQSL confirms listening reports too.
#include <vector>

#include "desktop/desktop.hpp"
#include "desktop/handlers.hpp"
#include "desktop/log/log_cache.hpp"
#include "desktop/log/log_view.hpp"
#include "desktop/services/reviews.hpp"
#include "eqsl/eqsl.hpp"
#include "json/json.hpp"
#include "store/store.hpp"

namespace kelvorn::desktop {

namespace {

// The one transport: it holds nothing, so every command may share it.
eqsl::Http& eqsl_web() {
    static eqsl::Web transport;
    return transport;
}

// The cached views in ascending id order, which the counts and the pairing rely on.
std::vector<const model::QsoView*> by_id(const LogCache& log) {
    std::vector<const model::QsoView*> views;
    views.reserve(log.positions->size());
    for (const auto& [id, at] : log.positions->entries()) views.push_back((*log.views)[at].get());
    return views;
}

}  // namespace

void fill_eqsl(Handlers& h) {
    h.set("eqsl_accounts", [](Desktop& d, Request&) -> json::Value {
        store::Store s = d.open();
        json::Value list = json::Value::array();
        for (const eqsl::AccountView& a : eqsl::configured(s)) list.push(json::to_value(a));
        return list;
    });
    h.set("set_eqsl", [](Desktop& d, Request& r) -> json::Value {
        store::Store s = d.open();
        eqsl::configure(s, r.get<std::string>("user"), r.get<Secret>("password").view(),
                        r.get<std::string>("nickname"));
        return json::Value();
    });
    h.set("clear_eqsl", [](Desktop& d, Request& r) -> json::Value {
        store::Store s = d.open();
        eqsl::disconnect(s, r.get<std::string>("user"));
        return json::Value();
    });
    h.set("eqsl_waiting", [](Desktop& d, Request&) -> json::Value {
        store::Store s = d.open();
        const eqsl::Accounts accounts = eqsl::accounts(s);
        const std::shared_ptr<const LogCache> log = d.log(s);
        // Counts need no order: the cache's own order serves.
        std::vector<const model::QsoView*> views;
        views.reserve(log->views->size());
        for (const auto& v : *log->views) views.push_back(v.get());
        const auto [waiting, other] = eqsl::waiting(accounts, views);
        json::Value answer = json::Value::object();
        answer.set("waiting", json::Value(waiting));
        answer.set("other_station", json::Value(other));
        return answer;
    });
    h.set("eqsl_send", [](Desktop& d, Request& r) -> json::Value {
        store::Store s = d.open();
        std::optional<std::vector<base::Uuid>> ids;
        if (std::optional<Selection> selection = r.maybe<Selection>("selection")) {
            ids.emplace();
            for (const auto& view : d.resolve(s, *selection)) ids->push_back(view->id);
        }
        const std::string today = utc_today(d);
        // How many wait is known once the send has read the accounts: its
        // progress gives the total. Its marks are recorded from their second step.
        Desktop::LongRun run(d, s, store::LongKind::send, "eQSL", 0);
        const store::Progress progress = run.progress(d.progress_reporter());
        const std::shared_ptr<const LogCache> log = d.log(s);
        json::Value answer;
        telling_what_was_written(
            [&] {
                answer = json::to_value(eqsl::send(s, eqsl_web(), by_id(*log), ids, today, progress, run.steps(d.batch_steps())));
            },
            "Oznaczono jako wysłane {0} z {1} łączności przyjętych przez eQSL; pozostałych ({2}) nie oznaczono: {3}.",
            "Marked {0} of the {1} contacts eQSL took as sent; the rest ({2}) were not marked: {3}.");
        return answer;
    });
    h.set("eqsl_receive", [](Desktop& d, Request&) -> json::Value {
        const std::string today = utc_today(d);
        store::Store s = d.open();
        const store::Progress progress = d.progress_reporter();
        // The views are taken after the downloads, as they stand then.
        const auto views = [&] {
            std::shared_ptr<const LogCache> log = d.log(s);
            eqsl::Views v{nullptr, by_id(*log)};
            v.keep = std::move(log);
            return v;
        };
        json::Value answer;
        telling_what_was_written(
            [&] { answer = json::to_value(eqsl::receive(s, eqsl_web(), views, today, progress, d.batch_steps())); },
            "Zapisano potwierdzenia eQSL {0} z {1} łączności; pozostałych ({2}) nie zapisano: {3}. Ponowne pobranie "
            "z eQSL zapisze resztę.",
            "Saved the eQSL confirmations of {0} of {1} contacts; the rest ({2}) were not saved: {3}. Downloading "
            "from eQSL again saves the rest.");
        keep_review(s, d.clock(), "eqsl", answer);
        return answer;
    });
}

}  // namespace kelvorn::desktop
