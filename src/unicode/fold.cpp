// Folding to ASCII, through ICU's transliterator (libicui18n).
#include <memory>

#include <unicode/translit.h>
#include <unicode/unistr.h>

#include "base/error.hpp"
#include "unicode/fold.hpp"
#include "unicode/unicode.hpp"

namespace kelvorn::unicode {

std::string fold_to_ascii(std::string_view text) {
    if (is_ascii(text)) return std::string(text);
    // A transliterator is costly to make and not to be shared between threads
    // that use it at once: one per thread.
    thread_local const std::unique_ptr<icu::Transliterator> latin_ascii = [] {
        UErrorCode status = U_ZERO_ERROR;
        std::unique_ptr<icu::Transliterator> made(
            icu::Transliterator::createInstance("Latin-ASCII", UTRANS_FORWARD, status));
        if (U_FAILURE(status) || !made) throw kelvorn::fault("ICU has no Latin-ASCII transliteration");
        return made;
    }();
    icu::UnicodeString s = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
    latin_ascii->transliterate(s);
    std::string folded;
    s.toUTF8String(folded);
    std::string out;
    out.reserve(folded.size());
    for (std::size_t pos = 0; pos < folded.size();) {
        const std::size_t at = pos;
        (void)next_character(folded, pos);
        if (pos - at == 1 && static_cast<unsigned char>(folded[at]) < 0x80)
            out += folded[at];
        else
            out += '?';
    }
    return out;
}

}  // namespace kelvorn::unicode
