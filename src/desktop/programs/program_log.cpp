#include "desktop/programs/program_log.hpp"

#include "desktop/desktop.hpp"
#include "lookup/http.hpp"
#include "programs/verdicts.hpp"
#include "projection/queries.hpp"
#include "sqlite/sqlite.hpp"
#include "store/store.hpp"

namespace kelvorn::desktop {

Programs::Programs(std::shared_ptr<lookup::Http> http)
    : summaries_(std::make_shared<programs::Summaries>()),
      http_(http ? std::move(http) : std::make_shared<lookup::Web>()) {}

ReportsChange::~ReportsChange() { d.program_summaries().changed(); }

ProgramLog Desktop::log_state(store::Store& store) {
    sqlite::Connection& conn = store.connection();
    // One read transaction: the cache value refreshed here and the views digest
    // read below describe the same committed state.
    sqlite::Transaction tx(conn, sqlite::Begin::deferred);
    std::shared_ptr<const LogCache> log = this->log(store);
    const std::shared_ptr<const CachedMarks> marks = cached_marks(*this, *log, store);
    ViewCells& cells = log->cells();
    std::shared_ptr<const ProgramState> state;
    {
        std::lock_guard lock(cells.program_state_mutex);
        // The marks object stands for its key: cached_marks makes a new one only
        // when something the marks follow changed, and the one held here keeps
        // its address from being reused.
        if (cells.program_state_marks != marks) {
            compute_counts().program_state.fetch_add(1);
            auto cell = std::make_shared<ProgramState>();
            cell->state.sources = marks->by_id;
            cell->state.digest = programs::log_digest(projection::views_digest(conn), cell->state.sources);
            cell->by_id.reserve(log->positions->size());
            for (const Positions::Entry& e : log->positions->entries())
                cell->by_id.push_back((*log->views)[e.second].get());
            cells.program_state = std::move(cell);
            cells.program_state_marks = marks;
        }
        state = cells.program_state;
    }
    tx.commit();
    return ProgramLog{std::move(log), std::move(state)};
}

}  // namespace kelvorn::desktop
