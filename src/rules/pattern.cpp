/*
 * Decides whether a reference pattern may be used, without matching anything. check_pattern is the
 * entry point: it tests length and anchors, looks for forms the entry form cannot run, then has
 * parse build a tree of sequences and items from the text between the anchors. The tree is walked
 * twice, by runnable for repeated groups and by choice_bound for the number of paths. The parser
 * works by recursive descent over one shared position, and each failure leaves by throwing Error.
 */
#include "rules/pattern.hpp"

#include <algorithm>
#include <string>

#include "base/error.hpp"
#include "i18n/i18n.hpp"

namespace kelvorn::rules {

namespace {

constexpr std::string_view NOT_VALID = "reference pattern is not a valid expression";
constexpr std::string_view NOT_ANCHORED = "reference pattern must be anchored with ^ and $";
constexpr std::string_view CANNOT_RUN = "reference pattern uses syntax the entry form cannot run";

[[noreturn]] void invalid() { throw Error(i18n::text("wzorzec odniesienia nie jest poprawnym wyrażeniem", NOT_VALID)); }

constexpr std::string_view SPECIAL = "\\^$.|?*+()[]{}";

bool special(char c) { return SPECIAL.find(c) != std::string_view::npos; }
bool digit(char c) { return c >= '0' && c <= '9'; }
bool upper(char c) { return c >= 'A' && c <= 'Z'; }
bool lower(char c) { return c >= 'a' && c <= 'z'; }

std::bitset<128> of_range(char lo, char hi) {
    std::bitset<128> s;
    for (int c = lo; c <= hi; ++c) s.set(static_cast<std::size_t>(c));
    return s;
}
// The index must stay under 128. parse refuses bytes above 0x7E before the Parser sees any, which
// keeps this so.
std::bitset<128> of_char(char c) {
    std::bitset<128> s;
    s.set(static_cast<std::size_t>(static_cast<unsigned char>(c)));
    return s;
}
std::bitset<128> digits() { return of_range('0', '9'); }
std::bitset<128> word() { return of_range('0', '9') | of_range('A', 'Z') | of_range('a', 'z') | of_char('_'); }

class Parser {
public:
    Parser(std::string_view body) : s_(body) {}

    pattern::Sequence top() {
        pattern::Sequence seq = sequence(true);
        if (pos_ != s_.size()) invalid();  // a ")" without its "("
        return seq;
    }

private:
    std::string_view s_;
    std::size_t pos_ = 0;

    bool at_end() const { return pos_ >= s_.size(); }
    char peek() const { return s_[pos_]; }

    // Stops in front of ")" or "|" without consuming it, because the group code in item decides
    // what follows. An empty result is allowed: "(a|)" has a second branch with no items, which
    // counts as one path.
    pattern::Sequence sequence(bool top_level) {
        pattern::Sequence seq;
        while (!at_end()) {
            const char c = peek();
            if (c == ')') break;
            if (c == '|') {
                if (top_level) throw Error(i18n::text("wzorzec odniesienia musi zaczynać się od ^ i kończyć na $", NOT_ANCHORED));
                break;
            }
            seq.items.push_back(item());
        }
        return seq;
    }

    // Needs at least one character left, which the loop in sequence ensures. It takes one atom or
    // group and then the quantifier that belongs to it.
    pattern::Item item() {
        pattern::Item it;
        const char c = s_[pos_++];
        switch (c) {
            case '(': {
                if (!at_end() && peek() == '?') {
                    if (pos_ + 1 < s_.size() && s_[pos_ + 1] == ':')
                        pos_ += 2;
                    else
                        invalid();
                }
                // Capturing and non-capturing groups give the same item, since nothing here uses
                // captures.
                it.group = true;
                it.branches.push_back(sequence(false));
                while (!at_end() && peek() == '|') {
                    ++pos_;
                    it.branches.push_back(sequence(false));
                }
                if (at_end() || peek() != ')') invalid();
                ++pos_;
                break;
            }
            case '[': it.matches = char_class(); break;
            // Leaves out the two ASCII line terminators, as the dot of ECMAScript does.
            case '.': it.matches = ~(of_char('\n') | of_char('\r')); break;
            case '\\': it.matches = escape(); break;
            default:
                if (special(c)) invalid();  // anchors inside, a quantifier with nothing before it, ] }
                it.matches = of_char(c);
                break;
        }
        it.quantifier = quantifier();
        return it;
    }

    // After a backslash: a class of characters, or a character that is special
    // somewhere (escaped, it means itself in every engine).
    std::bitset<128> escape() {
        // Reached by a pattern such as "^a\$": the final "$" is cut off as the anchor, so the
        // backslash has nothing after it.
        if (at_end()) invalid();
        const char c = s_[pos_++];
        switch (c) {
            case 'd': return digits();
            // The complement is taken within the 128 ASCII characters, as for the other negated
            // sets.
            case 'D': return ~digits();
            case 'w': return word();
            case 'W': return ~word();
            default:
                if (special(c) || c == '-' || c == '/') return of_char(c);
                invalid();
        }
    }

    std::bitset<128> char_class() {
        bool negated = false;
        if (!at_end() && peek() == '^') {
            negated = true;
            ++pos_;
        }
        std::bitset<128> set;
        bool empty = true;
        for (;;) {
            if (at_end()) invalid();
            const char c = s_[pos_++];
            // A "]" straight after "[" or "[^" closes the class at once, leaving empty set, so
            // "[]" and "[^]" are refused below.
            if (c == ']') break;
            empty = false;
            if (c == '\\') {
                set |= escape();
                // An escape cannot open a range: after "\d" in "[\d-z]" the loop meets a bare "-"
                // and refuses it.
                continue;
            }
            // Special characters need a backslash inside a class as well: "[.]" is refused and
            // "[\.]" accepted.
            if (special(c) || c == '-') invalid();
            if (!at_end() && peek() == '-') {
                ++pos_;
                if (at_end()) invalid();
                const char hi = s_[pos_++];
                // "A-z" is refused because its ends differ in kind. So is "[a-]", where the "]" is
                // taken as the upper end.
                const bool same_kind = (digit(c) && digit(hi)) || (upper(c) && upper(hi)) || (lower(c) && lower(hi));
                if (!same_kind || hi < c) invalid();
                set |= of_range(c, hi);
                continue;
            }
            set |= of_char(c);
        }
        if (empty) invalid();
        return negated ? ~set : set;
    }

    // At most three digits, the largest value 128.
    std::uint32_t count() {
        std::uint32_t n = 0;
        std::size_t len = 0;
        while (!at_end() && digit(peek())) {
            // Leading zeros count towards the length: "007" is 7, "0007" is refused. The limit
            // also keeps n at 999 or less, so it cannot overflow.
            if (++len > 3) invalid();
            n = n * 10 + static_cast<std::uint32_t>(peek() - '0');
            ++pos_;
        }
        if (len == 0 || n > pattern::LONGEST_CODE) invalid();
        return n;
    }

    pattern::Quantifier quantifier() {
        pattern::Quantifier q;
        if (at_end()) return q;
        switch (peek()) {
            case '?': q = {pattern::Repeat::optional, 0, 1}; ++pos_; break;
            case '*': q = {pattern::Repeat::star, 0, 0}; ++pos_; break;
            case '+': q = {pattern::Repeat::plus, 1, 0}; ++pos_; break;
            case '{': {
                ++pos_;
                // A lower bound is required, since count refuses an empty number: "{,5}" fails,
                // "{2,}" is at_least 2 and "{2,5}" is the range 2 to 5.
                const std::uint32_t n = count();
                if (at_end()) invalid();
                if (peek() == '}') {
                    q = {pattern::Repeat::exact, n, n};
                } else if (peek() == ',') {
                    ++pos_;
                    if (!at_end() && peek() == '}') {
                        q = {pattern::Repeat::at_least, n, 0};
                    } else {
                        const std::uint32_t m = count();
                        if (m < n) invalid();
                        q = {pattern::Repeat::range, n, m};
                    }
                    if (at_end() || peek() != '}') invalid();
                } else {
                    invalid();
                }
                ++pos_;
                break;
            }
            default: return q;
        }
        // Doubled, lazy and possessive forms.
        if (!at_end() && (peek() == '?' || peek() == '*' || peek() == '+' || peek() == '{')) invalid();
        return q;
    }
};

// CHOICE_LIMIT + 1 stands for "too many". Capping after each step keeps the factors at 100001 or
// less, so a product stays near 10^10 and fits 64 bits.
std::uint64_t capped(std::uint64_t v) { return std::min<std::uint64_t>(v, pattern::CHOICE_LIMIT + 1); }

bool runnable(const pattern::Sequence& seq) {
    for (const pattern::Item& it : seq.items) {
        if (!it.group) continue;
        const pattern::Repeat r = it.quantifier.repeat;
        // Open repetition of a group is refused because a form like "(a+)+" can split one text in
        // exponentially many ways. "(a+){2}" passes here and is left to the bound: 129 * 129 =
        // 16641.
        if (r != pattern::Repeat::once && r != pattern::Repeat::optional && r != pattern::Repeat::exact) return false;
        for (const pattern::Sequence& b : it.branches)
            if (!runnable(b)) return false;
    }
    return true;
}

}  // namespace

namespace pattern {

Sequence parse(std::string_view pattern) {
    // Where char is signed, bytes from 0x80 up are negative and fail the first comparison; where
    // it is unsigned they fail the second.
    for (const char c : pattern)
        if (c < 0x20 || c > 0x7E) invalid();
    // The size test comes first because front and back need a non-empty view. "^$" is accepted and
    // gives an empty sequence.
    if (pattern.size() < 2 || pattern.front() != '^' || pattern.back() != '$') throw Error(i18n::text("wzorzec odniesienia musi zaczynać się od ^ i kończyć na $", NOT_ANCHORED));
    return Parser(pattern.substr(1, pattern.size() - 2)).top();
}

std::uint64_t choice_bound(const Sequence& sequence) {
    std::uint64_t product = 1;
    for (const Item& it : sequence.items) {
        std::uint64_t c = 1;
        const Quantifier& q = it.quantifier;
        if (it.group) {
            std::uint64_t inner = 0;
            // Branches add up, because an engine may try one after another: "(a|b+)" gives 1 + 129
            // = 130, and under {2} 130 * 130 = 16900.
            for (const Sequence& b : it.branches) inner = capped(inner + choice_bound(b));
            if (q.repeat == Repeat::optional) {
                c = capped(inner + 1);
            } else if (q.repeat == Repeat::exact) {
                // With {0} the loop does not run and the group counts as one path.
                for (std::uint32_t i = 0; i < q.min; ++i) c = capped(c * inner);
            } else {
                // Other repeats of a group land here too, but check_pattern has runnable refuse
                // them before it asks for the bound.
                c = inner;
            }
        } else if (q.unbounded()) {
            c = LONGEST_CODE + 1;
        } else {
            // A plain atom gives 1 - 1 + 1 = 1, "?" gives 2 and "{2,5}" gives 4.
            c = q.max - q.min + 1;
        }
        product = capped(product * c);
    }
    return product;
}

}  // namespace pattern

void check_pattern(std::string_view pattern) {
    if (pattern.size() > 256) throw Error(i18n::text("wzorzec odniesienia jest za długi", "reference pattern is too long"));
    if (pattern.empty() || pattern.front() != '^' || pattern.back() != '$') throw Error(i18n::text("wzorzec odniesienia musi zaczynać się od ^ i kończyć na $", NOT_ANCHORED));
    // Holds the pattern without its "(?:" openers, so that a "(?" still found belongs to another
    // form, such as a lookahead or a named group.
    std::string without_groups;
    for (std::size_t at = 0; at < pattern.size();) {
        if (pattern.substr(at, 3) == "(?:") {
            at += 3;
        } else {
            without_groups += pattern[at++];
        }
    }
    // Has to run before parse, which would refuse these forms with the general message instead of
    // the one about the entry form.
    if (without_groups.find("(?") != std::string::npos || pattern.find("[[:") != std::string_view::npos ||
        pattern.find("\\A") != std::string_view::npos || pattern.find("\\z") != std::string_view::npos)
        throw Error(i18n::text("wzorzec odniesienia używa składni, której formularz wpisu nie obsługuje", CANNOT_RUN));
    const pattern::Sequence parsed = pattern::parse(pattern);
    // The cap is enough for this comparison: "^a*b*c*$" would give 129^3 = 2146689, is held at
    // 100001 and refused, while two such atoms give 16641 and pass.
    if (!runnable(parsed) || pattern::choice_bound(parsed) > pattern::CHOICE_LIMIT)
        throw Error(i18n::text("wzorzec odniesienia używa składni, której formularz wpisu nie obsługuje", CANNOT_RUN));
}

}  // namespace kelvorn::rules
