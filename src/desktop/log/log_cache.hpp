#pragma once
// The facade's in-memory copy of every contact view of one logbook. A value is
// immutable once published and is one committed state of the store: commands
// hold it for as long as they work and never see it change. A refresh builds a
// new value that shares every unchanged view by pointer.
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "base/uuid.hpp"
#include "model/view.hpp"

namespace kelvorn::desktop {

// The firsts of one cache value (what the whole log has brought, and per contact
// the firsts it brought). Defined with the log view, which computes it.
struct Firsts;
// The log view's other whole-log data of one cache value (confirmation marks,
// contact-history index), each computed at most once. Defined with the log view.
struct ViewCells;
// What one facade's log view built last (the contact-history index, the map
// rows' texts), which a newer cache value of that facade patches instead of
// walking the whole log. Defined with the log view.
struct BuiltCells;
std::shared_ptr<BuiltCells> new_built_cells();

using ViewList = std::vector<std::shared_ptr<const model::QsoView>>;

// Contact id to its position in `views`, sorted by id: a flat array, cheap to
// copy for a refresh, searched by halving.
class Positions {
public:
    using Entry = std::pair<base::Uuid, std::uint32_t>;

    std::optional<std::size_t> find(const base::Uuid& id) const noexcept;
    std::size_t size() const noexcept { return entries_.size(); }
    const std::vector<Entry>& entries() const noexcept { return entries_; }

    // Every view's id at its index; ids must be unique.
    static Positions of(const ViewList& views);
    // Entries already ordered by id, each id once.
    static Positions sorted(std::vector<Entry> entries);
    // A copy with `added` (ids not present yet, any order) merged in.
    Positions with(std::vector<Entry> added) const;

private:
    std::vector<Entry> entries_;
};

struct LogCache {
    // Every row of the views table (live, deleted and conflicted contacts) in the
    // order first loaded; contacts that appear later are appended.
    std::shared_ptr<const ViewList> views;
    std::shared_ptr<const Positions> positions;
    // The store's views version this value belongs to; nil when it has none.
    base::Uuid version;
    // The greatest view change counter contained.
    std::int64_t cursor = 0;

    // The view of a contact, or null.
    const model::QsoView* find(const base::Uuid& id) const noexcept {
        std::optional<std::size_t> at = positions->find(id);
        return at ? (*views)[*at].get() : nullptr;
    }

    // The live contacts in the order of `views`, pointing into this value, which
    // keeps them alive: an export or a preview never copies the log.
    std::vector<const model::Qso*> live() const;

    // Computed over `views` on first use and kept for the life of this value; the
    // callers that ask meanwhile wait for the first one's result. Defined with
    // the log view.
    std::shared_ptr<const Firsts> firsts() const;

    // The once-cell behind firsts(): filled at most once per value.
    mutable std::once_flag firsts_once;
    mutable std::shared_ptr<const Firsts> firsts_value;

    // Shared by the cache values of the facade that made this one, and gone
    // with them and that facade; null for a value of no facade, which then
    // builds its cells whole.
    std::shared_ptr<BuiltCells> built;

    // The holder of the other once-cells, made on first use (view_cells.cpp).
    ViewCells& cells() const;
    mutable std::once_flag cells_once;
    mutable std::shared_ptr<ViewCells> cells_value;
};

}  // namespace kelvorn::desktop
