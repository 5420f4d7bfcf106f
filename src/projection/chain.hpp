#pragma once
// This device's event chain inside one write transaction: the signer, the last
// link as committed when the transaction began, and the events signed since,
// queued for the projection. It lives in the projection module because the last
// link is read from the event graph, and the store must not depend on it.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/time.hpp"
#include "base/uuid.hpp"
#include "crypto/crypto.hpp"
#include "model/collection.hpp"
#include "model/confirmation.hpp"
#include "model/event.hpp"
#include "projection/graph.hpp"
#include "sqlite/sqlite.hpp"
#include "store/identity.hpp"

namespace kelvorn::projection {

// One event entering the projection: signed once, its stored text kept so that
// nothing serialises it again, and the digest of that text.
struct Incoming {
    model::SignedEvent event;
    std::string digest;
    std::string text;
    // The signing key under which the signature has already passed, checked
    // ahead of the transaction (a received page while the one before it was
    // merged); empty when none. Admission skips verifying again only when the
    // author's stored grant names this very key.
    std::string verified_under;
};

class Chain {
public:
    // Inside the caller's transaction; writes nothing. `clock` is read once: every
    // event of one operation carries the same time.
    Chain(sqlite::Connection& conn, const model::Context& context, const store::Identity& identity,
          base::Clock& clock);

    // Signs the next event of the chain and queues it.
    void push(const base::Uuid& entity, model::EventType type, model::Change change,
              std::vector<std::string> parents);
    // One "qso.confirmed" event per confirmation, in order. The first invalid
    // one ends the call; those before it stay queued, since the caller abandons
    // the transaction anyway.
    void confirm(const base::Uuid& entity, const std::vector<model::Confirmation>& confirmations);

    // Room for this many queued events, for a caller that knows its batch: the
    // queue of a large batch would otherwise move to ever larger buffers, and
    // hold two of them at each step.
    void reserve(std::size_t events) { events_.reserve(events); }

    const std::vector<Incoming>& events() const noexcept { return events_; }
    std::vector<Incoming> take_events() noexcept { return std::move(events_); }
    const std::optional<ChainLink>& link() const noexcept { return link_; }
    const std::string& timestamp() const noexcept { return timestamp_; }
    // Reads `clock` again for the events queued from now on: a batch that stands
    // for several operations in a row dates each by its own start.
    void stamp(base::Clock& clock);

private:
    crypto::Signer signer_;
    std::string timestamp_;
    std::vector<Incoming> events_;
    std::optional<ChainLink> link_;
    base::Uuid device_;
    base::Uuid collection_;
};

// "YYYY-MM-DDTHH:MM:SSZ": the event form, whole seconds.
std::string event_timestamp(std::int64_t unix_millis);

}  // namespace kelvorn::projection
