#include "projection/buckets.hpp"

#include <fmt/format.h>
#include <sqlite3.h>

#include <optional>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "crypto/crypto.hpp"

namespace kelvorn::projection {

namespace {

using store::Table;

// The order in which the record tables enter the digest is part of what two
// devices must agree on byte for byte.
constexpr Table MEMBERSHIP[] = {Table::grants, Table::revocations};
constexpr Table IDENTITIES[] = {Table::packs,  Table::links,  Table::presets,     Table::settings,
                                Table::routes, Table::claims, Table::peer_claims, Table::proofs};
constexpr Table BUCKETED[] = {Table::events, Table::views};

std::string_view bucketed_name(Table table) {
    if (table != Table::events && table != Table::views)
        throw kelvorn::fault(fmt::format("no state buckets for table {}", store::table_name(table).view()));
    return store::table_name(table).view();
}

Table bucketed_table(std::string_view name) {
    for (Table t : BUCKETED)
        if (store::table_name(t).view() == name) return t;
    throw kelvorn::fault(fmt::format("invalid bucket table {}", name));
}

std::optional<unsigned> bucket_value(std::string_view text) {
    if (text.empty()) return std::nullopt;
    unsigned value = 0;
    for (char c : text) {
        unsigned digit;
        if (c >= '0' && c <= '9')
            digit = static_cast<unsigned>(c - '0');
        else if (c >= 'a' && c <= 'f')
            digit = static_cast<unsigned>(c - 'a' + 10);
        else if (c >= 'A' && c <= 'F')
            digit = static_cast<unsigned>(c - 'A' + 10);
        else
            return std::nullopt;
        value = value * 16 + digit;
        if (value > 255) return std::nullopt;
    }
    return value;
}

// A value entering a digest must be bytes as stored; a number or NULL would
// need a text form of its own that other devices might not share.
void feed_column(std::string& input, const sqlite::Statement& st, int column) {
    switch (st.column_type(column)) {
        case sqlite::Type::text: input.append(st.column_text(column)); break;
        case sqlite::Type::blob: {
            const auto bytes = st.column_blob(column);
            input.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
            break;
        }
        default: throw kelvorn::fault(fmt::format("state digest column {} is not text", column));
    }
    input.push_back('\0');
}

// The same bytes as feed_column, read through the column's value. Each typed
// read of a column locks the connection again (feed_column makes four), and a
// stale bucket is read row by row, so the locking was most of what a bucket
// cost; the value is read here without it. That is sound while one thread uses
// the connection, which is how every connection is used, and the value stays
// valid until the next step.
void feed_value(std::string& input, sqlite::Connection& conn, sqlite3_stmt* st, int column) {
    sqlite3_value* value = sqlite3_column_value(st, column);
    const int type = sqlite3_value_type(value);
    if (type != SQLITE_TEXT && type != SQLITE_BLOB)
        throw kelvorn::fault(fmt::format("state digest column {} is not text", column));
    const void* bytes =
        type == SQLITE_TEXT ? static_cast<const void*>(sqlite3_value_text(value)) : sqlite3_value_blob(value);
    const int n = sqlite3_value_bytes(value);
    // Text without a pointer, or bytes without one, ran out of memory.
    if (!bytes && (type == SQLITE_TEXT || n > 0)) sqlite::throw_error(conn.handle(), SQLITE_NOMEM);
    if (n > 0) input.append(static_cast<const char*>(bytes), static_cast<std::size_t>(n));
    input.push_back('\0');
}

void feed_rows(sqlite::Connection& conn, std::string& input, const std::string& sql, int columns) {
    sqlite::CachedStatement st = conn.cached(sql);
    while (st->step())
        for (int c = 0; c < columns; ++c) feed_column(input, *st, c);
}

void refresh(sqlite::Connection& conn) {
    std::vector<std::pair<std::string, std::string>> stale;
    {
        sqlite::CachedStatement st = conn.cached("SELECT tbl, bucket FROM state_buckets WHERE hash IS NULL");
        while (st->step()) stale.emplace_back(st->column_text(0), st->column_text(1));
    }
    for (const auto& entry : stale) {
        const std::string hash = bucket_hash(conn, bucketed_table(entry.first), entry.second);
        sqlite::CachedStatement up = conn.cached("UPDATE state_buckets SET hash=? WHERE tbl=? AND bucket=?");
        up->bind_text(1, hash).bind_text(2, entry.first).bind_text(3, entry.second);
        up->run();
    }
}

std::string compute(sqlite::Connection& conn, const model::Context& context) {
    refresh(conn);
    std::string input = crypto::canonical(context);
    for (Table t : MEMBERSHIP) {
        const std::string_view name = store::table_name(t).view();
        input.append(name);
        feed_rows(conn, input, fmt::format("SELECT id, json FROM {} ORDER BY id", name), 2);
    }
    for (Table t : IDENTITIES) {
        const std::string_view name = store::table_name(t).view();
        input.append(name);
        feed_rows(conn, input, fmt::format("SELECT id FROM {} ORDER BY id", name), 1);
    }
    for (Table t : BUCKETED) {
        const std::string_view name = store::table_name(t).view();
        input.append(name);
        sqlite::CachedStatement st =
            conn.cached("SELECT bucket, hash FROM state_buckets WHERE tbl=? AND hash != '' ORDER BY bucket");
        st->bind_text(1, name);
        while (st->step()) {
            feed_column(input, *st, 0);
            feed_column(input, *st, 1);
        }
    }
    return crypto::hash_bytes(input);
}

}  // namespace

void mark_stale(sqlite::Connection& conn, store::Table table, std::string_view id) {
    const std::string_view name = bucketed_name(table);
    sqlite::CachedStatement st = conn.cached(
        "INSERT INTO state_buckets(tbl,bucket,hash) VALUES (?,?,NULL) "
        "ON CONFLICT(tbl,bucket) DO UPDATE SET hash=NULL");
    st->bind_text(1, name).bind_text(2, id.substr(0, 2));
    st->run();
}

std::string bucket_hash(sqlite::Connection& conn, store::Table table, std::string_view bucket) {
    const std::string_view name = bucketed_name(table);
    const std::optional<unsigned> value = bucket_value(bucket);
    if (!value) throw kelvorn::fault(fmt::format("invalid bucket {}", bucket));
    // Ids are lowercase hex (digests) or start with it (UUID texts), so "g" is
    // above every id that begins with "ff".
    const std::string upper = *value == 255 ? std::string("g") : fmt::format("{:02x}", *value + 1);
    // Events contribute their ids only: the id is the digest of the content.
    // Their second value is the empty text, whose bytes (none, then the
    // separator) are added here rather than read as a column of every row.
    const bool views = table == Table::views;
    sqlite::CachedStatement st = conn.cached(fmt::format("SELECT id{} FROM {} WHERE id >= ? AND id < ? ORDER BY id",
                                                         views ? ", digest" : "", name));
    st->bind_text(1, bucket).bind_text(2, upper);
    std::string input;
    bool any = false;
    sqlite3_stmt* raw = st->handle();
    while (st->step()) {
        any = true;
        feed_value(input, conn, raw, 0);
        if (views)
            feed_value(input, conn, raw, 1);
        else
            input.push_back('\0');
    }
    return any ? crypto::hash_bytes(input) : std::string();
}

void all_stale(sqlite::Connection& conn) {
    conn.execute("DELETE FROM state_buckets");
    sqlite::CachedStatement st = conn.cached("INSERT INTO state_buckets(tbl,bucket,hash) VALUES (?,?,NULL)");
    for (Table t : BUCKETED) {
        const std::string_view name = store::table_name(t).view();
        for (unsigned v = 0; v < 256; ++v) {
            const std::string bucket = fmt::format("{:02x}", v);
            st->bind_text(1, name).bind_text(2, bucket);
            st->run();
        }
    }
}

namespace {

// Not a Transaction guard: inside another transaction that would become a
// savepoint, and the digest must come from one state of every table that no
// other writer can change halfway, which only an outer write lock gives. The
// bucket hashes filled in are kept only when `work` ends without throwing.
template <class F>
auto under_write_lock(sqlite::Connection& conn, F&& work) {
    conn.execute("BEGIN IMMEDIATE");
    try {
        auto result = work();
        conn.execute("COMMIT");
        return result;
    } catch (...) {
        if (conn.in_transaction()) {
            try {
                conn.execute("ROLLBACK");
            } catch (const std::exception&) {
                // The failure that stopped the work is the one to report.
            }
        }
        throw;
    }
}

}  // namespace

void refresh_stale(sqlite::Connection& conn) {
    under_write_lock(conn, [&] {
        refresh(conn);
        return true;
    });
}

std::string state_hash(sqlite::Connection& conn, const model::Context& context) {
    return under_write_lock(conn, [&] { return compute(conn, context); });
}

}  // namespace kelvorn::projection
