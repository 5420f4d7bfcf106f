// The reference record and its side: every form the readers take or refuse, the
// fixed key orders of the writers, and what equality compares.
#include "read_cases.hpp"

namespace kelvorn::model::testing {
namespace {

using RefCase = Case<Reference>;

// Shared tail of the unknown-key messages; it lists the keys in declared order, not sorted.
const std::string REF_KEYS = "one of `program`, `code`, `side`";
const std::string SIDES = "`local` or `remote`";

// Each row gives a name, a document, the text readers' error, the buffered-content outcome and the
// expected record. A refused row can leave out the last one, because `check_case` compares the
// record only when no error is wanted.
std::vector<RefCase> reference_cases() {
    // The accepted rows lead to one of these two records in most forms, so different spellings of
    // a document are held to the same result.
    const Reference pcl{"P", "C", Side::local};
    const Reference pcr{"P", "C", Side::remote};
    // The fourth column matters where a parsed tree and a text stream see the fault differently.
    // For a null side the text readers stop at the `n` with "expected value", while buffered
    // content already knows the type and names it. For a fourth array element the text readers
    // report trailing characters at that element, while content can count and reports length 4.
    // One row is refused as text but accepted from content: an empty object in place of the null
    // under `remote`.
    return {
        {"object_in_declared_order", R"({"program":"P","code":"C","side":"local"})", "", SAME, pcl},
        {"object_in_any_order", R"({"side":"local","code":"C","program":"P"})", "", SAME, pcl},
        {"array_of_three", R"(["P","C","remote"])", "", SAME, pcr},
        {"side_as_one_key_object", R"({"program":"P","code":"C","side":{"remote":null}})", "", SAME, pcr},
        {"side_object_with_blanks", R"({"program":"P","code":"C","side": { "local" : null } })", "", SAME, pcl},
        {"empty_texts", R"({"program":"","code":"","side":"local"})", "", SAME, {"", "", Side::local}},
        {"texts_kept_unchanged", R"({"program":" pota ","code":"sp-0001","side":"local"})", "", SAME,
         {" pota ", "sp-0001", Side::local}},
        {"side_empty_object_only_from_content", R"({"program":"P","code":"C","side":{"remote":‸{}}})",
         "invalid type: map, expected unit", ACCEPTS, pcr},

        {"missing_side", R"({"program":"P","code":"C"}‸)", "missing field `side`"},
        {"missing_program_and_code", R"({"side":"local"}‸)", "missing field `program`"},
        {"empty_object", "{}‸", "missing field `program`"},
        {"fourth_key", R"({"program":"P","code":"C","side":"local","note"‸:null})",
         "unknown field `note`, expected " + REF_KEYS},
        {"key_in_capitals", R"({"Program"‸:"P","code":"C","side":"local"})",
         "unknown field `Program`, expected " + REF_KEYS},
        {"code_twice", R"({"program":"P","code":"C","code"‸:"D","side":"local"})", "duplicate field `code`"},
        {"program_null", R"({"program":null‸,"code":"C","side":"local"})", "invalid type: null, expected a string"},
        {"code_integer", R"({"program":"P","code":5‸,"side":"local"})", "invalid type: integer `5`, expected a string"},
        {"side_capitals", R"({"program":"P","code":"C","side":"LOCAL"‸})",
         "unknown variant `LOCAL`, expected " + SIDES},
        {"side_unknown_name", R"({"program":"P","code":"C","side":"both"‸})",
         "unknown variant `both`, expected " + SIDES},
        {"side_null", R"({"program":"P","code":"C","side":n‸ull})", "expected value",
         "invalid type: null, expected string or map"},
        {"side_integer", R"({"program":"P","code":"C","side":5‸})", "expected value",
         "invalid type: integer `5`, expected string or map"},
        {"side_boolean", R"({"program":"P","code":"C","side":t‸rue})", "expected value",
         "invalid type: boolean `true`, expected string or map"},
        {"side_array", R"({"program":"P","code":"C","side":[‸"local"]})", "expected value",
         "invalid type: sequence, expected string or map"},
        {"side_object_without_key", R"({"program":"P","code":"C","side":{}‸})", "expected value",
         "invalid value: map, expected map with a single key"},
        {"side_object_with_two_keys", R"({"program":"P","code":"C","side":{"remote":null‸,"local":null}})",
         "expected value", "invalid value: map, expected map with a single key"},
        {"side_object_value_not_null", R"({"program":"P","code":"C","side":{"remote":1‸}})",
         "invalid type: integer `1`, expected unit"},
        {"side_object_value_string", R"({"program":"P","code":"C","side":{"remote":"x"‸}})",
         "invalid type: string \"x\", expected unit"},
        {"side_object_key_capitals", R"({"program":"P","code":"C","side":{"REMOTE"‸:null}})",
         "unknown variant `REMOTE`, expected " + SIDES},
        {"array_of_two", R"(["P","C"]‸)", "invalid length 2, expected struct Reference with 3 elements"},
        {"array_of_one", R"(["P"]‸)", "invalid length 1, expected struct Reference with 3 elements"},
        {"array_empty", "[]‸", "invalid length 0, expected struct Reference with 3 elements"},
        {"array_of_four", R"(["P","C","local","‸x"])", "trailing characters",
         "invalid length 4, expected 3 elements in sequence"},
        {"array_with_bad_side", R"(["P","C","Local"‸])", "unknown variant `Local`, expected " + SIDES},
        {"array_with_null_code", R"(["P",null‸,"local"])", "invalid type: null, expected a string"},
        {"document_is_string", R"("P"‸)", "invalid type: string \"P\", expected struct Reference"},
        {"document_is_null", "null‸", "invalid type: null, expected struct Reference"},
        {"document_is_integer", "-3‸", "invalid type: integer `-3`, expected struct Reference"},
    };
}

// The parameter is a pair of row and source, so one document gives a separate test for each way of
// reading it.
class ReferenceRead : public ::testing::TestWithParam<std::tuple<RefCase, Source>> {};

// `check_case` strips the mark from the document and, for the text sources, appends the position
// it stood for to the expected message. Moving a mark in the table therefore changes the error
// that is expected.
TEST_P(ReferenceRead, AcceptsOrRefuses) { check_case(std::get<0>(GetParam()), std::get<1>(GetParam())); }

// Combine pairs every row with every source. The test name joins the row name, an underscore and
// the source name, so row names have to be unique and limited to letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Cases, ReferenceRead,
                         ::testing::Combine(::testing::ValuesIn(reference_cases()), ALL_SOURCES),
                         case_name<Reference>);

// Only the compact writer keeps the declared order `program`, `code`, `side`. The canonical writer
// and the text of the value form both put `code` first.
TEST(ReferenceWrite, EachWriterHasItsFixedKeyOrder) {
    const Reference r{"POTA", "SP-0001", Side::local};
    EXPECT_EQ(json::compact(r), R"({"program":"POTA","code":"SP-0001","side":"local"})");
    EXPECT_EQ(json::canonical(r), R"({"code":"SP-0001","program":"POTA","side":"local"})");
    EXPECT_EQ(json::to_text(json::to_value(r)), R"({"code":"SP-0001","program":"POTA","side":"local"})");
    EXPECT_EQ(json::compact(Reference{"IOTA", "EU-005", Side::remote}),
              R"({"program":"IOTA","code":"EU-005","side":"remote"})");
}

TEST(ReferenceWrite, EveryOrderOfInputWritesTheSameBytes) {
    // Three keys have 3 x 2 x 1 = 6 orders, and all six are listed.
    const char* docs[] = {
        R"({"program":"P","code":"C","side":"local"})", R"({"program":"P","side":"local","code":"C"})",
        R"({"code":"C","program":"P","side":"local"})", R"({"code":"C","side":"local","program":"P"})",
        R"({"side":"local","program":"P","code":"C"})", R"({"side":"local","code":"C","program":"P"})",
    };
    for (const char* doc : docs) {
        // Adds the document to any failure inside the loop, since the expected strings are the
        // same in each round.
        SCOPED_TRACE(doc);
        // The fields must be filled by key and not by position; otherwise the last document would
        // put "local" into `program`.
        Reference r = json::read_text<Reference>(doc);
        EXPECT_EQ(json::compact(r), R"({"program":"P","code":"C","side":"local"})");
        EXPECT_EQ(json::canonical(r), R"({"code":"C","program":"P","side":"local"})");
    }
}

TEST(ReferenceEquality, ComparesEveryFieldExactly) {
    const Reference base{"IOTA", "EU-005", Side::remote};
    // The inner parentheses are needed: the preprocessor does not treat braces as grouping, so the
    // commas in the initializer would split the macro's arguments.
    EXPECT_EQ(base, (Reference{"IOTA", "EU-005", Side::remote}));
    EXPECT_NE(base, (Reference{"IOTA", "eu-005", Side::remote}));
    EXPECT_NE(base, (Reference{"iota", "EU-005", Side::remote}));
    EXPECT_NE(base, (Reference{"IOTA", "EU-005", Side::local}));
    // A trailing blank counts, as do the letter case in the rows above and the side; nothing is
    // trimmed or folded before comparing.
    EXPECT_NE(base, (Reference{"IOTA", "EU-005 ", Side::remote}));
}

TEST(ReferenceList, KeepsItsOrderThroughEveryWriter) {
    Qso q = minimal_qso();
    // WWFF stands before IOTA on purpose. A writer that sorted the list along with the keys would
    // swap them and fail.
    q.references = {{"WWFF", "SPFF-0001", Side::local}, {"IOTA", "EU-005", Side::remote}};
    EXPECT_EQ(json::read_text<Qso>(json::compact(q)).references, q.references);
    EXPECT_EQ(json::read_text<Qso>(json::canonical(q)).references, q.references);
    // This path goes through the value tree without any text, so the order has to survive there
    // too.
    EXPECT_EQ(json::read_content<Qso>(json::to_value(q)).references, q.references);
}

}  // namespace
}  // namespace kelvorn::model::testing
