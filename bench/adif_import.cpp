// import_adif through Desktop::execute on a real database file, for ADIF files
// of 50,000 and 100,000 imported contacts (many with confirmation fields, so
// the batch writer adds confirmation events): a dry run into an empty
// logbook, the real run into it, and a dry run of the same file into the now
// full logbook with a warm cache, where every record is a duplicate.
//
// Floors, in the same run: the raw append floor over the rows the real run
// wrote (one Ed25519 signature per event plus plain inserts of the same rows),
// the batch writer alone with the same contacts into a second store, and a
// loop that splits the file's <NAME:LEN>value by byte length, which each dry
// run takes turns with in its child (medians of bench::paired).
// Goals: the real run within 3.75x of the raw floor and 1.25x of the batch
// writer; each dry run within 6x of the split loop; from 50,000 to 100,000
// contacts within 2.2x for every run; the real run's peak resident size within
// the batch writer's peak plus 3x the file's size; the full-log dry run's peak,
// above the warm-cache baseline, within 3x the file's size. Every measure runs
// in a forked child of a parent that holds no contacts.
//
// KELVORN_BENCH_ADIF_CONTACTS=N measures N/2 and N contacts instead, so that a
// run under callgrind, whose instruction counts do not depend on the machine's
// load, takes minutes rather than hours.
#include <time.h>

#include <charconv>
#include <cstdlib>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "adif/adif.hpp"
#include "base/error.hpp"
#include "base/file.hpp"
#include "desktop/desktop.hpp"
#include "desktop/request.hpp"
#include "json/json.hpp"
#include "replay/rebuild.hpp"
#include "secure_store/memory.hpp"
#include "sqlite/sqlite.hpp"
#include "store/store.hpp"

#include "floor.hpp"
#include "imported.hpp"

namespace {

using namespace kelvorn;
using bench::Clock;
using bench::ms_since;
namespace fs = std::filesystem;

constexpr std::size_t SIZES[] = {50'000, 100'000};

std::vector<std::size_t> sizes() {
    if (const char* given = std::getenv("KELVORN_BENCH_ADIF_CONTACTS")) {
        std::size_t n = 0;
        const std::string_view text(given);
        const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
        if (ec != std::errc() || end != text.data() + text.size() || n < 2)
            throw Error("KELVORN_BENCH_ADIF_CONTACTS must be a count of at least 2");
        return {n / 2, n};
    }
    return {std::begin(SIZES), std::end(SIZES)};
}
constexpr int SPLIT_RUNS = 5;

// The CPU time this process has used, in ms: a loaded machine stretches the
// wall time of a run, much less its CPU time.
double cpu_ms() {
    timespec t{};
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
}

std::vector<model::Qso> contacts(std::size_t count) {
    std::vector<model::Qso> out;
    out.reserve(count);
    for (std::size_t i = 0; i < count; ++i) out.push_back(bench::imported_contact(i));
    return out;
}

// The floor of reading: every field's name and value found by its byte length.
std::size_t split(std::string_view text) {
    std::size_t fields = 0, pos = 0;
    while ((pos = text.find('<', pos)) != std::string_view::npos) {
        const std::size_t colon = text.find(':', pos);
        const std::size_t close = text.find('>', pos);
        if (close == std::string_view::npos) break;
        if (colon == std::string_view::npos || colon > close) {
            pos = close + 1;
            continue;
        }
        std::size_t n = 0;
        std::from_chars(text.data() + colon + 1, text.data() + close, n);
        pos = close + 1 + n;
        ++fields;
    }
    return fields;
}

json::Value import_request(const fs::path& file, bool dry_run) {
    json::Value r = json::Value::object();
    r.set("command", json::Value("import_adif"));
    r.set("path", json::Value(file.string()));
    r.set("dry_run", json::Value(dry_run));
    return r;
}

struct Figures {
    std::size_t contacts = 0;
    std::uint64_t file_bytes = 0;
    double split_ms = 0, dry_empty_ms = 0, real_ms = 0, dry_full_ms = 0, dry_full_split_ms = 0, floor_ms = 0,
           batch_ms = 0;
    long real_peak_mb = 0, batch_peak_mb = 0, dry_full_peak_mb = 0, signatures = 0;
};

Figures measure(const fs::path& folder, std::size_t count, const std::shared_ptr<secure_store::MemorySecureStore>& secure) {
    Figures f;
    f.contacts = count;
    const fs::path file = folder / "log.adi";
    const fs::path logbook = folder / "logbook", second = folder / "batch";
    // The stores are made here, before any child, so that every child shares
    // their identities through the one secure store it inherits.
    (void)store::Store::init_with_secure_store(logbook, "bench", true, secure);
    (void)store::Store::init_with_secure_store(second, "bench", true, secure);

    f.file_bytes = static_cast<std::uint64_t>(bench::in_child([&] {
        const std::vector<model::Qso> qsos = contacts(count);
        const std::string text = adif::export_for(qsos, "20240501 120000", std::nullopt);
        base::write_file_atomic(file, text);
        return std::pair<long, long>{static_cast<long>(text.size()), 0};
    }).first);

    // A dry run and the split loop in turns in one child (bench::paired), so
    // that the shared machine's load falls on both alike; their medians. The
    // child's first dry run, with the first command's costs, is printed too.
    // The child's CPU time of each turn is printed beside, so that a run on a
    // loaded machine, whose wall time waits for the CPU, can be judged.
    const auto paired_with_split = [&](auto&& dry_run, const char* which) {
        const std::string text = base::read_file(file, adif::MAX_FILE_BYTES);
        std::size_t fields = 0;
        std::vector<double> dry_cpu, split_cpu;
        const auto [dry, floor] = bench::paired(
            [&] {
                const double start = cpu_ms();
                dry_run();
                dry_cpu.push_back(cpu_ms() - start);
            },
            [&] {
                const double start = cpu_ms();
                fields = split(text);
                split_cpu.push_back(cpu_ms() - start);
            },
            SPLIT_RUNS);
        if (fields == 0) throw Error("the split loop found no field");
        const double dry_cpu_ms = bench::median(std::move(dry_cpu)), split_cpu_ms = bench::median(std::move(split_cpu));
        std::printf("  (%zu contacts: the dry run into the %s log took %.1f ms of CPU = %.2fx the split loop's %.1f ms; "
                    "wall %.2fx)\n",
                    count, which, dry_cpu_ms, dry_cpu_ms / split_cpu_ms, split_cpu_ms, dry / floor);
        std::fflush(stdout);
        return std::pair<long, long>{static_cast<long>(dry * 1000), static_cast<long>(floor * 1000)};
    };

    const auto dry_empty = bench::in_child([&] {
        bench::reuse_freed_memory();
        auto d = desktop::Desktop::with_secure_store(logbook, secure);
        const auto dry_run = [&] {
            const json::Value out = d->execute(desktop::Request::from_value(import_request(file, true)));
            if (out.find("added")->as_u64() != count) throw Error("the dry run does not add every contact");
        };
        const Clock::time_point start = Clock::now();
        dry_run();
        std::printf("  (%zu contacts: the child's first dry run into the empty log took %.0f ms)\n", count,
                    ms_since(start));
        std::fflush(stdout);
        return paired_with_split(dry_run, "empty");
    });
    f.dry_empty_ms = dry_empty.first / 1000.0;
    f.split_ms = dry_empty.second / 1000.0;

    const auto [real_us, real_peak] = bench::in_child([&] {
        auto d = desktop::Desktop::with_secure_store(logbook, secure);
        const long base = bench::reset_peak();
        const Clock::time_point start = Clock::now();
        const json::Value out = d->execute(desktop::Request::from_value(import_request(file, false)));
        const double ms = ms_since(start);
        if (out.find("added")->as_u64() != count) throw Error("the import does not add every contact");
        return std::pair<long, long>{static_cast<long>(ms * 1000), bench::peak_since_reset_mb() - base};
    });
    f.real_ms = real_us / 1000.0;
    f.real_peak_mb = real_peak;

    const auto [batch_us, batch_peak] = bench::in_child([&] {
        const long base = bench::reset_peak();
        store::Store s = store::Store::open_with_secure_store(second, secure);
        const bench::Batch batch = bench::write_batch(s, contacts(count));
        return std::pair<long, long>{static_cast<long>(batch.ms * 1000), bench::peak_since_reset_mb() - base};
    });
    f.batch_ms = batch_us / 1000.0;
    f.batch_peak_mb = batch_peak;

    const auto [floor_us, signatures] = bench::in_child([&] {
        store::Store s = store::Store::open_with_secure_store(logbook, secure);
        const bench::Floor floor = bench::floor_of(s.connection(), folder);
        return std::pair<long, long>{static_cast<long>(floor.ms * 1000), static_cast<long>(floor.signatures)};
    });
    f.floor_ms = floor_us / 1000.0;
    f.signatures = signatures;

    const auto [full_us, full_peak] = bench::in_child([&] {
        auto d = desktop::Desktop::with_secure_store(logbook, secure);
        {
            store::Store s = d->open();
            (void)d->log(s);  // the warm cache
        }
        const long base = bench::reset_peak();
        const json::Value out = d->execute(desktop::Request::from_value(import_request(file, true)));
        if (out.find("duplicates")->as_u64() != count) throw Error("the full log's dry run finds other duplicates");
        return std::pair<long, long>{0, bench::peak_since_reset_mb() - base};
    });
    f.dry_full_peak_mb = full_peak;
    const auto dry_full = bench::in_child([&] {
        bench::reuse_freed_memory();
        auto d = desktop::Desktop::with_secure_store(logbook, secure);
        {
            store::Store s = d->open();
            (void)d->log(s);  // the warm cache
        }
        return paired_with_split([&] {
            const json::Value out = d->execute(desktop::Request::from_value(import_request(file, true)));
            if (out.find("duplicates")->as_u64() != count) throw Error("the full log's dry run finds other duplicates");
        }, "full");
    });
    f.dry_full_ms = dry_full.first / 1000.0;
    f.dry_full_split_ms = dry_full.second / 1000.0;
    (void)full_us;
    return f;
}

void print(const Figures& f) {
    const double mb = static_cast<double>(f.file_bytes) / (1024.0 * 1024.0);
    std::printf("\n%zu contacts: the file holds %.1f MB (%llu bytes)\n", f.contacts, mb,
                static_cast<unsigned long long>(f.file_bytes));
    std::printf("  split loop %.1f ms | batch writer %.0f ms | raw append floor %.0f ms (%ld signatures)\n", f.split_ms,
                f.batch_ms, f.floor_ms, f.signatures);
    std::printf("  dry run, empty log: %.0f ms = %.2fx the split loop of its turns (goal <= 6x)\n", f.dry_empty_ms,
                f.dry_empty_ms / f.split_ms);
    std::printf("  real run: %.0f ms = %.2fx the raw floor (goal <= 3.75x), %.2fx the batch writer (goal <= 1.25x)\n",
                f.real_ms, f.real_ms / f.floor_ms, f.real_ms / f.batch_ms);
    std::printf("  dry run, full log, warm cache: %.0f ms = %.2fx the split loop of its turns, %.1f ms (goal <= 6x)\n",
                f.dry_full_ms, f.dry_full_ms / f.dry_full_split_ms, f.dry_full_split_ms);
    std::printf("  real run peak +%ld MB, batch writer peak +%ld MB: %.2fx the file above the batch writer (goal <= 3x)\n",
                f.real_peak_mb, f.batch_peak_mb, static_cast<double>(f.real_peak_mb - f.batch_peak_mb) / mb);
    std::printf("  full-log dry run peak above the warm cache +%ld MB: %.2fx the file (goal <= 3x)\n",
                f.dry_full_peak_mb, static_cast<double>(f.dry_full_peak_mb) / mb);
    // Before the next child is forked, which would print what is buffered again.
    std::fflush(stdout);
}

int run(const fs::path& folder) {
    projection::register_rebuild();
    auto secure = std::make_shared<secure_store::MemorySecureStore>();
    std::vector<Figures> all;
    for (std::size_t count : sizes()) {
        const fs::path here = folder / std::to_string(count);
        fs::create_directories(here);
        all.push_back(measure(here, count, secure));
        print(all.back());
    }
    const Figures& a = all[0];
    const Figures& b = all[1];
    std::printf("\n%zu to %zu contacts (goal <= 2.2x): dry run empty %.2fx, real run %.2fx, dry run full %.2fx\n",
                a.contacts, b.contacts, b.dry_empty_ms / a.dry_empty_ms, b.real_ms / a.real_ms,
                b.dry_full_ms / a.dry_full_ms);
    return 0;
}

}  // namespace

int main() { return kelvorn::bench::in_private_folder(run); }
