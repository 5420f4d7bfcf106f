/*
 * Picks a contest's start and end bounds from a list of programs, or the whole of the given day
 * when no start is found.
 */
#include "desktop/contest_programs.hpp"

#include "desktop/log_filter.hpp"

namespace kelvorn::desktop {

std::vector<ContestProgram> listed_programs(store::Store&) { return {}; }

std::pair<std::string, std::string> contest_window(const std::vector<ContestProgram>& programs,
                                                   std::string_view contest, std::string_view today) {
    for (const ContestProgram& p : programs) {
        if (!p.active || !p.contest_id || !equal_ascii_nocase(*p.contest_id, contest)) continue;
        // A missing end becomes "9999", which as text sorts after a timestamp such as "2031-...".
        if (p.start_utc) return {*p.start_utc, p.end_utc.value_or("9999")};
        // The first active match decides, even without a start; later duplicates are not
        // consulted.
        break;
    }
    return {std::string(today) + "T00:00:00Z", std::string(today) + "T23:59:59Z"};
}

}  // namespace kelvorn::desktop
