// The streaming reader of JSON text and bytes. Its messages and the places they
// point at are part of what users and callers see, so every rule about where an
// error stands lives here:
//   - a syntax error stands just past the byte that could not be accepted, or at
//     the end of the input;
//   - a type or value error stands just past the offending scalar, but before an
//     offending `[` or `{`, which is not consumed;
//   - record-level errors (fail_record) stand past the blanks that follow and past
//     the record's closing bracket when that comes next.
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <locale.h>

#include <fmt/core.h>

#include "base/error.hpp"
#include "base/utf8.hpp"
#include "json/input.hpp"
#include "json/plain.hpp"

namespace kelvorn::json {

namespace {

// Numbers are read the same whatever locale the program runs in (the window
// toolkit switches the process to the user's locale, where "1.5" need not parse).
double c_strtod(const std::string& text) {
    static const locale_t c_locale = newlocale(LC_ALL_MASK, "C", locale_t{});
    return strtod_l(text.c_str(), nullptr, c_locale);
}

inline bool is_blank(unsigned char c) { return c == ' ' || c == '\n' || c == '\t' || c == '\r'; }

// The end of the run of plain string bytes from `i`: the first quote,
// backslash or control character, or `n`.
inline std::size_t plain_run_end(const char* data, std::size_t i, std::size_t n) noexcept {
    return i + plain_length(data + i, n - i);
}

inline bool is_digit(int c) { return c >= '0' && c <= '9'; }

// The raw bytes from `from` up to the closing quote of a string (or the end):
// no decoded string is longer, since every escape decodes to fewer bytes.
std::size_t raw_string_length(const char* data, std::size_t size, std::size_t from) {
    std::size_t at = from;
    while (at < size && data[at] != '"') at += data[at] == '\\' ? 2 : 1;
    return (at < size ? at : size) - from;
}

// Makes room for `bound` bytes without leaving the text so far in a freed
// buffer: the string may hold a secret.
void reserve_wiped(std::string& out, std::size_t bound) {
    if (out.capacity() >= bound) return;
    std::string bigger;
    bigger.reserve(bound);
    bigger.append(out);
    out.swap(bigger);
    wipe(bigger);
}

// Room for one more element, moved by hand so that what the moves leave behind
// is wiped before the old buffer goes.
template <class T>
void make_room(std::vector<T>& items) {
    if (items.size() < items.capacity()) return;
    std::vector<T> bigger;
    bigger.reserve(items.empty() ? 4 : items.size() * 2);
    for (T& item : items) bigger.push_back(std::move(item));
    items.swap(bigger);
    for (T& left : bigger) wipe(left);
}

int hex_value(unsigned char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

struct StreamInput::Number {
    enum class Type { unsigned_, negative, floating } type;
    std::uint64_t u = 0;
    std::int64_t i = 0;
    double f = 0;

    std::string unexpected() const {
        switch (type) {
        case Type::unsigned_: return msg::unexpected_integer(Integer{u, false});
        case Type::negative: return msg::unexpected_integer(Integer{static_cast<std::uint64_t>(i), true});
        case Type::floating: return msg::unexpected_float(f);
        }
        return {};
    }
};

StreamInput::StreamInput(std::string_view text) noexcept : data_(text.data()), size_(text.size()) {}
StreamInput::StreamInput(std::string_view text, As as) noexcept
    : data_(text.data()), size_(text.size()), buffered_(as == As::buffered) {}

std::string StreamInput::position_suffix() const {
    std::size_t line = 1, line_start = 0;
    for (std::size_t i = 0; i < pos_ && i < size_; ++i) {
        if (data_[i] == '\n') {
            ++line;
            line_start = i + 1;
        }
    }
    return fmt::format(" at line {} column {}", line, pos_ - line_start);
}

void StreamInput::fail_at(std::string_view message, std::size_t pos) {
    pos_ = pos < size_ ? pos : size_;
    // Buffered content has no place of its own: its reader's caller adds one.
    if (buffered_) throw Error(std::string(message));
    throw Error(std::string(message) + position_suffix());
}

void StreamInput::fail_peek(std::string_view message) { fail_at(message, pos_ + 1); }

void StreamInput::fail(std::string message) { fail_at(message, pos_); }

void StreamInput::fail_record(std::string message) {
    int c = peek_blank();
    if (nframes_ > 0 && c == frames_[nframes_ - 1].close) ++pos_;
    fail_at(message, pos_);
}

int StreamInput::peek_blank() {
    while (pos_ < size_ && is_blank(static_cast<unsigned char>(data_[pos_]))) ++pos_;
    return pos_ < size_ ? static_cast<unsigned char>(data_[pos_]) : -1;
}

void StreamInput::push_frame(char close) {
    if (--depth_left_ == 0) fail_peek("recursion limit exceeded");
    ++pos_;
    frames_[nframes_++] = Frame{close, true};
}

void StreamInput::parse_ident(const char* rest) {
    for (const char* p = rest; *p; ++p) {
        if (pos_ >= size_) fail_at("EOF while parsing a value", pos_);
        if (data_[pos_++] != *p) fail_at("expected ident", pos_);
    }
}

std::uint32_t StreamInput::parse_unicode_escape() {
    // Past "\\u": four hex digits, and a second escape after a high surrogate.
    auto hex4 = [&]() -> std::uint32_t {
        if (pos_ + 4 > size_) fail_at("EOF while parsing a string", size_);
        std::uint32_t n = 0;
        for (int k = 0; k < 4; ++k) {
            int h = hex_value(static_cast<unsigned char>(data_[pos_++]));
            if (h < 0) fail_at("invalid escape", pos_);
            n = (n << 4) | static_cast<std::uint32_t>(h);
        }
        return n;
    };
    std::uint32_t n = hex4();
    if (n >= 0xDC00 && n <= 0xDFFF) fail_at("lone leading surrogate in hex escape", pos_);
    if (n >= 0xD800 && n <= 0xDBFF) {
        if (pos_ >= size_) fail_at("EOF while parsing a string", size_);
        if (data_[pos_++] != '\\') fail_at("unexpected end of hex escape", pos_);
        if (pos_ >= size_) fail_at("EOF while parsing a string", size_);
        if (data_[pos_++] != 'u') fail_at("unexpected end of hex escape", pos_);
        std::uint32_t n2 = hex4();
        if (n2 < 0xDC00 || n2 > 0xDFFF) fail_at("lone leading surrogate in hex escape", pos_);
        n = (((n - 0xD800) << 10) | (n2 - 0xDC00)) + 0x10000;
    }
    return n;
}

void StreamInput::parse_string(std::string& out) {
    // The opening quote is consumed. Raw runs are copied in bulk; the text is checked
    // as UTF-8 once the closing quote is reached. At the first escape the rest is
    // reserved at once, so the text never moves while it grows.
    out.clear();
    bool reserved = false;
    for (;;) {
        const std::size_t run = plain_run_end(data_, pos_, size_);
        out.append(data_ + pos_, run - pos_);
        pos_ = run;
        if (pos_ >= size_) fail_at("EOF while parsing a string", size_);
        unsigned char c = static_cast<unsigned char>(data_[pos_++]);
        if (c == '"') {
            if (!base::valid_utf8(out)) fail_at("invalid unicode code point", pos_);
            return;
        }
        if (c < 0x20) fail_at("control character (\\u0000-\\u001F) found while parsing a string", pos_);
        // An escape.
        if (!reserved) {
            reserve_wiped(out, out.size() + raw_string_length(data_, size_, pos_ - 1));
            reserved = true;
        }
        if (pos_ >= size_) fail_at("EOF while parsing a string", size_);
        unsigned char e = static_cast<unsigned char>(data_[pos_++]);
        switch (e) {
        case '"': out += '"'; break;
        case '\\': out += '\\'; break;
        case '/': out += '/'; break;
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case 'u': base::append_utf8(out, parse_unicode_escape()); break;
        default: fail_at("invalid escape", pos_);
        }
    }
}

StreamInput::Number StreamInput::parse_number() {
    // At '-' or a digit. Integers stay exact; a fraction, an exponent, "-0" or a
    // magnitude beyond the 64-bit ranges makes a float.
    const std::size_t start = pos_;
    bool negative = false;
    if (data_[pos_] == '-') {
        negative = true;
        ++pos_;
    }
    if (pos_ >= size_) fail_at("EOF while parsing a value", pos_);
    unsigned char first = static_cast<unsigned char>(data_[pos_++]);
    std::uint64_t sig = 0;
    bool overflow = false;
    if (first == '0') {
        if (pos_ < size_ && is_digit(data_[pos_])) fail_peek("invalid number");
    } else if (first >= '1' && first <= '9') {
        sig = first - '0';
        while (pos_ < size_ && is_digit(data_[pos_])) {
            std::uint64_t d = static_cast<std::uint64_t>(data_[pos_] - '0');
            if (!overflow && (sig > (UINT64_MAX - d) / 10)) overflow = true;
            if (!overflow) sig = sig * 10 + d;
            ++pos_;
        }
    } else {
        fail_at("invalid number", pos_);
    }
    bool is_float = overflow;
    if (pos_ < size_ && data_[pos_] == '.') {
        is_float = true;
        ++pos_;
        if (pos_ >= size_) fail_peek("EOF while parsing a value");
        if (!is_digit(data_[pos_])) fail_peek("invalid number");
        while (pos_ < size_ && is_digit(data_[pos_])) ++pos_;
    }
    if (pos_ < size_ && (data_[pos_] == 'e' || data_[pos_] == 'E')) {
        is_float = true;
        ++pos_;
        if (pos_ < size_ && (data_[pos_] == '+' || data_[pos_] == '-')) ++pos_;
        if (pos_ >= size_) fail_at("EOF while parsing a value", pos_);
        if (!is_digit(data_[pos_++])) fail_at("invalid number", pos_);
        while (pos_ < size_ && is_digit(data_[pos_])) ++pos_;
    }
    Number n{};
    if (!is_float) {
        if (!negative) {
            n.type = Number::Type::unsigned_;
            n.u = sig;
            return n;
        }
        if (sig != 0 && sig <= (std::uint64_t{1} << 63)) {
            n.type = Number::Type::negative;
            n.i = static_cast<std::int64_t>(~sig + 1);
            return n;
        }
        n.type = Number::Type::floating;
        n.f = -static_cast<double>(sig);
        return n;
    }
    n.type = Number::Type::floating;
    std::string_view text(data_ + start, pos_ - start);
    if (text.size() <= 512) {
        n.f = c_strtod(std::string(text));
    } else {
        // A very long number: keep its leading significant digits and its decimal
        // exponent, so the conversion stays linear in the input.
        std::string digits;
        long long exp10 = 0;
        bool seen_point = false, seen_nonzero = false;
        std::size_t i = negative ? 1 : 0;
        for (; i < text.size() && text[i] != 'e' && text[i] != 'E'; ++i) {
            char c = text[i];
            if (c == '.') {
                seen_point = true;
                continue;
            }
            if (!seen_nonzero && c == '0') {
                if (seen_point) --exp10;
                continue;
            }
            seen_nonzero = true;
            if (digits.size() < 400) {
                digits += c;
                if (seen_point) --exp10;
            } else if (!seen_point) {
                ++exp10;
            }
        }
        if (i < text.size()) {
            long long e = 0;
            bool eneg = false;
            std::size_t j = i + 1;
            if (text[j] == '+' || text[j] == '-') eneg = text[j++] == '-';
            for (; j < text.size(); ++j) e = std::min<long long>(e * 10 + (text[j] - '0'), 1'000'000'000LL);
            exp10 += eneg ? -e : e;
        }
        double v = 0;
        if (!digits.empty()) {
            long long magnitude = exp10 + static_cast<long long>(digits.size());
            if (magnitude > 400) v = HUGE_VAL;
            else if (magnitude < -400) v = 0;
            else v = c_strtod(fmt::format("{}e{}", digits, exp10));
        }
        n.f = negative ? -v : v;
    }
    if (std::isinf(n.f)) fail_at("number out of range", pos_);
    return n;
}

std::string StreamInput::found_here() {
    int c = peek_blank();
    switch (c) {
    case 'n': ++pos_; parse_ident("ull"); return "null";
    case 't': ++pos_; parse_ident("rue"); return "boolean `true`";
    case 'f': ++pos_; parse_ident("alse"); return "boolean `false`";
    case '"': {
        ++pos_;
        std::string s;
        parse_string(s);
        return msg::unexpected_string(s);
    }
    case '[': return "sequence";
    case '{': return "map";
    case -1: fail_peek("EOF while parsing a value");
    default:
        if (c == '-' || is_digit(c)) return parse_number().unexpected();
        fail_peek("expected value");
    }
}

void StreamInput::invalid_type(std::string_view expected) {
    const std::string found = found_here();
    fail_at(msg::invalid_type(found, expected), pos_);
}

std::string StreamInput::skip_found() {
    const int c = peek_value();
    if (c != '[' && c != '{') return found_here();
    skip_any();
    return c == '[' ? "sequence" : "map";
}

std::size_t StreamInput::next_string_bound() {
    if (peek_value() != '"') return 0;
    return raw_string_length(data_, size_, pos_ + 1);
}

void StreamInput::read_string(std::string& out, std::string_view expected) {
    int c = peek_value();
    if (c == '"') {
        ++pos_;
        parse_string(out);
        return;
    }
    if (c < 0) fail_peek("EOF while parsing a value");
    invalid_type(expected);
}

bool StreamInput::read_bool() {
    int c = peek_value();
    if (c == 't') {
        ++pos_;
        parse_ident("rue");
        return true;
    }
    if (c == 'f') {
        ++pos_;
        parse_ident("alse");
        return false;
    }
    if (c < 0) fail_peek("EOF while parsing a value");
    invalid_type("a boolean");
}

std::uint64_t StreamInput::read_unsigned(std::uint64_t max, std::string_view type) {
    int c = peek_value();
    if (c < 0) fail_peek("EOF while parsing a value");
    if (c != '-' && !is_digit(c)) invalid_type(type);
    Number n = parse_number();
    switch (n.type) {
    case Number::Type::unsigned_:
        if (n.u > max) fail(msg::invalid_value(n.unexpected(), type));
        return n.u;
    case Number::Type::negative: fail(msg::invalid_value(n.unexpected(), type));
    case Number::Type::floating: fail(msg::invalid_type(n.unexpected(), type));
    }
    return 0;
}

std::int64_t StreamInput::read_signed(std::int64_t min, std::int64_t max, std::string_view type) {
    int c = peek_value();
    if (c < 0) fail_peek("EOF while parsing a value");
    if (c != '-' && !is_digit(c)) invalid_type(type);
    Number n = parse_number();
    switch (n.type) {
    case Number::Type::unsigned_:
        if (n.u > static_cast<std::uint64_t>(max)) fail(msg::invalid_value(n.unexpected(), type));
        return static_cast<std::int64_t>(n.u);
    case Number::Type::negative:
        if (n.i < min) fail(msg::invalid_value(n.unexpected(), type));
        return n.i;
    case Number::Type::floating: fail(msg::invalid_type(n.unexpected(), type));
    }
    return 0;
}

bool StreamInput::take_null() {
    if (peek_value() != 'n') return false;
    ++pos_;
    parse_ident("ull");
    return true;
}

void StreamInput::begin_seq(std::string_view expected) {
    int c = peek_value();
    if (c == '[') return push_frame(']');
    if (c < 0) fail_peek("EOF while parsing a value");
    invalid_type(expected);
}

bool StreamInput::element_follows() {
    Frame& f = frames_[nframes_ - 1];
    int c = peek_blank();
    if (c == ']') return false;
    if (c == ',' && !f.first) {
        ++pos_;
        c = peek_blank();
        if (c == ']') fail_peek("trailing comma");
        if (c < 0) fail_peek("EOF while parsing a value");
        ++f.handed;
        return true;
    }
    if (c < 0) fail_peek("EOF while parsing a list");
    if (!f.first) fail_peek("expected `,` or `]`");
    f.first = false;
    ++f.handed;
    return true;
}

bool StreamInput::next_element() { return element_follows(); }

void StreamInput::close_seq() {
    int c = peek_blank();
    if (c == ']') {
        ++pos_;
    } else if (buffered_) {
        unread_elements();
    } else if (c == ',') {
        ++pos_;
        if (peek_blank() == ']') fail_peek("trailing comma");
        fail_peek("trailing characters");
    } else if (c < 0) {
        fail_peek("EOF while parsing a list");
    } else {
        fail_peek("trailing characters");
    }
    --nframes_;
    ++depth_left_;
}

void StreamInput::end_seq() { close_seq(); }

void StreamInput::unread_elements() {
    // As a tree says it: the array's whole length against what was read. The
    // text was checked when it was set aside, so only commas and values follow.
    std::size_t read = frames_[nframes_ - 1].handed;
    std::size_t length = read;
    if (peek_blank() != ',') {
        --read;  // an element was handed out and left unread
        skip_any();
    }
    while (peek_blank() == ',') {
        ++pos_;
        skip_any();
        ++length;
    }
    fail(msg::invalid_length(length, msg::elements_in_sequence(read)));
}

void StreamInput::begin_map(std::string_view expected) {
    int c = peek_value();
    if (c == '{') return push_frame('}');
    if (c < 0) fail_peek("EOF while parsing a value");
    invalid_type(expected);
}

bool StreamInput::key_follows() {
    Frame& f = frames_[nframes_ - 1];
    int c = peek_blank();
    if (c == '}') return false;
    if (c == ',' && !f.first) {
        ++pos_;
        c = peek_blank();
    } else if (c < 0) {
        fail_peek("EOF while parsing an object");
    } else if (!f.first) {
        fail_peek("expected `,` or `}`");
    } else {
        f.first = false;
    }
    if (c == '"') return true;
    if (c == '}') fail_peek("trailing comma");
    if (c < 0) fail_peek("EOF while parsing a value");
    fail_peek("key must be a string");
}

bool StreamInput::next_key(std::string& key) {
    if (!key_follows()) return false;
    ++pos_;
    parse_string(key);
    // The colon belongs to the value: a reader that refuses the key reports it
    // before the colon is looked at.
    colon_pending_ = true;
    return true;
}

int StreamInput::peek_value() {
    int c = peek_blank();
    if (!colon_pending_) return c;
    if (c < 0) fail_peek("EOF while parsing an object");
    if (c != ':') fail_peek("expected `:`");
    ++pos_;
    colon_pending_ = false;
    return peek_blank();
}

void StreamInput::close_map() {
    int c = peek_blank();
    if (c == '}') {
        ++pos_;
    } else if (c == ',') {
        fail_peek("trailing comma");
    } else if (c < 0) {
        fail_peek("EOF while parsing an object");
    } else {
        fail_peek("trailing characters");
    }
    --nframes_;
    ++depth_left_;
}

void StreamInput::end_map() { close_map(); }

Input::Form StreamInput::begin_struct(std::string_view expected) {
    int c = peek_value();
    if (c == '{') {
        push_frame('}');
        return Form::object;
    }
    if (c == '[') {
        push_frame(']');
        return Form::array;
    }
    if (c < 0) fail_peek("EOF while parsing a value");
    invalid_type(expected);
}

std::size_t StreamInput::read_enum(std::span<const std::string_view> names) {
    auto lookup = [&](const std::string& name) -> std::size_t {
        for (std::size_t i = 0; i < names.size(); ++i)
            if (names[i] == name) return i;
        fail(msg::unknown_variant(name, names));
    };
    int c = peek_value();
    std::string name;
    if (c == '"') {
        ++pos_;
        parse_string(name);
        return lookup(name);
    }
    if (buffered_) return read_buffered_enum(names, pos_);
    if (c < 0) fail_peek("EOF while parsing a value");
    if (c != '{') fail_peek("expected value");
    if (--depth_left_ == 0) fail_peek("recursion limit exceeded");
    ++pos_;
    c = peek_blank();
    // The object form is read as an object: its key must be a string.
    if (c < 0) fail_peek("EOF while parsing an object");
    if (c == '}') fail_peek("expected value");
    if (c != '"') fail_peek("key must be a string");
    ++pos_;
    parse_string(name);
    std::size_t index = lookup(name);
    c = peek_blank();
    if (c < 0) fail_peek("EOF while parsing an object");
    if (c != ':') fail_peek("expected `:`");
    ++pos_;
    c = peek_blank();
    if (c < 0) fail_peek("EOF while parsing a value");
    if (c != 'n') invalid_type("unit");
    ++pos_;
    parse_ident("ull");
    c = peek_blank();
    if (c < 0) fail_at("EOF while parsing an object", pos_);
    if (c != '}') fail_at("expected value", pos_);
    ++pos_;
    ++depth_left_;
    return index;
}

void StreamInput::value_into(Value& out) {
    int c = peek_value();
    switch (c) {
    case -1: fail_peek("EOF while parsing a value");
    case 'n': ++pos_; parse_ident("ull"); out = Value(); return;
    case 't': ++pos_; parse_ident("rue"); out = Value(true); return;
    case 'f': ++pos_; parse_ident("alse"); out = Value(false); return;
    // A tree may hold a secret: what a failure leaves goes wiped.
    case '"': {
        ++pos_;
        std::string s;
        try {
            parse_string(s);
        } catch (...) {
            wipe(s);
            throw;
        }
        out = Value(std::move(s));
        return;
    }
    case '[': {
        push_frame(']');
        Array items;
        try {
            while (element_follows()) {
                make_room(items);
                items.emplace_back();
                value_into(items.back());
            }
            close_seq();
        } catch (...) {
            for (Value& item : items) wipe(item);
            throw;
        }
        out = Value(std::move(items));
        return;
    }
    case '{': {
        push_frame('}');
        Object members;
        std::string key;
        try {
            while (next_key(key)) {
                make_room(members);
                members.push_back(Member{key, Value()});
                value_into(members.back().value);
            }
            close_map();
        } catch (...) {
            for (Member& m : members) wipe(m);
            throw;
        }
        out = Value(std::move(members));
        return;
    }
    default:
        if (c == '-' || is_digit(c)) {
            Number n = parse_number();
            switch (n.type) {
            case Number::Type::unsigned_: out = Value(n.u); return;
            case Number::Type::negative: out = Value(n.i); return;
            case Number::Type::floating: out = Value(n.f); return;
            }
        }
        fail_peek("expected value");
    }
}

std::size_t StreamInput::read_buffered_enum(std::span<const std::string_view> names, std::size_t name_at) {
    // As a tree reads it: an object of exactly one member, counted before the
    // name is looked up, whose value is null or {}.
    if (peek_value() != '{') invalid_type("string or map");
    const std::size_t members = skip_object();
    const std::size_t end = pos_;
    if (members != 1) fail(msg::invalid_value("map", "map with a single key"));
    pos_ = name_at;
    push_frame('}');
    (void)key_follows();
    ++pos_;
    std::string name;
    parse_string(name);
    std::size_t index = 0;
    while (index < names.size() && names[index] != name) ++index;
    if (index == names.size()) fail(msg::unknown_variant(name, names));
    colon_pending_ = true;
    const int c = peek_value();
    bool unit = c == 'n';
    if (c == '{') {
        std::size_t after = pos_ + 1;
        while (after < size_ && is_blank(static_cast<unsigned char>(data_[after]))) ++after;
        unit = after < size_ && data_[after] == '}';
    }
    if (!unit) invalid_type("unit");
    pos_ = end;
    --nframes_;
    ++depth_left_;
    return index;
}

Value StreamInput::read_value() {
    Value v;
    value_into(v);
    return v;
}

void StreamInput::skip_string() {
    // As parse_string, without the copy. The pieces between escapes are checked
    // as UTF-8 one by one: an escape always gives whole characters, so the text
    // is valid exactly when every piece is.
    bool valid = true;
    for (;;) {
        const std::size_t run = plain_run_end(data_, pos_, size_);
        if (valid && !base::valid_utf8(std::string_view(data_ + pos_, run - pos_))) valid = false;
        pos_ = run;
        if (pos_ >= size_) fail_at("EOF while parsing a string", size_);
        unsigned char c = static_cast<unsigned char>(data_[pos_++]);
        if (c == '"') {
            if (!valid) fail_at("invalid unicode code point", pos_);
            return;
        }
        if (c < 0x20) fail_at("control character (\\u0000-\\u001F) found while parsing a string", pos_);
        if (pos_ >= size_) fail_at("EOF while parsing a string", size_);
        unsigned char e = static_cast<unsigned char>(data_[pos_++]);
        switch (e) {
        case '"': case '\\': case '/': case 'b': case 'f': case 'n': case 'r': case 't': break;
        case 'u': (void)parse_unicode_escape(); break;
        default: fail_at("invalid escape", pos_);
        }
    }
}

void StreamInput::skip_any() {
    int c = peek_value();
    switch (c) {
    case -1: fail_peek("EOF while parsing a value");
    case 'n': ++pos_; parse_ident("ull"); return;
    case 't': ++pos_; parse_ident("rue"); return;
    case 'f': ++pos_; parse_ident("alse"); return;
    case '"': ++pos_; skip_string(); return;
    case '[':
        push_frame(']');
        while (element_follows()) skip_any();
        close_seq();
        return;
    case '{': (void)skip_object(); return;
    default:
        if (c == '-' || is_digit(c)) {
            (void)parse_number();
            return;
        }
        fail_peek("expected value");
    }
}

std::size_t StreamInput::skip_object() {
    std::size_t members = 0;
    push_frame('}');
    while (key_follows()) {
        ++pos_;
        skip_string();
        colon_pending_ = true;
        skip_any();
        ++members;
    }
    close_map();
    return members;
}

void StreamInput::skip_value() { skip_any(); }

HeldValue StreamInput::hold_value() {
    peek_value();
    const std::size_t begin = pos_;
    skip_any();
    return HeldValue{std::string_view(data_ + begin, pos_ - begin), Value()};
}

std::size_t StreamInput::elements_ahead(std::size_t least_text) {
    // Strings are stepped over whole, so that no bracket or comma inside one
    // counts; commas at the list's own depth separate its elements.
    const std::size_t most = (size_ - pos_) / (least_text ? least_text : 1) + 1;
    std::size_t commas = 0;
    bool any = false;
    std::size_t depth = 0;
    for (std::size_t at = pos_; at < size_; ++at) {
        const char c = data_[at];
        if (c == '"') {
            at += raw_string_length(data_, size_, at + 1) + 1;
            any = true;
        } else if (c == '[' || c == '{') {
            ++depth;
            any = true;
        } else if (c == ']' || c == '}') {
            if (depth == 0) break;
            --depth;
        } else if (c == ',') {
            if (depth == 0 && ++commas >= most) return most;
        } else if (!is_blank(static_cast<unsigned char>(c))) {
            any = true;
        }
    }
    return std::min(commas + (any ? 1 : 0), most);
}

void StreamInput::finish() {
    if (peek_blank() >= 0) fail_peek("trailing characters");
}

}  // namespace kelvorn::json
