// The DXCC entity names: what the map holds from the embedded list, how a
// broken list is handled, and the embedded list checked against TQSL's own
// list of entities, an independent source that every LoTW user installs.
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "cty/cty.hpp"
#include "cty/embedded.hpp"
#include "json/json.hpp"

namespace kelvorn::cty {
namespace {

// The comparison with TQSL asserts that this file opens, so a machine without the package fails
// that test instead of skipping it.
constexpr const char* TQSL_CONFIG = "/usr/share/TrustedQSL/config.xml";

struct Listed {
    std::string name;
    bool deleted;
};

// The embedded list as written, "deleted" included, which the name map passes over.
std::map<std::string, Listed> embedded_list() {
    std::map<std::string, Listed> out;
    const json::Value list = json::parse(embedded::entity_data());
    for (const auto& e : list.as_array()) {
        const auto code = e.find("code")->as_string();
        // On a repeated code emplace keeps the first entry and returns false, which fails the
        // calling test. It is EXPECT and not ASSERT because gtest's fatal assertions cannot be
        // used in a function that returns a value.
        EXPECT_TRUE(out.emplace(code, Listed{e.find("name")->as_string(), e.find("deleted")->as_bool()}).second)
            << "code " << code << " listed twice";
    }
    return out;
}

TEST(CtyEntityNames, HoldEveryListedEntityButCodeZero) {
    const auto listed = embedded_list();
    // The size check below subtracts one for code "0", which holds only if the list really has
    // that entry.
    ASSERT_TRUE(listed.count("0"));
    const auto& names = entity_names();
    // The size and the loop work together: the loop finds a missing or wrong name, the size an
    // extra one.
    EXPECT_EQ(names.size(), listed.size() - 1);
    EXPECT_EQ(names.count("0"), 0u);
    for (const auto& [code, entry] : listed) {
        if (code == "0") continue;
        EXPECT_EQ(entity_name(code), entry.name) << code;
    }
}

TEST(CtyEntityNames, AreLookedUpAsText) {
    struct Case {
        std::string_view code;
        std::optional<std::string_view> name;
    };
    // "069", " 69" and "+69" would all read as 69 to a lenient number parser; that they find
    // nothing shows that the code is compared character by character.
    const Case cases[] = {
        {"269", "POLAND"},
        {"291", "UNITED STATES OF AMERICA"},
        {"230", "FEDERAL REPUBLIC OF GERMANY"},
        {"81", "GERMANY"},  // deleted entities keep their names
        {"0", std::nullopt},
        {"069", std::nullopt},
        {" 69", std::nullopt},
        {"+69", std::nullopt},
        {"73", std::nullopt},  // a gap in the codes
        {"", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(entity_name(c.code), c.name) << '"' << c.code << '"';
}

TEST(CtyEntityNames, NamesAreInUpperCase) {
    for (const auto& [code, name] : entity_names()) {
        EXPECT_FALSE(name.empty()) << code;
        // Only ASCII a to z is refused, so digits, punctuation and bytes above 0x7F pass.
        for (const char c : name) EXPECT_FALSE(c >= 'a' && c <= 'z') << code << " " << name;
    }
}

TEST(CtyReadEntityNames, SkipsOtherMembersAndDropsOnlyCodeZero) {
    const auto names = read_entity_names(
        R"([{"code": "0", "name": "NONE", "deleted": false},
            {"deleted": true, "name": "A", "code": "1", "extra": [1, {"x": null}]},
            {"code": "00", "name": "B"},
            {"code": "2", "name": "C"},
            {"code": "2", "name": "D"}])");
    // "00" stays because only the exact text "0" is dropped. Of the two entries with code "2" the
    // later one wins, so the name is "D", and an entry without "deleted" is accepted.
    EXPECT_EQ(names, (EntityNames{{"00", "B"}, {"1", "A"}, {"2", "D"}}));
}

TEST(CtyReadEntityNames, AListThatCannotBeReadGivesNoNames) {
    // One bad element loses the whole list: the entry "A" is well formed before the stray x and
    // before the 5, yet neither text gives a name. The last text holds a byte that is not valid
    // UTF-8.
    for (const std::string_view text : {
             "",
             "[",
             "{}",
             R"([{"code": 1, "name": "A"}])",
             R"([{"code": "1"}])",
             R"([{"code": "1", "name": "A"}] x)",
             R"([{"code": "1", "name": "A"}, 5])",
             "[{\"code\": \"1\", \"name\": \"\xff\"}]",
         })
        EXPECT_TRUE(read_entity_names(text).empty()) << text;
    // A valid empty list gives the same result as an unreadable one, so a caller cannot tell them
    // apart by the map.
    EXPECT_TRUE(read_entity_names("[]").empty());
}

TEST(CtyEntityList, CodesAndDeletedFlagsMatchTqsl) {
    std::ifstream in(TQSL_CONFIG);
    ASSERT_TRUE(in) << TQSL_CONFIG << " is missing: install the package trustedqsl (scripts/install-deps)";
    std::stringstream buffer;
    buffer << in.rdbuf();
    const std::string xml = buffer.str();
    const auto begin = xml.find("<dxcc>");
    const auto end = xml.find("</dxcc>");
    // Without these two checks a missing tag would send npos into substr, which throws for such a
    // start.
    ASSERT_NE(begin, std::string::npos);
    ASSERT_NE(end, std::string::npos);

    std::map<std::string, bool> tqsl;
    // The pattern contains )" after the digits, which would end a plain raw string, hence the
    // delimiter "re". [^>] keeps a match inside one tag, and arrlId has to come before deleted in
    // it.
    const std::regex entity(R"re(<entity\s[^>]*?arrlId="(\d+)"[^>]*?deleted="([01])")re");
    const std::string section = xml.substr(begin, end - begin);
    // The iterators point into section, so it has to be a named string that outlives the loop.
    for (auto it = std::sregex_iterator(section.begin(), section.end(), entity); it != std::sregex_iterator(); ++it)
        tqsl.emplace((*it)[1].str(), (*it)[2].str() == "1");
    ASSERT_FALSE(tqsl.empty());

    std::map<std::string, bool> ours;
    for (const auto& [code, entry] : embedded_list()) ours.emplace(code, entry.deleted);
    // This loop finds codes that only TQSL has and flags that differ; the one after it finds codes
    // that only the embedded list has.
    for (const auto& [code, deleted] : tqsl) {
        const auto it = ours.find(code);
        if (it == ours.end()) {
            ADD_FAILURE() << "TQSL has entity " << code << ", the embedded list does not";
            continue;
        }
        EXPECT_EQ(it->second, deleted) << "deleted flag of entity " << code;
    }
    for (const auto& [code, deleted] : ours)
        EXPECT_TRUE(tqsl.count(code)) << "the embedded list has entity " << code << ", TQSL does not";
}

TEST(CtyEntityList, EveryEntityOfTheCountryTableIsACurrentEntity) {
    const auto listed = embedded_list();
    // Many calls and prefixes share an entity, and the set reduces them to one check for each
    // number. to_string writes no leading zeros, which suits the textual codes of the list.
    std::set<std::uint16_t> seen;
    for (const auto* map : {&table().calls, &table().prefixes})
        for (const auto& [key, l] : *map) seen.insert(l.dxcc);
    ASSERT_FALSE(seen.empty());
    for (const auto dxcc : seen) {
        const auto it = listed.find(std::to_string(dxcc));
        ASSERT_NE(it, listed.end()) << dxcc;
        EXPECT_FALSE(it->second.deleted) << dxcc << " " << it->second.name;
    }
}

}  // namespace
}  // namespace kelvorn::cty
