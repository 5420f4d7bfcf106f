/*
 * Translates between `NodeRow` values and rows of `nodes`, and loads signed events back out of
 * `events`. Inserts bind the columns in the order of `NODE_COLUMNS`, and the node lookups decode
 * through `node_from_row`, which counts on that same order. The two bulk loaders share
 * `EventReader`: the calling thread scans rows and hands texts to parsing workers, then gets back
 * the results with a list of indexes in id order. The chain lookups read only the columns they
 * need and decode no whole node.
 */
#include "projection/graph.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <numeric>
#include <span>
#include <utility>

#include "base/error.hpp"
#include "json/json.hpp"
#include "projection/parallel_map.hpp"
#include "projection/stream_map.hpp"

namespace kelvorn::projection {

namespace {

const std::string NODE_BY_DIGEST = fmt::format("SELECT {} FROM nodes WHERE digest=?", NODE_COLUMNS);
const std::string NODES_BY_ENTITY = fmt::format("SELECT {} FROM nodes WHERE entity_id=?", NODE_COLUMNS);

std::string parents_text(const base::TextList& parents) {
    // The root index compares this text with '[]', so an empty list must be
    // exactly that, never "[ ]" or null.
    json::CompactWriter w;
    w.begin_array();
    for (const std::string_view p : parents) w.string(p);
    w.end_array();
    return w.take();
}

base::TextList read_parents(std::string_view text) {
    json::StreamInput in(text);
    base::TextList out;
    std::string digest;
    json::read_list(in, [&] {
        in.read_string(digest, "a string");
        out.push_back(digest);
    });
    in.finish();
    return out;
}

// Each decoding step names the column it read, so a damaged row can be found.
template <class F>
auto decode(int column, F&& read) -> decltype(read()) {
    // `Error` is caught first so that it becomes the cause unchanged; another standard exception
    // is reduced to its message. The index is zero-based, so an unreadable parents list is
    // reported as column 6.
    try {
        return read();
    } catch (const Error& e) {
        throw kelvorn::fault(fmt::format("cannot convert node column {}", column), e);
    } catch (const std::exception& e) {
        throw kelvorn::fault(fmt::format("cannot convert node column {}", column), Error(e.what()));
    }
}

base::Uuid uuid_column(const sqlite::Statement& st, int column) {
    return decode(column, [&] { return base::Uuid::parse(st.column_text(column)); });
}

}  // namespace

// The comparison is exact, so "Delete" or an empty text becomes "put". The returned view points at
// a literal and not at the argument, so it may outlive the column text it was derived from.
std::string_view kind_name(std::string_view kind) noexcept {
    for (std::string_view known : {"purge", "delete", "restore", "confirm"})
        if (kind == known) return known;
    return "put";
}

// The first twelve placeholders follow `NODE_COLUMNS` and the thirteenth is `ord`. Changing the
// column list means changing this statement, the binds in `insert` and the indexes in
// `node_from_row` together.
NodeInserter::NodeInserter(sqlite::Connection& conn)
    : st_(conn.cached(
          "INSERT INTO nodes(digest,device_id,sequence,previous,entity_id,event_id,parents,kind,creation,stub,valid,"
          "refused,ord) VALUES (?,?,?,?,?,?,?,?,?,?,?,?,?)")) {}

void NodeInserter::insert(const NodeRow& node, std::int64_t ord) {
    const auto text = [](const std::array<char, 36>& t) { return std::string_view(t.data(), t.size()); };
    // The id texts and the parents text are named locals so that the views bound below stay valid
    // until `run()`.
    const std::array<char, 36> device = node.device_id.text();
    const std::array<char, 36> entity = node.entity_id.text();
    const std::array<char, 36> event = node.event_id.text();
    const std::string parents = parents_text(node.parents);
    sqlite::Statement& st = *st_;
    st.bind_text(1, node.digest);
    st.bind_text(2, text(device));
    st.bind_int64(3, node.sequence);
    // SQLite keeps bindings when a statement is reset. Without the explicit null, a device's first
    // event could take over the previous link of the row inserted before it.
    if (node.previous)
        st.bind_text(4, *node.previous);
    else
        st.bind_null(4);
    st.bind_text(5, text(entity));
    st.bind_text(6, text(event));
    st.bind_text(7, parents);
    // Stored as given, while reading maps the text through `kind_name`. A kind outside the five
    // names would therefore come back as "put" and no longer equal the node that was inserted.
    st.bind_text(8, node.kind);
    st.bind_int64(9, node.creation ? 1 : 0);
    st.bind_int64(10, node.stub ? 1 : 0);
    st.bind_int64(11, node.valid ? 1 : 0);
    st.bind_int64(12, node.refused ? 1 : 0);
    st.bind_int64(13, ord);
    st.run();
}

void insert_node(sqlite::Connection& conn, const NodeRow& node, std::int64_t ord) {
    NodeInserter(conn).insert(node, ord);
}

// The statement must stand on a row. Columns count from 0 here and binds from 1, so `previous` is
// bound at 4 and read at 3.
std::pair<std::string, NodeRow> node_from_row(const sqlite::Statement& st) {
    NodeRow n;
    n.digest = std::string(st.column_text(0));
    n.device_id = uuid_column(st, 1);
    n.sequence = st.column_int64(2);
    // NULL is tested apart from the text, so a missing link and an empty one stay distinct.
    if (!st.column_is_null(3)) n.previous = std::string(st.column_text(3));
    n.entity_id = uuid_column(st, 4);
    n.event_id = uuid_column(st, 5);
    n.parents = decode(6, [&] { return read_parents(st.column_text(6)); });
    n.kind = std::string(kind_name(st.column_text(7)));
    n.creation = st.column_int64(8) != 0;
    n.stub = st.column_int64(9) != 0;
    n.valid = st.column_int64(10) != 0;
    n.refused = st.column_int64(11) != 0;
    // Both halves of the pair need the digest, so it is copied before the node is moved away.
    std::string digest = n.digest;
    return {std::move(digest), std::move(n)};
}

// Stubs are returned like any other node, so a caller that needs the content has to look at
// `stub`.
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

namespace {

// Rows handed to the workers at a time: 2500 rows go out as 1024, 1024 and 452.
constexpr std::size_t READ_CHUNK = 1024;

// Texts are parsed on workers while the next rows are read; the workers never
// touch the database. The first text, in id order, that does not read throws.
template <class F>
struct EventReader {
    // Runs on the workers, so it must not use the connection or change shared state without
    // locking.
    F parse;
    std::function<void()> meanwhile;

    // `parsed[i]` and `ids[i]` belong to the same row, in the order the query returned it. `texts`
    // stays true for an empty table.
    struct Read {
        std::vector<Mapped<std::decay_t<std::invoke_result_t<F&, const std::string&>>>> parsed;
        std::vector<std::string> ids;
        bool texts = true;
    };

    // `last`: no second read follows, whatever the ids are.
    Read read(sqlite::Connection& conn, const char* query, bool last) {
        auto map = stream_map<std::string>(stream_workers(), parse);
        Read out;
        {
            // The enclosing block destroys the statement before `meanwhile` is called, so the
            // callback finds no cursor of this read still open.
            sqlite::Statement st = conn.prepare(query);
            std::vector<std::string> chunk;
            chunk.reserve(READ_CHUNK);
            while (st.step()) {
                // The type is asked before the text, because SQLite leaves a column's type
                // undefined once its value has been converted.
                out.texts = out.texts && st.column_type(0) == sqlite::Type::text;
                out.ids.emplace_back(st.column_text(0));
                chunk.emplace_back(st.column_text(1));
                if (chunk.size() == READ_CHUNK) {
                    map.push(std::move(chunk));
                    chunk = {};
                    chunk.reserve(READ_CHUNK);
                }
            }
            if (!chunk.empty()) map.push(std::move(chunk));
        }
        // A table with ids that are no text is read again first.
        if (meanwhile && (last || out.texts)) std::exchange(meanwhile, {})();
        // Waiting for the workers comes after the callback, so that the two overlap. A text that
        // failed to parse is kept as its row's result and examined later.
        out.parsed = map.finish(no_progress);
        return out;
    }

    // The rows are read in the table's own order, a plain scan, and put in id
    // order here: walking the id index would look every row up once more. Ids
    // of other types sort apart from texts in the database, so a table that
    // holds one is read in the database's id order instead.
    auto operator()(sqlite::Connection& conn) {
        Read rows = read(conn, "SELECT id, json FROM events", false);
        const bool sorted_here = rows.texts;
        // The first results are dropped and every row is parsed again. `last` is true because
        // `texts` turns out false once more, and `meanwhile` would otherwise never run.
        if (!sorted_here) rows = read(conn, "SELECT id, json FROM events ORDER BY id", true);
        // Sorting indexes leaves the parsed events in place: ids c, a, b give the order 1, 2, 0.
        // The indexes are 32 bits wide, which bounds the number of rows. After the ordered query
        // they simply stay 0, 1, 2.
        std::vector<std::uint32_t> order(rows.ids.size());
        std::iota(order.begin(), order.end(), std::uint32_t{0});
        if (sorted_here) {
            const std::vector<std::string>& ids = rows.ids;
            std::sort(order.begin(), order.end(), [&ids](std::uint32_t a, std::uint32_t b) { return ids[a] < ids[b]; });
        }
        // Failures are looked for in id order, so the one reported does not depend on which worker
        // finished first. Once this loop has passed, the loaders take every value without checking
        // again.
        for (const std::uint32_t i : order)
            if (!rows.parsed[i].ok()) throw rows.parsed[i].error();
        return std::make_pair(std::move(rows.parsed), std::move(order));
    }
};

template <class F>
auto read_events(sqlite::Connection& conn, F&& parse, std::function<void()> meanwhile = {}) {
    return EventReader<std::decay_t<F>>{std::forward<F>(parse), std::move(meanwhile)}(conn);
}

}  // namespace

std::vector<model::SignedEvent> load_events(sqlite::Connection& conn) {
    auto [parsed, order] =
        read_events(conn, [](const std::string& text) { return model::signed_event_from_text(text); });
    std::vector<model::SignedEvent> out;
    out.reserve(parsed.size());
    // `order` names each index once, so no element is moved from twice.
    for (const std::uint32_t i : order) out.push_back(std::move(parsed[i]).value());
    return out;
}

DigestedEvents load_digested_events(sqlite::Connection& conn, const std::function<void()>& meanwhile) {
    auto [parsed, order] = read_events(
        conn,
        [](const std::string& text) {
            model::SignedEvent event = model::signed_event_from_text(text);
            // Computed on the worker from the parsed event, not taken from the id column, while
            // the order follows the ids. The digests ascend only as long as each row is stored
            // under its event's own digest.
            std::string digest = model::event_digest(event);
            return std::make_pair(std::move(event), std::move(digest));
        },
        meanwhile);
    DigestedEvents out;
    out.events.reserve(parsed.size());
    out.digests.reserve(parsed.size());
    for (const std::uint32_t i : order) {
        auto [event, digest] = std::move(parsed[i]).value();
        out.events.push_back(std::move(event));
        out.digests.push_back(std::move(digest));
    }
    return out;
}

// The highest sequence says nothing about gaps below it: positions 1, 2 and 5 give 5.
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

// Takes the first row found, so it counts on a device and sequence naming a single node. No value
// means the graph has nothing at that position.
std::optional<std::string> link_at(sqlite::Connection& conn, const base::Uuid& device, std::int64_t sequence) {
    sqlite::CachedStatement st = conn.cached("SELECT digest FROM nodes WHERE device_id=? AND sequence=?");
    const std::string id = device.to_string();
    st->bind_text(1, id).bind_int64(2, sequence);
    if (!st->step()) return std::nullopt;
    return std::string(st->column_text(0));
}

}  // namespace kelvorn::projection
