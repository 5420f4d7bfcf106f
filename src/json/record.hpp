#pragma once
// Declarative record readers. A record declares its fields once (name, whether the
// object form requires it, whether the positional form may leave it off the end)
// and a function that reads one field by its index; `read_record` does the rest:
// both forms, unknown / repeated / missing keys, short and long positional forms,
// all with the standard messages.
#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "json/input.hpp"

namespace kelvorn::json {

struct FieldRule {
    std::string_view name;
    bool required = false;            // object form: the key must be given
    bool positional_default = false;  // positional form: may be left off the end
};

struct RecordShape {
    std::string_view expected;  // "struct Qso": the invalid-type text
    std::span<const FieldRule> fields;
    bool skip_unknown = false;  // skip keys it does not know, with their values
    bool object_only = false;   // refuse the positional (array) form
};

// Calls read_field(index) for every field given, in input order, and fails with the
// standard messages. Fields that are not given are left as the caller set them (the
// caller starts from its defaults). At most 64 fields.
template <class F>
void read_record(Input& in, const RecordShape& shape, F&& read_field);

namespace detail {
struct FieldReaderRef {
    void* obj;
    void (*call)(void*, std::size_t);
    void operator()(std::size_t i) const { call(obj, i); }
};
void read_record(Input& in, const RecordShape& shape, FieldReaderRef read_field);
}  // namespace detail

template <class F>
void read_record(Input& in, const RecordShape& shape, F&& read_field) {
    detail::FieldReaderRef ref{static_cast<void*>(&read_field), [](void* o, std::size_t i) {
                                   (*static_cast<std::remove_reference_t<F>*>(o))(i);
                               }};
    detail::read_record(in, shape, ref);
}

// A list: calls read_element() for every element of a JSON array.
template <class F>
void read_list(Input& in, F&& read_element) {
    in.begin_seq("a sequence");
    while (in.next_element()) read_element();
    in.end_seq();
}

// A list into `out`, room for it reserved once from Input::elements_ahead:
// `least_text` is the fewest bytes of text one element can be written in, so
// that no list reserves more than its text could hold.
template <class T, class F>
void read_list_into(Input& in, std::vector<T>& out, std::size_t least_text, F&& read_element) {
    in.begin_seq("a sequence");
    out.reserve(out.size() + in.elements_ahead(least_text));
    while (in.next_element()) out.push_back(read_element());
    in.end_seq();
}

// A list of at most `most` elements: one more fails with `beyond` before it
// is read, so that no list holds more than its reader's limit.
template <class List, class F>
void read_list_of_at_most(Input& in, List& out, std::size_t most, std::string_view beyond,
                          F&& read_element) {
    read_list(in, [&] {
        if (out.size() == most) in.fail(std::string(beyond));
        out.push_back(read_element());
    });
}

// A map from text keys: calls read_entry(key) for every member of an object; the
// caller reads the value. Repeated keys are handed over each time (a map keeps the last).
template <class F>
void read_map(Input& in, F&& read_entry, std::string_view expected = "a map") {
    in.begin_map(expected);
    std::string key;
    while (in.next_key(key)) read_entry(key);
    in.end_map();
}

}  // namespace kelvorn::json
