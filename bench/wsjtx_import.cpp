// Logged WSJT-X contacts on a grown log: 10,000 new contacts through the
// listener's importer without the socket, one record per text as WSJT-X
// sends them, its store and duplicate index kept across calls (the first
// call opens the store), on logbooks of 50,000 and 100,000 contacts (with equipment, own
// references and an active activity). Floor, in the same run: 10,000
// Store::create_event calls of the same contacts on an equal logbook (a copy
// of the grown one), one commit per contact as the import makes.
// Goals: import <= 1.3x the floor; the median per contact at 100,000 <= 1.2x
// the one at 50,000; the first call (the full index build) <= 1.5x
// Store::views(); an all-duplicate datagram <= 0.5 ms; peak resident growth
// over the open logbook <= 40 MB. The ratio to floor.hpp's batch floor of
// 10,000 contacts is printed for information.
//
// The growth is the import's own: the same 10,000 imports run once more in a
// forked child, on a copy of the logbook made before anything was imported,
// with nothing else in that process. In the timing process the floor's
// connection sits beside the imports and fills its own page cache during its
// 10,000 commits; that figure is printed too, for information.
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "adif/adif.hpp"
#include "base/error.hpp"
#include "base/uuid.hpp"
#include "completion/completion.hpp"
#include "model/event.hpp"
#include "operating/operating.hpp"
#include "secure_store/memory.hpp"
#include "store/store.hpp"
#include "store/tables.hpp"
#include "wsjtx/wsjtx.hpp"

#include "floor.hpp"
#include "logbook.hpp"

namespace {

using namespace kelvorn;
using bench::Clock;
using bench::ms_since;
namespace fs = std::filesystem;

constexpr std::size_t NEW = 10'000;

std::string field(std::string_view name, std::string_view value) {
    return "<" + std::string(name) + ":" + std::to_string(value.size()) + ">" + std::string(value) + " ";
}

// One record as WSJT-X writes it; calls and times no generated contact has.
std::string record(std::size_t i) {
    const std::string call = "W" + std::to_string(1 + i % 9) + "Z" + std::string(1, static_cast<char>('A' + i % 26)) +
                             std::string(1, static_cast<char>('A' + i / 26 % 26));
    char time[7];
    std::snprintf(time, sizeof time, "%02zu%02zu%02zu", i / 3600 % 24, i / 60 % 60, i % 60);
    return field("call", call) + field("gridsquare", "FN31") + field("mode", "FT8") + field("band", "20m") +
           field("freq", "14.074") + field("qso_date", "20250101") + field("time_on", time) +
           field("rst_sent", "-10") + field("rst_rcvd", "-12") + "<eor>";
}

operating::Operating context() {
    operating::Operating op;
    op.station_callsign = "SP5XYZ";
    op.operator_ = "SP5XYZ";
    op.my_gridsquare = "KO02";
    op.band = "20m";
    op.mode = "FT8";
    op.references = {{"POTA", "SP-0001", model::Side::local}};
    op.my_rig = "IC-7300";
    op.tx_pwr = "100";
    op.equipment = {{"IC-7300", "100", {{"Yagi", {"20m"}}, {"Dipole", {"40m"}}}}, {"IC-705", "10", {{"EFHW", {}}}}};
    op.resolve_antenna();
    return op;
}

struct Result {
    double import_ms = 0;
    double median_ms = 0;
    double first_ms = 0;
    double views_ms = 0;
    double floor_ms = 0;
    double duplicate_ms = 0;
    double floor_median_ms = 0;
    double open_median_ms = 0;
    long rss_growth_mb = 0;
    long rss_growth_with_floor_mb = 0;
};

// The two timed parts of one contact, kept out of line so that a profiler can
// count each on its own (valgrind --tool=callgrind --collect-atstart=no
// --toggle-collect='*timed_import*', and the same for timed_floor).
[[gnu::noinline]] void timed_import(wsjtx::Importer& importer, const std::string& text) {
    if (importer(text).added.size() != 1) throw Error("a contact was not added");
}
[[gnu::noinline]] void timed_floor(store::Store& store, model::Qso q) {
    (void)store.create_event(base::Uuid::v4(), model::Change::put(std::move(q)), {});
}

wsjtx::Importer::Open opener(const fs::path& profile, const std::shared_ptr<secure_store::SecureStore>& secure) {
    return [profile, secure] { return store::Store::open_with_secure_store(profile, secure); };
}

Result measure(const fs::path& folder, std::size_t size) {
    auto secure = std::make_shared<secure_store::MemorySecureStore>();
    const fs::path profile = folder / ("log-" + std::to_string(size));
    {
        store::Store store = store::Store::init_with_secure_store(profile, "bench", true, secure);
        bench_logbook::Logbook log = bench_logbook::start(store);
        bench_logbook::grow(store, log, 0, size);
        store.set_operating(context());
        store::set_meta(store.connection(), "active_activity",
                        operating::Activity{base::Uuid::parse(log.activity_ids.front()), "Preset 0"});
    }
    // The floor's logbook: an equal copy, made before anything is imported.
    const fs::path copy = folder / ("floor-" + std::to_string(size));
    fs::copy(profile, copy, fs::copy_options::recursive);

    std::vector<std::string> texts;
    for (std::size_t i = 0; i < NEW; ++i) texts.push_back(record(i));

    Result r;
    {
        store::Store store = store::Store::open_with_secure_store(profile, secure);
        Clock::time_point start = Clock::now();
        (void)store.views();
        r.views_ms = ms_since(start);
    }
    // The same contacts for the floor, read and completed before the clock starts.
    std::vector<model::Qso> contacts;
    for (const std::string& text : texts) {
        adif::Records read = adif::parse_records(text, "SP5XYZ", false);
        model::Qso q = std::move(read.import.qsos.front());
        q.lift_reference_fields();
        (void)cty::complete(q);
        contacts.push_back(std::move(q));
    }
    // The import alone, for its peak growth: a child on a third equal copy.
    const fs::path alone = folder / ("alone-" + std::to_string(size));
    fs::copy(profile, alone, fs::copy_options::recursive);
    const auto [alone_base, alone_peak] = bench::in_child([&] {
        const long start = bench::reset_peak();
        wsjtx::Importer importer(opener(alone, secure));
        for (const std::string& text : texts)
            if (importer(text).added.size() != 1) throw Error("a contact was not added");
        return std::pair<long, long>{start, bench::peak_since_reset_mb()};
    });
    if (alone_base < 0 || alone_peak < 0) throw Error("the import alone failed");
    r.rss_growth_mb = alone_peak - alone_base;
    fs::remove_all(alone);

    store::Store floor_store = store::Store::open_with_secure_store(copy, secure);

    const long base = bench::reset_peak();
    wsjtx::Importer importer(opener(profile, secure));
    std::vector<double> each, floor_each;
    // Import and floor in turns, one contact each, so that the shared
    // machine's load falls on both alike.
    for (std::size_t i = 0; i < NEW; ++i) {
        Clock::time_point start = Clock::now();
        const wsjtx::Logged logged = importer(texts[i]);
        if (logged.added.size() != 1) throw Error("a contact was not added");
        each.push_back(ms_since(start));
        if (i == 0) r.rss_growth_with_floor_mb = bench::peak_since_reset_mb() - base;
        start = Clock::now();
        (void)floor_store.create_event(base::Uuid::v4(), model::Change::put(std::move(contacts[i])), {});
        floor_each.push_back(ms_since(start));
    }
    r.rss_growth_with_floor_mb = std::max(r.rss_growth_with_floor_mb, bench::peak_since_reset_mb() - base);
    for (double ms : each) r.import_ms += ms;
    for (double ms : floor_each) r.floor_ms += ms;
    r.first_ms = each.front();
    r.median_ms = bench::median(each);
    r.floor_median_ms = bench::median(floor_each);
    {
        std::vector<double> opens;
        for (int i = 0; i < 101; ++i) {
            const Clock::time_point start = Clock::now();
            (void)store::Store::open_with_secure_store(profile, secure);
            opens.push_back(ms_since(start));
        }
        r.open_median_ms = bench::median(opens);
    }
    {
        std::vector<double> duplicates;
        for (int i = 0; i < 101; ++i) {
            const Clock::time_point start = Clock::now();
            const wsjtx::Logged logged = importer(texts[static_cast<std::size_t>(i)]);
            if (logged.duplicates != 1) throw Error("a duplicate was not recognised");
            duplicates.push_back(ms_since(start));
        }
        r.duplicate_ms = bench::median(duplicates);
    }
    return r;
}

// Set by "profile": a small logbook and a few contacts, for a profiler's counts.
bool profiling = false;

// 2,000 contacts; three contacts to warm what is built once per process, then
// twenty through each timed part, in turns as the timing runs them.
int profile_run(const fs::path& folder) {
    auto secure = std::make_shared<secure_store::MemorySecureStore>();
    const fs::path profile = folder / "log";
    {
        store::Store store = store::Store::init_with_secure_store(profile, "bench", true, secure);
        bench_logbook::Logbook log = bench_logbook::start(store);
        bench_logbook::grow(store, log, 0, 2'000);
        store.set_operating(context());
        store::set_meta(store.connection(), "active_activity",
                        operating::Activity{base::Uuid::parse(log.activity_ids.front()), "Preset 0"});
    }
    const fs::path copy = folder / "floor";
    fs::copy(profile, copy, fs::copy_options::recursive);
    store::Store floor_store = store::Store::open_with_secure_store(copy, secure);
    wsjtx::Importer importer(opener(profile, secure));
    for (std::size_t i = 0; i < 23; ++i) {
        const std::string text = record(i);
        adif::Records read = adif::parse_records(text, "SP5XYZ", false);
        model::Qso q = std::move(read.import.qsos.front());
        q.lift_reference_fields();
        (void)cty::complete(q);
        if (i < 3) {
            (void)importer(text);
            (void)floor_store.create_event(base::Uuid::v4(), model::Change::put(std::move(q)), {});
            continue;
        }
        timed_import(importer, text);
        timed_floor(floor_store, std::move(q));
    }
    std::printf("20 contacts through each timed part\n");
    return 0;
}

int run(const fs::path& folder) {
    if (profiling) return profile_run(folder);
    const Result half = measure(folder, 50'000);
    const Result full = measure(folder, 100'000);
    for (const auto& [size, r] : {std::pair{50'000, half}, std::pair{100'000, full}}) {
        std::printf("%d contacts: %zu logged contacts imported in %.0f ms, floor (create_event each) %.0f ms, "
                    "ratio %.2fx (goal <= 1.3x)\n",
                    size, NEW, r.import_ms, r.floor_ms, r.import_ms / r.floor_ms);
        std::printf("  first call (opening the store and the full index) %.1f ms, Store::views() %.1f ms, ratio %.2fx (goal <= 1.5x)\n",
                    r.first_ms, r.views_ms, r.first_ms / r.views_ms);
        std::printf("  median per contact %.3f ms (floor %.3f ms; opening a store, which the importer does once, "
                    "%.3f ms); all-duplicate datagram %.3f ms (goal <= 0.5 ms)\n",
                    r.median_ms, r.floor_median_ms, r.open_median_ms, r.duplicate_ms);
        std::printf("  peak resident growth over the open logbook %ld MB (goal <= 40 MB; the import alone, in a "
                    "child); in the timing process, with the floor's page cache, %ld MB (information)\n",
                    r.rss_growth_mb, r.rss_growth_with_floor_mb);
    }
    std::printf("median per contact at 100,000 / at 50,000: %.2fx (goal <= 1.2x)\n", full.median_ms / half.median_ms);

    // For information: floor.hpp's batch floor of the same number of contacts.
    auto secure = std::make_shared<secure_store::MemorySecureStore>();
    store::Store batch_store = store::Store::init_with_secure_store(folder / "batch", "bench", true, secure);
    std::vector<model::Qso> contacts;
    for (std::size_t i = 0; i < NEW; ++i) {
        adif::Records read = adif::parse_records(record(i), "SP5XYZ", false);
        contacts.push_back(std::move(read.import.qsos.front()));
    }
    (void)bench::write_batch(batch_store, std::move(contacts));
    const bench::Floor floor = bench::floor_of(batch_store.connection(), folder);
    std::printf("batch floor of %zu signatures and inserts: %.0f ms; import at 100,000 / batch floor %.1fx "
                "(information)\n",
                floor.signatures, floor.ms, full.import_ms / floor.ms);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    // "profile" runs a small logbook a few times, for valgrind's counts.
    profiling = argc > 1 && std::string_view(argv[1]) == "profile";
    return kelvorn::bench::in_private_folder(run);
}
