/*
 * Keeps the lifecycle of an activation in the meta table: which one is current, its draft, and how
 * it is paused or finished. The current activation is found in two steps, from the id under
 * CURRENT_KEY to the record under SESSION_PREFIX, and its draft lies under DRAFT_PREFIX with the
 * same id. The text search function for SQL is registered here as well.
 */
#include <string>

#include "bands/bands.hpp"
#include "base/error.hpp"
#include "field/field.hpp"
#include "sqlite/sqlite.hpp"
#include "store/tables.hpp"
#include "unicode/unicode.hpp"
#include "i18n/i18n.hpp"

namespace kelvorn::field {

std::string now(base::Clock& clock) { return base::format_utc_seconds(clock.now_unix_millis()); }

// The UTC day, not the local one: the first ten characters of a time such as 2024-05-01T12:00:00Z
// are 2024-05-01.
std::string today(base::Clock& clock) { return now(clock).substr(0, 10); }

Draft blank(const base::Uuid& activation, operating::Operating operating) {
    // Has to be worked out before operating is moved into the draft below. Modes in the PHONE
    // group start with 59, all others with 599.
    const std::string report = bands::slot_group(operating.mode) == "PHONE" ? "59" : "599";
    Draft d;
    d.id = base::Uuid::v4();
    d.activation_id = activation;
    d.revision = 0;
    d.operating = std::move(operating);
    d.entry.rst_sent = report;
    d.entry.rst_rcvd = report;
    return d;
}

// Leaves out the two signal reports, because blank() fills them in; a fresh draft therefore counts
// as empty.
bool entry_empty(const operating::Entry& e) noexcept {
    return e.call.empty() && e.their_reference.empty() && e.remote_references.empty() &&
           e.exchange_received.empty() && e.comment.empty() && e.gridsquare.empty() && e.name.empty() &&
           e.qth.empty() && !e.mode && !e.start_utc && e.fields.empty();
}

Draft draft(sqlite::Connection& conn, const base::Uuid& activation) {
    std::optional<Draft> d =
        store::get_json<Draft>(conn, store::Table::meta, std::string(DRAFT_PREFIX) + activation.to_string());
    if (!d) throw Error(i18n::text("nie ma takiego szkicu", "draft missing"));
    return std::move(*d);
}

// No current id is a normal state and gives nullopt, but an id whose activation record is gone is
// an error.
std::optional<Activation> current(sqlite::Connection& conn) {
    const std::optional<base::Uuid> id = store::get_json<base::Uuid>(conn, store::Table::meta, CURRENT_KEY);
    if (!id) return std::nullopt;
    std::optional<Activation> a =
        store::get_json<Activation>(conn, store::Table::meta, std::string(SESSION_PREFIX) + id->to_string());
    if (!a) throw Error(i18n::text("nie ma takiej aktywacji", "activation missing"));
    return a;
}

void pause(sqlite::Connection& conn, Phase phase) {
    std::optional<Activation> a = current(conn);
    if (!a) return;
    // Checked before anything is written, so a refusal leaves the activation as it was. Pausing
    // skips the check, and the draft stays stored for later.
    if (phase == Phase::finished && !entry_empty(draft(conn, a->id).entry))
        throw Error(i18n::text("zapisz albo wyczyść szkic przed zakończeniem", "save or clear the draft before finishing"));
    a->phase = phase;
    store::set_meta(conn, std::string(SESSION_PREFIX) + a->id.to_string(), *a);
    // Only the pointer to the activation goes; its record stays with the new phase, and current()
    // answers nullopt from here on.
    sqlite::CachedStatement st = conn.cached("DELETE FROM meta WHERE id=?1");
    st->bind_text(1, CURRENT_KEY);
    st->run();
}

void register_contains(sqlite::Connection& conn) {
    conn.register_function("kelvorn_contains", 2, true, [](const sqlite::FunctionArgs& args, sqlite::FunctionResult& result) {
        if (args.type(0) != sqlite::Type::text || args.type(1) != sqlite::Type::text)
            throw kelvorn::fault("kelvorn_contains takes two texts");
        // Only the first text is lowered. The second must arrive in lower case already, or its
        // capitals never match.
        const std::string lowered = unicode::to_lower(args.text(0));
        result.set_int64(lowered.find(args.text(1)) != std::string::npos ? 1 : 0);
    });
}

}  // namespace kelvorn::field
