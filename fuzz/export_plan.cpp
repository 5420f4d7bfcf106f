// Any bytes as a file stem, and as a small log to plan: a stem holds only
// A-Z, 0-9 and single inner dashes; a plan is deterministic but for its id,
// its file names are unique ignoring ASCII case, and every source is in a file.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <regex>
#include <set>
#include <string>

#include <fmt/core.h>

#include "export/export.hpp"
#include "fault.hpp"

using namespace kelvorn;

using kelvorn::fuzz_support::fault;

namespace {

// The two recipes group differently: "all" splits contacts by four keys, "station" by the call
// alone, so contacts that "all" keeps apart can share a file there.
constexpr std::string_view YAML =
    "format: vizeroz/2\nid: f\nname: f\nversion: 1\nrole: activator\nreference_program: pota\nexports:\n"
    "  - id: all\n    name: all\n    format: adif\n    group_by: [station_call, local_reference, activity, utc_date]\n"
    "  - id: station\n    name: station\n    format: adif\n    group_by: [station_call]\n";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string bytes(reinterpret_cast<const char*>(data), size);
    // Static, so the pattern is compiled once for all inputs. The outer group is optional, so an
    // empty stem passes; a leading, trailing or doubled dash does not.
    static const std::regex STEM("^([A-Z0-9]+(-[A-Z0-9]+)*)?$");
    const std::string stem = export_::file_stem(bytes);
    if (!std::regex_match(stem, STEM)) fault("export_plan", "stem", stem);

    // Each byte pair one contact: its station, date, reference codes and activity.
    static const char* STATIONS[] = {"Q1AB", "Q1AB/", "Q1A", "Q1AB/P"};
    std::vector<model::QsoView> views;
    // An odd last byte is dropped, and the cap of 40 views bounds the cost of the four plans made
    // below.
    for (std::size_t i = 0; i + 1 < size && views.size() < 40; i += 2) {
        const std::uint8_t a = data[i], b = data[i + 1];
        model::Qso q;
        q.station_callsign = STATIONS[a % 4];
        q.call = "DL1AB";
        q.operator_ = "DL1AB";
        // The day runs from 01 to 03 and the hour from 10 to 19, so the text is a valid time for
        // any byte. For a = 0xB6 the station is Q1A and the start 2024-01-01T11:00:00Z.
        q.start_utc = fmt::format("2024-01-0{}T1{}:00:00Z", 1 + (a >> 2) % 3, (a >> 4) % 10);
        q.band = "20m";
        q.mode = "CW";
        if (b & 1) q.references.push_back({"pota", fmt::format("XX-{}", (b >> 1) % 3), model::Side::local});
        // The first reference is XX-0 to XX-2 and this one XX-3 or XX-4, so a contact never holds
        // the same code twice: b = 0x09 gives XX-1 and XX-3.
        if (b & 8) q.references.push_back({"pota", fmt::format("XX-{}", 3 + (b >> 4) % 2), model::Side::local});
        // The two values differ only in case, which the name check below ignores.
        if (b & 64) q.fields["APP_KELVORN_ACTIVITY_ID"] = (b & 128) ? "a" : "A";
        base::Uuid::Bytes id{};
        // These two bytes set the UUID's version 4 and variant bits; the last byte is the pair's
        // index, below 40, so ids are unique and repeat between runs.
        id[6] = 0x40;
        id[8] = 0x80;
        id[15] = static_cast<std::uint8_t>(i / 2);
        model::QsoView v;
        v.id = base::Uuid(id);
        v.variants.push_back({std::string(64, 'a'), base::Uuid::v4(), model::Change::put(std::move(q))});
        views.push_back(std::move(v));
    }
    const export_::RuleSource source = export_::RuleSource::yaml(std::string(YAML));
    for (const char* recipe : {"all", "station"}) {
        const export_::PreparedExport one = export_::plan(source, recipe, {}, base::Uuid::v4(), views, "2024-01-02T00:00:00Z");
        std::vector<model::QsoView> reversed(views.rbegin(), views.rend());
        export_::PreparedExport two = export_::plan(source, recipe, {}, one.manifest.collection, reversed, "2024-01-02T00:00:00Z");
        // The id is the one difference allowed between the plans, so it is levelled before the
        // whole exports are compared.
        two.manifest.id = one.manifest.id;
        if (!(one == two)) fault("export_plan", "not deterministic", recipe);
        std::set<std::string> lower;
        std::set<base::Uuid> in_files;
        for (const export_::ExportFile& f : one.manifest.files) {
            std::string l = f.name;
            for (char& c : l)
                if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
            if (!lower.insert(l).second) fault("export_plan", "names meet ignoring case", f.name);
            // A set, because a source may be listed by more than one file.
            in_files.insert(f.source_ids.begin(), f.source_ids.end());
        }
        for (const export_::SourceRecord& s : one.manifest.sources)
            if (!in_files.contains(s.id)) fault("export_plan", "a source in no file", s.id.to_string());
    }
    return 0;
}
