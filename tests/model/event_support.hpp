#pragma once
// Fixtures of the event tests: a few UUIDs and digests, the short documents the
// reader tables are built from, and events of every change kind.
#include <functional>
#include <string>
#include <string_view>

#include "base/uuid.hpp"
#include "json/json.hpp"
#include "model/event.hpp"
#include "support.hpp"

namespace kelvorn::model::testing {

#define EU1 "67e55044-10b1-426f-9247-bb680e5fe0c8"
#define EU2 "0f1e2d3c-4b5a-4968-8776-a5b4c3d2e1f0"
#define EU3 "a1b2c3d4-e5f6-4a7b-8c9d-0e1f2a3b4c5d"
#define EU4 "11111111-2222-4333-8444-555555555555"
#define EH1 "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"
#define EH2 "5feceb66ffc86f38d952786c6d696c79c2dbc239dd4e91b46729d73a27fb57e9"
#define EH3 "6b86b273ff34fce19d6b804eff5a3f5747ada4eaa22f1d49c01e52ddb7875b4b"

// The minimal contact of support.hpp as a document.
#define QSO_DOC                                                                                                     \
    R"({"station_callsign":"SP1ABC","call":"DL2XYZ","operator":"SP1ABC","start_utc":"2024-05-01T12:00:00Z",)" \
    R"("band":"20m","mode":"FT8"})"
#define CONF_DOC R"({"channel":"lotw_rcvd","fields":{"LOTW_QSL_RCVD":"Y"}})"
#define ERASED_DOC                                                                                  \
    R"({"digest":")" EH1 R"(","event_id":")" EU1 R"(","device_id":")" EU2 R"(","sequence":2,)" \
    R"("entity_id":")" EU4 R"(","previous_event_hash":")" EH2 R"(","parents":[")" EH3 R"("],"kind":"put"})"

// Helpers live in a namespace of their own, so that they cannot clash with those
// of the other suites of this folder.
namespace events {

inline base::Uuid uuid_of(std::string_view text) { return base::Uuid::parse(text); }

template <class T>
T edited(T value, const std::function<void(T&)>& edit) {
    edit(value);
    return value;
}

inline Confirmation lotw_confirmation() {
    Confirmation c;
    c.channel = "lotw_rcvd";
    c.fields = {{"LOTW_QSL_RCVD", "Y"}};
    return c;
}

// What ERASED_DOC reads as.
inline ErasedEvent erased_event() {
    return ErasedEvent{EH1, uuid_of(EU1), uuid_of(EU2), 2, uuid_of(EU4), std::string(EH2), {EH3}, ErasedKind::put};
}

// A device's first event: no previous event, no parents, a delete as payload so
// that the documents stay short (the readers take any type with any payload).
inline Event first_event() {
    Event e;
    e.format = std::string(EVENT_FORMAT);
    e.event_id = uuid_of(EU1);
    e.collection_id = uuid_of(EU2);
    e.device_id = uuid_of(EU3);
    e.sequence = 1;
    e.timestamp = "2025-05-01T12:34:56Z";
    e.entity_id = uuid_of(EU4);
    e.event_type = EventType::qso_created;
    e.payload = Change::deletion();
    return e;
}

// The same with every content that a change can carry somewhere deep inside.
inline Event put_event() {
    Event e = first_event();
    e.event_type = EventType::qso_updated;
    e.sequence = 7;
    e.payload = Change::put(full_qso());
    e.previous_event_hash = EH2;
    e.parents = {EH3};
    return e;
}

inline Event purge_event() {
    Event e = first_event();
    e.event_type = EventType::qso_purged;
    e.sequence = 9;
    e.payload = Change::purge({erased_event(), edited<ErasedEvent>(erased_event(), [](ErasedEvent& x) {
                                   x.digest = EH3;
                                   x.previous_event_hash.reset();
                                   x.parents.clear();
                                   x.kind = ErasedKind::delete_;
                               })});
    e.previous_event_hash = EH1;
    e.parents = {EH1, EH2};
    return e;
}

inline Event confirm_event() {
    Event e = first_event();
    e.event_type = EventType::qso_confirmed;
    e.sequence = 3;
    Confirmation c = lotw_confirmation();
    c.fields["LOTW_QSLRDATE"] = "20250501";
    c.replaces = {EH1};
    c.matched = "SP1ABC|DL2XYZ|20m|DATA|2024-05-01T12:00:00Z";
    e.payload = Change::confirm(c);
    e.previous_event_hash = EH2;
    return e;
}

// The bytes a sink is handed, in order: the size-capped writer's output.
class RecordingSink final : public json::ByteSink {
public:
    void write(std::string_view bytes) override { bytes_.append(bytes); }
    const std::string& bytes() const noexcept { return bytes_; }

private:
    std::string bytes_;
};

template <class T>
std::string sink_bytes(const T& record) {
    RecordingSink sink;
    json::write_to(record, sink);
    return sink.bytes();
}

// The message of the error `f` throws, or "" when it throws none.
template <class F>
std::string error_of(F&& f) {
    try {
        f();
    } catch (const Error& e) {
        return e.full_message();
    }
    return "";
}

}  // namespace events
}  // namespace kelvorn::model::testing
