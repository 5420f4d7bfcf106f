#pragma once
// Evaluating one program over the log into a report, and the log state that
// reports and key sets belong to.
//
// Every operation has two forms:
//   - the store form reads what it needs (every view, the confirmation sources,
//     the program list) from the store itself;
//   - the cache form takes what the caller already holds: every view of the
//     logbook as pointers in ascending id order (the facade's log cache, never
//     copied), the log state of exactly those views, and the program list the
//     command read once. The desktop's commands use these.
// Both give the same bytes for the same log.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/time.hpp"
#include "json/value.hpp"
#include "model/view.hpp"
#include "programs/program.hpp"
#include "programs/report.hpp"
#include "rules/rules.hpp"

namespace kelvorn::store {
class Store;
}

namespace kelvorn::programs {

// Every view of the logbook, ascending by id.
using Views = std::span<const model::QsoView* const>;

inline constexpr std::string_view LOG_DIGEST_TAG = "credit/1";

// What an evaluation depends on beyond the views themselves: the digest of the
// views with the confirmations held outside the contacts' own fields, and those
// sources (contact id to labels: "QRZ", "Plik").
struct LogState {
    std::string digest;
    rules::SourceMap sources;
    friend bool operator==(const LogState&, const LogState&) = default;
};

// crypto::digest of [views digest, {id: labels}, "credit/1"]: the one digest both
// forms of the log state use.
std::string log_digest(std::string_view views_digest, const rules::SourceMap& sources);

// The state of the store's log: qrz::statuses_among over every contact, and the
// projection's views digest. Parses every view; the facade keeps the state per
// log-cache value instead.
LogState log_state(store::Store& store);

// The report of one program over the log, caching nothing: the credited, the
// recorded-or-sourced and the worked evaluation of the station's views, then
// per band, the entities, the completion against the program's directory (or
// the "DXCC" one, or its counted field's values) and the grid. Failures in
// order: not joined, the envelope (verified), the pack's rules, the three runs,
// "no program requirements", the per-band runs, a directory that does not read.
// `calculated_at` comes from `clock`.
Report evaluate(store::Store& store, Program program, base::Clock& clock);
Report evaluate(store::Store& store, Program program, Views views, const LogState& state, base::Clock& clock);

// evaluate, trimmed, kept under report_key (replacing the earlier row); the
// trimmed report. A failure keeps the earlier row.
Report calculate(store::Store& store, const Program& program, base::Clock& clock);
Report calculate(store::Store& store, const Program& program, Views views, const LogState& state,
                 base::Clock& clock);

// At most this many entries on one page of completion_entries.
inline constexpr std::uint64_t COMPLETION_PAGE_MAX = 1000;

// One page of the directory entries that a fresh evaluation holds (`missing`
// false) or misses (`missing` true), filtered by `query` (trimmed, fully
// upper-cased; matched in the upper-cased code, else the name): {"total":
// matches, "entries": up to min(limit, 1000) of them after `offset`}.
json::Value completion_entries(store::Store& store, const Program& program, bool missing, std::string_view query,
                               std::uint64_t offset, std::uint64_t limit, base::Clock& clock);
json::Value completion_entries(store::Store& store, const Program& program, bool missing, std::string_view query,
                               std::uint64_t offset, std::uint64_t limit, Views views, const LogState& state,
                               base::Clock& clock);

}  // namespace kelvorn::programs
