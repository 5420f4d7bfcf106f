#pragma once
// Text for receivers that take ASCII only (contest robots).
#include <string>
#include <string_view>

namespace kelvorn::unicode {

// Letters folded to their ASCII base letters by ICU's Latin-ASCII
// transliteration ("Zażółć" gives "Zazolc", "ß" gives "ss"); a character that
// has none (a Cyrillic letter, an emoji) becomes "?". `text` must be valid UTF-8.
std::string fold_to_ascii(std::string_view text);

}  // namespace kelvorn::unicode
