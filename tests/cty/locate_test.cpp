// cty::locate against the embedded country data, on calls whose entity every
// operator knows, and on the forms that must place a station where it
// operates (or nowhere). Expected entities are the DXCC facts, not values read
// back from the table.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "cty/cty.hpp"
#include "support.hpp"

namespace kelvorn::cty {
namespace {

struct Place {
    std::uint16_t dxcc;
    std::string_view continent;
    int cq;
    int itu;
};

struct Case {
    std::string_view call;
    std::optional<Place> place;
};

void expect_place(const Case& c) {
    const auto got = locate(c.call);
    if (!c.place) {
        EXPECT_EQ(got, std::nullopt) << '"' << c.call << '"';
        return;
    }
    ASSERT_TRUE(got.has_value()) << '"' << c.call << '"';
    EXPECT_EQ(got->dxcc, c.place->dxcc) << c.call;
    EXPECT_EQ(got->continent, c.place->continent) << c.call;
    EXPECT_EQ(got->cq_zone, c.place->cq) << c.call;
    EXPECT_EQ(got->itu_zone, c.place->itu) << c.call;
}

constexpr Place POLAND{269, "EU", 15, 28};
constexpr Place CANARY{29, "AF", 33, 36};
constexpr Place HAWAII{110, "OC", 31, 61};
constexpr Place USA{291, "NA", 5, 8};
constexpr Place USA_WEST{291, "NA", 3, 6};  // call area 6
constexpr Place SCOTLAND{279, "EU", 14, 27};

TEST(CtyLocate, PortableAndPrefixedFormsPlaceTheStationWhereItOperates) {
    const Case cases[] = {
        {"SP5ABC", POLAND},
        {"EA8/SP5ABC", CANARY},   // the shorter part is where the station is
        {"SP5ABC/EA8", CANARY},
        {"SP5ABC/EA8/P", CANARY},
        {"SP5ABC/P", POLAND},
        {"SP5ABC/QRP/P", POLAND},  // designators in a row all go
        {"KH6/K1ABC", HAWAII},
        {"K1ABC/KH6", HAWAII},
        {"K1ABC", USA},
        {"W1ABC/6", USA_WEST},    // W6ABC: the area digit is rewritten
        {"W1ABC/6/P", USA_WEST},
        {"W6ABC", USA_WEST},
        {"SP5/EA8", POLAND},      // equal lengths: the first part
        {"EA8/SP5", CANARY},
        {"//SP5ABC//", POLAND},   // empty parts between slashes do not count
        {"EA8//SP5ABC", CANARY},
    };
    for (const auto& c : cases) expect_place(c);
}

TEST(CtyLocate, BlanksAndLetterCaseDoNotMatter) {
    const Case cases[] = {
        {"  SP5ABC \t", POLAND},
        {"sp5abc", POLAND},
        {"ea8/Sp5Abc", CANARY},
        {"\xc2\xa0kh6/k1abc\xe2\x80\x83", HAWAII},  // U+00A0, U+2003 around it
        {"", std::nullopt},
        {" \t\r\n", std::nullopt},
    };
    for (const auto& c : cases) expect_place(c);
}

TEST(CtyLocate, CallsThatCannotBePlacedGiveNoLocation) {
    const Case cases[] = {
        {"K1ABC/MM", std::nullopt},   // maritime mobile: no entity
        {"K1ABC/AM", std::nullopt},   // aeronautical mobile
        {"k1abc/mm", std::nullopt},
        {"EA8/SP5ABC/MM", std::nullopt},
        {"1/2", std::nullopt},        // rewritten to "2", which is no prefix
        {"12/34", std::nullopt},      // only digits
        {"12/34/567", std::nullopt},
        {"ABC/6", std::nullopt},      // no digit to rewrite
        {"/", std::nullopt},
        {"///", std::nullopt},
        {"SP5-ABC", std::nullopt},
        {"SP5 ABC", std::nullopt},
        {"SP5.ABC", std::nullopt},
        {"SP5\xc3\x84" "BC", std::nullopt},  // Ä
        {"SP5ABC\xe2\x80\x8b", std::nullopt},  // U+200B is no white space
    };
    for (const auto& c : cases) expect_place(c);
}

TEST(CtyLocate, MobileMarkerIsTestedOnlyAsTheWrittenLastPart) {
    const Case cases[] = {
        {"MM", SCOTLAND},            // one part: an ordinary prefix
        {"K1ABC/MM/P", SCOTLAND},    // MM is last only after /P is dropped; then the shorter part
        {"P/P", std::nullopt},       // the first part stays even as a designator; "P" is no prefix
    };
    for (const auto& c : cases) expect_place(c);
}

TEST(CtyLocate, LongestPrefixWins) {
    const Case cases[] = {
        {"KH6ABC", HAWAII},                   // KH6, not K
        {"KH7KAB", Place{138, "OC", 31, 61}},      // KH7K Kure Island, not KH7 Hawaii
        {"KH7ABC", HAWAII},
        {"PP0ZFA", Place{56, "SA", 11, 13}},       // a five-character prefix
    };
    for (const auto& c : cases) expect_place(c);
}

TEST(CtyLocate, ExactEntriesWinOverPrefixes) {
    // AA2TT is listed under Hawaii although AA is a prefix of the USA; K4C/LH
    // under Puerto Rico, found on the whole text before /LH would be dropped;
    // SP1NY/MM under Poland with its own CQ zone, found before /MM refuses it.
    const Case cases[] = {
        {"AA2TT", HAWAII},
        {"AA2TT/P", HAWAII},
        {"AA2TT/QRP/P", HAWAII},
        {"AA2TT/QRPPP", USA},  // not a designator: the earlier of two equal parts, AA2TT, by prefix
        {"K4C/LH", Place{202, "NA", 8, 11}},
        {"K4C", USA},
        {"SP1NY/MM", Place{269, "EU", 34, 28}},
    };
    for (const auto& c : cases) expect_place(c);
}

TEST(CtyLocate, EveryDesignatorIsDropped) {
    for (const std::string_view d : {"P", "M", "A", "B", "R", "J", "LH", "AG", "AE", "KT", "YL", "QRP", "QRPP"})
        expect_place({std::string("AA2TT/") + std::string(d), HAWAII});
}

TEST(CtyLocate, AnswersAreCopiesOfTheTableEntries) {
    const auto& t = table();
    const auto exact = locate("AA2TT");
    ASSERT_TRUE(exact);
    EXPECT_EQ(*exact, t.calls.at("AA2TT"));
    const auto sp = locate("SP5ABC");
    ASSERT_TRUE(sp);
    EXPECT_EQ(*sp, t.prefixes.at("SP"));
    // East positive: the data writes Poland's longitude west positive.
    EXPECT_GT(sp->longitude, 1400);
    EXPECT_LT(sp->longitude, 2400);
    EXPECT_GT(sp->latitude, 4900);
    EXPECT_LT(sp->latitude, 5500);
    const auto hawaii = locate("KH6ABC");
    ASSERT_TRUE(hawaii);
    EXPECT_LT(hawaii->longitude, -15000);
    EXPECT_EQ(&table(), &t);  // built once
}

TEST(CtyTable, EveryKeyIsFoundByLocatingItself) {
    const auto& t = table();
    ASSERT_FALSE(t.calls.empty());
    ASSERT_FALSE(t.prefixes.empty());
    for (const auto& [key, location] : t.calls) EXPECT_EQ(locate(key), location) << key;
    std::size_t longest = 0;
    for (const auto& [key, location] : t.prefixes) {
        longest = std::max(longest, key.size());
        const auto exact = t.calls.find(key);
        EXPECT_EQ(locate(key), exact != t.calls.end() ? exact->second : location) << key;
    }
    EXPECT_EQ(t.longest_prefix, longest);
}

TEST(CtyTable, EveryLocationIsPlausible) {
    // A field read from the wrong column shows up as an impossible zone or continent.
    const std::set<std::string_view> continents{"AF", "AN", "AS", "EU", "NA", "OC", "SA"};
    const auto check = [&](std::string_view key, const Location& l) {
        EXPECT_TRUE(continents.count(l.continent)) << key << " " << l.continent;
        EXPECT_GE(l.cq_zone, 1) << key;
        EXPECT_LE(l.cq_zone, 40) << key;
        EXPECT_GE(l.itu_zone, 1) << key;
        EXPECT_LE(l.itu_zone, 90) << key;
        EXPECT_GE(l.dxcc, 1) << key;
        EXPECT_LE(std::abs(l.latitude), 9000) << key;
        EXPECT_LE(std::abs(l.longitude), 18000) << key;
    };
    for (const auto& [key, l] : table().calls) check(key, l);
    for (const auto& [key, l] : table().prefixes) check(key, l);
}

TEST(CtyVersion, IsTheDateOfTheDataVersionToken) {
    const std::string v(version());
    ASSERT_EQ(v.size(), 10u) << v;
    EXPECT_EQ(v[4], '-');
    EXPECT_EQ(v[7], '-');
    const std::string token = "VER" + v.substr(0, 4) + v.substr(5, 2) + v.substr(8, 2);
    EXPECT_TRUE(table().calls.count(token)) << token;
}

}  // namespace
}  // namespace kelvorn::cty
