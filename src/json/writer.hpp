#pragma once
// Record writers are written once against `Writer`; the formats differ only in the
// implementation they are handed:
//   CompactWriter   no white space, members in the order written
//   PrettyWriter    two-space indent, ": " after keys, [] and {} when empty, no final newline
//   CanonicalWriter members of every object sorted by the bytes of their escaped key
//                   texts, a key written twice keeps its last value, exact integers
//   ValueWriter     builds a Value whose objects hold their keys in byte order
//   SinkWriter      the compact bytes, handed chunk by chunk to a ByteSink that may refuse
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "json/value.hpp"

namespace kelvorn::json {

class Writer {
public:
    virtual ~Writer() = default;
    virtual void begin_object() = 0;
    virtual void key(std::string_view k) = 0;
    virtual void end_object() = 0;
    virtual void begin_array() = 0;
    virtual void end_array() = 0;
    virtual void null() = 0;
    virtual void boolean(bool b) = 0;
    virtual void u64(std::uint64_t u) = 0;
    virtual void i64(std::int64_t i) = 0;
    virtual void f64(double d) = 0;
    virtual void string(std::string_view s) = 0;
    // Writes the value a Written text holds: by default its tree, which the
    // writers of compact text skip by copying the text.
    virtual void written(std::string_view text);
    // A part in pieces: by default its whole text, which the writers of
    // compact text write piece by piece.
    virtual void written(const Written& part);

    // Writes a whole tree (objects in their stored member order).
    void value(const Value& v);
    void member(std::string_view k, std::string_view s) { key(k); string(s); }
};

// Appends `s` as a JSON string: `"` and `\` escaped, \b \f \n \r \t, other control
// characters as \u00xx in lowercase, every other character as its UTF-8 bytes.
void append_escaped(std::string& out, std::string_view s);

class CompactWriter final : public Writer {
public:
    CompactWriter() : out_(&own_) { own_.reserve(128); }
    // Appends to `out`, after what it holds already: a caller that writes text
    // after text into one buffer keeps its memory from one to the next.
    explicit CompactWriter(std::string& out) noexcept : out_(&out) {}
    CompactWriter(const CompactWriter&) = delete;
    CompactWriter& operator=(const CompactWriter&) = delete;
    void begin_object() override;
    void key(std::string_view k) override;
    void end_object() override;
    void begin_array() override;
    void end_array() override;
    void null() override;
    void boolean(bool b) override;
    void u64(std::uint64_t u) override;
    void i64(std::int64_t i) override;
    void f64(double d) override;
    void string(std::string_view s) override;
    void written(std::string_view text) override;
    void written(const Written& part) override;
    // The whole buffer written into (a given buffer with what it held before).
    const std::string& text() const noexcept { return *out_; }
    std::string take() { return std::move(*out_); }

private:
    std::string own_;
    std::string* out_;
    bool need_comma_ = false;
    void sep();
};

class PrettyWriter final : public Writer {
public:
    // `indent`: the level the first line's value stands at (its closing bracket
    // takes that indentation), for writing a record inside another pretty text.
    explicit PrettyWriter(int indent = 0) : level_(indent) {}
    void begin_object() override;
    void key(std::string_view k) override;
    void end_object() override;
    void begin_array() override;
    void end_array() override;
    void null() override;
    void boolean(bool b) override;
    void u64(std::uint64_t u) override;
    void i64(std::int64_t i) override;
    void f64(double d) override;
    void string(std::string_view s) override;
    const std::string& text() const noexcept { return out_; }
    std::string take() { return std::move(out_); }

private:
    std::string out_;
    int level_;
    bool empty_ = false;     // the innermost container has no entry yet
    bool after_key_ = false;
    std::vector<bool> level_stack_;  // `empty_` of each enclosing container
    void before_value();
    void open(char c);
    void close(char c);
};

class CanonicalWriter final : public Writer {
public:
    CanonicalWriter();
    ~CanonicalWriter() override;
    CanonicalWriter(const CanonicalWriter&) = delete;
    CanonicalWriter& operator=(const CanonicalWriter&) = delete;
    void begin_object() override;
    void key(std::string_view k) override;
    void end_object() override;
    void begin_array() override;
    void end_array() override;
    void null() override;
    void boolean(bool b) override;
    void u64(std::uint64_t u) override;
    void i64(std::int64_t i) override;
    void f64(double d) override;
    void string(std::string_view s) override;
    // The canonical bytes; fails when an object or array is still open.
    std::string take();
    // Whether the members came out in the value form's order too: canonical
    // order compares the escaped key texts with their closing quotes, which
    // only differs from the keys' own byte order for a key holding a byte up
    // to '"' or a backslash.
    bool keys_in_value_order() const noexcept { return !odd_keys_; }

    struct Scratch;

private:
    Scratch* s_;
    bool pooled_;
    bool odd_keys_ = false;
    void sep();
    void value_sep();
};

class ValueWriter final : public Writer {
public:
    void begin_object() override;
    void key(std::string_view k) override;
    void end_object() override;
    void begin_array() override;
    void end_array() override;
    void null() override;
    void boolean(bool b) override;
    void u64(std::uint64_t u) override;
    void i64(std::int64_t i) override;
    void f64(double d) override;
    void string(std::string_view s) override;
    // The value written; its objects hold their keys in byte order, last repeat kept.
    Value take();

private:
    // An open object or array: its entries so far are entries_[start...].
    struct Open {
        bool object;
        bool keyed;  // an object whose last key waits for its value
        std::size_t start;
    };
    std::vector<Open> open_;
    // The entries of every open container, innermost last, gathered here so that
    // each finished container is allocated once at its final size. Array entries
    // leave the key empty.
    std::vector<Member> entries_;
    Value root_;
    bool done_ = false;
    void put(Value v);
};

// A byte sink that may refuse a write by throwing kelvorn::Error.
class ByteSink {
public:
    virtual ~ByteSink() = default;
    virtual void write(std::string_view bytes) = 0;
};

class SinkWriter final : public Writer {
public:
    explicit SinkWriter(ByteSink& sink) : sink_(sink) {}
    void begin_object() override;
    void key(std::string_view k) override;
    void end_object() override;
    void begin_array() override;
    void end_array() override;
    void null() override;
    void boolean(bool b) override;
    void u64(std::uint64_t u) override;
    void i64(std::int64_t i) override;
    void f64(double d) override;
    void string(std::string_view s) override;
    void written(std::string_view text) override;
    void written(const Written& part) override;

private:
    ByteSink& sink_;
    bool need_comma_ = false;
    std::string piece_;
    void sep();
    void emit(std::string_view s) { sink_.write(s); }
};

// The value form's text: objects written with their keys in byte order (a repeated
// key keeps its last value), compact.
std::string to_text(const Value& v);
// Pretty text of a tree, members in stored order.
std::string to_pretty(const Value& v);
// Compact text of a tree, members in stored order.
std::string to_compact(const Value& v);

}  // namespace kelvorn::json
