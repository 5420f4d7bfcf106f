// Country fields completed from the call sign: only blanks are filled, a stored
// entity that disagrees with the call keeps the contact's own values, and a run
// over the log counts what it would change. The survey names the version of the
// embedded country data, whatever data the build embedded.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "completion/completion.hpp"
#include "cty/cty.hpp"
#include "json/json.hpp"
#include "model/event.hpp"
#include "model/view.hpp"
#include "../model/support.hpp"

namespace kelvorn::cty {
namespace {

using Fields = std::map<std::string, std::string>;

// What SP5ABC resolves to in the embedded country data. It serves both as the expected result of a
// full completion and as an input that leaves nothing to do.
const Fields POLAND{{"DXCC", "269"}, {"CONT", "EU"}, {"CQZ", "15"}, {"ITUZ", "28"}, {"COUNTRY", "POLAND"}};

// Replaces all fields of the minimal contact, so a test's map is exactly what completion sees.
model::Qso contact(std::string call, Fields fields) {
    model::Qso q = model::testing::minimal_qso();
    q.call = std::move(call);
    q.fields = std::move(fields);
    return q;
}

struct Row {
    std::string name;
    std::string call;
    Fields before;
    Fields after;  // equal to `before`: nothing to do
};

// Each row runs complete() on a contact with `before` and expects `after`. The two assertions come
// first because the rows rely on them: SP5ABC has to be placed by its call, and "0" must not be,
// so whatever a "0" row gains can come only from the stored DXCC.
TEST(Complete, FillsOnlyBlankFields) {
    ASSERT_TRUE(locate("SP5ABC"));
    ASSERT_FALSE(locate("0"));
    // Comparing entities is more lenient than naming them: " +269 " agrees with the call as 269,
    // so continent and zones are filled, yet like "0269" it finds no country name. 65805 is 65536
    // + 269, so a parser that wrapped to 16 bits would take it for Poland and fill the rest. 291
    // disagrees with the call, so it gets its own country name but no continent or zones from
    // SP5ABC.
    const std::vector<Row> rows = {
        {"nothing stored", "SP5ABC", {}, POLAND},
        {"blank entity", "SP5ABC", {{"DXCC", "  "}}, POLAND},
        {"kept continent and zone", "SP5ABC", {{"DXCC", ""}, {"CONT", "AS"}, {"CQZ", "16"}},
         {{"DXCC", "269"}, {"CONT", "AS"}, {"CQZ", "16"}, {"ITUZ", "28"}, {"COUNTRY", "POLAND"}}},
        {"same entity", "SP5ABC", {{"DXCC", "269"}, {"CQZ", "15"}}, POLAND},
        {"same entity with plus", "SP5ABC", {{"DXCC", " +269 "}},
         {{"DXCC", " +269 "}, {"CONT", "EU"}, {"CQZ", "15"}, {"ITUZ", "28"}}},
        {"other entity names itself only", "SP5ABC", {{"DXCC", "291"}},
         {{"DXCC", "291"}, {"COUNTRY", "UNITED STATES OF AMERICA"}}},
        {"entity not a number", "SP5ABC", {{"DXCC", "PL"}}, {{"DXCC", "PL"}}},
        {"entity beyond 16 bits", "SP5ABC", {{"DXCC", "65805"}}, {{"DXCC", "65805"}}},
        {"unplaced call still named", "0", {{"DXCC", "269"}}, {{"DXCC", "269"}, {"COUNTRY", "POLAND"}}},
        {"unplaced call without entity", "0", {{"CONT", "EU"}}, {{"CONT", "EU"}}},
        {"country kept", "SP5ABC", {{"COUNTRY", "Polska"}},
         {{"DXCC", "269"}, {"CONT", "EU"}, {"CQZ", "15"}, {"ITUZ", "28"}, {"COUNTRY", "Polska"}}},
        {"blank country replaced", "0", {{"DXCC", "269"}, {"COUNTRY", " "}}, {{"DXCC", "269"}, {"COUNTRY", "POLAND"}}},
        {"leading zeros find no name", "0", {{"DXCC", "0269"}}, {{"DXCC", "0269"}}},
        {"entity zero has no name", "0", {{"DXCC", "0"}}, {{"DXCC", "0"}}},
        {"complete", "SP5ABC", POLAND, POLAND},
    };
    for (const Row& r : rows) {
        model::Qso q = contact(r.call, r.before);
        const bool changed = complete(q);
        EXPECT_EQ(q.fields, r.after) << r.name;
        // The return value must say whether the fields really changed, since a caller can count or
        // write on its word.
        EXPECT_EQ(changed, r.after != r.before) << r.name;
    }
}

// name_country reads only the stored DXCC and doesn't look up the call, so even a call that can be
// placed gains nothing here.
TEST(Complete, NameCountryNeedsAnEntityCode) {
    model::Qso q = contact("SP5ABC", {});
    EXPECT_FALSE(name_country(q));
    EXPECT_TRUE(q.fields.empty());
}

// Builds one variant per change, with made-up hashes of 64 equal letters (all a, all b and so on)
// so that heads differ within a view. The conflict flag follows from the number of variants;
// `deleted` is left to the caller.
model::QsoView view_of(std::vector<model::Change> changes) {
    model::QsoView v;
    v.id = base::Uuid::v4();
    for (std::size_t i = 0; i < changes.size(); ++i)
        v.variants.push_back(model::Variant{std::string(64, static_cast<char>('a' + i)), base::Uuid::v4(),
                                            std::move(changes[i])});
    v.conflict = v.variants.size() > 1;
    return v;
}

TEST(Changes, CountsLiveContactsOnly) {
    const model::QsoView done = view_of({model::Change::put(contact("SP5ABC", POLAND))});
    const model::QsoView bare = view_of({model::Change::put(contact("SP5ABC", {{"CQZ", "16"}}))});
    const model::QsoView named = view_of({model::Change::restore(contact("0", {{"DXCC", "269"}}))});
    const model::QsoView unplaced = view_of({model::Change::put(contact("0", {}))});
    model::QsoView trashed = view_of({model::Change::deletion()});
    trashed.deleted = true;
    // Still holds an incomplete contact, so only the deleted flag keeps it out of the counts.
    model::QsoView deleted_put = view_of({model::Change::put(contact("SP5ABC", {}))});
    deleted_put.deleted = true;
    // Both variants lack every country field, but a contact in conflict is passed over whole:
    // neither counted nor corrected.
    const model::QsoView conflict =
        view_of({model::Change::put(contact("SP5ABC", {})), model::Change::put(contact("SP5ABC", {}))});
    const model::QsoView purged = view_of({model::Change::purge({})});

    // Four of the eight views count: done, bare, named and unplaced. Bare and unplaced lack an
    // entity, which makes without_entity 2, and only bare can be given one. Named has the same
    // call as unplaced but a stored DXCC, so unplaced stays 1. COUNTRY is 2 because bare and named
    // both gain it, and CQZ is absent because bare already had its own.
    const Changes got = changes({done, bare, trashed, named, deleted_put, conflict, purged, unplaced});
    EXPECT_EQ(json::compact(got.survey),
              "{\"version\":\"" + std::string(version()) + R"(","without_entity":2,"completed":2,"entities":1,"unplaced":1,)"
              R"("refused":0,"fields":{"CONT":1,"COUNTRY":2,"DXCC":1,"ITUZ":1}})");
    ASSERT_EQ(got.corrections.size(), 2u);
    EXPECT_EQ(got.corrections[0].id, bare.id);
    // A correction carries the heads of the view it was computed from, so that the new event can
    // name what it replaces.
    EXPECT_EQ(got.corrections[0].heads, bare.heads());
    EXPECT_EQ(got.corrections[0].qso.fields,
              (Fields{{"DXCC", "269"}, {"CONT", "EU"}, {"CQZ", "16"}, {"ITUZ", "28"}, {"COUNTRY", "POLAND"}}));
    // Corrections keep the order of the input, with the skipped views left out.
    EXPECT_EQ(got.corrections[1].id, named.id);
    EXPECT_EQ(got.corrections[1].qso.fields, (Fields{{"DXCC", "269"}, {"COUNTRY", "POLAND"}}));
}

// The survey still writes out every counter as zero and an empty `fields` object, rather than
// leaving them out.
TEST(Changes, NothingToCompleteGivesAnEmptySurvey) {
    const Changes got = changes({view_of({model::Change::put(contact("SP5ABC", POLAND))})});
    EXPECT_TRUE(got.corrections.empty());
    EXPECT_EQ(got.survey.completed, 0u);
    EXPECT_TRUE(got.survey.fields.empty());
    EXPECT_EQ(json::compact(got.survey),
              "{\"version\":\"" + std::string(version()) + R"(","without_entity":0,"completed":0,"entities":0,"unplaced":0,"refused":0,"fields":{}})");
}

}  // namespace
}  // namespace kelvorn::cty
