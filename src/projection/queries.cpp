#include "projection/queries.hpp"

#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/error.hpp"
#include "confirmations/confirmations.hpp"
#include "crypto/crypto.hpp"
#include "model/collection.hpp"
#include "projection/graph.hpp"
#include "projection/stream_map.hpp"
#include "store/tables.hpp"

namespace kelvorn::projection {

namespace {
constexpr std::string_view VIEWS_CHANGED = "views_changed";
constexpr std::string_view VIEWS_VERSION = "views_version";
constexpr std::size_t VIEWS_CHUNK = 1024;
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

ViewsSince views_since(sqlite::Connection& conn, std::int64_t after) {
    sqlite::Transaction read(conn, sqlite::Begin::deferred);
    ViewsSince out;
    out.version = store::get_json<base::Uuid>(conn, store::Table::meta, VIEWS_VERSION);
    out.cursor = after;
    {
        sqlite::CachedStatement st = conn.cached("SELECT json, changed FROM views WHERE changed > ?");
        st->bind_int64(1, after);
        // The texts are read here and parsed on workers while the next rows are
        // read; a read that fits in one chunk (a refresh) starts no thread. The
        // first text in row order that does not read throws, as one loop would.
        const auto parse = [](const std::string& text) { return model::QsoView::from_text(text); };
        std::optional<StreamMap<std::string, decltype(parse)>> map;
        std::vector<std::string> chunk;
        chunk.reserve(VIEWS_CHUNK);
        while (st->step()) {
            const std::int64_t changed = st->column_int64(1);
            if (changed > out.cursor) out.cursor = changed;
            chunk.emplace_back(st->column_text(0));
            if (chunk.size() == VIEWS_CHUNK) {
                if (!map) map.emplace(stream_workers(), parse);
                map->push(std::move(chunk));
                chunk = {};
                chunk.reserve(VIEWS_CHUNK);
            }
        }
        if (!map) {
            out.views.reserve(chunk.size());
            for (const std::string& text : chunk) out.views.push_back(parse(text));
        } else {
            if (!chunk.empty()) map->push(std::move(chunk));
            std::vector<Mapped<model::QsoView>> parsed = map->finish(no_progress);
            map.reset();
            out.views.reserve(parsed.size());
            for (Mapped<model::QsoView>& view : parsed) {
                if (!view.ok()) throw view.error();
                out.views.push_back(std::move(view).value());
            }
        }
    }
    read.commit();
    return out;
}

std::string views_digest(sqlite::Connection& conn) {
    std::string input;
    {
        sqlite::CachedStatement st = conn.cached("SELECT id, digest FROM views ORDER BY id");
        while (st->step()) {
            for (int column = 0; column < 2; ++column) {
                const sqlite::Type type = st->column_type(column);
                if (type != sqlite::Type::text && type != sqlite::Type::blob)
                    throw Error(fmt::format("invalid type of views column {}", column == 0 ? "id" : "digest"));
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
