#include "unicode/unicode.hpp"

#include <cstdint>
#include <cstring>
#include <limits>

#include <unicode/bytestream.h>
#include <unicode/casemap.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include "base/error.hpp"

namespace kelvorn::unicode {

namespace {
// ICU's root locale ID; a null locale would mean the process's default locale.
constexpr const char* ROOT = "";
}  // namespace

namespace {

enum class Case : std::uint8_t { upper, lower };

void map_case(Case to, std::string_view text, std::string& out) {
    out.clear();
    if (is_ascii(text)) {
        out.assign(text);
        const char from = to == Case::upper ? 'a' : 'A';
        for (char& c : out)
            if (c >= from && c <= from + 25) c = static_cast<char>(c ^ 0x20);
        return;
    }
    // ICU measures its input in int32_t.
    if (text.size() > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max()))
        throw kelvorn::fault("text too long to change its letter case");
    out.reserve(text.size());
    icu::StringByteSink<std::string> sink(&out);
    UErrorCode status = U_ZERO_ERROR;
    const icu::StringPiece piece{text.data(), static_cast<std::int32_t>(text.size())};
    if (to == Case::upper)
        icu::CaseMap::utf8ToUpper(ROOT, 0, piece, sink, nullptr, status);
    else
        icu::CaseMap::utf8ToLower(ROOT, 0, piece, sink, nullptr, status);
    if (U_FAILURE(status))
        throw kelvorn::fault("cannot change the letter case of a text", Error(u_errorName(status)));
}

}  // namespace

std::string ascii_upper(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return out;
}

std::string ascii_lower(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

bool equal_ascii_nocase(std::string_view a, std::string_view b) noexcept {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'a' && x <= 'z') x = static_cast<char>(x - 'a' + 'A');
        if (y >= 'a' && y <= 'z') y = static_cast<char>(y - 'a' + 'A');
        if (x != y) return false;
    }
    return true;
}

bool is_ascii(std::string_view text) noexcept {
    // Eight bytes at a time: the searched texts of a whole log go through here.
    std::size_t i = 0;
    for (; i + 8 <= text.size(); i += 8) {
        std::uint64_t word;
        std::memcpy(&word, text.data() + i, 8);
        if (word & 0x8080808080808080ULL) return false;
    }
    for (; i < text.size(); ++i)
        if (static_cast<unsigned char>(text[i]) >= 0x80) return false;
    return true;
}

std::string to_upper(std::string_view text) {
    std::string out;
    map_case(Case::upper, text, out);
    return out;
}

std::string to_lower(std::string_view text) {
    std::string out;
    map_case(Case::lower, text, out);
    return out;
}

void to_upper_into(std::string_view text, std::string& out) { map_case(Case::upper, text, out); }

void to_lower_into(std::string_view text, std::string& out) { map_case(Case::lower, text, out); }

namespace {
// White_Space among ASCII: TAB, LF, VT, FF, CR and the space (not U+001C..U+001F).
constexpr bool ascii_white_space(unsigned char b) noexcept { return b == ' ' || (b >= '\t' && b <= '\r'); }
}  // namespace

bool is_white_space(char32_t c) noexcept {
    // Most text is ASCII; ICU's property lookup costs far more than the test.
    if (c < 0x80) return ascii_white_space(static_cast<unsigned char>(c));
    if (c > 0x10FFFF) return false;
    return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_WHITE_SPACE);
}

std::optional<char32_t> next_character(std::string_view text, std::size_t& pos) noexcept {
    if (pos < text.size() && static_cast<unsigned char>(text[pos]) < 0x80) {
        const auto b = static_cast<unsigned char>(text[pos]);
        ++pos;
        return static_cast<char32_t>(b);
    }
    // U8_NEXT counts in int32_t; no sequence is longer than four bytes, so a
    // four-byte window decodes the same in a text of any size.
    const char* base = text.data() + pos;
    const std::size_t left = text.size() - pos;
    const auto length = static_cast<std::int32_t>(left < 4 ? left : 4);
    std::int32_t i = 0;
    UChar32 c;
    U8_NEXT(reinterpret_cast<const std::uint8_t*>(base), i, length, c);
    pos += static_cast<std::size_t>(i);
    if (c < 0) return std::nullopt;
    return static_cast<char32_t>(c);
}

namespace {

// Forward passes only: decoding backwards would have to guess where an
// ill-formed tail begins, and could then disagree with forward decoding.
std::string_view trim_pass(std::string_view text) noexcept {
    std::size_t pos = 0;
    std::size_t begin = text.size();
    std::size_t end = 0;
    while (pos < text.size()) {
        const std::size_t at = pos;
        const auto c = next_character(text, pos);
        if (c && is_white_space(*c)) continue;
        if (begin == text.size()) begin = at;
        end = pos;
    }
    if (begin >= end) return text.substr(0, 0);
    return text.substr(begin, end - begin);
}

}  // namespace

std::string_view detail::trim_decoding(std::string_view text) noexcept {
    // An ASCII byte is a character of its own wherever it stands, so a pass may
    // start at one and decode as a pass from the start would. The first and
    // the last ASCII byte that is no white space bound what is kept: only the
    // ends around them are decoded, never a long text's middle.
    const auto plain = [](char c) {
        const auto b = static_cast<unsigned char>(c);
        return b < 0x80 && !ascii_white_space(b);
    };
    std::size_t first = 0;
    while (first < text.size() && !plain(text[first])) ++first;
    if (first == text.size()) return trim_pass(text);
    std::size_t last = text.size() - 1;
    while (!plain(text[last])) --last;
    const std::string_view head = trim_pass(text.substr(0, first + 1));
    const std::string_view tail = trim_pass(text.substr(last));
    const std::size_t begin = static_cast<std::size_t>(head.data() - text.data());
    return text.substr(begin, static_cast<std::size_t>(tail.data() + tail.size() - text.data()) - begin);
}

bool is_alphanumeric(char32_t c) noexcept {
    if (c > 0x10FFFF) return false;
    const auto u = static_cast<UChar32>(c);
    if (u_hasBinaryProperty(u, UCHAR_ALPHABETIC)) return true;
    const auto type = u_charType(u);
    return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

std::string_view prefix_within(std::string_view text, std::size_t limit) noexcept {
    if (text.size() <= limit) return text;
    std::size_t cut = limit;
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
    return text.substr(0, cut);
}

std::string cut_marked(std::string_view text, std::size_t limit) {
    if (text.size() <= limit) return std::string(text);
    std::string out(prefix_within(text, limit));
    out += "…";
    return out;
}

std::size_t count_characters(std::string_view text) noexcept {
    std::size_t n = 0;
    for (std::size_t pos = 0; pos < text.size(); ++n) next_character(text, pos);
    return n;
}

std::string replace_ill_formed(std::string_view text, std::size_t* replaced) {
    std::string out;
    out.reserve(text.size() + 8);
    std::size_t parts = 0;
    for (std::size_t pos = 0; pos < text.size();) {
        const std::size_t at = pos;
        if (next_character(text, pos)) {
            out.append(text.substr(at, pos - at));
        } else {
            out.append("\xEF\xBF\xBD");
            ++parts;
        }
    }
    if (replaced) *replaced = parts;
    return out;
}

}  // namespace kelvorn::unicode
