#pragma once
// The one rule for tests of real components (the system keyring, daemons, the
// window, a browser): on a developer's machine a component that cannot run here
// is skipped with the reason; in CI (the environment variable CI set) the same
// skip fails, so a green CI run proves that every real component ran.
#include <gtest/gtest.h>

#include <string>

namespace kelvorn::test_support {

// True when the environment variable CI is set to anything but the empty text.
bool in_ci();

}  // namespace kelvorn::test_support

// Ends the current test: skipped with `reason`, or failed with it under CI.
#define KELVORN_REAL_COMPONENT_UNAVAILABLE(reason)                                                  \
    do {                                                                                            \
        const std::string kelvorn_reason_ = (reason);                                               \
        if (::kelvorn::test_support::in_ci())                                                       \
            GTEST_FAIL() << "CI is set, so this real component must run, but: " << kelvorn_reason_; \
        GTEST_SKIP() << kelvorn_reason_;                                                            \
    } while (0)
