#pragma once
// The event graph: one row of `nodes` per accepted event, beside its signed
// envelope in `events` under the same digest, so that chains and ancestry can be
// walked and checked without parsing envelopes. Every function runs inside the
// caller's transaction and never begins, commits or rolls back one.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/uuid.hpp"
#include "model/event.hpp"
#include "sqlite/sqlite.hpp"

namespace kelvorn::projection {

// One row of `nodes`, without its apply position `ord`, which the insert takes
// apart because it belongs to the run that applies the event, not to the event.
struct NodeRow {
    std::string digest;
    base::Uuid device_id;
    std::int64_t sequence = 0;
    std::optional<std::string> previous;  // none for a device's first event
    base::Uuid entity_id;
    base::Uuid event_id;
    base::TextList parents;  // in the event's own order
    std::string kind;                  // one of the five names of kind_name
    bool creation = false;
    bool stub = false;
    bool valid = false;
    bool refused = false;

    friend bool operator==(const NodeRow&, const NodeRow&) = default;
};

// A position of a device's chain.
struct ChainLink {
    base::Uuid device;
    std::int64_t sequence = 0;
    std::string digest;
    std::optional<std::string> previous;

    friend bool operator==(const ChainLink&, const ChainLink&) = default;
};

// The twelve columns every node read selects, in NodeRow's field order.
inline constexpr std::string_view NODE_COLUMNS =
    "digest,device_id,sequence,previous,entity_id,event_id,parents,kind,creation,stub,valid,refused";

// "purge", "delete", "restore" and "confirm" as they are; anything else is "put".
std::string_view kind_name(std::string_view kind) noexcept;

// A unique-index violation comes back as the database's constraint error, whose
// text names the index's columns; the caller maps it to its own refusal.
void insert_node(sqlite::Connection& conn, const NodeRow& node, std::int64_t ord);

// insert_node for many nodes in a row, through one statement held meanwhile,
// whose bound texts keep their buffers from row to row.
class NodeInserter {
public:
    explicit NodeInserter(sqlite::Connection& conn);
    void insert(const NodeRow& node, std::int64_t ord);

private:
    sqlite::CachedStatement st_;
};

// The current row of `stmt`, selected with NODE_COLUMNS: its digest and the node.
// A value that does not decode fails naming the column's index.
std::pair<std::string, NodeRow> node_from_row(const sqlite::Statement& stmt);

std::optional<NodeRow> node(sqlite::Connection& conn, std::string_view digest);
// In the database's row order.
std::vector<NodeRow> entity_nodes(sqlite::Connection& conn, const base::Uuid& entity);
// The contact's events whose content is still held (no stubs, no missing rows),
// in the database's row order.
std::vector<model::SignedEvent> entity_events(sqlite::Connection& conn, const base::Uuid& entity);
// Every stored event in ascending digest order; the first text (in that order)
// that does not read fails the whole load.
std::vector<model::SignedEvent> load_events(sqlite::Connection& conn);
// The same with the digest of every event, in the same order.
struct DigestedEvents {
    std::vector<model::SignedEvent> events;
    std::vector<std::string> digests;
};
// `meanwhile`, when given, runs on the calling thread once every row is read,
// while the last texts are still being parsed: the connection is free then.
DigestedEvents load_digested_events(sqlite::Connection& conn, const std::function<void()>& meanwhile = {});

// The highest position the graph knows for the device, stubs included.
std::optional<ChainLink> last_link(sqlite::Connection& conn, const base::Uuid& device);
// The digest at a position of the device's chain.
std::optional<std::string> link_at(sqlite::Connection& conn, const base::Uuid& device, std::int64_t sequence);

}  // namespace kelvorn::projection
