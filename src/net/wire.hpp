#pragma once
// What the peer wire needs beside the poll-based calls of net.hpp: blocking
// sockets whose every call is bounded by a socket time-out set just before it
// (so a session deadline that moves while the session runs takes effect at
// the next call), listeners on any address, and the resolver as a seam that
// tests replace.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>
#include <vector>

#include "net/net.hpp"

namespace kelvorn::net {

// Clears O_NONBLOCK: from here on the socket's time-outs bound its calls.
void set_blocking(const Socket& socket);

// SO_RCVTIMEO and SO_SNDTIMEO of `millis`. Zero or less is the time-out
// itself (TIMED_OUT_MARKER), never set: an option of 0 would wait for ever.
void set_receive_timeout(const Socket& socket, std::int64_t millis);
void set_send_timeout(const Socket& socket, std::int64_t millis);

// One recv, or one send with MSG_NOSIGNAL (a peer that went away is
// CLOSED_MARKER, never a SIGPIPE). The byte count, or none when the call
// timed out or was interrupted (EAGAIN, EWOULDBLOCK, EINTR) and the caller
// should look at its deadline again.
std::optional<std::size_t> receive_once(const Socket& socket, void* buffer, std::size_t capacity);
std::optional<std::size_t> send_once(const Socket& socket, const void* bytes, std::size_t size);

// Listens on `address` (IPv4 or IPv6, port 0 for one the system picks) and
// gives the port it got.
Listener listen_at(const Address& address, int backlog = 16);

// Host and port to addresses: `resolve`, or what a test puts in its place.
using Resolver = std::function<std::vector<Address>(std::string_view host, std::uint16_t port)>;
Resolver system_resolver();

}  // namespace kelvorn::net
