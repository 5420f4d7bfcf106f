#include "json/secret.hpp"

#include <string>

namespace kelvorn::json {

namespace {

// volatile keeps the compiler from dropping the stores into memory about to be freed.
void wipe(std::string& s) noexcept {
    volatile char* p = s.data();
    for (std::size_t i = 0; i < s.size(); ++i) p[i] = 0;
    s.clear();
}

}  // namespace

base::SecretBuffer read_secret(Input& in) {
    std::string text;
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
