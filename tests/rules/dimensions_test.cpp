// The values of each dimension, the scoring keys and the credit of one contact.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "log.hpp"
#include "support.hpp"

namespace kelvorn::rules::testing_support {
namespace {

using Texts = std::vector<std::string>;

TEST(WpxPrefix, WorkedExamples) {
    struct Case {
        const char* call;
        std::optional<std::string> prefix;
    };
    // The plain prefix runs up to the last digit, so XX1Y2Y gives XX1Y2. A number after the slash
    // replaces the digits at its end: X1X2YY/7 gives X1X7 and XX1YY/12 gives XX12. A part without
    // a digit gets a 0, as QQ/XX1YY gives QQ0. /P, /QRP and /MM are dropped, but /B and /R count
    // as prefixes, B0 and R0. Two such parts, as in XX1YY/QQ/YY, give no prefix.
    const std::vector<Case> cases = {
        {" xx1yy\t", "XX1"},  {"XX1YY/P", "XX1"},      {"XX1YY/QRP", "XX1"}, {"XX1YY/5", "XX5"},
        {"5/XX1YY", "XX5"},   {"X1X2YY/7", "X1X7"},    {"QQ/XX1YY", "QQ0"},  {"XX1YY/QQ", "QQ0"},
        {"XX1YY/B", "B0"},    {"QQ2/XX1YY", "QQ2"},    {"XX1/QQ2", "QQ2"},   {"XX1YY/QQ/P", "QQ0"},
        {"QQ/YY", std::nullopt}, {"XX1YY/QQ/YY", std::nullopt}, {"XX-1YY", std::nullopt}, {"XXYY", std::nullopt},
        {"", std::nullopt},   {"  ", std::nullopt},    {"XX1 YY", std::nullopt}, {"XŻ1YY", std::nullopt},
        {"//XX1YY//MM", "XX1"}, {"XX12YY", "XX12"},    {"XX1YY2", "XX1YY2"}, {"XX1Y2Y", "XX1Y2"},
        {"P/M", std::nullopt}, {"XX1YY/12", "XX12"},   {"XX1YY/R", "R0"},
    };
    for (const Case& c : cases) EXPECT_EQ(wpx_prefix(c.call), c.prefix) << c.call;
    EXPECT_EQ(call_prefix(""), std::nullopt);
    // call_prefix cuts a call after its last digit, so both digits of X1X2YY stay in.
    EXPECT_EQ(call_prefix("X1X2YY"), "X1X2");
}

TEST(ProgramMatch, CoversAndWwffFamily) {
    struct Case {
        const char* program;
        const char* other;
        bool covers;
    };
    // The relation has a direction: WWFF covers QQFF, but QQFF covers only itself. Case does not
    // matter.
    const std::vector<Case> cases = {
        {"POTA", "pota", true}, {"wwff", "WWFF", true}, {"wwff", "QQFF", true}, {"WWFF", "q1ff", true},
        {"QQFF", "WWFF", false}, {"QQFF", "QQFF", true}, {"POTA", "SOTA", false}, {"WWFF", "FF", false},
        {"WWFF", "QQQQQFF", false}, {"WWFF", "QQ-FF", false},
    };
    for (const Case& c : cases) EXPECT_EQ(covers(c.program, c.other), c.covers) << c.program << " / " << c.other;
    // A family name is one to four ASCII letters or digits followed by FF, in either case. QFF has
    // one and ABCDFF four; FF alone has none and QQQQQFF has five.
    for (const char* yes : {"QFF", "q1ff", "WwFf", "SPFF", "ABCDFF"}) EXPECT_TRUE(wwff_family(yes)) << yes;
    for (const char* no : {"FF", "QQQQQFF", "QQ-FF", "QQF", "FFQ", "ŻFF"}) EXPECT_FALSE(wwff_family(no)) << no;
}

TEST(DimensionValues, EachDimensionOfOneContact) {
    // The raw values are untidy so that the cleaning shows: " 0269 " must become 269, " +007 "
    // must become 7, and the time lies one second before the next UTC day.
    model::Qso q = contact("SP9XYZ/P", "2024-05-01T23:59:59Z", "20m", "SSB",
                           {{"DXCC", " 0269 "}, {"VUCC_GRIDS", "JO90, jo91ab"}, {"NR", " +007 "}});
    // The contact's own square and the VUCC list overlap. Cut to four characters and put in upper
    // case, jo90xx and JO90 are the same square, which appears once in the result.
    q.gridsquare = "jo90xx";
    // One reference is on the local side and one is repeated. The sides must stay apart, and the
    // repeat shows whether values are merged.
    q.references = {{"WWFF", "spff-0001", model::Side::remote},
                    {"SPFF", "spff-0002", model::Side::remote},
                    {"POTA", "SP-0001", model::Side::remote},
                    {"SPFF", "spff-0003", model::Side::local},
                    {"SPFF", "spff-0002", model::Side::remote}};
    RulePack wwff = scoring_pack("vizeroz/3", "W");
    wwff.reference_program = "wwff";
    RulePack spff = wwff;
    spff.reference_program = "SPFF";
    RulePack plain = scoring_pack("vizeroz/3", "P");
    RulePack counted = plain;
    counted.field = CountedField{"NR", "Nr", {std::pair(0u, 10u), {}, std::nullopt}, std::nullopt};

    EXPECT_EQ(plain.values(Field::dxcc, q), Texts{"269"});
    // The whole call is kept here, with its /P, whereas the WPX prefix below drops the suffix.
    EXPECT_EQ(plain.values(Field::remote_call, q), Texts{"SP9XYZ/P"});
    EXPECT_EQ(plain.values(Field::station_call, q), Texts{"SP1ABC"});
    EXPECT_EQ(plain.values(Field::band, q), Texts{"20m"});
    EXPECT_EQ(plain.values(Field::mode, q), Texts{"SSB"});
    EXPECT_EQ(plain.values(Field::utc_date, q), Texts{"2024-05-01"});
    EXPECT_EQ(plain.values(Field::gridsquare, q), (Texts{"JO90", "JO91"}));
    EXPECT_EQ(plain.values(Field::wpx_prefix, q), Texts{"SP9"});
    EXPECT_EQ(plain.values(Field::remote_reference, q), Texts{}) << "no reference program";
    EXPECT_EQ(plain.values(Field::field, q), Texts{}) << "no counted field";
    EXPECT_EQ(counted.values(Field::field, q), Texts{"7"});
    // 11 is one past the range 0..10, so the value is dropped as if the field were missing.
    q.fields["NR"] = "11";
    EXPECT_EQ(counted.values(Field::field, q), Texts{}) << "a value the field refuses";
    // A WWFF pack takes references of the whole family, so SPFF ones count and POTA ones do not.
    // The repeated SPFF-0002 is kept twice, unlike a repeated square.
    EXPECT_EQ(wwff.values(Field::remote_reference, q), (Texts{"SPFF-0001", "SPFF-0002", "SPFF-0002"}));
    EXPECT_EQ(wwff.values(Field::local_reference, q), Texts{"SPFF-0003"});
    // A pack for SPFF does not reach up to WWFF, so SPFF-0001, filed under WWFF, is left out.
    EXPECT_EQ(spff.values(Field::remote_reference, q), (Texts{"SPFF-0002", "SPFF-0002"}));
    q.fields.erase("DXCC");
    EXPECT_EQ(plain.values(Field::dxcc, q), Texts{});
}

TEST(ScoringKeys, OrderCountsAndLimits) {
    model::Qso q = contact("SP9XYZ", "2024-05-01T12:00:00Z", "20m", "CW", {{"VUCC_GRIDS", "FN31,FN32"}});
    RulePack p = scoring_pack("vizeroz/3", "V");
    p.scoring->unique_by = {Field::band, Field::gridsquare};
    const base::Uuid id = nth_id(7);
    // One key for each combination of values, its parts in the order of unique_by.
    EXPECT_EQ(p.keys(q, id), (std::vector<ScoringKey>{{"20m", "FN31"}, {"20m", "FN32"}}));
    p.scoring->unique_by = {Field::gridsquare, Field::band};
    EXPECT_EQ(p.keys(q, id), (std::vector<ScoringKey>{{"FN31", "20m"}, {"FN32", "20m"}}));
    p.scoring->unique_by = {Field::gridsquare, Field::gridsquare};
    // A dimension named twice is combined with itself: two squares give 2 x 2 = 4 keys.
    EXPECT_EQ(p.keys(q, id)->size(), 4u);
    q.fields.clear();
    // With the squares gone one dimension has no value, so no key can be formed. That is an empty
    // list, different from the missing result that means too many keys.
    EXPECT_EQ(p.keys(q, id), std::vector<ScoringKey>{});
    p.scoring->unique_by = {};
    // With no dimensions the contact's id is the key, so each contact stands for itself.
    EXPECT_EQ(p.keys(q, id), std::vector<ScoringKey>{{"00000000-0000-4000-8000-000000000007"}});
    p.scoring.reset();
    EXPECT_EQ(p.keys(q, id), std::vector<ScoringKey>{});

    // Hundreds of squares under a repeated dimension are refused, not expanded.
    RulePack grids = scoring_pack("vizeroz/3", "G");
    grids.scoring->unique_by = {Field::gridsquare, Field::gridsquare};
    // The limit is 1024 keys: 32 x 32 is exactly that, while 33 x 33 = 1089 is refused.
    EXPECT_EQ(grids.keys(many_squares(32), id)->size(), 1024u);
    EXPECT_EQ(grids.keys(many_squares(33), id), std::nullopt);
    // Four dimensions of 800 squares would make over 400 thousand million keys, so the refusal has
    // to come before the list is built.
    grids.scoring->unique_by = std::vector<Field>(4, Field::gridsquare);
    EXPECT_EQ(grids.keys(many_squares(800), id), std::nullopt);
    grids.scoring->unique_by = {Field::gridsquare};
    // The limit applies to the number of combinations, so 800 squares under a single dimension are
    // still fine.
    EXPECT_EQ(grids.keys(many_squares(800), id)->size(), 800u);
}

TEST(CountedFieldUniverse, RangeListAndPattern) {
    const auto universe = [](FieldValues v) { return CountedField{"NR", "Nr", std::move(v), std::nullopt}.universe(); };
    // Both ends of a range belong to it, which is why 0..100000 gives 100001 values below.
    EXPECT_EQ(universe({std::pair(0u, 3u), {}, std::nullopt}), (Texts{"0", "1", "2", "3"}));
    EXPECT_EQ(universe({std::pair(5u, 5u), {}, std::nullopt}), Texts{"5"});
    // A list keeps the order in which it was written.
    EXPECT_EQ(universe({std::nullopt, {"B", "A"}, std::nullopt}), (Texts{"B", "A"}));
    // The values that match a pattern are not listed, so there is no universe to return, which is
    // not the same as an empty one.
    EXPECT_EQ(universe({std::nullopt, {}, "^A$"}), std::nullopt);
    EXPECT_EQ(universe({std::pair(0u, 100000u), {}, std::nullopt})->size(), 100001u);
}

TEST(Credit, ChannelsOfThePackOrEveryConfirmation) {
    const model::Qso card = contact("SP9A", "2024-05-01T12:00:00Z", "20m", "CW", {{"QSL_RCVD", "Y"}});
    const model::Qso bare = contact("SP9A");
    const model::QsoView v = view_of(1, bare);
    const SourceMap none;
    // Sources are looked up by the contact's id, so file belongs to the contact seen through v,
    // while other names a different contact.
    const SourceMap file{{v.id, {"Plik"}}};
    const SourceMap lower_qrz{{v.id, {"qrz"}}};
    const SourceMap other{{nth_id(2), {"QRZ"}}};

    // Without a credit list a confirming field or a source of whatever name is enough, which is
    // why the lower-case "qrz" is credited here.
    RulePack by_default = scoring_pack("vizeroz/3", "D");
    RulePack only_file = by_default;
    only_file.filter.confirmed_only = true;
    // With a credit list only its channels count. A confirmed card earns nothing under a pack that
    // credits only files.
    only_file.filter.credit = {Channel::qsl_file};
    RulePack card_or_qrz = only_file;
    // One of the listed channels is enough. The source name must then match exactly, so "qrz" is
    // not credited.
    card_or_qrz.filter.credit = {Channel::card, Channel::qrz};

    struct Case {
        const char* name;
        const RulePack* pack;
        const model::Qso* qso;
        const SourceMap* sources;
        bool credited;
    };
    const std::vector<Case> cases = {
        {"card, only a file credited", &only_file, &card, &none, false},
        {"card, the default rule", &by_default, &card, &none, true},
        {"a file, only a file credited", &only_file, &bare, &file, true},
        {"no field, a source", &by_default, &bare, &file, true},
        {"no field, a lower-case source", &by_default, &bare, &lower_qrz, true},
        {"no field, no source", &by_default, &bare, &none, false},
        {"no field, another contact's source", &by_default, &bare, &other, false},
        {"card under card or qrz", &card_or_qrz, &card, &none, true},
        {"lower-case qrz under card or qrz", &card_or_qrz, &bare, &lower_qrz, false},
    };
    for (const Case& c : cases) EXPECT_EQ(c.pack->credits(v, *c.qso, *c.sources), c.credited) << c.name;
}

}  // namespace
}  // namespace kelvorn::rules::testing_support
