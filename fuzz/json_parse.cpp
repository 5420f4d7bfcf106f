// Any input either parses or fails with an error; whatever parses survives every
// writer and reads back equal.
#include <cstdlib>
#include <string_view>

#include "base/error.hpp"
#include "json/json.hpp"

using namespace kelvorn;

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    json::Value tree;
    try {
        tree = json::parse(text);
    } catch (const Error&) {
        return 0;
    }
    if (json::parse(json::to_compact(tree)) != tree) std::abort();
    if (json::parse(json::to_pretty(tree)) != tree) std::abort();
    if (json::parse(json::to_text(tree)) != json::normalized(tree)) std::abort();
    json::CanonicalWriter c1;
    c1.value(tree);
    const std::string canonical = c1.take();
    json::CanonicalWriter c2;
    c2.value(json::parse(canonical));
    if (c2.take() != canonical) std::abort();
    return 0;
}
