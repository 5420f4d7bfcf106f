// The LoTW report download against its floor, measured in the same run:
//   F, the floor: adif::parse_records of the report, the contact views (from
//      the same source the download reads), and confirmation_match::pair with
//      lotw::slot_by; each timed, summed.
//   R: lotw::receive with an in-memory transport serving the same report,
//      when nothing is new (every contact already confirmed, nothing written);
//      the views it reads are freed after its clock stops, as F's are.
//      Goals R <= 1.25 x F; R at 100,000 <= 2.3 x R at 50,000; R's peak
//      resident growth <= 1.3 x F's (each in a forked child).
//   P: the pairing step alone (records parsed and views in memory, up to the
//      corrections, the sorted lists and the answer's value): <= 1.5 x pair alone.
//   N: 10,000 newly confirmed contacts: R's extra time over nothing new
//      <= 1.15 x Store::change_contacts_with of the same 10,000 corrections.
//   S: lotw_sending through execute on a warm log cache at 100,000 against a
//      plain loop over the cached views grouping the pending contacts by
//      station call: <= 2 x; the same answer built from Store::views() beside it.
// The log is bench/logbook.hpp's at 50,000 and then 100,000 contacts. The
// report holds a record per contact: times moved inside the window, a quarter
// to the minute only, 1 in 20 under /P, 1 in 50 of no contact, each with the
// qsldetail fields LoTW writes. Absolute times are printed too.
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include <fmt/core.h>

#include "adif/adif.hpp"
#include "base/time.hpp"
#include "desktop/desktop.hpp"
#include "desktop/request.hpp"
#include "json/json.hpp"
#include "lotw/lotw.hpp"
#include "replay/rebuild.hpp"
#include "secure_store/memory.hpp"
#include "sqlite/sqlite.hpp"
#include "store/tables.hpp"

#include "floor.hpp"
#include "logbook.hpp"

namespace {

using namespace kelvorn;
using bench::Clock;
using bench::ms_since;

constexpr std::string_view PASSWORD = "bench password";
constexpr std::string_view TODAY = "2024-05-10";
std::size_t sink = 0;

// Serves one report text for every account.
class Served final : public lotw::Http {
public:
    explicit Served(const std::string& text) : text_(text) {}
    std::string report(std::string_view, std::string_view, std::string_view) override { return text_; }

private:
    const std::string& text_;
};

void field(std::string& out, std::string_view name, std::string_view value) {
    fmt::format_to(std::back_inserter(out), "<{}:{}>{}\n", name, value.size(), value);
}

std::string upper(std::string s) {
    for (char& c : s)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return s;
}

// A report of one record per live contact among `views` from `from` on.
std::string report_of(const std::vector<model::QsoView>& views, std::size_t from = 0) {
    std::string out = "ARRL Logbook of the World Status Report\n";
    field(out, "PROGRAMID", "LoTW");
    field(out, "APP_LoTW_LASTQSL", "2024-05-09 12:00:00");
    out += "<eoh>\n";
    for (std::size_t i = from; i < views.size(); ++i) {
        const model::Qso* q = views[i].qso();
        if (!q || views[i].deleted || views[i].conflict) continue;
        const std::uint64_t m = bench_logbook::mix(i, 77);
        const base::DateTime t = base::parse_rfc3339(q->start_utc);
        const bool minute = m % 4 == 0;
        const std::int64_t moved = minute ? t.unix_seconds / 60 * 60 : t.unix_seconds + static_cast<std::int64_t>(m % 120) - 60;
        const std::string start = base::format_utc_seconds(moved * 1000);
        std::string call = q->call;
        if (m % 50 == 1) call = "ZZ" + std::to_string(i) + "NONE";
        else if (m % 20 == 2 && call.find('/') == std::string::npos) call += "/P";
        const std::string date = start.substr(0, 4) + start.substr(5, 2) + start.substr(8, 2);
        const std::string time = start.substr(11, 2) + start.substr(14, 2) + (minute ? "" : start.substr(17, 2));
        field(out, "APP_LoTW_OWNCALL", q->station_callsign);
        field(out, "STATION_CALLSIGN", q->station_callsign);
        field(out, "CALL", call);
        field(out, "BAND", upper(q->band));
        field(out, "MODE", q->mode);
        if (!q->submode.empty()) field(out, "SUBMODE", q->submode);
        field(out, "APP_LoTW_MODEGROUP", "DATA");
        field(out, "QSO_DATE", date);
        field(out, "TIME_ON", time);
        field(out, "APP_LoTW_QSO_TIMESTAMP", start);
        field(out, "QSL_RCVD", "Y");
        field(out, "QSLRDATE", "20240502");
        field(out, "APP_LoTW_RXQSL", "2024-05-02 10:00:00");
        field(out, "DXCC", "230");
        field(out, "COUNTRY", "FEDERAL REPUBLIC OF GERMANY");
        field(out, "APP_LoTW_DXCC_ENTITY_STATUS", "Current");
        field(out, "CQZ", "14");
        field(out, "ITUZ", "28");
        field(out, "GRIDSQUARE", "JO62");
        field(out, "STATE", "");
        field(out, "APP_LoTW_2xQSL", "Y");
        field(out, "APP_LoTW_CREDIT_GRANTED", "DXCC");
        out += "<eor>\n";
    }
    out += "<APP_LoTW_EOF>\n";
    return out;
}

struct FloorParts {
    double parse = 0, views = 0, pair = 0;
    double total() const { return parse + views + pair; }
};

FloorParts floor_ms(store::Store& s, const std::string& report) {
    FloorParts f;
    Clock::time_point t = Clock::now();
    adif::Records parsed = adif::parse_records(report, "SP1ABC", false);
    f.parse = ms_since(t);
    t = Clock::now();
    const lotw::Views views = lotw::store_views(s);
    f.views = ms_since(t);
    std::vector<confirmation_match::ServiceRecord> records;
    records.reserve(parsed.import.qsos.size());
    for (std::size_t i = 0; i < parsed.import.qsos.size(); ++i)
        records.push_back({std::move(parsed.import.qsos[i]), parsed.minute_only[i]});
    std::vector<model::Qso> contacts;
    contacts.reserve(views.by_id.size());
    for (const model::QsoView* v : views.by_id)
        if (const model::Qso* q = v->qso(); q && !v->deleted && !v->conflict) contacts.push_back(*q);
    t = Clock::now();
    const auto matches = confirmation_match::pair(std::span<const confirmation_match::ServiceRecord>(records),
                                                  std::span<const model::Qso>(contacts), 1800, &lotw::slot_by);
    f.pair = ms_since(t);
    sink += matches.size();
    return f;
}

double receive_ms(store::Store& s, const std::string& report, lotw::Received* out = nullptr) {
    Served served(report);
    // The views outlive the clock, as F's do and as the log cache keeps those
    // the command reads: freeing a whole log's views is neither's work.
    lotw::Views held;
    const Clock::time_point t = Clock::now();
    lotw::Received r = lotw::receive(
        s, served,
        [&] {
            held = lotw::store_views(s);
            return held;
        },
        TODAY, true, store::quiet);
    const double ms = ms_since(t);
    sink += r.confirmations;
    if (out) *out = std::move(r);
    return ms;
}

struct Measure {
    FloorParts floor;
    double receive = 0;
};

Measure measure(store::Store& s, const std::string& report) {
    std::vector<double> parse, views, pair, total, recv;
    for (int i = 0; i < 3; ++i) {
        const FloorParts f = floor_ms(s, report);
        parse.push_back(f.parse);
        views.push_back(f.views);
        pair.push_back(f.pair);
        total.push_back(f.total());
        lotw::Received r;
        recv.push_back(receive_ms(s, report, &r));
        if (r.confirmed != 0) throw Error("a nothing-new run confirmed contacts");
    }
    Measure m;
    m.floor = {bench::median(parse), bench::median(views), bench::median(pair)};
    m.receive = bench::median(recv);
    return m;
}

// The report's records as receive keeps them, for the pairing step alone.
lotw::Reports parsed_records(const std::string& report) {
    adif::Records parsed = adif::parse_records(report, "SP1ABC", false);
    lotw::Reports out;
    for (std::size_t i = 0; i < parsed.import.qsos.size(); ++i) {
        out.records.push_back({std::move(parsed.import.qsos[i]), parsed.minute_only[i]});
        out.query_since.emplace_back();
    }
    return out;
}

int run(const std::filesystem::path& folder) {
    projection::register_rebuild();
    auto secure = std::make_shared<secure_store::MemorySecureStore>();
    const std::filesystem::path main = folder / "main";
    std::filesystem::create_directories(main);
    store::Store s = store::Store::init_with_secure_store(main, "radio", true, secure);
    const base::Uuid secret = base::Uuid::v4();
    secure->create(secret, base::SecretBuffer(PASSWORD));
    store::set_meta(s.connection(), lotw::ACCOUNTS_KEY, lotw::Accounts{{"SP1ABC", lotw::Account{secret, ""}}});

    bench_logbook::Logbook log = bench_logbook::start(s);
    bench_logbook::grow(s, log, 0, 50'000);
    std::string report = report_of(s.views());
    (void)receive_ms(s, report);  // the first run confirms every contact it pairs
    const Measure m50 = measure(s, report);
    std::printf("at 50,000: F %.0f ms (parse %.0f, views %.0f, pair %.0f), R %.0f ms; %.2f x F (goal <= 1.25)\n",
                m50.floor.total(), m50.floor.parse, m50.floor.views, m50.floor.pair, m50.receive,
                m50.receive / m50.floor.total());

    bench_logbook::grow(s, log, 50'000, 100'000);
    report = report_of(s.views());
    (void)receive_ms(s, report);
    const Measure m100 = measure(s, report);
    std::printf("at 100,000: F %.0f ms (parse %.0f, views %.0f, pair %.0f), R %.0f ms; %.2f x F (goal <= 1.25)\n",
                m100.floor.total(), m100.floor.parse, m100.floor.views, m100.floor.pair, m100.receive,
                m100.receive / m100.floor.total());
    std::printf("growth 50,000 -> 100,000: R %.2f x (goal <= 2.3; F's own %.2f x)\n", m100.receive / m50.receive,
                m100.floor.total() / m50.floor.total());

    const auto [f_start, f_peak] = bench::in_child([&] {
        const long base = bench::reset_peak();
        (void)floor_ms(s, report);
        return std::pair<long, long>{base, bench::peak_since_reset_mb()};
    });
    const auto [r_start, r_peak] = bench::in_child([&] {
        const long base = bench::reset_peak();
        (void)receive_ms(s, report);
        return std::pair<long, long>{base, bench::peak_since_reset_mb()};
    });
    std::printf("peak growth: R %ld MB, F %ld MB; %.2f x (goal <= 1.3)\n", r_peak - r_start, f_peak - f_start,
                static_cast<double>(r_peak - r_start) / static_cast<double>(std::max(1L, f_peak - f_start)));

    // The pairing step alone against pair alone, on the same data in memory.
    {
        const lotw::Reports records = parsed_records(report);
        const lotw::Views views = lotw::store_views(s);
        const std::vector<confirmation_match::ServiceRecord>& service = records.records;
        std::vector<model::Qso> contacts;
        for (const model::QsoView* v : views.by_id)
            if (const model::Qso* q = v->qso(); q && !v->deleted && !v->conflict) contacts.push_back(*q);
        std::vector<double> step, alone;
        for (int i = 0; i < 3; ++i) {
            Clock::time_point t = Clock::now();
            lotw::Paired p = lotw::pair_reports(records, views, TODAY);
            sink += lotw::received_value(p.received).as_object().size();
            step.push_back(ms_since(t));
            t = Clock::now();
            sink += confirmation_match::pair(std::span<const confirmation_match::ServiceRecord>(service),
                                             std::span<const model::Qso>(contacts), 1800, &lotw::slot_by)
                        .size();
            alone.push_back(ms_since(t));
        }
        const double sm = bench::median(step), am = bench::median(alone);
        const lotw::Paired p = lotw::pair_reports(records, views, TODAY);
        std::printf("pairing step: %.0f ms, pair alone %.0f ms; %.2f x (goal <= 1.5); %zu records: %llu already, "
                    "%zu unpaired, %zu ambiguous\n",
                    sm, am, sm / am, records.records.size(), static_cast<unsigned long long>(p.received.already),
                    p.received.unpaired.size(), p.received.ambiguous.size());
    }

    // 10,000 newly confirmed: two copies of one state, one receives, the other
    // writes the same corrections directly.
    {
        std::vector<model::Qso> fresh;
        for (std::size_t i = 0; i < 10'000; ++i) {
            model::Qso q = bench_logbook::contact(200'000 + i, {});
            q.station_callsign = "SP1NEW";
            q.operator_ = "SP1NEW";
            q.fields.erase("LOTW_QSL_RCVD");
            q.fields.erase("LOTW_QSLRDATE");
            fresh.push_back(std::move(q));
        }
        (void)s.create_contacts_with(std::move(fresh), store::quiet);
        const std::vector<model::QsoView> all = s.views();
        const std::string grown = report_of(all);
        s.connection().execute("PRAGMA wal_checkpoint(TRUNCATE)");
        const std::filesystem::path copy = folder / "copy";
        std::filesystem::copy(main, copy, std::filesystem::copy_options::recursive);
        store::Store c = store::Store::open_with_secure_store(copy, secure);
        std::vector<store::Store::ContactChange> corrections =
            lotw::pair_reports(parsed_records(grown), lotw::store_views(c), TODAY).changes;
        const std::size_t count = corrections.size();
        Clock::time_point t = Clock::now();
        c.change_contacts_with(std::move(corrections), store::quiet);
        const double direct = ms_since(t);

        lotw::Received r;
        const double with_new = receive_ms(s, grown, &r);
        const double nothing_new = receive_ms(s, grown);
        std::printf("newly confirmed %llu (corrections %zu): R %.0f ms, nothing new %.0f ms, extra %.0f ms; "
                    "change_contacts_with %.0f ms; %.2f x (goal <= 1.15)\n",
                    static_cast<unsigned long long>(r.confirmed), count, with_new, nothing_new,
                    with_new - nothing_new, direct, (with_new - nothing_new) / direct);
    }

    // lotw_sending on a warm cache.
    {
        std::shared_ptr<desktop::Desktop> d = desktop::Desktop::with_secure_store(main, secure);
        const std::string text = R"({"command":"lotw_sending"})";
        sink += json::to_text(d->execute(desktop::Request::from_value(json::parse(text)))).size();
        std::vector<double> w, loop, fresh;
        for (int i = 0; i < 7; ++i) {
            Clock::time_point t = Clock::now();
            sink += json::to_text(d->execute(desktop::Request::from_value(json::parse(text)))).size();
            w.push_back(ms_since(t));
            t = Clock::now();
            const std::shared_ptr<const desktop::LogCache> cache = d->cached_log();
            std::map<std::string, std::size_t> groups;
            for (const auto& v : *cache->views) {
                const model::Qso* q = v->qso();
                if (!q || v->deleted || v->conflict) continue;
                auto it = q->fields.find("LOTW_QSL_SENT");
                if (it != q->fields.end() && it->second == "Y") continue;
                ++groups[upper(q->station_callsign)];
            }
            sink += groups.size();
            loop.push_back(ms_since(t));
            t = Clock::now();
            sink += lotw::sending_among(s, lotw::store_views(s), std::nullopt).calls.size();
            fresh.push_back(ms_since(t));
        }
        const double wm = bench::median(w), lm = bench::median(loop);
        std::printf("lotw_sending through execute: %.2f ms, the plain loop %.2f ms; %.2f x (goal <= 2); "
                    "from Store::views() %.0f ms\n",
                    wm, lm, wm / lm, bench::median(fresh));
    }
    std::printf("peak resident size: %ld MB\n", bench::peak_mb());
    return sink == 0 ? 1 : 0;
}

}  // namespace

int main() { return kelvorn::bench::in_private_folder(run); }
