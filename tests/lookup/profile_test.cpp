// The profile records and their JSON, and the sourced merge.
#include <gtest/gtest.h>

#include "base/error.hpp"
#include "json/json.hpp"
#include "lookup/lookup.hpp"
#include "lookup/profile.hpp"
#include "store/lookup.hpp"

namespace kelvorn::lookup {
namespace {

// Returns the reader's message, or an empty string when the text was accepted; a search for an
// expected phrase then finds nothing and the check fails.
std::string refusal(std::string_view text) {
    try {
        (void)json::read_text<Profile>(text);
    } catch (const Error& e) {
        return e.full_message();
    }
    return {};
}

// Sets just the three fields the reader insists on. The provider matters in the merge tests, where
// it becomes the source label of the filled fields.
Profile minimal(std::string provider = "A") {
    Profile p;
    p.call = "SP9ABC";
    p.provider = std::move(provider);
    p.observed_at = "2026-01-02T03:04:05Z";
    return p;
}

TEST(ProfileJson, WritesFieldOrderAndLeavesOutAnEmptyDisplayName) {
    Profile p = minimal();
    p.name = "Jan";
    p.dxcc = "269";
    EXPECT_EQ(json::compact(p),
              R"({"call":"SP9ABC","name":"Jan","qth":"","gridsquare":"","country":"","dxcc":"269","email":"",)"
              R"("cq_zone":"","itu_zone":"","state":"","county":"","iota":"","incomplete":false,"provider":"A",)"
              R"("observed_at":"2026-01-02T03:04:05Z"})");
    EXPECT_EQ(json::read_text<Profile>(json::compact(p)), p);
    p.display_name = "Jan Kowalski";
    EXPECT_NE(json::compact(p).find(R"("display_name":"Jan Kowalski")"), std::string::npos);
    EXPECT_EQ(json::read_text<Profile>(json::compact(p)), p);
}

TEST(ProfileJson, ReaderTable) {
    // The required members alone; the cases below append to this text, and what is left out reads
    // as empty or false.
    const std::string three = R"("call":"X","provider":"A","observed_at":"t")";
    EXPECT_EQ(json::read_text<Profile>("{" + three + "}").name, "");
    EXPECT_FALSE(json::read_text<Profile>("{" + three + "}").incomplete);
    // An unknown member is skipped whole, nested array and object included.
    EXPECT_EQ(json::read_text<Profile>("{" + three + R"(,"extra":[1,{"a":2}]})").call, "X");
    EXPECT_EQ(json::read_text<Profile>("{" + three + R"(,"dxcc":"269"})").dxcc, "269");

    struct Case {
        std::string text;
        std::string has;
    };
    // Text fields take neither a number nor null, and a repeated member is refused rather than
    // overwritten. The array form needs 16 elements, so the one with 15 is too short.
    const Case refused[] = {
        {R"({"call":"X","provider":"A"})", "missing field `observed_at`"},
        {R"({"provider":"A","observed_at":"t"})", "missing field `call`"},
        {R"({"call":"X","observed_at":"t"})", "missing field `provider`"},
        {"{" + three + R"(,"dxcc":269})", "invalid type"},
        {"{" + three + R"(,"qth":null})", "invalid type"},
        {"{" + three + R"(,"incomplete":"yes"})", "invalid type"},
        {"{" + three + R"(,"call":"Y"})", "duplicate field `call`"},
        {R"(["X","","","","","","","","","","","","",false,"A"])", "invalid length 15"},
    };
    for (const Case& c : refused) EXPECT_NE(refusal(c.text).find(c.has), std::string::npos) << c.text << " → " << refusal(c.text);

    // In the array form display_name always has its place, unlike in the written object: 12
    // strings follow the call before the boolean.
    const Profile positional =
        json::read_text<Profile>(R"(["X","Jan","","","","","","","","","","","",true,"A","t"])");
    EXPECT_EQ(positional.name, "Jan");
    EXPECT_TRUE(positional.incomplete);
    EXPECT_EQ(positional.observed_at, "t");
}

TEST(ProfileJson, ProviderNamesAreCaseSensitive) {
    json::StreamInput ok(R"("ham_qth")");
    EXPECT_EQ(read_provider(ok), Provider::ham_qth);
    json::StreamInput upper(R"("QRZ")");
    try {
        (void)read_provider(upper);
        // Reached only if the upper-case name was accepted.
        FAIL();
    } catch (const Error& e) {
        EXPECT_NE(e.full_message().find("unknown variant `QRZ`, expected `qrz` or `ham_qth`"), std::string::npos)
            << e.full_message();
    }
}

TEST(CachedProfileJson, SourcesOptionalUnknownKeysSkippedKeysInByteOrder) {
    const auto row = json::read_text<store::CachedProfile>(
        R"({"version":2,"profile":{"call":"X","provider":"A","observed_at":"t","name":"Jan"},"later":1})");
    EXPECT_TRUE(row.sources.empty());
    // A row without sources still gives a usable profile; only the origin of its fields is
    // unknown.
    const SourcedProfile s = SourcedProfile::from_cache(row.profile, row.sources);
    EXPECT_EQ(s.profile.name, "Jan");

    // The sources are listed out of order here and must come out sorted: CNTY before COUNTRY
    // because N is below O, and ITUZ before NAME.
    store::CachedProfile written{2, row.profile, {{"NAME", "A"}, {"CNTY", "A"}, {"COUNTRY", "B"}, {"ITUZ", "A"}}};
    const std::string text = json::compact(written);
    EXPECT_LT(text.find("CNTY"), text.find("COUNTRY"));
    EXPECT_LT(text.find("ITUZ"), text.find("NAME"));
}

TEST(SourcedProfile, NewRecordsFilledFieldsOnly) {
    Profile p = minimal("qrz.com");
    // Blanks alone count as not filled, so QTH gets no source, yet the value itself is left
    // untouched.
    p.qth = "   ";
    p.name = "Jan";
    p.iota = "EU-001";
    const SourcedProfile s = SourcedProfile::of(p);
    EXPECT_EQ(s.sources, (std::map<std::string, std::string>{{"IOTA", "qrz.com"}, {"NAME", "qrz.com"}}));
    EXPECT_EQ(s.profile.qth, "   ");
    // The call, provider and time are not sourced fields, so a minimal profile records nothing.
    EXPECT_TRUE(SourcedProfile::of(minimal()).sources.empty());
}

TEST(SourcedProfile, CompleteTable) {
    // The receiver keeps its own values and sources; blanks are filled untrimmed.
    Profile a = minimal("A");
    a.gridsquare = "JO91ab";
    a.qth = "  ";
    a.incomplete = true;
    Profile b = minimal("B");
    b.call = "OTHER";
    b.observed_at = "2020-01-01T00:00:00Z";
    b.gridsquare = "KO00aa";
    b.qth = " Kraków ";
    b.email = "x@example.org";
    b.iota = "EU-001";
    b.name = "Jan";
    SourcedProfile r = SourcedProfile::of(a);
    SourcedProfile o = SourcedProfile::of(b);
    // With its source missing, EMAIL must fall back to the provider label of the profile it comes
    // from, which is B.
    o.sources.erase("EMAIL");
    const std::vector<std::string> taken = r.complete(o);
    // The keys come in field order, not in the sorted order of the source map. GRIDSQUARE is
    // absent because the receiver already had one.
    EXPECT_EQ(taken, (std::vector<std::string>{"NAME", "QTH", "EMAIL", "IOTA"}));
    EXPECT_EQ(r.profile.gridsquare, "JO91ab");
    EXPECT_EQ(r.sources.at("GRIDSQUARE"), "A");
    EXPECT_EQ(r.profile.qth, " Kraków ");
    EXPECT_EQ(r.sources.at("EMAIL"), "B");
    EXPECT_EQ(r.profile.provider, "A + B");
    EXPECT_EQ(r.profile.call, "SP9ABC");
    EXPECT_EQ(r.profile.observed_at, "2026-01-02T03:04:05Z");
    EXPECT_TRUE(r.profile.incomplete);
    // The direct merge equals the JSON path of complete().
    EXPECT_EQ(r.profile, lookup::complete(a, b));

    // Labels appended once each, in order of first contribution.
    Profile bc = minimal("B + C");
    bc.dxcc = "269";
    // DXCC is filled from a profile labelled "B + C". The label is taken apart, B is already
    // present, and only C is added.
    r.complete(SourcedProfile::of(bc));
    EXPECT_EQ(r.profile.provider, "A + B + C");
    Profile again = minimal("A");
    again.state = "MA";
    // STATE is taken, but A already stands in the label, so the label does not grow.
    r.complete(SourcedProfile::of(again));
    EXPECT_EQ(r.profile.provider, "A + B + C");

    // Nothing filled: the provider stays.
    SourcedProfile lone = SourcedProfile::of(a);
    Profile grid_only = minimal("Z");
    grid_only.gridsquare = "AA00aa";
    // The only field on offer is a grid square the receiver already holds, so nothing is taken and
    // Z is not named.
    EXPECT_TRUE(lone.complete(SourcedProfile::of(grid_only)).empty());
    EXPECT_EQ(lone.profile.provider, "A");
}

TEST(SourcedProfile, CompleteCachedGuardsTheDisplayName) {
    Profile cached = minimal("C");
    cached.name = " jan ";
    cached.display_name = "Jan Kowalski";
    cached.qth = "Kraków";
    const SourcedProfile c = SourcedProfile::of(cached);

    struct Case {
        std::string fresh_name;
        std::vector<std::string> taken;
    };
    // The cached display name is accepted only when the names agree. "JAN" matches " jan " once
    // case and outer blanks are ignored; "Piotr" does not, so only QTH is taken. An empty name is
    // filled first and therefore agrees.
    const Case cases[] = {
        {"JAN", {"DISPLAY_NAME", "QTH"}},
        {"Piotr", {"QTH"}},
        {"", {"NAME", "DISPLAY_NAME", "QTH"}},
    };
    for (const Case& k : cases) {
        Profile fresh = minimal("F");
        fresh.name = k.fresh_name;
        SourcedProfile f = SourcedProfile::of(fresh);
        EXPECT_EQ(f.complete_cached(c), k.taken) << k.fresh_name;
    }
    EXPECT_EQ(c.profile.display_name, "Jan Kowalski");
}

}  // namespace
}  // namespace kelvorn::lookup
