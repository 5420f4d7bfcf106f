#include "projection/graph.hpp"

#include <fmt/format.h>

#include <span>

#include "base/error.hpp"
#include "json/json.hpp"
#include "projection/parallel_map.hpp"

namespace kelvorn::projection {

namespace {

const std::string NODE_BY_DIGEST = fmt::format("SELECT {} FROM nodes WHERE digest=?", NODE_COLUMNS);
const std::string NODES_BY_ENTITY = fmt::format("SELECT {} FROM nodes WHERE entity_id=?", NODE_COLUMNS);

std::string parents_text(const std::vector<std::string>& parents) {
    // The root index compares this text with '[]', so an empty list must be
    // exactly that, never "[ ]" or null.
    json::CompactWriter w;
    w.begin_array();
    for (const std::string& p : parents) w.string(p);
    w.end_array();
    return w.take();
}

std::vector<std::string> read_parents(std::string_view text) {
    json::StreamInput in(text);
    std::vector<std::string> out;
    json::read_list(in, [&] { out.push_back(in.read_string("a string")); });
    in.finish();
    return out;
}

// Each decoding step names the column it read, so a damaged row can be found.
template <class F>
auto decode(int column, F&& read) -> decltype(read()) {
    try {
        return read();
    } catch (const Error& e) {
        throw Error(fmt::format("cannot convert node column {}", column), e);
    } catch (const std::exception& e) {
        throw Error(fmt::format("cannot convert node column {}", column), Error(e.what()));
    }
}

base::Uuid uuid_column(const sqlite::Statement& st, int column) {
    return decode(column, [&] { return base::Uuid::parse(st.column_text(column)); });
}

}  // namespace

std::string_view kind_name(std::string_view kind) noexcept {
    for (std::string_view known : {"purge", "delete", "restore", "confirm"})
        if (kind == known) return known;
    return "put";
}

void insert_node(sqlite::Connection& conn, const NodeRow& node, std::int64_t ord) {
    sqlite::CachedStatement st = conn.cached(
        "INSERT INTO nodes(digest,device_id,sequence,previous,entity_id,event_id,parents,kind,creation,stub,valid,"
        "refused,ord) VALUES (?,?,?,?,?,?,?,?,?,?,?,?,?)");
    const std::string device = node.device_id.to_string();
    const std::string entity = node.entity_id.to_string();
    const std::string event = node.event_id.to_string();
    const std::string parents = parents_text(node.parents);
    st->bind_text(1, node.digest);
    st->bind_text(2, device);
    st->bind_int64(3, node.sequence);
    if (node.previous)
        st->bind_text(4, *node.previous);
    else
        st->bind_null(4);
    st->bind_text(5, entity);
    st->bind_text(6, event);
    st->bind_text(7, parents);
    st->bind_text(8, node.kind);
    st->bind_int64(9, node.creation ? 1 : 0);
    st->bind_int64(10, node.stub ? 1 : 0);
    st->bind_int64(11, node.valid ? 1 : 0);
    st->bind_int64(12, node.refused ? 1 : 0);
    st->bind_int64(13, ord);
    st->run();
}

std::pair<std::string, NodeRow> node_from_row(const sqlite::Statement& st) {
    NodeRow n;
    n.digest = std::string(st.column_text(0));
    n.device_id = uuid_column(st, 1);
    n.sequence = st.column_int64(2);
    if (!st.column_is_null(3)) n.previous = std::string(st.column_text(3));
    n.entity_id = uuid_column(st, 4);
    n.event_id = uuid_column(st, 5);
    n.parents = decode(6, [&] { return read_parents(st.column_text(6)); });
    n.kind = std::string(kind_name(st.column_text(7)));
    n.creation = st.column_int64(8) != 0;
    n.stub = st.column_int64(9) != 0;
    n.valid = st.column_int64(10) != 0;
    n.refused = st.column_int64(11) != 0;
    std::string digest = n.digest;
    return {std::move(digest), std::move(n)};
}

std::optional<NodeRow> node(sqlite::Connection& conn, std::string_view digest) {
    sqlite::CachedStatement st = conn.cached(NODE_BY_DIGEST);
    st->bind_text(1, digest);
    if (!st->step()) return std::nullopt;
    return node_from_row(*st).second;
}

std::vector<NodeRow> entity_nodes(sqlite::Connection& conn, const base::Uuid& entity) {
    sqlite::CachedStatement st = conn.cached(NODES_BY_ENTITY);
    const std::string id = entity.to_string();
    st->bind_text(1, id);
    std::vector<NodeRow> out;
    while (st->step()) out.push_back(node_from_row(*st).second);
    return out;
}

std::vector<model::SignedEvent> entity_events(sqlite::Connection& conn, const base::Uuid& entity) {
    sqlite::CachedStatement st = conn.cached(
        "SELECT e.json FROM nodes n JOIN events e ON e.id = n.digest WHERE n.entity_id=? AND n.stub=0");
    const std::string id = entity.to_string();
    st->bind_text(1, id);
    std::vector<model::SignedEvent> out;
    while (st->step()) out.push_back(model::signed_event_from_text(st->column_text(0)));
    return out;
}

std::vector<model::SignedEvent> load_events(sqlite::Connection& conn) {
    // Every text is read before any is parsed: the workers never touch the
    // database, and parsing is the part worth spreading over processors.
    std::vector<std::string> texts;
    {
        sqlite::Statement st = conn.prepare("SELECT json FROM events ORDER BY id");
        while (st.step()) texts.emplace_back(st.column_text(0));
    }
    auto parsed = parallel_map(
        std::span<const std::string>(texts),
        [](const std::string& text) { return model::signed_event_from_text(text); }, no_progress);
    std::vector<model::SignedEvent> out;
    out.reserve(parsed.size());
    for (auto& result : parsed) {
        if (!result.ok()) throw result.error();
        out.push_back(std::move(result).value());
    }
    return out;
}

std::optional<ChainLink> last_link(sqlite::Connection& conn, const base::Uuid& device) {
    sqlite::CachedStatement st =
        conn.cached("SELECT sequence, digest, previous FROM nodes WHERE device_id=? ORDER BY sequence DESC LIMIT 1");
    const std::string id = device.to_string();
    st->bind_text(1, id);
    if (!st->step()) return std::nullopt;
    ChainLink link{device, st->column_int64(0), std::string(st->column_text(1)), std::nullopt};
    if (!st->column_is_null(2)) link.previous = std::string(st->column_text(2));
    return link;
}

std::optional<std::string> link_at(sqlite::Connection& conn, const base::Uuid& device, std::int64_t sequence) {
    sqlite::CachedStatement st = conn.cached("SELECT digest FROM nodes WHERE device_id=? AND sequence=?");
    const std::string id = device.to_string();
    st->bind_text(1, id).bind_int64(2, sequence);
    if (!st->step()) return std::nullopt;
    return std::string(st->column_text(0));
}

}  // namespace kelvorn::projection
