// Convergence of the event log across devices: whatever order the records of a
// collection arrive in, page by page with events waiting for their
// predecessors, the projection a device ends up with is the one a single full
// replay of the same records gives; and devices admitted through the
// administrator's grant agree after exchanging bundles.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <filesystem>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/uuid.hpp"
#include "crypto/crypto.hpp"
#include "model/collection.hpp"
#include "model/confirmation.hpp"
#include "model/event.hpp"
#include "model/view.hpp"
#include "projection/queries.hpp"
#include "replay/rebuild.hpp"
#include "sqlite/sqlite.hpp"
#include "store/bundle.hpp"
#include "store/schema.hpp"
#include "store/stage.hpp"
#include "store/store.hpp"
#include "store/tables.hpp"
#include "support.hpp"
#include "../support/history.hpp"

namespace kelvorn::sync::testing_support {
namespace {

using ::testing::IsEmpty;

using collection_support::dump;
using collection_support::rows_of;
using history_support::card;
using history_support::derived;
using history_support::Derived;
using history_support::difference;
using history_support::expect_same;
using history_support::History;
using history_support::only_in;

std::int64_t count_of(sqlite::Connection& conn, std::string_view sql) {
    sqlite::Statement st = conn.prepare(sql);
    st.step();
    return st.column_int64(0);
}

// Sync sends events in the order of `ord`, so every node must come after its
// previous link and its parents, however its projection was reached.
void expect_ordered(store::Store& s, const std::string& what) {
    EXPECT_EQ(count_of(s.connection(),
                       "SELECT count(*) FROM nodes n JOIN nodes p ON p.digest = n.previous WHERE p.ord >= n.ord"),
              0)
        << what;
    EXPECT_EQ(count_of(s.connection(),
                       "SELECT count(*) FROM nodes n, json_each(n.parents) j JOIN nodes p ON p.digest = j.value "
                       "WHERE p.ord >= n.ord"),
              0)
        << what;
}

// Every record any of the profiles holds, each once.
struct Records {
    std::map<base::Uuid, crypto::Signed<model::Grant>> grants;
    std::map<base::Uuid, crypto::Signed<model::Revocation>> revocations;
    std::map<std::string, model::SignedEvent> events;
    std::map<std::string, crypto::Signed<model::SettingRecord>> settings;
    std::map<std::string, crypto::Signed<model::RouteRecord>> routes;
    std::map<std::string, crypto::Signed<operating::PresetRecord>> presets;

    void add(const store::Bundle& b) {
        for (const auto& g : b.grants) grants.emplace(g.body.device.id, g);
        for (const auto& r : b.revocations) revocations.emplace(r.body.device, r);
        for (const auto& e : b.events) events.emplace(model::event_digest(e), e);
        for (const auto& s : b.settings) settings.emplace(crypto::digest(s), s);
        for (const auto& r : b.routes) routes.emplace(crypto::digest(r), r);
        for (const auto& p : b.presets) presets.emplace(crypto::digest(p), p);
    }
};

class Convergence : public store::testing_support::StoreTest {
protected:
    void SetUp() override {
        StoreTest::SetUp();
        folder_ = root_;
    }
    void TearDown() override {
        devices_.clear();
        StoreTest::TearDown();
    }

    // The administrator, then two devices it admits the way a pairing does.
    void make_devices() {
        devices_.push_back(std::make_unique<store::Store>(
            store::Store::init_with_secure_store(folder_ / "d0", "base", true, secure_)));
        context_ = devices_[0]->context();
        for (const char* name : {"portable", "field"}) {
            auto s = std::make_unique<store::Store>(store::Store::init_with_secure_store(
                folder_ / ("d" + std::to_string(devices_.size())), name, false, secure_));
            s->join(context_, devices_[0]->issue_grant(s->identity().device, std::nullopt));
            devices_.push_back(std::move(s));
        }
    }

    // A profile of the collection that holds nothing yet: only the context,
    // as joining leaves it before the first sync brings the grants.
    store::Store receiver(const std::string& name) {
        store::Store s = store::Store::init_with_secure_store(folder_ / name, name, false, secure_);
        sqlite::Transaction tx(s.connection(), sqlite::Begin::immediate);
        store::set_meta(s.connection(), store::CONTEXT_KEY, context_);
        tx.commit();
        return s;
    }

    Records all_records() {
        Records r;
        for (auto& d : devices_) r.add(d->bundle());
        return r;
    }

    // Where the profiles go: one folder per history, all under the test's own.
    std::filesystem::path folder_;
    std::vector<std::unique_ptr<store::Store>> devices_;
    model::Context context_;
};

// Cuts the records into pages of random sizes in a random order. The grants
// come first, as a sync opens with them; so do the revocations with
// `membership_first`, as every sync sends them, else they land anywhere like
// everything else.
std::vector<store::Bundle> pages_of(const Records& r, std::mt19937& rng, bool membership_first) {
    std::vector<model::SignedEvent> events;
    for (const auto& entry : r.events) events.push_back(entry.second);
    std::shuffle(events.begin(), events.end(), rng);

    std::vector<store::Bundle> pages;
    for (std::size_t at = 0; at < events.size();) {
        const std::size_t size = std::uniform_int_distribution<std::size_t>(1, 9)(rng);
        store::Bundle page;
        for (std::size_t i = 0; i < size && at < events.size(); ++i) page.events.push_back(events[at++]);
        pages.push_back(std::move(page));
    }
    if (pages.empty()) pages.emplace_back();
    // A peer may send an event again, in a later page or the same one.
    for (const model::SignedEvent& e : events)
        if (std::uniform_int_distribution<int>(0, 7)(rng) == 0)
            pages[std::uniform_int_distribution<std::size_t>(0, pages.size() - 1)(rng)].events.push_back(e);
    auto anywhere = [&]() -> store::Bundle& {
        return pages[std::uniform_int_distribution<std::size_t>(0, pages.size() - 1)(rng)];
    };
    for (const auto& entry : r.revocations)
        (membership_first ? pages.front() : anywhere()).revocations.push_back(entry.second);
    for (const auto& entry : r.settings) anywhere().settings.push_back(entry.second);
    for (const auto& entry : r.routes) anywhere().routes.push_back(entry.second);
    for (const auto& entry : r.presets) anywhere().presets.push_back(entry.second);
    for (const auto& entry : r.grants) pages.front().grants.push_back(entry.second);
    return pages;
}

// Merges page after page, each carrying in front what the pages before left
// waiting, until nothing waits; the number of merges it took.
std::size_t merge_in_pages(store::Store& s, std::vector<store::Bundle> pages, std::mt19937& rng) {
    std::vector<model::SignedEvent> pending;
    std::size_t merges = 0;
    for (store::Bundle& page : pages) {
        page.events.insert(page.events.begin(), pending.begin(), pending.end());
        std::shuffle(page.events.begin(), page.events.end(), rng);
        pending = s.merge_page(std::move(page), store::quiet);
        ++merges;
    }
    // Every record has been offered by now, so each further round must place
    // something; one that places nothing would wait for ever.
    while (!pending.empty()) {
        const std::size_t before = pending.size();
        store::Bundle again;
        again.events = std::move(pending);
        pending = s.merge_page(std::move(again), store::quiet);
        ++merges;
        if (pending.size() >= before) {
            ADD_FAILURE() << pending.size() << " events wait for predecessors that every page has offered";
            break;
        }
    }
    return merges;
}

// The same records written straight into the tables, and one full rebuild.
void rebuild_from(store::Store& s, const Records& r, const model::Context& context) {
    sqlite::Connection& conn = s.connection();
    sqlite::Transaction tx(conn, sqlite::Begin::immediate);
    for (const auto& entry : r.grants)
        store::insert_json(conn, store::Table::grants, entry.first.to_string(), entry.second);
    for (const auto& entry : r.revocations)
        store::insert_json(conn, store::Table::revocations, entry.first.to_string(), entry.second);
    for (const auto& entry : r.events) store::insert_json(conn, store::Table::events, entry.first, entry.second);
    for (const auto& entry : r.settings) store::insert_json(conn, store::Table::settings, entry.first, entry.second);
    for (const auto& entry : r.routes) store::insert_json(conn, store::Table::routes, entry.first, entry.second);
    for (const auto& entry : r.presets) store::insert_json(conn, store::Table::presets, entry.first, entry.second);
    projection::rebuild(conn, context, store::quiet);
    tx.commit();
}

TEST_F(Convergence, ShuffledPagesEndWhereOneRebuildEnds) {
    std::map<std::string, int> total;
    for (const unsigned seed : {11u, 23u, 37u, 41u, 59u}) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        devices_.clear();
        folder_ = root_ / ("s" + std::to_string(seed));
        make_devices();
        History history(devices_, seed);
        history.run(45);
        devices_[0]->set_logbook_name("home " + std::to_string(seed));

        const Records records = all_records();
        std::mt19937 rng(seed * 7919u);
        store::Store rebuilt = receiver("rebuilt");
        rebuild_from(rebuilt, records, context_);

        store::Store paged = receiver("paged");
        const std::size_t merges = merge_in_pages(paged, pages_of(records, rng, true), rng);
        expect_same(paged, rebuilt, "paged merge against one rebuild");
        expect_ordered(paged, "paged merge");

        // A revocation that arrives after a purge it makes invalid cannot bring
        // back the content that purge already erased here: the events come back
        // only when offered again, as the next complete bundle offers them (see
        // LateRevocationLeavesErasedEventsAsStubsUntilOfferedAgain).
        store::Store late = receiver("late");
        merge_in_pages(late, pages_of(records, rng, false), rng);
        // Until then the two differ only in content held here no longer: the
        // same graph, some of its events stubs here.
        const std::string graph =
            "SELECT digest, device_id, sequence, previous, entity_id, event_id, parents, kind, creation, valid, "
            "refused FROM nodes ORDER BY digest";
        EXPECT_TRUE(rows_of(late.connection(), graph) == rows_of(rebuilt.connection(), graph))
            << difference(rows_of(late.connection(), graph), rows_of(rebuilt.connection(), graph));
        const std::string full = "SELECT digest FROM nodes WHERE stub=0 ORDER BY digest";
        EXPECT_THAT(only_in(rows_of(late.connection(), full), rows_of(rebuilt.connection(), full)), IsEmpty());
        EXPECT_THAT(only_in(derived(late).events, derived(rebuilt).events), IsEmpty());
        store::Bundle everything;
        for (const auto& entry : records.events) everything.events.push_back(entry.second);
        late.merge(everything);
        expect_same(late, rebuilt, "pages with the revocation anywhere, then everything once more");
        // The administrator received the same records in yet another order.
        for (auto& d : devices_) devices_[0]->merge(d->bundle());
        expect_same(*devices_[0], rebuilt, "the administrator after a last sync");
        expect_ordered(*devices_[0], "the administrator");

        // The history was not trivial: several pages, contacts left in view,
        // events that stopped counting.
        EXPECT_GT(merges, 3u);
        EXPECT_GT(history.done["create"], 0);
        EXPECT_EQ(history.done["revoke"], 1);
        EXPECT_GT(count_of(rebuilt.connection(), "SELECT count(*) FROM views"), 0);
        EXPECT_GT(count_of(rebuilt.connection(), "SELECT count(*) FROM nodes WHERE valid=0"), 0);
        std::string summary;
        for (const auto& entry : history.done) summary += entry.first + "=" + std::to_string(entry.second) + " ";
        RecordProperty("seed_" + std::to_string(seed), summary);
        for (const auto& entry : history.done) total[entry.first] += entry.second;
    }
    // Which contact an operation picks depends on ids drawn at random, so the
    // seeds fix the mix of operations only roughly; together they hold every kind.
    for (const char* kind : {"edit", "concurrent", "resolve", "delete", "restore", "confirm", "purge", "sync"})
        EXPECT_GT(total[kind], 0) << kind;
}

// The case behind the second pass above, step by step. The revoked device,
// not told yet, erases a contact from the trash; a receiver that has the
// contact's events takes that purge, which is valid as far as it knows, and
// drops their content. The revocation then makes the purge count for nothing,
// but the content is gone: the erased events stay stubs, and the contact,
// which every other device shows in the trash, has no view here. Offering the
// events again (a complete bundle does) restores the one-rebuild state. A sync
// that sends only events past the receiver's known sequences never offers
// them again, since the stubs count as known.
TEST_F(Convergence, LateRevocationLeavesErasedEventsAsStubsUntilOfferedAgain) {
    make_devices();
    store::Store& admin = *devices_[0];
    store::Store& logger = *devices_[1];
    store::Store& revoked = *devices_[2];
    const base::Uuid k = logger.create_contacts_with({contact("DL1AA")}, store::quiet).front();
    revoked.merge(logger.bundle());
    revoked.change_contacts_with({{k, revoked.raw_view(k).heads(), model::Change::deletion()}}, store::quiet);
    admin.merge(revoked.bundle());
    const store::Bundle known = admin.bundle();  // the contact and its delete, before the revocation
    const crypto::Signed<model::Revocation> revocation = admin.revoke(revoked.identity().device.id);
    ASSERT_EQ(revocation.body.through_sequence, 1u);
    ASSERT_EQ(revoked.purge({{k, revoked.raw_view(k).heads()}}), 1u);

    const Records records = all_records();
    store::Store rebuilt = receiver("rebuilt");
    rebuild_from(rebuilt, records, context_);
    ASSERT_TRUE(rebuilt.raw_view(k).deleted);  // the purge counts for nothing

    store::Store r = receiver("receiver");
    EXPECT_TRUE(r.merge_page(store::Bundle{.grants = known.grants, .events = known.events}, store::quiet).empty());
    store::Bundle purge;
    for (const auto& entry : records.events)
        if (entry.second.body.payload.kind() == model::ChangeKind::purge) purge.events.push_back(entry.second);
    ASSERT_EQ(purge.events.size(), 1u);
    EXPECT_TRUE(r.merge_page(purge, store::quiet).empty());
    EXPECT_EQ(count_of(r.connection(), "SELECT count(*) FROM events"), 1);  // the purge alone

    EXPECT_TRUE(r.merge_page(store::Bundle{.revocations = {revocation}}, store::quiet).empty());
    EXPECT_EQ(count_of(r.connection(), "SELECT count(*) FROM nodes WHERE kind='purge' AND valid=0"), 1);
    EXPECT_EQ(count_of(r.connection(), "SELECT count(*) FROM nodes WHERE stub=1"), 2);
    EXPECT_EQ(count_of(r.connection(), "SELECT count(*) FROM views"), 0);
    EXPECT_NE(r.state_hash(), rebuilt.state_hash());
    // A sync that sends only what lies past the receiver's frontiers would
    // never send these events again: the chain counts as held up to the purge.
    EXPECT_EQ(projection::frontiers(r.connection()).at(revoked.identity().device.id).sequence, 2u);

    EXPECT_TRUE(r.merge_page(store::Bundle{.events = known.events}, store::quiet).empty());
    expect_same(r, rebuilt, "the erased events offered again");
}

// ---- two profiles joined the way pairing joins them --------------------------

TEST_F(Convergence, GrantedDeviceBundleMergedIntoTheAdministratorGivesTheSameState) {
    store::Store a = store::Store::init_with_secure_store(root_ / "a", "alpha", true, secure_);
    store::Store b = store::Store::init_with_secure_store(root_ / "b", "bravo", false, secure_);
    context_ = a.context();
    const std::vector<crypto::Signed<model::Grant>> grants = a.issue_grant(b.identity().device, std::nullopt);
    ASSERT_EQ(grants.size(), 2u);
    b.join(context_, grants);

    // Contacts of both sides, one changed on B after it came over from A.
    const std::vector<base::Uuid> from_a = a.create_contacts_with({contact("DL1AA"), contact("OK2BB")}, store::quiet);
    b.merge(a.bundle());
    model::Qso changed = *b.view(from_a[0]).qso();
    changed.call = "DL1AAA";
    b.create_event(from_a[0], model::Change::put(std::move(changed)), b.raw_view(from_a[0]).heads());
    const std::vector<base::Uuid> from_b = b.create_contacts_with({contact("G3CC"), contact("F4DD")}, store::quiet);
    b.change_contacts_with({{from_b[1], b.raw_view(from_b[1]).heads(), model::Change::deletion()}}, store::quiet);
    b.confirm_contacts({{from_b[0], card("Y")}});

    a.merge(b.bundle());
    const Derived on_a = derived(a);
    const Derived on_b = derived(b);
    EXPECT_EQ(on_a.views, on_b.views);
    EXPECT_EQ(on_a.confirmations, on_b.confirmations);
    EXPECT_EQ(on_a.state_hash, on_b.state_hash);
    EXPECT_EQ(count_of(a.connection(), "SELECT count(*) FROM views"), 4);

    // A second merge finds everything present and changes nothing.
    const std::string before = dump(a.connection());
    a.merge(b.bundle());
    EXPECT_EQ(dump(a.connection()), before);
    EXPECT_EQ(a.state_hash(), on_a.state_hash);
}

}  // namespace
}  // namespace kelvorn::sync::testing_support
