// A logbook of 100,000 events (60,000 creations, 20,000 corrections, 15,000
// confirmations, 5,000 deletes from four devices) exported as one bundle, taken
// through its JSON text as a backup carries it, and merged into an empty profile
// of the same collection, every signature verified. Compare the merge with the
// full rebuild of the same log (bench/rebuild.cpp).
#include <benchmark/benchmark.h>
#include <sodium.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "crypto/crypto.hpp"
#include "model/collection.hpp"
#include "model/event.hpp"
#include "replay/rebuild.hpp"
#include "secure_store/memory.hpp"
#include "sqlite/sqlite.hpp"
#include "store/bundle.hpp"
#include "store/store.hpp"
#include "store/tables.hpp"
#include "support.hpp"

namespace {

using namespace kelvorn;

using bench_support::COUNT;
using bench_support::keep_best;
using bench_support::since;

// The same n hashes the same text, so a key's secret stays the same from run to run without being
// stored.
std::string secret(int n) { return crypto::hash_bytes("kelvorn bundle bench key " + std::to_string(n)); }

struct Fixture {
    bench_support::TempFolder folder;
    // Shared by the source and the targets, so the profiles made here keep their secrets in this
    // one in-memory store.
    std::shared_ptr<secure_store::MemorySecureStore> secure = std::make_shared<secure_store::MemorySecureStore>();
    std::optional<store::Store> source;
    model::Context context;
    int targets = 0;

    Fixture() {
        // Passing true here gives the profile the authority secret that is dereferenced two lines
        // below; target() passes false.
        source.emplace(store::Store::init_with_secure_store(folder.root / "source", "bench", true, secure));
        context = source->context();
        const crypto::Signer authority = crypto::Signer::from_secret(source->identity().authority_secret->view());
        sqlite::Connection& conn = source->connection();
        // The log and the views rebuilt from it go in under one transaction: the rebuild reads the
        // uncommitted events over the same connection, and an exception before the commit leaves
        // neither behind.
        sqlite::Transaction tx(conn);
        bench_support::write_logbook(conn, context, authority, secret);
        projection::rebuild(conn, context, store::quiet);
        tx.commit();
    }

    // An empty profile that has joined the collection and holds no grant yet:
    // the bundle brings them.
    store::Store target() {
        // The counter is raised before use, giving target-1, then target-2. A fresh folder for
        // each call means that no merge finds events left by an earlier one.
        store::Store s = store::Store::init_with_secure_store(
            folder.root / ("target-" + std::to_string(++targets)), "copy", false, secure);
        sqlite::Transaction tx(s.connection());
        // Must be committed before the merge: it puts the profile in the source's collection, and
        // the state hashes compared afterwards are meant to be of the same collection.
        store::set_meta(s.connection(), store::CONTEXT_KEY, context);
        tx.commit();
        return s;
    }
};

// Built on the first call and shared by the benchmarks, so the 100,000 events are written once.
// libsodium has to be ready before the fixture makes keys; sodium_init returns a negative number
// only on failure, and 1 when it was already initialised.
Fixture& fixture() {
    static Fixture f = [] {
        if (sodium_init() < 0) std::abort();
        return Fixture();
    }();
    return f;
}

// Best times in seconds; zero means that the benchmark has not run, which the summary tests for.
double best_export = 0, best_text = 0, best_merge = 0;

void BM_Export(benchmark::State& state) {
    Fixture& f = fixture();
    for (auto _ : state) {
        const auto t0 = std::chrono::steady_clock::now();
        store::Bundle b = f.source->bundle();
        benchmark::DoNotOptimize(b);
        // The time is taken before the count is checked, so the check stays out of the best
        // figure.
        keep_best(best_export, since(t0));
        if (b.events.size() != COUNT) state.SkipWithError("the export lost events");
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * COUNT));
}

// The backup's way: the compact text written, then read back strictly.
void BM_TextRoundTrip(benchmark::State& state) {
    Fixture& f = fixture();
    // Exported once outside the loop, so that only the text work is timed.
    const store::Bundle b = f.source->bundle();
    for (auto _ : state) {
        const auto t0 = std::chrono::steady_clock::now();
        // Writing and reading are timed as one step; the text is a temporary that lives until the
        // parse has returned.
        store::Bundle back = store::Bundle::from_bytes(b.to_json());
        benchmark::DoNotOptimize(back);
        keep_best(best_text, since(t0));
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * COUNT));
}

void BM_MergeIntoEmpty(benchmark::State& state) {
    Fixture& f = fixture();
    const store::Bundle b = f.source->bundle();
    for (auto _ : state) {
        // Creating the profile is setup and is kept out of both clocks: the library's is paused,
        // and t0 is taken only after it resumes.
        state.PauseTiming();
        store::Store target = f.target();
        state.ResumeTiming();
        const auto t0 = std::chrono::steady_clock::now();
        target.merge(b);
        keep_best(best_merge, since(t0));
        state.PauseTiming();
        // A merge that returns is not enough: equal state hashes show that the copy reached the
        // same state as the source. Hashing is left out of the timing.
        if (target.state_hash() != f.source->state_hash()) state.SkipWithError("the copy differs");
        state.ResumeTiming();
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * COUNT));
}

struct Summary {
    // Runs when the static object is destroyed at exit, after the benchmarks. It reads only plain
    // numbers, as the fixture, built later, is already gone by then. If a filter leaves out the
    // export or the merge, nothing is printed.
    ~Summary() {
        if (best_export > 0 && best_merge > 0)
            std::printf("100,000 events: export %.3f s, text write+read %.3f s, merge into an empty profile %.3f s\n",
                        best_export, best_text, best_merge);
    }
} summary;

// One iteration per repetition, so the function is entered three times, and the best time is kept
// across those entries.
BENCHMARK(BM_Export)->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(3);
BENCHMARK(BM_TextRoundTrip)->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(2);
BENCHMARK(BM_MergeIntoEmpty)->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(2);

}  // namespace

BENCHMARK_MAIN();
