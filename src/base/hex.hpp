#pragma once
// Hexadecimal text of bytes. The decoding messages reach users unchanged and
// peers compare on them, so they are fixed texts, tested in a fixed order:
//   "Odd number of digits"                 an odd number of characters
//   "Invalid string length"                an even length other than the one required
//   "Invalid character 'c' at position N"  c the character, N its zero-based byte
//                                          position; within a pair, the first bad one
// Secrets are decoded by `decode_secret`, whose messages never show any part of
// the text: an error message may end up in a log or on a screen.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kelvorn::base::hex {

// Lowercase, two characters per byte, high nibble first, no separators.
std::string encode(std::span<const std::uint8_t> bytes);
std::string encode(std::string_view bytes);
// Writes exactly 2 * bytes.size() characters to `out`, for callers that keep the
// text in a buffer of their own (a secret's text in a wiped buffer).
void encode_to(std::span<const std::uint8_t> bytes, char* out) noexcept;

// Any even length; letters of either case.
std::vector<std::uint8_t> decode(std::string_view text);
// Exactly out.size() bytes; letters of either case.
void decode_to(std::string_view text, std::span<std::uint8_t> out);
// As decode_to, but a bad character gives "Invalid character in secret key",
// which names neither the character nor its place.
void decode_secret(std::string_view text, std::span<std::uint8_t> out);

// The message of a bad character at byte `position` of `text` (the whole UTF-8
// character is shown; a byte that starts no valid character shows as U+FFFD).
std::string invalid_character(std::string_view text, std::size_t position);

}  // namespace kelvorn::base::hex
