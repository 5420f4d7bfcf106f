// One pack over the contact views of a log. The result depends on the pack, the
// set of views (never their order) and the judge the caller chose; every view
// ends up counted or excluded with its reason.
#include <algorithm>
#include <unordered_map>
#include <unordered_set>

#include "base/error.hpp"
#include "base/time.hpp"
#include "crypto/crypto.hpp"
#include "rules/detail.hpp"
#include "rules/rules.hpp"
#include "i18n/i18n.hpp"

namespace kelvorn::rules {

namespace {

constexpr std::string_view TRUST = "local unsigned template; not official credit";
constexpr std::string_view OUTSIDE_WINDOW = "outside time/band/mode filter";

// An absent bound leaves that side of the window open.
struct Window {
    std::optional<base::DateTime> start, end;
};

// Parses the bounds once, so that a run over many contacts does not read them again for each.
Window window_of(const Filter& f) {
    Window w;
    if (f.start_utc) w.start = base::parse_rfc3339(*f.start_utc);
    if (f.end_utc) w.end = base::parse_rfc3339(*f.end_utc);
    return w;
}

using detail::contains;
using detail::earlier;

// `validated`: the contact passed Qso::validate, so its own time reads; it is
// read here only when the filter has a window to hold it against.
std::optional<std::string_view> refusal_in(const Filter& f, const Window& w, const model::Qso& contact,
                                           bool confirmed, bool validated) {
    // The first test that fails gives the reason, so the order of these tests is part of the
    // result; evaluate_grouped relies on confirmation coming first.
    if (f.confirmed_only && !confirmed) return "no recorded confirmation";
    if (!f.dxcc.empty()) {
        const std::optional<std::string> entity = dxcc(contact, "DXCC");
        // dxcc() gives plain decimal of 1 to 999.
        const auto number = entity ? static_cast<std::uint16_t>(std::stoul(*entity)) : std::uint16_t{0};
        // The 0 that stands in for an absent entity is never looked up, because `!entity` decides
        // first.
        if (!entity || !contains(f.dxcc, number)) return "outside DXCC filter";
    }
    if (!validated || w.start || w.end) {
        const base::DateTime start = base::parse_rfc3339(contact.start_utc);
        // The start is included and the end is not: a window from 10:00 to 11:00 takes a contact
        // at 10:00:00 and refuses one at 11:00:00.
        if (w.start && earlier(start, *w.start)) return OUTSIDE_WINDOW;
        if (w.end && !earlier(start, *w.end)) return OUTSIDE_WINDOW;
    }
    if (!f.bands.empty() && !contains(f.bands, contact.band)) return OUTSIDE_WINDOW;
    if (!f.modes.empty() && !contains(f.modes, contact.mode)) return OUTSIDE_WINDOW;
    return std::nullopt;
}

// Chosen once per run from the pack's dimensions, not from the contact: a pack that scores by both
// DXCC and a reference reports the DXCC reason for every contact without keys.
std::string_view missing_dimension(const std::vector<Field>& unique_by) {
    if (contains(unique_by, Field::dxcc)) return "missing or invalid DXCC";
    if (contains(unique_by, Field::field)) return "missing or invalid field value";
    if (contains(unique_by, Field::wpx_prefix)) return "no WPX prefix in callsign";
    return "missing reference for scoring";
}

// Starts from the number of parts and mixes them in sequence, so the same parts in another order
// usually hash differently. Equality still compares the whole key.
struct KeyHash {
    std::size_t operator()(const ScoringKey& key) const noexcept {
        std::size_t h = key.size();
        for (const std::string& part : key)
            h = h * 1'000'003u ^ std::hash<std::string>{}(part);
        return h;
    }
};

// Relies on the views being sorted by id, as it looks only at the last entry. Of several views
// with one id, the last reason given stays.
void exclude(Evaluation& e, const base::Uuid& id, std::string_view reason) {
    // Views come in id order, so an entry goes at the end, or replaces the
    // entry of an earlier view with the same id.
    if (!e.excluded.empty() && std::prev(e.excluded.end())->first == id) {
        std::prev(e.excluded.end())->second = reason;
        return;
    }
    e.excluded.emplace_hint(e.excluded.end(), id, std::string(reason));
}

// The contact a view brings to a run, or none when the view is excluded (its
// reason recorded); a conflict also marks the evaluation incomplete.
const model::Qso* admitted(Evaluation& e, const model::QsoView& view, bool validated) {
    // An incomplete evaluation can never be achieved, however high its score. A view that is both
    // in conflict and deleted is reported as a conflict.
    if (view.conflict) e.complete = false;
    if (view.conflict || view.deleted) {
        exclude(e, view.id, view.conflict ? "unresolved conflict" : "deleted");
        return nullptr;
    }
    const model::Qso* contact = view.qso();
    if (!contact) {
        exclude(e, view.id, "deleted");
        return nullptr;
    }
    // Input not marked as validated is checked here, which is why the runs can then call
    // refusal_in with `validated` true.
    if (!validated) contact->validate();
    return contact;
}

// Must run before a run dereferences `scoring` and `requirements`, both of which are optional in a
// pack.
void check_evaluable(const RulePack& pack) {
    pack.validate();
    if (!pack.scoring) throw Error(i18n::text("ten pakiet nie ma zasad punktacji", "this pack has no scoring rules"));
    if (!pack.requirements) throw Error(i18n::text("ten pakiet nie ma wymagań punktacji", "this pack has no scoring requirements"));
}

}  // namespace

// The builtin returns true when the product does not fit 64 bits, and the run then ends with an
// error. saturating_product can cap instead because its result is only held against a limit, while
// this one is the score itself.
std::uint64_t checked_product(std::uint64_t a, std::uint64_t b) {
    std::uint64_t out;
    if (__builtin_mul_overflow(a, b, &out)) throw Error(i18n::text("wynik przekracza zakres liczb", "score overflow"));
    return out;
}

// Parses the window again on each call and treats the contact as not validated, so its time is
// read even when the filter has no window.
std::optional<std::string_view> RulePack::refusal(const model::Qso& contact, bool confirmed) const {
    return refusal_in(filter, window_of(filter), contact, confirmed, false);
}

// With credit channels listed, any one of them is enough and nothing else counts: under lotw
// alone, a contact with only QSL_RCVD "Y" is not credited. With none listed, the contact's own
// fields or the mere presence of its id in `sources` will do.
bool RulePack::credits(const model::QsoView& view, const model::Qso& contact, const SourceMap& sources) const {
    const auto it = sources.find(view.id);
    if (!filter.credit.empty()) {
        // A contact without an entry gets an empty list, so qrz and qsl_file fail while the
        // field-based channels can still confirm it.
        const std::span<const std::string> known =
            it == sources.end() ? std::span<const std::string>() : std::span<const std::string>(it->second);
        return std::any_of(filter.credit.begin(), filter.credit.end(),
                           [&](Channel c) { return confirms(c, contact, known); });
    }
    return recorded_confirmation(contact) || it != sources.end();
}

// Names the engine by the features the pack uses, testing the highest number first: a pack with
// both confirmed_only and a DXCC filter gets /3, not /2.
std::string_view RulePack::engine() const noexcept {
    const auto scores_by = [&](Field f) {
        return scoring && (contains(scoring->unique_by, f) || scoring->multiplier == f);
    };
    if (field || (logging && (!logging->sent.empty() || logging->received)) || !filter.dxcc.empty() ||
        !filter.credit.empty() || scores_by(Field::field) || scores_by(Field::wpx_prefix) ||
        (requirements && !requirements->activation_unique_by.empty()))
        return "vizeroz-evaluator/3";
    if (filter.confirmed_only || scores_by(Field::dxcc)) return "vizeroz-evaluator/2";
    return "vizeroz-evaluator/1";
}

namespace {

// Sorts pointers, not views, so the views must outlive the PreparedInput. Without a digest,
// input_digest keeps its default.
PreparedInput sorted_input(std::vector<const model::QsoView*> sorted, bool digest) {
    PreparedInput out;
    out.sorted = std::move(sorted);
    const auto by_id = [](const model::QsoView* a, const model::QsoView* b) { return a->id < b->id; };
    // Input already in order skips the sort. Otherwise the stable sort leaves views with the same
    // id in the order they were given.
    if (!std::is_sorted(out.sorted.begin(), out.sorted.end(), by_id))
        std::stable_sort(out.sorted.begin(), out.sorted.end(), by_id);
    if (!digest) return out;

    // The digest of the JSON array of the views, one view's text at a time.
    crypto::Sha256Stream sha;
    // Hashing the brackets, commas and texts piece by piece gives the digest of the whole array
    // without building it in memory; no views at all hash as "[]".
    sha.update("[");
    bool first = true;
    for (const model::QsoView* v : out.sorted) {
        if (!first) sha.update(",");
        first = false;
        sha.update(crypto::canonical(*v));
    }
    sha.update("]");
    out.input_digest = sha.finish();
    return out;
}

}  // namespace

PreparedInput prepare(std::span<const model::QsoView> views) {
    std::vector<const model::QsoView*> sorted;
    sorted.reserve(views.size());
    for (const model::QsoView& v : views) sorted.push_back(&v);
    return sorted_input(std::move(sorted), true);
}

PreparedInput prepare(std::span<const model::QsoView* const> views, bool digest) {
    return sorted_input(std::vector<const model::QsoView*>(views.begin(), views.end()), digest);
}

// Takes each view through admission, the judge, the filter and its scoring keys, and the first
// step that fails records the reason. A contact is included only if it adds at least one new key;
// units count the keys, not the contacts.
Evaluation RulePack::evaluate_judged(const PreparedInput& input, const Judge& judge) const {
    check_evaluable(*this);
    const Scoring& sc = *scoring;
    const Requirements& req = *requirements;
    const Window window = window_of(filter);

    Evaluation e;
    e.pack_digest = crypto::digest(*this);
    e.input_digest = input.input_digest;
    e.engine = std::string(engine());
    e.trust = std::string(TRUST);

    // Only the sizes of these sets, and whether one grew, are ever observed.
    // Keyed by id, the views come in id order, so an id already counted can
    // only be the one counted last.
    std::uint64_t id_keys = 0;
    std::optional<base::Uuid> last_id;
    std::unordered_set<ScoringKey, KeyHash> keys_seen;
    std::unordered_set<std::string> multiplier_values;
    // Only the required calls are looked for among the counted ones.
    std::unordered_map<std::string_view, bool> required_calls;
    // The map's keys are views of the strings in the pack's requirements, which stay in place for
    // the whole run.
    for (const std::string& call : req.required_calls) required_calls.emplace(call, false);
    const bool keyed_by_id = sc.unique_by.empty();
    const std::string_view no_value = missing_dimension(sc.unique_by);

    for (const model::QsoView* view : input.sorted) {
        const model::Qso* contact = admitted(e, *view, input.validated);
        if (!contact) continue;
        const bool confirmed = judge(*view, *contact);
        if (const auto reason = refusal_in(filter, window, *contact, confirmed, true)) {
            exclude(e, view->id, *reason);
            continue;
        }
        bool grew = false;
        if (keyed_by_id) {
            // An empty optional differs from every id, so the first view always counts.
            grew = last_id != view->id;
            if (grew) {
                ++id_keys;
                last_id = view->id;
            }
        } else {
            std::optional<std::vector<ScoringKey>> keys = this->keys(*contact, view->id);
            if (!keys) {
                exclude(e, view->id, "too many scoring keys");
                continue;
            }
            if (keys->empty()) {
                exclude(e, view->id, no_value);
                continue;
            }
            // The insertion stands left of `||` so that it runs for every key; the other way
            // round, the first new key would keep the rest from being stored. With A already seen,
            // a contact with A and B adds one unit and is included.
            for (ScoringKey& key : *keys) grew = keys_seen.insert(std::move(key)).second || grew;
        }
        if (!grew) {
            exclude(e, view->id, "duplicate scoring key");
            continue;
        }
        e.included.push_back(view->id);
        if (!required_calls.empty())
            if (const auto it = required_calls.find(contact->call); it != required_calls.end()) it->second = true;
        // Only included contacts reach this line, so a duplicate adds no multiplier value. One
        // without a value still adds its units.
        if (sc.multiplier)
            for (std::string& v : values(*sc.multiplier, *contact)) multiplier_values.insert(std::move(v));
    }

    e.units = keyed_by_id ? id_keys : keys_seen.size();
    if (sc.multiplier) e.multiplier = multiplier_values.size();
    // 12 units at 2 points with 5 multiplier values score 120; against a minimum of 150, 30 are
    // missing. A pack whose multiplier found no values scores 0.
    e.score = checked_product(checked_product(e.units, sc.points), e.multiplier);
    // Compared before subtracting, since the unsigned difference would wrap once the score passes
    // the minimum.
    e.missing_score = e.score >= req.minimum_score ? 0 : req.minimum_score - e.score;
    // Walks the pack's own list, not the map, so missing calls come out in the pack's order.
    for (const std::string& call : req.required_calls)
        if (!required_calls.at(call)) e.missing_calls.push_back(call);
    e.achieved = e.complete && e.missing_score == 0 && e.missing_calls.empty();
    return e;
}

// Does three runs in one pass: credited by the first judge, recorded by the second, and worked
// without asking for confirmation. Each is kept for the whole input and for each group; only the
// credited run over the whole input yields a full Evaluation, the others just scores, marks and
// counts.
GroupedRuns RulePack::evaluate_grouped(const PreparedInput& input, const Judge& credit,
                                       const Judge& recorded_or_sourced, std::span<const std::uint32_t> group_of,
                                       std::size_t groups) const {
    check_evaluable(*this);
    // Groups are matched by position in `input.sorted`, so `group_of` must follow the sorted
    // order, not the order in which the caller first had the views.
    if (group_of.size() != input.sorted.size()) throw kelvorn::fault("a group is needed for every view");
    const Scoring& sc = *scoring;
    const Requirements& req = *requirements;
    const Window window = window_of(filter);
    // The worked run's filter: the same but for confirmed_only, which is all a
    // judge's answer is read for, so that run has none.
    Filter open = filter;
    open.confirmed_only = false;

    GroupedRuns out;
    Evaluation& e = out.credited;
    e.pack_digest = crypto::digest(*this);
    e.input_digest = input.input_digest;
    e.engine = std::string(engine());
    e.trust = std::string(TRUST);
    out.groups.resize(groups);
    out.marks.assign(input.sorted.size(), 0);

    // The order fixes the bit each run sets in `seen` and `marks`: 1 for credited, 2 for recorded,
    // 4 for worked. RUNS is only their count.
    enum Run : std::size_t { CREDITED, RECORDED, WORKED, RUNS };
    // One scope of the three runs: the whole input, or one group. A scoring key
    // is seen by a run once its bit is set in `seen` (indexed by the key's
    // number); keyed by id, the views come in id order, so an id already counted
    // can only be the one a run counted last.
    struct Scope {
        std::vector<std::uint8_t> seen;
        std::uint64_t units[RUNS] = {};
        std::optional<base::Uuid> last_id[RUNS];
        std::unordered_set<std::string> multiplier[RUNS];
    };
    // Scope 0 is the whole input and scope g + 1 is group g.
    std::vector<Scope> scopes(groups + 1);
    // Each distinct scoring key once, numbered in the order first met.
    std::unordered_map<ScoringKey, std::uint32_t, KeyHash> numbers;
    std::vector<std::uint32_t> numbered;
    std::unordered_map<std::string_view, bool> required_calls;
    for (const std::string& call : req.required_calls) required_calls.emplace(call, false);
    const bool keyed_by_id = sc.unique_by.empty();
    const std::string_view no_value = missing_dimension(sc.unique_by);

    for (std::size_t at = 0; at < input.sorted.size(); ++at) {
        const model::QsoView* view = input.sorted[at];
        const model::Qso* contact = admitted(e, *view, input.validated);
        if (!contact) continue;
        // The reason each run refuses the contact for, if any. Judges are asked
        // only when their answer is read.
        const std::optional<std::string_view> rest = refusal_in(open, window, *contact, false, true);
        std::optional<std::string_view> refused[RUNS] = {rest, rest, rest};
        if (filter.confirmed_only) {
            // Replaces a reason already in `rest`, because refusal_in tests confirmation before
            // anything else and both ways must report the same reason.
            if (!credit(*view, *contact)) refused[CREDITED] = "no recorded confirmation";
            if (!recorded_or_sourced(*view, *contact)) refused[RECORDED] = "no recorded confirmation";
        }
        if (refused[CREDITED]) exclude(e, view->id, *refused[CREDITED]);
        // A contact the credited run refuses goes on as long as another run takes it; typically an
        // unconfirmed one still counts as worked.
        if (refused[CREDITED] && refused[RECORDED] && refused[WORKED]) continue;

        numbered.clear();
        if (!keyed_by_id) {
            std::optional<std::vector<ScoringKey>> keys = this->keys(*contact, view->id);
            const std::optional<std::string_view> unkeyed =
                !keys ? std::optional<std::string_view>("too many scoring keys")
                      : keys->empty() ? std::optional<std::string_view>(no_value) : std::nullopt;
            if (unkeyed) {
                // A refusal by the credited run has already recorded its reason, and excluding
                // again would overwrite it.
                if (!refused[CREDITED]) exclude(e, view->id, *unkeyed);
                continue;
            }
            for (ScoringKey& key : *keys) {
                // The size is read before the insertion, so new keys get 0, 1, 2 and so on, while
                // a known key keeps its first number.
                const auto [it, added] = numbers.try_emplace(std::move(key), static_cast<std::uint32_t>(numbers.size()));
                numbered.push_back(it->second);
            }
        }
        const std::uint32_t group = group_of[at];
        // A view without a group counts for the whole input only. A group number not below
        // `groups` makes `at` throw.
        Scope* const own[2] = {&scopes.front(), group == GroupedRuns::NO_GROUP ? nullptr : &scopes.at(group + 1)};
        // Filled at the first need and shared by the runs and scopes of this contact, up to six,
        // so the values are worked out at most once.
        std::optional<std::vector<std::string>> multiplier_values;
        for (std::size_t run = 0; run < RUNS; ++run) {
            if (refused[run]) continue;
            const auto bit = static_cast<std::uint8_t>(1u << run);
            for (std::size_t which = 0; which < 2; ++which) {
                Scope* const scope = own[which];
                if (!scope) continue;
                bool grew = false;
                if (keyed_by_id) {
                    grew = scope->last_id[run] != view->id;
                    if (grew) {
                        ++scope->units[run];
                        scope->last_id[run] = view->id;
                    }
                } else {
                    // Scopes catch up with the numbering only when used; resize fills with zeros,
                    // so added keys start as unseen by every run.
                    if (scope->seen.size() < numbers.size()) scope->seen.resize(numbers.size());
                    // Goes through all the numbers without stopping at the first new one, as each
                    // adds a unit. Setting the bit at once keeps a key repeated within one contact
                    // from counting twice.
                    for (const std::uint32_t n : numbered)
                        if (!(scope->seen[n] & bit)) {
                            scope->seen[n] |= bit;
                            ++scope->units[run];
                            grew = true;
                        }
                }
                // The Evaluation's lists and required calls come from the credited run over the
                // whole input alone; the other scopes must not touch them.
                if (which == 0 && run == CREDITED) {
                    if (!grew) {
                        exclude(e, view->id, "duplicate scoring key");
                    } else {
                        e.included.push_back(view->id);
                        if (!required_calls.empty())
                            if (const auto it = required_calls.find(contact->call); it != required_calls.end())
                                it->second = true;
                    }
                }
                // Marks are judged within the contact's own group: a contact whose key was already
                // counted in another group is a duplicate for the whole input but still new here.
                if (which == 1) {
                    if (grew) out.marks[at] |= bit;
                    if (run == WORKED) {
                        if (!grew) out.marks[at] |= GroupedRuns::WORKED_DUPLICATE;
                        // Counts every contact the worked run takes in this group, duplicates too.
                        ++out.groups[group].worked_listed;
                    }
                }
                // Each run and scope gathers its own multiplier values, and only from contacts
                // that added a key there.
                if (grew && sc.multiplier) {
                    if (!multiplier_values) multiplier_values = values(*sc.multiplier, *contact);
                    for (const std::string& v : *multiplier_values) scope->multiplier[run].insert(v);
                }
            }
        }
    }

    // A pack without a multiplier counts as times 1, so units times points is the score.
    const auto score = [&](const Scope& scope, std::size_t run) {
        const std::uint64_t multiplier = sc.multiplier ? scope.multiplier[run].size() : 1;
        return checked_product(checked_product(scope.units[run], sc.points), multiplier);
    };
    const Scope& whole = scopes.front();
    e.units = whole.units[CREDITED];
    if (sc.multiplier) e.multiplier = whole.multiplier[CREDITED].size();
    e.score = score(whole, CREDITED);
    e.missing_score = e.score >= req.minimum_score ? 0 : req.minimum_score - e.score;
    for (const std::string& call : req.required_calls)
        if (!required_calls.at(call)) e.missing_calls.push_back(call);
    e.achieved = e.complete && e.missing_score == 0 && e.missing_calls.empty();
    out.recorded_score = score(whole, RECORDED);
    out.worked_score = score(whole, WORKED);
    for (std::size_t g = 0; g < groups; ++g) {
        // Group scores need not add up to the whole: a key met in two groups gives each of them a
        // unit but the whole input only one.
        out.groups[g].credited = score(scopes[g + 1], CREDITED);
        out.groups[g].recorded = score(scopes[g + 1], RECORDED);
        out.groups[g].worked = score(scopes[g + 1], WORKED);
    }
    return out;
}

Evaluation RulePack::evaluate_judged(std::span<const model::QsoView> views, const Judge& judge) const {
    // The pack is judged before the views are sorted and digested for nothing.
    check_evaluable(*this);
    // The prepared input is a temporary that lives until the call returns, and it points into
    // `views`. The overload called checks the pack again, as it can also be called directly.
    return evaluate_judged(prepare(views), judge);
}

Evaluation RulePack::evaluate_with(std::span<const model::QsoView> views,
                                   const std::set<base::Uuid>& confirmed_ids) const {
    // The ids can only add confirmations: a contact confirmed by its own fields counts even when
    // its id is not among them.
    return evaluate_judged(views, [&](const model::QsoView& view, const model::Qso& contact) {
        return recorded_confirmation(contact) || confirmed_ids.contains(view.id);
    });
}

Evaluation RulePack::evaluate_local(std::span<const model::QsoView> views) const {
    // With no ids given, only the contact's own QSL fields can confirm it.
    return evaluate_with(views, {});
}

Evaluation RulePack::evaluate_credited(std::span<const model::QsoView> views, const SourceMap& sources) const {
    // Unlike evaluate_with, this follows the pack's credit channels, so a contact whose fields
    // record a confirmation can still be refused when the pack credits other channels.
    return evaluate_judged(views, [&](const model::QsoView& view, const model::Qso& contact) {
        return credits(view, contact, sources);
    });
}

}  // namespace kelvorn::rules
