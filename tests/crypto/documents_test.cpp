/*
 * Checks how a signed envelope of body, signer and signature is written as a program file and read
 * back through YAML and JSON. Award, Band and Nest are bodies with their own read and write,
 * covering records, maps and nested lists. program_file_text writes pretty JSON and escapes what
 * YAML cannot carry; read_program_file checks the size and then reads the text as YAML. The later
 * tests feed signed_from_yaml hand-written texts for scalar rules, aliases, refusals and limits.
 * Errors come back as text through error_of, where an empty string means that nothing was thrown.
 */
#include <gtest/gtest.h>

#include <map>

#include "crypto/documents.hpp"
#include "i18n/i18n.hpp"
#include "support.hpp"
#include "../support/english.hpp"

namespace kelvorn::crypto {
namespace {

using test::error_of;

// Lists of lists, as deep as the test makes them.
struct Nest {
    // A vector may hold the type still being defined, which C++17 allows, and so Nest needs no
    // pointers.
    std::vector<Nest> inner;

    static Nest read(json::Input& in) {
        Nest n;
        // Calls itself once per element, so the call depth follows the nesting of the input; for
        // YAML the reader's limit of 128 levels bounds it.
        json::read_list(in, [&] { n.inner.push_back(Nest::read(in)); });
        return n;
    }
    void write(json::Writer& w) const {
        w.begin_array();
        for (const auto& i : inner) i.write(w);
        w.end_array();
    }
    friend bool operator==(const Nest&, const Nest&) = default;
};

struct Band {
    std::string name;
    std::vector<std::uint64_t> points;

    static Band read(json::Input& in) {
        static constexpr json::FieldRule fields[] = {{"name", true, false}, {"points", false, true}};
        static constexpr json::RecordShape shape{"struct Band", fields};
        Band b;
        // The callback gets the position of the field in the table above, so reordering fields
        // means changing this branch too. The text "u64" ends up in messages, as in "expected
        // u64".
        json::read_record(in, shape, [&](std::size_t i) {
            if (i == 0)
                in.read_string(b.name, "a string");
            else
                json::read_list(in, [&] { b.points.push_back(in.read_unsigned(UINT64_MAX, "u64")); });
        });
        return b;
    }
    void write(json::Writer& w) const {
        w.begin_object();
        w.member("name", name);
        w.key("points");
        w.begin_array();
        for (auto p : points) w.u64(p);
        w.end_array();
        w.end_object();
    }
    friend bool operator==(const Band&, const Band&) = default;
};

// A document shaped like a rule pack: a map of lists, a list of records and a
// nest of lists.
struct Award {
    std::string id;
    std::map<std::string, std::vector<std::string>> groups;
    std::vector<Band> bands;
    Nest nest;

    static Award read(json::Input& in) {
        static constexpr json::FieldRule fields[] = {
            {"id", true, false}, {"groups", false, true}, {"bands", false, true}, {"nest", false, true}};
        static constexpr json::RecordShape shape{"struct Award", fields};
        Award a;
        json::read_record(in, shape, [&](std::size_t i) {
            switch (i) {
                case 0: in.read_string(a.id, "a string"); break;
                case 1:
                    json::read_map(in, [&](const std::string& k) {
                        auto& list = a.groups[k];
                        // Starting from an empty list makes a repeated key replace the earlier
                        // list instead of adding to it.
                        list.clear();
                        json::read_list(in, [&] { list.push_back(in.read_string()); });
                    });
                    break;
                case 2: json::read_list(in, [&] { a.bands.push_back(Band::read(in)); }); break;
                default: a.nest = Nest::read(in); break;
            }
        });
        return a;
    }
    // The order of the members here is the order in the program file, id first; the canonical form
    // sorts them on its own.
    void write(json::Writer& w) const {
        w.begin_object();
        w.member("id", id);
        w.key("groups");
        w.begin_object();
        for (const auto& [k, list] : groups) {
            w.key(k);
            w.begin_array();
            for (const auto& s : list) w.string(s);
            w.end_array();
        }
        w.end_object();
        w.key("bands");
        w.begin_array();
        for (const auto& b : bands) b.write(w);
        w.end_array();
        w.key("nest");
        nest.write(w);
        w.end_object();
    }
    friend bool operator==(const Award&, const Award&) = default;
};

// A body whose writer gives up.
struct Unwritable {
    static Unwritable read(json::Input& in) {
        in.skip_value();
        return {};
    }
    void write(json::Writer& w) const {
        w.begin_object();
        // Throws with the object already open, so the error has to come through a half-written
        // document.
        throw Error("the body cannot be written");
    }
};

// 1 MiB, well above the 64 KiB of a program file, so texts read with it are refused for what they
// hold and not for their size.
constexpr std::size_t CAP = 1 << 20;
using test::KEY;
using test::SIG;

// A fixed seed gives the same key pair every time, so envelopes signed here verify against
// test::RFC_PUBLIC.
Signer signer() { return Signer::from_secret(test::RFC_SEED); }

// Has an empty list at several levels, the largest 64-bit unsigned value, and a nest that reads
// [[], [[]]].
Award sample_award() {
    Award a;
    a.id = "sp-award";
    a.groups = {{"dx", {"JA", "VK"}}, {"eu", {}}};
    a.bands = {Band{"20m", {1, 18446744073709551615u}}, Band{"40m", {}}};
    a.nest.inner = {Nest{}, Nest{{Nest{}}}};
    return a;
}

Signed<Award> yaml_of(std::string_view text) { return signed_from_yaml<Award>(text, CAP); }
std::string yaml_error(std::string_view text) {
    return error_of([&] { yaml_of(text); });
}

// ---- the program file -----------------------------------------------------------

TEST(ProgramFile, PrettyLayoutByteForByte) {
    Award a;
    a.id = "x";
    a.groups = {{"dx", {"JA"}}};
    a.bands = {Band{"20m", {}}};
    // Put together from its parts without signing: the writer copies signer and signature as they
    // are and does not check them.
    const Signed<Award> e{a, KEY, SIG};
    const std::string expected = "{\n"
                                 "  \"body\": {\n"
                                 "    \"id\": \"x\",\n"
                                 "    \"groups\": {\n"
                                 "      \"dx\": [\n"
                                 "        \"JA\"\n"
                                 "      ]\n"
                                 "    },\n"
                                 "    \"bands\": [\n"
                                 "      {\n"
                                 "        \"name\": \"20m\",\n"
                                 "        \"points\": []\n"
                                 "      }\n"
                                 "    ],\n"
                                 "    \"nest\": []\n"
                                 "  },\n"
                                 "  \"signer\": \"" +
                                 KEY +
                                 "\",\n"
                                 "  \"signature\": \"" +
                                 SIG +
                                 "\"\n"
                                 "}";
    EXPECT_EQ(program_file_text(e), expected);
    // The plain pretty writer already has this layout; the file differs from it
    // only in the characters YAML cannot carry.
    EXPECT_EQ(json::pretty(e), expected);
}

TEST(ProgramFile, ReadsBackThroughYamlAndStillVerifies) {
    const auto e = Signed<Award>::create(sample_award(), signer(), tag::vizeroz_3);
    const std::string file = program_file_text(e);
    EXPECT_EQ(file.substr(0, 13), "{\n  \"body\": {");
    EXPECT_EQ(file.substr(file.size() - 2), "\n}");
    const auto back = read_program_file<Award>(file);
    EXPECT_EQ(back, e);
    // verify sees only the parsed envelope, so the indentation and escapes of the file have no
    // part in the signature. Signing and verifying use the same tag.
    back.verify(std::string(test::RFC_PUBLIC), tag::vizeroz_3);
    // The JSON readers take the same file.
    EXPECT_EQ(Signed<Award>::from_text(file), e);
}

// Characters that JSON writes as their bytes but that YAML refuses (DEL, C1
// controls, U+FFFE, U+FFFF) or folds as a line break (U+0085, U+2028, U+2029).
TEST(ProgramFile, CharactersYamlCannotCarryAreEscaped) {
    struct Case {
        const char* name;
        std::string raw;
        std::string escape;  // "" when the bytes stay as they are
    };
    const Case cases[] = {
        {"delete", "\x7f", "\\u007f"},
        {"first C1", "\xc2\x80", "\\u0080"},
        {"next line", "\xc2\x85", "\\u0085"},
        {"last C1", "\xc2\x9f", "\\u009f"},
        {"line separator", "\xe2\x80\xa8", "\\u2028"},
        {"paragraph separator", "\xe2\x80\xa9", "\\u2029"},
        {"U+FFFE", "\xef\xbf\xbe", "\\ufffe"},
        {"U+FFFF", "\xef\xbf\xbf", "\\uffff"},
        {"no-break space", "\xc2\xa0", ""},
        {"byte order mark", "\xef\xbb\xbf", ""},
        {"U+FFFD", "\xef\xbf\xbd", ""},
        {"outside the BMP", "\xf0\x9f\x93\xbb", ""},
        {"solidus", "/", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Award a;
        // Between blanks, where a line break would be folded away with them; in a
        // key as well as in a value.
        a.id = "a " + c.raw + " b";
        a.groups = {{"k" + c.raw, {c.raw}}};
        const auto e = Signed<Award>::create(a, signer(), tag::vizeroz_1);
        const std::string file = program_file_text(e);
        if (c.escape.empty()) {
            EXPECT_NE(file.find("\"a " + c.raw + " b\""), std::string::npos);
        } else {
            // The id, the key and the list item all hold the character, so finding no raw byte
            // sequence in the whole file covers each of them.
            EXPECT_EQ(file.find(c.raw), std::string::npos);
            EXPECT_NE(file.find("\"a " + c.escape + " b\""), std::string::npos);
            EXPECT_NE(file.find("\"k" + c.escape + "\""), std::string::npos);
        }
        Signed<Award> back;
        EXPECT_EQ(error_of([&] { back = read_program_file<Award>(file); }), "");
        EXPECT_EQ(back, e);
        EXPECT_EQ(error_of([&] { back.verify(std::string(test::RFC_PUBLIC), tag::vizeroz_1); }), "");
        // What is signed stays the characters themselves.
        EXPECT_NE(crypto::canonical(e).find("\"a " + c.raw + " b\""), std::string::npos);
        EXPECT_NE(json::pretty(e).find("\"a " + c.raw + " b\""), std::string::npos);
    }
}

TEST(ProgramFile, LongKeysAndTextsReadBack) {
    // YAML takes a key of at most 1024 characters, its quotation marks included.
    Award a;
    a.id = std::string(35000, 'i');
    // 1022 letters and two quotation marks make 1024, the longest key that is allowed. Longer
    // texts are fine as values: 35,000 and 5,000 characters here.
    a.groups = {{std::string(1022, 'k'), {std::string(5000, 'v')}}};
    const auto e = Signed<Award>::create(a, signer(), tag::vizeroz_1);
    EXPECT_EQ(error_of([&] { EXPECT_EQ(signed_from_yaml<Award>(program_file_text(e), CAP), e); }), "");
}

TEST(ProgramFile, EscapesOnlyWhatYamlCannotCarry) {
    // The escaped bytes stand next to their look-alikes, which stay untouched.
    std::string text = "\"\xc2\x7f\xc2\xa0\xe2\x80\xa7\xe2\x80\xa8\xe2\x80\xaa\xef\xbf\xbd\xef\xbf\xbe\"";
    // Works in place and on byte sequences, not on decoded text: after the lone C2 byte, 7F is
    // still escaped. C2 A0 lies just past the C1 controls, E2 80 A7 and E2 80 AA lie on either
    // side of the two separators, and EF BF BD comes just before U+FFFE, so they stay.
    detail::escape_for_yaml(text);
    EXPECT_EQ(text, "\"\xc2\\u007f\xc2\xa0\xe2\x80\xa7\\u2028\xe2\x80\xaa\xef\xbf\xbd\\ufffe\"");
    std::string plain = "{\"a\": \"b\"}";
    detail::escape_for_yaml(plain);
    EXPECT_EQ(plain, "{\"a\": \"b\"}");
}

TEST(ProgramFile, BodyWriterErrorIsPassedOn) {
    const Signed<Unwritable> e{Unwritable{}, KEY, SIG};
    EXPECT_EQ(error_of([&] { program_file_text(e); }), "the body cannot be written");
}

TEST(ProgramFile, SizeIsCheckedBeforeTheYamlReaderSeesIt) {
    // The messages depend on a language setting that outlasts the calls here, so the current
    // choice is read first and put back on the last line.
    const bool english = i18n::english();
    i18n::set_english(true);
    const std::string size_error = "a program file must be from 1 B to 64 KiB";
    const std::string file = program_file_text(Signed<Award>{sample_award(), KEY, SIG});
    ASSERT_LT(file.size(), PROGRAM_FILE_MAX);
    // A comment fills the file up to the limit exactly.
    std::string full = file + "\n#";
    full.append(PROGRAM_FILE_MAX - full.size(), 'x');
    ASSERT_EQ(full.size(), PROGRAM_FILE_MAX);
    EXPECT_EQ(error_of([&] { EXPECT_EQ(read_program_file<Award>(full).body, sample_award()); }), "");
    // One byte more is refused by size, not by what it holds: here a text that
    // would break the YAML parser.
    const std::string over = full + "\t]";
    EXPECT_EQ(error_of([&] { read_program_file<Award>(over); }), size_error);
    EXPECT_EQ(error_of([&] { read_program_file<Award>(""); }), size_error);
    // The size check looks at the length alone: a single x passes though it is no envelope.
    EXPECT_EQ(error_of([&] { check_program_file_size("x"); }), "");
    i18n::set_english(false);
    EXPECT_EQ(error_of([&] { check_program_file_size(""); }), "plik programu musi mieć od 1 B do 64 KiB");
    i18n::set_english(english);
}

// ---- the YAML path ---------------------------------------------------------------

TEST(SignedYaml, ScalarsAreTextAsWritten) {
    struct Case {
        const char* name;
        std::string signer_text;
        std::string signer;
    };
    const Case cases[] = {
        {"digits keep their leading zero", "0123", "0123"},
        {"the word null", "null", "null"},
        {"a tilde", "~", "~"},
        {"true", "true", "true"},
        {"nothing after the colon", "", ""},
        {"a tag is ignored", "!!int 7", "7"},
        {"single-quoted", "'it''s'", "it's"},
        {"double-quoted escape", "\"\\u00e9\"", "\xc3\xa9"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string text = "body:\n  id: x\nsigner: " + c.signer_text + "\nsignature: 00ff\n";
        Signed<Award> e;
        EXPECT_EQ(error_of([&] { e = yaml_of(text); }), "");
        EXPECT_EQ(e.signer, c.signer);
        EXPECT_EQ(e.signature, "00ff");
    }
    // JSON is stricter: null is no string.
    EXPECT_NE(error_of([] { Signed<Award>::from_text(R"({"body":{"id":"x"},"signer":null,"signature":""})"); }),
              "");
}

TEST(SignedYaml, KeyOrderAndStyleDoNotMatter) {
    const Signed<Award> e{Award{"x", {}, {}, {}}, "s", "g"};
    // In the last text the tags and the comment are skipped, and |- drops the final line break of
    // the block, so the signature is g and not g with a line break.
    for (const std::string& text : {
             std::string("signature: g\nbody:\n  id: x\nsigner: s\n"),
             std::string("{signature: g, body: {id: x}, signer: s}"),
             std::string("{\"body\": {\"id\": \"x\"}, \"signer\": \"s\", \"signature\": \"g\"}"),
             std::string("--- !envelope\n# a comment\n'body': !pack {id: \"x\"}\n\"signer\": s\nsignature: |-\n  g\n...\n"),
         }) {
        SCOPED_TRACE(text);
        EXPECT_EQ(error_of([&] { EXPECT_EQ(yaml_of(text), e); }), "");
    }
}

TEST(SignedYaml, AnchorsAndAliases) {
    const auto e = yaml_of("body:\n  id: x\n  groups: {a: &g [p, q], b: *g}\nsigner: &k abc\nsignature: *k\n");
    EXPECT_EQ(e.signer, "abc");
    EXPECT_EQ(e.signature, "abc");
    const std::map<std::string, std::vector<std::string>> groups{{"a", {"p", "q"}}, {"b", {"p", "q"}}};
    EXPECT_EQ(e.body.groups, groups);
    // A key may be an alias of an anchored text too.
    const auto f = yaml_of("{signer: &s signature, *s : g, body: {id: y}}");
    EXPECT_EQ(f.signer, "signature");
    EXPECT_EQ(f.signature, "g");
}

TEST(SignedYaml, Refusals) {
    const std::string keys = "one of `body`, `signer`, `signature`";
    struct Case {
        const char* name;
        std::string text;
        std::string error;  // the start of the message
    };
    const Case cases[] = {
        {"a sequence", "[{id: x}, s, g]", "invalid type: sequence, expected struct Signed"},
        {"a quoted empty root", "''", "invalid type: string \"\", expected struct Signed"},
        {"a plain scalar root", "envelope", "invalid type: string \"envelope\", expected struct Signed"},
        {"an empty text", "", "missing field `body`"},
        {"only comments", "# nothing\n# here\n", "missing field `body`"},
        {"only a document marker", "---\n", "missing field `body`"},
        {"a key in another case", "Body: {id: x}\nsigner: s\nsignature: g\n", "unknown field `Body`, expected " + keys},
        {"a fourth key", "body: {id: x}\nsigner: s\nsignature: g\nformat: 1\n", "unknown field `format`, expected " + keys},
        {"a mapping as key", "? {a: b}\n: c\n", "invalid type: map, expected field identifier"},
        // The second body is refused as a repeat before its broken value is read.
        {"body twice", "body: {id: x}\nsigner: s\nbody: [broken\n", "duplicate field `body`"},
        {"no signer", "body: {id: x}\nsignature: g\n", "missing field `signer`"},
        {"no signature", "body: {id: x}\nsigner: s\n", "missing field `signature`"},
        {"a mapping as signer", "body: {id: x}\nsigner: {a: b}\nsignature: g\n",
         "signer: invalid type: map, expected a string"},
        {"body refused by its reader", "body: {id: x, colour: red}\nsigner: s\nsignature: g\n",
         "body: unknown field `colour`, expected one of `id`, `groups`, `bands`, `nest`"},
        {"error deep in the body names its path", "body:\n  id: x\n  bands:\n    - name: 20m\n      points: [1, two]\nsigner: s\nsignature: g\n",
         "body.bands[0].points[1]: invalid type: string \"two\", expected u64 at line 5 column 19"},
        {"a second document", "body: {id: x}\nsigner: s\nsignature: g\n---\nbody: {id: y}\n",
         "deserializing from YAML containing more than one document is not supported"},
        {"an empty second document", "body: {id: x}\nsigner: s\nsignature: g\n---\n",
         "deserializing from YAML containing more than one document is not supported"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string e = yaml_error(c.text);
        // Compares only the start, since a message can go on with the position of the error.
        EXPECT_EQ(e.substr(0, c.error.size()), c.error) << e;
    }
}

TEST(SignedYaml, StrayBracketAfterTheEnvelopeIsAParseError) {
    const std::string e = yaml_error("body: {id: x}\nsigner: s\nsignature: g\n]\n");
    EXPECT_NE(e, "");
    // The wording belongs to the parser and is not fixed here; what counts is that the bracket is
    // reported neither as a missing field nor as a second document.
    EXPECT_EQ(e.find("missing field"), std::string::npos) << e;
    EXPECT_EQ(e.find("more than one document"), std::string::npos) << e;
}

std::string nested(std::size_t lists) {
    return "{\"body\": {\"id\": \"x\", \"nest\": " + std::string(lists, '[') + std::string(lists, ']') +
           "}, \"signer\": \"s\", \"signature\": \"g\"}";
}

TEST(SignedYaml, NestingStopsAfter128Levels) {
    // The envelope and the body are the first two levels.
    EXPECT_EQ(yaml_error(nested(126)), "");
    const std::string e = yaml_error(nested(127));
    EXPECT_EQ(e.substr(0, 24), "recursion limit exceeded") << e;
}

TEST(SignedYaml, LayeredAliasesHitTheRepetitionLimit) {
    // Each layer is a list of ten aliases to the layer before, so a7 stands for ten million copies
    // of a0 from only 70 aliases in the text. The limit has to act on the expansion, not on the
    // size of the text or its depth, which stay small.
    std::string text = "body:\n  id: x\n  nest:\n    - &a0 []\n";
    for (int layer = 1; layer <= 7; ++layer) {
        text += "    - &a" + std::to_string(layer) + " [";
        for (int i = 0; i < 10; ++i) text += (i ? ", *a" : "*a") + std::to_string(layer - 1);
        text += "]\n";
    }
    text += "signer: s\nsignature: g\n";
    EXPECT_EQ(yaml_error(text), "repetition limit exceeded");
    // A few layers stay under it.
    std::string small = "body:\n  id: x\n  nest:\n    - &a0 []\n    - &a1 [*a0, *a0]\n    - [*a1, *a1]\nsigner: s\nsignature: g\n";
    EXPECT_EQ(yaml_error(small), "");
}

// A downloaded program file of 64 KiB whose one long text is repeated by every
// alias the file can hold: refused while reading, before a copy of it exists.
TEST(ProgramFile, OneLongTextRepeatedByAliasesIsRefused) {
    // Each further alias costs four bytes, so about 8,900 of them fit, standing for more than 250
    // million characters. The loop leaves about 40 bytes free, and the closing lines need 25.
    std::string text = "body:\n  id: &x \"" + std::string(30'000, 'x') + "\"\n  groups:\n    g: [*x";
    while (text.size() + 40 < PROGRAM_FILE_MAX) text += ", *x";
    text += "]\nsigner: s\nsignature: g\n";
    ASSERT_LE(text.size(), PROGRAM_FILE_MAX);
    EXPECT_EQ(error_of([&] { read_program_file<Award>(text); }), "repetition limit exceeded");
}

// Keeps the messages in English while in scope, since the check below looks for the words "at
// most".
TEST(SignedYaml, TextAboveTheCallersLimitIsNotParsed) {
    const kelvorn::test::InEnglish in_english;
    const std::string text = "body: {id: x}\nsigner: s\nsignature: g\n";
    // The limit is inclusive: a text of exactly that length is read, and one byte more is refused
    // by its size, not for the stray bracket.
    EXPECT_EQ(error_of([&] { signed_from_yaml<Award>(text, text.size()); }), "");
    EXPECT_NE(error_of([&] { signed_from_yaml<Award>(text + "]", text.size()); }).find("at most"),
              std::string::npos);
}

// ---- the owned envelope of buffered content -------------------------------------------

TEST(OwnedEnvelope, FromContentOrNothing) {
    const auto e = Signed<Award>::create(sample_award(), signer(), tag::vizeroz_2);
    const auto p = owned_signed_from_content<Award>(json::to_value(e));
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(*p, e);
    std::unique_ptr<Signed<Award>> q;
    // null is not taken as an absent envelope: the call throws, so q is not assigned and stays
    // empty.
    EXPECT_EQ(error_of([&] { q = owned_signed_from_content<Award>(json::parse("null")); }),
              "invalid type: null, expected struct Signed");
    EXPECT_EQ(q, nullptr);
}

}  // namespace
}  // namespace kelvorn::crypto
