#pragma once
// Secrets inside JSON bytes (secure-storage entries, a recovery kit's sealed
// plaintext): read straight into a wiped buffer.
#include "base/secret.hpp"
#include "json/input.hpp"

namespace kelvorn::json {

// A JSON string read into a SecretBuffer. The text passes through one std::string,
// reserved once for the whole text (so it never moves) and zeroed before it is
// released, whether the read succeeds or fails.
base::SecretBuffer read_secret(Input& in);

}  // namespace kelvorn::json
