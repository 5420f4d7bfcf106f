// What a contact would bring before it is logged: the entry form's reference
// marks (how often each typed reference was worked, park to park, what its
// directory says), its firsts, today's activation counts and the programs'
// verdicts; and the spot list's marks. Both read the facade's log cache and
// list the programs once per command; the directories' code sets are cached
// per directory digest (Desktop::catalog_codes).
#include <algorithm>
#include <map>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "bands/bands.hpp"
#include "base/error.hpp"
#include "base/time.hpp"
#include "catalog/catalog.hpp"
#include "completion/completion.hpp"
#include "desktop/desktop.hpp"
#include "desktop/log/firsts.hpp"
#include "desktop/handlers.hpp"
#include "desktop/log/log_records.hpp"
#include "desktop/programs/program_log.hpp"
#include "json/json.hpp"
#include "operating/operating.hpp"
#include "programs/programs.hpp"
#include "rules/rules.hpp"
#include "store/store.hpp"
#include "unicode/unicode.hpp"

namespace kelvorn::desktop {

namespace {

using unicode::ascii_lower;

// The program of a request, with whether it is of the WWFF family worked out once.
struct ProgramName {
    // A view, so the text it was made from must outlive this object.
    std::string_view name;
    bool wwff;
    explicit ProgramName(std::string_view n) : name(n), wwff(rules::wwff_family(n)) {}
    // Equal ignoring ASCII case, or both of the WWFF family.
    bool matches(std::string_view other) const {
        // The family test on the other name runs only when this name is of the family and the
        // plain comparison has failed, which keeps the loops over the whole log cheap.
        return unicode::equal_ascii_nocase(name, other) || (wwff && rules::wwff_family(other));
    }
};

// Today ("%Y-%m-%d") and now (RFC 3339, whole seconds, "Z") from the facade's clock.
struct Moment {
    // Must stay declared before today, which is cut from it: members are initialised in the order
    // of their declaration. Taking both from one clock reading also keeps them on the same day
    // when midnight passes in between. "2024-05-07T23:59:59Z" gives today as "2024-05-07".
    std::string now;
    std::string today;
    explicit Moment(Desktop& d) : now(base::format_utc_seconds(d.clock().now_unix_millis())), today(now.substr(0, 10)) {}
};

// DXCC, CQZ and STATE from the draft's own keys, trimmed, when not empty.
void draft_fields(const Draft& draft, base::TextMap& fields) {
    // A value that is blank after trimming leaves the map as it was, so an entry already under
    // that name survives; a value with text replaces it.
    const std::pair<const char*, const std::string*> keys[] = {
        {"DXCC", &draft.dxcc}, {"CQZ", &draft.cqz}, {"STATE", &draft.state}};
    for (const auto& [name, value] : keys)
        if (const std::string_view t = unicode::trim(*value); !t.empty()) fields[name] = std::string(t);
}

// The firsts the draft would bring, among the fixed kinds, in Seen::news's order.
json::Value new_ones(const LogCache& log, const Draft& draft) {
    // A throwaway contact holding just the band, mode, grid and three fields, which Seen::news
    // compares with what the log has seen. Kinds outside the fixed set are dropped, and the rest
    // keep the order they came in. The draft's free fields are not consulted here.
    model::Qso probe;
    probe.band = draft.band;
    probe.mode = draft.mode;
    probe.gridsquare = draft.gridsquare;
    draft_fields(draft, probe.fields);
    static const std::unordered_set<std::string_view> KINDS = {"DXCC", "BAND", "MODE", "GRID",
                                                                "GRID_BAND", "STREFA", "STAN"};
    json::Value out = json::Value::array();
    for (std::string& kind : log.firsts()->seen.news(probe))
        if (KINDS.contains(kind)) out.push(json::Value(std::move(kind)));
    return out;
}

// Works in stages over one log value: counts the live contacts for each remote reference, looks
// each one up in its directory, then builds a trial contact from the draft and asks the programs
// what it would gain. References of the station's own side get no mark; they serve the
// park-to-park test, the activation counts and the trial contact.
json::Value reference_marks(Desktop& d, Request& r) {
    const auto references = r.take<std::vector<model::Reference>>("references");
    const auto own = r.take<std::vector<model::Reference>>("own");
    // A missing draft is treated as an empty one: the marks are still answered, while the gains
    // stay empty and in_activation stays 0.
    const Draft draft = r.maybe<Draft>("draft").value_or(Draft{});

    store::Store s = d.open();
    const ProgramLog log = d.log_state(s);
    const std::vector<const model::Qso*> live = log.log->live();

    // The remote references and, per one, how many live contacts carry it: one
    // pass over the log for all of them.
    std::vector<const model::Reference*> remote;
    // Runs parallel to remote: names[i] belongs to remote[i]. Both refer into references, which
    // must not change while they are in use.
    std::vector<ProgramName> names;
    for (const model::Reference& ref : references)
        if (ref.side == model::Side::remote) {
            remote.push_back(&ref);
            names.emplace_back(ref.program);
        }
    std::vector<std::uint64_t> counts(remote.size(), 0);
    if (!remote.empty()) {
        for (const model::Qso* q : live)
            for (std::size_t i = 0; i < remote.size(); ++i)
                for (const model::Reference& held : q->references)
                    if (held.side == model::Side::remote && unicode::equal_ascii_nocase(held.code, remote[i]->code) &&
                        names[i].matches(held.program)) {
                        ++counts[i];
                        // Leaves the loop at the first match, so the count is of contacts and not
                        // of references: a contact that carries the same code twice adds 1.
                        break;
                    }
    }

    json::Value marks = json::Value::array();
    for (std::size_t i = 0; i < remote.size(); ++i) {
        const model::Reference& ref = *remote[i];
        // Park to park means that the station itself has a local reference in the same program,
        // where any two programs of the WWFF family count as the same.
        bool p2p = false;
        for (const model::Reference& mine : own)
            if (mine.side == model::Side::local && names[i].matches(mine.program)) p2p = true;
        // Stays a default value when the program has no directory, which tells "no directory"
        // apart from "not listed".
        json::Value catalog;
        if (const std::shared_ptr<const CatalogCodes> codes = d.catalog_codes(s, ref.program)) {
            const auto it = codes->codes.find(catalog::normalized_code(ref.code));
            catalog = json::Value::object();
            catalog.set("listed", json::Value(it != codes->codes.end()));
            // An unlisted code is not reported as retired; the lookup result is read only after it
            // is known to be found.
            catalog.set("retired", json::Value(it != codes->codes.end() && it->second));
            catalog.set("source", json::Value(codes->source));
        }
        json::Value mark = json::Value::object();
        mark.set("catalog", std::move(catalog));
        mark.set("code", json::Value(ref.code));
        mark.set("count", json::Value(counts[i]));
        mark.set("new", json::Value(counts[i] == 0));
        mark.set("p2p", json::Value(p2p));
        mark.set("program", json::Value(ref.program));
        marks.push(std::move(mark));
    }

    const std::vector<programs::Program> list = programs::list(s);
    json::Value scores = programs::scores(s, list, &d.program_summaries());
    json::Value firsts = new_ones(*log.log, draft);

    const Moment moment(d);
    // Copied once and used twice, for the activation progress and for the contacts with the
    // draft's station below.
    std::vector<model::Qso> today;
    for (const model::Qso* q : live)
        if (std::string_view(q->start_utc).starts_with(moment.today)) today.push_back(*q);
    json::Value activation = json::Value::array();
    for (const programs::Progress& p : programs::activation_progress(list, own, moment.today, today))
        activation.push(json::to_value(p));

    std::uint64_t in_activation = 0;
    json::Value gains = json::Value::array();
    // Without a call there is no contact to try, so the whole block is skipped.
    const std::string_view call = unicode::trim(draft.call);
    if (!call.empty()) {
        // Counts today's contacts with this call made from one of the station's local references.
        // The break keeps a contact made from two of them at 1.
        for (const model::Qso& q : today) {
            if (!unicode::equal_ascii_nocase(q.call, call)) continue;
            for (const model::Reference& mine : own)
                if (mine.side == model::Side::local && programs::made_from(q, mine)) {
                    ++in_activation;
                    break;
                }
        }
        const operating::Operating context = s.operating();
        // The trial contact is made as if logged at this moment: the station's side comes from the
        // operating context, the rest from the draft. It is handed to programs::gains and goes
        // nowhere else.
        model::Qso contact;
        contact.station_callsign = context.station_callsign;
        contact.operator_ = context.operator_;
        contact.my_gridsquare = context.my_gridsquare;
        contact.call = unicode::ascii_upper(call);
        contact.start_utc = moment.now;
        contact.band = draft.band;
        contact.mode = draft.mode;
        contact.gridsquare = draft.gridsquare;
        for (const model::Reference* ref : remote) contact.references.push_back(*ref);
        for (const model::Reference& mine : own)
            if (mine.side == model::Side::local) contact.references.push_back(mine);
        // The order matters: the free fields go in first and the draft's own keys overwrite them.
        // With fields holding DXCC "1" and the draft's dxcc " 2 ", the contact gets "2"; with a
        // blank dxcc it keeps "1".
        contact.fields = draft.fields;
        draft_fields(draft, contact.fields);
        for (const programs::VerdictEntry& v : programs::gains(list, log.state(), log.views(), contact))
            gains.push(json::to_value(v));
    }

    json::Value answer = json::Value::object();
    answer.set("activation", std::move(activation));
    answer.set("gains", std::move(gains));
    answer.set("in_activation", json::Value(in_activation));
    answer.set("marks", std::move(marks));
    answer.set("new_ones", std::move(firsts));
    answer.set("programs", std::move(scores));
    return answer;
}

// The worked table's key: call, band and slot group apart by NULs.
std::string worked_key(std::string_view call, std::string_view band, std::string_view group) {
    // Has to fold exactly as the loop in spot_marks does, or spots would miss contacts that were
    // worked: call trimmed and in upper case, band trimmed and in lower case, group as it is. "
    // n0call " on "20M" starts with "N0CALL", a NUL and "20m". The NULs keep neighbouring parts
    // from running together.
    std::string key = unicode::ascii_upper(unicode::trim(call));
    key += '\0';
    key += ascii_lower(unicode::trim(band));
    key += '\0';
    key += group;
    return key;
}

// Goes over the log once to fill two lookup tables, then turns all spots into trial contacts and
// has the programs judge them in one call. The last loop joins the three by spot, so spots,
// contacts and verdicts must keep the same order and length.
json::Value spot_marks(Desktop& d, Request& r) {
    const auto spots = r.take<std::vector<SpotProbe>>("spots");
    store::Store s = d.open();
    const ProgramLog log = d.log_state(s);
    const Moment moment(d);

    // One pass over the live contacts: the programs under each reference code,
    // and whether each (call, band, slot group) was worked today.
    // The keys are built in reused buffers, so a contact allocates only for a
    // key not seen before.
    std::unordered_map<std::string, std::vector<std::string_view>> by_code;
    std::unordered_map<std::string, bool> worked;
    std::vector<std::pair<std::string, std::string_view>> entered;  // this contact's codes and programs
    std::string key;
    for (const model::Qso* q : log.log->live()) {
        // The number of valid slots in entered for this contact. Slots beyond it still hold texts
        // of earlier contacts, kept for their storage, and must not be read.
        std::size_t pairs = 0;
        // Texts read in place: the programs are kept as views into the list.
        const model::References& refs = q->references;
        for (std::size_t at = 0; at < refs.size(); ++at) {
            if (refs.side(at) != model::Side::remote) continue;
            const std::string_view program = refs.program(at);
            // Grows the buffer before a reference into it is taken, as growing could move its
            // strings.
            if (entered.size() <= pairs) entered.emplace_back();
            std::string& code = entered[pairs].first;
            code.assign(unicode::trim(refs.code(at)));
            for (char& c : code)
                if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
            bool repeated = false;
            for (std::size_t i = 0; i < pairs && !repeated; ++i)
                repeated = entered[i].first == code && unicode::equal_ascii_nocase(entered[i].second, program);
            // The slot was written but not counted, so the next reference overwrites it. A code
            // entered twice under one program therefore adds a single entry for this contact.
            if (repeated) continue;
            entered[pairs++].second = program;
            auto it = by_code.find(code);
            if (it == by_code.end()) it = by_code.emplace(code, std::vector<std::string_view>{}).first;
            it->second.push_back(program);
        }
        const std::string_view group = bands::slot_group(q->mode);
        // Without a slot group or a band no key is entered. A spot lacking either one therefore
        // finds nothing in the table and is not reported as worked.
        if (group.empty() || unicode::trim(q->band).empty()) continue;
        key.assign(unicode::trim(q->call));
        for (char& c : key)
            if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
        key += '\0';
        // Marks where the band starts, so that lowering its letters leaves the call before it in
        // upper case.
        const std::size_t band_at = key.size();
        key.append(unicode::trim(q->band));
        for (std::size_t i = band_at; i < key.size(); ++i)
            if (key[i] >= 'A' && key[i] <= 'Z') key[i] = static_cast<char>(key[i] - 'A' + 'a');
        key += '\0';
        key.append(group);
        const bool today = std::string_view(q->start_utc).starts_with(moment.today);
        // One contact of today is enough to set the flag, and older contacts do not clear it, so
        // the order of the log makes no difference.
        auto it = worked.find(key);
        if (it == worked.end())
            worked.emplace(key, today);
        else if (today)
            it->second = true;
    }

    const operating::Operating context = s.operating();
    std::vector<model::Qso> contacts;
    contacts.reserve(spots.size());
    for (const SpotProbe& spot : spots) {
        model::Qso c;
        c.frequency_hz = spot.frequency_hz;
        c.station_callsign = context.station_callsign;
        c.operator_ = context.operator_;
        c.my_gridsquare = context.my_gridsquare;
        c.call = unicode::ascii_upper(unicode::trim(spot.call));
        c.start_utc = moment.now;
        c.band = ascii_lower(unicode::trim(spot.band));
        // A sideband given as the mode is split into mode "SSB" and a submode, so a spot on "USB"
        // is judged as SSB. The comparison is exact: "usb" passes through unchanged.
        if (spot.mode == "USB" || spot.mode == "LSB") {
            c.mode = "SSB";
            c.submode = spot.mode;
        } else {
            c.mode = spot.mode;
        }
        // A spot's references belong to the station heard, hence the remote side for all of them.
        for (const SpotProbeReference& ref : spot.references)
            c.references.push_back({ref.program, unicode::ascii_upper(unicode::trim(ref.code)), model::Side::remote});
        // Called last, when the call, time, band and references it may draw on are in place.
        cty::complete(c);
        contacts.push_back(std::move(c));
    }

    const std::vector<programs::Program> list = programs::list(s);
    // Keys and labels are views into list, which has to stay unchanged until the answer is built.
    // The reference program's name is preferred, and the rules' own name stands in when it is
    // absent or empty.
    std::unordered_map<std::string_view, std::string_view> labels;
    for (const programs::Program& p : list) {
        const auto& rp = p.rules.reference_program;
        labels.emplace(p.digest, rp && !rp->empty() ? std::string_view(*rp) : std::string_view(p.rules.name));
    }
    const auto verdicts = programs::gains_many(list, log.state(), log.views(), contacts);

    json::Value answer = json::Value::array();
    for (std::size_t i = 0; i < spots.size(); ++i) {
        const SpotProbe& spot = spots[i];
        json::Value marks = json::Value::array();
        for (const SpotProbeReference& ref : spot.references) {
            std::uint64_t count = 0;
            // Trimmed and raised to upper case like the codes in the table; otherwise a spot typed
            // in small letters would show a count of 0.
            const auto it = by_code.find(unicode::ascii_upper(unicode::trim(ref.code)));
            if (it != by_code.end()) {
                // Made once per reference, so the family test on the spot's program is not
                // repeated for each program held under the code.
                const ProgramName name(ref.program);
                for (std::string_view held : it->second)
                    if (name.matches(held)) ++count;
            }
            json::Value m = json::Value::object();
            m.set("code", json::Value(ref.code));
            m.set("count", json::Value(count));
            m.set("program", json::Value(ref.program));
            marks.push(std::move(m));
        }
        // The spot's mode is used as it was given, not the SSB form put into the trial contact.
        const auto w = worked.find(worked_key(spot.call, spot.band, bands::slot_group(spot.mode)));
        // Collects the labels of one verdict in the order the entries came. A label equal to the
        // one just written is skipped, so neighbouring programs with the same label show once. The
        // any flag is needed because last starts out empty and an empty label would otherwise look
        // like a repeat.
        auto named = [&](programs::Verdict wanted) {
            json::Value out = json::Value::array();
            std::string_view last;
            bool any = false;
            for (const programs::VerdictEntry& v : verdicts[i]) {
                if (v.verdict != wanted) continue;
                const auto label = labels.find(v.digest);
                if (label == labels.end()) continue;
                if (any && label->second == last) continue;
                last = label->second;
                any = true;
                out.push(json::Value(std::string(last)));
            }
            return out;
        };
        json::Value o = json::Value::object();
        o.set("b4", json::Value(w != worked.end()));
        o.set("marks", std::move(marks));
        o.set("new_in", named(programs::Verdict::fresh));
        // The iterator is read only after it is known to be valid, so a station not worked before
        // gives false for both b4 and today.
        o.set("today", json::Value(w != worked.end() && w->second));
        o.set("wait_in", named(programs::Verdict::wait));
        answer.push(std::move(o));
    }
    return answer;
}

}  // namespace

// Finds the program's current directory by its summary, then answers from the cache if the digest
// still matches and builds the code set if not. A null result means that there is no directory,
// which reference_marks passes on as an empty catalog value.
std::shared_ptr<const CatalogCodes> Desktop::catalog_codes(store::Store& store, std::string_view program) {
    // The whole WWFF family shares one key, so its programs use one directory and one cache entry.
    // Other names are trimmed and raised to upper case, so that spellings do not multiply the
    // entries.
    const std::string key =
        rules::wwff_family(program) ? std::string("WWFF") : unicode::ascii_upper(unicode::trim(program));
    // The summaries are read before the lock: a listing never waits on a build.
    const std::vector<catalog::Summary> summaries = catalog::list(store);
    const catalog::Summary* summary = nullptr;
    for (const catalog::Summary& s : summaries)
        if (unicode::equal_ascii_nocase(s.program, key)) {
            summary = &s;
            break;
        }
    if (!summary) return nullptr;

    // Held through the build as well, so two callers wanting the same directory do not both read
    // it: the second waits and then finds the finished set.
    std::lock_guard lock(log_caches_.catalog_mutex_);
    // The digest is stored beside the set, so a directory that has changed fails this test and is
    // read again.
    if (const auto it = log_caches_.catalog_cache_.find(key);
        it != log_caches_.catalog_cache_.end() && it->second.first == summary->digest)
        return it->second.second;
    // Runs only when the cache cannot answer, and while the lock is held, so the callback must not
    // come back into this function.
    if (log_caches_.on_catalog_read_) log_caches_.on_catalog_read_();
    const std::optional<catalog::Catalog> directory = catalog::for_program(store, key);
    // Nothing is cached on this path, so the next call tries again.
    if (!directory) return nullptr;
    auto codes = std::make_shared<CatalogCodes>();
    codes->source = summary->source;
    codes->codes.reserve(directory->entries.size());
    // Codes are stored in the normalised form that reference_marks also uses for its lookup. If
    // two entries normalise to the same code, the later one decides whether it is retired.
    for (const catalog::Entry& e : directory->entries)
        codes->codes.insert_or_assign(catalog::normalized_code(e.code), e.retired);
    // Shared as const: callers can go on using an older set after a newer one has replaced it in
    // the cache, and none of them can change it.
    std::shared_ptr<const CatalogCodes> shared = std::move(codes);
    log_caches_.catalog_cache_.insert_or_assign(key, std::make_pair(summary->digest, shared));
    return shared;
}

// Both commands are local to this file and are reached from outside through these names.
void fill_marks(Handlers& h) {
    h.set("reference_marks", reference_marks);
    h.set("spot_marks", spot_marks);
}

}  // namespace kelvorn::desktop
