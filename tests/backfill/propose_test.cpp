/*
 * Checks how a comment becomes a proposed reference code, without a store: the views are built in
 * memory and handed to propose. The steps below it, tokens and normalize, are tested first on
 * their own, then propose for the codes it finds, the contacts it passes over and the order of its
 * results. The last test fixes the JSON text of a scan.
 */
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "backfill/backfill.hpp"
#include "json/json.hpp"

namespace kelvorn::backfill {
namespace {

// The number goes into the last byte, so ids compare in the order of their numbers, which the
// ordering test relies on. It has to fit in one byte.
base::Uuid id(int n) {
    base::Uuid::Bytes b{};
    b[15] = static_cast<std::uint8_t>(n);
    return base::Uuid(b);
}

model::QsoView view(int n, std::string comment, std::string start = "2024-05-01T12:00:00Z",
                    std::string call = "SP2XYZ") {
    model::Qso q;
    q.station_callsign = "SP1ABC";
    q.call = std::move(call);
    q.start_utc = std::move(start);
    q.band = "20m";
    q.mode = "CW";
    q.comment = std::move(comment);
    model::QsoView v;
    v.id = id(n);
    // A single variant holding a contact is the plain case, with no conflict and no deletion.
    // Tests that need another state change the view afterwards.
    v.variants.push_back({std::string(64, 'a'), id(99), model::Change::put(std::move(q))});
    return v;
}

TEST(Tokens, SplitAtWhatIsNeitherAlphanumericNorJoiner) {
    struct Case {
        std::string comment;
        std::vector<std::string_view> tokens;
    };
    // Colon, hyphen and slash join, so "PGA:SP-0001" stays one token, while a comma, a full stop
    // or a space splits. A run of separators gives no empty token: "x..y" is just x and y. Letters
    // and digits are meant in the Unicode sense, not the ASCII one.
    const std::vector<Case> cases = {
        {"PGA:SP-0001", {"PGA:SP-0001"}},
        {"PGA SP-0001, nice", {"PGA", "SP-0001", "nice"}},
        {" \t ", {}},
        {"x..y", {"x", "y"}},
        {"a\u2014b", {"a", "b"}},                       // an em dash is punctuation
        {"stra\u00dfe/\u00fc_x", {"stra\u00dfe/\u00fc", "x"}},  // "_" is punctuation
        {"\u041c\u043e\u0441\u043a\u0432\u0430,\u65e5\u672c\u0661\u0662",
         {"\u041c\u043e\u0441\u043a\u0432\u0430", "\u65e5\u672c\u0661\u0662"}},  // Cyrillic, Han, Arabic-Indic digits
        {"\u216b\u00bd", {"\u216b\u00bd"}},             // a letter number and a vulgar fraction
        {"a\u00a0b\u200bc", {"a", "b", "c"}},           // no-break space, zero-width space
    };
    for (const Case& c : cases) EXPECT_EQ(tokens(c.comment), c.tokens) << c.comment;
}

TEST(Normalize, TrimsAndUpperCasesFully) {
    // Full upper-casing can change the length, as "ß" becomes "SS", so a result cannot be assumed
    // to be as long as its input.
    EXPECT_EQ(normalize("\u3000 stra\u00dfe "), "STRASSE");
    EXPECT_EQ(normalize("pga"), "PGA");
    EXPECT_EQ(normalize("\u0440\u0433\u0430"), "\u0420\u0413\u0410");
}

TEST(Propose, CodesFoundInComments) {
    struct Case {
        std::string program;
        std::set<std::string> directory;
        std::string comment;
        std::vector<std::string> proposal;   // code, or nothing
        std::vector<std::string> ambiguous;  // first code, or nothing
        bool is_explicit;
    };
    // These codes are already upper-case, and the comment's words are normalised to meet them:
    // "äö-1" finds "ÄÖ-1".
    const std::set<std::string> dir{"SP-0001", "SP-0002", "\u00c4\u00d6-1"};
    // A code is explicit when the program's name stands before it, joined by a colon or as the
    // previous token; colons left at a code's ends are dropped. Two different codes make the
    // contact ambiguous, and the entry carries the first in sorted order: "PGA:SP-0002 and PGA
    // SP-0001" gives SP-0001. The same code twice counts once, and the program's own name is not
    // taken as a code.
    const std::vector<Case> cases = {
        {"PGA", {}, "PGA:SP-0001", {"SP-0001"}, {}, true},
        {"PGA", {}, "pga:sp-0001", {"SP-0001"}, {}, true},
        {"PGA", {}, "PGA SP-0001: great signal", {"SP-0001"}, {}, true},
        {"PGA", {}, "PGA: SP-0001", {"SP-0001"}, {}, true},
        {"PGA", {}, "PGA PGA", {}, {}, false},
        {"PGA", {}, "PGA:", {}, {}, false},
        {"PGA", {}, "PGA - x", {}, {}, false},  // the following token has no letter or digit
        {"PGA", {}, "PGA:SP-0001 PGA:SP-0002", {}, {"SP-0001"}, true},
        {"PGA", {}, "PGA:SP-0002 and PGA SP-0001", {}, {"SP-0001"}, true},
        {"PGA", {}, "PGA:SP-0001 PGA:SP-0001", {"SP-0001"}, {}, true},
        {"PGA", dir, "sp-0001", {"SP-0001"}, {}, false},
        {"PGA", {}, "sp-0001", {}, {}, false},
        {"PGA", dir, "seen :sp-0002: twice", {"SP-0002"}, {}, false},
        {"PGA", dir, "SP-0001 SP-0002", {}, {"SP-0001"}, false},
        // An explicit code is not checked against the directory, and hides the
        // codes the directory would recognise.
        {"PGA", dir, "PGA SP-9999 near SP-0001", {"SP-9999"}, {}, true},
        {"STRASSE", {}, "Stra\u00dfe:ab-1", {"AB-1"}, {}, true},
        {"\u0420\u0413\u0410", {}, "\u0440\u0433\u0430 \u043a\u043e\u0434-7",
         {"\u041a\u041e\u0414-7"}, {}, true},
        {"PGA", dir, "\u00e4\u00f6-1", {"\u00c4\u00d6-1"}, {}, false},
    };
    for (const Case& c : cases) {
        const std::vector<model::QsoView> views{view(1, c.comment)};
        const Scan s = propose(c.program, c.directory, views);
        std::vector<std::string> proposal, ambiguous;
        for (const Proposal& p : s.proposals) proposal.push_back(p.code);
        for (const Proposal& p : s.ambiguous) ambiguous.push_back(p.code);
        EXPECT_EQ(proposal, c.proposal) << c.comment;
        EXPECT_EQ(ambiguous, c.ambiguous) << c.comment;
        // An entry in either list must carry the flag. Where a case expects no entry, its
        // is_explicit value is not compared with anything.
        for (const auto* list : {&s.proposals, &s.ambiguous})
            for (const Proposal& p : *list) EXPECT_EQ(p.explicit_, c.is_explicit) << c.comment;
        // Tells that a directory was given, not that it decided the result: "PGA SP-9999 near
        // SP-0001" is explicit, yet the value is true.
        EXPECT_EQ(s.used_catalog, !c.directory.empty());
    }
}

TEST(Propose, ContactsThatAreNeverProposed) {
    std::vector<model::QsoView> views;
    views.push_back(view(1, "PGA SP-0001"));
    // A remote reference of the program rules the contact out even though its code differs from
    // the one in the comment, and the program is matched regardless of case.
    views.back().variants[0].change.qso()->references.push_back({"pga", "SP-0002", model::Side::remote});
    views.push_back(view(2, "PGA SP-0001"));
    views.back().variants[0].change.qso()->references.push_back({"PGA", "SP-0002", model::Side::local});
    views.push_back(view(3, "PGA SP-0001"));
    views.back().deleted = true;
    views.push_back(view(4, "PGA SP-0001"));
    views.back().conflict = true;
    // Matches the flag with a second variant, as a contact with two heads would have.
    views.back().variants.push_back(views.back().variants[0]);
    views.push_back(view(5, ""));
    // An ideographic space counts as blank, just like the ASCII ones.
    views.push_back(view(6, "\u3000 \t"));
    views.push_back(view(7, "PGA SP-0001"));
    // The deleted flag stays unset here, so propose has to notice that the variant holds no
    // contact.
    views.back().variants[0].change = model::Change::deletion();
    views.push_back(view(8, "PGA SP-0001"));
    // With no variants there is no first one to read, and the view must be passed over without
    // touching it.
    views.back().variants.clear();
    const Scan s = propose("PGA", {}, views);
    ASSERT_EQ(s.proposals.size(), 1u);
    EXPECT_EQ(s.proposals[0].qso_id, id(2));  // only a local reference of the program
    EXPECT_TRUE(s.ambiguous.empty());
}

TEST(Propose, OrderedByStartThenCallThenId) {
    // The input is deliberately out of order. Views 2, 3 and 4 share the earliest start: SP2A puts
    // 3 first, and 2 and 4, equal in call too, fall back to their ids. View 1 starts a day later
    // and comes last. Views 5 and 6 name two codes each, so they go to the ambiguous list, which
    // is sorted by itself.
    const std::vector<model::QsoView> views{
        view(1, "PGA A-1", "2024-05-02T00:00:00Z", "SP2B"), view(2, "PGA A-1", "2024-05-01T00:00:00Z", "SP2B"),
        view(3, "PGA A-1", "2024-05-01T00:00:00Z", "SP2A"), view(4, "PGA A-1", "2024-05-01T00:00:00Z", "SP2B"),
        view(5, "PGA A-1 PGA A-2", "2024-05-03T00:00:00Z", "SP2B"),
        view(6, "PGA A-1 PGA A-2", "2024-05-01T00:00:00Z", "SP2B")};
    const Scan s = propose("PGA", {}, views);
    std::vector<base::Uuid> order, ambiguous;
    for (const Proposal& p : s.proposals) order.push_back(p.qso_id);
    for (const Proposal& p : s.ambiguous) ambiguous.push_back(p.qso_id);
    EXPECT_EQ(order, (std::vector<base::Uuid>{id(3), id(2), id(4), id(1)}));
    EXPECT_EQ(ambiguous, (std::vector<base::Uuid>{id(6), id(5)}));
}

TEST(Propose, JsonKeys) {
    const std::vector<model::QsoView> views{view(1, "PGA SP-0001 ok")};
    // The directory's "X" matches nothing in the comment, but its presence alone makes
    // used_catalog true.
    const Scan s = propose("PGA", {"X"}, views);
    // Compares the exact text, so key names, their alphabetical order and the empty ambiguous list
    // are all fixed. The member explicit_ is written as "explicit", without the underscore.
    EXPECT_EQ(json::to_text(json::to_value(s)),
              R"({"ambiguous":[],"program":"PGA","proposals":[{"call":"SP2XYZ","code":"SP-0001",)"
              R"("comment":"PGA SP-0001 ok","explicit":true,"qso_id":"00000000-0000-0000-0000-000000000001",)"
              R"("start_utc":"2024-05-01T12:00:00Z"}],"used_catalog":true})");
}

}  // namespace
}  // namespace kelvorn::backfill
