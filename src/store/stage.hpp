#pragma once
// Stages of long operations and the progress callback that reports them. The
// desktop forwards each report to the front end as stage, done and total.
#include <cstddef>
#include <functional>
#include <string_view>

namespace kelvorn::store {

enum class Stage { sign, verify, save };

constexpr std::string_view stage_text(Stage stage) noexcept {
    switch (stage) {
        case Stage::sign: return "sign";
        case Stage::verify: return "verify";
        case Stage::save: return "save";
    }
    return "save";
}

// Called on the caller's thread only.
using Progress = std::function<void(Stage, std::size_t done, std::size_t total)>;

// For local writers that report nothing.
inline void quiet(Stage, std::size_t, std::size_t) noexcept {}

}  // namespace kelvorn::store
