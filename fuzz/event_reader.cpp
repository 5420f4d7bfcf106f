// Any bytes into the signed-event reader. An event that reads must come back
// equal from its compact, canonical and value texts, from the buffered content of
// the same bytes, and from the stored text the signer would build; its size-capped
// bytes are its compact bytes; and checking its signature ends in an Error, never
// in a crash.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "json/json.hpp"
#include "model/event.hpp"
#include "fault.hpp"

using kelvorn::Error;
using kelvorn::model::SignedEvent;
namespace json = kelvorn::json;
namespace model = kelvorn::model;

using kelvorn::fuzz_support::fault;

namespace {

class Collect final : public json::ByteSink {
public:
    void write(std::string_view bytes) override { out.append(bytes); }
    std::string out;
};

void same_or_die(const SignedEvent& want, const std::string& text, const char* what) {
    SignedEvent got;
    try {
        got = model::signed_event_from_bytes(text);
    } catch (const Error& e) {
        fault("event_reader", what, e.full_message());
    }
    if (!(got == want)) fault("event_reader", what, text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    std::optional<SignedEvent> event;
    try {
        event = model::signed_event_from_bytes(bytes);
    } catch (const Error&) {
    }
    // A list of events: every element that reads comes back from its compact text.
    try {
        for (const auto& e : model::signed_events_from_bytes(bytes))
            same_or_die(e, json::compact(e), "list element after compact");
    } catch (const Error&) {
    }
    if (!event) return 0;

    const std::string compact = json::compact(*event);
    const std::string canonical = json::canonical(*event);
    same_or_die(*event, compact, "compact");
    same_or_die(*event, canonical, "canonical");
    same_or_die(*event, json::to_text(json::to_value(*event)), "value form");

    Collect sink;
    json::write_to(*event, sink);
    if (sink.out != compact) fault("event_reader", "size-capped bytes differ from compact", sink.out);

    // Text and buffered content take the same documents (buffered content takes
    // a few more: {} under an enum's name), and give the same event.
    try {
        if (!(model::signed_event_from_content(json::parse(bytes)) == *event)) fault("event_reader", "content", bytes);
    } catch (const Error& e) {
        fault("event_reader", "content refused what bytes took", e.full_message());
    }

    // The stored text is the canonical text; its digest is the event's digest.
    if (model::event_digest(*event) != kelvorn::crypto::hash_bytes(canonical)) fault("event_reader", "digest", canonical);

    try {
        event->verify(event->signer, kelvorn::crypto::tag::event);
    } catch (const Error&) {
    }
    return 0;
}
