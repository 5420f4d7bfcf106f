#pragma once
// Small helpers the rule-pack sources share; not part of the module's interface.
#include <algorithm>
#include <vector>

#include "base/time.hpp"

namespace kelvorn::rules::detail {

inline char ascii_upper(char c) noexcept { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }
inline bool ascii_digit(char c) noexcept { return c >= '0' && c <= '9'; }
inline bool ascii_letter(char c) noexcept { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
// The bytes of an ADIF field name: A-Z, 0-9 and "_".
inline bool adif_byte(char c) noexcept { return (c >= 'A' && c <= 'Z') || ascii_digit(c) || c == '_'; }

template <class T>
bool contains(const std::vector<T>& list, const T& value) {
    return std::find(list.begin(), list.end(), value) != list.end();
}

// Instants compare by their seconds, then their nanoseconds: never as text,
// where "00.5Z" would sort before "00.25Z".
inline bool earlier(const base::DateTime& a, const base::DateTime& b) noexcept {
    return a.unix_seconds != b.unix_seconds ? a.unix_seconds < b.unix_seconds : a.nanoseconds < b.nanoseconds;
}

}  // namespace kelvorn::rules::detail
