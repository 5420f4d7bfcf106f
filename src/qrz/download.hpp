#pragma once
// FETCH of the QRZ logbook, one page of at most 250 records a request, each
// page's ADIF read into contacts. A failure at any page discards every page.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/time.hpp"
#include "model/model.hpp"

namespace kelvorn::qrz {

class Http;

inline constexpr std::size_t PAGE_SIZE = 250;
inline constexpr std::size_t WINDOW_PAGES = 40;

// A record the ADIF reader skipped: its call ("" without one) and why.
struct Unreadable {
    std::string call;
    std::string reason;
    friend bool operator==(const Unreadable&, const Unreadable&) = default;
};

struct Pages {
    std::vector<model::Qso> records;  // in the order QRZ sent them
    std::vector<Unreadable> unreadable;
};

// No request is started once the clock's monotonic time reaches `at`.
struct Deadline {
    base::Clock* clock = nullptr;
    std::int64_t at = 0;  // monotonic milliseconds
    bool passed() const { return clock && clock->monotonic_millis() >= at; }
};

// One FETCH range: days "%Y-%m-%d", and the call asked for, if any.
struct Window {
    std::string first;
    std::string last;
    std::optional<std::string> call;
};

// The option's beginning for a window: "CALL:X," when it has a call, then
// "BETWEEN:first+last,".
std::string window_part(const Window& window);

// The paging loop. `status` "ALL" or "CONFIRMED" (or none); with a `station`
// skipped records are listed as unreadable, without one any skipped record
// fails the download.
Pages pages(Http& transport, std::string_view key, std::string_view window_part,
            const std::optional<std::string>& status, const std::optional<std::string>& station,
            std::size_t page_limit, const Deadline& deadline);
// The same, each record handed to `take` as its page is read instead of
// gathered in `records`, so that a caller keeps only what it needs of them.
using TakeRecord = std::function<void(model::Qso&&)>;
Pages pages(Http& transport, std::string_view key, std::string_view window_part,
            const std::optional<std::string>& status, const std::optional<std::string>& station,
            std::size_t page_limit, const Deadline& deadline, const TakeRecord& take);

// The records of one window of a check: 40 pages at most, no station.
std::vector<model::Qso> fetch(Http& transport, std::string_view key, const Window& window, bool confirmed_only,
                              const Deadline& deadline);

}  // namespace kelvorn::qrz
