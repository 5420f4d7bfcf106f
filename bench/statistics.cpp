// The statistics page over a large log: 100,000 contacts over twenty years on
// every band, with DXCC fields, locators on VHF and confirmations. Goal: under
// 300 ms on 2 cores.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <deque>
#include <random>
#include <string>
#include <vector>

#include <fmt/core.h>

#include "bands/bands.hpp"
#include "statistics/statistics.hpp"
#include "unicode/unicode.hpp"

namespace {

namespace st = kelvorn::statistics;
using kelvorn::model::Qso;

constexpr std::size_t CONTACTS = 100000;

std::string upper(std::string_view s) {
    std::string out(kelvorn::unicode::trim(s));
    for (char& c : out)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return out;
}

// The field rules as the rule-pack module states them.
class Rules final : public st::FieldRules {
public:
    std::optional<std::string> dxcc(const Qso& qso, std::string_view field) const override {
        const auto it = qso.fields.find(std::string(field));
        if (it == qso.fields.end()) return std::nullopt;
        std::string_view t = kelvorn::unicode::trim(it->second);
        if (!t.empty() && t[0] == '+') t.remove_prefix(1);
        if (t.empty() || t.size() > 5) return std::nullopt;
        unsigned n = 0;
        for (char c : t) {
            if (c < '0' || c > '9') return std::nullopt;
            n = n * 10 + static_cast<unsigned>(c - '0');
        }
        if (n < 1 || n > 999) return std::nullopt;
        return std::to_string(n);
    }
    std::vector<std::string> squares(const Qso& qso) const override {
        std::vector<std::string> out;
        const auto add = [&](std::string_view candidate) {
            const std::string t = upper(candidate);
            if (t.size() < 4 || t[0] < 'A' || t[0] > 'R' || t[1] < 'A' || t[1] > 'R' || t[2] < '0' || t[2] > '9' ||
                t[3] < '0' || t[3] > '9')
                return;
            std::string square = t.substr(0, 4);
            if (std::find(out.begin(), out.end(), square) == out.end()) out.push_back(std::move(square));
        };
        add(qso.gridsquare);
        if (const auto it = qso.fields.find("VUCC_GRIDS"); it != qso.fields.end()) {
            std::string_view rest = it->second;
            for (;;) {
                const auto comma = rest.find(',');
                add(rest.substr(0, comma));
                if (comma == std::string_view::npos) break;
                rest.remove_prefix(comma + 1);
            }
        }
        return out;
    }
};

struct Log {
    std::vector<Qso> qsos;
    std::deque<std::vector<std::string>> labels;
    std::vector<st::Contact> contacts;
};

Log generate() {
    std::mt19937 rng(20240501);
    const auto pick = [&](std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng); };
    const auto table = kelvorn::bands::table();
    const char* modes[] = {"CW", "SSB", "FT8", "FT4", "RTTY", "FM", "SSTV", "AM"};
    Log log;
    log.qsos.reserve(CONTACTS);
    for (std::size_t i = 0; i < CONTACTS; ++i) {
        Qso q;
        q.station_callsign = "SP1ABC";
        q.call = fmt::format("{}{}{}{}", static_cast<char>('A' + pick(26)), static_cast<char>('A' + pick(26)), pick(10),
                             std::string(1 + pick(3), static_cast<char>('A' + pick(26))));
        q.start_utc = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:00Z", 2006 + pick(21), 1 + pick(12), 1 + pick(28),
                                  pick(24), pick(60));
        q.band = std::string(table[3 + pick(22)].name);
        q.mode = modes[pick(std::size(modes))];
        q.fields["DXCC"] = std::to_string(1 + pick(520));
        if (pick(3) == 0) q.fields["QSL_SENT"] = "Y";
        if (pick(4) == 0) q.fields["QSL_RCVD"] = "Y";
        if (pick(3) == 0) q.fields["LOTW_QSL_RCVD"] = "Y";
        const auto grid = [&] {
            return fmt::format("{}{}{}{}{}{}", static_cast<char>('A' + pick(18)), static_cast<char>('A' + pick(18)),
                               pick(10), pick(10), static_cast<char>('a' + pick(24)), static_cast<char>('a' + pick(24)));
        };
        if (pick(2) == 0) q.gridsquare = grid();
        if (pick(10) == 0) q.my_gridsquare = grid();
        log.qsos.push_back(std::move(q));
        log.labels.push_back(pick(10) == 0 ? std::vector<std::string>{"QRZ"} : std::vector<std::string>{});
    }
    for (std::size_t i = 0; i < CONTACTS; ++i) log.contacts.push_back({log.qsos[i], log.labels[i]});
    return log;
}

void BM_StatisticsWholeLog(benchmark::State& state) {
    static const Log log = generate();
    const Rules rules;
    for (auto _ : state) {
        st::Statistics s = st::compute(log.contacts, "KO02", {2026, 6, 14}, rules);
        benchmark::DoNotOptimize(s);
    }
}
BENCHMARK(BM_StatisticsWholeLog)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
