// The eQSL inbox download and pairing against its floor, measured in the same run:
//   F, the floor: adif::parse_records of the inbox file, Store::views(), and
//      confirmation_match::pair with eqsl::slot_by, each timed and summed.
//   R: Store::views() and eqsl::receive with an in-memory eqsl::Http serving
//      that file, on a log whose paired contacts are already confirmed.
//      Goals R <= 1.25 x F, R at 100,000 <= 2.3 x R at 50,000, the peak
//      resident growth of R <= 1.3 x F's (each in a forked child).
//   P: the pairing step alone (cards and views in memory, up to the change map,
//      the sorted lists and the answer's value) against pair alone; goal <= 1.5 x.
//   N: 10,000 newly confirmed contacts: the extra time of the run that writes
//      them over the same run once they are written, against
//      change_contacts_with of the same prepared corrections on a copy of the
//      same log, in turns over 3 rounds (medians); goal <= 1.15 x.
//   W: eqsl_waiting through execute on a warm log cache at 100,000 against a
//      plain loop over the cached views with account_for; goal <= 2 x. The
//      Store::views() variant is printed beside it.
// The log is bench/logbook.hpp's at 50,000 and a copy of it grown to 100,000
// contacts, the two sizes measured in turns (each growth printed beside its
// floor's, and per round); the inbox
// holds a card of every live contact: four-digit times, about 12 fields a card,
// the base call for the log's /P contacts (3 %) and a "/P" call for 2 % more
// (both paired through the base call), and 1 in 50 cards of no contact.
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include <fmt/core.h>

#include "adif/adif.hpp"
#include "claim/claim.hpp"
#include "desktop/desktop.hpp"
#include "desktop/log/log_cache.hpp"
#include "desktop/request.hpp"
#include "eqsl/eqsl.hpp"
#include "json/json.hpp"
#include "model/event.hpp"
#include "replay/rebuild.hpp"
#include "secure_store/memory.hpp"
#include "unicode/unicode.hpp"

#include "floor.hpp"
#include "logbook.hpp"

namespace {

using namespace kelvorn;
using bench::Clock;
using bench::ms_since;

constexpr std::string_view USER = "SP1ABC";
constexpr std::string_view PASSWORD = "bench password";
std::size_t sink = 0;

// The inbox as eQSL serves it; uploads are not measured.
class Memory final : public eqsl::Http {
public:
    std::string text;
    std::string upload(std::string_view, std::string_view, std::string_view) override { return "Result: 0"; }
    std::string inbox(std::string_view, std::string_view, std::string_view) override { return text; }
};

void field(std::string& out, std::string_view name, std::string_view value) { adif::adi_field(out, name, value); }

// A card of every live contact among `views` whose index passes `take`.
template <class Take>
std::string inbox_of(const std::vector<model::QsoView>& views, Take&& take) {
    std::string out = "Received eQSLs for SP1ABC\n<PROGRAMID:4>eQSL<ADIF_VER:5>3.1.0<EOH>\n";
    std::size_t n = 0;
    for (std::size_t i = 0; i < views.size(); ++i) {
        const model::Qso* q = views[i].qso();
        if (!q || !take(i)) continue;
        ++n;
        std::string call = q->call;
        if (call.ends_with("/P")) call = claim::base_call(call);
        else if (n % 50 == 7) call += "/P";
        if (n % 50 == 0) call = "ZZ" + std::to_string(n) + "ZZ";
        const auto [date, time] = adif::split_instant(q->start_utc);
        field(out, "CALL", call);
        field(out, "QSO_DATE", date);
        field(out, "TIME_ON", time.substr(0, 4));
        field(out, "BAND", unicode::ascii_upper(q->band));
        field(out, "MODE", q->mode == "FT4" ? "MFSK" : q->mode);
        if (q->mode == "FT4") field(out, "SUBMODE", "FT4");
        field(out, "RST_SENT", q->rst_rcvd);
        field(out, "RST_RCVD", q->rst_sent);
        field(out, "QSL_SENT", "Y");
        field(out, "QSL_SENT_VIA", "E");
        field(out, "QSLMSG", "TNX FER QSO 73");
        field(out, "EQSL_QSLRDATE", "20240502");
        if (n % 4 == 0) field(out, "APP_EQSL_AG", "Y");
        if (n % 3 == 0) field(out, "GRIDSQUARE", "JO62");
        out += "<EOR>\n";
    }
    return out;
}

std::vector<const model::QsoView*> pointers(const std::vector<model::QsoView>& views) {
    std::vector<const model::QsoView*> out;
    out.reserve(views.size());
    for (const auto& v : views) out.push_back(&v);
    return out;
}

struct Floor {
    double parse = 0, views = 0, pair = 0;
    double total() const { return parse + views + pair; }
};

Floor floor_once(store::Store& s, const std::string& text) {
    Floor f;
    Clock::time_point t = Clock::now();
    adif::Records records = adif::parse_records(text, USER, false);
    f.parse = ms_since(t);
    t = Clock::now();
    const std::vector<model::QsoView> views = s.views();
    f.views = ms_since(t);
    t = Clock::now();
    std::vector<eqsl::Card> cards;
    cards.reserve(records.import.qsos.size());
    for (std::size_t i = 0; i < records.import.qsos.size(); ++i)
        cards.push_back(eqsl::Card{std::move(records.import.qsos[i]), records.minute_only[i]});
    std::vector<const model::Qso*> contacts;
    contacts.reserve(views.size());
    for (const auto& v : views)
        if (const model::Qso* q = v.qso()) contacts.push_back(q);
    const auto matches = confirmation_match::pair(cards, std::span<const model::Qso* const>(contacts),
                                                  eqsl::TOLERANCE, &eqsl::slot_by);
    f.pair = ms_since(t);
    sink += matches.size();
    return f;
}

double receive_once(store::Store& s, Memory& web, std::uint64_t* confirmed = nullptr) {
    const Clock::time_point t = Clock::now();
    const std::vector<model::QsoView> views = s.views();
    const eqsl::Received r = eqsl::receive(s, web, pointers(views), "2024-05-10", store::quiet);
    sink += r.cards + r.already;
    if (confirmed) *confirmed = r.confirmed;
    return ms_since(t);
}

struct Measure {
    Floor floor;
    double receive = 0;
};

// One size's log and its inbox, confirmed by a first run; the measured runs
// find every card's contact confirmed.
struct Size {
    store::Store* s = nullptr;
    std::size_t size = 0;
    Memory web;
    std::vector<double> parse, views, pair, receive;

    void prepare() {
        web.text = inbox_of(s->views(), [](std::size_t) { return true; });
        const eqsl::Received first = eqsl::receive(*s, web, pointers(s->views()), "2024-05-10", store::quiet);
        std::printf("at %zu: %llu cards, %zu MB of ADIF, %llu confirmed by the first run\n", size,
                    static_cast<unsigned long long>(first.cards), web.text.size() >> 20,
                    static_cast<unsigned long long>(first.confirmed));
    }
    void turn() {
        const Floor f = floor_once(*s, web.text);
        parse.push_back(f.parse);
        views.push_back(f.views);
        pair.push_back(f.pair);
        receive.push_back(receive_once(*s, web));
    }
    std::vector<double> floors() const {
        std::vector<double> out;
        for (std::size_t i = 0; i < parse.size(); ++i) out.push_back(parse[i] + views[i] + pair[i]);
        return out;
    }
    Measure measure() const {
        return {Floor{bench::median(parse), bench::median(views), bench::median(pair)}, bench::median(receive)};
    }
    void print() const {
        const Measure m = measure();
        std::printf("at %zu: F %.0f ms (parse %.0f, views %.0f, pair %.0f), R %.0f ms; %.2f x F (goal <= 1.25)\n",
                    size, m.floor.total(), m.floor.parse, m.floor.views, m.floor.pair, m.receive,
                    m.receive / m.floor.total());
    }
};

int run(const std::filesystem::path& folder) {
    projection::register_rebuild();
    auto secure = std::make_shared<secure_store::MemorySecureStore>();
    store::Store s = store::Store::init_with_secure_store(folder, "radio", true, secure);
    eqsl::configure(s, USER, PASSWORD, "Home");
    Memory web;  // the N runs' inboxes

    bench_logbook::Logbook log = bench_logbook::start(s);
    bench_logbook::grow(s, log, 0, 50'000);

    // N: 10,000 contacts that eQSL has not confirmed yet, on copies of one
    // state. In each round one copy writes the prepared corrections directly
    // and another receives the same cards, in turns: both then meet the same
    // log, and the machine's load (each commit waits for the disk) falls on
    // both alike.
    {
        const std::vector<model::QsoView> views = s.views();
        std::vector<bool> taken(views.size());
        std::size_t count = 0;
        for (std::size_t i = 0; i < views.size() && count < 10'000; ++i) {
            const model::Qso* q = views[i].qso();
            if (q && !q->fields.contains("EQSL_QSL_RCVD") && !q->call.ends_with("/P")) {
                taken[i] = true;
                ++count;
            }
        }
        if (count < 10'000) throw Error("too few unconfirmed contacts");
        const std::string text = inbox_of(views, [&](std::size_t i) { return taken[i]; });
        std::vector<double> direct, extra;
        std::size_t written = 0;
        std::uint64_t confirmed = 0;
        for (int round = 0; round < 3; ++round) {
            const std::filesystem::path direct_folder = folder / ("n-direct-" + std::to_string(round));
            const std::filesystem::path receive_folder = folder / ("n-receive-" + std::to_string(round));
            bench::copy_database(s, direct_folder);
            bench::copy_database(s, receive_folder);
            {
                store::Store d = store::Store::open_with_secure_store(direct_folder, secure);
                store::Store r = store::Store::open_with_secure_store(receive_folder, secure);
                const auto write_directly = [&] {
                    std::vector<eqsl::Card> cards;
                    eqsl::read_cards(text, std::string(USER), cards);
                    const std::vector<model::QsoView> current = d.views();
                    eqsl::Pairing prepared = eqsl::pair_cards(cards, eqsl::candidates(pointers(current)), "2024-05-10");
                    std::vector<store::Store::ContactChange> items;
                    for (auto& [id, change] : prepared.changes)
                        items.push_back({id, std::move(change.first), model::Change::put(std::move(change.second))});
                    written = items.size();
                    const Clock::time_point t = Clock::now();
                    d.change_contacts_with(std::move(items), store::quiet);
                    direct.push_back(ms_since(t));
                };
                const auto receive = [&] {
                    web.text = text;
                    const double fresh = receive_once(r, web, &confirmed);
                    const double again = receive_once(r, web);
                    extra.push_back(fresh - again);
                };
                if (round % 2 == 0) {
                    write_directly();
                    receive();
                } else {
                    receive();
                    write_directly();
                }
            }
            std::filesystem::remove_all(direct_folder);
            std::filesystem::remove_all(receive_folder);
        }
        const double dm = bench::median(direct), em = bench::median(extra);
        std::printf("%llu newly confirmed (medians of %zu rounds): the run's extra over it again %.0f ms; "
                    "change_contacts_with of %zu prepared corrections %.0f ms; %.2f x (goal <= 1.15)\n",
                    static_cast<unsigned long long>(confirmed), direct.size(), em, written, dm, em / dm);
        std::printf("  per round: extra");
        for (const double e : extra) std::printf(" %.0f", e);
        std::printf(", direct");
        for (const double d : direct) std::printf(" %.0f", d);
        std::printf(" ms\n");
    }

    Size small;
    small.s = &s;
    small.size = 50'000;
    small.prepare();
    // P at 50,000: the pairing step alone against pair alone.
    {
        std::vector<eqsl::Card> cards;
        eqsl::read_cards(small.web.text, std::string(USER), cards);
        const std::vector<model::QsoView> views = s.views();
        const std::vector<const model::QsoView*> ptrs = pointers(views);
        const auto [step, bare] = bench::paired(
            [&] {
                const eqsl::Pairing p = eqsl::pair_cards(cards, eqsl::candidates(ptrs), "2024-05-10");
                sink += json::to_value(p.received).is_null() ? 0 : 1;
            },
            [&] {
                std::vector<const model::Qso*> contacts;
                contacts.reserve(views.size());
                for (const auto& v : views)
                    if (const model::Qso* q = v.qso()) contacts.push_back(q);
                sink += confirmation_match::pair(cards, std::span<const model::Qso* const>(contacts), eqsl::TOLERANCE,
                                                 &eqsl::slot_by)
                            .size();
            },
            5);
        std::printf("pairing step at 50,000: %.0f ms, pair alone %.0f ms; %.2f x (goal <= 1.5)\n", step, bare,
                    step / bare);
    }

    // The larger log beside the smaller one, so that both sizes run in turns
    // and the shared machine's load falls on both alike.
    const std::filesystem::path large_folder = folder / "100k";
    bench::copy_database(s, large_folder);
    store::Store large_store = store::Store::open_with_secure_store(large_folder, secure);
    bench_logbook::Logbook large_log = log;
    bench_logbook::grow(large_store, large_log, 50'000, 100'000);
    Size large;
    large.s = &large_store;
    large.size = 100'000;
    large.prepare();
    for (int i = 0; i < 5; ++i) {
        small.turn();
        large.turn();
    }
    small.print();
    large.print();
    const Measure m50 = small.measure(), m100 = large.measure();
    std::printf("growth 50,000 -> 100,000: R %.2f x (goal <= 2.3), F %.2f x beside it; R's growth over F's %.2f\n",
                m100.receive / m50.receive, m100.floor.total() / m50.floor.total(),
                (m100.receive / m50.receive) / (m100.floor.total() / m50.floor.total()));
    bench::print_ratios("R", bench::round_ratios(small.receive, large.receive));
    bench::print_ratios("F", bench::round_ratios(small.floors(), large.floors()));
    const auto [f_start, f_peak] = bench::in_child([&] {
        const long base = bench::reset_peak();
        (void)floor_once(large_store, large.web.text);
        return std::pair<long, long>{base, bench::peak_since_reset_mb()};
    });
    const auto [r_start, r_peak] = bench::in_child([&] {
        const long base = bench::reset_peak();
        (void)receive_once(large_store, large.web);
        return std::pair<long, long>{base, bench::peak_since_reset_mb()};
    });
    std::printf("peak growth at 100,000: R %ld MB, F %ld MB; %.2f x (goal <= 1.3)\n", r_peak - r_start,
                f_peak - f_start,
                static_cast<double>(r_peak - r_start) / static_cast<double>(std::max(1L, f_peak - f_start)));

    // W: eqsl_waiting on a warm cache against the same count over the cached views.
    std::shared_ptr<desktop::Desktop> d = desktop::Desktop::with_secure_store(large_folder, secure);
    const std::string text = R"({"command":"eqsl_waiting"})";
    sink += d->execute(desktop::Request::from_value(json::parse(text))).find("waiting")->as_u64();
    const eqsl::Accounts accounts = eqsl::accounts(large_store);
    std::vector<double> w, loop, fresh;
    for (int i = 0; i < 7; ++i) {
        desktop::Request r = desktop::Request::from_value(json::parse(text));
        Clock::time_point t = Clock::now();
        sink += d->execute(std::move(r)).find("waiting")->as_u64();
        w.push_back(ms_since(t));
        t = Clock::now();
        const std::shared_ptr<const desktop::LogCache> cache = d->cached_log();
        std::size_t n = 0;
        for (const auto& v : *cache->views) {
            const model::Qso* q = v->qso();
            if (!q || !eqsl::account_for(accounts, q->station_callsign)) continue;
            const auto it = q->fields.find("EQSL_QSL_SENT");
            if (it == q->fields.end() || it->second != "Y") ++n;
        }
        sink += n;
        loop.push_back(ms_since(t));
        t = Clock::now();
        const std::vector<model::QsoView> views = large_store.views();
        sink += eqsl::waiting(accounts, pointers(views)).first;
        fresh.push_back(ms_since(t));
    }
    const double wm = bench::median(w), lm = bench::median(loop);
    std::printf("eqsl_waiting through execute at 100,000: %.2f ms, the plain loop %.2f ms; %.2f x (goal <= 2); "
                "over a fresh Store::views() %.0f ms\n",
                wm, lm, wm / lm, bench::median(fresh));
    std::printf("peak resident size: %ld MB\n", bench::peak_mb());
    return sink == 0 ? 1 : 0;
}

}  // namespace

int main() { return kelvorn::bench::in_private_folder(run); }
