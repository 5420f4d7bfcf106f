#pragma once
// What the program commands (and the marks of the entry screen) evaluate and
// judge against: the facade's log cache and the programs' log state of exactly
// its views. The state (log digest and confirmation sources) is computed once
// per cache value and confirmation marks (a proof, grant or revocation moves
// the marks without a new cache value), so a command pays for it only after
// the log or its confirmations changed, and
// every form of the programs module that takes views, state and list is fed
// from here without copying a view.
#include <memory>
#include <vector>

#include "desktop/log/log_cache.hpp"
#include "desktop/log/view_cells.hpp"
#include "model/view.hpp"
#include "programs/evaluate.hpp"

namespace kelvorn::desktop {

class Desktop;

struct ProgramState {
    programs::LogState state;
    // Every cached view, ascending by id (the cache's positions), pointing into
    // the cache value that holds this state.
    std::vector<const model::QsoView*> by_id;
};

// Report rows were (or may have been) written: the summaries are read again,
// also after a failure part-way. Every command that installs, evaluates or
// removes a program holds one.
struct ReportsChange {
    Desktop& d;
    ~ReportsChange();
};

struct ProgramLog {
    std::shared_ptr<const LogCache> log;
    std::shared_ptr<const ProgramState> cell;

    programs::Views views() const noexcept { return cell->by_id; }
    const programs::LogState& state() const noexcept { return cell->state; }
};

}  // namespace kelvorn::desktop
