/*
 * Turns bytes of outside text into UTF-8, with one constant table tying each set to its labels and
 * its ICU converter. A label is first looked up to get a set, and that set is then passed to the
 * decoder, where a byte-order mark in the text overrides it. Valid UTF-8 is copied as it is;
 * everything else goes through ICU to UTF-16 and from there to UTF-8. Each decoding opens its own
 * converter, so calls share no changing state.
 */
#include "unicode/charset.hpp"

#include <cstdint>
#include <limits>
#include <memory>
#include <span>
#include <vector>

#include <unicode/ucnv.h>
#include <unicode/ucnv_cb.h>
#include <unicode/ustring.h>

#include "base/error.hpp"
#include "base/utf8.hpp"
#include "i18n/i18n.hpp"

namespace kelvorn::unicode {

namespace {

// The labels of the Encoding Standard for each set, lower case.
constexpr std::string_view UTF8_LABELS[] = {"unicode-1-1-utf-8", "unicode11utf8", "unicode20utf8",
                                            "utf-8",             "utf8",          "x-unicode20utf8"};
// The bare "utf-16" and "unicode" stand here, so text under them without a byte-order mark is read
// as little-endian.
constexpr std::string_view UTF16LE_LABELS[] = {"csunicode", "iso-10646-ucs-2", "ucs-2",   "unicode",
                                               "unicodefeff", "utf-16",        "utf-16le"};
constexpr std::string_view UTF16BE_LABELS[] = {"unicodefffe", "utf-16be"};
constexpr std::string_view WINDOWS1252_LABELS[] = {
    "ansi_x3.4-1968", "ascii",    "cp1252",   "cp819",           "csisolatin1", "ibm819",
    "iso-8859-1",     "iso-ir-100", "iso8859-1", "iso88591",     "iso_8859-1",  "iso_8859-1:1987",
    "l1",             "latin1",   "us-ascii", "windows-1252",    "x-cp1252"};
constexpr std::string_view ISO8859_2_LABELS[] = {"csisolatin2", "iso-8859-2", "iso-ir-101",
                                                 "iso8859-2",   "iso88592",   "iso_8859-2",
                                                 "iso_8859-2:1987", "l2",     "latin2"};
constexpr std::string_view WINDOWS1250_LABELS[] = {"cp1250", "windows-1250", "x-cp1250"};

// The one table of the sets the program reads: each with the ICU converter that
// reads it and its labels.
struct Converter {
    Charset charset;
    const char* icu_name;
    // Must be lower case: the look-up folds the case of the label it is given, not of these.
    std::span<const std::string_view> labels;
};
// A new set needs a row here, or converter() quietly reads it as UTF-8. That row has to stay
// first, because it is the fallback.
constexpr Converter CONVERTERS[] = {
    {Charset::utf8, "UTF-8", UTF8_LABELS},
    {Charset::utf16le, "UTF-16LE", UTF16LE_LABELS},
    {Charset::utf16be, "UTF-16BE", UTF16BE_LABELS},
    {Charset::windows1252, "windows-1252", WINDOWS1252_LABELS},
    {Charset::iso8859_2, "ISO-8859-2", ISO8859_2_LABELS},
    {Charset::windows1250, "windows-1250", WINDOWS1250_LABELS},
};

const Converter& converter(Charset charset) {
    for (const Converter& c : CONVERTERS)
        if (c.charset == charset) return c;
    return CONVERTERS[0];
}

bool ascii_blank(char c) noexcept { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

// Every malformed or unmapped sequence becomes one U+FFFD (ICU's own
// substitution writes U+001A for some single-byte sets).
void replace_with_fffd(const void*, UConverterToUnicodeArgs* args, const char*, int32_t,
                       UConverterCallbackReason reason, UErrorCode* err) {
    if (reason > UCNV_IRREGULAR) return;  // reset, close, clone: nothing to write
    static const UChar REPLACEMENT = 0xFFFD;
    *err = U_ZERO_ERROR;
    // ICU calls back with the error already set, and clearing it is what lets the conversion go
    // on. If the output is full, this call sets the overflow error that the loop in
    // decode_replacing answers by growing the buffer.
    ucnv_cbToUWriteUChars(args, &REPLACEMENT, 1, 0, err);
}

struct ConverterCloser {
    void operator()(UConverter* c) const noexcept { ucnv_close(c); }
};

[[noreturn]] void fail(UErrorCode err) {
    throw Error(std::string("the text cannot be decoded: ") + u_errorName(err));
}

}  // namespace

// For example " UTF-8\n" is trimmed to "UTF-8", folded to "utf-8" and found in the first row. A
// label that is empty or all blanks matches nothing.
std::optional<Charset> charset_of_label(std::string_view label) noexcept {
    while (!label.empty() && ascii_blank(label.front())) label.remove_prefix(1);
    while (!label.empty() && ascii_blank(label.back())) label.remove_suffix(1);
    for (const Converter& c : CONVERTERS)
        for (std::string_view known : c.labels) {
            // Equal lengths also keep label[i] below within bounds.
            if (known.size() != label.size()) continue;
            bool same = true;
            for (std::size_t i = 0; same && i < known.size(); ++i) {
                char ch = label[i];
                if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
                same = ch == known[i];
            }
            if (same) return c.charset;
        }
    return std::nullopt;
}

std::string decode_replacing(std::string_view bytes, Charset charset) {
    if (bytes.starts_with("\xEF\xBB\xBF")) {
        charset = Charset::utf8;
        bytes.remove_prefix(3);
    } else if (bytes.starts_with("\xFF\xFE")) {
        charset = Charset::utf16le;
        bytes.remove_prefix(2);
    } else if (bytes.starts_with("\xFE\xFF")) {
        charset = Charset::utf16be;
        bytes.remove_prefix(2);
    }
    if (charset == Charset::utf8 && base::valid_utf8(bytes)) return std::string(bytes);
    // ICU measures in int32_t; one byte gives at most one UTF-16 unit here.
    if (bytes.size() >= static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max() / 3))
        throw Error(i18n::text("tekst jest za długi do odczytania", "the text is too long to decode"));

    UErrorCode err = U_ZERO_ERROR;
    std::unique_ptr<UConverter, ConverterCloser> cnv(ucnv_open(converter(charset).icu_name, &err));
    if (U_FAILURE(err)) fail(err);
    ucnv_setToUCallBack(cnv.get(), replace_with_fffd, nullptr, nullptr, nullptr, &err);
    if (U_FAILURE(err)) fail(err);

    // The 8 spare units keep the buffer from being empty when the text is only a mark, as doubling
    // a size of zero would never grow it.
    std::vector<UChar> units(bytes.size() + 8);
    const char* source = bytes.data();
    // The units written so far are counted, not pointed at: a pointer into the
    // buffer would not survive its growth.
    std::size_t used = 0;
    for (;;) {
        UChar* target = units.data() + used;
        // ICU functions return at once when handed a failure code, so the overflow of the last
        // round must be cleared.
        err = U_ZERO_ERROR;
        // The true marks the end of the input, so a sequence cut off there is reported to the
        // callback instead of being held back. After an overflow, source and the converter's state
        // carry on from where they stopped.
        ucnv_toUnicode(cnv.get(), &target, units.data() + units.size(), &source, bytes.data() + bytes.size(),
                       nullptr, true, &err);
        used = static_cast<std::size_t>(target - units.data());
        if (err != U_BUFFER_OVERFLOW_ERROR) break;
        units.resize(units.size() * 2);
    }
    if (U_FAILURE(err)) fail(err);
    const auto length = static_cast<std::int32_t>(used);

    std::string out;
    std::int32_t needed = 0;
    err = U_ZERO_ERROR;
    // Measures only: with no room given, the overflow error is the expected answer. A UTF-16 unit
    // takes at most three UTF-8 bytes, which is why the input was limited to a third of the
    // int32_t range. The windows-1250 byte B9, for instance, becomes U+0105 and needs two bytes,
    // C4 85.
    u_strToUTF8WithSub(nullptr, 0, &needed, units.data(), length, 0xFFFD, nullptr, &err);
    if (err != U_BUFFER_OVERFLOW_ERROR && U_FAILURE(err)) fail(err);
    out.resize(static_cast<std::size_t>(needed));
    err = U_ZERO_ERROR;
    // The exact size leaves no room for a terminator; ICU reports that as a warning, which
    // U_FAILURE does not count.
    u_strToUTF8WithSub(out.data(), needed, &needed, units.data(), length, 0xFFFD, nullptr, &err);
    if (U_FAILURE(err)) fail(err);
    return out;
}

}  // namespace kelvorn::unicode
