/*
 * Decides whether a contact counts as confirmed in QRZ: a missing status field means no, " c "
 * means yes.
 */
#include "model/passes.hpp"

#include <string>

#include "unicode/unicode.hpp"

namespace kelvorn::model {

bool qrz_confirmed(const Qso& contact) {
    const auto it = contact.fields.find(std::string(QRZ_STATUS_FIELD));
    if (it == contact.fields.end()) return false;
    const std::string_view status = unicode::trim(it->second);
    return status == "C" || status == "c";
}

}  // namespace kelvorn::model
