#pragma once
// The one check a signed rule pack passes before anything keeps or uses it: not
// too large, a body valid for its format, and a signature by the key the envelope
// names under the domain tag of that format. Whether that key is trusted is the
// caller's concern.
#include <cstddef>

#include "crypto/crypto.hpp"
#include "rules/rules.hpp"

namespace kelvorn::rules {

// The canonical JSON of the whole envelope may be this long, not one byte more.
inline constexpr std::size_t SIGNED_PACK_MAX = 65536;

// In this order, the first failure ending it: the envelope's canonical size
// ("pack too large"); RulePack::validate of the body; the envelope's own signer
// and its signature under crypto::tag::rule_pack(format), with the key, hex and
// Ed25519 errors unchanged. So an oversized pack is always "pack too large", and
// an invalid body fails by its rule even when the signature is bad too. Pure:
// any thread, at the same time.
void validate_signed(const crypto::Signed<RulePack>& pack);

}  // namespace kelvorn::rules
