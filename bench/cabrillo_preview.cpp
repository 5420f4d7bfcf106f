// The Cabrillo dialog's preview: the `cabrillo` command without a path for a
// 2,000-contact contest session in the 100,000-contact benchmark logbook, with
// the cache warm, beside the floor measured in the same run: a loop over the
// cached views that reads each contact's CONTEST_ID, plus formatting 2,000
// lines with fmt. Goal: the preview within 3x of the floor.
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <fmt/core.h>

#include "base/error.hpp"
#include "desktop/desktop.hpp"
#include "desktop/request.hpp"
#include "json/json.hpp"
#include "replay/rebuild.hpp"
#include "secure_store/memory.hpp"
#include "store/store.hpp"

#include "floor.hpp"
#include "logbook.hpp"

namespace {

using namespace kelvorn;
using bench::Clock;
using bench::ms_since;
namespace fs = std::filesystem;

constexpr std::size_t CONTACTS = 100'000;
constexpr std::size_t SESSION = 2'000;
// Both the floor and the preview keep the fastest of this many runs, which drops runs slowed by
// other work on the machine.
constexpr int RUNS = 20;
// Must stay equal to the time of the session's first contact, which make_session writes out by
// hand.
constexpr std::string_view START = "2025-11-29T00:00:00Z";

// One run of live contacts made a contest session: CONTEST_ID, a serial and a
// received exchange, a minute apart from START.
void make_session(store::Store& store, const bench_logbook::Logbook& log) {
    std::vector<store::Store::ContactChange> changes;
    // Views without a contact are passed over, so the session may reach beyond index 11,999. If
    // the ids run out first it is simply shorter, and the count check at the end of run() reports
    // that.
    for (std::size_t k = 10'000; k < log.ids.size() && changes.size() < SESSION; ++k) {
        const model::QsoView view = store.raw_view(log.ids[k]);
        const model::Qso* current = view.qso();
        if (!current) continue;
        model::Qso q = *current;
        // The number of changes gathered so far, not k, sets the minute and the serial, so skipped
        // ids leave no gaps.
        const std::size_t n = changes.size();
        // Right for the first day only: n = 1439 gives 23:59. From n = 1440 the next line replaces
        // it with the following date, and the last contact, n = 1999, falls at 09:19.
        q.start_utc = fmt::format("2025-11-29T{:02}:{:02}:00Z", n / 60 % 24, n % 60);
        if (n >= 1440) q.start_utc = fmt::format("2025-11-30T{:02}:{:02}:00Z", (n - 1440) / 60, (n - 1440) % 60);
        q.fields["CONTEST_ID"] = "CQ-WW-CW";
        q.fields["STX"] = std::to_string(n + 1);
        // The second part cycles from 14 to 23: n = 0 gives "599 14", n = 9 gives "599 23", and n
        // = 10 starts again at 14.
        q.fields["SRX_STRING"] = "599 " + std::to_string(14 + n % 10);
        // The heads come from the same view as the copied contact, so the change names the very
        // state it was made from.
        changes.push_back({log.ids[k], view.heads(), model::Change::put(std::move(q))});
    }
    store.change_contacts_with(std::move(changes), store::quiet);
}

int run(const fs::path& folder) {
    projection::register_rebuild();
    auto secure = std::make_shared<secure_store::MemorySecureStore>();
    const fs::path logbook = folder / "logbook";
    {
        // The block closes this store before the desktop opens the same folder. The secure store
        // outlives it and is handed on to the desktop.
        store::Store store = store::Store::init_with_secure_store(logbook, "bench", true, secure);
        bench_logbook::Logbook log = bench_logbook::start(store);
        bench_logbook::grow(store, log, 0, CONTACTS);
        make_session(store, log);
    }
    auto d = desktop::Desktop::with_secure_store(logbook, secure);
    std::shared_ptr<const desktop::LogCache> log;
    {
        store::Store store = d->open();
        // Loads the cache before any timing. The shared pointer keeps the views alive after this
        // store is closed, and the floor reads them directly.
        log = d->log(store);
    }

    // Larger than any real time, so the first run always replaces it.
    double floor = 1e300;
    std::size_t lines = 0;
    for (int r = 0; r < RUNS; ++r) {
        const Clock::time_point start = Clock::now();
        // Pointers into the cached views, not copies; they stay valid because log is held until
        // the end of run().
        std::vector<const model::Qso*> session;
        for (const auto& view : *log->views)
            if (const model::Qso* q = view->qso())
                if (const auto c = q->fields.find("CONTEST_ID"); c != q->fields.end() && c->second == "CQ-WW-CW")
                    session.push_back(q);
        std::string text;
        // From "2025-11-29T00:05:00Z" the two substr calls take "2025-11-29" and "00:05". The at()
        // calls throw if a field is missing; make_session sets both together with the CONTEST_ID.
        for (const model::Qso* q : session)
            text += fmt::format("QSO: {:>5} {} {} {} {:<13} {:<3} {:<10} {:<13} {:<3} {}\r\n", q->band,
                                q->mode, q->start_utc.substr(0, 10), q->start_utc.substr(11, 5), q->station_callsign,
                                q->rst_sent, q->fields.at("STX"), q->call, q->rst_rcvd, q->fields.at("SRX_STRING"));
        floor = std::min(floor, ms_since(start));
        lines = session.size();
    }

    json::Value request = json::Value::object();
    request.set("command", json::Value("cabrillo"));
    request.set("contest", json::Value("CQ-WW-CW"));
    // The session is asked for by its contest and its start time; no path is set, so the command
    // only previews.
    request.set("start", json::Value(START));
    request.set("options", json::parse(R"({"number": true, "cq_zone": true, "spaced": true})"));
    double preview = 1e300;
    std::uint64_t count = 0;
    for (int r = 0; r < RUNS; ++r) {
        const Clock::time_point start = Clock::now();
        // Turning the JSON value into a request is part of the measured time, as is building the
        // answer.
        const json::Value out = d->execute(desktop::Request::from_value(request));
        preview = std::min(preview, ms_since(start));
        count = out.find("count")->as_u64();
    }
    // Both sides must have handled exactly 2,000 contacts, or the ratio would compare different
    // amounts of work. The throw comes before any figure is printed.
    if (count != SESSION || lines != SESSION) throw Error(fmt::format("a session of {} and {} contacts", count, lines));
    std::printf("a %zu-contact session in a %zu-contact log, cache warm\n", SESSION, log->views->size());
    std::printf("  floor (CONTEST_ID of every view, %zu lines with fmt): %.2f ms\n", lines, floor);
    std::printf("  cabrillo preview: %.2f ms = %.2fx the floor (goal <= 3x)\n", preview, preview / floor);
    return 0;
}

}  // namespace

int main() { return kelvorn::bench::in_private_folder(run); }
