// The log view's commands through Desktop::execute over the shared logbook
// (bench/logbook.hpp), at 50,000 and at 100,000 contacts: p50 and p95 of warm
// runs, the first request after a write (when the once-per-value data is
// rebuilt), and each against a floor measured in the same run over the same
// cached views. Goals (ratio to floor): rows "sp5" 1.5x, rows sorted by call
// 2x, rows after a write 4x, trash page 2x, firsts 3x, map_rows 2.5x,
// contact_history 2x warm and 5x after a write, log_stats 2x, statistics 1.3x;
// every operation at 100,000 within 2.2x of 50,000; eight concurrent cold
// rows within 1.5x of one; the once-per-value data under 60 MB. map_rows after
// a write is shown without a goal. The two sizes are two logbooks measured in
// alternate rounds, so that a change in the shared machine's load falls on both
// alike, and each row's growth is printed beside its floor's. Every timed turn
// ends by merging the small chunks it freed (bench::merge_freed_chunks), so
// that a floor's frees are not charged to the operation timed after it.
// firsts is timed over the value's contact column, as LogCache::firsts()
// computes it; the column's own cost (whole, and patched after a write) is
// printed for each size. KELVORN_BENCH_HALF_ONLY measures 50,000 only; KELVORN_BENCH_ONLY=map_rows,
// =trash or =firsts only repeats that request, for profiling.
#include <malloc.h>
#include <stdlib.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "desktop/desktop.hpp"
#include "desktop/log/firsts.hpp"
#include "desktop/log/view_cells.hpp"
#include "json/json.hpp"
#include "model/validate.hpp"
#include "qrz/statuses.hpp"
#include "replay/rebuild.hpp"
#include "secure_store/memory.hpp"
#include "statistics/statistics.hpp"

#include "floor.hpp"
#include "logbook.hpp"

namespace {

using namespace kelvorn;
using bench::Clock;
using bench::ms_since;

// Runs per operation: ROUNDS rounds at each size in turns, RUNS / ROUNDS runs each.
constexpr int RUNS = 30;
constexpr int ROUNDS = 3;

struct Figures {
    double p50 = 0;
    double p95 = 0;
};

Figures figures_of(std::vector<double> ms) {
    std::sort(ms.begin(), ms.end());
    return Figures{ms[ms.size() / 2], ms[std::min(ms.size() - 1, ms.size() * 95 / 100)]};
}

// The times of one operation and of its floor, in ms, over every round so far.
struct Samples {
    std::vector<double> op, floor;
};

// The operation and its floor in turns, so that a change in the machine's load
// (it is shared) falls on both alike. Each pays for merging what it freed.
template <class F, class G>
Samples paired(F&& op, G&& floor, int runs) {
    Samples out;
    for (int i = 0; i < runs; ++i) {
        Clock::time_point start = Clock::now();
        op();
        bench::merge_freed_chunks();
        out.op.push_back(ms_since(start));
        start = Clock::now();
        floor();
        bench::merge_freed_chunks();
        out.floor.push_back(ms_since(start));
    }
    return out;
}

std::size_t sink = 0;  // keeps the floors' work observable

void ascii_lower(std::string_view text, std::string& out) {
    out.assign(text);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
}

bool found(const model::Qso& q, std::string_view needle, std::string& buffer) {
    const auto has = [&](std::string_view text) {
        ascii_lower(text, buffer);
        return buffer.find(needle) != std::string::npos;
    };
    if (has(q.call) || has(q.station_callsign) || has(q.operator_) || has(q.comment) || has(q.band) || has(q.mode) ||
        has(q.gridsquare) || has(q.start_utc))
        return true;
    for (const auto& [k, v] : q.fields)
        if (has(v)) return true;
    std::string ref;
    for (const model::Reference& r : q.references) {
        ref.assign(r.program).append(":").append(r.code);
        if (has(ref)) return true;
    }
    return false;
}

using Live = std::vector<const model::QsoView*>;

void copy_page(const std::vector<const model::QsoView*>& sorted) {
    std::vector<model::QsoView> page;
    for (std::size_t i = 0; i < std::min<std::size_t>(100, sorted.size()); ++i) page.push_back(*sorted[i]);
    sink += page.size();
}

void floor_query(const Live& live) {
    std::string buffer;
    std::vector<const model::QsoView*> hits;
    for (const model::QsoView* v : live)
        if (found(*v->qso(), "sp5", buffer)) hits.push_back(v);
    std::sort(hits.begin(), hits.end(), [](const auto* a, const auto* b) {
        if (const int c = a->qso()->start_utc.compare(b->qso()->start_utc); c != 0) return c < 0;
        return a->id < b->id;
    });
    copy_page(hits);
}

void floor_by_call(const Live& live) {
    std::string buffer;
    std::unordered_map<std::string, std::uint64_t> bands, modes, activities;
    std::vector<const model::QsoView*> kept;
    for (const model::QsoView* v : live) {
        const model::Qso& q = *v->qso();
        sink += found(q, "sp5", buffer);
        ++bands[q.band];
        ++modes[q.mode];
        const auto a = q.fields.find("APP_KELVORN_ACTIVITY_ID");
        ++activities[a == q.fields.end() ? std::string() : a->second];
        kept.push_back(v);
    }
    std::sort(kept.begin(), kept.end(), [](const auto* a, const auto* b) {
        if (const int c = a->qso()->call.compare(b->qso()->call); c != 0) return c < 0;
        return a->id < b->id;
    });
    copy_page(kept);
}

void floor_firsts(const Live& live) {
    std::vector<std::pair<std::string_view, const base::Uuid*>> walk;
    for (const model::QsoView* v : live) walk.emplace_back(v->qso()->start_utc, &v->id);
    std::stable_sort(walk.begin(), walk.end(), [](const auto& a, const auto& b) {
        if (a.first != b.first) return a.first < b.first;
        return *a.second < *b.second;
    });
    std::set<std::string> entities, squares;
    for (const model::QsoView* v : live) {
        const model::Qso& q = *v->qso();
        const auto d = q.fields.find("DXCC");
        if (d != q.fields.end()) entities.insert(d->second);
        squares.insert(q.gridsquare.substr(0, 4));
    }
    sink += walk.size() + entities.size() + squares.size();
}

void floor_map(const Live& live) {
    std::map<std::pair<std::string, std::string>, std::pair<std::uint64_t, model::QsoView>> groups;
    for (const model::QsoView* v : live) {
        const model::Qso& q = *v->qso();
        if (q.gridsquare.empty()) continue;
        auto [it, fresh] = groups.try_emplace({q.call, q.gridsquare});
        if (fresh) it->second.second = *v;
        ++it->second.first;
    }
    sink += groups.size();
}

void floor_history(const Live& live) {
    std::size_t calls = 0, entity = 0;
    for (const model::QsoView* v : live) calls += v->qso()->call == bench_logbook::BUSY_CALL;
    for (const model::QsoView* v : live) {
        const auto& f = v->qso()->fields;
        const auto d = f.find("DXCC");
        entity += d != f.end() && d->second == "230";
    }
    sink += calls + entity;
}

void floor_log_stats(const Live& live) {
    std::unordered_map<std::string, std::uint64_t> bands, modes;
    for (const model::QsoView* v : live) {
        ++bands[v->qso()->band];
        ++modes[v->qso()->mode];
    }
    sink += bands.size() + modes.size();
}

// Also the blocks malloc maps on their own (a large vector's), which uordblks leaves out.
std::size_t heap_bytes() {
    const struct mallinfo2 info = mallinfo2();
    return info.uordblks + info.hblkhd;
}

struct Run {
    store::Store& store;
    std::shared_ptr<desktop::Desktop> desktop;
    bench_logbook::Logbook& log;
    std::size_t writes = 0;

    json::Value run(std::string_view text) {
        return desktop->execute(desktop::Request::from_value(json::parse(text)));
    }
    // One correction, so that the next request meets a new cache value.
    void write() {
        const base::Uuid& id = log.ids[(writes * 7919 + 11) % log.ids.size()];
        const model::QsoView view = store.view(id);
        ++writes;
        if (!view.qso() || view.conflict) return write();
        model::Qso q = *view.qso();
        q.comment = "edited " + std::to_string(writes);
        store.change_contacts_with({{id, view.heads(), model::Change::put(std::move(q))}}, store::quiet);
    }
};

constexpr std::string_view ROWS_QUERY =
    R"({"command": "rows", "page": "active", "sort": "time", "limit": 100, "query": "sp5"})";
constexpr std::string_view ROWS_BY_CALL = R"({"command": "rows", "page": "active", "sort": "call", "limit": 100})";
constexpr std::string_view TRASH = R"({"command": "rows", "page": "trash", "sort": "time", "limit": 100})";
constexpr std::string_view MAP = R"({"command": "map_rows", "filter": {}})";
constexpr std::string_view HISTORY =
    R"({"command": "contact_history", "call": "DL1ABC", "band": "20m", "mode": "CW"})";
constexpr std::string_view LOG_STATS = R"({"command": "log_stats"})";
constexpr std::string_view STATISTICS = R"({"command": "statistics", "filter": {}})";

struct Result {
    std::string name;
    Samples samples;
    double goal = 0;
    // A row measured after writes has the floor of another row.
    std::string floor_of;
};

// One round at one size: `runs` runs of every operation. The figures that are
// not timed per run (answer sizes, concurrency, memory) only in the first round.
// What LogCache::firsts() computes once per value, over the value's contact column.
desktop::Firsts firsts_of(const desktop::LogCache& cache) {
    return desktop::firsts(*desktop::contact_column(cache), *cache.views);
}

std::vector<Result> measure(Run& r, std::size_t size, int runs, bool first) {
    if (first) std::printf("\n== %zu contacts ==\n", size);
    // Warm the cache value and everything computed once for it.
    (void)r.run(ROWS_BY_CALL);
    (void)r.run(HISTORY);
    const std::shared_ptr<const desktop::LogCache> cache = r.desktop->log(r.store);
    Live live;
    for (const auto& v : *cache->views)
        if (v->qso()) live.push_back(v.get());
    if (first) std::printf("views %zu, live %zu\n", cache->views->size(), live.size());
    if (first) {
        // The firsts and log_stats rows read the value's contact column, made
        // once per value: whole for a facade's first value, patched after that.
        const std::shared_ptr<const desktop::ContactColumn> column = desktop::contact_column(*cache);
        Clock::time_point start = Clock::now();
        sink += desktop::column_of(*cache->views).at.size();
        const double whole = ms_since(start);
        desktop::ViewList changed = *cache->views;
        changed[changed.size() / 2] = std::make_shared<const model::QsoView>(*changed[changed.size() / 2]);
        start = Clock::now();
        sink += desktop::column_of(changed, column.get()).at.size();
        std::printf("contact column: whole in %.1f ms, patched after a write in %.1f ms\n", whole, ms_since(start));
    }

    std::vector<Result> out;
    const auto add_paired = [&](std::string name, Samples samples, double goal) {
        out.push_back(Result{std::move(name), std::move(samples), goal, {}});
    };
    // An operation timed after writes, judged against the floor of `floor_of`.
    const auto add = [&](std::string name, std::vector<double> op, std::string floor_of, double goal) {
        out.push_back(Result{std::move(name), Samples{std::move(op), {}}, goal, std::move(floor_of)});
    };
    // KELVORN_BENCH_ONLY=<name>: only the operations whose name starts so, for profiling.
    const char* only = std::getenv("KELVORN_BENCH_ONLY");
    if (only) {
        if (std::string_view("map_rows").starts_with(only))
            for (int i = 0; i < 100; ++i) (void)r.run(MAP);
        if (std::string_view("trash").starts_with(only))
            for (int i = 0; i < 100; ++i) (void)r.run(TRASH);
        if (std::string_view("firsts").starts_with(only))
            for (int i = 0; i < 100; ++i) sink += firsts_of(*cache).table.size();
        return out;
    }
    add_paired("rows query sp5", paired([&] { (void)r.run(ROWS_QUERY); }, [&] { floor_query(live); }, runs), 1.5);
    add_paired("rows by call", paired([&] { (void)r.run(ROWS_BY_CALL); }, [&] { floor_by_call(live); }, runs), 2.0);
    // The first request after one write: the refresh is the cache's work, not the view's.
    const auto after_write = [&](std::string_view request) {
        std::vector<double> ms;
        for (int i = 0; i < runs; ++i) {
            r.write();
            (void)r.desktop->log(r.store);
            bench::merge_freed_chunks();
            const Clock::time_point start = Clock::now();
            (void)r.run(request);
            bench::merge_freed_chunks();
            ms.push_back(ms_since(start));
        }
        return ms;
    };
    add("rows after a write", after_write(ROWS_BY_CALL), "rows by call", 4.0);
    {
        std::vector<base::Uuid> trashed;
        sqlite::Statement st = r.store.connection().prepare("SELECT id FROM views WHERE state = 1");
        while (st.step()) trashed.push_back(base::Uuid::parse(st.column_text(0)));
        const auto floor = [&] {
            std::size_t bytes = 0;
            sqlite::Statement ev = r.store.connection().prepare(
                "SELECT e.json FROM nodes n JOIN events e ON e.id = n.digest WHERE n.entity_id=? AND n.stub=0");
            for (const base::Uuid& id : trashed) {
                ev.bind_text(1, id.to_string());
                while (ev.step()) bytes += ev.column_text(0).size();
                ev.reset();
            }
            sink += bytes;
        };
        // The name holds no count: the rows of both sizes are matched by name.
        if (first) std::printf("trash page: %zu contacts\n", trashed.size());
        add_paired("trash page", paired([&] { (void)r.run(TRASH); }, floor, runs), 2.0);
    }
    add_paired("firsts",
               paired([&] { sink += firsts_of(*cache).table.size(); }, [&] { floor_firsts(live); }, runs),
               3.0);
    std::size_t map_bytes = 0;
    add_paired("map_rows", paired([&] { map_bytes = r.run(MAP).as_object().size(); }, [&] { floor_map(live); }, runs),
               2.5);
    // No goal: the texts of the rows are patched, not written again.
    add("map_rows after a write", after_write(MAP), "map_rows", 0);
    if (first) {
    {
        // The rows' texts are copied into the answer's text only when it is
        // written for the page, which the row above does not time.
        const json::Value answer = r.run(MAP);
        const Clock::time_point start = Clock::now();
        map_bytes = json::to_text(answer).size();
        const double ms = ms_since(start);
        std::printf("map_rows answer: %.1f MB, its text written in %.1f ms\n", static_cast<double>(map_bytes) / 1e6,
                    ms);
    }
    {
        // How much of map_rows is the JSON of its rows alone: one view value per station.
        std::map<std::pair<std::string_view, std::string>, const model::QsoView*> rows;
        for (const model::QsoView* v : live)
            if (!v->qso()->gridsquare.empty()) rows.try_emplace({v->qso()->call, model::grid_case(v->qso()->gridsquare)}, v);
        const Clock::time_point start = Clock::now();
        std::size_t n = 0;
        for (const auto& [key, v] : rows) n += json::to_value(*v).as_object().size();
        sink += n;
        std::printf("map_rows: the JSON values of its %zu rows alone take %.1f ms\n", rows.size(), ms_since(start));
    }
    const json::Value history = r.run(HISTORY);
    std::printf("contact_history: %llu matches\n", static_cast<unsigned long long>(history.find("count")->as_u64()));
    }
    add_paired("contact_history", paired([&] { (void)r.run(HISTORY); }, [&] { floor_history(live); }, runs), 2.0);
    add("contact_history after a write", after_write(HISTORY), "contact_history", 5.0);
    add_paired("log_stats", paired([&] { (void)r.run(LOG_STATS); }, [&] { floor_log_stats(live); }, runs), 2.0);
    {
        const std::shared_ptr<const desktop::LogCache> now = r.desktop->log(r.store);
        const std::shared_ptr<const desktop::CachedMarks> marks = desktop::cached_marks(*now);
        std::vector<statistics::Contact> contacts;
        for (std::size_t at = 0; at < now->views->size(); ++at)
            if (const model::Qso* q = (*now->views)[at]->qso())
                contacts.push_back(statistics::Contact{*q, marks->of(at)});
        const auto floor = [&] {
            sink += statistics::compute(contacts, "", {2025, 6, 1}).qsos;
        };
        add_paired("statistics", paired([&] { (void)r.run(STATISTICS); }, floor, runs), 1.3);
    }
    if (!first) return out;

    // Eight cold requests at once against one.
    {
        r.write();
        (void)r.desktop->log(r.store);
        Clock::time_point start = Clock::now();
        (void)r.run(ROWS_BY_CALL);
        const double one = ms_since(start);
        r.write();
        (void)r.desktop->log(r.store);
        start = Clock::now();
        std::vector<std::thread> threads;
        for (int t = 0; t < 8; ++t) threads.emplace_back([&] { (void)r.run(ROWS_BY_CALL); });
        for (std::thread& t : threads) t.join();
        const double eight = ms_since(start);
        std::printf("eight concurrent cold rows: %.1f ms against one %.1f ms: %.2fx (goal <= 1.5x)\n", eight, one,
                    eight / one);
    }
    // What one cache value's once-computed data holds.
    {
        r.write();
        const std::shared_ptr<const desktop::LogCache> fresh = r.desktop->log(r.store);
        const std::size_t before = heap_bytes();
        (void)fresh->firsts();
        (void)desktop::cached_marks(*fresh);
        (void)desktop::history_index(*fresh);
        (void)desktop::map_stations(*fresh);
        (void)desktop::contact_column(*fresh);
        const std::size_t without_texts = heap_bytes() - before;
        // The texts are patched from the previous value's and share its strings:
        // count what they hold rather than what this value added.
        const std::shared_ptr<const desktop::RowTexts> texts = desktop::row_texts(*fresh);
        std::size_t held = texts->at.size() * sizeof(texts->at[0]);
        for (const auto& t : texts->at)
            if (t) held += t->capacity() + 1 + sizeof(std::string) + 16;  // the shared block's counts
        std::printf("of which the map rows' texts: %.1f MB\n", static_cast<double>(held) / 1e6);
        const double mb = static_cast<double>(without_texts + held) / 1e6;
        std::printf("once-per-value data: %.1f MB (goal <= 60 MB)\n", mb);
    }

    return out;
}

// Every round's samples of one size, operation by operation in the rounds' order.
void merge(std::vector<Result>& into, std::vector<Result> round) {
    if (into.empty()) {
        into = std::move(round);
        return;
    }
    for (std::size_t i = 0; i < into.size(); ++i) {
        Samples& s = into[i].samples;
        s.op.insert(s.op.end(), round[i].samples.op.begin(), round[i].samples.op.end());
        s.floor.insert(s.floor.end(), round[i].samples.floor.begin(), round[i].samples.floor.end());
    }
}

// The p50 of the row's floor: its own, or that of the row it borrows.
double floor_p50(const std::vector<Result>& results, const Result& res) {
    const std::string& name = res.floor_of.empty() ? res.name : res.floor_of;
    for (const Result& other : results)
        if (other.name == name) return figures_of(other.samples.floor).p50;
    return 0;
}

void print_size(const std::vector<Result>& results, std::size_t size) {
    std::printf("\n== %zu contacts, %d rounds ==\n", size, ROUNDS);
    for (const Result& res : results) {
        const Figures op = figures_of(res.samples.op);
        const double floor = floor_p50(results, res);
        const std::string goal = res.goal == 0 ? "no goal" : "goal <= " + std::to_string(res.goal).substr(0, 3) + "x";
        std::printf("%-34s p50 %8.2f ms  p95 %8.2f ms  floor %8.2f ms  ratio %5.2fx  (%s)%s\n", res.name.c_str(),
                    op.p50, op.p95, floor, op.p50 / floor, goal.c_str(),
                    res.goal == 0 || op.p50 / floor <= res.goal ? "" : "  OVER");
    }
}

// One logbook of `size` contacts in a folder of its own, with its facade.
struct Sized {
    std::size_t size;
    std::shared_ptr<secure_store::MemorySecureStore> secure = std::make_shared<secure_store::MemorySecureStore>();
    store::Store store;
    bench_logbook::Logbook log;
    std::shared_ptr<desktop::Desktop> desktop;
    Run run;

    Sized(const std::filesystem::path& folder, std::size_t contacts)
        : size(contacts),
          store(store::Store::init_with_secure_store(folder / "logbook", "bench", true, secure)),
          log(bench_logbook::start(store)),
          desktop(desktop::Desktop::with_seams(
              folder / "logbook", secure,
              desktop::Seams{nullptr, {}, std::make_shared<base::ManualClock>(1'748'779'200'000)})),  // 2025-06-01T12:00:00Z
          run{store, desktop, log} {
        const Clock::time_point start = Clock::now();
        bench_logbook::grow(store, log, 0, contacts);
        std::printf("%zu contacts written in %.0f ms\n", contacts, ms_since(start));
    }
};

int run(const std::filesystem::path& folder) {
    projection::register_rebuild();
    const bool half_only = std::getenv("KELVORN_BENCH_HALF_ONLY") != nullptr;
    std::vector<std::unique_ptr<Sized>> sizes;
    for (const std::size_t contacts : {std::size_t{50'000}, std::size_t{100'000}}) {
        if (half_only && contacts > 50'000) break;
        std::filesystem::create_directories(folder / std::to_string(contacts));
        sizes.push_back(std::make_unique<Sized>(folder / std::to_string(contacts), contacts));
    }
    // The sizes take turns, round by round, as the syncs of bench/sync.cpp do.
    std::vector<std::vector<Result>> results(sizes.size());
    for (int round = 0; round < ROUNDS; ++round)
        for (std::size_t i = 0; i < sizes.size(); ++i)
            merge(results[i], measure(sizes[i]->run, sizes[i]->size, RUNS / ROUNDS, round == 0));
    if (std::getenv("KELVORN_BENCH_ONLY")) return 0;
    for (std::size_t i = 0; i < sizes.size(); ++i) print_size(results[i], sizes[i]->size);
    if (sizes.size() < 2) return 0;

    const std::vector<Result>& half = results[0];
    const std::vector<Result>& full = results[1];
    std::printf("\n== growth, 100,000 against 50,000 (goal <= 2.2x per doubling), p50, beside the floor's ==\n");
    for (std::size_t i = 0; i < full.size(); ++i) {
        const double growth = figures_of(full[i].samples.op).p50 / figures_of(half[i].samples.op).p50;
        const double floor_growth = floor_p50(full, full[i]) / floor_p50(half, half[i]);
        std::printf("%-34s %5.2fx  floor %5.2fx%s\n", full[i].name.c_str(), growth, floor_growth,
                    growth <= 2.2 ? "" : "  OVER");
    }
    std::printf("\nsecondary targets at 100,000, p95: rows <= 150 ms, firsts <= 300 ms, map_rows <= 200 ms, "
                "contact_history <= 50 ms (see the table above)\n");
    std::printf("peak resident size: %ld MB\n", bench::peak_mb());
    return sink == 42 ? 1 : 0;
}

}  // namespace

int main() { return kelvorn::bench::in_private_folder(run); }
