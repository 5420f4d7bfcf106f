#pragma once
// Unicode over UTF-8 text, backed by ICU. Only this module's sources include ICU
// headers, so that a file which upper-cases one text does not pull them in.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace kelvorn::unicode {

// The full upper-case mapping of the root locale: a character may grow ("ß"
// becomes "SS"), and no language's own rules apply (Turkish "i" becomes
// "I", not "İ"), so every device maps a text to the same bytes whatever its
// locale. Ill-formed UTF-8 is copied unchanged.
// An all-ASCII text is mapped without ICU.
std::string to_upper(std::string_view text);

void to_upper_into(std::string_view text, std::string& out);

// The full lower-case mapping of the root locale ("İ" becomes "i̇"), the
// counterpart of to_upper; an all-ASCII text is mapped without ICU.
std::string to_lower(std::string_view text);
// The same into `out`, replacing what it held, so that a loop can reuse one buffer.
void to_lower_into(std::string_view text, std::string& out);

// Whether every byte of `text` is below 0x80.
bool is_ascii(std::string_view text) noexcept;

// Only the letters a-z turned into A-Z; every other byte stays.
std::string ascii_upper(std::string_view text);
// Equal once a-z and A-Z are taken as one; other bytes compared exactly.
bool equal_ascii_nocase(std::string_view a, std::string_view b) noexcept;

// The White_Space property, which is wider than the C library's isspace (it
// has U+00A0, U+2028, U+3000, ...) and has no format characters such as
// U+200B or U+FEFF. False for values that are not code points.
bool is_white_space(char32_t c) noexcept;

// `text` without the White_Space characters at either end; a view into `text`.
// An ill-formed sequence is never white space, so trimming stops at it.
std::string_view trim(std::string_view text) noexcept;

// Decodes the character that starts at byte `pos` of `text` (pos < size) and
// moves `pos` past it. Gives nothing for an ill-formed sequence, after moving
// `pos` past its maximal ill-formed part (the part one U+FFFD would replace),
// so a loop always advances and counts one character per replacement.
std::optional<char32_t> next_character(std::string_view text, std::size_t& pos) noexcept;

// The number of characters (Unicode scalar values) in `text`, an ill-formed
// part counting as one, as next_character steps through it.
std::size_t count_characters(std::string_view text) noexcept;

}  // namespace kelvorn::unicode
