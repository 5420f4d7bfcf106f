#include <vector>

#include "qrz/qrz.hpp"
#include "unicode/unicode.hpp"

namespace kelvorn::qrz {

namespace {

std::string ascii_upper(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return out;
}

std::string ascii_lower(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

bool portable_suffix(std::string_view segment) {
    return segment == "A" || segment == "M" || segment == "P" || segment == "QRP" || segment == "QRPP";
}

}  // namespace

std::string call_key(std::string_view call) {
    const std::string upper = ascii_upper(unicode::trim(call));
    std::vector<std::string_view> segments;
    const std::string_view all(upper);
    std::size_t start = 0;
    while (start <= all.size()) {
        const std::size_t slash = all.find('/', start);
        const std::size_t end = slash == std::string_view::npos ? all.size() : slash;
        if (end > start) segments.push_back(all.substr(start, end - start));
        if (slash == std::string_view::npos) break;
        start = slash + 1;
    }
    while (segments.size() > 1 && portable_suffix(segments.back())) segments.pop_back();
    std::string out;
    for (std::size_t i = 0; i < segments.size(); ++i) {
        if (i) out += '/';
        out += segments[i];
    }
    return out;
}

std::string mode_key(const model::Qso& contact) {
    std::string mode = ascii_upper(unicode::trim(contact.mode));
    if (mode == "SSB" || mode == "USB" || mode == "LSB") return "SSB";
    std::string submode = ascii_upper(unicode::trim(contact.submode));
    return submode.empty() ? mode : submode;
}

SlotKey slot(const model::Qso& contact) {
    const std::string& start = contact.start_utc;
    // Byte 16 begins a character unless it is a continuation byte.
    const bool whole = start.size() >= 16 &&
                       (start.size() == 16 || (static_cast<unsigned char>(start[16]) & 0xC0) != 0x80);
    return SlotKey{ascii_upper(contact.station_callsign), call_key(contact.call), ascii_lower(contact.band),
                   mode_key(contact), whole ? start.substr(0, 16) : std::string()};
}

}  // namespace kelvorn::qrz
