// What one contact yields in each dimension, and its scoring keys. Nothing here
// fails: a missing or unusable value is simply no value, and the evaluation
// decides what that means for the contact.
#include <algorithm>

#include "rules/detail.hpp"
#include "rules/rules.hpp"
#include "unicode/unicode.hpp"

namespace kelvorn::rules {

namespace {

using detail::ascii_digit;
using detail::ascii_letter;
using detail::ascii_upper;

// The sizes are compared first because std::equal reads as many bytes of `b` as `a` has.
bool equal_ascii_nocase(std::string_view a, std::string_view b) {
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return ascii_upper(x) == ascii_upper(y); });
}

// Portable, mobile, maritime and similar markers carry no prefix.
bool marker_segment(std::string_view s) {
    // The empty string is listed so that a leading, trailing or doubled slash adds no segment.
    static constexpr std::string_view MARKERS[] = {"", "P", "M", "A", "E", "J", "MM", "AM", "LH", "QRP", "QRPP"};
    return std::find(std::begin(MARKERS), std::end(MARKERS), s) != std::end(MARKERS);
}

// Caps at UINT64_MAX instead of wrapping. A later zero still wins, as UINT64_MAX times 0 is 0, so
// in keys() an empty dimension gives no keys even after the count was capped.
std::uint64_t saturating_product(std::uint64_t a, std::uint64_t b) {
    if (a != 0 && b > UINT64_MAX / a) return UINT64_MAX;
    return a * b;
}

}  // namespace

// Keeps everything up to the last digit if only letters follow it: "K1ABC" gives "K1", "3Z25XY"
// gives "3Z25". A segment without a digit, or with any other byte after the last one, has no
// prefix.
std::optional<std::string> call_prefix(std::string_view segment) {
    std::size_t last = std::string_view::npos;
    for (std::size_t i = 0; i < segment.size(); ++i)
        if (ascii_digit(segment[i])) last = i;
    if (last == std::string_view::npos) return std::nullopt;
    for (std::size_t i = last + 1; i < segment.size(); ++i)
        if (!ascii_letter(segment[i])) return std::nullopt;
    return std::string(segment.substr(0, last + 1));
}

// Upper-cases the call, splits it at the slashes, drops the marker segments and derives the prefix
// from the one or two that remain: "k1abc/p" gives "K1". After trimming, a byte other than an
// ASCII letter, digit or slash gives none.
std::optional<std::string> wpx_prefix(std::string_view call) {
    const std::string_view trimmed = unicode::trim(call);
    if (trimmed.empty()) return std::nullopt;
    std::string text(trimmed);
    for (char& c : text) {
        c = ascii_upper(c);
        if (c != '/' && !(c >= 'A' && c <= 'Z') && !ascii_digit(c)) return std::nullopt;
    }
    std::vector<std::string_view> segments;
    std::string_view rest = text;
    for (;;) {
        const std::size_t slash = rest.find('/');
        const std::string_view segment = rest.substr(0, slash);
        // The segments are views into `text`, which must stay unchanged from here on.
        if (!marker_segment(segment)) segments.push_back(segment);
        if (slash == std::string_view::npos) break;
        rest.remove_prefix(slash + 1);
    }
    if (segments.empty() || segments.size() > 2) return std::nullopt;
    if (segments.size() == 1) return call_prefix(segments[0]);

    const std::string_view s1 = segments[0], s2 = segments[1];
    // Segments hold only letters and digits here, so call_prefix fails just for one without a
    // digit. That one becomes `b`, the part that decides the prefix; if both have digits the
    // shorter does, or the second on equal length. `c` therefore has a prefix in every branch.
    const std::optional<std::string> p1 = call_prefix(s1), p2 = call_prefix(s2);
    if (!p1 && !p2) return std::nullopt;
    std::string_view b, c;
    if (!p1) {
        b = s1;
        c = s2;
    } else if (!p2) {
        b = s2;
        c = s1;
    } else if (s1.size() < s2.size()) {
        b = s1;
        c = s2;
    } else {
        b = s2;
        c = s1;
    }
    // For "K1ABC/4" `b` is "4": the digits at the end of "K1" give way to it and the result is
    // "K4".
    if (std::all_of(b.begin(), b.end(), ascii_digit)) {
        std::string prefix = *call_prefix(c);
        while (!prefix.empty() && ascii_digit(prefix.back())) prefix.pop_back();
        return prefix + std::string(b);
    }
    // "SP9/K1ABC" gives "SP9"; in "SP/K1ABC" `b` has no digit, so a 0 is added and the result is
    // "SP0".
    const std::size_t last_digit = b.find_last_of("0123456789");
    if (last_digit != std::string_view::npos) return std::string(b.substr(0, last_digit + 1));
    return std::string(b) + "0";
}

// Besides WWFF itself, three to six letters or digits ending in FF, in either case: "SPFF" and
// "KFF" pass, "FF" is too short.
bool wwff_family(std::string_view program) {
    if (equal_ascii_nocase(program, "WWFF")) return true;
    if (program.size() < 3 || program.size() > 6) return false;
    if (ascii_upper(program[program.size() - 2]) != 'F' || ascii_upper(program.back()) != 'F') return false;
    return std::all_of(program.begin(), program.end(), [](char c) { return ascii_letter(c) || ascii_digit(c); });
}

// Works one way only: WWFF covers SPFF, but SPFF does not cover WWFF.
bool covers(std::string_view program, std::string_view other) {
    if (equal_ascii_nocase(program, other)) return true;
    return equal_ascii_nocase(program, "WWFF") && wwff_family(other);
}

// A range takes precedence over a list and includes both ends: 1 to 3 gives "1", "2", "3". None
// means that the values are not enumerated, which differs from a reversed range, whose list is
// present but empty.
std::optional<std::vector<std::string>> CountedField::universe() const {
    if (values.range) {
        std::vector<std::string> out;
        // A reversed range reserves nothing, since the unsigned subtraction would wrap.
        out.reserve(values.range->second >= values.range->first ? values.range->second - values.range->first + 1 : 0);
        for (std::uint64_t n = values.range->first; n <= values.range->second; ++n) out.push_back(std::to_string(n));
        return out;
    }
    if (!values.list.empty()) return values.list;
    return std::nullopt;
}

std::vector<std::string> RulePack::values(Field dimension, const model::Qso& contact) const {
    switch (dimension) {
        case Field::dxcc: {
            std::optional<std::string> entity = dxcc(contact, "DXCC");
            if (!entity) return {};
            return {std::move(*entity)};
        }
        case Field::remote_call: return {contact.call};
        case Field::station_call: return {contact.station_callsign};
        case Field::band: return {contact.band};
        case Field::mode: return {contact.mode};
        // The first ten characters of an RFC 3339 time are its date, so "2024-05-01T23:59:00Z"
        // gives "2024-05-01".
        case Field::utc_date: return {contact.start_utc.substr(0, 10)};
        case Field::local_reference:
        case Field::remote_reference: {
            std::vector<std::string> out;
            if (!reference_program) return out;
            const model::Side side = dimension == Field::local_reference ? model::Side::local : model::Side::remote;
            // A code listed twice comes out twice. The evaluation's key sets absorb the repeat,
            // but keys() counts it towards MAX_SCORING_KEYS.
            for (const model::Reference& r : contact.references)
                if (r.side == side && covers(*reference_program, r.program)) out.push_back(unicode::to_upper(r.code));
            return out;
        }
        case Field::gridsquare: return squares(contact);
        case Field::field: {
            if (!field) return {};
            const auto it = contact.fields.find(field->adif);
            if (it == contact.fields.end()) return {};
            std::optional<std::string> value = field->normalize(it->second);
            if (!value) return {};
            return {std::move(*value)};
        }
        case Field::wpx_prefix: {
            std::optional<std::string> prefix = wpx_prefix(contact.call);
            if (!prefix) return {};
            return {std::move(*prefix)};
        }
    }
    return {};
}

// None means too many keys; an empty list means no scoring rules or a dimension without a value.
// Callers give these two outcomes different exclusion reasons.
std::optional<std::vector<ScoringKey>> RulePack::keys(const model::Qso& contact, const base::Uuid& id) const {
    std::vector<ScoringKey> out;
    if (!scoring) return out;
    if (scoring->unique_by.empty()) {
        out.push_back({id.to_string()});
        return out;
    }
    if (scoring->unique_by.size() == 1) {
        // One dimension: each value is a key of its own.
        std::vector<std::string> values = this->values(scoring->unique_by.front(), contact);
        if (values.size() > MAX_SCORING_KEYS) return std::nullopt;
        if (values.size() == 1) {
            out.push_back(std::move(values));
            return out;
        }
        out.reserve(values.size());
        for (std::string& v : values) out.push_back(ScoringKey{std::move(v)});
        return out;
    }
    // The counts multiply before anything is combined, so a contact with
    // hundreds of squares under a repeated dimension is refused, not expanded.
    std::vector<std::vector<std::string>> dimensions;
    dimensions.reserve(scoring->unique_by.size());
    std::uint64_t count = 1;
    for (const Field f : scoring->unique_by) {
        dimensions.push_back(values(f, contact));
        count = saturating_product(count, dimensions.back().size());
    }
    // Tested only after the loop, when every dimension has been multiplied in and a zero has had
    // its effect.
    if (count > MAX_SCORING_KEYS) return std::nullopt;
    if (count == 0) return out;
    // Starts from one empty key, and each dimension replaces the list with every key extended by
    // every value: two values, then three, make 1, 2, then 6 keys. The parts of a key follow the
    // order of unique_by.
    out.assign(1, ScoringKey{});
    out.front().reserve(dimensions.size());
    for (std::vector<std::string>& values : dimensions) {
        // One key so far and one value: it only grows, nothing is copied.
        if (out.size() == 1 && values.size() == 1) {
            out.front().push_back(std::move(values.front()));
            continue;
        }
        std::vector<ScoringKey> next;
        next.reserve(out.size() * values.size());
        for (const ScoringKey& key : out)
            for (const std::string& v : values) {
                ScoringKey extended = key;
                extended.push_back(v);
                next.push_back(std::move(extended));
            }
        out = std::move(next);
    }
    return out;
}

}  // namespace kelvorn::rules
