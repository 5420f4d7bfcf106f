#pragma once
// The JSON value tree. Objects keep their members in the order they were read or
// built, repeated keys included, so that a record reader over a tree can refuse a
// repeat exactly as the text reader does. Integers are held exactly, never as a
// double.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace kelvorn::json {

enum class Kind : std::uint8_t { null, boolean, integer, floating, string, array, object, written };

class Value;
struct Member;
using Array = std::vector<Value>;
using Object = std::vector<Member>;

// A part of an answer already written as JSON text, for a large answer that is
// only ever sent on as text (a tree of it would cost more than the work behind
// it). The text is one compact JSON value in the value form: the members of
// every object in ascending byte order of their keys, none repeated. Every
// writer emits what the tree of that text would give; trees are not read
// through it (`find`, `as_object` and the record readers see a value of its
// own kind).
//
// A part may hold texts kept elsewhere instead of a copy of them: each insert
// stands after the first `at` bytes of `text` (inserts in ascending `at`), and
// `keep` holds their memory for as long as the part lives. An answer made
// mostly of texts already kept (the rows of a cache value) is then copied
// once, into the text it is sent as.
struct Written {
    struct Insert {
        std::size_t at = 0;
        std::string_view text;
    };
    Written() = default;
    explicit Written(std::string whole) noexcept : text(std::move(whole)) {}

    std::string text;
    std::vector<Insert> inserts;
    std::shared_ptr<const void> keep;

    // The whole text's pieces in order (empty ones included).
    template <class F>
    void each_piece(F&& f) const {
        const std::string_view own(text);
        std::size_t from = 0;
        for (const Insert& insert : inserts) {
            f(own.substr(from, insert.at - from));
            f(insert.text);
            from = insert.at;
        }
        f(own.substr(from));
    }
    std::size_t size() const noexcept {
        std::size_t n = text.size();
        for (const Insert& insert : inserts) n += insert.text.size();
        return n;
    }
    std::string joined() const {
        std::string out;
        out.reserve(size());
        each_piece([&](std::string_view piece) { out += piece; });
        return out;
    }
    // Equal as texts, however they are held.
    friend bool operator==(const Written& a, const Written& b) {
        if (a.inserts.empty() && b.inserts.empty()) return a.text == b.text;
        return a.size() == b.size() && a.joined() == b.joined();
    }
};

// An exact JSON integer: 0 to 2^64-1, or -2^63 to -1.
struct Integer {
    std::uint64_t bits = 0;  // the value, or its two's complement when negative
    bool negative = false;
    friend bool operator==(const Integer&, const Integer&) = default;
};

class Value {
public:
    // The constructors are defined below, once Member is complete: the variant
    // needs the complete type of every alternative.
    Value() noexcept;  // null
    Value(std::nullptr_t) noexcept;
    Value(bool b) noexcept;
    Value(std::uint64_t u) noexcept;
    Value(std::int64_t i) noexcept;
    Value(int i) noexcept;
    Value(unsigned u) noexcept;
    Value(Integer i) noexcept;
    Value(double d) noexcept;
    Value(std::string s) noexcept;
    Value(std::string_view s);
    Value(const char* s);
    Value(Array a) noexcept;
    Value(Object o) noexcept;
    Value(Written w) noexcept;
    Value(const Value&);
    Value(Value&&) noexcept;
    Value& operator=(const Value&);
    Value& operator=(Value&&) noexcept;
    ~Value();

    static Value array();
    static Value object();

    Kind kind() const noexcept { return static_cast<Kind>(v_.index()); }
    bool is_null() const noexcept { return kind() == Kind::null; }
    bool is_bool() const noexcept { return kind() == Kind::boolean; }
    bool is_integer() const noexcept { return kind() == Kind::integer; }
    bool is_float() const noexcept { return kind() == Kind::floating; }
    bool is_string() const noexcept { return kind() == Kind::string; }
    bool is_array() const noexcept { return kind() == Kind::array; }
    bool is_object() const noexcept { return kind() == Kind::object; }
    bool is_written() const noexcept { return kind() == Kind::written; }
    // A non-negative integer, which fits an unsigned 64-bit value.
    bool is_u64() const noexcept { return is_integer() && !std::get<Integer>(v_).negative; }

    bool as_bool() const { return std::get<bool>(v_); }
    const Integer& as_integer() const { return std::get<Integer>(v_); }
    std::uint64_t as_u64() const { return std::get<Integer>(v_).bits; }
    std::int64_t as_i64() const { return static_cast<std::int64_t>(std::get<Integer>(v_).bits); }
    double as_f64() const { return std::get<double>(v_); }
    const std::string& as_string() const { return std::get<std::string>(v_); }
    std::string& as_string() { return std::get<std::string>(v_); }
    const Array& as_array() const { return std::get<Array>(v_); }
    Array& as_array() { return std::get<Array>(v_); }
    const Object& as_object() const { return std::get<Object>(v_); }
    Object& as_object() { return std::get<Object>(v_); }
    const Written& as_written() const { return std::get<Written>(v_); }

    // Object helpers. `find` gives the last member of that name (the one a
    // last-wins reading keeps), or null when there is none.
    const Value* find(std::string_view key) const;
    // Replaces the value of an existing member (the last of that name) or appends one.
    Value& set(std::string key, Value value);
    // Appends to an array.
    Value& push(Value value);

    friend bool operator==(const Value& a, const Value& b);

private:
    std::variant<std::monostate, bool, Integer, double, std::string, Array, Object, Written> v_;
};

struct Member {
    std::string key;
    Value value;
    friend bool operator==(const Member&, const Member&) = default;
};

inline Value::Value() noexcept = default;
inline Value::Value(std::nullptr_t) noexcept {}
inline Value::Value(bool b) noexcept : v_(b) {}
inline Value::Value(std::uint64_t u) noexcept : v_(Integer{u, false}) {}
inline Value::Value(std::int64_t i) noexcept : v_(Integer{static_cast<std::uint64_t>(i), i < 0}) {}
inline Value::Value(int i) noexcept : Value(static_cast<std::int64_t>(i)) {}
inline Value::Value(unsigned u) noexcept : Value(static_cast<std::uint64_t>(u)) {}
inline Value::Value(Integer i) noexcept : v_(i) {}
inline Value::Value(double d) noexcept : v_(d) {}
inline Value::Value(std::string s) noexcept : v_(std::move(s)) {}
inline Value::Value(std::string_view s) : v_(std::string(s)) {}
inline Value::Value(const char* s) : v_(std::string(s)) {}
inline Value::Value(Array a) noexcept : v_(std::move(a)) {}
inline Value::Value(Object o) noexcept : v_(std::move(o)) {}
inline Value::Value(Written w) noexcept : v_(std::move(w)) {}
inline Value::Value(const Value&) = default;
inline Value::Value(Value&&) noexcept = default;
inline Value& Value::operator=(const Value&) = default;
inline Value& Value::operator=(Value&&) noexcept = default;
inline Value::~Value() = default;
inline Value Value::array() { return Value(Array{}); }
inline Value Value::object() { return Value(Object{}); }

// Puts the members in ascending byte order of their keys; of a repeated key only
// the last one written stays.
void sort_members(Object& members);

// The tree as a command argument is read: members of every object in ascending
// byte order of their keys, a repeated key keeping its last value; written parts
// become the trees of their texts.
Value normalized(Value value);

// Zeroes every string of the tree, keys included, across its whole capacity
// (so also what a move left in a short string's own buffer), and every value's
// own storage, and leaves the value null: for trees that held a secret, before
// their memory goes back. Readers that build or reorder trees (parse,
// normalized) leave no copy of a string behind in memory they free.
void wipe(std::string& text) noexcept;
void wipe(Value& value) noexcept;
void wipe(Member& member) noexcept;

}  // namespace kelvorn::json
