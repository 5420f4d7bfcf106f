// Which contacts are valid, which message the first broken rule gives, how IOTA
// fields become references, and the locator helpers.
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/error.hpp"
#include "base/time.hpp"
#include "model/model.hpp"
#include "model/validate.hpp"

namespace kelvorn::model {
namespace {

using Edit = std::function<void(Qso&)>;

// Station, call and operator refusals share this one text, and run() compares the whole message
// for equality. A change of wording in validate() therefore has to be made here too.
const std::string CALLSIGN_MESSAGE = "callsigns must be uppercase ASCII, digits or / (1..32 characters)";
// Expected for an empty name, a name over 64 bytes and a name with a byte outside the set, so one
// text covers both length and alphabet.
const std::string NAME_MESSAGE = "extra field names must be ADIF names: uppercase, digits or _";

// Sets just the six texts a contact needs and leaves the rest at their defaults. Cases start from
// a fresh copy, so a refusal can be put down to the case's own edit.
Qso valid_qso() {
    Qso q;
    q.station_callsign = "SP1ABC";
    q.call = "DL2XYZ";
    q.operator_ = "SP1ABC";
    q.start_utc = "2024-05-01T12:00:00Z";
    q.band = "20m";
    q.mode = "FT8";
    return q;
}

// The message validate() throws, or "" when the contact passes.
std::string outcome(const Qso& q) {
    // Only Error is turned into text. An exception of another type leaves this helper and
    // GoogleTest reports it as a failure of the running test, so it cannot pass for a refusal.
    try {
        q.validate();
        return "";
    } catch (const Error& e) {
        return e.full_message();
    }
}

// Asks the time parser itself for the expected text, so the cases for malformed times follow the
// parser's wording instead of repeating it here.
std::string parser_message(std::string_view text) {
    try {
        base::parse_rfc3339(text);
    } catch (const Error& e) {
        return e.full_message();
    }
    // Reached when the parser accepts the text. It is a message validate() is not expected to
    // give, so a wrongly chosen bad text shows up as a mismatch and not as a silent pass.
    return "<parses>";
}

// Builds n well-formed entries with distinct names, APP_X_0 up to APP_X_128 for n = 129. The names
// must differ because a map would merge equal ones and the count would fall short of the limit
// under test.
std::map<std::string, std::string> numbered_fields(int n) {
    std::map<std::string, std::string> m;
    for (int i = 0; i < n; ++i) m["APP_X_" + std::to_string(i)] = "1";
    return m;
}

// The running number keeps the codes apart, C0 to C32 for n = 33, so that the count is the only
// rule these references can break and "duplicate reference" cannot interfere.
std::vector<Reference> numbered_references(int n, const std::string& code_prefix = "C") {
    std::vector<Reference> refs;
    for (int i = 0; i < n; ++i) refs.push_back({"POTA", code_prefix + std::to_string(i), Side::remote});
    return refs;
}

// The code is stored exactly as written, without trimming or change of case. R("eu-005") and
// R("EU-005") are thus two different references, which some of the lifting cases rely on.
Reference R(std::string code) { return {"IOTA", std::move(code), Side::remote}; }
Reference L(std::string code) { return {"IOTA", std::move(code), Side::local}; }

// The edit is applied to a fresh valid contact, and the message must match in full, not just as a
// part.
struct Case {
    std::string name;
    Edit edit;
    std::string message;  // "" when the contact passes
};

// Every case gets its own contact, so edits do not add up from one case to the next. EXPECT_EQ
// does not stop the loop, so one run lists all failing cases, each with its name.
void run(const std::vector<Case>& cases) {
    for (const Case& c : cases) {
        Qso q = valid_qso();
        c.edit(q);
        EXPECT_EQ(outcome(q), c.message) << c.name;
    }
}

// The other validation tests rest on this one. If the unedited contact were refused, their
// messages would say nothing about the edits.
TEST(QsoValidate, TheBaseContactPasses) { EXPECT_EQ(outcome(valid_qso()), ""); }

TEST(QsoValidate, Callsigns) {
    // Returns an edit that sets the SWL field. The inner lambda copies the value because it
    // outlives the parameter. The cases hold swl itself by reference, which works because run()
    // finishes before this scope ends.
    const auto swl = [](std::string value) { return [value](Qso& q) { q.fields["SWL"] = value; }; };
    // A hyphen is accepted in the station and operator callsigns only when the SWL field is
    // exactly "Y"; "y", "YES", "Y " and "N" do not count, and the call refuses a hyphen even then.
    // The length limit still applies: 32 hyphens and an "A" make 33 characters and are refused.
    run({
        {"slash_and_digits_anywhere", [](Qso& q) { q.station_callsign = "/9A/1"; q.call = "9A/DL2XYZ/P"; q.operator_ = "0/"; }, ""},
        {"32_characters", [](Qso& q) { q.call = std::string(32, 'A'); }, ""},
        {"33_characters", [](Qso& q) { q.call = std::string(33, 'A'); }, CALLSIGN_MESSAGE},
        {"empty_station", [](Qso& q) { q.station_callsign.clear(); }, CALLSIGN_MESSAGE},
        {"empty_call", [](Qso& q) { q.call.clear(); }, CALLSIGN_MESSAGE},
        {"empty_operator", [](Qso& q) { q.operator_.clear(); }, CALLSIGN_MESSAGE},
        {"lowercase_station", [](Qso& q) { q.station_callsign = "SP1aBC"; }, CALLSIGN_MESSAGE},
        {"lowercase_call", [](Qso& q) { q.call = "dl2xyz"; }, CALLSIGN_MESSAGE},
        {"lowercase_operator", [](Qso& q) { q.operator_ = "SP1ABc"; }, CALLSIGN_MESSAGE},
        {"space", [](Qso& q) { q.call = "DL2 XYZ"; }, CALLSIGN_MESSAGE},
        {"backslash", [](Qso& q) { q.call = "DL2XYZ\\P"; }, CALLSIGN_MESSAGE},
        {"non_ascii_letter", [](Qso& q) { q.call = "DL2XÝZ"; }, CALLSIGN_MESSAGE},
        {"fullwidth_letter", [](Qso& q) { q.call = "DL2XY\xef\xbc\xba"; }, CALLSIGN_MESSAGE},
        {"hyphen_in_station", [](Qso& q) { q.station_callsign = "SP-1234"; }, CALLSIGN_MESSAGE},
        {"hyphen_in_operator", [](Qso& q) { q.operator_ = "SP-1234"; }, CALLSIGN_MESSAGE},
        {"swl_hyphen_in_station", [&](Qso& q) { swl("Y")(q); q.station_callsign = "SP-1234"; }, ""},
        {"swl_hyphen_in_operator", [&](Qso& q) { swl("Y")(q); q.operator_ = "-SP-1234-"; }, ""},
        {"swl_hyphen_in_call", [&](Qso& q) { swl("Y")(q); q.call = "DL-2XYZ"; }, CALLSIGN_MESSAGE},
        {"swl_lowercase_y", [&](Qso& q) { swl("y")(q); q.station_callsign = "SP-1234"; }, CALLSIGN_MESSAGE},
        {"swl_yes", [&](Qso& q) { swl("YES")(q); q.operator_ = "SP-1234"; }, CALLSIGN_MESSAGE},
        {"swl_y_with_space", [&](Qso& q) { swl("Y ")(q); q.operator_ = "SP-1234"; }, CALLSIGN_MESSAGE},
        {"swl_n", [&](Qso& q) { swl("N")(q); q.station_callsign = "SP-1234"; }, CALLSIGN_MESSAGE},
        {"lowercase_swl_name_is_no_report",
         [](Qso& q) { q.fields["swl"] = "Y"; q.station_callsign = "SP-1234"; }, CALLSIGN_MESSAGE},
        {"swl_hyphen_33_characters",
         [&](Qso& q) { swl("Y")(q); q.station_callsign = std::string(32, '-') + "A"; }, CALLSIGN_MESSAGE},
    });
}

TEST(QsoValidate, Times) {
    // Leaves end_utc unset, so these cases exercise the start alone.
    const auto start = [](std::string t) { return [t](Qso& q) { q.start_utc = t; }; };
    // Sets both ends, so that the order rule has something to compare.
    const auto span = [](std::string s, std::string e) {
        return [s, e](Qso& q) { q.start_utc = s; q.end_utc = e; };
    };
    // The order is judged by the instants and not by the texts: "12:00:00Z" and "12:00:00.000Z"
    // count as equal and pass, while .4999 after a start at .5 is early. The final letter is
    // judged as text, so "+00:00" and "z" are refused although they name the same instant as "Z".
    std::vector<Case> cases = {
        {"fraction_and_z", start("2024-05-01T12:00:00.123456789Z"), ""},
        {"numeric_zero_offset", start("2024-05-01T12:00:00+00:00"), "start_utc must end in Z"},
        {"negative_zero_offset", start("2024-05-01T12:00:00-00:00"), "start_utc must end in Z"},
        {"lowercase_z", start("2024-05-01T12:00:00z"), "start_utc must end in Z"},
        {"other_offset", start("2024-05-01T14:00:00+02:00"), "start_utc must end in Z"},
        {"end_equal_to_start", span("2024-05-01T12:00:00Z", "2024-05-01T12:00:00Z"), ""},
        {"end_equal_written_differently", span("2024-05-01T12:00:00Z", "2024-05-01T12:00:00.000Z"), ""},
        {"end_after_start", span("2024-05-01T12:00:00Z", "2024-05-01T12:00:01Z"), ""},
        {"end_one_second_early", span("2024-05-01T12:00:00Z", "2024-05-01T11:59:59Z"),
         "QSO cannot end before it starts"},
        {"end_early_by_a_fraction", span("2024-05-01T12:00:00.5Z", "2024-05-01T12:00:00.4999Z"),
         "QSO cannot end before it starts"},
        {"end_late_by_a_nanosecond", span("2024-05-01T12:00:00.5Z", "2024-05-01T12:00:00.500000001Z"), ""},
        {"end_on_the_previous_day", span("2024-05-01T00:00:00Z", "2024-04-30T23:59:59.999Z"),
         "QSO cannot end before it starts"},
        {"end_in_a_later_year", span("2024-12-31T23:59:59Z", "2025-01-01T00:00:00Z"), ""},
        {"end_numeric_zero_offset", span("2024-05-01T12:00:00Z", "2024-05-01T12:05:00+00:00"),
         "end_utc must end in Z"},
        {"end_lowercase_z", span("2024-05-01T12:00:00Z", "2024-05-01T12:05:00z"), "end_utc must end in Z"},
        // The form is judged before the order, even when the end is also early.
        {"end_early_and_not_z", span("2024-05-01T12:00:00Z", "2024-05-01T13:00:00+02:00"),
         "end_utc must end in Z"},
    };
    // A text that is no date-time at all gives the parser's own message.
    for (const std::string bad : {"", "2024-05-01", "yesterday", "2024-02-30T12:00:00Z", "2024-05-01T12:00:00Zx"}) {
        // Each bad text is tried in both places, and the text itself becomes part of the case
        // name, since the message alone would not tell which one failed.
        cases.push_back({"start '" + bad + "'", start(bad), parser_message(bad)});
        // The start is well formed here, so the parser's message can only come from the end. An
        // end set to the empty text is not the same as an unset one: it is parsed and refused,
        // while the base contact without an end passes.
        cases.push_back({"end '" + bad + "'", span("2024-05-01T12:00:00Z", bad), parser_message(bad)});
    }
    run(cases);
}

TEST(QsoValidate, LengthsAndRanges) {
    // Most limits are tested in pairs, the last accepted size and the first refused one. Sizes are
    // bytes: in band_counts_bytes, 8 letters, four two-byte letters and one more byte make 8 + 8 +
    // 1 = 17, over the limit of 16, though there are far fewer characters. An absent frequency
    // passes but 0 does not, so absence must not be written as 0.
    run({
        {"band_16_bytes", [](Qso& q) { q.band = std::string(16, 'b'); }, ""},
        {"band_17_bytes", [](Qso& q) { q.band = std::string(17, 'b'); }, "invalid band"},
        {"band_empty", [](Qso& q) { q.band.clear(); }, "invalid band"},
        {"band_counts_bytes", [](Qso& q) { q.band = std::string(8, 'b') + "ąąąą\xc4"; }, "invalid band"},
        {"mode_32_bytes", [](Qso& q) { q.mode = std::string(32, 'm'); }, ""},
        {"mode_33_bytes", [](Qso& q) { q.mode = std::string(33, 'm'); }, "invalid mode"},
        {"mode_empty", [](Qso& q) { q.mode.clear(); }, "invalid mode"},
        {"comment_4096_bytes", [](Qso& q) { q.comment = std::string(4096, 'c'); }, ""},
        {"comment_4097_bytes", [](Qso& q) { q.comment = std::string(4097, 'c'); }, "QSO exceeds limits"},
        {"comment_may_hold_controls", [](Qso& q) { q.comment = "a\r\n\x01"; }, ""},
        {"32_references", [](Qso& q) { q.references = numbered_references(32); }, ""},
        {"33_references", [](Qso& q) { q.references = numbered_references(33); }, "QSO exceeds limits"},
        // The count is judged before any reference is looked at.
        {"33_empty_references", [](Qso& q) { q.references = std::vector<Reference>(33, Reference{}); }, "QSO exceeds limits"},
        {"frequency_absent", [](Qso& q) { q.frequency_hz.reset(); }, ""},
        {"frequency_0", [](Qso& q) { q.frequency_hz = 0; }, "invalid frequency"},
        {"frequency_1", [](Qso& q) { q.frequency_hz = 1; }, ""},
        {"frequency_10e12", [](Qso& q) { q.frequency_hz = 1'000'000'000'000; }, ""},
        {"frequency_10e12_plus_1", [](Qso& q) { q.frequency_hz = 1'000'000'000'001; }, "invalid frequency"},
        {"frequency_u64_max", [](Qso& q) { q.frequency_hz = UINT64_MAX; }, "invalid frequency"},
        {"submode_32_bytes", [](Qso& q) { q.submode = std::string(32, 's'); }, ""},
        {"submode_33_bytes", [](Qso& q) { q.submode = std::string(33, 's'); }, "invalid submode"},
        {"rst_sent_32_bytes", [](Qso& q) { q.rst_sent = std::string(32, '5'); }, ""},
        {"rst_sent_33_bytes", [](Qso& q) { q.rst_sent = std::string(33, '5'); }, "invalid signal report"},
        {"rst_rcvd_33_bytes", [](Qso& q) { q.rst_rcvd = std::string(33, '5'); }, "invalid signal report"},
        {"grids_empty", [](Qso& q) { q.gridsquare.clear(); q.my_gridsquare.clear(); }, ""},
        {"grids_valid", [](Qso& q) { q.gridsquare = "jo91"; q.my_gridsquare = "KO02ab12"; }, ""},
        {"gridsquare_3", [](Qso& q) { q.gridsquare = "JO9"; }, "invalid grid locator"},
        {"my_gridsquare_3", [](Qso& q) { q.my_gridsquare = "JO9"; }, "invalid grid locator"},
        {"gridsquare_untrimmed", [](Qso& q) { q.gridsquare = "JO91 "; }, "invalid grid locator"},
    });
}

TEST(QsoValidate, ExtraFields) {
    // Uses operator[] on the map, so the edit adds the entry or replaces one of the same name.
    const auto field = [](std::string name, std::string value) {
        return [name, value](Qso& q) { q.fields[name] = value; };
    };
    // Within one entry the name's form comes first, then the clash with a core field, then the
    // value. So "call" gives the name message, and BAND with an empty value gives the clash
    // message. The count precedes them all: 127 good entries and two bad ones make 129 and report
    // the count. In values, U+0080 to U+009F are refused like the ASCII controls, while U+00A0
    // passes. The NUL case passes a length of 3, because a plain literal would end at the NUL.
    std::vector<Case> cases = {
        {"128_fields", [](Qso& q) { q.fields = numbered_fields(128); }, ""},
        {"129_fields", [](Qso& q) { q.fields = numbered_fields(129); }, "too many extra fields"},
        {"129_fields_with_bad_names",
         [](Qso& q) { q.fields = numbered_fields(127); q.fields["call"] = ""; q.fields["CALL"] = "\r"; },
         "too many extra fields"},
        {"name_64_bytes", field(std::string(64, 'N'), "1"), ""},
        {"name_65_bytes", field(std::string(65, 'N'), "1"), NAME_MESSAGE},
        {"name_empty", field("", "1"), NAME_MESSAGE},
        {"name_digits_and_underscore", field("_0_9_", "1"), ""},
        {"name_mixed_case", field("Iota", "EU-005"), NAME_MESSAGE},
        {"name_with_hyphen", field("APP-X", "1"), NAME_MESSAGE},
        {"name_with_space", field("APP X", "1"), NAME_MESSAGE},
        {"name_non_ascii", field("ÄPP", "1"), NAME_MESSAGE},
        {"value_empty", field("NOTES", ""), "invalid value for extra field NOTES"},
        {"value_4096_bytes", field("NOTES", std::string(4096, 'v')), ""},
        {"value_4097_bytes", field("NOTES", std::string(4097, 'v')), "invalid value for extra field NOTES"},
        {"value_tab_and_line_feed", field("NOTES", "a\tb\nc\n"), ""},
        {"value_carriage_return", field("NOTES", "a\r\nb"), "invalid value for extra field NOTES"},
        {"value_nul", field("NOTES", std::string("a\0b", 3)), "invalid value for extra field NOTES"},
        {"value_u001f", field("NOTES", "a\x1f"), "invalid value for extra field NOTES"},
        {"value_space_and_tilde", field("NOTES", " ~"), ""},
        {"value_u007f", field("NOTES", "a\x7f"), "invalid value for extra field NOTES"},
        {"value_u0080", field("NOTES", "a\xc2\x80"), "invalid value for extra field NOTES"},
        {"value_u0085", field("NOTES", "a\xc2\x85"), "invalid value for extra field NOTES"},
        {"value_u009f", field("NOTES", "a\xc2\x9f"), "invalid value for extra field NOTES"},
        {"value_u00a0", field("NOTES", "a\xc2\xa0"), ""},
        {"value_u2028_and_emoji", field("NOTES", "\xe2\x80\xa8\xf0\x9f\x93\xbb"), ""},
        {"value_ill_formed_utf8", field("NOTES", "a\xff"), "invalid value for extra field NOTES"},
        {"value_encoded_surrogate", field("NOTES", "\xed\xa0\x80"), "invalid value for extra field NOTES"},
        // Entries are judged one by one in byte order of their names.
        {"core_name_before_bad_name", [](Qso& q) { q.fields["ZZ-"] = "1"; q.fields["CALL"] = "1"; },
         "CALL is already a field of this record; it cannot also be an extra field"},
        {"bad_value_before_bad_name", [](Qso& q) { q.fields["ZZ-"] = "1"; q.fields["A"] = ""; },
         "invalid value for extra field A"},
        {"core_name_before_its_value", field("BAND", ""),
         "BAND is already a field of this record; it cannot also be an extra field"},
        {"lowercase_core_name", field("call", "1"), NAME_MESSAGE},
        {"near_core_names", [](Qso& q) { q.fields["CALL_"] = "1"; q.fields["MY_CALL"] = "1"; q.fields["FREQ_RX"] = "1"; }, ""},
    };
    // These names are well formed and "x" is an acceptable value, so only the clash with the
    // record's own fields can refuse them. The date and time names are included although the
    // record keeps date and time together in start_utc and end_utc.
    for (const char* core : {"BAND", "CALL", "FREQ", "MODE", "COMMENT", "SUBMODE", "TIME_ON", "OPERATOR",
                             "QSO_DATE", "RST_RCVD", "RST_SENT", "TIME_OFF", "GRIDSQUARE", "QSO_DATE_OFF",
                             "MY_GRIDSQUARE", "STATION_CALLSIGN"})
        cases.push_back({std::string("core_") + core, field(core, "x"),
                         std::string(core) + " is already a field of this record; it cannot also be an extra field"});
    run(cases);
}

// Stops at 0x7F because a single higher byte is not valid UTF-8 by itself; the table above covers
// multi-byte characters.
TEST(QsoValidate, EveryAsciiByteOfExtraFields) {
    // A name takes A-Z, digits and "_"; a value every printable byte, TAB and LF.
    for (int b = 0; b < 0x80; ++b) {
        const char c = static_cast<char>(b);
        // The two rules are spelled out again here, independently of validate(), so that a change
        // to its character sets shows up as the exact bytes that differ.
        const bool in_name = (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
        const bool in_value = (b >= 0x20 && b < 0x7F) || c == '\t' || c == '\n';
        Qso named = valid_qso();
        // The prefix keeps the name from being empty and from matching a core field, so the last
        // byte alone decides. Adding a char to a std::string also keeps a NUL, so b = 0 is really
        // tested.
        named.fields[std::string("APP_") + c] = "1";
        // Prints the number b and not the character, so that control bytes stay readable in a
        // failure.
        EXPECT_EQ(outcome(named), in_name ? "" : NAME_MESSAGE) << b;
        Qso valued = valid_qso();
        // The leading "a" keeps the value from being empty, which would be refused for another
        // reason.
        valued.fields["NOTES"] = std::string("a") + c;
        EXPECT_EQ(outcome(valued), in_value ? "" : "invalid value for extra field NOTES") << b;
    }
}

TEST(QsoValidate, References) {
    const auto refs = [](std::vector<Reference> r) { return [r](Qso& q) { q.references = r; }; };
    // This and the next constant differ only in their side. A contact may hold both, because a
    // duplicate means the same program, code and side, compared without folding case.
    const Reference eu_remote{"IOTA", "EU-005", Side::remote};
    const Reference eu_local{"IOTA", "EU-005", Side::local};
    run({
        {"both_sides", refs({eu_remote, eu_local}), ""},
        {"same_side_twice", refs({eu_remote, eu_local, eu_remote}), "duplicate reference"},
        {"codes_differ_in_case", refs({eu_remote, {"IOTA", "eu-005", Side::remote}}), ""},
        {"programs_differ", refs({eu_remote, {"WWFF", "EU-005", Side::remote}}), ""},
        {"program_empty", refs({{"", "EU-005", Side::remote}}), "invalid reference"},
        {"code_empty", refs({{"IOTA", "", Side::remote}}), "invalid reference"},
        {"program_and_code_128", refs({{std::string(128, 'P'), std::string(128, 'c'), Side::local}}), ""},
        {"program_129", refs({{std::string(129, 'P'), "EU-005", Side::local}}), "invalid reference"},
        {"code_129", refs({{"IOTA", std::string(129, 'c'), Side::local}}), "invalid reference"},
        // Each reference is judged whole before the next one.
        {"duplicate_before_invalid", refs({eu_remote, eu_remote, {"", "", Side::remote}}), "duplicate reference"},
        {"invalid_before_duplicate", refs({eu_remote, {"", "", Side::remote}, eu_remote}), "invalid reference"},
    });
}

// One breaker per check, in the order the checks run. For each i the contact
// breaks checks i, i+1, ... at once and must report check i.
TEST(QsoValidate, ReportsTheFirstBrokenRule) {
    // The position in this list is what is tested: a new check in validate() needs its breaker at
    // the matching place. field_count uses try_emplace and does not assign the map, so the entries
    // of later breakers stay; 129 and those three make 132, still over the limit. The breakers
    // that overwrite each other are end_form with end_order, and reference with duplicate.
    const std::vector<Case> breakers = {
        {"callsign", [](Qso& q) { q.call = "dl2xyz"; }, CALLSIGN_MESSAGE},
        {"start_form", [](Qso& q) { q.start_utc = "2024-05-01T12:00:00+00:00"; }, "start_utc must end in Z"},
        {"band", [](Qso& q) { q.band.clear(); }, "invalid band"},
        {"mode", [](Qso& q) { q.mode.clear(); }, "invalid mode"},
        {"limits", [](Qso& q) { q.comment = std::string(4097, 'c'); }, "QSO exceeds limits"},
        {"frequency", [](Qso& q) { q.frequency_hz = 0; }, "invalid frequency"},
        {"submode", [](Qso& q) { q.submode = std::string(33, 's'); }, "invalid submode"},
        {"report", [](Qso& q) { q.rst_sent = std::string(33, '5'); }, "invalid signal report"},
        {"grid", [](Qso& q) { q.my_gridsquare = "JO9"; }, "invalid grid locator"},
        {"end_form", [](Qso& q) { q.end_utc = "2024-05-01T11:00:00+00:00"; }, "end_utc must end in Z"},
        {"end_order", [](Qso& q) { q.end_utc = "2024-05-01T11:00:00Z"; }, "QSO cannot end before it starts"},
        {"field_count", [](Qso& q) { for (const auto& [name, value] : numbered_fields(129)) q.fields.try_emplace(name, value); }, "too many extra fields"},
        // "AAA-" < "CALL" < "X": the entries are judged in this order.
        {"field_name", [](Qso& q) { q.fields["AAA-"] = "1"; }, NAME_MESSAGE},
        {"field_core", [](Qso& q) { q.fields["CALL"] = "1"; },
         "CALL is already a field of this record; it cannot also be an extra field"},
        {"field_value", [](Qso& q) { q.fields["X"] = ""; }, "invalid value for extra field X"},
        {"reference", [](Qso& q) { q.references = {R("")}; }, "invalid reference"},
        {"duplicate", [](Qso& q) { q.references = {R("EU-005"), R("EU-005")}; }, "duplicate reference"},
    };
    // The first round breaks all the rules at once, the last one only the duplicate rule. Moving
    // two checks in validate() makes at least one round report the wrong message.
    for (std::size_t i = 0; i < breakers.size(); ++i) {
        // A fresh contact is needed in each round, because breakers before i must leave no trace.
        // In the loop below j is compared before it is lowered, so the last edit applied is number
        // i, and for i = 0 the unsigned index is not used once it has reached zero.
        Qso q = valid_qso();
        // Later breakers first, so that an earlier one wins where two set one field.
        for (std::size_t j = breakers.size(); j-- > i;) breakers[j].edit(q);
        EXPECT_EQ(outcome(q), breakers[i].message) << "first broken: " << breakers[i].name;
    }
}

TEST(QsoValidate, LeavesTheContactAsItWas) {
    Qso q = valid_qso();
    // A lowercase IOTA field is something lift_reference_fields() would remove and turn into a
    // reference. validate() must accept it and leave it in place.
    q.fields["IOTA"] = "eu-005";
    // Lifting would also sort these two, so the comparison shows that validate() does not reorder
    // references either.
    q.references = {{"POTA", "B", Side::local}, {"POTA", "A", Side::remote}};
    const Qso before = q;
    q.validate();
    EXPECT_EQ(q, before);
}

// Holds the full expected references, in order, and the fields that remain. Everything else in the
// contact is expected to stay as the edit left it.
struct LiftCase {
    std::string name;
    Edit edit;
    std::vector<Reference> references;
    std::map<std::string, std::string> fields;
};

TEST(QsoLiftReferenceFields, MovesIotaFieldsIntoSortedReferences) {
    // Replaces the whole map, so the fields listed in a case are all the contact has.
    const auto fields = [](std::map<std::string, std::string> f) { return [f](Qso& q) { q.fields = f; }; };
    // IOTA gives remote references and MY_IOTA local ones. From " eu-005,,EU-005,af-004" the blank
    // piece is dropped, the other three are trimmed and upper-cased, EU-005 is kept once, and
    // sorting puts AF-004 first. A field with nothing but separators still disappears. Existing
    // references are not upper-cased, so a stored "eu-005" stays beside the lifted "EU-005". Some
    // literals are split in two because a hex escape would swallow a following "e" as another
    // digit.
    const std::vector<LiftCase> cases = {
        {"items_trimmed_upper_cased_once_each", fields({{"IOTA", " eu-005,,EU-005,af-004"}}),
         {R("AF-004"), R("EU-005")}, {}},
        {"my_iota_is_local", fields({{"MY_IOTA", "eu-005"}, {"QSL_RCVD", "Y"}}), {L("EU-005")}, {{"QSL_RCVD", "Y"}}},
        {"both_names_remote_before_local", fields({{"MY_IOTA", "EU-005"}, {"IOTA", "EU-005"}}),
         {R("EU-005"), L("EU-005")}, {}},
        {"only_commas_and_spaces", fields({{"IOTA", " , ,\t,"}, {"MY_IOTA", ""}}), {}, {}},
        {"unicode_white_space_trimmed", fields({{"IOTA", "\xe3\x80\x80" "eu-005" "\xc2\xa0,\xe2\x80\xa8oc-001\n"}}),
         {R("EU-005"), R("OC-001")}, {}},
        {"zero_width_space_is_kept", fields({{"IOTA", "\xe2\x80\x8b" "eu-005"}}), {R("\xe2\x80\x8b" "EU-005")}, {}},
        {"full_upper_case_mapping", fields({{"IOTA", "straße,ıi"}}), {R("II"), R("STRASSE")}, {}},
        {"inner_space_kept", fields({{"IOTA", "eu 005"}}), {R("EU 005")}, {}},
        {"other_names_stay", fields({{"iota", "eu-005"}, {"IOTA_ISLAND_ID", "1"}, {"MY_IOTA_ISLAND_ID", "2"}}),
         {}, {{"iota", "eu-005"}, {"IOTA_ISLAND_ID", "1"}, {"MY_IOTA_ISLAND_ID", "2"}}},
        {"existing_reference_not_repeated",
         [](Qso& q) { q.references = {{"IOTA", "EU-005", Side::remote}}; q.fields = {{"IOTA", "eu-005"}}; },
         {R("EU-005")}, {}},
        {"existing_other_side_kept_apart",
         [](Qso& q) { q.references = {{"IOTA", "EU-005", Side::local}}; q.fields = {{"IOTA", "eu-005"}}; },
         {R("EU-005"), L("EU-005")}, {}},
        {"existing_other_program_kept_apart",
         [](Qso& q) { q.references = {{"WWFF", "EU-005", Side::remote}}; q.fields = {{"IOTA", "eu-005"}}; },
         {R("EU-005"), {"WWFF", "EU-005", Side::remote}}, {}},
        {"existing_lowercase_code_is_another_code",
         [](Qso& q) { q.references = {{"IOTA", "eu-005", Side::remote}}; q.fields = {{"IOTA", "eu-005"}}; },
         {R("EU-005"), R("eu-005")}, {}},
        {"sorted_without_lifted_fields",
         [](Qso& q) {
             // Given out of order on purpose, with no field to lift, to show that sorting does not
             // depend on lifting. The result is ordered by program, and the two EU-005 entries end
             // up remote before local.
             q.references = {{"WWFF", "SPFF-0001", Side::local}, L("EU-005"), {"POTA", "SP-0001", Side::remote},
                             R("EU-005"), R("AF-004")};
             q.fields = {{"SWL", "Y"}};
         },
         {R("AF-004"), R("EU-005"), L("EU-005"), {"POTA", "SP-0001", Side::remote},
          {"WWFF", "SPFF-0001", Side::local}},
         {{"SWL", "Y"}}},
        {"sorted_by_bytes", [](Qso& q) { q.references = {R("eu-1"), R("EU-1"), R("\xc3\x84"), R("Z")}; },
         {R("EU-1"), R("Z"), R("eu-1"), R("\xc3\x84")}, {}},
        // Lengths are left to validate().
        {"long_code_kept", fields({{"IOTA", std::string(200, 'a')}}), {R(std::string(200, 'A'))}, {}},
    };
    for (const LiftCase& c : cases) {
        Qso q = valid_qso();
        c.edit(q);
        // Copied after the edit and before the lifting, so the comparison below also catches a
        // change to any other compared member of the contact.
        Qso expected = q;
        expected.references = c.references;
        expected.fields = c.fields;
        q.lift_reference_fields();
        EXPECT_EQ(q, expected) << c.name;
    }
}

TEST(QsoLiftReferenceFields, ResultIsJudgedByValidate) {
    Qso q = valid_qso();
    // Lifting makes this a code of 129 letters, one over the limit of 128, and does not complain
    // itself. A caller therefore has to run validate() after lifting to have the codes checked.
    q.fields = {{"IOTA", std::string(129, 'x')}};
    q.lift_reference_fields();
    EXPECT_EQ(outcome(q), "invalid reference");
    // Starts over, because the overlong reference from the first half is still in q and would be
    // refused again.
    q = valid_qso();
    // The repeated remote code is merged while lifting, and the local one differs by side, so
    // validate() finds no duplicate among the two references that result.
    q.fields = {{"IOTA", "eu-005, EU-005"}, {"MY_IOTA", "eu-005"}};
    q.lift_reference_fields();
    EXPECT_EQ(outcome(q), "");
}

TEST(ValidGrid, PairsOfLettersAndDigits) {
    // Accepted lengths are 4, 6 and 8, in pairs of letters, digits, letters, digits, in either
    // case. Any ASCII letter will do, hence "ZZ99zz99".
    for (const char* yes : {"JO91", "jo91ab", "ZZ99zz99", "AA00", "JO91AB12", "zz00aa00", "jO91Ab"})
        EXPECT_TRUE(valid_grid(yes)) << yes;
    // Covers wrong lengths, a letter or digit in the wrong pair, and white space, which is not
    // trimmed here. "JO91" followed by a two-byte letter is 6 bytes long, so the length alone
    // would let it through and the bytes themselves must be checked.
    for (const char* no : {"", "JO", "JO9", "JO91A", "JO91ab1", " JO91", "JO91 ", "JO91ab12cd", "JO91ab12c",
                           "0O91", "J091", "JOO1", "JO9a", "JO911b", "JO91a1", "JO91abc2", "JO91ab1x", "JO91\xc3\xa9",
                           "J\xc3\xa9" "91", "JO-1", "\xef\xbc\xaaO91"})
        EXPECT_FALSE(valid_grid(no)) << no;
    // The explicit length keeps the two NUL bytes. Passed as a plain C string, the text would end
    // after "JO91" and be a valid locator.
    EXPECT_FALSE(valid_grid(std::string_view("JO91\0\0", 6)));
}

TEST(GridCase, ConventionalLetterCase) {
    // After trimming, letters at positions 0 and 1 go to upper case and those at 4, 5, 8, 9, 12
    // and 13 to lower case, while positions 2, 3, 6 and 7 stay as they are. So "ßo91ABCD" becomes
    // "ßO91abCD": the "o" is at position 1 although it is the third byte. Text that is no valid
    // locator is still converted, not refused.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"jo91AB12", "JO91ab12"},
        {" jo91AB12", "JO91ab12"},
        {"jo91AB12 ", "JO91ab12"},
        {"\xe3\x80\x80jo91ab\xc2\xa0", "JO91ab"},
        {"jo91ab12xy", "JO91ab12xy"},
        {"JO91AB12XY34ZZ", "JO91ab12xy34zz"},
        {"x", "X"},
        {"", ""},
        {" \t ", ""},
        {"JO91", "JO91"},
        {"joxyAB", "JOxyab"},           // letters at positions 2 and 3 are left as they are
        {"12ab", "12ab"},
        {"a b c d e f", "A b c d e f"},  // inner white space counts as characters
        {"żo91AB", "żO91ab"},           // positions count characters, not bytes
        {"ßo91ABCD", "ßO91abCD"},
        {"\xe2\x80\x8bjo91", "\xe2\x80\x8bJo91"},  // U+200B is not trimmed, so "j" is at position 1
        {"JO91ÄB", "JO91Äb"},           // only ASCII letters change
    };
    for (const auto& [in, out] : cases) {
        EXPECT_EQ(grid_case(in), out) << in;
        // The short form agrees wherever it answers.
        char into[16];
        // No answer is acceptable here, since the table holds texts the short form declines. Which
        // ones it must take is fixed by the next test.
        if (const auto shown = grid_case_short(in, into)) {
            EXPECT_EQ(*shown, out) << in;
        }
    }
}

// The short form takes trimmed ASCII of up to 16 bytes and declines the rest.
TEST(GridCase, TheShortFormTakesShortAsciiOnly) {
    // The limit applies after trimming: the text with a space at both ends has 18 bytes but 16
    // once trimmed, so it is taken. In the same way U+3000 at the edge does no harm, while a
    // non-ASCII letter inside makes even a short text declined. The empty text is taken, so an
    // empty answer must stay distinct from no answer.
    const std::vector<std::pair<std::string, bool>> cases = {
        {"jo91ab", true},
        {"  jo91ab\t", true},
        {"", true},
        {"JO91AB12XY34ZZ12", true},   // 16 bytes
        {"JO91AB12XY34ZZ123", false}, // 17
        {" JO91AB12XY34ZZ12 ", true}, // 16 once trimmed
        {"\xe3\x80\x80jo91ab", true},  // U+3000 is trimmed like any white space
        {"jo91\xc4\x85" "b", false},
        {"żo91AB", false},
    };
    for (const auto& [in, taken] : cases) {
        // Has exactly the size of the longest text taken, so a 16-byte answer leaves no room for a
        // terminating NUL. It is declared outside the check below so that it lives as long as the
        // answer is read.
        char into[16];
        const auto shown = grid_case_short(in, into);
        EXPECT_EQ(shown.has_value(), taken) << in;
        // The guard is needed because EXPECT_EQ goes on after a failure, and reading an absent
        // answer would be undefined.
        if (shown) {
            EXPECT_EQ(*shown, grid_case(in)) << in;
        }
    }
}

}  // namespace
}  // namespace kelvorn::model
