#pragma once
// Contact claims. For now only the base-call rule, which the confirmation keys
// already need; the rest of the module joins it here.
#include <string>
#include <string_view>

namespace kelvorn::claim {

// The station behind a call written with "/" additions: trimmed, ASCII upper
// case, and of the non-empty parts between "/" the one with a digit, then the
// longest, then the rightmost. With no such part, the trimmed upper-case text.
// The one base-call rule of the whole program, so callers compare results as
// exact text.
std::string base_call(std::string_view call);

}  // namespace kelvorn::claim
