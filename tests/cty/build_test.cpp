// The table builder and the override groups on small hand-made country texts,
// each line written to show one rule: which lines are skipped, how fields and
// coordinates are read, which entry wins, and how groups change one token.
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "cty/cty.hpp"
#include "support.hpp"

namespace kelvorn::cty {
namespace {

// Coordinates too large for 32 bits are clamped to these bounds instead of wrapping.
constexpr std::int32_t I32_MAX = std::numeric_limits<std::int32_t>::max();
constexpr std::int32_t I32_MIN = std::numeric_limits<std::int32_t>::min();

// Returns a copy, or nothing when the key is missing. The continent in the copy is still a view
// into the text the table was built from, so that text must outlive the result.
std::optional<Location> prefix(const Table& t, std::string_view key) {
    const auto it = t.prefixes.find(key);
    if (it == t.prefixes.end()) return std::nullopt;
    return it->second;
}

// Does the same for the map of exact calls, which tokens starting with "=" fill.
std::optional<Location> exact(const Table& t, std::string_view key) {
    const auto it = t.calls.find(key);
    if (it == t.calls.end()) return std::nullopt;
    return it->second;
}

// A data line needs exactly ten comma-separated fields, an entity number from 0 to 65535 and zones
// from 0 to 255. Each faulty line carries a key of its own, so one that slips through is named in
// the failure.
TEST(CtyBuild, SkipsLinesThatDoNotParseAndKeepsTheRest) {
    const std::string text =
        "A1,Good,1,EU,14,27,50.00,-10.00,-1.0,GA;\r\n"
        "A2,Nine fields,2,EU,14,27,50.00,-10.00,NB;\r\n"
        "A3,Eleven,fields,3,EU,14,27,50.00,-10.00,-1.0,NC;\r\n"
        "A4,Bad entity,x4,EU,14,27,50.00,-10.00,-1.0,ND;\r\n"
        "A5,Entity too big,65536,EU,14,27,50.00,-10.00,-1.0,NE;\r\n"
        "A6,CQ too big,6,EU,256,27,50.00,-10.00,-1.0,NF;\r\n"
        "A7,Negative ITU,7,EU,14,-1,50.00,-10.00,-1.0,NG;\r\n"
        "A8,Empty entity,,EU,14,27,50.00,-10.00,-1.0,NH;\r\n"
        "A9,Blank in number, 9,EU,14,27,50.00,-10.00,-1.0,NI;\r\n"
        "\r\n"
        "A header line that is no data\r\n"
        "B1,Plus signs,+65535,EU,+255,+0,50.00,-10.00,-1.0,GB;\r\n"
        "B2,Leading zeros,007,EU,05,09,50.00,-10.00,-1.0,GC;\r\n";
    const Table t = build(text);
    // GA, GB and GC remain. The count also catches keys that the list of bad ones does not name,
    // such as any taken from the header line.
    EXPECT_EQ(t.prefixes.size(), 3u);
    for (const std::string_view bad : {"NB", "NC", "ND", "NE", "NF", "NG", "NH", "NI"})
        EXPECT_EQ(prefix(t, bad), std::nullopt) << bad;
    ASSERT_TRUE(prefix(t, "GA"));
    EXPECT_EQ(prefix(t, "GA")->dxcc, 1);
    ASSERT_TRUE(prefix(t, "GB"));
    // The upper limits themselves are accepted, and so is a leading plus sign.
    EXPECT_EQ(prefix(t, "GB")->dxcc, 65535);
    EXPECT_EQ(prefix(t, "GB")->cq_zone, 255);
    EXPECT_EQ(prefix(t, "GB")->itu_zone, 0);
    ASSERT_TRUE(prefix(t, "GC"));
    // Numbers are read as decimal despite leading zeros: "007" is 7 and "09" is 9, which octal
    // could not express.
    EXPECT_EQ(prefix(t, "GC")->dxcc, 7);
    EXPECT_EQ(prefix(t, "GC")->cq_zone, 5);
    EXPECT_EQ(prefix(t, "GC")->itu_zone, 9);
}

TEST(CtyBuild, ReadsTheFieldsOfALine) {
    const std::string text = "SP,Poland,269,EU,15,28,52.28,-18.67,-1.0,3Z SP =SP1ABC;\r\n";
    const Table t = build(text);
    // The values are continent, latitude, longitude, entity, CQ zone and ITU zone. The file counts
    // west as positive, so -18.67 becomes 1867.
    const Location poland{"EU", 5228, 1867, 269, 15, 28};
    EXPECT_EQ(prefix(t, "3Z"), poland);
    EXPECT_EQ(prefix(t, "SP"), poland);
    EXPECT_EQ(exact(t, "SP1ABC"), poland);
    EXPECT_EQ(prefix(t, "SP1ABC"), std::nullopt);  // "=" makes an exact call, not a prefix
    EXPECT_EQ(exact(t, "SP"), std::nullopt);
    EXPECT_EQ(t.calls.size(), 1u);
    EXPECT_EQ(t.longest_prefix, 2u);  // exact calls do not count
}

TEST(CtyBuild, BorrowsKeysAndContinentsFromTheData) {
    const std::string text = "SP,Poland,269,EU,15,28,52.28,-18.67,-1.0,SP =SP1ABC{AS};\n";
    const Table t = build(text);
    // Compares addresses, not characters: a key or continent copied elsewhere would have equal
    // text but fail here. The text must therefore stay alive and unchanged while the table is in
    // use.
    const auto inside = [&](std::string_view s) {
        return s.data() >= text.data() && s.data() + s.size() <= text.data() + text.size();
    };
    for (const auto& [key, l] : t.prefixes) EXPECT_TRUE(inside(key) && inside(l.continent)) << key;
    for (const auto& [key, l] : t.calls) EXPECT_TRUE(inside(key) && inside(l.continent)) << key;
    // An override is borrowed as well: this view points at the two letters between the braces.
    EXPECT_EQ(t.calls.at("SP1ABC").continent, "AS");
}

TEST(CtyBuild, CoordinatesBecomeHundredthsEastPositive) {
    struct Case {
        std::string_view latitude;
        std::string_view longitude;
        std::int32_t lat;
        std::int32_t lon;
    };
    // 0.125 is exact in binary, so 12.5 hundredths is a true half and becomes 13. Longitude is
    // rounded and clamped before its sign is turned: "1e10" clamps to the maximum and becomes its
    // negative, while "-1e10" clamps to the minimum, whose negation does not fit and is clamped
    // again.
    const Case cases[] = {
        {"52.28", "-18.67", 5228, 1867},
        {"-54.42", "3.38", -5442, -338},
        {" 45.50 ", "\t10.00", 4550, -1000},  // blanks around a number are trimmed
        {"0.125", "-0.125", 13, 13},         // halves round away from zero
        {"-0.125", "0.125", -13, -13},
        {"+1.5", "+2", 150, -200},
        {"1e1", "5.", 1000, -500},
        {"abc", "", 0, 0},                   // no number counts as 0, the line stays
        {"--1", "+-1", 0, 0},
        {"1e10", "-1e10", I32_MAX, I32_MAX},  // saturated, and negating the minimum saturates too
        {"-1e10", "1e10", I32_MIN, -I32_MAX},
        {"nan", "inf", 0, -I32_MAX},
    };
    for (const auto& c : cases) {
        // The cases differ in the two coordinate fields alone. The rest of the line is valid, so
        // unreadable coordinates cannot be confused with a line skipped for another reason.
        const std::string text = "X,Test,1,EU,14,27," + std::string(c.latitude) + "," + std::string(c.longitude) +
                                 ",-1.0,XX;\n";
        const Table t = build(text);
        const auto l = prefix(t, "XX");
        ASSERT_TRUE(l) << c.latitude << " " << c.longitude;
        EXPECT_EQ(l->latitude, c.lat) << c.latitude;
        EXPECT_EQ(l->longitude, c.lon) << c.longitude;
    }
}

TEST(CtyBuild, LaterLineWins) {
    const std::string text =
        "A,First,1,EU,14,27,1.00,1.00,0.0,ZZ =ZZ1A YY;\r\n"
        "B,Second,2,AS,20,30,2.00,2.00,0.0,ZZ =ZZ1A;\r\n"
        "C,Broken,3,AF,,30,3.00,3.00,0.0,ZZ =ZZ1A;\r\n";  // a skipped line replaces nothing
    // Entries are replaced key by key: ZZ and ZZ1A move from entity 1 to 2, while YY, absent from
    // the second line, keeps 1. The third line has an empty CQ zone and is dropped as a whole.
    const Table t = build(text);
    ASSERT_TRUE(prefix(t, "ZZ"));
    EXPECT_EQ(prefix(t, "ZZ")->dxcc, 2);
    EXPECT_EQ(prefix(t, "ZZ")->continent, "AS");
    ASSERT_TRUE(exact(t, "ZZ1A"));
    EXPECT_EQ(exact(t, "ZZ1A")->dxcc, 2);
    ASSERT_TRUE(prefix(t, "YY"));
    EXPECT_EQ(prefix(t, "YY")->dxcc, 1);
    EXPECT_EQ(t.prefixes.size(), 2u);
}

TEST(CtyBuild, SplitsLinesAndTokensWhateverTheLineEndsAndBlanks) {
    const std::string text =
        "A,Tabs and runs,1,EU,14,27,0,0,0,AA\t AB  =AB1X\t;;;\r\n"
        "B,Bare LF,2,EU,14,27,0,0,0,BA;\n"
        "C,Two CRs,3,EU,14,27,0,0,0,CA CB;\r\r\n"
        "D,Last line without an end,4,EU,14,27,0,0,0,DA;";
    // Blanks and tabs separate tokens in runs of any length, and the run of semicolons closing the
    // first line is removed entirely.
    const Table t = build(text);
    for (const std::string_view key : {"AA", "AB", "BA", "CA", "DA"}) EXPECT_TRUE(prefix(t, key)) << key;
    EXPECT_TRUE(exact(t, "AB1X"));
    // One CR goes with the LF; the other stays behind the ";", which then is
    // not the last character, so it is kept in the last token.
    EXPECT_TRUE(prefix(t, "CB;"));
    EXPECT_EQ(prefix(t, "CB"), std::nullopt);
    // The six are AA, AB, BA, CA, "CB;" and DA. AB1X is an exact call and is not counted here.
    EXPECT_EQ(t.prefixes.size(), 6u);
}

TEST(CtyBuild, EmptyOrNoDataGivesAnEmptyTable) {
    // Covers no text at all, blank lines with either line end, and a line with too few fields. A
    // longest length of 0 goes with having no prefixes.
    for (const std::string_view text : {"", "\n", "\r\n\r\n", "no,data"}) {
        const Table t = build(text);
        EXPECT_TRUE(t.calls.empty());
        EXPECT_TRUE(t.prefixes.empty());
        EXPECT_EQ(t.longest_prefix, 0u);
    }
}

TEST(CtyOverrides, GroupsChangeTheTokenAlone) {
    const Location base{"EU", 100, 200, 230, 14, 28};
    struct Case {
        std::string_view token;
        std::string_view name;
        Location location;
    };
    // Each expected location is the base with just the named change, made on a copy so that the
    // rows do not affect one another.
    const auto with = [&](auto change) {
        Location l = base;
        change(l);
        return l;
    };
    // The name runs up to the first group opener, and "/" is not one, so "DL/P" stays whole. A
    // group ends at its first closing sign: "(1(2)" holds "1(2". An empty "{}" sets an empty
    // continent, whereas an empty "()" changes nothing, since it holds no number.
    const Case cases[] = {
        {"DL", "DL", base},
        {"DL(15)", "DL", with([](Location& l) { l.cq_zone = 15; })},
        {"DL[29]", "DL", with([](Location& l) { l.itu_zone = 29; })},
        {"DL(15)[29]", "DL", with([](Location& l) { l.cq_zone = 15; l.itu_zone = 29; })},
        {"DL[29](15)", "DL", with([](Location& l) { l.cq_zone = 15; l.itu_zone = 29; })},
        {"DL{AS}", "DL", with([](Location& l) { l.continent = "AS"; })},
        {"DL{}", "DL", with([](Location& l) { l.continent = ""; })},
        {"DL<52.0/-13.0>", "DL", base},          // position: ignored
        {"DL~-2.0~", "DL", base},                // UTC offset: ignored
        {"DL(x)", "DL", base},                   // not a number: unchanged
        {"DL(256)", "DL", base},                 // too big for a zone: unchanged
        {"DL()", "DL", base},
        {"DL(+7)", "DL", with([](Location& l) { l.cq_zone = 7; })},
        {"DL(15", "DL", base},                   // unclosed: the rest is ignored
        {"DL[29](15", "DL", with([](Location& l) { l.itu_zone = 29; })},
        {"DL(15)x9~[29]", "DL", with([](Location& l) { l.cq_zone = 15; l.itu_zone = 29; })},  // x...~ ignored
        {"DL(15)x[29]", "DL", with([](Location& l) { l.cq_zone = 15; })},  // x without ~: reading stops
        {"DL(1(2)", "DL", base},                 // "1(2" is no number
        {"DL/P(5)", "DL/P", with([](Location& l) { l.cq_zone = 5; })},
        {"(5)", "", with([](Location& l) { l.cq_zone = 5; })},
        {"", "", base},
    };
    for (const auto& c : cases) {
        const auto [name, location] = overrides(c.token, base);
        EXPECT_EQ(name, c.name) << c.token;
        EXPECT_EQ(location, c.location) << c.token;
    }
}

TEST(CtyBuild, UnclosedGroupKeepsTheTokenWithTheLineValues) {
    // The field is split at blanks before groups are read, so an unclosed group cannot swallow the
    // token after it. In AB1X the closed "(3)" still counts, and only the unclosed "[7" is lost.
    const std::string text = "A,Test,1,EU,14,27,0,0,0,AA(5 AB[9 =AB1X(3)[7 AC(4);\n";
    const Table t = build(text);
    ASSERT_TRUE(prefix(t, "AA"));
    EXPECT_EQ(prefix(t, "AA")->cq_zone, 14);
    ASSERT_TRUE(prefix(t, "AB"));
    EXPECT_EQ(prefix(t, "AB")->itu_zone, 27);
    ASSERT_TRUE(exact(t, "AB1X"));
    EXPECT_EQ(exact(t, "AB1X")->cq_zone, 3);
    EXPECT_EQ(exact(t, "AB1X")->itu_zone, 27);
    ASSERT_TRUE(prefix(t, "AC"));  // the next token starts afresh
    EXPECT_EQ(prefix(t, "AC")->cq_zone, 4);
}

TEST(CtyBuild, TokensWithoutANameAreIgnored) {
    // Three tokens have an empty name: a bare "=", a group alone, and "=" followed by a group.
    // They leave no entry under an empty key in either map, so AA is the one prefix.
    const std::string text = "A,Test,1,EU,14,27,0,0,0,= (5) =[3] AA;\n";
    const Table t = build(text);
    EXPECT_TRUE(t.calls.empty());
    EXPECT_EQ(t.prefixes.size(), 1u);
    EXPECT_EQ(t.longest_prefix, 2u);
}

TEST(CtyLocate, UsesTheTableItIsGiven) {
    // The algorithm on a table small enough to see every probe: longest
    // prefixes are tried from the table's own longest length down.
    const std::string text =
        "A,Alpha,1,EU,14,27,0,0,0,A AB ABCDEF =AB1/X;\n"
        "B,Beta,2,AS,20,30,0,0,0,B2 =B2B;\n";
    const Table t = build(text);
    // The six letters of ABCDEF set the starting length for the search.
    EXPECT_EQ(t.longest_prefix, 6u);
    struct Case {
        std::string_view call;
        std::optional<std::uint16_t> dxcc;
    };
    // Tracing "abcdex": it is uppercased, lengths 6 down to 3 find nothing, and AB matches at 2,
    // giving entity 1. "B3X" fails at 3, 2 and 1, because B alone is not a prefix. In "B2X/A1" the
    // shorter part A1 is looked up and matches A.
    const Case cases[] = {
        {"ABCDEFG", 1}, {"abcdex", 1}, {"B2X", 2}, {"B3X", std::nullopt}, {"AB1/X", 1},
        {"b2b/p", 2},   {"B1/2", 2},   // B2 after the rewrite
        {"A/B2X", 1},   {"B2X/A1", 1},  // the shorter part
        {"B2X/A", 2},   // "A" is a designator
        {"XYZ", std::nullopt},
    };
    for (const auto& c : cases) {
        const auto got = locate(t, c.call);
        // Reduces the result to an optional entity number, so hits and misses go through one
        // comparison and a miss is not dereferenced.
        EXPECT_EQ(got ? std::optional<std::uint16_t>(got->dxcc) : std::nullopt, c.dxcc) << c.call;
    }
}

}  // namespace
}  // namespace kelvorn::cty
