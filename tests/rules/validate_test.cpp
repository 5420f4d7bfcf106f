// RulePack::validate and ExportRule::validate: each rule's exact message, and
// the order that decides which message a pack breaking several rules gets.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "support.hpp"
#include "../support/english.hpp"

namespace kelvorn::rules::testing_support {
namespace {

// Turns the outcome of validate into one string, so that a table can hold refusals and successes
// in the same column. A refusal arrives as a thrown Error and yields its full message; a normal
// return yields "(valid)". An exception of another type is not caught here and fails the test that
// called it.
std::string pack_verdict(const RulePack& p) {
    try {
        p.validate();
    } catch (const Error& e) {
        return e.full_message();
    }
    return "(valid)";
}

// The same for a single recipe. A recipe does not hold the program it belongs to, so the caller
// passes the reference program; without one, grouping by local_reference is expected to be
// refused.
std::string recipe_verdict(const export_::ExportRule& r, std::optional<std::string> reference_program = {}) {
    try {
        r.validate(reference_program);
    } catch (const Error& e) {
        return e.full_message();
    }
    return "(valid)";
}

using Change = std::function<void(RulePack&)>;
// One row of the pack table: an edit to the valid base pack and the exact verdict expected after
// it.
struct Case {
    // Printed when the row fails; it has no part in the check.
    const char* name;
    // Run on a fresh base pack for each use, so rows cannot affect one another and may be added or
    // moved freely.
    Change change;
    // Compared as a whole, so a changed word in a message breaks the row; "(valid)" stands for no
    // refusal.
    std::string message;
};

// Starts from a vizeroz/3 pack that passes, so a refusal comes from what the change did. The base
// has both scoring and requirements set, which is why the changes may write through p.scoring->
// and p.requirements-> without a test. It has no counted field, logging, presentation or reference
// program; a change that needs one must set it first.
RulePack changed(const Change& change) {
    RulePack p = scoring_pack("vizeroz/3", "X");
    change(p);
    return p;
}

// Name and label are valid here, so a row can put just its values or example at fault. Rows about
// the name or label call this first and then spoil p.field->adif or p.field->label.
CountedField counted(FieldValues values, std::optional<std::string> example = std::nullopt) {
    return CountedField{"CONTEST_NR", "Number", std::move(values), std::move(example)};
}
// This helper and the next two each fill one member of FieldValues and leave the other two empty,
// which is the shape the rules ask for. Rows that break that shape build FieldValues by hand. The
// bounds are not put in order, so range(5, 4) really gives a descending range.
FieldValues range(std::uint32_t lo, std::uint32_t hi) { return FieldValues{std::pair(lo, hi), {}, std::nullopt}; }
// An empty list counts as no list: the table expects a range together with an empty list to be
// valid, and a range together with {"A"} to be refused.
FieldValues list(std::vector<std::string> values) { return FieldValues{std::nullopt, std::move(values), std::nullopt}; }
// The pattern is passed on as given, anchored or not, because the missing ^ and $ are themselves a
// row of the table.
FieldValues pattern(std::string p) { return FieldValues{std::nullopt, {}, std::move(p)}; }

// A valid recipe apart from the id given. Recipes made this way differ in nothing else, so a pack
// holding "a", "b" and "a" can be refused only for the repeated id.
export_::ExportRule recipe(std::string id) {
    export_::ExportRule r = by_station_recipe();
    r.id = std::move(id);
    return r;
}

// The same text is expected whichever vizeroz/3 feature an older or unknown format uses, so the
// rows share it.
constexpr const char* V3 =
    "counted fields, the DXCC filter, credited channels, the sent and received exchange, the field and wpx_prefix "
    "dimensions and activation_unique_by require vizeroz/3";

// The table behind both pack tests. The numbers between its rows give the order in which the rules
// are expected to apply; the rows at the end break several rules at once to pin that order. A new
// row should break just the rule it is about, or its message may come from an earlier one.
const std::vector<Case>& pack_cases() {
    // Built on the first call and kept for the whole run, so the returned reference stays good and
    // the second test reuses the same rows. Many rows come in pairs around a limit: a minimum
    // score of 1,000,000,000,000 passes and one more is refused, while a counted field's example "
    // a " passes against the list value "A" because it is compared in its normal form.
    static const std::vector<Case> cases = {
        {"the base pack", [](RulePack&) {}, "(valid)"},
        {"the full pack", [](RulePack& p) { p = golden_pack(); }, "(valid)"},
        // 1
        {"counted field in vizeroz/2", [](RulePack& p) { p.format = "vizeroz/2"; p.field = counted(range(0, 9)); }, V3},
        {"sent exchange in vizeroz/2",
         [](RulePack& p) { p.format = "vizeroz/2"; p.logging = Logging{"X", {}, {ExchangePart::serial}, {}}; }, V3},
        {"DXCC filter in vizeroz/1", [](RulePack& p) { p.format = "vizeroz/1"; p.filter.dxcc = {1}; }, V3},
        {"credit in an unknown format", [](RulePack& p) { p.format = "x"; p.filter.credit = {Channel::card}; }, V3},
        {"wpx multiplier in vizeroz/2",
         [](RulePack& p) { p.format = "vizeroz/2"; p.scoring->multiplier = Field::wpx_prefix; }, V3},
        {"activation in vizeroz/2",
         [](RulePack& p) { p.format = "vizeroz/2"; p.requirements->activation_unique_by = {Field::remote_call}; }, V3},
        // 2
        {"activation for a hunter",
         [](RulePack& p) { p.reference_program = "POTA"; p.requirements->activation_unique_by = {Field::remote_call}; },
         "activation_unique_by belongs to an activator program with a reference_program"},
        {"activation without a reference program",
         [](RulePack& p) { p.role = Role::activator; p.requirements->activation_unique_by = {Field::remote_call}; },
         "activation_unique_by belongs to an activator program with a reference_program"},
        {"activation without remote_call",
         [](RulePack& p) {
             // Role and program are set so that the rule on who may use activation_unique_by is
             // met; the missing remote_call is what remains.
             p.role = Role::activator;
             p.reference_program = "POTA";
             p.requirements->activation_unique_by = {Field::band};
         },
         "activation_unique_by takes remote_call and any of band, mode and remote_reference, each once"},
        {"activation with a repeat",
         [](RulePack& p) {
             // remote_call is present and all the names are allowed, so the second band alone
             // causes the refusal.
             p.role = Role::activator;
             p.reference_program = "POTA";
             p.requirements->activation_unique_by = {Field::remote_call, Field::band, Field::band};
         },
         "activation_unique_by takes remote_call and any of band, mode and remote_reference, each once"},
        {"activation valid",
         [](RulePack& p) {
             // The accepted form: remote_call with two of the optional fields, each once. Mode
             // after remote_reference shows that the optional ones need not follow the order in
             // which the message lists them.
             p.role = Role::activator;
             p.reference_program = "POTA";
             p.requirements->activation_unique_by = {Field::remote_call, Field::remote_reference, Field::mode};
         },
         "(valid)"},
        // 3, 4
        {"credit without confirmed_only", [](RulePack& p) { p.filter.credit = {Channel::card}; },
         "credited channels need confirmed_only"},
        {"credit twice",
         [](RulePack& p) {
             // Set so that the rule before it, that credit needs confirmed_only, does not answer
             // first.
             p.filter.confirmed_only = true;
             // The two cards are not neighbours, so a check that compared only adjacent channels
             // would miss the repeat.
             p.filter.credit = {Channel::card, Channel::qrz, Channel::card};
         },
         "a credited channel is named twice"},
        // 5
        {"counted and reference field",
         [](RulePack& p) { p.reference_program = "POTA"; p.field = counted(range(0, 9)); },
         "a program has either a reference field or a counted field, not both"},
        {"counted field name lower case", [](RulePack& p) { p.field = counted(range(0, 9)); p.field->adif = "nr"; },
         "counted field must be an ADIF name of up to 32 characters A-Z, 0-9 and _"},
        {"counted field name of 33", [](RulePack& p) { p.field = counted(range(0, 9)); p.field->adif = std::string(33, 'A'); },
         "counted field must be an ADIF name of up to 32 characters A-Z, 0-9 and _"},
        {"counted field MY_POTA_REF", [](RulePack& p) { p.field = counted(range(0, 9)); p.field->adif = "MY_POTA_REF"; },
         "MY_POTA_REF cannot be a counted field: the contact already holds it elsewhere"},
        {"counted field MY_SIG", [](RulePack& p) { p.field = counted(range(0, 9)); p.field->adif = "MY_SIG"; },
         "MY_SIG cannot be a counted field: the contact already holds it elsewhere"},
        {"counted field APP_KELVORN_X", [](RulePack& p) { p.field = counted(range(0, 9)); p.field->adif = "APP_KELVORN_X"; },
         "APP_KELVORN_X cannot be a counted field: the contact already holds it elsewhere"},
        {"counted field BAND", [](RulePack& p) { p.field = counted(range(0, 9)); p.field->adif = "BAND"; },
         "BAND cannot be a counted field: the contact already holds it elsewhere"},
        {"counted field MY_CALL", [](RulePack& p) { p.field = counted(range(0, 9)); p.field->adif = "MY_CALL"; }, "(valid)"},
        {"counted field REF", [](RulePack& p) { p.field = counted(range(0, 9)); p.field->adif = "REF"; }, "(valid)"},
        {"counted field blank label", [](RulePack& p) { p.field = counted(range(0, 9)); p.field->label = " \u3000"; },
         "counted field label must have 1-32 bytes"},
        {"counted field label of 33", [](RulePack& p) { p.field = counted(range(0, 9)); p.field->label = std::string(33, 'l'); },
         "counted field label must have 1-32 bytes"},
        {"no values", [](RulePack& p) { p.field = counted(FieldValues{}); },
         "counted field values must be exactly one of range, list or pattern"},
        {"range and list", [](RulePack& p) { p.field = counted(FieldValues{std::pair(0u, 1u), {"A"}, std::nullopt}); },
         "counted field values must be exactly one of range, list or pattern"},
        {"range and empty list", [](RulePack& p) { p.field = counted(FieldValues{std::pair(0u, 1u), {}, std::nullopt}); },
         "(valid)"},
        {"descending range", [](RulePack& p) { p.field = counted(range(5, 4)); },
         "counted field range must be ascending within 0-100000"},
        {"range above 100000", [](RulePack& p) { p.field = counted(range(0, 100001)); },
         "counted field range must be ascending within 0-100000"},
        {"list too long",
         [](RulePack& p) {
             // Gives "0" to "1024", which is 1025 distinct values made of digits only. Neither a
             // repeat nor a bad character is present, so the length is the only fault. The limit
             // of 1024 is the one pack_of_size fills up to.
             std::vector<std::string> v;
             for (int i = 0; i < 1025; ++i) v.push_back(std::to_string(i));
             p.field = counted(list(v));
         },
         "counted field list is too long"},
        {"list value lower case", [](RulePack& p) { p.field = counted(list({"A", "b"})); },
         "counted field values must be uppercase ASCII without spaces or commas"},
        {"list value with comma", [](RulePack& p) { p.field = counted(list({"A,B"})); },
         "counted field values must be uppercase ASCII without spaces or commas"},
        {"list value empty", [](RulePack& p) { p.field = counted(list({""})); },
         "counted field values must be uppercase ASCII without spaces or commas"},
        {"list repeat", [](RulePack& p) { p.field = counted(list({"A", "B", "A"})); }, "duplicate counted field value"},
        {"pattern without example checked as X", [](RulePack& p) { p.field = counted(pattern("^[A-Z]$")); }, "(valid)"},
        {"pattern with lower-case example", [](RulePack& p) { p.field = counted(pattern("^[A-Z]$"), "a"); },
         "reference example must be uppercase ASCII without spaces or commas"},
        {"pattern unanchored", [](RulePack& p) { p.field = counted(pattern("[A-Z]")); },
         "reference pattern must be anchored with ^ and $"},
        {"example of 33", [](RulePack& p) { p.field = counted(list({"A"}), std::string(33, 'A')); },
         "counted field example must have 1-32 characters"},
        {"example +05 in [5, 5]", [](RulePack& p) { p.field = counted(range(5, 5), "+05"); }, "(valid)"},
        {"example 6 in [5, 5]", [](RulePack& p) { p.field = counted(range(5, 5), "6"); },
         "counted field example is not one of its values"},
        {"example ' a ' in [A]", [](RulePack& p) { p.field = counted(list({"A"}), " a "); }, "(valid)"},
        // 6
        {"DXCC filter 0", [](RulePack& p) { p.filter.dxcc = {0}; }, "invalid DXCC filter"},
        {"DXCC filter 1000", [](RulePack& p) { p.filter.dxcc = {1000}; }, "invalid DXCC filter"},
        {"DXCC filter repeat", [](RulePack& p) { p.filter.dxcc = {5, 5}; }, "invalid DXCC filter"},
        {"DXCC filter of 65",
         [](RulePack& p) {
             // The codes 1 to 65 are distinct and none is 0 or 1000, the values refused just
             // above, so only their number is wrong.
             for (std::uint16_t i = 1; i <= 65; ++i) p.filter.dxcc.push_back(i);
         },
         "invalid DXCC filter"},
        // 7
        {"field dimension without a counted field", [](RulePack& p) { p.scoring->unique_by = {Field::field}; },
         "the field dimension requires a counted field"},
        // 8
        {"logging in an unknown format", [](RulePack& p) { p.format = "x"; p.logging = Logging{"X", {}, {}, {}}; },
         "logging fields require vizeroz/2"},
        {"logging in vizeroz/1",
         [](RulePack& p) { p.format = "vizeroz/1"; p.logging = Logging{"X", {}, {}, {}}; },
         "logging fields require vizeroz/2"},
        {"contest id lower case", [](RulePack& p) { p.logging = Logging{"sp", {}, {}, {}}; }, "invalid contest identifier"},
        {"contest id of 65", [](RulePack& p) { p.logging = Logging{std::string(65, 'A'), {}, {}, {}}; },
         "invalid contest identifier"},
        {"blank exchange label", [](RulePack& p) { p.logging = Logging{"X", " ", {}, {}}; }, "invalid exchange label"},
        {"exchange label of 129", [](RulePack& p) { p.logging = Logging{"X", std::string(129, 'l'), {}, {}}; },
         "invalid exchange label"},
        {"sent part twice",
         [](RulePack& p) { p.logging = Logging{"X", {}, {ExchangePart::serial, ExchangePart::serial}, {}}; },
         "a sent exchange part is named twice"},
        {"received serial", [](RulePack& p) { p.logging = Logging{"X", {}, {}, ExchangePart::serial}; },
         "the received exchange can only name a zone"},
        // 9
        {"reference format in vizeroz/1",
         [](RulePack& p) { p.format = "vizeroz/1"; p.reference_format = ReferenceFormat{"A", {}}; },
         "reference_format requires vizeroz/2"},
        {"reference format without program", [](RulePack& p) { p.reference_format = ReferenceFormat{"A", {}}; },
         "reference_format requires reference_program"},
        {"reference example empty",
         [](RulePack& p) { p.reference_program = "POTA"; p.reference_format = ReferenceFormat{"", {}}; },
         "reference example must have 1-32 characters"},
        {"reference example with a space",
         [](RulePack& p) { p.reference_program = "POTA"; p.reference_format = ReferenceFormat{"A B", {}}; },
         "reference example must be uppercase ASCII without spaces or commas"},
        {"reference pattern of 257",
         [](RulePack& p) {
             // The program is needed first, or the row would stop at "reference_format requires
             // reference_program".
             p.reference_program = "POTA";
             // One ^, 255 letters and one $ make 257 characters, properly anchored. The example
             // "A" does not match this pattern either, yet the length is what must be reported.
             p.reference_format = ReferenceFormat{"A", "^" + std::string(255, 'A') + "$"};
         },
         "reference pattern is too long"},
        // 10
        {"presentation in vizeroz/1",
         [](RulePack& p) { p.format = "vizeroz/1"; p.presentation = Presentation{"u", "map", "", {}}; },
         "presentation requires vizeroz/2"},
        {"unit of 65", [](RulePack& p) { p.presentation = Presentation{std::string(65, 'u'), "map", "", {}}; },
         "presentation is too large"},
        {"description of 513", [](RulePack& p) { p.presentation = Presentation{"", "map", std::string(513, 'd'), {}}; },
         "presentation is too large"},
        {"17 notes", [](RulePack& p) { p.presentation = Presentation{"", "map", "", std::vector<std::string>(17, "n")}; },
         "presentation is too large"},
        {"note of 1025", [](RulePack& p) { p.presentation = Presentation{"", "map", "", {std::string(1025, 'n')}}; },
         "presentation is too large"},
        {"empty unit and description", [](RulePack& p) { p.presentation = Presentation{"", "globe", "", {}}; }, "(valid)"},
        {"unknown icon", [](RulePack& p) { p.presentation = Presentation{"", "Map", "", {}}; }, "unsupported program icon"},
        // 11
        {"vizeroz/1 confirmed_only", [](RulePack& p) { p.format = "vizeroz/1"; p.filter.confirmed_only = true; },
         "DXCC and confirmation rules require vizeroz/2"},
        {"vizeroz/1 requirements only", [](RulePack& p) { p.format = "vizeroz/1"; p.scoring.reset(); },
         "scoring and requirements must appear together"},
        {"vizeroz/1 with neither",
         [](RulePack& p) {
             // With both parts gone the rule that they appear together is met, so the row reaches
             // the rule that vizeroz/1 needs scoring. Dropping just one of them gives the other
             // message, as the rows around this one show.
             p.format = "vizeroz/1";
             p.scoring.reset();
             p.requirements.reset();
         },
         "vizeroz/1 requires scoring and does not support exports"},
        {"vizeroz/1 with neither and a recipe",
         [](RulePack& p) {
             // A recipe does not make up for the missing scoring in vizeroz/1. The same pack in
             // vizeroz/2 is valid, as the recipes-only row below expects.
             p.format = "vizeroz/1";
             p.scoring.reset();
             p.requirements.reset();
             p.exports = {by_station_recipe()};
         },
         "vizeroz/1 requires scoring and does not support exports"},
        {"vizeroz/1 dxcc dimension", [](RulePack& p) { p.format = "vizeroz/1"; p.scoring->unique_by = {Field::dxcc}; },
         "DXCC and confirmation rules require vizeroz/2"},
        {"vizeroz/1 scoring only", [](RulePack& p) { p.format = "vizeroz/1"; p.requirements.reset(); },
         "scoring and requirements must appear together"},
        {"vizeroz/1 with a recipe", [](RulePack& p) { p.format = "vizeroz/1"; p.exports = {by_station_recipe()}; },
         "vizeroz/1 requires scoring and does not support exports"},
        {"vizeroz/2 scoring only", [](RulePack& p) { p.format = "vizeroz/2"; p.requirements.reset(); },
         "scoring and requirements must appear together"},
        {"vizeroz/2 recipes only",
         [](RulePack& p) {
             // From vizeroz/2 on, scoring and requirements may both be left out, provided that at
             // least one recipe gives the pack some content.
             p.format = "vizeroz/2";
             p.scoring.reset();
             p.requirements.reset();
             p.exports = {by_station_recipe()};
         },
         "(valid)"},
        {"vizeroz/2 empty",
         [](RulePack& p) {
             // The same pack without the recipe: nothing is left to score or export, so it is
             // refused as empty and not for a missing part.
             p.format = "vizeroz/2";
             p.scoring.reset();
             p.requirements.reset();
         },
         "empty rule pack"},
        {"vizeroz/2 with 17 recipes",
         [](RulePack& p) {
             // Makes r0 to r16, each valid and with its own id, so the count of 17 is the only
             // fault; pack_of_size stops at 16.
             p.format = "vizeroz/2";
             for (int i = 0; i < 17; ++i) p.exports.push_back(recipe("r" + std::to_string(i)));
         },
         "too many export recipes"},
        {"17 recipes, the first invalid",
         [](RulePack& p) {
             // The empty id of the first recipe would be refused by itself. Expecting the message
             // on the count shows that the recipes are counted before the first one is checked.
             for (int i = 0; i < 17; ++i) p.exports.push_back(recipe(i == 0 ? "" : "r" + std::to_string(i)));
         },
         "too many export recipes"},
        {"unknown format", [](RulePack& p) { p.format = "vizeroz/4"; }, "unsupported rule format"},
        {"format in capitals", [](RulePack& p) { p.format = "VIZEROZ/3"; }, "unsupported rule format"},
        // 12
        {"recipe refused", [](RulePack& p) { p.exports = {recipe("a.b")}; }, "invalid export recipe id"},
        {"local_reference recipe without program",
         [](RulePack& p) {
             // The base pack names no reference program, so the grouping added to this otherwise
             // valid recipe has nothing to refer to.
             p.exports = {by_station_recipe()};
             p.exports[0].group_by.push_back(export_::GroupBy::local_reference);
         },
         "local_reference grouping requires reference_program"},
        {"recipe id twice", [](RulePack& p) { p.exports = {recipe("a"), recipe("b"), recipe("a")}; },
         "duplicate export recipe id"},
        {"recipe ids differing in case", [](RulePack& p) { p.exports = {recipe("a"), recipe("A")}; }, "(valid)"},
        // 13, 14
        {"empty id", [](RulePack& p) { p.id = ""; }, "invalid program id"},
        {"id with a space", [](RulePack& p) { p.id = "a b"; }, "invalid program id"},
        {"id of 129", [](RulePack& p) { p.id = std::string(129, 'i'); }, "invalid program id"},
        {"id of every kind", [](RulePack& p) { p.id = "Aa0._-"; }, "(valid)"},
        {"empty name", [](RulePack& p) { p.name = ""; }, "invalid name/version"},
        {"name of 257", [](RulePack& p) { p.name = std::string(257, 'n'); }, "invalid name/version"},
        {"name of one space", [](RulePack& p) { p.name = " "; }, "(valid)"},
        {"version 0", [](RulePack& p) { p.version = 0; }, "invalid name/version"},
        // 15, 16
        {"points 0", [](RulePack& p) { p.scoring->points = 0; }, "invalid scoring limits"},
        {"points 1000001", [](RulePack& p) { p.scoring->points = 1'000'001; }, "invalid scoring limits"},
        {"five dimensions",
         [](RulePack& p) { p.scoring->unique_by = {Field::band, Field::mode, Field::band, Field::mode, Field::band}; },
         "invalid scoring limits"},
        {"minimum score 10^12", [](RulePack& p) { p.requirements->minimum_score = 1'000'000'000'000; }, "(valid)"},
        {"minimum score above 10^12", [](RulePack& p) { p.requirements->minimum_score = 1'000'000'000'001; },
         "invalid requirements"},
        {"65 required calls",
         [](RulePack& p) {
             // C0 to C64 are 65 distinct, short calls. Too many calls fall under the message on
             // requirements, while one call that is too long gets the message on values further
             // down.
             for (int i = 0; i < 65; ++i) p.requirements->required_calls.push_back("C" + std::to_string(i));
         },
         "invalid requirements"},
        // 17
        {"65 bands",
         [](RulePack& p) {
             // 0m to 64m are 65 distinct bands, one more than pack_of_size ever puts in. Here,
             // unlike with the required calls, the count shares its message with a malformed
             // value.
             for (int i = 0; i < 65; ++i) p.filter.bands.push_back(std::to_string(i) + "m");
         },
         "invalid filter/requirement values"},
        {"empty mode", [](RulePack& p) { p.filter.modes = {"CW", ""}; }, "invalid filter/requirement values"},
        {"call of 33", [](RulePack& p) { p.requirements->required_calls = {std::string(33, 'C')}; },
         "invalid filter/requirement values"},
        {"band twice", [](RulePack& p) { p.filter.bands = {"20m", "20m"}; }, "duplicate filter/requirement value"},
        {"bands differing in case", [](RulePack& p) { p.filter.bands = {"20m", "20M"}; }, "(valid)"},
        {"a bad band before a repeated mode",
         [](RulePack& p) {
             // Each list has its own fault; the empty band must be reported rather than the
             // repeated mode.
             p.filter.bands = {""};
             p.filter.modes = {"CW", "CW"};
         },
         "invalid filter/requirement values"},
        // 18
        {"start with an offset", [](RulePack& p) { p.filter.start_utc = "2024-01-01T00:00:00+00:00"; },
         "rule dates must be UTC"},
        {"start with a lower-case z", [](RulePack& p) { p.filter.start_utc = "2024-01-01T00:00:00z"; },
         "rule dates must be UTC"},
        {"empty end", [](RulePack& p) { p.filter.end_utc = ""; }, "rule dates must be UTC"},
        {"start not a date", [](RulePack& p) { p.filter.start_utc = "2024-13-01T00:00:00Z"; }, "input is out of range"},
        {"start too short", [](RulePack& p) { p.filter.start_utc = "2024-01Z"; }, "input contains invalid characters"},
        {"equal start and end",
         [](RulePack& p) {
             // The two texts differ but name the same instant. An interval of no length counts as
             // empty, so the end has to be strictly later than the start.
             p.filter.start_utc = "2024-01-01T00:00:00Z";
             p.filter.end_utc = "2024-01-01T00:00:00.000Z";
         },
         "empty rule time interval"},
        {"end a nanosecond after start",
         [](RulePack& p) {
             // The smallest step that nine decimals can show. Rounding to microseconds would make
             // both instants equal and refuse the pack; comparing the texts would also go wrong,
             // since '.' sorts before 'Z'.
             p.filter.start_utc = "2024-01-01T00:00:00Z";
             p.filter.end_utc = "2024-01-01T00:00:00.000000001Z";
         },
         "(valid)"},
        {"start later by its fraction only, not its text",
         [](RulePack& p) {
             // Half a second against a quarter, so the end is 250 milliseconds too early. Reading
             // the digits as whole numbers, 5 against 25, would wrongly put the start first.
             p.filter.start_utc = "2024-01-01T00:00:00.5Z";
             p.filter.end_utc = "2024-01-01T00:00:00.25Z";
         },
         "empty rule time interval"},
        // 19
        {"based_on in capitals", [](RulePack& p) { p.based_on = std::string(64, 'A'); }, "(valid)"},
        {"based_on of 62", [](RulePack& p) { p.based_on = std::string(62, 'a'); }, "based_on must be a SHA-256 digest"},
        {"based_on of 63", [](RulePack& p) { p.based_on = std::string(63, 'a'); }, "Odd number of digits"},
        {"based_on not hex", [](RulePack& p) { p.based_on = std::string(63, 'a') + "g"; },
         "Invalid character 'g' at position 63"},
        // 20
        {"empty reference program", [](RulePack& p) { p.reference_program = ""; }, "invalid reference program"},
        {"reference program of 129", [](RulePack& p) { p.reference_program = std::string(129, 'P'); },
         "invalid reference program"},
        // 21, 22
        {"reference dimension without program", [](RulePack& p) { p.scoring->unique_by = {Field::remote_reference}; },
         "reference field requires reference_program"},
        {"reference multiplier without program", [](RulePack& p) { p.scoring->multiplier = Field::local_reference; },
         "reference field requires reference_program"},
        {"two reference dimensions",
         [](RulePack& p) {
             // Set so that the rule that reference fields need a program is met, leaving the two
             // reference dimensions as the fault.
             p.reference_program = "POTA";
             p.scoring->unique_by = {Field::local_reference, Field::remote_reference};
         },
         "only one reference dimension supported in a unique key"},
        {"one reference dimension twice",
         [](RulePack& p) {
             // The same dimension named twice counts as two. Repetition as such is not what is
             // refused: gridsquare four times passes below.
             p.reference_program = "POTA";
             p.scoring->unique_by = {Field::remote_reference, Field::remote_reference};
         },
         "only one reference dimension supported in a unique key"},
        {"a reference dimension and a reference multiplier",
         [](RulePack& p) {
             // The limit of one applies to unique_by. The multiplier is not part of that key, so a
             // second reference field is allowed there.
             p.reference_program = "POTA";
             p.scoring->unique_by = {Field::remote_reference};
             p.scoring->multiplier = Field::local_reference;
         },
         "(valid)"},
        {"gridsquare four times", [](RulePack& p) { p.scoring->unique_by = std::vector<Field>(4, Field::gridsquare); },
         "(valid)"},
        // The first failure wins.
        {"vizeroz/2 with a malformed counted field",
         [](RulePack& p) {
             // Three faults in one pack: a format too old for counted fields, no values, and a
             // name with a space and lower case. The format requirement must win over both faults
             // of the field itself.
             p.format = "vizeroz/2";
             p.field = counted(FieldValues{});
             p.field->adif = "bad name";
         },
         V3},
        {"unknown format with logging and presentation",
         [](RulePack& p) {
             // An unknown format with two features that need vizeroz/2. Logging must be reported
             // before presentation, and both come before the format is refused as unsupported.
             p.format = "v";
             p.logging = Logging{"X", {}, {}, {}};
             p.presentation = Presentation{"", "map", "", {}};
         },
         "logging fields require vizeroz/2"},
        {"bad icon before the format",
         [](RulePack& p) {
             // Removing scoring leaves requirements without their pair, which is a fault too. The
             // unknown icon belongs to the presentation rules, which run before the rules of the
             // format.
             p.format = "vizeroz/2";
             p.presentation = Presentation{"", "x", "", {}};
             p.scoring.reset();
         },
         "unsupported program icon"},
        {"a bad recipe before a bad id",
         [](RulePack& p) {
             // Both ids are empty, but the messages differ, so the result shows that recipes are
             // checked before the pack's own id.
             p.exports = {recipe("")};
             p.id = "";
         },
         "invalid export recipe id"},
        {"a bad id before version 0",
         [](RulePack& p) {
             // The id and the version have separate messages; the id must come first.
             p.id = "";
             p.version = 0;
         },
         "invalid program id"},
        {"a bad date before a bad based_on",
         [](RulePack& p) {
             // The end lacks its Z and based_on is no digest, and the dates come first. Taken
             // alone, based_on has its own steps: 63 digits fail as an odd number, 62 decode to 31
             // bytes and fail as not being a SHA-256 digest, and 64 pass in either case.
             p.filter.end_utc = "x";
             p.based_on = "x";
         },
         "rule dates must be UTC"},
    };
    return cases;
}

// The same unknown format can give three messages, depending on what else the pack holds: one for
// vizeroz/3 features, then one for logging, and "unsupported rule format" only when no earlier
// rule applies. Moving a rule in validate can therefore change a message here although the same
// packs are still refused.
TEST(PackValidation, EveryRuleInItsOrder) {
    // The table holds the English wording, so this guard has to live until the last row is
    // checked.
    const kelvorn::test::InEnglish in_english;
    // EXPECT rather than ASSERT lets the remaining rows run after a failure, and the name tells
    // which one it was.
    for (const Case& c : pack_cases()) EXPECT_EQ(pack_verdict(changed(c.change)), c.message) << c.name;
}

// Whatever a pack holds, valid or not, its written forms read back equal.
TEST(PackValidation, EveryPackOfTheTableReadsBackFromEveryOutput) {
    // No language guard is needed here, since this test compares no messages.
    for (const Case& c : pack_cases()) {
        // Never validated, on purpose: reading has to accept refused packs as well, such as one
        // with version 0 or a range from 5 to 4, and give back exactly what was written. Refusing
        // them is left to validate.
        const RulePack p = changed(c.change);
        EXPECT_EQ(RulePack::from_text(json::compact(p)), p) << c.name;
        EXPECT_EQ(RulePack::from_bytes(json::pretty(p)), p) << c.name;
        EXPECT_EQ(RulePack::from_content(json::to_value(p)), p) << c.name;
        const std::string canonical = crypto::canonical(p);
        // Compares bytes and not packs, so a value that reads back equal but is written in another
        // way is caught as well.
        EXPECT_EQ(crypto::canonical(RulePack::from_text(canonical)), canonical) << c.name;
    }
}

// Calls the recipe's own validate, without a pack around it, so the rules of the pack cannot
// answer first.
TEST(RecipeValidation, EveryRuleInItsOrder) {
    const kelvorn::test::InEnglish in_english;
    using G = export_::GroupBy;
    // Like Case, but the change works on a recipe and the row may also supply a reference program.
    struct RecipeCase {
        const char* name;
        std::function<void(export_::ExportRule&)> change;
        std::string message;
        // Last and with a default, so that rows which do not depend on a program can leave it out.
        std::optional<std::string> reference_program = std::nullopt;
    };
    // Gives n distinct names, F0, F1 and so on, so that 32 passing and 33 failing depends on the
    // count alone. The rows that use it capture it by reference; it must stay declared ahead of
    // the table and in the same scope.
    const auto fields = [](std::size_t n) {
        std::vector<std::string> out;
        for (std::size_t i = 0; i < n; ++i) out.push_back("F" + std::to_string(i));
        return out;
    };
    // Some rows fix an order among the field rules. "call" twice is refused as a repeat although
    // the name is also malformed, so the list is checked as a whole before its names. After that
    // the names go one by one: with a prefixed name first and a bad one second the prefix is
    // reported, and the other way round the bad name is. The name row with 127 letters between two
    // spaces totals 129 bytes, so outer spaces count towards the limit of 128.
    const std::vector<RecipeCase> cases = {
        {"by station", [](export_::ExportRule&) {}, "(valid)"},
        {"empty id", [](export_::ExportRule& r) { r.id = ""; }, "invalid export recipe id"},
        {"id of 64", [](export_::ExportRule& r) { r.id = std::string(64, 'a'); }, "(valid)"},
        {"id of 65", [](export_::ExportRule& r) { r.id = std::string(65, 'a'); }, "invalid export recipe id"},
        {"id with a dot", [](export_::ExportRule& r) { r.id = "a.b"; }, "invalid export recipe id"},
        {"id with a space", [](export_::ExportRule& r) { r.id = "a b"; }, "invalid export recipe id"},
        {"id with a non-ASCII letter", [](export_::ExportRule& r) { r.id = "zażółć"; }, "invalid export recipe id"},
        {"id of every kind", [](export_::ExportRule& r) { r.id = "Ab_9-z"; }, "(valid)"},
        {"bad id and name", [](export_::ExportRule& r) { r.id = ""; r.name = ""; }, "invalid export recipe id"},
        {"name of spaces", [](export_::ExportRule& r) { r.name = "   "; }, "invalid export recipe name"},
        {"name of ideographic spaces", [](export_::ExportRule& r) { r.name = "\u3000\u3000"; }, "invalid export recipe name"},
        {"name of 128", [](export_::ExportRule& r) { r.name = std::string(128, 'n'); }, "(valid)"},
        {"name of 129", [](export_::ExportRule& r) { r.name = std::string(129, 'n'); }, "invalid export recipe name"},
        {"name of 127 between spaces", [](export_::ExportRule& r) { r.name = " " + std::string(127, 'n') + " "; },
         "invalid export recipe name"},
        {"name of 65 two-byte letters", [](export_::ExportRule& r) {
             // Emptied first, because by_station_recipe already gives the recipe a name.
             r.name.clear();
             // The letter takes two bytes in UTF-8, so 65 of them make 130. The refusal shows that
             // the limit of 128 counts bytes and not letters.
             for (int i = 0; i < 65; ++i) r.name += "ł";
         },
         "invalid export recipe name"},
        {"no grouping", [](export_::ExportRule& r) { r.group_by.clear(); }, "export must group by station_call"},
        {"date only", [](export_::ExportRule& r) { r.group_by = {G::utc_date}; }, "export must group by station_call"},
        {"station twice", [](export_::ExportRule& r) { r.group_by = {G::station_call, G::utc_date, G::station_call}; },
         "invalid export grouping"},
        {"all four with a program",
         [](export_::ExportRule& r) { r.group_by = {G::station_call, G::utc_date, G::local_reference, G::activity}; },
         "(valid)", "POTA"},
        {"all four without a program",
         [](export_::ExportRule& r) { r.group_by = {G::station_call, G::utc_date, G::local_reference, G::activity}; },
         "local_reference grouping requires reference_program"},
        {"five with station",
         [](export_::ExportRule& r) {
             // station_call is present and the row passes "POTA", so neither the station rule nor
             // the program rule applies; five entries with utc_date repeated are the fault.
             r.group_by = {G::station_call, G::utc_date, G::local_reference, G::activity, G::utc_date};
         },
         "invalid export grouping", "POTA"},
        {"five without station",
         [](export_::ExportRule& r) {
             // Also five entries with repeats, but no station_call. Its absence must be reported
             // before the count or the repeats.
             r.group_by = {G::utc_date, G::utc_date, G::local_reference, G::activity, G::utc_date};
         },
         "export must group by station_call"},
        {"no required fields", [](export_::ExportRule& r) { r.required_fields.clear(); }, "(valid)"},
        {"32 fields", [&](export_::ExportRule& r) { r.required_fields = fields(32); }, "(valid)"},
        {"33 fields", [&](export_::ExportRule& r) { r.required_fields = fields(33); }, "invalid required fields"},
        {"CALL twice", [](export_::ExportRule& r) { r.required_fields = {"CALL", "CALL"}; }, "invalid required fields"},
        {"call twice", [](export_::ExportRule& r) { r.required_fields = {"call", "call"}; }, "invalid required fields"},
        {"call once", [](export_::ExportRule& r) { r.required_fields = {"call"}; }, "invalid required ADIF field"},
        {"a hyphen", [](export_::ExportRule& r) { r.required_fields = {"MY-CALL"}; }, "invalid required ADIF field"},
        {"empty field", [](export_::ExportRule& r) { r.required_fields = {""}; }, "invalid required ADIF field"},
        {"field of 64", [](export_::ExportRule& r) { r.required_fields = {std::string(64, 'F')}; }, "(valid)"},
        {"field of 65", [](export_::ExportRule& r) { r.required_fields = {std::string(65, 'F')}; },
         "invalid required ADIF field"},
        {"internal field", [](export_::ExportRule& r) { r.required_fields = {"APP_KELVORN_ACTIVITY_ID"}; },
         "internal metadata is not an export requirement"},
        {"the prefix alone", [](export_::ExportRule& r) { r.required_fields = {"APP_KELVORN_"}; },
         "internal metadata is not an export requirement"},
        {"eleven bytes of it", [](export_::ExportRule& r) { r.required_fields = {"APP_KELVORN"}; }, "(valid)"},
        {"another app's field", [](export_::ExportRule& r) { r.required_fields = {"APP_OTHER_X"}; }, "(valid)"},
        {"invalid second after a prefixed first",
         [](export_::ExportRule& r) { r.required_fields = {"APP_KELVORN_X", "bad"}; },
         "internal metadata is not an export requirement"},
        {"prefixed second after an invalid first",
         [](export_::ExportRule& r) { r.required_fields = {"bad", "APP_KELVORN_X"}; }, "invalid required ADIF field"},
    };
    for (const RecipeCase& c : cases) {
        // A new valid recipe for each row, since the change edits it in place.
        export_::ExportRule r = by_station_recipe();
        c.change(r);
        EXPECT_EQ(recipe_verdict(r, c.reference_program), c.message) << c.name;
    }
}

// Checks how raw text becomes the value that is counted, once for each of the three kinds of
// values. A text that does not fit yields nothing; it is not an error to be thrown.
TEST(CountedFieldNormalize, RangeListAndPattern) {
    // Both ends belong to the range, as 300 is accepted while 4 and 301 are not. The result is
    // written anew from the number, so "+05" and " 0300" with a tab come back as "5" and "300".
    const CountedField ranged = counted(range(5, 300));
    // The raw text is trimmed and put in capitals before it is looked up, so " b1 " finds "B1".
    const CountedField listed = counted(list({"A", "B1"}));
    // The pattern sees the trimmed text in capitals: " abc " is tested and returned as "ABC". An
    // empty text or a lone ideographic space gives no value.
    const CountedField patterned = counted(pattern("^[A-Z]+$"));
    struct Case {
        // Points at one of the three fields above, which outlive the table, so rows can share a
        // field without copying it.
        const CountedField* field;
        const char* raw;
        // The normal form expected, or nullopt when the raw text must be refused.
        std::optional<std::string> normal;
    };
    // Length and size are tested apart. A 5 padded with zeros to 32 bytes passes and one zero more
    // is refused, although the number is the same. 4294967296 is one more than a uint32_t can
    // hold, and the long run of nines is far beyond that; both must give nothing rather than a
    // wrapped number.
    const std::vector<Case> cases = {
        {&ranged, "+05", "5"},
        {&ranged, " 0300\t", "300"},
        {&ranged, "301", std::nullopt},
        {&ranged, "4", std::nullopt},
        {&ranged, "-5", std::nullopt},
        {&ranged, "+", std::nullopt},
        {&ranged, "4294967296", std::nullopt},
        {&ranged, "00000000000000000000000000000005", "5"},
        {&ranged, "000000000000000000000000000000005", std::nullopt},  // 33 bytes
        {&ranged, "99999999999999999999999999999999", std::nullopt},
        {&listed, " b1 ", "B1"},
        {&listed, "C", std::nullopt},
        {&patterned, " abc ", "ABC"},
        {&patterned, "", std::nullopt},
        {&patterned, "\u3000", std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(c.field->normalize(c.raw), c.normal) << c.raw;
}

}  // namespace
}  // namespace kelvorn::rules::testing_support
