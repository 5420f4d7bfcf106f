// mark_confirmation (lotw) through Desktop::execute on an id selection of
// 10,000 live contacts of the shared logbook (bench/logbook.hpp, 100,000
// contacts, the log cache warmed), against Store::change_contacts_with alone
// with the same 10,000 prepared changes on a second set of contacts; its dry
// run; and the command on 5,000 contacts. Every write takes contacts not
// written before, so that each is a real change. Goals: the command within
// 1.25x of the writer, the dry run within 0.1x, 10,000 within 2.2x of 5,000,
// and peak resident size growing by at most 100 MB over the cached log.
#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "desktop/desktop.hpp"
#include "json/json.hpp"
#include "replay/rebuild.hpp"
#include "secure_store/memory.hpp"

#include "floor.hpp"
#include "logbook.hpp"

namespace {

using namespace kelvorn;
using bench::Clock;
using bench::ms_since;

constexpr std::size_t SIZE = 10'000;
constexpr int ROUNDS = 2;  // each round writes 25,000 contacts not written before

std::string ids_json(std::span<const base::Uuid> ids) {
    std::string out = "[";
    for (const base::Uuid& id : ids) {
        if (out.size() > 1) out += ',';
        out += '"' + id.to_string() + '"';
    }
    return out + "]";
}

json::Value mark(std::span<const base::Uuid> ids, bool dry_run) {
    return json::parse(R"({"command": "mark_confirmation", "selection": {"ids": )" + ids_json(ids) +
                       R"(}, "channels": ["lotw"], "date": "2025-06-01", "dry_run": )" +
                       (dry_run ? "true" : "false") + "}");
}

// The lower middle: with two rounds, the better of the two.
double median(std::vector<double> ms) {
    std::sort(ms.begin(), ms.end());
    return ms[(ms.size() - 1) / 2];
}

int run(const std::filesystem::path& folder) {
    projection::register_rebuild();
    auto secure = std::make_shared<secure_store::MemorySecureStore>();
    store::Store store = store::Store::init_with_secure_store(folder / "logbook", "bench", true, secure);
    bench_logbook::Logbook log = bench_logbook::start(store);
    bench_logbook::grow(store, log, 0, 100'000);
    auto wall = std::make_shared<base::ManualClock>(1'748'779'200'000);
    auto d = desktop::Desktop::with_seams(folder / "logbook", secure, desktop::Seams{nullptr, {}, wall});

    // Live contacts not confirmed on LoTW yet, from the warmed cache.
    std::shared_ptr<const desktop::LogCache> cache = d->log(store);
    std::vector<base::Uuid> fresh;
    for (const auto& view : *cache->views) {
        const model::Qso* q = view->qso();
        if (!q || view->deleted || view->conflict) continue;
        auto it = q->fields.find("LOTW_QSL_RCVD");
        if (it == q->fields.end() || (it->second != "Y" && it->second != "V")) fresh.push_back(view->id);
    }
    std::printf("%zu views, %zu live contacts without LoTW\n", cache->views->size(), fresh.size());
    const std::size_t needed = SIZE + ROUNDS * (2 * SIZE + SIZE / 2);
    if (fresh.size() < needed) {
        std::printf("too few contacts for the runs (%zu needed)\n", needed);
        return 1;
    }
    cache.reset();
    const long cached_peak = bench::peak_mb();
    std::span<const base::Uuid> all(fresh);
    std::size_t at = 0;
    auto take = [&](std::size_t n) {
        std::span<const base::Uuid> s = all.subspan(at, n);
        at += n;
        return s;
    };

    // The dry runs first: they change nothing, so one set serves every run.
    const std::span<const base::Uuid> dry_set = take(SIZE);
    std::vector<double> dry;
    for (int i = 0; i < 5; ++i) {
        const Clock::time_point start = Clock::now();
        (void)d->execute(desktop::Request::from_value(mark(dry_set, true)));
        dry.push_back(ms_since(start));
    }

    // The writer alone: the same edit prepared by hand from the store's views.
    std::vector<double> writer, command, half;
    long command_peak = 0;
    for (int round = 0; round < ROUNDS; ++round) {
        (void)d->log(store);  // the cache holds every earlier write before the command runs
        const std::span<const base::Uuid> c = take(SIZE);
        Clock::time_point start = Clock::now();
        (void)d->execute(desktop::Request::from_value(mark(c, false)));
        command.push_back(ms_since(start));
        // What the command itself holds at its peak, before the writer's own run.
        if (round == 0) command_peak = bench::peak_mb();

        (void)d->log(store);
        const std::span<const base::Uuid> h = take(SIZE / 2);
        start = Clock::now();
        (void)d->execute(desktop::Request::from_value(mark(h, false)));
        half.push_back(ms_since(start));

        // The writer alone: the same edit prepared by hand from the store's views.
        const std::span<const base::Uuid> w = take(SIZE);
        std::vector<store::Store::ContactChange> changes;
        for (const base::Uuid& id : w) {
            const model::QsoView view = store.view(id);
            model::Qso q = *view.qso();
            q.fields["LOTW_QSL_RCVD"] = "Y";
            q.fields["LOTW_QSLRDATE"] = "20250601";
            changes.push_back({id, view.heads(), model::Change::put(std::move(q))});
        }
        start = Clock::now();
        store.change_contacts_with(std::move(changes), store::quiet);
        writer.push_back(ms_since(start));
    }
    const long peak = bench::peak_mb();

    const double floor = median(writer), cmd = median(command), dry_ms = median(dry), five = median(half);
    std::printf("\nchange_contacts_with, 10,000    %9.1f ms\n", floor);
    std::printf("mark_confirmation, 10,000       %9.1f ms  %5.2fx writer  (goal <= 1.25x)%s\n", cmd, cmd / floor,
                cmd / floor <= 1.25 ? "" : "  OVER");
    std::printf("its dry run, 10,000             %9.1f ms  %5.2fx writer  (goal <= 0.1x)%s\n", dry_ms,
                dry_ms / floor, dry_ms / floor <= 0.1 ? "" : "  OVER");
    std::printf("mark_confirmation, 5,000        %9.1f ms; 10,000 against 5,000 %5.2fx  (goal <= 2.2x)%s\n", five,
                cmd / five, cmd / five <= 2.2 ? "" : "  OVER");
    std::printf("peak resident size %ld MB with the cached log, %ld MB after the first command: grown by %ld MB "
                "(goal <= 100 MB); %ld MB at the end\n",
                cached_peak, command_peak, command_peak - cached_peak, peak);
    return 0;
}

}  // namespace

int main() { return kelvorn::bench::in_private_folder(run); }
