// Typed reading and canonical writing of contacts against nlohmann::json's untyped
// parse and dump of the same texts. Goals: our typed read at least as fast as its
// parse; our canonical write at least twice as fast as its dump.
#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "../tests/model/generator.hpp"
#include "json/json.hpp"
#include "model/model.hpp"

namespace {

using kelvorn::model::Qso;
namespace json = kelvorn::json;

// Times five ways of turning contacts into JSON text or back, all over one shared set of generated
// contacts. The set is built on first use and then only read, so the benchmarks can run in any
// order or alone. The read benchmarks start from the stored texts, our writers from the typed
// contacts, and the nlohmann dump from trees parsed beforehand. An iteration is one pass over the
// whole set.
constexpr std::size_t CONTACTS = 100'000;

// The three vectors run parallel: index i is the same contact as a typed value, as text and as a
// parsed tree.
struct Log {
    std::vector<Qso> qsos;
    std::vector<std::string> texts;  // compact, as the log stores them
    std::vector<nlohmann::json> doms;
    std::size_t text_bytes = 0;
};

// The static local is built once, however often the library calls a benchmark again to settle its
// iteration count. Callers fetch it before their timed loop, so building it is not measured.
const Log& contact_log() {
    static const Log l = [] {
        Log l;
        kelvorn::model::testing::Generator gen(7355);
        l.qsos.reserve(CONTACTS);
        l.texts.reserve(CONTACTS);
        for (std::size_t i = 0; i < CONTACTS; ++i) {
            // Mostly realistic contacts, one in ten with escape-heavy texts.
            l.qsos.push_back(gen.qso(i % 10 == 0 ? 30 : 0));
            l.texts.push_back(json::compact(l.qsos.back()));
            l.text_bytes += l.texts.back().size();
        }
        l.doms.reserve(CONTACTS);
        for (const std::string& t : l.texts) l.doms.push_back(nlohmann::json::parse(t));
        return l;
    }();
    return l;
}

void BM_OurTypedRead(benchmark::State& state) {
    const Log& l = contact_log();
    for (auto _ : state) {
        for (const std::string& t : l.texts) {
            // The result is built and destroyed inside the loop, so freeing it counts in the time,
            // as it does for the nlohmann parse.
            Qso q = json::read_text<Qso>(t);
            benchmark::DoNotOptimize(q);
        }
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * l.text_bytes));
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * CONTACTS));
}

void BM_NlohmannParse(benchmark::State& state) {
    const Log& l = contact_log();
    for (auto _ : state) {
        for (const std::string& t : l.texts) {
            nlohmann::json j = nlohmann::json::parse(t);
            benchmark::DoNotOptimize(j);
        }
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * l.text_bytes));
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * CONTACTS));
}

void BM_OurCanonicalWrite(benchmark::State& state) {
    const Log& l = contact_log();
    std::size_t bytes = 0;
    for (auto _ : state) {
        // Reset on each pass, so that it ends as the size of one pass. Without this, three
        // iterations of B bytes would be reported as 3 * 3B.
        bytes = 0;
        for (const Qso& q : l.qsos) {
            std::string c = json::canonical(q);
            bytes += c.size();
            benchmark::DoNotOptimize(c);
        }
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * CONTACTS));
}

// Not a goal: the same records without sorting, to show what the canonical order costs.
void BM_OurCompactWrite(benchmark::State& state) {
    const Log& l = contact_log();
    std::size_t bytes = 0;
    for (auto _ : state) {
        bytes = 0;
        for (const Qso& q : l.qsos) {
            std::string c = json::compact(q);
            bytes += c.size();
            benchmark::DoNotOptimize(c);
        }
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * CONTACTS));
}

// The trees hold object keys already sorted, nlohmann's default object being a std::map, so no
// sorting falls into the timed part.
void BM_NlohmannDump(benchmark::State& state) {
    const Log& l = contact_log();
    std::size_t bytes = 0;
    for (auto _ : state) {
        bytes = 0;
        for (const nlohmann::json& j : l.doms) {
            std::string d = j.dump();
            bytes += d.size();
            benchmark::DoNotOptimize(d);
        }
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * CONTACTS));
}

// Times are per pass, not per contact: 100 ms means 1 microsecond for each of the 100,000.
BENCHMARK(BM_OurTypedRead)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_NlohmannParse)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OurCanonicalWrite)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OurCompactWrite)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_NlohmannDump)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
