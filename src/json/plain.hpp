#pragma once
// The scan the reader and the writers share: where the plain bytes of a string
// end. Long strings (a message's text, a large record member) are mostly
// plain, so the bytes are looked at sixteen at a time where the processor has
// the instructions (every x86-64 one does) and eight at a time elsewhere.
#include <cstddef>
#include <cstdint>
#include <cstring>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace kelvorn::json {

// How many leading bytes of p[0, n) a JSON string holds as they are: the
// offset of the first quote, backslash or control character (below 0x20), or
// n when there is none.
inline std::size_t plain_length(const char* p, std::size_t n) noexcept {
    std::size_t i = 0;
#if defined(__SSE2__)
    const __m128i quote = _mm_set1_epi8('"'), backslash = _mm_set1_epi8('\\'), low = _mm_set1_epi8(0x1F);
    for (; n - i >= 16; i += 16) {
        const __m128i w = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
        const __m128i below_space = _mm_cmpeq_epi8(_mm_min_epu8(w, low), w);
        const __m128i stop =
            _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(w, quote), _mm_cmpeq_epi8(w, backslash)), below_space);
        if (const int mask = _mm_movemask_epi8(stop))
            return i + static_cast<std::size_t>(__builtin_ctz(static_cast<unsigned>(mask)));
    }
#endif
    constexpr std::uint64_t ONES = 0x0101010101010101ULL, HIGH = 0x8080808080808080ULL;
    auto has_zero = [](std::uint64_t v) { return (v - ONES) & ~v & HIGH; };
    for (; n - i >= 8; i += 8) {
        std::uint64_t w;
        std::memcpy(&w, p + i, 8);
        // Any byte below 0x20, or equal to '"' or '\\', stops the word loop.
        const std::uint64_t control = (w - ONES * 0x20) & ~w & HIGH;
        if (control | has_zero(w ^ (ONES * '"')) | has_zero(w ^ (ONES * '\\'))) break;
    }
    for (; i < n; ++i) {
        const unsigned char c = static_cast<unsigned char>(p[i]);
        if (c == '"' || c == '\\' || c < 0x20) break;
    }
    return i;
}

}  // namespace kelvorn::json
