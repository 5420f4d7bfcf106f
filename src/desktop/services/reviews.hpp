#pragma once
// The last receive or compare report of each confirmation service ("lotw",
// "eqsl", "qrz"), kept in the logbook's meta table under "review:" and the
// service name as {"answer": the command's answer, "at": seconds since 1970}.
#include <cstdint>
#include <optional>
#include <string_view>

#include "json/value.hpp"

namespace kelvorn::base {
class Clock;
}
namespace kelvorn::store {
class Store;
}

namespace kelvorn::desktop {

struct KeptReview {
    std::int64_t at = 0;     // a stored "at" that is no 64-bit integer reads 0
    std::uint64_t count = 0;  // the entries of the answer that ask for a decision
    json::Value answer;       // null when the report has none
};

// Replaces the service's report with `answer`, timed by `clock`'s wall time.
void keep_review(store::Store& store, base::Clock& clock, std::string_view service, const json::Value& answer);
// The service's report; none when none is kept.
std::optional<KeptReview> kept_review(store::Store& store, std::string_view service);
// The review count of `answer` as a report of `service` (0 for an unknown service).
std::uint64_t review_count(std::string_view service, const json::Value& answer);
// The sum of the counts of "lotw", "eqsl" and "qrz"; a report that cannot be read counts 0.
std::uint64_t review_total(store::Store& store);

}  // namespace kelvorn::desktop
