// The document stage: libyaml's refusals in their fixed suffix forms, one document
// only, the nesting budget, the alias budget, and the node tree itself.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support.hpp"
#include "../support/english.hpp"

namespace kelvorn::yaml::testing {
namespace {

struct Case {
    std::string name;
    std::string text;
    std::string message;  // "" when the document is whole
};

std::string document_error(std::string_view text) {
    return error_of([&] { parse(text, kCap).check(); });
}

void run(const std::vector<Case>& cases) {
    for (const auto& c : cases)
        EXPECT_EQ(document_error(c.text), c.message.empty() ? "<accepted>" : c.message) << c.name << "\n" << c.text;
}

std::string nested(std::size_t levels, std::string_view inner = "") {
    return std::string(levels, '[') + std::string(inner) + std::string(levels, ']');
}

TEST(YamlDocument, SyntaxErrorsInTheirSuffixForms) {
    run({
        {"context at the very start has no position", "a: 1\nb:\n- x\n]",
         "did not find expected key at line 4 column 1, while parsing a block mapping"},
        {"context with its own position", "key: [1, 2\n",
         "did not find expected ',' or ']' at line 2 column 1, while parsing a flow sequence at line 1 column 6"},
        {"context at the problem's own position", "a:\n\tb: 1",
         "found character that cannot start any token at line 2 column 1, while scanning for the next token"},
        {"no context", "a: 1\nb: 2\n c: 3\n", "mapping values are not allowed in this context at line 3 column 3"},
        {"quoted scalar left open", "a: 'open",
         "found unexpected end of stream at line 1 column 9, while scanning a quoted scalar at line 1 column 4"},
        {"unknown escape", "a: \"\\q\"",
         "found unknown escape character at line 1 column 5, while parsing a quoted scalar at line 1 column 4"},
        {"flow mapping left open", "{a: 1", "did not find expected ',' or '}' at line 2 column 1, while parsing a flow mapping"},
        {"columns count characters", "żółw: [ą, ę\n",
         "did not find expected ',' or ']' at line 2 column 1, while parsing a flow sequence at line 1 column 7"},
        {"control character", "a: b\x01", "control characters are not allowed at position 4"},
        {"control character at offset 0", "\x01", "control characters are not allowed"},
        {"delete character", "a: \"x\x7f\"", "control characters are not allowed at position 5"},
        {"zero byte", std::string("a: b\0c", 6), "control characters are not allowed at position 4"},
        {"invalid UTF-8", "a: \xff", "invalid leading UTF-8 octet at position 3"},
        {"UTF-8 cut short", "a: \xc3", "incomplete UTF-8 octet sequence at position 3"},
        {"unknown anchor", "a: 1\nb: *x\n", "unknown anchor at line 2 column 4"},
        {"anchor defined after its alias", "a: *x\nb: &x 1\n", "unknown anchor at line 1 column 4"},
        {"JSON text", "{\"a\": [1, \"x\\/y\", {\"b\": null}], \"c\": true}", ""},
    });
}

TEST(YamlDocument, OnlyOneDocument) {
    const std::string more = "deserializing from YAML containing more than one document is not supported";
    run({
        {"one implicit document", "a: 1\n", ""},
        {"one explicit document", "%YAML 1.1\n---\na: 1\n", ""},
        {"a lone end marker", "a: 1\n...\n", ""},
        {"a second document", "a: 1\n---\nb: 2\n", more},
        {"an empty second document", "a: 1\n---\n", more},
        {"two empty documents", "---\n---\n", more},
        {"content after the end marker", "a: 1\n...\nb\n", more},
        {"a broken second document", "a: 1\n---\n]]]\n", more},
        {"a syntax error in the first wins", "a: [\n---\nb: 2\n",
         "did not find expected node content at line 2 column 1, while parsing a flow node"},
        {"no document at all", "# just a comment\n", ""},
    });
}

TEST(YamlDocument, ControlCharactersAreFoundInTextOrder) {
    // libyaml decodes ahead of its scanner; a bad character far ahead must not hide
    // a reading error written before it.
    const std::string text = "format: f\nid: i\nversion: x\n#" + std::string(5000, 'y') + "\n\x01";
    EXPECT_EQ(error_of([&] { (void)read<Pack>(text, kCap); }),
              "version: invalid type: string \"x\", expected u32 at line 3 column 10");
    EXPECT_EQ(error_of([&] { (void)read<Pack>("format: f\n\x01", kCap); }),
              "control characters are not allowed at position 10");
}

TEST(YamlDocument, NestingBudget) {
    EXPECT_EQ(document_error(nested(128)), "<accepted>");
    EXPECT_EQ(document_error(nested(129)), "recursion limit exceeded at line 1 column 129");
    EXPECT_EQ(probe<What::any>(nested(128, "x")), nested(128, "\"x\""));
    EXPECT_EQ(probe<What::any>(nested(129, "x")), "recursion limit exceeded at line 1 column 129");

    // Block mappings count alike; the 129th level stands on its own line.
    std::string block;
    for (int i = 0; i < 129; ++i) block += std::string(static_cast<std::size_t>(i), ' ') + "k:\n";
    block += std::string(129, ' ') + "v\n";
    EXPECT_EQ(document_error(block), "recursion limit exceeded at line 129 column 129");
    block.resize(block.rfind("k:\n", block.size() - 1) - 128);
    EXPECT_EQ(document_error(block), "<accepted>");

    // Aliases can nest deeper than anything written; the budget holds for the read.
    const std::string deep = "a: &x " + nested(100) + "\nb: " + nested(50, "*x") + "\n";
    EXPECT_EQ(document_error(deep), "<accepted>");
    EXPECT_EQ(probe<What::any>(deep), "recursion limit exceeded");
}

TEST(YamlDocument, AliasBudget) {
    // "Billion laughs": nine layers of nine aliases each.
    std::string bomb = "a: &a [lol, lol, lol, lol, lol, lol, lol, lol, lol]\n";
    for (char c = 'b'; c <= 'i'; ++c) {
        bomb += std::string(1, c) + ": &" + c + " [";
        for (int i = 0; i < 9; ++i) bomb += std::string(i ? ", *" : "*") + static_cast<char>(c - 1);
        bomb += "]\n";
    }
    EXPECT_EQ(document_error(bomb), "<accepted>");
    EXPECT_EQ(probe<What::any>(bomb), "repetition limit exceeded");
    EXPECT_EQ(probe<What::skip>(bomb), "null");  // skipped aliases are never expanded

    // An alias inside its own anchored node.
    EXPECT_EQ(probe<What::any>("&a [*a]"), "repetition limit exceeded");

    // Few aliases of one wide node expand as much as many aliases do.
    std::string wide = "a: &w [";
    for (int i = 0; i < 1000; ++i) wide += i ? ",x" : "x";
    wide += "]\nb: [";
    for (int i = 0; i < 200; ++i) wide += i ? ",*w" : "*w";
    wide += "]\n";
    EXPECT_EQ(probe<What::any>(wide), "repetition limit exceeded");

    // Ordinary reuse stays well inside the budget.
    std::string reuse = "a: &g [x, y, z]\nb: [";
    for (int i = 0; i < 50; ++i) reuse += i ? ", *g" : "*g";
    reuse += "]\n";
    EXPECT_NE(probe<What::any>(reuse).find("[\"x\",\"y\",\"z\"],[\"x\""), std::string::npos);
}

// Aliases also replay bytes: one long anchored scalar repeated by every alias a
// 64 KiB text can hold would build a tree of hundreds of MB while spending only
// one event each. The replayed bytes have a budget of their own: 1 MiB beyond
// the document's own length.
std::string repeated(std::size_t scalar, std::size_t aliases) {
    std::string text = "a: &x \"" + std::string(scalar, 'x') + "\"\nb: [*x";
    for (std::size_t i = 1; i < aliases; ++i) text += ", *x";
    return text + "]\n";
}

// The result without printing a tree of megabytes when it is not the refusal.
std::string refusal_of(const std::string& text) {
    const std::string got = probe<What::any>(text);
    return got.size() < 200 ? got : "<accepted, " + std::to_string(got.size()) + " bytes>";
}

TEST(YamlDocument, AliasesAreChargedWithTheBytesTheyReplay) {
    const std::string bomb = repeated(30'000, 8'800);
    ASSERT_LE(bomb.size(), 64u * 1024);
    EXPECT_EQ(document_error(bomb), "<accepted>");
    EXPECT_EQ(refusal_of(bomb), "repetition limit exceeded");
    EXPECT_EQ(probe<What::skip>(bomb), "null");

    // At the edge: with a document of D bytes, N aliases of a 1000-byte scalar
    // replay 1000 N bytes against 1 MiB + D.
    const auto fits = [](std::size_t aliases) {
        return 1000 * aliases <= (std::size_t{1} << 20) + repeated(1000, aliases).size();
    };
    std::size_t most = 1;
    while (fits(most + 1)) ++most;
    EXPECT_EQ(refusal_of(repeated(1000, most)), "<accepted, " + std::to_string(1014 + 1003 * most) + " bytes>");
    EXPECT_EQ(refusal_of(repeated(1000, most + 1)), "repetition limit exceeded");
}

TEST(YamlDocument, SizeCapComesBeforeParsing) {
    const kelvorn::test::InEnglish in_english;
    EXPECT_EQ(error_of([] { (void)parse("a: [", 3); }), "the YAML text is 4 bytes long; at most 3 bytes are read");
    EXPECT_EQ(error_of([] { (void)parse("a: 1", 4); }), "<accepted>");
}

TEST(YamlDocument, NodeTree) {
    const Document d = parse(
        "m: &m {k: 'q', l: \"d\"}\n"
        "s:\n  - |\n    lit\n  - >\n    fold\n  - !!int 5\n  - !role\n"
        "a: *m\n"
        "m: again\n"
        "'m': once more\n",
        kCap);
    ASSERT_FALSE(d.failed());
    const NodeId root = d.root();
    ASSERT_EQ(d.node(root).kind(), NodeKind::mapping);
    const std::vector<NodeId> top = d.children(root);
    ASSERT_EQ(top.size(), 10u);

    EXPECT_EQ(d.text(top[0]), "m");
    const NodeId m = top[1];
    EXPECT_EQ(d.node(m).kind(), NodeKind::mapping);
    EXPECT_EQ(d.node(m).mark(), (Mark{0, 3}));  // at its anchor
    EXPECT_EQ(d.node(m).events(), 6u);
    const std::vector<NodeId> inner = d.children(m);
    EXPECT_EQ(d.node(inner[1]).style(), Style::single_quoted);
    EXPECT_EQ(d.node(inner[3]).style(), Style::double_quoted);

    const std::vector<NodeId> s = d.children(top[3]);
    ASSERT_EQ(s.size(), 4u);
    EXPECT_EQ(d.node(top[3]).mark(), (Mark{2, 2}));  // a block sequence starts at its first "-"
    EXPECT_EQ(d.node(s[0]).style(), Style::literal);
    EXPECT_EQ(d.text(s[0]), "lit\n");
    EXPECT_EQ(d.node(s[1]).style(), Style::folded);
    EXPECT_EQ(d.tag(s[2]), "tag:yaml.org,2002:int");
    EXPECT_EQ(d.tag(s[3]), "!role");
    EXPECT_EQ(d.text(s[3]), "");

    EXPECT_EQ(d.node(top[5]).kind(), NodeKind::alias);
    EXPECT_EQ(d.target(top[5]), m);

    EXPECT_FALSE(d.node(top[0]).repeated_key());
    EXPECT_FALSE(d.node(top[2]).repeated_key());
    EXPECT_TRUE(d.node(top[6]).repeated_key());
    EXPECT_TRUE(d.node(top[8]).repeated_key());  // compared by text, whatever the style
    EXPECT_EQ(d.events(), 22u);
}

TEST(YamlDocument, RepeatsInLargeMappings) {
    // Past a handful of keys the repeat check changes its method; both must agree.
    for (int size : {3, 8, 9, 40}) {
        std::string text;
        for (int i = 0; i < size; ++i) text += "k" + std::to_string(i) + ": 1\n";
        text += "k" + std::to_string(size - 1) + ": 2\nk" + std::to_string(size) + ": 3\n";
        const Document d = parse(text, kCap);
        const std::vector<NodeId> c = d.children(d.root());
        for (std::size_t i = 0; i < c.size(); i += 2)
            EXPECT_EQ(d.node(c[i]).repeated_key(), i == static_cast<std::size_t>(size) * 2) << size << " " << i;
    }
}

TEST(YamlDocument, BrokenTextKeepsWhatCameBefore) {
    const Document d = parse("a: [1, 2\nb: 3\n", kCap);
    ASSERT_TRUE(d.failed());
    const NodeId root = d.root();
    EXPECT_FALSE(d.node(root).complete());
    const std::vector<NodeId> c = d.children(root);
    ASSERT_GE(c.size(), 2u);
    EXPECT_FALSE(d.node(c[1]).complete());
    EXPECT_EQ(d.text(c[0]), "a");

    EXPECT_EQ(parse("]", kCap).root(), no_node);
    const Document empty = parse("", kCap);
    ASSERT_NE(empty.root(), no_node);
    EXPECT_EQ(empty.node(empty.root()).kind(), NodeKind::scalar);
    EXPECT_EQ(empty.text(empty.root()), "");
}

}  // namespace
}  // namespace kelvorn::yaml::testing
