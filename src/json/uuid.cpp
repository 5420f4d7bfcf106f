#include "json/uuid.hpp"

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
    std::string text;
    in.read_string(text, "a formatted UUID string");
    return uuid_key(in, text);
}

void write_uuid(Writer& w, const base::Uuid& id) { w.string(id.to_string()); }

}  // namespace kelvorn::json
