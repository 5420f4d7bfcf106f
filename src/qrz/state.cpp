/*
 * Works out which contacts hold a "Y" in a confirmation field, and turns lists of ids to confirm
 * or withdraw into confirmation events. The answer comes either straight from the store through
 * holding, or from a LogViews kept in memory and asked through Held; both end in the same test on
 * a view's current contact. Both record overloads and record_pairs go through held_pairs, which
 * drops ids whose state already fits. LogViews hands out pointers into lists it owns, and its
 * version decides whether a refresh patches those lists or reads everything again.
 */
#include "qrz/state.hpp"

#include <algorithm>
#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "base/error.hpp"
#include "confirmations/confirmations.hpp"
#include "model/confirmation.hpp"
#include "qrz/accounts.hpp"
#include "qrz/qrz.hpp"
#include "sqlite/sqlite.hpp"
#include "store/store.hpp"
#include "store/tables.hpp"

namespace kelvorn::qrz {

namespace {

// A set of 64 ids is still read view by view; 65 ids take the full listing.
constexpr std::size_t ONE_BY_ONE = 64;

// A view without a current contact holds nothing, nor does one lacking the field. The comparison
// is exact: "y" or "Y " does not count.
bool holds(const model::QsoView& view, const std::string& field) {
    const model::Qso* qso = view.qso();
    if (!qso) return false;
    const auto it = qso->fields.find(field);
    return it != qso->fields.end() && it->second == "Y";
}

// Makes a string on each call for the map look-up; Held keeps its field as a string and so uses
// the other overload directly.
bool holds(const model::QsoView& view, std::string_view field) { return holds(view, std::string(field)); }

}  // namespace

std::set<base::Uuid> holding(store::Store& store, const std::optional<std::set<base::Uuid>>& ids,
                             std::string_view channel, std::string_view field) {
    (void)channel;  // the field belongs to the channel: the overlay puts only its winner's fields there
    std::set<base::Uuid> out;
    // An empty set asks about nobody, whereas an absent one asks about the whole log.
    if (ids && ids->empty()) return out;
    if (ids && ids->size() <= ONE_BY_ONE) {
        for (const base::Uuid& id : *ids) {
            // The row is looked for first, so an id without a view is skipped while a failure to
            // read an existing view still reaches the caller.
            sqlite::CachedStatement st = store.connection().cached("SELECT 1 FROM views WHERE id = ?");
            st->bind_text(1, id.to_string());
            if (!st->step()) continue;
            if (holds(store.view(id), field)) out.insert(id);
        }
        return out;
    }
    for (const model::QsoView& view : store.views())
        if ((!ids || ids->contains(view.id)) && holds(view, field)) out.insert(view.id);
    return out;
}

LogViews::LogViews(store::Store& store) {
    // The change number, the version and the views from one committed state.
    sqlite::Transaction read(store.connection(), sqlite::Begin::deferred);
    {
        // An empty table gives 0 rather than null, so the next refresh starts from the beginning.
        sqlite::Statement st = store.connection().prepare("SELECT coalesce(max(changed), 0) FROM views");
        if (st.step()) cursor_ = st.column_int64(0);
    }
    // Only the version is wanted here, hence the highest possible change number; the views come
    // from the listing below.
    version_ = store.views_since(INT64_MAX).version;
    first_ = store.views();
    read.commit();
    // From here on by_id_ points at the elements of first_, so that vector must not grow or be
    // reordered.
    index(first_);
}

namespace {

using ById = std::vector<std::pair<base::Uuid, const model::QsoView*>>;

bool id_below(const ById::value_type& a, const ById::value_type& b) { return a.first < b.first; }

}  // namespace

void LogViews::index(const std::vector<model::QsoView>& views) {
    by_id_.clear();
    by_id_.reserve(views.size());
    for (const model::QsoView& v : views) by_id_.emplace_back(v.id, &v);
    // Of equal ids the first listed stands, as a map would keep it.
    std::stable_sort(by_id_.begin(), by_id_.end(), id_below);
    // Together with the stable sort this keeps the earliest listed: B, A1, A2 sorts to A1, A2, B
    // and ends as A1, B.
    by_id_.erase(std::unique(by_id_.begin(), by_id_.end(), [](const auto& a, const auto& b) { return a.first == b.first; }),
                 by_id_.end());
}

void LogViews::refresh(store::Store& store) {
    store::Store::ChangedViews changed = store.views_since(cursor_);
    // An unchanged version means the views already read still count, so patching in the changed
    // ones is enough.
    if (changed.version == version_) {
        cursor_ = changed.cursor;
        // Each changed view takes its id's place; of one id read twice the later stands.
        ById fresh;
        fresh.reserve(changed.views.size());
        for (std::shared_ptr<model::QsoView>& v : changed.views) {
            // The raw pointer outlives the move below, since moving a shared_ptr leaves the view
            // where it is. Replaced views stay in changed_ until a full reread, so pointers handed
            // out earlier survive a patch.
            fresh.emplace_back(v->id, v.get());
            changed_.push_back(std::move(v));
        }
        std::stable_sort(fresh.begin(), fresh.end(), id_below);
        ById added;
        auto at = by_id_.begin();
        for (std::size_t k = 0; k < fresh.size(); ++k) {
            // Equal ids stand in reading order, so skipping all but the last of a run keeps the
            // latest. With 2, 5, 9 indexed and 5, 5, 7 read, the second 5 replaces the entry and 7
            // is set aside as new.
            if (k + 1 < fresh.size() && fresh[k + 1].first == fresh[k].first) continue;
            // Both lists ascend, so each search can start where the last one ended. New ids are
            // not inserted in this loop because that would invalidate the iterator.
            at = std::lower_bound(at, by_id_.end(), fresh[k], id_below);
            if (at != by_id_.end() && at->first == fresh[k].first)
                at->second = fresh[k].second;
            else
                added.push_back(fresh[k]);
        }
        if (!added.empty()) {
            // Kept as a count, not an iterator, because the insert may reallocate. The merge then
            // restores id order: 2, 5, 9 with 7 appended becomes 2, 5, 7, 9.
            const std::ptrdiff_t kept = static_cast<std::ptrdiff_t>(by_id_.size());
            by_id_.insert(by_id_.end(), added.begin(), added.end());
            std::inplace_merge(by_id_.begin(), by_id_.begin() + kept, by_id_.end(), id_below);
        }
        return;
    }
    // Rebuilt (or a view removed): what was read before says nothing now.
    sqlite::Transaction read(store.connection(), sqlite::Begin::deferred);
    {
        sqlite::Statement st = store.connection().prepare("SELECT coalesce(max(changed), 0) FROM views");
        if (st.step()) cursor_ = st.column_int64(0);
    }
    version_ = store.views_since(INT64_MAX).version;
    reread_ = store.views();
    read.commit();
    // Entries of by_id_ may point at the views released here until index rebuilds it, so nothing
    // may search between these two steps.
    changed_.clear();
    index(reread_);
}

const model::QsoView* LogViews::find(const base::Uuid& id) const {
    const auto it = std::lower_bound(by_id_.begin(), by_id_.end(), id,
                                     [](const ById::value_type& entry, const base::Uuid& v) { return entry.first < v; });
    // The search stops at the first id not below the one asked, which may be a larger one, so
    // equality is checked too.
    return it == by_id_.end() || it->first != id ? nullptr : it->second;
}

// Keeps a reference, so the views must outlive this object; a later refresh of them changes its
// answers.
Held::Held(const LogViews& views, std::string_view field) : views_(views), field_(field) {}

bool Held::contains(const base::Uuid& id) const {
    const model::QsoView* v = views_.find(id);
    return v && holds(*v, field_);
}

namespace {

// HeldSet is either a set of ids or a Held; only contains is needed. It is not updated while pairs
// are gathered, so an id in both lists yields only a withdrawal when held, and only a confirmation
// when not.
template <class HeldSet>
std::vector<std::pair<base::Uuid, model::Confirmation>> held_pairs(store::Store& store,
                                                                   const std::vector<base::Uuid>& confirm,
                                                                   const std::vector<base::Uuid>& withdraw,
                                                                   std::string_view date, const HeldSet& held,
                                                                   const LogViews* views) {
    std::vector<std::pair<base::Uuid, model::Confirmation>> pairs;
    for (const base::Uuid& id : confirm) {
        if (held.contains(id)) continue;
        // The key reads no confirmation field: the view read serves as the stored one.
        const model::QsoView* known = views ? views->find(id) : nullptr;
        // Declared outside the branch so that a view read from the store lives as long as the
        // pointer to it.
        std::optional<model::QsoView> read;
        if (!known) known = &read.emplace(store.raw_view(id));
        const model::Qso* qso = known->qso();
        if (!qso) continue;
        model::Confirmation c;
        c.channel = std::string(RCVD_CHANNEL);
        c.fields = {{std::string(RCVD_FIELD), "Y"}, {std::string(RCVD_DATE_FIELD), std::string(date)}};
        c.matched = confirmations::key(*qso);
        pairs.emplace_back(id, std::move(c));
    }
    for (const base::Uuid& id : withdraw) {
        if (!held.contains(id)) continue;
        // A withdrawal names the channel alone; fields and matched key stay as
        // default-constructed.
        model::Confirmation c;
        c.channel = std::string(RCVD_CHANNEL);
        pairs.emplace_back(id, std::move(c));
    }
    return pairs;
}

template <class HeldSet>
std::size_t record_held(store::Store& store, const std::vector<base::Uuid>& confirm,
                        const std::vector<base::Uuid>& withdraw, std::string_view date, const HeldSet& held,
                        const LogViews* views) {
    // All pairs are gathered before the store is asked to write, so a view that cannot be read
    // stops the call with nothing written.
    std::vector<std::pair<base::Uuid, model::Confirmation>> pairs =
        held_pairs(store, confirm, withdraw, date, held, views);
    if (pairs.empty()) return 0;
    return store.confirm_contacts(std::move(pairs));
}

}  // namespace

std::size_t record(store::Store& store, const std::vector<base::Uuid>& confirm,
                   const std::vector<base::Uuid>& withdraw, std::string_view date) {
    // One look-up serves both lists, and their union decides how it is read: 40 and 30 distinct
    // ids make 70, which takes the full listing.
    std::set<base::Uuid> all(confirm.begin(), confirm.end());
    all.insert(withdraw.begin(), withdraw.end());
    if (all.empty()) return 0;
    return record_held(store, confirm, withdraw, date, holding(store, all, RCVD_CHANNEL, RCVD_FIELD), nullptr);
}

std::size_t record(store::Store& store, LogViews& views, const std::vector<base::Uuid>& confirm,
                   const std::vector<base::Uuid>& withdraw, std::string_view date) {
    if (confirm.empty() && withdraw.empty()) return 0;
    // Must come before Held is asked, or contacts would be judged by what they held at the
    // previous refresh.
    views.refresh(store);
    return record_held(store, confirm, withdraw, date, Held(views, RCVD_FIELD), &views);
}

std::vector<std::pair<base::Uuid, model::Confirmation>> record_pairs(store::Store& store, const LogViews& views,
                                                                     const std::vector<base::Uuid>& confirm,
                                                                     const std::vector<base::Uuid>& withdraw,
                                                                     std::string_view date) {
    return held_pairs(store, confirm, withdraw, date, Held(views, RCVD_FIELD), &views);
}

void adopt_receipts(store::Store& store) {
    if (store::get_json<bool>(store.connection(), store::Table::meta, ADOPTED_KEY)) return;
    const Receipts stored = receipts(store);
    std::map<std::string, std::vector<base::Uuid>> by_day;
    for (const auto& [id, receipt] : stored) {
        if (!receipt.confirmed) continue;
        std::optional<model::QsoView> view;
        try {
            view = store.raw_view(id);
        } catch (const Error&) {
            // One contact that cannot be read loses only its own receipt; the others are still
            // adopted.
            continue;
        }
        const model::Qso* qso = view->qso();
        if (!qso) continue;
        try {
            // A differing fingerprint means the contact was edited after the check, so the receipt
            // no longer speaks for it.
            if (fingerprint(*qso) != receipt.fingerprint) continue;
        } catch (const Error&) {
            continue;
        }
        const std::string& at = receipt.checked_at;
        // The tenth byte must end a character: the next one is no continuation byte.
        if (at.size() < 10 || (at.size() > 10 && (static_cast<unsigned char>(at[10]) & 0xC0) == 0x80)) continue;
        std::string day;
        // "2024-05-07T10:00:00Z" becomes "20240507".
        for (char c : std::string_view(at).substr(0, 10))
            if (c != '-') day += c;
        // A receipt without a day would make its group's confirmation fail on
        // every open, for ever: it is passed over.
        if (day.empty()) continue;
        by_day[day].push_back(id);
    }
    // Grouped because record takes a single date for all its ids.
    for (const auto& [day, ids] : by_day) (void)record(store, ids, {}, day);
    // Set last: if a group fails, the next call starts over, and contacts already confirmed are
    // passed over by record.
    store::set_meta(store.connection(), ADOPTED_KEY, true);
}

}  // namespace kelvorn::qrz
