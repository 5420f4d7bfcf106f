#include "store/schema.hpp"

#include <mutex>
#include <optional>
#include <string>

#include <fmt/core.h>

#include "base/error.hpp"
#include "store/identity.hpp"
#include "store/tables.hpp"
#include "i18n/i18n.hpp"

namespace kelvorn::store {

namespace {

constexpr std::string_view BASE_SCHEMA = R"sql(
CREATE TABLE meta (id TEXT PRIMARY KEY, json TEXT NOT NULL);
CREATE TABLE grants (id TEXT PRIMARY KEY, json TEXT NOT NULL);
CREATE TABLE revocations (id TEXT PRIMARY KEY, json TEXT NOT NULL);
CREATE TABLE events (id TEXT PRIMARY KEY, json TEXT NOT NULL);
CREATE TABLE packs (id TEXT PRIMARY KEY, json TEXT NOT NULL);
CREATE TABLE views (id TEXT PRIMARY KEY, json TEXT NOT NULL, digest TEXT NOT NULL DEFAULT '', state INTEGER NOT NULL DEFAULT 0, changed INTEGER NOT NULL DEFAULT 0);
CREATE TABLE invites (token_hash TEXT PRIMARY KEY, expires INTEGER NOT NULL, used_by TEXT);
CREATE TABLE peers (id TEXT PRIMARY KEY, json TEXT NOT NULL);
CREATE TABLE claims (id TEXT PRIMARY KEY, json TEXT NOT NULL);
CREATE TABLE peer_claims (id TEXT PRIMARY KEY, json TEXT NOT NULL);
CREATE TABLE peer_links (id TEXT PRIMARY KEY, json TEXT NOT NULL);
CREATE TABLE proofs (id TEXT PRIMARY KEY, json TEXT NOT NULL);
CREATE TABLE links (id TEXT PRIMARY KEY, json TEXT NOT NULL);
CREATE TABLE peer_sync (id TEXT PRIMARY KEY, json TEXT NOT NULL);
CREATE TABLE presets (id TEXT PRIMARY KEY, json TEXT NOT NULL);
CREATE TABLE settings (id TEXT PRIMARY KEY, json TEXT NOT NULL);
CREATE TABLE routes (id TEXT PRIMARY KEY, json TEXT NOT NULL);
)sql";

constexpr std::string_view NODE_TABLE = R"sql(
CREATE TABLE IF NOT EXISTS nodes (digest TEXT PRIMARY KEY, device_id TEXT NOT NULL, sequence INTEGER NOT NULL, previous TEXT, entity_id TEXT NOT NULL, event_id TEXT NOT NULL, parents TEXT NOT NULL, kind TEXT NOT NULL, creation INTEGER NOT NULL, stub INTEGER NOT NULL, valid INTEGER NOT NULL, refused INTEGER NOT NULL, ord INTEGER NOT NULL);
)sql";

constexpr NodeIndex NODE_INDEXES[] = {
    {"nodes_position", "CREATE UNIQUE INDEX IF NOT EXISTS nodes_position ON nodes(device_id, sequence);"},
    {"nodes_event", "CREATE UNIQUE INDEX IF NOT EXISTS nodes_event ON nodes(event_id);"},
    {"nodes_entity", "CREATE INDEX IF NOT EXISTS nodes_entity ON nodes(entity_id);"},
    {"nodes_root",
     "CREATE UNIQUE INDEX IF NOT EXISTS nodes_root ON nodes(entity_id) WHERE parents = '[]' AND kind != 'confirm';"},
    {"nodes_order", "CREATE UNIQUE INDEX IF NOT EXISTS nodes_order ON nodes(ord);"},
    // The few stubs, which every sync inventory looks at, without a walk over the log.
    {"nodes_stub", "CREATE INDEX IF NOT EXISTS nodes_stub ON nodes(device_id, sequence) WHERE stub=1;"},
};

constexpr std::string_view AFTER_NODE_INDEXES = R"sql(
CREATE INDEX IF NOT EXISTS views_changed ON views(changed);
CREATE INDEX IF NOT EXISTS views_state ON views(state);
-- A state bucket's digest reads the ids and digests of its views from here
-- alone, never the views' texts; without it a sync that touches most buckets
-- reads every view of the log again.
CREATE INDEX IF NOT EXISTS views_bucket ON views(id, digest);
CREATE TABLE IF NOT EXISTS state_buckets (tbl TEXT NOT NULL, bucket TEXT NOT NULL, hash TEXT, PRIMARY KEY (tbl, bucket));
)sql";

// The node table, its indexes, the views' change index and the state buckets.
const std::string NODE_SCHEMA = [] {
    std::string out(NODE_TABLE);
    for (const NodeIndex& index : NODE_INDEXES) out.append(index.create).append("\n");
    out.append(AFTER_NODE_INDEXES);
    return out;
}();

constexpr std::string_view CONFIRMATION_SCHEMA = R"sql(
CREATE TABLE IF NOT EXISTS confirmations (digest TEXT PRIMARY KEY, qso TEXT NOT NULL, channel TEXT NOT NULL, timestamp TEXT NOT NULL, device TEXT NOT NULL, json TEXT NOT NULL);
CREATE INDEX IF NOT EXISTS confirmations_qso ON confirmations(qso);
)sql";

// An export or an accept of a QSL file reads the claims and proofs of its own
// contacts; without these every such read walks the whole table, which an
// accept grows by a file's worth each time.
const std::string CONTACT_INDEXES = fmt::format(
    "CREATE INDEX IF NOT EXISTS claims_qso ON claims({0}) WHERE {2};\n"
    "CREATE INDEX IF NOT EXISTS proofs_qso ON proofs({1}) WHERE {2};\n",
    CLAIM_CONTACT, PROOF_CONTACT, INDEXED_ROWS);

// Local to this computer and never synced: the long writes that run, each
// recorded with its first step and cleared when it ends, so that one cut short
// by a kill or a close is told at the next start.
constexpr std::string_view LONG_WRITES_SCHEMA =
    "CREATE TABLE IF NOT EXISTS long_writes (id TEXT PRIMARY KEY, json TEXT NOT NULL);\n";

std::mutex rebuild_mutex;
ProjectionRebuild rebuild_hook;

ProjectionRebuild current_rebuild() {
    std::lock_guard lock(rebuild_mutex);
    return rebuild_hook;
}

bool views_have_digest(sqlite::Connection& conn) {
    sqlite::Statement st = conn.prepare("SELECT name FROM pragma_table_info('views')");
    while (st.step())
        if (st.column_text(0) == "digest") return true;
    return false;
}

bool has_events(sqlite::Connection& conn) {
    sqlite::Statement st = conn.prepare("SELECT EXISTS(SELECT 1 FROM events)");
    return st.step() && st.column_int64(0) != 0;
}

void step_from_9(sqlite::Connection& conn) {
    if (!views_have_digest(conn))
        conn.execute(
            "ALTER TABLE views ADD COLUMN digest TEXT NOT NULL DEFAULT '';"
            "ALTER TABLE views ADD COLUMN state INTEGER NOT NULL DEFAULT 0;"
            "ALTER TABLE views ADD COLUMN changed INTEGER NOT NULL DEFAULT 0;");
    conn.execute(NODE_SCHEMA);
    std::optional<model::Context> context;
    try {
        context = get_json<model::Context>(conn, Table::meta, CONTEXT_KEY);
    } catch (const Error&) {
        // An unreadable context means no collection to rebuild, as an absent one does.
    }
    if (!context) return;
    if (ProjectionRebuild rebuild = current_rebuild()) {
        // The rebuild fills the confirmations table, which the next step would
        // create; made here first, that step finds it in place.
        conn.execute(CONFIRMATION_SCHEMA);
        rebuild(conn, *context);
    } else if (has_events(conn)) {
        // Without the projection the node tables would stay empty under a log
        // that has events; better to leave the file at version 9 until it can.
        throw Error(i18n::text("nie można odbudować widoków łączności tego profilu", "cannot rebuild the contact views of this profile"));
    }
}

void run_step(sqlite::Connection& conn, std::int64_t version) {
    switch (version) {
        case 6: conn.execute("CREATE TABLE IF NOT EXISTS presets (id TEXT PRIMARY KEY, json TEXT NOT NULL);"); break;
        case 7: conn.execute("CREATE TABLE IF NOT EXISTS settings (id TEXT PRIMARY KEY, json TEXT NOT NULL);"); break;
        case 8: conn.execute("CREATE TABLE IF NOT EXISTS routes (id TEXT PRIMARY KEY, json TEXT NOT NULL);"); break;
        case 9: step_from_9(conn); break;
        case 10:
            conn.execute("DROP INDEX IF EXISTS nodes_root;");
            conn.execute(NODE_SCHEMA);
            conn.execute(CONFIRMATION_SCHEMA);
            break;
        // The status view counts contacts per state on every refresh.
        case 11: conn.execute("CREATE INDEX IF NOT EXISTS views_state ON views(state);"); break;
        case 12: conn.execute(CONTACT_INDEXES); break;
        case 13: conn.execute(LONG_WRITES_SCHEMA); break;
        default: throw Error(i18n::format("nie ma przejścia ze schematu v{}", "no migration from schema v{}", version));
    }
}

}  // namespace

std::span<const NodeIndex> node_indexes() noexcept { return NODE_INDEXES; }

void set_projection_rebuild(ProjectionRebuild rebuild) {
    std::lock_guard lock(rebuild_mutex);
    rebuild_hook = std::move(rebuild);
}

void create_schema(sqlite::Connection& conn) {
    sqlite::Transaction tx(conn, sqlite::Begin::immediate);
    conn.execute(BASE_SCHEMA);
    conn.execute(NODE_SCHEMA);
    conn.execute(CONFIRMATION_SCHEMA);
    conn.execute(CONTACT_INDEXES);
    conn.execute(LONG_WRITES_SCHEMA);
    conn.set_user_version(SCHEMA_VERSION);
    tx.commit();
}

void migrate(sqlite::Connection& conn) {
    // A current database is left alone without the write lock, so that opening
    // one for reading never waits behind another connection's write.
    if (conn.user_version() >= SCHEMA_VERSION) return;
    for (;;) {
        sqlite::Transaction tx(conn, sqlite::Begin::immediate);
        const std::int64_t version = conn.user_version();
        if (version >= SCHEMA_VERSION) return;
        if (version < OLDEST_MIGRATED_VERSION) throw Error(i18n::format("nie ma przejścia ze schematu v{}", "no migration from schema v{}", version));
        run_step(conn, version);
        conn.set_user_version(version + 1);
        tx.commit();
    }
}

}  // namespace kelvorn::store
