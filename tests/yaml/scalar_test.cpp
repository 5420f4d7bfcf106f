// How each kind of value reader sees each kind of scalar: the typing rules of the
// YAML source differ from JSON's (text members take any scalar, integers take
// prefixed forms, booleans three spellings each), and the found-texts of the type
// errors follow what the reader saw.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support.hpp"

namespace kelvorn::yaml::testing {
namespace {

struct ScalarCase {
    std::string text;
    std::string want;  // compact JSON of what was read, or the message
};

// The reader is named as a template argument, since the braced case lists give nothing to deduce
// it from.
template <What W>
void run_scalars(const std::vector<ScalarCase>& cases) {
    // The cases have no names, so the text itself is printed to identify a failure.
    for (const auto& c : cases) EXPECT_EQ(probe<W>(c.text), c.want) << "text: " << c.text;
}

// A plain scalar is first typed by its form and then held against the target. An integer that fits
// 64 bits but not the target is an "invalid value"; one needing 128 bits is an "invalid type"; a
// decimal beyond that becomes a floating point number, while a prefixed one stays a string.
// Leading zeros, capital prefixes and underscores also make a string. Any minus sign is a type
// error here, even in "-0".
TEST(YamlScalar, UnsignedIntegers) {
    // Prefixed forms by value: 0x1F is 16 + 15 = 31, 0o17 is 8 + 7 = 15, 0b101 is 4 + 1 = 5.
    // Quoted and block scalars are strings even when they hold digits, but the !!int tag makes a
    // block scalar count as a number; !!bool does not.
    run_scalars<What::u32>({
        {"0", "0"},
        {"5", "5"},
        {"+5", "5"},
        {"4294967295", "4294967295"},
        {"0x1F", "31"},
        {"0x1f", "31"},
        {"+0x10", "16"},
        {"0o17", "15"},
        {"0b101", "5"},
        {"!!str 5", "5"},
        {"!!int |\n  7\n", "7"},
        {"!!int |-\n  0x10", "16"},
        {"007", "invalid type: string \"007\", expected u32"},
        {"00", "invalid type: string \"00\", expected u32"},
        {"0x", "invalid type: string \"0x\", expected u32"},
        {"0X1F", "invalid type: string \"0X1F\", expected u32"},
        {"0x-1", "invalid type: string \"0x-1\", expected u32"},
        {"++5", "invalid type: string \"++5\", expected u32"},
        {"1_000", "invalid type: string \"1_000\", expected u32"},
        {"0b102", "invalid type: string \"0b102\", expected u32"},
        {"-1", "invalid type: integer `-1`, expected u32"},
        {"-0x10", "invalid type: integer `-16`, expected u32"},
        {"-0", "invalid type: integer `0`, expected u32"},
        {"1.5", "invalid type: floating point `1.5`, expected u32"},
        {"2.", "invalid type: floating point `2.0`, expected u32"},
        {"1e3", "invalid type: floating point `1000.0`, expected u32"},
        {".inf", "invalid type: floating point `inf`, expected u32"},
        {"-.Inf", "invalid type: floating point `-inf`, expected u32"},
        {".nan", "invalid type: floating point `NaN`, expected u32"},
        {"01.5", "invalid type: string \"01.5\", expected u32"},
        {"'5'", "invalid type: string \"5\", expected u32"},
        {"\"5\"", "invalid type: string \"5\", expected u32"},
        {"|\n  5\n", "invalid type: string \"5\\n\", expected u32"},
        {"!!bool |\n  5\n", "invalid type: string \"5\\n\", expected u32"},
        {"", "invalid type: unit value, expected u32"},
        {"~", "invalid type: unit value, expected u32"},
        {"null", "invalid type: unit value, expected u32"},
        {"yes", "invalid type: string \"yes\", expected u32"},
        {"true", "invalid type: boolean `true`, expected u32"},
        {"[5]", "invalid type: sequence, expected u32"},
        {"{a: 5}", "invalid type: map, expected u32"},
        {"4294967296", "invalid value: integer `4294967296`, expected u32"},
        {"0x100000000", "invalid value: integer `4294967296`, expected u32"},
        {"18446744073709551616", "invalid type: integer `18446744073709551616` as u128, expected u32"},
        {"340282366920938463463374607431768211455",
         "invalid type: integer `340282366920938463463374607431768211455` as u128, expected u32"},
        {"340282366920938463463374607431768211456",
         "invalid type: floating point `3.402823669209385e38`, expected u32"},
        {"0x1000000000000000000000000000000000",
         "invalid type: string \"0x1000000000000000000000000000000000\", expected u32"},
    });
    // The limit follows the target: 65536 would be fine for u32 and is an "invalid value" here.
    run_scalars<What::u16>({{"65535", "65535"}, {"65536", "invalid value: integer `65536`, expected u16"}});
    // No "invalid value" is expected for this type: a number one above its top no longer fits 64
    // bits, so it is already reported as u128.
    run_scalars<What::u64>({{"18446744073709551615", "18446744073709551615"},
                    {"0xFFFFFFFFFFFFFFFF", "18446744073709551615"},
                    {"18446744073709551616", "invalid type: integer `18446744073709551616` as u128, expected u64"}});
}

// The sign comes before the prefix, so "-0x10" is -16. A sign does not excuse leading zeros or a
// second sign; those stay strings.
TEST(YamlScalar, SignedIntegers) {
    run_scalars<What::i8>({
        {"-128", "-128"},
        {"127", "127"},
        {"-0x10", "-16"},
        {"+3", "3"},
        {"-129", "invalid value: integer `-129`, expected i8"},
        {"128", "invalid value: integer `128`, expected i8"},
        {"-007", "invalid type: string \"-007\", expected i8"},
        {"--1", "invalid type: string \"--1\", expected i8"},
    });
    // The two ends fail differently. 9223372036854775808 still fits an unsigned 64-bit integer and
    // is an "invalid value", while -9223372036854775809 fits no 64-bit type and is reported as
    // i128.
    run_scalars<What::i64>({
        {"-9223372036854775808", "-9223372036854775808"},
        {"9223372036854775807", "9223372036854775807"},
        {"9223372036854775808", "invalid value: integer `9223372036854775808`, expected i64"},
        {"-9223372036854775809", "invalid type: integer `-9223372036854775809` as i128, expected i64"},
    });
}

// Case matters: lower case, capitalized and upper case are taken, "tRue" is not, and yes, no, on
// and off are ordinary strings. As with integers, a block scalar counts only under the matching
// tag, here !!bool; !!int leaves it a string, though !!str does not stop a plain "true" from being
// a boolean.
TEST(YamlScalar, Booleans) {
    run_scalars<What::boolean>({
        {"true", "true"},
        {"True", "true"},
        {"TRUE", "true"},
        {"false", "false"},
        {"False", "false"},
        {"FALSE", "false"},
        {"!!str true", "true"},
        {"!!bool |\n  TRUE\n", "true"},
        {"tRue", "invalid type: string \"tRue\", expected a boolean"},
        {"yes", "invalid type: string \"yes\", expected a boolean"},
        {"on", "invalid type: string \"on\", expected a boolean"},
        {"no", "invalid type: string \"no\", expected a boolean"},
        {"off", "invalid type: string \"off\", expected a boolean"},
        {"1", "invalid type: integer `1`, expected a boolean"},
        {"'true'", "invalid type: string \"true\", expected a boolean"},
        {"|\n  true\n", "invalid type: string \"true\\n\", expected a boolean"},
        {">\n  true\n", "invalid type: string \"true\\n\", expected a boolean"},
        {"!!int |\n  true\n", "invalid type: string \"true\\n\", expected a boolean"},
        {"", "invalid type: unit value, expected a boolean"},
        {"~", "invalid type: unit value, expected a boolean"},
    });
}

// No typing happens for a text member, so "0012" keeps its zeros, "1.50" its last digit, and "~"
// or an empty value is text and not null. Tags are passed over as well; only sequences and maps
// are refused.
TEST(YamlScalar, TextsTakeEveryScalarAsWritten) {
    // Escapes pass through two layers. In the tab case C++ turns "\\t" into a backslash and "t",
    // which YAML reads as a tab and the JSON output escapes again, while "é" comes out unescaped.
    // The "\\0" case puts a zero byte inside the text, and the "!" after it shows that the text is
    // not cut there.
    run_scalars<What::str>({
        {"12", "\"12\""},
        {"0012", "\"0012\""},
        {"1.50", "\"1.50\""},
        {"true", "\"true\""},
        {"~", "\"~\""},
        {"null", "\"null\""},
        {"", "\"\""},
        {"'it''s'", "\"it's\""},
        {"\"tab\\there\\u00e9\"", "\"tab\\there\u00e9\""},
        {"\"nul\\0!\"", "\"nul\\u0000!\""},
        {"|\n  a\n  b\n", "\"a\\nb\\n\""},
        {"|-\n  a\n", "\"a\""},
        {">\n  a\n  b\n", "\"a b\\n\""},
        {"plain\n  folded", "\"plain folded\""},
        {"!!int 5", "\"5\""},
        {"!local text", "\"text\""},
        {"[a]", "invalid type: sequence, expected a string"},
        {"{a: b}", "invalid type: map, expected a string"},
    });
}

// Null needs a plain scalar: quotes, !!str or a local tag turn the same characters into text. The
// !!null tag is strict with plain content, so "!!null x" is refused, but it has no effect on a
// quoted scalar, and "!!null 'x'" reads as the text x.
TEST(YamlScalar, OptionalValuesTakeOnlyPlainNulls) {
    run_scalars<What::opt_str>({
        {"", "null"},
        {"~", "null"},
        {"null", "null"},
        {"Null", "null"},
        {"NULL", "null"},
        {"!!null", "null"},
        {"!!null ~", "null"},
        {"nULL", "\"nULL\""},
        {"'~'", "\"~\""},
        {"''", "\"\""},
        {"\"null\"", "\"null\""},
        {"!!str null", "\"null\""},
        {"!x ~", "\"~\""},
        {"!!null x", "invalid value: string \"x\", expected null"},
        {"!!null 'x'", "\"x\""},
    });
}

// A variant is given either as the scalar's text or as a local tag. After a tag the content must
// be a plain null or nothing, so even an empty quoted string is refused. The tag's name is checked
// before the content: "!nobody {}" fails on the name, "!hunter {}" on the map. A lone "!" names no
// variant, and the text after it is used.
TEST(YamlScalar, EnumerationsByNameOrTag) {
    // Compared letter for letter, so the order of the variants counts too.
    const std::string names = "expected one of `hunter`, `activator`, `participant`";
    run_scalars<What::role>({
        {"hunter", "\"hunter\""},
        {"'activator'", "\"activator\""},
        {"|-\n  participant", "\"participant\""},
        {"!!str hunter", "\"hunter\""},
        {"!hunter", "\"hunter\""},
        {"!hunter ~", "\"hunter\""},
        {"!hunter null", "\"hunter\""},
        {"!<!activator> ~", "\"activator\""},
        {"! hunter", "\"hunter\""},
        {"Hunter", "unknown variant `Hunter`, " + names},
        {"", "unknown variant ``, " + names},
        {"~", "unknown variant `~`, " + names},
        {"!Hunter", "unknown variant `Hunter`, " + names},
        {"!hunter x", "invalid value: string \"x\", expected unit"},
        {"!hunter ''", "invalid value: string \"\", expected unit"},
        {"!hunter 5", "invalid value: string \"5\", expected unit"},
        {"{hunter: ~}", "invalid type: map, expected a YAML tag starting with '!'"},
        {"[hunter]", "invalid type: sequence, expected a YAML tag starting with '!'"},
        {"!!map {hunter: ~}", "invalid type: map, expected a YAML tag starting with '!'"},
        {"!hunter {}", "invalid type: map, expected unit"},
        {"!hunter []", "invalid type: sequence, expected unit"},
        {"!nobody {}", "unknown variant `nobody`, " + names},
    });
    // For an optional enumeration null is tested before the names: "~" is null here but an unknown
    // variant above. "!hunter" has empty content too, yet its tag keeps it from being null.
    run_scalars<What::opt_role>({{"", "null"}, {"~", "null"}, {"!hunter", "\"hunter\""}, {"!!null", "null"}});
}

// The target is optional, as "~" and an empty text give null. Too few and too many elements have
// different wordings, and an overlong pair is counted to its end: four elements report length 4,
// not 3.
TEST(YamlScalar, Pairs) {
    // In the last case the pair is the root, so the path is just the index [1], and "-2" stands in
    // column 5 of "[1, -2]".
    run_scalars<What::range>({
        {"[1, 2]", "[1,2]"},
        {"- 0x10\n- +3\n", "[16,3]"},
        {"~", "null"},
        {"", "null"},
        {"[]", "invalid length 0, expected an array of length 2"},
        {"[1]", "invalid length 1, expected an array of length 2"},
        {"[1, 2, 3]", "invalid length 3, expected sequence of 2 elements"},
        {"[1, 2, 3, 4]", "invalid length 4, expected sequence of 2 elements"},
        {"5", "invalid type: integer `5`, expected an array of length 2"},
        {"{a: 1}", "invalid type: map, expected an array of length 2"},
        {"[1, -2]", "[1]: invalid type: integer `-2`, expected u32 at line 1 column 5"},
    });
}

// An empty text stands for an empty list or map, but a written "~" is refused as a list. Elements
// are read as texts, so the 1 and the "~" inside the list come back quoted.
TEST(YamlScalar, ListsAndMaps) {
    run_scalars<What::seq>({
        {"[a, 1, ~]", "[\"a\",\"1\",\"~\"]"},
        {"- x\n- y\n", "[\"x\",\"y\"]"},
        {"", "[]"},
        {"~", "invalid type: unit value, expected a sequence"},
        {"x", "invalid type: string \"x\", expected a sequence"},
        {"{a: b}", "invalid type: map, expected a sequence"},
    });
    // A repeated key is refused even though a map has no fixed set of keys; reading a whole value,
    // tested below, keeps both entries.
    run_scalars<What::map>({
        {"{a: x, b: 1}", "{\"a\":\"x\",\"b\":\"1\"}"},
        {"", "{}"},
        {"{a: x, a: y}", "duplicate field `a`"},
        {"[a]", "invalid type: sequence, expected a map"},
    });
}

// With no target type the scalar's own form decides: "007" and "yes" are strings, 0x1F is the
// number 31. A local tag on an empty value yields the tag's name, while on a text the text is kept
// and the tag dropped. Aliases are replaced by the content of their anchor. Keys still have to be
// scalars, and the refusal of "[a]" gives column 2, just after the "{".
TEST(YamlScalar, WholeValuesKeepYamlTyping) {
    run_scalars<What::any>({
        {"{a: 007, b: 0x1F, c: yes, d: ~, e: '5', f: 1.5, g: TRUE, h: -3}",
         "{\"a\":\"007\",\"b\":31,\"c\":\"yes\",\"d\":null,\"e\":\"5\",\"f\":1.5,\"g\":true,\"h\":-3}"},
        {"{role: !hunter, other: !x text}", "{\"role\":\"hunter\",\"other\":\"text\"}"},
        {"[&a x, *a, *a]", "[\"x\",\"x\",\"x\"]"},
        {"{k: 1, k: 2}", "{\"k\":1,\"k\":2}"},
        {"{[a]: 1}", "invalid type: sequence, expected field identifier at line 1 column 2"},
    });
}

}  // namespace
}  // namespace kelvorn::yaml::testing
