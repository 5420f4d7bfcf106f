#pragma once
// How a fuzz target reports a property that does not hold: a line on stderr
// naming the target and what failed, then abort(), which libFuzzer and the
// replay both take as the input's fault. One definition for every target:
// the replay compiles its targets a few to a translation unit.
#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace kelvorn::fuzz_support {

[[noreturn]] inline void fault(const char* target, const char* what, std::string_view detail) {
    std::fprintf(stderr, "%s: %s: %.*s\n", target, what, static_cast<int>(detail.size()), detail.data());
    std::abort();
}

// `record` names the type read.
[[noreturn]] inline void fault(const char* target, const char* record, const char* what, std::string_view detail) {
    std::fprintf(stderr, "%s %s: %s: %.*s\n", target, record, what, static_cast<int>(detail.size()), detail.data());
    std::abort();
}

inline void check(bool ok) {
    if (!ok) std::abort();
}

}  // namespace kelvorn::fuzz_support
