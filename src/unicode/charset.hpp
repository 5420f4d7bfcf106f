#pragma once
// Character sets of outside text, over ICU's converters (which match the WHATWG
// Encoding Standard's tables for these sets; glibc's iconv does not). One table
// names every set the program reads, its ICU converter and the labels a
// service may call it by; each way of reading (here: replacing what does not
// decode) is one function over that table.
#include <optional>
#include <string>
#include <string_view>

namespace kelvorn::unicode {

enum class Charset : unsigned char {
    utf8,
    utf16le,
    utf16be,
    windows1252,  // also what the labels latin1, iso-8859-1 and us-ascii name
    iso8859_2,
    windows1250,
};

// The set an Encoding Standard label names among those above, ASCII letter case
// and surrounding ASCII white space ignored; none for every other label (the
// services this program reads answer in UTF-8 or in Latin scripts, so other
// labels are read as UTF-8 by the callers).
std::optional<Charset> charset_of_label(std::string_view label) noexcept;

// The WHATWG "decode" of `bytes` into UTF-8: a byte-order mark at the start
// decides and is dropped (EF BB BF UTF-8, FF FE UTF-16LE, FE FF UTF-16BE),
// else `charset` is used; every malformed sequence becomes one U+FFFD.
std::string decode_replacing(std::string_view bytes, Charset charset);

}  // namespace kelvorn::unicode
