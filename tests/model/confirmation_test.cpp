// The confirmation record: which documents its readers take, the keys its writers
// leave out (they are signed bytes), and the limits of its validation.
#include <gtest/gtest.h>

#include "event_support.hpp"
#include "read_cases.hpp"

namespace kelvorn::model::testing {
namespace {

using namespace events;
using ConfirmationCase = Case<Confirmation>;

// Checks the confirmation record at three stages: reading, writing and validating. One table of
// cases drives the readers and another drives validate, while the writer tests compare exact text
// and then read it back. Reading judges shape alone, so an unlisted channel comes through as a
// record and is refused later by validate. The record with its optional parts filled in is shared
// by the reading and writing tests, which ties both to the same text. The last test pins the
// channel table that validation depends on.
const std::string CONFIRMATION_KEYS = "one of `channel`, `fields`, `replaces`, `matched`";

// Sets both optional parts, so a writer that drops or misplaces one of them shows up. The two
// field names share the prefix LOTW_QSL and then differ at 'R' (0x52) against '_' (0x5F), so in
// byte order LOTW_QSLRDATE is written before LOTW_QSL_RCVD.
Confirmation full() {
    Confirmation c = lotw_confirmation();
    c.fields["LOTW_QSLRDATE"] = "20250501";
    c.replaces = {EH1, EH2};
    c.matched = "SP1ABC|DL2XYZ|20m|DATA|2024-05-01T12:00:00Z";
    return c;
}

// Two kinds of repetition are told apart here: a name repeated inside fields keeps its last value
// (N then Y reads as Y), but a repeated key of the record itself is refused. Null is also treated
// in two ways: for matched it means absent, for replaces it is an error. The positional form may
// stop after two values, since the other two are optional. Where a case gives two messages, the
// sources word the same refusal differently.
std::vector<ConfirmationCase> confirmation_cases() {
    return {
        {"channel_and_fields", CONF_DOC, "", SAME, lotw_confirmation()},
        {"any_order", R"({"fields":{"LOTW_QSL_RCVD":"Y"},"channel":"lotw_rcvd"})", "", SAME, lotw_confirmation()},
        {"matched_null_is_absent", R"({"channel":"lotw_rcvd","fields":{"LOTW_QSL_RCVD":"Y"},"matched":null})", "",
         SAME, lotw_confirmation()},
        {"empty_replaces_equals_missing", R"({"channel":"lotw_rcvd","fields":{"LOTW_QSL_RCVD":"Y"},"replaces":[]})",
         "", SAME, lotw_confirmation()},
        {"empty_fields", R"({"channel":"card_rcvd","fields":{}})", "", SAME,
         edited<Confirmation>({}, [](Confirmation& c) { c.channel = "card_rcvd"; })},
        {"empty_matched_is_present", R"({"channel":"lotw_rcvd","fields":{"LOTW_QSL_RCVD":"Y"},"matched":""})", "",
         SAME, edited<Confirmation>(lotw_confirmation(), [](Confirmation& c) { c.matched = ""; })},
        {"repeated_field_name_keeps_last",
         R"({"channel":"lotw_rcvd","fields":{"LOTW_QSL_RCVD":"N","LOTW_QSL_RCVD":"Y"}})", "", SAME,
         lotw_confirmation()},
        {"all_four",
         R"({"channel":"lotw_rcvd","fields":{"LOTW_QSLRDATE":"20250501","LOTW_QSL_RCVD":"Y"},"replaces":[")" EH1
         R"(",")" EH2 R"("],"matched":"SP1ABC|DL2XYZ|20m|DATA|2024-05-01T12:00:00Z"})",
         "", SAME, full()},
        // Shape only: a channel outside the table is for validate to refuse.
        {"unknown_channel_reads", R"({"channel":"pigeon","fields":{"X":"1"}})", "", SAME,
         edited<Confirmation>({}, [](Confirmation& c) {
             // The expected value holds the unlisted channel and its field unchanged. A reader
             // that began to judge channels would fail here, although validate would still refuse
             // the record.
             c.channel = "pigeon";
             c.fields = {{"X", "1"}};
         })},
        {"positional_two", R"(["lotw_rcvd",{"LOTW_QSL_RCVD":"Y"}])", "", SAME, lotw_confirmation()},
        {"positional_three", R"(["lotw_rcvd",{"LOTW_QSL_RCVD":"Y"},[]])", "", SAME, lotw_confirmation()},
        {"positional_four",
         R"(["lotw_rcvd",{"LOTW_QSLRDATE":"20250501","LOTW_QSL_RCVD":"Y"},[")" EH1 R"(",")" EH2
         R"("],"SP1ABC|DL2XYZ|20m|DATA|2024-05-01T12:00:00Z"])",
         "", SAME, full()},
        {"positional_four_matched_null", R"(["lotw_rcvd",{"LOTW_QSL_RCVD":"Y"},[],null])", "", SAME,
         lotw_confirmation()},

        {"missing_channel", R"({"fields":{}}‸)", "missing field `channel`"},
        {"missing_fields", R"({"channel":"card_rcvd"}‸)", "missing field `fields`"},
        {"empty_object", R"({}‸)", "missing field `channel`"},
        {"unknown_key", R"({"channel":"card_rcvd","fields":{},"timestamp"‸:null})",
         "unknown field `timestamp`, expected " + CONFIRMATION_KEYS},
        {"repeated_key", R"({"channel":"card_rcvd","channel"‸:"card_rcvd","fields":{}})",
         "duplicate field `channel`"},
        {"fields_not_a_map", R"({"channel":"card_rcvd","fields":‸[]})", "invalid type: sequence, expected a map"},
        {"fields_value_not_text", R"({"channel":"card_rcvd","fields":{"QSL_RCVD":1‸}})",
         "invalid type: integer `1`, expected a string"},
        {"replaces_null", R"({"channel":"card_rcvd","fields":{},"replaces":null‸})",
         "invalid type: null, expected a sequence"},
        {"matched_not_text", R"({"channel":"card_rcvd","fields":{},"matched":true‸})",
         "invalid type: boolean `true`, expected a string"},
        {"positional_one", R"(["card_rcvd"]‸)", "invalid length 1, expected struct Confirmation with 4 elements"},
        {"positional_five", R"(["card_rcvd",{},[],null,n‸ull])", "trailing characters",
         "invalid length 5, expected 4 elements in sequence"},
        {"not_a_record", R"("card_rcvd"‸)", R"(invalid type: string "card_rcvd", expected struct Confirmation)"},
    };
}

// Combine pairs each case with each source, so one row of the table checks that the sources agree
// on the same document. The parameter is therefore a tuple, with the case first and the source
// second.
class ConfirmationRead : public ::testing::TestWithParam<std::tuple<ConfirmationCase, Source>> {};
TEST_P(ConfirmationRead, AcceptsOrRefuses) { check_case(std::get<0>(GetParam()), std::get<1>(GetParam())); }
INSTANTIATE_TEST_SUITE_P(Cases, ConfirmationRead, ::testing::Combine(::testing::ValuesIn(confirmation_cases()), ALL_SOURCES),
                         case_name<Confirmation>);

TEST(ConfirmationWrite, LeavesOutEmptyReplacesAndAbsentMatched) {
    EXPECT_EQ(json::compact(lotw_confirmation()), CONF_DOC);
    EXPECT_EQ(json::canonical(lotw_confirmation()), CONF_DOC);
    // Neither replaces nor matched is set, so both keys vanish from the text. The fields key stays
    // as {} even with nothing in it, because the reader refuses a record without it.
    Confirmation empty;
    empty.channel = "card_sent";
    EXPECT_EQ(json::compact(empty), R"({"channel":"card_sent","fields":{}})");
}

// The compact writer keeps the declared order, with replaces before matched. The canonical writer
// and the value tree sort keys by name, so matched comes first there ('m' before 'r'). Changing
// either order changes the bytes that get signed.
TEST(ConfirmationWrite, EveryWriterOrdersAsItsForm) {
    const Confirmation c = full();
    const std::string fields = R"("fields":{"LOTW_QSLRDATE":"20250501","LOTW_QSL_RCVD":"Y"})";
    const std::string replaces = R"("replaces":[")" EH1 R"(",")" EH2 R"("])";
    const std::string matched = R"("matched":"SP1ABC|DL2XYZ|20m|DATA|2024-05-01T12:00:00Z")";
    EXPECT_EQ(json::compact(c), R"({"channel":"lotw_rcvd",)" + fields + "," + replaces + "," + matched + "}");
    const std::string sorted = R"({"channel":"lotw_rcvd",)" + fields + "," + matched + "," + replaces + "}";
    EXPECT_EQ(json::canonical(c), sorted);
    EXPECT_EQ(json::to_text(json::to_value(c)), sorted);
    EXPECT_EQ(sink_bytes(c), json::compact(c));
}

// Uses a different reader for each written form. The canonical text has matched before replaces,
// so that step also shows that reading does not depend on the declared order.
TEST(ConfirmationWrite, ReadsBackFromEveryWriter) {
    const Confirmation c = full();
    EXPECT_EQ(Confirmation::from_text(json::compact(c)), c);
    EXPECT_EQ(Confirmation::from_bytes(json::canonical(c)), c);
    EXPECT_EQ(Confirmation::from_content(json::to_value(c)), c);
}

// ---------------------------------------------------------------------------------

struct ValidateCase {
    std::string name;
    // Applied to a valid record, so a case states just what it changes.
    std::function<void(Confirmation&)> edit;
    std::string error;  // empty: valid
    // googletest finds this by argument-dependent lookup and prints the case name in failures
    // instead of the raw bytes of the struct.
    friend void PrintTo(const ValidateCase& c, std::ostream* os) { *os << c.name; }
};

const std::string FIELD = "invalid confirmation field";
const std::string REPLACEMENT = "invalid confirmation replacement";
const std::string MATCH = "invalid confirmation match";

// Limits are tested on both sides: 256 and 257 bytes for a value, 16 and 17 entries for replaces,
// 160 and 161 bytes for matched. A digest needs 64 hex digits in either letter case, and the 16
// equal digests show that duplicates are accepted. An empty matched is valid, while an empty or
// blank field value is not.
std::vector<ValidateCase> validate_cases() {
    auto field = [](std::string value) {
        // The value is captured by copy because the returned closure runs long after this helper's
        // parameter is gone.
        return [value](Confirmation& c) { c.fields["LOTW_QSL_RCVD"] = value; };
    };
    auto replaces = [](std::size_t n, std::string digest) {
        return [n, digest](Confirmation& c) { c.replaces.assign(n, digest); };
    };
    auto matched = [](std::string m) { return [m](Confirmation& c) { c.matched = m; }; };
    return {
        {"as_read", [](Confirmation&) {}, ""},
        {"empty_fields_clear_the_channel", [](Confirmation& c) { c.fields.clear(); }, ""},
        {"every_channel_of_the_table",
         [](Confirmation& c) {
             // Channel and fields have to change together: the starting record carries a LOTW
             // field, and a field belonging to another channel is refused.
             c.channel = "dcl_sent";
             c.fields = {{"DCL_QSL_SENT", "Y"}, {"DCL_QSLSDATE", "20250501"}};
         },
         ""},
        {"channel_in_capitals", [](Confirmation& c) { c.channel = "LOTW_RCVD"; }, "unknown confirmation channel"},
        {"channel_unknown_before_fields",
         [](Confirmation& c) {
             // The field is wrong as well, in both name and value, so the channel error proves
             // that the channel is looked up first.
             c.channel = "fax";
             c.fields = {{"X", ""}};
         },
         "unknown confirmation channel"},
        {"field_of_another_channel",
         [](Confirmation& c) {
             c.channel = "card_rcvd";
             c.fields = {{"QSL_SENT", "Y"}};
         },
         FIELD},
        {"field_name_in_lower_case", [](Confirmation& c) { c.fields = {{"lotw_qsl_rcvd", "Y"}}; }, FIELD},
        {"value_256_bytes", field(std::string(256, 'Y')), ""},
        {"value_257_bytes", field(std::string(257, 'Y')), FIELD},
        {"value_only_spaces", field("   "), FIELD},
        {"value_only_ideographic_space", field("\u3000"), FIELD},
        {"value_empty", field(""), FIELD},
        {"value_with_tab", field("Y\tN"), FIELD},
        {"value_with_del", field("Y\x7f"), FIELD},
        {"value_with_u0085", field("Y\u0085"), FIELD},
        {"value_with_u009f", field("\u009fY"), FIELD},
        {"value_with_u00a0_inside", field("Y\u00a0N"), ""},
        {"replaces_16", replaces(16, EH1), ""},
        {"replaces_17", replaces(17, EH1), REPLACEMENT},
        {"replaces_upper_case", replaces(1, "E3B0C44298FC1C149AFBF4C8996FB92427AE41E4649B934CA495991B7852B855"), ""},
        {"replaces_63", replaces(1, std::string(EH1).substr(1)), REPLACEMENT},
        {"replaces_65", replaces(1, EH1 "0"), REPLACEMENT},
        {"replaces_letter_g", replaces(1, "g" + std::string(EH1).substr(1)), REPLACEMENT},
        {"matched_160", matched(std::string(160, 'K')), ""},
        {"matched_161", matched(std::string(161, 'K')), MATCH},
        {"matched_empty", matched(""), ""},
        {"matched_with_line_feed", matched("SP1ABC|\n"), MATCH},
        {"field_checked_before_replacement",
         [](Confirmation& c) {
             // Both parts are invalid at once; the message shows which check runs first.
             c.fields["LOTW_QSL_RCVD"] = "";
             c.replaces = {"x"};
         },
         FIELD},
        {"replacement_checked_before_match",
         [](Confirmation& c) {
             // Here 200 bytes exceed the limit of 160, yet the bad digest is what gets reported.
             c.replaces = {"x"};
             c.matched = std::string(200, 'K');
         },
         REPLACEMENT},
    };
}

class ConfirmationValidate : public ::testing::TestWithParam<ValidateCase> {};
TEST_P(ConfirmationValidate, AcceptsOrRefuses) {
    Confirmation c = lotw_confirmation();
    GetParam().edit(c);
    // An empty expected error means that validate must return without throwing.
    EXPECT_EQ(error_of([&] { c.validate(); }), GetParam().error);
}
// googletest needs unique suffixes made of letters, digits and underscores, so a new case name
// must keep to that.
INSTANTIATE_TEST_SUITE_P(Cases, ConfirmationValidate, ::testing::ValuesIn(validate_cases()),
                         [](const auto& info) { return info.param.name; });

TEST(ConfirmationChannels, TableOrderAndOwnership) {
    std::vector<std::string> names;
    for (const auto& c : confirmation_channels()) names.emplace_back(c.name);
    // Compared as a vector, so moving a channel within the table fails the test just as removing
    // one does.
    EXPECT_EQ(names, (std::vector<std::string>{"card_rcvd", "card_sent", "lotw_rcvd", "lotw_sent", "eqsl_rcvd",
                                               "eqsl_sent", "qrz_rcvd", "qrz_sent", "dcl_rcvd", "dcl_sent"}));
    // Stops the test here if the lookup fails, since the next line dereferences the pointer.
    ASSERT_NE(find_confirmation_channel("card_sent"), nullptr);
    EXPECT_TRUE(find_confirmation_channel("card_sent")->card);
    EXPECT_FALSE(find_confirmation_channel("qrz_sent")->card);
    // This resembles a field name in lower case; the lookup takes channel names and answers null
    // for others.
    EXPECT_EQ(find_confirmation_channel("qsl_rcvd"), nullptr);
}

}  // namespace
}  // namespace kelvorn::model::testing
