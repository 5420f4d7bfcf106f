/*
 * Judges one event by itself before it may join the stored graph, and separately holds the number
 * of stored nodes to a limit. check_event goes from the envelope and ranges to the author's grant,
 * the optional signature and then the payload; the first failure throws and ends the run. The
 * limit functions query the nodes table, and their public forms take the limit from one
 * process-wide atomic, which LogEventLimitForTesting swaps and later puts back.
 */
#include "store/admission.hpp"

#include <atomic>

#include <cstddef>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/time.hpp"
#include "store/store.hpp"
#include "i18n/i18n.hpp"

namespace kelvorn::store {

namespace {

using model::ChangeKind;
using model::EventType;

// Exactly 64 hex digits, the text of 32 bytes, in either case. The length is tested first, so an
// empty text fails at once.
bool is_hex_digest(std::string_view text) noexcept {
    if (text.size() != 64) return false;
    for (char c : text) {
        const bool digit = c >= '0' && c <= '9';
        const bool lower = c >= 'a' && c <= 'f';
        const bool upper = c >= 'A' && c <= 'F';
        if (!digit && !lower && !upper) return false;
    }
    return true;
}

void check_timestamp(std::string_view text) {
    base::DateTime when;
    try {
        // The parse has to come before the test below: text.back() is undefined on an empty text.
        // The parsed value serves only this check and is then dropped.
        when = base::parse_rfc3339(text);
    } catch (const Error& e) {
        throw kelvorn::fault("invalid event timestamp", e);
    }
    // The parser accepts a lowercase "z" and "+00:00"; stored texts must be
    // spelled one way so every device compares and sorts them alike.
    if (when.offset_minutes != 0 || !when.zulu || text.back() != 'Z')
        throw kelvorn::fault("event timestamp must be UTC and end in Z");
}

// An empty list fails, as does one past MAX_ERASED_EVENTS. Since ok is part of the loop condition,
// the first bad entry ends the scan, and every failure gives the same message.
void check_purge(const model::Event& event, const std::vector<model::ErasedEvent>& erased) {
    bool ok = !erased.empty() && erased.size() <= MAX_ERASED_EVENTS;
    for (std::size_t i = 0; ok && i < erased.size(); ++i) {
        const model::ErasedEvent& e = erased[i];
        // Each erased event must belong to the entity that the purge itself names, so one purge
        // cannot list events of another entity. Its sequence and parent count keep the same bounds
        // that check_event sets for a live event.
        ok = e.entity_id == event.entity_id && !e.device_id.is_nil() && e.sequence >= 1 &&
             e.sequence <= MAX_EVENT_SEQUENCE && e.parents.size() <= MAX_EVENT_PARENTS && is_hex_digest(e.digest);
    }
    if (!ok) throw kelvorn::fault(std::string(model::INVALID_PURGE));
}

// The kind decides which accessor may be dereferenced: qso() for put and restore, confirmation()
// for confirm, erased() for purge. A new kind needs its own case here, or its content passes
// unchecked.
void check_payload(const model::Event& event) {
    const model::Change& change = event.payload;
    switch (change.kind()) {
        case ChangeKind::put:
        case ChangeKind::restore:
            change.qso()->validate();
            break;
        case ChangeKind::delete_:
            break;
        case ChangeKind::confirm:
            change.confirmation()->validate();
            break;
        case ChangeKind::purge:
            check_purge(event, *change.erased());
            break;
    }
}

// Ties each event type to its number of parents and its kind of change. For example,
// conflict_resolved with one parent fails because it must join at least two, and with two parents
// it still fails if the change is a purge or a confirm.
bool type_fits(EventType type, std::size_t parents, ChangeKind kind) noexcept {
    switch (type) {
        case EventType::qso_created:
            return parents == 0 && kind == ChangeKind::put;
        case EventType::qso_updated:
            return parents == 1 && kind == ChangeKind::put;
        case EventType::qso_deleted:
            return parents == 1 && kind == ChangeKind::delete_;
        case EventType::qso_restored:
            return parents == 1 && kind == ChangeKind::restore;
        case EventType::conflict_resolved:
            return parents >= 2 &&
                   (kind == ChangeKind::put || kind == ChangeKind::delete_ || kind == ChangeKind::restore);
        case EventType::qso_purged:
            return parents >= 1 && kind == ChangeKind::purge;
        case EventType::qso_confirmed:
            return parents == 0 && kind == ChangeKind::confirm;
    }
    return false;
}

std::int64_t integer_of(sqlite::Connection& conn, std::string_view sql) {
    sqlite::Statement st = conn.prepare(sql);
    // MIN and MAX over an empty table yield one row holding NULL, which becomes 0 here, just as no
    // row at all does.
    if (!st.step() || st.column_is_null(0)) return 0;
    return st.column_int64(0);
}

}  // namespace

void check_event(const model::SignedEvent& signed_event, const GrantedDevices& granted,
                 const model::Context& context, bool verify_signature) {
    const model::Event& event = signed_event.body;
    if (event.format != model::EVENT_FORMAT || event.collection_id != context.collection ||
        event.event_id.is_nil() || event.entity_id.is_nil())
        throw kelvorn::fault("invalid event envelope");
    check_timestamp(event.timestamp);
    if (event.sequence < 1 || event.sequence > MAX_EVENT_SEQUENCE || event.parents.size() > MAX_EVENT_PARENTS)
        throw kelvorn::fault(std::string(model::EVENT_OVER_LIMITS));
    // The verifying key comes from the grant, not from the event, so an author without a grant
    // must be turned away before the signature can be looked at.
    const auto grant = granted.find(event.device_id);
    if (grant == granted.end()) throw kelvorn::fault("event author not authorized");
    if (verify_signature) signed_event.verify(grant->second.body.device.signing_key, crypto::tag::event);
    check_payload(event);
    if (!type_fits(event.event_type, event.parents.size(), event.payload.kind()))
        throw kelvorn::fault("event type does not match payload");
    // std::string orders by unsigned bytes with a prefix first, which is the
    // order every device must agree on.
    for (std::size_t i = 1; i < event.parents.size(); ++i)
        if (!(event.parents[i - 1] < event.parents[i])) throw kelvorn::fault("parents must be sorted and unique");
}

namespace detail {

void check_event_limit(sqlite::Connection& conn, std::int64_t limit) {
    // Apply positions are unique integers, so the span between the lowest and
    // the highest bounds the number of nodes; both ends come from the unique
    // index on `ord` without a scan, as long as each query holds one bare MIN or
    // MAX (SQLite scans for both in one). Only a span past the limit (positions
    // left sparse by a rebuild) needs the exact count.
    const std::int64_t highest = integer_of(conn, "SELECT MAX(ord) FROM nodes");
    const std::int64_t lowest = integer_of(conn, "SELECT MIN(ord) FROM nodes");
    // With a limit of 10, positions 5 to 14 span exactly 10 and pass without a count. Positions 1
    // and 100 span 100, so the rows are counted, and the 2 found pass as well. An empty table
    // gives 0 - 0 + 1 = 1.
    if (highest - lowest + 1 <= limit) return;
    if (integer_of(conn, "SELECT COUNT(*) FROM nodes") > limit) throw Error(i18n::text("dziennik nie pomieści więcej zdarzeń", "collection event limit exceeded"));
}

std::uint64_t room(sqlite::Connection& conn, std::int64_t limit) {
    const std::int64_t nodes = integer_of(conn, "SELECT COUNT(*) FROM nodes");
    // The comparison guards the cast: with 12 nodes and a limit of 10 the difference is -2, which
    // as an unsigned number would be huge.
    return nodes >= limit ? 0 : static_cast<std::uint64_t>(limit - nodes);
}

}  // namespace detail

namespace {
// Relaxed access is enough because the number stands alone: no other data is published through it.
std::atomic<std::int64_t> event_limit{MAX_LOG_EVENTS};
}  // namespace

std::int64_t log_event_limit() noexcept { return event_limit.load(std::memory_order_relaxed); }

// The old limit is saved in the initializer, before the body overwrites it. Nested guards must
// therefore end in reverse order, or an outer value is put back too early.
LogEventLimitForTesting::LogEventLimitForTesting(std::int64_t limit) noexcept : previous_(log_event_limit()) {
    event_limit.store(limit, std::memory_order_relaxed);
}

LogEventLimitForTesting::~LogEventLimitForTesting() { event_limit.store(previous_, std::memory_order_relaxed); }

void check_event_limit(sqlite::Connection& conn) { detail::check_event_limit(conn, log_event_limit()); }

std::uint64_t Store::room() { return detail::room(conn_, log_event_limit()); }

}  // namespace kelvorn::store
