#pragma once
// Contact claims: one station's signed statement of a contact, which the other
// station matches against its own and confirms without any third party.
//
// This header holds the small rules that put calls, bands and times into
// comparable form; the records are in claim/records.hpp, matching in
// claim/match.hpp, and the operations on a logbook's store (issuing,
// importing, linking, confirming, listing) in claim_store/claim_store.hpp.
#include <cstddef>
#include <string>
#include <string_view>

#include "base/time.hpp"

namespace kelvorn::claim {

// The station behind a call written with "/" additions: trimmed, ASCII upper
// case, and of the non-empty parts between "/" the one with a digit, then the
// longest, then the rightmost. With no such part, the trimmed upper-case text.
// The one base-call rule of the whole program, so callers compare results as
// exact text.
std::string base_call(std::string_view call);

// A call as claims carry and compare it in full: trimmed of white space, ASCII
// letters in capitals, every other character as it is.
std::string normalize_call(std::string_view call);

// Whether the text is exactly `length` hex digits, letters of either case.
bool hex_digits(std::string_view text, std::size_t length) noexcept;

// A band as claims compare it: trimmed, ASCII capitals made small, and every
// space left inside dropped (other characters, tabs included, stay). The band
// table is not consulted: any text has a normal form.
std::string normalize_band(std::string_view band);

// The instant of a claim's time stamp: an RFC 3339 date-time (the parser's own
// message when it is none) whose offset is zero and whose last byte is a
// capital "Z", else "timestamps must end in Z". The parser also takes "z" and
// "+00:00"; claims do not, so that one instant has one spelling.
base::DateTime check_utc(std::string_view text);

// The clock's time as "%Y-%m-%dT%H:%M:%SZ": whole seconds, the fraction
// dropped. Claims, proofs and links record their time with it.
std::string now(base::Clock& clock);

}  // namespace kelvorn::claim
