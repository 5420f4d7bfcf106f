/*
 * Reduces the stored programs to their contest id and time bounds, and picks from those records
 * the window for one contest. The list order carries through, since the first active program
 * naming the contest decides.
 */
#include "desktop/programs/contest_programs.hpp"

#include "desktop/log/log_filter.hpp"
#include "programs/registry.hpp"

namespace kelvorn::desktop {

std::vector<ContestProgram> listed_programs(store::Store& store) {
    std::vector<ContestProgram> out;
    for (const programs::Program& p : programs::list(store)) {
        ContestProgram c;
        c.active = p.active;
        if (p.rules.logging) c.contest_id = p.rules.logging->contest_id;
        c.start_utc = p.rules.filter.start_utc;
        c.end_utc = p.rules.filter.end_utc;
        out.push_back(std::move(c));
    }
    return out;
}

std::pair<std::string, std::string> contest_window(const std::vector<ContestProgram>& programs,
                                                   std::string_view contest, std::string_view today) {
    for (const ContestProgram& p : programs) {
        if (!p.active || !p.contest_id || !equal_ascii_nocase(*p.contest_id, contest)) continue;
        // A program without an end stays open: "9999" sorts byte-wise after start times whose year
        // begins with a lower digit.
        if (p.start_utc) return {*p.start_utc, p.end_utc.value_or("9999")};
        break;
    }
    return {std::string(today) + "T00:00:00Z", std::string(today) + "T23:59:59Z"};
}

}  // namespace kelvorn::desktop
