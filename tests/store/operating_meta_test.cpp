// The local rows of the operating state kept through the typed meta access:
// each value comes back as the record its owner defines, or is refused whole.
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <optional>

#include "operating/operating.hpp"
#include "store/schema.hpp"
#include "store/tables.hpp"
#include "support.hpp"

namespace kelvorn::store {
namespace {

using testing_support::message_of;

// GoogleTest builds a new fixture for each test, so the in-memory database starts without rows.
// The schema has to exist before the first typed read or write.
class OperatingMeta : public ::testing::Test {
protected:
    void SetUp() override { create_schema(c); }
    // Reads the stored text past the typed access, so a test can pin the exact bytes. A missing
    // row becomes a word that is not valid JSON and so can't pass for a value.
    std::string row(std::string_view key) { return detail::row_text(c, Table::meta, key).value_or("(absent)"); }
    sqlite::Connection c = sqlite::Connection::open(":memory:", {sqlite::Mode::read_write_create});
};

TEST_F(OperatingMeta, PresetSerialsAreUuidOrderedThirtyTwoBitCounters) {
    const base::Uuid high = base::Uuid::parse("f0000000-0000-4000-8000-000000000000");
    const base::Uuid low = base::Uuid::parse("10000000-0000-4000-8000-000000000000");
    std::map<base::Uuid, std::uint32_t> serials;
    // The largest value 32 bits hold, 2^32 - 1. The high key goes in first, so the order in the
    // text comes from the key and not from insertion.
    serials[high] = 4294967295u;
    serials[low] = 7;
    set_meta(c, "preset_serials", serials);
    EXPECT_EQ(row("preset_serials"),
              R"({"10000000-0000-4000-8000-000000000000":7,"f0000000-0000-4000-8000-000000000000":4294967295})");
    // The extra parentheses keep the comma of the template arguments from splitting the macro's
    // arguments.
    EXPECT_EQ((get_json<std::map<base::Uuid, std::uint32_t>>(c, Table::meta, "preset_serials")), serials);

    // Written as raw text because the typed map cannot hold 2^32. The column in the message is the
    // number's last digit: brace 1, quoted key 2 to 39, colon 40, ten digits 41 to 50.
    testing_support::run_bound(c, "UPDATE meta SET json=? WHERE id='preset_serials'",
                               {R"({"10000000-0000-4000-8000-000000000000":4294967296})"});
    EXPECT_EQ(message_of([&] { get_json<std::map<base::Uuid, std::uint32_t>>(c, Table::meta, "preset_serials"); }),
              "invalid value: integer `4294967296`, expected u32 at line 1 column 50");
}

TEST_F(OperatingMeta, OperatingContextAndActivityRoundTrip) {
    EXPECT_FALSE(get_json<operating::Operating>(c, Table::meta, "operating"));
    operating::Operating op;
    op.station_callsign = "SP5ABC";
    op.contest_id = "SP-DX";
    op.serial = 12;
    set_meta(c, "operating", op);
    EXPECT_EQ(row("operating"), json::compact(op));
    EXPECT_EQ(get_json<operating::Operating>(c, Table::meta, "operating"), op);

    const operating::Activity activity{base::Uuid::parse("10000000-0000-4000-8000-000000000000"), "Field day"};
    set_meta(c, "active_activity", activity);
    EXPECT_EQ(row("active_activity"), R"({"id":"10000000-0000-4000-8000-000000000000","name":"Field day"})");
    EXPECT_EQ(get_json<operating::Activity>(c, Table::meta, "active_activity"), activity);
}

TEST_F(OperatingMeta, HamlibFolderNullDiffersFromAbsent) {
    // The outer optional tells whether the row exists, the inner one whether it holds a folder or
    // null.
    EXPECT_FALSE((get_json<std::optional<std::string>>(c, Table::meta, "hamlib_folder")));
    set_meta(c, "hamlib_folder", std::optional<std::string>());
    const auto stored = get_json<std::optional<std::string>>(c, Table::meta, "hamlib_folder");
    // The assertion stops the test here, since the next line dereferences the outer optional.
    ASSERT_TRUE(stored);
    EXPECT_FALSE(*stored);
}

}  // namespace
}  // namespace kelvorn::store
