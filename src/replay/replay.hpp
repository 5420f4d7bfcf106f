#pragma once
// The whole-log validation replay: the signed log of a collection judged again
// from nothing, and every row the projection derives from it computed in
// memory. It reads and writes no database, so a refusal anywhere leaves nothing
// behind; the full rebuild gathers the records and writes the result.
//
// It lives above the projection (its result is made of node rows), but keeps
// the store's namespace: the store's writers and the sync code name it there.
#include <cstdint>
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
    std::vector<std::string> parents;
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

}  // namespace kelvorn::store
