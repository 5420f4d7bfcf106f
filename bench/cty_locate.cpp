// Country completion locates every call of a log, and the entry screen locates
// the call as it is typed. Goal: at least 1,000,000 calls/s on one core over a
// realistic mix (plain calls, portable and prefixed forms, exact entries,
// mobile calls that give no location), once the table is built.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "cty/cty.hpp"
#include "cty/embedded.hpp"

namespace {

constexpr std::size_t CALLS = 100000;

// Calls drawn from the table's own prefixes and exact entries, with a fixed
// seed so that every run measures the same mix.
std::vector<std::string> generate_calls() {
    const auto& t = kelvorn::cty::table();
    std::vector<std::string_view> prefixes;
    std::vector<std::string_view> exact;
    for (const auto& [key, l] : t.prefixes) prefixes.push_back(key);
    for (const auto& [key, l] : t.calls) exact.push_back(key);
    std::sort(prefixes.begin(), prefixes.end());
    std::sort(exact.begin(), exact.end());

    std::mt19937 rng(20240501);
    const auto pick = [&](std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng); };
    const auto letters = [&](std::size_t n) {
        std::string s;
        for (std::size_t i = 0; i < n; ++i) s.push_back(static_cast<char>('A' + pick(26)));
        return s;
    };
    const auto plain = [&] {
        std::string call(prefixes[pick(prefixes.size())]);
        if (call.back() < '0' || call.back() > '9') call.push_back(static_cast<char>('0' + pick(10)));
        return call + letters(1 + pick(3));
    };

    std::vector<std::string> calls;
    calls.reserve(CALLS);
    while (calls.size() < CALLS) {
        const std::size_t kind = pick(100);
        if (kind < 60) calls.push_back(plain());
        else if (kind < 70) calls.push_back(plain() + (pick(2) ? "/P" : "/QRP/P"));
        else if (kind < 78) calls.push_back(std::string(prefixes[pick(prefixes.size())]) + "/" + plain());
        else if (kind < 82) calls.push_back(plain() + "/" + std::to_string(pick(10)));
        else if (kind < 92) calls.push_back(std::string(exact[pick(exact.size())]));
        else if (kind < 95) calls.push_back(plain() + "/MM");
        else {
            std::string call = plain();
            for (char& c : call) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
            calls.push_back(" " + call + " ");
        }
    }
    return calls;
}

void BM_CtyLocate_100000Calls(benchmark::State& state) {
    static const std::vector<std::string> calls = generate_calls();
    std::size_t placed = 0;
    for (auto _ : state) {
        for (const auto& call : calls) {
            const auto location = kelvorn::cty::locate(call);
            placed += location.has_value();
            benchmark::DoNotOptimize(location);
        }
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * calls.size()));
    state.counters["placed"] =
        benchmark::Counter(static_cast<double>(placed) / static_cast<double>(state.iterations() * calls.size()));
}
BENCHMARK(BM_CtyLocate_100000Calls)->Unit(benchmark::kMillisecond);

// What the first use of the table costs a process.
void BM_CtyBuild(benchmark::State& state) {
    for (auto _ : state) {
        const auto t = kelvorn::cty::build(kelvorn::cty::embedded::country_data());
        benchmark::DoNotOptimize(t.longest_prefix);
    }
}
BENCHMARK(BM_CtyBuild)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
