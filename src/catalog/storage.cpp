// The directories of one logbook in its meta table: one row per program with the
// whole directory, and one row listing their summaries. Writes are one write
// transaction each (BEGIN IMMEDIATE): a deferred read-then-write fails at once
// under WAL when another connection committed in between, which a sync merge or
// a logged contact does at any moment.
#include <algorithm>
#include <map>

#include "base/error.hpp"
#include "catalog/catalog.hpp"
#include "crypto/crypto.hpp"
#include "i18n/i18n.hpp"
#include "sqlite/sqlite.hpp"
#include "store/migrate.hpp"
#include "store/store.hpp"
#include "store/tables.hpp"
#include "unicode/unicode.hpp"

namespace kelvorn::catalog {

namespace {

void check_joined(store::Store& store) { (void)store.context(); }

bool has_legacy(sqlite::Connection& conn) {
    sqlite::CachedStatement st = conn.cached("SELECT EXISTS(SELECT 1 FROM meta WHERE id=?1)");
    st->bind_text(1, LEGACY_KEY);
    st->step();
    return st->column_int64(0) != 0;
}

std::vector<Summary> stored_list(sqlite::Connection& conn) {
    return store::get_json<std::vector<Summary>>(conn, store::Table::meta, LIST_KEY).value_or(std::vector<Summary>{});
}

std::vector<Summary>::iterator find_program(std::vector<Summary>& list, std::string_view program) {
    return std::find_if(list.begin(), list.end(),
                        [&](const Summary& s) { return unicode::equal_ascii_nocase(s.program, program); });
}

// What moving the legacy row gives: the new summary list and the directory rows
// to write, by key (a later directory of one key replaces an earlier one).
struct Moved {
    std::vector<Summary> list;
    std::map<std::string, Catalog> rows;
};

std::optional<Moved> moved_legacy(sqlite::Connection& conn) {
    std::optional<std::vector<Legacy>> legacy =
        store::get_json<std::vector<Legacy>>(conn, store::Table::meta, LEGACY_KEY);
    if (!legacy) return std::nullopt;
    Moved m;
    m.list = stored_list(conn);
    for (Legacy& l : *legacy) {
        Summary summary = Summary::of(l.catalog);
        std::erase_if(m.list, [&](const Summary& s) { return unicode::equal_ascii_nocase(s.program, summary.program); });
        m.list.push_back(std::move(summary));
        m.rows.insert_or_assign(entries_key(l.catalog.program), std::move(l.catalog));
    }
    return m;
}

// The joined check, then the legacy row moved where the connection allows a
// write; inside a read transaction the moved form in memory instead.
std::optional<Moved> settle(store::Store& store) {
    check_joined(store);
    sqlite::Connection& conn = store.connection();
    if (!has_legacy(conn)) return std::nullopt;
    if (store::migrate_where_writable(conn, [&] { migrate(conn); })) return std::nullopt;
    return moved_legacy(conn);
}

}  // namespace

Summary Summary::of(const Catalog& catalog) {
    Summary s;
    s.digest = crypto::digest(catalog);
    s.id = catalog.id;
    s.name = catalog.name;
    s.program = catalog.program;
    s.version = catalog.version;
    s.source = catalog.source;
    s.entries = catalog.entries.size();
    for (const Entry& e : catalog.entries) {
        if (e.retired) ++s.retired;
        s.longest = std::max<std::uint64_t>(s.longest, e.code.size());
    }
    const auto sample = std::find_if(catalog.entries.begin(), catalog.entries.end(),
                                     [](const Entry& e) { return !e.retired; });
    if (sample != catalog.entries.end())
        s.sample = sample->code;
    else if (!catalog.entries.empty())
        s.sample = catalog.entries.front().code;
    return s;
}

void migrate(sqlite::Connection& conn) {
    std::optional<Moved> m = moved_legacy(conn);
    if (!m) return;
    for (const auto& [key, catalog] : m->rows) store::set_meta(conn, key, catalog);
    store::set_meta(conn, LIST_KEY, m->list);
    sqlite::CachedStatement del = conn.cached("DELETE FROM meta WHERE id=?");
    del->bind_text(1, LEGACY_KEY);
    del->run();
}

std::vector<Summary> list(store::Store& store) {
    if (std::optional<Moved> m = settle(store)) return std::move(m->list);
    return stored_list(store.connection());
}

std::optional<Catalog> for_program(store::Store& store, std::string_view program) {
    const std::string key = entries_key(program);
    if (std::optional<Moved> m = settle(store)) {
        if (auto it = m->rows.find(key); it != m->rows.end()) return std::move(it->second);
    } else {
        // The list's own failure stands for every operation, as listing would give it.
        (void)stored_list(store.connection());
    }
    return store::get_json<Catalog>(store.connection(), store::Table::meta, key);
}

Catalog install(store::Store& store, std::string_view text) {
    check_joined(store);
    // The parse, the checks and the digest of up to 16 MiB happen before any
    // write lock is taken.
    Catalog catalog = parse(text);
    Summary summary = Summary::of(catalog);
    sqlite::Connection& conn = store.connection();
    sqlite::Transaction tx(conn, sqlite::Begin::immediate);
    migrate(conn);
    std::vector<Summary> summaries = stored_list(conn);
    if (auto it = find_program(summaries, catalog.program); it != summaries.end())
        *it = std::move(summary);
    else if (summaries.size() >= DIRECTORIES_MAX)
        throw Error(i18n::text("limit 16 katalogów został osiągnięty", "the limit of 16 directories has been reached"));
    else
        summaries.push_back(std::move(summary));
    store::set_meta(conn, entries_key(catalog.program), catalog);
    store::set_meta(conn, LIST_KEY, summaries);
    tx.commit();
    return catalog;
}

void remove(store::Store& store, std::string_view program) {
    check_joined(store);
    sqlite::Connection& conn = store.connection();
    sqlite::Transaction tx(conn, sqlite::Begin::immediate);
    migrate(conn);
    std::vector<Summary> summaries = stored_list(conn);
    auto it = find_program(summaries, program);
    if (it == summaries.end()) throw Error(i18n::text("nie ma katalogu dla tego programu", "there is no directory for this program"));
    const std::string key = entries_key(it->program);
    summaries.erase(it);
    store::set_meta(conn, LIST_KEY, summaries);
    sqlite::CachedStatement del = conn.cached("DELETE FROM meta WHERE id=?");
    del->bind_text(1, key);
    del->run();
    tx.commit();
}

}  // namespace kelvorn::catalog
