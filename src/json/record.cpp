/*
 * Matches array elements by position, or object members by name, to the shape's fields and has
 * read_field read each one. Missing fields are checked before the container is closed, because
 * StreamInput::fail_record looks at the innermost open frame for its closing bracket.
 */
#include "json/record.hpp"

#include <vector>

namespace kelvorn::json::detail {

namespace {

std::vector<std::string_view> names_of(const RecordShape& shape) {
    std::vector<std::string_view> names;
    names.reserve(shape.fields.size());
    for (const auto& f : shape.fields) names.push_back(f.name);
    return names;
}

}  // namespace

void read_record(Input& in, const RecordShape& shape, FieldReaderRef read_field) {
    const std::size_t n = shape.fields.size();
    if (shape.object_only) {
        in.begin_map(shape.expected);
    } else if (in.begin_struct(shape.expected) == Input::Form::array) {
        // The count is tested first, so an extra element is left for end_seq to refuse.
        std::size_t given = 0;
        while (given < n && in.next_element()) read_field(given++);
        for (std::size_t i = given; i < n; ++i) {
            if (!shape.fields[i].positional_default)
                in.fail_record(msg::invalid_length(i, msg::struct_with(shape.expected, n)));
        }
        in.end_seq();
        return;
    }
    std::uint64_t seen = 0;
    // Nested records on this thread share the buffer, so key must not be used after read_field
    // returns.
    thread_local std::string key;
    while (in.next_key(key)) {
        std::size_t i = 0;
        while (i < n && shape.fields[i].name != key) ++i;
        if (i == n) {
            if (shape.skip_unknown) {
                in.skip_value();
                continue;
            }
            auto names = names_of(shape);
            in.fail_record(msg::unknown_field(key, names));
        }
        // A shift by 64 or more would be undefined, hence the limit on fields.
        const std::uint64_t bit = std::uint64_t{1} << i;
        if (seen & bit) in.fail_record(msg::duplicate_field(key));
        seen |= bit;
        read_field(i);
    }
    for (std::size_t i = 0; i < n; ++i) {
        if (shape.fields[i].required && !(seen & (std::uint64_t{1} << i)))
            in.fail_record(msg::missing_field(shape.fields[i].name));
    }
    in.end_map();
}

}  // namespace kelvorn::json::detail
