#pragma once
// Both halves of a peer session.
//
// Server: a connection some listener accepted is served to its end on the
// calling thread (the session thread of the desktop), with a store of its own.
// This device must itself be an unrevoked member, or the connection is closed
// before the handshake. After the handshake the first message decides the one
// request; every failure then sends the peer only the fixed refusal and hands
// the real error to the caller.
//
// Client: one sync with one peer over one route (sync_with_transport), the
// routes of one peer tried in turn (sync_routes), and which peers can be
// synced over which routes (peer_routes).
//
// Message order of a sync, client C and server S: C sync; S inventory (or
// revoked); C's delta pages; S's delta pages; C ack; S ack. Each side records
// the agreed acknowledgement only when both digests are equal.
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/time.hpp"
#include "base/uuid.hpp"
#include "network/approve.hpp"
#include "network/channel.hpp"
#include "network/peers.hpp"
#include "network/stream.hpp"
#include "network/tcp.hpp"

namespace kelvorn::store {
class Store;
}

namespace kelvorn::network {

// The one answer a refusing server gives its peer.
inline constexpr std::string_view REQUEST_REJECTED =
    "request rejected; check peer authorization, protocol and event history";

// Serves an accepted local-network connection: the approver is wrapped so that
// a code pairing's wait for the operator moves the TCP session's deadline.
// The connection is closed when the call returns.
//
// Either way the peer has HANDSHAKE_MILLIS to finish the Noise handshake, and
// `authenticated` (when given) is called with the peer's static key (hex) once
// it has, before its first message is read: what it throws ends the session,
// with nothing sent. A listener keeps its session permits for peers past that
// point.
using Authenticated = std::function<void(std::string_view remote)>;
void serve_incoming(store::Store& store, Incoming incoming, Approve& approver, const Authenticated& authenticated = {});
// Serves any other stream (a relayed one): the approver is wrapped so that a
// code pairing first extends the stream's own deadline to now + 120 s.
void serve_connection_approved(store::Store& store, std::unique_ptr<PeerStream> stream, Approve& approver,
                               const Authenticated& authenticated = {});
// Reads the first message and runs its request to the end. Record times come
// from `clock`'s wall time.
void handle(store::Store& store, Channel& channel, Approve& approver, base::Clock& clock);

// A peer with the routes to try, in order, without repeats.
struct PeerRoutes {
    base::Uuid device;
    std::vector<std::string> routes;
    friend bool operator==(const PeerRoutes&, const PeerRoutes&) = default;
};

// One sync with `peer` over the address it names: the checks that need no
// network first, so that a peer without a valid grant is never dialled. The
// agreed collection state digest. `clock` times the sync record.
std::string sync_with_transport(store::Store& store, const Peer& peer, PeerTransport& transport, base::Clock& clock);

using TransportFor = std::function<std::unique_ptr<PeerTransport>(std::string_view address)>;

// The marker of a sync whose exchange went through but whose two sides ended in
// different states: either store took other data meanwhile (another session, on
// either side). Nothing is lost; the next sync carries the difference.
inline constexpr std::string_view STATE_MOVED = "state-moved";

// Each route once, in order; the first digest agreed. When all fail, one
// error whose message is every failure's full text joined with " · ";
// "no route to this device" for an empty list. No retry, no pause. A route
// whose session ended with STATE_MOVED worked: no later route is tried, and the
// error carries the marker. `failed`, when given, hears of each route that
// failed (not one that ended with STATE_MOVED) with its own error, as it happens.
using RouteFailed = std::function<void(const std::string& route, const Error& error)>;
std::string sync_routes(store::Store& store, const PeerRoutes& peer, const TransportFor& transport_for,
                        base::Clock& clock, const RouteFailed& failed = {});

enum class Unrouted { leave_out, keep };

// Every other granted, unrevoked device with at least one route (or, with
// `Unrouted::keep`, with none too), by device id: its direct peers address
// first, then its relayed peers address and its published route, each left out
// when it repeats one already listed.
std::vector<PeerRoutes> peer_routes(store::Store& store, Unrouted unrouted = Unrouted::leave_out);

}  // namespace kelvorn::network
