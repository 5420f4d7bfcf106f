/*
 * Checks TextMap and TextList by doing the same work on a standard container and comparing the
 * two. The map is driven through random changes next to a std::map and compared after each step,
 * then tried with absent names, repeated names and ten thousand items. The list is held against a
 * std::vector of strings. Views into the container's own storage are also passed back to it, since
 * a change that moves that storage could otherwise read text that is gone.
 */
#include "base/text_map.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <initializer_list>
#include <map>
#include <random>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace kelvorn::base {
namespace {

// The map's items as a std::map, to compare with one kept alongside.
std::map<std::string, std::string> text_map_as_std(const TextMap& m) {
    std::map<std::string, std::string> out;
    // emplace ignores a name it already has and std::map sorts what it gets, so neither a repeated
    // item nor a wrong order in m shows up in the result. Callers check size and order separately.
    for (const auto& [name, value] : m) out.emplace(name, value);
    return out;
}

// Names that order differently by signed and by unsigned bytes, a prefix of
// another, and an empty one.
const std::vector<std::string> TEXT_MAP_NAMES = {"", "A", "AB", "B", "QSL_RCVD", "QSL_RCVD_VIA", "\xC3\xA9", "z", "\x7F"};

TEST(TextMap, EveryChangeLeavesWhatAStdMapDoingTheSameHolds) {
    // The fixed seed lets a failing round and step be reached again by running the same build.
    std::mt19937 rng(20261227);
    for (int round = 0; round < 200; ++round) {
        TextMap m;
        std::map<std::string, std::string> model;
        for (int step = 0; step < 60; ++step) {
            // Nine names over sixty steps make repeats certain, so the changes meet names that are
            // present as well as absent ones.
            const std::string& name = TEXT_MAP_NAMES[rng() % TEXT_MAP_NAMES.size()];
            // Zero to three copies of one letter, so empty values occur and an overwrite can
            // lengthen or shorten what was there.
            const std::string value(rng() % 4, static_cast<char>('a' + rng() % 26));
            switch (rng() % 6) {
                case 0: {
                    const auto [it, added] = m.try_emplace(name, value);
                    const auto [expected, expected_added] = model.try_emplace(name, value);
                    EXPECT_EQ(added, expected_added);
                    EXPECT_EQ(it->second, expected->second);
                    break;
                }
                case 1: {
                    const bool added = m.insert_or_assign(name, value).second;
                    EXPECT_EQ(added, model.insert_or_assign(name, value).second);
                    break;
                }
                case 2: EXPECT_EQ(m.erase(name), model.erase(name)); break;
                case 3:
                    m[name] = value;
                    model[name] = value;
                    break;
                case 4: {
                    // A view into the map itself, given back to it: taken
                    // once the name is in, as adding it ends earlier views.
                    if (m.empty()) break;
                    TextMap::Slot slot = m[name];
                    // An owning string taken before the write, so the model gets the text the view
                    // showed at that moment. The first item may be the named one itself, and then
                    // the slot is assigned its own value.
                    const std::string copied(m.begin()->second);
                    slot = m.begin()->second;
                    model[name] = copied;
                    break;
                }
                default: {
                    const auto it = m.find(name);
                    if (it != m.end()) {
                        const auto next = m.erase(it);
                        // The lookup in the model cannot miss: the previous step ended with both
                        // maps equal, and the name was just found in m.
                        const auto expected_next = model.erase(model.find(name));
                        // Whether both are at the end is compared first, because an end iterator
                        // must not be dereferenced.
                        EXPECT_EQ(next == m.end(), expected_next == model.end());
                        if (next != m.end()) {
                            EXPECT_EQ(next->first, expected_next->first);
                        }
                    }
                    break;
                }
            }
            ASSERT_EQ(text_map_as_std(m), model) << "round " << round << " step " << step;
            // Catches a name stored twice, which the conversion to std::map above would hide.
            ASSERT_EQ(m.size(), model.size());
            // The same contents laid out alike: equal maps compare equal.
            ASSERT_EQ(m, TextMap(model));
        }
        // Names in the order std::map gives them.
        std::vector<std::string> names;
        // Collected in iteration order, which the comparisons with the model do not look at.
        // std::string orders by unsigned bytes, so "\xC3\xA9" has to come last, after "\x7F"; by
        // signed bytes it would come before "A".
        for (const auto& [name, value] : m) names.emplace_back(name);
        std::vector<std::string> expected;
        for (const auto& [name, value] : model) expected.push_back(name);
        EXPECT_EQ(names, expected);
    }
}

TEST(TextMap, AbsentNamesAreFoundNowhere) {
    const TextMap m = {{"B", "2"}, {"D", "4"}};
    // Before the first name, between the two, after the last, an extension of "B", and "B" in the
    // other case.
    for (const std::string_view absent : {"", "A", "C", "E", "BB", "b"}) {
        SCOPED_TRACE(absent);
        EXPECT_EQ(m.find(absent), m.end());
        EXPECT_FALSE(m.contains(absent));
        EXPECT_EQ(m.count(absent), 0u);
        EXPECT_THROW((void)m.at(absent), std::out_of_range);
    }
    EXPECT_EQ(m.at("D"), "4");
    // "C" falls between the two names, so the first one not below it is "D"; nothing is at or
    // above "E".
    EXPECT_EQ(m.lower_bound("C")->first, "D");
    EXPECT_EQ(m.lower_bound("E"), m.end());
}

TEST(TextMap, ARepeatedNameKeepsOneItemAndTakeGivesItsValue) {
    // The later value wins when the initializer repeats a name, while try_emplace below leaves the
    // stored value alone.
    TextMap m = {{"X", "1"}, {"X", "2"}};
    EXPECT_EQ(m.size(), 1u);
    EXPECT_EQ(m.at("X"), "2");
    EXPECT_FALSE(m.try_emplace("X", "3").second);
    EXPECT_EQ(m.at("X"), "2");
    m["Y"];  // added empty, as std::map does
    EXPECT_EQ(m.size(), 2u);
    EXPECT_EQ(m.at("Y"), "");
    EXPECT_EQ(m.take("X"), std::optional<std::string>("2"));
    EXPECT_EQ(m.take("X"), std::nullopt);
    EXPECT_EQ(m, (std::map<std::string, std::string>{{"Y", ""}}));
}

TEST(TextMap, ManyItemsKeepTheirOrderAndValues) {
    TextMap m;
    std::map<std::string, std::string> model;
    // Added from the end backwards, each into the front.
    for (int i = 9999; i >= 0; --i) {
        const std::string name = "F" + std::to_string(i);
        m[name] = std::to_string(i * 7);
        model[name] = std::to_string(i * 7);
    }
    EXPECT_EQ(m.size(), 10000u);
    EXPECT_EQ(m, model);
    for (int i = 0; i < 10000; i += 2) m.erase("F" + std::to_string(i));
    for (int i = 0; i < 10000; i += 2) model.erase("F" + std::to_string(i));
    EXPECT_EQ(m, model);
    EXPECT_EQ(m.at("F9999"), std::to_string(9999 * 7));
    // The odd numbers are left, and a name shorter than five characters is "F" with at most three
    // digits. That drops 1, 3, up to 999, which is 500 items, and makes "F1001" the first.
    std::size_t dropped = erase_if(m, [](const TextMap::Entry& e) { return e.first.size() < 5; });
    EXPECT_EQ(dropped, 500u);
    EXPECT_EQ(m.begin()->first, "F1001");
}

TEST(TextList, HoldsItsTextsInOrderAsAVectorWould) {
    TextList list;
    std::vector<std::string> model;
    // The explicit length keeps the text that starts with a null byte; built from the bare
    // literal, the view would end there and be empty.
    for (const std::string_view item : std::initializer_list<std::string_view>{"b", "", "a", "b", std::string_view("\0x", 2)}) {
        list.push_back(item);
        model.emplace_back(item);
    }
    list.push_back(list[0]);  // a view into the list itself
    model.push_back(model[0]);
    EXPECT_EQ(list, model);
    EXPECT_EQ(std::vector<std::string>(list), model);
    EXPECT_EQ(list.size(), 6u);
    EXPECT_EQ(list.back(), "b");
    EXPECT_EQ(list[4], std::string_view("\0x", 2));
    EXPECT_EQ(list, TextList(model));
    // A list that is only the beginning of the other must not compare equal.
    EXPECT_FALSE(list == TextList({"b", "", "a"}));
    list.assign(3, "p");
    EXPECT_EQ(list, (std::vector<std::string>{"p", "p", "p"}));
    list.clear();
    EXPECT_TRUE(list.empty());
}

}  // namespace
}  // namespace kelvorn::base
