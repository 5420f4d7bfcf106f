#pragma once
// The first step of every reader of a tagged command argument: the object form
// {"command": name, other members...} or the positional form [name, values...]
// split into the name and what follows it, with the standard messages. What
// the rest means is the command set's own reader's.
#include <string>
#include <string_view>

#include "json/value.hpp"

namespace kelvorn::json {

struct Tagged {
    std::string name;
    // The other members in their order (object form) or the values after the
    // name (positional form).
    Value content;
    bool positional = false;
};

// Splits a `normalized` value. Refuses anything but an object or an array (the
// invalid-type message with `expected`), an object without `tag` and an empty
// array (the missing-field message for `tag`), and a name that is not a string
// (the invalid-type message with "variant identifier"): so a fault of the name
// is told before any fault of the rest.
Tagged split_tagged(Value value, std::string_view tag, std::string_view expected);

}  // namespace kelvorn::json
