#pragma once
// What the program commands (and the marks of the entry screen) evaluate and
// judge against: the facade's log cache and the programs' log state of exactly
// its views. The state (log digest and confirmation sources) is computed once
// per cache value, so a command pays for it only after the log changed, and
// every form of the programs module that takes views, state and list is fed
// from here without copying a view.
#include <memory>
#include <vector>

#include "desktop/log_cache.hpp"
#include "desktop/view_cells.hpp"
#include "model/view.hpp"
#include "programs/evaluate.hpp"

namespace kelvorn::desktop {

struct ProgramState {
    programs::LogState state;
    // Every cached view, ascending by id (the cache's positions), pointing into
    // the cache value that holds this state.
    std::vector<const model::QsoView*> by_id;
};

struct ProgramLog {
    std::shared_ptr<const LogCache> log;
    std::shared_ptr<const ProgramState> cell;

    programs::Views views() const noexcept { return cell->by_id; }
    const programs::LogState& state() const noexcept { return cell->state; }
};

}  // namespace kelvorn::desktop
