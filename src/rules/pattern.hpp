#pragma once
// The regular expressions of reference formats and counted fields. The back end
// never matches one; the entry form runs them in the page on every code typed.
// So a pattern must mean the same in the page's engine as here, and must not let
// a backtracking engine run away: only a small hand-written subset is admitted,
// and its worst case is bounded before anyone compiles it.
//
// The subset, between a leading "^" and a trailing "$" (and nowhere else):
//   bytes 0x20-0x7E only;
//   literals: any byte but \ ^ $ . | ? * + ( ) [ ] { };
//   . \d \D \w \W, and \ before one of \ ^ $ . | ? * + ( ) [ ] { } - /;
//   classes [...] and [^...], not empty, of literals, those escapes and ranges
//   (digit-digit, or two letters of one case, in order); "-" must be escaped
//   and "[" cannot appear inside;
//   groups (...) and (?:...), with | inside groups only;
//   quantifiers ? * + {n} {n,} {n,m} (n <= m <= 128) after an atom or a group,
//   never doubled, lazy or possessive.
#include <bitset>
#include <cstdint>
#include <string_view>
#include <vector>

namespace kelvorn::rules::pattern {

// The longest reference code the entry form runs a pattern on.
inline constexpr std::uint32_t LONGEST_CODE = 128;
// The most paths a pattern may give a backtracking engine over such a code.
inline constexpr std::uint64_t CHOICE_LIMIT = 100'000;

enum class Repeat : std::uint8_t { once, optional, exact, range, star, plus, at_least };

struct Quantifier {
    Repeat repeat = Repeat::once;
    std::uint32_t min = 1;
    std::uint32_t max = 1;  // unused for star, plus, at_least
    bool unbounded() const noexcept {
        return repeat == Repeat::star || repeat == Repeat::plus || repeat == Repeat::at_least;
    }
};

struct Item;
struct Sequence {
    std::vector<Item> items;
};

struct Item {
    bool group = false;
    std::bitset<128> matches;        // an atom: the ASCII characters it matches
    std::vector<Sequence> branches;  // a group: its alternatives
    Quantifier quantifier;
};

// Parses the pattern (already known to start with "^" and end with "$") into the
// sequence between its anchors. Throws "reference pattern is not a valid
// expression" for anything outside the subset, and the anchoring message for a
// "|" outside every group, which would split the anchors apart.
Sequence parse(std::string_view pattern);

// The bound on the paths a backtracking engine explores: an atom counts 1, a
// quantified atom 2 for ?, 1 for {n}, m-n+1 for {n,m} and LONGEST_CODE+1 for
// *, + and {n,}; a sequence the product of its items, an alternation the sum of
// its branches; a group under ? C+1, under {n} C^n. Saturates above
// CHOICE_LIMIT.
std::uint64_t choice_bound(const Sequence& sequence);

}  // namespace kelvorn::rules::pattern

namespace kelvorn::rules {

// The pattern checks of ReferenceFormat::validate after the example's: length,
// anchors, the forms the entry form cannot run, the subset, and its bound.
void check_pattern(std::string_view pattern);

}  // namespace kelvorn::rules
