// Export packages on real logbooks of 5,000 and 10,000 contacts (bench_logbook:
// POTA and WWFF references, presets, trash and conflicts), beside the floors
// measured in the same run:
//   - the ADIF floor: adif::export_for over the same current contacts as one text;
//   - the read floor: SELECT json FROM views parsed with QsoView::from_text.
// Both logbooks are made first, each followed by its peaks; then one child
// holds both and measures in rounds, the size that goes first swapped every
// round, each measure right beside its floor (plan beside the ADIF floor,
// prepare beside the read floor, publish after it): the machine's load, which
// moves a lot from one minute to the next, falls on a measure and its floor
// and on both sizes alike. Each time is the median of its rounds, and the
// growth is the ratio of those medians, with each round's own printed beside.
// A warm-up round is not counted.
// Goals: plan (by station, and by reference with many files) <= 3x the ADIF
// floor; prepare <= the read floor + 4x the ADIF floor; publish into tmpfs <=
// the read floor + 5x the ADIF floor (the fsyncs on the build disk printed
// apart), all three judged at 10,000 contacts, where the ADIF floor is taken
// over the 10,000 current contacts (5,000 contacts are printed beside their own
// floors, unjudged: their ADIF text still fits the processor's cache, so the
// floor runs at under half the 10k one); each grows <= 2.2x from 5k to
// 10k; prepare's peak resident size <=
// 2.5x the read floor's, each in its own forked child; a 100,000-contact
// logbook refused in <= 2% of its read floor; a package near 64 MiB of ADIF
// prepared in <= 3 s with a resident growth <= 5x its ADIF bytes, while a
// contact saved meanwhile gets through within the busy timeout.
#include <array>
#include <cstdio>
#include <filesystem>
#include <future>
#include <memory>
#include <thread>

#include <fmt/core.h>

#include "adif/adif.hpp"
#include "base/error.hpp"
#include "export/export.hpp"
#include "replay/rebuild.hpp"
#include "secure_store/memory.hpp"
#include "sqlite/sqlite.hpp"
#include "store/store.hpp"

#include "floor.hpp"
#include "logbook.hpp"

namespace {

using namespace kelvorn;
using bench::Clock;
using bench::ms_since;
namespace fs = std::filesystem;

// Rounds of turns of both sizes; a round takes about half a second.
constexpr int ROUNDS = 21;
// The size the goals against the floors are judged at.
constexpr std::size_t JUDGED_AT = 10000;
constexpr std::string_view CREATED = "2026-05-01T08:30:12.250Z";

constexpr std::string_view NEUTRAL =
    "format: vizeroz/2\nid: kelvorn.adif\nname: Eksport ADIF\nversion: 1\nrole: participant\nexports:\n"
    "  - id: by-station\n    name: Według znaku nadawanego\n    format: adif\n    group_by: [station_call]\n"
    "    required_fields: [CALL, STATION_CALLSIGN, BAND, MODE, QSO_DATE, TIME_ON]\n";
constexpr std::string_view BY_REFERENCE =
    "format: vizeroz/2\nid: bench.refs\nname: Refs\nversion: 1\nrole: activator\nreference_program: POTA\n"
    "exports:\n  - id: by-reference\n    name: By reference\n    format: adif\n"
    "    group_by: [station_call, local_reference]\n";

const char* verdict(bool ok) { return ok ? "ok" : "MISSED"; }

struct Figures {
    std::size_t contacts = 0;
    double adif_floor = 0, read_floor = 0;
    double plan_station = 0, plan_reference = 0, prepare = 0, publish_tmpfs = 0, publish_disk = 0;
    std::size_t reference_files = 0;
    long floor_peak = 0, prepare_peak = 0;
};

std::vector<model::QsoView> read_views(sqlite::Connection& conn) {
    std::vector<model::QsoView> out;
    sqlite::Statement st = conn.prepare("SELECT json FROM views");
    while (st.step()) out.push_back(model::QsoView::from_text(st.column_text(0)));
    return out;
}

// The same views with a local POTA reference on every current contact: a
// by-reference package of many files.
std::vector<model::QsoView> with_local_references(std::vector<model::QsoView> views) {
    std::size_t n = 0;
    for (model::QsoView& v : views)
        if (model::Qso* q = v.variants.empty() ? nullptr : v.variants.front().change.qso())
            q->references.push_back({"POTA", fmt::format("DE-{:04}", n++ % 200), model::Side::local});
    return views;
}

void make_logbook(const fs::path& profile, std::shared_ptr<secure_store::MemorySecureStore> secure, std::size_t count) {
    store::Store store = store::Store::init_with_secure_store(profile, "bench", true, std::move(secure));
    // bench_logbook::start without its equipment presets (their library is not
    // linked here): three activity ids and the second device for conflicts.
    bench_logbook::Logbook log;
    for (int p = 0; p < 3; ++p) log.activity_ids.push_back(base::Uuid::v4().to_string());
    log.peer = collection_support::new_device("second radio");
    const store::Identity identity = store.identity();
    store::insert_json(store.connection(), store::Table::grants, log.peer.device.id.to_string(),
                       collection_support::grant(store.context().collection, log.peer.device,
                                                 crypto::Signer::from_secret(identity.authority_secret->view())));
    bench_logbook::grow(store, log, 0, count);
}

// Each in a child of a parent that holds no views, right after the logbook is
// made.
void measure_peaks(Figures& f, const fs::path& profile,
                   const std::shared_ptr<secure_store::MemorySecureStore>& secure) {
    f.floor_peak = bench::in_child([&] {
                       store::Store store = store::Store::open_with_secure_store(profile, secure);
                       const long base = bench::reset_peak();
                       const auto views = read_views(store.connection());
                       return std::pair<long, long>(bench::peak_since_reset_mb() - base, static_cast<long>(views.size()));
                   }).first;
    f.prepare_peak = bench::in_child([&] {
                         store::Store store = store::Store::open_with_secure_store(profile, secure);
                         const long base = bench::reset_peak();
                         export_::prepare(store, export_::RuleSource::yaml(std::string(NEUTRAL)), "by-station", {},
                                          CREATED);
                         return std::pair<long, long>(bench::peak_since_reset_mb() - base, 0);
                     }).first;
}

// What the rounds measured, one time per round for each size.
struct Rounds {
    // The ADIF floor twice a round, beside each plan.
    std::vector<double> plan_station, plan_reference, adif, prepare, read, publish_tmpfs, publish_disk;
    std::size_t reference_files = 0;
};

// The values a measuring child hands back per size and round, in this order,
// then the reference package's file count once per size.
enum Slot : std::size_t {
    PLAN_STATION,
    ADIF_BESIDE_STATION,
    PLAN_REFERENCE,
    ADIF_BESIDE_REFERENCE,
    PREPARE,
    READ,
    PUBLISH_TMPFS,
    PUBLISH_DISK,
    PER_TURN
};

struct Logbook {
    std::size_t contacts;
    fs::path profile;
    std::shared_ptr<secure_store::MemorySecureStore> secure;
};

std::vector<Rounds> measure_rounds(const std::vector<Logbook>& all, const fs::path& scratch) {
    const std::size_t n = all.size();
    const std::vector<double> values = bench::in_child_values([&] {
        struct Held {
            std::unique_ptr<store::Store> store;
            std::vector<model::QsoView> views, reference_views;
            std::vector<const model::Qso*> current;
            base::Uuid collection;
            export_::Selection checked;
            std::size_t reference_files = 0;
        };
        std::vector<Held> held;
        for (const Logbook& z : all) {
            Held h;
            h.store = std::make_unique<store::Store>(store::Store::open_with_secure_store(z.profile, z.secure));
            h.views = h.store->views();
            for (const model::QsoView& v : h.views)
                if (const model::Qso* q = v.qso()) h.current.push_back(q);
            h.reference_views = with_local_references(h.views);
            h.collection = h.store->context().collection;
            // The log's conflicts block a whole-log package: the checked
            // contacts are every current one, as the page's selection of them
            // would be.
            h.checked.qso_ids = std::vector<base::Uuid>{};
            for (const model::QsoView& v : h.views)
                if (v.qso()) h.checked.qso_ids->push_back(v.id);
            held.push_back(std::move(h));
        }
        const std::string stamp = adif::creation_stamp(1'777'624'212);
        const export_::RuleSource station = export_::RuleSource::yaml(std::string(NEUTRAL));
        const export_::RuleSource reference = export_::RuleSource::yaml(std::string(BY_REFERENCE));
        const fs::path tmpfs = fs::exists("/dev/shm") ? fs::path("/dev/shm") : scratch;
        int folders = 0;
        const auto timed = [](auto&& work) {
            const Clock::time_point start = Clock::now();
            work();
            return ms_since(start);
        };
        const auto turn = [&](std::size_t i, std::array<double, PER_TURN>& t) {
            Held& h = held[i];
            const auto adif = [&] {
                const std::string text =
                    adif::export_for(std::span<const model::Qso* const>(h.current), stamp, std::nullopt);
                if (text.empty()) throw Error("no text");
            };
            t[PLAN_STATION] = timed([&] { export_::plan(station, "by-station", {}, h.collection, h.views, CREATED); });
            t[ADIF_BESIDE_STATION] = timed(adif);
            t[PLAN_REFERENCE] = timed([&] {
                h.reference_files =
                    export_::plan(reference, "by-reference", {}, h.collection, h.reference_views, CREATED)
                        .manifest.files.size();
            });
            t[ADIF_BESIDE_REFERENCE] = timed(adif);
            export_::Manifest prepared;
            t[PREPARE] = timed([&] { prepared = export_::prepare(*h.store, station, "by-station", h.checked, CREATED); });
            if (!prepared.ready) throw Error("the checked contacts do not make a ready package");
            t[READ] = timed([&] {
                if (read_views(h.store->connection()).size() != h.views.size()) throw Error("views changed");
            });
            const fs::path a = tmpfs / fmt::format("kelvorn-bench-export-{}-{}", ::getpid(), folders++);
            t[PUBLISH_TMPFS] = timed([&] { export_::publish(*h.store, prepared.id, a); });
            fs::remove_all(a);
            const fs::path b = scratch / fmt::format("package-{}", folders++);
            t[PUBLISH_DISK] = timed([&] { export_::publish(*h.store, prepared.id, b); });
            fs::remove_all(b);
        };
        // [round][size][measure], whatever order the sizes ran in.
        std::vector<double> out(static_cast<std::size_t>(ROUNDS) * n * PER_TURN);
        for (int round = -1; round < ROUNDS; ++round) {
            std::vector<std::array<double, PER_TURN>> taken(n);
            for (std::size_t k = 0; k < n; ++k) {
                const std::size_t i = round % 2 == 0 ? k : n - 1 - k;
                turn(i, taken[i]);
            }
            if (round < 0) continue;  // the warm-up
            for (std::size_t i = 0; i < n; ++i)
                for (std::size_t m = 0; m < PER_TURN; ++m)
                    out[(static_cast<std::size_t>(round) * n + i) * PER_TURN + m] = taken[i][m];
        }
        for (const Held& h : held) out.push_back(static_cast<double>(h.reference_files));
        return out;
    });
    if (values.size() != static_cast<std::size_t>(ROUNDS) * n * PER_TURN + n) throw Error("a measuring child failed");
    std::vector<Rounds> rounds(n);
    const std::size_t timed_values = values.size() - n;
    for (std::size_t at = 0; at < timed_values; at += PER_TURN) {
        Rounds& r = rounds[at / PER_TURN % n];
        r.plan_station.push_back(values[at + PLAN_STATION]);
        r.adif.push_back(values[at + ADIF_BESIDE_STATION]);
        r.plan_reference.push_back(values[at + PLAN_REFERENCE]);
        r.adif.push_back(values[at + ADIF_BESIDE_REFERENCE]);
        r.prepare.push_back(values[at + PREPARE]);
        r.read.push_back(values[at + READ]);
        r.publish_tmpfs.push_back(values[at + PUBLISH_TMPFS]);
        r.publish_disk.push_back(values[at + PUBLISH_DISK]);
    }
    for (std::size_t i = 0; i < n; ++i) rounds[i].reference_files = static_cast<std::size_t>(values[timed_values + i]);
    return rounds;
}

// A logbook of fat contacts whose by-station package is just under 64 MiB of ADIF.
void big_package(const fs::path& folder) {
    auto secure = std::make_shared<secure_store::MemorySecureStore>();
    const fs::path profile = folder / "fat";
    std::size_t adif_bytes = 0;
    {
        store::Store store = store::Store::init_with_secure_store(profile, "bench", true, secure);
        std::vector<model::Qso> batch;
        for (std::size_t i = 0; i < 9800; ++i) {
            model::Qso q = collection_support::contact();
            q.station_callsign = fmt::format("SP{}ABC", i % 8);
            q.call = fmt::format("DL{}X{}", i % 10, static_cast<char>('A' + i % 26));
            q.start_utc = fmt::format("2024-05-{:02}T{:02}:{:02}:00Z", 1 + i % 28, i / 60 % 24, i % 60);
            q.comment = std::string(4000, static_cast<char>('a' + i % 26));
            q.fields["NOTES"] = std::string(2500, 'n');
            batch.push_back(std::move(q));
        }
        store.create_contacts_with(std::move(batch), store::quiet);
    }
    const long child = bench::in_child([&] {
                           store::Store store = store::Store::open_with_secure_store(profile, secure);
                           const long base = bench::reset_peak();
                           const export_::Manifest m = export_::prepare(
                               store, export_::RuleSource::yaml(std::string(NEUTRAL)), "by-station", {}, CREATED);
                           if (!m.ready) throw Error("not ready");
                           return std::pair<long, long>(bench::peak_since_reset_mb() - base, 0);
                       }).first;
    store::Store store = store::Store::open_with_secure_store(profile, secure);
    // A contact saved on another connection while prepare holds the write lock.
    std::promise<void> holding;
    std::future<double> writer;
    export_::PrepareHooks hooks;
    bool started = false;
    hooks.after_views = [&] {
        if (started) return;
        started = true;
        writer = std::async(std::launch::async, [&] {
            store::Store other = store::Store::open_with_secure_store(profile, secure);
            const Clock::time_point start = Clock::now();
            other.create_event(base::Uuid::v4(), model::Change::put(collection_support::contact("SP9NEW")), {});
            return ms_since(start);
        });
    };
    const Clock::time_point start = Clock::now();
    export_::Manifest m =
        export_::prepare(store, export_::RuleSource::yaml(std::string(NEUTRAL)), "by-station", {}, CREATED, {}, hooks);
    const double ms = ms_since(start);
    const double waited = writer.get();
    const export_::PreparedExport stored = *store::get_json<export_::PreparedExport>(
        store.connection(), store::Table::meta, export_::PREVIEW_KEY);
    for (const auto& [name, text] : stored.contents) adif_bytes += text.size();
    const double mb = static_cast<double>(adif_bytes) / (1024.0 * 1024.0);
    std::printf("a package of %.1f MiB of ADIF in %zu files from %zu contacts\n", mb, m.files.size(), m.sources.size());
    std::printf("  prepare: %.0f ms (goal <= 3000 ms) %s\n", ms, verdict(ms <= 3000));
    std::printf("  resident growth in a child: %ld MB, %.2fx the ADIF bytes (goal <= 5x) %s\n", child, child / mb,
                verdict(child <= 5 * mb));
    std::printf("  a contact saved meanwhile waited %.0f ms (busy timeout %lld ms) %s\n", waited,
                static_cast<long long>(sqlite::DEFAULT_BUSY_TIMEOUT.count()),
                verdict(waited < static_cast<double>(sqlite::DEFAULT_BUSY_TIMEOUT.count())));
}

int run(const fs::path& folder) {
    projection::register_rebuild();
    const std::size_t sizes[] = {5000, 10000};
    std::vector<Logbook> logbooks;
    std::vector<Figures> all;
    for (std::size_t count : sizes) {
        Logbook& z = logbooks.emplace_back(
            Logbook{count, folder / fmt::format("logbook-{}", count), std::make_shared<secure_store::MemorySecureStore>()});
        make_logbook(z.profile, z.secure, count);
        Figures& f = all.emplace_back();
        f.contacts = count;
        measure_peaks(f, z.profile, z.secure);
    }
    const std::vector<Rounds> rounds = measure_rounds(logbooks, folder);
    for (std::size_t i = 0; i < all.size(); ++i) {
        Figures& f = all[i];
        const Rounds& r = rounds[i];
        f.plan_station = bench::median(r.plan_station);
        f.plan_reference = bench::median(r.plan_reference);
        f.adif_floor = bench::median(r.adif);
        f.prepare = bench::median(r.prepare);
        f.read_floor = bench::median(r.read);
        f.publish_tmpfs = bench::median(r.publish_tmpfs);
        f.publish_disk = bench::median(r.publish_disk);
        f.reference_files = r.reference_files;
    }
    std::printf("(medians of %d rounds, both sizes in turns in one child)\n", ROUNDS);
    for (const Figures& f : all) {
        // Below the judged size the ratios are printed for comparison only.
        const auto judged = [&](bool ok) { return f.contacts == JUDGED_AT ? verdict(ok) : "(not judged)"; };
        std::printf("%zu contacts\n", f.contacts);
        std::printf("  ADIF floor (export_for of the current contacts): %.1f ms; read floor (views parsed): %.1f ms\n",
                    f.adif_floor, f.read_floor);
        std::printf("  plan by station: %.1f ms = %.2fx the ADIF floor (goal <= 3x) %s\n", f.plan_station,
                    f.plan_station / f.adif_floor, judged(f.plan_station <= 3 * f.adif_floor));
        std::printf("  plan by reference, %zu files: %.1f ms = %.2fx the ADIF floor (goal <= 3x) %s\n",
                    f.reference_files, f.plan_reference, f.plan_reference / f.adif_floor,
                    judged(f.plan_reference <= 3 * f.adif_floor));
        const double prepare_goal = f.read_floor + 4 * f.adif_floor;
        std::printf("  prepare: %.1f ms, goal <= %.1f ms (read + 4x ADIF), ratio %.2f %s\n", f.prepare, prepare_goal,
                    f.prepare / prepare_goal, judged(f.prepare <= prepare_goal));
        const double publish_goal = f.read_floor + 5 * f.adif_floor;
        std::printf("  publish into tmpfs: %.1f ms, goal <= %.1f ms (read + 5x ADIF), ratio %.2f %s\n", f.publish_tmpfs,
                    publish_goal, f.publish_tmpfs / publish_goal, judged(f.publish_tmpfs <= publish_goal));
        std::printf("  publish on the build disk, fsyncs included: %.1f ms\n", f.publish_disk);
        const double peak = static_cast<double>(f.prepare_peak) / static_cast<double>(std::max(1L, f.floor_peak));
        std::printf("  peak: prepare +%ld MB, read floor +%ld MB, %.2fx (goal <= 2.5x) %s\n", f.prepare_peak,
                    f.floor_peak, peak, verdict(peak <= 2.5));
    }
    const Figures& a = all[0];
    const Figures& b = all[1];
    const std::pair<const char*, double> growth[] = {{"plan by station", b.plan_station / a.plan_station},
                                                     {"plan by reference", b.plan_reference / a.plan_reference},
                                                     {"prepare", b.prepare / a.prepare},
                                                     {"publish", b.publish_tmpfs / a.publish_tmpfs}};
    for (const auto& [what, g] : growth)
        std::printf("from 5k to 10k: %s %.2fx (goal <= 2.2x) %s\n", what, g, verdict(g <= 2.2));
    std::printf("  (ratios of the medians of rounds of both sizes taken in turns; ADIF floor %.2fx, read floor %.2fx)\n",
                b.adif_floor / a.adif_floor, b.read_floor / a.read_floor);
    bench::print_ratios("plan by station", bench::round_ratios(rounds[0].plan_station, rounds[1].plan_station));
    bench::print_ratios("plan by reference", bench::round_ratios(rounds[0].plan_reference, rounds[1].plan_reference));
    bench::print_ratios("prepare", bench::round_ratios(rounds[0].prepare, rounds[1].prepare));
    bench::print_ratios("publish", bench::round_ratios(rounds[0].publish_tmpfs, rounds[1].publish_tmpfs));

    // The 100,000-contact logbook: refused on the count alone.
    {
        auto secure = std::make_shared<secure_store::MemorySecureStore>();
        const fs::path profile = folder / "logbook-100000";
        make_logbook(profile, secure, 100000);
        store::Store store = store::Store::open_with_secure_store(profile, secure);
        double floor = 1e300, refused = 1e300;
        std::string message;
        for (int r = 0; r < 3; ++r) {
            Clock::time_point start = Clock::now();
            read_views(store.connection());
            floor = std::min(floor, ms_since(start));
            start = Clock::now();
            try {
                export_::prepare(store, export_::RuleSource::yaml(std::string(NEUTRAL)), "by-station", {}, CREATED);
            } catch (const Error& e) {
                message = e.message();
            }
            refused = std::min(refused, ms_since(start));
        }
        std::printf("100000 contacts: refused (\"%s\") in %.2f ms, %.3f%% of the read floor %.1f ms (goal <= 2%%) %s\n",
                    message.c_str(), refused, 100 * refused / floor, floor, verdict(refused <= 0.02 * floor));
    }
    big_package(folder);
    return 0;
}

}  // namespace

int main() { return kelvorn::bench::in_private_folder(run); }
