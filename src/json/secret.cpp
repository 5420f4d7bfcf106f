#include "json/secret.hpp"

#include <string>

#include "json/value.hpp"

namespace kelvorn::json {

base::SecretBuffer read_secret(Input& in) {
    // Reserved once, so the text never moves to a larger buffer and leaves
    // its start behind in a freed one.
    std::string text;
    text.reserve(in.next_string_bound());
    try {
        in.read_string(text, "a string");
    } catch (...) {
        wipe(text);
        throw;
    }
    base::SecretBuffer out(text);
    wipe(text);
    return out;
}

}  // namespace kelvorn::json
