#pragma once
// Read-only summaries of the projection's tables: how many views per state, for
// the status snapshot, and the last chain position held per granted device,
// from which synchronisation builds its knowledge vector. Both run inside the
// caller's transaction, or as single reads without one.
#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <map>
#include <string>

#include <optional>
#include <vector>

#include "base/uuid.hpp"
#include "model/view.hpp"
#include "sqlite/sqlite.hpp"

namespace kelvorn::projection {

// Indexed by the views' state: [0] live, [1] deleted, [2] in conflict. Other
// stored states are not counted.
using Counts = std::array<std::int64_t, 3>;
Counts counts(sqlite::Connection& conn);

struct Frontier {
    std::uint64_t sequence = 0;
    std::string digest;

    friend bool operator==(const Frontier&, const Frontier&) = default;
};

// Every granted device with at least one node (stubs count), revoked ones too,
// since a revoked device keeps its grant; a grant that does not read fails the
// call.
std::map<base::Uuid, Frontier> frontiers(sqlite::Connection& conn);

// The digests of the stored events a peer lacks that knows, per device, the
// chain up to the given sequence (0 for a device the map does not name): for
// every device of `frontiers`, its nodes past that sequence that are no stub,
// all devices together in the order this store recorded them (ord, then
// digest).
std::vector<std::string> missing_for(sqlite::Connection& conn, const std::map<base::Uuid, std::uint64_t>& known);

struct ViewsSince {
    // In the database's row order, each made on its own so that a cache can
    // keep it as it is.
    std::vector<std::shared_ptr<model::QsoView>> views;
    std::optional<base::Uuid> version;  // none while "views_version" is absent
    std::int64_t cursor = 0;
};

// Every view written after change number `after`, with the generation they
// belong to. Reads in a read transaction of its own (a savepoint inside the
// caller's), so that rows and version come from one committed state; a caller
// that reads more of that state opens the transaction around it.
//
// Work a caller does on each view right after it is parsed, on the thread
// that parsed it: on different views at once.
using EachView = std::function<void(model::QsoView&)>;

// A read large enough to parse on worker threads calls `large` on the calling
// thread once, when the first chunk of rows is read and before any view is
// parsed (the caller may read more of the same state then); the function it
// returns, if any, runs on every view of the read. What `large` throws is
// thrown after the views are checked, so that a view that does not read is
// still the first failure; the views are then parsed without it.
ViewsSince views_since(sqlite::Connection& conn, std::int64_t after, const std::function<EachView()>& large = {});

// The same read with `each` done to every view (on the worker threads of a
// large read, on different views at once) and no view kept: `views` comes
// back empty, version and cursor as views_since gives them. Fewer `workers`
// (never more than views_since's) keep fewer rows in flight.
ViewsSince each_view_since(sqlite::Connection& conn, std::int64_t after, const EachView& each,
                           std::optional<std::size_t> workers = std::nullopt);

// Every view of the table, deleted and conflicting ones too, in one list in
// the table's stored order (no index is walked), parsed as views_since parses
// them: a large read on workers, with `large` as views_since takes it. Each
// view is made in its place in the list, so what `large`'s work keeps of a
// view's address holds once the read is done. The first row in that order
// that does not read throws. Reads in a read transaction of its own (a
// savepoint inside the caller's); a caller that reads more of the same state
// opens the transaction around it.
std::vector<model::QsoView> every_view(sqlite::Connection& conn, const std::function<EachView()>& large = {});

// One digest over every view (id and row digest, by id) and every stored
// confirmation digest: the identity of the log state a program evaluated.
std::string views_digest(sqlite::Connection& conn);

// Advances "views_changed" and returns the new number (1 the first time).
// Inside the writer's transaction.
std::int64_t next_change(sqlite::Connection& conn);

// Gives "views_version" a new random value, telling readers that follow change
// numbers that something vanished which no cursor can show them.
void touch(sqlite::Connection& conn);

}  // namespace kelvorn::projection
