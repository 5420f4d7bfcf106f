// Whether a rule pack may be used. The steps run in a fixed order and the first
// broken rule's message is the answer, so the order decides which message a
// faulty pack gets: a pack of an unknown format that uses later features is
// refused for those features first, and the format itself is judged late.
#include <algorithm>
#include <set>

#include "base/error.hpp"
#include "base/hex.hpp"
#include "base/time.hpp"
#include "rules/detail.hpp"
#include "rules/pattern.hpp"
#include "rules/rules.hpp"
#include "unicode/unicode.hpp"

namespace kelvorn::rules {

namespace {

using detail::adif_byte;
using detail::contains;
using detail::earlier;

[[noreturn]] void fail(std::string message) { throw Error(std::move(message)); }

// Printable ASCII without the space, the lower-case letters and the comma.
bool code_byte(char c) { return c >= 0x21 && c <= 0x7E && !(c >= 'a' && c <= 'z') && c != ','; }
bool code_text(std::string_view s) { return std::all_of(s.begin(), s.end(), code_byte); }
bool id_byte(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
           c == '-';
}
bool contest_byte(char c) { return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-'; }

// The set collapses equal elements, so a smaller set than list means a repeat: {A, B, A} gives 2
// against 3. An empty list has none.
template <class T>
bool has_repeat(const std::vector<T>& list) {
    return std::set<T>(list.begin(), list.end()).size() != list.size();
}

// False when there is no scoring, and an absent multiplier equals no field, so callers may ask
// before they know whether the pack scores at all.
bool uses(const std::optional<Scoring>& scoring, Field f) {
    return scoring && (contains(scoring->unique_by, f) || scoring->multiplier == f);
}

// The ADIF fields the contact record already carries elsewhere.
bool reserved_adif(std::string_view name) {
    static constexpr std::string_view OWN[] = {
        "BAND",     "CALL",     "FREQ",     "MODE",       "COMMENT",      "SUBMODE",       "TIME_ON",
        "OPERATOR", "QSO_DATE", "RST_RCVD", "RST_SENT",   "TIME_OFF",     "GRIDSQUARE",    "QSO_DATE_OFF",
        "MY_GRIDSQUARE", "STATION_CALLSIGN"};
    if (std::find(std::begin(OWN), std::end(OWN), name) != std::end(OWN)) return true;
    if (name.starts_with("APP_KELVORN_")) return true;
    // One MY_ prefix is dropped so that the station's own side is judged like the other side:
    // MY_SIG_INFO is tested as SIG_INFO, and MY_POTA_REF as POTA_REF, which the _REF ending then
    // reserves.
    std::string_view rest = name;
    if (rest.starts_with("MY_")) rest.remove_prefix(3);
    if (rest == "SIG" || rest == "SIG_INFO" || rest == "IOTA" || rest == "VUCC_GRIDS") return true;
    return rest.size() >= 4 && rest.ends_with("_REF");
}

// Exact matches, so an unknown format such as vizeroz/4 counts as neither and is refused here by
// the features that need version 2 before check_format gets to name it unsupported.
bool version_2_or_later(std::string_view format) { return format == "vizeroz/2" || format == "vizeroz/3"; }

// Step 5 of RulePack::validate. The format is already known to be vizeroz/3 here, because step 1
// refuses a counted field under anything else.
void check_counted_field(const RulePack& pack, const CountedField& f) {
    if (pack.reference_program) fail("a program has either a reference field or a counted field, not both");
    // The empty test is needed because all_of is true for an empty string. The name must also be
    // clean before line-up with the reserved names, since its text is quoted in that message.
    if (f.adif.empty() || f.adif.size() > 32 || !std::all_of(f.adif.begin(), f.adif.end(), adif_byte))
        fail("counted field must be an ADIF name of up to 32 characters A-Z, 0-9 and _");
    if (reserved_adif(f.adif)) fail(f.adif + " cannot be a counted field: the contact already holds it elsewhere");
    // Trimming is used just to refuse a blank label; the 32-byte limit applies to the text as
    // given, surrounding spaces included.
    if (unicode::trim(f.label).empty() || f.label.size() > 32) fail("counted field label must have 1-32 bytes");
    // An empty list counts as not given, so a range beside an empty list makes 1 and passes, a
    // range beside a filled list makes 2, and nothing at all makes 0.
    const int given = (f.values.range ? 1 : 0) + (f.values.list.empty() ? 0 : 1) + (f.values.pattern ? 1 : 0);
    if (given != 1) fail("counted field values must be exactly one of range, list or pattern");
    // Both ends are inclusive and may be equal, so 5-5 allows one value. With first <= second
    // established, testing second against 100000 bounds both.
    if (f.values.range && (f.values.range->first > f.values.range->second || f.values.range->second > 100000))
        fail("counted field range must be ascending within 0-100000");
    if (f.values.list.size() > 1024) fail("counted field list is too long");
    for (const std::string& v : f.values.list)
        if (v.empty() || v.size() > 32 || !code_text(v))
            fail("counted field values must be uppercase ASCII without spaces or commas");
    if (has_repeat(f.values.list)) fail("duplicate counted field value");
    // Borrows the reference format's check for the pattern. Without an example, "X" stands in,
    // since it passes the example tests and leaves the pattern alone to decide. A given example
    // must be upper-case code text here, and its failure carries the reference example's message.
    if (f.values.pattern) ReferenceFormat{f.example.value_or("X"), f.values.pattern}.validate();
    if (f.example && (f.example->empty() || f.example->size() > 32))
        fail("counted field example must have 1-32 characters");
    // Runs after the range and list checks because normalize relies on them. With a range of 1-40
    // the example "07" is accepted as 7 and "41" is refused. Pattern examples are left out, as
    // normalize does not consult the pattern.
    if (f.example && !f.values.pattern && !f.normalize(*f.example))
        fail("counted field example is not one of its values");
}

// Step 8. Sent and received parts need vizeroz/3, which step 1 has already settled, so version 2
// here covers the contest identifier and the label.
void check_logging(const RulePack& pack, const Logging& l) {
    if (!version_2_or_later(pack.format)) fail("logging fields require vizeroz/2");
    if (l.contest_id.empty() || l.contest_id.size() > 64 ||
        !std::all_of(l.contest_id.begin(), l.contest_id.end(), contest_byte))
        fail("invalid contest identifier");
    if (l.exchange_label && (unicode::trim(*l.exchange_label).empty() || l.exchange_label->size() > 128))
        fail("invalid exchange label");
    if (has_repeat(l.sent)) fail("a sent exchange part is named twice");
    // An absent received part is fine; a present one must be the CQ or ITU zone.
    if (l.received && *l.received != ExchangePart::cq_zone && *l.received != ExchangePart::itu_zone)
        fail("the received exchange can only name a zone");
}

// Version 1 must have scoring and requirements and no exports. Versions 2 and 3 take scoring and
// requirements together or not at all, and without them need at least one export.
void check_format(const RulePack& pack) {
    const bool scoring = pack.scoring.has_value();
    const bool requirements = pack.requirements.has_value();
    if (pack.format == "vizeroz/1") {
        if (pack.filter.confirmed_only) fail("DXCC and confirmation rules require vizeroz/2");
        // Two messages for one missing part: requirements without scoring is a broken pair, while
        // neither of them means the pack is not a version 1 program at all.
        if (!scoring)
            fail(requirements ? "scoring and requirements must appear together"
                              : "vizeroz/1 requires scoring and does not support exports");
        if (uses(pack.scoring, Field::dxcc)) fail("DXCC and confirmation rules require vizeroz/2");
        if (!requirements) fail("scoring and requirements must appear together");
        if (!pack.exports.empty()) fail("vizeroz/1 requires scoring and does not support exports");
    } else if (version_2_or_later(pack.format)) {
        // Past this line both are present or both absent, so the next test can look at scoring
        // alone to tell whether the pack holds anything besides exports.
        if (scoring != requirements) fail("scoring and requirements must appear together");
        if (!scoring && pack.exports.empty()) fail("empty rule pack");
        if (pack.exports.size() > 16) fail("too many export recipes");
    } else {
        fail("unsupported rule format");
    }
}

// An empty list passes. Both limits and the empty-text rule share one message; repeats have their
// own and are compared exactly, so "cw" and "CW" are different here.
void check_texts(const std::vector<std::string>& list) {
    if (list.size() > 64) fail("invalid filter/requirement values");
    for (const std::string& t : list)
        if (t.empty() || t.size() > 32) fail("invalid filter/requirement values");
    if (has_repeat(list)) fail("duplicate filter/requirement value");
}

// A rule date: ends in an upper-case Z (the date parser also takes "z", a rule
// date may not), then a whole RFC 3339 date-time.
base::DateTime rule_date(const std::string& text) {
    // The empty test comes first because back() needs at least one character. An offset of +00:00
    // is refused too, although it names the same instant as Z.
    if (text.empty() || text.back() != 'Z') fail("rule dates must be UTC");
    return base::parse_rfc3339(text);
}

bool reference_dimension(Field f) { return f == Field::local_reference || f == Field::remote_reference; }

}  // namespace

void RulePack::validate() const {
    // 1. Features of the third format.
    if (format != "vizeroz/3") {
        // Presence is what counts: a logging block with no sent parts and no received part is
        // still allowed in version 2, as is an empty list in the other fields.
        const bool later = field.has_value() || (logging && (!logging->sent.empty() || logging->received)) ||
                           !filter.dxcc.empty() || !filter.credit.empty() || uses(scoring, Field::field) ||
                           uses(scoring, Field::wpx_prefix) ||
                           (requirements && !requirements->activation_unique_by.empty());
        if (later)
            fail("counted fields, the DXCC filter, credited channels, the sent and received exchange, the field and "
                 "wpx_prefix dimensions and activation_unique_by require vizeroz/3");
    }
    // 2. Activation dimensions.
    if (format == "vizeroz/3" && requirements && !requirements->activation_unique_by.empty()) {
        if (role != Role::activator || !reference_program)
            fail("activation_unique_by belongs to an activator program with a reference_program");
        const auto& a = requirements->activation_unique_by;
        const bool allowed = std::all_of(a.begin(), a.end(), [](Field f) {
            return f == Field::remote_call || f == Field::band || f == Field::mode || f == Field::remote_reference;
        });
        // {remote_call, band} passes; {band} lacks the required call, {remote_call, band, band}
        // repeats, and {remote_call, dxcc} names a field outside the four.
        if (!contains(a, Field::remote_call) || !allowed || has_repeat(a))
            fail("activation_unique_by takes remote_call and any of band, mode and remote_reference, each once");
    }
    // 3, 4. Credited channels.
    if (!filter.credit.empty() && !filter.confirmed_only) fail("credited channels need confirmed_only");
    if (has_repeat(filter.credit)) fail("a credited channel is named twice");
    // 5. The counted field.
    if (field) check_counted_field(*this, *field);
    // 6. The DXCC filter.
    if (filter.dxcc.size() > 64 || has_repeat(filter.dxcc) ||
        std::any_of(filter.dxcc.begin(), filter.dxcc.end(), [](std::uint16_t d) { return d < 1 || d > 999; }))
        fail("invalid DXCC filter");
    // 7.
    if (scoring && !field && uses(scoring, Field::field)) fail("the field dimension requires a counted field");
    // 8. Logging.
    if (logging) check_logging(*this, *logging);
    // 9. The reference format.
    if (reference_format) {
        if (!version_2_or_later(format)) fail("reference_format requires vizeroz/2");
        if (!reference_program) fail("reference_format requires reference_program");
        // The example and pattern are judged after the format and the program, so those two
        // messages win over a bad pattern.
        reference_format->validate();
    }
    // 10. Presentation.
    if (presentation) {
        if (!version_2_or_later(format)) fail("presentation requires vizeroz/2");
        const auto& p = *presentation;
        if (p.unit.size() > 64 || p.description.size() > 512 || p.notes.size() > 16 ||
            std::any_of(p.notes.begin(), p.notes.end(), [](const std::string& n) { return n.size() > 1024; }))
            fail("presentation is too large");
        if (p.icon != "trophy" && p.icon != "globe" && p.icon != "map") fail("unsupported program icon");
    }
    // 11. The format.
    check_format(*this);
    // 12. Export recipes.
    std::set<std::string_view> recipe_ids;
    for (const export_::ExportRule& recipe : exports) {
        // A recipe's own faults are reported before a repeated id. The set holds views into the
        // pack's exports, which stay unchanged while this const method runs.
        recipe.validate(reference_program);
        if (!recipe_ids.insert(recipe.id).second) fail("duplicate export recipe id");
    }
    // 13, 14.
    if (id.empty() || id.size() > 128 || !std::all_of(id.begin(), id.end(), id_byte)) fail("invalid program id");
    // Name and version share a message; version 0 is refused, so versions start at 1.
    if (name.empty() || name.size() > 256 || version == 0) fail("invalid name/version");
    // 15, 16.
    if (scoring && (scoring->points < 1 || scoring->points > 1'000'000 || scoring->unique_by.size() > 4))
        fail("invalid scoring limits");
    if (requirements &&
        (requirements->minimum_score > 1'000'000'000'000ULL || requirements->required_calls.size() > 64))
        fail("invalid requirements");
    // 17. Lists of texts.
    check_texts(filter.bands);
    check_texts(filter.modes);
    if (requirements) check_texts(requirements->required_calls);
    // 18. The time window, compared as instants.
    std::optional<base::DateTime> start, end;
    if (filter.start_utc) start = rule_date(*filter.start_utc);
    if (filter.end_utc) end = rule_date(*filter.end_utc);
    // Runs once both dates have parsed, so a malformed date is reported first. A window with one
    // bound or none skips the comparison.
    if (start && end && !earlier(*start, *end)) fail("empty rule time interval");
    // 19.
    if (based_on && base::hex::decode(*based_on).size() != 32) fail("based_on must be a SHA-256 digest");
    // 20.
    if (reference_program && (reference_program->empty() || reference_program->size() > 128))
        fail("invalid reference program");
    // 21, 22. Reference dimensions.
    if (!reference_program && scoring &&
        (std::any_of(scoring->unique_by.begin(), scoring->unique_by.end(), reference_dimension) ||
         (scoring->multiplier && reference_dimension(*scoring->multiplier))))
        fail("reference field requires reference_program");
    // Counts entries, so local with remote fails, and so does one of them listed twice. The
    // multiplier is not counted: a key on remote_reference with a local_reference multiplier
    // passes.
    if (scoring && std::count_if(scoring->unique_by.begin(), scoring->unique_by.end(), reference_dimension) > 1)
        fail("only one reference dimension supported in a unique key");
}

// Serves both the pack's reference format and, through a temporary, a counted field's pattern.
void ReferenceFormat::validate() const {
    if (example.empty() || example.size() > 32) fail("reference example must have 1-32 characters");
    if (!code_text(example)) fail("reference example must be uppercase ASCII without spaces or commas");
    if (!pattern) return;
    check_pattern(*pattern);
}

// Gives the one stored spelling of a value, or nullopt when it is not acceptable. Length is
// measured after trimming. With a range of 1-40, " +07 " becomes "+07", then 7, and is returned as
// "7".
std::optional<std::string> CountedField::normalize(std::string_view value) const {
    std::string text(unicode::trim(value));
    for (char& c : text) c = detail::ascii_upper(c);
    if (text.empty() || text.size() > 32) return std::nullopt;
    if (values.range) {
        std::string_view digits = text;
        // One plus is allowed: "++7" fails at the second sign in the loop, and a lone "+" leaves
        // no digits.
        if (digits.starts_with('+')) digits.remove_prefix(1);
        if (digits.empty()) return std::nullopt;
        // Checked as it grows: 32 bytes hold far more than a u32.
        std::uint64_t number = 0;
        for (const char c : digits) {
            if (c < '0' || c > '9') return std::nullopt;
            number = number * 10 + static_cast<std::uint64_t>(c - '0');
            // number stays within 32 bits before each step, so ten times it plus a digit cannot
            // overflow 64 bits. 4294967295 gets past this line, 4294967296 does not.
            if (number > UINT32_MAX) return std::nullopt;
        }
        if (number < values.range->first || number > values.range->second) return std::nullopt;
        // Printing the number drops the plus and leading zeros, so "007" and "7" compare equal
        // afterwards.
        return std::to_string(number);
    }
    if (!values.list.empty()) {
        // An exact comparison with upper-cased text works because check_counted_field admits no
        // lower-case list values.
        if (std::find(values.list.begin(), values.list.end(), text) == values.list.end()) return std::nullopt;
        return text;
    }
    return text;
}

}  // namespace kelvorn::rules
