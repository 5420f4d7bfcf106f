/*
 * Reduces a call with "/" additions to one of its parts, in a single left-to-right scan that keeps
 * the best part so far.
 */
#include "claim/claim.hpp"

#include "unicode/unicode.hpp"

namespace kelvorn::claim {

std::string base_call(std::string_view call) {
    std::string text(unicode::trim(call));
    for (char& c : text)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');

    // A view into text, as rest is, so text must stay unchanged until the result is copied out.
    std::string_view best;
    bool best_digit = false;
    bool found = false;
    std::string_view rest = text;
    for (;;) {
        const auto slash = rest.find('/');
        const std::string_view part = rest.substr(0, slash);
        if (!part.empty()) {
            bool digit = false;
            // For "SP/K1ABC/P", SP is taken first, K1ABC replaces it for its digit, and P then
            // loses for having none.
            for (char c : part) digit = digit || (c >= '0' && c <= '9');
            // ">=" so that the rightmost of equal parts wins.
            if (!found || digit > best_digit || (digit == best_digit && part.size() >= best.size())) {
                best = part;
                best_digit = digit;
                found = true;
            }
        }
        if (slash == std::string_view::npos) break;
        rest.remove_prefix(slash + 1);
    }
    // Input such as "" or "//" has no non-empty part and comes back trimmed.
    return found ? std::string(best) : text;
}

}  // namespace kelvorn::claim
