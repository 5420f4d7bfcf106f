#pragma once
// The whole-log validation replay: the signed log of a collection judged again
// from nothing, and every row the projection derives from it computed in
// memory. It reads and writes no database, so a refusal anywhere leaves nothing
// behind; the full rebuild gathers the records and writes the result.
//
// It lives above the projection (its result is made of node rows), but keeps
// the store's namespace: the store's writers and the sync code name it there.
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/uuid.hpp"
#include "confirmations/confirmations.hpp"
#include "model/collection.hpp"
#include "model/event.hpp"
#include "model/view.hpp"
#include "projection/graph.hpp"
#include "store/bundle.hpp"
#include "store/stage.hpp"

namespace kelvorn::store {

// One event of the replay's graph. A stub stands for an event a purge erased:
// only its content-free form is known, so `event` is null and `erased_kind`
// says what the event did.
struct Node {
    base::TextList parents;
    std::optional<std::string> previous;
    bool stub = false;
    model::ErasedKind erased_kind = model::ErasedKind::put;
    // Into the bundle the replay was handed; null for a stub.
    const model::SignedEvent* event = nullptr;
    base::Uuid device;
    std::uint64_t sequence = 0;
    base::Uuid entity;
    base::Uuid event_id;

    // "put", "delete", "restore", "purge" or "confirm".
    std::string kind() const;
    bool is_delete() const noexcept;
    bool is_purge() const noexcept;
    bool is_confirm() const noexcept;
};

// One confirmation in force, as the rebuild keeps it.
struct ConfirmationRow {
    std::string digest;
    base::Uuid qso;
    std::string timestamp;  // the event's own text
    base::Uuid device;
    confirmations::Confirmation confirmation;

    friend bool operator==(const ConfirmationRow&, const ConfirmationRow&) = default;
};

struct Projection {
    // Ascending by contact id; `stale` always empty.
    std::vector<model::QsoView> views;
    // In the order the replay settled: everything an event builds on comes first.
    std::vector<projection::NodeRow> nodes;
    // Ascending by digest.
    std::vector<ConfirmationRow> confirmations;
    // Full events erased by an accepted purge: their content is to be forgotten.
    std::set<std::string> erased_events;
    std::set<base::Uuid> erased_contacts;
};

// Only grants, revocations and events are replayed; the other lists are
// counted against the collection's limits. The first violation ends the call.
// `progress` hears the stage "verify" while the events are checked.
Projection project_all_with(const model::Context& context, const Bundle& bundle, const Progress& progress);

namespace detail {
// The replay's first check, against any event limit, so tests reach the
// boundary without two million events: more events than `max_events`, or more
// of any other list than a collection may hold, fail with "prototype
// collection limit exceeded". Revocations are not counted.
void check_collection_limits(const Bundle& bundle, std::size_t max_events);
}  // namespace detail

// The same replay in two halves, for a caller with work of its own to do while
// the signatures are verified (the full rebuild writes the tables meanwhile):
// the signatures are verified on worker threads while project() builds the
// graph on the calling thread. The result stands only once finish() has
// passed, and whatever fails, the failure is the one project_all_with would
// report: a bad signature comes before any fault of the graph.
class Replay {
public:
    // Every check before the graph but the signatures: the limits, the grants,
    // the revocations, every event's form and author. `bundle` must outlive the
    // replay. `digests`, when given, are the events' digests in event order.
    Replay(const model::Context& context, const Bundle& bundle, const Progress& progress);
    Replay(const model::Context& context, const Bundle& bundle, std::vector<std::string> digests,
           const Progress& progress);
    Replay(const Replay&) = delete;
    Replay& operator=(const Replay&) = delete;
    ~Replay();

    // Once. A fault of the graph waits for the signatures first.
    Projection project();
    // project() in its two steps, for a caller that writes the node rows while
    // the views are derived. The first fills in the node rows and the erased
    // sets; the second, which may run on another thread while the caller reads
    // what the first filled in, the views and the confirmations. Each once, in
    // this order.
    void project_nodes(Projection& out);
    void project_views(Projection& out);
    // Lets go of the graph, which project_views was the last to need; on
    // whichever thread may spend the time.
    void release() noexcept;
    // Events whose signature is checked so far, out of size().
    std::size_t verified() const noexcept;
    std::size_t size() const noexcept;
    // False once every signature is checked (finish() still says how).
    bool verifying() const;
    // Waits for every signature; the first bad one, in event order, throws. The
    // stage "verify" is reported on the calling thread, last with (size, size).
    // Later calls return at once.
    void finish();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace kelvorn::store
