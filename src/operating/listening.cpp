/*
 * Brings the listener's fields into line with the kind of logbook, for both map types through one
 * template, and clears the report that a listener cannot have received.
 */
#include <string>
#include <utility>

#include "base/error.hpp"
#include "i18n/i18n.hpp"
#include "operating/operating.hpp"
#include "unicode/unicode.hpp"

namespace kelvorn::operating {

namespace {

constexpr std::size_t SWL_WITH_MAX = 32;

bool call_character(char c) noexcept {
    return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '/';
}

template <class Map>
void listening_report_into(Map& fields, bool listener) {
    static const std::string SWL = "SWL", WITH = std::string(SWL_WITH_FIELD);
    if (!listener) {
        fields.erase(SWL);
        fields.erase(WITH);
        return;
    }
    fields.insert_or_assign(SWL, "Y");
    auto it = fields.find(WITH);
    if (it == fields.end()) return;
    std::string call(unicode::trim(it->second));
    // Removed first and put back only if it passes, so a blank call leaves no field, and a refused
    // one leaves SWL set but the call gone.
    fields.erase(it);
    for (char& c : call)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (call.empty()) return;
    bool fits = call.size() <= SWL_WITH_MAX;
    // Only ASCII letters were upper-cased above, so "sp1abc/p" passes as "SP1ABC/P" while an
    // accented letter is refused.
    for (char c : call) fits = fits && call_character(c);
    if (!fits)
        throw Error(i18n::text("Znak korespondenta: litery, cyfry i /.",
                               "The other station's call: letters, digits and /."));
    fields.emplace(WITH, call);
}

}  // namespace

void listening_report(base::TextMap& fields, bool listener) { listening_report_into(fields, listener); }
void listening_report(std::map<std::string, std::string>& fields, bool listener) {
    listening_report_into(fields, listener);
}

void heard_report(model::Qso& qso) {
    auto it = qso.fields.find("SWL");
    if (it != qso.fields.end() && (it->second == "Y" || it->second == "y")) qso.rst_rcvd.clear();
}

}  // namespace kelvorn::operating
