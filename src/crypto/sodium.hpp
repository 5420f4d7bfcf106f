#pragma once
// Internal to the crypto module.

namespace kelvorn::crypto::detail {

// libsodium's one-time set-up (its random generator, the choice of
// implementations); cheap after the first call, safe from any thread.
void sodium_ready();

}  // namespace kelvorn::crypto::detail
