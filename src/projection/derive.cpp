#include "projection/derive.hpp"

#include <algorithm>
#include <set>
#include <span>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "base/utf8.hpp"
#include "confirmations/confirmations.hpp"
#include "crypto/crypto.hpp"
#include "json/json.hpp"
#include "projection/parallel_map.hpp"
#include "projection/queries.hpp"
#include "store/tables.hpp"
#include "base/error.hpp"

namespace kelvorn::projection {

namespace {

constexpr std::size_t PROGRESS_STEP = 1024;
constexpr store::Stage SAVE = store::Stage::save;

// The nodes of the running batch, by digest. They are not in the table until
// their own insert, and chains inside one batch must not cost a query each.
class BatchNodes {
public:
    explicit BatchNodes(std::size_t n) {
        // Reserved in full: the index keeps views of the rows' digests.
        rows_.reserve(n);
        at_.reserve(n);
    }

    const NodeRow* find(std::string_view digest) const {
        const auto it = at_.find(digest);
        return it == at_.end() ? nullptr : &rows_[it->second];
    }
    std::optional<std::size_t> position(std::string_view digest) const {
        const auto it = at_.find(digest);
        if (it == at_.end()) return std::nullopt;
        return it->second;
    }
    void add(NodeRow row) {
        rows_.push_back(std::move(row));
        at_.insert_or_assign(std::string_view(rows_.back().digest), rows_.size() - 1);
    }
    const NodeRow& operator[](std::size_t i) const { return rows_[i]; }

private:
    std::vector<NodeRow> rows_;
    std::unordered_map<std::string_view, std::size_t> at_;
};

// A batch node when there is one, else the stored row, kept in `stored`.
const NodeRow* find(sqlite::Connection& conn, const BatchNodes& batch, const std::string& digest,
                    std::optional<NodeRow>& stored) {
    if (const NodeRow* row = batch.find(digest)) return row;
    stored = node(conn, digest);
    return stored ? &*stored : nullptr;
}

bool author_chain(sqlite::Connection& conn, const BatchNodes& batch, const model::Event& e) {
    if (e.sequence == 1) {
        if (e.previous_event_hash) throw kelvorn::fault("first event has predecessor");
        return true;
    }
    if (!e.previous_event_hash) throw kelvorn::fault("missing previous hash");
    std::optional<NodeRow> stored;
    const NodeRow* prev = find(conn, batch, *e.previous_event_hash, stored);
    if (!prev) throw kelvorn::fault("missing previous event; retry complete sync");
    if (prev->device_id != e.device_id || static_cast<std::uint64_t>(prev->sequence) + 1 != e.sequence)
        throw kelvorn::fault("invalid author chain");
    return prev->valid;
}

bool contact_graph(sqlite::Connection& conn, const BatchNodes& batch, const model::Event& e, bool valid) {
    const model::ChangeKind kind = e.payload.kind();
    if (e.parents.empty()) {
        if (kind != model::ChangeKind::put || e.event_type != model::EventType::qso_created)
            throw kelvorn::fault("invalid or duplicate QSO creation");
        return valid;
    }
    bool delete_parent = false;
    for (const std::string& digest : e.parents) {
        std::optional<NodeRow> stored;
        const NodeRow* parent = find(conn, batch, digest, stored);
        if (!parent) throw kelvorn::fault("missing QSO parent; retry complete sync");
        if (parent->entity_id != e.entity_id) throw kelvorn::fault("parent belongs to different QSO");
        if (parent->kind == "purge") throw kelvorn::fault("an erased QSO cannot change again");
        if (parent->kind == "delete") delete_parent = true;
        valid = valid && parent->valid;
    }
    if (kind == model::ChangeKind::put && delete_parent) throw kelvorn::fault("tombstone requires explicit restore");
    if (kind == model::ChangeKind::restore && !delete_parent) throw kelvorn::fault("restore without delete parent");
    return valid;
}

// Whether a contact is erased: a valid purge among its nodes. Asked once per
// confirmation, a lookup reads every node of the contact; a batch that confirms
// a large share of the log instead reads the purges of the whole table once, a
// walk that costs about as much as thirty lookups. Only a batch without purges
// may: one of its own would be a node the walk has not seen.
class Erased {
public:
    Erased(sqlite::Connection& conn, const std::vector<Incoming>& batch, std::int64_t nodes) : conn_(conn) {
        std::int64_t confirmations = 0;
        for (const Incoming& item : batch) {
            const model::ChangeKind kind = item.event.body.payload.kind();
            if (kind == model::ChangeKind::purge) return;
            if (kind == model::ChangeKind::confirm) ++confirmations;
        }
        if (confirmations * WALK_SHARE < nodes) return;
        std::unordered_set<std::string> entities;
        sqlite::Statement st = conn.prepare("SELECT entity_id FROM nodes WHERE kind='purge' AND valid=1 AND refused=0");
        while (st.step()) entities.emplace(st.column_text(0));
        walked_ = std::move(entities);
    }

    bool operator()(const base::Uuid& entity) const {
        // The stored text compared as the query compares it: byte for byte.
        if (walked_) return walked_->contains(entity.to_string());
        sqlite::CachedStatement st =
            conn_.cached("SELECT 1 FROM nodes WHERE entity_id=? AND kind='purge' AND valid=1 AND refused=0 LIMIT 1");
        st->bind_text(1, entity.to_string());
        return st->step();
    }

private:
    // The walk is taken when the confirmations number at least this share of the nodes.
    static constexpr std::int64_t WALK_SHARE = 16;
    sqlite::Connection& conn_;
    std::optional<std::unordered_set<std::string>> walked_;
};

void store_content(sqlite::Statement& st, const Incoming& item) {
    if (!base::valid_utf8(item.text)) throw kelvorn::fault("invalid unicode code point");
    st.bind_text(1, item.digest).bind_text(2, item.text);
    st.run();
}

model::Change stored_change(sqlite::Connection& conn, const std::string& digest) {
    std::optional<std::string> text;
    {
        sqlite::CachedStatement st = conn.cached("SELECT json FROM events WHERE id=?");
        st->bind_text(1, digest);
        if (st->step()) text.emplace(st->column_text(0));
    }
    if (!text) throw kelvorn::fault("a valid event is missing its content");
    return model::signed_event_from_text(*text).body.payload;
}

// The view of one contact from its nodes, the way every stored view is made.
// `take` gives a head's change when the running batch still holds it.
template <class Take>
std::optional<model::QsoView> derive_view(sqlite::Connection& conn, const base::Uuid& entity,
                                          const std::vector<const NodeRow*>& nodes, Take&& take) {
    // Ordered by digest, which is the variants' order in every stored view.
    std::map<std::string_view, const NodeRow*> heads;
    for (const NodeRow* n : nodes)
        if (n->valid && n->kind != "confirm") heads.emplace(n->digest, n);
    // Only valid successors end a head: an invalid event cannot take a version
    // away from the contact.
    for (const NodeRow* n : nodes)
        if (n->valid && n->kind != "confirm")
            for (const std::string_view p : n->parents) heads.erase(p);
    if (heads.empty()) return std::nullopt;

    model::QsoView view;
    view.id = entity;
    view.variants.reserve(heads.size());
    for (const auto& [digest, head] : heads) {
        if (head->stub || head->kind == "purge") throw kelvorn::fault("erased contacts are rebuilt in full");
        std::optional<model::Change> pending = take(head->digest);
        model::Change change = pending ? std::move(*pending) : stored_change(conn, head->digest);
        if (change.kind() == model::ChangeKind::delete_) view.deleted = true;
        view.variants.push_back(model::Variant{head->digest, head->device_id, std::move(change)});
    }
    view.conflict = view.variants.size() > 1;
    return view;
}

// The state buckets a batch leaves stale, each asked once however many rows
// fall into it.
class Marks {
public:
    void add(bool views, std::string_view key) {
        const std::string_view bucket = key.substr(0, 2);
        if (bucket.size() == 2) {
            const std::size_t bit = (views ? 0x10000u : 0u) | (static_cast<unsigned char>(bucket[0]) << 8) |
                                    static_cast<unsigned char>(bucket[1]);
            if (seen_[bit]) return;
            seen_[bit] = true;
        }
        (views ? views_ : events_).emplace(bucket);
    }
    void write(sqlite::Connection& conn) const {
        // "events" before "views", each in bucket order.
        write(conn, "events", events_);
        write(conn, "views", views_);
    }

private:
    static void write(sqlite::Connection& conn, std::string_view table, const std::set<std::string>& buckets) {
        for (const std::string& bucket : buckets) {
            sqlite::CachedStatement st = conn.cached(
                "INSERT INTO state_buckets(tbl,bucket,hash) VALUES (?,?,NULL)\n"
                "         ON CONFLICT(tbl,bucket) DO UPDATE SET hash=NULL");
            st->bind_text(1, table).bind_text(2, bucket);
            st->run();
        }
    }
    std::vector<bool> seen_ = std::vector<bool>(0x20000, false);
    std::set<std::string> events_;
    std::set<std::string> views_;
};

// Views are derived, written out and dropped this many contacts at a time, so
// that a large batch never holds every view and its text at once.
constexpr std::size_t VIEW_CHUNK = 8192;

}  // namespace

ViewRow view_row(const model::QsoView& view) {
    ViewRow row;
    row.json = json::canonical(view);
    if (!base::valid_utf8(row.json)) throw kelvorn::fault("invalid unicode code point");
    row.digest = crypto::hash_bytes(row.json);
    row.id = view.id.to_string();
    row.state = view.conflict ? 2 : view.deleted ? 1 : 0;
    return row;
}

std::optional<model::QsoView> view_of(sqlite::Connection& conn, const base::Uuid& entity,
                                      const std::vector<NodeRow>& nodes,
                                      std::map<std::string, model::Change>& pending) {
    std::vector<const NodeRow*> rows;
    rows.reserve(nodes.size());
    for (const NodeRow& n : nodes) rows.push_back(&n);
    return derive_view(conn, entity, rows, [&pending](const std::string& digest) -> std::optional<model::Change> {
        const auto it = pending.find(digest);
        if (it == pending.end()) return std::nullopt;
        std::optional<model::Change> change(std::move(it->second));
        pending.erase(it);
        return change;
    });
}

Error refusal(const Error& failure) {
    const std::string& text = failure.full_message();
    if (text.find("nodes.event_id") != std::string::npos) return kelvorn::fault("event UUID equivocation");
    if (text.find("nodes.device_id, nodes.sequence") != std::string::npos) return kelvorn::fault("replica sequence fork");
    if (text.find("nodes.entity_id") != std::string::npos) return kelvorn::fault("invalid or duplicate QSO creation");
    return failure;
}

void extend(sqlite::Connection& conn, std::vector<Incoming> batch, const Progress& progress) {
    const std::size_t n = batch.size();
    std::int64_t ord = 0;
    {
        sqlite::Statement st = conn.prepare("SELECT COALESCE(MAX(ord), 0) FROM nodes");
        if (st.step()) ord = st.column_int64(0);
    }

    // Node i of the batch is batch[i]; a contact's change stays in its event
    // until the contact's view takes it.
    BatchNodes nodes(n);
    std::vector<bool> taken(n, false);
    struct Contact {
        std::size_t versions = 0;  // nodes of this batch that are not confirmations
        std::size_t first = 0;     // the first of them
        bool root = false;         // the first of them creates the contact
        bool touched = false;
    };
    std::unordered_map<base::Uuid, Contact> contacts;
    contacts.reserve(n);
    std::vector<base::Uuid> touched;
    std::set<base::Uuid> confirmed;
    Marks marks;
    bool purges = false;  // of this batch, so far
    const Erased erased(conn, batch, ord);

    {
        sqlite::CachedStatement content = conn.cached("INSERT INTO events(id,json) VALUES (?,?)");
        for (std::size_t i = 0; i < n; ++i) {
            if (progress && i % PROGRESS_STEP == 0) progress(SAVE, i, n);
            Incoming& item = batch[i];
            model::Event& e = item.event.body;
            const bool confirm = e.payload.kind() == model::ChangeKind::confirm;
            if (e.payload.kind() == model::ChangeKind::purge) purges = true;

            bool valid = author_chain(conn, nodes, e);
            if (!confirm) valid = contact_graph(conn, nodes, e, valid);

            NodeRow row;
            row.device_id = e.device_id;
            row.sequence = static_cast<std::int64_t>(e.sequence);
            row.previous = std::move(e.previous_event_hash);
            row.entity_id = e.entity_id;
            row.event_id = e.event_id;
            row.parents = std::move(e.parents);
            row.kind = std::string(model::to_string(e.payload.kind()));
            row.creation = e.event_type == model::EventType::qso_created;
            row.valid = valid;

            store_content(*content, item);
            // The stored text is all the table needs; the batch keeps only the change.
            std::string().swap(item.text);
            row.digest = std::move(item.digest);
            marks.add(false, row.digest);
            try {
                insert_node(conn, row, ++ord);
            } catch (const Error& failure) {
                throw refusal(failure);
            }

            Contact& contact = contacts[e.entity_id];
            if (!confirm && contact.versions++ == 0) {
                contact.first = i;
                contact.root = row.parents.empty();
            }
            if (confirm) {
                // A contact created earlier in this batch has no purge in the
                // table: a purge names parents, which would hold the one root.
                const bool created_here = contact.versions > 0 && contact.root && !purges;
                if (valid && (created_here || !erased(e.entity_id))) {
                    confirmations::keep(conn, row.digest, e.entity_id, e.timestamp, e.device_id,
                                        *e.payload.confirmation());
                    confirmed.insert(e.entity_id);
                }
                taken[i] = true;
            } else if (!contact.touched) {
                contact.touched = true;
                touched.push_back(e.entity_id);
            }
            nodes.add(std::move(row));
        }
    }

    // The changes of this batch's heads come out of their events, once each.
    auto take = [&](const std::string& digest) -> std::optional<model::Change> {
        const std::optional<std::size_t> at = nodes.position(digest);
        if (!at || taken[*at]) return std::nullopt;
        taken[*at] = true;
        return std::move(batch[*at].event.body.payload);
    };

    const std::int64_t change = next_change(conn);
    bool deleted = false;
    std::vector<std::optional<model::QsoView>> views;
    views.reserve(std::min(n, VIEW_CHUNK));
    sqlite::CachedStatement upsert = conn.cached(
        "INSERT INTO views(id,json,digest,state,changed) VALUES (?,?,?,?,?)\n"
        "         ON CONFLICT(id) DO UPDATE SET json=excluded.json, digest=excluded.digest,\n"
        "           state=excluded.state, changed=excluded.changed");
    for (std::size_t from = 0; from < touched.size(); from += VIEW_CHUNK) {
        const std::size_t to = std::min(touched.size(), from + VIEW_CHUNK);
        views.clear();
        for (std::size_t k = from; k < to; ++k) {
            const base::Uuid& entity = touched[k];
            marks.add(true, entity.to_string());
            const Contact& contact = contacts.at(entity);
            // A contact born in this batch and not changed since has no other
            // version: every later version names its parents, which lead back to
            // the one root the table may hold, and confirmations make none. So
            // the table is not asked.
            if (contact.versions == 1 && contact.root) {
                views.push_back(derive_view(conn, entity, {&nodes[contact.first]}, take));
            } else {
                const std::vector<NodeRow> own = entity_nodes(conn, entity);
                std::vector<const NodeRow*> rows;
                rows.reserve(own.size());
                for (const NodeRow& r : own) rows.push_back(&r);
                views.push_back(derive_view(conn, entity, rows, take));
            }
        }

        auto rows = parallel_map(std::span<const std::optional<model::QsoView>>(views),
                                 [](const std::optional<model::QsoView>& view) -> std::optional<ViewRow> {
                                     if (!view) return std::nullopt;
                                     return view_row(*view);
                                 },
                                 no_progress);
        views.clear();

        for (std::size_t k = from; k < to; ++k) {
            auto& result = rows[k - from];
            if (!result.ok()) throw result.error();
            const std::optional<ViewRow>& row = result.value();
            if (row) {
                upsert->bind_text(1, row->id).bind_text(2, row->json).bind_text(3, row->digest);
                upsert->bind_int64(4, row->state).bind_int64(5, change);
                upsert->run();
            } else {
                sqlite::CachedStatement st = conn.cached("DELETE FROM views WHERE id=?");
                st->bind_text(1, touched[k].to_string());
                if (st->run() > 0) deleted = true;
            }
        }
    }

    // The rows of confirmed contacts take the change number in the table's
    // own order: met in id order they lie on random pages of the table, each
    // found again from the root. The id index alone gives each row's place.
    {
        std::vector<std::int64_t> rows;
        rows.reserve(confirmed.size());
        sqlite::CachedStatement place = conn.cached("SELECT rowid FROM views WHERE id=?");
        for (const base::Uuid& entity : confirmed) {
            if (contacts.at(entity).touched) continue;
            place->bind_text(1, entity.to_string());
            if (place->step()) rows.push_back(place->column_int64(0));
            place->reset();
        }
        std::sort(rows.begin(), rows.end());
        sqlite::CachedStatement st = conn.cached("UPDATE views SET changed=? WHERE rowid=?");
        for (const std::int64_t row : rows) {
            st->bind_int64(1, change).bind_int64(2, row);
            st->run();
        }
    }

    marks.write(conn);

    if (progress) progress(SAVE, n, n);
    if (deleted) touch(conn);
}

}  // namespace kelvorn::projection
