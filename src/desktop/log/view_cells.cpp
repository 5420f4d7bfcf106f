/*
 * Derives what the log view shows from one LogCache: confirmation marks, a history index, a
 * contact column, row texts and map stations. Each is built once per cache under its own once flag
 * and kept in the cache's ViewCells. A build first fetches the value built last through log.built;
 * for most kinds changed_since then names the positions that differ, and the old value is reused
 * or patched, or everything is built anew when there is no such answer. The result is stored in
 * both places, for this cache and for the next build. Marks proven by files stand apart, under a
 * key of log version, cursor and table row counts.
 */
#include "desktop/log/view_cells.hpp"

#include <algorithm>

#include "claim/claim.hpp"
#include "claim_store/claim_store.hpp"
#include "desktop/desktop.hpp"
#include "json/json.hpp"
#include "model/validate.hpp"
#include "cty/cty.hpp"
#include "qrz/statuses.hpp"
#include "rules/channel.hpp"
#include "rules/fields.hpp"
#include "store/store.hpp"
#include "unicode/unicode.hpp"

namespace kelvorn::desktop {

// Created on first use, though the method is const. The once flag makes threads that arrive
// together share one object, which cells_value owns, so the reference must not outlive the cache.
ViewCells& LogCache::cells() const {
    std::call_once(cells_once, [this] { cells_value = std::make_shared<ViewCells>(); });
    return *cells_value;
}

// Keeps the result for the latest key alone. Callers with that key share one slot: one of them
// runs compute, the others wait for its value. A different key replaces the slot, while threads
// still busy with the former one hold it through their own pointer and finish there.
FileMarks::Proven FileMarks::get(const FileMarksKey& key, const std::function<std::set<base::Uuid>()>& compute) {
    std::shared_ptr<Slot> slot;
    {
        // This mutex guards only the choice of slot and is released before the slot's own is
        // taken, so a caller with another key never waits for a running compute.
        std::lock_guard lock(mutex_);
        if (!last_ || !(last_->key == key)) {
            last_ = std::make_shared<Slot>();
            last_->key = key;
        }
        slot = last_;
    }
    std::unique_lock lock(slot->mutex);
    // Each wake-up checks the state again. A value ends the wait, a running computation prolongs
    // it, and neither of the two means this thread has to compute; that is also how a waiter takes
    // over after a failure.
    for (;;) {
        if (slot->value) return slot->value;
        if (!slot->computing) break;
        slot->done.wait(lock);
    }
    // Set while the lock is still held, so that no second thread starts the same work. compute
    // itself runs unlocked, since it may take long.
    slot->computing = true;
    lock.unlock();
    Proven value;
    try {
        value = std::make_shared<const std::set<base::Uuid>>(compute());
    } catch (...) {
        // A failure leaves the slot without a value and wakes the waiters, one of which then tries
        // with its own compute. The exception reaches only the caller whose compute threw; without
        // the reset the others would wait forever.
        lock.lock();
        slot->computing = false;
        slot->done.notify_all();
        throw;
    }
    lock.lock();
    slot->computing = false;
    slot->value = value;
    slot->done.notify_all();
    return value;
}

namespace {

std::int64_t rows_of(store::Store& store, store::Table table) {
    // The name comes from the closed list of tables, never from outside.
    sqlite::CachedStatement st = store.connection().cached(
        std::string("SELECT count(*) FROM ") + std::string(store::table_name(table).view()));
    // A count without grouping yields exactly one row, 0 for an empty table, so the result of step
    // needs no test.
    st->step();
    return st->column_int64(0);
}

}  // namespace

// The QRZ marks of the cache with those proven by files added. Without proofs, or when none holds,
// the QRZ marks object itself is returned and nothing is copied.
std::shared_ptr<const CachedMarks> cached_marks(Desktop& desktop, const LogCache& log, store::Store& store) {
    const std::shared_ptr<const CachedMarks> qrz = cached_marks(log);
    FileMarksKey key{log.version, log.cursor, {}};
    {
        // One state of the four tables for the counts and the proofs read with them.
        sqlite::Transaction read(store.connection(), sqlite::Begin::deferred);
        // The counts stand for the state of the tables: a row added to one of them changes the
        // key, so proofs are evaluated again even when the log's version and cursor stay the same.
        key.rows = {rows_of(store, store::Table::claims), rows_of(store, store::Table::proofs),
                    rows_of(store, store::Table::grants), rows_of(store, store::Table::revocations)};
        // Index 1 is the count of proofs, following the order of the list above.
        if (key.rows[1] == 0) return qrz;
        // When this caller is the one to compute, the proofs are read inside the transaction
        // opened above, on the same state as the counts in the key. The counter rises only for a
        // real computation, not for a value found or waited for.
        const FileMarks::Proven proven = desktop.file_marks().get(key, [&] {
            compute_counts().file_marks.fetch_add(1);
            return qrz::proven(claim::proofs(store));
        });
        read.commit();
        if (proven->empty()) return qrz;

        ViewCells& cells = log.cells();
        {
            // Held only to look and, further down, to store. Two threads may therefore both build
            // the marks for one key; the later store replaces an equal value, and each caller
            // keeps a valid pointer.
            std::lock_guard lock(cells.with_files_mutex);
            if (cells.with_files_key == key) return cells.with_files;
        }
        auto marks = std::make_shared<CachedMarks>();
        // A copy, because the QRZ marks are shared with other readers and must not change.
        marks->by_id = qrz->by_id;
        qrz::add_file_marks(marks->by_id, *proven);
        // One entry per view, null where a contact has no marks. The entries are addresses of
        // lists inside this object's own by_id, so they cannot be copied from the QRZ marks and
        // are set only once by_id is complete. Ids that are not in the log are skipped.
        marks->at.assign(log.views->size(), nullptr);
        for (const auto& [id, list] : marks->by_id)
            if (const std::optional<std::size_t> at = log.positions->find(id)) marks->at[*at] = &list;
        std::lock_guard lock(cells.with_files_mutex);
        cells.with_files_key = key;
        cells.with_files = marks;
        return marks;
    }
}

// The entity a contact is listed under in the history index. A DXCC field that is missing or holds
// only blanks counts as unwritten, and the call's location decides instead; if that is unknown
// too, the contact has no entity and is listed by its call alone.
std::optional<std::string> history_entity(const model::Qso& qso) {
    const auto field = qso.fields.find("DXCC");
    // A written entity is the contact's own, also when it reads as none.
    if (field != qso.fields.end() && !unicode::trim(field->second).empty()) return rules::dxcc(qso, "DXCC");
    if (const std::optional<cty::Location> place = cty::locate(qso.call)) return std::to_string(place->dxcc);
    return std::nullopt;
}

namespace {

// What a facade built last. A position counts as unchanged only while it holds
// the very same view object (views are immutable, and the old list keeps its
// objects alive).
template <class T>
class LastBuilt {
public:
    // The pointer is copied under the lock, so the caller's value stays alive when another thread
    // sets a newer one meanwhile.
    std::shared_ptr<const T> get() {
        std::lock_guard lock(mutex_);
        return value_;
    }
    void set(std::shared_ptr<const T> value) {
        std::lock_guard lock(mutex_);
        value_ = std::move(value);
    }

private:
    std::mutex mutex_;
    std::shared_ptr<const T> value_;
};

}  // namespace

// What a facade built last (the "QRZ" marks, the history index), and the views
// it stands for. A value that shares the one before records its own views
// here, so that no older list is kept alive for the next comparison.
template <class T>
struct BuiltFrom {
    std::shared_ptr<const T> value;
    std::shared_ptr<const ViewList> built_from;
};
using BuiltMarks = BuiltFrom<CachedMarks>;
using BuiltIndex = BuiltFrom<HistoryIndex>;

// One holder per kind of value, each with its own lock. Texts, stations and column carry the views
// they were built from in a built_from member of their own; index and marks need the wrapper,
// because one unchanged value may serve several view lists in turn.
struct BuiltCells {
    LastBuilt<BuiltIndex> index;
    LastBuilt<RowTexts> texts;
    LastBuilt<MapStations> stations;
    LastBuilt<BuiltMarks> marks;
    LastBuilt<ContactColumn> column;
};

// BuiltCells is defined in this source file, so code elsewhere obtains one here.
std::shared_ptr<BuiltCells> new_built_cells() { return std::make_shared<BuiltCells>(); }

namespace {

// Relies on the list being in ascending order. An unknown key or position changes nothing. A list
// that becomes empty is removed with its key, so that a patched index has the same keys as one
// built whole.
void erase_position(std::unordered_map<std::string, PositionList>& map, const std::string& key, std::uint32_t at) {
    const auto it = map.find(key);
    if (it == map.end()) return;
    PositionList& list = it->second;
    const auto found = std::lower_bound(list.begin(), list.end(), at);
    if (found != list.end() && *found == at) list.erase(found);
    if (list.empty()) map.erase(it);
}

// Keeps the list ascending: 5 put into 2, 7 lands before the 7 and gives 2, 5, 7. A position
// already present would be entered twice, so it has to be erased first.
void insert_position(std::unordered_map<std::string, PositionList>& map, std::string key, std::uint32_t at) {
    PositionList& list = map[std::move(key)];
    list.insert(std::lower_bound(list.begin(), list.end(), at), at);
}

// Lists a view under its base call and, if known, its entity. in_order promises that positions
// arrive in ascending order, where appending keeps the lists sorted; a patch passes false and pays
// for a search. A view without a current contact is listed nowhere.
void add_view(HistoryIndex& index, const model::QsoView& view, std::uint32_t at, bool in_order) {
    const model::Qso* qso = view.qso();
    if (!qso) return;
    std::string base = claim::base_call(qso->call);
    std::optional<std::string> entity = history_entity(*qso);
    if (in_order) {
        index.by_base_call[std::move(base)].push_back(at);
        if (entity) index.by_entity[std::move(*entity)].push_back(at);
    } else {
        insert_position(index.by_base_call, std::move(base), at);
        if (entity) insert_position(index.by_entity, std::move(*entity), at);
    }
}

// What a view is listed under in the index: none without a current contact.
struct HistoryKeys {
    // Tells a view without a contact from a contact whose base call is empty and whose entity is
    // unknown; the other two fields would be equal for both.
    bool listed = false;
    std::string base;
    std::optional<std::string> entity;
    friend bool operator==(const HistoryKeys&, const HistoryKeys&) = default;
};

// Has to derive the keys exactly as add_view and remove_view do, since history_index takes equal
// keys to mean that the lists need no change.
HistoryKeys history_keys(const model::QsoView& view) {
    const model::Qso* qso = view.qso();
    if (!qso) return {};
    return HistoryKeys{true, claim::base_call(qso->call), history_entity(*qso)};
}

// Needs the view that was indexed at this position, not its successor: the keys are computed from
// it again, and a corrected call would lead to the wrong list.
void remove_view(HistoryIndex& index, const model::QsoView& view, std::uint32_t at) {
    const model::Qso* qso = view.qso();
    if (!qso) return;
    erase_position(index.by_base_call, claim::base_call(qso->call), at);
    if (std::optional<std::string> entity = history_entity(*qso)) erase_position(index.by_entity, *entity, at);
}

}  // namespace

std::shared_ptr<const CachedMarks> cached_marks(const LogCache& log) {
    ViewCells& cells = log.cells();
    // If the build throws, the flag stays unset and the next caller tries again. The counter
    // therefore counts attempts, whether they reuse, patch or rebuild.
    std::call_once(cells.marks_once, [&] {
        compute_counts().marks.fetch_add(1);
        const ViewList& views = *log.views;
        // From the facade's last marks when few views changed since: only those
        // are read again, which is what a new cache value after one saved
        // contact needs, instead of every contact's fields.
        const std::shared_ptr<const BuiltMarks> previous = log.built ? log.built->marks.get() : nullptr;
        std::optional<std::vector<std::uint32_t>> changed;
        if (previous) changed = changed_since(*previous->built_from, views);
        // Equal sizes are needed twice over: the marks hold one entry per view, and the comparison
        // below reads the old list at each changed position.
        if (changed && views.size() == previous->built_from->size()) {
            // Where each changed position holds the same contact, as confirmed
            // by QRZ as before (a comment, a card), the last marks serve as
            // they stand.
            const ViewList& old = *previous->built_from;
            // Id and QRZ confirmation are all that the marks depend on, so nothing else is
            // compared. With no changed positions the test holds as well and the last marks are
            // reused.
            const bool same = std::all_of(changed->begin(), changed->end(), [&](std::uint32_t at) {
                return old[at]->id == views[at]->id && qrz::qrz_confirmed(*old[at]) == qrz::qrz_confirmed(*views[at]);
            });
            if (same) {
                cells.marks = previous->value;
                log.built->marks.set(std::make_shared<const BuiltMarks>(BuiltMarks{previous->value, log.views}));
                return;
            }
        }
        auto marks = std::make_shared<CachedMarks>();
        if (changed) {
            marks->by_id = previous->value->by_id;
            const ViewList& old = *previous->built_from;
            // All old ids go before new ones are entered. In a single loop, a contact that moved
            // from position 5 to 3 would be entered at 3 and then erased again at 5. Positions
            // past the old end have no former id.
            for (const std::uint32_t at : *changed)
                if (at < old.size()) marks->by_id.erase(old[at]->id);
            for (const std::uint32_t at : *changed)
                if (qrz::qrz_confirmed(*views[at])) marks->by_id[views[at]->id].emplace_back(rules::QRZ_SOURCE);
        } else {
            std::vector<const model::QsoView*> pointers;
            pointers.reserve(views.size());
            for (const auto& view : views) pointers.push_back(view.get());
            marks->by_id = qrz::marks_of(pointers);
        }
        // The entries point into by_id, so they are set anew for the copied map too; those of the
        // previous marks lead into the previous object.
        marks->at.assign(views.size(), nullptr);
        for (const auto& [id, list] : marks->by_id)
            if (const std::optional<std::size_t> at = log.positions->find(id)) marks->at[*at] = &list;
        cells.marks = marks;
        if (log.built) log.built->marks.set(std::make_shared<const BuiltMarks>(BuiltMarks{marks, log.views}));
    });
    // No lock is needed to read here: call_once returns only after the build has finished and
    // makes its writes visible to this thread.
    return cells.marks;
}

// Maps base calls and entities to ascending positions in the log's views. The index is reused when
// the keys at the changed positions are the same, patched when some differ, and built whole
// without a usable predecessor.
std::shared_ptr<const HistoryIndex> history_index(const LogCache& log) {
    ViewCells& cells = log.cells();
    std::call_once(cells.history_once, [&] {
        compute_counts().history.fetch_add(1);
        const std::shared_ptr<const BuiltIndex> previous = log.built ? log.built->index.get() : nullptr;
        const ViewList& views = *log.views;
        std::shared_ptr<const HistoryIndex> index;
        if (previous)
            if (std::optional<std::vector<std::uint32_t>> changed = changed_since(*previous->built_from, views)) {
                const ViewList& old = *previous->built_from;
                // Most corrections keep the call and the entity (a card, a
                // comment): then every position is listed where it was, and
                // the previous index serves as it stands.
                const bool same = std::all_of(changed->begin(), changed->end(), [&](std::uint32_t at) {
                    // A position past the old end is new and cannot be listed yet, so it rules out
                    // reuse. The size check comes first because it guards the access to old.
                    return at < old.size() && history_keys(*old[at]) == history_keys(*views[at]);
                });
                if (same) {
                    index = previous->value;
                } else {
                    // Patched in a copy, as other threads may still be reading the previous index.
                    auto patched = std::make_shared<HistoryIndex>(*previous->value);
                    for (const std::uint32_t at : *changed) {
                        if (at < old.size()) remove_view(*patched, *old[at], at);
                        // Not in order: a changed position can lie below others that its new list
                        // already holds.
                        add_view(*patched, *views[at], at, false);
                    }
                    index = std::move(patched);
                }
            }
        if (!index) {
            auto whole = std::make_shared<HistoryIndex>();
            // Positions ascend here, so appending alone leaves the lists sorted, as the binary
            // searches of later patches require.
            for (std::size_t i = 0; i < views.size(); ++i)
                add_view(*whole, *views[i], static_cast<std::uint32_t>(i), true);
            index = std::move(whole);
        }
        cells.history = index;
        if (log.built) log.built->index.set(std::make_shared<const BuiltIndex>(BuiltIndex{index, log.views}));
    });
    return cells.history;
}

// Unlike its neighbours this leaves the comparison with the last column to column_of, which gets a
// null pointer when there is none.
std::shared_ptr<const ContactColumn> contact_column(const LogCache& log) {
    ViewCells& cells = log.cells();
    std::call_once(cells.column_once, [&] {
        compute_counts().column.fetch_add(1);
        const std::shared_ptr<const ContactColumn> previous = log.built ? log.built->column.get() : nullptr;
        auto column = std::make_shared<ContactColumn>(column_of(*log.views, previous.get()));
        // Set before the column is handed out, since it is shared as constant from then on. The
        // cell takes its copy of the pointer first, because the last statement moves it away.
        column->built_from = log.views;
        cells.column = column;
        if (log.built) log.built->column.set(std::move(column));
    });
    return cells.column;
}

// ---- the texts of map rows -------------------------------------------------------------

namespace {

// The canonical text of a view is also its value form's text when no key holds a
// byte that is escaped or sorts before the closing quote, as ADIF field names
// never do.
bool plain_keys(const model::QsoView& view) {
    // Goes through all variants, not just the current one, because the whole view is written. A
    // variant without a contact rules the shortcut out.
    for (const model::Variant& v : view.variants) {
        const model::Qso* q = v.change.qso();
        if (!q) return false;
        for (const auto& [name, value] : q->fields)
            for (const char c : name)
                if (static_cast<unsigned char>(c) <= '"' || c == '\\') return false;
    }
    return true;
}

// Wider than on_map below, which also leaves out deleted and conflicting views: whatever is on the
// map has a text, but not the reverse.
bool has_row_text(const model::QsoView& view) {
    const model::Qso* qso = view.qso();
    return qso && !qso->gridsquare.empty();
}

}  // namespace

// Writes the view directly when its keys allow it and otherwise goes through a json value; both
// ways must give the same text.
std::string value_form_text(const model::QsoView& view) {
    if (!plain_keys(view)) return json::to_text(json::to_value(view));
    json::CanonicalWriter w;
    view.write(w);
    return w.take();
}

std::shared_ptr<const RowTexts> row_texts(const LogCache& log) {
    ViewCells& cells = log.cells();
    std::call_once(cells.row_texts_once, [&] {
        compute_counts().row_texts.fetch_add(1);
        const std::shared_ptr<const RowTexts> previous = log.built ? log.built->texts.get() : nullptr;
        const ViewList& views = *log.views;
        auto texts = std::make_shared<RowTexts>();
        const auto text_of = [](const model::QsoView& view) -> std::shared_ptr<const std::string> {
            if (!has_row_text(view)) return nullptr;
            return std::make_shared<const std::string>(value_form_text(view));
        };
        std::optional<std::vector<std::uint32_t>> changed;
        if (previous) changed = changed_since(*previous->built_from, views);
        if (changed) {
            // Copies pointers, not texts: unchanged positions share their string with the previous
            // value, and only changed ones are written again.
            texts->at = previous->at;
            texts->at.resize(views.size());
            for (const std::uint32_t at : *changed) texts->at[at] = text_of(*views[at]);
        } else {
            texts->at.reserve(views.size());
            for (const auto& view : views) texts->at.push_back(text_of(*view));
        }
        // These views look into the strings owned by the pointers in at, which the same object
        // keeps alive, and are made once at has its final content. A missing text becomes an empty
        // view.
        texts->view_at.reserve(texts->at.size());
        for (const auto& text : texts->at) texts->view_at.push_back(text ? std::string_view(*text) : std::string_view());
        texts->built_from = log.views;
        cells.row_texts = texts;
        if (log.built) log.built->texts.set(std::move(texts));
    });
    return cells.row_texts;
}

// ---- the stations of the map ------------------------------------------------------------

namespace {

bool on_map(const model::QsoView& view) {
    if (view.deleted || view.conflict) return false;
    const model::Qso* qso = view.qso();
    return qso && !qso->gridsquare.empty();
}

// The channels the fields of a view on the map confirm; none off the map.
std::uint8_t field_channels_of(const model::QsoView& view) {
    if (!on_map(view)) return 0;
    std::uint8_t out = 0;
    for (std::size_t c = 0; c < rules::CHANNELS.size(); ++c)
        if (rules::confirms(rules::CHANNELS[c], *view.qso(), {})) out |= std::uint8_t(1u << c);
    return out;
}

// The layout's cells of one position: its grid and call.
void place(MapStations::Layout& layout, const model::QsoView& view, std::uint32_t at) {
    // Cleared first, so that a position that has left the map keeps no grid or call from the
    // layout it was copied from.
    layout.grid[at].clear();
    layout.call[at].clear();
    if (!on_map(view)) return;
    const model::Qso& qso = *view.qso();
    layout.grid[at] = model::grid_case(qso.gridsquare);
    layout.call[at] = qso.call;
}

// The answer's order of two positions on the map: call, grid, then position.
struct MapOrder {
    // A reference, so the layout must outlive the order, and calls and grids are read at the
    // moment of comparison: place has to run for a position before it is sorted.
    const MapStations::Layout& layout;

    std::string_view call(std::uint32_t at) const { return layout.call[at]; }
    bool operator()(std::uint32_t a, std::uint32_t b) const {
        if (const int c = call(a).compare(call(b)); c != 0) return c < 0;
        if (const int c = layout.grid[a].compare(layout.grid[b]); c != 0) return c < 0;
        // The position settles ties, so no two different positions are equal. The sorted result is
        // thus unique, and merging single positions in gives the same order as sorting everything.
        return a < b;
    }
    // Sorted with the call's first bytes beside each position, so that most
    // comparisons are of two numbers rather than of texts behind two pointers.
    std::vector<std::uint32_t> sorted(const std::vector<std::uint32_t>& positions) const {
        std::vector<std::pair<std::uint64_t, std::uint32_t>> keyed;
        keyed.reserve(positions.size());
        // Relies on leading_word ordering numbers as the calls themselves are ordered. Equal words
        // decide nothing and fall through to the full comparison.
        for (const std::uint32_t at : positions) keyed.emplace_back(leading_word(call(at)), at);
        std::sort(keyed.begin(), keyed.end(), [&](const auto& a, const auto& b) {
            if (a.first != b.first) return a.first < b.first;
            return (*this)(a.second, b.second);
        });
        std::vector<std::uint32_t> out;
        out.reserve(keyed.size());
        for (const auto& k : keyed) out.push_back(k.second);
        return out;
    }
};

// Whether each changed position stays where it was on the map: on it or off it
// as before, and on it under the same call and grid.
bool keeps_layout(const MapStations& previous, const ViewList& views, const std::vector<std::uint32_t>& changed) {
    const ViewList& old = *previous.built_from;
    if (views.size() != old.size()) return false;
    const MapStations::Layout& layout = *previous.layout;
    return std::all_of(changed.begin(), changed.end(), [&](std::uint32_t at) {
        const bool was = on_map(*old[at]);
        if (was != on_map(*views[at])) return false;
        // Off the map before and after: there is no call or grid to compare, whatever else
        // changed.
        if (!was) return true;
        const model::Qso& qso = *views[at]->qso();
        return layout.call[at] == qso.call && layout.grid[at] == model::grid_case(qso.gridsquare);
    });
}

// The layout of `views`, patched from `previous` at the `changed` positions
// when there is one.
std::shared_ptr<const MapStations::Layout> layout_of(const ViewList& views, const MapStations::Layout* previous,
                                                    const std::vector<std::uint32_t>* changed) {
    auto layout = std::make_shared<MapStations::Layout>();
    // Bound to the layout while it is still empty, which works because the order reads it only
    // when comparing.
    const MapOrder order{*layout};
    if (previous && changed) {
        // The unchanged positions keep their place; the changed ones are
        // placed anew and merged in, each found by a binary search.
        layout->grid = previous->grid;
        layout->call = previous->call;
        layout->grid.resize(views.size());
        layout->call.resize(views.size());
        std::vector<std::uint8_t> is_changed(views.size(), 0);
        std::vector<std::uint32_t> fresh;
        for (const std::uint32_t at : *changed) {
            is_changed[at] = 1;
            place(*layout, *views[at], at);
            if (on_map(*views[at])) fresh.push_back(at);
        }
        fresh = order.sorted(fresh);
        std::vector<std::uint32_t> kept;
        kept.reserve(previous->order.size());
        // Dropping positions from a sorted list leaves it sorted, and the calls and grids of the
        // kept ones have not changed, so no new sort is needed.
        for (const std::uint32_t at : previous->order)
            if (!is_changed[at]) kept.push_back(at);
        layout->order.reserve(kept.size() + fresh.size());
        auto from = kept.begin();
        // As fresh is sorted, each search can start where the last one ended. With calls A, C, F
        // kept and B, D fresh, B brings over A and then itself, D brings over C and then itself,
        // and F follows as the rest.
        for (const std::uint32_t at : fresh) {
            const auto to = std::lower_bound(from, kept.end(), at, order);
            layout->order.insert(layout->order.end(), from, to);
            layout->order.push_back(at);
            from = to;
        }
        layout->order.insert(layout->order.end(), from, kept.end());
    } else {
        layout->grid.resize(views.size());
        layout->call.resize(views.size());
        std::vector<std::uint32_t> located;
        for (std::size_t at = 0; at < views.size(); ++at) {
            place(*layout, *views[at], static_cast<std::uint32_t>(at));
            if (on_map(*views[at])) located.push_back(static_cast<std::uint32_t>(at));
        }
        layout->order = order.sorted(located);
    }
    layout->order_call.reserve(layout->order.size());
    layout->order_grid.reserve(layout->order.size());
    // Calls and grids are repeated in the answer's order, so that a walk over the map rows reads
    // consecutive entries instead of looking up each position.
    for (const std::uint32_t at : layout->order) {
        layout->order_call.push_back(layout->call[at]);
        layout->order_grid.push_back(layout->grid[at]);
    }
    layout->starts.resize(layout->order.size());
    for (std::size_t i = 0; i < layout->order.size(); ++i) {
        const std::uint32_t at = layout->order[i];
        // Marks the first entry of each run with the same call and grid: A JO22, A JO22, A JO33, B
        // JO33 gives 1, 0, 1, 1. The test for 0 comes first, as entry 0 has no predecessor to
        // read.
        layout->starts[i] = i == 0 || order.call(at) != order.call(layout->order[i - 1]) ||
                            layout->grid[at] != layout->grid[layout->order[i - 1]];
    }
    return layout;
}

}  // namespace

std::shared_ptr<const MapStations> map_stations(const LogCache& log) {
    ViewCells& cells = log.cells();
    std::call_once(cells.map_stations_once, [&] {
        compute_counts().map_stations.fetch_add(1);
        const std::shared_ptr<const MapStations> previous = log.built ? log.built->stations.get() : nullptr;
        const ViewList& views = *log.views;
        auto stations = std::make_shared<MapStations>();
        std::optional<std::vector<std::uint32_t>> changed;
        if (previous) changed = changed_since(*previous->built_from, views);
        if (changed) {
            // The layout is shared as it stands when no changed position moved; otherwise just the
            // changed positions are sorted and merged in.
            stations->layout = keeps_layout(*previous, views, *changed)
                                   ? previous->layout
                                   : layout_of(views, previous->layout.get(), &*changed);
            stations->field_channels = previous->field_channels;
            stations->field_channels.resize(views.size(), 0);
            // Computed again even under a reused layout: a new confirmation changes the channels
            // without moving the contact.
            for (const std::uint32_t at : *changed) stations->field_channels[at] = field_channels_of(*views[at]);
        } else {
            stations->layout = layout_of(views, nullptr, nullptr);
            stations->field_channels.reserve(views.size());
            for (const auto& view : views) stations->field_channels.push_back(field_channels_of(*view));
        }
        // Keeping the pointer also keeps alive the strings that order_text refers to. row_texts
        // has its own once flag, so the call may be nested here, but it must never ask for the
        // stations in turn.
        stations->texts = row_texts(log);
        const std::vector<std::uint32_t>& order = stations->layout->order;
        stations->order_channels.reserve(order.size());
        stations->order_text.reserve(order.size());
        // Filled anew in every build, since channels and texts can differ where the layout does
        // not. Both run parallel to order: entry i belongs to the position order[i].
        for (const std::uint32_t at : order) {
            stations->order_channels.push_back(stations->field_channels[at]);
            stations->order_text.push_back(stations->texts->view_at[at]);
        }
        stations->built_from = log.views;
        cells.map_stations = stations;
        if (log.built) log.built->stations.set(std::move(stations));
    });
    return cells.map_stations;
}

}  // namespace kelvorn::desktop
