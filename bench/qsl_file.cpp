// QSL files against their floor, measured in the same run:
//   V, the floor: every row of "views" read and parsed (SELECT json FROM views
//      plus QsoView::from_text), on station A's log.
//   P: one preview_qsl of a 250-claim file through the arm on a warm log cache.
//      Goal P <= 0.1 x V.
//   A_1 ... A_20: the accepts of 20 files of 250 claims in turn through the arm,
//      every entry selected. Goals A_1 <= 0.5 x V, A_1 at 100,000 <= 1.2 x A_1
//      at 50,000, A_20 <= 1.6 x A_1. The growth is taken in turns: the first
//      ten accepts at 100,000 alternate with the first ten into a copy of the
//      log made at 50,000 just before its first accept, and their medians are
//      compared. An accept is a tenth of a second or two of signatures and one
//      commit, the same work at both sizes, and the shared machine's pace and
//      the disk's wait at a commit drift by more than the goal's fifth between
//      two moments a minute apart; the accept at 50,000 of that moment is
//      printed too.
//   E: an export of 250 contacts that all need claims, the median of three
//      (each of other contacts): one export ends in one commit, whose wait on
//      the disk varies from one commit to the next. Goal E at 100,000 <= 1.2 x
//      E at 50,000.
//   The peak resident growth of an accept against V's, each in a forked child.
//      Goal <= 0.5 x.
// Station A's log is bench/logbook.hpp's at 50,000 and then 100,000 contacts,
// 5,500 of them (half at each size) with station B; B's log holds the mirrored
// contacts, exported as 22 files of 250: one accepted at 50,000, twenty at
// 100,000 (A_1 ... A_20), one in the child; the copy at 50,000 takes the first
// ten again. Absolute times are printed too.
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include <fmt/core.h>

#include "base/time.hpp"
#include "claim_store/claim_store.hpp"
#include "desktop/desktop.hpp"
#include "desktop/request.hpp"
#include "json/json.hpp"
#include "qsl_file/qsl_file.hpp"
#include "replay/rebuild.hpp"
#include "secure_store/memory.hpp"

#include "floor.hpp"
#include "logbook.hpp"

namespace {

using namespace kelvorn;
using bench::Clock;
using bench::ms_since;

constexpr std::size_t FILE_SIZE = 250;
constexpr std::size_t FILES = 22;
constexpr std::size_t EXPORTS = 3;
constexpr std::size_t TURNS = 10;
constexpr std::string_view A_CALL = "SP1ABC";
constexpr std::string_view B_CALL = "DL2QSL";
std::size_t sink = 0;

// The k-th contact between the two stations, five minutes after the one before.
model::Qso between(std::size_t k, std::string_view own, std::string_view worked) {
    model::Qso q = collection_support::contact(std::string(worked));
    q.station_callsign = std::string(own);
    q.operator_ = std::string(own);
    q.start_utc = base::format_utc_millis((1'700'000'000 + static_cast<std::int64_t>(k) * 300) * 1000).substr(0, 19) + "Z";
    q.band = "20m";
    q.mode = "CW";
    q.frequency_hz = 14'025'000;
    return q;
}

std::vector<base::Uuid> add_between(store::Store& s, std::size_t from, std::size_t to, std::string_view own,
                                    std::string_view worked) {
    std::vector<model::Qso> contacts;
    for (std::size_t k = from; k < to; ++k) contacts.push_back(between(k, own, worked));
    return s.create_contacts_with(std::move(contacts), store::quiet);
}

// The floor: every view row read and parsed, the views held as a list.
double floor_views(store::Store& s) {
    const Clock::time_point start = Clock::now();
    std::vector<model::QsoView> views;
    sqlite::Statement st = s.connection().prepare("SELECT json FROM views");
    while (st.step()) views.push_back(model::QsoView::from_text(st.column_text(0)));
    sink += views.size();
    return ms_since(start);
}

std::string json_string(std::string_view text) { return json::to_text(json::Value(text)); }

// Every entry of the file with its one candidate, as the page would send it.
std::string selections_of(const json::Value& preview) {
    std::string out = "[";
    for (const json::Value& e : preview.find("entries")->as_array()) {
        const auto& candidates = e.find("candidates")->as_array();
        if (candidates.size() != 1) continue;
        std::string heads = "[";
        for (const json::Value& v : candidates[0].find("variants")->as_array())
            heads += (heads.size() > 1 ? "," : "") + json::to_text(*v.find("head"));
        heads += "]";
        if (out.size() > 1) out += ",";
        out += R"({"digest":)" + json::to_text(*e.find("digest")) + R"(,"qso":)" + json::to_text(*candidates[0].find("id")) +
               R"(,"expected_heads":)" + heads + "}";
    }
    return out + "]";
}

struct Accepted {
    double ms = 0;
    std::size_t selected = 0;
};

Accepted accept(desktop::Desktop& d, const std::string& file) {
    const json::Value preview =
        d.execute(desktop::Request::from_value(json::parse(R"({"command":"preview_qsl","text":)" + json_string(file) + "}")));
    const std::string selected = selections_of(preview);
    const desktop::Request request = desktop::Request::from_value(json::parse(
        R"({"command":"accept_qsl","text":)" + json_string(file) + R"(,"selected":)" + selected + R"(,"recognize":true})"));
    const Clock::time_point start = Clock::now();
    const json::Value out = d.execute(desktop::Request(request));
    return {ms_since(start), out.as_array().size()};
}

double export_ms(store::Store& s, const std::vector<base::Uuid>& ids) {
    const Clock::time_point start = Clock::now();
    sink += qsl_file::export_file(s, ids).size();
    return ms_since(start);
}

double median_of(std::vector<double> v) { return bench::median(std::move(v)); }

// EXPORTS groups of FILE_SIZE new contacts, each group with a correspondent of its own.
std::vector<std::vector<base::Uuid>> export_groups(store::Store& s, std::size_t first) {
    std::vector<std::vector<base::Uuid>> out;
    for (std::size_t g = first; g < first + EXPORTS; ++g)
        out.push_back(add_between(s, 100'000 + g * FILE_SIZE, 100'000 + (g + 1) * FILE_SIZE, A_CALL,
                                  std::string("G4QS") + static_cast<char>('L' + g - first)));
    return out;
}

// Each group exported once; the times in order.
std::vector<double> exports_ms(store::Store& s, const std::vector<std::vector<base::Uuid>>& groups) {
    std::vector<double> out;
    for (const std::vector<base::Uuid>& ids : groups) out.push_back(export_ms(s, ids));
    return out;
}

std::string listed(const std::vector<double>& times) {
    std::string out;
    for (const double ms : times) out += fmt::format(" {:.0f}", ms);
    return out;
}

int run(const std::filesystem::path& folder) {
    projection::register_rebuild();
    auto secure = std::make_shared<secure_store::MemorySecureStore>();

    // ---- station B and its 22 files ----------------------------------------------
    std::vector<std::string> files;
    {
        store::Store b = store::Store::init_with_secure_store(folder / "b", "b", true, secure);
        const std::vector<base::Uuid> ids = add_between(b, 0, FILES * FILE_SIZE, B_CALL, A_CALL);
        for (std::size_t f = 0; f < FILES; ++f)
            files.push_back(qsl_file::export_file(
                b, std::vector<base::Uuid>(ids.begin() + f * FILE_SIZE, ids.begin() + (f + 1) * FILE_SIZE)));
    }
    std::printf("B: %zu files of %zu claims, %zu bytes each\n", files.size(), FILE_SIZE, files[0].size());

    // ---- station A at 50,000, then at 100,000 ----------------------------------------
    const std::filesystem::path a_folder = folder / "a";
    std::filesystem::create_directories(a_folder);
    store::Store a = store::Store::init_with_secure_store(a_folder, "a", true, secure);
    bench_logbook::Logbook log = bench_logbook::start(a);
    const std::size_t half = FILES * FILE_SIZE / 2;
    Clock::time_point start = Clock::now();
    bench_logbook::grow(a, log, 0, 50'000 - half - EXPORTS * FILE_SIZE);
    (void)add_between(a, 0, half, A_CALL, B_CALL);
    const std::vector<std::vector<base::Uuid>> fresh50 = export_groups(a, 0);
    std::printf("A: 50,000 contacts written in %.0f ms\n", ms_since(start));

    std::vector<double> v;
    for (int i = 0; i < 5; ++i) v.push_back(floor_views(a));
    const double v50 = median_of(v);
    const std::vector<double> e50s = exports_ms(a, fresh50);
    const double e50 = median_of(e50s);
    // The log as the first accept at 50,000 finds it, for the growth in turns:
    // checkpointed, so that the database file alone holds it, and copied as it
    // lies, page for page.
    const std::filesystem::path copy_folder = folder / "a50";
    std::filesystem::create_directories(copy_folder);
    {
        sqlite::Statement st = a.connection().prepare("PRAGMA wal_checkpoint(TRUNCATE)");
        if (!st.step() || st.column_int64(0) != 0) throw Error("the log at 50,000 could not be checkpointed");
    }
    std::filesystem::copy_file(a_folder / store::DATABASE_FILE, copy_folder / store::DATABASE_FILE);
    double a50 = 0;
    {
        std::shared_ptr<desktop::Desktop> d = desktop::Desktop::with_secure_store(a_folder, secure);
        const Accepted one = accept(*d, files[0]);
        a50 = one.ms;
        if (one.selected != FILE_SIZE) throw Error(fmt::format("the accept at 50,000 took {} entries", one.selected));
    }
    std::printf("at 50,000: V %.0f ms, A_1 %.0f ms, E %.0f ms\n", v50, a50, e50);

    start = Clock::now();
    bench_logbook::grow(a, log, 50'000 - half - EXPORTS * FILE_SIZE, 100'000 - 2 * half - 2 * EXPORTS * FILE_SIZE);
    (void)add_between(a, half, 2 * half, A_CALL, B_CALL);
    const std::vector<std::vector<base::Uuid>> fresh100 = export_groups(a, EXPORTS);
    std::printf("A: grown to %lld contacts in %.0f ms\n",
                static_cast<long long>(bench::scalar(a.connection(), "SELECT count(*) FROM views")), ms_since(start));

    v.clear();
    for (int i = 0; i < 5; ++i) v.push_back(floor_views(a));
    const double v100 = median_of(v);
    const std::vector<double> e100s = exports_ms(a, fresh100);
    const double e100 = median_of(e100s);

    // The peak growth of V and of one accept, each in a child.
    const auto [v_start, v_peak] = bench::in_child([&] {
        const long base = bench::reset_peak();
        (void)floor_views(a);
        return std::pair<long, long>{base, bench::peak_since_reset_mb()};
    });
    const auto [a_start, a_peak] = bench::in_child([&] {
        std::shared_ptr<desktop::Desktop> d = desktop::Desktop::with_secure_store(a_folder, secure);
        const std::string& file = files[FILES - 1];
        const json::Value preview = d->execute(
            desktop::Request::from_value(json::parse(R"({"command":"preview_qsl","text":)" + json_string(file) + "}")));
        const desktop::Request request = desktop::Request::from_value(json::parse(
            R"({"command":"accept_qsl","text":)" + json_string(file) + R"(,"selected":)" + selections_of(preview) +
            R"(,"recognize":true})"));
        const long base = bench::reset_peak();
        (void)d->execute(desktop::Request(request));
        return std::pair<long, long>{base, bench::peak_since_reset_mb()};
    });

    std::shared_ptr<desktop::Desktop> d = desktop::Desktop::with_secure_store(a_folder, secure);
    // A warm cache, then P.
    const std::string first_preview = R"({"command":"preview_qsl","text":)" + json_string(files[1]) + "}";
    (void)d->execute(desktop::Request::from_value(json::parse(first_preview)));
    std::vector<double> p;
    for (int i = 0; i < 5; ++i) {
        const desktop::Request r = desktop::Request::from_value(json::parse(first_preview));
        const Clock::time_point t = Clock::now();
        sink += d->execute(desktop::Request(r)).find("entries")->as_array().size();
        p.push_back(ms_since(t));
    }
    const double preview_ms = median_of(p);
    // What the file's own checks cost (two signatures per claim), which any preview pays.
    std::vector<double> parse_times;
    for (int i = 0; i < 5; ++i) {
        const Clock::time_point t = Clock::now();
        sink += qsl_file::parse(files[1]).digests.size();
        parse_times.push_back(ms_since(t));
    }
    const double parse_ms = median_of(parse_times);
    if (const char* loops = std::getenv("KELVORN_BENCH_QSL_PREVIEWS")) {
        for (int i = 0; i < std::atoi(loops); ++i)
            sink += d->execute(desktop::Request::from_value(json::parse(first_preview))).find("entries")->as_array().size();
        return 0;
    }

    // The copy at 50,000 takes files 0 ... TURNS - 1 as the log did, each turn
    // beside one of the first accepts at 100,000, which goes first every other turn.
    std::shared_ptr<desktop::Desktop> d50 = desktop::Desktop::with_secure_store(copy_folder, secure);
    std::vector<double> turns50;
    const auto turn50 = [&](std::size_t f) {
        const Accepted one = accept(*d50, files[f]);
        if (one.selected != FILE_SIZE) throw Error(fmt::format("accept {} at 50,000 took {} entries", f, one.selected));
        turns50.push_back(one.ms);
    };
    std::vector<double> accepts;
    for (std::size_t f = 1; f <= 20; ++f) {
        const bool turn = f <= TURNS;
        if (turn && f % 2 == 0) turn50(f - 1);
        const Accepted one = accept(*d, files[f]);
        if (one.selected != FILE_SIZE) throw Error(fmt::format("accept {} took {} entries", f, one.selected));
        accepts.push_back(one.ms);
        if (turn && f % 2 == 1) turn50(f - 1);
    }
    const double turns100_ms = median_of(std::vector<double>(accepts.begin(), accepts.begin() + TURNS));
    const double turns50_ms = median_of(turns50);

    std::printf("\nat 100,000: V %.0f ms (floor)\n", v100);
    std::printf("P, one preview_qsl on a warm cache: %.1f ms; %.3f x V (goal <= 0.1)\n", preview_ms, preview_ms / v100);
    std::printf("   of which qsl_file::parse of the file: %.1f ms (%.3f x V)\n", parse_ms, parse_ms / v100);
    std::printf("A_1: %.0f ms; %.3f x V (goal <= 0.5)\n", accepts.front(), accepts.front() / v100);
    std::printf("A_1 at 100,000 against 50,000, in turns: %.2f x (goal <= 1.2; V's own %.2f x)\n",
                turns100_ms / turns50_ms, v100 / v50);
    std::printf("   medians of the first %zu accepts: %.0f ms at 100,000, %.0f ms at 50,000 (%s)\n", TURNS, turns100_ms,
                turns50_ms, listed(turns50).substr(1).c_str());
    std::printf("   A_1 against the accept at 50,000 a minute before it: %.2f x\n", accepts.front() / a50);
    std::printf("A_20: %.0f ms; %.2f x A_1 (goal <= 1.6)\n", accepts.back(), accepts.back() / accepts.front());
    std::printf("A_1 ... A_20 (ms):");
    for (const double ms : accepts) std::printf(" %.0f", ms);
    std::printf("\nE at 100,000: %.0f ms, at 50,000: %.0f ms; %.2f x (goal <= 1.2)\n", e100, e50, e100 / e50);
    std::printf("   the exports (ms): at 50,000%s; at 100,000%s\n", listed(e50s).c_str(), listed(e100s).c_str());
    std::printf("peak growth: accept %ld MB, V %ld MB; %.2f x (goal <= 0.5)\n", a_peak - a_start, v_peak - v_start,
                static_cast<double>(a_peak - a_start) / static_cast<double>(std::max(1L, v_peak - v_start)));
    std::printf("peak resident size: %ld MB\n", bench::peak_mb());
    return sink == 0 ? 1 : 0;
}

}  // namespace

int main() { return kelvorn::bench::in_private_folder(run); }
