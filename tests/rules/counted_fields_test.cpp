// The shared case file of counted-field values (tests/rules/counted_fields.json),
// which the page's copy of the check runs too: each value's canonical form, or
// none when it is not one of the field's values.
#include "test_paths.hpp"
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "json/json.hpp"
#include "rules/rules.hpp"

namespace kelvorn::rules {
namespace {

TEST(CountedFieldCases, EveryCaseOfTheSharedFile) {
    std::ifstream in(std::string(KELVORN_TEST_DATA) + "/counted_fields.json");
    std::stringstream text;
    // The file is read whole into text first, because the parser takes a string.
    text << in.rdbuf();
    const json::Value all = json::parse(text.str());
    std::size_t checked = 0;
    for (const json::Value& group : all.as_array()) {
        // A new field for each group, so that a range, list or pattern from one group does not
        // carry over into the next. The ADIF name and the label are fixed, as the file describes
        // only the values.
        CountedField field;
        field.adif = "STATE";
        field.label = "State";
        // A group must have "values" and "cases", since both lookups are used unconditionally.
        // Range, list and pattern are optional.
        const json::Value& values = *group.find("values");
        if (const json::Value* range = values.find("range"))
            field.values.range = std::make_pair(static_cast<std::uint32_t>(range->as_array()[0].as_u64()),
                                                static_cast<std::uint32_t>(range->as_array()[1].as_u64()));
        if (const json::Value* list = values.find("list"))
            for (const json::Value& v : list->as_array()) field.values.list.push_back(v.as_string());
        if (const json::Value* pattern = values.find("pattern")) field.values.pattern = pattern->as_string();
        for (const json::Value& c : group.find("cases")->as_array()) {
            // A case is a pair of the raw value and its canonical form, where null means that
            // normalize() must refuse the value.
            const std::string& value = c.as_array()[0].as_string();
            const json::Value& expected = c.as_array()[1];
            const std::optional<std::string> got = field.normalize(value);
            if (expected.is_null())
                EXPECT_FALSE(got.has_value()) << value << " -> " << got.value_or("");
            else
                EXPECT_EQ(got.value_or("(none)"), expected.as_string()) << value;
            ++checked;
        }
    }
    // Without this a file with an empty list would pass without checking a single value.
    EXPECT_GT(checked, 20u);
}

}  // namespace
}  // namespace kelvorn::rules
