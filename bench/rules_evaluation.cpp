// Rule packs over a logbook: 100,000 contact views with DXCC fields, POTA and
// WWFF references, some VUCC squares, LoTW, card and QRZ confirmations
// (rules_logbook.hpp), read once with Store::views and held in memory. Goals, against floors measured in the
// same run:
//   - the judged pass over a prepared input within 25x a plain loop over the
//     views that compares each current contact's band with one text;
//   - prepare within 1.1x crypto::digest(crypto::list(views)), its peak RSS
//     growing by at most 8 MB;
//   - evaluate_local on unsorted views growing RSS by at most 40 MB;
//   - 100k against 50k: at most 2.2x for the pass and for prepare.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <optional>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "crypto/crypto.hpp"
#include "floor.hpp"
#include "replay/rebuild.hpp"
#include "rules/rules.hpp"
#include "secure_store/memory.hpp"
#include "store/store.hpp"
#include "rules_logbook.hpp"
#include "support.hpp"

namespace {

using namespace kelvorn;
using bench_support::since;
using rules_bench::packs;

constexpr std::size_t VIEWS = 100000;

template <class F>
double best_of(int runs, F&& f) {
    double best = 0;
    for (int i = 0; i < runs; ++i) {
        const auto t0 = std::chrono::steady_clock::now();
        f();
        bench_support::keep_best(best, since(t0));
    }
    return best * 1000;
}

}  // namespace

int main() {
    std::vector<model::QsoView> views = rules_bench::load_views(VIEWS);
    std::printf("views: %zu, peak RSS after loading: %ld MB\n", views.size(), bench::peak_mb());
    std::vector<model::QsoView> shuffled = views;
    std::shuffle(shuffled.begin(), shuffled.end(), std::mt19937(42));
    const std::span<const model::QsoView> all(views);
    const std::span<const model::QsoView> half = all.first(all.size() / 2);

    std::optional<rules::PreparedInput> prepared;
    long before = bench::reset_peak();
    const double prepare_ms = best_of(5, [&] { prepared.emplace(rules::prepare(all)); });
    std::printf("prepare: %.1f ms, peak RSS +%ld MB (goal <= 8)\n", prepare_ms, bench::peak_since_reset_mb() - before);

    const rules::RulePack pota = packs()[3].second;
    before = bench::reset_peak();
    const double local_ms = best_of(1, [&] { (void)pota.evaluate_local(shuffled); });
    std::printf("evaluate_local on unsorted views (POTA): %.1f ms, peak RSS +%ld MB (goal <= 40)\n", local_ms,
                bench::peak_since_reset_mb() - before);

    std::size_t counted = 0;
    const auto loop = [&] {
        return best_of(5, [&] {
            counted = 0;
            for (const model::QsoView& v : views)
                if (const model::Qso* q = v.qso(); q && q->band == "20m") ++counted;
        });
    };
    const double first_loop_ms = loop();
    std::printf("floor, loop over the views: %.2f ms (%zu on 20m)\n", first_loop_ms, counted);

    const rules::Judge judge = [](const model::QsoView&, const model::Qso& q) { return rules::recorded_confirmation(q); };
    const rules::PreparedInput half_prepared = rules::prepare(half);
    for (const auto& [name, p] : packs()) {
        rules::Evaluation e;
        // The floor again right before each pass, on a machine whose load moves.
        const double loop_ms = loop();
        const double pass_ms = best_of(5, [&] { e = p.evaluate_judged(*prepared, judge); });
        const double half_ms = best_of(5, [&] { (void)p.evaluate_judged(half_prepared, judge); });
        std::printf("pass %-13s %7.1f ms = %5.1fx the loop of %.2f ms (goal <= 25); 100k/50k %.2fx (goal <= 2.2); "
                    "units %llu, included %zu\n",
                    name.c_str(), pass_ms, pass_ms / loop_ms, loop_ms, pass_ms / half_ms,
                    static_cast<unsigned long long>(e.units), e.included.size());
    }
    const double half_prepare_ms = best_of(5, [&] { (void)rules::prepare(half); });
    std::printf("prepare 100k/50k: %.2fx (goal <= 2.2)\n", prepare_ms / half_prepare_ms);

    std::string digest;
    before = bench::reset_peak();
    const double digest_ms = best_of(3, [&] { digest = crypto::digest(crypto::list(views)); });
    std::printf("floor, digest of the views: %.1f ms, peak RSS +%ld MB; prepare = %.2fx (goal <= 1.1); same digest: %s\n",
                digest_ms, bench::peak_since_reset_mb() - before, prepare_ms / digest_ms,
                digest == prepared->input_digest ? "yes" : "NO");
    std::printf("peak RSS: %ld MB\n", bench::peak_mb());
    return 0;
}
