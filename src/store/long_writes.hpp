#pragma once
// The long writes of this computer (an import, a comparison, a fill from call
// signs, a bulk send, a restore, a change of chosen contacts), each recorded in the logbook's database in
// the transaction of its first step, kept up to date with the steps committed
// and cleared when it ends. A record found at the next start is a write that a
// kill or a closed window cut short: the page tells the operator once, with
// what was saved of what.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/value.hpp"
#include "sqlite/sqlite.hpp"

namespace kelvorn::store {

enum class LongKind : std::uint8_t { import, comparison, fill, send, restore, edit };

std::string_view long_kind_text(LongKind kind) noexcept;
std::optional<LongKind> long_kind_of(std::string_view text) noexcept;

struct LongWrite {
    std::string id;      // one per run
    LongKind kind = LongKind::import;
    std::string name;    // the file's name for an import, the service's for a comparison or a send
    std::uint64_t done = 0;   // saved so far (in the database, for a recorded one)
    std::uint64_t total = 0;

    // {"id", "kind", "name", "done", "total"}.
    json::Value to_value() const;
    // None for a value that is not such a record.
    static std::optional<LongWrite> from_value(const json::Value& value);
    friend bool operator==(const LongWrite&, const LongWrite&) = default;
};

// Inserts or replaces the record of `write`, in the connection's transaction.
void record_long_write(sqlite::Connection& conn, const LongWrite& write);
// Removes the record of the run `id`; nothing when there is none.
void clear_long_write(sqlite::Connection& conn, std::string_view id);
// Every record, by id; a row that does not read as one is removed.
std::vector<LongWrite> recorded_long_writes(sqlite::Connection& conn);

}  // namespace kelvorn::store
