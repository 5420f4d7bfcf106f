// One program over the log: which evaluations run, with which judge, on which
// views, and how their results fold into a report.
#include "programs/evaluate.hpp"

#include <algorithm>
#include <map>
#include <set>
#include <utility>

#include "bands/bands.hpp"
#include "base/error.hpp"
#include "catalog/catalog.hpp"
#include "crypto/crypto.hpp"
#include "i18n/i18n.hpp"
#include "json/json.hpp"
#include "programs/files.hpp"
#include "programs/report.hpp"
#include "projection/queries.hpp"
#include "qrz/statuses.hpp"
#include "store/store.hpp"
#include "store/tables.hpp"
#include "unicode/unicode.hpp"

namespace kelvorn::programs {

namespace {

constexpr std::string_view DUPLICATE = "duplicate scoring key";
constexpr std::string_view DXCC_PROGRAM = "DXCC";
// These columns appear even with nothing worked on them when the pack's filter names no bands. A
// band outside the list, such as 30m, then needs a result to get a column.
constexpr std::string_view DEFAULT_COLUMNS[] = {"160m", "80m", "40m", "20m", "17m", "15m", "12m", "10m", "6m"};

// The views of the store in ascending id order, owned.
struct OwnedViews {
    // The pointers below refer to elements of this vector, so it must not grow, shrink or be
    // reordered after construction.
    std::vector<model::QsoView> views;
    std::vector<const model::QsoView*> pointers;
    explicit OwnedViews(std::vector<model::QsoView> v) : views(std::move(v)) {
        pointers.reserve(views.size());
        for (const model::QsoView& view : views) pointers.push_back(&view);
        std::stable_sort(pointers.begin(), pointers.end(),
                         [](const model::QsoView* a, const model::QsoView* b) { return a->id < b->id; });
    }
};

// Rounds down to a whole second, also before 1970: the double remainder turns -1 ms into -1000 and
// 1999 ms into 1000. The first 19 characters then run up to the seconds, and the zone letter is
// put back.
std::string now_text(base::Clock& clock) {
    std::int64_t ms = clock.now_unix_millis();
    ms -= ((ms % 1000) + 1000) % 1000;
    return base::format_utc_millis(ms).substr(0, 19) + "Z";
}

// One matching variant is enough, even if it is not the current one. The call sign is compared
// exactly, so case matters here.
bool of_station(const model::QsoView& view, std::string_view station) {
    if (station.empty()) return true;
    return std::any_of(view.variants.begin(), view.variants.end(), [&](const model::Variant& v) {
        const model::Qso* q = v.change.qso();
        return q && q->station_callsign == station;
    });
}

// The first scoring key decides what counts as an entity; the entity list, the completion and the
// grid all follow this choice.
rules::Field entity_dimension(const rules::RulePack& pack) {
    if (pack.scoring && !pack.scoring->unique_by.empty()) return pack.scoring->unique_by.front();
    return rules::Field::remote_call;
}

// Membership in an evaluation's `included` (ascending ids), asked in ascending
// order of ids.
class Walk {
public:
    // Keeps a reference, so the id list must outlive the walk and stay unchanged.
    explicit Walk(const std::vector<base::Uuid>& ids) : ids_(ids) {}
    // The position only moves forward, so a full pass reads the list once. Asking for a lower id
    // after a higher one can answer false even for an id in the list.
    bool contains(const base::Uuid& id) {
        while (at_ < ids_.size() && ids_[at_] < id) ++at_;
        return at_ < ids_.size() && ids_[at_] == id;
    }

private:
    const std::vector<base::Uuid>& ids_;
    std::size_t at_ = 0;
};

// The two judges of the runs: the pack's credit, and recorded or sourced.
struct Judges {
    rules::Judge credit, recorded_or_sourced;

    // Both lambdas capture by reference: the pack and the sources must outlive every run that uses
    // these judges.
    Judges(const rules::RulePack& pack, const rules::SourceMap& sources)
        : credit([&pack, &sources](const model::QsoView& view, const model::Qso& contact) {
              return pack.credits(view, contact, sources);
          }),
          recorded_or_sourced([&sources](const model::QsoView& view, const model::Qso& contact) {
              return rules::recorded_confirmation(contact) || sources.contains(view.id);
          }) {}
};

// A band not in the table ranks after all known ones, since the table's size is larger than any
// index.
std::size_t band_rank(std::string_view band) {
    const auto table = bands::table();
    for (std::size_t i = 0; i < table.size(); ++i)
        if (unicode::equal_ascii_nocase(table[i].name, band)) return i;
    return table.size();
}

// The "DXCC" directory, read at most once per evaluation.
class DxccDirectory {
public:
    explicit DxccDirectory(store::Store& store) : store_(store) {}
    // A separate flag records the read, so a directory found to be absent is not looked up again.
    // The completion and the grid share this one result.
    const std::optional<catalog::Catalog>& get() {
        if (!read_) {
            value_ = catalog::for_program(store_, DXCC_PROGRAM);
            read_ = true;
        }
        return value_;
    }

private:
    store::Store& store_;
    bool read_ = false;
    std::optional<catalog::Catalog> value_;
};

using Cell = std::pair<std::string, std::string>;  // value, band as the contact holds it

// What the per-band runs leave for the grid.
struct BandMaterial {
    std::set<Cell> credited, recorded, worked;  // A, B, C
    // The contacts behind each cell, including worked duplicates that do not themselves mark the
    // cell as worked.
    std::map<Cell, std::vector<base::Uuid>> contacts;
};

// Chooses the list to measure against in a fixed order: the pack's reference directory, the DXCC
// directory, then the closed set of values of the pack's field. With none of these there is no
// completion.
std::optional<catalog::Completion> completion_of(store::Store& store, const rules::RulePack& pack,
                                                 rules::Field dimension, const std::vector<Entity>& entities,
                                                 const std::vector<const model::QsoView*>& station,
                                                 DxccDirectory& dxcc) {
    std::set<std::string> entity_values;
    for (const Entity& e : entities) entity_values.insert(e.dxcc);
    if (pack.reference_program) {
        // A reference program without a directory ends here; the choices further down are not
        // tried in its place.
        std::optional<catalog::Catalog> directory = catalog::for_program(store, *pack.reference_program);
        if (!directory) return std::nullopt;
        // An activator is measured by the references it operated from, any other role by those of
        // the stations worked.
        const model::Side side = pack.role == rules::Role::activator ? model::Side::local : model::Side::remote;
        // Gathered from every current contact in the station's list, credited or not, unlike the
        // entity values used by the other two branches.
        std::set<std::string> held;
        for (const model::QsoView* view : station)
            if (const model::Qso* q = view->qso())
                for (const model::Reference& r : q->references)
                    if (r.side == side && rules::covers(*pack.reference_program, r.program)) held.insert(r.code);
        // This directory is local, so it can be given up to the result. The shared DXCC one is
        // used as a const object instead, because the grid still reads its entries.
        return std::move(*directory).completion(held);
    }
    if (dimension == rules::Field::dxcc) {
        const std::optional<catalog::Catalog>& directory = dxcc.get();
        if (!directory) return std::nullopt;
        return directory->completion(entity_values);
    }
    if (pack.field)
        if (std::optional<std::vector<std::string>> universe = pack.field->universe()) {
            // Builds a directory in memory whose entries carry only a code, so that a closed set
            // of values goes through the same completion step as a stored directory.
            catalog::Catalog values;
            values.format = "kelvorn.catalog/1";
            values.id = pack.id + ".values";
            values.name = pack.field->label;
            values.program = pack.id;
            values.version = pack.version;
            values.source = pack.name;
            values.entries.reserve(universe->size());
            for (std::string& v : *universe) values.entries.push_back({std::move(v), "", "", false});
            return std::move(values).completion(entity_values);
        }
    return std::nullopt;
}

// The material's contact lists move into the grid.
std::optional<Grid> grid_of(const rules::RulePack& pack, rules::Field dimension, BandMaterial& m,
                            const std::vector<BandResult>& results, DxccDirectory& dxcc) {
    Grid g;
    std::vector<std::string> rows;
    if (dimension == rules::Field::dxcc) {
        g.label = i18n::text("Podmiot", "Entity");
        g.dxcc = true;
        // A retired entity gets a row only when it was worked, so old contacts stay visible
        // without listing every retired entity.
        std::set<std::string> worked_values;
        for (const Cell& c : m.worked) worked_values.insert(c.first);
        if (const std::optional<catalog::Catalog>& directory = dxcc.get()) {
            for (const catalog::Entry& e : directory->entries)
                if (!e.retired || worked_values.contains(e.code)) rows.push_back(e.code);
        } else {
            // Without a directory the rows are just the worked values, in the set's sorted order.
            rows.assign(worked_values.begin(), worked_values.end());
        }
    } else if (dimension == rules::Field::field && pack.field && pack.field->universe()) {
        g.label = pack.field->label;
        rows = *pack.field->universe();
    } else {
        // Other dimensions have no known list of rows, so the report carries no grid.
        return std::nullopt;
    }

    // Columns, in band-table order.
    for (const bands::Band& b : bands::table()) {
        bool keep;
        // A filter fixes the columns to its own bands, and a filter band absent from the band
        // table gets none.
        if (!pack.filter.bands.empty()) {
            keep = std::any_of(pack.filter.bands.begin(), pack.filter.bands.end(),
                               [&](const std::string& f) { return unicode::equal_ascii_nocase(f, b.name); });
        } else {
            keep = std::find(std::begin(DEFAULT_COLUMNS), std::end(DEFAULT_COLUMNS), b.name) != std::end(DEFAULT_COLUMNS) ||
                   std::any_of(results.begin(), results.end(),
                               [&](const BandResult& r) { return unicode::equal_ascii_nocase(r.band, b.name); });
        }
        if (keep) g.bands.emplace_back(b.name);
    }
    // A band without a column gives nothing, and its cells are then left out of both the rows and
    // the contact lists.
    const auto column_of = [&](std::string_view band) -> std::optional<std::size_t> {
        for (std::size_t i = 0; i < g.bands.size(); ++i)
            if (unicode::equal_ascii_nocase(g.bands[i], band)) return i;
        return std::nullopt;
    };
    // Value to the columns each set has it in.
    const auto columns = [&](const std::set<Cell>& cells) {
        // Case is ignored when finding the column, so cells held as "20m" and "20M" end up in the
        // same one.
        std::map<std::string, std::set<std::size_t>, std::less<>> out;
        for (const Cell& c : cells)
            if (const std::optional<std::size_t> col = column_of(c.second)) out[c.first].insert(*col);
        return out;
    };
    const auto a = columns(m.credited), b = columns(m.recorded), c = columns(m.worked);
    const auto of = [](const auto& map, const std::string& v) -> const std::set<std::size_t>* {
        const auto it = map.find(v);
        return it == map.end() ? nullptr : &it->second;
    };
    g.rows.reserve(rows.size());
    for (std::string& v : rows) {
        GridRow row;
        const std::set<std::size_t>* in_a = of(a, v);
        const std::set<std::size_t>* in_b = of(b, v);
        const std::set<std::size_t>* in_c = of(c, v);
        for (std::size_t col = 0; col < g.bands.size(); ++col) {
            // The strongest state wins and each band is listed once per row: a value credited on
            // 20m and merely worked on 40m has 20m under confirmed and 40m under worked.
            if (in_a && in_a->contains(col))
                row.confirmed.push_back(g.bands[col]);
            else if (in_b && in_b->contains(col))
                row.other.push_back(g.bands[col]);
            else if (in_c && in_c->contains(col))
                row.worked.push_back(g.bands[col]);
        }
        // Moved only now, because the three lookups above still needed the text.
        row.value = std::move(v);
        g.rows.push_back(std::move(row));
    }
    // These lists do not depend on the rows chosen above; having a column is the only condition.
    for (auto& [cell, ids] : m.contacts)
        if (const std::optional<std::size_t> col = column_of(cell.second))
            g.contacts.push_back(GridContacts{cell.first, g.bands[*col], std::move(ids)});
    return g;
}

Report evaluate_over(store::Store& store, Program program, Views views, const LogState& state,
                     base::Clock& clock) {
    (void)store.context();
    if (program.signed_pack) (void)verified(program);
    program.rules.validate();
    // Refers into the program, as do the judges, so the program must stay in place until the
    // report is otherwise complete.
    const rules::RulePack& pack = program.rules;

    // The station's views, prepared (the whole log for no station: no list of
    // its own beside the prepared one).
    rules::PreparedInput input = [&] {
        if (program.station_callsign.empty()) return rules::prepare(views);
        std::vector<const model::QsoView*> station;
        station.reserve(views.size());
        for (const model::QsoView* v : views)
            if (of_station(*v, program.station_callsign)) station.push_back(v);
        return rules::prepare(station);
    }();

    // The bands of the current contacts, in byte order: the groups of the runs.
    std::map<std::string, std::uint32_t, std::less<>> band_numbers;
    // Views without a current contact add no band. The zeros are placeholders, since the final
    // numbers depend on the order of the full map.
    for (const model::QsoView* view : input.sorted)
        if (const model::Qso* q = view->qso()) band_numbers.try_emplace(q->band, 0);
    std::vector<std::string_view> band_names;
    band_names.reserve(band_numbers.size());
    // With 160m, 20m and 6m the numbers are 0, 1 and 2. The names are views of the map's keys, so
    // the map must outlive them. Spelling counts: "20m" and "20M" are separate groups.
    for (auto& [band, number] : band_numbers) {
        number = static_cast<std::uint32_t>(band_names.size());
        band_names.push_back(band);
    }
    // Runs parallel to input.sorted, as do the marks returned by the runs; the same index must
    // mean the same view in all three.
    std::vector<std::uint32_t> group_of(input.sorted.size(), rules::GroupedRuns::NO_GROUP);
    for (std::size_t i = 0; i < input.sorted.size(); ++i)
        if (const model::Qso* q = input.sorted[i]->qso()) group_of[i] = band_numbers.find(q->band)->second;

    // The three runs come first, over the whole log and per band in one pass:
    // what they refuse is what is reported. (A valid pack has requirements
    // whenever it has scoring, and the runs refuse one without scoring, so the
    // check after them is a last guard.)
    const Judges judges(pack, state.sources);
    rules::GroupedRuns runs =
        pack.evaluate_grouped(input, judges.credit, judges.recorded_or_sourced, group_of, band_names.size());
    Report report;
    // Only the credited evaluation is taken out here. The marks and the groups are still read
    // further down.
    rules::Evaluation credited = std::move(runs.credited);
    report.confirmed_score = runs.recorded_score;
    report.worked_score = runs.worked_score;
    if (!pack.requirements) throw Error(i18n::text("brak wymagań programu", "no program requirements"));
    report.target = pack.requirements->minimum_score;
    // Tallies the credited run alone: three contacts refused for one reason give that reason a
    // count of 3.
    for (const auto& [id, reason] : credited.excluded) ++report.exclusions[reason];

    // Entities: each value of the entity dimension first met among the counted.
    const rules::Field dimension = entity_dimension(pack);
    {
        // Relies on input.sorted being in ascending id order, as Walk requires.
        Walk counted(credited.included);
        std::set<std::string> seen;
        for (const model::QsoView* view : input.sorted) {
            if (!counted.contains(view->id)) continue;
            const model::Qso* q = view->qso();
            if (!q) continue;
            // One contact may give several values, and each new one becomes an entity with this
            // contact as its example. The set stores a copy, which leaves the value free to be
            // moved afterwards.
            for (std::string& value : pack.values(dimension, *q))
                if (seen.insert(value).second)
                    report.entities.push_back(Entity{std::move(value), q->call, q->band, q->mode, q->start_utc});
        }
        // The values are unique by now, so the order is fully determined without a stable sort.
        std::sort(report.entities.begin(), report.entities.end(),
                  [](const Entity& a, const Entity& b) { return a.dxcc < b.dxcc; });
    }

    // Per band, what each value of the entity dimension was found in: the
    // band's cells, merged into the material once every view is seen.
    struct Found {
        bool a = false, b = false, c = false;
        std::vector<base::Uuid> ids;
    };
    std::vector<std::map<std::string, Found, std::less<>>> found(band_names.size());
    for (std::size_t i = 0; i < input.sorted.size(); ++i) {
        if (group_of[i] == rules::GroupedRuns::NO_GROUP) continue;
        // The mark holds several flags at once, so one contact can be credited, recorded and
        // worked in its band.
        const std::uint8_t mark = runs.marks[i];
        const bool in_a = mark & rules::GroupedRuns::CREDITED, in_b = mark & rules::GroupedRuns::RECORDED,
                   in_c = mark & rules::GroupedRuns::WORKED;
        // A worked duplicate adds its id to the cell but does not set the worked flag. A second
        // contact with the same key on 20m thus shows up in the contact list without counting
        // again.
        const bool listed = in_c || (mark & rules::GroupedRuns::WORKED_DUPLICATE);
        if (!in_a && !in_b && !in_c && !listed) continue;
        const model::QsoView* view = input.sorted[i];
        // The contact is dereferenced unchecked because a view without one has no group and was
        // skipped above.
        for (std::string& value : pack.values(dimension, *view->qso())) {
            // An existing cell is reused, so its flags build up over all the contacts that share
            // the value and band.
            Found& f = found[group_of[i]].try_emplace(std::move(value)).first->second;
            f.a = f.a || in_a;
            f.b = f.b || in_b;
            f.c = f.c || in_c;
            if (listed) f.ids.push_back(view->id);
        }
    }
    // Gone before the directory is read and the grid is built.
    std::vector<std::uint32_t>().swap(group_of);
    // Swapping with an empty vector gives the memory back, which clear() need not do. Nothing
    // below reads the marks, while the groups are still needed.
    std::vector<std::uint8_t>().swap(runs.marks);
    BandMaterial material;
    for (std::size_t g = 0; g < band_names.size(); ++g) {
        const std::string band(band_names[g]);
        for (auto& [value, f] : found[g]) {
            if (f.a) material.credited.emplace(value, band);
            if (f.b) material.recorded.emplace(value, band);
            if (f.c) material.worked.emplace(value, band);
            if (!f.ids.empty()) material.contacts.emplace(Cell{value, band}, std::move(f.ids));
        }
        const rules::GroupedRuns::Group& r = runs.groups[g];
        // Leaves out the band's result line when no worked contact is listed. The check comes
        // after the merge, so any cells found for the band stay in the material.
        if (r.worked_listed == 0) continue;
        report.bands.push_back(BandResult{band, r.credited, r.recorded, r.worked, r.worked_listed});
    }
    // Turns byte order into table order. Bands unknown to the table share one rank, and the stable
    // sort keeps them in byte order at the end.
    std::stable_sort(report.bands.begin(), report.bands.end(), [](const BandResult& a, const BandResult& b) {
        return band_rank(a.band) < band_rank(b.band);
    });

    if (pack.presentation) report.warnings = pack.presentation->notes;
    DxccDirectory dxcc(store);
    // The completion needs the finished entity list. The grid comes after the band results, which
    // help choose its columns, and it empties the material's contact lists, so nothing may use
    // those later.
    report.completion = completion_of(store, pack, dimension, report.entities, input.sorted, dxcc);
    report.grid = grid_of(pack, dimension, material, report.bands, dxcc);
    report.calculated_at = now_text(clock);
    // Ties the report to the log state it was given, which in the cache form must describe exactly
    // the views passed in.
    report.log_digest = state.digest;
    report.evaluation = std::move(credited);
    // The move comes last because pack and the judges still refer to the local program until here.
    report.program = std::move(program);
    return report;
}

// The trimmed report is both stored and returned, so the caller sees what was kept. The key takes
// the station call sign as well as the program's digest.
Report store_report(store::Store& store, Report report) {
    report = Report::trimmed(std::move(report));
    store::set_meta(store.connection(), report_key(report.program.digest, report.program.station_callsign), report);
    return report;
}

// A report without a completion answers with a total of 0 and no entries, not with an error.
json::Value page_of(const Report& report, bool missing, std::string_view query, std::uint64_t offset,
                    std::uint64_t limit) {
    json::Value answer = json::Value::object();
    json::Value entries = json::Value::array();
    std::uint64_t total = 0;
    if (report.completion) {
        const std::vector<catalog::Entry>& list = missing ? report.completion->missing : report.completion->held;
        const std::string wanted = unicode::to_upper(unicode::trim(query));
        const std::uint64_t page = std::min(limit, COMPLETION_PAGE_MAX);
        std::string upper;
        for (const catalog::Entry& e : list) {
            if (!wanted.empty()) {
                // The code is tried first and the name only if the code does not match. One buffer
                // serves every entry, which saves an allocation each time.
                unicode::to_upper_into(e.code, upper);
                if (upper.find(wanted) == std::string::npos) {
                    unicode::to_upper_into(e.name, upper);
                    if (upper.find(wanted) == std::string::npos) continue;
                }
            }
            // Past the offset, while the page has room; offset + limit is never
            // formed, so no sum can wrap.
            if (total >= offset && total - offset < page) entries.push(json::to_value(e));
            // Every match counts, whether or not it fits the page. With 45 matches, offset 20 and
            // limit 10, the matches at positions 20 to 29 are returned and the total is still 45.
            ++total;
        }
    }
    answer.set("total", json::Value(total));
    answer.set("entries", std::move(entries));
    return answer;
}

}  // namespace

// Works on a copy and lifts only the confirmation demands; the other filters, such as bands, and
// the scoring stay as they were.
rules::RulePack worked_pack(const rules::RulePack& pack) {
    rules::RulePack w = pack;
    w.filter.confirmed_only = false;
    w.filter.credit.clear();
    return w;
}

std::string log_digest(std::string_view views_digest, const rules::SourceMap& sources) {
    return crypto::digest(crypto::tuple(views_digest, sources, LOG_DIGEST_TAG));
}

LogState log_state(store::Store& store) {
    LogState s;
    // The sources must be read before the digest is made, because the digest covers them too: a
    // new confirmation source changes it even when no view does.
    s.sources = qrz::statuses_among(store, std::nullopt);
    s.digest = log_digest(projection::views_digest(store.connection()), s.sources);
    return s;
}

Report evaluate(store::Store& store, Program program, base::Clock& clock) {
    // The checks come before the log is read, in the order evaluate_over has them.
    (void)store.context();
    // A program that fails these checks costs no read of the log. evaluate_over repeats them
    // because the cache form enters there directly.
    if (program.signed_pack) (void)verified(program);
    program.rules.validate();
    const LogState state = log_state(store);
    // Must stay alive for the whole evaluation, which works on pointers into it.
    const OwnedViews owned(store.views());
    return evaluate_over(store, std::move(program), owned.pointers, state, clock);
}

Report evaluate(store::Store& store, Program program, Views views, const LogState& state, base::Clock& clock) {
    return evaluate_over(store, std::move(program), views, state, clock);
}

Report calculate(store::Store& store, const Program& program, base::Clock& clock) {
    // The program is copied on the way in, so the caller's object is untouched. An exception from
    // the evaluation leaves before anything is stored.
    return store_report(store, evaluate(store, program, clock));
}

Report calculate(store::Store& store, const Program& program, Views views, const LogState& state,
                 base::Clock& clock) {
    return store_report(store, evaluate(store, program, views, state, clock));
}

json::Value completion_entries(store::Store& store, const Program& program, bool missing, std::string_view query,
                               std::uint64_t offset, std::uint64_t limit, base::Clock& clock) {
    // Each page evaluates the program afresh and stores nothing. The page is cut from the
    // untrimmed report.
    return page_of(evaluate(store, program, clock), missing, query, offset, limit);
}

json::Value completion_entries(store::Store& store, const Program& program, bool missing, std::string_view query,
                               std::uint64_t offset, std::uint64_t limit, Views views, const LogState& state,
                               base::Clock& clock) {
    // Pages asked for with the same views and state come from the same log, so their offsets line
    // up.
    return page_of(evaluate(store, program, views, state, clock), missing, query, offset, limit);
}

}  // namespace kelvorn::programs
