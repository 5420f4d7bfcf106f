/*
 * Builds the wording of the JSON readers' errors: phrases for what was found and what was
 * expected, and the sentences that join them. A reader describes a value with one of the
 * unexpected functions, then passes that phrase on, which gives for example "invalid type: map,
 * expected a boolean". Nothing here throws or adds a position; the caller does both with the
 * returned string. The functions share no state.
 */
#include <charconv>
#include <cmath>
#include <cstring>

#include <fmt/core.h>

#include "json/input.hpp"

namespace kelvorn::json::msg {

std::string float_text(double d) {
    // NaN and the infinities must leave first: to_chars writes them without an exponent, so the
    // split at 'e' below would find nothing.
    if (std::isnan(d)) return "NaN";
    if (std::isinf(d)) return d < 0 ? "-inf" : "inf";
    if (d == 0) return std::signbit(d) ? "-0.0" : "0.0";
    // Shortest digits that read back to the same double, laid out as a plain
    // decimal for moderate exponents and as d.ddde±x beyond them.
    char buf[64];
    // The longest result, such as -1.7976931348623157e+308, has 24 characters, so the buffer
    // cannot run out and res.ec needs no check.
    auto res = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
    std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
    std::string out;
    if (sci.front() == '-') {
        out += '-';
        sci.remove_prefix(1);
    }
    const auto e_at = sci.find('e');
    std::string digits;
    for (char c : sci.substr(0, e_at))
        if (c != '.') digits += c;
    // atoi accepts the sign and leading zeros of "+15" or "-05"; the copy supplies the terminating
    // null that the view lacks.
    const int exp = std::atoi(std::string(sci.substr(e_at + 1)).c_str());
    const int len = static_cast<int>(digits.size());
    const int k = exp - (len - 1);  // exponent of the last digit
    // For 1.5 the digits are "15" and exp is 0, so k is -1 and kk is 1: one digit stands before
    // the point.
    const int kk = len + k;         // place of the decimal point
    // 1e15 has kk 16 and gets its zeros written out; 1e16 has kk 17 and stays "1e16". The ".0"
    // keeps a whole float distinct from an integer.
    if (k >= 0 && kk <= 16) {
        out += digits;
        out.append(static_cast<std::size_t>(k), '0');
        out += ".0";
    } else if (kk > 0 && kk <= 16) {
        out += digits.substr(0, static_cast<std::size_t>(kk));
        out += '.';
        out += digits.substr(static_cast<std::size_t>(kk));
    } else if (kk > -5 && kk <= 0) {
        // 1e-5 has kk -4, so four zeros precede the digit: 0.00001. 1e-6 has kk -5 and takes the
        // exponent form.
        out += "0.";
        out.append(static_cast<std::size_t>(-kk), '0');
        out += digits;
    } else if (len == 1) {
        out += digits;
        out += 'e';
        out += std::to_string(kk - 1);
    } else {
        out += digits[0];
        out += '.';
        out += digits.substr(1);
        out += 'e';
        out += std::to_string(kk - 1);
    }
    return out;
}

std::string unexpected_string(std::string_view s) {
    std::string out = "string \"";
    // Read as unsigned, the bytes of a multi-byte UTF-8 character are 0x80 or more, so they miss
    // the control test and are copied unchanged.
    for (unsigned char c : s) {
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case 0: out += "\\0"; break;
        default:
            if (c < 0x20 || c == 0x7f) {
                out += fmt::format("\\u{{{:x}}}", c);
            } else {
                out += static_cast<char>(c);
            }
        }
    }
    out += '"';
    return out;
}

std::string unexpected_integer(const Integer& i) {
    // For a negative integer, bits holds the two's complement pattern, so the cast brings back the
    // signed value: all bits set prints as -1.
    if (i.negative) return fmt::format("integer `{}`", static_cast<std::int64_t>(i.bits));
    return fmt::format("integer `{}`", i.bits);
}

std::string unexpected_float(double d) { return fmt::format("floating point `{}`", float_text(d)); }

std::string unexpected(const Value& v) {
    switch (v.kind()) {
    case Kind::null: return "null";
    case Kind::boolean: return v.as_bool() ? "boolean `true`" : "boolean `false`";
    case Kind::integer: return unexpected_integer(v.as_integer());
    case Kind::floating: return unexpected_float(v.as_f64());
    case Kind::string: return unexpected_string(v.as_string());
    case Kind::array: return "sequence";
    case Kind::object: return "map";
    case Kind::written: return "value";
    }
    return "value";
}

// Expects at least one name: an empty list would give a bare "one of ", so unknown_field and
// unknown_variant answer that case themselves.
std::string one_of(std::span<const std::string_view> names) {
    std::string out;
    if (names.size() == 1) return fmt::format("`{}`", names[0]);
    if (names.size() == 2) return fmt::format("`{}` or `{}`", names[0], names[1]);
    out = "one of ";
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (i) out += ", ";
        out += '`';
        out += names[i];
        out += '`';
    }
    return out;
}

std::string invalid_type(std::string_view found, std::string_view expected) {
    return fmt::format("invalid type: {}, expected {}", found, expected);
}

std::string invalid_value(std::string_view found, std::string_view expected) {
    return fmt::format("invalid value: {}, expected {}", found, expected);
}

std::string invalid_length(std::size_t length, std::string_view expected) {
    return fmt::format("invalid length {}, expected {}", length, expected);
}

std::string unknown_field(std::string_view key, std::span<const std::string_view> names) {
    if (names.empty()) return fmt::format("unknown field `{}`, there are no fields", key);
    return fmt::format("unknown field `{}`, expected {}", key, one_of(names));
}

std::string unknown_variant(std::string_view name, std::span<const std::string_view> names) {
    if (names.empty()) return fmt::format("unknown variant `{}`, there are no variants", name);
    return fmt::format("unknown variant `{}`, expected {}", name, one_of(names));
}

std::string duplicate_field(std::string_view key) { return fmt::format("duplicate field `{}`", key); }

std::string missing_field(std::string_view key) { return fmt::format("missing field `{}`", key); }

// Serves as the expected part of invalid_length: one element given to a three-field record reads
// "invalid length 1, expected struct Qso with 3 elements".
std::string struct_with(std::string_view struct_expected, std::size_t count) {
    return fmt::format("{} with {} element{}", struct_expected, count, count == 1 ? "" : "s");
}

// Also an expected part for invalid_length, used when an array holds more elements than its reader
// took.
std::string elements_in_sequence(std::size_t count) {
    return fmt::format("{} element{} in sequence", count, count == 1 ? "" : "s");
}

}  // namespace kelvorn::json::msg
