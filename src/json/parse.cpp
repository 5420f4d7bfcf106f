/*
 * Builds the tree through StreamInput, then refuses trailing non-blank text.
 */
#include "json/json.hpp"

namespace kelvorn::json {

Value parse(std::string_view text) {
    StreamInput in(text);
    Value v = in.read_value();
    in.finish();
    return v;
}

}  // namespace kelvorn::json
