// The QRZ check against its floor, measured in the same run:
//   F, the floor: one Store::views(), plus one read, parse, serialise and write
//      of the receipt map (a receipt for every contact of the log).
//   C: one qrz::run of 250 contacts in 3 windows with the in-memory fake as the
//      transport. Goals C <= 6 x F, C at 100,000 <= 2.2 x C at 50,000, the peak
//      resident growth of C <= 1.5 x F's (each in a forked child).
//   W: qrz_waiting through execute on a warm log cache against a plain loop over
//      the cached views doing the same test. Goal W <= 2 x the loop.
// The log is bench/logbook.hpp's at 50,000 and a copy of it grown to 100,000
// contacts, the two sizes measured in turns (each growth printed beside its
// floor's, and per round); the 250
// checked contacts are of their own station call, on three clusters of days,
// half of them confirmed by the fake. Absolute times are printed too.
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include <fmt/core.h>

#include "base/time.hpp"
#include "desktop/desktop.hpp"
#include "desktop/request.hpp"
#include "json/json.hpp"
#include "qrz/accounts.hpp"
#include "qrz/check.hpp"
#include "replay/rebuild.hpp"
#include "secure_store/memory.hpp"
#include "sqlite/sqlite.hpp"
#include "store/tables.hpp"

#include "../tests/support/fake_qrz.hpp"
#include "floor.hpp"
#include "logbook.hpp"

namespace {

using namespace kelvorn;
using bench::Clock;
using bench::ms_since;

constexpr std::string_view KEY = "ABCD-1234-EF56-7890";
constexpr std::string_view CALL = "SP1QRZ";
std::size_t sink = 0;

struct Checked {
    std::vector<base::Uuid> ids;
};

// 250 contacts of CALL on three clusters of days, each held by the fake, half confirmed.
Checked add_checked(store::Store& s, test::FakeQrz& fake, int offset_days) {
    std::vector<model::Qso> contacts;
    for (int i = 0; i < 250; ++i) {
        const int cluster = i % 3;
        const std::int64_t day = 19'800 + offset_days + cluster * 40 + (i / 3) % 3;
        const std::int64_t seconds = day * 86400 + (i / 9) * 60 + 3600;
        model::Qso q = collection_support::contact("DL" + std::to_string(i) + "QZ");
        q.station_callsign = std::string(CALL);
        q.operator_ = std::string(CALL);
        q.start_utc = base::format_utc_seconds(seconds * 1000);
        contacts.push_back(q);
        const std::string date = q.start_utc.substr(0, 4) + q.start_utc.substr(5, 2) + q.start_utc.substr(8, 2);
        const std::string time = q.start_utc.substr(11, 2) + q.start_utc.substr(14, 2) + q.start_utc.substr(17, 2);
        fake.add({0, q.station_callsign, q.call, date, time, q.band, q.mode, q.submode, i % 2 == 0});
    }
    return Checked{s.create_contacts_with(std::move(contacts), store::quiet)};
}

void receipts_for_all(store::Store& s) {
    qrz::Receipts map;
    for (const model::QsoView& v : s.views())
        map[v.id] = qrz::Receipt{std::string(64, 'f'), false, "2024-05-10T08:00:00Z"};
    qrz::save_receipts(s, map);
}

double floor_ms(store::Store& s) {
    const Clock::time_point start = Clock::now();
    sink += s.views().size();
    sqlite::Transaction tx(s.connection(), sqlite::Begin::immediate);
    qrz::Receipts map = qrz::receipts(s);
    qrz::save_receipts(s, map);
    tx.commit();
    sink += map.size();
    return ms_since(start);
}

double check_ms(store::Store& s, test::FakeQrz& fake, const Checked& c, base::Clock& clock) {
    const Clock::time_point start = Clock::now();
    const std::vector<qrz::Outcome> out = qrz::run(s, fake, c.ids, false, clock);
    const double ms = ms_since(start);
    for (const qrz::Outcome& o : out)
        if (o.error) throw Error("a checked contact failed: " + *o.error);
    sink += out.size();
    return ms;
}

struct Measure {
    double floor = 0;
    double check = 0;
};

// One size's log and its checked contacts, run in turns with the other size.
struct Size {
    store::Store* s = nullptr;
    const Checked* checked = nullptr;
    std::vector<double> floors, checks;

    void turn(test::FakeQrz& fake, base::Clock& clock) {
        floors.push_back(floor_ms(*s));
        checks.push_back(check_ms(*s, fake, *checked, clock));
    }
    Measure measure() const { return {bench::median(floors), bench::median(checks)}; }
};

int run(const std::filesystem::path& folder) {
    projection::register_rebuild();
    auto secure = std::make_shared<secure_store::MemorySecureStore>();
    store::Store s = store::Store::init_with_secure_store(folder, "radio", true, secure);
    base::ManualClock clock(1'715'328'000'000, 1'000'000);
    test::FakeQrz fake{std::string(KEY)};
    const base::Uuid secret = base::Uuid::v4();
    secure->create(secret, base::SecretBuffer(KEY));
    store::set_meta(s.connection(), qrz::ACCOUNTS_KEY, qrz::Accounts{{std::string(CALL), qrz::Account{secret}}});

    bench_logbook::Logbook log = bench_logbook::start(s);
    bench_logbook::grow(s, log, 0, 50'000 - 250);
    const Checked at50 = add_checked(s, fake, 0);
    receipts_for_all(s);

    // The larger log beside the smaller one, so that both sizes run in turns
    // and the shared machine's load falls on both alike.
    const std::filesystem::path large_folder = folder / "100k";
    bench::copy_database(s, large_folder);
    store::Store large = store::Store::open_with_secure_store(large_folder, secure);
    bench_logbook::Logbook large_log = log;
    bench_logbook::grow(large, large_log, 50'000 - 250, 100'000 - 500);
    const Checked at100 = add_checked(large, fake, 200);
    receipts_for_all(large);

    // The first run of each writes the confirmations and sent marks.
    (void)check_ms(s, fake, at50, clock);
    (void)check_ms(large, fake, at100, clock);
    Size small_size{&s, &at50, {}, {}}, large_size{&large, &at100, {}, {}};
    for (int i = 0; i < 5; ++i) {
        small_size.turn(fake, clock);
        large_size.turn(fake, clock);
    }
    const Measure m50 = small_size.measure(), m100 = large_size.measure();
    std::printf("at 50,000: F %.0f ms, C %.0f ms; %.2f x F (goal <= 6)\n", m50.floor, m50.check, m50.check / m50.floor);
    std::printf("at 100,000: F %.0f ms, C %.0f ms; %.2f x F (goal <= 6)\n", m100.floor, m100.check,
                m100.check / m100.floor);
    std::printf("growth 50,000 -> 100,000: C %.2f x (goal <= 2.2), F %.2f x beside it; C's growth over F's %.2f\n",
                m100.check / m50.check, m100.floor / m50.floor, (m100.check / m50.check) / (m100.floor / m50.floor));
    bench::print_ratios("C", bench::round_ratios(small_size.checks, large_size.checks));
    bench::print_ratios("F", bench::round_ratios(small_size.floors, large_size.floors));

    const auto [f_start, f_peak] = bench::in_child([&] {
        const long base = bench::reset_peak();
        (void)floor_ms(large);
        return std::pair<long, long>{base, bench::peak_since_reset_mb()};
    });
    const auto [c_start, c_peak] = bench::in_child([&] {
        const long base = bench::reset_peak();
        (void)check_ms(large, fake, at100, clock);
        return std::pair<long, long>{base, bench::peak_since_reset_mb()};
    });
    std::printf("peak growth: C %ld MB, F %ld MB; %.2f x (goal <= 1.5)\n", c_peak - c_start, f_peak - f_start,
                static_cast<double>(c_peak - c_start) / static_cast<double>(std::max(1L, f_peak - f_start)));

    // qrz_waiting on a warm cache against the same test over the cached views.
    std::shared_ptr<desktop::Desktop> d = desktop::Desktop::with_secure_store(large_folder, secure);
    const std::string text = R"({"command":"qrz_waiting"})";
    sink += d->execute(desktop::Request::from_value(json::parse(text))).find("waiting")->as_u64();
    std::vector<double> w, loop;
    for (int i = 0; i < 7; ++i) {
        desktop::Request r = desktop::Request::from_value(json::parse(text));
        Clock::time_point t = Clock::now();
        sink += d->execute(std::move(r)).find("waiting")->as_u64();
        w.push_back(ms_since(t));
        t = Clock::now();
        const std::shared_ptr<const desktop::LogCache> cache = d->cached_log();
        std::size_t n = 0;
        std::string upper;
        for (const auto& v : *cache->views) {
            const model::Qso* q = v->qso();
            if (!q) continue;
            upper = q->station_callsign;
            for (char& ch : upper)
                if (ch >= 'a' && ch <= 'z') ch = static_cast<char>(ch - 'a' + 'A');
            if (upper != CALL) continue;
            const auto it = q->fields.find("QRZCOM_QSO_UPLOAD_STATUS");
            if (it == q->fields.end() || it->second != "Y") ++n;
        }
        sink += n;
        loop.push_back(ms_since(t));
    }
    const double wm = bench::median(w), lm = bench::median(loop);
    std::printf("qrz_waiting through execute: %.2f ms, the plain loop %.2f ms; %.2f x (goal <= 2)\n", wm, lm, wm / lm);
    std::printf("peak resident size: %ld MB\n", bench::peak_mb());
    return sink == 0 ? 1 : 0;
}

}  // namespace

int main() { return kelvorn::bench::in_private_folder(run); }
