// backup::write of the 100,000-event bench logbook: the pair written and
// flushed, read back and verified, the folder pruned. The floor in the same
// run is what no backup can skip: the bundle exported, its compact text, and
// that text written once as a new file. Half the log shows how the write
// scales; the peak memory of one write is set against the backup file's size.
#include <benchmark/benchmark.h>
#include <sodium.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "adif/adif.hpp"
#include "backup/backup.hpp"
#include "base/file.hpp"
#include "base/time.hpp"
#include "crypto/crypto.hpp"
#include "desktop/files/backups.hpp"
#include "desktop/desktop.hpp"
#include "replay/rebuild.hpp"
#include "secure_store/memory.hpp"
#include "sqlite/sqlite.hpp"
#include "store/store.hpp"
#include "support.hpp"

namespace {

using namespace kelvorn;
namespace fs = std::filesystem;

using bench_support::keep_best;
using bench_support::since;

std::string secret(int n) { return crypto::hash_bytes("kelvorn backup bench key " + std::to_string(n)); }

struct Logbook {
    std::optional<store::Store> store;
    std::string adif;
    std::uint64_t contacts = 0;
};

struct Fixture {
    bench_support::TempFolder folder;
    std::shared_ptr<secure_store::MemorySecureStore> secure = std::make_shared<secure_store::MemorySecureStore>();
    Logbook full, half;
    base::SystemClock clock;
    int floors = 0;

    Fixture() {
        full.store.emplace(store::Store::init_with_secure_store(folder.root / "full", "bench", true, secure));
        const model::Context context = full.store->context();
        {
            const crypto::Signer authority =
                crypto::Signer::from_secret(full.store->identity().authority_secret->view());
            sqlite::Connection& conn = full.store->connection();
            sqlite::Transaction tx(conn);
            bench_support::write_logbook(conn, context, authority, secret);
            // The views, which the facade's pass exports as the ADIF twin.
            projection::rebuild(conn, context, store::quiet);
            tx.commit();
        }
        full.adif = adif_of(bench_support::CREATIONS - bench_support::DELETES, full.contacts);

        // Half the log: a copy of the profile without every second event. The
        // chains have gaps, which neither the export nor the backup reader looks at.
        fs::create_directories(folder.root / "half");
        fs::copy_file(folder.root / "full" / store::DATABASE_FILE, folder.root / "half" / store::DATABASE_FILE);
        half.store.emplace(store::Store::open_with_secure_store(folder.root / "half", secure));
        half.store->connection().execute("DELETE FROM events WHERE rowid % 2 = 0");
        half.adif = adif_of((bench_support::CREATIONS - bench_support::DELETES) / 2, half.contacts);
        fs::create_directories(disk());
    }

    static std::string adif_of(std::size_t n, std::uint64_t& count) {
        std::vector<model::Qso> qsos;
        for (std::size_t i = 0; i < n; ++i) qsos.push_back(bench_support::contact(i));
        count = qsos.size();
        return adif::export_for(qsos, "20261215 050000", std::nullopt);
    }

    fs::path disk() const { return folder.root / "disk"; }
};

Fixture& fixture() {
    static Fixture f = [] {
        if (sodium_init() < 0) std::abort();
        return Fixture();
    }();
    return f;
}

double best_floor = 0, best_full = 0, best_half = 0, best_desktop = 0;
std::uint64_t desktop_contacts = 0;
std::uintmax_t pair_bytes = 0;

void BM_Floor(benchmark::State& state) {
    Fixture& f = fixture();
    for (auto _ : state) {
        const auto t0 = std::chrono::steady_clock::now();
        const std::string text = f.full.store->bundle().to_json();
        base::create_new_file(f.folder.root / ("floor-" + std::to_string(++f.floors)), text);
        keep_best(best_floor, since(t0));
    }
}

void BM_WriteFull(benchmark::State& state) {
    Fixture& f = fixture();
    for (auto _ : state) {
        const auto t0 = std::chrono::steady_clock::now();
        const backup::Checked c = backup::write(*f.full.store, f.disk(), "Bench", f.full.adif, f.full.contacts, f.clock);
        keep_best(best_full, since(t0));
        if (c.adif != true) state.SkipWithError("the twin does not match");
        pair_bytes = fs::file_size(c.path);
    }
}

void BM_WriteHalf(benchmark::State& state) {
    Fixture& f = fixture();
    for (auto _ : state) {
        const auto t0 = std::chrono::steady_clock::now();
        backup::write(*f.half.store, f.disk(), "Bench half", f.half.adif, f.half.contacts, f.clock);
        keep_best(best_half, since(t0));
    }
}

// kB from /proc/self/status.
long status_kb(const char* key) {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind(key, 0) == 0) return std::stol(line.substr(std::string(key).size()));
    return -1;
}

// The facade's manual pass for one logbook, as the close of the window runs it
// (exit, with changes): log cache, ADIF text of the current contacts, the pair.
void BM_DesktopBackUp(benchmark::State& state) {
    Fixture& f = fixture();
    for (auto _ : state) {
        // A new facade each time: the close is the first to load its log cache
        // when nothing else has since the start.
        const auto d = desktop::Desktop::with_secure_store(f.folder.root / "full", f.secure);
        const auto t0 = std::chrono::steady_clock::now();
        const auto done = desktop::back_up(*d, f.disk(), std::nullopt, desktop::BackupTrigger::exit, f.clock);
        keep_best(best_desktop, since(t0));
        if (!done || done->second.error)
            state.SkipWithError("the pass failed");
        else
            desktop_contacts = done->second.contacts;
    }
}

long peak_kb = 0;

// Peak memory of one more write above what the process held before it: the
// kernel's high-water mark is reset first ("5" into clear_refs).
void BM_PeakMemory(benchmark::State& state) {
    Fixture& f = fixture();
    for (auto _ : state) {
        std::ofstream("/proc/self/clear_refs") << "5";
        const long before = status_kb("VmRSS:");
        backup::write(*f.full.store, f.disk(), "Bench", f.full.adif, f.full.contacts, f.clock);
        peak_kb = status_kb("VmHWM:") - before;
    }
}

struct Summary {
    ~Summary() {
        if (best_floor <= 0 || best_full <= 0 || best_half <= 0) return;
        const long peak = peak_kb;
        std::printf(
            "backup::write, 100,000 events: %.3f s; floor (bundle + text + one new file) %.3f s: %.2fx the floor "
            "(goal <= 3)\n"
            "half the log: %.3f s; 100k / 50k = %.2f (goal <= 2.2)\n"
            "backup file %.1f MB; peak memory of one write above the baseline %.1f MB = %.2fx the file (goal <= 4)\n",
            best_full, best_floor, best_full / best_floor, best_half, best_full / best_half, pair_bytes / 1e6,
            peak / 1024.0, peak * 1024.0 / static_cast<double>(pair_bytes));
        if (best_desktop > 0)
            std::printf("the facade's pass for the logbook (log cache, ADIF of %llu contacts, pair): %.3f s\n",
                        static_cast<unsigned long long>(desktop_contacts), best_desktop);
    }
} summary;

BENCHMARK(BM_Floor)->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(3);
BENCHMARK(BM_WriteFull)->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(3);
BENCHMARK(BM_WriteHalf)->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(3);
BENCHMARK(BM_DesktopBackUp)->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(2);
BENCHMARK(BM_PeakMemory)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
