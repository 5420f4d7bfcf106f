// The end of the code exchange, which takes the other device's message as it
// arrives. Beyond not crashing: only a 33-byte message with the other side's
// byte and a valid main-subgroup point is ever accepted.
#include <sodium.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string_view>

#include "base/error.hpp"
#include "crypto/spake2.hpp"

using namespace kelvorn;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view code = "12345678";
    crypto::Spake2 a(crypto::Spake2::Side::a, {reinterpret_cast<const std::uint8_t*>(code.data()), code.size()},
                     "kelvorn-joiner-v1", "kelvorn-host-v1",
                     [](std::span<std::uint8_t> out) { std::fill(out.begin(), out.end(), 1); });
    (void)a.start();
    try {
        const base::SecretBuffer key = a.finish({data, size});
        if (key.size() != 32 || size != 33 || data[0] != 'B') std::abort();
        if (crypto_core_ed25519_is_valid_point(data + 1) != 1) std::abort();
    } catch (const Error&) {
    }
    return 0;
}
