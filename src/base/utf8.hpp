#pragma once
// Strict UTF-8 checking for every text that comes from outside: files, services,
// the front end. "Strict" means what RFC 3629 allows and nothing more: no
// overlong forms, no encoded surrogates (U+D800..U+DFFF), nothing above U+10FFFF.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace kelvorn::base {

// True when every byte of `text` belongs to a well-formed UTF-8 sequence.
bool valid_utf8(std::string_view text) noexcept;

// The byte offset at which the first ill-formed sequence starts, or
// std::string_view::npos when the whole text is well formed. A sequence cut
// short by the end of the text counts as ill formed at its lead byte.
std::size_t first_invalid_utf8(std::string_view text) noexcept;

// `text` with each byte of an ill-formed sequence shown as U+FFFD: a path or
// other bytes from the system made fit for a message or a JSON text.
std::string lossy_utf8(std::string_view text);

// Appends the UTF-8 form of the scalar value `cp` (the caller has checked it:
// at most U+10FFFF and no surrogate).
void append_utf8(std::string& out, std::uint32_t cp);

}  // namespace kelvorn::base
