// Rule packs over a logbook: 100,000 contact views with DXCC fields, POTA and
// WWFF references, some VUCC squares, LoTW and card confirmations, read once
// with Store::views and held in memory. Goals, against floors measured in the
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
#include "support.hpp"

namespace {

using namespace kelvorn;
using bench_support::since;

constexpr std::size_t VIEWS = 100000;

std::string secret(int n) { return crypto::hash_bytes("kelvorn rules bench key " + std::to_string(n)); }

model::Qso rich_contact(std::size_t i) {
    static const char* const bands[] = {"20m", "40m", "15m", "10m", "2m", "80m"};
    static const char* const modes[] = {"CW", "SSB", "FT8"};
    static const char* const dxcc[] = {"269", "230", "291", "223", " 0281", "0", "1000"};
    model::Qso q = bench_support::contact(i);
    char call[24];
    std::snprintf(call, sizeof call, "%c%c%zu%c%c%s", 'A' + static_cast<char>(i % 23), 'A' + static_cast<char>(i / 23 % 26),
                  i / 7 % 10, 'A' + static_cast<char>(i / 11 % 26), 'A' + static_cast<char>(i / 13 % 26),
                  i % 17 == 0 ? "/P" : "");
    q.call = call;
    q.band = bands[i % 6];
    q.mode = modes[i / 6 % 3];
    q.start_utc = "2024-0" + std::to_string(1 + i % 9) + "-1" + std::to_string(i % 10) + "T12:00:00Z";
    q.fields["DXCC"] = dxcc[i % 7];
    if (i % 3 == 0) q.fields["LOTW_QSL_RCVD"] = "Y";
    if (i % 10 == 1) q.fields["QSL_RCVD"] = "Y";
    if (i % 2 == 0) q.gridsquare = std::string{static_cast<char>('A' + i % 18), static_cast<char>('A' + i / 18 % 18),
                                               static_cast<char>('0' + i / 324 % 10), static_cast<char>('0' + i / 3240 % 10)};
    if (i % 20 == 3) q.fields["VUCC_GRIDS"] = "JO90,JO91,JO80,JO81";
    char code[16];
    if (i % 3 == 1) {
        std::snprintf(code, sizeof code, "SP-%04zu", i % 900);
        q.references.push_back({"POTA", code, model::Side::remote});
    }
    if (i % 5 == 2) {
        std::snprintf(code, sizeof code, "SPFF-%04zu", i % 700);
        q.references.push_back({"SPFF", code, model::Side::remote});
    }
    return q;
}

rules::RulePack pack(std::string name, std::vector<rules::Field> unique_by) {
    rules::RulePack p;
    p.format = "vizeroz/3";
    p.id = "bench";
    p.name = std::move(name);
    p.version = 1;
    p.scoring = rules::Scoring{1, std::move(unique_by), std::nullopt};
    p.requirements = rules::Requirements{100, {}, {}};
    return p;
}

std::vector<std::pair<std::string, rules::RulePack>> packs() {
    rules::RulePack dxcc = pack("DXCC", {rules::Field::dxcc});
    dxcc.filter.confirmed_only = true;
    dxcc.filter.credit = {rules::Channel::lotw, rules::Channel::card};
    rules::RulePack pota = pack("POTA", {rules::Field::remote_reference});
    pota.reference_program = "POTA";
    pota.scoring->multiplier = rules::Field::band;
    return {{"DXCC", dxcc},
            {"WPX", pack("WPX", {rules::Field::wpx_prefix})},
            {"VUCC", pack("VUCC", {rules::Field::band, rules::Field::gridsquare})},
            {"POTA hunter", pota},
            {"no unique_by", pack("All", {})}};
}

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

std::vector<model::QsoView> load_views() {
    bench_support::TempFolder folder;
    auto secure = std::make_shared<secure_store::MemorySecureStore>();
    store::Store s = store::Store::init_with_secure_store(folder.root / "profile", "bench", true, secure);
    const model::Context context = s.context();
    const crypto::Signer authority = crypto::Signer::from_secret(s.identity().authority_secret->view());
    {
        sqlite::Transaction tx(s.connection());
        bench_support::write_logbook(s.connection(), context, authority, secret, {}, VIEWS, rich_contact);
        projection::rebuild(s.connection(), context, store::quiet);
        tx.commit();
    }
    return s.views();
}

}  // namespace

int main() {
    std::vector<model::QsoView> views = load_views();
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
