#include "json/uuid.hpp"

#include <array>
#include <string>

#include "base/error.hpp"

namespace kelvorn::json {

base::Uuid uuid_key(Input& in, std::string_view key) {
    try {
        return base::Uuid::parse(key);
    } catch (const Error& e) {
        // Through the input, so that text gets its position and a tree none.
        in.fail(e.full_message());
    }
    return {};  // not reached: g++ does not carry [[noreturn]] through a virtual call
}

base::Uuid read_uuid(Input& in) {
    // One buffer per thread: lists of ids are read by the hundred thousand.
    thread_local std::string text;
    in.read_string(text, "a formatted UUID string");
    return uuid_key(in, text);
}

void write_uuid(Writer& w, const base::Uuid& id) {
    const std::array<char, 36> text = id.text();
    w.string(std::string_view(text.data(), text.size()));
}

}  // namespace kelvorn::json
