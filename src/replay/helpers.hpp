#pragma once
// The steps of the whole-log replay that stand on their own: checking every
// event (on worker threads for long logs), and building node rows, contact
// views and confirmation rows from the graph the replay settled. All pure: no
// database, no state kept between calls.
#include <cstddef>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/uuid.hpp"
#include "json/writer.hpp"
#include "model/collection.hpp"
#include "model/event.hpp"
#include "model/view.hpp"
#include "projection/graph.hpp"
#include "replay/replay.hpp"
#include "store/admission.hpp"
#include "store/stage.hpp"

namespace kelvorn::store {

using NodeMap = std::map<std::string, Node>;
// Looked up by digest only, never walked.
using Validity = std::unordered_map<std::string, bool>;
// Contact id to its current heads, by digest.
using Heads = std::map<base::Uuid, std::map<std::string, const Node*>>;

// The digest of every event, in event order: each passes check_event with its
// signature verified. The first failing event, in event order, throws its own
// error, whatever order the workers finished in. `progress` hears ("verify",
// done, n) from the calling thread, the last report always (n, n).
std::vector<std::string> check_events(std::span<const model::SignedEvent> events, const GrantedDevices& granted,
                                      const model::Context& context, const Progress& progress);
// The same on `threads` hardware threads, so tests can plan the chunks of a
// machine they do not run on.
std::vector<std::string> check_events_on(std::size_t threads, std::span<const model::SignedEvent> events,
                                         const GrantedDevices& granted, const model::Context& context,
                                         const Progress& progress);

// The row of one node. A stub's creation flag holds for a put without parents.
projection::NodeRow node_row(const std::string& digest, const Node& node, bool valid, bool refused);
// One row per digest of `order`, in that order; every digest must be in both
// maps.
std::vector<projection::NodeRow> node_rows(const std::vector<std::string>& order, const NodeMap& nodes,
                                           const Validity& validity, const std::set<std::string>& refused);

// One head of a contact: its digest and its node.
struct Head {
    std::string_view digest;
    const Node* node;
};

// The view of one contact from its heads, in ascending digest order, or none
// when no head keeps a variant. A stub head shows nothing; a purge head shows
// as a delete only when it was refused, since an accepted one erased the
// contact.
std::optional<model::QsoView> contact_view(const base::Uuid& entity, std::span<const Head> heads,
                                           const std::set<std::string>& refused);
// One view per contact that keeps a variant, ascending by contact id.
std::vector<model::QsoView> contact_views(const Heads& heads, const std::set<std::string>& refused);

// The row of a confirmation in force: valid, not erased itself, of a contact
// no purge erased, and still held in full. None for any other node.
std::optional<ConfirmationRow> confirmation_row(const std::string& digest, const Node& node, bool valid,
                                                const std::set<std::string>& erased_events,
                                                const std::set<base::Uuid>& erased_contacts);
// Every such row, by digest.
std::vector<ConfirmationRow> confirmation_rows(const NodeMap& nodes, const Validity& validity,
                                               const std::set<std::string>& erased_events,
                                               const std::set<base::Uuid>& erased_contacts);

// A stage as its JSON string.
void write_stage(json::Writer& w, Stage stage);

}  // namespace kelvorn::store
