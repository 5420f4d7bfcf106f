// The full rebuild of a logbook of 100,000 events (60,000 creations, 20,000
// corrections, 15,000 confirmations, 5,000 deletes from four devices), with every
// signature verified, beside its floor measured in the same run: reading the
// 100,000 stored rows plus 100,000 strict verifications spread over every usable
// core. Goal: the rebuild within 2x of the floor, and a peak RSS below 1.5 GB.
#include <benchmark/benchmark.h>
#include <sodium.h>
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "crypto/crypto.hpp"
#include "model/collection.hpp"
#include "model/event.hpp"
#include "projection/parallel_map.hpp"
#include "projection/graph.hpp"
#include "replay/rebuild.hpp"
#include "replay/replay.hpp"
#include "store/bundle.hpp"
#include "secure_store/memory.hpp"
#include "sqlite/sqlite.hpp"
#include "store/store.hpp"
#include "store/tables.hpp"
#include "support.hpp"

namespace {

using namespace kelvorn;

using bench_support::COUNT;
using bench_support::keep_best;
using bench_support::since;

std::string secret(int n) { return crypto::hash_bytes("kelvorn rebuild bench key " + std::to_string(n)); }

struct Fixture {
    bench_support::TempFolder folder;
    std::optional<store::Store> store;
    model::Context context;
    std::vector<model::SignedEvent> events;  // for the floor's verifications
    std::vector<std::string> keys;           // the signing key of each event's author

    Fixture() {
        store.emplace(store::Store::init_with_secure_store(folder.root / "profile", "bench", false,
                                                           std::make_shared<secure_store::MemorySecureStore>()));
        sqlite::Connection& conn = store->connection();

        const crypto::Signer authority = crypto::Signer::from_secret(secret(0));
        context.collection = bench_support::numbered(0x11111111u, 1);
        context.authority = authority.public_key();
        events.reserve(COUNT);
        keys.reserve(COUNT);
        sqlite::Transaction tx(conn);
        bench_support::write_logbook(conn, context, authority, secret,
                                     [this](model::SignedEvent&& e, const std::string& key) {
                                         keys.push_back(key);
                                         events.push_back(std::move(e));
                                     });
        tx.commit();
    }
};

Fixture& fixture() {
    static Fixture f = [] {
        if (sodium_init() < 0) std::abort();
        return Fixture();
    }();
    return f;
}

double best_rebuild = 0, best_floor = 0;

void BM_Floor(benchmark::State& state) {
    Fixture& f = fixture();
    sqlite::Connection& conn = f.store->connection();
    std::vector<std::size_t> index(COUNT);
    for (std::size_t i = 0; i < COUNT; ++i) index[i] = i;
    for (auto _ : state) {
        const auto t0 = std::chrono::steady_clock::now();
        // The rows read as the rebuild reads them: a plain scan of the table,
        // the fastest way to have every row.
        std::vector<std::string> ids, texts;
        ids.reserve(COUNT);
        texts.reserve(COUNT);
        {
            sqlite::Statement st = conn.prepare("SELECT id, json FROM events");
            while (st.step()) {
                ids.emplace_back(st.column_text(0));
                texts.emplace_back(st.column_text(1));
            }
        }
        auto results = projection::parallel_map(
            std::span<const std::size_t>(index),
            [&f](std::size_t i) {
                f.events[i].verify(f.keys[i], crypto::tag::event);
                return true;
            },
            projection::no_progress);
        for (const auto& r : results)
            if (!r.ok()) state.SkipWithError("verification failed");
        benchmark::DoNotOptimize(ids);
        benchmark::DoNotOptimize(texts);
        keep_best(best_floor, since(t0));
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * COUNT));
}

void BM_Rebuild(benchmark::State& state) {
    Fixture& f = fixture();
    sqlite::Connection& conn = f.store->connection();
    for (auto _ : state) {
        const auto t0 = std::chrono::steady_clock::now();
        sqlite::Transaction tx(conn);
        benchmark::DoNotOptimize(projection::rebuild(conn, f.context, store::quiet));
        tx.commit();
        keep_best(best_rebuild, since(t0));
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * COUNT));
}

// The replay alone, on the records the rebuild would gather: how much of the
// rebuild is judging the log and how much is writing the tables.
void BM_ReplayOnly(benchmark::State& state) {
    Fixture& f = fixture();
    store::Bundle bundle;
    bundle.events = projection::load_events(f.store->connection());
    bundle.grants = store::all_json<crypto::Signed<model::Grant>>(f.store->connection(), store::Table::grants);
    for (auto _ : state) {
        store::Projection p = store::project_all_with(f.context, bundle, store::quiet);
        benchmark::DoNotOptimize(p);
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * COUNT));
}

struct Summary {
    ~Summary() {
        if (best_rebuild > 0 && best_floor > 0)
            std::printf("rebuild / floor on %zu threads: %.3f s / %.3f s = %.2fx (goal: at most 2x)\n",
                        projection::usable_threads(), best_rebuild, best_floor, best_rebuild / best_floor);
        rusage usage{};
        if (getrusage(RUSAGE_SELF, &usage) == 0)
            std::printf("peak RSS of the whole run, fixture included: %.0f MB (goal: below 1.5 GB)\n",
                        static_cast<double>(usage.ru_maxrss) / 1024.0);
    }
} summary;

BENCHMARK(BM_Floor)->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(3);
BENCHMARK(BM_ReplayOnly)->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(2);
BENCHMARK(BM_Rebuild)->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(3);

}  // namespace

BENCHMARK_MAIN();
