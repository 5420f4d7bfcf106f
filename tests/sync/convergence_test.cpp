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

namespace kelvorn::sync::testing_support {
namespace {

using ::testing::IsEmpty;

using collection_support::dump;
using collection_support::rows_of;

// What the projection derived, without what only records when a row was
// written: the node order of arrival and the views' change counter.
struct Derived {
    std::string views;
    std::string nodes;
    std::string confirmations;
    std::string events;
    std::string state_hash;
};

Derived derived(store::Store& s) {
    Derived d;
    d.views = rows_of(s.connection(), "SELECT id, json, digest, state FROM views ORDER BY id");
    d.nodes = rows_of(s.connection(),
                      "SELECT digest, device_id, sequence, previous, entity_id, event_id, parents, kind, creation, "
                      "stub, valid, refused FROM nodes ORDER BY digest");
    d.confirmations = rows_of(s.connection(), "SELECT * FROM confirmations ORDER BY digest");
    d.events = rows_of(s.connection(), "SELECT id, json FROM events ORDER BY id");
    d.state_hash = s.state_hash();
    return d;
}

// The lines of `text` that `other` does not hold, as often as they are missing.
std::vector<std::string> only_in(const std::string& text, const std::string& other) {
    auto lines = [](const std::string& t) {
        std::multiset<std::string> out;
        std::size_t at = 0;
        while (at < t.size()) {
            const std::size_t end = t.find('\n', at);
            out.insert(t.substr(at, end - at));
            at = end == std::string::npos ? t.size() : end + 1;
        }
        return out;
    };
    const std::multiset<std::string> a = lines(text);
    const std::multiset<std::string> b = lines(other);
    std::vector<std::string> out;
    std::set_difference(a.begin(), a.end(), b.begin(), b.end(), std::back_inserter(out));
    return out;
}

// "-" what was got, "+" what was wanted: the dumps run to hundreds of lines,
// of which a failure changes a few.
std::string difference(const std::string& got, const std::string& want) {
    std::string out;
    for (const std::string& line : only_in(got, want)) out += "- " + line + '\n';
    for (const std::string& line : only_in(want, got)) out += "+ " + line + '\n';
    return out;
}

void expect_same(store::Store& got, store::Store& want, const std::string& what) {
    const Derived g = derived(got);
    const Derived w = derived(want);
    EXPECT_TRUE(g.views == w.views) << what << ": views\n" << difference(g.views, w.views);
    EXPECT_TRUE(g.nodes == w.nodes) << what << ": nodes\n" << difference(g.nodes, w.nodes);
    EXPECT_TRUE(g.confirmations == w.confirmations)
        << what << ": confirmations\n" << difference(g.confirmations, w.confirmations);
    EXPECT_TRUE(g.events == w.events) << what << ": events\n" << difference(g.events, w.events);
    EXPECT_EQ(g.state_hash, w.state_hash) << what;
}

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

model::Confirmation card(std::string received) {
    model::Confirmation c;
    c.channel = "card_rcvd";
    c.fields = {{"QSL_RCVD", std::move(received)}};
    return c;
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

// ---- a random history --------------------------------------------------------

// Drives a seeded sequence of operations over the three devices. Device 2 is
// revoked by the administrator late in the history; until a sync tells it so
// it goes on writing, and those events stop counting everywhere.
class History {
public:
    History(std::vector<std::unique_ptr<store::Store>>& devices, unsigned seed) : devices_(devices), rng_(seed) {}

    void run(int steps) {
        const int revoke_at = steps * 2 / 3 + pick(steps / 6);
        for (int step = 0; step < steps; ++step) {
            if (step == revoke_at) revoke();
            const std::size_t d = writer();
            switch (pick(12)) {
                case 0:
                case 1: create(d); break;
                case 2:
                case 3: edit(d); break;
                case 4: concurrent_edit(); break;
                case 5: resolve(d); break;
                case 6: remove(d); break;
                case 7: restore(d); break;
                case 8: confirm(d); break;
                case 9: purge(d); break;
                default: sync(); break;
            }
        }
        if (!revoked_) revoke();
        // The revoked device learns of its revocation and can no longer write.
        devices_[REVOKED]->merge(devices_[0]->bundle());
        EXPECT_EQ(store::testing_support::message_of([&] {
                      devices_[REVOKED]->create_contacts_with({contact("OK1LATE")}, store::quiet);
                  }),
                  "device revoked");
        told_ = true;
    }

    // What the history exercised, so the test can tell it was not trivial.
    std::map<std::string, int> done;

private:
    static constexpr std::size_t REVOKED = 2;

    std::size_t pick(std::size_t n) { return n == 0 ? 0 : std::uniform_int_distribution<std::size_t>(0, n - 1)(rng_); }
    bool coin() { return pick(2) == 0; }

    std::size_t writer() { return told_ ? pick(2) : pick(devices_.size()); }

    std::string call() {
        static constexpr std::array<const char*, 8> calls = {"DL1AA", "OK2BB", "G3CC",  "F4DD",
                                                             "SP5EE", "HA6FF", "OE7GG", "PA8HH"};
        return std::string(calls[pick(calls.size())]) + std::to_string(pick(10));
    }

    // Views of device `d` that pass `want`, one of them at random.
    template <class F>
    std::optional<model::QsoView> any_view(std::size_t d, F want) {
        std::vector<model::QsoView> fit;
        for (model::QsoView& v : devices_[d]->views())
            if (want(v)) fit.push_back(std::move(v));
        if (fit.empty()) return std::nullopt;
        return fit[pick(fit.size())];
    }
    static bool plain(const model::QsoView& v) { return !v.deleted && !v.conflict && v.qso(); }

    void create(std::size_t d) {
        std::vector<model::Qso> batch;
        for (std::size_t n = 1 + pick(3); n > 0; --n) {
            model::Qso q = contact(call());
            // Some contacts arrive with a card already received: the writer
            // turns that into a confirmation event of its own.
            if (coin()) q.fields["QSL_RCVD"] = "Y";
            batch.push_back(std::move(q));
        }
        devices_[d]->create_contacts_with(std::move(batch), store::quiet);
        ++done["create"];
    }

    void edit(std::size_t d) {
        const auto v = any_view(d, plain);
        if (!v) return create(d);
        model::Qso q = *v->qso();
        q.call = call();
        if (coin()) q.comment = "edited " + std::to_string(pick(100));
        if (coin()) {
            devices_[d]->create_event(v->id, model::Change::put(std::move(q)), v->heads());
        } else {
            devices_[d]->change_contacts_with({{v->id, v->heads(), model::Change::put(std::move(q))}}, store::quiet);
        }
        ++done["edit"];
    }

    // Two devices change one contact from the same heads: a conflict once both
    // changes meet.
    void concurrent_edit() {
        const std::size_t first = writer();
        std::size_t second = writer();
        if (second == first) second = (first + 1) % (told_ ? 2 : devices_.size());
        if (second == first) return;
        if (!merge_allowed(first, second)) return;
        merge(first, second);
        if (told_ && (first == REVOKED || second == REVOKED)) return;
        const auto v = any_view(first, plain);
        if (!v) return;
        // The revoked device's contacts written after the revocation stay its own.
        const std::vector<model::QsoView> there = devices_[second]->views();
        const bool same = std::any_of(there.begin(), there.end(), [&](const model::QsoView& t) {
            return t.id == v->id && t.heads() == v->heads();
        });
        if (!same) return;
        model::Qso a = *v->qso();
        a.call = call();
        devices_[first]->create_event(v->id, model::Change::put(std::move(a)), v->heads());
        if (coin()) {
            devices_[second]->create_event(v->id, model::Change::deletion(), v->heads());
        } else {
            model::Qso b = *v->qso();
            b.comment = "other side";
            devices_[second]->create_event(v->id, model::Change::put(std::move(b)), v->heads());
        }
        ++done["concurrent"];
    }

    void resolve(std::size_t d) {
        const auto v = any_view(d, [](const model::QsoView& v) { return v.conflict; });
        if (!v) return sync();
        model::Qso q = contact(call());
        for (const model::Variant& variant : v->variants)
            if (const model::Qso* kept = variant.change.qso()) q = *kept;
        q.comment = "resolved";
        // A conflict with a delete among its heads is in the trash: only a
        // restore brings it back.
        model::Change change = v->deleted ? model::Change::restore(std::move(q)) : model::Change::put(std::move(q));
        devices_[d]->create_event(v->id, std::move(change), v->heads());
        ++done["resolve"];
    }

    void remove(std::size_t d) {
        const auto v = any_view(d, [](const model::QsoView& v) { return !v.deleted; });
        if (!v) return create(d);
        // The batch writer takes a conflict only one contact at a time.
        if (v->conflict)
            devices_[d]->create_event(v->id, model::Change::deletion(), v->heads());
        else
            devices_[d]->change_contacts_with({{v->id, v->heads(), model::Change::deletion()}}, store::quiet);
        ++done["delete"];
    }

    void restore(std::size_t d) {
        const auto v = any_view(d, [](const model::QsoView& v) { return v.deleted && !v.conflict; });
        if (!v) return remove(d);
        const std::map<base::Uuid, model::Qso> trash = devices_[d]->trashed();
        model::Qso q = trash.contains(v->id) ? trash.at(v->id) : contact(call());
        q.comment = "restored";
        devices_[d]->create_event(v->id, model::Change::restore(std::move(q)), v->heads());
        ++done["restore"];
    }

    void confirm(std::size_t d) {
        const auto v = any_view(d, plain);
        if (!v) return create(d);
        static constexpr std::array<const char*, 3> values = {"Y", "N", "R"};
        devices_[d]->confirm_contacts({{v->id, card(values[pick(values.size())])}});
        ++done["confirm"];
    }

    void purge(std::size_t d) {
        const auto v = any_view(d, [](const model::QsoView& v) { return v.deleted && !v.conflict; });
        if (!v) return remove(d);
        EXPECT_EQ(devices_[d]->purge({{v->id, v->heads()}}), 1u);
        ++done["purge"];
    }

    // After its revocation the revoked device's bundle goes only to the
    // administrator, which knows it: another device would otherwise build on
    // events that stop counting, and every later event of its own chain with
    // them, which is the rule but leaves little history to compare.
    bool merge_allowed(std::size_t from, std::size_t to) const {
        return !(revoked_ && from == REVOKED && to != 0);
    }

    void sync() {
        const std::size_t from = pick(devices_.size());
        std::size_t to = pick(devices_.size());
        if (to == from) to = (from + 1) % devices_.size();
        if (!merge_allowed(from, to)) return;
        merge(from, to);
        ++done["sync"];
    }

    // The revoked device may also hear of its revocation from a device that
    // the administrator told.
    void merge(std::size_t from, std::size_t to) {
        devices_[to]->merge(devices_[from]->bundle());
        if (to == REVOKED && !devices_[to]->bundle().revocations.empty()) told_ = true;
    }

    void revoke() {
        // Most often the administrator has heard from the device shortly before.
        if (coin()) merge(REVOKED, 0);
        devices_[0]->revoke(devices_[REVOKED]->identity().device.id);
        revoked_ = true;
        ++done["revoke"];
        // Not told yet, the device writes on: this event stops counting.
        devices_[REVOKED]->create_contacts_with({contact(call())}, store::quiet);
    }

    std::vector<std::unique_ptr<store::Store>>& devices_;
    std::mt19937 rng_;
    bool revoked_ = false;
    bool told_ = false;  // the revoked device holds its revocation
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
