#pragma once
// Who belongs to the collection: grants issued from invitations, joining with
// the grant set a host hands over, revocations and the local list of hidden
// revoked devices. The operations are members of store::Store (declared in
// store/store.hpp) and live here because a revocation rebuilds the projection,
// which the store library must not depend on.
#include <cstddef>
#include <string_view>

namespace kelvorn::membership {

// The most grants one join may carry: the cap of the grants table.
inline constexpr std::size_t MAX_JOIN_GRANTS = 64;
// The longest device name a grant may carry, in bytes.
inline constexpr std::size_t MAX_DEVICE_NAME = 64;
// Meta row holding the hidden revoked devices as a JSON array of UUID texts.
inline constexpr std::string_view HIDDEN_DEVICES_KEY = "hidden_devices";

}  // namespace kelvorn::membership
