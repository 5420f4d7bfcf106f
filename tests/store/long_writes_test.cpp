// The records of long writes: kept in a table of this computer's own, which an
// older profile gains by its schema step.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sqlite/sqlite.hpp"
#include "store/long_writes.hpp"
#include "store/schema.hpp"
#include "store/store.hpp"
#include "support.hpp"

namespace kelvorn::store {
namespace {

using namespace testing_support;

class LongWrites : public StoreTest {};

TEST_F(LongWrites, RecordedUpdatedClearedAndAnUnreadableRowDropped) {
    Store store = Store::init_with_secure_store(profile(), "shack", true, secure_);
    sqlite::Connection& c = store.connection();
    EXPECT_TRUE(recorded_long_writes(c).empty());
    const LongWrite first{"a", LongKind::import, "contest.adi", 2048, 60000};
    const LongWrite second{"b", LongKind::fill, "", 0, 10};
    record_long_write(c, first);
    record_long_write(c, second);
    LongWrite later = first;
    later.done = 4096;
    record_long_write(c, later);
    EXPECT_EQ(recorded_long_writes(c), (std::vector<LongWrite>{later, second}));
    // A row this program did not write (or a later one it cannot read) is no record.
    c.execute("INSERT INTO long_writes(id,json) VALUES ('c','{\"kind\":\"juggle\"}'), ('d','[1')");
    EXPECT_EQ(recorded_long_writes(c), (std::vector<LongWrite>{later, second}));
    EXPECT_EQ(recorded_long_writes(c), (std::vector<LongWrite>{later, second}));
    clear_long_write(c, "a");
    clear_long_write(c, "nothing");
    EXPECT_EQ(recorded_long_writes(c), std::vector<LongWrite>{second});
    for (LongKind k :
         {LongKind::import, LongKind::comparison, LongKind::fill, LongKind::send, LongKind::restore, LongKind::edit})
        EXPECT_EQ(long_kind_of(long_kind_text(k)), k);
}

TEST_F(LongWrites, AProfileOfTheVersionBeforeGainsTheTable) {
    {
        Store store = Store::init_with_secure_store(profile(), "shack", true, secure_);
        store.connection().execute("DROP TABLE long_writes");
        store.connection().set_user_version(SCHEMA_VERSION - 1);
    }
    Store store = Store::open_with_secure_store(profile(), secure_);
    EXPECT_EQ(store.connection().user_version(), SCHEMA_VERSION);
    record_long_write(store.connection(), LongWrite{"a", LongKind::comparison, "QRZ", 1, 2});
    EXPECT_EQ(recorded_long_writes(store.connection()).size(), 1u);
}

}  // namespace
}  // namespace kelvorn::store
