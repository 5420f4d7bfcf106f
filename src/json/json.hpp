#pragma once
// The one JSON engine of the system. A record type T takes part by providing
//     static T read(json::Input&);          // one reader for every source
//     void write(json::Writer&) const;      // one writer for every format
// and the functions below give it every source and format.
#include <string>
#include <string_view>
#include <utility>

#include "base/error.hpp"

#include "json/input.hpp"
#include "json/record.hpp"
#include "json/value.hpp"
#include "json/writer.hpp"

namespace kelvorn::json {

// A whole JSON text (or bytes: the same rules, strings checked as UTF-8) into a
// tree, document order and repeats kept.
Value parse(std::string_view text);

// A record from one whole JSON text: errors end with " at line L column C";
// only blanks may follow the record.
template <class T>
T read_text(std::string_view text) {
    StreamInput in(text);
    T value = T::read(in);
    in.finish();
    return value;
}

// A record from JSON bytes. The same documents are accepted and refused as by
// read_text; a string that is not UTF-8 gives "invalid unicode code point".
template <class T>
T read_bytes(std::string_view bytes) {
    return read_text<T>(bytes);
}

// A record from buffered content: a tree that an enclosing reader parsed first.
template <class T>
T read_content(const Value& content) {
    TreeInput in(content);
    return T::read(in);
}

// Content a tag reader set aside (read whole before its tag said what it is),
// read as buffered content by `read`. Buffered content keeps no place, so its
// failure is failed through the enclosing reader: one reading text appends where
// it stopped, one reading a tree passes the message on bare.
template <class F>
auto read_held(Input& outer, const Value& held, F&& read) -> decltype(read(std::declval<Input&>())) {
    try {
        TreeInput in(held);
        return read(in);
    } catch (const Error& e) {
        outer.fail(e.full_message());
        throw;  // not reached: fail throws
    }
}

// The same for a value set aside by Input::hold_value: its text is read with
// the rules of buffered content, so that neither what is accepted nor any
// message depends on whether a tree was built.
template <class F>
auto read_held(Input& outer, const HeldValue& held, F&& read) -> decltype(read(std::declval<Input&>())) {
    if (!held.text) return read_held(outer, held.tree, std::forward<F>(read));
    try {
        StreamInput in(*held.text, StreamInput::As::buffered);
        return read(in);
    } catch (const Error& e) {
        outer.fail(e.full_message());
        throw;  // not reached: fail throws
    }
}

template <class T>
T read_held(Input& outer, const Value& held) {
    return read_held(outer, held, [](Input& in) { return T::read(in); });
}

template <class T>
std::string compact(const T& record) {
    CompactWriter w;
    record.write(w);
    return w.take();
}

template <class T>
std::string pretty(const T& record, int indent = 0) {
    PrettyWriter w(indent);
    record.write(w);
    return w.take();
}

template <class T>
std::string canonical(const T& record) {
    CanonicalWriter w;
    record.write(w);
    return w.take();
}

template <class T>
Value to_value(const T& record) {
    ValueWriter w;
    record.write(w);
    return w.take();
}

// `record` as a written part of an answer, without a tree of it in between.
// Its canonical bytes are the value form's text unless a key's escape moved a
// member; only then is the tree built.
template <class T>
Written written(const T& record) {
    CanonicalWriter w;
    record.write(w);
    if (w.keys_in_value_order()) return Written{w.take()};
    return Written{to_text(to_value(record))};
}

// Writes the compact bytes of `record` into `sink`, stopping at its first refusal
// (whose error is passed on unchanged).
template <class T>
void write_to(const T& record, ByteSink& sink) {
    SinkWriter w(sink);
    record.write(w);
}

}  // namespace kelvorn::json
