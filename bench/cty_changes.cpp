// The country survey and fill run completion over every live contact of the
// log: each view is read once and only the changed copies are kept. Measured
// over 100,000 contacts, a third of them already complete, a third with no
// country fields and a third with an entity but no zones.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "completion/completion.hpp"
#include "model/event.hpp"
#include "model/view.hpp"

namespace {

constexpr std::size_t CONTACTS = 100000;

std::vector<kelvorn::model::QsoView> generate_views() {
    const char* calls[] = {"SP5ABC", "DL1XYZ", "JA1AAA", "W1AW", "VK2DEF", "EA8/SP5ABC", "G4ABC/P", "ZS6XYZ"};
    std::vector<kelvorn::model::QsoView> views;
    views.reserve(CONTACTS);
    for (std::size_t i = 0; i < CONTACTS; ++i) {
        kelvorn::model::Qso q;
        q.station_callsign = "SP1ABC";
        q.operator_ = "SP1ABC";
        q.call = calls[i % 8];
        q.start_utc = "2024-05-01T12:00:00Z";
        q.band = "20m";
        q.mode = "FT8";
        q.fields = {{"QSL_SENT", "N"}, {"RST_RCVD", "-10"}};
        if (i % 3 == 0) kelvorn::cty::complete(q);
        else if (i % 3 == 1) q.fields["DXCC"] = "269";
        kelvorn::model::QsoView v;
        v.id = kelvorn::base::Uuid::v4();
        v.variants.push_back(
            kelvorn::model::Variant{std::string(64, 'a'), kelvorn::base::Uuid::v4(), kelvorn::model::Change::put(q)});
        views.push_back(std::move(v));
    }
    return views;
}

void BM_CountryChanges(benchmark::State& state) {
    const std::vector<kelvorn::model::QsoView> views = generate_views();
    for (auto _ : state) {
        kelvorn::cty::Changes changes = kelvorn::cty::changes(views);
        benchmark::DoNotOptimize(changes.survey.completed);
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * CONTACTS));
}
BENCHMARK(BM_CountryChanges)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
