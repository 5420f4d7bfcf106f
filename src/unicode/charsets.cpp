// The single-byte character sets. Each label's 128 upper bytes are decoded once
// through ICU's converter with the stop callback and kept as UTF-8, so that
// decoding a whole file is a table look-up per byte.
#include <array>
#include <mutex>

#include <fmt/core.h>
#include <unicode/ucnv.h>
#include <unicode/ucnv_err.h>
#include <unicode/utf16.h>
#include <unicode/utf8.h>

#include "base/error.hpp"
#include "unicode/unicode.hpp"
#include "i18n/i18n.hpp"

namespace kelvorn::unicode {

namespace {

struct Charset {
    std::string_view label;
    const char* converter;  // ICU's name for it
};

// One row per label; a mode of decoding is a column of the decoder, not a row.
constexpr std::array<Charset, 5> CHARSETS{{
    {"iso-8859-2", "ISO-8859-2"},
    {"windows-1250", "windows-1250"},
    {"windows-1251", "windows-1251"},
    {"windows-1252", "windows-1252"},
    {"windows-1257", "windows-1257"},
}};

constexpr std::array<std::string_view, 5> LABELS = [] {
    std::array<std::string_view, 5> out{};
    for (std::size_t i = 0; i < CHARSETS.size(); ++i) out[i] = CHARSETS[i].label;
    return out;
}();

// The UTF-8 form of each byte from 0x80 up; an empty entry is unmapped.
struct UpperHalf {
    std::array<std::string, 128> utf8;
};

UpperHalf load(const Charset& charset) {
    UErrorCode status = U_ZERO_ERROR;
    UConverter* conv = ucnv_open(charset.converter, &status);
    if (U_FAILURE(status) || conv == nullptr)
        throw Error(i18n::format("kodowanie {} jest niedostępne", "the character set {} is not available", charset.label), Error(u_errorName(status)));
    status = U_ZERO_ERROR;
    ucnv_setToUCallBack(conv, UCNV_TO_U_CALLBACK_STOP, nullptr, nullptr, nullptr, &status);
    UpperHalf half;
    for (int b = 0x80; b <= 0xFF; ++b) {
        const char byte = static_cast<char>(b);
        UChar units[4];
        status = U_ZERO_ERROR;
        ucnv_resetToUnicode(conv);
        const std::int32_t n = ucnv_toUChars(conv, units, 4, &byte, 1, &status);
        if (U_FAILURE(status) || n < 1) continue;
        UChar32 c = units[0];
        if (U16_IS_LEAD(units[0]) && n >= 2) c = U16_GET_SUPPLEMENTARY(units[0], units[1]);
        char bytes[U8_MAX_LENGTH];
        std::int32_t length = 0;
        U8_APPEND_UNSAFE(bytes, length, c);
        half.utf8[static_cast<std::size_t>(b - 0x80)].assign(bytes, static_cast<std::size_t>(length));
    }
    ucnv_close(conv);
    return half;
}

const UpperHalf& upper_half(std::size_t index) {
    static std::array<std::once_flag, CHARSETS.size()> once;
    static std::array<UpperHalf, CHARSETS.size()> halves;
    std::call_once(once[index], [index] { halves[index] = load(CHARSETS[index]); });
    return halves[index];
}

}  // namespace

std::span<const std::string_view> single_byte_labels() noexcept { return LABELS; }

std::optional<std::string> decode_single_byte(std::string_view bytes, std::string_view label, Unmapped unmapped) {
    std::size_t index = CHARSETS.size();
    for (std::size_t i = 0; i < CHARSETS.size(); ++i)
        if (CHARSETS[i].label == label) index = i;
    if (index == CHARSETS.size()) throw Error(i18n::format("nieobsługiwane kodowanie {}", "unsupported encoding {}", label));
    const UpperHalf& half = upper_half(index);
    std::string out;
    out.reserve(bytes.size() + bytes.size() / 8);
    std::size_t run = 0;  // start of the pending ASCII run
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        const auto b = static_cast<unsigned char>(bytes[i]);
        if (b < 0x80) continue;
        out.append(bytes.data() + run, i - run);
        run = i + 1;
        const std::string& mapped = half.utf8[b - 0x80];
        if (mapped.empty()) {
            switch (unmapped) {
                case Unmapped::stop: return std::nullopt;
            }
        }
        out += mapped;
    }
    out.append(bytes.data() + run, bytes.size() - run);
    return out;
}

}  // namespace kelvorn::unicode
