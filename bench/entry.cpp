// One contact logged the way the entry form logs it: log_entry through
// Desktop::execute, then the snapshot the page reads after the change signal,
// against a raw Store::create_event of an equal contact on the same logbook
// (bench/logbook.hpp), in turns, medians of 21 runs, at 50,000 and at 100,000
// contacts. Goals: the command within 1.5x of the raw append, command and
// snapshot within 3x, 100,000 within 1.2x of 50,000, neither loading the log
// cache, and peak resident size growing by under 20 MB over the runs. Five
// programs are switched on, one of them the contest's of the operating context.
#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "completion/completion.hpp"
#include "desktop/desktop.hpp"
#include "json/json.hpp"
#include "operating/operating.hpp"
#include "replay/rebuild.hpp"
#include "secure_store/memory.hpp"
#include "sqlite/files.hpp"

#include "floor.hpp"
#include "logbook.hpp"
#include "programs/programs.hpp"
#include "rules_logbook.hpp"

namespace {

using namespace kelvorn;
using bench::Clock;
using bench::ms_since;

constexpr int RUNS = 21;
constexpr std::string_view NOW = "2025-06-01T12:00:00Z";

struct Figures {
    double command = 0;
    double with_snapshot = 0;
    double raw = 0;
};

double median(std::vector<double> ms) {
    std::sort(ms.begin(), ms.end());
    return ms[ms.size() / 2];
}

operating::Entry entry(std::size_t i) {
    operating::Entry e;
    e.call = "DL" + std::to_string(1 + i % 9) + "QRS";
    e.rst_sent = "59";
    e.rst_rcvd = "57";
    e.comment = "bench";
    return e;
}

desktop::Request log_request(std::size_t n) {
    const std::string id = base::Uuid::v4().to_string();
    return desktop::Request::from_value(
        json::parse(R"({"command": "log_entry", "id": ")" + id + R"(", "entry": )" + json::compact(entry(n)) + "}"));
}

// The three timed parts, kept out of line so that a profiler can count each on
// its own (valgrind --tool=callgrind --collect-atstart=no
// --toggle-collect='*timed_command*', and so on for timed_snapshot and
// timed_raw). The warming run goes round them, so that what is built once per
// process (the country table, the statements) stays out of the counts.
[[gnu::noinline]] void timed_command(desktop::Desktop& d, desktop::Request request) {
    (void)d.execute(std::move(request));
}
[[gnu::noinline]] void timed_snapshot(desktop::Desktop& d) { (void)d.snapshot(); }
[[gnu::noinline]] void timed_raw(store::Store& store, model::Qso q) {
    (void)store.create_event(base::Uuid::v4(), model::Change::put(std::move(q)), {});
}

Figures measure(store::Store& store, desktop::Desktop& d, const operating::Operating& op, std::size_t& n,
                bool warming = false, int runs = RUNS) {
    std::vector<double> command, with_snapshot, raw;
    for (int i = 0; i < runs; ++i) {
        // The command alone.
        {
            desktop::Request request = log_request(n++);
            const Clock::time_point start = Clock::now();
            warming ? (void)d.execute(std::move(request)) : timed_command(d, std::move(request));
            command.push_back(ms_since(start));
        }
        // The command and the snapshot after it.
        {
            desktop::Request request = log_request(n++);
            const Clock::time_point start = Clock::now();
            warming ? (void)d.execute(std::move(request)) : timed_command(d, std::move(request));
            warming ? (void)d.snapshot() : timed_snapshot(d);
            with_snapshot.push_back(ms_since(start));
        }
        // The raw append of an equal contact on the open store.
        {
            model::Qso q = op.contact(entry(n++), NOW);
            cty::complete(q);
            const Clock::time_point start = Clock::now();
            if (warming)
                (void)store.create_event(base::Uuid::v4(), model::Change::put(std::move(q)), {});
            else
                timed_raw(store, std::move(q));
            raw.push_back(ms_since(start));
        }
    }
    return {median(command), median(with_snapshot), median(raw)};
}

void report(std::size_t size, const Figures& f) {
    std::printf("\n== %zu contacts ==\n", size);
    std::printf("raw create_event         %7.2f ms\n", f.raw);
    std::printf("log_entry                %7.2f ms  %5.2fx raw  (goal <= 1.5x)%s\n", f.command, f.command / f.raw,
                f.command / f.raw <= 1.5 ? "" : "  OVER");
    std::printf("log_entry + snapshot     %7.2f ms  %5.2fx raw  (goal <= 3x)%s\n", f.with_snapshot,
                f.with_snapshot / f.raw, f.with_snapshot / f.raw <= 3 ? "" : "  OVER");
}

// Set by "profile": a small logbook and a few runs, for a profiler's counts.
bool profiling = false;

int run(const std::filesystem::path& folder) {
    projection::register_rebuild();
    auto secure = std::make_shared<secure_store::MemorySecureStore>();
    store::Store store = store::Store::init_with_secure_store(folder / "logbook", "bench", true, secure);
    bench_logbook::Logbook log = bench_logbook::start(store);
    operating::Operating op;
    op.station_callsign = "SP5XYZ";
    op.operator_ = "SP5XYZ";
    op.band = "20m";
    op.mode = "SSB";
    op.frequency_hz = 14'200'000;
    op.contest_id = "SP-DX";
    store.set_operating(op);
    op = store.operating();
    // Five programs switched on, one of them the contest's: log_entry lists
    // them for the contest's rules and fills the zones they ask for.
    for (auto& [name, pack] : rules_bench::packs()) {
        if (!pack.scoring->unique_by.empty() && pack.scoring->unique_by.front() == rules::Field::wpx_prefix)
            pack.logging = rules::Logging{"SP-DX", std::nullopt, {rules::ExchangePart::cq_zone}, rules::ExchangePart::cq_zone};
        const programs::Program p = programs::install(store, rules_bench::program_file(pack, rules_bench::secret(99)), "");
        (void)programs::set_active(store, p.digest, "", true);
    }
    auto wall = std::make_shared<base::ManualClock>(1'748'779'200'000);  // 2025-06-01T12:00:00Z
    auto d = desktop::Desktop::with_seams(folder / "logbook", secure, desktop::Seams{nullptr, {}, wall});

    std::size_t n = 0;
    if (profiling) {
        // What the programs add does not depend on the log's size: 2,000
        // contacts, one warming run, then five counted ones.
        bench_logbook::grow(store, log, 0, 2'000);
        (void)measure(store, *d, op, n, true, 1);
        op = store.operating();
        report(2'000, measure(store, *d, op, n, false, 5));
        return 0;
    }
    bench_logbook::grow(store, log, 0, 50'000);
    (void)measure(store, *d, op, n, true);  // warms the page cache and the statements
    // The peak grows by what the runs themselves hold, measured around each
    // set of runs (the logbook's growth between them is the generator's).
    long grown = 0;
    long before = bench::peak_mb();
    op = store.operating();
    const Figures half = measure(store, *d, op, n);
    grown = std::max(grown, bench::peak_mb() - before);
    report(50'000, half);
    bench_logbook::grow(store, log, 50'000, 100'000);
    op = store.operating();
    before = bench::peak_mb();
    const Figures full = measure(store, *d, op, n);
    grown = std::max(grown, bench::peak_mb() - before);
    report(100'000, full);
    const long after = bench::peak_mb();

    std::printf("\n== growth, 100,000 against 50,000 (goal <= 1.2x) ==\n");
    std::printf("log_entry                %5.2fx\n", full.command / half.command);
    std::printf("log_entry + snapshot     %5.2fx\n", full.with_snapshot / half.with_snapshot);
    std::printf("raw create_event         %5.2fx\n", full.raw / half.raw);
    std::printf("\nlog cache loaded: %s (goal: no)\n", d->cached_log() ? "yes" : "no");
    // The open store holds the log, so each command's connection should find it synced.
    std::printf("log files opened without a new file's folder sync: %llu (information)\n",
                static_cast<unsigned long long>(sqlite::folder_syncs_left_out()));
    std::printf("peak resident size %ld MB, grown by %ld MB over the runs (goal < 20 MB)\n", after, grown);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    // "profile" runs a small logbook a few times, for valgrind's counts.
    profiling = argc > 1 && std::string_view(argv[1]) == "profile";
    return kelvorn::bench::in_private_folder(run);
}
