/*
 * Supplies two helpers that do not depend on the body kind, for the templates that read and write
 * program files. One checks the size before YAML parsing; the other is an escaping pass over
 * finished JSON text. That pass scans for a first character to escape, and only if it finds one
 * builds a new string, using the same matcher for the scan and the rewrite.
 */
#include "crypto/documents.hpp"

#include "base/error.hpp"
#include "i18n/i18n.hpp"

namespace kelvorn::crypto {

void check_program_file_size(std::string_view text) {
    if (text.empty() || text.size() > PROGRAM_FILE_MAX)
        throw Error(i18n::text("plik programu musi mieć od 1 B do 64 KiB", "a program file must be from 1 B to 64 KiB"));
}

namespace detail {

namespace {

// The length of the sequence at `p` that must be escaped, or 0; `code` gets its
// code point.
std::size_t yaml_unsafe(const unsigned char* p, std::size_t left, unsigned& code) {
    if (p[0] == 0x7F) {
        code = 0x7F;
        return 1;
    }
    if (p[0] == 0xC2 && left >= 2 && p[1] >= 0x80 && p[1] <= 0x9F) {
        // After the lead byte C2 the second byte equals the code point: C2 85 is U+0085.
        code = p[1];
        return 2;
    }
    if (p[0] == 0xE2 && left >= 3 && p[1] == 0x80 && (p[2] == 0xA8 || p[2] == 0xA9)) {
        // E2 80 A8 gives 0x2000 | 0x28 = 0x2028.
        code = 0x2000u | (p[2] - 0x80u);
        return 3;
    }
    if (p[0] == 0xEF && left >= 3 && p[1] == 0xBF && (p[2] == 0xBE || p[2] == 0xBF)) {
        // EF BF BE gives 0xBE + 0x40 = 0xFE, hence 0xFFFE.
        code = 0xFF00u | ((p[2] + 0x40u) & 0xFFu);
        return 3;
    }
    return 0;
}

}  // namespace

void escape_for_yaml(std::string& json_text) {
    static constexpr char HEX[] = "0123456789abcdef";
    const auto* p = reinterpret_cast<const unsigned char*>(json_text.data());
    const std::size_t n = json_text.size();
    std::size_t i = 0;
    unsigned code = 0;
    // Most files hold none of these characters and are left untouched.
    while (i < n && yaml_unsafe(p + i, n - i, code) == 0) ++i;
    if (i == n) return;
    std::string out;
    out.reserve(n + 16);
    out.append(json_text, 0, i);
    while (i < n) {
        const std::size_t len = yaml_unsafe(p + i, n - i, code);
        if (len == 0) {
            // Stepping by single bytes is enough: UTF-8 continuation bytes are 80 to BF, so none
            // is mistaken for 7F, C2, E2 or EF.
            out.push_back(static_cast<char>(p[i++]));
            continue;
        }
        out += "\\u";
        out.push_back(HEX[(code >> 12) & 0xF]);
        out.push_back(HEX[(code >> 8) & 0xF]);
        out.push_back(HEX[(code >> 4) & 0xF]);
        out.push_back(HEX[code & 0xF]);
        i += len;
    }
    json_text = std::move(out);
}

}  // namespace detail

}  // namespace kelvorn::crypto
