// A LoTW download paired against a large log: 50,000 service records against
// 100,000 contacts, keys built per record and contact as the receiver builds
// them. Goal: under 1 s on 2 cores.
#include <benchmark/benchmark.h>

#include <random>
#include <string>
#include <tuple>
#include <vector>

#include <fmt/core.h>

#include "bands/bands.hpp"
#include "base/time.hpp"
#include "claim/claim.hpp"
#include "confirmation_match/confirmation_match.hpp"

namespace {

namespace cm = kelvorn::confirmation_match;
using kelvorn::model::Qso;

// Times cm::pair over made-up data. generate() builds the contacts and derives each service record
// from a randomly drawn one; the benchmark hands both lists and the key function slot to cm::pair
// and counts the Paired outcomes. The data is built once, before the timed loop, so only the
// matching is measured.
constexpr std::size_t CONTACTS = 100000;
constexpr std::size_t RECORDS = 50000;

// Keeps whole seconds only: the first 19 characters run up to the seconds, and the Z is put back
// after the fraction is cut.
std::string utc(std::int64_t unix_seconds) {
    const std::string millis = kelvorn::base::format_utc_millis(unix_seconds * 1000);
    return millis.substr(0, 19) + "Z";
}

std::string upper(std::string s) {
    for (char& c : s)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return s;
}

// The LoTW receiver's key.
std::tuple<std::string, std::string, std::string, std::string> slot(const Qso& q, bool base) {
    // The base flag changes only the worked call: without it the call is just put in upper case,
    // so a record given "/P" by generate() gets another key than its contact. A submode, when
    // present, replaces the mode.
    return {kelvorn::claim::base_call(q.station_callsign), base ? kelvorn::claim::base_call(q.call) : upper(q.call),
            q.band, std::string(kelvorn::bands::slot_group(q.submode.empty() ? q.mode : q.submode))};
}

struct Download {
    std::vector<Qso> contacts;
    std::vector<cm::ServiceRecord> records;
};

// Ten years of operating from a pool of 20,000 stations, so that calls repeat
// across bands and years; the records are half the contacts, confirmed with
// the service's own rounding of times and some portable forms.
Download generate() {
    // The fixed seed keeps runs of one build comparable; adding or moving a pick() call changes
    // the data drawn after it.
    std::mt19937 rng(20240501);
    const auto pick = [&](std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng); };
    const char* bands[] = {"160m", "80m", "40m", "30m", "20m", "17m", "15m", "12m", "10m", "6m", "2m"};
    const char* modes[] = {"CW", "SSB", "FT8", "FT4", "RTTY", "FM"};
    std::vector<std::string> stations;
    for (int i = 0; i < 20000; ++i)
        stations.push_back(fmt::format("{}{}{}{}", static_cast<char>('A' + pick(26)), static_cast<char>('A' + pick(26)),
                                       pick(10), std::string(1 + pick(3), static_cast<char>('A' + pick(26)))));
    Download d;
    d.contacts.reserve(CONTACTS);
    std::int64_t t = 1'400'000'000;
    for (std::size_t i = 0; i < CONTACTS; ++i) {
        // Steps of 1 to 6,000 s keep the starts strictly rising; at about 3,000 s on average,
        // 100,000 of them span some nine and a half years.
        t += 1 + static_cast<std::int64_t>(pick(6000));
        Qso q;
        q.station_callsign = pick(10) ? "SP1ABC" : "SP1ABC/P";
        q.call = stations[pick(stations.size())];
        q.start_utc = utc(t);
        q.band = bands[pick(std::size(bands))];
        q.mode = modes[pick(std::size(modes))];
        d.contacts.push_back(std::move(q));
    }
    d.records.reserve(RECORDS);
    for (std::size_t i = 0; i < RECORDS; ++i) {
        const Qso& c = d.contacts[pick(CONTACTS)];
        cm::ServiceRecord r{c, pick(4) == 0};
        const auto start = kelvorn::base::parse_rfc3339(c.start_utc).unix_seconds;
        // A minute-only record is cut to its minute: 1,400,000,059 / 60 * 60 gives 1,400,000,040.
        // The others move by -60 to +59 s.
        r.qso.start_utc = utc(r.minute_only ? start / 60 * 60 : start + static_cast<std::int64_t>(pick(120)) - 60);
        if (pick(20) == 0) r.qso.call += "/P";
        d.records.push_back(std::move(r));
    }
    return d;
}

void BM_PairLotwDownload(benchmark::State& state) {
    static const Download d = generate();
    std::size_t paired = 0;
    for (auto _ : state) {
        const auto matches = cm::pair(std::span<const cm::ServiceRecord>(d.records),
                                      std::span<const Qso>(d.contacts), 1800, slot);
        // Reset on each pass, so that the counter shows one pass and not a sum over the
        // iterations.
        paired = 0;
        for (const auto& m : matches) paired += std::holds_alternative<cm::Match::Paired>(m.outcome);
        benchmark::DoNotOptimize(paired);
    }
    state.counters["paired"] = static_cast<double>(paired);
}
BENCHMARK(BM_PairLotwDownload)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
