/*
 * Answers questions about bands, contests and words from constant tables, with no state kept
 * between calls. Band and contest names are compared without regard to ASCII case, and a band that
 * is not listed gives an empty view. The spans and categories handed out point at static data and
 * stay valid, whereas words_of returns slices of its argument, which must outlive them.
 */
#include "cabrillo/tables.hpp"

#include "unicode/unicode.hpp"

namespace kelvorn::cabrillo {

namespace {

// frequency_column looks here before it looks at the stored frequency, so a 2m contact is written
// as 144 whatever its exact frequency.
constexpr std::array<Designator, 17> DESIGNATORS{{
    {"6m", "50"},     {"4m", "70"},    {"2m", "144"},   {"1.25m", "222"}, {"70cm", "432"}, {"33cm", "902"},
    {"23cm", "1.2G"}, {"13cm", "2.3G"}, {"9cm", "3.4G"}, {"6cm", "5.7G"},  {"3cm", "10G"},  {"1.25cm", "24G"},
    {"6mm", "47G"},   {"4mm", "75G"},  {"2.5mm", "122G"}, {"2mm", "134G"}, {"1mm", "241G"},
}};

// Every category in BAND_CATEGORY must also stand here, since write drops a CATEGORY-BAND that
// matches no entry.
constexpr std::array<std::string_view, 27> BAND_CATEGORIES{
    "ALL",  "160M", "80M", "40M", "20M",  "15M",  "10M",  "6M",  "4M",    "2M",         "222",        "432",  "902",
    "1.2G", "2.3G", "3.4G", "5.7G", "10G", "24G", "47G", "75G", "122G", "134G", "241G", "LIGHT", "VHF-3-BAND",
    "VHF-FM-ONLY",
};

struct BandCategory {
    std::string_view band;
    std::string_view category;
};
constexpr std::array<BandCategory, 23> BAND_CATEGORY{{
    {"160m", "160M"}, {"80m", "80M"},    {"40m", "40M"},   {"20m", "20M"},    {"15m", "15M"},   {"10m", "10M"},
    {"6m", "6M"},     {"4m", "4M"},      {"2m", "2M"},     {"1.25m", "222"},  {"70cm", "432"},  {"33cm", "902"},
    {"23cm", "1.2G"}, {"13cm", "2.3G"},  {"9cm", "3.4G"},  {"6cm", "5.7G"},   {"3cm", "10G"},   {"1.25cm", "24G"},
    {"6mm", "47G"},   {"4mm", "75G"},    {"2.5mm", "122G"}, {"2mm", "134G"},  {"1mm", "241G"},
}};

}  // namespace

std::span<const Designator> designators() noexcept { return DESIGNATORS; }

std::span<const std::string_view> band_categories() noexcept { return BAND_CATEGORIES; }

// The band is compared as given, so callers trim it first.
std::string_view band_category(std::string_view band) noexcept {
    for (const BandCategory& b : BAND_CATEGORY)
        if (unicode::equal_ascii_nocase(band, b.band)) return b.category;
    return {};
}

bool contest_without_reports(std::string_view contest) noexcept {
    // Matched as prefixes, so "ARRL-SS" also covers "ARRL-SS-CW".
    constexpr std::array<std::string_view, 5> PREFIXES{"ARRL-SS", "EU-SPRINT", "EUSPRINT", "NA-SPRINT", "CWO"};
    const std::string_view name = unicode::trim(contest);
    for (const std::string_view prefix : PREFIXES)
        if (name.size() >= prefix.size() && unicode::equal_ascii_nocase(name.substr(0, prefix.size()), prefix))
            return true;
    return false;
}

std::string ascii_upper(std::string_view text) {
    std::string out(text);
    // Only a to z change; the bytes of multi-byte characters stay as they are, and so does the
    // length.
    for (char& c : out)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return out;
}

std::vector<std::string_view> words_of(std::string_view text) {
    std::vector<std::string_view> out;
    // npos means that no word is open; otherwise this is the byte where the current word began.
    std::size_t begin = std::string_view::npos;
    for (std::size_t pos = 0; pos < text.size();) {
        const std::size_t at = pos;
        const auto c = unicode::next_character(text, pos);
        const bool blank = c && unicode::is_white_space(*c);
        if (blank && begin != std::string_view::npos) {
            out.push_back(text.substr(begin, at - begin));
            begin = std::string_view::npos;
        } else if (!blank && begin == std::string_view::npos) {
            begin = at;
        }
    }
    // A word that runs to the end of the text has no blank after it to close it.
    if (begin != std::string_view::npos) out.push_back(text.substr(begin));
    return out;
}

}  // namespace kelvorn::cabrillo
