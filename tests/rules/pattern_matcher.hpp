#pragma once
// A plain backtracking matcher over the checker's parse of a pattern, counting
// every attempt to match one atom: what any backtracking engine would do at
// worst, so the steps it takes show whether the checker's bound holds.
#include <cstdint>
#include <functional>
#include <string_view>

#include "rules/pattern.hpp"

namespace kelvorn::rules::testing_support {

class BacktrackingMatcher {
public:
    explicit BacktrackingMatcher(std::string_view text) : text_(text) {}

    bool matches(const pattern::Sequence& whole) {
        return sequence(whole, 0, 0, [&](std::size_t at) { return at == text_.size(); });
    }
    std::uint64_t steps() const noexcept { return steps_; }

private:
    using Next = std::function<bool(std::size_t)>;
    std::string_view text_;
    std::uint64_t steps_ = 0;

    bool sequence(const pattern::Sequence& s, std::size_t i, std::size_t at, const Next& next) {
        if (i == s.items.size()) return next(at);
        return repeated(s.items[i], 0, at, [&](std::size_t after) { return sequence(s, i + 1, after, next); });
    }

    // Greedy: one more repetition first, then what follows.
    bool repeated(const pattern::Item& it, std::uint32_t done, std::size_t at, const Next& next) {
        const pattern::Quantifier& q = it.quantifier;
        const bool more = q.unbounded() || done < q.max;
        if (more && once(it, at, [&](std::size_t after) { return repeated(it, done + 1, after, next); })) return true;
        return done >= q.min && next(at);
    }

    bool once(const pattern::Item& it, std::size_t at, const Next& next) {
        if (it.group) {
            for (const pattern::Sequence& branch : it.branches)
                if (sequence(branch, 0, at, next)) return true;
            return false;
        }
        ++steps_;
        if (at >= text_.size()) return false;
        const auto c = static_cast<unsigned char>(text_[at]);
        return c < 128 && it.matches.test(c) && next(at + 1);
    }
};

}  // namespace kelvorn::rules::testing_support
