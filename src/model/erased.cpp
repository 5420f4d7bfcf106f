/*
 * Builds, reads and writes the entries by which a purge names the events it erases.
 * ErasedEvent::of copies an event's identity and its links but not its content, keeping only the
 * kind of change. erase_events applies it to a set of signed events and sorts the result by
 * digest, while erases goes the other way, rebuilding an entry from a held event and comparing it
 * with the listed one. Both directions rely on the same conversion, so a field added there affects
 * what is listed and what matches.
 */
#include <algorithm>
#include <array>

#include "json/json.hpp"
#include "json/uuid.hpp"
#include "model/event.hpp"

namespace kelvorn::model {

namespace {

// The index is the value of ErasedKind, used by both read and to_string, so the order must follow
// the enum. It is not ChangeKind's numbering: "confirm" is 3 here but 4 among the change tags,
// because "purge" is absent.
constexpr std::array<std::string_view, 4> ERASED_KIND_NAMES{"put", "delete", "restore", "confirm"};

// Only previous_event_hash may be missing from the object, yet the positional
// form must hold all eight values, since parents follows it.
constexpr std::array<json::FieldRule, 8> ERASED_FIELDS{{
    {"digest", true, false},
    {"event_id", true, false},
    {"device_id", true, false},
    {"sequence", true, false},
    {"entity_id", true, false},
    {"previous_event_hash", false, false},
    {"parents", true, false},
    {"kind", true, false},
}};
constexpr json::RecordShape ERASED_SHAPE{"struct ErasedEvent", ERASED_FIELDS};

}  // namespace

std::string_view to_string(ErasedKind kind) noexcept { return ERASED_KIND_NAMES[static_cast<std::size_t>(kind)]; }

std::optional<ErasedEvent> ErasedEvent::of(const Event& event, std::string digest) {
    ErasedKind kind;
    // The kinds are mapped one by one because the two enums number them differently; a cast would
    // turn a purge into a confirm.
    switch (event.payload.kind()) {
        case ChangeKind::put: kind = ErasedKind::put; break;
        case ChangeKind::delete_: kind = ErasedKind::delete_; break;
        case ChangeKind::restore: kind = ErasedKind::restore; break;
        case ChangeKind::confirm: kind = ErasedKind::confirm; break;
        // A purge has no erased form, so it ends here and can never be listed by another purge.
        default: return std::nullopt;
    }
    // The values go in by position, in the order the struct declares its members. Three of them
    // are ids, so an exchange among those would compile unnoticed.
    return ErasedEvent{std::move(digest),          event.event_id,  event.device_id,
                       event.sequence,             event.entity_id, event.previous_event_hash,
                       event.parents,              kind};
}

ErasedEvent ErasedEvent::read(json::Input& in) {
    ErasedEvent e;
    json::read_record(in, ERASED_SHAPE, [&](std::size_t i) {
        switch (i) {
            case 0: in.read_string(e.digest, "a string"); break;
            case 1: e.event_id = json::read_uuid(in); break;
            case 2: e.device_id = json::read_uuid(in); break;
            case 3: e.sequence = in.read_unsigned(UINT64_MAX, "u64"); break;
            case 4: e.entity_id = json::read_uuid(in); break;
            case 5:
                // A first event has no predecessor, so null is an ordinary value here, and an
                // object without the key gives the same result.
                if (in.take_null()) e.previous_event_hash.reset();
                else e.previous_event_hash = in.read_string("a string");
                break;
            case 6:
                // One string is refilled for each parent and handed out by const reference, so its
                // content lasts only until the next parent is read.
                json::read_list_of_at_most(in, e.parents, MAX_EVENT_PARENTS, INVALID_PURGE,
                                           [&, digest = std::string()]() mutable -> const std::string& {
                                               in.read_string(digest, "a string");
                                               return digest;
                                           });
                break;
            default: e.kind = static_cast<ErasedKind>(in.read_enum(ERASED_KIND_NAMES)); break;
        }
    });
    return e;
}

void ErasedEvent::write(json::Writer& w) const {
    w.begin_object();
    w.member("digest", digest);
    json::write_uuid_member(w, "event_id", event_id);
    json::write_uuid_member(w, "device_id", device_id);
    w.key("sequence");
    w.u64(sequence);
    json::write_uuid_member(w, "entity_id", entity_id);
    w.key("previous_event_hash");
    // Null is written out rather than dropped, so the entry always has eight members and parents
    // keeps its place.
    if (previous_event_hash) w.string(*previous_event_hash);
    else w.null();
    w.key("parents");
    w.begin_array();
    for (const auto& p : parents) w.string(p);
    w.end_array();
    w.member("kind", to_string(kind));
    w.end_object();
}

ErasedEvent ErasedEvent::from_text(std::string_view text) { return json::read_text<ErasedEvent>(text); }
ErasedEvent ErasedEvent::from_bytes(std::string_view bytes) { return json::read_bytes<ErasedEvent>(bytes); }
ErasedEvent ErasedEvent::from_content(const json::Value& content) {
    return json::read_content<ErasedEvent>(content);
}

// The limit is applied while reading, so an oversized list is refused with the purge message
// before it is held in full.
std::vector<ErasedEvent> read_erased_events(json::Input& in) {
    std::vector<ErasedEvent> out;
    json::read_list_of_at_most(in, out, MAX_ERASED_EVENTS, INVALID_PURGE, [&] { return ErasedEvent::read(in); });
    return out;
}

// Writes only the array. Change::write has put the key before it, and an empty span gives [].
void write_erased_events(json::Writer& w, std::span<const ErasedEvent> erased) {
    w.begin_array();
    for (const auto& e : erased) e.write(w);
    w.end_array();
}

// The result can be shorter than the input, since purges are skipped: digests c, a and b, with a
// being a purge, give b and c. The reserved size is just an upper bound.
std::vector<ErasedEvent> erase_events(std::span<const SignedEvent> events) {
    std::vector<ErasedEvent> out;
    out.reserve(events.size());
    for (const auto& e : events)
        if (auto erased = ErasedEvent::of(e.body, event_digest(e))) out.push_back(std::move(*erased));
    // Stable, so that two copies of one event (the same digest) keep their order
    // and every device lists them alike.
    std::stable_sort(out.begin(), out.end(),
                     [](const ErasedEvent& a, const ErasedEvent& b) { return a.digest < b.digest; });
    return out;
}

// The digest is taken from the listing itself, so it compares equal by construction, and the
// answer speaks only for the other seven fields. Whether the digest belongs to the held event is
// for the caller to establish. A held purge gives no entry and so is never matched.
bool erases(const ErasedEvent& listed, const Event& held) {
    auto rebuilt = ErasedEvent::of(held, listed.digest);
    return rebuilt && *rebuilt == listed;
}

}  // namespace kelvorn::model
