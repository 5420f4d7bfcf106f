// A contact's references, extra fields and an event's parents are kept in one
// buffer each: what they hold, and the bytes the writers make of them, are
// those of the vectors and maps they stand for.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "json/json.hpp"
#include "model/event.hpp"
#include "model/model.hpp"
#include "support.hpp"

namespace kelvorn::model::testing {
namespace {

TEST(CompactLists, HoldsWhatAVectorOfReferencesHolds) {
    const std::vector<Reference> model_refs = {{"POTA", "SP-0001", Side::local},
                                               {"", "", Side::remote},
                                               {"IOTA", "EU-005", Side::remote},
                                               {"POTA", "SP-0001", Side::remote},
                                               {"P\xC3\xA9", std::string(300, 'x'), Side::local}};
    References refs;
    for (const Reference& r : model_refs) refs.push_back(r);
    EXPECT_EQ(refs, model_refs);
    EXPECT_EQ(std::vector<Reference>(refs), model_refs);
    EXPECT_EQ(refs, References(model_refs));
    ASSERT_EQ(refs.size(), model_refs.size());
    for (std::size_t i = 0; i < refs.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(refs.program(i), model_refs[i].program);
        EXPECT_EQ(refs.code(i), model_refs[i].code);
        EXPECT_EQ(refs.side(i), model_refs[i].side);
    }

    // Sorted as the stable sort of the vector by reference_before.
    std::vector<Reference> sorted = model_refs;
    std::stable_sort(sorted.begin(), sorted.end(), reference_before);
    References sorted_refs = refs;
    sorted_refs.sort();
    EXPECT_EQ(sorted_refs, sorted);
    EXPECT_NE(sorted_refs, refs);

    refs.pop_back();
    EXPECT_EQ(refs, std::vector<Reference>(model_refs.begin(), model_refs.end() - 1));
    EXPECT_EQ(erase_if(refs, [](const Reference& r) { return r.program == "POTA"; }), 2u);
    EXPECT_EQ(refs, (std::vector<Reference>{{"", "", Side::remote}, {"IOTA", "EU-005", Side::remote}}));
}

// Texts read and written back: whatever order the fields come in, the writer
// gives them in byte order, and a written text reads back to the same bytes.
TEST(CompactLists, ContactsReadAndWrittenKeepTheirBytes) {
    struct CompactCase {
        const char* name;
        std::string fields;     // the "fields" member as given
        std::string canonical;  // as written back
    };
    const std::vector<CompactCase> cases = {
        {"in order", R"({"A":"1","B":"2"})", R"({"A":"1","B":"2"})"},
        {"reversed", R"({"QSL_RCVD_VIA":"E","QSL_RCVD":"Y","APP_X":""})",
         R"({"APP_X":"","QSL_RCVD":"Y","QSL_RCVD_VIA":"E"})"},
        {"repeated name keeps its last value", R"({"B":"1","A":"x","B":"2"})", R"({"A":"x","B":"2"})"},
        {"bytes past ASCII after ASCII", R"({"\u00e9":"1","z":"2"})", "{\"z\":\"2\",\"\xC3\xA9\":\"1\"}"},
    };
    const std::string head = R"({"station_callsign":"SP5XYZ","call":"DL1ABC","operator":"SP5XYZ",)"
                             R"("start_utc":"2024-05-01T09:05:00Z","band":"20m","mode":"SSB","frequency_hz":null,)"
                             R"("references":[["POTA","SP-0001","local"],{"program":"IOTA","code":"EU-005",)"
                             R"("side":"remote"}],"comment":"","fields":)";
    const std::string written_refs =
        R"("references":[{"program":"POTA","code":"SP-0001","side":"local"},{"program":"IOTA","code":"EU-005","side":"remote"}])";
    for (const CompactCase& c : cases) {
        SCOPED_TRACE(c.name);
        const Qso q = Qso::from_text(head + c.fields + "}");
        const std::string text = json::compact(q);
        EXPECT_NE(text.find(R"("fields":)" + c.canonical), std::string::npos) << text;
        EXPECT_NE(text.find(written_refs), std::string::npos) << text;
        EXPECT_EQ(json::compact(Qso::from_text(text)), text);
        EXPECT_EQ(Qso::from_text(text), q);
        // The same contact made through a std::map writes the same bytes.
        Qso from_map = q;
        std::map<std::string, std::string> fields;
        for (const auto& [name, value] : q.fields) fields.emplace(name, value);
        from_map.fields = fields;
        from_map.references = std::vector<Reference>(q.references);
        EXPECT_EQ(json::compact(from_map), text);
        EXPECT_EQ(json::canonical(from_map), json::canonical(q));
    }
}

TEST(CompactLists, AnEventsParentsReadAndWriteAsTheyCame) {
    Event e;
    e.format = std::string(EVENT_FORMAT);
    e.parents = {"b", "a", "", std::string(64, 'f')};
    const std::string text = json::compact(e);
    EXPECT_NE(text.find(R"("parents":["b","a","",")" + std::string(64, 'f') + R"("])"), std::string::npos) << text;
    const Event back = Event::from_text(text);
    EXPECT_EQ(back, e);
    EXPECT_EQ(back.parents, (std::vector<std::string>{"b", "a", "", std::string(64, 'f')}));
    EXPECT_EQ(json::compact(back), text);
}

}  // namespace
}  // namespace kelvorn::model::testing
