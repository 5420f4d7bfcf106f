#pragma once
// One-time moves of rows from an older layout, run by whichever caller first
// finds the older rows. Such a caller may be a plain read (the snapshot, a
// listing on every keystroke), so where the move may write depends on the
// connection's state:
//   - outside any transaction it takes its own write transaction (BEGIN
//     IMMEDIATE), all or nothing;
//   - inside a write transaction it runs as a savepoint of it, and goes with
//     the caller's commit or rollback;
//   - inside a read transaction it does not run: a write there fails at once
//     once another connection has committed (SQLITE_BUSY_SNAPSHOT under WAL),
//     and would end the caller's one view of the database. The caller then
//     reads the older rows as they are and the next caller moves them.
#include <utility>

#include "sqlite/sqlite.hpp"

namespace kelvorn::store {

// Runs `move()` where the connection allows a write, committing it there; false
// (nothing run) inside a read transaction. A failure of `move` rolls back what
// it wrote and is passed on.
template <class F>
bool migrate_where_writable(sqlite::Connection& conn, F&& move) {
    if (conn.holds() == sqlite::Connection::Holds::read) return false;
    sqlite::Transaction tx(conn, sqlite::Begin::immediate);
    std::forward<F>(move)();
    tx.commit();
    return true;
}

}  // namespace kelvorn::store
