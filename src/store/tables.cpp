#include "store/tables.hpp"

#include <fmt/core.h>

#include "store/each_row.hpp"
#include "i18n/i18n.hpp"
#include "base/error.hpp"

namespace kelvorn::store {

namespace {

constexpr std::array<sqlite::Identifier, 16> NAMES{{
    "meta", "grants", "revocations", "events", "packs", "views", "peers", "claims",
    "peer_claims", "peer_links", "proofs", "links", "peer_sync", "presets", "settings", "routes",
}};

}  // namespace

sqlite::Identifier table_name(Table table) noexcept { return NAMES[static_cast<std::size_t>(table)]; }

std::optional<std::size_t> collection_limit(Table table) noexcept {
    for (const CollectionLimit& limit : COLLECTION_LIMITS)
        if (limit.table == table) return limit.cap;
    return std::nullopt;
}

namespace detail {

std::optional<std::string> row_text(sqlite::Connection& conn, Table table, std::string_view id) {
    // Cached: callers read rows one by one in long loops (a proof's contact,
    // every insert's check for a row already there).
    sqlite::CachedStatement st = conn.cached(fmt::format("SELECT json FROM {} WHERE id=?", table_name(table).view()));
    st->bind_text(1, id);
    if (!st->step()) return std::nullopt;
    return std::string(st->column_text(0));
}

bool insert_text(sqlite::Connection& conn, Table table, std::string_view id, const std::string& text) {
    const std::string_view name = table_name(table).view();
    // An identical record already held counts as present even in a full table.
    if (std::optional<std::string> stored = row_text(conn, table, id)) {
        if (*stored == text) return false;
        throw kelvorn::fault(fmt::format("immutable object collision in {}", name));
    }
    std::string sql;
    if (std::optional<std::size_t> cap = collection_limit(table))
        // The count and the insert are one statement, so the cap cannot be
        // overrun between them. Counting walks the whole table, and a QSL file
        // inserts hundreds of rows into tables of thousands; but distinct rowids
        // all between 1 and one below the cap are fewer than the cap, and the
        // smallest and largest rowid are two look-ups. So the count runs only
        // when they cannot tell: once rowids have come near the cap.
        sql = fmt::format(
            "INSERT INTO {0}(id,json) SELECT ?,? WHERE ((SELECT max(rowid) FROM {0}) < {1} AND "
            "(SELECT min(rowid) FROM {0}) > 0) OR (SELECT COUNT(*) FROM {0}) < {1}",
            name, *cap);
    else
        sql = fmt::format("INSERT INTO {}(id,json) VALUES (?,?)", name);
    // Cached as the look-up above is: an accept inserts hundreds of rows in a row.
    sqlite::CachedStatement st = conn.cached(sql);
    st->bind_text(1, id).bind_text(2, text);
    if (st->run() != 1) throw Error(i18n::format("przekroczono limit dziennika dla {}", "collection limit exceeded for {}", name));
    return true;
}

void each_text(sqlite::Connection& conn, Table table, const std::function<void(std::string_view)>& each) {
    sqlite::Statement st = conn.prepare(fmt::format("SELECT json FROM {} ORDER BY id", table_name(table).view()));
    while (st.step()) each(st.column_text(0));
}

std::vector<std::string> all_texts(sqlite::Connection& conn, Table table) {
    std::vector<std::string> out;
    each_text(conn, table, [&](std::string_view text) { out.emplace_back(text); });
    return out;
}

void set_meta_text(sqlite::Connection& conn, std::string_view key, const std::string& text) {
    sqlite::Statement st = conn.prepare(
        "INSERT INTO meta(id,json) VALUES (?,?) ON CONFLICT(id) DO UPDATE SET json=excluded.json");
    // The text outlives the statement, which runs here: SQLite need not copy
    // a value that can be a whole export package.
    st.bind_text(1, key).bind_text_unowned(2, text);
    st.run();
}

}  // namespace detail

std::size_t row_count(sqlite::Connection& conn, Table table) {
    sqlite::Statement st = conn.prepare(fmt::format("SELECT count(*) FROM {}", table_name(table).view()));
    st.step();
    return static_cast<std::size_t>(st.column_int64(0));
}

}  // namespace kelvorn::store
