// Which contact documents the readers take and which they refuse, with the message
// and the place of every refusal.
#include <functional>

#include "read_cases.hpp"

namespace kelvorn::model::testing {
namespace {

using QsoCase = Case<Qso>;

// The six keys without which a contact is refused.
#define REQ \
    R"("station_callsign":"SP1ABC","call":"DL2XYZ","operator":"SP1ABC","start_utc":"2024-05-01T12:00:00Z","band":"20m","mode":"FT8")"
// The first nine positional values: the shortest positional contact.
#define P9 R"("SP1ABC","DL2XYZ","SP1ABC","2024-05-01T12:00:00Z",null,"20m","FT8","",null)"
// Appends the seven values from `rst_sent` to `fields`, making 9 + 7 = 16. These are macros and
// not constants because adjacent literals join only at compile time, as in "[" P16 "]".
#define P16 P9 R"(,"59","57","JO62qm","JO91ab",[],"hi",{"A":"1"})"

// The tail of every message about an unknown key. The names stand in declared order, which is also
// the order of the positional values, so a new, renamed or moved field of the contact has to be
// changed here as well.
const std::string QSO_KEYS =
    "one of `station_callsign`, `call`, `operator`, `start_utc`, `end_utc`, `band`, `mode`, `submode`, "
    "`frequency_hz`, `rst_sent`, `rst_rcvd`, `gridsquare`, `my_gridsquare`, `references`, `comment`, `fields`";

// Starts from the contact that the required keys alone produce and lets `edit` change it. A row
// thus names only what its document adds, and everything it doesn't name is checked to have kept
// its default.
Qso qso_with(const std::function<void(Qso&)>& edit) {
    Qso q = minimal_qso();
    edit(q);
    return q;
}

// Rows pair a document with the contact it must produce; the empty message means that no refusal
// is expected. Null and empty are kept apart where a field can be absent: a null `end_utc` or
// `frequency_hz` equals leaving the key out, while an empty `end_utc` and a frequency of 0 are
// present values. For plain texts such as `submode`, empty is the default itself, so writing it
// changes nothing.
std::vector<QsoCase> accepted_qsos() {
    // Names inside `fields` follow looser rules than the contact's own keys: they may be empty,
    // may equal a contact key such as `call`, and may repeat, in which case the last value wins.
    // The name with a NUL is built with an explicit length of 3, two bytes for the letter and one
    // for the NUL, since a plain literal would be cut off at the NUL.
    return {
        {"only_required", "{" REQ "}", "", SAME, minimal_qso()},
        {"required_in_any_order",
         R"({"mode":"FT8","band":"20m","start_utc":"2024-05-01T12:00:00Z","operator":"SP1ABC","call":"DL2XYZ","station_callsign":"SP1ABC"})",
         "", SAME, minimal_qso()},
        {"blanks_between_tokens_and_after",
         " \t\r\n{ \"station_callsign\" :\"SP1ABC\",\n\t\"call\":\"DL2XYZ\" , \"operator\":\"SP1ABC\",\r\n"
         "\"start_utc\":\"2024-05-01T12:00:00Z\",\"band\":\"20m\",\"mode\":\"FT8\" } \t\r\n",
         "", SAME, minimal_qso()},
        {"end_utc_null_is_absent", "{" REQ R"(,"end_utc":null})", "", SAME, minimal_qso()},
        {"end_utc_text", "{" REQ R"(,"end_utc":"2024-05-01T12:05:00Z"})", "", SAME,
         qso_with([](Qso& q) { q.end_utc = "2024-05-01T12:05:00Z"; })},
        {"end_utc_empty_text_is_present", "{" REQ R"(,"end_utc":""})", "", SAME,
         qso_with([](Qso& q) { q.end_utc = ""; })},
        {"frequency_whole_number", "{" REQ R"(,"frequency_hz":14074000})", "", SAME,
         qso_with([](Qso& q) { q.frequency_hz = 14074000; })},
        {"frequency_zero_is_present", "{" REQ R"(,"frequency_hz":0})", "", SAME,
         qso_with([](Qso& q) { q.frequency_hz = 0; })},
        {"frequency_u64_max", "{" REQ R"(,"frequency_hz":18446744073709551615})", "", SAME,
         qso_with([](Qso& q) { q.frequency_hz = UINT64_MAX; })},
        {"frequency_null_is_absent", "{" REQ R"(,"frequency_hz":null})", "", SAME, minimal_qso()},
        {"empty_texts_equal_defaults",
         "{" REQ R"(,"submode":"","rst_sent":"","rst_rcvd":"","gridsquare":"","my_gridsquare":"","comment":""})", "",
         SAME, minimal_qso()},
        {"fields_repeated_name_keeps_last", "{" REQ R"(,"fields":{"B":"1","A":"x","B":"2"}})", "", SAME,
         qso_with([](Qso& q) { q.fields = {{"A", "x"}, {"B", "2"}}; })},
        {"fields_empty_object", "{" REQ R"(,"fields":{}})", "", SAME, minimal_qso()},
        {"fields_names_are_any_text", "{" REQ R"(,"fields":{"":"v","call":"w","ż\u0000":"\n"}})", "", SAME,
         qso_with([](Qso& q) { q.fields = {{"", "v"}, {"call", "w"}, {std::string("ż\0", 3), "\n"}}; })},
        {"references_in_every_form",
         "{" REQ
         R"(,"references":[{"side":"local","code":"SP-0001","program":"POTA"},["IOTA","EU-005",{"remote":null}],)"
         R"({"program":"","code":"","side":"remote"}]})",
         "", SAME, qso_with([](Qso& q) {
             // Three spellings arrive at the same type: an object with its keys in any order, an
             // array of program, code and side, and a side written as an object whose one key is
             // the variant and whose value is null. Empty program and code texts are taken as they
             // are.
             q.references = {{"POTA", "SP-0001", Side::local}, {"IOTA", "EU-005", Side::remote}, {"", "", Side::remote}};
         })},
        {"references_empty", "{" REQ R"(,"references":[]})", "", SAME, minimal_qso()},
        {"every_key_in_any_order",
         R"({"fields":{"QSL_RCVD":"Y"},"comment":"c","references":[["WWFF","SPFF-0001","local"]],"my_gridsquare":"JO91ab",)"
         R"("gridsquare":"JO62qm","rst_rcvd":"57","rst_sent":"59","frequency_hz":7074000,"submode":"FT4","mode":"MFSK",)"
         R"("band":"40m","end_utc":"2024-05-01T12:01:00Z","start_utc":"2024-05-01T12:00:00Z","operator":"SP1XYZ",)"
         R"("call":"DL2XYZ","station_callsign":"SP1ABC"})",
         "", SAME, qso_with([](Qso& q) {
             // The document lists all sixteen keys in exactly the reverse of the declared order.
             // The operator differs from the station's call sign here, so a reader that mixed up
             // the two would be caught. Fields not set below, such as `call` and `start_utc`,
             // already match the minimal contact.
             q.operator_ = "SP1XYZ";
             q.end_utc = "2024-05-01T12:01:00Z";
             q.band = "40m";
             q.mode = "MFSK";
             q.submode = "FT4";
             q.frequency_hz = 7074000;
             q.rst_sent = "59";
             q.rst_rcvd = "57";
             q.gridsquare = "JO62qm";
             q.my_gridsquare = "JO91ab";
             // The reference was given as an array, so the positional form also has to work inside
             // a contact written as an object.
             q.references = {{"WWFF", "SPFF-0001", Side::local}};
             q.comment = "c";
             q.fields = {{"QSL_RCVD", "Y"}};
         })},
        {"escapes_decode", "{" REQ R"(,"comment":"Za\u017c\u00f3\u0142\u0107 \ud83d\udce1 \/ \" \\ \b\f\n\r\t"})", "",
         SAME, qso_with([](Qso& q) { q.comment = "Zażółć 📡 / \" \\ \b\f\n\r\t"; })},
        {"positional_first_nine", "[" P9 "]", "", SAME, minimal_qso()},
        {"positional_nine_with_end_and_frequency",
         R"(["SP1ABC","DL2XYZ","SP1ABC","2024-05-01T12:00:00Z","2024-05-01T12:05:00Z","20m","FT8","FT4",7074000])", "",
         SAME, qso_with([](Qso& q) {
             // Values five, eight and nine replace the null, the empty text and the null of the
             // shortest form, which shows that each of these places lands in its own field.
             q.end_utc = "2024-05-01T12:05:00Z";
             q.submode = "FT4";
             q.frequency_hz = 7074000;
         })},
        {"positional_twelve", "[" P9 R"(,"59","57","JO62qm"])", "", SAME, qso_with([](Qso& q) {
             // A positional contact may stop anywhere after the ninth value. Here it stops after
             // the twelfth, and the four fields that remain keep their defaults.
             q.rst_sent = "59";
             q.rst_rcvd = "57";
             q.gridsquare = "JO62qm";
         })},
        {"positional_all_sixteen", "[" P16 "]", "", SAME, qso_with([](Qso& q) {
             // The values from the tenth on differ from each other, so a shift by one place would
             // show. The fourteenth, an empty list of references, equals the default and needs no
             // line here.
             q.rst_sent = "59";
             q.rst_rcvd = "57";
             q.gridsquare = "JO62qm";
             q.my_gridsquare = "JO91ab";
             q.comment = "hi";
             q.fields = {{"A", "1"}};
         })},
        // Only a tree takes {} under an enum name.
        {"side_empty_object_only_from_content",
         "{" REQ R"(,"references":[{"program":"POTA","code":"X","side":{"remote":‸{}}}]})",
         "invalid type: map, expected unit", ACCEPTS,
         qso_with([](Qso& q) { q.references = {{"POTA", "X", Side::remote}}; })},
    };
}

// The mark ‸ in a document shows the place that goes with the message. A scalar of the wrong type
// is consumed first, so the mark follows it, as in 5‸. An array or object is refused at its
// opening bracket, so the mark stands before it. An unknown or repeated key is refused before its
// value is looked at, with the mark past any blanks that follow the key.
std::vector<QsoCase> refused_qsos() {
    // The number is 2^64, one more than the largest value a u64 holds, so it is read as a floating
    // point number and refused by type. Building the text with the message helper keeps the
    // expected spelling of the float in step with the one it produces. The value one lower is
    // among the accepted documents.
    const std::string u64_too_large =
        "invalid type: " + json::msg::unexpected_float(18446744073709551616.0) + ", expected u64";
    // The first problem in reading order decides the message. A repeated `call` is reported
    // although other keys are missing too, because missing keys can be known only at the closing
    // brace; there the first absent one in declared order is named. Positional lengths count up to
    // the first place without a default: with seven values, `submode` at index 7 is filled in and
    // `frequency_hz` at index 8 is not, so the message says 8, just as it does for eight values.
    return {
        {"empty_object", "{}‸", "missing field `station_callsign`"},
        {"missing_call",
         R"({"station_callsign":"SP1ABC","operator":"SP1ABC","start_utc":"2024-05-01T12:00:00Z","band":"20m","mode":"FT8"}‸)",
         "missing field `call`"},
        {"missing_mode",
         R"({"station_callsign":"SP1ABC","call":"DL2XYZ","operator":"SP1ABC","start_utc":"2024-05-01T12:00:00Z","band":"20m"}‸)",
         "missing field `mode`"},
        {"missing_names_first_in_declared_order", R"({"mode":"FT8","band":"20m","call":"DL2XYZ"}‸)",
         "missing field `station_callsign`"},
        {"missing_placed_past_closing_brace", "{ \"station_callsign\" : \"SP1ABC\" }‸", "missing field `call`"},
        {"uppercase_key", R"({"CALL"‸:"DL2XYZ",)" REQ "}", "unknown field `CALL`, expected " + QSO_KEYS},
        {"capitalised_key", "{" REQ R"(,"Call"‸:"DL2XYZ"})", "unknown field `Call`, expected " + QSO_KEYS},
        {"unknown_key_with_null_value", R"({"qth"‸:null,)" REQ "}", "unknown field `qth`, expected " + QSO_KEYS},
        {"unknown_key_placed_past_its_blanks", "{" REQ ",\"Call\" \t ‸: 1}",
         "unknown field `Call`, expected " + QSO_KEYS},
        {"repeated_call", "{" REQ R"(,"call"‸:"DL2XYZ"})", "duplicate field `call`"},
        {"repeated_null_end", "{" REQ R"(,"end_utc":null,"end_utc"‸:null})", "duplicate field `end_utc`"},
        {"repeated_fields", "{" REQ R"(,"fields":{},"fields"‸:{}})", "duplicate field `fields`"},
        {"repeat_reported_before_missing", R"({"call":"A","call"‸:"B"})", "duplicate field `call`"},
        {"type_reported_before_unknown", R"({"band":5‸,"zzz":1})", "invalid type: integer `5`, expected a string"},
        {"submode_null", "{" REQ R"(,"submode":null‸})", "invalid type: null, expected a string"},
        {"call_null", R"({"station_callsign":"SP1ABC","call":null‸})", "invalid type: null, expected a string"},
        {"comment_integer", "{" REQ R"(,"comment":5‸})", "invalid type: integer `5`, expected a string"},
        {"band_boolean", R"({"band":true‸})", "invalid type: boolean `true`, expected a string"},
        {"rst_sent_float", "{" REQ R"(,"rst_sent":5.9‸})", "invalid type: floating point `5.9`, expected a string"},
        {"mode_array_not_consumed", R"({"mode":‸["FT8"]})", "invalid type: sequence, expected a string"},
        {"operator_object_not_consumed", R"({"operator":‸{"call":"SP1ABC"}})", "invalid type: map, expected a string"},
        {"end_utc_integer", "{" REQ R"(,"end_utc":1‸})", "invalid type: integer `1`, expected a string"},
        {"frequency_fraction", "{" REQ R"(,"frequency_hz":14074000.5‸})",
         "invalid type: floating point `14074000.5`, expected u64"},
        {"frequency_whole_float", "{" REQ R"(,"frequency_hz":14074000.0‸})",
         "invalid type: floating point `14074000.0`, expected u64"},
        {"frequency_exponent", "{" REQ R"(,"frequency_hz":1e3‸})", "invalid type: floating point `1000.0`, expected u64"},
        {"frequency_negative", "{" REQ R"(,"frequency_hz":-1‸})", "invalid value: integer `-1`, expected u64"},
        {"frequency_minus_zero", "{" REQ R"(,"frequency_hz":-0‸})", "invalid type: floating point `-0.0`, expected u64"},
        {"frequency_in_quotes", "{" REQ R"(,"frequency_hz":"14074000"‸})",
         "invalid type: string \"14074000\", expected u64"},
        {"frequency_above_u64", "{" REQ R"(,"frequency_hz":18446744073709551616‸})", u64_too_large},
        {"frequency_boolean", "{" REQ R"(,"frequency_hz":false‸})", "invalid type: boolean `false`, expected u64"},
        {"references_null", "{" REQ R"(,"references":null‸})", "invalid type: null, expected a sequence"},
        {"references_object", "{" REQ R"(,"references":‸{"program":"POTA","code":"X","side":"local"}})",
         "invalid type: map, expected a sequence"},
        {"reference_as_string", "{" REQ R"(,"references":["POTA"‸]})",
         "invalid type: string \"POTA\", expected struct Reference"},
        {"second_reference_lacks_code",
         "{" REQ R"(,"references":[{"program":"POTA","code":"X","side":"local"},{"program":"POTA","side":"local"}‸]})",
         "missing field `code`"},
        {"reference_side_capitals", "{" REQ R"(,"references":[["IOTA","EU-005","LOCAL"‸]]})",
         "unknown variant `LOCAL`, expected `local` or `remote`"},
        {"fields_array", "{" REQ R"(,"fields":‸["QSL_RCVD","Y"]})", "invalid type: sequence, expected a map"},
        {"fields_null", "{" REQ R"(,"fields":null‸})", "invalid type: null, expected a map"},
        {"fields_integer_value", "{" REQ R"(,"fields":{"QSL_RCVD":1‸}})", "invalid type: integer `1`, expected a string"},
        {"fields_null_value", "{" REQ R"(,"fields":{"QSL_RCVD":null‸}})", "invalid type: null, expected a string"},
        {"fields_object_value", "{" REQ R"(,"fields":{"QSL_RCVD":‸{}}})", "invalid type: map, expected a string"},
        {"document_is_string", R"("SP1ABC"‸)", "invalid type: string \"SP1ABC\", expected struct Qso"},
        {"document_string_escaped", R"("a\"b\\c\n"‸)", R"(invalid type: string "a\"b\\c\n", expected struct Qso)"},
        {"document_is_null", "null‸", "invalid type: null, expected struct Qso"},
        {"document_is_integer", "42‸", "invalid type: integer `42`, expected struct Qso"},
        {"document_is_boolean", "true‸", "invalid type: boolean `true`, expected struct Qso"},
        {"trailing_characters", "{" REQ "} x‸", "trailing characters", UNPARSED},
        {"second_document", "{" REQ "}{‸}", "trailing characters", UNPARSED},
        {"positional_eight", R"(["SP1ABC","DL2XYZ","SP1ABC","2024-05-01T12:00:00Z",null,"20m","FT8",""]‸)",
         "invalid length 8, expected struct Qso with 16 elements"},
        // `submode` has a default, so the length names the first element without one.
        {"positional_seven", R"(["SP1ABC","DL2XYZ","SP1ABC","2024-05-01T12:00:00Z",null,"20m","FT8"]‸)",
         "invalid length 8, expected struct Qso with 16 elements"},
        {"positional_four", R"(["SP1ABC","DL2XYZ","SP1ABC","2024-05-01T12:00:00Z"]‸)",
         "invalid length 4, expected struct Qso with 16 elements"},
        {"positional_empty", "[]‸", "invalid length 0, expected struct Qso with 16 elements"},
        {"positional_seventeen", "[" P16 R"(,"‸x"])", "trailing characters",
         "invalid length 17, expected 16 elements in sequence"},
        {"positional_null_submode", R"(["SP1ABC","DL2XYZ","SP1ABC","2024-05-01T12:00:00Z",null,"20m","FT8",null‸,null])",
         "invalid type: null, expected a string"},
        {"positional_quoted_frequency",
         R"(["SP1ABC","DL2XYZ","SP1ABC","2024-05-01T12:00:00Z",null,"20m","FT8","","7074000"‸])",
         "invalid type: string \"7074000\", expected u64"},
        {"position_on_a_later_line",
         "{\n  \"station_callsign\": \"SP1ABC\",\n  \"call\": 5‸ ,\n  \"operator\": \"SP1ABC\"\n}",
         "invalid type: integer `5`, expected a string"},
        {"invalid_utf8_in_value", "{\"station_callsign\":\"SP\xff\"‸}", "invalid unicode code point", UNPARSED},
        {"invalid_utf8_in_key", "{\"\xc3\x28\"‸:1}", "invalid unicode code point", UNPARSED},
    };
}

// Joins both tables into one list, accepted documents first, so that a single suite runs them
// through the same check.
std::vector<QsoCase> all_cases() {
    std::vector<QsoCase> cases = accepted_qsos();
    // The temporary vector lives until the loop ends, so its rows can be moved out instead of
    // copied.
    for (QsoCase& c : refused_qsos()) cases.push_back(std::move(c));
    return cases;
}

// The fixture holds no state of its own. The order in the tuple, case and then source, has to
// match the order of the arguments to Combine below.
class QsoRead : public ::testing::TestWithParam<std::tuple<QsoCase, Source>> {};

// Both outcomes go through the same call; the row itself says whether a contact or a refusal is
// expected.
TEST_P(QsoRead, AcceptsOrRefuses) { check_case(std::get<0>(GetParam()), std::get<1>(GetParam())); }

// Combine pairs every row with every source, so one new row adds a test for each of them. gtest
// requires the names made by `case_name` to be unique within the suite and to consist of letters,
// digits and underscores, which limits what a row may be called.
INSTANTIATE_TEST_SUITE_P(Cases, QsoRead, ::testing::Combine(::testing::ValuesIn(all_cases()), ALL_SOURCES),
                         case_name<Qso>);

}  // namespace
}  // namespace kelvorn::model::testing
