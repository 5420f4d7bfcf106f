// The LoTW commands: the accounts, the TQSL program, what waits for an upload,
// the upload through TQSL and the report download with its kept review.
#include <vector>

#include "base/time.hpp"
#include "desktop/desktop.hpp"
#include "desktop/handlers.hpp"
#include "desktop/log/log_cache.hpp"
#include "desktop/services/reviews.hpp"
#include "json/json.hpp"
#include "lotw/lotw.hpp"
#include "store/store.hpp"

namespace kelvorn::desktop {

namespace {

// The cached views in id order (the cache keeps them in load order).
lotw::Views cached(std::shared_ptr<const LogCache> log) {
    lotw::Views v;
    v.by_id.reserve(log->positions->size());
    for (const auto& [id, at] : log->positions->entries()) v.by_id.push_back((*log->views)[at].get());
    v.keep = std::move(log);
    return v;
}

// The cached views in load order, for a count that no order changes.
lotw::Views cached_any_order(std::shared_ptr<const LogCache> log) {
    lotw::Views v;
    v.by_id.reserve(log->views->size());
    for (const auto& view : *log->views) v.by_id.push_back(view.get());
    v.keep = std::move(log);
    return v;
}

template <class T>
json::Value list_value(const std::vector<T>& items) {
    json::Value list = json::Value::array();
    for (const T& item : items) list.push(json::to_value(item));
    return list;
}

// The one transport: it holds nothing, so every command may share it.
lotw::Http& lotw_web() {
    static lotw::Web transport;
    return transport;
}

// Today in UTC as "%Y-%m-%d".
std::string utc_today(base::Clock& clock) { return base::format_utc_seconds(clock.now_unix_millis()).substr(0, 10); }

}  // namespace

void fill_lotw(Handlers& h) {
    h.set("lotw_accounts", [](Desktop& d, Request&) -> json::Value {
        store::Store s = d.open();
        return list_value(lotw::configured(s));
    });
    h.set("set_lotw", [](Desktop& d, Request& r) -> json::Value {
        store::Store s = d.open();
        const std::string user = r.get<std::string>("user");
        lotw::configure(s, user, r.get<Secret>("password").view());
        return json::Value();
    });
    h.set("clear_lotw", [](Desktop& d, Request& r) -> json::Value {
        store::Store s = d.open();
        lotw::disconnect(s, r.get<std::string>("user"));
        return json::Value();
    });
    h.set("set_tqsl", [](Desktop& d, Request& r) -> json::Value {
        store::Store s = d.open();
        lotw::set_tqsl(s, r.get<std::string>("path"));
        return json::Value();
    });
    h.set("lotw_sending", [](Desktop& d, Request& r) -> json::Value {
        store::Store s = d.open();
        const std::optional<std::set<base::Uuid>> ids = d.chosen_ids(s, r.maybe<Selection>("selection"));
        return json::to_value(lotw::sending_among(s, cached_any_order(d.log(s)), ids));
    });
    h.set("lotw_send", [](Desktop& d, Request& r) -> json::Value {
        d.two_way();
        store::Store s = d.open();
        const std::optional<std::set<base::Uuid>> ids = d.chosen_ids(s, r.maybe<Selection>("selection"));
        const std::string today = utc_today(d.clock());
        // The send tells its total before its first TQSL run, and is recorded
        // once some of its marks are written and others not yet.
        Desktop::LongRun run(d, s, store::LongKind::send, "LoTW", 0);
        const store::Progress progress = run.progress(d.progress_reporter());
        const auto locations = r.get<std::map<std::string, std::string>>("locations");
        base::SystemClock clock;
        lotw::Tqsl tqsl(clock);
        return list_value(
            lotw::send_among(s, tqsl, cached(d.log(s)), locations, today, progress, ids, run.steps(d.batch_steps())));
    });
    h.set("lotw_receive", [](Desktop& d, Request& r) -> json::Value {
        const std::string today = utc_today(d.clock());
        store::Store s = d.open();
        const store::Progress progress = d.progress_reporter();
        const bool everything = r.get<bool>("everything");
        lotw::Received received;
        telling_what_was_written(
            [&] {
                received = lotw::receive(
                    s, lotw_web(), [&] { return cached(d.log(s)); }, today, everything, progress, d.batch_steps());
            },
            "Zapisano potwierdzenia LoTW {0} z {1} łączności; pozostałych ({2}) nie zapisano: {3}. Ponowne pobranie "
            "z LoTW zapisze resztę.",
            "Saved the LoTW confirmations of {0} of {1} contacts; the rest ({2}) were not saved: {3}. Downloading "
            "from LoTW again saves the rest.");
        const json::Value answer = lotw::received_value(received);
        keep_review(s, d.clock(), "lotw", answer);
        return answer;
    });
}

}  // namespace kelvorn::desktop
