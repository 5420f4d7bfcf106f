/*
 * Decides which contact views a log filter keeps and turns a selection into the views it stands
 * for. FilterTest prepares the filter once; its full test checks what a list shows (query, firsts,
 * confirmation, ids, day, grid) and then the band, mode and activity choices. The walk in
 * each_kept runs that test over a cache value in log order and loads marks and firsts just when
 * the filter reads them. Both kept_views and Desktop::resolve go through this walk, so they agree
 * on what a filter selects.
 */
#include "desktop/log/log_filter.hpp"

#include <cstring>

#include "desktop/desktop.hpp"
#include "desktop/log/contact_column.hpp"
#include "desktop/log/view_cells.hpp"
#include "i18n/i18n.hpp"
#include "rules/channel.hpp"
#include "unicode/unicode.hpp"

namespace kelvorn::desktop {

namespace {


bool starts_ascii_nocase(std::string_view text, std::string_view prefix) noexcept {
    return text.size() >= prefix.size() && equal_ascii_nocase(text.substr(0, prefix.size()), prefix);
}

// A byte that starts a character: not a UTF-8 continuation byte.
bool starts_character(char c) noexcept { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }

}  // namespace

bool among(std::span<const std::string> list, std::string_view text) {
    if (list.empty()) return true;
    for (const std::string& item : list)
        if (equal_ascii_nocase(item, text)) return true;
    return false;
}

bool among_modes(std::span<const std::string> list, const model::Qso& qso) {
    if (list.empty()) return true;
    const std::string_view mode = qso.mode;
    const std::string_view submode = qso.submode;
    for (const std::string_view item : list) {
        if (equal_ascii_nocase(item, mode)) return true;
        // The length check makes the slices below fit exactly. For mode "MFSK" and submode "FT4"
        // the item must have 4 + 4 + 3 = 11 bytes, as the separator's middle dot takes two. An
        // empty submode is skipped, so a mode followed by a bare separator matches nothing.
        if (submode.empty() || item.size() != mode.size() + SUBMODE_SEPARATOR.size() + submode.size()) continue;
        if (equal_ascii_nocase(item.substr(0, mode.size()), mode) &&
            item.substr(mode.size(), SUBMODE_SEPARATOR.size()) == SUBMODE_SEPARATOR &&
            equal_ascii_nocase(item.substr(mode.size() + SUBMODE_SEPARATOR.size()), submode))
            return true;
    }
    return false;
}

std::size_t UuidHash::operator()(const base::Uuid& id) const noexcept {
    // Version 4 ids are random: eight of their bytes are a fine hash.
    std::uint64_t h = 0;
    std::memcpy(&h, id.bytes().data(), sizeof h);
    // Folds high bits into the low ones, which a table may use alone to pick a bucket.
    return static_cast<std::size_t>(h ^ (h >> 29));
}

// The filter is kept by reference and must outlive the test. A query of white space alone trims to
// empty and so counts as no query.
FilterTest::FilterTest(const LogFilter& filter)
    : filter_(filter), query_(unicode::to_lower(unicode::trim(filter.query))), ids_(filter.ids.begin(), filter.ids.end()) {}

bool FilterTest::finds(const model::Qso& qso) {
    // Text and query are both lower-cased, so the substring search ignores case.
    const auto has = [this](std::string_view text) {
        unicode::to_lower_into(text, buffer_);
        return buffer_.find(query_) != std::string::npos;
    };
    if (has(qso.call) || has(qso.station_callsign) || has(qso.operator_) || has(qso.comment) || has(qso.band) ||
        has(qso.mode) || has(qso.gridsquare) || has(qso.start_utc))
        return true;
    // Searches the values alone; a field's name never makes a contact match.
    for (const auto& [name, value] : qso.fields)
        if (has(value)) return true;
    std::string reference;
    for (const model::Reference& r : qso.references) {
        // Joined as program, colon, code, so a query may give either part or both, as in
        // "pota:us-0001".
        reference.assign(r.program).append(":").append(r.code);
        if (has(reference)) return true;
    }
    return false;
}

// The conditions are joined by "and", and an unset one passes. Without a shown contact the query,
// unconfirmed, day and grid conditions fail, while the others can still pass on the view's id
// alone.
bool FilterTest::keeps_shown(const model::QsoView& view, const model::Qso* shown, const FirstsTable& firsts,
                             const qrz::Marks& marks) {
    const LogFilter& f = filter_;
    if (!query_.empty() && (!shown || !finds(*shown))) return false;
    if (f.only_new && !firsts.contains(view.id)) return false;
    // A contact counts as confirmed through a mark or through its own recorded confirmation. This
    // line and the next are opposites, so a filter that sets both keeps nothing.
    if (f.unconfirmed && (marks.contains(view.id) || !shown || rules::recorded_confirmation(*shown))) return false;
    if (f.confirmed && !marks.contains(view.id) && !(shown && rules::recorded_confirmation(*shown))) return false;
    if (!ids_.empty() && !ids_.contains(view.id)) return false;
    // A plain text prefix, so a shorter day value takes in more contacts.
    if (!f.day.empty() && (!shown || !shown->start_utc.starts_with(f.day))) return false;
    if (!f.grid.empty()) {
        if (!shown) return false;
        const std::string& g = shown->gridsquare;
        if (g.size() < f.grid.size()) return false;
        // The prefix must end where a character ends, or the cut would fall inside a multi-byte
        // one. For the filter "JO90", "JO90XA" goes on with "X" and passes, while "JO9" was
        // already too short.
        if (g.size() > f.grid.size() && !starts_character(g[f.grid.size()])) return false;
        if (!starts_ascii_nocase(g, f.grid)) return false;
    }
    return true;
}

bool FilterTest::in_facets(const model::Qso& qso) const {
    // The activity is looked up only when activities are chosen.
    return among(filter_.bands, qso.band) && among_modes(filter_.modes, qso) &&
           (filter_.activities.empty() || among(filter_.activities, activity_of(qso)));
}

// Has to name each condition that keeps_shown tests. One added there and forgotten here would be
// skipped wherever callers take the short way on this answer.
bool FilterTest::keeps_every_shown() const noexcept {
    const LogFilter& f = filter_;
    return query_.empty() && !f.only_new && !f.unconfirmed && !f.confirmed && ids_.empty() && f.day.empty() &&
           f.grid.empty();
}

bool FilterTest::keeps_every_current() const noexcept {
    const LogFilter& f = filter_;
    return keeps_every_shown() && f.bands.empty() && f.modes.empty() && f.activities.empty();
}

bool FilterTest::keeps(const model::QsoView& view, const FirstsTable& firsts, const qrz::Marks& marks) {
    // Deleted and conflicted views are judged without a contact and never reach the facet choices.
    if (view.deleted || view.conflict) return keeps_shown(view, nullptr, firsts, marks);
    const model::Qso* current = view.qso();
    if (!keeps_shown(view, current, firsts, marks)) return false;
    if (!current) return true;
    return in_facets(*current);
}

bool keeps_shown(const LogFilter& filter, const model::QsoView& view, const model::Qso* shown,
                 const FirstsTable& firsts, const qrz::Marks& marks) {
    // Lower-cases the query and hashes the ids anew on each call, so a loop is better off with one
    // FilterTest of its own.
    return FilterTest(filter).keeps_shown(view, shown, firsts, marks);
}

bool keeps(const LogFilter& filter, const model::QsoView& view, const FirstsTable& firsts, const qrz::Marks& marks) {
    return FilterTest(filter).keeps(view, firsts, marks);
}

std::shared_ptr<const Firsts> firsts_for(const LogCache& log, const LogFilter& filter) {
    // One shared empty value serves the filters that need no firsts, so callers can read the table
    // without a null check.
    static const std::shared_ptr<const Firsts> none = std::make_shared<const Firsts>();
    return filter.only_new ? log.firsts() : none;
}

// ---- selections ----------------------------------------------------------------------

namespace {

// Calls `keep` with the position of every view of `log` that is neither
// deleted nor in conflict and that `filter` keeps, in the log's order.
template <class F>
void each_kept(Desktop& desktop, store::Store& store, const LogCache& log, const LogFilter& filter, F&& keep) {
    // The firsts and the marks only when the filter asks for them: the firsts
    // of a whole log take far longer than the filter itself.
    static const qrz::Marks no_marks;
    // The shared pointers are held to the end of the walk because the table references below point
    // into them.
    const std::shared_ptr<const CachedMarks> marks =
        filter.confirmed || filter.unconfirmed ? cached_marks(desktop, log, store) : nullptr;
    const std::shared_ptr<const Firsts> firsts = firsts_for(log, filter);
    const FirstsTable& firsts_table = firsts->table;
    const qrz::Marks& marks_table = marks ? marks->by_id : no_marks;
    FilterTest test(filter);
    const ViewList& views = *log.views;
    // With nothing to test, the two flags of each view decide and no contact is read.
    if (test.keeps_every_current()) {
        // Each view is an allocation of its own, and a large log is nowhere in
        // the processor's cache: the views are fetched some turns ahead.
        constexpr std::size_t AHEAD = 8;
        for (std::size_t at = 0; at < views.size(); ++at) {
            if (at + AHEAD < views.size()) __builtin_prefetch(views[at + AHEAD].get());
            const model::QsoView& view = *views[at];
            if (!view.deleted && !view.conflict) keep(at);
        }
        return;
    }
    for (std::size_t at = 0; at < views.size(); ++at) {
        const model::QsoView& view = *views[at];
        // The flags are checked here because keeps() alone can let a deleted or conflicted view
        // through, for example one picked by id.
        if (!view.deleted && !view.conflict && test.keeps(view, firsts_table, marks_table)) keep(at);
    }
}

}  // namespace

std::vector<const model::QsoView*> kept_views(Desktop& desktop, store::Store& store, const LogCache& log,
                                              const LogFilter& filter) {
    std::vector<const model::QsoView*> out;
    out.reserve(log.views->size());
    each_kept(desktop, store, log, filter, [&](std::size_t at) { out.push_back((*log.views)[at].get()); });
    return out;
}

std::vector<std::shared_ptr<const model::QsoView>> Desktop::resolve(store::Store& store, const Selection& selection) {
    // An empty id list is an error, whereas a filter that matches nothing gives an empty result.
    if (selection.by_ids() && selection.ids().empty())
        throw Error(i18n::text("nie zaznaczono łączności", "no contacts selected"));
    const std::shared_ptr<const LogCache> log = this->log(store);
    std::vector<std::shared_ptr<const model::QsoView>> out;
    if (selection.by_ids()) {
        // Walking the log against a set returns the views in log order, not in the order asked.
        // Repeated ids give one view and unknown ids are left out. Unlike the filter route, this
        // one also returns deleted and conflicted views.
        const std::unordered_set<base::Uuid, UuidHash> wanted(selection.ids().begin(), selection.ids().end());
        for (const auto& view : *log->views)
            if (wanted.contains(view->id)) out.push_back(view);
        return out;
    }
    out.reserve(log->views->size());
    each_kept(*this, store, *log, selection.filter(), [&](std::size_t at) { out.push_back((*log->views)[at]); });
    return out;
}

std::optional<std::set<base::Uuid>> Desktop::chosen_ids(store::Store& store, const std::optional<Selection>& selection) {
    // No selection stays distinct from a selection that matched nothing, which gives an empty set.
    if (!selection) return std::nullopt;
    std::set<base::Uuid> out;
    // The set orders by id, so the log order of resolve is not kept.
    for (const auto& view : resolve(store, *selection)) out.insert(view->id);
    return out;
}

}  // namespace kelvorn::desktop
