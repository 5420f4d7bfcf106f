// The collection records: which documents every reader takes and refuses (with the
// message and the place of every refusal), the bytes of every writer, the UUID
// forms, round trips, and what copying and equality of the records mean.
#include <gtest/gtest.h>

#include <functional>
#include <map>

#include "generator.hpp"
#include "json/uuid.hpp"
#include "model/collection.hpp"
#include "read_cases.hpp"

namespace kelvorn::model::testing {
namespace {

// Two UUIDs and their texts, two public keys and a digest.
#define U1 "67e55044-10b1-426f-9247-bb680e5fe0c8"
// Both ids and the two keys are macros, not constants, because the cases glue them to neighbouring
// literals at compile time. Several cases below also spell these values by hand in capitals,
// without hyphens or one digit short, so a change here has to be carried over to those spellings.
#define U2 "0f1e2d3c-4b5a-4968-8776-a5b4c3d2e1f0"
#define K1 "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c"
#define K2 "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a"
#define H1 "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"

// Puts JSON quotes round a literal and escapes nothing, so the argument must be a string literal
// without quotes, backslashes or control characters. Q("shack") gives the seven characters "shack"
// with its quotes.
#define Q(s) "\"" s "\""
// One device in compact form, in declared order and without blanks. It serves as reader input and
// also as the exact output expected of the writers, so a blank added here would break the write
// tests.
#define DEV R"({"id":")" U1 R"(","name":"shack","signing_key":")" K1 R"(","transport_key":")" K2 R"("})"

base::Uuid uuid(std::string_view text) { return base::Uuid::parse(text); }

// Plain aggregates, filled by position. Both keys are strings, so swapping K1 and K2 would still
// compile; the distinct values are what makes a reader that mixes up the two members fail.
Device device() { return {uuid(U1), "shack", K1, K2}; }
// The collection id differs from the device id inside, so a reader that put one in place of the
// other would not compare equal.
Grant grant() { return {uuid(U2), device()}; }
Context context() { return {uuid(U2), K1}; }
// The smallest revocation: sequence 0 and no hash. Cases that need other values derive them
// through revoked_through.
Revocation revocation() { return {uuid(U2), uuid(U1), 0, std::nullopt}; }
// The key comes before the device id in this record, unlike the sorted order in which the
// canonical writer puts them.
SettingRecord setting() { return {uuid(U2), "logbook_name", uuid(U1), "2024-05-01T12:00:00.000Z", "Field day"}; }
RouteRecord route() { return {uuid(U2), uuid(U1), "2024-05-01T12:00:00.000Z", "relay:abc"}; }

// Takes the record by value, lets the edit change that copy and returns it, so the shared sample
// stays as it was. Callers must name T, as in with<Device>(...), because a lambda is not a
// std::function and T cannot be deduced from it.
template <class T>
T with(T value, const std::function<void(T&)>& edit) {
    edit(value);
    return value;
}

// The offending value is part of the message, so the cases that expect this text must all use the
// integer 5.
const std::string NOT_A_UUID_STRING = "invalid type: integer `5`, expected a formatted UUID string";
const std::string UUID_NULL = "invalid type: null, expected a formatted UUID string";
// The message quotes the first character that is not allowed and its place counted from 1 within
// the id, hyphens included. A `g` as the last of 36 characters is therefore reported at 36, and a
// blank after a full id at 37.
const std::string NOT_A_UUID_X =
    "UUID parsing failed: invalid character: expected an optional prefix of `urn:uuid:` followed by [0-9a-fA-F-], "
    "found `x` at 1";
// Fits either sample id once its last digit is dropped: the first four groups stay whole and the
// fifth has 11 digits where 12 are due.
const std::string UUID_35 = "UUID parsing failed: invalid group length in group 5: expected 12, found 11";
// The number is 2^64, one more than the largest u64. The reader is expected to meet it as a
// floating point value, so the refusal speaks of a wrong type and not of a range. The number's
// text comes from the JSON library's own helper, so its spelling is not repeated here.
const std::string U64_TOO_LARGE =
    "invalid type: " + json::msg::unexpected_float(18446744073709551616.0) + ", expected u64";

// ---------------------------------------------------------------------------------
// Device, and with it every UUID form: the other records read their UUIDs the same way.

using DeviceCase = Case<Device>;
// Lists the keys in declared order, which is the order the message uses. Grant cases reuse it,
// since a bad key inside a nested device is reported with the device's keys.
const std::string DEVICE_KEYS = "one of `id`, `name`, `signing_key`, `transport_key`";

DeviceCase device_with_id(std::string name, std::string id_text, const std::string& error = "",
                          const std::string& content = SAME) {
    // The mark stands just past the string that fails.
    std::string doc = R"({"id":")" + id_text + "\"" + (error.empty() ? "" : "‸") +
                      R"(,"name":"shack","signing_key":")" K1 R"(","transport_key":")" K2 R"("})";
    return {std::move(name), doc, error, content, device()};
}

// The mark in a refused document shows where reading stopped. For a scalar of the wrong type it
// stands past the value, but for an array or object before the opening bracket, which is not
// consumed. For an unknown or repeated key it stands past the key, before the value is looked at.
// For a missing member or a short array it stands past the closing bracket. Text after the
// document is marked past its first character that is not a blank.
std::vector<DeviceCase> device_cases() {
    // The fourth field is the outcome for buffered content where it can differ from text. An array
    // with five elements stops the text reader at the first character of the fifth with "trailing
    // characters", while the content reader knows the whole length and reports 5 against 4.
    // UNPARSED goes with documents that are not valid JSON as a whole, so there is no content to
    // read from them.
    return {
        {"declared_order", DEV, "", SAME, device()},
        {"any_order", R"({"transport_key":")" K2 R"(","signing_key":")" K1 R"(","name":"shack","id":")" U1 R"("})", "",
         SAME, device()},
        {"positional", "[" Q(U1) "," Q("shack") "," Q(K1) "," Q(K2) "]", "", SAME, device()},
        {"positional_with_blanks", "[ " Q(U1) " ,\n" Q("shack") ",\t" Q(K1) " , " Q(K2) " ]", "", SAME, device()},
        // Keys and names are judged where a grant is checked, not here.
        {"keys_and_name_not_judged", R"({"id":"00000000-0000-0000-0000-000000000000","name":"","signing_key":"AB",)"
                                     R"("transport_key":""})",
         "", SAME, Device{base::Uuid::nil(), "", "AB", ""}},
        {"name_escapes_decode", R"({"id":")" U1 R"(","name":"Zaż\u00f3\u0142\u0107 \"q\"\n\\","signing_key":")" K1
                                R"(","transport_key":")" K2 R"("})",
         "", SAME, with<Device>(device(), [](Device& d) { d.name = "Zażółć \"q\"\n\\"; })},

        device_with_id("id_hyphenated_capitals", "67E55044-10B1-426F-9247-BB680E5FE0C8"),
        device_with_id("id_hyphenated_mixed_case", "67e55044-10B1-426f-9247-Bb680E5fe0c8"),
        device_with_id("id_simple", "67e5504410b1426f9247bb680e5fe0c8"),
        device_with_id("id_simple_capitals", "67E5504410B1426F9247BB680E5FE0C8"),
        device_with_id("id_braced", "{67e55044-10b1-426f-9247-bb680e5fe0c8}"),
        device_with_id("id_braced_capitals", "{67E55044-10B1-426F-9247-BB680E5FE0C8}"),
        device_with_id("id_urn", "urn:uuid:67e55044-10b1-426f-9247-bb680e5fe0c8"),
        device_with_id("id_urn_capital_digits", "urn:uuid:67E55044-10B1-426F-9247-BB680E5FE0C8"),
        device_with_id("id_escaped_in_json", "\\u0036\\u0037e55044-10b1-426f-9247-bb680e5fe0c8"),

        device_with_id("id_35_characters", "67e55044-10b1-426f-9247-bb680e5fe0c", UUID_35),
        device_with_id("id_37_characters", "67e55044-10b1-426f-9247-bb680e5fe0c80",
                       "UUID parsing failed: invalid group length in group 5: expected 12, found 13"),
        device_with_id("id_simple_31", "67e5504410b1426f9247bb680e5fe0c",
                       "UUID parsing failed: invalid length: expected length 32 for simple format, found 31"),
        device_with_id("id_empty", "", "UUID parsing failed: invalid length: expected length 32 for simple format, found 0"),
        device_with_id("id_urn_prefix_capitals", "URN:UUID:67e55044-10b1-426f-9247-bb680e5fe0c8",
                       "UUID parsing failed: invalid character: expected an optional prefix of `urn:uuid:` followed by "
                       "[0-9a-fA-F-], found `U` at 1"),
        device_with_id("id_urn_simple", "urn:uuid:67e5504410b1426f9247bb680e5fe0c8",
                       "UUID parsing failed: invalid group count: expected 5, found 1"),
        device_with_id("id_braced_simple", "{67e5504410b1426f9247bb680e5fe0c8}",
                       "UUID parsing failed: invalid group count: expected 5, found 1"),
        device_with_id("id_brace_unclosed", "{67e55044-10b1-426f-9247-bb680e5fe0c8",
                       "UUID parsing failed: invalid format: the opening `{` has no closing `}`"),
        device_with_id("id_blank_after", "67e55044-10b1-426f-9247-bb680e5fe0c8 ",
                       "UUID parsing failed: invalid character: expected an optional prefix of `urn:uuid:` followed by "
                       "[0-9a-fA-F-], found ` ` at 37"),
        device_with_id("id_hyphen_misplaced", "67e5504-410b1-426f-9247-bb680e5fe0c8",
                       "UUID parsing failed: invalid group length in group 1: expected 8, found 7"),
        device_with_id("id_not_hex", "67e55044-10b1-426f-9247-bb680e5fe0cg",
                       "UUID parsing failed: invalid character: expected an optional prefix of `urn:uuid:` followed by "
                       "[0-9a-fA-F-], found `g` at 36"),
        {"id_integer", R"({"id":5‸,"name":"shack"})", NOT_A_UUID_STRING},
        {"id_null", R"({"id":null‸,"name":"shack"})", UUID_NULL},
        {"id_boolean", R"({"id":true‸})", "invalid type: boolean `true`, expected a formatted UUID string"},
        {"id_array_not_consumed", R"({"id":‸[")" U1 R"("]})", "invalid type: sequence, expected a formatted UUID string"},
        {"id_bad_in_positional", "[" Q("x") "‸," Q("shack") "," Q(K1) "," Q(K2) "]",
         NOT_A_UUID_X},

        {"empty_object", "{}‸", "missing field `id`"},
        {"missing_transport_key", R"({"id":")" U1 R"(","name":"shack","signing_key":")" K1 R"("}‸)",
         "missing field `transport_key`"},
        {"missing_names_first_in_declared_order", R"({"transport_key":")" K2 R"(","signing_key":")" K1 R"("}‸)",
         "missing field `id`"},
        {"fifth_key", R"({"id":")" U1 R"(","name":"shack","signing_key":")" K1 R"(","transport_key":")" K2
                      R"(","fingerprint"‸:"x"})",
         "unknown field `fingerprint`, expected " + DEVICE_KEYS},
        {"key_in_capitals", R"({"ID"‸:")" U1 R"("})", "unknown field `ID`, expected " + DEVICE_KEYS},
        {"unknown_key_with_null", R"({"name":"shack","note"‸:null})", "unknown field `note`, expected " + DEVICE_KEYS},
        {"name_twice_with_equal_values", R"({"id":")" U1 R"(","name":"shack","name"‸:"shack"})",
         "duplicate field `name`"},
        {"name_null", R"({"id":")" U1 R"(","name":null‸})", "invalid type: null, expected a string"},
        {"signing_key_integer", R"({"signing_key":5‸})", "invalid type: integer `5`, expected a string"},
        {"transport_key_array", R"({"transport_key":‸[]})", "invalid type: sequence, expected a string"},
        {"positional_three", "[" Q(U1) "," Q("shack") "," Q(K1) "]‸",
         "invalid length 3, expected struct Device with 4 elements"},
        {"positional_empty", "[]‸", "invalid length 0, expected struct Device with 4 elements"},
        {"positional_five", "[" Q(U1) "," Q("shack") "," Q(K1) "," Q(K2) ",\"‸x\"]", "trailing characters",
         "invalid length 5, expected 4 elements in sequence"},
        {"document_string", R"("shack"‸)", "invalid type: string \"shack\", expected struct Device"},
        {"document_null", "null‸", "invalid type: null, expected struct Device"},
        {"document_integer", "5‸", "invalid type: integer `5`, expected struct Device"},
        {"trailing_characters", DEV " x‸", "trailing characters", UNPARSED},
        {"invalid_utf8_in_name", R"({"id":")" U1 "\",\"name\":\"sh\xff\"‸}", "invalid unicode code point", UNPARSED},
    };
}

// The parameter is a tuple of case and source in the order Combine receives them, so each row of
// the table runs once against each source. check_case does the comparing; the fixture itself holds
// nothing.
class DeviceRead : public ::testing::TestWithParam<std::tuple<DeviceCase, Source>> {};
TEST_P(DeviceRead, AcceptsOrRefuses) { check_case(std::get<0>(GetParam()), std::get<1>(GetParam())); }
INSTANTIATE_TEST_SUITE_P(Cases, DeviceRead, ::testing::Combine(::testing::ValuesIn(device_cases()), ALL_SOURCES),
                         case_name<Device>);

// ---------------------------------------------------------------------------------
// Grant

using GrantCase = Case<Grant>;

// The outer record and the nested device may each be an object or an array, in any mix. A refusal
// inside the device carries the device's own message without naming the grant, and its mark stands
// inside the nested text.
std::vector<GrantCase> grant_cases() {
    // With two keys the message reads "expected `collection` or `device`", while records with more
    // keys use "one of" and a list. A second `device` key is refused at the key itself, though its
    // value equals the first.
    return {
        {"declared_order", R"({"collection":")" U2 R"(","device":)" DEV "}", "", SAME, grant()},
        {"device_first", R"({"device":)" DEV R"(,"collection":")" U2 R"("})", "", SAME, grant()},
        {"positional", "[" Q(U2) "," DEV "]", "", SAME, grant()},
        {"positional_with_positional_device", "[" Q(U2) ",[" Q(U1) "," Q("shack") "," Q(K1) "," Q(K2) "]]", "", SAME,
         grant()},
        {"object_with_positional_device",
         R"({"collection":")" U2 R"(","device":[)" Q(U1) "," Q("shack") "," Q(K1) "," Q(K2) "]}", "", SAME, grant()},
        {"collection_as_urn", R"({"collection":"urn:uuid:)" U2 R"(","device":)" DEV "}", "", SAME, grant()},

        {"empty_object", "{}‸", "missing field `collection`"},
        {"missing_device", R"({"collection":")" U2 R"("}‸)", "missing field `device`"},
        {"third_key", R"({"collection":")" U2 R"(","device":)" DEV R"(,"signature"‸:"00"})",
         "unknown field `signature`, expected `collection` or `device`"},
        {"nested_device_fifth_key",
         R"({"collection":")" U2 R"(","device":{"id":")" U1 R"(","name":"shack","signing_key":")" K1
         R"(","transport_key":")" K2 R"(","extra"‸:1}})",
         "unknown field `extra`, expected " + DEVICE_KEYS},
        {"nested_device_incomplete", R"({"collection":")" U2 R"(","device":{"id":")" U1 R"("}‸})",
         "missing field `name`"},
        {"nested_device_bad_id", R"({"collection":")" U2 R"(","device":{"id":"x"‸}})",
         NOT_A_UUID_X},
        {"device_twice", R"({"device":)" DEV R"(,"device"‸:)" DEV "}", "duplicate field `device`"},
        {"device_null", R"({"collection":")" U2 R"(","device":null‸})", "invalid type: null, expected struct Device"},
        {"device_string", R"({"device":"shack"‸})", "invalid type: string \"shack\", expected struct Device"},
        {"collection_35_characters", R"({"collection":"0f1e2d3c-4b5a-4968-8776-a5b4c3d2e1f"‸})", UUID_35},
        {"collection_integer", R"({"collection":5‸})", NOT_A_UUID_STRING},
        {"positional_one", "[" Q(U2) "]‸", "invalid length 1, expected struct Grant with 2 elements"},
        {"positional_three", "[" Q(U2) "," DEV ",\"‸x\"]", "trailing characters",
         "invalid length 3, expected 2 elements in sequence"},
        {"positional_device_short", "[" Q(U2) ",[" Q(U1) "," Q("shack") "," Q(K1) "]‸]",
         "invalid length 3, expected struct Device with 4 elements"},
        {"document_integer", "5‸", "invalid type: integer `5`, expected struct Grant"},
    };
}

class GrantRead : public ::testing::TestWithParam<std::tuple<GrantCase, Source>> {};
TEST_P(GrantRead, AcceptsOrRefuses) { check_case(std::get<0>(GetParam()), std::get<1>(GetParam())); }
INSTANTIATE_TEST_SUITE_P(Cases, GrantRead, ::testing::Combine(::testing::ValuesIn(grant_cases()), ALL_SOURCES),
                         case_name<Grant>);

// ---------------------------------------------------------------------------------
// Context: read from text (a whole meta row) and from buffered content only.

using ContextCase = Case<Context>;
// Has to stay a string literal: the cases append blanks and stray text to it at compile time, and
// a test below takes its length with sizeof.
#define CTX R"({"collection":")" U2 R"(","authority":")" K1 R"("})"

// Blanks round the document are the four that JSON allows: space, tab, carriage return and line
// feed. A form feed is not one of them, so it counts as trailing text just like an `x` or a second
// object. The authority is kept as it was given, with its capitals and inner blank, and is not
// checked to be a key.
std::vector<ContextCase> context_cases() {
    return {
        {"declared_order", CTX, "", SAME, context()},
        {"authority_first", R"({"authority":")" K1 R"(","collection":")" U2 R"("})", "", SAME, context()},
        {"positional", "[" Q(U2) "," Q(K1) "]", "", SAME, context()},
        {"followed_by_line_feed", CTX "\n", "", SAME, context()},
        {"surrounded_by_every_blank", " \t\r\n" CTX " \t\r\n", "", SAME, context()},
        {"authority_kept_as_given", R"({"collection":")" U2 R"(","authority":"3D40 17"})", "", SAME,
         Context{uuid(U2), "3D40 17"}},

        {"followed_by_space_and_x", CTX " x‸", "trailing characters", UNPARSED},
        {"followed_by_form_feed", CTX "\f‸", "trailing characters", UNPARSED},
        {"followed_by_second_context", CTX "{‸}", "trailing characters", UNPARSED},
        {"collection_twice_with_equal_values",
         R"({"collection":")" U2 R"(","collection"‸:")" U2 R"(","authority":")" K1 R"("})",
         "duplicate field `collection`"},
        {"empty_object", "{}‸", "missing field `collection`"},
        {"missing_authority", R"({"collection":")" U2 R"("}‸)", "missing field `authority`"},
        {"key_in_capitals", R"({"Authority"‸:")" K1 R"("})",
         "unknown field `Authority`, expected `collection` or `authority`"},
        {"authority_null", R"({"collection":")" U2 R"(","authority":null‸})", "invalid type: null, expected a string"},
        {"collection_null", R"({"collection":null‸})", UUID_NULL},
        {"positional_one", "[" Q(U2) "]‸", "invalid length 1, expected struct Context with 2 elements"},
        {"document_string", R"("x"‸)", "invalid type: string \"x\", expected struct Context"},
    };
}

class ContextRead : public ::testing::TestWithParam<std::tuple<ContextCase, Source>> {};
TEST_P(ContextRead, AcceptsOrRefuses) { check_case(std::get<0>(GetParam()), std::get<1>(GetParam())); }
INSTANTIATE_TEST_SUITE_P(Cases, ContextRead,
                         ::testing::Combine(::testing::ValuesIn(context_cases()),
                                            ::testing::Values(Source::text, Source::content)),
                         case_name<Context>);

// The tables go through check_case; this test calls the record's own named functions and expects
// the same results from them, trailing line feed included.
TEST(ContextText, NamedReadersAreTheWholeTextAndContentReaders) {
    EXPECT_EQ(Context::from_text(CTX "\r\n"), context());
    EXPECT_EQ(Context::from_content(json::parse(CTX)), context());
    try {
        Context::from_text(CTX " x");
        // Without this line the test would pass silently if the reader accepted the text, because
        // the only other check sits in the catch block.
        ADD_FAILURE() << "a context followed by text was read";
    } catch (const Error& e) {
        // sizeof counts the terminating zero, so the context has sizeof(CTX) - 1 characters. That
        // is 132 here: the blank is column 133 and the `x` column 134, which is sizeof(CTX) + 1.
        EXPECT_EQ(e.full_message(), "trailing characters at line 1 column " + std::to_string(sizeof(CTX) + 1));
    }
}

// ---------------------------------------------------------------------------------
// Revocation

using RevocationCase = Case<Revocation>;
// The two id members without braces and without a closing comma. What follows it must therefore
// start with a comma, or what precedes it must end with one, as in hash_first.
#define REV2 R"("collection":")" U2 R"(","device":")" U1 R"(")"
const std::string REVOCATION_KEYS = "one of `collection`, `device`, `through_sequence`, `through_hash`";

// The lambda captures by reference and moves the hash out of the parameter. That holds because
// `with` calls the edit exactly once, before this function returns; a second call would store a
// moved-from text.
Revocation revoked_through(std::uint64_t sequence, std::optional<std::string> hash) {
    return with<Revocation>(revocation(), [&](Revocation& r) {
        r.through_sequence = sequence;
        r.through_hash = std::move(hash);
    });
}

// An object may leave out the hash or give it as null, and both read as no hash, while an empty
// string reads as a hash that is present and empty. An array has no such freedom: [U2, U1, 0] is
// refused with length 3, and the null has to be written out. The sequence is required in both
// forms.
std::vector<RevocationCase> revocation_cases() {
    // The sequence takes whole numbers from 0 to 18446744073709551615. A negative integer has the
    // right type but a bad value, hence "invalid value". Anything with a fraction part has the
    // wrong type, so 3.0 is refused although it is whole. A repeated hash key is refused even when
    // both are null, so the reader has to remember that it met the key, not merely that the hash
    // is still unset.
    return {
        {"without_hash", "{" REV2 R"(,"through_sequence":0})", "", SAME, revocation()},
        {"null_hash", "{" REV2 R"(,"through_sequence":0,"through_hash":null})", "", SAME, revocation()},
        {"with_hash", "{" REV2 R"(,"through_sequence":7,"through_hash":")" H1 R"("})", "", SAME,
         revoked_through(7, H1)},
        {"hash_first", R"({"through_hash":")" H1 R"(","through_sequence":7,)" REV2 "}", "", SAME,
         revoked_through(7, H1)},
        {"hash_text_not_judged", "{" REV2 R"(,"through_sequence":1,"through_hash":"not a digest"})", "", SAME,
         revoked_through(1, "not a digest")},
        {"empty_hash_is_present", "{" REV2 R"(,"through_sequence":1,"through_hash":""})", "", SAME,
         revoked_through(1, "")},
        {"sequence_u64_max", "{" REV2 R"(,"through_sequence":18446744073709551615})", "", SAME,
         revoked_through(UINT64_MAX, std::nullopt)},
        {"positional_null_hash", "[" Q(U2) "," Q(U1) ",0,null]", "", SAME, revocation()},
        {"positional_with_hash", "[" Q(U2) "," Q(U1) ",7," Q(H1) "]", "", SAME, revoked_through(7, H1)},

        {"hash_integer", "{" REV2 R"(,"through_sequence":0,"through_hash":5‸})",
         "invalid type: integer `5`, expected a string"},
        {"hash_boolean", "{" REV2 R"(,"through_hash":false‸})", "invalid type: boolean `false`, expected a string"},
        {"hash_object", "{" REV2 R"(,"through_hash":‸{}})", "invalid type: map, expected a string"},
        {"hash_null_twice", "{" REV2 R"(,"through_hash":null,"through_hash"‸:null})", "duplicate field `through_hash`"},
        {"sequence_negative", "{" REV2 R"(,"through_sequence":-1‸})", "invalid value: integer `-1`, expected u64"},
        {"sequence_fraction", "{" REV2 R"(,"through_sequence":1.5‸})",
         "invalid type: floating point `1.5`, expected u64"},
        {"sequence_whole_float", "{" REV2 R"(,"through_sequence":3.0‸})",
         "invalid type: floating point `3.0`, expected u64"},
        {"sequence_string", "{" REV2 R"(,"through_sequence":"3"‸})", "invalid type: string \"3\", expected u64"},
        {"sequence_null", "{" REV2 R"(,"through_sequence":null‸})", "invalid type: null, expected u64"},
        {"sequence_above_u64", "{" REV2 R"(,"through_sequence":18446744073709551616‸})", U64_TOO_LARGE},
        {"missing_sequence", "{" REV2 "}‸", "missing field `through_sequence`"},
        {"missing_sequence_though_hash_given", "{" REV2 R"(,"through_hash":null}‸)", "missing field `through_sequence`"},
        {"missing_device", R"({"collection":")" U2 R"(","through_sequence":0}‸)", "missing field `device`"},
        {"unknown_key", "{" REV2 R"(,"through"‸:0})", "unknown field `through`, expected " + REVOCATION_KEYS},
        {"device_not_a_uuid", R"({"collection":")" U2 R"(","device":"shack"‸})",
         "UUID parsing failed: invalid character: expected an optional prefix of `urn:uuid:` followed by "
         "[0-9a-fA-F-], found `s` at 1"},
        {"device_null", R"({"device":null‸})", UUID_NULL},
        {"positional_three", "[" Q(U2) "," Q(U1) ",0]‸", "invalid length 3, expected struct Revocation with 4 elements"},
        {"positional_two", "[" Q(U2) "," Q(U1) "]‸", "invalid length 2, expected struct Revocation with 4 elements"},
        {"positional_five", "[" Q(U2) "," Q(U1) ",0,null,n‸ull]", "trailing characters",
         "invalid length 5, expected 4 elements in sequence"},
        {"positional_sequence_string", "[" Q(U2) "," Q(U1) ",\"0\"‸,null]", "invalid type: string \"0\", expected u64"},
        {"document_boolean", "true‸", "invalid type: boolean `true`, expected struct Revocation"},
    };
}

class RevocationRead : public ::testing::TestWithParam<std::tuple<RevocationCase, Source>> {};
TEST_P(RevocationRead, AcceptsOrRefuses) { check_case(std::get<0>(GetParam()), std::get<1>(GetParam())); }
INSTANTIATE_TEST_SUITE_P(Cases, RevocationRead,
                         ::testing::Combine(::testing::ValuesIn(revocation_cases()), ALL_SOURCES),
                         case_name<Revocation>);

// ---------------------------------------------------------------------------------
// SettingRecord

using SettingCase = Case<SettingRecord>;
// Has the same contents as setting() and is also the compact text the writer must give, so the two
// have to be changed together.
#define SET_ALL                                                                                               \
    R"({"collection":")" U2 R"(","key":"logbook_name","device":")" U1 R"(","updated_at":"2024-05-01T12:00:00.000Z",)" \
    R"("value":"Field day"})"
const std::string SETTING_KEYS = "one of `collection`, `key`, `device`, `updated_at`, `value`";

// When several members are missing, the first in declared order is named. The case that leaves out
// both `key` and `device` expects `key`, although `device` comes first in the alphabet.
std::vector<SettingCase> setting_cases() {
    // In the array form the setting's key is the second element and the device id the third,
    // following the declared order. Empty texts, a lone blank and a time that is no date are read
    // back unchanged.
    return {
        {"declared_order", SET_ALL, "", SAME, setting()},
        {"reverse_order",
         R"({"value":"Field day","updated_at":"2024-05-01T12:00:00.000Z","device":")" U1
         R"(","key":"logbook_name","collection":")" U2 R"("})",
         "", SAME, setting()},
        {"positional",
         "[" Q(U2) "," Q("logbook_name") "," Q(U1) "," Q("2024-05-01T12:00:00.000Z") "," Q("Field day") "]", "", SAME,
         setting()},
        // Keys, values and times are judged by the setting rules, not by the reader.
        {"texts_not_judged", R"({"collection":")" U2 R"(","key":"","device":")" U1
                             R"(","updated_at":"yesterday","value":" "})",
         "", SAME, SettingRecord{uuid(U2), "", uuid(U1), "yesterday", " "}},

        {"key_twice_with_equal_values",
         R"({"collection":")" U2 R"(","key":"logbook_name","key"‸:"logbook_name"})", "duplicate field `key`"},
        {"missing_value",
         R"({"collection":")" U2 R"(","key":"k","device":")" U1 R"(","updated_at":"t"}‸)", "missing field `value`"},
        {"missing_key_named_before_device", R"({"collection":")" U2 R"(","updated_at":"t","value":"v"}‸)",
         "missing field `key`"},
        {"unknown_key", R"({"collection":")" U2 R"(","signer"‸:"x"})", "unknown field `signer`, expected " + SETTING_KEYS},
        {"value_null", R"({"value":null‸})", "invalid type: null, expected a string"},
        {"value_integer", R"({"value":64‸})", "invalid type: integer `64`, expected a string"},
        {"updated_at_integer", R"({"updated_at":1714564800‸})",
         "invalid type: integer `1714564800`, expected a string"},
        {"device_35_characters", R"({"device":"67e55044-10b1-426f-9247-bb680e5fe0c"‸})", UUID_35},
        {"positional_four", "[" Q(U2) "," Q("k") "," Q(U1) "," Q("t") "]‸",
         "invalid length 4, expected struct SettingRecord with 5 elements"},
        {"positional_six", "[" Q(U2) "," Q("k") "," Q(U1) "," Q("t") "," Q("v") ",\"‸\"]", "trailing characters",
         "invalid length 6, expected 5 elements in sequence"},
        {"document_null", "null‸", "invalid type: null, expected struct SettingRecord"},
    };
}

class SettingRead : public ::testing::TestWithParam<std::tuple<SettingCase, Source>> {};
TEST_P(SettingRead, AcceptsOrRefuses) { check_case(std::get<0>(GetParam()), std::get<1>(GetParam())); }
INSTANTIATE_TEST_SUITE_P(Cases, SettingRead, ::testing::Combine(::testing::ValuesIn(setting_cases()), ALL_SOURCES),
                         case_name<SettingRecord>);

// ---------------------------------------------------------------------------------
// RouteRecord

using RouteCase = Case<RouteRecord>;
// A route has no `key` member, so the name that is valid in a setting is refused here and makes a
// handy unknown key.
const std::string ROUTE_KEYS = "one of `collection`, `device`, `updated_at`, `address`";

// An address must be a string, but its contents are left alone: an empty time and an address of
// another scheme are accepted. A repeated address is refused at its second key, so neither the
// first nor the last value wins.
std::vector<RouteCase> route_cases() {
    return {
        {"declared_order",
         R"({"collection":")" U2 R"(","device":")" U1 R"(","updated_at":"2024-05-01T12:00:00.000Z","address":"relay:abc"})",
         "", SAME, route()},
        {"address_first",
         R"({"address":"relay:abc","updated_at":"2024-05-01T12:00:00.000Z","device":")" U1 R"(","collection":")" U2
         R"("})",
         "", SAME, route()},
        {"positional", "[" Q(U2) "," Q(U1) "," Q("2024-05-01T12:00:00.000Z") "," Q("relay:abc") "]", "", SAME, route()},
        // The address and the time are judged by the route rules, not by the reader.
        {"texts_not_judged", "[" Q(U2) "," Q(U1) "," Q("") "," Q("tcp://192.0.2.1") "]", "", SAME,
         RouteRecord{uuid(U2), uuid(U1), "", "tcp://192.0.2.1"}},

        {"missing_address", R"({"collection":")" U2 R"(","device":")" U1 R"(","updated_at":"t"}‸)",
         "missing field `address`"},
        {"unknown_key", R"({"key"‸:"x"})", "unknown field `key`, expected " + ROUTE_KEYS},
        {"address_twice", R"({"address":"a","address"‸:"b"})", "duplicate field `address`"},
        {"updated_at_null", R"({"updated_at":null‸})", "invalid type: null, expected a string"},
        {"address_array", R"({"address":‸["relay"]})", "invalid type: sequence, expected a string"},
        {"collection_integer", R"({"collection":5‸})", NOT_A_UUID_STRING},
        {"positional_three", "[" Q(U2) "," Q(U1) "," Q("t") "]‸",
         "invalid length 3, expected struct RouteRecord with 4 elements"},
        {"positional_five", "[" Q(U2) "," Q(U1) "," Q("t") "," Q("a") ",5‸]", "trailing characters",
         "invalid length 5, expected 4 elements in sequence"},
        {"document_string", R"("relay:abc"‸)", "invalid type: string \"relay:abc\", expected struct RouteRecord"},
    };
}

class RouteRead : public ::testing::TestWithParam<std::tuple<RouteCase, Source>> {};
TEST_P(RouteRead, AcceptsOrRefuses) { check_case(std::get<0>(GetParam()), std::get<1>(GetParam())); }
INSTANTIATE_TEST_SUITE_P(Cases, RouteRead, ::testing::Combine(::testing::ValuesIn(route_cases()), ALL_SOURCES),
                         case_name<RouteRecord>);

// ---------------------------------------------------------------------------------
// UUIDs as map keys

struct NamesById {
    // Keyed by the parsed id and not by its text, so two spellings of one UUID lead to the same
    // entry.
    std::map<base::Uuid, std::string> names;

    static NamesById read(json::Input& in) {
        NamesById n;
        // The key is parsed while the argument is being evaluated, before read_string consumes the
        // value. A bad key is therefore refused right past the key, as the marks in key_cases
        // expect, and no entry is made for it.
        json::read_map(in, [&](const std::string& key) { in.read_string(n.names[json::uuid_key(in, key)], "a string"); });
        return n;
    }
    void write(json::Writer& w) const {
        w.begin_object();
        // The ids go out through to_string, so the spelling in which a key arrived is not kept.
        for (const auto& [id, name] : names) w.member(id.to_string(), name);
        w.end_object();
    }
    // Compares the maps entry by entry; the order in which the members stood in the document has
    // no effect.
    friend bool operator==(const NamesById&, const NamesById&) = default;
};

using KeyCase = Case<NamesById>;

// The accepted case uses a braced id in capitals and an id without hyphens, which shows that keys
// take the same forms as id values. In the 35 character case blanks stand before the colon, yet
// the mark stays directly past the closing quote.
std::vector<KeyCase> key_cases() {
    return {
        {"forms_of_two_ids", R"({"{67E55044-10B1-426F-9247-BB680E5FE0C8}":"a","0f1e2d3c4b5a49688776a5b4c3d2e1f0":"b"})",
         "", SAME, NamesById{{{uuid(U1), "a"}, {uuid(U2), "b"}}}},
        {"key_not_a_uuid", R"({")" U1 R"(":"a","shack"‸:"b"})",
         "UUID parsing failed: invalid character: expected an optional prefix of `urn:uuid:` followed by "
         "[0-9a-fA-F-], found `s` at 1"},
        {"key_35_characters", R"({"67e55044-10b1-426f-9247-bb680e5fe0c"‸ : "a"})", UUID_35},
    };
}

class UuidKeyRead : public ::testing::TestWithParam<std::tuple<KeyCase, Source>> {};
TEST_P(UuidKeyRead, AcceptsOrRefuses) { check_case(std::get<0>(GetParam()), std::get<1>(GetParam())); }
INSTANTIATE_TEST_SUITE_P(Cases, UuidKeyRead, ::testing::Combine(::testing::ValuesIn(key_cases()), ALL_SOURCES),
                         case_name<NamesById>);

// ---------------------------------------------------------------------------------
// Writers: the bytes of every form are part of the signed format.

std::vector<std::string> value_keys(const json::Value& v) {
    // Keeps the order in which the value holds its members, so the tests can check that order and
    // not just which keys are there.
    std::vector<std::string> keys;
    for (const json::Member& m : v.as_object()) keys.push_back(m.key);
    return keys;
}

TEST(CollectionWrite, DeviceInEveryForm) {
    // The name covers letters outside ASCII, quotes, a line feed and a control character without a
    // short escape. The \x01 must stay last, since a hex escape in C++ would swallow any hex
    // digits after it.
    const Device d = with<Device>(device(), [](Device& x) { x.name = "Zażółć \"q\"\n\x01"; });
    // In a raw string the backslashes are plain text, so this is the escaped JSON itself. Quotes,
    // the line feed and the control character are escaped, while the Polish letters stay as UTF-8.
    const std::string compact = R"({"id":")" U1 R"(","name":"Zażółć \"q\"\n\u0001","signing_key":")" K1
                                R"(","transport_key":")" K2 R"("})";
    EXPECT_EQ(json::compact(d), compact);
    EXPECT_EQ(json::canonical(d), compact);  // declared order is already byte order
    // Two blanks per level, one blank after the colon and no line feed at the end.
    EXPECT_EQ(json::pretty(d), "{\n  \"id\": \"" U1 "\",\n  \"name\": \"Zażółć \\\"q\\\"\\n\\u0001\",\n"
                               "  \"signing_key\": \"" K1 "\",\n  \"transport_key\": \"" K2 "\"\n}");
    const json::Value v = json::to_value(d);
    EXPECT_EQ(value_keys(v), (std::vector<std::string>{"id", "name", "signing_key", "transport_key"}));
    // The value's text can equal the compact text only because this record's declared order is
    // also the sorted one; a context would differ.
    EXPECT_EQ(json::to_text(v), compact);
}

// Compact and canonical agree here at both levels, since `collection` sorts before `device` and
// the device's members are already in order. The pretty form indents the nested members by four
// blanks.
TEST(CollectionWrite, GrantNestsItsDevice) {
    const std::string compact = R"({"collection":")" U2 R"(","device":)" DEV "}";
    EXPECT_EQ(json::compact(grant()), compact);
    EXPECT_EQ(json::canonical(grant()), compact);
    EXPECT_EQ(json::pretty(grant()), "{\n  \"collection\": \"" U2 "\",\n  \"device\": {\n    \"id\": \"" U1
                                     "\",\n    \"name\": \"shack\",\n    \"signing_key\": \"" K1
                                     "\",\n    \"transport_key\": \"" K2 "\"\n  }\n}");
}

// This record can tell the orders apart: it declares `collection` first, but `authority` sorts
// first. Compact and pretty keep the declared order, while canonical and the buffered value sort.
TEST(CollectionWrite, ContextPutsAuthorityFirstOnlyWhenSorted) {
    EXPECT_EQ(json::compact(context()), CTX);
    EXPECT_EQ(json::pretty(context()), "{\n  \"collection\": \"" U2 "\",\n  \"authority\": \"" K1 "\"\n}");
    const std::string sorted = R"({"authority":")" K1 R"(","collection":")" U2 R"("})";
    EXPECT_EQ(json::canonical(context()), sorted);
    const json::Value v = json::to_value(context());
    EXPECT_EQ(value_keys(v), (std::vector<std::string>{"authority", "collection"}));
    EXPECT_EQ(json::to_text(v), sorted);
}

// An absent hash is written as null and not left out, so the output keeps four members and an
// array reader's count of four has its counterpart. In canonical form the hash moves before the
// sequence: the two names share "through_", and then `h` comes before `s`.
TEST(CollectionWrite, RevocationWritesAnAbsentHashAsNull) {
    EXPECT_EQ(json::compact(revocation()),
              R"({"collection":")" U2 R"(","device":")" U1 R"(","through_sequence":0,"through_hash":null})");
    EXPECT_EQ(json::canonical(revocation()),
              R"({"collection":")" U2 R"(","device":")" U1 R"(","through_hash":null,"through_sequence":0})");
    // The largest u64 must come out digit for digit. Passing through a double would turn it into
    // 2^64, which the reader refuses.
    const Revocation last = revoked_through(UINT64_MAX, H1);
    EXPECT_EQ(json::compact(last), R"({"collection":")" U2 R"(","device":")" U1
                                   R"(","through_sequence":18446744073709551615,"through_hash":")" H1 R"("})");
    EXPECT_EQ(json::canonical(last), R"({"collection":")" U2 R"(","device":")" U1 R"(","through_hash":")" H1
                                     R"(","through_sequence":18446744073709551615})");
}

TEST(CollectionWrite, SettingAndRouteWriteEveryMember) {
    // Empty texts are written as "" and not skipped; the readers require these members, so a
    // skipped one could not be read back.
    const SettingRecord empty{uuid(U2), "", uuid(U1), "", ""};
    EXPECT_EQ(json::compact(empty),
              R"({"collection":")" U2 R"(","key":"","device":")" U1 R"(","updated_at":"","value":""})");
    // Sorting moves `device` before `key`, which is the one change from the declared order.
    EXPECT_EQ(json::canonical(setting()), R"({"collection":")" U2 R"(","device":")" U1
                                          R"(","key":"logbook_name","updated_at":"2024-05-01T12:00:00.000Z",)"
                                          R"("value":"Field day"})");
    EXPECT_EQ(json::compact(setting()), SET_ALL);

    const RouteRecord bare{uuid(U2), uuid(U1), "", ""};
    EXPECT_EQ(json::compact(bare), R"({"collection":")" U2 R"(","device":")" U1 R"(","updated_at":"","address":""})");
    // Sorting brings `address` from the last place to the first, so for a route the canonical
    // bytes differ from the compact ones at the very start.
    EXPECT_EQ(json::canonical(route()), R"({"address":"relay:abc","collection":")" U2 R"(","device":")" U1
                                        R"(","updated_at":"2024-05-01T12:00:00.000Z"})");
}

TEST(CollectionWrite, UuidReadInAnyFormIsWrittenHyphenatedLowercase) {
    const std::string received = R"({"id":"urn:uuid:67E55044-10B1-426F-9247-BB680E5FE0C8","name":"shack",)"
                                 R"("signing_key":")" K1 R"(","transport_key":")" K2 R"("})";
    // The input has a `urn:uuid:` prefix and capital digits, and the record keeps only the id's
    // value, not how it was spelled.
    const Device d = Device::from_bytes(received);
    EXPECT_EQ(json::canonical(d), DEV);
    // Writing a record again does not give back the bytes it was read from. Code that needs the
    // received bytes has to keep them and cannot rebuild them from the record.
    EXPECT_NE(json::canonical(d), received);
    EXPECT_EQ(json::canonical(Device::from_text(R"({"id":"67e5504410b1426f9247bb680e5fe0c8","name":"shack",)"
                                                R"("signing_key":")" K1 R"(","transport_key":")" K2 R"("})")),
              DEV);
}

TEST(CollectionWrite, ViewMembersAlwaysCarryTheirKey) {
    // Builds an object with two optional members. `device` is written first, yet the expected
    // texts have `collection` first, because the value's members come out sorted.
    const auto snapshot = [](const std::optional<Device>& d, const std::optional<Context>& c) {
        json::ValueWriter w;
        w.begin_object();
        write_member(w, "device", d);
        write_member(w, "collection", c);
        w.end_object();
        return json::to_text(w.take());
    };
    // An empty optional yields null under its key, so a reader of the view sees the same two keys
    // whatever is set.
    EXPECT_EQ(snapshot(std::nullopt, std::nullopt), R"({"collection":null,"device":null})");
    EXPECT_EQ(snapshot(device(), std::nullopt), R"({"collection":null,"device":)" DEV "}");
    EXPECT_EQ(snapshot(std::nullopt, context()),
              R"({"collection":{"authority":")" K1 R"(","collection":")" U2 R"("},"device":null})");

    json::ValueWriter w;
    w.begin_object();
    w.member("name", "shack");
    // Here a plain Device is passed instead of an optional one, next to an ordinary member, and
    // the output is the same as for a filled optional.
    write_member(w, "device", device());
    w.end_object();
    EXPECT_EQ(json::to_text(w.take()), R"({"device":)" DEV R"(,"name":"shack"})");
}

// ---------------------------------------------------------------------------------
// Round trips over varied records: every writer reads back through every reader.

struct Recorder final : json::ByteSink {
    std::string bytes;
    // Appends, so the result is the same whether the writer hands over its output in one piece or
    // in many.
    void write(std::string_view b) override { bytes += b; }
};

// Sends one record through the writers and back, and compares it with the original. Reading the
// canonical text as well shows that key order does not matter, and reading the pretty text that
// blanks do not.
template <class T>
void round_trip(const T& record, bool bytes_reader = true) {
    const std::string compact = json::compact(record);
    const std::string canonical = json::canonical(record);
    // Adds the record's compact text to any failure reported below, which identifies the generated
    // record without a debugger.
    SCOPED_TRACE(compact);
    EXPECT_EQ(json::read_text<T>(compact), record);
    EXPECT_EQ(json::read_text<T>(canonical), record);
    EXPECT_EQ(json::read_text<T>(json::pretty(record)), record);
    // A run-time test, so read_bytes<T> still has to compile for each record type used here,
    // Context included; the flag only keeps the call from running.
    if (bytes_reader) {
        EXPECT_EQ(json::read_bytes<T>(compact), record);
    }
    EXPECT_EQ(json::read_content<T>(json::parse(compact)), record);
    EXPECT_EQ(json::read_content<T>(json::to_value(record)), record);
    // Reading and writing again must reproduce the canonical bytes exactly, which compares the
    // written form itself and not just the members that equality looks at.
    EXPECT_EQ(json::canonical(json::read_text<T>(compact)), canonical);
    Recorder r;
    // The sink must receive the same bytes as the compact text, so output that is streamed and
    // output that is built in memory cannot drift apart.
    json::write_to(record, r);
    EXPECT_EQ(r.bytes, compact);
}

// Fills all 16 bytes from the generator and sets no version or variant bits, so the round trips
// need readers that accept any 32 hex digits as an id.
base::Uuid random_uuid(Generator& gen) {
    base::Uuid::Bytes b{};
    for (auto& byte : b) byte = static_cast<std::uint8_t>(gen.next());
    return base::Uuid(b);
}

TEST(CollectionRoundTrip, EveryWriterReadsBackThroughEveryReader) {
    // A fixed seed, not one taken from the clock, so that a failing record can be met again on the
    // next run.
    Generator gen(20240502);
    for (int i = 0; i < 200; ++i) {
        // Members in braces are evaluated from left to right, so the draws from the generator
        // happen in a fixed order. Ordinary call arguments would leave that order to the compiler,
        // and the same seed could give other records.
        const Device d{random_uuid(gen), gen.text(6), gen.text(4), gen.text(4)};
        round_trip(d);
        round_trip(Grant{random_uuid(gen), d});
        // False because contexts are read from text and content but not from bytes.
        round_trip(Context{random_uuid(gen), gen.text(4)}, false);
        // Random 64-bit numbers would hardly ever hit the two ends of the range, so 0 and the
        // maximum are picked on purpose some of the time. The second draw is made only when the
        // first did not choose 0.
        const std::uint64_t seq = gen.chance(20) ? 0 : gen.chance(20) ? UINT64_MAX : gen.next();
        round_trip(Revocation{random_uuid(gen), random_uuid(gen), seq,
                              gen.chance(50) ? std::optional<std::string>(gen.text(4)) : std::nullopt});
        round_trip(SettingRecord{random_uuid(gen), gen.text(4), random_uuid(gen), gen.text(3), gen.text(6)});
        round_trip(RouteRecord{random_uuid(gen), random_uuid(gen), gen.text(3), gen.text(6)});
        // Stops after the first round with a failure, which keeps one fault from filling the log
        // with up to 200 similar reports. The records of the current round are still all tried.
        if (HasFailure()) break;
    }
}

// ---------------------------------------------------------------------------------
// Equality of contexts and the copy of a device.

TEST(ContextEquality, ComparesTheCollectionValueAndTheAuthorityBytes) {
    struct Pair {
        const char* name;
        Context a, b;
        bool equal;
    };
    // The collection compares by value: braces round the id on one side and capitals without
    // hyphens on the other are still equal. The authority compares as text, so the same hex digits
    // in capitals, or with one blank added, make a different context.
    const Pair pairs[] = {
        {"same", context(), context(), true},
        {"collection_read_from_other_forms", Context::from_text(R"({"collection":"{)" U2 R"(}","authority":")" K1 R"("})"),
         Context::from_text(R"({"collection":"0F1E2D3C4B5A49688776A5B4C3D2E1F0","authority":")" K1 R"("})"), true},
        {"authority_in_capitals", context(), Context{uuid(U2), "3D4017C3E843895A92B70AA74D1B7EBC9C982CCF2EC4968CC0CD55F12AF4660C"},
         false},
        {"authority_with_a_blank", context(), Context{uuid(U2), K1 " "}, false},
        {"other_collection", context(), Context{uuid(U1), K1}, false},
    };
    // Checks both directions and the unequal operator as well, so the result may not depend on
    // which side a context stands.
    for (const Pair& p : pairs) {
        EXPECT_EQ(p.a == p.b, p.equal) << p.name;
        EXPECT_EQ(p.b == p.a, p.equal) << p.name;
        EXPECT_EQ(p.a != p.b, !p.equal) << p.name;
    }
}

TEST(DeviceCopy, IsDeepAndOwnsEveryText) {
    Device original = device();
    const Device copy = original;
    // The grant is built before the edits below, so its device must show the original values at
    // the end.
    Grant g{uuid(U2), original};
    EXPECT_EQ(copy, original);
    original.id = uuid(U2);
    original.name += " 2";
    original.signing_key.clear();
    // Writes into the existing text instead of assigning a new one, which would show through if a
    // copy shared its characters. K2 starts with `8`, so `f` is a real change; with a key that
    // already began with `f` this line would test nothing.
    original.transport_key[0] = 'f';
    // Compares with a fresh device() and not with the original, which by now differs in all four
    // members.
    EXPECT_EQ(copy, device());
    EXPECT_EQ(g.device, device());  // a grant holds its own device, not a view of one
}

}  // namespace
}  // namespace kelvorn::model::testing
