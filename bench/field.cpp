// Field mode's requests through Desktop::field_request over the shared logbook
// (bench/logbook.hpp) at 50,000 and at 100,000 contacts, 1,000 of them logged
// today under one activation and profile (500 of those with one call, some in
// Kraków). Every request opens a fresh connection, as a field client meets it.
// Floor, measured in turns with each request: on a fresh connection, one full
// scan counting the activation's contacts by a json_extract expression.
// Goals (ratio to floor): state with a current activation 5x; a contacts page
// with "kr", the map and the context of a call worked 500 times 3x; each at
// 100,000 within 2.2x of 50,000; the peak resident growth of state (in a child
// process) within a few MB of the floor's.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <fmt/core.h>

#include "desktop/desktop.hpp"
#include "field/field.hpp"
#include "json/json.hpp"
#include "replay/rebuild.hpp"
#include "secure_store/memory.hpp"

#include "floor.hpp"
#include "logbook.hpp"

namespace {

using namespace kelvorn;
using bench::Clock;
using bench::ms_since;
namespace fs = std::filesystem;

constexpr int RUNS = 15;
constexpr std::int64_t TODAY_MS = 1'751'371'200'000;  // 2025-07-01T12:00:00Z
constexpr std::string_view BUSY = "OK1KR";

std::size_t sink = 0;

template <class F, class G>
std::pair<double, double> paired(F&& op, G&& floor) {
    return bench::paired(op, floor, RUNS);
}

long peak_kb() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

// The growth of the peak resident size while `work` runs, in a child process.
template <class F>
long peak_growth_kb(F&& work) {
    return bench::in_child([&] {
               const long start = peak_kb();
               work();
               return std::pair<long, long>{peak_kb() - start, 0};
           })
        .first;
}

struct Bench {
    fs::path folder;
    std::shared_ptr<secure_store::MemorySecureStore> secure = std::make_shared<secure_store::MemorySecureStore>();
    std::shared_ptr<desktop::Desktop> desktop;
    std::string profile, activation;

    json::Value field(std::string_view text) {
        return desktop->field_request(field::Request::from_value(json::parse(text)));
    }
    // The floor: a fresh connection and one full scan by an extracted field.
    void floor() {
        sqlite::Connection conn =
            sqlite::Connection::open(folder / store::DATABASE_FILE, {sqlite::Mode::read_write});
        sqlite::Statement st = conn.prepare(
            "SELECT COUNT(*) FROM views WHERE state=0 AND "
            "json_extract(json,'$.variants[0].change.qso.fields.APP_KELVORN_ACTIVATION_ID')=?");
        st.bind_text(1, activation);
        st.step();
        sink += static_cast<std::size_t>(st.column_int64(0));
    }
};

struct Measured {
    std::string name;
    double goal = 0;
    std::map<std::size_t, std::pair<double, double>> at;  // contacts → (ms, floor ms)
};

// The activation's 1,000 contacts of today: 500 of them with one call, a
// tenth of the others in Kraków, half of all located.
std::vector<model::Qso> activation_contacts(const std::string& profile, const std::string& activation) {
    std::vector<model::Qso> out;
    for (int i = 0; i < 1000; ++i) {
        model::Qso q = collection_support::contact(i % 2 == 0 ? std::string(BUSY) : fmt::format("DL{}XA", i));
        q.station_callsign = "SP5XYZ";
        q.operator_ = "SP5XYZ";
        q.start_utc = fmt::format("2025-07-01T{:02}:{:02}:{:02}Z", i / 3600 % 12, i / 60 % 60, i % 60);
        q.band = i % 3 == 0 ? "40m" : "20m";
        q.mode = "SSB";
        if (i % 2 == 1) q.gridsquare = fmt::format("JO{:02}", i % 100);
        if (i % 10 == 1) q.fields["QTH"] = "Kraków";
        q.fields["APP_KELVORN_ACTIVITY_ID"] = profile;
        q.fields["APP_KELVORN_ACTIVITY_NAME"] = "Park";
        q.fields["APP_KELVORN_ACTIVATION_ID"] = activation;
        q.fields["APP_KELVORN_ACTIVATION_START"] = "2025-07-01T00:00:00Z";
        out.push_back(std::move(q));
    }
    return out;
}

}  // namespace

int main() {
    projection::register_rebuild();
    Bench b;
    b.folder = fs::temp_directory_path() / ("kelvorn-bench-field-" + std::to_string(::getpid()));
    fs::remove_all(b.folder);
    fs::create_directories(b.folder);
    bench_logbook::Logbook log;
    {
        store::Store store = store::Store::init_with_secure_store(b.folder, "bench", true, b.secure);
        log = bench_logbook::start(store);
        operating::Operating park;
        park.station_callsign = "SP5XYZ";
        park.band = "20m";
        park.mode = "SSB";
        park.references.push_back({"POTA", "SP-0001", model::Side::local});
        b.profile = store.write_equipment_preset(std::nullopt, "Park", park, nullptr).to_string();
    }
    desktop::Seams seams;
    seams.clock = std::make_shared<base::ManualClock>(TODAY_MS);
    b.desktop = desktop::Desktop::with_seams(b.folder, b.secure, seams);
    b.activation =
        b.field(fmt::format(R"(["start","{}"])", b.profile)).find("current")->find("id")->as_string();

    std::vector<Measured> measured = {
        {"state with a current activation", 5.0, {}},
        {"contacts page with \"kr\"", 3.0, {}},
        {"map of the profile", 3.0, {}},
        {"context of a call worked 500 times", 3.0, {}},
    };
    const std::string requests[] = {
        R"(["state"])",
        fmt::format(R"(["contacts","{}",0,20,"kr","",false])", b.profile),
        fmt::format(R"(["map","{}"])", b.profile),
        fmt::format(R"(["context","{}"])", BUSY),
    };
    std::map<std::size_t, std::pair<long, long>> peaks;

    std::size_t grown = 0;
    for (const std::size_t contacts : {std::size_t{50000}, std::size_t{100000}}) {
        {
            store::Store store = store::Store::open_with_secure_store(b.folder, b.secure);
            if (grown == 0) store.create_contacts_with(activation_contacts(b.profile, b.activation), store::quiet);
            bench_logbook::grow(store, log, grown, contacts - 1000);
            grown = contacts - 1000;
        }
        const json::Value state = b.field(requests[0]);
        std::printf("%zu contacts: state counts %llu in the activation, %llu today, %zu progress rows\n", contacts,
                    static_cast<unsigned long long>(state.find("count")->as_u64()),
                    static_cast<unsigned long long>(state.find("today")->as_u64()),
                    state.find("progress")->as_array().size());
        for (std::size_t k = 0; k < measured.size(); ++k)
            measured[k].at[contacts] = paired([&] { sink += b.field(requests[k]).is_object(); }, [&] { b.floor(); });
        peaks[contacts] = {peak_growth_kb([&] { sink += b.field(requests[0]).is_object(); }),
                           peak_growth_kb([&] { b.floor(); })};
    }

    const auto verdict = [](bool met) { return met ? "met" : "MISSED"; };
    for (const Measured& m : measured) {
        std::printf("%s\n", m.name.c_str());
        for (const auto& [contacts, figures] : m.at) {
            const double ratio = figures.first / figures.second;
            std::printf("  %zu contacts: %.1f ms, floor %.1f ms, %.2fx (goal <= %.1fx) %s\n", contacts, figures.first,
                        figures.second, ratio, m.goal, verdict(ratio <= m.goal));
        }
        const double growth = m.at.at(100000).first / m.at.at(50000).first;
        std::printf("  50k -> 100k: %.2fx (goal <= 2.2x) %s\n", growth, verdict(growth <= 2.2));
    }
    for (const auto& [contacts, kb] : peaks)
        std::printf("peak growth at %zu contacts: state +%ld kB, floor +%ld kB, %+ld kB (goal: a few MB) %s\n", contacts,
                    kb.first, kb.second, kb.first - kb.second, verdict(kb.first - kb.second <= 4 * 1024));
    std::printf("(%zu)\n", sink % 2);
    b.desktop.reset();
    fs::remove_all(b.folder);
    return 0;
}
