#pragma once
// Maidenhead locators as contacts hold them. Qso::validate and
// Qso::lift_reference_fields (model.hpp) are defined beside these.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace kelvorn::model {

// The most extra fields Qso::validate lets a contact hold.
inline constexpr std::size_t MAX_FIELDS = 128;

// 4, 6 or 8 bytes read as pairs: letters, digits, letters, digits. Letters of
// either case, and the whole alphabet: the narrower Maidenhead ranges (A-R,
// A-X) are not applied, and the text is taken as it is, untrimmed.
bool valid_grid(std::string_view text);

// The conventional letter case of a locator ("JO91ab12"): trimmed of white
// space, capitals in the first pair, small letters in every later letter pair,
// all else unchanged. Neither validated nor limited in length, so it can be
// applied to whatever a user or a service typed.
std::string grid_case(std::string_view text);

// grid_case without allocating, for a locator that fits: when the trimmed text
// is ASCII of at most 16 bytes its cased form is written into `into` and
// viewed; anything else gives nullopt, and grid_case takes it.
std::optional<std::string_view> grid_case_short(std::string_view text, char (&into)[16]) noexcept;

}  // namespace kelvorn::model
