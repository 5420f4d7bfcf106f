#pragma once
// The peer wire, split by concern:
//   deadline.hpp   the session deadline cell a stream shares
//   stream.hpp     PeerStream, PeerTransport, frames, the route binding
//   tcp.hpp        the direct TCP session, the accepted connection, the TCP transport
//   channel.hpp    the Noise channel that carries whole messages
//   message.hpp    the peer messages and their JSON
//   inventory.hpp  what a store holds: knowledge vector and record ids
//   peers.hpp      remembered addresses, agreed syncs, the address rule
//   approve.hpp    the approvers of pairing
//   delta.hpp      the delta pages of a sync, sent and received
//   session.hpp    the server and client sides of a session, peer routes
//   pairing.hpp    invitation tickets and the joiner of pairing by code
//   discovery.hpp  announcements on the local network, revocation notices
#include "network/approve.hpp"
#include "network/channel.hpp"
#include "network/deadline.hpp"
#include "network/delta.hpp"
#include "network/discovery.hpp"
#include "network/inventory.hpp"
#include "network/message.hpp"
#include "network/pairing.hpp"
#include "network/peers.hpp"
#include "network/session.hpp"
#include "network/stream.hpp"
#include "network/tcp.hpp"
