/*
 * Builds whole-log data once for each log cache value and hands out shared pointers to it. Each
 * builder gets the cells from LogCache::cells and fills its own piece under that piece's once
 * flag, so one piece never waits for another.
 */
#include "desktop/view_cells.hpp"

#include "claim/claim.hpp"
#include "cty/cty.hpp"
#include "rules/fields.hpp"
#include "store/store.hpp"
#include "unicode/unicode.hpp"

namespace kelvorn::desktop {

ComputeCounts& compute_counts() {
    static ComputeCounts counts;
    return counts;
}

// The cells are made on first use and stay the same object afterwards, which keeps the once flags
// inside them valid.
ViewCells& LogCache::cells() const {
    std::call_once(cells_once, [this] { cells_value = std::make_shared<ViewCells>(); });
    return *cells_value;
}

std::shared_ptr<const qrz::Marks> cached_marks(const LogCache& log) {
    ViewCells& cells = log.cells();
    std::call_once(cells.marks_once, [&] {
        compute_counts().marks.fetch_add(1);
        std::vector<const model::QsoView*> views;
        views.reserve(log.views->size());
        for (const auto& view : *log.views) views.push_back(view.get());
        cells.marks = std::make_shared<const qrz::Marks>(qrz::marks_of(views));
    });
    return cells.marks;
}

std::shared_ptr<const qrz::Marks> cached_marks(const LogCache& log, store::Store& store) {
    // Asked on every call, also when the marks are already built, because the store can change
    // while the cache value stays.
    qrz::require_no_proofs(store.connection());
    return cached_marks(log);
}

std::optional<std::string> history_entity(const model::Qso& qso) {
    const auto field = qso.fields.find("DXCC");
    // A written entity is the contact's own, also when it reads as none.
    if (field != qso.fields.end() && !unicode::trim(field->second).empty()) return rules::dxcc(qso, "DXCC");
    // Reached only when the DXCC field is missing or blank.
    if (const std::optional<cty::Location> place = cty::locate(qso.call)) return std::to_string(place->dxcc);
    return std::nullopt;
}

std::shared_ptr<const HistoryIndex> history_index(const LogCache& log) {
    ViewCells& cells = log.cells();
    std::call_once(cells.history_once, [&] {
        compute_counts().history.fetch_add(1);
        auto index = std::make_shared<HistoryIndex>();
        const ViewList& views = *log.views;
        for (std::size_t i = 0; i < views.size(); ++i) {
            const model::Qso* qso = views[i]->qso();
            // A skipped view still uses up its position: live, none, live gives 0 and 2.
            if (!qso) continue;
            const auto at = static_cast<std::uint32_t>(i);
            index->by_base_call[claim::base_call(qso->call)].push_back(at);
            if (std::optional<std::string> entity = history_entity(*qso))
                index->by_entity[std::move(*entity)].push_back(at);
        }
        cells.history = std::move(index);
    });
    return cells.history;
}

}  // namespace kelvorn::desktop
