#pragma once
// Typed JSON rows of the profile database. The tables form a closed list: a
// table name reaches SQL text only through `table_name`, whose identifiers are
// checked when the program is compiled, so no outside text can name a table.
// None of these functions opens a transaction; the caller's one covers them.
#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/error.hpp"
#include "base/utf8.hpp"
#include "crypto/crypto.hpp"
#include "json/json.hpp"
#include "json/uuid.hpp"
#include "sqlite/sqlite.hpp"

namespace kelvorn::store {

enum class Table {
    meta,
    grants,
    revocations,
    events,
    packs,
    views,
    peers,
    claims,
    peer_claims,
    peer_links,
    proofs,
    links,
    peer_sync,
    presets,
    settings,
    routes,
};

sqlite::Identifier table_name(Table table) noexcept;

struct CollectionLimit {
    Table table;
    std::size_t cap;
};

// Per collection; one profile holds one collection, so a table's row count is
// the collection's count.
inline constexpr std::array<CollectionLimit, 10> COLLECTION_LIMITS{{
    {Table::grants, 64},
    {Table::revocations, 64},
    {Table::packs, 64},
    {Table::links, 256},
    {Table::presets, 8192},
    {Table::settings, 4096},
    {Table::routes, 4096},
    {Table::claims, 10000},
    {Table::peer_claims, 10000},
    {Table::proofs, 10000},
}};

std::optional<std::size_t> collection_limit(Table table) noexcept;

inline constexpr std::string_view MISSING_METADATA = "missing metadata";

namespace detail {

// Plain values stored in meta rows (flags, counters, texts, maps) next to the
// records that bring their own reader.
template <class T>
struct Reader {
    static T read(json::Input& in) { return T::read(in); }
};
template <>
struct Reader<json::Value> {
    static json::Value read(json::Input& in) { return in.read_value(); }
};
template <>
struct Reader<bool> {
    static bool read(json::Input& in) { return in.read_bool(); }
};
template <>
struct Reader<std::string> {
    static std::string read(json::Input& in) { return in.read_string("a string"); }
};
template <>
struct Reader<std::int64_t> {
    static std::int64_t read(json::Input& in) { return in.read_signed(INT64_MIN, INT64_MAX, "i64"); }
};
template <>
struct Reader<std::uint64_t> {
    static std::uint64_t read(json::Input& in) { return in.read_unsigned(UINT64_MAX, "u64"); }
};
// Narrower counters (the per-preset serial numbers) refuse what their width cannot hold.
template <>
struct Reader<std::uint32_t> {
    static std::uint32_t read(json::Input& in) {
        return static_cast<std::uint32_t>(in.read_unsigned(UINT32_MAX, "u32"));
    }
};
template <>
struct Reader<std::uint16_t> {
    static std::uint16_t read(json::Input& in) {
        return static_cast<std::uint16_t>(in.read_unsigned(UINT16_MAX, "u16"));
    }
};
template <>
struct Reader<base::Uuid> {
    static base::Uuid read(json::Input& in) { return json::read_uuid(in); }
};
template <class T>
struct Reader<std::optional<T>> {
    static std::optional<T> read(json::Input& in) {
        if (in.take_null()) return std::nullopt;
        return Reader<T>::read(in);
    }
};
template <class T>
struct Reader<std::vector<T>> {
    static std::vector<T> read(json::Input& in) {
        std::vector<T> out;
        json::read_list(in, [&] { out.push_back(Reader<T>::read(in)); });
        return out;
    }
};
template <class T>
struct Reader<std::set<T>> {
    static std::set<T> read(json::Input& in) {
        std::set<T> out;
        json::read_list(in, [&] { out.insert(Reader<T>::read(in)); });
        return out;
    }
};
template <class T>
struct Reader<std::map<std::string, T>> {
    static std::map<std::string, T> read(json::Input& in) {
        std::map<std::string, T> out;
        json::read_map(in, [&](const std::string& key) { out.insert_or_assign(key, Reader<T>::read(in)); });
        return out;
    }
};
template <class T>
struct Reader<std::map<base::Uuid, T>> {
    static std::map<base::Uuid, T> read(json::Input& in) {
        std::map<base::Uuid, T> out;
        json::read_map(in, [&](const std::string& key) {
            base::Uuid id = json::uuid_key(in, key);
            out.insert_or_assign(id, Reader<T>::read(in));
        });
        return out;
    }
};

template <class T>
T read_whole(std::string_view text) {
    json::StreamInput in(text);
    T value = Reader<T>::read(in);
    in.finish();
    return value;
}

inline void write_value(json::Writer& w, const base::Uuid& id) { json::write_uuid(w, id); }
template <class T>
void write_value(json::Writer& w, const T& value);
// A set is an array in ascending order, which std::set already keeps.
template <class T>
void write_value(json::Writer& w, const std::set<T>& items) {
    w.begin_array();
    for (const T& item : items) write_value(w, item);
    w.end_array();
}
template <class T>
void write_value(json::Writer& w, const T& value) {
    crypto::detail::write_element(w, value);
}

template <class T>
std::string compact_text(const T& value) {
    // A free JSON value is kept with the members of every object in ascending
    // order of their names, so equal values are equal texts.
    if constexpr (std::is_same_v<T, json::Value>) {
        json::CanonicalWriter w;
        w.value(value);
        return w.take();
    } else {
        json::CompactWriter w;
        write_value(w, value);
        return w.take();
    }
}

template <class T>
std::string canonical_text(const T& value) {
    json::CanonicalWriter w;
    write_value(w, value);
    return w.take();
}

std::optional<std::string> row_text(sqlite::Connection& conn, Table table, std::string_view id);
// The row as it was stored, or the insert of a new one; see insert_json.
bool insert_text(sqlite::Connection& conn, Table table, std::string_view id, const std::string& text);
std::vector<std::string> all_texts(sqlite::Connection& conn, Table table);
void set_meta_text(sqlite::Connection& conn, std::string_view key, const std::string& text);

}  // namespace detail

// The row `id` of `table` read strictly as T; nothing when there is no such row.
template <class T>
std::optional<T> get_json(sqlite::Connection& conn, Table table, std::string_view id) {
    std::optional<std::string> text = detail::row_text(conn, table, id);
    if (!text) return std::nullopt;
    return detail::read_whole<T>(*text);
}

// A meta value that must be there: an absent key is "missing metadata".
template <class T>
T get_meta(sqlite::Connection& conn, std::string_view key) {
    std::optional<T> value = get_json<T>(conn, Table::meta, key);
    if (!value) throw kelvorn::fault(std::string(MISSING_METADATA));
    return std::move(*value);
}

// Replaces the key's value with the compact JSON of `value`; the old text is never
// read, so a damaged row is simply overwritten.
template <class T>
void set_meta(sqlite::Connection& conn, std::string_view key, const T& value) {
    detail::set_meta_text(conn, key, detail::compact_text(value));
}

// Adds an immutable record under `id` as its canonical text: true when added,
// false when the very same text is already there. A different text under the id
// is a collision; a full table refuses new rows.
template <class T>
bool insert_json(sqlite::Connection& conn, Table table, std::string_view id, const T& value) {
    std::string text = detail::canonical_text(value);
    if (!base::valid_utf8(text)) throw kelvorn::fault("invalid unicode code point");
    return detail::insert_text(conn, table, id, text);
}

// Every row of `table` in byte order of its id, each read strictly as T; the
// first row that fails to read fails the whole listing.
template <class T>
std::vector<T> all_json(sqlite::Connection& conn, Table table) {
    std::vector<T> out;
    for (const std::string& text : detail::all_texts(conn, table)) out.push_back(detail::read_whole<T>(text));
    return out;
}

}  // namespace kelvorn::store
