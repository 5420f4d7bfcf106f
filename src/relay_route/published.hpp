#pragma once
// The form of this device's relayed endpoint address that goes into its signed
// route: what other devices of the collection may dial through a relay server.
#include <optional>
#include <string>
#include <string_view>

#include "relay_route/relay_route.hpp"

namespace kelvorn::relay_route {

// The address again with its relay servers only, as PREFIX and the unpadded
// base64url of the compact JSON {"id":"<64 hex>","addrs":[{"Relay":"<url>"},…]}
// with the relays in byte order: direct socket addresses and custom entries are
// local knowledge and are never published. One endpoint therefore always gives
// one text, whatever order its entries came in. Nothing when it names no relay.
// Throws the errors of decode_address for text that is not a relayed address.
std::optional<std::string> published_address(std::string_view address);

}  // namespace kelvorn::relay_route
