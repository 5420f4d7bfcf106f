// The evaluation cached in a program report, read back: 100,000 contacts, half
// included and half excluded with reasons of 10 to 40 bytes, ids scattered as a
// logbook's are. Goals, against nlohmann::json's untyped parse of the same text
// measured in the same run: no slower than it; 100k within 2.2x of 50k; peak
// memory within the text plus 1.3x the result (no tree is built).
#include <malloc.h>

#include <chrono>
#include <cstdio>
#include <string>

#include <nlohmann/json.hpp>

#include "floor.hpp"
#include "json/json.hpp"
#include "rules/rules.hpp"
#include "support.hpp"

namespace {

using namespace kelvorn;

std::string evaluation_text(std::size_t contacts) {
    rules::Evaluation e;
    e.pack_digest = std::string(64, 'a');
    e.input_digest = std::string(64, 'b');
    e.engine = "vizeroz-evaluator/3";
    e.trust = "local unsigned template; not official credit";
    for (std::size_t i = 0; i < contacts; ++i) {
        const base::Uuid id = bench_support::scattered(i);
        if (i % 2)
            e.excluded.emplace(id, std::string(10 + i % 31, 'r'));
        else
            e.included.push_back(id);
    }
    std::sort(e.included.begin(), e.included.end());
    e.units = e.included.size();
    return json::compact(e);
}

template <class F>
double best_ms(F&& f) {
    double best = 0;
    for (int i = 0; i < 5; ++i) {
        const auto t0 = std::chrono::steady_clock::now();
        f();
        bench_support::keep_best(best, bench_support::since(t0));
    }
    return best * 1000;
}

}  // namespace

int main() {
    const std::string full = evaluation_text(100000);
    const std::string half = evaluation_text(50000);
    std::printf("text: %.1f MB\n", full.size() / 1e6);

    const double ours = best_ms([&] { (void)rules::Evaluation::from_text(full); });
    const double ours_half = best_ms([&] { (void)rules::Evaluation::from_text(half); });
    const double floor = best_ms([&] { nlohmann::json j = nlohmann::json::parse(full); });

    // One read into nothing held before: its peak, and what the result keeps.
    long before = bench::reset_peak();
    const std::size_t heap_before = mallinfo2().uordblks;
    rules::Evaluation read = rules::Evaluation::from_text(full);
    const long ours_peak = bench::peak_since_reset_mb() - before;
    const double result_mb = static_cast<double>(mallinfo2().uordblks - heap_before) / 1e6;
    before = bench::reset_peak();
    { nlohmann::json j = nlohmann::json::parse(full); }
    const long floor_peak = bench::peak_since_reset_mb() - before;

    std::printf("Evaluation::from_text: %.1f ms; floor (nlohmann parse): %.1f ms; ratio %.2f (goal <= 1)\n", ours,
                floor, ours / floor);
    std::printf("100k/50k: %.2fx (goal <= 2.2)\n", ours / ours_half);
    std::printf("peak growth while reading: %ld MB, the result holding %.1f MB (goal: within 1.3 x the result beyond "
                "the text, which is held already); nlohmann's: %ld MB\n",
                ours_peak, result_mb, floor_peak);
    return read.included.empty() ? 1 : 0;
}
