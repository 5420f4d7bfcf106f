// Patterns of at most 300 bytes through the reference-format check: nothing
// crashes, and every pattern it accepts compiles in a JavaScript-style engine.
#include <cstdint>
#include <cstdlib>
#include <regex>
#include <string>

#include "base/error.hpp"
#include "rules/pattern.hpp"
#include "rules/rules.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size > 300) return 0;
    const std::string pattern(reinterpret_cast<const char*>(data), size);
    try {
        kelvorn::rules::ReferenceFormat{"X", pattern}.validate();
    } catch (const kelvorn::Error&) {
        return 0;
    }
    try {
        const std::regex re(pattern, std::regex::ECMAScript);
        (void)std::regex_match(std::string(kelvorn::rules::pattern::LONGEST_CODE, 'A'), re);
    } catch (const std::regex_error&) {
        std::abort();
    }
    return 0;
}
