#pragma once
// The socket pieces the facade's network side shares: numeric socket
// addresses, the errors it tells apart by their system code, thread names.
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "net/net.hpp"

namespace kelvorn::desktop::lan {

// "a.b.c.d:port" or "[v6]:port", numeric only; none for anything else.
std::optional<net::Address> parse_address(std::string_view text);
bool unspecified(const net::Address& a) noexcept;
bool multicast(const net::Address& a) noexcept;
bool limited_broadcast_or_any(const net::Address& a) noexcept;
std::uint16_t port_of(const net::Address& a) noexcept;
net::Address with_port(net::Address a, std::uint16_t port) noexcept;

// The marker of a bind refused because another socket holds the address.
inline constexpr std::string_view IN_USE = "address in use";

// Connection refused, reset, would block and timed out: what a UDP exchange
// passes over.
bool transient(int error) noexcept;
// The system's text of an error code, in the current language (i18n::system_text).
std::string system_text(int error);

// A UDP IPv4 socket, close on exec, blocking with a receive time-out, with
// broadcast on; neither SO_REUSEADDR nor SO_REUSEPORT: one socket holds a port.
// Failures carry the system's text; a port held elsewhere, the IN_USE marker.
net::Socket udp_socket(const net::Address& bind, int receive_timeout_ms);

}  // namespace kelvorn::desktop::lan
