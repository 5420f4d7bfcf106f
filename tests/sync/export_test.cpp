// The whole-collection export and the cap on events carried between pages.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support.hpp"
#include "../support/english.hpp"

namespace kelvorn::sync::testing_support {
namespace {


// Checks what bundle() gives for a whole profile and how check_pending_events limits the events
// held back between pages. The export tests write rows through B's store, or straight into a
// table, and compare what comes out with what was stored. The cap test needs no stored rows: it
// builds event lists exactly at a limit and one step past it.
class Export : public SyncTest {};

TEST_F(Export, EmptyProfileExportsElevenEmptyLists) {
    // The profile is initialised but joins no collection, and the export still works: bundle()
    // needs no context.
    store::Store lone = store::Store::init_with_secure_store(root_ / "lone", "lone", false, secure_);
    EXPECT_EQ(lone.bundle(), store::Bundle{});
}

// Each table in ascending row id, nothing filtered out, every element as stored.
TEST_F(Export, ListsEveryTableInRowIdOrder) {
    write_on_b(b_history());
    b_->write_setting("logbook_name", "home");
    const store::Bundle b = b_->bundle();

    std::vector<std::string> event_ids;
    for (const auto& e : b.events) event_ids.push_back(model::event_digest(e));
    EXPECT_EQ(event_ids.size(), 5u);
    EXPECT_TRUE(std::is_sorted(event_ids.begin(), event_ids.end()));
    std::vector<std::string> grant_ids;
    for (const auto& g : b.grants) grant_ids.push_back(g.body.device.id.to_string());
    EXPECT_TRUE(std::is_sorted(grant_ids.begin(), grant_ids.end()));
    EXPECT_EQ(grant_ids.size(), 2u);
    ASSERT_EQ(b.settings.size(), 1u);
    // The deleted contact's events are exported as stored.
    EXPECT_EQ(count(b_->connection(), "SELECT count(*) FROM events"), 5);

    // Its JSON carries every element's stored text, so every digest.
    const store::Bundle read = store::Bundle::from_bytes(b.to_json());
    for (std::size_t i = 0; i < read.events.size(); ++i) EXPECT_EQ(model::event_digest(read.events[i]), event_ids[i]);
}

TEST_F(Export, DamagedRowFailsTheExport) {
    // The row goes in by plain SQL, past the store's own writers. The export parses it and fails
    // at the 1, the ninth character of {"body":1}.
    sqlite::Statement st = b_->connection().prepare("INSERT INTO settings(id,json) VALUES ('x','{\"body\":1}')");
    st.run();
    EXPECT_EQ(message_of([&] { b_->bundle(); }),
              "invalid type: integer `1`, expected struct SettingRecord at line 1 column 9");
}

// An event's text grown by its comment to exactly the size wanted.
model::SignedEvent sized(const model::SignedEvent& base, std::size_t array_bytes) {
    model::SignedEvent e = base;
    model::Qso q = contact();
    q.comment = "";
    e.body.payload = model::Change::put(q);
    const std::size_t empty = json::compact(e).size() + 2;  // "[" and "]"
    // Each x adds one byte to the JSON, so the comment fills what the event leaves free: 1000
    // bytes when empty and 5000 wanted give 4000 letters. The signature is not renewed, as the cap
    // is about size.
    q.comment = std::string(array_bytes - empty, 'x');
    e.body.payload = model::Change::put(q);
    return e;
}

TEST_F(Export, PendingEventsAreCappedByCountAndSize) {
    const kelvorn::test::InEnglish in_english;
    // A deletion keeps the event short: 16384 copies fit in 16 MiB only if each takes at most 1024
    // bytes, else the size cap would be met before the count cap.
    const model::SignedEvent one = event(b_member_, 2, nullptr, base::Uuid::v4(), model::Change::deletion());
    std::vector<model::SignedEvent> many(store::MAX_PENDING_EVENTS, one);
    EXPECT_NO_THROW(store::check_pending_events(many));
    many.push_back(one);
    EXPECT_EQ(message_of([&] { store::check_pending_events(many); }), "pending dependencies exceed 16384 events");
    EXPECT_NO_THROW(store::check_pending_events({}));

    const model::SignedEvent exact = sized(one, 16 * 1024 * 1024);
    {
        json::CompactWriter w;
        model::write_signed_events(w, std::span<const model::SignedEvent>(&exact, 1));
        ASSERT_EQ(w.text().size(), 16u * 1024 * 1024);
    }
    EXPECT_NO_THROW(store::check_pending_events(std::vector<model::SignedEvent>{exact}));
    const model::SignedEvent over = sized(one, 16 * 1024 * 1024 + 1);
    EXPECT_EQ(message_of([&] { store::check_pending_events(std::vector<model::SignedEvent>{over}); }),
              "pending dependencies exceed 16 MiB");
}

}  // namespace
}  // namespace kelvorn::sync::testing_support
