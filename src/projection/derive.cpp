#include "projection/derive.hpp"

#include <set>
#include <span>
#include <utility>

#include "base/utf8.hpp"
#include "confirmations/confirmations.hpp"
#include "crypto/crypto.hpp"
#include "json/json.hpp"
#include "projection/parallel_map.hpp"
#include "projection/queries.hpp"
#include "store/tables.hpp"

namespace kelvorn::projection {

namespace {

constexpr std::size_t PROGRESS_STEP = 1024;
constexpr store::Stage SAVE = store::Stage::save;

// Nodes of this batch first: they are not in the table until their own insert,
// and chains inside one batch must not cost a query each.
std::optional<NodeRow> find(sqlite::Connection& conn, const std::map<std::string, NodeRow>& batch,
                            const std::string& digest) {
    if (auto it = batch.find(digest); it != batch.end()) return it->second;
    return node(conn, digest);
}

bool author_chain(sqlite::Connection& conn, const std::map<std::string, NodeRow>& batch, const model::Event& e) {
    if (e.sequence == 1) {
        if (e.previous_event_hash) throw Error("first event has predecessor");
        return true;
    }
    if (!e.previous_event_hash) throw Error("missing previous hash");
    const std::optional<NodeRow> prev = find(conn, batch, *e.previous_event_hash);
    if (!prev) throw Error("missing previous event; retry complete sync");
    if (prev->device_id != e.device_id || static_cast<std::uint64_t>(prev->sequence) + 1 != e.sequence)
        throw Error("invalid author chain");
    return prev->valid;
}

bool contact_graph(sqlite::Connection& conn, const std::map<std::string, NodeRow>& batch, const model::Event& e,
                   bool valid) {
    const model::ChangeKind kind = e.payload.kind();
    if (e.parents.empty()) {
        if (kind != model::ChangeKind::put || e.event_type != model::EventType::qso_created)
            throw Error("invalid or duplicate QSO creation");
        return valid;
    }
    bool delete_parent = false;
    for (const std::string& digest : e.parents) {
        const std::optional<NodeRow> parent = find(conn, batch, digest);
        if (!parent) throw Error("missing QSO parent; retry complete sync");
        if (parent->entity_id != e.entity_id) throw Error("parent belongs to different QSO");
        if (parent->kind == "purge") throw Error("an erased QSO cannot change again");
        if (parent->kind == "delete") delete_parent = true;
        valid = valid && parent->valid;
    }
    if (kind == model::ChangeKind::put && delete_parent) throw Error("tombstone requires explicit restore");
    if (kind == model::ChangeKind::restore && !delete_parent) throw Error("restore without delete parent");
    return valid;
}

bool erased(sqlite::Connection& conn, const base::Uuid& entity) {
    sqlite::CachedStatement st =
        conn.cached("SELECT 1 FROM nodes WHERE entity_id=? AND kind='purge' AND valid=1 AND refused=0 LIMIT 1");
    st->bind_text(1, entity.to_string());
    return st->step();
}

void store_content(sqlite::Connection& conn, const Incoming& item) {
    if (!base::valid_utf8(item.text)) throw Error("invalid unicode code point");
    sqlite::CachedStatement st = conn.cached("INSERT INTO events(id,json) VALUES (?,?)");
    st->bind_text(1, item.digest).bind_text(2, item.text);
    st->run();
}

model::Change stored_change(sqlite::Connection& conn, const std::string& digest) {
    std::optional<std::string> text;
    {
        sqlite::CachedStatement st = conn.cached("SELECT json FROM events WHERE id=?");
        st->bind_text(1, digest);
        if (st->step()) text.emplace(st->column_text(0));
    }
    if (!text) throw Error("a valid event is missing its content");
    return model::signed_event_from_text(*text).body.payload;
}

struct Touched {
    base::Uuid entity;
    std::optional<model::QsoView> view;
};

}  // namespace

ViewRow view_row(const model::QsoView& view) {
    ViewRow row;
    row.json = json::canonical(view);
    if (!base::valid_utf8(row.json)) throw Error("invalid unicode code point");
    row.digest = crypto::hash_bytes(row.json);
    row.id = view.id.to_string();
    row.state = view.conflict ? 2 : view.deleted ? 1 : 0;
    return row;
}

std::optional<model::QsoView> view_of(sqlite::Connection& conn, const base::Uuid& entity,
                                      const std::vector<NodeRow>& nodes,
                                      std::map<std::string, model::Change>& pending) {
    // Ordered by digest, which is the variants' order in every stored view.
    std::map<std::string, const NodeRow*> heads;
    for (const NodeRow& n : nodes)
        if (n.valid && n.kind != "confirm") heads.emplace(n.digest, &n);
    // Only valid successors end a head: an invalid event cannot take a version
    // away from the contact.
    for (const NodeRow& n : nodes)
        if (n.valid && n.kind != "confirm")
            for (const std::string& p : n.parents) heads.erase(p);
    if (heads.empty()) return std::nullopt;

    model::QsoView view;
    view.id = entity;
    for (const auto& [digest, head] : heads) {
        if (head->stub || head->kind == "purge") throw Error("erased contacts are rebuilt in full");
        model::Change change;
        if (auto it = pending.find(digest); it != pending.end()) {
            change = std::move(it->second);
            pending.erase(it);
        } else {
            change = stored_change(conn, digest);
        }
        if (change.kind() == model::ChangeKind::delete_) view.deleted = true;
        view.variants.push_back(model::Variant{digest, head->device_id, std::move(change)});
    }
    view.conflict = view.variants.size() > 1;
    return view;
}

Error refusal(const Error& failure) {
    const std::string& text = failure.full_message();
    if (text.find("nodes.event_id") != std::string::npos) return Error("event UUID equivocation");
    if (text.find("nodes.device_id, nodes.sequence") != std::string::npos) return Error("replica sequence fork");
    if (text.find("nodes.entity_id") != std::string::npos) return Error("invalid or duplicate QSO creation");
    return failure;
}

void extend(sqlite::Connection& conn, std::vector<Incoming> batch, const Progress& progress) {
    const std::size_t n = batch.size();
    std::int64_t ord = 0;
    {
        sqlite::Statement st = conn.prepare("SELECT COALESCE(MAX(ord), 0) FROM nodes");
        if (st.step()) ord = st.column_int64(0);
    }

    std::map<std::string, NodeRow> nodes;
    std::map<std::string, model::Change> changes;
    std::vector<base::Uuid> touched;
    std::set<base::Uuid> touched_set;
    std::set<base::Uuid> confirmed;
    std::set<std::pair<std::string, std::string>> marks;

    for (std::size_t i = 0; i < n; ++i) {
        if (progress && i % PROGRESS_STEP == 0) progress(SAVE, i, n);
        Incoming& item = batch[i];
        model::Event& e = item.event.body;
        const bool confirm = e.payload.kind() == model::ChangeKind::confirm;

        bool valid = author_chain(conn, nodes, e);
        if (!confirm) valid = contact_graph(conn, nodes, e, valid);

        NodeRow row;
        row.digest = item.digest;
        row.device_id = e.device_id;
        row.sequence = static_cast<std::int64_t>(e.sequence);
        row.previous = e.previous_event_hash;
        row.entity_id = e.entity_id;
        row.event_id = e.event_id;
        row.parents = e.parents;
        row.kind = std::string(model::to_string(e.payload.kind()));
        row.creation = e.event_type == model::EventType::qso_created;
        row.valid = valid;

        store_content(conn, item);
        marks.emplace("events", item.digest.substr(0, 2));
        try {
            insert_node(conn, row, ++ord);
        } catch (const Error& failure) {
            throw refusal(failure);
        }

        if (confirm) {
            if (valid && !erased(conn, e.entity_id)) {
                confirmations::keep(conn, item.digest, e.entity_id, e.timestamp, e.device_id,
                                    *e.payload.confirmation());
                confirmed.insert(e.entity_id);
            }
        } else {
            if (touched_set.insert(e.entity_id).second) touched.push_back(e.entity_id);
            changes.insert_or_assign(item.digest, std::move(e.payload));
        }
        nodes.insert_or_assign(item.digest, std::move(row));
    }

    std::map<base::Uuid, std::vector<NodeRow>> by_contact;
    for (auto& [digest, row] : nodes) by_contact[row.entity_id].push_back(row);

    std::vector<Touched> views;
    views.reserve(touched.size());
    for (const base::Uuid& entity : touched) {
        const std::string id = entity.to_string();
        marks.emplace("views", id.substr(0, 2));
        const std::vector<NodeRow>& own = by_contact[entity];
        // A contact born in this batch has no older nodes, so the table is not asked.
        const bool born = own.size() == 1 && own.front().parents.empty();
        views.push_back(Touched{entity, view_of(conn, entity, born ? own : entity_nodes(conn, entity), changes)});
    }

    auto rows = parallel_map(std::span<const Touched>(views),
                             [](const Touched& t) -> std::optional<ViewRow> {
                                 if (!t.view) return std::nullopt;
                                 return view_row(*t.view);
                             },
                             no_progress);

    const std::int64_t change = next_change(conn);

    bool deleted = false;
    for (std::size_t i = 0; i < views.size(); ++i) {
        if (!rows[i].ok()) throw rows[i].error();
        const std::optional<ViewRow>& row = rows[i].value();
        if (row) {
            sqlite::CachedStatement st = conn.cached(
                "INSERT INTO views(id,json,digest,state,changed) VALUES (?,?,?,?,?)\n"
                "         ON CONFLICT(id) DO UPDATE SET json=excluded.json, digest=excluded.digest,\n"
                "           state=excluded.state, changed=excluded.changed");
            st->bind_text(1, row->id).bind_text(2, row->json).bind_text(3, row->digest);
            st->bind_int64(4, row->state).bind_int64(5, change);
            st->run();
        } else {
            sqlite::CachedStatement st = conn.cached("DELETE FROM views WHERE id=?");
            st->bind_text(1, views[i].entity.to_string());
            if (st->run() > 0) deleted = true;
        }
    }

    for (const base::Uuid& entity : confirmed) {
        if (touched_set.contains(entity)) continue;
        sqlite::CachedStatement st = conn.cached("UPDATE views SET changed=? WHERE id=?");
        st->bind_int64(1, change).bind_text(2, entity.to_string());
        st->run();
    }

    for (const auto& [table, bucket] : marks) {
        sqlite::CachedStatement st = conn.cached(
            "INSERT INTO state_buckets(tbl,bucket,hash) VALUES (?,?,NULL)\n"
            "         ON CONFLICT(tbl,bucket) DO UPDATE SET hash=NULL");
        st->bind_text(1, table).bind_text(2, bucket);
        st->run();
    }

    if (progress) progress(SAVE, n, n);
    if (deleted) touch(conn);
}

}  // namespace kelvorn::projection
