/*
 * Exercises the log value a facade keeps between calls: a store writes contacts, and `log` brings
 * the facade's value up to the newest state. The fixture's store and the facade work on the same
 * logbook, so a write through `s()` shows in the next `desktop_->log(s())`. Results are shared
 * pointers, and two equal results are the same object, which is how reuse is told from a rebuild.
 * Rows damaged by plain SQL show which rows a call reads, since reading one fails. The last test
 * refreshes one facade from several threads during writes and compares the end state with the
 * store.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "../support/collection.hpp"
#include "desktop/log/view_cells.hpp"
#include "support.hpp"

namespace kelvorn::desktop::test {
namespace {


class LogCacheTest : public DesktopTest {
protected:
    void SetUp() override {
        DesktopTest::SetUp();
        store_.emplace(init());
        std::vector<model::Qso> contacts{collection_support::contact("DL1AAA"), collection_support::contact("DL2BBB"), collection_support::contact("DL3CCC")};
        ids_ = store_->create_contacts_with(std::move(contacts), store::quiet);
        desktop_ = facade();
    }
    store::Store& s() { return *store_; }
    // Names the current heads as parents, so the new version follows them instead of standing
    // beside them as a conflict.
    void correct(const base::Uuid& id, std::string call) {
        model::Qso q = *s().view(id).qso();
        q.call = std::move(call);
        s().create_event(id, model::Change::put(std::move(q)), s().view(id).heads());
    }
    // Overwrites a view row without counting a change, as damage on disk would.
    void damage(const base::Uuid& id, std::string_view json) {
        sqlite::Statement st = s().connection().prepare("UPDATE views SET json = ?1 WHERE id = ?2");
        st.bind_text(1, json).bind_text(2, id.to_string());
        st.run();
    }
    std::string row(const base::Uuid& id) {
        sqlite::Statement st = s().connection().prepare("SELECT json FROM views WHERE id = ?1");
        st.bind_text(1, id.to_string());
        EXPECT_TRUE(st.step());
        // The text is copied into a string here, before the statement it came from is destroyed.
        return std::string(st.column_text(0));
    }

    std::optional<store::Store> store_;
    std::vector<base::Uuid> ids_;
    std::shared_ptr<Desktop> desktop_;
};

TEST_F(LogCacheTest, RefreshReadsOnlyWhatChanged) {
    const auto first = desktop_->log(s());
    ASSERT_EQ(first->views->size(), 3u);
    EXPECT_FALSE(first->version.is_nil());
    // Pointer equality: the facade kept the very object it handed out.
    EXPECT_EQ(desktop_->cached_log(), first);
    // Nothing changed: the very same value.
    EXPECT_EQ(desktop_->log(s()), first);

    // A damaged row that no change counted is never read again.
    damage(ids_[0], "{");
    // With row 0 unreadable, this refresh can only succeed if it reads the new row and leaves the
    // old ones alone.
    const base::Uuid added = base::Uuid::v4();
    s().create_event(added, model::Change::put(collection_support::contact("SP9ZZZ")), {});
    const auto second = desktop_->log(s());
    ASSERT_EQ(second->views->size(), 4u);
    EXPECT_EQ(second->find(ids_[0]), first->find(ids_[0]));  // shared, not parsed again
    // The three contacts of `SetUp` keep positions 0 to 2, so the new one is appended at 3.
    EXPECT_EQ((*second->views)[3]->id, added);
    EXPECT_GT(second->cursor, first->cursor);

    // Two changes of one contact: only the newest view, in the old place.
    const std::size_t place = *first->positions->find(ids_[1]);
    correct(ids_[1], "DL2BBC");
    correct(ids_[1], "DL2BBD");
    const auto third = desktop_->log(s());
    ASSERT_EQ(third->views->size(), 4u);
    EXPECT_EQ(*third->positions->find(ids_[1]), place);
    EXPECT_EQ((*third->views)[place]->qso()->call, "DL2BBD");
    EXPECT_EQ(third->positions->size(), 4u);

    // A confirmation alone shows too.
    s().confirm_contacts({{ids_[2], collection_support::lotw()}});
    const auto fourth = desktop_->log(s());
    ASSERT_NE(fourth, third);
    EXPECT_EQ(fourth->find(ids_[2])->qso()->fields.at("LOTW_QSL_RCVD"), "Y");
}

TEST_F(LogCacheTest, AVanishedViewForcesAFullLoadThatMayFail) {
    const auto loaded = desktop_->log(s());
    // A purge removes a view row and gives the views a new version.
    s().create_event(ids_[2], model::Change::deletion(), s().view(ids_[2]).heads());
    // The count of purged rows is checked first; without a removed view the next load would have
    // no reason to read all rows.
    ASSERT_EQ(s().purge({{ids_[2], s().view(ids_[2]).heads()}}), 1u);
    const std::string good = row(ids_[0]);
    damage(ids_[0], "{");
    try {
        (void)desktop_->log(s());
        ADD_FAILURE() << "a damaged row was loaded";
    } catch (const Error& e) {
        EXPECT_EQ(e.full_message(), "EOF while parsing an object at line 1 column 1");
    }
    // The failed load leaves the previous value in place, still with its three views.
    EXPECT_EQ(desktop_->cached_log(), loaded);

    damage(ids_[0], good);
    const auto reloaded = desktop_->log(s());
    EXPECT_NE(reloaded->version, loaded->version);
    // Three contacts less the purged one. The load succeeds once the row's saved text is back.
    ASSERT_EQ(reloaded->views->size(), 2u);
    EXPECT_EQ(reloaded->find(ids_[2]), nullptr);
    EXPECT_NE(reloaded->find(ids_[0]), nullptr);
}

TEST_F(LogCacheTest, WithoutAViewsVersionNothingIsKept) {
    s().connection().execute("DELETE FROM meta WHERE id = 'views_version'");
    const auto a = desktop_->log(s());
    EXPECT_EQ(a->views->size(), 3u);
    EXPECT_TRUE(a->version.is_nil());
    EXPECT_EQ(desktop_->cached_log(), nullptr);
    // `a` is still held, so a second value cannot reuse its address and the inequality proves a
    // rebuild.
    EXPECT_NE(desktop_->log(s()), a);
}

TEST_F(LogCacheTest, AFullLoadLaysConfirmationsOverAsOneViewAtATimeDoes) {
    // More contacts than are confirmed one by one, with cards and services,
    // some confirmed again later and some edited away from their service key.
    std::vector<model::Qso> contacts;
    for (int i = 0; i < 90; ++i) {
        model::Qso q = collection_support::contact("DL" + std::to_string(i) + "AB");
        if (i % 2 == 0) q.fields["LOTW_QSL_RCVD"] = "Y";
        if (i % 3 == 0) q.fields["QSL_RCVD"] = "Y";
        contacts.push_back(std::move(q));
    }
    const std::vector<base::Uuid> ids = s().create_contacts_with(std::move(contacts), store::quiet);
    // Every fifth contact gets a later confirmation and every seventh a new call afterwards, so
    // contacts 0, 35 and 70 get both, in that order.
    for (int i = 0; i < 90; i += 5) s().confirm_contacts({{ids[i], collection_support::lotw("V")}});
    for (int i = 0; i < 90; i += 7) correct(ids[i], "SP" + std::to_string(i) + "QQ");
    const auto cache = desktop_->log(s());
    // The 90 contacts made here and the three of `SetUp`.
    ASSERT_EQ(cache->views->size(), 93u);
    for (const auto& view : *cache->views) EXPECT_EQ(*view, s().view(view->id)) << view->id.to_string();
}

// The history index and the map rows' texts a facade built last are its own:
// a newer value of that facade patches them, and they go with the facade.
TEST_F(LogCacheTest, TheLogViewsCellsGoWithTheirFacade) {
    // Weak pointers watch the two objects without keeping them alive, so their expiry shows who
    // else held them.
    std::weak_ptr<const HistoryIndex> index;
    std::weak_ptr<const RowTexts> texts;
    {
        // Another facade of the same logbook builds its own.
        auto other = facade();
        const auto others = history_index(*other->log(s()));
        const auto first = desktop_->log(s());
        EXPECT_NE(history_index(*first), others);
        (void)row_texts(*first);
        correct(ids_[1], "DL2XYZ");
        const auto next = desktop_->log(s());
        ASSERT_NE(next, first);
        index = history_index(*next);
        texts = row_texts(*next);
        // The patched index has the new call and has dropped the old one, so the patch removes as
        // well as adds.
        EXPECT_EQ(index.lock()->by_base_call.count("DL2XYZ"), 1u);
        EXPECT_EQ(index.lock()->by_base_call.count("DL2BBB"), 0u);
    }
    EXPECT_FALSE(index.expired());  // the facade's last value holds them
    // The local values went with the block above, so the facade is the last holder and its end
    // must free both objects.
    desktop_.reset();
    EXPECT_TRUE(index.expired());
    EXPECT_TRUE(texts.expired());
}

TEST_F(LogCacheTest, ConcurrentRefreshersAgreeWithTheStore) {
    std::atomic<bool> writing{true};
    // One slot for each thread, so the readers write their messages without a lock.
    std::vector<std::string> failures(8);
    {
        // The threads are joined when this vector is destroyed at the end of the block, so
        // `writing` must be false by then or the readers would loop on and the join would not
        // return.
        std::vector<std::jthread> readers;
        for (std::size_t t = 0; t < 8; ++t)
            readers.emplace_back([this, &writing, &failures, t] {
                try {
                    store::Store own = desktop_->open();
                    std::size_t last = 0;
                    while (writing.load()) {
                        const auto cache = desktop_->log(own);
                        // Every value is whole: each position names its own view.
                        for (const auto& [id, at] : cache->positions->entries())
                            if ((*cache->views)[at]->id != id) throw Error("index out of step");
                        last = cache->views->size();
                    }
                    (void)last;
                } catch (const Error& e) {
                    // An exception leaving a thread's function would end the whole process, so the
                    // message is stored and checked after the join.
                    failures[t] = e.full_message();
                }
            });
        store::Store writer = desktop_->open();
        for (int i = 0; i < 60; ++i) {
            const base::Uuid id = base::Uuid::v4();
            writer.create_event(id, model::Change::put(collection_support::contact("SP" + std::to_string(i) + "W")), {});
            // Twenty of the 60 rounds also edit the same old contact, so refreshes meet both
            // appended and replaced views.
            if (i % 3 == 0) {
                model::Qso q = *writer.view(ids_[0]).qso();
                q.comment = std::to_string(i);
                writer.create_event(ids_[0], model::Change::put(std::move(q)), writer.view(ids_[0]).heads());
            }
        }
        writing = false;
    }
    for (const std::string& f : failures) EXPECT_EQ(f, "");
    const auto final_cache = desktop_->log(s());
    std::map<base::Uuid, model::QsoView> expected;
    for (model::QsoView& v : s().views()) expected.emplace(v.id, std::move(v));
    // 63 contacts: the three of `SetUp` and the 60 written above.
    ASSERT_EQ(final_cache->views->size(), expected.size());
    for (const auto& view : *final_cache->views) EXPECT_EQ(*view, expected.at(view->id));
}

}  // namespace
}  // namespace kelvorn::desktop::test
