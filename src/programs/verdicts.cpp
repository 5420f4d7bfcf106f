// Verdicts for contacts being entered, the key-set cache behind them, and the
// listings of kept reports.
#include "programs/verdicts.hpp"

#include <algorithm>

#include "json/json.hpp"
#include "model/passes.hpp"
#include "programs/registry.hpp"
#include "programs/report.hpp"
#include "store/store.hpp"
#include "store/tables.hpp"
#include "unicode/unicode.hpp"

namespace kelvorn::programs {

// Shared by every caller in the process. It holds key sets for one log digest at a time, so its
// entries need only name the program and station.
KeyCache KEYS;

namespace {

// The log digest is not part of the key because `KeyCache` compares it separately.
std::string cache_key(const Program& p) { return p.digest + ":" + p.station_callsign; }

// The result points into `views`, so the views must stay alive and in place while it is used.
// Sorting by id gives the same order however the input was arranged; views with equal ids keep
// their input order.
std::vector<const model::QsoView*> pointers_of(std::span<const model::QsoView> views) {
    std::vector<const model::QsoView*> out;
    out.reserve(views.size());
    for (const model::QsoView& v : views) out.push_back(&v);
    std::stable_sort(out.begin(), out.end(), [](const model::QsoView* a, const model::QsoView* b) { return a->id < b->id; });
    return out;
}

// The key sets of one program over every view, built without any lock held.
std::shared_ptr<const KeySets> build(const Program& program, const rules::RulePack& worked, const LogState& state,
                                     Views views) {
    KEYS.count_build();
    auto sets = std::make_shared<KeySets>();
    const rules::RulePack& own = program.rules;
    for (const model::QsoView* view : views) {
        const model::Qso* contact = view->qso();
        if (!contact) continue;
        if (!program.station_callsign.empty() && contact->station_callsign != program.station_callsign) continue;
        try {
            // A stored contact that does not validate is left out of both sets rather than failing
            // the verdicts for the whole log.
            contact->validate();
        } catch (const Error&) {
            continue;
        }
        // Keys follow the scoring alone, so the two packs share them.
        std::optional<std::vector<rules::ScoringKey>> keys;
        // The `true` asks for the refusal as if the contact were credited, so a missing
        // confirmation does not keep it out of the worked set. The keys are copied into the set
        // since the confirmed part below may still need them.
        if (!worked.refusal(*contact, true)) {
            keys = own.keys(*contact, view->id);
            if (keys)
                for (const rules::ScoringKey& k : *keys) sets->worked.insert(k);
        }
        // Now the program's own pack decides. An uncredited contact still reaches the confirmed
        // set when the rules do not set `confirmed_only`, so "confirmed" here means counted by the
        // program. With `confirmed_only` set, only credited contacts pass.
        const bool credited = own.credits(*view, *contact, state.sources);
        if (own.refusal(*contact, credited) || !(credited || !own.filter.confirmed_only)) continue;
        // The keys are still unset when the worked pack refused the contact above. This is their
        // last use, so they can be moved into the set.
        if (!keys) keys = own.keys(*contact, view->id);
        if (keys)
            for (rules::ScoringKey& k : *keys) sets->confirmed.insert(std::move(k));
    }
    return sets;
}

// Looks in the cache first and builds on a miss. No lock is held between the two, so callers that
// miss together may each build the same sets; the last one stored stays, and each caller still
// holds valid sets of its own.
std::shared_ptr<const KeySets> key_sets(const Program& program, const rules::RulePack& worked, const LogState& state,
                                        Views views) {
    std::string key = cache_key(program);
    if (std::shared_ptr<const KeySets> held = KEYS.find(state.digest, key)) return held;
    std::shared_ptr<const KeySets> built = build(program, worked, state, views);
    KEYS.store(state.digest, std::move(key), built);
    return built;
}

// Tests run from cheap to costly, and the key sets are fetched only when the rest has not settled
// the answer. The worked pack is used because a contact being entered has no confirmation yet, and
// the nil id stands in for the id it has not been given.
Verdict verdict_of(const Program& program, const LogState& state, Views views, const model::Qso& contact) {
    if (!program.station_callsign.empty() &&
        !unicode::equal_ascii_nocase(program.station_callsign, contact.station_callsign))
        return Verdict::none;
    const rules::RulePack worked = worked_pack(program.rules);
    const std::optional<std::vector<rules::ScoringKey>> keys = worked.keys(contact, base::Uuid::nil());
    const std::optional<std::string_view> refused = worked.refusal(contact, true);
    if (refused || !keys || keys->empty()) return Verdict::none;
    // Counted by id, every contact is a new one: no key sets are needed.
    if (program.rules.scoring && program.rules.scoring->unique_by.empty()) return Verdict::fresh;
    const std::shared_ptr<const KeySets> sets = key_sets(program, worked, state, views);
    // One unworked key is enough for `fresh`, and one unconfirmed key for `wait`. With keys A and
    // B, A in both sets and B only in the worked one, the answer is `wait`; if B were in neither
    // it would be `fresh`. `done` needs every key confirmed.
    for (const rules::ScoringKey& k : *keys)
        if (!sets->worked.contains(k)) return Verdict::fresh;
    for (const rules::ScoringKey& k : *keys)
        if (!sets->confirmed.contains(k)) return Verdict::wait;
    return Verdict::done;
}

// The kept report of a program, or none when there is no row or it does not
// read (a format change or a downgrade must not take every listing down with
// it); a database failure is passed on.
std::optional<Report> kept_report(store::Store& store, const Program& program) {
    const std::optional<std::string> text =
        store::detail::row_text(store.connection(), store::Table::meta, report_key(program.digest, program.station_callsign));
    if (!text) return std::nullopt;
    // Only the parsing is guarded. The row is fetched before the `try`, so that a database error
    // is not mistaken for an unreadable report.
    try {
        return store::detail::read_whole<Report>(*text);
    } catch (const Error&) {
        return std::nullopt;
    }
}

json::Value with(const Program& program, std::string key, json::Value value) {
    json::Value object = json::to_value(program);
    object.set(std::move(key), std::move(value));
    return object;
}

// Goes through `trimmed` to empty the per-contact evaluation lists, then drops the other bulky
// parts. The scores, target, exclusions and warnings remain. Without a kept report the result is a
// default `json::Value`.
json::Value summary_of(store::Store& store, const Program& program) {
    std::optional<Report> report = kept_report(store, program);
    if (!report) return json::Value();
    Report slim = Report::trimmed(std::move(*report));
    slim.completion.reset();
    slim.entities.clear();
    slim.bands.clear();
    // The gains panel reads no grid, and summaries go out on every keystroke:
    // a DXCC grid holds an id per worked contact.
    slim.grid.reset();
    return json::to_value(slim);
}

}  // namespace

std::size_t ScoringKeyHash::operator()(const rules::ScoringKey& key) const noexcept {
    // Starting from the length and multiplying before each step makes the order of the parts
    // count. Two parts with hashes H1 and H2 give ((2 * 1000003) ^ H1) * 1000003 ^ H2, with
    // unsigned wrap-around; an empty key gives 0.
    std::size_t h = key.size();
    for (const std::string& part : key) h = h * 1'000'003u ^ std::hash<std::string>{}(part);
    return h;
}

// The text for `fresh` is "new", a C++ keyword that cannot name an enumerator. The views point at
// literals, so they stay valid.
std::string_view to_string(Verdict verdict) noexcept {
    switch (verdict) {
        case Verdict::none: return "none";
        case Verdict::fresh: return "new";
        case Verdict::wait: return "wait";
        case Verdict::done: return "done";
    }
    return "none";
}

void VerdictEntry::write(json::Writer& w) const {
    w.begin_object();
    w.member("digest", digest);
    w.member("station", station);
    w.member("gain", to_string(verdict));
    w.end_object();
}

// Misses when the cache holds another log digest. The shared pointer keeps the sets alive for the
// caller even if `store` or `reset` drops them from the cache meanwhile.
std::shared_ptr<const KeySets> KeyCache::find(std::string_view digest, std::string_view key) {
    std::lock_guard lock(mutex_);
    if (!digest_ || *digest_ != digest) return nullptr;
    const auto it = sets_.find(key);
    return it == sets_.end() ? nullptr : it->second;
}

void KeyCache::store(std::string_view digest, std::string key, std::shared_ptr<const KeySets> sets) {
    // What is replaced is released after the lock: freeing a large set is no
    // work to do while other callers wait.
    std::map<std::string, std::shared_ptr<const KeySets>, std::less<>> old;
    {
        std::lock_guard lock(mutex_);
        // Sets of another log state are worthless for this one, so they all go together: with
        // three programs cached for digest A, storing one for B leaves just that one. The digest
        // and the map must change under the same lock, or `find` could return sets of the wrong
        // log.
        if (!digest_ || *digest_ != digest) {
            digest_ = std::string(digest);
            old.swap(sets_);
        }
        sets_.insert_or_assign(std::move(key), std::move(sets));
    }
}

void KeyCache::reset() {
    std::map<std::string, std::shared_ptr<const KeySets>, std::less<>> old;
    {
        std::lock_guard lock(mutex_);
        digest_.reset();
        old.swap(sets_);
    }
    builds_.store(0);
}

// Keeps the order of the input. `judge` does not filter by itself, so `gains_many` applies this
// once before it goes through the contacts.
std::vector<Program> judged(const std::vector<Program>& programs) {
    std::vector<Program> out;
    for (const Program& p : programs)
        if (p.active && p.rules.role != rules::Role::activator) out.push_back(p);
    return out;
}

// A contact that does not validate gives an empty list, not a row of "none" entries. Otherwise
// there is one entry per program, in the order given.
std::vector<VerdictEntry> judge(const std::vector<Program>& programs, const LogState& state, Views views,
                                const model::Qso& contact) {
    try {
        contact.validate();
    } catch (const Error&) {
        return {};
    }
    std::vector<VerdictEntry> out;
    out.reserve(programs.size());
    for (const Program& p : programs)
        out.push_back(VerdictEntry{p.digest, p.station_callsign, verdict_of(p, state, views, contact)});
    return out;
}

std::vector<std::vector<VerdictEntry>> gains_many(const std::vector<Program>& programs, const LogState& state,
                                                  Views views, std::span<const model::Qso> contacts) {
    if (contacts.empty()) return {};
    const std::vector<Program> chosen = judged(programs);
    // The first contact that needs a program's key sets pays for building them; later ones find
    // them in `KEYS` as long as the cached digest stays the same.
    return model::program_verdicts(contacts,
                                   [&](const model::Qso& contact) { return judge(chosen, state, views, contact); });
}

std::vector<std::vector<VerdictEntry>> gains_many(store::Store& store, std::span<const model::QsoView> views,
                                                  std::span<const model::Qso> contacts) {
    if (contacts.empty()) return {};
    const LogState state = log_state(store);
    const std::vector<Program> programs = list(store);
    // The sorted pointers are a temporary, which lives until the call has returned; nothing may
    // hold on to them longer.
    return gains_many(programs, state, pointers_of(views), contacts);
}

std::vector<VerdictEntry> gains(store::Store& store, std::span<const model::QsoView> views, const model::Qso& contact) {
    // The span covers the caller's contact in place, as a batch of one, so both forms of `gains`
    // judge exactly as `gains_many` does.
    std::vector<std::vector<VerdictEntry>> all = gains_many(store, views, std::span<const model::Qso>(&contact, 1));
    return all.empty() ? std::vector<VerdictEntry>{} : std::move(all.front());
}

std::vector<VerdictEntry> gains(const std::vector<Program>& programs, const LogState& state, Views views,
                                const model::Qso& contact) {
    std::vector<std::vector<VerdictEntry>> all =
        gains_many(programs, state, views, std::span<const model::Qso>(&contact, 1));
    return all.empty() ? std::vector<VerdictEntry>{} : std::move(all.front());
}

// ---- cards and summaries ---------------------------------------------------------------

json::Value cards(store::Store& store) {
    const LogState state = log_state(store);
    return cards(store, state, list(store));
}

json::Value cards(store::Store& store, const LogState& state, const std::vector<Program>& programs) {
    json::Value out = json::Value::array();
    for (const Program& p : programs) {
        std::optional<Report> report = kept_report(store, p);
        // Must be worked out before the report is moved from below. A report is stale once the log
        // digest or the program's digest differs from the current one; a program without a report
        // is not stale.
        const bool stale = report && !(report->log_digest == state.digest && report->program.digest == p.digest);
        // A report goes on only as text, and a DXCC grid's tree holds a string
        // per contact id of every cell: write it once, straight to text.
        json::Value card = with(p, "last_result",
                                report ? json::Value(json::written(Report::trimmed(std::move(*report))))
                                       : json::Value());
        card.set("stale", json::Value(stale));
        out.push(std::move(card));
    }
    return out;
}

// `read` runs without the lock, so a slow read does not block other callers, but two that miss the
// same key may both read it.
json::Value Summaries::get(const std::string& key, const std::function<json::Value()>& read) {
    std::uint64_t generation;
    {
        std::lock_guard lock(mutex_);
        if (const auto it = held_.find(key); it != held_.end()) return it->second;
        generation = generation_;
    }
    json::Value value = read();
    // Counts each read that returned, including those whose value is not kept below.
    reads_.fetch_add(1);
    std::lock_guard lock(mutex_);
    // A row written meanwhile may be newer than what was read: keep nothing then.
    if (generation == generation_) held_.insert_or_assign(key, value);
    return value;
}

void Summaries::changed() {
    // Declared before the lock so that it is destroyed after it: the old values are freed once the
    // mutex is released. The generation must rise under the same lock that empties the map, or a
    // read under way could put an outdated value back.
    std::map<std::string, json::Value> old;
    std::lock_guard lock(mutex_);
    ++generation_;
    old.swap(held_);
}

json::Value scores(store::Store& store) { return scores(store, list(store), nullptr); }

// Programs that are switched off are left out, unlike in `cards`. With `summaries` the value comes
// from that cache under the report's key, and its owner must call `changed` when kept reports
// change; with null each report is read afresh.
json::Value scores(store::Store& store, const std::vector<Program>& programs, Summaries* summaries) {
    json::Value out = json::Value::array();
    for (const Program& p : programs) {
        if (!p.active) continue;
        const auto read = [&] { return summary_of(store, p); };
        json::Value last = summaries ? summaries->get(report_key(p.digest, p.station_callsign), read) : read();
        out.push(with(p, "last_result", std::move(last)));
    }
    return out;
}

}  // namespace kelvorn::programs
