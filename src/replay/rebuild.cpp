#include "replay/rebuild.hpp"

#include <fmt/format.h>

#include <set>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "confirmations/confirmations.hpp"
#include "projection/buckets.hpp"
#include "projection/derive.hpp"
#include "projection/graph.hpp"
#include "projection/parallel_map.hpp"
#include "projection/queries.hpp"
#include "replay/replay.hpp"
#include "store/bundle.hpp"
#include "store/schema.hpp"
#include "store/tables.hpp"

namespace kelvorn::projection {

namespace {

constexpr std::size_t PROGRESS_STEP = 1024;

// Whatever record type the bundle keeps a list as, the stored rows are read
// with its strict reader, so a damaged row fails the rebuild.
template <class T>
void load(std::vector<T>& out, sqlite::Connection& conn, store::Table table) {
    out = store::all_json<T>(conn, table);
}

store::Bundle gather(sqlite::Connection& conn) {
    store::Bundle bundle;
    bundle.events = load_events(conn);
    load(bundle.grants, conn, store::Table::grants);
    load(bundle.revocations, conn, store::Table::revocations);
    load(bundle.packs, conn, store::Table::packs);
    load(bundle.links, conn, store::Table::links);
    load(bundle.claims, conn, store::Table::claims);
    load(bundle.peer_claims, conn, store::Table::peer_claims);
    load(bundle.proofs, conn, store::Table::proofs);
    // Presets, settings and routes are not replayed.
    return bundle;
}

// A record may write its contact's id in any of the UUID forms, so ids are
// compared as UUIDs; a value that is no UUID names no erased contact.
bool names_erased(std::string_view text, const std::set<base::Uuid>& erased) {
    try {
        return erased.contains(base::Uuid::parse(text));
    } catch (const Error&) {
        return false;
    }
}

std::size_t forget_in(sqlite::Connection& conn, store::Table table, std::string_view path,
                      const std::set<base::Uuid>& erased) {
    const std::string_view name = store::table_name(table).view();
    std::vector<std::string> ids;
    {
        sqlite::Statement st = conn.prepare(fmt::format("SELECT id, json_extract(json, ?1) FROM {}", name));
        st.bind_text(1, path);
        while (st.step()) {
            const sqlite::Type type = st.column_type(1);
            if (type == sqlite::Type::null) continue;
            if (type != sqlite::Type::text)
                throw Error(fmt::format("the contact of {} row {} is not text", name, st.column_text(0)));
            if (names_erased(st.column_text(1), erased)) ids.emplace_back(st.column_text(0));
        }
    }
    std::size_t count = 0;
    sqlite::Statement del = conn.prepare(fmt::format("DELETE FROM {} WHERE id=?", name));
    for (const std::string& id : ids) {
        del.bind_text(1, id);
        count += static_cast<std::size_t>(del.run());
    }
    return count;
}

}  // namespace

std::size_t forget_purged(sqlite::Connection& conn) {
    std::set<base::Uuid> erased;
    {
        sqlite::CachedStatement st =
            conn.cached("SELECT DISTINCT entity_id FROM nodes WHERE kind='purge' AND valid=1 AND refused=0");
        while (st->step()) erased.insert(base::Uuid::parse(st->column_text(0)));
    }
    if (erased.empty()) return 0;
    // Claims received from peers are theirs to keep or drop.
    return forget_in(conn, store::Table::claims, "$.qso_id", erased) +
           forget_in(conn, store::Table::proofs, "$.body.qso_id", erased);
}

std::size_t rebuild(sqlite::Connection& conn, const model::Context& context, const store::Progress& given) {
    const store::Progress progress = given ? given : store::Progress(store::quiet);
    const store::Bundle bundle = gather(conn);
    const store::Projection result = store::project_all_with(context, bundle, progress);
    // Nothing is written before the replay has accepted the whole log.

    std::size_t count = 0;
    {
        sqlite::CachedStatement st = conn.cached("DELETE FROM events WHERE id=?");
        for (const std::string& digest : result.erased_events) {
            st->bind_text(1, digest);
            count += static_cast<std::size_t>(st->run());
        }
    }

    conn.execute("DELETE FROM nodes");
    const std::size_t n = result.nodes.size();
    const std::size_t total = n + result.views.size();
    for (std::size_t i = 0; i < n; ++i) {
        if (i % PROGRESS_STEP == 0) progress(store::Stage::save, i, total);
        const NodeRow& row = result.nodes[i];
        // The graph keeps an erased event as a stub, so chains and parents
        // stay whole once its content is gone.
        if (result.erased_events.contains(row.digest)) {
            NodeRow stub = row;
            stub.stub = true;
            insert_node(conn, stub, static_cast<std::int64_t>(i) + 1);
        } else {
            insert_node(conn, row, static_cast<std::int64_t>(i) + 1);
        }
    }

    count += forget_purged(conn);

    conn.execute("DELETE FROM confirmations");
    for (const store::ConfirmationRow& c : result.confirmations)
        confirmations::keep(conn, c.digest, c.qso, c.timestamp, c.device, c.confirmation);

    conn.execute("DELETE FROM views");
    auto rows = parallel_map(std::span<const model::QsoView>(result.views),
                             [](const model::QsoView& view) { return view_row(view); }, no_progress);
    const std::int64_t change = next_change(conn);
    for (std::size_t j = 0; j < rows.size(); ++j) {
        if (j % PROGRESS_STEP == 0) progress(store::Stage::save, n + j, total);
        if (!rows[j].ok()) throw rows[j].error();
        const ViewRow& row = rows[j].value();
        sqlite::CachedStatement st =
            conn.cached("INSERT INTO views(id,json,digest,state,changed) VALUES (?,?,?,?,?)");
        st->bind_text(1, row.id).bind_text(2, row.json).bind_text(3, row.digest);
        st->bind_int64(4, row.state).bind_int64(5, change);
        st->run();
    }
    progress(store::Stage::save, total, total);

    all_stale(conn);
    touch(conn);
    return count;
}

void register_rebuild() {
    store::set_projection_rebuild([](sqlite::Connection& conn, const model::Context& context) {
        rebuild(conn, context, store::quiet);
    });
}

}  // namespace kelvorn::projection
