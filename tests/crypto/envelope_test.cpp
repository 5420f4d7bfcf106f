/*
 * Tests the envelope's JSON reading and writing, and what signing covers. Short text fragments are
 * joined into whole envelopes and read from text, from bytes and from a parsed tree, and the
 * results are compared with one expected value or an exact error. Lists and an enclosing record
 * then use the same readers from inside other data. The last tests write an envelope in several
 * forms, read it back, and tie the signature to the tag and the canonical body.
 */
#include <gtest/gtest.h>

#include "support.hpp"

namespace kelvorn::crypto {
namespace {

using test::error_of;
using test::Note;

// This is the compact form of body(), members in declared order, and the writing test compares it
// byte for byte, so the two must be changed together.
const std::string BODY = R"({"text":"t","count":1,"label":null,"items":[]})";
using test::KEY;
using test::SIG;

Note body() { return Note{"t", 1, std::nullopt, {}}; }
Signed<Note> expected() { return Signed<Note>{body(), KEY, SIG}; }

// The message without the reader's position: errors from text and bytes carry
// " at line L column C", those from buffered content carry none.
std::string without_position(const std::string& m) {
    const auto at = m.rfind(" at line ");
    return at == std::string::npos ? m : m.substr(0, at);
}

// error is written without a position. An empty content_error means that the parsed tree gives the
// same error, not that it gives none.
struct ReadCase {
    const char* name;
    std::string text;
    std::string error;          // "" when the envelope is read
    std::string content_error;  // from buffered content, when it differs
};

// These strings are initialised in the order they stand, so they must stay below BODY and above
// READ_CASES, which is built from them.
const std::string S = "\"signer\":\"" + KEY + "\"";
const std::string G = "\"signature\":\"" + SIG + "\"";
const std::string B = "\"body\":" + BODY;
const std::string KEYS = "one of `body`, `signer`, `signature`";

// A missing member is named by declared order, not by input: an object with only a signer lacks
// two and names body. For the array of four the text reader stops after the third element, while
// the tree already knows its length of 4. Each text must be well-formed JSON, since the test also
// parses it into a tree.
const std::vector<ReadCase> READ_CASES = {
    {"declared order", "{" + B + "," + S + "," + G + "}", "", ""},
    {"canonical order", "{" + B + "," + G + "," + S + "}", "", ""},
    {"reversed order", "{" + G + "," + S + "," + B + "}", "", ""},
    {"array form", "[" + BODY + ",\"" + KEY + "\",\"" + SIG + "\"]", "", ""},
    {"blanks around", " \n\t{ " + B + " ,\r\n" + S + " , " + G + " }\n \t", "", ""},
    {"empty object", "{}", "missing field `body`", ""},
    {"only body", "{" + B + "}", "missing field `signer`", ""},
    {"no signature", "{" + S + "," + B + "}", "missing field `signature`", ""},
    {"no body, no signature", "{" + S + "}", "missing field `body`", ""},
    {"signer twice, same value", "{" + B + "," + S + "," + S + "," + G + "}", "duplicate field `signer`", ""},
    {"body twice", "{" + B + "," + B + "," + S + "," + G + "}", "duplicate field `body`", ""},
    {"fourth member", "{" + B + "," + S + "," + G + ",\"format\":1}",
     "unknown field `format`, expected " + KEYS, ""},
    {"key case matters", "{\"Body\":" + BODY + "," + S + "," + G + "}", "unknown field `Body`, expected " + KEYS, ""},
    {"short key", "{" + B + "," + S + ",\"sig\":\"" + SIG + "\"}", "unknown field `sig`, expected " + KEYS, ""},
    {"escaped key is its decoded text", "{\"\\u0062ody\":" + BODY + "," + S + "," + G + "}", "", ""},
    {"signer null", "{" + B + ",\"signer\":null," + G + "}", "invalid type: null, expected a string", ""},
    {"signature number", "{" + B + "," + S + ",\"signature\":12}",
     "invalid type: integer `12`, expected a string", ""},
    {"signer array", "{" + B + ",\"signer\":[]," + G + "}", "invalid type: sequence, expected a string", ""},
    {"body is refused by its reader", "{\"body\":{\"text\":\"t\",\"count\":1,\"x\":0}," + S + "," + G + "}",
     "unknown field `x`, expected one of `text`, `count`, `label`, `items`", ""},
    {"body misses a field", "{\"body\":{\"text\":\"t\"}," + S + "," + G + "}", "missing field `count`", ""},
    {"array of two", "[" + BODY + ",\"" + KEY + "\"]", "invalid length 2, expected struct Signed with 3 elements", ""},
    {"array of one", "[" + BODY + "]", "invalid length 1, expected struct Signed with 3 elements", ""},
    {"empty array", "[]", "invalid length 0, expected struct Signed with 3 elements", ""},
    {"array of four", "[" + BODY + ",\"" + KEY + "\",\"" + SIG + "\",1]", "trailing characters",
     "invalid length 4, expected 3 elements in sequence"},
    {"string", "\"envelope\"", "invalid type: string \"envelope\", expected struct Signed", ""},
    {"number", "7", "invalid type: integer `7`, expected struct Signed", ""},
    {"true", "true", "invalid type: boolean `true`, expected struct Signed", ""},
    {"null", "null", "invalid type: null, expected struct Signed", ""},
};

TEST(EnvelopeReading, TextBytesAndContentAcceptAndRefuseAlike) {
    for (const auto& c : READ_CASES) {
        SCOPED_TRACE(c.name);
        // On a refusal the read throws before the comparison runs, so error_of returns the
        // message; on success the value is compared inside the lambda.
        const std::string text_error = error_of([&] { EXPECT_EQ(Signed<Note>::from_text(c.text), expected()); });
        const std::string bytes_error = error_of([&] { EXPECT_EQ(Signed<Note>::from_bytes(c.text), expected()); });
        EXPECT_EQ(without_position(text_error), c.error);
        EXPECT_EQ(bytes_error, text_error);
        if (!c.error.empty()) {
            EXPECT_NE(text_error.find(" at line 1 column "), std::string::npos) << text_error;
        }

        // The error from the tree has no position and is compared whole. The tree has to keep both
        // members of a repeated key, since the duplicate rows expect the same error from it.
        const auto tree = json::parse(c.text);
        const std::string content_error =
            error_of([&] { EXPECT_EQ(Signed<Note>::from_content(tree), expected()); });
        EXPECT_EQ(content_error, c.content_error.empty() ? c.error : c.content_error);
    }
}

// Reading tests only that signer and signature are strings; hex digits, length and the key's form
// are left to verify. The escape for U+00E9 becomes the two UTF-8 bytes c3 a9.
TEST(EnvelopeReading, SignerAndSignatureAreAnyStrings) {
    const auto e = Signed<Note>::from_text("{" + B + ",\"signer\":\"\",\"signature\":\"not hex \\u00e9\"}");
    EXPECT_EQ(e.signer, "");
    EXPECT_EQ(e.signature, "not hex \xc3\xa9");
}

TEST(EnvelopeReading, WholeTextAllowsOnlyBlanksAfter) {
    const std::string one = "{" + B + "," + S + "," + G + "}";
    // The second tail is a complete envelope, so a reader that stopped quietly after the first
    // value would be caught.
    for (const std::string& tail : {std::string("x"), one, std::string(",")}) {
        SCOPED_TRACE(tail);
        const auto e = error_of([&] { Signed<Note>::from_text(one + " " + tail); });
        EXPECT_EQ(without_position(e), "trailing characters");
    }
}

TEST(EnvelopeReading, ErrorsFromTextNameLineAndColumn) {
    const std::string text = "{\n  " + B + ",\n  \"signer\": null\n}";
    EXPECT_EQ(error_of([&] { Signed<Note>::from_text(text); }),
              "invalid type: null, expected a string at line 3 column 16");
}

TEST(EnvelopeReading, BytesMustBeUtf8) {
    // The byte 0xc3 opens a two-byte character, but '(' is 0x28 and not a continuation byte in
    // 0x80 to 0xbf.
    const std::string text = "{" + B + ",\"signer\":\"\xc3(\"," + G + "}";
    EXPECT_EQ(without_position(error_of([&] { Signed<Note>::from_bytes(text); })), "invalid unicode code point");
}

TEST(EnvelopeReading, OptionalEnvelopeTakesNull) {
    json::StreamInput none("null");
    EXPECT_FALSE(Signed<Note>::read_optional(none).has_value());
    const std::string one = "{" + B + "," + S + "," + G + "}";
    json::StreamInput some(one);
    EXPECT_EQ(Signed<Note>::read_optional(some), expected());
}

TEST(EnvelopeLists, ReadWholeOrNotAtAll) {
    const std::string one = "{" + B + "," + S + "," + G + "}";
    const std::string arr = "[" + BODY + ",\"" + KEY + "\",\"" + SIG + "\"]";
    const std::string no_sig = "{" + B + "," + S + "}";
    struct Case {
        std::string text;
        // On an error this is 0 even when whole envelopes came before the fault: the reader
        // throws, the assignment to got never happens, and got stays empty.
        std::size_t count;
        std::string error;
    };
    const Case cases[] = {
        {"[]", 0, ""},
        {" [ " + one + " ] ", 1, ""},
        {"[" + one + "," + arr + "," + one + "]", 3, ""},
        {"[" + one + "," + one + "," + no_sig + "]", 0, "missing field `signature`"},
        {"[" + one + ",]", 0, "trailing comma"},
        {one, 0, "invalid type: map, expected a sequence"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        std::vector<Signed<Note>> got;
        EXPECT_EQ(without_position(error_of([&] { got = signed_list_from_bytes<Note>(c.text); })), c.error);
        EXPECT_EQ(got.size(), c.count);
        for (const auto& e : got) EXPECT_EQ(e, expected());
        // Text with a trailing comma is not JSON, so json::parse has no tree to give and the row
        // is for bytes only.
        if (c.error != "trailing comma") {
            got.clear();
            EXPECT_EQ(error_of([&] { got = signed_list_from_content<Note>(json::parse(c.text)); }), c.error);
            EXPECT_EQ(got.size(), c.count);
        }
    }
}

// An envelope inside a record of its own, read at the reader's place.
struct Holder {
    std::vector<Signed<Note>> grants;
    std::optional<Signed<Note>> pack;
    static Holder read(json::Input& in) {
        static constexpr json::FieldRule fields[] = {{"grants", true, false}, {"pack", false, true}};
        static constexpr json::RecordShape shape{"struct Holder", fields};
        Holder h;
        // The index follows the fields array, not the input, so the branches must match its order.
        // Each branch reads its own value from in, at the place the record reader has reached.
        json::read_record(in, shape, [&](std::size_t i) {
            if (i == 0)
                h.grants = read_signed_list<Note>(in);
            else
                h.pack = Signed<Note>::read_optional(in);
        });
        return h;
    }
};

TEST(EnvelopeReading, InsideAnEnclosingRecord) {
    const std::string one = "{" + B + "," + S + "," + G + "}";
    const auto h = json::read_text<Holder>("{\"pack\":" + one + ",\"grants\":[" + one + "]}");
    ASSERT_EQ(h.grants.size(), 1u);
    EXPECT_EQ(h.pack, expected());
    // In array form the values go by position, so [] is grants and null is pack.
    const auto n = json::read_content<Holder>(json::parse("[[],null]"));
    EXPECT_TRUE(n.grants.empty());
    EXPECT_FALSE(n.pack.has_value());
    EXPECT_EQ(without_position(error_of([&] { json::read_text<Holder>("{\"grants\":[" + one + ",7]}"); })),
              "invalid type: integer `7`, expected struct Signed");
}

// Compact and pretty text keep the declared order body, signer, signature. The canonical text and
// the value tree sort by name, and signature precedes signer because 'a' comes before 'e' at the
// first letter where they differ.
TEST(EnvelopeWriting, EachFormHasItsMemberOrder) {
    const auto e = expected();
    EXPECT_EQ(json::compact(e), "{" + B + "," + S + "," + G + "}");
    EXPECT_EQ(crypto::canonical(e),
              R"({"body":{"count":1,"items":[],"label":null,"text":"t"},"signature":")" + SIG +
                  R"(","signer":")" + KEY + "\"}");
    const auto v = json::to_value(e);
    ASSERT_TRUE(v.is_object());
    ASSERT_EQ(v.as_object().size(), 3u);
    EXPECT_EQ(v.as_object()[0].key, "body");
    EXPECT_EQ(v.as_object()[1].key, "signature");
    EXPECT_EQ(v.as_object()[2].key, "signer");
    const auto p = json::pretty(e);
    EXPECT_EQ(p.substr(0, 13), "{\n  \"body\": {");
    EXPECT_NE(p.find("\n  },\n  \"signer\": \"" + KEY + "\",\n  \"signature\": \"" + SIG + "\"\n}"),
              std::string::npos)
        << p;
    EXPECT_EQ(p.back(), '}');
}

TEST(EnvelopeWriting, EveryFormReadsBack) {
    const auto signer = Signer::from_secret(test::RFC_SEED);
    const auto e = Signed<Note>::create(test::sample_note(), signer, tag::preset);
    for (const auto& text : {json::compact(e), json::pretty(e), crypto::canonical(e), json::to_text(json::to_value(e))}) {
        SCOPED_TRACE(text);
        const auto back = Signed<Note>::from_text(text);
        EXPECT_EQ(back, e);
        // verify works out the canonical form from the body it holds, so the layout of the text
        // that was read has no effect on it.
        EXPECT_NO_THROW(back.verify(signer.public_key(), tag::preset));
    }
    EXPECT_EQ(Signed<Note>::from_content(json::to_value(e)), e);
}

// The secret is hex, so both spellings decode to the same seed, and Ed25519 signs without
// randomness, so the whole envelopes can be compared.
TEST(Signing, IsDeterministicAndCaseBlindInTheSecret) {
    const std::string seed(test::RFC_SEED);
    const auto a = Signed<Note>::create(test::sample_note(), seed, tag::grant);
    const auto b = Signed<Note>::create(test::sample_note(), test::upper(seed), tag::grant);
    EXPECT_EQ(a, b);
    EXPECT_EQ(a.signer, test::RFC_PUBLIC);
    EXPECT_EQ(a.signature.size(), 128u);
    EXPECT_EQ(a.signature.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_NO_THROW(a.verify(std::string(test::RFC_PUBLIC), tag::grant));
}

// The zero byte marks where the tag ends. Without it tag "ab" with body "c" and tag "a" with body
// "bc" would be signed as the same bytes.
TEST(Signing, SignsTagZeroByteAndCanonicalBody) {
    const auto signer = Signer::from_secret(test::RFC_SEED);
    const auto e = Signed<Note>::create(test::sample_note(), signer, tag::route);
    const auto m = test::message_of(tag::route, crypto::canonical(test::sample_note()));
    EXPECT_EQ(e.signature, signer.sign_message(m));
    EXPECT_NO_THROW(verify_message(signer.public_key(), m, e.signature));
    // Without the zero byte, or with another tag, the same body is another message.
    EXPECT_NE(e.signature, signer.sign_message(std::string(tag::route) + crypto::canonical(test::sample_note())));
    EXPECT_TRUE(test::ed25519_fails([&] { e.verify(signer.public_key(), tag::setting); }));
}

TEST(Signing, SignerGivesTheStoredText) {
    const auto signer = Signer::from_secret(test::RFC_SEED);
    const auto st = signer.sign(test::sample_note(), tag::event);
    EXPECT_EQ(st.envelope, Signed<Note>::create(test::sample_note(), signer, tag::event));
    EXPECT_EQ(st.text, crypto::canonical(st.envelope));
    // The stored text is the canonical form, so hashing it gives the envelope's digest without
    // writing the envelope again.
    EXPECT_EQ(hash_bytes(st.text), digest(st.envelope));
    EXPECT_NO_THROW(Signed<Note>::from_text(st.text).verify(signer.public_key(), tag::event));
}

// Broken has no canonical form, so a call with a bad secret has two possible errors, and getting
// the secret's one shows that it is decoded before the body is written.
TEST(Signing, SecretErrorsComeBeforeTheBodysAndNeverShowTheSecret) {
    std::string bad(test::RFC_SEED);
    bad[3] = 'Q';
    const auto canonical_error = error_of([] { crypto::canonical(test::Broken{}); });
    ASSERT_FALSE(canonical_error.empty());
    EXPECT_EQ(error_of([&] { Signed<test::Broken>::create({}, bad, tag::event); }), "Invalid character in secret key");
    // Dropping the first digit leaves 63 with the Q still among them, so the secret itself has two
    // faults and the odd length is told first.
    EXPECT_EQ(error_of([&] { Signed<test::Broken>::create({}, bad.substr(1), tag::event); }), "Odd number of digits");
    EXPECT_EQ(error_of([&] { Signed<test::Broken>::create({}, test::RFC_SEED, tag::event); }), canonical_error);
    const auto signer = Signer::from_secret(test::RFC_SEED);
    EXPECT_EQ(error_of([&] { signer.sign(test::Broken{}, tag::event); }), canonical_error);
}

}  // namespace
}  // namespace kelvorn::crypto
