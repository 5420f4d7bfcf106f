// The report record family: one writer per record for the compact and value
// forms, and readers that skip what they do not know.
#include "programs/report.hpp"

#include <algorithm>
#include <array>

#include "json/record.hpp"
#include "json/records_member.hpp"
#include "json/uuid.hpp"

namespace kelvorn::programs {

namespace {

using json::FieldRule;
using json::RecordShape;

// A name's position in a table like this one is the index `i` that the callback in the record's
// `read` gets, so table and callback must change together. Here index 2 is "band" in the table and
// `&e.band` in the array of `Entity::read`; swapping only one of them would file bands under
// another field.
constexpr std::array<FieldRule, 5> ENTITY_FIELDS{{
    {"dxcc", true, false}, {"call", true, false}, {"band", true, false}, {"mode", true, false}, {"date", true, false}}};
constexpr RecordShape ENTITY_SHAPE{"struct Entity", ENTITY_FIELDS, true, true};

// "confirmed_score" is the one key here that may be missing; the field then keeps its initial 0.
constexpr std::array<FieldRule, 5> BAND_FIELDS{{{"band", true, false},
                                                {"score", true, false},
                                                {"confirmed_score", false, true},
                                                {"worked_score", true, false},
                                                {"qso_count", true, false}}};
constexpr RecordShape BAND_SHAPE{"struct BandResult", BAND_FIELDS, true, true};

constexpr std::array<FieldRule, 4> ROW_FIELDS{
    {{"value", true, false}, {"confirmed", true, false}, {"other", false, true}, {"worked", true, false}}};
constexpr RecordShape ROW_SHAPE{"struct GridRow", ROW_FIELDS, true, true};

constexpr std::array<FieldRule, 3> CONTACTS_FIELDS{{{"value", true, false}, {"band", true, false}, {"ids", true, false}}};
constexpr RecordShape CONTACTS_SHAPE{"struct GridContacts", CONTACTS_FIELDS, true, true};

// "dxcc" and "contacts" may be missing: a grid without them reads as `dxcc` false with no cell
// contacts.
constexpr std::array<FieldRule, 5> GRID_FIELDS{{{"label", true, false},
                                                {"bands", true, false},
                                                {"rows", true, false},
                                                {"dxcc", false, true},
                                                {"contacts", false, true}}};
constexpr RecordShape GRID_SHAPE{"struct Grid", GRID_FIELDS, true, true};

// Indexes run from 0 to 12, and the last, "grid", is taken by the `default` branch of
// `Report::read`. A key added behind it would land in that branch too until it gets a case of its
// own.
constexpr std::array<FieldRule, 13> REPORT_FIELDS{{
    {"program", true, false},
    {"evaluation", true, false},
    {"confirmed_score", false, true},
    {"worked_score", true, false},
    {"target", true, false},
    {"exclusions", true, false},
    {"entities", true, false},
    {"warnings", true, false},
    {"calculated_at", true, false},
    {"log_digest", true, false},
    {"bands", true, false},
    {"completion", false, true},
    {"grid", false, true},
}};
constexpr RecordShape REPORT_SHAPE{"struct Report", REPORT_FIELDS, true, true};

// The limit is the whole range of the type, so a count is not refused for its size as long as it
// fits 64 bits.
std::uint64_t count(json::Input& in) { return in.read_unsigned(UINT64_MAX, "u64"); }

std::vector<std::string> texts(json::Input& in) {
    std::vector<std::string> out;
    json::read_list(in, [&] { out.push_back(in.read_string("a string")); });
    return out;
}

// Reads a list of records in input order; `T` needs a static `read(json::Input&)`. Errors thrown
// by an element's reader are not caught here, so one bad element fails the whole report.
template <class T>
std::vector<T> records(json::Input& in) {
    std::vector<T> out;
    json::read_list(in, [&] { out.push_back(T::read(in)); });
    return out;
}

void write_texts(json::Writer& w, std::string_view key, const std::vector<std::string>& list) {
    w.key(key);
    w.begin_array();
    for (const std::string& s : list) w.string(s);
    w.end_array();
}

void write_count(json::Writer& w, std::string_view key, std::uint64_t n) {
    w.key(key);
    w.u64(n);
}

}  // namespace

// Digest "ab12" and station "STN" give "award_result:ab12:STN"; an empty station leaves the key
// ending in a colon. Kept rows are looked up by this exact text, so a change of layout would leave
// the existing rows unfound.
std::string report_key(std::string_view digest, std::string_view station) {
    std::string key(REPORT_PREFIX);
    key += digest;
    key += ':';
    key += station;
    return key;
}

Entity Entity::read(json::Input& in) {
    Entity e;
    json::read_record(in, ENTITY_SHAPE, [&](std::size_t i) {
        // Addresses of the fields of the local `e`, in the order of ENTITY_FIELDS, so index 4
        // fills `date`. The index is not checked here: it stays in bounds only while this array is
        // as long as the table.
        std::string* const fields[] = {&e.dxcc, &e.call, &e.band, &e.mode, &e.date};
        in.read_string(*fields[i], "a string");
    });
    return e;
}

void Entity::write(json::Writer& w) const {
    w.begin_object();
    w.member("dxcc", dxcc);
    w.member("call", call);
    w.member("band", band);
    w.member("mode", mode);
    w.member("date", date);
    w.end_object();
}

BandResult BandResult::read(json::Input& in) {
    BandResult b;
    json::read_record(in, BAND_SHAPE, [&](std::size_t i) {
        switch (i) {
            case 0: in.read_string(b.band, "a string"); break;
            case 1: b.score = count(in); break;
            case 2: b.confirmed_score = count(in); break;
            case 3: b.worked_score = count(in); break;
            default: b.qso_count = count(in); break;
        }
    });
    return b;
}

// "confirmed_score" is written even when it is 0, although the reader does without it.
void BandResult::write(json::Writer& w) const {
    w.begin_object();
    w.member("band", band);
    write_count(w, "score", score);
    write_count(w, "confirmed_score", confirmed_score);
    write_count(w, "worked_score", worked_score);
    write_count(w, "qso_count", qso_count);
    w.end_object();
}

GridRow GridRow::read(json::Input& in) {
    GridRow r;
    json::read_record(in, ROW_SHAPE, [&](std::size_t i) {
        switch (i) {
            case 0: in.read_string(r.value, "a string"); break;
            case 1: r.confirmed = texts(in); break;
            case 2: r.other = texts(in); break;
            default: r.worked = texts(in); break;
        }
    });
    return r;
}

// The three band lists are written even when empty; the reader requires "confirmed" and "worked"
// and would refuse a row that left them out.
void GridRow::write(json::Writer& w) const {
    w.begin_object();
    w.member("value", value);
    write_texts(w, "confirmed", confirmed);
    write_texts(w, "other", other);
    write_texts(w, "worked", worked);
    w.end_object();
}

GridContacts GridContacts::read(json::Input& in) {
    GridContacts c;
    json::read_record(in, CONTACTS_SHAPE, [&](std::size_t i) {
        switch (i) {
            case 0: in.read_string(c.value, "a string"); break;
            case 1: in.read_string(c.band, "a string"); break;
            default:
                c.ids.clear();
                // The counterpart of `json::write_uuid` in `write`: the two must agree on the form
                // of an id, or kept grids stop reading.
                json::read_list(in, [&] { c.ids.push_back(json::read_uuid(in)); });
                break;
        }
    });
    return c;
}

void GridContacts::write(json::Writer& w) const {
    w.begin_object();
    w.member("value", value);
    w.member("band", band);
    w.key("ids");
    w.begin_array();
    for (const base::Uuid& id : ids) json::write_uuid(w, id);
    w.end_array();
    w.end_object();
}

Grid Grid::read(json::Input& in) {
    Grid g;
    json::read_record(in, GRID_SHAPE, [&](std::size_t i) {
        switch (i) {
            case 0: in.read_string(g.label, "a string"); break;
            case 1: g.bands = texts(in); break;
            case 2: g.rows = records<GridRow>(in); break;
            case 3: g.dxcc = in.read_bool(); break;
            default: g.contacts = records<GridContacts>(in); break;
        }
    });
    return g;
}

void Grid::write(json::Writer& w) const {
    w.begin_object();
    w.member("label", label);
    write_texts(w, "bands", bands);
    json::write_records(w, "rows", rows);
    w.key("dxcc");
    w.boolean(dxcc);
    json::write_records(w, "contacts", contacts);
    w.end_object();
}

// Fills a local record key by key, whatever order the keys come in; an optional key that is absent
// leaves its field at the initial value. When a nested reader throws, the local record is dropped
// with it, so a caller gets a full report or none.
Report Report::read(json::Input& in) {
    Report r;
    json::read_record(in, REPORT_SHAPE, [&](std::size_t i) {
        switch (i) {
            case 0: r.program = Program::read(in); break;
            case 1: r.evaluation = rules::Evaluation::read(in); break;
            case 2: r.confirmed_score = count(in); break;
            case 3: r.worked_score = count(in); break;
            case 4: r.target = count(in); break;
            case 5:
                r.exclusions.clear();
                // A reason given twice keeps its later count.
                json::read_map(in, [&](const std::string& reason) { r.exclusions.insert_or_assign(reason, count(in)); });
                break;
            case 6: r.entities = records<Entity>(in); break;
            case 7: r.warnings = texts(in); break;
            case 8: in.read_string(r.calculated_at, "a string"); break;
            case 9: in.read_string(r.log_digest, "a string"); break;
            case 10: r.bands = records<BandResult>(in); break;
            case 11:
                // The null has to be tried first: `Completion::read` is meant for the object and
                // runs only when no null was taken. An absent key and a null both end as no
                // completion, and the grid below follows the same pattern.
                if (in.take_null())
                    r.completion.reset();
                else
                    r.completion = catalog::Completion::read(in);
                break;
            default:
                if (in.take_null())
                    r.grid.reset();
                else
                    r.grid = Grid::read(in);
                break;
        }
    });
    return r;
}

// Writes what the report holds and shortens nothing: a caller that wants the kept form passes the
// report through `trimmed` first. Each key that REPORT_FIELDS marks as required must be written
// here, or the result could not be read back.
void Report::write(json::Writer& w) const {
    w.begin_object();
    w.key("program");
    program.write(w);
    w.key("evaluation");
    evaluation.write(w);
    write_count(w, "confirmed_score", confirmed_score);
    write_count(w, "worked_score", worked_score);
    write_count(w, "target", target);
    w.key("exclusions");
    w.begin_object();
    // The reasons become the keys of the object. The map hands them out sorted, so equal counts
    // give the same text whatever order they were added in.
    for (const auto& [reason, n] : exclusions) write_count(w, reason, n);
    w.end_object();
    json::write_records(w, "entities", entities);
    write_texts(w, "warnings", warnings);
    w.member("calculated_at", calculated_at);
    w.member("log_digest", log_digest);
    json::write_records(w, "bands", bands);
    w.key("completion");
    if (completion)
        completion->write(w);
    else
        w.null();
    if (grid) {
        w.key("grid");
        grid->write(w);
    }
    w.end_object();
}

// Takes the report by value, so a caller that is done with its own can move it in and save the
// copy. Trimming twice changes nothing more: the lists are then already within the limit and the
// totals already at least as large.
Report Report::trimmed(Report report) {
    if (report.completion) {
        catalog::Completion& c = *report.completion;
        // The totals must be raised before the lists are cut, or the full length would be lost.
        // With 350 held entries and a `held_total` of 0, the total becomes 350 and the list then
        // shrinks to 200; a later pass takes the larger of 350 and 200 and keeps 350.
        c.held_total = std::max<std::uint64_t>(c.held_total, c.held.size());
        c.missing_total = std::max<std::uint64_t>(c.missing_total, c.missing.size());
        c.unknown_total = std::max<std::uint64_t>(c.unknown_total, c.unknown.size());
        // The size test is needed because `resize` also grows: without it a list of 30 would be
        // padded to 200 with empty entries.
        if (c.held.size() > TRIMMED_LIST) c.held.resize(TRIMMED_LIST);
        if (c.missing.size() > TRIMMED_LIST) c.missing.resize(TRIMMED_LIST);
        if (c.unknown.size() > TRIMMED_LIST) c.unknown.resize(TRIMMED_LIST);
    }
    report.evaluation.included.clear();
    report.evaluation.excluded.clear();
    return report;
}

}  // namespace kelvorn::programs
