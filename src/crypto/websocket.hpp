#pragma once
// The WebSocket opening handshake's answer to a client key (RFC 6455 §4.2.2).
#include <string>
#include <string_view>

namespace kelvorn::crypto {

// Base64 (standard alphabet, padded) of SHA-1 over the key text followed by
// the protocol's fixed GUID. SHA-1 serves here as the protocol's checksum
// only, never as a security measure.
std::string websocket_accept(std::string_view key);

}  // namespace kelvorn::crypto
