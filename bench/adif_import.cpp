// import_adif through Desktop::execute on a real database file, for ADIF files
// of 50,000 and 100,000 imported contacts (many with confirmation fields, so
// the batch writer adds confirmation events): a dry run into an empty
// logbook, the real run into it, and a dry run of the same file into the now
// full logbook with a warm cache, where every record is a duplicate.
//
// Floors, in the same run: the raw append floor over the rows the real run
// wrote (one Ed25519 signature per event plus plain inserts of the same rows),
// the batch writer alone with the same contacts into a second store, in turns
// with the real runs, and a loop that splits the file's <NAME:LEN>value by
// byte length, which each dry run takes turns with in its child (medians of
// bench::paired).
// Goals: the real run within 3.75x of the raw floor and 1.25x of the batch
// writer; each dry run within 6x of the split loop; from 50,000 to 100,000
// contacts within 2.2x for every run; the real run's peak resident size within
// the batch writer's peak plus 3x the file's size; the full-log dry run's peak,
// above the warm-cache baseline, within 3x the file's size. Every measure runs
// in a forked child of a parent that holds no contacts.
//
// Before them, one record of 50,000 and of 100,000 fields (of plain, alike or
// colliding names) or POTA_REF codes is read: from the one to the other
// within 2.2x.
//
// KELVORN_BENCH_ADIF_CONTACTS=N measures N/2 and N contacts instead, so that a
// run under callgrind, whose instruction counts do not depend on the machine's
// load, takes minutes rather than hours.
#include <time.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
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
// Rounds of turns of both sizes: dry runs, and real runs into a fresh empty
// logbook, which take seconds each.
constexpr int DRY_ROUNDS = 7;
constexpr int REAL_ROUNDS = 3;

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

// One size's file and logbooks. `empty` is the logbook as made, before any
// import: every real run starts from a copy of it, and every batch writer's
// run into `second` from a copy of `second_empty`.
struct Size {
    std::size_t contacts = 0;
    fs::path file, logbook, empty, second, second_empty, folder;
    std::uint64_t file_bytes = 0;
};

Size prepare(const fs::path& folder, std::size_t count, const std::shared_ptr<secure_store::MemorySecureStore>& secure) {
    Size z;
    z.contacts = count;
    z.folder = folder;
    z.file = folder / "log.adi";
    z.logbook = folder / "logbook";
    z.empty = folder / "empty";
    z.second = folder / "batch";
    z.second_empty = folder / "batch-empty";
    fs::create_directories(folder);
    // The stores are made here, before any child, so that every child shares
    // their identities through the one secure store it inherits.
    (void)store::Store::init_with_secure_store(z.logbook, "bench", true, secure);
    (void)store::Store::init_with_secure_store(z.second, "bench", true, secure);
    fs::copy(z.logbook, z.empty, fs::copy_options::recursive);
    fs::copy(z.second, z.second_empty, fs::copy_options::recursive);

    z.file_bytes = static_cast<std::uint64_t>(bench::in_child([&] {
        const std::vector<model::Qso> qsos = contacts(count);
        const std::string text = adif::export_for(qsos, "20240501 120000", std::nullopt);
        base::write_file_atomic(z.file, text);
        return std::pair<long, long>{static_cast<long>(text.size()), 0};
    }).first);
    if (z.file_bytes == 0) throw Error("the file was not written");
    return z;
}

// The logbook as it was made, for a real run that must find it empty, and the
// batch writer's store likewise.
void restore_empty(const Size& z) {
    fs::remove_all(z.logbook);
    fs::copy(z.empty, z.logbook, fs::copy_options::recursive);
    fs::remove_all(z.second);
    fs::copy(z.second_empty, z.second, fs::copy_options::recursive);
}

// What the turns of dry runs and split loops measured, per size and round.
struct Turns {
    std::vector<double> first_ms;                           // per size
    std::vector<std::vector<double>> dry, split, dry_cpu, split_cpu;  // [size][round]
};

// Dry runs of every size in one child, a dry run of each size and the split
// loop over its file in turns, with the order of the sizes swapped every
// round: the machine runs some children, and some stretches of time, much
// slower than others, so the sizes are compared within the same child and the
// same minutes. `full` reads into the logbooks after the real runs, with a warm
// cache. The child's first dry run of each size, with the first command's
// costs, is timed apart.
Turns dry_turns(const std::vector<Size>& all, bool full, const std::shared_ptr<secure_store::MemorySecureStore>& secure) {
    const std::size_t n = all.size();
    const std::vector<double> values = bench::in_child_values([&] {
        bench::reuse_freed_memory();
        std::vector<std::shared_ptr<desktop::Desktop>> desktops;
        std::vector<std::string> texts;
        for (const Size& z : all) {
            desktops.push_back(desktop::Desktop::with_secure_store(z.logbook, secure));
            if (full) {
                store::Store s = desktops.back()->open();
                (void)desktops.back()->log(s);  // the warm cache
            }
            texts.push_back(base::read_file(z.file, adif::MAX_FILE_BYTES));
        }
        const auto dry_run = [&](std::size_t i) {
            const json::Value out = desktops[i]->execute(desktop::Request::from_value(import_request(all[i].file, true)));
            if (full) {
                if (out.find("duplicates")->as_u64() != all[i].contacts)
                    throw Error("the full log's dry run finds other duplicates");
            } else if (out.find("added")->as_u64() != all[i].contacts) {
                throw Error("the dry run does not add every contact");
            }
        };
        std::vector<double> out;
        for (std::size_t i = 0; i < n; ++i) {
            const Clock::time_point start = Clock::now();
            dry_run(i);
            out.push_back(ms_since(start));
        }
        for (int round = 0; round < DRY_ROUNDS; ++round) {
            for (std::size_t k = 0; k < n; ++k) {
                const std::size_t i = round % 2 == 0 ? k : n - 1 - k;
                const double cpu_start = cpu_ms();
                Clock::time_point start = Clock::now();
                dry_run(i);
                const double dry = ms_since(start), dry_cpu = cpu_ms() - cpu_start;
                const double split_cpu_start = cpu_ms();
                start = Clock::now();
                const std::size_t fields = split(texts[i]);
                const double floor = ms_since(start), split_cpu = cpu_ms() - split_cpu_start;
                if (fields == 0) throw Error("the split loop found no field");
                out.insert(out.end(), {static_cast<double>(i), dry, floor, dry_cpu, split_cpu});
            }
        }
        return out;
    });
    if (values.size() != n + static_cast<std::size_t>(DRY_ROUNDS) * n * 5) throw Error("a measuring child failed");
    Turns t;
    t.first_ms.assign(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(n));
    t.dry.resize(n);
    t.split.resize(n);
    t.dry_cpu.resize(n);
    t.split_cpu.resize(n);
    for (std::size_t at = n; at < values.size(); at += 5) {
        const auto i = static_cast<std::size_t>(values[at]);
        t.dry[i].push_back(values[at + 1]);
        t.split[i].push_back(values[at + 2]);
        t.dry_cpu[i].push_back(values[at + 3]);
        t.split_cpu[i].push_back(values[at + 4]);
    }
    return t;
}

struct Figures {
    std::size_t contacts = 0;
    std::uint64_t file_bytes = 0;
    double split_ms = 0, dry_empty_ms = 0, real_ms = 0, dry_full_ms = 0, dry_full_split_ms = 0, floor_ms = 0,
           batch_ms = 0;
    long real_peak_mb = 0, batch_peak_mb = 0, dry_full_peak_mb = 0, signatures = 0;
    std::vector<double> real_rounds_ms, batch_rounds_ms;
};

void print_turns(const Turns& t, std::size_t i, std::size_t count, const char* which) {
    const double dry_cpu_ms = bench::median(t.dry_cpu[i]), split_cpu_ms = bench::median(t.split_cpu[i]);
    std::printf("  (%zu contacts: the dry run into the %s log took %.1f ms of CPU = %.2fx the split loop's %.1f ms; "
                "wall %.2fx)\n",
                count, which, dry_cpu_ms, dry_cpu_ms / split_cpu_ms, split_cpu_ms,
                bench::median(t.dry[i]) / bench::median(t.split[i]));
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
    std::printf("    (median of %zu real runs, each into a fresh empty logbook:", f.real_rounds_ms.size());
    for (double ms : f.real_rounds_ms) std::printf(" %.0f", ms);
    std::printf(" ms; the batch writer's, each into a fresh store after the real run of its round:");
    for (double ms : f.batch_rounds_ms) std::printf(" %.0f", ms);
    std::printf(" ms)\n");
    std::printf("  dry run, full log, warm cache: %.0f ms = %.2fx the split loop of its turns, %.1f ms (goal <= 6x)\n",
                f.dry_full_ms, f.dry_full_ms / f.dry_full_split_ms, f.dry_full_split_ms);
    std::printf("  real run peak +%ld MB, batch writer peak +%ld MB: %.2fx the file above the batch writer (goal <= 3x)\n",
                f.real_peak_mb, f.batch_peak_mb, static_cast<double>(f.real_peak_mb - f.batch_peak_mb) / mb);
    std::printf("  full-log dry run peak above the warm cache +%ld MB: %.2fx the file (goal <= 3x)\n",
                f.dry_full_peak_mb, static_cast<double>(f.dry_full_peak_mb) / mb);
}

// One crafted record of many fields or reference codes, read by adif::parse
// (which refuses it with its reason): the record's cost must follow its size.
// The floor is one pass over the text's bytes that counts its "<" and ",".
struct Shape {
    const char* name;
    std::string (*text)(std::size_t n);
};

std::string one_record(std::string_view fields) {
    return "<CALL:4>TEST<STATION_CALLSIGN:6>SP5XYZ<QSO_DATE:8>20240102<TIME_ON:4>1234<BAND:3>20m<MODE:2>CW" +
           std::string(fields) + "<EOR>";
}

std::string many_fields(std::size_t n, const char* prefix, const char* suffix) {
    std::string out;
    char name[64];
    for (std::size_t i = 0; i < n; ++i) {
        std::snprintf(name, sizeof name, "<%s%06zu%s:1>x", prefix, i, suffix);
        out += name;
    }
    return one_record(out);
}

// Fields whose 16-byte names' hashes (the hash a record's table of names
// uses) agree in the low 16 bits of their high half, as a crafted file's are
// made to collide: 256 distinct names over and over, more than a contact holds.
std::string colliding_fields(std::size_t n) {
    std::vector<std::string> names;
    std::string name = "APP_HASH_0000000";
    const auto key = [](std::string_view s) { return std::hash<std::string_view>{}(s) >> 32 & 0xFFFF; };
    const std::uint64_t wanted = key(name);
    while (names.size() < 256) {
        if (key(name) == wanted) names.push_back(name);
        for (std::size_t at = name.size() - 1; name[at] == '9' ? (name[at] = '0', true) : (++name[at], false); --at) {
        }
    }
    std::string out;
    for (std::size_t i = 0; i < n; ++i) out += "<" + names[i % names.size()] + ":1>x";
    return one_record(out);
}

const Shape SHAPES[] = {
    {"fields", [](std::size_t n) { return many_fields(n, "F", ""); }},
    {"fields of alike names", [](std::size_t n) { return many_fields(n, "APP_SAME_", "_SAME_END"); }},
    {"fields of colliding names", colliding_fields},
    {"POTA_REF codes",
     [](std::size_t n) {
         std::string codes;
         for (std::size_t i = 0; i < n; ++i) codes += (i ? ",SP-" : "SP-") + std::to_string(i);
         return one_record("<POTA_REF:" + std::to_string(codes.size()) + ">" + codes);
     }},
};

std::size_t scan(std::string_view text) {
    std::size_t marks = 0;
    for (const char c : text) marks += c == '<' || c == ',';
    return marks;
}

void one_record_shapes() {
    constexpr std::size_t COUNTS[] = {50'000, 100'000};
    constexpr int ROUNDS = 7;
    std::printf("One record of many fields or codes (goal: 50,000 to 100,000 within 2.2x)\n");
    for (const Shape& shape : SHAPES) {
        const std::vector<double> values = bench::in_child_values([&] {
            bench::reuse_freed_memory();
            const std::string texts[] = {shape.text(COUNTS[0]), shape.text(COUNTS[1])};
            std::vector<double> out;  // per round and size: parse ms, floor ms
            for (int round = 0; round < ROUNDS; ++round) {
                for (std::size_t k = 0; k < 2; ++k) {
                    const std::size_t i = round % 2 == 0 ? k : 1 - k;
                    double start = cpu_ms();
                    const adif::Import got = adif::parse(texts[i], "");
                    const double parse = cpu_ms() - start;
                    if (got.skipped.size() != 1 || !got.qsos.empty()) throw Error("the record was not refused");
                    start = cpu_ms();
                    if (scan(texts[i]) == 0) throw Error("the floor found nothing");
                    out.insert(out.end(), {static_cast<double>(i), parse, cpu_ms() - start});
                }
            }
            return out;
        });
        if (values.size() != ROUNDS * 2 * 3) throw Error("a measuring child failed");
        std::vector<double> parse[2], floor[2];
        for (std::size_t at = 0; at < values.size(); at += 3) {
            const auto i = static_cast<std::size_t>(values[at]);
            parse[i].push_back(values[at + 1]);
            floor[i].push_back(values[at + 2]);
        }
        const double a = bench::median(parse[0]), b = bench::median(parse[1]);
        std::printf("  %s: %zu in %.2f ms (%.1fx its floor %.2f ms), %zu in %.2f ms (%.1fx its floor %.2f ms): %.2fx\n",
                    shape.name, COUNTS[0], a, a / bench::median(floor[0]), bench::median(floor[0]), COUNTS[1], b,
                    b / bench::median(floor[1]), bench::median(floor[1]), b / a);
    }
    std::fflush(stdout);
}

int run(const fs::path& folder) {
    projection::register_rebuild();
    one_record_shapes();
    // KELVORN_BENCH_ADIF_ONE_RECORD=only measures the one-record shapes alone.
    if (const char* only = std::getenv("KELVORN_BENCH_ADIF_ONE_RECORD"); only && std::string_view(only) == "only")
        return 0;
    auto secure = std::make_shared<secure_store::MemorySecureStore>();
    std::vector<Size> all;
    for (std::size_t count : sizes()) all.push_back(prepare(folder / std::to_string(count), count, secure));
    const std::size_t n = all.size();
    std::vector<Figures> figures(n);
    for (std::size_t i = 0; i < n; ++i) {
        figures[i].contacts = all[i].contacts;
        figures[i].file_bytes = all[i].file_bytes;
    }
    // Before any child is forked, which would print what is buffered again.
    std::fflush(stdout);

    const Turns empty = dry_turns(all, false, secure);
    for (std::size_t i = 0; i < n; ++i)
        std::printf("  (%zu contacts: the child's first dry run into the empty log took %.0f ms)\n", all[i].contacts,
                    empty.first_ms[i]);
    for (std::size_t i = 0; i < n; ++i) {
        print_turns(empty, i, all[i].contacts, "empty");
        figures[i].dry_empty_ms = bench::median(empty.dry[i]);
        figures[i].split_ms = bench::median(empty.split[i]);
    }
    std::fflush(stdout);

    // Real runs of the sizes in turns, each in a child of its own into a copy
    // of the empty logbook and followed by the batch writer with the same
    // contacts into a fresh store, the order swapped every round: the two are
    // compared within the same minutes of a machine whose load changes. A
    // peak is the highest of a size's runs.
    for (int round = 0; round < REAL_ROUNDS; ++round) {
        for (std::size_t k = 0; k < n; ++k) {
            const std::size_t i = round % 2 == 0 ? k : n - 1 - k;
            const Size& z = all[i];
            restore_empty(z);
            const auto [real_us, real_peak] = bench::in_child([&] {
                auto d = desktop::Desktop::with_secure_store(z.logbook, secure);
                const long base = bench::reset_peak();
                const Clock::time_point start = Clock::now();
                const json::Value out = d->execute(desktop::Request::from_value(import_request(z.file, false)));
                const double ms = ms_since(start);
                if (out.find("added")->as_u64() != z.contacts) throw Error("the import does not add every contact");
                return std::pair<long, long>{static_cast<long>(ms * 1000), bench::peak_since_reset_mb() - base};
            });
            if (real_us < 0) throw Error("a real run failed");
            figures[i].real_rounds_ms.push_back(real_us / 1000.0);
            figures[i].real_peak_mb = std::max(figures[i].real_peak_mb, real_peak);

            const auto [batch_us, batch_peak] = bench::in_child([&] {
                const long base = bench::reset_peak();
                store::Store s = store::Store::open_with_secure_store(z.second, secure);
                const bench::Batch batch = bench::write_batch(s, contacts(z.contacts));
                return std::pair<long, long>{static_cast<long>(batch.ms * 1000), bench::peak_since_reset_mb() - base};
            });
            if (batch_us < 0) throw Error("a batch writer's run failed");
            figures[i].batch_rounds_ms.push_back(batch_us / 1000.0);
            figures[i].batch_peak_mb = std::max(figures[i].batch_peak_mb, batch_peak);
        }
    }
    for (Figures& f : figures) {
        f.real_ms = bench::median(f.real_rounds_ms);
        f.batch_ms = bench::median(f.batch_rounds_ms);
    }

    for (std::size_t i = 0; i < n; ++i) {
        const Size& z = all[i];
        Figures& f = figures[i];
        const auto [floor_us, signatures] = bench::in_child([&] {
            store::Store s = store::Store::open_with_secure_store(z.logbook, secure);
            const bench::Floor floor = bench::floor_of(s.connection(), z.folder);
            return std::pair<long, long>{static_cast<long>(floor.ms * 1000), static_cast<long>(floor.signatures)};
        });
        f.floor_ms = floor_us / 1000.0;
        f.signatures = signatures;

        const auto [full_us, full_peak] = bench::in_child([&] {
            auto d = desktop::Desktop::with_secure_store(z.logbook, secure);
            {
                store::Store s = d->open();
                (void)d->log(s);  // the warm cache
            }
            const long base = bench::reset_peak();
            const json::Value out = d->execute(desktop::Request::from_value(import_request(z.file, true)));
            if (out.find("duplicates")->as_u64() != z.contacts)
                throw Error("the full log's dry run finds other duplicates");
            return std::pair<long, long>{0, bench::peak_since_reset_mb() - base};
        });
        f.dry_full_peak_mb = full_peak;
        (void)full_us;
    }

    const Turns full = dry_turns(all, true, secure);
    for (std::size_t i = 0; i < n; ++i) {
        print_turns(full, i, all[i].contacts, "full");
        figures[i].dry_full_ms = bench::median(full.dry[i]);
        figures[i].dry_full_split_ms = bench::median(full.split[i]);
    }
    for (const Figures& f : figures) print(f);

    const Figures& a = figures[0];
    const Figures& b = figures[1];
    std::printf("\n%zu to %zu contacts (goal <= 2.2x): dry run empty %.2fx, real run %.2fx, dry run full %.2fx\n",
                a.contacts, b.contacts, b.dry_empty_ms / a.dry_empty_ms, b.real_ms / a.real_ms,
                b.dry_full_ms / a.dry_full_ms);
    std::printf("  (ratios of the medians of runs of both sizes taken in turns, the dry runs of both in one child)\n");
    bench::print_ratios("dry run empty", bench::round_ratios(empty.dry[0], empty.dry[1]));
    bench::print_ratios("real run", bench::round_ratios(a.real_rounds_ms, b.real_rounds_ms));
    bench::print_ratios("dry run full", bench::round_ratios(full.dry[0], full.dry[1]));
    std::fflush(stdout);
    return 0;
}

}  // namespace

int main() { return kelvorn::bench::in_private_folder(run); }
