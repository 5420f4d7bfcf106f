#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "confirmations/confirmations.hpp"
#include "eventlog/apply.hpp"
#include "model/event.hpp"
#include "model/view.hpp"
#include "projection/graph.hpp"
#include "store/store.hpp"
#include "support.hpp"
#include "../support/english.hpp"

namespace kelvorn::store {
namespace {

using eventlog::testing_support::contact;
using eventlog::testing_support::LogTest;
using eventlog::testing_support::message_of;
using eventlog::testing_support::Peer;
using eventlog::testing_support::with_fields;
using model::Change;
using model::EventType;
using projection::Incoming;

constexpr const char* STALE = "stale or incomplete heads: read QSO and explicitly select current heads";

class CreateTest : public LogTest {
protected:
    void SetUp() override {
        LogTest::SetUp();
        elsewhere_.emplace(peer());
    }

    model::SignedEvent write(const base::Uuid& id, Change change, std::vector<std::string> parents = {}) {
        return store_->create_event(id, std::move(change), std::move(parents));
    }
    std::vector<std::string> heads(const base::Uuid& id) { return store_->raw_view(id).heads(); }
    std::int64_t state(const base::Uuid& id) {
        sqlite::Statement st = conn().prepare("SELECT state FROM views WHERE id=?");
        st.bind_text(1, id.to_string());
        EXPECT_TRUE(st.step());
        return st.column_int64(0);
    }
    std::int64_t last_sequence() {
        auto link = projection::last_link(conn(), own_device());
        return link ? link->sequence : 0;
    }
    // This device's events, oldest first.
    std::vector<model::SignedEvent> own_events() {
        std::vector<model::SignedEvent> out;
        sqlite::Statement st = conn().prepare(
            "SELECT e.json FROM nodes n JOIN events e ON e.id = n.digest WHERE n.device_id=? ORDER BY n.sequence");
        st.bind_text(1, own_device().to_string());
        while (st.step()) out.push_back(model::signed_event_from_text(st.column_text(0)));
        return out;
    }
    // A change made on the other device from `parents`, arriving here by sync.
    void edit_elsewhere(const base::Uuid& id, std::vector<std::string> parents) {
        Incoming item = event(*elsewhere_->signer, elsewhere_->device.id, ++elsewhere_sequence_,
                              elsewhere_last_, id, EventType::qso_updated, Change::put(contact("DL9ELS")),
                              std::move(parents));
        elsewhere_last_ = item.digest;
        sqlite::Transaction tx(conn(), sqlite::Begin::immediate);
        auto applied = projection::apply_prepared(conn(), context_, {std::move(item)}, false, false, quiet);
        ASSERT_EQ(applied.applied, 1u);
        tx.commit();
    }

    std::optional<Peer> elsewhere_;
    std::uint64_t elsewhere_sequence_ = 0;
    std::optional<std::string> elsewhere_last_;
};

// ---- histories --------------------------------------------------------------

enum class Act { create, edit, edit_elsewhere, resolve_put, resolve_delete, remove, restore };

struct Step {
    Act act;
    std::optional<EventType> type;  // of the event written here; none for one from elsewhere
    std::int64_t state;             // of the view afterwards: 0 live, 1 deleted, 2 in conflict
};

struct History {
    const char* name;
    std::vector<Step> steps;
};

class HistoryTest : public CreateTest, public ::testing::WithParamInterface<History> {};

TEST_P(HistoryTest, EachChangeGetsItsTypeAndTheViewItsState) {
    const base::Uuid id = base::Uuid::v4();
    std::string creation;
    std::int64_t sequence = last_sequence();
    for (const Step& step : GetParam().steps) {
        SCOPED_TRACE(static_cast<int>(step.act));
        std::optional<model::SignedEvent> written;
        switch (step.act) {
            case Act::create: {
                written = write(id, Change::put(contact()));
                creation = model::event_digest(*written);
                break;
            }
            case Act::edit: written = write(id, Change::put(contact("DL3ABC")), heads(id)); break;
            case Act::edit_elsewhere: edit_elsewhere(id, {creation}); break;
            case Act::resolve_put: {
                // Heads named in reverse order: they are sorted first.
                std::vector<std::string> named = heads(id);
                std::reverse(named.begin(), named.end());
                written = write(id, Change::put(contact("DL4RES")), named);
                break;
            }
            case Act::resolve_delete: written = write(id, Change::deletion(), heads(id)); break;
            case Act::remove: written = write(id, Change::deletion(), heads(id)); break;
            case Act::restore: written = write(id, Change::restore(contact()), heads(id)); break;
        }
        if (written) {
            ASSERT_TRUE(step.type);
            EXPECT_EQ(written->body.event_type, *step.type);
            EXPECT_EQ(written->body.sequence, static_cast<std::uint64_t>(++sequence));
            EXPECT_TRUE(std::is_sorted(written->body.parents.begin(), written->body.parents.end()));
            // A contact change carries no confirmation: exactly one event.
            EXPECT_EQ(last_sequence(), sequence);
        }
        EXPECT_EQ(state(id), step.state);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Contacts, HistoryTest,
    ::testing::Values(
        History{"EditDeleteTwiceRestore",
                {{Act::create, EventType::qso_created, 0},
                 {Act::edit, EventType::qso_updated, 0},
                 {Act::remove, EventType::qso_deleted, 1},
                 {Act::remove, EventType::qso_deleted, 1},
                 {Act::restore, EventType::qso_restored, 0}}},
        History{"ConflictResolvedByCorrection",
                {{Act::create, EventType::qso_created, 0},
                 {Act::edit, EventType::qso_updated, 0},
                 {Act::edit_elsewhere, std::nullopt, 2},
                 {Act::resolve_put, EventType::conflict_resolved, 0},
                 {Act::remove, EventType::qso_deleted, 1},
                 {Act::restore, EventType::qso_restored, 0}}},
        History{"ConflictResolvedByDeletion",
                {{Act::create, EventType::qso_created, 0},
                 {Act::edit, EventType::qso_updated, 0},
                 {Act::edit_elsewhere, std::nullopt, 2},
                 {Act::resolve_delete, EventType::conflict_resolved, 1},
                 {Act::restore, EventType::qso_restored, 0}}}),
    [](const ::testing::TestParamInfo<History>& info) { return std::string(info.param.name); });

// ---- refusals ---------------------------------------------------------------

TEST_F(CreateTest, TheRoomLeftShrinksByEveryEventWritten) {
    EXPECT_EQ(store_->room(), 2'000'000u);
    const base::Uuid id = base::Uuid::v4();
    write(id, Change::put(contact()));
    write(id, Change::deletion(), heads(id));
    EXPECT_EQ(store_->room(), 2'000'000u - static_cast<std::uint64_t>(count("SELECT count(*) FROM nodes")));
    EXPECT_EQ(store_->room(), 1'999'998u);
}

TEST_F(CreateTest, RefusalsLeaveEveryTableAsItWas) {
    const kelvorn::test::InEnglish in_english;
    const base::Uuid live = base::Uuid::v4();
    write(live, Change::put(contact()));
    const std::string superseded = heads(live).front();
    write(live, Change::put(contact("DL3ABC")), heads(live));

    const base::Uuid trashed = base::Uuid::v4();
    write(trashed, Change::put(contact()));
    write(trashed, Change::deletion(), heads(trashed));

    const base::Uuid conflict = base::Uuid::v4();
    write(conflict, Change::put(contact()));
    const std::string root = heads(conflict).front();
    write(conflict, Change::put(contact("DL3ABC")), {root});
    edit_elsewhere(conflict, {root});
    ASSERT_EQ(heads(conflict).size(), 2u);

    model::Qso invalid = contact();
    invalid.band.clear();

    struct Case {
        const char* name;
        base::Uuid id;
        Change change;
        std::vector<std::string> parents;
        std::string message;
    };
    const std::vector<Case> cases{
        {"put after delete", trashed, Change::put(contact()), heads(trashed), "deleted QSO requires restore"},
        {"invalid contact comes first", trashed, Change::put(invalid), heads(trashed), "invalid band"},
        {"restore of a live contact", live, Change::restore(contact()), heads(live), "restore requires a tombstone"},
        {"restore of an absent contact", base::Uuid::v4(), Change::restore(contact()), {},
         "restore requires a tombstone"},
        {"delete of an absent contact", base::Uuid::v4(), Change::deletion(), {}, "cannot delete absent QSO"},
        {"new contact naming parents", base::Uuid::v4(), Change::put(contact()), {superseded}, STALE},
        {"superseded head", live, Change::put(contact("DL5OLD")), {superseded}, STALE},
        {"duplicated parent", live, Change::put(contact("DL5OLD")), {heads(live)[0], heads(live)[0]}, STALE},
        {"one head of a conflict", conflict, Change::put(contact("DL5OLD")), {heads(conflict)[1]}, STALE},
        {"purge", trashed, Change::purge({}), heads(trashed), "erasing goes through Store::purge"},
        {"confirm", live, Change::confirm(model::Confirmation{"lotw_rcvd", {{"LOTW_QSL_RCVD", "Y"}}, {}, {}}),
         {}, "a confirmation is written with its contact"},
    };
    const std::string before = dump();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(message_of([&] { write(c.id, c.change, c.parents); }), c.message);
        EXPECT_EQ(dump(), before);
    }
}

TEST_F(CreateTest, PurgeAndConfirmAreRefusedBeforeTheIdentityIsRead) {
    conn().execute("DELETE FROM meta WHERE id='identity'");
    const base::Uuid id = base::Uuid::v4();
    EXPECT_EQ(message_of([&] { write(id, Change::purge({})); }), "erasing goes through Store::purge");
    EXPECT_EQ(message_of([&] { write(id, Change::confirm({})); }), "a confirmation is written with its contact");
    // What any other kind meets first.
    EXPECT_EQ(message_of([&] { write(id, Change::put(contact())); }), "missing metadata");
}

// ---- the confirmation plan --------------------------------------------------

TEST_F(CreateTest, NewlyFilledServiceStatusIsOnlyAConfirmation) {
    const base::Uuid id = base::Uuid::v4();
    write(id, Change::put(contact()));
    const model::SignedEvent first =
        write(id, Change::put(with_fields(contact(), {{"LOTW_QSL_RCVD", "Y"}})), heads(id));
    EXPECT_EQ(first.body.event_type, EventType::qso_confirmed);
    EXPECT_TRUE(first.body.parents.empty());
    EXPECT_EQ(own_events().size(), 2u);

    EXPECT_FALSE(store_->raw_view(id).qso()->fields.contains("LOTW_QSL_RCVD"));
    EXPECT_EQ(store_->view(id).qso()->fields.at("LOTW_QSL_RCVD"), "Y");
}

TEST_F(CreateTest, CorrectionWithAConfirmationWritesTheContactFirst) {
    const base::Uuid id = base::Uuid::v4();
    write(id, Change::put(contact()));
    const model::SignedEvent first =
        write(id, Change::put(with_fields(contact("DL3ABC"), {{"LOTW_QSL_RCVD", "Y"}})), heads(id));
    const std::vector<model::SignedEvent> events = own_events();
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(first, events[1]);
    EXPECT_EQ(events[1].body.event_type, EventType::qso_updated);
    EXPECT_FALSE(events[1].body.payload.qso()->fields.contains("LOTW_QSL_RCVD"));
    EXPECT_EQ(events[2].body.event_type, EventType::qso_confirmed);
    EXPECT_EQ(events[2].body.sequence, events[1].body.sequence + 1);
    EXPECT_EQ(events[2].body.previous_event_hash, model::event_digest(events[1]));
    // Bound to the contact as corrected.
    EXPECT_EQ(events[2].body.payload.confirmation()->matched, confirmations::key(contact("DL3ABC")));
}

TEST_F(CreateTest, QrzReceivedStatusComesWithCreationOnly) {
    const model::Qso confirmed = with_fields(contact(), {{"APP_KELVORN_QRZ_QSL_RCVD", "Y"}});
    const base::Uuid created = base::Uuid::v4();
    write(created, Change::put(confirmed));
    ASSERT_EQ(own_events().size(), 2u);
    EXPECT_EQ(own_events()[1].body.payload.confirmation()->channel, "qrz_rcvd");

    const base::Uuid edited = base::Uuid::v4();
    write(edited, Change::put(contact()));
    // Only the status changed: nothing of it is written, the contact event is.
    const model::SignedEvent same = write(edited, Change::put(confirmed), heads(edited));
    EXPECT_EQ(same.body.event_type, EventType::qso_updated);
    write(edited, Change::put(with_fields(contact("DL3ABC"), {{"APP_KELVORN_QRZ_QSL_RCVD", "Y"}})), heads(edited));
    for (const model::SignedEvent& e : own_events())
        if (e.body.entity_id == edited) {
            EXPECT_NE(e.body.event_type, EventType::qso_confirmed);
        }
}

TEST_F(CreateTest, RestoreKeepsWhatTheContactHolds) {
    const base::Uuid id = base::Uuid::v4();
    write(id, Change::put(with_fields(contact(), {{"LOTW_QSL_RCVD", "Y"}})));
    write(id, Change::deletion(), heads(id));
    const std::size_t before = own_events().size();
    // The channel already holds a confirmation, even one that differs.
    write(id, Change::restore(with_fields(contact(), {{"LOTW_QSL_RCVD", "N"}, {"EQSL_QSL_RCVD", "Y"}})), heads(id));
    const std::vector<model::SignedEvent> events = own_events();
    ASSERT_EQ(events.size(), before + 2);
    EXPECT_EQ(events[before].body.event_type, EventType::qso_restored);
    EXPECT_EQ(events[before + 1].body.payload.confirmation()->channel, "eqsl_rcvd");
}

// ---- the caller's step ------------------------------------------------------

TEST_F(CreateTest, AFailingStepUndoesTheWholeChange) {
    const base::Uuid id = base::Uuid::v4();
    write(id, Change::put(contact()));
    const std::int64_t sequence = last_sequence();
    const std::string before = dump();
    EXPECT_EQ(message_of([&] {
                  store_->create_event_atomic(id, Change::put(with_fields(contact("DL3ABC"), {{"QSL_RCVD", "Y"}})),
                                              heads(id), [](sqlite::Connection& c) {
                                                  c.execute("INSERT INTO meta(id,json) VALUES ('receipt','1')");
                                                  throw Error("entry changed meanwhile");
                                              });
              }),
              "entry changed meanwhile");
    EXPECT_EQ(last_sequence(), sequence);
    EXPECT_EQ(dump(), before);
}

TEST_F(CreateTest, AStepWritesWithTheChange) {
    const base::Uuid id = base::Uuid::v4();
    int calls = 0;
    store_->create_event_atomic(id, Change::put(contact()), {}, [&](sqlite::Connection& c) {
        ++calls;
        // The step sees the change already projected.
        sqlite::Statement st = c.prepare("SELECT count(*) FROM views WHERE id=?");
        st.bind_text(1, id.to_string());
        st.step();
        EXPECT_EQ(st.column_int64(0), 1);
        c.execute("INSERT INTO meta(id,json) VALUES ('receipt','1')");
    });
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(count("SELECT count(*) FROM meta WHERE id='receipt'"), 1);
}

// ---- changed views ----------------------------------------------------------

TEST_F(CreateTest, ViewsSinceCarryConfirmationsAndKeepTheCursor) {
    const base::Uuid id = base::Uuid::v4();
    write(id, Change::put(with_fields(contact(), {{"LOTW_QSL_RCVD", "Y"}})));
    Store::ChangedViews changed = store_->views_since(0);
    ASSERT_EQ(changed.views.size(), 1u);
    EXPECT_EQ(changed.views[0]->qso()->fields.at("LOTW_QSL_RCVD"), "Y");
    EXPECT_GT(changed.cursor, 0);

    const std::int64_t beyond = changed.cursor + 100;
    Store::ChangedViews none = store_->views_since(beyond);
    EXPECT_TRUE(none.views.empty());
    EXPECT_EQ(none.cursor, beyond);
}

}  // namespace
}  // namespace kelvorn::store
