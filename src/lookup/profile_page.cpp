/*
 * Builds the web address of a station's page from a directory label and a call sign, with site
 * hosts that the build can override by defining the macros.
 */
#include "lookup/lookup.hpp"

#include "unicode/unicode.hpp"

#ifndef KELVORN_QRZ_WEB
#define KELVORN_QRZ_WEB "https://www.qrz.com"
#endif
#ifndef KELVORN_HAMQTH_WEB
#define KELVORN_HAMQTH_WEB "https://www.hamqth.com"
#endif

namespace kelvorn::lookup {

std::string_view qrz_web_site() noexcept { return KELVORN_QRZ_WEB; }
std::string_view hamqth_web_site() noexcept { return KELVORN_HAMQTH_WEB; }

std::optional<std::string> profile_page(std::string_view label, std::string_view call) {
    std::string prepared = unicode::to_upper(unicode::trim(call));
    if (prepared.empty() || prepared.size() > 20) return std::nullopt;
    // The test is by byte, so a letter outside ASCII fails. The slash goes into the path
    // unescaped: " sp1abc/p" gives a path ending in "/db/SP1ABC/P" for QRZ_LABEL.
    for (char c : prepared) {
        bool allowed = (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '/';
        if (!allowed) return std::nullopt;
    }
    // An empty site is a build that names none: no address, rather than a bare path.
    if (label == HAMQTH_LABEL && !hamqth_web_site().empty()) return std::string(hamqth_web_site()) + "/" + prepared;
    if (label == QRZ_LABEL && !qrz_web_site().empty()) return std::string(qrz_web_site()) + "/db/" + prepared;
    return std::nullopt;
}

}  // namespace kelvorn::lookup
