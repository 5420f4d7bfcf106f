// Country completion written to a store: a complete log is left untouched, an
// incomplete one gets its entity, continent and zones in one batch.
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "completion/completion.hpp"
#include "model/view.hpp"
#include "sqlite/sqlite.hpp"
#include "store/store.hpp"
#include "../model/support.hpp"
#include "../store/support.hpp"

namespace kelvorn::cty {
namespace {

using Fields = std::map<std::string, std::string>;

// The full set for the SP5 calls below; a contact that holds it has nothing left to fill.
const Fields POLAND_FIELDS{{"DXCC", "269"}, {"CONT", "EU"}, {"CQZ", "15"}, {"ITUZ", "28"}, {"COUNTRY", "POLAND"}};

class FillStore : public store::testing_support::StoreTest {
protected:
    void SetUp() override {
        StoreTest::SetUp();
        // Opened after the base set-up, since it uses that fixture's profile() and secure_;
        // TearDown goes the other way and destroys the store first.
        store_.emplace(store::Store::init_with_secure_store(profile(), "station", true, secure_));
    }
    void TearDown() override {
        store_.reset();
        StoreTest::TearDown();
    }
    // Stores one contact with exactly these fields, without progress reports, and returns its new
    // id.
    base::Uuid add(std::string call, Fields fields) {
        model::Qso q = model::testing::minimal_qso();
        q.call = std::move(call);
        q.fields = std::move(fields);
        return store_->create_contacts_with({q}, store::quiet).front();
    }
    // Rows in the event table, read before and after a call to show how many events it wrote.
    std::int64_t events() {
        sqlite::Statement st = store_->connection().prepare("SELECT COUNT(*) FROM events");
        st.step();
        return st.column_int64(0);
    }
    base::TextMap fields_of(const base::Uuid& id) {
        const model::QsoView v = store_->view(id);
        // The placeholder entry equals no expected map, so a view without a contact fails the
        // comparison instead of dereferencing a null pointer.
        return v.qso() ? v.qso()->fields : base::TextMap{{"(no contact)", ""}};
    }
    std::optional<store::Store> store_;
};

TEST_F(FillStore, CompleteLogGivesNothingToDo) {
    const base::Uuid id = add("SP5ABC", POLAND_FIELDS);
    const std::int64_t before = events();
    const Survey s = survey(*store_);
    EXPECT_EQ(s.completed, 0u);
    EXPECT_TRUE(s.fields.empty());
    std::size_t reports = 0;
    // With nothing to complete, fill must return before its first progress report as well as write
    // nothing.
    EXPECT_EQ(fill(*store_, [&](store::Stage, std::size_t, std::size_t) { ++reports; }), 0u);
    EXPECT_EQ(reports, 0u);
    EXPECT_EQ(events(), before);
    EXPECT_EQ(fields_of(id), POLAND_FIELDS);
}

TEST_F(FillStore, IncompleteContactsGetTheirCountryFields) {
    const base::Uuid bare = add("SP5ABC", {});
    const base::Uuid kept = add("SP5XYZ", {{"CQZ", "16"}});
    const base::Uuid done = add("SP5DEF", POLAND_FIELDS);
    const std::int64_t before = events();

    // The result counts contacts changed, not fields: bare gains five and kept gains four, which
    // makes 2, and done adds nothing.
    EXPECT_EQ(fill(*store_, store::quiet), 2u);
    EXPECT_EQ(fields_of(bare), POLAND_FIELDS);
    // The zone stored beforehand survives the fill; only the other four fields come from the call.
    Fields with_own_zone = POLAND_FIELDS;
    with_own_zone["CQZ"] = "16";
    EXPECT_EQ(fields_of(kept), with_own_zone);
    EXPECT_EQ(fields_of(done), POLAND_FIELDS);
    // Each completed contact costs exactly one event, however many fields it gained.
    EXPECT_EQ(events(), before + 2);

    // Completed once, nothing is left to complete.
    EXPECT_EQ(survey(*store_).completed, 0u);
    // A second run finds the fields it wrote itself and adds no events, so filling can be
    // repeated.
    EXPECT_EQ(fill(*store_, store::quiet), 0u);
    EXPECT_EQ(events(), before + 2);
}

}  // namespace
}  // namespace kelvorn::cty
