// The programs of a logbook over the rule-pack benchmark's logbook
// (rules_logbook.hpp) of 50,000 and 100,000 contacts, the views held as the
// facade's log cache holds them: 256 programs on 64 packs with 4,096 setting
// versions, the DXCC (LoTW or card), WPX, VUCC, POTA hunter and all-contacts
// packs switched on for the whole logbook. Each goal beside its floor, measured
// in the same run (best of a few runs each):
//   F_list  the raw SELECT of every packs and settings row, json::parse of each
//   F_rows  the same for the report rows the cards read
//   F_loop  a plain loop over the views comparing each contact's band
//   F_pass  evaluate_judged of the DXCC pack over the prepared views
//   F_eval  evaluate_credited of the DXCC pack over the station's views
//   F_vd    projection::views_digest
// Goals: list <= 3 F_list; warm gains and warm scores <= 1.2 list, neither
// parsing a view nor building key sets nor reading a report; cold key sets of
// DXCC <= 2 F_pass; log_state of a new cache value <= 1.3 F_vd; evaluate over
// the cache's views <= 2 F_eval; completion_entries <= 1.1 evaluate; cards of
// 20 programs with reports <= 1.5 F_rows; each <= 2.2x from 50,000 to 100,000;
// the peak resident growth of evaluate <= 1.5x that of F_eval (forked
// children). Then the directories: parse of 16 MiB / 250,000 entries <= 1.6x
// yaml::parse alone with a peak <= 1.5x its; the peak of a 3.3-million-alias
// text and of 850,000 plain entries <= 1.5x yaml::parse's; for_program and the
// completion of 250,000 entries <= 1.5x the row's SELECT and json::parse.
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "catalog/catalog.hpp"
#include "desktop/desktop.hpp"
#include "desktop/programs/program_log.hpp"
#include "json/json.hpp"
#include "model/collection.hpp"
#include "programs/programs.hpp"
#include "projection/queries.hpp"
#include "store/tables.hpp"
#include "yaml/yaml.hpp"

#include "floor.hpp"
#include "rules_logbook.hpp"

namespace {

using namespace kelvorn;

constexpr std::string_view AUTHOR = "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60";
const char* const STATIONS[] = {"", "SP1ABC", "SP2ABC", "SP3ABC"};

template <class F>
double best_ms(int runs, F&& f) {
    double best = 0;
    for (int i = 0; i < runs; ++i) {
        const auto t0 = std::chrono::steady_clock::now();
        f();
        const double ms = bench::ms_since(t0);
        if (best == 0 || ms < best) best = ms;
    }
    return best;
}

// The peak resident growth (MB) of `work` in a forked child, from the child's
// own starting point.
template <class F>
long child_peak_mb(F&& work) {
    return bench::in_child([&] {
               const long start = bench::reset_peak();
               work();
               return std::pair<long, long>{bench::peak_since_reset_mb() - start, 0};
           })
        .first;
}

// The 64 packs: the five of the benchmark, then fillers counting calls.
std::vector<programs::SignedPack> all_packs() {
    std::vector<programs::SignedPack> out;
    for (auto& [name, p] : rules_bench::packs())
        out.push_back(programs::SignedPack::create(p, AUTHOR, crypto::tag::rule_pack(p.format)));
    for (int i = 0; out.size() < 64; ++i) {
        rules::RulePack p = rules_bench::pack("Filler " + std::to_string(i), {rules::Field::remote_call},
                                              "filler-" + std::to_string(i));
        out.push_back(programs::SignedPack::create(p, AUTHOR, crypto::tag::vizeroz_3));
    }
    return out;
}

// 256 programs, the first five packs on for the whole logbook, with 4,096
// setting versions in all (the later ones repeat "off" of the fillers).
void install_programs(store::Store& s) {
    const store::Identity identity = s.identity();
    const model::Context context = s.context();
    const std::vector<programs::SignedPack> packs = all_packs();
    std::vector<std::pair<std::string, std::string>> versions;
    for (std::size_t i = 0; i < packs.size(); ++i)
        for (const char* station : STATIONS)
            versions.emplace_back(programs::state_key(crypto::digest(packs[i].body), station),
                                  i < 5 && std::string_view(station).empty() ? "on" : "off");
    for (std::size_t i = 0; versions.size() < 4096; ++i)
        versions.emplace_back(programs::state_key(crypto::digest(packs[5 + i % 59].body), STATIONS[i % 4]), "off");
    sqlite::Transaction tx(s.connection());
    for (const programs::SignedPack& p : packs) s.keep_pack(p);
    std::int64_t at = 1'700'000'000'000;
    for (const auto& [key, value] : versions) {
        model::SettingRecord record{context.collection, key, identity.device.id, base::format_utc_millis(at++), value};
        const auto signed_record = crypto::Signed<model::SettingRecord>::create(std::move(record),
                                                                                identity.signing_secret.view(),
                                                                                crypto::tag::setting);
        store::insert_json(s.connection(), store::Table::settings, crypto::digest(signed_record), signed_record);
    }
    tx.commit();
}

// The DXCC directory: every number the logbook's contacts hold, and more.
std::string dxcc_directory() {
    std::string text = R"({"format":"hamcatalog/1","id":"dxcc","name":"DXCC","program":"DXCC","version":1,"entries":[)";
    for (int i = 1; i <= 340; ++i) {
        if (i > 1) text += ',';
        text += R"({"code":")";
        text += std::to_string(i);
        text += R"("})";
    }
    return text + "]}";
}

struct Figures {
    double f_list = 0, list = 0, gains = 0, scores = 0;
    double f_pass = 0, cold_keys = 0, f_vd = 0, log_state = 0, f_eval = 0, evaluate = 0, completion = 0;
    double f_rows = 0, cards = 0;
    long f_eval_peak = 0, evaluate_peak = 0;
};

double parse_rows(sqlite::Connection& conn, std::string_view sql) {
    return best_ms(5, [&] {
        sqlite::Statement st = conn.prepare(sql);
        std::size_t n = 0;
        while (st.step()) n += json::parse(st.column_text(0)).is_object();
        if (n == 0) std::printf("(no rows)\n");
    });
}

Figures measure(std::size_t contacts) {
    bench_support::TempFolder folder;
    const std::filesystem::path profile = folder.root / "profile";
    auto secure = std::make_shared<secure_store::MemorySecureStore>();
    store::Store s = store::Store::init_with_secure_store(profile, "bench", true, secure);
    rules_bench::write_rich(s, contacts);
    install_programs(s);
    (void)catalog::install(s, dxcc_directory());
    auto d = desktop::Desktop::with_secure_store(profile, secure);
    base::SystemClock clock;
    Figures f;

    // The registry.
    f.f_list = best_ms(5, [&] {
        for (const char* sql : {"SELECT json FROM packs", "SELECT json FROM settings"}) {
            sqlite::Statement st = s.connection().prepare(sql);
            while (st.step()) (void)json::parse(st.column_text(0));
        }
    });
    std::vector<programs::Program> listed;
    f.list = best_ms(5, [&] { listed = programs::list(s); });
    std::printf("  programs listed: %zu\n", listed.size());

    // Reports of the five packs for the four stations: 20 programs.
    desktop::ProgramLog log = d->log_state(s);
    const programs::Program* dxcc = nullptr;
    for (const programs::Program& p : listed) {
        if (p.rules.id.starts_with("filler")) continue;
        (void)programs::calculate(s, p, log.views(), log.state(), clock);
        if (p.rules.id == "dxcc" && p.station_callsign.empty()) dxcc = &p;
    }
    d->program_summaries().changed();
    const std::optional<std::string> dxcc_row =
        store::detail::row_text(s.connection(), store::Table::meta, programs::report_key(dxcc->digest, ""));
    std::printf("  the DXCC report as kept: %zu bytes\n", dxcc_row->size());

    // Warm verdicts: the state and the key sets held.
    const model::Qso probe = rules_bench::rich_contact(contacts + 11);
    (void)programs::gains(listed, log.state(), log.views(), probe);
    const std::uint64_t builds = programs::KEYS.builds();
    const std::shared_ptr<const desktop::LogCache> cache = log.log;
    f.gains = best_ms(5, [&] {
        const desktop::ProgramLog now = d->log_state(s);
        const std::vector<programs::Program> list = programs::list(s);
        (void)programs::gains(list, now.state(), now.views(), probe);
    });
    std::printf("  warm gains: key sets built %llu, log cache value kept: %s\n",
                static_cast<unsigned long long>(programs::KEYS.builds() - builds),
                d->log_state(s).log == cache ? "yes" : "NO");

    // Warm score summaries.
    programs::Summaries& summaries = d->program_summaries();
    (void)programs::scores(s, listed, &summaries);
    const std::uint64_t reads = summaries.reads();
    f.scores = best_ms(5, [&] {
        const std::vector<programs::Program> list = programs::list(s);
        (void)programs::scores(s, list, &summaries);
    });
    std::printf("  warm scores: reports parsed %llu\n", static_cast<unsigned long long>(summaries.reads() - reads));

    // Cold key sets of the DXCC program, against its judged pass.
    {
        std::vector<const model::QsoView*> station(log.views().begin(), log.views().end());
        const rules::PreparedInput prepared = rules::prepare(station, false);
        const rules::SourceMap& sources = log.state().sources;
        const rules::Judge judge = [&](const model::QsoView& v, const model::Qso& q) {
            return dxcc->rules.credits(v, q, sources);
        };
        f.f_pass = best_ms(3, [&] { (void)dxcc->rules.evaluate_judged(prepared, judge); });
        const std::vector<programs::Program> only{*dxcc};
        f.cold_keys = best_ms(3, [&] {
            programs::KEYS.reset();
            (void)programs::gains(only, log.state(), log.views(), probe);
        });
    }

    // The log state of a new cache value, against the views digest.
    f.f_vd = best_ms(3, [&] { (void)projection::views_digest(s.connection()); });
    for (int i = 0; i < 3; ++i) {
        // A new value: one more contact, then the refresh of that one view and
        // the state of the value it gives.
        (void)s.create_contacts_with({rules_bench::rich_contact(contacts + 1 + i)}, store::quiet);
        // The value held before is let go after the clock stops: that is the
        // caller's release, not part of the call.
        const auto t0 = std::chrono::steady_clock::now();
        desktop::ProgramLog next = d->log_state(s);
        const double ms = bench::ms_since(t0);
        log = std::move(next);
        if (f.log_state == 0 || ms < f.log_state) f.log_state = ms;
    }

    // Evaluation over the cache's views, against evaluate_credited.
    const std::vector<model::QsoView> owned = s.views();
    f.f_eval = best_ms(3, [&] { (void)dxcc->rules.evaluate_credited(owned, log.state().sources); });
    f.evaluate = best_ms(3, [&] { (void)programs::evaluate(s, *dxcc, log.views(), log.state(), clock); });
    f.completion = best_ms(3, [&] {
        (void)programs::completion_entries(s, *dxcc, true, "", 0, 100, log.views(), log.state(), clock);
    });
    f.f_eval_peak = child_peak_mb([&] { (void)dxcc->rules.evaluate_credited(owned, log.state().sources); });
    f.evaluate_peak = child_peak_mb([&] { (void)programs::evaluate(s, *dxcc, log.views(), log.state(), clock); });

    // Cards of the 256 programs, 20 of them with reports.
    f.f_rows = parse_rows(s.connection(), "SELECT json FROM meta WHERE id LIKE 'award_result:%'");
    f.cards = best_ms(3, [&] { (void)programs::cards(s, log.state(), listed); });
    return f;
}

void ratio(const char* what, double value, double floor, double goal) {
    std::printf("  %-44s %9.2f ms  %5.2fx %-8s (goal <= %.1f)%s\n", what, value, value / floor, "", goal,
                value / floor <= goal ? "" : "  OVER");
}

void report(std::size_t n, const Figures& f) {
    std::printf("\n== %zu contacts ==\n", n);
    std::printf("  floors: F_list %.2f ms, F_rows %.2f ms, F_pass %.1f ms, F_eval %.1f ms, F_vd %.1f ms\n", f.f_list,
                f.f_rows, f.f_pass, f.f_eval, f.f_vd);
    ratio("list (256 programs, 4,096 versions) / F_list", f.list, f.f_list, 3);
    ratio("warm gains of one contact / list", f.gains, f.list, 1.2);
    ratio("warm scores of five programs / list", f.scores, f.list, 1.2);
    ratio("cold key sets, DXCC / F_pass", f.cold_keys, f.f_pass, 2);
    ratio("log_state of a new cache value / F_vd", f.log_state, f.f_vd, 1.3);
    ratio("evaluate over the cache's views / F_eval", f.evaluate, f.f_eval, 2);
    ratio("completion_entries / evaluate", f.completion, f.evaluate, 1.1);
    ratio("cards, 20 with reports / F_rows", f.cards, f.f_rows, 1.5);
    std::printf("  peak growth: evaluate %ld MB, F_eval %ld MB: %.2fx (goal <= 1.5)%s\n", f.evaluate_peak, f.f_eval_peak,
                f.f_eval_peak > 0 ? static_cast<double>(f.evaluate_peak) / static_cast<double>(f.f_eval_peak) : 0.0,
                f.evaluate_peak <= f.f_eval_peak * 3 / 2 ? "" : "  OVER");
}

void growth(const char* what, double half, double full) {
    std::printf("  %-44s %5.2fx (goal <= 2.2)%s\n", what, full / half, full / half <= 2.2 ? "" : "  OVER");
}

// ---- directories -----------------------------------------------------------------------

std::string directory_yaml(std::size_t entries, std::size_t name_bytes) {
    std::string text = "format: hamcatalog/1\nid: big\nname: Big\nprogram: BIG\nversion: 1\nentries:\n";
    const std::string name(name_bytes, 'n');
    char line[64];
    for (std::size_t i = 0; i < entries; ++i) {
        std::snprintf(line, sizeof line, "- code: B-%07zu\n  group: G%zu\n  name: ", i, i % 50);
        text += line;
        text += name;
        text += '\n';
    }
    return text;
}

void directories() {
    std::printf("\n== directories ==\n");
    // A valid file of 16 MiB with 250,000 entries.
    std::string text = directory_yaml(250'000, 1);
    const std::size_t pad = catalog::FILE_MAX > text.size() ? (catalog::FILE_MAX - text.size()) / 250'000 : 0;
    text = directory_yaml(250'000, 1 + pad);
    const auto yaml_only = [](const std::string& t) { (void)yaml::parse(t, catalog::FILE_MAX); };
    const double yaml_ms = best_ms(3, [&] { yaml_only(text); });
    const double parse_ms = best_ms(3, [&] { (void)catalog::parse(text); });
    const long yaml_peak = child_peak_mb([&] { yaml_only(text); });
    const long parse_peak = child_peak_mb([&] { (void)catalog::parse(text); });
    std::printf("  16 MiB, 250,000 entries (%zu bytes): yaml::parse %.1f ms, catalog::parse %.1f ms = %.2fx (goal <= 1.6)%s\n",
                text.size(), yaml_ms, parse_ms, parse_ms / yaml_ms, parse_ms / yaml_ms <= 1.6 ? "" : "  OVER");
    std::printf("  peak: yaml::parse %ld MB, catalog::parse %ld MB = %.2fx (goal <= 1.5)%s\n", yaml_peak, parse_peak,
                static_cast<double>(parse_peak) / static_cast<double>(yaml_peak), parse_peak * 2 <= yaml_peak * 3 ? "" : "  OVER");

    std::string aliases = "format: hamcatalog/1\nid: a\nname: A\nprogram: A\nversion: 1\nentries:\n- &e {code: X}\n";
    while (aliases.size() + 5 <= catalog::FILE_MAX) aliases += "- *e\n";
    // Shortest entries (a code alone, 16 bytes a line) so that 850,000 of them
    // stay within the file limit: the reader must refuse them for their count,
    // not for the text's size.
    std::string plain = "format: hamcatalog/1\nid: p\nname: P\nprogram: P\nversion: 1\nentries:\n";
    plain.reserve(plain.size() + 850'000 * 16);
    for (std::size_t i = 0; i < 850'000; ++i) {
        char line[32];
        std::snprintf(line, sizeof line, "- code: P%06zu\n", i);
        plain += line;
    }
    if (plain.size() > catalog::FILE_MAX) std::printf("  (the plain text is over the file limit: its figure means nothing)\n");
    for (const auto& [what, t] : {std::pair<const char*, const std::string*>{"3.3 million aliases", &aliases},
                                  {"850,000 plain entries", &plain}}) {
        const long y = child_peak_mb([&] { yaml_only(*t); });
        const long c = child_peak_mb([&] {
            try {
                (void)catalog::parse(*t);
            } catch (const Error&) {
            }
        });
        std::printf("  %s (%zu bytes): peak yaml::parse %ld MB, catalog::parse %ld MB = %.2fx (goal <= 1.5)%s\n", what,
                    t->size(), y, c, static_cast<double>(c) / static_cast<double>(y), c * 2 <= y * 3 ? "" : "  OVER");
    }

}

// for_program and the completion of a stored directory of 250,000 entries.
void stored_directory() {
    bench_support::TempFolder folder;
    auto secure = std::make_shared<secure_store::MemorySecureStore>();
    store::Store s = store::Store::init_with_secure_store(folder.root / "profile", "bench", true, secure);
    const std::string stored = json::compact(catalog::parse(directory_yaml(250'000, 20)));
    (void)catalog::install(s, stored);
    std::set<std::string> held;
    for (int i = 0; i < 250'000; i += 3) {
        char code[16];
        std::snprintf(code, sizeof code, "B-%07d", i);
        held.insert(code);
    }
    // Both kept out of line, so that a profiler can count each on its own
    // (valgrind --tool=callgrind --toggle-collect='*stored_directory*lambda()#1*').
    const double row_ms = best_ms(3, [&] [[gnu::noinline]] {
        sqlite::Statement st = s.connection().prepare("SELECT json FROM meta WHERE id = ?");
        st.bind_text(1, catalog::entries_key("BIG"));
        if (st.step()) (void)json::parse(st.column_text(0));
    });
    const double completion_ms = best_ms(3, [&] [[gnu::noinline]] { (void)std::move(*catalog::for_program(s, "BIG")).completion(held); });
    std::printf("  for_program + completion, 250,000 entries: %.1f ms, the row's SELECT + json::parse %.1f ms = %.2fx "
                "(goal <= 1.5)%s\n",
                completion_ms, row_ms, completion_ms / row_ms, completion_ms / row_ms <= 1.5 ? "" : "  OVER");
}

}  // namespace

int main(int argc, char** argv) {
    // "directories" runs only the directory half, which needs no logbook;
    // "stored" only its stored directory, for a profiler.
    if (argc > 1 && std::string_view(argv[1]) == "directories") {
        directories();
        stored_directory();
        return 0;
    }
    if (argc > 1 && std::string_view(argv[1]) == "stored") {
        stored_directory();
        return 0;
    }
    projection::register_rebuild();
    const Figures half = measure(50'000);
    report(50'000, half);
    const Figures full = measure(100'000);
    report(100'000, full);
    std::printf("\n== growth, 100,000 against 50,000 ==\n");
    growth("list", half.list, full.list);
    growth("warm gains", half.gains, full.gains);
    growth("warm scores", half.scores, full.scores);
    growth("cold key sets", half.cold_keys, full.cold_keys);
    growth("log_state of a new cache value", half.log_state, full.log_state);
    growth("evaluate", half.evaluate, full.evaluate);
    growth("completion_entries", half.completion, full.completion);
    growth("cards", half.cards, full.cards);
    directories();
    stored_directory();
    return 0;
}
