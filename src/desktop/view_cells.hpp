#pragma once
// The whole-log data the log view computes at most once per log cache value:
// the confirmation marks and the contact-history index (the firsts have their
// own cell in LogCache). Each piece is built by its first caller, outside the
// log-cache mutex, while concurrent callers wait; a computation that throws
// leaves its cell empty for the next caller.
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "desktop/log_cache.hpp"
#include "qrz/statuses.hpp"

namespace kelvorn::store {
class Store;
}

namespace kelvorn::desktop {

// Positions in LogCache::views of the live contacts (those with a current
// contact), ascending, so cache order.
using PositionList = std::vector<std::uint32_t>;

struct HistoryIndex {
    // The views the index was built over: a later cache value that shares most
    // of them patches a copy of this index instead of walking the whole log.
    std::shared_ptr<const ViewList> built_from;
    // claim::base_call of the contact's call.
    std::unordered_map<std::string, PositionList> by_base_call;
    // The contact's DXCC entity in decimal: a non-blank DXCC field read with
    // rules::dxcc (nothing when that reads no entity), else the entity of its call.
    std::unordered_map<std::string, PositionList> by_entity;
};

// The value form's text (json::to_text of json::to_value) of every live view
// with a locator, the rows map_rows answers with, by position in
// LogCache::views; null elsewhere. A later cache value takes the texts of the
// views it shares with this one.
struct RowTexts {
    std::shared_ptr<const ViewList> built_from;
    std::vector<std::shared_ptr<const std::string>> at;
};

// How often each piece was computed in this process: the suite counts them.
struct ComputeCounts {
    std::atomic<std::uint64_t> firsts{0};
    std::atomic<std::uint64_t> marks{0};
    std::atomic<std::uint64_t> history{0};
    std::atomic<std::uint64_t> row_texts{0};
    std::atomic<std::uint64_t> program_state{0};
};
ComputeCounts& compute_counts();

// The confirmation marks of one cache value, by id and by position.
struct CachedMarks {
    qrz::Marks by_id;
    // The marks of the view at each position of LogCache::views; null for none.
    std::vector<const std::vector<std::string>*> at;

    std::span<const std::string> of(std::size_t position) const {
        const std::vector<std::string>* m = at[position];
        return m ? std::span<const std::string>(*m) : std::span<const std::string>();
    }
};

// The programs' log state of one cache value (program_log.hpp).
struct ProgramState;

struct ViewCells {
    std::once_flag marks_once;
    std::shared_ptr<const CachedMarks> marks;
    std::once_flag history_once;
    std::shared_ptr<const HistoryIndex> history;
    std::once_flag row_texts_once;
    std::shared_ptr<const RowTexts> row_texts;
    std::once_flag program_state_once;
    std::shared_ptr<const ProgramState> program_state;
};

// The marks of the cached views ("QRZ" as qrz::statuses_among gives it). The
// store is asked only whether it holds proofs, whose marks this version cannot
// give: then it refuses.
std::shared_ptr<const CachedMarks> cached_marks(const LogCache& log, store::Store& store);
// The marks of the cached views without the store's proofs check.
std::shared_ptr<const CachedMarks> cached_marks(const LogCache& log);

std::shared_ptr<const HistoryIndex> history_index(const LogCache& log);

std::shared_ptr<const RowTexts> row_texts(const LogCache& log);
// The value form's text of one view, as RowTexts holds it.
std::string value_form_text(const model::QsoView& view);

// The entity a contact is counted for by the history: see HistoryIndex::by_entity.
std::optional<std::string> history_entity(const model::Qso& qso);

}  // namespace kelvorn::desktop
