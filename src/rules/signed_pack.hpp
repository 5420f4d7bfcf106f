#pragma once
// The one check a signed rule pack passes before anything keeps or uses it: not
// too large, a body valid for its format, and a signature by the key the envelope
// names under the domain tag of that format. Whether that key is trusted is the
// caller's concern.
//
// The body's own rules (what a pack of each format may hold) come with the
// rule-pack reader, which hands its check in here; until one is handed in, no
// signed pack passes, so nothing stores or forwards a pack nobody has judged.
#include <cstddef>
#include <functional>
#include <string_view>

#include "crypto/crypto.hpp"
#include "rules/rules.hpp"

namespace kelvorn::rules {

// The canonical JSON of the whole envelope may be this long, not one byte more.
inline constexpr std::size_t SIGNED_PACK_MAX = 65536;

// The refusal while no body check is handed in.
inline constexpr std::string_view NO_BODY_CHECK = "rule packs cannot be checked by this version";

// Throws the first failing rule's error for a body that is not a valid pack of
// its format; returns for one that is.
using BodyCheck = std::function<void(const RulePack&)>;

// Hands in the body check for every later call; an empty one takes it back.
void set_body_check(BodyCheck check);
bool has_body_check();

// In this order, the first failure ending it: the envelope's canonical size
// ("pack too large"); the body check (NO_BODY_CHECK without one); the envelope's
// own signer and its signature under crypto::tag::rule_pack(format), with the
// key, hex and Ed25519 errors unchanged. So an oversized pack is always "pack too
// large", and an invalid body fails by its rule even when the signature is bad
// too. Pure: any thread, at the same time.
void validate_signed(const crypto::Signed<RulePack>& pack);

}  // namespace kelvorn::rules
