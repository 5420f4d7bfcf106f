// The log view's commands: rows, map_rows, statistics, contact_history,
// vocabulary, log_stats.
#include "desktop/desktop.hpp"
#include "desktop/handlers.hpp"
#include "desktop/log/log_view.hpp"
#include "unicode/unicode.hpp"

namespace kelvorn::desktop {

// The commands share one shape: a lambda reads its arguments from the request by key and hands
// over to the free function of the same name, which does the work and returns the answer.
void fill_log_view(Handlers& h) {
    h.set("rows", [](Desktop& d, Request& r) -> json::Value {
        RowsRequest q;
        q.page = r.get<LogPage>("page");
        q.sort = r.get<SortBy>("sort");
        q.descending = r.get<bool>("descending");
        q.offset = r.get<std::uint64_t>("offset");
        q.limit = r.get<std::uint64_t>("limit");
        LogFilter& f = q.filter;
        f.query = r.take<std::string>("query");
        f.only_new = r.get<bool>("only_new");
        f.unconfirmed = r.get<bool>("unconfirmed");
        f.confirmed = r.get<bool>("confirmed");
        f.bands = r.take<std::vector<std::string>>("bands");
        f.modes = r.take<std::vector<std::string>>("modes");
        f.activities = r.take<std::vector<std::string>>("activities");
        // Blanks around the text are cut before the filter sees it, so " JO22 " and "JO22" ask for
        // the same rows; the day below is treated alike.
        f.grid = std::string(unicode::trim(r.get<std::string>("grid")));
        f.ids = r.take<std::vector<base::Uuid>>("ids");
        f.day = std::string(unicode::trim(r.get<std::string>("day")));
        return rows(d, q);
    });
    // This command and statistics read a ready LogFilter under the key "filter", while rows gets
    // the filter's parts as separate keys.
    h.set("map_rows", [](Desktop& d, Request& r) -> json::Value { return map_rows(d, r.get<LogFilter>("filter")); });
    h.set("statistics",
          [](Desktop& d, Request& r) -> json::Value { return statistics(d, r.get<LogFilter>("filter")); });
    h.set("log_stats", [](Desktop& d, Request&) -> json::Value { return log_stats(d); });
    h.set("vocabulary", [](Desktop&, Request&) -> json::Value { return vocabulary(); });
    h.set("contact_history", [](Desktop& d, Request& r) -> json::Value {
        // The braces fill the fields by position, and all four values are strings: a swapped pair
        // would still compile.
        HistoryRequest q{r.take<std::string>("call"), r.take<std::string>("band"), r.take<std::string>("mode"),
                         r.take<std::string>("contest")};
        return contact_history(d, q);
    });
}

}  // namespace kelvorn::desktop
