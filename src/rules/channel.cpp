/*
 * Decides whether a contact is confirmed, either by a one-letter Y or V in one of its ADIF fields
 * or by an exact name among the sources the caller passes in. The per-channel switch picks which
 * test applies; no state is kept between calls.
 */
#include "rules/channel.hpp"

#include <algorithm>

#include "unicode/unicode.hpp"

namespace kelvorn::rules {

// The enumerator's value is the index, so CHANNEL_NAMES must keep the order of Channel.
std::string_view to_string(Channel channel) noexcept { return CHANNEL_NAMES[static_cast<std::size_t>(channel)]; }

bool received(const model::Qso& qso, std::string_view field) {
    const auto it = qso.fields.find(std::string(field));
    if (it == qso.fields.end()) return false;
    const std::string_view text = unicode::trim(it->second);
    return text == "Y" || text == "y" || text == "V" || text == "v";
}

bool recorded_confirmation(const model::Qso& qso) {
    return received(qso, "QSL_RCVD") || received(qso, "LOTW_QSL_RCVD") || received(qso, "EQSL_QSL_RCVD");
}

namespace {

bool holds(std::span<const std::string> sources, std::string_view name) {
    return std::find(sources.begin(), sources.end(), name) != sources.end();
}

}  // namespace

bool confirms(Channel channel, const model::Qso& qso, std::span<const std::string> sources) {
    switch (channel) {
        case Channel::card: return received(qso, "QSL_RCVD");
        case Channel::lotw: return received(qso, "LOTW_QSL_RCVD");
        case Channel::eqsl: return received(qso, "EQSL_QSL_RCVD");
        case Channel::qrz: return holds(sources, QRZ_SOURCE);
        case Channel::qsl_file: return holds(sources, QSL_FILE_SOURCE);
    }
    // Only a value outside the enum gets here; without a default case a compiler can warn about a
    // channel left out.
    return false;
}

}  // namespace kelvorn::rules
