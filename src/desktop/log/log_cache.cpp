/*
 * Keeps one published in-memory value of the contact log and brings it up to date from the store.
 * Desktop::log tries to refresh the published value from its cursor and falls back to a full load
 * when refresh gives null. Both routes build a new value aside and then swap the published pointer
 * under the log mutex, so a reader goes on with the value it already holds. The id-sorted
 * Positions tell a refresh whether a changed view takes over an existing slot or goes to the end
 * of the list.
 */
#include "desktop/log/log_cache.hpp"

#include <algorithm>
#include <climits>

#include "desktop/desktop.hpp"
#include "desktop/log/view_cells.hpp"
#include "store/store.hpp"

namespace kelvorn::desktop {

namespace {

// Compares ids alone, so a search can probe with a made-up position of 0.
bool by_id(const Positions::Entry& a, const Positions::Entry& b) noexcept { return a.first < b.first; }

}  // namespace

std::optional<std::size_t> Positions::find(const base::Uuid& id) const noexcept {
    auto it = std::lower_bound(entries_.begin(), entries_.end(), Entry{id, 0}, by_id);
    // The lower bound is the first entry not below the id, which for an absent id is its larger
    // neighbour or the end.
    if (it == entries_.end() || it->first != id) return std::nullopt;
    return it->second;
}

std::vector<const model::Qso*> LogCache::live() const {
    std::vector<const model::Qso*> out;
    out.reserve(views->size());
    for (const auto& view : *views)
        if (const model::Qso* qso = view->qso()) out.push_back(qso);
    return out;
}

Positions Positions::of(const ViewList& views) {
    Positions p;
    p.entries_.reserve(views.size());
    for (std::size_t i = 0; i < views.size(); ++i)
        p.entries_.emplace_back(views[i]->id, static_cast<std::uint32_t>(i));
    // Each entry carries its index, so sorting loses nothing: views with ids C, A, B become (A,1),
    // (B,2), (C,0).
    std::sort(p.entries_.begin(), p.entries_.end(), by_id);
    return p;
}

Positions Positions::sorted(std::vector<Entry> entries) {
    Positions p;
    p.entries_ = std::move(entries);
    return p;
}

Positions Positions::with(std::vector<Entry> added) const {
    Positions p;
    p.entries_.reserve(entries_.size() + added.size());
    p.entries_ = entries_;
    std::sort(added.begin(), added.end(), by_id);
    // An offset, not an iterator, marks where the old entries end, because the insert may move the
    // storage.
    const auto middle = static_cast<std::ptrdiff_t>(p.entries_.size());
    p.entries_.insert(p.entries_.end(), added.begin(), added.end());
    // Both halves are sorted by now, so one merge restores the order that find relies on.
    std::inplace_merge(p.entries_.begin(), p.entries_.begin() + middle, p.entries_.end(), by_id);
    return p;
}

LogCaches::LogCaches(std::function<void()> on_catalog_read)
    : built_cells_(new_built_cells()),
      file_marks_(std::make_shared<FileMarks>()),
      on_catalog_read_(std::move(on_catalog_read)) {}

std::shared_ptr<const LogCache> Desktop::current_log() const {
    std::lock_guard lock(log_caches_.log_mutex_);
    return log_caches_.log_cache_;
}

std::shared_ptr<const LogCache> Desktop::log(store::Store& store) {
    const std::shared_ptr<const LogCache> seen = current_log();
    if (seen)
        if (std::shared_ptr<const LogCache> fresh = refresh(store, seen)) return fresh;
    // One full load at a time: whoever waited refreshes from its result instead
    // of parsing the whole log again.
    std::lock_guard full(log_caches_.full_load_mutex_);
    const std::shared_ptr<const LogCache> now = current_log();
    // A different pointer means another caller published while this one waited. The same pointer
    // has already failed to refresh, so it goes straight to the full load.
    if (now && now != seen)
        if (std::shared_ptr<const LogCache> fresh = refresh(store, now)) return fresh;
    return full_load(store);
}

std::shared_ptr<const LogCache> Desktop::refresh(store::Store& store, const std::shared_ptr<const LogCache>& cache) {
    store::Store::ChangedViews changed = store.views_since(cache->cursor);
    // Views vanished or were rebuilt: no cursor can show that.
    if (!changed.version || *changed.version != cache->version) return nullptr;
    // Handing back the same value also keeps what was already computed in its once-cells.
    if (changed.views.empty()) return cache;
    // Copies the pointers, not the views; the published list must stay as it is for its readers.
    auto views = std::make_shared<ViewList>(*cache->views);
    std::vector<Positions::Entry> added;
    for (std::shared_ptr<model::QsoView>& view : changed.views) {
        // The id is copied first, since the move below leaves `view` null.
        const base::Uuid id = view->id;
        std::shared_ptr<const model::QsoView> shared = std::move(view);
        if (std::optional<std::size_t> at = cache->positions->find(id)) {
            (*views)[*at] = std::move(shared);
        } else {
            // The size before the push is the new view's index: after 100 views the first newcomer
            // gets 100, the next 101.
            added.emplace_back(id, static_cast<std::uint32_t>(views->size()));
            views->push_back(std::move(shared));
        }
    }
    auto next = std::make_shared<LogCache>();
    next->built = log_caches_.built_cells_;
    next->views = std::move(views);
    next->positions =
        added.empty() ? cache->positions : std::make_shared<const Positions>(cache->positions->with(std::move(added)));
    next->version = cache->version;
    next->cursor = changed.cursor;
    std::shared_ptr<const LogCache> published = std::move(next);
    {
        std::lock_guard lock(log_caches_.log_mutex_);
        log_caches_.log_cache_ = published;
    }
    return published;
}

std::shared_ptr<const LogCache> Desktop::full_load(store::Store& store) {
    // The lowest possible cursor asks for the whole log.
    store::Store::ChangedViews all = store.views_since(INT64_MIN);
    auto views = std::make_shared<ViewList>(std::make_move_iterator(all.views.begin()),
                                            std::make_move_iterator(all.views.end()));
    all.views = {};
    auto next = std::make_shared<LogCache>();
    next->built = log_caches_.built_cells_;
    // A large read ordered the ids already, to lay the confirmations over.
    next->positions = std::make_shared<const Positions>(
        all.by_id.size() == views->size() ? Positions::sorted(std::move(all.by_id)) : Positions::of(*views));
    // Moved only now, because Positions::of above still reads the list.
    next->views = std::move(views);
    next->version = all.version.value_or(base::Uuid::nil());
    next->cursor = all.cursor;
    std::shared_ptr<const LogCache> published = std::move(next);
    // Without a views version nothing could tell a later refresh what changed:
    // such a logbook is loaded in full every time.
    if (all.version) {
        std::lock_guard lock(log_caches_.log_mutex_);
        log_caches_.log_cache_ = published;
    }
    return published;
}

}  // namespace kelvorn::desktop
