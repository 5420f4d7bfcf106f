#pragma once
// The log view's commands over one value of the log cache: the contact list,
// the map, statistics, log totals, the vocabulary and the contact history.
// Each answers a JSON value whose objects keep their keys in byte order.
#include <string>

#include "desktop/log/log_records.hpp"
#include "json/value.hpp"
#include "model/view.hpp"

namespace kelvorn::desktop {

class Desktop;

// Today's UTC date "%Y-%m-%d" by the facade's clock.
std::string utc_today(Desktop& desktop);

struct RowsRequest {
    LogPage page = LogPage::active;
    SortBy sort = SortBy::time;
    bool descending = false;
    std::uint64_t offset = 0;
    std::uint64_t limit = 0;
    LogFilter filter;  // grid and day trimmed
};

// At most this many rows per page, whatever the limit asks.
inline constexpr std::uint64_t ROWS_PAGE_MAX = 1000;

json::Value rows(Desktop& desktop, const RowsRequest& request);
json::Value map_rows(Desktop& desktop, const LogFilter& filter);
json::Value statistics(Desktop& desktop, const LogFilter& filter);
json::Value log_stats(Desktop& desktop);
// Opens nothing: the same answer for every logbook, also without one.
json::Value vocabulary();

struct HistoryRequest {
    std::string call;
    std::string band;
    std::string mode;
    std::string contest;
};
inline constexpr std::size_t CALL_MAX_BYTES = 32;
json::Value contact_history(Desktop& desktop, const HistoryRequest& request);

}  // namespace kelvorn::desktop
