#pragma once
// Two values read from a contact's own fields that programs, statistics and the
// desktop all count by: the DXCC entity and the 4-character grid squares. Every
// caller must get the same answer for the same contact, so both live here once.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "model/model.hpp"

namespace kelvorn::rules {

// The DXCC entity in the extra field `field` (callers pass "DXCC"): trimmed of
// White_Space, then an optional "+" and decimal digits only, leading zeros
// allowed, read as a number up to 65,535 and kept when it is 1 to 999. Written
// in plain decimal, so " 0291 " and "+291" both give "291". None for an absent,
// blank or unusable value.
std::optional<std::string> dxcc(const model::Qso& qso, std::string_view field);

// The squares of `gridsquare` and then of each comma-separated item of
// "VUCC_GRIDS": each trimmed, ASCII upper-cased, kept as its first four
// characters when those are two letters A-R and two digits (the rest is not
// looked at), the first occurrence of a square keeping its place.
std::vector<std::string> squares(const model::Qso& qso);

}  // namespace kelvorn::rules
