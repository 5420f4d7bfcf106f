// The update check's two requests, and where its state lives.
#include <chrono>

#include "base/error.hpp"
#include "base/time.hpp"
#include "desktop/desktop.hpp"
#include "desktop/handlers.hpp"
#include "desktop/logbook/update_state.hpp"
#include "json/json.hpp"
#include "store/store.hpp"
#include "store/tables.hpp"

namespace kelvorn::desktop {

update::State update_state(Desktop& desktop) {
    if (auto state = update::load_file(desktop.data_folder() / UPDATE_STATE_FILE)) return *state;
    if (std::filesystem::exists(desktop.folder() / "kelvorn.sqlite3")) {
        store::Store s = desktop.open();
        std::optional<std::string> text =
            store::detail::row_text(s.connection(), store::Table::meta, "update_check");
        if (text) return update::State::from_text(*text);
    }
    return update::State{};
}

void save_update_state(Desktop& desktop, const update::State& state) {
    update::save_file(desktop.data_folder() / UPDATE_STATE_FILE, state);
}

std::string utc_day(std::int64_t unix_millis) {
    std::int64_t days = unix_millis / 86'400'000;
    if (unix_millis < 0 && unix_millis % 86'400'000 != 0) --days;
    std::chrono::year_month_day ymd{std::chrono::sys_days{std::chrono::days{days}}};
    char buf[16];
    std::snprintf(buf, sizeof buf, "%04d-%02u-%02u", static_cast<int>(ymd.year()),
                  static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()));
    return buf;
}

namespace {

json::Value view_value(const update::Update& u) { return json::to_value(u); }

// The store is opened and dropped first: a logbook whose store cannot be
// opened fails here, and no connection stays open while the network is asked.
void check_store(Desktop& d) { (void)d.open(); }

}  // namespace

void fill_update(Handlers& h) {
    h.set("check_update", [](Desktop& d, Request& r) -> json::Value {
        check_store(d);
        update::State state = update_state(d);
        bool now = r.get<bool>("now");
        std::int64_t millis = std::chrono::duration_cast<std::chrono::milliseconds>(
                                  std::chrono::system_clock::now().time_since_epoch())
                                  .count();
        update::Update view =
            update::check(state, update::fetch_endpoint, update::endpoint_base(), utc_day(millis), now);
        // Saved after every check that answers, also one that asked nothing:
        // the first check writes the file a logbook of an older version still
        // kept in its database.
        save_update_state(d, state);
        return view_value(view);
    });
    h.set("set_update_check", [](Desktop& d, Request& r) -> json::Value {
        check_store(d);
        update::State state = update_state(d);
        state.enabled = r.get<bool>("enabled");
        save_update_state(d, state);
        return view_value(update::view(state));
    });
}

}  // namespace kelvorn::desktop
