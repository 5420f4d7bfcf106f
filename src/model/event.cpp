/*
 * Turns log events into JSON and back, and does the same for lists of signed events. Event::read
 * is driven by a field table that hands each value to a switch by row, and Event::write emits the
 * same keys in the same order, so table, switch and writer have to change together. The signed
 * functions put this codec inside the crypto envelope: reading goes through SignedEvent, and
 * sign_event yields the envelope with its stored text.
 */
#include "model/event.hpp"

#include <array>

#include "json/json.hpp"
#include "json/uuid.hpp"

// Pairs with the extern template declaration in the header: units that include it rely on this
// instantiation when they link.
template struct kelvorn::crypto::Signed<kelvorn::model::Event>;

namespace kelvorn::model {

namespace {

// Indexed by the value of EventType in both directions: qso_purged is 5, and so is the place of
// "qso.purged". Names and enumerators must keep the same order, or stored events would read back
// as another type.
constexpr std::array<std::string_view, 7> EVENT_TYPE_NAMES{
    "qso.created", "qso.updated", "qso.deleted", "qso.restored", "conflict.resolved", "qso.purged", "qso.confirmed",
};

// Every key is required but previous_event_hash, and none may be left off the
// positional form: peers write all eleven values.
constexpr std::array<json::FieldRule, 11> EVENT_FIELDS{{
    {"format", true, false},
    {"event_id", true, false},
    {"collection_id", true, false},
    {"device_id", true, false},
    {"sequence", true, false},
    {"timestamp", true, false},
    {"entity_id", true, false},
    {"event_type", true, false},
    {"payload", true, false},
    {"previous_event_hash", false, false},
    {"parents", true, false},
}};
constexpr json::RecordShape EVENT_SHAPE{"struct Event", EVENT_FIELDS};

}  // namespace

std::string_view to_string(EventType type) noexcept { return EVENT_TYPE_NAMES[static_cast<std::size_t>(type)]; }

EventType read_event_type(json::Input& in) { return static_cast<EventType>(in.read_enum(EVENT_TYPE_NAMES)); }

Event Event::read(json::Input& in) {
    Event e;
    json::read_record(in, EVENT_SHAPE, [&](std::size_t i) {
        switch (i) {
            case 0: in.read_string(e.format, "a string"); break;
            case 1: e.event_id = json::read_uuid(in); break;
            case 2: e.collection_id = json::read_uuid(in); break;
            case 3: e.device_id = json::read_uuid(in); break;
            case 4: e.sequence = in.read_unsigned(UINT64_MAX, "u64"); break;
            case 5: in.read_string(e.timestamp, "a string"); break;
            case 6: e.entity_id = json::read_uuid(in); break;
            case 7: e.event_type = read_event_type(in); break;
            // Read without regard to event_type: "qso.deleted" with a put as its payload is
            // accepted here.
            case 8: e.payload = Change::read(in); break;
            case 9:
                if (in.take_null()) e.previous_event_hash.reset();
                else e.previous_event_hash = in.read_string("a string");
                break;
            default:
                // Row 10, parents. The callback keeps one digest buffer across calls and returns a
                // reference to it, so each element has to be stored before the next one is read
                // over it. A 65th parent fails the read.
                json::read_list_of_at_most(in, e.parents, MAX_EVENT_PARENTS, EVENT_OVER_LIMITS,
                                           [&, digest = std::string()]() mutable -> const std::string& {
                                               in.read_string(digest, "a string");
                                               return digest;
                                           });
                break;
        }
    });
    return e;
}

void Event::write(json::Writer& w) const {
    w.begin_object();
    w.member("format", format);
    json::write_uuid_member(w, "event_id", event_id);
    json::write_uuid_member(w, "collection_id", collection_id);
    json::write_uuid_member(w, "device_id", device_id);
    w.key("sequence");
    w.u64(sequence);
    w.member("timestamp", timestamp);
    json::write_uuid_member(w, "entity_id", entity_id);
    w.member("event_type", to_string(event_type));
    w.key("payload");
    payload.write(w);
    // Null rather than left out: the null is part of the signed bytes.
    w.key("previous_event_hash");
    if (previous_event_hash) w.string(*previous_event_hash);
    else w.null();
    w.key("parents");
    w.begin_array();
    for (const auto& p : parents) w.string(p);
    w.end_array();
    w.end_object();
}

Event Event::from_text(std::string_view text) { return json::read_text<Event>(text); }
Event Event::from_bytes(std::string_view bytes) { return json::read_bytes<Event>(bytes); }
Event Event::from_content(const json::Value& content) { return json::read_content<Event>(content); }

SignedEvent signed_event_from_text(std::string_view text) { return SignedEvent::from_text(text); }
SignedEvent signed_event_from_bytes(std::string_view bytes) { return SignedEvent::from_bytes(bytes); }
SignedEvent signed_event_from_content(const json::Value& content) { return SignedEvent::from_content(content); }

std::vector<SignedEvent> read_signed_events(json::Input& in) {
    std::vector<SignedEvent> out;
    read_signed_events_into(in, out);
    return out;
}
void read_signed_events_into(json::Input& in, std::vector<SignedEvent>& out) {
    // The least size bounds the room reserved up front: 1890 bytes of text can reserve at most 10
    // events, whatever the list claims to be.
    json::read_list_into(in, out, LEAST_SIGNED_EVENT_TEXT, [&] { return SignedEvent::read(in); });
}
std::vector<SignedEvent> signed_events_from_bytes(std::string_view bytes) {
    json::StreamInput in(bytes);
    std::vector<SignedEvent> out = read_signed_events(in);
    // The list ends at its closing bracket; without this call, text after it would go unnoticed.
    in.finish();
    return out;
}
// No finish here: the content is one value already parsed, so nothing can trail it.
std::vector<SignedEvent> signed_events_from_content(const json::Value& content) {
    json::TreeInput in(content);
    return read_signed_events(in);
}

void write_signed_events(json::Writer& w, std::span<const SignedEvent> events) {
    w.begin_array();
    for (const auto& e : events) e.write(w);
    w.end_array();
}

// Takes the event by value, so a caller that is done with its own can move it in.
SignedEventText sign_event(const crypto::Signer& signer, Event event) {
    return signer.sign(std::move(event), crypto::tag::event);
}

std::string event_digest(const SignedEvent& event) { return crypto::digest(event); }

}  // namespace kelvorn::model
