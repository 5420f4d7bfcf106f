// export_adif of the whole log through Desktop::execute with a warm cache, and
// adif::export_for alone over the cache's contacts, on logbooks of 50,000 and
// 100,000 imported contacts, beside the floor measured in the same run: a loop
// appending every non-empty field of the same contacts, plus one write and
// fsync of what it built.
// Both logbooks are built first; then one child holds both warm caches and
// measures in rounds: export_for and the loop at one size, then at the other,
// and then export_adif and its floor likewise, the size that goes first
// swapped every round. Each measure is taken right beside its own floor, and
// each size right beside the other, so that the machine's load, which moves a
// lot from one minute to the next on a shared machine, falls on a measure and
// its floor and on both sizes alike. Each time is the median of its rounds;
// the growth from one size to the other is the ratio of those medians, with
// each round's own ratio printed beside it. A warm-up round, with the child's
// first command costs, is not counted.
// Goals: export_for within 1.5x of the loop; export_adif within 2x of the
// floor; from 50,000 to 100,000 contacts within 2.2x; export_adif's peak
// resident size above the warm-cache baseline within 2x the file's size
// (measured for each size in a forked child of its own, of a parent that
// holds no contacts).
#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "adif/adif.hpp"
#include "base/error.hpp"
#include "desktop/desktop.hpp"
#include "desktop/request.hpp"
#include "json/json.hpp"
#include "replay/rebuild.hpp"
#include "secure_store/memory.hpp"
#include "store/store.hpp"

#include "floor.hpp"
#include "imported.hpp"

namespace {

using namespace kelvorn;
using bench::Clock;
using bench::ms_since;
namespace fs = std::filesystem;

constexpr std::size_t SIZES[] = {50'000, 100'000};
// Rounds of turns of both sizes; a round takes under a second.
constexpr int ROUNDS = 41;
// export_adif runs in the child that measures the peak.
constexpr int PEAK_RUNS = 5;

void field(std::string& out, std::string_view name, std::string_view value) {
    if (value.empty()) return;
    out += name;
    out += value;
}

// The floor's text: every non-empty field's name and value, nothing else.
std::string every_field(const std::vector<const model::Qso*>& qsos) {
    std::string out;
    out.reserve(qsos.size() * 192);
    for (const model::Qso* q : qsos) {
        field(out, "CALL", q->call);
        field(out, "STATION_CALLSIGN", q->station_callsign);
        field(out, "OPERATOR", q->operator_);
        field(out, "START", q->start_utc);
        if (q->end_utc) field(out, "END", *q->end_utc);
        field(out, "BAND", q->band);
        field(out, "MODE", q->mode);
        field(out, "SUBMODE", q->submode);
        if (q->frequency_hz) out += std::to_string(*q->frequency_hz);
        field(out, "RST_SENT", q->rst_sent);
        field(out, "RST_RCVD", q->rst_rcvd);
        field(out, "GRIDSQUARE", q->gridsquare);
        field(out, "MY_GRIDSQUARE", q->my_gridsquare);
        field(out, "COMMENT", q->comment);
        for (const model::Reference& r : q->references) field(out, r.program, r.code);
        for (const auto& [name, value] : q->fields) field(out, name, value);
    }
    return out;
}

void write_and_sync(const fs::path& path, std::string_view bytes) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0 || ::write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size()) || ::fsync(fd) != 0)
        throw Error("the floor's write failed");
    ::close(fd);
}

// One size's logbook, made before any child so that every child shares its
// identity through the one secure store it inherits.
struct Size {
    std::size_t contacts = 0;
    fs::path folder, logbook;
    json::Value request;
};

Size prepare(const fs::path& folder, std::size_t count, const std::shared_ptr<secure_store::MemorySecureStore>& secure) {
    Size z;
    z.contacts = count;
    z.folder = folder;
    z.logbook = folder / "logbook";
    fs::create_directories(folder);
    (void)store::Store::init_with_secure_store(z.logbook, "bench", true, secure);
    const auto [made, unused] = bench::in_child([&] {
        std::vector<model::Qso> qsos;
        for (std::size_t i = 0; i < count; ++i) qsos.push_back(bench::imported_contact(i));
        store::Store s = store::Store::open_with_secure_store(z.logbook, secure);
        (void)s.create_contacts_with(std::move(qsos), store::quiet);
        return std::pair<long, long>{1, 0};
    });
    (void)unused;
    if (made != 1) throw Error("the logbook was not written");
    z.request = json::Value::object();
    z.request.set("command", json::Value("export_adif"));
    z.request.set("path", json::Value((folder / "export.adi").string()));
    return z;
}

// What the rounds measured, one time per round for each size.
struct Rounds {
    std::vector<double> export_for, loop, export_adif, floor;
};

// The values a measuring child hands back per size and round, in this order.
constexpr std::size_t PER_TURN = 4;

std::vector<Rounds> measure_rounds(const std::vector<Size>& all,
                                   const std::shared_ptr<secure_store::MemorySecureStore>& secure) {
    const std::size_t n = all.size();
    const std::vector<double> values = bench::in_child_values([&] {
        bench::reuse_freed_memory();
        struct Held {
            std::shared_ptr<desktop::Desktop> desktop;
            std::shared_ptr<const desktop::LogCache> log;
            std::vector<const model::Qso*> qsos;
        };
        std::vector<Held> held;
        for (const Size& z : all) {
            Held h;
            h.desktop = desktop::Desktop::with_secure_store(z.logbook, secure);
            {
                store::Store s = h.desktop->open();
                h.log = h.desktop->log(s);  // the warm cache
            }
            h.qsos = h.log->live();
            held.push_back(std::move(h));
        }
        const auto export_for = [&](std::size_t i) {
            const std::vector<const model::Qso*>& qsos = held[i].qsos;
            if (adif::export_for(std::span<const model::Qso* const>(qsos), "20240501 120000", std::nullopt).empty())
                throw Error("nothing was written");
        };
        const auto loop = [&](std::size_t i) {
            if (every_field(held[i].qsos).empty()) throw Error("nothing was written");
        };
        const auto export_adif = [&](std::size_t i) {
            const json::Value out = held[i].desktop->execute(desktop::Request::from_value(all[i].request));
            if (out.find("added")->as_u64() != all[i].contacts) throw Error("the export wrote another count");
        };
        const auto floor = [&](std::size_t i) { write_and_sync(all[i].folder / "floor.txt", every_field(held[i].qsos)); };
        const auto timed = [](auto&& work, std::size_t i) {
            const Clock::time_point start = Clock::now();
            work(i);
            return ms_since(start);
        };

        // [round][size][measure], whatever order the sizes ran in.
        std::vector<double> out(static_cast<std::size_t>(ROUNDS) * n * PER_TURN);
        for (int round = -1; round < ROUNDS; ++round) {
            std::vector<std::size_t> order;
            for (std::size_t k = 0; k < n; ++k) order.push_back(round % 2 == 0 ? k : n - 1 - k);
            std::vector<std::array<double, PER_TURN>> taken(n);
            for (std::size_t i : order) {
                taken[i][0] = timed(export_for, i);
                taken[i][1] = timed(loop, i);
            }
            for (std::size_t i : order) {
                taken[i][2] = timed(export_adif, i);
                taken[i][3] = timed(floor, i);
            }
            if (round < 0) continue;  // the warm-up
            for (std::size_t i = 0; i < n; ++i)
                for (std::size_t m = 0; m < PER_TURN; ++m)
                    out[(static_cast<std::size_t>(round) * n + i) * PER_TURN + m] = taken[i][m];
        }
        return out;
    });
    if (values.size() != static_cast<std::size_t>(ROUNDS) * n * PER_TURN) throw Error("a measuring child failed");
    std::vector<Rounds> rounds(n);
    for (std::size_t at = 0; at < values.size(); at += PER_TURN) {
        Rounds& r = rounds[at / PER_TURN % n];
        r.export_for.push_back(values[at]);
        r.loop.push_back(values[at + 1]);
        r.export_adif.push_back(values[at + 2]);
        r.floor.push_back(values[at + 3]);
    }
    return rounds;
}

// export_adif's growth in resident size above the warm cache, the highest of
// its runs, in a child of its own that keeps the allocator's defaults.
long peak_of(const Size& z, const std::shared_ptr<secure_store::MemorySecureStore>& secure) {
    const auto [peak, unused] = bench::in_child([&] {
        auto d = desktop::Desktop::with_secure_store(z.logbook, secure);
        {
            store::Store s = d->open();
            (void)d->log(s);
        }
        long grown = 0;
        for (int run = 0; run < PEAK_RUNS; ++run) {
            const long base = bench::reset_peak();
            const json::Value out = d->execute(desktop::Request::from_value(z.request));
            grown = std::max(grown, bench::peak_since_reset_mb() - base);
            if (out.find("added")->as_u64() != z.contacts) throw Error("the export wrote another count");
        }
        return std::pair<long, long>{grown, 0};
    });
    (void)unused;
    return peak;
}

struct Figures {
    std::size_t contacts = 0;
    long file_bytes = 0;
    double loop_ms = 0, floor_ms = 0, export_for_ms = 0, export_adif_ms = 0;
    long peak_mb = 0;
};

void print(const Figures& f) {
    const double mb = static_cast<double>(f.file_bytes) / (1024.0 * 1024.0);
    std::printf("\n%zu contacts: the file holds %.1f MB (%ld bytes)\n", f.contacts, mb, f.file_bytes);
    std::printf("  field loop %.1f ms, floor with write and fsync %.1f ms\n", f.loop_ms, f.floor_ms);
    std::printf("  export_for %.1f ms = %.2fx the loop (goal <= 1.5x)\n", f.export_for_ms, f.export_for_ms / f.loop_ms);
    std::printf("  export_adif %.1f ms = %.2fx the floor (goal <= 2x)\n", f.export_adif_ms, f.export_adif_ms / f.floor_ms);
    std::printf("  export_adif peak above the warm cache +%ld MB = %.2fx the file (goal <= 2x)\n", f.peak_mb,
                static_cast<double>(f.peak_mb) / mb);
}

int run(const fs::path& folder) {
    projection::register_rebuild();
    auto secure = std::make_shared<secure_store::MemorySecureStore>();
    std::vector<Size> all;
    for (std::size_t count : SIZES) all.push_back(prepare(folder / std::to_string(count), count, secure));
    // Before any child is forked, which would print what is buffered again.
    std::fflush(stdout);

    const std::vector<Rounds> rounds = measure_rounds(all, secure);
    std::vector<Figures> figures(all.size());
    for (std::size_t i = 0; i < all.size(); ++i) {
        Figures& f = figures[i];
        f.contacts = all[i].contacts;
        f.export_for_ms = bench::median(rounds[i].export_for);
        f.loop_ms = bench::median(rounds[i].loop);
        f.export_adif_ms = bench::median(rounds[i].export_adif);
        f.floor_ms = bench::median(rounds[i].floor);
        f.file_bytes = static_cast<long>(fs::file_size(all[i].folder / "export.adi"));
        f.peak_mb = peak_of(all[i], secure);
    }
    std::printf("(medians of %d rounds, both sizes in turns in one child)\n", ROUNDS);
    for (const Figures& f : figures) print(f);

    const Figures& a = figures[0];
    const Figures& b = figures[1];
    std::printf("\n%zu to %zu contacts (goal <= 2.2x): export_for %.2fx, export_adif %.2fx\n", a.contacts, b.contacts,
                b.export_for_ms / a.export_for_ms, b.export_adif_ms / a.export_adif_ms);
    std::printf("  (ratios of the medians of rounds of both sizes taken in turns; field loop %.2fx, floor with write "
                "and fsync %.2fx)\n",
                b.loop_ms / a.loop_ms, b.floor_ms / a.floor_ms);
    bench::print_ratios("export_for", bench::round_ratios(rounds[0].export_for, rounds[1].export_for));
    bench::print_ratios("export_adif", bench::round_ratios(rounds[0].export_adif, rounds[1].export_adif));
    std::fflush(stdout);
    return 0;
}

}  // namespace

int main() { return kelvorn::bench::in_private_folder(run); }
