#pragma once
// How a facade starts its relayed node, apart from the facade's header: the
// window's start-up reads it from a test run's settings and hands it to every
// logbook it opens.
#include <cstdint>
#include <functional>
#include <optional>

#include "relay_node/relay_node.hpp"

namespace kelvorn::desktop {

// The suites and the window runs shorten the waits and point the relays at
// loopback; the program leaves every field as it is.
struct RelaySettings {
    // The relayed streams' session time and the node's own seams (the wait
    // for a relay, a CA file, relay names on loopback ports).
    std::int64_t session_timeout_ms = relay_route::SESSION_TIMEOUT_MS;
    relay_route::Seams node;
    // The relays used when none is stored; none: the build's default list.
    std::optional<relay_route::Reach> defaults;
    // Called before every bind of a node.
    std::function<void()> on_bind;
};

}  // namespace kelvorn::desktop
