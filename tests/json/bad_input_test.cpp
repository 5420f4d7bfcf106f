// Hostile input: huge numbers, huge or broken strings, deep nesting, and mangled
// documents. Each must end in a kelvorn::Error with a short message, never a crash
// or another exception.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "records.hpp"

namespace kelvorn::json::testing {
namespace {

// `compare` clamps the count to the length of `s`, so a string shorter than the prefix compares
// unequal instead of being read past its end.
bool starts_with(const std::string& s, std::string_view p) { return s.compare(0, p.size(), p) == 0; }

// A 100 MB number: no double holds it, and the message must not quote it back.
TEST(JsonBadInput, HundredMegabyteNumber) {
    const std::size_t n = 100'000'000;
    std::string digits(n, '7');
    const std::string as_record = error_of([&] { (void)read_text<Rec>(digits); });
    // Two refusals pass here: the digits may be rejected as a number, or the value may be rejected
    // for its type.
    EXPECT_TRUE(starts_with(as_record, "number out of range") || starts_with(as_record, "invalid type: floating point"))
        << as_record.substr(0, 200);
    // The digits alone are 100,000,000 bytes, so a message under 200 bytes cannot be carrying
    // them.
    EXPECT_LT(as_record.size(), 200u);
    EXPECT_NE(as_record.find(" at line 1 column "), std::string::npos);
    EXPECT_EQ(text_error(digits), at("number out of range", 1, static_cast<int>(n)));
    digits.resize(n / 10);
    // The minus sign replaces a digit, so the text stays 10,000,000 bytes long and the expected
    // column is still its full length.
    digits[0] = '-';
    EXPECT_EQ(text_error(digits), at("number out of range", 1, static_cast<int>(n / 10)));
    // A long fraction is a valid float.
    const std::string fraction = "0." + std::string(1'000'000, '3');
    const Value v = parse(fraction);
    ASSERT_TRUE(v.is_float());
    EXPECT_EQ(v.as_f64(), 1.0 / 3.0);
}

TEST(JsonBadInput, LongStringsAndLines) {
    // A large valid string with one bad byte near its end: reported at its closing quote.
    std::string big = "{\"id\":\"" + std::string(10'000'000, 'x') + "\xc3\xa9\xff" + "\",\"side\":\"local\"}";
    // Columns count bytes: 7 for `{"id":"`, 10,000,000 for the filler, 3 for the two-byte
    // character and the bad byte, and 1 for the closing quote, which gives 10,000,011.
    const int quote_column = 7 + 10'000'000 + 3 + 1;
    EXPECT_EQ(error_of([&] { (void)read_bytes<Rec>(big); }), at("invalid unicode code point", 1, quote_column));
    EXPECT_EQ(text_error(big), at("invalid unicode code point", 1, quote_column));

    EXPECT_EQ(text_error(std::string(1'000'000, '\n')), at("EOF while parsing a value", 1'000'001, 0));
    EXPECT_EQ(text_error(std::string(1'000'000, ' ') + "x"), at("expected value", 1, 1'000'001));

    std::string list = "[";
    for (int i = 0; i < 1'000'000; ++i) list += "1,";
    list += "]";
    // The comma after the last `1` is followed by no value, so the error is placed on the closing
    // bracket, at column 2,000,002.
    EXPECT_EQ(text_error(list), at("trailing comma", 1, static_cast<int>(list.size())));
    // Turning the old bracket into a `1` gives the trailing comma its value, which makes 1,000,001
    // elements.
    list.back() = '1';
    list += "]";
    const Value v = parse(list);
    ASSERT_TRUE(v.is_array());
    EXPECT_EQ(v.as_array().size(), 1'000'001u);
}

TEST(JsonBadInput, DeepNestingEverywhere) {
    const std::string deep(10'000, '[');
    const std::string deep_objects = [] {
        std::string s;
        for (int i = 0; i < 10'000; ++i) s += "{\"a\":";
        return s;
    }();
    EXPECT_EQ(text_error(deep), at("recursion limit exceeded", 1, 128));
    // One `{"a":` takes 5 bytes and 127 levels are allowed, so the 128th brace is refused at 5 *
    // 127 + 1 = 636.
    EXPECT_EQ(text_error(deep_objects), at("recursion limit exceeded", 1, 5 * 127 + 1));
    EXPECT_EQ(probe_error(What::seq, Source::text, deep), at("invalid type: sequence, expected u64", 1, 1));
    EXPECT_EQ(error_of([&] { (void)read_text<Rec>(deep); }), at("invalid type: sequence, expected a string", 1, 1));
    // The envelope's own brace uses one level and the text before `deep` is 19 bytes, so the 127th
    // bracket is level 128, at column 146.
    EXPECT_EQ(error_of([&] { (void)read_text<Envelope>("{\"type\":\"t\",\"body\":" + deep); }),
              at("recursion limit exceeded", 1, 19 + 127));
    // The value of an unknown key counts towards the depth even though it is skipped.
    EXPECT_EQ(error_of([&] { (void)read_text<Loose>("{\"x\":" + deep_objects); }),
              at("recursion limit exceeded", 1, 5 + 5 * 126 + 1));
    // `parse` fails before `read_content` starts, which is why this error has a place although a
    // tree was to be read.
    EXPECT_EQ(error_of([&] { (void)read_content<Rec>(parse(deep)); }), at("recursion limit exceeded", 1, 128));
}

// Mangled versions of valid documents: a byte changed, dropped, repeated or cut off.
// Every outcome is a clean result or a kelvorn::Error that names its place.
TEST(JsonBadInput, MangledDocumentsNeverEscape) {
    const std::vector<std::string> seeds = {
        "{\"id\":\"a\\u00e9\\ud83d\\ude00\",\"side\":{\"remote\":null},\"count\":18446744073709551615,"
        "\"tags\":[\"x\",\"\\n\"],\"inner\":{\"name\":\"n\",\"port\":7}}",
        "[\"a\",\"local\",null,[],[\"n\",1]]",
        "{\"type\":\"t\",\"body\":[1,-2.5e-3,true,false,null,{\"k\":[{}]}]}",
    };
    // The fixed seed gives the same sequence of documents in each run, so a failure can be
    // repeated.
    std::mt19937_64 rng(99);
    const std::string alphabet = "{}[]:,\"\\ -.eE0123456789tfnulrsa\x01\x7f\xc3\xa9\xff\xed\xa0";
    for (int i = 0; i < 20000; ++i) {
        std::string s = seeds[rng() % seeds.size()];
        const int edits = 1 + static_cast<int>(rng() % 3);
        // A cut at position 0 empties the string, and a further edit would then take a remainder
        // by zero.
        for (int e = 0; e < edits && !s.empty(); ++e) {
            const std::size_t at_pos = rng() % s.size();
            switch (rng() % 4) {
                case 0: s[at_pos] = alphabet[rng() % alphabet.size()]; break;
                case 1: s.erase(at_pos, 1); break;
                case 2: s.insert(at_pos, 1, alphabet[rng() % alphabet.size()]); break;
                default: s.resize(at_pos); break;
            }
        }
        SCOPED_TRACE(show(s));
        for (const std::string& m : {text_error(s), error_of([&] { (void)read_text<Rec>(s); }),
                                     error_of([&] { (void)read_text<Envelope>(s); }),
                                     probe_error(What::skip, Source::text, s)}) {
            ASSERT_FALSE(starts_with(m, "<not")) << m;
            if (m != "<accepted>") {
                ASSERT_NE(m.find(" at line "), std::string::npos) << m;
            }
        }
        Value tree;
        if (error_of([&] { tree = parse(s); }) == "<accepted>") {
            // Writing an accepted tree and parsing it again must give an equal tree, so mangled
            // input cannot yield a value that the writer is unable to express.
            ASSERT_TRUE(parse(to_compact(tree)) == tree);
            for (const std::string& m : {error_of([&] { (void)read_content<Rec>(tree); }),
                                         error_of([&] { (void)read_content<Rec>(normalized(tree)); }),
                                         error_of([&] { (void)read_content<Envelope>(tree); })}) {
                ASSERT_FALSE(starts_with(m, "<not")) << m;
                // A tree has no lines or columns, so a place in one of these messages would be
                // wrong.
                ASSERT_EQ(m.find(" at line "), std::string::npos) << m;
            }
        }
    }
}

}  // namespace
}  // namespace kelvorn::json::testing
