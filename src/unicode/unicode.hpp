#pragma once
// Unicode over UTF-8 text, backed by ICU. Only this module's sources include ICU
// headers, so that a file which upper-cases one text does not pull them in.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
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

// Equal but for the letter case of a to z; every other byte must match.
bool equal_ascii_nocase(std::string_view a, std::string_view b) noexcept;

// Whether every byte of `text` is below 0x80.
bool is_ascii(std::string_view text) noexcept;

// Only the letters a-z turned into A-Z; every other byte stays.
std::string ascii_upper(std::string_view text);

// Only the letters A-Z turned into a-z; every other byte stays.
std::string ascii_lower(std::string_view text);

// The White_Space property, which is wider than the C library's isspace (it
// has U+00A0, U+2028, U+3000, ...) and has no format characters such as
// U+200B or U+FEFF. False for values that are not code points.
bool is_white_space(char32_t c) noexcept;

namespace detail {
std::string_view trim_decoding(std::string_view text) noexcept;
}  // namespace detail

// `text` without the White_Space characters at either end; a view into `text`.
// An ill-formed sequence is never white space, so trimming stops at it.
inline std::string_view trim(std::string_view text) noexcept {
    // An ASCII byte is always a character of its own, whatever precedes it (no
    // sequence takes it as a trail byte): text that starts and ends with an
    // ASCII byte other than white space is trimmed already. Most text is.
    if (text.empty()) return text;
    const auto plain = [](char c) {
        const auto b = static_cast<unsigned char>(c);
        return b < 0x80 && b != ' ' && (b < '\t' || b > '\r');
    };
    if (plain(text.front()) && plain(text.back())) return text;
    return detail::trim_decoding(text);
}

// Decodes the character that starts at byte `pos` of `text` (pos < size) and
// moves `pos` past it. Gives nothing for an ill-formed sequence, after moving
// `pos` past its maximal ill-formed part (the part one U+FFFD would replace),
// so a loop always advances and counts one character per replacement.
std::optional<char32_t> next_character(std::string_view text, std::size_t& pos) noexcept;

// The number of characters (Unicode scalar values) in `text`, an ill-formed
// part counting as one, as next_character steps through it.
std::size_t count_characters(std::string_view text) noexcept;

// `text` with each ill-formed part (as next_character steps over it) replaced
// by one U+FFFD: the text keeps its count of characters, so lengths given in
// characters (an ADIF field's) still hold. `replaced`, when given, is set to
// the number of parts replaced.
std::string replace_ill_formed(std::string_view text, std::size_t* replaced = nullptr);

// The longest start of `text` of at most `limit` bytes that does not end inside
// a UTF-8 sequence (continuation bytes at the cut are stepped back over).
std::string_view prefix_within(std::string_view text, std::size_t limit) noexcept;

// `text` when it fits in `limit` bytes, else `prefix_within(text, limit)` and "…".
std::string cut_marked(std::string_view text, std::size_t limit);

// A letter or a digit of any script: the Alphabetic property, or a number of
// the kinds Nd, Nl and No ("Ł", "٣", "Ⅻ", "²"). False for values that are not
// code points.
bool is_alphanumeric(char32_t c) noexcept;

// ---- single-byte character sets ---------------------------------------------------
//
// The national code pages files of other programs come in, by their WHATWG
// labels. Each byte from 0x80 up maps to the code point the WHATWG table gives
// (ICU's converters of these names, which glibc's iconv and some browsers'
// decoders do not match: iconv refuses 0x81 in windows-1252), or to nothing;
// bytes below 0x80 stay as they are. No byte-order mark is looked for.

// "iso-8859-2", "windows-1250", "windows-1251", "windows-1252", "windows-1257".
std::span<const std::string_view> single_byte_labels() noexcept;

// What a byte the table does not map does to a decoding.
enum class Unmapped : std::uint8_t {
    stop,  // the decoding gives nothing
};

// `bytes` as UTF-8 text in the character set of `label` (one of the labels
// above, exactly as written there); nothing when a byte is unmapped. A label
// that is none of them throws kelvorn::Error "unsupported encoding {label}".
std::optional<std::string> decode_single_byte(std::string_view bytes, std::string_view label,
                                              Unmapped unmapped = Unmapped::stop);

}  // namespace kelvorn::unicode
