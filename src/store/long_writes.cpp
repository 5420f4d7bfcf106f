/*
 * Keeps a record of each long write as one JSON text per id in the long_writes table. A LongWrite
 * passes through a json::Value in both directions, and its kind travels as a word from one shared
 * table. The id is stored twice, as the row's key and inside the JSON; the listing returns a row
 * only when both agree and deletes the others.
 */
#include "store/long_writes.hpp"

#include <array>
#include <utility>

#include "base/error.hpp"
#include "json/json.hpp"
#include "json/writer.hpp"

namespace kelvorn::store {

namespace {

constexpr std::array<std::pair<LongKind, std::string_view>, 6> KINDS{{
    {LongKind::import, "import"},
    {LongKind::comparison, "comparison"},
    {LongKind::fill, "fill"},
    {LongKind::send, "send"},
    {LongKind::restore, "restore"},
    {LongKind::edit, "edit"},
}};

}  // namespace

// A kind absent from KINDS falls back to "import" and would be read back as import, so a new
// enumerator needs its entry there. The reverse lookup has no such fallback and returns nothing
// for an unknown word.
std::string_view long_kind_text(LongKind kind) noexcept {
    for (const auto& [k, text] : KINDS)
        if (k == kind) return text;
    return "import";
}

std::optional<LongKind> long_kind_of(std::string_view text) noexcept {
    for (const auto& [k, name] : KINDS)
        if (name == text) return k;
    return std::nullopt;
}

json::Value LongWrite::to_value() const {
    json::Value v = json::Value::object();
    v.set("id", json::Value(id));
    v.set("kind", json::Value(long_kind_text(kind)));
    v.set("name", json::Value(name));
    v.set("done", json::Value(done));
    v.set("total", json::Value(total));
    return v;
}

// A missing member, a wrong type or an unknown kind gives an empty result, not an error. Members
// beyond these five are ignored.
std::optional<LongWrite> LongWrite::from_value(const json::Value& value) {
    if (!value.is_object()) return std::nullopt;
    const json::Value* id = value.find("id");
    const json::Value* kind = value.find("kind");
    const json::Value* name = value.find("name");
    const json::Value* done = value.find("done");
    const json::Value* total = value.find("total");
    if (!id || !id->is_string() || !kind || !kind->is_string() || !name || !name->is_string() || !done ||
        !done->is_u64() || !total || !total->is_u64())
        return std::nullopt;
    const std::optional<LongKind> k = long_kind_of(kind->as_string());
    if (!k) return std::nullopt;
    return LongWrite{id->as_string(), *k, name->as_string(), done->as_u64(), total->as_u64()};
}

void record_long_write(sqlite::Connection& conn, const LongWrite& write) {
    // Recording the same id again replaces its text, so going from done 10 to done 20 still leaves
    // a single row.
    sqlite::Statement st = conn.prepare(
        "INSERT INTO long_writes(id,json) VALUES (?,?) ON CONFLICT(id) DO UPDATE SET json=excluded.json");
    const std::string text = json::to_compact(write.to_value());
    st.bind_text(1, write.id).bind_text(2, text);
    st.run();
}

void clear_long_write(sqlite::Connection& conn, std::string_view id) {
    sqlite::Statement st = conn.prepare("DELETE FROM long_writes WHERE id=?");
    st.bind_text(1, id);
    st.run();
}

std::vector<LongWrite> recorded_long_writes(sqlite::Connection& conn) {
    std::vector<LongWrite> out;
    // Bad ids are only collected during the scan and deleted after the inner block has ended the
    // SELECT, because SQLite leaves it undefined how a running query sees rows changed under it.
    std::vector<std::string> unreadable;
    {
        sqlite::Statement st = conn.prepare("SELECT id, json FROM long_writes ORDER BY id");
        while (st.step()) {
            std::optional<LongWrite> w;
            // A text that does not parse leaves w empty, so one bad row is dropped and the listing
            // goes on.
            try {
                w = LongWrite::from_value(json::parse(st.column_text(1)));
            } catch (const Error&) {
            }
            if (w && w->id == st.column_text(0))
                out.push_back(std::move(*w));
            else
                unreadable.emplace_back(st.column_text(0));
        }
    }
    for (const std::string& id : unreadable) clear_long_write(conn, id);
    return out;
}

}  // namespace kelvorn::store
