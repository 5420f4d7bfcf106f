/*
 * Puts callsigns, bands and clock time into the fixed forms that claims carry, and tests that
 * received timestamps and hex text already have theirs.
 */
#include <string>

#include "base/error.hpp"
#include "claim/claim.hpp"
#include "unicode/unicode.hpp"

namespace kelvorn::claim {

std::string normalize_call(std::string_view call) {
    std::string text(unicode::trim(call));
    for (char& c : text)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return text;
}

bool hex_digits(std::string_view text, std::size_t length) noexcept {
    if (text.size() != length) return false;
    for (const char c : text)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
    return true;
}

// " 20 M " becomes "20m": blanks inside go as well as those at the ends.
std::string normalize_band(std::string_view band) {
    const std::string_view trimmed = unicode::trim(band);
    std::string out;
    out.reserve(trimmed.size());
    for (char c : trimmed) {
        if (c == ' ') continue;
        out += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    }
    return out;
}

base::DateTime check_utc(std::string_view text) {
    const base::DateTime t = base::parse_rfc3339(text);
    // A time written with +00:00 has offset zero too, so the last character is tested as well.
    if (t.offset_minutes != 0 || text.empty() || text.back() != 'Z') throw kelvorn::fault("timestamps must end in Z");
    return t;
}

std::string now(base::Clock& clock) {
    const std::int64_t millis = clock.now_unix_millis();
    // Floor, not truncation toward zero: a time before 1970 still drops its fraction.
    const std::int64_t seconds = millis / 1000 - (millis % 1000 < 0 ? 1 : 0);
    // For -1500 ms the floor gives -2 seconds. The first 19 characters of the text run from the
    // year to the seconds.
    std::string text = base::format_utc_millis(seconds * 1000);
    text.resize(19);
    text += 'Z';
    return text;
}

}  // namespace kelvorn::claim
