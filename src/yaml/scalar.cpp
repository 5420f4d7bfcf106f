/*
 * Sorts the text of a YAML scalar into null, boolean, integer, float or string with hand-written
 * grammar checks, so strtod is left to convert text whose form has already been accepted.
 * found_plain ties the checks together: it tries them in that order, and what matches none is a
 * string. Integers build up in 128 bits with a separate overflow flag, which lets a decimal too
 * large for that still be described as a float. The one state kept between calls is the C locale
 * used for conversion.
 */
#include "yaml/scalar.hpp"

#include <clocale>
#include <cstdlib>
#include <limits>
#include <locale.h>

#include <fmt/core.h>

#include "json/input.hpp"

namespace kelvorn::yaml::detail {

bool is_null_form(std::string_view t) noexcept {
    return t.empty() || t == "~" || t == "null" || t == "Null" || t == "NULL";
}

std::optional<bool> bool_form(std::string_view t) noexcept {
    if (t == "true" || t == "True" || t == "TRUE") return true;
    if (t == "false" || t == "False" || t == "FALSE") return false;
    return std::nullopt;
}

IntForm int_form(std::string_view s, bool allow_minus) noexcept {
    IntForm f;
    if (!s.empty() && s[0] == '+') {
        s.remove_prefix(1);
    } else if (allow_minus && !s.empty() && s[0] == '-') {
        f.negative = true;
        s.remove_prefix(1);
    }
    unsigned base = 10;
    if (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'o' || s[1] == 'b')) {
        base = s[1] == 'x' ? 16 : s[1] == 'o' ? 8 : 2;
        s.remove_prefix(2);
    } else if (s.size() > 1 && s[0] == '0') {
        return f;  // "007" reads as a text, never as octal or as 7
    }
    // A lone "+" or a bare "0x" has nothing left here and comes back with ok false.
    if (s.empty()) return f;
    f.decimal = base == 10;
    f.fits = true;
    const u128 max = ~u128{0};
    for (char c : s) {
        unsigned d;
        if (c >= '0' && c <= '9') d = static_cast<unsigned>(c - '0');
        else if (c >= 'a' && c <= 'f') d = static_cast<unsigned>(c - 'a' + 10);
        else if (c >= 'A' && c <= 'F') d = static_cast<unsigned>(c - 'A' + 10);
        else return IntForm{};
        // Letters count as digits up to 15, so the "e" of "1e3" is 14 and fails base 10, which
        // leaves that text to float_form.
        if (d >= base) return IntForm{};
        // Tested before multiplying, since u128 wraps silently. After an overflow the loop still
        // runs on, so a bad digit further along rejects the whole text.
        if (f.fits && f.magnitude > (max - d) / base) f.fits = false;
        if (f.fits) f.magnitude = f.magnitude * base + d;
    }
    f.ok = true;
    return f;
}

double to_double(std::string_view text) {
    static const locale_t c_locale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
    // strtod_l needs a terminating null, which a string_view does not promise.
    const std::string s(text);
    return strtod_l(s.c_str(), nullptr, c_locale);
}

std::optional<double> float_form(std::string_view t) {
    std::string_view s = t;
    bool negative = false;
    if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
        negative = s[0] == '-';
        s.remove_prefix(1);
    }
    if (s == ".inf" || s == ".Inf" || s == ".INF")
        return negative ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
    // Compared with the signed text, unlike the infinities: "-.inf" is a float, "-.nan" is not.
    if (t == ".nan" || t == ".NaN" || t == ".NAN") return std::numeric_limits<double>::quiet_NaN();
    std::size_t i = 0, int_digits = 0, frac_digits = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++int_digits;
    bool point = false, exponent = false;
    if (i < s.size() && s[i] == '.') {
        point = true;
        ++i;
        while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++frac_digits;
    }
    // Refuses "." but lets ".5" and "5." through.
    if (int_digits + frac_digits == 0) return std::nullopt;
    // The same rule as for integers: a number never starts with 0 and a digit.
    if (int_digits > 1 && s[0] == '0') return std::nullopt;
    if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
        exponent = true;
        ++i;
        if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
        std::size_t exp_digits = 0;
        while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++exp_digits;
        if (exp_digits == 0) return std::nullopt;
    }
    // Trailing text is refused, and so is a bare "12", which belongs to int_form.
    if (i != s.size() || !(point || exponent)) return std::nullopt;
    const double v = to_double(s);
    return negative ? -v : v;
}

std::string decimal(u128 v) {
    // The largest 128-bit value has 39 digits, written from the end backwards.
    char buf[48];
    char* p = buf + sizeof buf;
    do {
        *--p = static_cast<char>('0' + static_cast<int>(v % 10));
        v /= 10;
    } while (v != 0);
    return std::string(p, static_cast<std::size_t>(buf + sizeof buf - p));
}

std::string found_plain(std::string_view t) {
    if (is_null_form(t)) return "unit value";
    if (auto b = bool_form(t)) return *b ? "boolean `true`" : "boolean `false`";
    const IntForm i = int_form(t, true);
    if (i.ok && i.fits) {
        constexpr u128 u64_max = std::numeric_limits<std::uint64_t>::max();
        constexpr u128 i64_min_magnitude = u128{1} << 63;
        constexpr u128 i128_min_magnitude = u128{1} << 127;
        if (!i.negative && i.magnitude <= u64_max) return fmt::format("integer `{}`", decimal(i.magnitude));
        if (!i.negative) return fmt::format("integer `{}` as u128", decimal(i.magnitude));
        if (i.magnitude == 0) return "integer `0`";
        if (i.magnitude <= i64_min_magnitude) return fmt::format("integer `-{}`", decimal(i.magnitude));
        if (i.magnitude <= i128_min_magnitude) return fmt::format("integer `-{}` as i128", decimal(i.magnitude));
    }
    // Beyond 128 bits a decimal number is only approximately known: it is found as
    // a float, as JSON finds an integer beyond 64 bits.
    if (i.ok && i.decimal) return json::msg::unexpected_float(to_double(t));
    // An oversized hex, octal or binary number has ok set, so it skips this too and ends as a
    // string.
    if (!i.ok) {
        if (auto f = float_form(t)) return json::msg::unexpected_float(*f);
    }
    return json::msg::unexpected_string(t);
}

}  // namespace kelvorn::yaml::detail
