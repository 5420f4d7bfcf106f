#pragma once
// Records whose own reader the program does not hold yet travel as the JSON
// object they arrived as. The object is kept member by member, so its compact,
// canonical and value forms, and so its digest, are those of the text received.
// A key given twice in any object of it is refused: the canonical form keeps only
// the last, and two readers must never see two different records in one text.
// So is a number with a fraction or an exponent: no record that is hashed holds
// one, and its canonical text would not be the one its own reader writes.
#include <algorithm>
#include <string_view>
#include <vector>

#include "json/input.hpp"
#include "json/value.hpp"

namespace kelvorn::json {

namespace detail {
inline void refuse_unkept(Input& in, const Value& v) {
    if (v.is_float()) in.fail(msg::invalid_type(msg::unexpected(v), "an integer"));
    if (v.is_array()) {
        for (const Value& e : v.as_array()) refuse_unkept(in, e);
        return;
    }
    if (!v.is_object()) return;
    const Object& members = v.as_object();
    std::vector<std::string_view> keys;
    keys.reserve(members.size());
    for (const Member& m : members) keys.push_back(m.key);
    std::sort(keys.begin(), keys.end());
    auto repeat = std::adjacent_find(keys.begin(), keys.end());
    if (repeat != keys.end()) in.fail_record(msg::duplicate_field(*repeat));
    for (const Member& m : members) refuse_unkept(in, m.value);
}
}  // namespace detail

// The next value, which must be an object (else the invalid-type message with
// `expected`), kept whole.
inline Value read_kept_object(Input& in, std::string_view expected) {
    Value v = in.read_value();
    if (!v.is_object()) in.fail(msg::invalid_type(msg::unexpected(v), expected));
    detail::refuse_unkept(in, v);
    return v;
}

// The text member `key` of a kept object, or null when it is absent or not text.
inline const std::string* kept_text(const Value& object, std::string_view key) {
    const Value* v = object.find(key);
    return v && v->is_string() ? &v->as_string() : nullptr;
}

}  // namespace kelvorn::json
