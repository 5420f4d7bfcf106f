#pragma once
// Contacts as ADIF 3.1.5 text in the tagged ".adi" form, for exports, backups
// and the confirmation services. Every field is `<NAME:LEN>value` with LEN the
// value's length in bytes, so "<", ">" and line breaks inside a value are read
// back as they were by any reader that follows the lengths.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "model/model.hpp"

namespace kelvorn::adif {

// The whole ADIF text of `qsos`, in their order: a header with `created`
// ("%Y%m%d %H%M%S" in UTC; the CREATED_TIMESTAMP field is left out when empty)
// and one line per contact. `preferred_sig` names the program written as the
// SIG / MY_SIG pair where a contact has a reference of it. Never fails and
// checks nothing: the contacts are expected to have passed Qso::validate.
std::string export_for(const std::vector<model::Qso>& qsos, std::string_view created,
                       const std::optional<std::string>& preferred_sig);

// Appends `<NAME:LEN>value` to `out`; nothing when the value is empty.
void adi_field(std::string& out, std::string_view name, std::string_view value);

// A frequency in Hz as ADIF megahertz: 7000000 -> "7", 14074000 -> "14.074",
// 135700 -> "0.1357".
std::string megahertz(std::uint64_t hz);

// An RFC 3339 UTC instant as the ADIF date (YYYYMMDD) and time (HHMMSS);
// either part is empty when the text is too short for it or would be cut
// inside a character. Fractions of a second and the zone are dropped.
std::pair<std::string, std::string> split_instant(std::string_view instant);

// The SIG program chosen for one side of a contact: none, a program name
// (upper case; every reference of that program and side belongs to the pair),
// or the position of the one reference in `Qso::references` that does.
using SigChoice = std::variant<std::monostate, std::string, std::size_t>;

SigChoice sig_pair(const model::Qso& qso, model::Side side, const std::optional<std::string>& preferred);

}  // namespace kelvorn::adif
