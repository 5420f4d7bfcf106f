#pragma once
// What an event must be before the projection looks at its place in the graph:
// well formed, inside the log's limits, written by a granted device and, when
// asked, signed by it. Chain continuity, forks and revocations are judged by the
// projection, which sees the stored graph; these checks see only the event.
#include <cstdint>
#include <map>

#include "base/uuid.hpp"
#include "crypto/crypto.hpp"
#include "model/collection.hpp"
#include "model/event.hpp"
#include "sqlite/sqlite.hpp"

namespace kelvorn::store {

inline constexpr std::uint64_t MAX_EVENT_SEQUENCE = 2'000'000;
inline constexpr std::int64_t MAX_LOG_EVENTS = 2'000'000;
using model::MAX_ERASED_EVENTS;
using model::MAX_EVENT_PARENTS;

// The log's event limit in force: MAX_LOG_EVENTS, unless a test has put a
// smaller one in place. The batch writer and Store::room both read it, so a
// test can fill a log to its limit through the commands.
std::int64_t log_event_limit() noexcept;

// Puts `limit` in place until destroyed (then the previous one comes back).
// Process-wide: for tests that run one thread through the writers.
class LogEventLimitForTesting {
public:
    explicit LogEventLimitForTesting(std::int64_t limit) noexcept;
    LogEventLimitForTesting(const LogEventLimitForTesting&) = delete;
    LogEventLimitForTesting& operator=(const LogEventLimitForTesting&) = delete;
    ~LogEventLimitForTesting();

private:
    std::int64_t previous_;
};

// Device id to the grant the caller trusts for it; only the grant's signing key
// is used.
using GrantedDevices = std::map<base::Uuid, crypto::Signed<model::Grant>>;

// Pure, so the projection may call it from worker threads over shared,
// read-only arguments. Throws the first failing check's error.
void check_event(const model::SignedEvent& event, const GrantedDevices& granted, const model::Context& context,
                 bool verify_signature);

// Runs inside the caller's transaction, after a batch reached the graph. Cheap
// on the common path: see admission.cpp.
void check_event_limit(sqlite::Connection& conn);

namespace detail {
// The same check against any limit, so tests can reach the boundary without two
// million rows.
void check_event_limit(sqlite::Connection& conn, std::int64_t limit);
// How many more events a log of `limit` events can take; 0 once it is full or
// past full.
std::uint64_t room(sqlite::Connection& conn, std::int64_t limit);
}  // namespace detail

}  // namespace kelvorn::store
