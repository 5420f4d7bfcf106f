#include "base/utf8.hpp"

#include <cstdint>
#include <cstring>

namespace kelvorn::base {

namespace {

constexpr std::uint64_t HIGH_BITS = 0x8080808080808080ULL;

inline std::uint64_t load64(const unsigned char* p) noexcept {
    std::uint64_t v;
    std::memcpy(&v, p, sizeof v);  // unaligned-safe; compiles to a plain load
    return v;
}

// Length of the well-formed sequence starting at p[0] (a byte >= 0x80), or 0
// when it is ill formed. The accepted second-byte ranges follow Table 3-7 of
// the Unicode Standard; they are what rules out overlongs, surrogates and
// values above U+10FFFF without decoding the code point.
inline std::size_t sequence_length(const unsigned char* p, std::size_t left) noexcept {
    const unsigned char b0 = p[0];
    auto cont = [](unsigned char b) { return (b & 0xC0) == 0x80; };
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        return left >= 2 && cont(p[1]) ? 2 : 0;
    }
    if (b0 >= 0xE0 && b0 <= 0xEF) {
        if (left < 3) return 0;
        const unsigned char b1 = p[1];
        const unsigned char lo = b0 == 0xE0 ? 0xA0 : 0x80;
        const unsigned char hi = b0 == 0xED ? 0x9F : 0xBF;
        return b1 >= lo && b1 <= hi && cont(p[2]) ? 3 : 0;
    }
    if (b0 >= 0xF0 && b0 <= 0xF4) {
        if (left < 4) return 0;
        const unsigned char b1 = p[1];
        const unsigned char lo = b0 == 0xF0 ? 0x90 : 0x80;
        const unsigned char hi = b0 == 0xF4 ? 0x8F : 0xBF;
        return b1 >= lo && b1 <= hi && cont(p[2]) && cont(p[3]) ? 4 : 0;
    }
    return 0;  // 0x80..0xC1 (continuation or overlong lead) and 0xF5..0xFF
}

}  // namespace

std::size_t first_invalid_utf8(std::string_view text) noexcept {
    const auto* const begin = reinterpret_cast<const unsigned char*>(text.data());
    const std::size_t n = text.size();
    std::size_t i = 0;
    while (i < n) {
        // Most outside text is mostly ASCII: skip it 32, then 8 bytes at a time.
        while (n - i >= 32) {
            const std::uint64_t any = load64(begin + i) | load64(begin + i + 8) |
                                      load64(begin + i + 16) | load64(begin + i + 24);
            if (any & HIGH_BITS) break;
            i += 32;
        }
        while (n - i >= 8 && (load64(begin + i) & HIGH_BITS) == 0) i += 8;
        // Byte by byte up to the next non-ASCII byte and through the sequences
        // that follow it, until an ASCII byte again makes the word loop worth it.
        while (i < n) {
            if (begin[i] < 0x80) {
                ++i;
                if ((i & 7) == 0) break;  // realign with the word loop now and then
                continue;
            }
            const std::size_t len = sequence_length(begin + i, n - i);
            if (len == 0) return i;
            i += len;
        }
    }
    return std::string_view::npos;
}

bool valid_utf8(std::string_view text) noexcept {
    return first_invalid_utf8(text) == std::string_view::npos;
}

std::string lossy_utf8(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (;;) {
        const std::size_t bad = first_invalid_utf8(text);
        if (bad == std::string_view::npos) break;
        out.append(text.substr(0, bad));
        out.append("\xEF\xBF\xBD");
        text.remove_prefix(bad + 1);
    }
    out.append(text);
    return out;
}

void append_utf8(std::string& out, std::uint32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

}  // namespace kelvorn::base
