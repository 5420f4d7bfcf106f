/*
 * Looks CI up on each call; null and empty both mean no.
 */
#include "real_component.hpp"

#include <cstdlib>

namespace kelvorn::test_support {

bool in_ci() {
    const char* ci = std::getenv("CI");
    return ci && *ci;
}

}  // namespace kelvorn::test_support
