#pragma once
// What the contact history needs of the logbook's programs: for a contest id,
// the window its duplicates are judged in.
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace kelvorn::store {
class Store;
}

namespace kelvorn::desktop {

struct ContestProgram {
    bool active = false;
    std::optional<std::string> contest_id;  // the rule pack's logging.contest_id
    std::optional<std::string> start_utc;   // its filter's start_utc
    std::optional<std::string> end_utc;     // its filter's end_utc
};

// The logbook's programs in list order.
std::vector<ContestProgram> listed_programs(store::Store& store);

// [from, until) compared byte-wise with start times: the first active program
// naming the contest (ASCII case ignored) whose filter has a start, else the
// UTC day `today`.
std::pair<std::string, std::string> contest_window(const std::vector<ContestProgram>& programs,
                                                   std::string_view contest, std::string_view today);

}  // namespace kelvorn::desktop
