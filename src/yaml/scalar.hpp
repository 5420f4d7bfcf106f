#pragma once
// How the reader sees a scalar's text: the null forms, the six boolean spellings,
// the integer and float forms, and what a message shows as found.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kelvorn::yaml::detail {

inline constexpr std::string_view null_tag = "tag:yaml.org,2002:null";
inline constexpr std::string_view bool_tag = "tag:yaml.org,2002:bool";
inline constexpr std::string_view int_tag = "tag:yaml.org,2002:int";
inline constexpr std::string_view str_tag = "tag:yaml.org,2002:str";

// "", "~", "null", "Null", "NULL".
bool is_null_form(std::string_view text) noexcept;
// true, True, TRUE, false, False, FALSE; nothing else.
std::optional<bool> bool_form(std::string_view text) noexcept;

using u128 = unsigned __int128;

// A whole number in one of the accepted forms: decimal without a leading zero, or
// 0x / 0o / 0b digits, each after an optional "+" (or "-" when allowed). No "_",
// no fraction, no exponent.
struct IntForm {
    bool ok = false;
    bool negative = false;
    bool decimal = false;
    bool fits = false;  // the magnitude fits 128 bits
    u128 magnitude = 0;
};
IntForm int_form(std::string_view text, bool allow_minus) noexcept;

// A decimal fraction or exponent, or .inf / .nan in YAML's spellings.
std::optional<double> float_form(std::string_view text);

// Decimal text of a 128-bit magnitude.
std::string decimal(u128 v);
// Locale-independent: the program's locale may use a decimal comma.
double to_double(std::string_view text);

// What a type error shows for a plain scalar ("unit value", "boolean `true`",
// "integer `5`", "integer `{}` as u128", "floating point `1.5`", "string \"x\"").
std::string found_plain(std::string_view text);

}  // namespace kelvorn::yaml::detail
