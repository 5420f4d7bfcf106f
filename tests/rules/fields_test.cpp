// The DXCC entity and the grid squares of a contact, as programs and statistics
// count them.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "rules/fields.hpp"

namespace kelvorn::rules {
namespace {

// Only the field map and the grid are set; leaving the grid out makes it empty, which adds no
// square.
model::Qso with_fields(std::map<std::string, std::string> fields, std::string grid = {}) {
    model::Qso q;
    q.fields = std::move(fields);
    q.gridsquare = std::move(grid);
    return q;
}

TEST(Dxcc, ReadsOnlyNumbersFromOneTo999) {
    struct Case {
        const char* stored;
        std::optional<std::string> entity;
    };
    // An accepted value comes back in plain decimal: outer white space, one plus sign and leading
    // zeros go, so " 0291\t" gives "291". White space between digits, a second sign or a trailing
    // letter rejects the whole value, and 0 and 1000 stand just outside the range.
    const std::vector<Case> cases = {
        {"291", "291"},
        {"007", "7"},
        {"+999", "999"},
        {" 0291\t", "291"},
        {"+291", "291"},
        {"0000291", "291"},
        {"\u00a0291\u3000", "291"},  // White_Space beyond ASCII
        {"1", "1"},
        {"0", std::nullopt},
        {"1000", std::nullopt},
        {"65535", std::nullopt},
        {"65536", std::nullopt},
        {"99999999999999999999999999999291", std::nullopt},  // would wrap an unchecked u32/u64
        {"-7", std::nullopt},
        {"+", std::nullopt},
        {"++7", std::nullopt},
        {"29a", std::nullopt},
        {"2 91", std::nullopt},
        {"", std::nullopt},
        {"   ", std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(dxcc(with_fields({{"DXCC", c.stored}}), "DXCC"), c.entity) << c.stored;
}

// Case counts in the name: a field stored as "dxcc" is not found under "DXCC".
TEST(Dxcc, LooksUpTheFieldByItsExactName) {
    EXPECT_EQ(dxcc(with_fields({}), "DXCC"), std::nullopt);
    EXPECT_EQ(dxcc(with_fields({{"dxcc", "291"}}), "DXCC"), std::nullopt);
    EXPECT_EQ(dxcc(with_fields({{"MY_DXCC", "291"}}), "MY_DXCC"), "291");
}

TEST(Squares, GridsquareFirstThenEachVuccItemWithoutRepeats) {
    struct Case {
        const char* grid;
        std::optional<std::string> vucc;
        std::vector<std::string> squares;
    };
    // In the first row fn31pr is cut to FN31, the empty item is skipped, FN31 repeats, fn32xx
    // becomes FN32, and FS31 fails because S lies past R. The vectors compare in order, so first
    // appearance decides the position.
    const std::vector<Case> cases = {
        {"fn31pr", ",FN31, fn32xx ,FS31", {"FN31", "FN32"}},
        {"", std::nullopt, {}},
        {"", "", {}},
        {"FN31", std::nullopt, {"FN31"}},
        {"", "FN31,EM10,FN31", {"FN31", "EM10"}},
        {"FN3", "RR99,AA00zz99", {"RR99", "AA00"}},
        {"SS00", "fN3x,F131,,  ", {}},
        {"\u00a0jo91\u00a0", "JO91ab,jo92", {"JO91", "JO92"}},
        {"JO91é", std::nullopt, {"JO91"}},  // what follows the square is not examined
    };
    for (const Case& c : cases) {
        std::map<std::string, std::string> fields;
        // A nullopt row leaves the key out, while "" stores it empty; neither adds a square.
        if (c.vucc) fields["VUCC_GRIDS"] = *c.vucc;
        EXPECT_EQ(squares(with_fields(fields, c.grid)), c.squares) << c.grid << " / " << c.vucc.value_or("(none)");
    }
}

}  // namespace
}  // namespace kelvorn::rules
