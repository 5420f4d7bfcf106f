/*
 * Derives countable values from a contact's text fields, normalising them so that different
 * spellings of one value compare equal. Bad input raises no error: dxcc gives nullopt and squares
 * leaves the item out.
 */
#include "rules/fields.hpp"

#include <algorithm>
#include <cstdint>

#include "unicode/unicode.hpp"

namespace kelvorn::rules {

std::optional<std::string> dxcc(const model::Qso& qso, std::string_view field) {
    const auto it = qso.fields.find(std::string(field));
    if (it == qso.fields.end()) return std::nullopt;
    std::string_view text = unicode::trim(it->second);
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    // Checked as it grows: a field may hold far more digits than any integer.
    std::uint32_t number = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        // Cannot overflow: the value carried into a step is at most 65535, so the largest result
        // is 655359.
        number = number * 10 + static_cast<std::uint32_t>(c - '0');
        if (number > 65535) return std::nullopt;
    }
    // Zero is refused here, so "000" gives none.
    if (number < 1 || number > 999) return std::nullopt;
    return std::to_string(number);
}

namespace {

char ascii_upper(char c) noexcept { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

void add_square(std::vector<std::string>& out, std::string_view candidate) {
    const std::string_view text = unicode::trim(candidate);
    // An empty item, as after a trailing comma, ends here too.
    if (text.size() < 4) return;
    std::string square(text.substr(0, 4));
    for (char& c : square) c = ascii_upper(c);
    const auto letter = [](char c) { return c >= 'A' && c <= 'R'; };
    const auto digit = [](char c) { return c >= '0' && c <= '9'; };
    if (!letter(square[0]) || !letter(square[1]) || !digit(square[2]) || !digit(square[3])) return;
    // Compared after upper-casing, so "jo90" and "JO90xa" give one entry.
    if (std::find(out.begin(), out.end(), square) == out.end()) out.push_back(std::move(square));
}

}  // namespace

std::vector<std::string> squares(const model::Qso& qso) {
    std::vector<std::string> out;
    add_square(out, qso.gridsquare);
    const auto it = qso.fields.find("VUCC_GRIDS");
    if (it == qso.fields.end()) return out;
    std::string_view rest = it->second;
    for (;;) {
        const std::size_t comma = rest.find(',');
        // Without a comma the length is npos and substr takes all that remains, so the last item
        // is added before the loop ends.
        add_square(out, rest.substr(0, comma));
        if (comma == std::string_view::npos) break;
        rest.remove_prefix(comma + 1);
    }
    return out;
}

}  // namespace kelvorn::rules
