// Reading records from a value tree: buffered content set aside by an enclosing
// reader, and command arguments. Messages carry no position of their own.
#include "base/error.hpp"
#include "json/input.hpp"

namespace kelvorn::json {

// What any source gives through the tree of its next value.
HeldValue Input::hold_value() { return HeldValue{std::nullopt, read_value()}; }
std::string Input::skip_found() { return msg::unexpected(read_value()); }
std::size_t Input::elements_ahead(std::size_t) { return 0; }

// Keeps a pointer, not a copy, and the frames point into the same tree: it must outlive this input
// and stay unchanged while being read.
TreeInput::TreeInput(const Value& root) noexcept : root_(&root) {}

// The index is not checked here, so inside a container next_element or next_key must have returned
// true first.
const Value& TreeInput::peek() const {
    if (frames_.empty()) return *root_;
    const Frame& f = frames_.back();
    if (f.container->is_array()) return f.container->as_array()[f.index];
    return f.container->as_object()[f.index].value;
}

// Steps the enclosing frame past the value before handing it out. A container opened from the
// result therefore needs only its own frame popped for reading to resume after it. The reference
// points into the tree, so pushing a frame does not disturb it.
const Value& TreeInput::next() {
    if (frames_.empty()) {
        root_taken_ = true;
        return *root_;
    }
    Frame& f = frames_.back();
    if (f.container->is_array()) return f.container->as_array()[f.index++];
    f.in_value = false;
    return f.container->as_object()[f.index++].value;
}

void TreeInput::invalid_type(const Value& found, std::string_view expected) {
    throw Error(msg::invalid_type(msg::unexpected(found), expected));
}

void TreeInput::fail(std::string message) { throw Error(std::move(message)); }
void TreeInput::fail_record(std::string message) { throw Error(std::move(message)); }

// Looks without consuming; a value of another kind gives 0 and is left for read_string to refuse.
std::size_t TreeInput::next_string_bound() {
    const Value& v = peek();
    return v.is_string() ? v.as_string().size() : 0;
}

void TreeInput::read_string(std::string& out, std::string_view expected) {
    const Value& v = next();
    if (!v.is_string()) invalid_type(v, expected);
    out = v.as_string();
}

bool TreeInput::read_bool() {
    const Value& v = next();
    if (!v.is_bool()) invalid_type(v, "a boolean");
    return v.as_bool();
}

std::uint64_t TreeInput::read_unsigned(std::uint64_t max, std::string_view type) {
    const Value& v = next();
    if (!v.is_integer()) invalid_type(v, type);
    // The sign is tested first, so as_u64 is compared only for non-negative integers. With a max
    // of 255, 256 is an invalid value, while a string already failed above as an invalid type.
    if (v.as_integer().negative || v.as_u64() > max)
        fail(msg::invalid_value(msg::unexpected(v), type));
    return v.as_u64();
}

std::int64_t TreeInput::read_signed(std::int64_t min, std::int64_t max, std::string_view type) {
    const Value& v = next();
    if (!v.is_integer()) invalid_type(v, type);
    if (v.as_integer().negative) {
        if (v.as_i64() < min) fail(msg::invalid_value(msg::unexpected(v), type));
        return v.as_i64();
    }
    // Compared as unsigned, so a number beyond the int64 range is refused instead of wrapping to a
    // negative one. This relies on max not being negative.
    if (v.as_u64() > static_cast<std::uint64_t>(max)) fail(msg::invalid_value(msg::unexpected(v), type));
    return static_cast<std::int64_t>(v.as_u64());
}

// Consumes the value only when it is null; otherwise the next read still gets it.
bool TreeInput::take_null() {
    if (!peek().is_null()) return false;
    next();
    return true;
}

void TreeInput::begin_seq(std::string_view expected) {
    const Value& v = next();
    if (!v.is_array()) invalid_type(v, expected);
    frames_.push_back(Frame{&v, 0, false});
}

std::size_t TreeInput::elements_ahead(std::size_t) {
    const Frame& f = frames_.back();
    return f.container->as_array().size() - f.index;
}

std::string TreeInput::skip_found() { return msg::unexpected(next()); }

bool TreeInput::next_element() {
    const Frame& f = frames_.back();
    return f.index < f.container->as_array().size();
}

void TreeInput::end_seq() {
    const Frame f = frames_.back();
    const std::size_t size = f.container->as_array().size();
    // Elements left unread are an error: closing an array of 3 after reading 2 reports length 3
    // against 2 elements.
    if (f.index < size) fail(msg::invalid_length(size, msg::elements_in_sequence(f.index)));
    frames_.pop_back();
}

void TreeInput::begin_map(std::string_view expected) {
    const Value& v = next();
    if (!v.is_object()) invalid_type(v, expected);
    frames_.push_back(Frame{&v, 0, false});
}

// Does not advance the index; next() does that when the value is taken. Each key must be followed
// by reading or skipping its value, or the same key comes back.
bool TreeInput::next_key(std::string& key) {
    Frame& f = frames_.back();
    const auto& members = f.container->as_object();
    if (f.index >= members.size()) return false;
    key = members[f.index].key;
    f.in_value = true;
    return true;
}

// Unlike end_seq, does not check for members left unread.
void TreeInput::end_map() { frames_.pop_back(); }

// The form returned tells the caller how to go on: next_key and end_map for an object,
// next_element and end_seq for an array.
Input::Form TreeInput::begin_struct(std::string_view expected) {
    const Value& v = next();
    if (v.is_object()) {
        frames_.push_back(Frame{&v, 0, false});
        return Form::object;
    }
    if (v.is_array()) {
        frames_.push_back(Frame{&v, 0, false});
        return Form::array;
    }
    invalid_type(v, expected);
}

// Returns the position in names. With names "on" and "off", each of "off", {"off": null} and
// {"off": {}} gives 1. The map is examined in place, so no frame is opened.
std::size_t TreeInput::read_enum(std::span<const std::string_view> names) {
    const Value& v = next();
    auto lookup = [&](const std::string& name) -> std::size_t {
        for (std::size_t i = 0; i < names.size(); ++i)
            if (names[i] == name) return i;
        fail(msg::unknown_variant(name, names));
    };
    if (v.is_string()) return lookup(v.as_string());
    if (!v.is_object()) invalid_type(v, "string or map");
    const auto& members = v.as_object();
    if (members.size() != 1) fail(msg::invalid_value("map", "map with a single key"));
    // Looked up before the member's value is checked, so an unknown name is reported ahead of a
    // bad payload.
    std::size_t index = lookup(members[0].key);
    const Value& unit = members[0].value;
    if (!unit.is_null() && !(unit.is_object() && unit.as_object().empty())) invalid_type(unit, "unit");
    return index;
}

// Copies the whole subtree, leaving the source tree intact.
Value TreeInput::read_value() { return next(); }

// One step of the index passes a whole subtree, however deep.
void TreeInput::skip_value() { next(); }

}  // namespace kelvorn::json
