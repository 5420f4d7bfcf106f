#pragma once
// Small text helpers shared by this module's sources; not part of its interface.
#include <string>
#include <utility>
#include <vector>
#include <string_view>

#include "unicode/unicode.hpp"

namespace kelvorn::operating {
struct Operating;
}

namespace kelvorn::operating::detail {

inline char ascii_upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

inline std::string ascii_upper(std::string_view s) {
    std::string out(s);
    for (char& c : out) c = ascii_upper(c);
    return out;
}

inline bool iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (ascii_upper(a[i]) != ascii_upper(b[i])) return false;
    return true;
}

inline std::string trimmed(std::string_view s) { return std::string(unicode::trim(s)); }

inline bool blank(std::string_view s) { return unicode::trim(s).empty(); }

// TX_PWR, MY_RIG, MY_ANTENNA, MY_CITY, MY_NAME, MY_COUNTRY, MY_DXCC of a context whose
// antenna is already resolved, in that order, empty values included: the one rule a
// new contact and a completed one share.
std::vector<std::pair<const char*, std::string>> station_fields(const Operating& resolved);

}  // namespace kelvorn::operating::detail
