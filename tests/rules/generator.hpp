/*
 * Fills RulePack and Evaluation values with pseudo-random content that leans towards edge values.
 * The public methods set a value member by member through small private helpers, and these all
 * draw from one engine seeded in the constructor. Each draw shifts the ones after it, so repeating
 * a value takes the same seed and the same calls in the same order; adding a draw changes what
 * every later call returns. Members are drawn independently, so a result has the right types but
 * need not make sense as a whole.
 */
#pragma once
// Seeded rule packs and evaluations for the round trips: every optional member
// absent and present, lists empty, single and repeated, every enum value, the
// extremes of each integer width, and texts that look like other YAML values or
// need escapes in JSON and YAML.
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "rules/rules.hpp"

namespace kelvorn::rules::testing_support {

class PackGenerator {
public:
    explicit PackGenerator(std::uint32_t seed) : rng_(seed) {}

    RulePack pack() {
        RulePack p;
        p.format = text();
        p.id = text();
        p.name = text();
        // Braced initialisers are evaluated left to right, which keeps the order of these draws
        // fixed.
        if (coin()) p.presentation = Presentation{text(), text(), text(), texts()};
        if (coin()) p.logging = Logging{text(), maybe_text(), parts(), maybe_part()};
        if (coin()) p.reference_format = ReferenceFormat{text(), maybe_text()};
        if (coin()) {
            CountedField f{text(), text(), {}, maybe_text()};
            // The two ends are separate draws, so the first can be larger than the second. Range,
            // list and pattern are also chosen apart, and any mix of them can occur.
            if (coin()) f.values.range.emplace(u32(), u32());
            f.values.list = texts();
            f.values.pattern = maybe_text();
            p.field = std::move(f);
        }
        p.version = u32();
        // The bound has to match the number of enumerators, counted from zero: pick(3) yields 0 to
        // 2, and a further enumerator would not be drawn until it is raised. The other enum casts
        // depend on their bounds likewise.
        p.role = static_cast<Role>(pick(3));
        p.reference_program = maybe_text();
        p.based_on = maybe_text();
        p.filter = filter();
        if (coin()) p.scoring = Scoring{u32(), fields(), maybe_field()};
        if (coin()) p.requirements = Requirements{u64(), texts(), fields()};
        // Gives zero to two rules, each with zero to four groupings that may repeat.
        for (std::size_t n = pick(3); n > 0; --n) {
            export_::ExportRule r{text(), text(), export_::OutputFormat::adif, {}, texts()};
            for (std::size_t k = pick(5); k > 0; --k) r.group_by.push_back(static_cast<export_::GroupBy>(pick(4)));
            p.exports.push_back(std::move(r));
        }
        return p;
    }

    Filter filter() {
        Filter f;
        f.confirmed_only = coin();
        f.bands = texts();
        f.modes = texts();
        f.start_utc = maybe_text();
        f.end_utc = maybe_text();
        // About a third of the entries are 65535, the top of the 16-bit type; the rest run from 0
        // to 999.
        for (std::size_t n = list_size(); n > 0; --n) f.dxcc.push_back(pick(3) == 0 ? 65535 : static_cast<std::uint16_t>(pick(1000)));
        for (std::size_t n = list_size(); n > 0; --n) f.credit.push_back(static_cast<Channel>(pick(5)));
        return f;
    }

    Evaluation evaluation() {
        Evaluation e;
        e.pack_digest = text();
        e.input_digest = text();
        e.engine = text();
        e.publisher = text();
        e.trust = text();
        // The score is not units times multiplier, nor does achieved follow from the missing
        // score, so these values suit round trips but not checks of the arithmetic.
        e.units = u64();
        e.multiplier = u64();
        e.score = u64();
        e.achieved = coin();
        e.missing_score = u64();
        e.missing_calls = texts();
        for (std::size_t n = list_size(); n > 0; --n) e.included.push_back(id());
        // The right side of an assignment is evaluated first, so the text is drawn before the id.
        for (std::size_t n = list_size(); n > 0; --n) e.excluded[id()] = text();
        e.complete = coin();
        return e;
    }

    // Notes of about 60 KiB in all: the largest a template may carry.
    RulePack with_long_notes() {
        RulePack p = pack();
        // Replacing the whole member also makes sure it exists, since pack() may have left it
        // empty and the loop dereferences it. Sixty notes of 1000 characters give 60000 bytes, and
        // after z the letters start again at a.
        p.presentation = Presentation{"u", "map", "", {}};
        for (int i = 0; i < 60; ++i) p.presentation->notes.push_back(std::string(1000, static_cast<char>('a' + i % 26)));
        return p;
    }

private:
    std::mt19937 rng_;

    // Uniform over 0 to n - 1. n must be at least 1, because 0 - 1 wraps to the largest size_t.
    std::size_t pick(std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng_); }
    bool coin() { return pick(2) == 0; }
    // Yields 0, 1, 2 or 5, each equally likely: a draw of 3 turns into 5.
    std::size_t list_size() {
        const std::size_t n = pick(4);
        return n == 3 ? 5 : n;
    }

    std::string text() {
        // The entry with an embedded NUL needs its explicit length, or the string would end after
        // the n.
        static const std::vector<std::string> texts = {
            "",       " x ",        "null",     "~",          "123",    "true",  "vizeroz/3", "quote \" and \\",
            "a\tb",   std::string("n\0l", 3), "del \x7f", "nel \u0085", "ls \u2028", "nc \uFFFE", "Łódź ząb", "-",
            "#x",     "a: b",       "[1]",      "{}",         "'q'",    "&a",    "*a",       "! tag",
        };
        return texts[pick(texts.size())];
    }
    std::optional<std::string> maybe_text() {
        if (coin()) return std::nullopt;
        return text();
    }
    std::vector<std::string> texts() {
        std::vector<std::string> out;
        for (std::size_t n = list_size(); n > 0; --n) out.push_back(text());
        // Only a list of five gets here, so its last entry is sure to equal its first; in a list
        // of two a repeat is left to chance.
        if (out.size() > 2) out.back() = out.front();  // a repeat
        return out;
    }
    std::vector<ExchangePart> parts() {
        std::vector<ExchangePart> out;
        for (std::size_t n = list_size(); n > 0; --n) out.push_back(static_cast<ExchangePart>(pick(4)));
        return out;
    }
    std::optional<ExchangePart> maybe_part() {
        if (coin()) return std::nullopt;
        return static_cast<ExchangePart>(pick(4));
    }
    std::vector<Field> fields() {
        std::vector<Field> out;
        for (std::size_t n = list_size(); n > 0; --n) out.push_back(static_cast<Field>(pick(11)));
        return out;
    }
    std::optional<Field> maybe_field() {
        if (coin()) return std::nullopt;
        return static_cast<Field>(pick(11));
    }
    std::uint32_t u32() {
        switch (pick(3)) {
            case 0: return 0;
            case 1: return UINT32_MAX;
            default: return static_cast<std::uint32_t>(rng_());
        }
    }
    std::uint64_t u64() {
        switch (pick(3)) {
            case 0: return 0;
            case 1: return UINT64_MAX;
            // Two 32-bit outputs fill the high and low halves. The cast must precede the shift, as
            // the engine's result type may be only 32 bits wide.
            default: return (static_cast<std::uint64_t>(rng_()) << 32) | rng_();
        }
    }
    // Every byte is random, with no version or variant bits set.
    base::Uuid id() {
        base::Uuid::Bytes b{};
        for (auto& x : b) x = static_cast<std::uint8_t>(rng_());
        return base::Uuid(b);
    }
};

}  // namespace kelvorn::rules::testing_support
