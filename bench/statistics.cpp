// The statistics page over a large log: 100,000 contacts over twenty years on
// every band, with DXCC fields, locators on VHF and confirmations. Goal: under
// 300 ms on 2 cores.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <deque>
#include <random>
#include <string>
#include <vector>

#include <fmt/core.h>

#include "bands/bands.hpp"
#include "statistics/statistics.hpp"
#include "unicode/unicode.hpp"

namespace {

namespace st = kelvorn::statistics;
using kelvorn::model::Qso;

constexpr std::size_t CONTACTS = 100000;

// Entry i of each of the three containers belongs to the same contact.
struct Log {
    std::vector<Qso> qsos;
    std::deque<std::vector<std::string>> labels;
    std::vector<st::Contact> contacts;
};

Log generate() {
    // The fixed seed repeats the log in every run of one build; another compiler or standard
    // library may draw other values, as the distribution and the order of calls among arguments
    // are left to them.
    std::mt19937 rng(20240501);
    const auto pick = [&](std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng); };
    const auto table = kelvorn::bands::table();
    const char* modes[] = {"CW", "SSB", "FT8", "FT4", "RTTY", "FM", "SSTV", "AM"};
    Log log;
    log.qsos.reserve(CONTACTS);
    for (std::size_t i = 0; i < CONTACTS; ++i) {
        Qso q;
        q.station_callsign = "SP1ABC";
        q.call = fmt::format("{}{}{}{}", static_cast<char>('A' + pick(26)), static_cast<char>('A' + pick(26)), pick(10),
                             std::string(1 + pick(3), static_cast<char>('A' + pick(26))));
        // Years run from 2006 to 2026, and days stop at 28 to be valid in every month. Some
        // contacts fall after the 2026-06-14 given to compute.
        q.start_utc = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:00Z", 2006 + pick(21), 1 + pick(12), 1 + pick(28),
                                  pick(24), pick(60));
        // Picks indexes 3 to 24, so the table needs at least 25 entries.
        q.band = std::string(table[3 + pick(22)].name);
        q.mode = modes[pick(std::size(modes))];
        q.fields["DXCC"] = std::to_string(1 + pick(520));
        if (pick(3) == 0) q.fields["QSL_SENT"] = "Y";
        if (pick(4) == 0) q.fields["QSL_RCVD"] = "Y";
        // Drawn apart from the card above, so about half the contacts have one or the other: 1 -
        // 3/4 * 2/3.
        if (pick(3) == 0) q.fields["LOTW_QSL_RCVD"] = "Y";
        const auto grid = [&] {
            return fmt::format("{}{}{}{}{}{}", static_cast<char>('A' + pick(18)), static_cast<char>('A' + pick(18)),
                               pick(10), pick(10), static_cast<char>('a' + pick(24)), static_cast<char>('a' + pick(24)));
        };
        if (pick(2) == 0) q.gridsquare = grid();
        if (pick(10) == 0) q.my_gridsquare = grid();
        log.qsos.push_back(std::move(q));
        log.labels.push_back(pick(10) == 0 ? std::vector<std::string>{"QRZ"} : std::vector<std::string>{});
    }
    // A second loop, because labels and qsos must have stopped growing before contacts are made
    // from their elements.
    for (std::size_t i = 0; i < CONTACTS; ++i) log.contacts.push_back({log.qsos[i], log.labels[i]});
    return log;
}

void BM_StatisticsWholeLog(benchmark::State& state) {
    // Static, so the log is made once, outside the timed loop, even when the library calls this
    // function again to settle the iteration count.
    static const Log log = generate();
    const st::FieldRules& rules = st::rule_fields();
    for (auto _ : state) {
        st::Statistics s = st::compute(log.contacts, "KO02", {2026, 6, 14}, rules);
        benchmark::DoNotOptimize(s);
    }
}
BENCHMARK(BM_StatisticsWholeLog)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
