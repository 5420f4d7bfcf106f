#include "projection/queries.hpp"

#include <algorithm>
#include <exception>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/error.hpp"
#include "confirmations/confirmations.hpp"
#include "crypto/crypto.hpp"
#include "model/collection.hpp"
#include "projection/graph.hpp"
#include "projection/stream_map.hpp"
#include "store/each_row.hpp"
#include "store/tables.hpp"

namespace kelvorn::projection {

namespace {
constexpr std::string_view VIEWS_CHANGED = "views_changed";
constexpr std::string_view VIEWS_VERSION = "views_version";
constexpr std::size_t VIEWS_CHUNK = 1024;
constexpr std::size_t SMALLEST_CHUNK = 128;
constexpr std::size_t WAITING_CHUNKS = 4;
}  // namespace

Counts counts(sqlite::Connection& conn) {
    // The live contacts are nearly all of them: they are what remains of the
    // whole count (which SQLite takes page by page from the state index) once
    // the few others are counted over their ranges of that index.
    sqlite::CachedStatement st = conn.cached(
        "SELECT (SELECT COUNT(*) FROM views), (SELECT COUNT(*) FROM views WHERE state = 1), "
        "(SELECT COUNT(*) FROM views WHERE state = 2), "
        "(SELECT COUNT(*) FROM views WHERE state < 0 OR state > 2)");
    st->step();
    const std::int64_t trash = st->column_int64(1), conflicts = st->column_int64(2);
    return Counts{st->column_int64(0) - trash - conflicts - st->column_int64(3), trash, conflicts};
}

std::map<base::Uuid, Frontier> frontiers(sqlite::Connection& conn) {
    std::map<base::Uuid, Frontier> out;
    for (const auto& grant : store::all_json<crypto::Signed<model::Grant>>(conn, store::Table::grants)) {
        const base::Uuid& device = grant.body.device.id;
        if (std::optional<ChainLink> link = last_link(conn, device))
            out.insert_or_assign(device, Frontier{static_cast<std::uint64_t>(link->sequence), link->digest});
    }
    return out;
}

std::vector<std::string> missing_for(sqlite::Connection& conn, const std::map<base::Uuid, std::uint64_t>& known) {
    std::vector<std::pair<std::int64_t, std::string>> rows;
    for (const auto& [device, frontier] : frontiers(conn)) {
        const auto it = known.find(device);
        const std::uint64_t since = it == known.end() ? 0 : it->second;
        // The nodes_position index serves the range.
        sqlite::CachedStatement st =
            conn.cached("SELECT digest, ord FROM nodes WHERE device_id=? AND sequence>? AND stub=0");
        const std::string id = device.to_string();
        st->bind_text(1, id).bind_int64(2, static_cast<std::int64_t>(std::min<std::uint64_t>(since, INT64_MAX)));
        while (st->step()) rows.emplace_back(st->column_int64(1), std::string(st->column_text(0)));
    }
    std::sort(rows.begin(), rows.end());
    std::vector<std::string> out;
    out.reserve(rows.size());
    for (auto& row : rows) out.push_back(std::move(row.second));
    return out;
}

namespace {

// The row texts of one chunk end to end in one buffer: the reading thread makes
// one allocation per chunk instead of one per row, and the worker that parses
// them frees one.
struct Texts {
    std::string bytes;
    std::vector<std::size_t> ends;
    std::size_t first = 0;  // the row number of the first text

    std::size_t size() const noexcept { return ends.size(); }
    std::string_view operator[](std::size_t i) const noexcept {
        const std::size_t begin = i == 0 ? 0 : ends[i - 1];
        return std::string_view(bytes).substr(begin, ends[i] - begin);
    }
};

// The views of one chunk, each with `each` done to it; the first text that
// does not read throws, so the first failing chunk holds the first failure in
// row order. With `into`, each view is made in its place there, by its row
// number, and none is returned.
std::vector<std::shared_ptr<model::QsoView>> parse_texts(const Texts& texts, const EachView& each, bool keep,
                                                         model::QsoView* into) {
    std::vector<std::shared_ptr<model::QsoView>> out;
    if (!keep) {
        // Each view goes as soon as `each` is done with it.
        for (std::size_t i = 0; i < texts.size(); ++i) {
            model::QsoView view = model::QsoView::from_text(texts[i]);
            each(view);
        }
        return out;
    }
    if (into) {
        for (std::size_t i = 0; i < texts.size(); ++i) {
            model::QsoView& view = into[texts.first + i];
            view = model::QsoView::from_text(texts[i]);
            if (each) each(view);
        }
        return out;
    }
    out.reserve(texts.size());
    for (std::size_t i = 0; i < texts.size(); ++i) {
        out.push_back(std::make_shared<model::QsoView>(model::QsoView::from_text(texts[i])));
        if (each) each(*out.back());
    }
    return out;
}

struct Read {
    std::vector<std::shared_ptr<model::QsoView>> views;
    std::int64_t cursor = 0;
};

// The rows `st` steps (json, changed), parsed. `large` as views_since takes
// it; `every`, when given, is done to every view from the start (on whatever
// thread parses it) and the views are not kept. The cursor is the largest
// change number of the rows past `after`. With `into`, the views are made in
// place there, each at its row number (more rows than it holds fail), so that
// they never move once made.
Read read_rows(sqlite::Statement& st, std::int64_t after, const std::function<EachView()>& large,
               const EachView& every, std::size_t workers, std::span<model::QsoView> into = {},
               std::size_t chunk_rows = VIEWS_CHUNK) {
    const bool keep = !every;
    Read out;
    out.cursor = after;
    // The texts are read here and parsed on workers while the next rows are
    // read; a read that fits in one chunk (a refresh) starts no thread.
    EachView each = every;
    std::exception_ptr failed;
    model::QsoView* const place = into.empty() ? nullptr : into.data();
    const auto parse = [&each, keep, place](const Texts& texts) { return parse_texts(texts, each, keep, place); };
    std::optional<StreamMap<Texts, decltype(parse)>> map;
    // A few chunks wait at most: while a whole log's confirmations are still
    // being sorted its workers wait for them, and texts piling up behind them
    // would only raise the read's peak.
    const std::size_t waiting = std::min<std::size_t>(std::max<std::size_t>(workers, 1), WAITING_CHUNKS);
    Texts chunk;
    std::size_t expected = 0;
    std::size_t rows = 0;
    const auto hand_over = [&] {
        std::vector<Texts> one;
        one.push_back(std::move(chunk));
        chunk = {};
        map->push_bounded(std::move(one), waiting);
    };
    while (st.step()) {
        const std::int64_t changed = st.column_int64(1);
        if (changed > out.cursor) out.cursor = changed;
        if (place && rows == into.size()) throw kelvorn::fault("more views than counted");
        if (chunk.ends.empty()) {
            chunk.first = rows;
            chunk.ends.reserve(chunk_rows);
            chunk.bytes.reserve(expected);
        }
        ++rows;
        chunk.bytes.append(st.column_text(0));
        chunk.ends.push_back(chunk.bytes.size());
        if (chunk.size() == chunk_rows) {
            if (!map) {
                if (large) {
                    try {
                        each = large();
                    } catch (...) {
                        failed = std::current_exception();
                    }
                }
                map.emplace(workers, parse);
            }
            // The next chunk is about as long: a little more saves growing it.
            expected = chunk.bytes.size() + chunk.bytes.size() / 8;
            hand_over();
        }
    }
    if (!map) {
        out.views = parse_texts(chunk, each, keep, place);
    } else {
        if (!chunk.ends.empty()) hand_over();
        out.views = joined(map->finish(no_progress), failed);
        map.reset();
    }
    return out;
}

// Rows and version from one committed state.
ViewsSince read_since(sqlite::Connection& conn, std::int64_t after, const std::function<EachView()>& large,
                      const EachView& every, std::size_t workers) {
    sqlite::Transaction read(conn, sqlite::Begin::deferred);
    ViewsSince out;
    out.version = store::get_json<base::Uuid>(conn, store::Table::meta, VIEWS_VERSION);
    {
        sqlite::CachedStatement st = conn.cached("SELECT json, changed FROM views WHERE changed > ?");
        st->bind_int64(1, after);
        Read rows = read_rows(*st, after, large, every, workers);
        out.views = std::move(rows.views);
        out.cursor = rows.cursor;
    }
    read.commit();
    return out;
}

}  // namespace

ViewsSince views_since(sqlite::Connection& conn, std::int64_t after, const std::function<EachView()>& large) {
    return read_since(conn, after, large, {}, stream_workers());
}

ViewsSince each_view_since(sqlite::Connection& conn, std::int64_t after, const EachView& each,
                           std::optional<std::size_t> workers) {
    if (!each) throw kelvorn::fault("each_view_since needs work to do on each view");
    return read_since(conn, after, {}, each, std::min(workers.value_or(stream_workers()), stream_workers()));
}

std::vector<model::QsoView> every_view(sqlite::Connection& conn, const std::function<EachView()>& large) {
    // Counted first, in the same state, so that each view is made where it
    // stays: `large`'s work may keep the address of a view.
    sqlite::Transaction read(conn, sqlite::Begin::deferred);
    std::vector<model::QsoView> views(store::row_count(conn, store::Table::views));
    {
        // No condition: SQLite walks the table itself, not an index of it.
        sqlite::CachedStatement st = conn.cached("SELECT json, changed FROM views");
        // Counted, the rows of a log that needs workers can be cut so that each
        // worker gets a few chunks: the last chunk's parse is what the read
        // waits for at its end. One chunk's worth is still read without them.
        const std::size_t workers = stream_workers();
        const std::size_t rows =
            views.size() <= VIEWS_CHUNK
                ? VIEWS_CHUNK
                : std::clamp<std::size_t>(views.size() / (3 * std::max<std::size_t>(workers, 1)), SMALLEST_CHUNK,
                                          VIEWS_CHUNK);
        read_rows(*st, INT64_MIN, large, {}, workers, views, rows);
    }
    read.commit();
    return views;
}

std::string views_digest(sqlite::Connection& conn) {
    std::string input;
    {
        sqlite::CachedStatement st = conn.cached("SELECT id, digest FROM views ORDER BY id");
        while (st->step()) {
            for (int column = 0; column < 2; ++column) {
                const sqlite::Type type = st->column_type(column);
                if (type != sqlite::Type::text && type != sqlite::Type::blob)
                    throw kelvorn::fault(fmt::format("invalid type of views column {}", column == 0 ? "id" : "digest"));
                input.append(st->column_text(column));
                input.push_back('\0');
            }
        }
    }
    for (const std::string& digest : confirmations::digests(conn)) {
        input.append(digest);
        input.push_back('\0');
    }
    return crypto::hash_bytes(input);
}

std::int64_t next_change(sqlite::Connection& conn) {
    const std::optional<std::int64_t> last = store::get_json<std::int64_t>(conn, store::Table::meta, VIEWS_CHANGED);
    const std::int64_t next = last ? *last + 1 : 1;
    store::set_meta(conn, VIEWS_CHANGED, next);
    return next;
}

void touch(sqlite::Connection& conn) { store::set_meta(conn, VIEWS_VERSION, base::Uuid::v4()); }

}  // namespace kelvorn::projection
