/*
 * Takes the value apart by moving: the tag's value becomes the name, and what remains is gathered
 * in order into a new container. Both forms then meet in one check of the name's type, so a
 * missing tag is reported before a name of the wrong type.
 */
#include "json/tagged.hpp"

#include <utility>

#include "base/error.hpp"
#include "json/input.hpp"

namespace kelvorn::json {

Tagged split_tagged(Value value, std::string_view tag, std::string_view expected) {
    Tagged out;
    Value name;
    bool found = false;
    if (value.is_object()) {
        Object rest;
        for (Member& m : value.as_object()) {
            if (m.key == tag) {
                // If the tag repeats, the last one wins and none reaches the content.
                name = std::move(m.value);
                found = true;
            } else {
                rest.push_back(std::move(m));
            }
        }
        if (!found) throw Error(msg::missing_field(tag));
        out.content = Value(std::move(rest));
    } else if (value.is_array()) {
        Array& items = value.as_array();
        if (items.empty()) throw Error(msg::missing_field(tag));
        name = std::move(items.front());
        Array rest;
        // The empty array was refused above, so the subtraction cannot wrap: ["get", 1, 2]
        // reserves 2.
        rest.reserve(items.size() - 1);
        for (std::size_t i = 1; i < items.size(); ++i) rest.push_back(std::move(items[i]));
        out.content = Value(std::move(rest));
        out.positional = true;
    } else {
        throw Error(msg::invalid_type(msg::unexpected(value), expected));
    }
    // Only a plain string names a command: neither a number nor a {name: null} map.
    if (!name.is_string()) throw Error(msg::invalid_type(msg::unexpected(name), "variant identifier"));
    out.name = std::move(name.as_string());
    return out;
}

}  // namespace kelvorn::json
