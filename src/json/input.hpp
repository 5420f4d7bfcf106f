#pragma once
// The source a record reader pulls from. One reader per record is written against
// this interface; the two implementations give it the behaviour of its source:
//   - StreamInput reads JSON text or bytes: errors carry " at line L column C",
//     extra positional elements are "trailing characters", a repeated key is seen
//     as such.
//   - TreeInput reads a value tree already parsed (buffered content, and command
//     arguments after `normalized`): errors carry no position, extra positional
//     elements give the invalid-length message.
// Every failure is thrown as kelvorn::Error; nothing partial is returned.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "json/value.hpp"

namespace kelvorn::json {

// A value set aside: its text (already checked as JSON) when it came from
// text, else the value itself.
struct HeldValue {
    std::optional<std::string_view> text;
    Value tree;
};

class Input {
public:
    virtual ~Input() = default;

    // Scalars. `expected` is the text of the invalid-type message ("a string").
    virtual void read_string(std::string& out, std::string_view expected) = 0;
    std::string read_string(std::string_view expected = "a string") {
        std::string s;
        read_string(s, expected);
        return s;
    }
    // Without this, read_string(some_string) would take the string as the expected
    // text and throw the value away.
    void read_string(std::string& out) = delete;
    virtual bool read_bool() = 0;
    // The most bytes the string value next can take once read (0 when no string
    // is next), so that a reader of a secret reserves its buffer once and the
    // text never moves while it is read. Consumes nothing.
    virtual std::size_t next_string_bound() = 0;
    // An unsigned integer of at most `max`; `type` names the width ("u16", "u64").
    virtual std::uint64_t read_unsigned(std::uint64_t max, std::string_view type) = 0;
    // A signed integer within [min, max]; `type` names the width ("i64").
    virtual std::int64_t read_signed(std::int64_t min, std::int64_t max, std::string_view type) = 0;

    // Consumes a null and returns true when one is next; otherwise consumes nothing.
    virtual bool take_null() = 0;

    // Arrays. begin_seq fails with the invalid-type message when no array is next.
    virtual void begin_seq(std::string_view expected) = 0;
    // True when another element follows; the element is then read by the caller.
    virtual bool next_element() = 0;
    // Closes the array. An element the caller did not read is an error: "trailing
    // characters" from a stream, the invalid-length message from a tree.
    virtual void end_seq() = 0;

    // Objects. begin_map fails with the invalid-type message when no object is next.
    virtual void begin_map(std::string_view expected) = 0;
    // Reads the next key into `key` and returns true, or returns false at the end
    // of the object (which end_map then closes). The caller reads the value next.
    virtual bool next_key(std::string& key) = 0;
    virtual void end_map() = 0;

    // A record: an object, or an array of its values. Fails with the invalid-type
    // message and `expected` ("struct Qso") for anything else.
    enum class Form { object, array };
    virtual Form begin_struct(std::string_view expected) = 0;

    // A unit-only enumeration: the name as a string, or an object whose one key
    // is the name with null under it (a tree also takes {}). Returns the index of
    // the name in `names`.
    virtual std::size_t read_enum(std::span<const std::string_view> names) = 0;

    // The next value as a tree (document order, repeats kept): content set aside
    // while a tag is looked for.
    virtual Value read_value() = 0;
    // Reads past the next value, still checking its syntax.
    virtual void skip_value() = 0;
    // The next value set aside unread while a tag is looked for, to be read
    // later as buffered content (json::read_held). From text it is the value's
    // own text, its syntax checked and nothing built; from anything else the
    // tree read_value gives.
    virtual HeldValue hold_value();
    // Reads past the next value and gives what an invalid-type message shows of
    // it ("map", "sequence", "boolean `true`"…), building nothing for a map or a
    // sequence however large.
    virtual std::string skip_found();
    // Right after begin_seq: how many elements the list may hold, for the caller
    // to reserve room by and so grow its storage once. Exact from a tree; from
    // text what a scan for the list's commas finds, never more than the text
    // left could hold at `least_text` bytes an element. Only a size to reserve:
    // the elements are still read and judged one by one. 0 when unknown.
    virtual std::size_t elements_ahead(std::size_t least_text);

    // Fails at the current place: just past what has been read.
    [[noreturn]] virtual void fail(std::string message) = 0;
    // Fails with a record-level message (unknown, repeated or missing key, short
    // positional form). A stream places it past the blanks that follow and past
    // the closing bracket of the record when that comes next.
    [[noreturn]] virtual void fail_record(std::string message) = 0;
};

// Reads JSON text or bytes (the two accept and refuse the same documents; strings
// that are not UTF-8 give "invalid unicode code point").
class StreamInput final : public Input {
public:
    explicit StreamInput(std::string_view text) noexcept;
    // Text set aside by hold_value, read as a tree of it would be read (buffered
    // content): failures carry no position, an element left unread is the
    // invalid-length message, and an enumeration also takes {"name":{}}.
    enum class As { text, buffered };
    StreamInput(std::string_view text, As as) noexcept;

    void read_string(std::string& out, std::string_view expected) override;
    using Input::read_string;
    bool read_bool() override;
    std::size_t next_string_bound() override;
    std::uint64_t read_unsigned(std::uint64_t max, std::string_view type) override;
    std::int64_t read_signed(std::int64_t min, std::int64_t max, std::string_view type) override;
    bool take_null() override;
    void begin_seq(std::string_view expected) override;
    bool next_element() override;
    void end_seq() override;
    void begin_map(std::string_view expected) override;
    bool next_key(std::string& key) override;
    void end_map() override;
    Form begin_struct(std::string_view expected) override;
    std::size_t read_enum(std::span<const std::string_view> names) override;
    Value read_value() override;
    void skip_value() override;
    HeldValue hold_value() override;
    std::string skip_found() override;
    std::size_t elements_ahead(std::size_t least_text) override;
    [[noreturn]] void fail(std::string message) override;
    [[noreturn]] void fail_record(std::string message) override;

    // After the document: only blanks may follow ("trailing characters").
    void finish();
    // The " at line L column C" suffix for the current place.
    std::string position_suffix() const;
    std::size_t offset() const noexcept { return pos_; }

private:
    struct Frame {
        char close;
        bool first;
        std::size_t handed = 0;  // elements of an array handed out so far
    };
    const char* data_;
    std::size_t size_;
    bool buffered_ = false;
    std::size_t pos_ = 0;
    int depth_left_ = 128;
    // Open arrays and objects, innermost last; a fixed budget bounds the depth.
    Frame frames_[130];
    int nframes_ = 0;
    bool colon_pending_ = false;  // a key was read; its colon comes before the value

    int peek_blank();
    int peek_value();
    [[noreturn]] void fail_at(std::string_view message, std::size_t pos);
    [[noreturn]] void fail_peek(std::string_view message);
    [[noreturn]] void invalid_type(std::string_view expected);
    // What the invalid-type message shows of the next value; a scalar is read
    // past, an array or an object is not.
    std::string found_here();
    std::size_t read_buffered_enum(std::span<const std::string_view> names, std::size_t name_at);
    [[noreturn]] void unread_elements();
    void push_frame(char close);
    void parse_string(std::string& out);
    std::uint32_t parse_unicode_escape();
    void parse_ident(const char* rest);
    struct Number;
    Number parse_number();
    bool element_follows();
    bool key_follows();
    void close_seq();
    void close_map();
    void value_into(Value& out);
    // skip_value's own walk: the same checks and messages as value_into, with
    // nothing built, so skipping costs no memory however large the value.
    void skip_string();
    void skip_any();
    // At `{`: past the object, giving its number of members.
    std::size_t skip_object();
};

// Reads a value tree. Keeps the tree's order and repeats; a command argument is
// first `normalized`, so there the last repeat wins.
class TreeInput final : public Input {
public:
    explicit TreeInput(const Value& root) noexcept;

    void read_string(std::string& out, std::string_view expected) override;
    using Input::read_string;
    bool read_bool() override;
    std::size_t next_string_bound() override;
    std::uint64_t read_unsigned(std::uint64_t max, std::string_view type) override;
    std::int64_t read_signed(std::int64_t min, std::int64_t max, std::string_view type) override;
    bool take_null() override;
    void begin_seq(std::string_view expected) override;
    bool next_element() override;
    void end_seq() override;
    void begin_map(std::string_view expected) override;
    bool next_key(std::string& key) override;
    void end_map() override;
    Form begin_struct(std::string_view expected) override;
    std::size_t read_enum(std::span<const std::string_view> names) override;
    Value read_value() override;
    void skip_value() override;
    std::string skip_found() override;
    std::size_t elements_ahead(std::size_t least_text) override;
    [[noreturn]] void fail(std::string message) override;
    [[noreturn]] void fail_record(std::string message) override;

private:
    struct Frame {
        const Value* container;
        std::size_t index;  // next element or member
        bool in_value;      // an object member's key was handed out; its value is next
    };
    const Value* root_;
    bool root_taken_ = false;
    std::vector<Frame> frames_;

    const Value& next();  // the value to be read now; marks it taken
    const Value& peek() const;
    [[noreturn]] void invalid_type(const Value& found, std::string_view expected);
};

// The texts of the standard messages, from one place.
namespace msg {
// What was found, as the invalid-type and invalid-value messages show it.
std::string unexpected(const Value& v);
std::string unexpected_string(std::string_view s);
std::string unexpected_integer(const Integer& i);
std::string unexpected_float(double d);
// `a`; `a` or `b`; one of `a`, `b`, `c`.
std::string one_of(std::span<const std::string_view> names);
std::string invalid_type(std::string_view found, std::string_view expected);
std::string invalid_value(std::string_view found, std::string_view expected);
std::string invalid_length(std::size_t length, std::string_view expected);
std::string unknown_field(std::string_view key, std::span<const std::string_view> names);
std::string unknown_variant(std::string_view name, std::span<const std::string_view> names);
std::string duplicate_field(std::string_view key);
std::string missing_field(std::string_view key);
// "struct Qso with 16 elements" (one: "with 1 element").
std::string struct_with(std::string_view struct_expected, std::size_t count);
// "16 elements in sequence" (one: "1 element in sequence").
std::string elements_in_sequence(std::size_t count);
// Shortest text that reads back to the same double, with ".0" on whole values.
std::string float_text(double d);
}  // namespace msg

}  // namespace kelvorn::json
