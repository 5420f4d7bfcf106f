#pragma once
// Events made by hand, signed along a chain the caller lays out. Free of any
// test framework, so that the benchmarks build their logbooks with it too.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/uuid.hpp"
#include "crypto/crypto.hpp"
#include "model/event.hpp"
#include "projection/chain.hpp"

namespace kelvorn::collection_support {

// An event body as a device writes it: the format and a fresh event id filled
// in, every link chosen by the caller.
struct EventLinks {
    base::Uuid collection;
    base::Uuid device;
    std::uint64_t sequence = 0;
    std::optional<std::string> previous;
    std::string timestamp;
};

inline model::Event event_body(EventLinks links, const base::Uuid& entity, model::EventType type,
                               model::Change change, std::vector<std::string> parents = {}) {
    model::Event e;
    e.format = std::string(model::EVENT_FORMAT);
    e.event_id = base::Uuid::v4();
    e.collection_id = links.collection;
    e.device_id = links.device;
    e.sequence = links.sequence;
    e.previous_event_hash = std::move(links.previous);
    e.timestamp = std::move(links.timestamp);
    e.entity_id = entity;
    e.event_type = type;
    e.payload = std::move(change);
    e.parents = std::move(parents);
    return e;
}

// The event signed, as the log receives it: envelope, digest of the text, text.
inline projection::Incoming signed_incoming(const crypto::Signer& signer, model::Event e) {
    model::SignedEventText t = model::sign_event(signer, std::move(e));
    std::string digest = crypto::hash_bytes(t.text);
    return projection::Incoming{std::move(t.envelope), std::move(digest), std::move(t.text), {}};
}

inline std::vector<model::SignedEvent> envelopes(const std::vector<projection::Incoming>& events) {
    std::vector<model::SignedEvent> out;
    for (const projection::Incoming& e : events) out.push_back(e.event);
    return out;
}

}  // namespace kelvorn::collection_support
