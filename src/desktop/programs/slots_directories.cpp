// The reference directories of a logbook and the published files: listing,
// installing from a text or from the download host, removing; and the
// references found in the contacts' notes. A download always comes before the
// store is opened, so a failed one leaves the logbook untouched.
#include <algorithm>
#include <optional>
#include <utility>

#include "backfill/backfill.hpp"
#include "base/error.hpp"
#include "catalog/catalog.hpp"
#include "desktop/desktop.hpp"
#include "desktop/handlers.hpp"
#include "desktop/programs/program_log.hpp"
#include "desktop/logbook/update_state.hpp"
#include "http/http.hpp"
#include "json/json.hpp"
#include "programs/programs.hpp"
#include "published/published.hpp"
#include "store/store.hpp"

namespace kelvorn::desktop {

namespace {

// {program, name, entries} of a stored directory.
json::Value installed(const catalog::Catalog& c) {
    json::Value o = json::Value::object();
    o.set("program", json::Value(c.program));
    o.set("name", json::Value(c.name));
    // Only the number of entries goes into the answer, not the entries themselves.
    o.set("entries", json::Value(static_cast<std::uint64_t>(c.entries.size())));
    return o;
}

// Joins the published index with what this logbook holds. The index leads: a program or directory
// that is only stored locally does not appear in the answer.
json::Value published_list(store::Store& s, const published::Index& index) {
    const std::vector<programs::Program> list = programs::list(s);
    const std::vector<catalog::Summary> summaries = catalog::list(s);
    json::Value programs = json::Value::array();
    for (const published::Program& p : index.programs) {
        // The store may list several versions under one rules id, and the highest counts: versions
        // 2 and 5 give 5. With no match the optional stays empty.
        std::optional<std::uint32_t> highest;
        for (const programs::Program& mine : list)
            if (mine.rules.id == p.id) highest = std::max(highest.value_or(0), mine.rules.version);
        json::Value o = json::to_value(p);
        // Null means not installed, which keeps that case apart from an installed version numbered
        // 0.
        o.set("installed", highest ? json::Value(std::uint64_t{*highest}) : json::Value());
        programs.push(std::move(o));
    }
    json::Value catalogs = json::Value::array();
    for (const published::Catalog& c : index.catalogs) {
        // Directories are matched by the program they serve, and the first summary found supplies
        // the version.
        const auto it = std::find_if(summaries.begin(), summaries.end(),
                                     [&](const catalog::Summary& s) { return s.program == c.program; });
        json::Value o = json::to_value(c);
        o.set("installed", it != summaries.end() ? json::Value(std::uint64_t{it->version}) : json::Value());
        catalogs.push(std::move(o));
    }
    json::Value answer = json::Value::object();
    answer.set("programs", std::move(programs));
    answer.set("catalogs", std::move(catalogs));
    return answer;
}

// Has the same two keys as published_list, so whoever reads a background listing needs no separate
// case for an empty answer.
json::Value nothing_published() {
    json::Value answer = json::Value::object();
    answer.set("programs", json::Value::array());
    answer.set("catalogs", json::Value::array());
    return answer;
}

}  // namespace

// Registers the directory commands by name. The handlers capture nothing: each works from the
// facade and request it is given and opens a store of its own, which closes when the handler
// returns or throws.
void fill_directories(Handlers& h) {
    h.set("catalogs", [](Desktop& d, Request&) -> json::Value {
        store::Store s = d.open();
        json::Value out = json::Value::array();
        for (const catalog::Summary& summary : catalog::list(s)) out.push(json::to_value(summary));
        return out;
    });
    h.set("published_programs", [](Desktop& d, Request& r) -> json::Value {
        const bool background = r.get<bool>("background");
        const std::string host = http::programs_host();
        // A build without a host asks nothing; a background listing is then simply empty.
        if (host.empty()) {
            if (background) return nothing_published();
            throw Error(published::not_configured_message());
        }
        store::Store s = d.open();
        // Only a background listing heeds this setting and ends here before any request goes out;
        // a listing asked for directly carries on.
        if (background && !update_state(d).enabled) return nothing_published();
        const published::Index index = published::index(d.http(), host);
        return published_list(s, index);
    });
    h.set("add_published_program", [](Desktop& d, Request& r) -> json::Value {
        // The whole text is in hand before the store is opened, so an Error from the download
        // leaves the handler with nothing to undo.
        const std::string text = published::program(d.http(), http::programs_host(), r.get<std::string>("file"));
        store::Store s = d.open();
        // Its destructor marks the summaries as changed whether the install returns or throws.
        // Being declared after the store, it is destroyed first, so the mark is made while the
        // store is still open.
        const ReportsChange change{d};
        return json::to_value(programs::install(s, text, ""));
    });
    h.set("add_published_catalog", [](Desktop& d, Request& r) -> json::Value {
        // Downloaded ahead of opening the store, as for a program; from there on the install is
        // the same as for a text handed in directly.
        const std::string text = published::catalog(d.http(), http::programs_host(), r.get<std::string>("file"));
        store::Store s = d.open();
        return installed(catalog::install(s, text));
    });
    h.set("install_catalog", [](Desktop& d, Request& r) -> json::Value {
        store::Store s = d.open();
        return installed(catalog::install(s, r.get<std::string>("text")));
    });
    h.set("remove_catalog", [](Desktop& d, Request& r) -> json::Value {
        // The snapshot is the frame's, built once this store is gone.
        store::Store s = d.open();
        catalog::remove(s, r.get<std::string>("program"));
        return json::Value();
    });
}

// Registers the two steps of taking references from notes: scan_notes reports what it finds for
// one program, and apply_notes passes on the picks that come with its own request. Nothing is kept
// here between the two, so the caller has to send the picks back.
void fill_notes(Handlers& h) {
    h.set("scan_notes", [](Desktop& d, Request& r) -> json::Value {
        store::Store s = d.open();
        // The scan gets its directory codes through this callback, which looks them up in
        // whichever store and for whichever program it is called with.
        const backfill::DirectoryCodes codes =
            [](store::Store& store, std::string_view program) -> std::optional<std::vector<std::string>> {
            std::optional<catalog::Catalog> directory = catalog::for_program(store, program);
            // No directory and a directory without codes are different answers: the first is
            // nullopt, the second an empty vector.
            if (!directory) return std::nullopt;
            const std::set<std::string> set = directory->codes();
            // Copied from a set, so the codes arrive sorted and without duplicates.
            return std::vector<std::string>(set.begin(), set.end());
        };
        return json::to_value(backfill::scan(s, r.get<std::string>("program"), codes));
    });
    h.set("apply_notes", [](Desktop& d, Request& r) -> json::Value {
        store::Store s = d.open();
        const auto& picks = r.get<std::vector<std::pair<base::Uuid, std::string>>>("picks");
        json::Value answer = json::Value::object();
        answer.set("written", json::Value(backfill::apply(s, r.get<std::string>("program"), picks)));
        return answer;
    });
}

}  // namespace kelvorn::desktop
