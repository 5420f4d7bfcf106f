// The rules on setting and route records: every test of a setting in its order
// (the first failing one decides the message), the program keys, and the two
// tests of a route.
#include <gtest/gtest.h>

#include <optional>
#include <ostream>

#include "../relay_route/addresses.hpp"
#include "base/error.hpp"
#include "model/rules.hpp"
#include "../support/english.hpp"

namespace kelvorn::model::testing {
namespace {

// These are macros and not constants so that they join with neighbouring literals:
// `"preset_place:" OWN` becomes one string at compile time.
#define OWN "67e55044-10b1-426f-9247-bb680e5fe0c8"
// The same UUID as `OWN`, without hyphens and in capitals. A rule that compared text instead of
// parsed values would take the two for different devices.
#define OWN_SIMPLE_UPPER "67E5504410B1426F9247BB680E5FE0C8"
#define OTHER "0f1e2d3c-4b5a-4968-8776-a5b4c3d2e1f0"
#define DIGEST "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"
// Differs from `DIGEST` only in its first letter, so a row that uses it fails to match for the
// letter case and nothing else.
#define DIGEST_CAPITAL "E3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"

// The messages are compared whole, so a change of wording in the rules has to be made here too.
const std::string KEY = "invalid logbook setting";
const std::string PLACE = "invalid profile place";
const std::string RENAME = "a device can rename only itself";
const std::string VALUE = "invalid logbook setting value";
const std::string TIME = "invalid setting timestamp";

// The default time of a setting row. It passes the time rule, so a row that leaves the time out
// tests only its key and value.
const std::string GOOD_TIME = "2024-05-01T12:00:00.000Z";

// The fill constructor of std::string repeats a single char; this one repeats a whole sequence,
// such as the two bytes of one letter.
std::string repeat(std::string_view s, std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) out += s;
    return out;
}

struct SettingCase {
    std::string name;
    std::string key;
    std::string value;
    std::string error;  // "" when the record passes
    // Last and with a default, so most rows can stop after the error. A row that sets it gives
    // either a time under test or a bad time that an earlier rule must hide.
    std::string updated_at = GOOD_TIME;
    friend void PrintTo(const SettingCase& c, std::ostream* os) { *os << c.name; }
};

// Turns the outcome into a string, with "" for a record that passes, so one comparison serves
// accepted and refused rows alike. An exception of a type other than `Error` is not caught and
// fails the test.
std::string validate_error(const SettingRecord& r) {
    try {
        r.validate();
        return "";
    } catch (const Error& e) {
        // The two texts are equal only while nothing is chained beneath the message. Being an
        // expectation, it reports a difference and still lets the message be returned.
        EXPECT_EQ(e.full_message(), e.message()) << "no cause is expected beneath a rule's message";
        return e.message();
    }
}

class SettingRules : public ::testing::TestWithParam<SettingCase> {};

TEST_P(SettingRules, GiveTheMessageOfTheFirstRuleBroken) {
    const auto& c = GetParam();
    // The two identifiers differ so that rows can show which one counts: a `device_name:` key with
    // `OWN`, the second one here, passes, while `OTHER`, the first, is refused as renaming another
    // device.
    SettingRecord r{base::Uuid::parse(OTHER), c.key, base::Uuid::parse(OWN), c.updated_at, c.value};
    EXPECT_EQ(validate_error(r), c.error);
}

// One letter of two bytes separates limits in bytes from limits in characters: 40 of them are 80
// bytes but 40 characters.
const std::string ZH2 = "\xc5\xbc";  // "ż": two bytes, one character

// A key may have up to 128 bytes, must not be empty and may use ASCII letters, digits and `-./:_`.
// The brace row carries a well-formed UUID, yet gets the key message and not the placement one, so
// the key test runs first.
INSTANTIATE_TEST_SUITE_P(
    Keys, SettingRules,
    ::testing::Values(
        SettingCase{"key_of_128_bytes", std::string(128, 'k'), "x", ""},
        SettingCase{"key_of_129_bytes", std::string(129, 'k'), "x", KEY},
        SettingCase{"empty_key", "", "x", KEY},
        SettingCase{"key_with_a_space", "logbook name", "x", KEY},
        SettingCase{"key_with_every_allowed_byte", "aZ09-./:_", "x", ""},
        SettingCase{"key_with_a_non_ascii_letter", "nazwa_" + ZH2, "x", KEY},
        SettingCase{"key_with_a_brace", "preset_place:{" OWN "}", "everywhere", KEY},
        SettingCase{"bad_key_before_bad_time", "a b", "x", KEY, "yesterday"}),
    [](const auto& info) { return info.param.name; });

// The value must be exactly `everywhere` or a UUID, which may be hyphenated, in braces or a URN.
// Unlike the device name, the key may name another device. Once the prefix matches there is no way
// back to an ordinary setting: a key without a readable UUID is refused. An empty value gives the
// placement message, which shows that this test comes before the general one on values.
INSTANTIATE_TEST_SUITE_P(
    Placement, SettingRules,
    ::testing::Values(
        SettingCase{"own_device_everywhere", "preset_place:" OWN, "everywhere", ""},
        SettingCase{"other_device_everywhere", "preset_place:" OTHER, "everywhere", ""},
        SettingCase{"preset_uuid", "preset_place:" OWN, OTHER, ""},
        SettingCase{"preset_uuid_in_braces", "preset_place:" OWN, "{" OTHER "}", ""},
        SettingCase{"preset_uuid_as_urn", "preset_place:" OWN, "urn:uuid:" OTHER, ""},
        SettingCase{"device_uuid_simple_in_capitals", "preset_place:" OWN_SIMPLE_UPPER, "everywhere", ""},
        SettingCase{"elsewhere", "preset_place:" OWN, "elsewhere", PLACE},
        SettingCase{"everywhere_in_capitals", "preset_place:" OWN, "Everywhere", PLACE},
        SettingCase{"everywhere_with_a_space", "preset_place:" OWN, "everywhere ", PLACE},
        SettingCase{"empty_value_fails_the_placement_first", "preset_place:" OWN, "", PLACE},
        SettingCase{"prefix_alone", "preset_place:", "everywhere", PLACE},
        SettingCase{"not_a_uuid_in_the_key", "preset_place:shack", "everywhere", PLACE},
        SettingCase{"prefix_in_other_case_is_ordinary", "Preset_place:shack", "elsewhere", ""},
        SettingCase{"bad_place_before_bad_time", "preset_place:" OWN, "elsewhere", PLACE, "now"}),
    [](const auto& info) { return info.param.name; });

// The rename test comes before the value and time tests, as the rows for the other device show. A
// suffix that is no UUID makes the key an ordinary setting, whereas the placement prefix refuses
// it. The name may have 64 bytes, not characters: 32 two-byte letters pass with 64 bytes and 33
// fail with 66. Blanks at either end are refused, the ideographic space included, but inner ones
// are kept.
INSTANTIATE_TEST_SUITE_P(
    DeviceNames, SettingRules,
    ::testing::Values(
        SettingCase{"own_name", "device_name:" OWN, "Rig", ""},
        SettingCase{"own_name_in_another_uuid_form", "device_name:" OWN_SIMPLE_UPPER, "Rig", ""},
        SettingCase{"other_device_with_empty_value", "device_name:" OTHER, "", RENAME},
        SettingCase{"other_device_with_good_value", "device_name:" OTHER, "Rig", RENAME},
        SettingCase{"other_device_and_bad_time", "device_name:" OTHER, "Rig", RENAME, "soon"},
        SettingCase{"three_letters_is_ordinary", "device_name:abc", " spaced both ends ", ""},
        SettingCase{"prefix_alone_is_ordinary", "device_name:", "Rig", ""},
        SettingCase{"prefix_in_other_case_is_ordinary", "Device_name:" OTHER, "Rig", ""},
        SettingCase{"space_before", "device_name:" OWN, " Rig", VALUE},
        SettingCase{"space_after", "device_name:" OWN, "Rig ", VALUE},
        SettingCase{"ideographic_space_after", "device_name:" OWN, "Rig\xe3\x80\x80", VALUE},
        SettingCase{"inner_space", "device_name:" OWN, "Rig 2", ""},
        SettingCase{"64_bytes", "device_name:" OWN, std::string(64, 'r'), ""},
        SettingCase{"32_two_byte_letters", "device_name:" OWN, repeat(ZH2, 32), ""},
        SettingCase{"33_two_byte_letters", "device_name:" OWN, repeat(ZH2, 33), VALUE},
        SettingCase{"40_two_byte_letters", "device_name:" OWN, repeat(ZH2, 40), VALUE}),
    [](const auto& info) { return info.param.name; });

// For ordinary settings the limit is 64 characters: 64 two-byte letters pass although they take
// 128 bytes. Blanks are counted, so one blank, 62 letters and one blank make 64 and pass, and one
// letter more fails. A value of blanks alone is refused, with the no-break and ideographic spaces
// counted as blanks but not the zero-width space. The `listener` key takes `yes`, while `no`,
// `Yes` and an empty value are refused.
INSTANTIATE_TEST_SUITE_P(
    Values, SettingRules,
    ::testing::Values(
        SettingCase{"logbook_name", "logbook_name", "Field day", ""},
        SettingCase{"logbook_name_with_a_space_before", "logbook_name", " Rig", ""},
        SettingCase{"40_two_byte_letters", "logbook_name", repeat(ZH2, 40), ""},
        SettingCase{"64_two_byte_letters", "logbook_name", repeat(ZH2, 64), ""},
        SettingCase{"65_two_byte_letters", "logbook_name", repeat(ZH2, 65), VALUE},
        SettingCase{"64_characters_and_blanks_count", "logbook_name", " " + std::string(62, 'n') + " ", ""},
        SettingCase{"65_characters_with_blanks", "logbook_name", " " + std::string(63, 'n') + " ", VALUE},
        SettingCase{"empty", "logbook_name", "", VALUE},
        SettingCase{"blanks_only", "logbook_name", " \t\n", VALUE},
        SettingCase{"unicode_blanks_only", "logbook_name", "\xc2\xa0\xe3\x80\x80", VALUE},
        SettingCase{"zero_width_space_is_not_blank", "logbook_name", "\xe2\x80\x8b", ""},
        SettingCase{"ordinary_key", "theme", "dark", ""},
        SettingCase{"listener_yes", "listener", "yes", ""},
        SettingCase{"listener_no", "listener", "no", VALUE},
        SettingCase{"listener_capital_yes", "listener", "Yes", VALUE},
        SettingCase{"listener_empty", "listener", "", VALUE},
        SettingCase{"bad_value_before_bad_time", "logbook_name", "", VALUE, "later"}),
    [](const auto& info) { return info.param.name; });

// `maybe` is the probe: it is a fine ordinary value but not one of `on`, `off` and `removed`. A
// row that expects the value error therefore proves that the key was recognised as a program key,
// and a row that passes proves that it was not. So a code of 32 characters is still a program key,
// and with 33 the key falls back to an ordinary setting and `maybe` is accepted.
INSTANTIATE_TEST_SUITE_P(
    Programs, SettingRules,
    ::testing::Values(
        SettingCase{"on", "program:" DIGEST ":SP1ABC", "on", ""},
        SettingCase{"off", "program:" DIGEST ":SP1ABC", "off", ""},
        SettingCase{"removed", "program:" DIGEST ":SP1ABC/P", "removed", ""},
        SettingCase{"maybe", "program:" DIGEST ":SP1ABC", "maybe", VALUE},
        SettingCase{"on_in_capitals", "program:" DIGEST ":SP1ABC", "ON", VALUE},
        SettingCase{"empty_code_maybe", "program:" DIGEST ":", "maybe", VALUE},
        SettingCase{"code_of_32_maybe", "program:" DIGEST ":" + std::string(32, 'A'), "maybe", VALUE},
        SettingCase{"code_of_33_is_ordinary", "program:" DIGEST ":" + std::string(33, 'A'), "maybe", ""},
        SettingCase{"digest_with_a_capital_is_ordinary", "program:" DIGEST_CAPITAL ":SP1ABC", "maybe", ""},
        SettingCase{"code_with_lowercase_is_ordinary", "program:" DIGEST ":sp1abc", "maybe", ""},
        SettingCase{"code_with_a_dot_is_ordinary", "program:" DIGEST ":SP1.ABC", "maybe", ""},
        SettingCase{"short_digest_is_ordinary", "program:" + std::string(DIGEST).substr(1) + ":SP1ABC", "maybe", ""},
        SettingCase{"empty_value_fails_the_general_rule", "program:" DIGEST ":SP1ABC", "", VALUE}),
    [](const auto& info) { return info.param.name; });

// Key and value are good in each row, so only the time can decide. An offset is required but may
// be `Z`, `z` or numeric, and hours stop below 24. The date must exist: 2024 is a leap year, so 29
// February passes and 30 February fails. A trailing blank is not trimmed.
INSTANTIATE_TEST_SUITE_P(
    Times, SettingRules,
    ::testing::Values(
        SettingCase{"utc_millis", "logbook_name", "x", "", "2024-05-01T12:00:00.000Z"},
        SettingCase{"leap_day", "logbook_name", "x", "", "2024-02-29T23:59:59.999Z"},
        // Any RFC 3339 time is a version time: versions are ordered by instant.
        SettingCase{"offset", "logbook_name", "x", "", "2024-05-01T14:00:00+02:00"},
        SettingCase{"zero_offset", "logbook_name", "x", "", "2024-05-01T12:00:00.000+00:00"},
        SettingCase{"negative_zero_offset", "logbook_name", "x", "", "2024-05-01T12:00:00-00:00"},
        SettingCase{"no_fraction", "logbook_name", "x", "", "2024-05-01T12:00:00Z"},
        SettingCase{"one_fraction_digit", "logbook_name", "x", "", "2024-05-01T12:00:00.1Z"},
        SettingCase{"nanoseconds", "logbook_name", "x", "", "2024-05-01T12:00:00.123456789Z"},
        SettingCase{"lower_case_z", "logbook_name", "x", "", "2024-05-01T12:00:00.000z"},
        SettingCase{"lower_case_t", "logbook_name", "x", "", "2024-05-01t12:00:00.000Z"},
        SettingCase{"space_separator", "logbook_name", "x", "", "2024-05-01 12:00:00.000Z"},
        SettingCase{"offset_out_of_range", "logbook_name", "x", TIME, "2024-05-01T12:00:00+24:00"},
        SettingCase{"no_offset", "logbook_name", "x", TIME, "2024-05-01T12:00:00"},
        SettingCase{"date_only", "logbook_name", "x", TIME, "2024-05-01"},
        SettingCase{"empty", "logbook_name", "x", TIME, ""},
        SettingCase{"february_30", "logbook_name", "x", TIME, "2024-02-30T12:00:00Z"},
        SettingCase{"trailing_blank", "logbook_name", "x", TIME, "2024-05-01T12:00:00Z "}),
    [](const auto& info) { return info.param.name; });

// ---------------------------------------------------------------------------------

struct ProgramKeyCase {
    std::string name;
    std::string key;
    // Holds the digest first and the code second; an empty optional means that the key must not be
    // recognised.
    std::optional<std::pair<std::string, std::string>> expect;
    friend void PrintTo(const ProgramKeyCase& c, std::ostream* os) { *os << c.name; }
};

class ProgramKeys : public ::testing::TestWithParam<ProgramKeyCase> {};

TEST_P(ProgramKeys, AreRecognisedExactly) {
    const auto& c = GetParam();
    auto got = program_setting(c.key);
    // An ASSERT and not an EXPECT, because the lines below dereference both optionals and may only
    // run when the two agree.
    ASSERT_EQ(got.has_value(), c.expect.has_value());
    // Both sides are empty here, so the refusal was expected and there is nothing to compare.
    if (!got) return;
    EXPECT_EQ(got->digest, c.expect->first);
    EXPECT_EQ(got->code, c.expect->second);
    // Slices of the key itself, not copies.
    const char* begin = c.key.data();
    // One past the last byte. The slices are valid only as long as the key's string lives
    // unchanged, which holds here because the parameter outlives the test body.
    const char* end = begin + c.key.size();
    EXPECT_TRUE(got->digest.data() >= begin && got->digest.data() + got->digest.size() <= end);
    // An empty code must still point into the key. With 8 + 64 + 1 = 73 bytes and nothing after
    // the colon, the slice starts at offset 73, equal to `end`, which is why the comparison is
    // `<=`.
    EXPECT_TRUE(got->code.data() >= begin && got->code.data() + got->code.size() <= end);
}

// The refused rows each miss by one detail: 63 or 65 digits in place of 64, a digit that is not
// lowercase hex, or a code of 33 characters. The code may be empty, but the colon before it may
// not be missing, and a second colon is not part of a code.
INSTANTIATE_TEST_SUITE_P(
    Keys, ProgramKeys,
    ::testing::Values(
        ProgramKeyCase{"call", "program:" DIGEST ":SP1ABC", std::pair{std::string(DIGEST), std::string("SP1ABC")}},
        ProgramKeyCase{"empty_code", "program:" DIGEST ":", std::pair{std::string(DIGEST), std::string()}},
        ProgramKeyCase{"longest_key_of_105_bytes", "program:" DIGEST ":" + std::string(32, '9'),
                       std::pair{std::string(DIGEST), std::string(32, '9')}},
        ProgramKeyCase{"slash_and_digits", "program:" DIGEST ":EA8/SP5ABC/P",
                       std::pair{std::string(DIGEST), std::string("EA8/SP5ABC/P")}},
        ProgramKeyCase{"code_of_33", "program:" DIGEST ":" + std::string(33, 'A'), std::nullopt},
        ProgramKeyCase{"code_with_second_colon", "program:" DIGEST ":SP1:ABC", std::nullopt},
        ProgramKeyCase{"no_code_part", "program:" DIGEST, std::nullopt},
        ProgramKeyCase{"digest_capital", "program:" DIGEST_CAPITAL ":SP1ABC", std::nullopt},
        ProgramKeyCase{"digest_not_hex", "program:" + std::string(64, 'g') + ":SP1ABC", std::nullopt},
        ProgramKeyCase{"digest_63", "program:" + std::string(DIGEST).substr(1) + ":SP1ABC", std::nullopt},
        ProgramKeyCase{"digest_65", "program:a" DIGEST ":SP1ABC", std::nullopt},
        ProgramKeyCase{"code_lowercase", "program:" DIGEST ":sp1abc", std::nullopt},
        ProgramKeyCase{"code_dot", "program:" DIGEST ":SP1.ABC", std::nullopt},
        ProgramKeyCase{"prefix_capital", "Program:" DIGEST ":SP1ABC", std::nullopt},
        ProgramKeyCase{"prefix_alone", "program:", std::nullopt},
        ProgramKeyCase{"empty", "", std::nullopt}),
    [](const auto& info) { return info.param.name; });

TEST(ProgramKeys, LongestKeyIs105Bytes) {
    // 8 bytes of prefix, 64 of digest, 1 colon and 32 of code make 105. That is under the 128
    // bytes allowed for a key, so the general key rule never cuts off a valid program key.
    EXPECT_EQ(("program:" DIGEST ":" + std::string(32, 'A')).size(), 105u);
}

// ---------------------------------------------------------------------------------

using relay_route::testing::endpoint_json;
using relay_route::testing::relay_entry;
using relay_route::testing::relayed;
using relay_route::testing::relay_only_of_size;

struct RouteCase {
    std::string name;
    std::string address;
    std::string updated_at;
    std::string error;
    friend void PrintTo(const RouteCase& c, std::ostream* os) { *os << c.name; }
};

class RouteRules : public ::testing::TestWithParam<RouteCase> {};

TEST_P(RouteRules, CheckTheAddressFirstAndTheTimeSecond) {
    // The expected messages are English texts, so this object has to be created before `validate`
    // runs and stay alive until the message has been compared.
    const kelvorn::test::InEnglish in_english;
    const auto& c = GetParam();
    RouteRecord r{base::Uuid::parse(OTHER), base::Uuid::parse(OWN), c.updated_at, c.address};
    try {
        r.validate();
        // Reached only when `validate` did not throw. A row that wanted an error then fails with
        // its message shown against "".
        EXPECT_EQ("", c.error);
    } catch (const Error& e) {
        // A row that should pass has an empty error, so an unexpected refusal fails here and shows
        // the message.
        EXPECT_EQ(e.message(), c.error);
    }
}

// Built in the steps a real address needs: a relay entry, put into an endpoint, then wrapped as a
// relayed address. Most time rows share it, so that only the time can fail.
const std::string ROUTE = relayed(endpoint_json(relay_entry("https://relay.example/")));
// Adds an IP entry after the relay one; the raw literal begins with the comma that separates the
// two in the list.
const std::string ROUTE_WITH_IP =
    relayed(endpoint_json(relay_entry("https://relay.example/") + R"(,{"Ip":"192.0.2.7:11204"})"));

// The length is tested first: 1025 bytes of `x` are no relayed address at all, yet the answer is
// "too long", while exactly 1024 bytes pass. Rows with a second fault in the time expect the
// address message, which fixes the order of the two tests. An endpoint must name a relay and
// nothing besides relays, so an IP entry is refused on its own and next to a relay, with a
// different message for each.
INSTANTIATE_TEST_SUITE_P(
    Routes, RouteRules,
    ::testing::Values(
        RouteCase{"relay_only", ROUTE, GOOD_TIME, ""},
        RouteCase{"offset_time", ROUTE, "2024-05-01T14:00:00+02:00", ""},
        RouteCase{"no_fraction", ROUTE, "2024-05-01T12:00:00Z", ""},
        RouteCase{"nanoseconds", ROUTE, "2024-05-01T12:00:00.123456789Z", ""},
        RouteCase{"no_offset", ROUTE, "2024-05-01T12:00:00", "invalid route timestamp"},
        RouteCase{"empty_time", ROUTE, "", "invalid route timestamp"},
        RouteCase{"exactly_1024_bytes", relay_only_of_size(1024), GOOD_TIME, ""},
        RouteCase{"1025_bytes_and_bad_time", relay_only_of_size(1025), "2024-05-01T12:00:00",
                  "route address too long"},
        RouteCase{"1025_bytes_of_nothing_and_bad_time", std::string(1025, 'x'), "", "route address too long"},
        RouteCase{"direct_address", "192.0.2.7:7300", GOOD_TIME, "not a relayed address"},
        RouteCase{"bad_base64_and_bad_time", "mesh:e31", "", "relayed address is not valid base64url"},
        RouteCase{"not_an_endpoint", "mesh:e30", GOOD_TIME, "relayed address is not a valid endpoint address"},
        RouteCase{"no_relay", relayed(endpoint_json(R"({"Ip":"192.0.2.7:11204"})")), GOOD_TIME,
                  "route address names no relay"},
        RouteCase{"relay_and_ip", ROUTE_WITH_IP, GOOD_TIME, "route address may name relays only"}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace kelvorn::model::testing
