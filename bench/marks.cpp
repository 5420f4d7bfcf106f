// The entry screen's reference marks and the spot list's marks over the shared
// bench logbook (logbook.hpp) of 50,000 and 100,000 contacts, 30% of them with
// one remote PGA reference (a sixth of those codes not in the directory), an
// installed PGA directory of 50,000 entries and one active signed award program
// whose reference program is PGA. Each goal beside its floor, in the same run:
//   F        a plain loop over the cache's live contacts building each one's
//            worked key (call, band, slot group) and looking it up once in a
//            prebuilt std::unordered_map<std::string, bool>
//   F_codes  the directory row's SELECT, json::parse and a plain insertion loop
//            of its codes into a hash map
// Goals: warm reference_marks (two remote references, a draft with a call)
// <= 3 F; warm spot_marks of 50 spots <= 5 F; warm catalog_codes <= 0.02 F with
// no directory row read; cold catalog_codes <= 1.5 F_codes; each command <= 2.3x
// from 50,000 to 100,000; the peak of a cold reference_marks (forked child)
// <= 1.3x the floor child's; the retained size of one code set <= 1.5x a plain
// hash map of the same codes.
#include <malloc.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <tuple>
#include <unordered_map>
#include <vector>

#include "bands/bands.hpp"
#include "base/error.hpp"
#include "catalog/catalog.hpp"
#include "crypto/documents.hpp"
#include "desktop/desktop.hpp"
#include "desktop/log/firsts.hpp"
#include "desktop/programs/program_log.hpp"
#include "json/json.hpp"
#include "programs/programs.hpp"
#include "projection/queries.hpp"
#include "replay/rebuild.hpp"
#include "unicode/unicode.hpp"

#include "floor.hpp"
#include "logbook.hpp"
#include "support.hpp"

namespace {

using namespace kelvorn;

constexpr std::string_view AUTHOR = "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60";
constexpr std::size_t DIRECTORY = 50'000;
constexpr int RUNS = 15;

std::string code_of(std::uint64_t n) {
    char text[16];
    std::snprintf(text, sizeof text, "SP-%05llu", static_cast<unsigned long long>(n));
    return text;
}

std::string directory_text() {
    std::string text = R"({"format":"hamcatalog/1","id":"pga","name":"PGA","program":"PGA","version":1,"source":"bench","entries":[)";
    for (std::size_t i = 0; i < DIRECTORY; ++i) {
        if (i) text += ',';
        text += R"({"code":")" + code_of(i) + R"(","name":"Park )" + std::to_string(i) + R"("})";
    }
    return text + "]}";
}

std::string program_text() {
    rules::RulePack p;
    p.format = "vizeroz/3";
    p.id = "pga-award";
    p.name = "PGA award";
    p.version = 1;
    p.reference_program = "PGA";
    p.scoring = rules::Scoring{1, {rules::Field::remote_reference}, std::nullopt};
    p.requirements = rules::Requirements{100, {}, {}};
    return crypto::program_file_text(programs::SignedPack::create(p, AUTHOR, crypto::tag::rule_pack(p.format)));
}

// Contacts [from, to) of the shared sequence, 30% with one remote PGA reference.
void write_log(store::Store& s, bench_logbook::Logbook& log, std::size_t from, std::size_t to) {
    for (std::size_t at = from; at < to; at += 10'000) {
        std::vector<model::Qso> batch;
        for (std::size_t i = at; i < std::min(to, at + 10'000); ++i) {
            model::Qso q = bench_logbook::contact(i, log.activity_ids);
            if (bench_logbook::mix(i, 77) % 10 < 3)
                q.references.push_back({"PGA", code_of(bench_logbook::mix(i, 78) % (DIRECTORY * 6 / 5)), model::Side::remote});
            batch.push_back(std::move(q));
        }
        (void)s.create_contacts_with(std::move(batch), store::quiet);
    }
}

desktop::Request request(std::string_view text) { return desktop::Request::from_value(json::parse(text)); }

const std::string MARKS = R"({"command": "reference_marks",
    "references": [{"program": "PGA", "code": "SP-00017", "side": "remote"},
                   {"program": "PGA", "code": "SP-59999", "side": "remote"}],
    "own": [], "draft": {"call": "DL1ABC", "band": "20m", "mode": "SSB"}})";

std::string spots_request() {
    std::string text = R"({"command": "spot_marks", "spots": [)";
    for (int i = 0; i < 50; ++i) {
        if (i) text += ',';
        text += R"({"call": "DL)" + std::to_string(i) + R"(ABC", "band": "20m", "mode": "CW", "references": [{"program": "PGA", "code": ")" +
                code_of(static_cast<std::uint64_t>(i) * 97) + R"("}]})";
    }
    return text + "]}";
}

struct Figures {
    double f = 0, marks = 0, marks_floor = 0, spots = 0, spots_floor = 0, warm_codes = 0, codes_floor = 0;
    double cold_codes = 0, f_codes = 0, after_new = 0;
    double listing = 0, scores = 0, gains = 0, counts = 0, firsts = 0;
    int warm_reads = 0;
    long peak = 0, floor_peak = 0;
    long retained = 0, plain_retained = 0;
};

long heap_bytes() { return static_cast<long>(mallinfo2().uordblks); }

Figures measure(const std::filesystem::path& root, std::size_t contacts) {
    const std::filesystem::path profile = root / ("profile-" + std::to_string(contacts));
    auto secure = std::make_shared<secure_store::MemorySecureStore>();
    store::Store s = store::Store::init_with_secure_store(profile, "bench", true, secure);
    bench_logbook::Logbook log = bench_logbook::start(s);
    write_log(s, log, 0, contacts);
    const std::string directory = directory_text();
    (void)catalog::install(s, directory);
    const programs::Program program = programs::install(s, program_text(), "");
    (void)programs::set_active(s, program.digest, "", true);

    auto reads = std::make_shared<std::atomic<int>>(0);
    auto facade = [&] {
        desktop::Seams seams;
        seams.on_catalog_read = [reads] { reads->fetch_add(1); };
        return desktop::Desktop::with_seams(profile, secure, seams);
    };
    Figures f;

    // The peaks first, from a parent that has read nothing of the log yet.
    f.floor_peak = bench::in_child([&] {
                       const long start = bench::reset_peak();
                       auto d = facade();
                       store::Store mine = d->open();
                       const auto cache = d->log(mine);
                       std::unordered_map<std::string, bool> worked;
                       for (const model::Qso* q : cache->live())
                           worked[q->call + '\0' + q->band + '\0' + std::string(bands::slot_group(q->mode))] = true;
                       return std::pair<long, long>{bench::peak_since_reset_mb() - start, 0};
                   }).first;
    f.peak = bench::in_child([&] {
                 const long start = bench::reset_peak();
                 auto d = facade();
                 (void)d->execute(request(MARKS));
                 return std::pair<long, long>{bench::peak_since_reset_mb() - start, 0};
             }).first;

    auto d = facade();
    const desktop::ProgramLog warm = d->log_state(s);
    const std::vector<const model::Qso*> live = warm.log->live();
    std::unordered_map<std::string, bool> worked;
    for (std::size_t i = 0; i < live.size(); i += 2)
        worked[live[i]->call + '\0' + live[i]->band + '\0' + std::string(bands::slot_group(live[i]->mode))] = true;
    std::size_t sink = 0;
    const auto floor = [&] {
        for (const model::Qso* q : live) {
            std::string key = q->call;
            key += '\0';
            key += q->band;
            key += '\0';
            key += bands::slot_group(q->mode);
            sink += worked.count(key);
        }
    };

    (void)d->execute(request(MARKS));
    (void)d->execute(request(spots_request()));
    const int after_warmup = reads->load();
    const std::string spots = spots_request();
    std::tie(f.marks, f.marks_floor) = bench::paired([&] { (void)d->execute(request(MARKS)); }, floor, RUNS);
    std::tie(f.spots, f.spots_floor) = bench::paired([&] { (void)d->execute(request(spots)); }, floor, RUNS);
    std::tie(f.warm_codes, f.codes_floor) = bench::paired(
        [&] {
            for (int i = 0; i < 100; ++i) (void)d->catalog_codes(s, "PGA");
        },
        floor, RUNS);
    f.warm_codes /= 100;
    f.warm_reads = reads->load() - after_warmup;
    f.f = f.marks_floor;

    // Each part of a warm reference_marks.
    std::vector<programs::Program> list;
    model::Qso probe;
    probe.call = "DL1ABC";
    probe.band = "20m";
    probe.mode = "SSB";
    probe.start_utc = "2026-12-16T10:00:00Z";
    probe.references = {{"PGA", "SP-00017", model::Side::remote}};
    f.listing = bench::paired([&] { list = programs::list(s); }, [] {}, RUNS).first;
    f.scores = bench::paired([&] { (void)programs::scores(s, list, &d->program_summaries()); }, [] {}, RUNS).first;
    f.gains = bench::paired([&] { (void)programs::gains(list, warm.state(), warm.views(), probe); }, [] {}, RUNS).first;
    f.counts = bench::paired(
                   [&] {
                       for (const model::Qso* q : live)
                           for (const model::Reference& r : q->references)
                               sink += unicode::equal_ascii_nocase(r.code, "SP-00017");
                   },
                   [] {}, RUNS)
                   .first;
    f.firsts = bench::paired([&] { sink += warm.log->firsts()->seen.news(probe).size(); }, [] {}, RUNS).first;

    // Cold code sets: a fresh facade each time, against the row's read and a plain build.
    std::vector<double> cold, plain;
    for (int i = 0; i < 5; ++i) {
        auto fresh = facade();
        auto t0 = bench::Clock::now();
        (void)fresh->catalog_codes(s, "PGA");
        cold.push_back(bench::ms_since(t0));
        t0 = bench::Clock::now();
        sqlite::Statement st = s.connection().prepare("SELECT json FROM meta WHERE id = ?");
        st.bind_text(1, catalog::entries_key("PGA"));
        std::unordered_map<std::string, bool> codes;
        if (st.step()) {
            const json::Value v = json::parse(st.column_text(0));
            const json::Value* entries = v.find("entries");
            if (!entries) entries = v.find("catalog") ? v.find("catalog")->find("entries") : nullptr;
            if (entries)
                for (const json::Value& e : entries->as_array()) codes.emplace(e.find("code")->as_string(), false);
        }
        plain.push_back(bench::ms_since(t0));
        sink += codes.size();
    }
    f.cold_codes = bench::median(cold);
    f.f_codes = bench::median(plain);

    // Retained sizes: one cached set against a plain map of the same codes.
    {
        auto fresh = facade();
        long before = heap_bytes();
        auto held = fresh->catalog_codes(s, "PGA");
        f.retained = heap_bytes() - before;
        before = heap_bytes();
        auto map = std::make_unique<std::unordered_map<std::string, bool>>();
        for (std::size_t i = 0; i < DIRECTORY; ++i) map->emplace(code_of(i), false);
        f.plain_retained = heap_bytes() - before;
        // The cached set also holds a directory read; only what it keeps counts.
        sink += held->codes.size() + map->size();
    }

    // The first request after a new contact: the key sets and the log state rebuilt.
    (void)s.create_contacts_with({bench_logbook::contact(contacts + 5, log.activity_ids)}, store::quiet);
    const auto t0 = bench::Clock::now();
    (void)d->execute(request(MARKS));
    f.after_new = bench::ms_since(t0);
    if (sink == 42) std::printf(" ");
    return f;
}

void ratio(const char* what, double value, double floor, double goal) {
    std::printf("  %-52s %9.3f ms  %6.3fx (goal <= %.2f)%s\n", what, value, value / floor, goal,
                value / floor <= goal ? "" : "  OVER");
}

void report(std::size_t n, const Figures& f) {
    std::printf("\n== %zu contacts ==\n", n);
    std::printf("  floor F %.3f ms (median of its turns beside reference_marks); F_codes %.2f ms\n", f.f, f.f_codes);
    ratio("warm reference_marks / F", f.marks, f.marks_floor, 3);
    ratio("warm spot_marks, 50 spots / F", f.spots, f.spots_floor, 5);
    ratio("warm catalog_codes / F", f.warm_codes, f.codes_floor, 0.02);
    std::printf("  warm catalog_codes: directory reads %d\n", f.warm_reads);
    ratio("cold catalog_codes, 50,000 entries / F_codes", f.cold_codes, f.f_codes, 1.5);
    std::printf("  parts of a warm reference_marks: listing %.3f ms, scores %.3f ms, gains %.3f ms, counts %.3f ms, "
                "firsts %.3f ms\n",
                f.listing, f.scores, f.gains, f.counts, f.firsts);
    std::printf("  first reference_marks after a new contact: %.2f ms\n", f.after_new);
    std::printf("  peak: cold reference_marks %ld MB, floor child %ld MB = %.2fx (goal <= 1.3)%s\n", f.peak, f.floor_peak,
                f.floor_peak > 0 ? static_cast<double>(f.peak) / static_cast<double>(f.floor_peak) : 0.0,
                f.peak * 10 <= f.floor_peak * 13 ? "" : "  OVER");
    std::printf("  retained: code set %ld bytes, plain hash map %ld bytes = %.2fx (goal <= 1.5)%s\n", f.retained,
                f.plain_retained, static_cast<double>(f.retained) / static_cast<double>(f.plain_retained),
                f.retained * 2 <= f.plain_retained * 3 ? "" : "  OVER");
}

void growth(const char* what, double half, double full) {
    std::printf("  %-44s %5.2fx (goal <= 2.3)%s\n", what, full / half, full / half <= 2.3 ? "" : "  OVER");
}

int run(const std::filesystem::path& root) {
    const Figures half = measure(root, 50'000);
    report(50'000, half);
    const Figures full = measure(root, 100'000);
    report(100'000, full);
    std::printf("\n== growth, 100,000 against 50,000 ==\n");
    growth("reference_marks", half.marks, full.marks);
    growth("spot_marks", half.spots, full.spots);
    return 0;
}

}  // namespace

int main() {
    projection::register_rebuild();
    return bench::in_private_folder(run);
}
