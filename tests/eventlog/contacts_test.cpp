#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "base/time.hpp"
#include "json/json.hpp"
#include "confirmations/confirmations.hpp"
#include "eventlog/apply.hpp"
#include "model/event.hpp"
#include "replay/rebuild.hpp"
#include "sqlite/sqlite.hpp"
#include "store/store.hpp"
#include "support.hpp"
#include "../support/english.hpp"

namespace kelvorn::store {
namespace {

using collection_support::lotw;
using eventlog::testing_support::contact;
using eventlog::testing_support::LogTest;
using eventlog::testing_support::message_of;
using eventlog::testing_support::Peer;
using eventlog::testing_support::with_fields;
using model::Change;
using model::EventType;
using projection::Incoming;

class ContactsTest : public LogTest {
protected:
    base::Uuid create(model::Qso q) {
        const base::Uuid id = base::Uuid::v4();
        store_->create_event(id, Change::put(std::move(q)), {});
        return id;
    }
    std::vector<std::string> heads(const base::Uuid& id) { return store_->raw_view(id).heads(); }
    // The contact as the entry form shows it, confirmations included, with
    // another call: what a correction in the form sends back.
    model::Qso shown_as(const base::Uuid& id, std::string call) {
        model::Qso q = *store_->view(id).qso();
        q.call = std::move(call);
        return q;
    }
    std::vector<model::SignedEvent> own_events() {
        std::vector<model::SignedEvent> out;
        sqlite::Statement st = conn().prepare(
            "SELECT e.json FROM nodes n JOIN events e ON e.id = n.digest WHERE n.device_id=? ORDER BY n.sequence");
        st.bind_text(1, own_device().to_string());
        while (st.step()) out.push_back(model::signed_event_from_text(st.column_text(0)));
        return out;
    }
    // A contact change of another device, as sync brings it.
    void arrive(Incoming item) {
        sqlite::Transaction tx(conn(), sqlite::Begin::immediate);
        ASSERT_EQ(projection::apply_prepared(conn(), context_, {std::move(item)}, false, false, quiet).applied, 1u);
        tx.commit();
    }
};

// ---- reads ------------------------------------------------------------------

// What a later change replaces and what is laid over, by channel: the
// digests themselves differ between twin contacts.
std::map<std::string, std::tuple<confirmations::Fields, std::optional<std::string>, std::size_t>> winner_shape(
    const std::map<base::Uuid, confirmations::Winners>& held, const base::Uuid& id) {
    std::map<std::string, std::tuple<confirmations::Fields, std::optional<std::string>, std::size_t>> out;
    if (const auto it = held.find(id); it != held.end())
        for (const auto& [channel, w] : it->second) out[channel] = {w.fields, w.matched, w.digests.size()};
    return out;
}

TEST_F(ContactsTest, AnAbsentContactIsNotFound) {
    const kelvorn::test::InEnglish in_english;
    const base::Uuid id = base::Uuid::v4();
    EXPECT_EQ(message_of([&] { store_->raw_view(id); }), "QSO not found");
    EXPECT_EQ(message_of([&] { store_->view(id); }), "QSO not found");
}

TEST_F(ContactsTest, AServiceWinnerBoundBeforeACorrectionIsStale) {
    const base::Uuid id = create(with_fields(contact(), {{"LOTW_QSL_RCVD", "Y"}, {"QSL_RCVD", "Y"}}));
    EXPECT_TRUE(store_->view(id).stale.empty());
    store_->create_event(id, Change::put(shown_as(id, "DL3ABC")), heads(id));

    const model::QsoView view = store_->view(id);
    EXPECT_EQ(view.stale, (std::vector<std::string>{"lotw_rcvd"}));
    // The card holds whatever the contact becomes; the service's no longer fits.
    EXPECT_EQ(view.qso()->fields.at("QSL_RCVD"), "Y");
    EXPECT_FALSE(view.qso()->fields.contains("LOTW_QSL_RCVD"));
    // The stored row never holds what a read adds.
    EXPECT_TRUE(store_->raw_view(id).stale.empty());
}

TEST_F(ContactsTest, NoStaleChannelsInTheTrashOrAConflictYetEveryContactIsOverlaid) {
    const base::Uuid id = create(with_fields(contact(), {{"LOTW_QSL_RCVD", "Y"}, {"QSL_RCVD", "Y"}}));
    const std::string root = heads(id).front();
    store_->create_event(id, Change::put(shown_as(id, "DL3ABC")), {root});
    ASSERT_FALSE(store_->view(id).stale.empty());

    // Deleted elsewhere from the first version: a deleted view in conflict.
    const Peer other = peer();
    arrive(event(*other.signer, other.device.id, 1, std::nullopt, id, EventType::qso_deleted, Change::deletion(),
                 {root}));
    const model::QsoView view = store_->view(id);
    ASSERT_TRUE(view.deleted && view.conflict);
    EXPECT_TRUE(view.stale.empty());
    bool overlaid = false;
    for (const model::Variant& v : view.variants)
        if (const model::Qso* q = v.change.qso()) overlaid = q->fields.contains("QSL_RCVD");
    EXPECT_TRUE(overlaid);
}

TEST_F(ContactsTest, AViewWhoseHeadIsADeleteHasNoStaleChannel) {
    const base::Uuid id = create(with_fields(contact(), {{"LOTW_QSL_RCVD", "Y"}}));
    store_->create_event(id, Change::put(shown_as(id, "DL3ABC")), heads(id));
    ASSERT_FALSE(store_->view(id).stale.empty());
    store_->create_event(id, Change::deletion(), heads(id));
    EXPECT_TRUE(store_->view(id).stale.empty());
}

// Counts the statements that read held confirmations.
int confirmation_reads(void* counter, const char* sql) {
    if (std::string_view(sql).find("FROM confirmations") != std::string_view::npos) ++*static_cast<int*>(counter);
    return 0;
}

TEST_F(ContactsTest, ManyViewsReadTheirConfirmationsAtOnce) {
    for (int i = 0; i < 65; ++i) create(contact());
    std::vector<model::QsoView> all = store_->views();
    ASSERT_EQ(all.size(), 65u);

    for (const auto& [size, reads] : {std::pair{64, 64}, std::pair{65, 1}}) {
        std::vector<model::QsoView> some(all.begin(), all.begin() + size);
        int counter = 0;
        sqlite3_trace_v2(
            conn().handle(), SQLITE_TRACE_STMT,
            [](unsigned, void* ctx, void*, void* x) {
                return confirmation_reads(ctx, static_cast<const char*>(x));
            },
            &counter);
        store_->confirm_views(some);
        sqlite3_trace_v2(conn().handle(), 0, nullptr, nullptr);
        EXPECT_EQ(counter, reads) << size << " views";
    }
}

// A log large enough that its views and confirmation rows are parsed on
// workers and the winners laid over on several threads.
class WholeLogTest : public ContactsTest {
protected:
    static constexpr std::size_t N = 5000;

    void SetUp() override {
        ContactsTest::SetUp();
        std::vector<model::Qso> contacts;
        for (std::size_t i = 0; i < N; ++i) {
            model::Qso q = contact("DL" + std::to_string(i));
            if (i % 2 == 0) q.fields["LOTW_QSL_RCVD"] = "Y";
            if (i % 7 == 0) q.fields["QSL_RCVD"] = "Y";
            contacts.push_back(std::move(q));
        }
        ids_ = store_->create_contacts_with(std::move(contacts), quiet);
        // Corrected after the service confirmed it: stale, and its winner no longer laid over.
        for (std::size_t i = 0; i < N; i += 501)
            store_->create_event(ids_[i], Change::put(shown_as(ids_[i], "OK1X")), heads(ids_[i]));
        store_->create_event(ids_[3], Change::deletion(), heads(ids_[3]));
    }
    // Changes one stored confirmation row in place.
    void set_row(std::int64_t rowid, const std::string& assignment) {
        conn().execute("UPDATE confirmations SET " + assignment + " WHERE rowid = " + std::to_string(rowid));
    }
    std::string load_error() {
        return message_of([&] { (void)store_->views_since(INT64_MIN); });
    }

    std::vector<base::Uuid> ids_;
};

TEST_F(WholeLogTest, EveryViewMeetsItsOwnConfirmationsAsAOneContactReadShowsThem) {
    Store::ChangedViews all = store_->views_since(INT64_MIN);
    ASSERT_EQ(all.views.size(), N);
    ASSERT_EQ(all.by_id.size(), N);
    std::size_t stale = 0;
    for (std::size_t i = 0; i < all.by_id.size(); ++i) {
        const auto& [id, at] = all.by_id[i];
        if (i > 0) {
            ASSERT_LT(all.by_id[i - 1].first, id);
        }
        const model::QsoView& view = *all.views.at(at);
        ASSERT_EQ(view.id, id);
        ASSERT_EQ(json::canonical(view), json::canonical(store_->view(id))) << "contact " << id.to_string();
        stale += view.stale.empty() ? 0 : 1;
    }
    EXPECT_EQ(stale, 5u);  // every 501st of the even ones, but not the deleted one

    std::vector<model::QsoView> views = store_->views();
    ASSERT_EQ(views.size(), N);
    for (const model::QsoView& view : views) ASSERT_EQ(json::canonical(view), json::canonical(store_->view(view.id)));

    // A damaged log whose rows hold one contact's view twice: both show its confirmations.
    sqlite::Statement copy = conn().prepare("UPDATE views SET json = (SELECT json FROM views WHERE id = ?) WHERE id = ?");
    copy.bind_text(1, ids_[14].to_string()).bind_text(2, ids_[4000].to_string());
    copy.run();
    const std::string expected = json::canonical(store_->view(ids_[14]));
    ASSERT_NE(expected.find("LOTW_QSL_RCVD"), std::string::npos);
    std::size_t copies = 0;
    for (const auto& view : store_->views_since(INT64_MIN).views)
        if (view->id == ids_[14]) {
            EXPECT_EQ(json::canonical(*view), expected);
            ++copies;
        }
    EXPECT_EQ(copies, 2u);
}

TEST_F(WholeLogTest, TheFirstRowThatDoesNotReadFailsTheLoadAsOneLoopWould) {
    const std::int64_t rows = count("SELECT count(*) FROM confirmations");
    ASSERT_GT(rows, 3000);
    const std::string bad_json = message_of([] { (void)model::Confirmation::from_text("x"); });
    const std::string missing = message_of([] { (void)model::Confirmation::from_text("{}"); });
    const std::string bad_id = message_of([] { (void)base::Uuid::parse("no"); });
    const std::string not_text = "confirmations column 0 is not text";
    const std::string bad_view = message_of([] { (void)model::QsoView::from_text("{}"); });
    const struct {
        std::vector<std::pair<std::int64_t, std::string>> changes;
        std::string first;
    } cases[] = {
        {{{100, "json = '{}'"}, {3000, "json = 'x'"}}, missing},
        {{{100, "json = 'x'"}, {3000, "json = '{}'"}}, bad_json},
        {{{100, "digest = X'35'"}, {3000, "json = '{}'"}}, not_text},
        {{{3000, "digest = X'35'"}, {100, "json = 'x'"}}, bad_json},
        {{{2000, "json = 'x'"}, {2000, "qso = 'no'"}}, bad_json},
        {{{2000, "qso = 'no'"}, {2500, "json = 'x'"}}, bad_id},
        {{{rows, "digest = X'35'"}}, not_text},
    };
    for (const auto& c : cases) {
        sqlite::Transaction tx(conn(), sqlite::Begin::immediate);
        for (const auto& [rowid, assignment] : c.changes) set_row(rowid, assignment);
        EXPECT_EQ(load_error(), c.first) << c.changes.front().second;
        EXPECT_EQ(message_of([&] { (void)store_->views(); }), c.first);
        // A view that does not read comes before any confirmation.
        conn().execute("UPDATE views SET json = '{}' WHERE rowid = (SELECT max(rowid) FROM views)");
        EXPECT_EQ(load_error(), bad_view);
    }
    EXPECT_EQ(store_->views_since(INT64_MIN).views.size(), N);
}

// The read in stored order, parsed and confirmed on workers, against the one
// by id: the same views with the same confirmations, and the same failure.
TEST_F(WholeLogTest, TheViewsAsStoredAreTheViewsByIdAndFailAsTheyDo) {
    const auto canonical_by_id = [](const std::vector<model::QsoView>& views) {
        std::multimap<base::Uuid, std::string> out;
        for (const model::QsoView& v : views) out.emplace(v.id, json::canonical(v));
        return out;
    };
    const auto same_as_by_id = [&](const std::string& what) {
        const std::string by_id = message_of([&] { (void)store_->views(); });
        const std::string as_stored = message_of([&] { (void)store_->views_as_stored(); });
        EXPECT_EQ(as_stored, by_id) << what;
        if (by_id != "(no error)") return;
        const auto expected = canonical_by_id(store_->views());
        const auto got = canonical_by_id(store_->views_as_stored());
        ASSERT_EQ(got.size(), expected.size()) << what;
        for (auto e = expected.begin(), g = got.begin(); e != expected.end(); ++e, ++g) {
            ASSERT_EQ(g->first, e->first) << what;
            ASSERT_EQ(g->second, e->second) << what;
        }
    };
    // The rows are stored in the order the contacts were made; ids_ are
    // random, so the first row by id is anywhere in it.
    std::vector<base::Uuid> by_id = ids_;
    std::sort(by_id.begin(), by_id.end());
    const std::string first = by_id.front().to_string(), last = by_id.back().to_string();
    const struct {
        std::string what;
        std::vector<std::string> damage;
    } cases[] = {
        {"a whole log", {}},
        {"the last view by id does not read, and the first",
         {"UPDATE views SET json = '[1]' WHERE id = '" + last + "'", "UPDATE views SET json = '{}' WHERE id = '" + first + "'"}},
        {"only the last view by id does not read", {"UPDATE views SET json = '{}' WHERE id = '" + last + "'"}},
        {"a confirmation row does not read", {"UPDATE confirmations SET json = 'x' WHERE rowid = 2000"}},
        {"a row holds another contact's view",
         {"UPDATE views SET json = (SELECT json FROM views WHERE id = '" + ids_[14].to_string() + "') WHERE id = '" +
          ids_[4000].to_string() + "'"}},
    };
    for (const auto& c : cases) {
        sqlite::Transaction tx(conn(), sqlite::Begin::immediate);
        for (const std::string& sql : c.damage) conn().execute(sql);
        same_as_by_id(c.what);
    }
    // Every view, the deleted one too, with its stale channels.
    const std::vector<model::QsoView> all = store_->views_as_stored();
    ASSERT_EQ(all.size(), N);
    EXPECT_EQ(std::count_if(all.begin(), all.end(), [](const model::QsoView& v) { return v.deleted; }), 1);
    EXPECT_EQ(std::count_if(all.begin(), all.end(), [](const model::QsoView& v) { return !v.stale.empty(); }), 5);
}

TEST_F(ContactsTest, TheTrashHoldsTheLastContentWithItsConfirmations) {
    const base::Uuid corrected = create(with_fields(contact(), {{"QSL_RCVD", "Y"}}));
    clock_->advance(60'000);
    store_->create_event(corrected, Change::put(shown_as(corrected, "DL3ABC")), heads(corrected));
    clock_->advance(60'000);
    store_->create_event(corrected, Change::put(shown_as(corrected, "DL4DEF")), heads(corrected));
    store_->create_event(corrected, Change::deletion(), heads(corrected));

    const base::Uuid live = create(contact());
    (void)live;
    const base::Uuid conflict = create(contact());
    const std::string root = heads(conflict).front();
    store_->create_event(conflict, Change::deletion(), {root});
    const Peer other = peer();
    arrive(event(*other.signer, other.device.id, 1, std::nullopt, conflict, EventType::qso_updated,
                 Change::put(contact("DL7OTH")), {root}));

    const std::map<base::Uuid, model::Qso> trash = store_->trashed();
    ASSERT_EQ(trash.size(), 1u);
    EXPECT_EQ(trash.at(corrected).call, "DL4DEF");
    EXPECT_EQ(trash.at(corrected).fields.at("QSL_RCVD"), "Y");
}

// ---- batches ----------------------------------------------------------------

TEST_F(ContactsTest, NewContactsCarryTheirConfirmationsApart) {
    std::vector<model::Qso> contacts{contact("DL1AAA"), with_fields(contact("DL2BBB"), {{"LOTW_QSL_RCVD", "Y"}}),
                                     contact("DL3CCC")};
    const std::vector<base::Uuid> ids = store_->create_contacts_with(contacts, quiet);
    ASSERT_EQ(ids.size(), 3u);
    for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(store_->raw_view(ids[i]).qso()->call, contacts[i].call);

    int created = 0, confirmed = 0;
    for (const model::SignedEvent& e : own_events()) {
        if (e.body.event_type == EventType::qso_created) {
            ++created;
            EXPECT_FALSE(e.body.payload.qso()->fields.contains("LOTW_QSL_RCVD"));
        }
        if (e.body.event_type == EventType::qso_confirmed) ++confirmed;
    }
    EXPECT_EQ(created, 3);
    EXPECT_EQ(confirmed, 1);
    EXPECT_EQ(store_->view(ids[1]).qso()->fields.at("LOTW_QSL_RCVD"), "Y");
}

// A batch longer than the stretch of views written at a time, with contacts
// whose confirmations go in the same batch, leaves the rows a full rebuild of
// the same log makes.
TEST_F(ContactsTest, ALargeBatchLeavesWhatARebuildMakes) {
    constexpr std::size_t N = 9000;
    std::vector<model::Qso> contacts;
    for (std::size_t i = 0; i < N; ++i) {
        model::Qso q = contact("DL" + std::to_string(i));
        if (i % 3 == 0) q.fields["LOTW_QSL_RCVD"] = "Y";
        if (i % 5 == 0) q.fields["QSL_RCVD"] = "Y";
        contacts.push_back(std::move(q));
    }
    const base::Uuid single = create(with_fields(contact("OK1AAA"), {{"EQSL_QSL_RCVD", "Y"}}));
    store_->create_contacts_with(std::move(contacts), quiet);
    ASSERT_EQ(count("SELECT count(*) FROM views"), static_cast<std::int64_t>(N) + 1);
    ASSERT_EQ(count("SELECT count(*) FROM confirmations"), 3000 + 1800 + 1);

    // Each table in the order of its key, since the two paths write rows in
    // orders of their own; nodes without their apply position, views without
    // their change number.
    auto rows = [&] {
        std::string out;
        for (const char* sql :
             {"SELECT digest, qso, channel, timestamp, device, json FROM confirmations ORDER BY digest",
              "SELECT id, json FROM events ORDER BY id",
              "SELECT tbl, bucket, hash FROM state_buckets ORDER BY tbl, bucket",
              "SELECT id, json, digest, state FROM views ORDER BY id",
              "SELECT digest, device_id, sequence, previous, entity_id, event_id, parents, kind, creation, stub, valid,"
              " refused FROM nodes ORDER BY digest"}) {
            sqlite::Statement st = conn().prepare(sql);
            while (st.step()) {
                for (int i = 0; i < st.column_count(); ++i)
                    out += (st.column_is_null(i) ? std::string("NULL") : std::string(st.column_text(i))) + '|';
                out += '\n';
            }
        }
        return out;
    };
    const std::string incremental = rows();
    {
        sqlite::Transaction tx(conn(), sqlite::Begin::immediate);
        projection::rebuild(conn(), context_, quiet);
        tx.commit();
    }
    // The rebuild marks every bucket stale; what the batch left is compared
    // by its rows, not by its hashes.
    conn().execute("UPDATE state_buckets SET hash=NULL");
    const std::string rebuilt = rows();
    // Shown by the first difference: a diff of texts this long would not fit in memory.
    const auto [ours, theirs] = std::mismatch(incremental.begin(), incremental.end(), rebuilt.begin(), rebuilt.end());
    EXPECT_TRUE(ours == incremental.end() && theirs == rebuilt.end())
        << "first difference at " << (ours - incremental.begin()) << ": "
        << std::string(ours, incremental.end()).substr(0, 300) << "\n  rebuilt: "
        << std::string(theirs, rebuilt.end()).substr(0, 300);
    EXPECT_EQ(store_->view(single).qso()->fields.at("EQSL_QSL_RCVD"), "Y");
}

TEST_F(ContactsTest, SigningIsReportedEvery256Contacts) {
    std::vector<std::tuple<Stage, std::size_t, std::size_t>> reports;
    store_->create_contacts_with(std::vector<model::Qso>(600, contact()),
                                 [&](Stage stage, std::size_t done, std::size_t total) {
                                     if (stage == Stage::sign) reports.emplace_back(stage, done, total);
                                 });
    EXPECT_EQ(reports, (std::vector<std::tuple<Stage, std::size_t, std::size_t>>{
                           {Stage::sign, 0, 600}, {Stage::sign, 256, 600}, {Stage::sign, 512, 600},
                           {Stage::sign, 600, 600}}));
    EXPECT_EQ(count("SELECT count(*) FROM views"), 600);
}

// A batch widens the page cache to about its events' index bytes while it is
// saved, so that a large one does not read its own pages back from the log;
// the connection keeps its own size afterwards, or a large import would leave
// it holding hundreds of megabytes. A size in pages is left alone.
TEST_F(ContactsTest, ABatchGivesTheConnectionItsOwnCacheSizeBack) {
    struct Case {
        const char* before;
        std::int64_t while_saving;
    };
    // Four contacts with a confirmation each: eight events, 4 KiB.
    for (const Case& c : {Case{"-1", -4}, Case{"-64", -64}, Case{"5", 5}}) {
        SCOPED_TRACE(c.before);
        conn().execute(std::string("PRAGMA cache_size=") + c.before);
        std::vector<std::int64_t> seen;
        std::vector<model::Qso> contacts;
        for (int i = 0; i < 4; ++i) contacts.push_back(with_fields(contact(), {{"LOTW_QSL_RCVD", "Y"}}));
        store_->create_contacts_with(std::move(contacts), [&](Stage stage, std::size_t, std::size_t) {
            if (stage == Stage::save) seen.push_back(count("PRAGMA cache_size"));
        });
        ASSERT_FALSE(seen.empty());
        EXPECT_EQ(seen.front(), c.while_saving);
        EXPECT_EQ(count("PRAGMA cache_size"), std::stoll(c.before));
    }
    EXPECT_EQ(count("SELECT count(*) FROM views"), 12);
}

// A batch of confirmations widens the cache too, by what its events dirty
// across the log; whether it succeeds or fails, the connection keeps its own
// size afterwards.
TEST_F(ContactsTest, AConfirmationBatchGivesTheConnectionItsOwnCacheSizeBack) {
    std::vector<base::Uuid> ids;
    for (int i = 0; i < 4; ++i) ids.push_back(create(contact()));
    model::Confirmation bad = lotw("Y");
    bad.channel = "no_such_channel";
    for (const char* before : {"-1", "5"}) {
        SCOPED_TRACE(before);
        conn().execute(std::string("PRAGMA cache_size=") + before);
        std::vector<std::pair<base::Uuid, model::Confirmation>> batch;
        for (const base::Uuid& id : ids) batch.emplace_back(id, lotw(before[0] == '-' ? "Y" : "N"));
        EXPECT_EQ(store_->confirm_contacts(batch), 4u);
        EXPECT_EQ(count("PRAGMA cache_size"), std::stoll(before));
        batch.back().second = bad;
        EXPECT_EQ(message_of([&] { store_->confirm_contacts(batch); }), "unknown confirmation channel");
        EXPECT_EQ(count("PRAGMA cache_size"), std::stoll(before));
    }
}

TEST_F(ContactsTest, ANearlyFullLogRefusesABatchThatWouldPassTheLimit) {
    // A log one event short of full. Only its count matters here, so the rows
    // are placeholders in a temporary table of the same name and columns,
    // which the connection's statements find before the stored one.
    conn().execute(
        "CREATE TEMP TABLE nodes AS WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i < 1999999) "
        "SELECT printf('%d', i) AS digest, 'd' AS device_id, i AS sequence, NULL AS previous, 'e' AS entity_id, "
        "printf('%d', i) AS event_id, '[]' AS parents, 'put' AS kind, 0 AS creation, 1 AS stub, 1 AS valid, "
        "0 AS refused, i AS ord FROM n;");
    int signed_reports = 0;
    const Progress counting = [&](Stage stage, std::size_t, std::size_t) {
        if (stage == Stage::sign) ++signed_reports;
    };

    EXPECT_EQ(message_of([&] { store_->create_contacts_with({contact(), contact()}, counting); }),
              "the log cannot hold that many events");
    EXPECT_EQ(signed_reports, 0);

    // One contact fits, its confirmation does not: found once it is signed.
    EXPECT_EQ(message_of([&] {
                  store_->create_contacts_with({with_fields(contact(), {{"LOTW_QSL_RCVD", "Y"}})}, counting);
              }),
              "the log cannot hold that many events");
    EXPECT_EQ(signed_reports, 1);
    EXPECT_EQ(count("SELECT count(*) FROM nodes"), 1'999'999);
    EXPECT_EQ(count("SELECT count(*) FROM main.nodes"), 0);
    EXPECT_EQ(count("SELECT count(*) FROM events"), 0);
    EXPECT_EQ(count("SELECT count(*) FROM views"), 0);
}

// ---- a batch in steps ----------------------------------------------------------

// Waits for `ready`, failing after a long bound rather than hanging the suite.
template <class Ready>
bool wait_until(Ready ready) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!ready()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::yield();
    }
    return true;
}

// The entry logs a contact on a connection of its own while a large batch is
// written: it begins to wait during the batch's first step, and the batch
// commits after that step and gives way, so the contact is stored before the
// second step begins (seen from inside it) instead of after the whole batch;
// its event follows the first step's on the device's chain, and the second
// step's follow it.
TEST_F(ContactsTest, AContactLoggedDuringABatchGetsInBetweenItsSteps) {
    constexpr std::size_t STEP = 64, N = 3 * STEP;
    const base::Uuid logged = base::Uuid::v4();
    std::thread entry;
    std::string entry_failed;
    std::optional<std::int64_t> seen_by_second_step;
    std::vector<std::pair<std::size_t, std::size_t>> reports;
    BatchSteps steps{STEP, [&](std::size_t written) {
                         if (written == STEP) {
                             entry = std::thread([&] {
                                 entry_failed = message_of([&] {
                                     Store other = Store::open_with_secure_store(profile(), secure_);
                                     other.set_clock(clock_);
                                     other.create_event(logged, Change::put(contact("SP9LOG")), {});
                                 });
                             });
                             ASSERT_TRUE(wait_until([&] { return sqlite::writers_waiting(conn()) == 1; }));
                         }
                         if (written == 2 * STEP)
                             seen_by_second_step =
                                 count("SELECT count(*) FROM views WHERE id='" + logged.to_string() + "'");
                     }};
    const std::vector<base::Uuid> ids = store_->create_contacts_with(
        std::vector<model::Qso>(N, contact()),
        [&](Stage stage, std::size_t done, std::size_t total) {
            EXPECT_EQ(stage, Stage::write);
            reports.emplace_back(done, total);
        },
        steps);
    entry.join();
    EXPECT_EQ(entry_failed, "(no error)");
    EXPECT_EQ(seen_by_second_step, 1);
    EXPECT_EQ(ids.size(), N);
    EXPECT_EQ(count("SELECT count(*) FROM views"), static_cast<std::int64_t>(N) + 1);

    const std::vector<model::SignedEvent> chain = own_events();
    ASSERT_EQ(chain.size(), N + 1);
    EXPECT_EQ(chain[STEP].body.entity_id, logged);
    EXPECT_EQ(chain[STEP - 1].body.entity_id, ids[STEP - 1]);
    EXPECT_EQ(chain[STEP + 1].body.entity_id, ids[STEP]);

    // One stage over the whole batch, never going back, ending at every contact.
    ASSERT_FALSE(reports.empty());
    for (std::size_t i = 0; i < reports.size(); ++i) {
        EXPECT_EQ(reports[i].second, N);
        if (i > 0) {
            EXPECT_GE(reports[i].first, reports[i - 1].first) << i;
        }
    }
    EXPECT_EQ(reports.back().first, N);
    EXPECT_NE(std::find(reports.begin(), reports.end(), std::pair<std::size_t, std::size_t>{STEP, N}), reports.end());
}

// The steps of a batch share one transaction until a writer waits: a step that
// fails then undoes the batch as a whole. After a contact was logged meanwhile
// (and the steps before it committed for it), a failing step keeps what was
// committed, undoes the steps since, and says how many contacts were written;
// the chain goes on from there.
TEST_F(ContactsTest, AFailingStepKeepsWhatWasCommittedForAWaitingWriter) {
    constexpr std::size_t STEP = 50, N = 4 * STEP;
    const std::string before = dump();
    const BatchSteps failing{STEP, [](std::size_t written) {
                                 if (written == 3 * STEP) throw Error("the disk went away");
                             }};
    EXPECT_EQ(message_of([&] {
                  try {
                      (void)store_->create_contacts_with(std::vector<model::Qso>(N, contact()), quiet, failing);
                  } catch (const PartWritten&) {
                      ADD_FAILURE() << "nothing was committed";
                  }
              }),
              "the disk went away");
    EXPECT_EQ(dump(), before);

    std::thread entry;
    std::string entry_failed;
    const BatchSteps steps{STEP, [&](std::size_t written) {
                               if (written == STEP) {
                                   entry = std::thread([&] {
                                       entry_failed = message_of([&] {
                                           Store other = Store::open_with_secure_store(profile(), secure_);
                                           other.set_clock(clock_);
                                           other.create_event(base::Uuid::v4(), Change::put(contact("SP9LOG")), {});
                                       });
                                   });
                                   ASSERT_TRUE(wait_until([&] { return sqlite::writers_waiting(conn()) == 1; }));
                               }
                               if (written == 3 * STEP) throw Error("the disk went away");
                           }};
    std::optional<std::pair<std::size_t, std::size_t>> counts;
    try {
        (void)store_->create_contacts_with(std::vector<model::Qso>(N, contact()), quiet, steps);
    } catch (const PartWritten& e) {
        counts.emplace(e.written(), e.total());
        EXPECT_EQ(e.message(), "the disk went away");
    }
    entry.join();
    EXPECT_EQ(entry_failed, "(no error)");
    EXPECT_EQ(counts, (std::pair<std::size_t, std::size_t>{STEP, N}));
    EXPECT_EQ(count("SELECT count(*) FROM views"), static_cast<std::int64_t>(STEP) + 1);
    EXPECT_EQ(own_events().size(), STEP + 1);

    // A contact that cannot be stored is found before any step: nothing is written.
    const std::string kept = dump();
    std::vector<model::Qso> bad(N, contact());
    bad.back().call = "";
    EXPECT_EQ(message_of([&] { (void)store_->create_contacts_with(std::move(bad), quiet, BatchSteps{STEP}); }),
              "callsigns must be uppercase ASCII, digits or / (1..32 characters)");
    EXPECT_EQ(dump(), kept);

    EXPECT_EQ(store_->create_contacts_with(std::vector<model::Qso>(N, contact()), quiet, BatchSteps{STEP}).size(), N);
    EXPECT_EQ(own_events().size(), STEP + 1 + N);
}

TEST_F(ContactsTest, BatchCorrectionOfOneChannelIsOnlyItsConfirmation) {
    const base::Uuid id = create(contact());
    const std::size_t before = own_events().size();
    store_->change_contacts_with({{id, heads(id), Change::put(with_fields(contact(), {{"EQSL_QSL_RCVD", "Y"}}))}},
                                 quiet);
    const std::vector<model::SignedEvent> events = own_events();
    ASSERT_EQ(events.size(), before + 1);
    EXPECT_EQ(events.back().body.event_type, EventType::qso_confirmed);
}

TEST_F(ContactsTest, BatchCorrectionBindsUnchangedChannelsToTheContactAsItWas) {
    // A contact from elsewhere whose own content still holds an eQSL status.
    const Peer other = peer();
    const base::Uuid id = base::Uuid::v4();
    const model::Qso old = with_fields(contact(), {{"EQSL_QSL_RCVD", "Y"}});
    arrive(event(*other.signer, other.device.id, 1, std::nullopt, id, EventType::qso_created, Change::put(old)));

    const model::Qso corrected =
        with_fields(contact("DL3ABC"),
                    {{"EQSL_QSL_RCVD", "Y"}, {"LOTW_QSL_RCVD", "Y"}, {"APP_KELVORN_QRZ_QSL_RCVD", "Y"}});
    store_->change_contacts_with({{id, heads(id), Change::put(corrected)}}, quiet);

    const std::vector<model::SignedEvent> events = own_events();
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(events[0].body.event_type, EventType::qso_updated);
    const model::Confirmation* first = events[1].body.payload.confirmation();
    const model::Confirmation* second = events[2].body.payload.confirmation();
    ASSERT_TRUE(first && second);
    EXPECT_EQ(first->channel, "eqsl_rcvd");
    EXPECT_EQ(first->matched, confirmations::key(contact()));
    EXPECT_EQ(second->channel, "lotw_rcvd");
    EXPECT_EQ(second->matched, confirmations::key(contact("DL3ABC")));
}

TEST_F(ContactsTest, BatchRefusalsLeaveEveryTableAsItWas) {
    const kelvorn::test::InEnglish in_english;
    const base::Uuid live = create(contact());
    const base::Uuid trashed = create(contact());
    store_->create_event(trashed, Change::deletion(), heads(trashed));
    const std::string head = heads(live).front();

    struct Case {
        const char* name;
        Store::ContactChange item;
        const char* message;
    };
    const std::vector<Case> cases{
        {"absent", {base::Uuid::v4(), {}, Change::put(contact())}, "cannot correct an absent QSO"},
        {"head twice", {live, {head, head}, Change::put(contact("DL3ABC"))},
         "stale or incomplete heads: read QSO and explicitly select current heads"},
        {"trash", {trashed, heads(trashed), Change::put(contact())},
         "a QSO in the trash or in conflict is corrected one at a time"},
        {"restore from the trash", {trashed, heads(trashed), Change::restore(contact())},
         "a QSO in the trash or in conflict is corrected one at a time"},
        {"restore of a live contact", {live, {head}, Change::restore(contact())},
         "only corrections and moves to the trash go in a batch"},
    };
    const std::string before = dump();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A good item first: the bad one still undoes it.
        EXPECT_EQ(message_of([&] {
                      store_->change_contacts_with({{live, {head}, Change::put(contact("DL9FIR"))}, c.item}, quiet);
                  }),
                  c.message);
        EXPECT_EQ(dump(), before);
    }
}

TEST_F(ContactsTest, ConfirmingWhatIsHeldWritesNothingAndUnknownContactsAreSkipped) {
    const base::Uuid id = create(with_fields(contact(), {{"LOTW_QSL_RCVD", "Y"}}));
    const std::string before = dump();
    store_->confirm_contacts({{id, lotw("Y")}, {base::Uuid::v4(), lotw("Y")}});
    EXPECT_EQ(dump(), before);

    store_->confirm_contacts({{id, lotw("N")}});
    const std::vector<model::SignedEvent> events = own_events();
    const model::Confirmation* written = events.back().body.payload.confirmation();
    ASSERT_TRUE(written);
    EXPECT_EQ(written->fields.at("LOTW_QSL_RCVD"), "N");
    // It replaces what was held.
    EXPECT_EQ(written->replaces, (std::vector<std::string>{model::event_digest(events[events.size() - 2])}));
    EXPECT_EQ(store_->view(id).qso()->fields.at("LOTW_QSL_RCVD"), "N");
}

// The chain writer reads this device's last link and then the clock; here the
// clock lets another connection try to commit at that moment. A transaction
// that took the write lock only at its first write would then fail at once
// with "database is locked" (the busy timeout does not cover that upgrade);
// the confirmation must be written and the other writer must have waited.
TEST_F(ContactsTest, AnotherWriterBetweenTheFirstReadAndTheFirstWriteWaits) {
    const base::Uuid id = create(contact());
    sqlite::Connection other =
        sqlite::Connection::open(database(), {.busy_timeout = std::chrono::milliseconds(0)});

    class Meddling final : public base::Clock {
    public:
        explicit Meddling(sqlite::Connection& other) : other_(other) {}
        std::int64_t now_unix_millis() override {
            if (!tried) {
                tried = true;
                other_refused = message_of([&] { other_.execute("INSERT INTO meta(id, json) VALUES('other', '1')"); });
            }
            return collection_support::NOW_MILLIS;
        }
        std::int64_t monotonic_millis() override { return 0; }
        bool tried = false;
        std::string other_refused;

    private:
        sqlite::Connection& other_;
    };
    const auto clock = std::make_shared<Meddling>(other);
    store_->set_clock(clock);

    store_->confirm_contacts({{id, lotw("Y")}});
    ASSERT_TRUE(clock->tried);
    EXPECT_EQ(clock->other_refused, "database is locked");
    EXPECT_EQ(store_->view(id).qso()->fields.at("LOTW_QSL_RCVD"), "Y");
    // Once the confirmation is committed the other writer gets its turn.
    other.execute("INSERT INTO meta(id, json) VALUES('other', '1')");
}

// One batch of confirmations leaves every contact as separate calls, one per
// confirmation in the same order, leave its twin: the same overlaid fields, the
// same winners and the same number of events. Repeated contacts are spread
// through the batch, so that grouping them cannot rely on the order given.
TEST_F(ContactsTest, OneBatchOfConfirmationsEndsAsOneCallPerConfirmation) {
    const auto card = [](std::string received) {
        model::Confirmation c;
        c.channel = "card_rcvd";
        c.fields = {{"QSL_RCVD", std::move(received)}};
        return c;
    };
    const Peer other = peer();
    std::optional<Incoming> other_last;
    enum class Start { plain, held_y, own_field_y, stale_y, trashed, conflict, unknown };
    struct Case {
        const char* name;
        Start start;
        std::vector<model::Confirmation> batch;
        std::int64_t events;  // confirmation rows the batch adds to the contact
    };
    const std::vector<Case> cases = {
        {"once", Start::plain, {lotw("Y")}, 1},
        {"the same twice", Start::plain, {lotw("Y"), lotw("Y")}, 1},
        {"a value, another, then the first again", Start::plain, {lotw("Y"), lotw("N"), lotw("Y")}, 3},
        {"two channels, one of them twice", Start::plain, {card("Y"), lotw("Y"), card("Y")}, 2},
        {"what is held", Start::held_y, {lotw("Y")}, 0},
        {"what is held, then a change", Start::held_y, {lotw("Y"), lotw("N")}, 1},
        {"what the contact's own fields hold", Start::own_field_y, {lotw("Y")}, 0},
        {"a winner bound before a correction", Start::stale_y, {lotw("Y"), lotw("Y")}, 1},
        {"in the trash", Start::trashed, {lotw("Y"), lotw("N")}, 0},
        {"a conflicting head", Start::conflict, {lotw("Y")}, 0},
        {"no such contact", Start::unknown, {lotw("Y"), lotw("Y")}, 0},
    };

    const auto prepare = [&](Start start) {
        switch (start) {
            case Start::unknown: return base::Uuid::v4();
            case Start::own_field_y: return create(with_fields(contact(), {{"LOTW_QSL_RCVD", "Y"}}));
            default: break;
        }
        const base::Uuid id = create(contact());
        const std::string root = heads(id).front();
        switch (start) {
            case Start::held_y: store_->confirm_contacts({{id, lotw("Y")}}); break;
            case Start::stale_y:
                store_->confirm_contacts({{id, lotw("Y")}});
                store_->create_event(id, Change::put(shown_as(id, "DL3ABC")), {root});
                break;
            case Start::trashed: store_->create_event(id, Change::deletion(), {root}); break;
            case Start::conflict: {
                store_->create_event(id, Change::put(contact("DL3ABC")), {root});
                Incoming next = event(*other.signer, other.device.id,
                                      other_last ? other_last->event.body.sequence + 1 : 1,
                                      other_last ? std::optional<std::string>(other_last->digest) : std::nullopt, id,
                                      EventType::qso_updated, Change::put(contact("DL4XYZ")), {root});
                other_last = next;
                arrive(std::move(next));
                break;
            }
            default: break;
        }
        return id;
    };
    std::vector<base::Uuid> batched, single;
    for (const Case& c : cases) {
        batched.push_back(prepare(c.start));
        single.push_back(prepare(c.start));
    }
    ASSERT_TRUE(store_->raw_view(batched[9]).conflict);

    const auto rows_of = [&](const base::Uuid& id) {
        return count("SELECT count(*) FROM confirmations WHERE qso='" + id.to_string() + "'");
    };
    std::vector<std::int64_t> before;
    for (const base::Uuid& id : batched) before.push_back(rows_of(id));

    // Round-robin over the cases: a contact's confirmations lie apart.
    std::vector<std::pair<std::size_t, model::Confirmation>> sequence;
    for (std::size_t k = 0; k < 3; ++k)
        for (std::size_t i = 0; i < cases.size(); ++i)
            if (k < cases[i].batch.size()) sequence.emplace_back(i, cases[i].batch[k]);

    std::vector<std::pair<base::Uuid, model::Confirmation>> batch;
    for (const auto& [i, c] : sequence) batch.emplace_back(batched[i], c);
    const std::size_t written = store_->confirm_contacts(std::move(batch));
    std::size_t written_singly = 0;
    for (const auto& [i, c] : sequence) written_singly += store_->confirm_contacts({{single[i], c}});
    EXPECT_EQ(written, written_singly);

    const auto held = confirmations::held(conn());
    const auto winners = [&](const base::Uuid& id) { return winner_shape(held, id); };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].name);
        EXPECT_EQ(rows_of(batched[i]) - before[i], cases[i].events);
        EXPECT_EQ(rows_of(batched[i]), rows_of(single[i]));
        EXPECT_EQ(winners(batched[i]), winners(single[i]));
        if (cases[i].start == Start::unknown) continue;
        const model::QsoView a = store_->view(batched[i]), b = store_->view(single[i]);
        EXPECT_EQ(a.deleted, b.deleted);
        EXPECT_EQ(a.conflict, b.conflict);
        EXPECT_EQ(a.stale, b.stale);
        ASSERT_EQ(a.qso() != nullptr, b.qso() != nullptr);
        if (a.qso()) {
            EXPECT_EQ(a.qso()->fields, b.qso()->fields);
        }
    }
    // The last value given wins where something was written.
    EXPECT_EQ(store_->view(batched[2]).qso()->fields.at("LOTW_QSL_RCVD"), "Y");
    EXPECT_EQ(store_->view(batched[5]).qso()->fields.at("LOTW_QSL_RCVD"), "N");
}

// Lists confirmed in turn leave every contact as one call per list, in the same
// order, leaves its twin: the same events in the same order, the same overlaid
// fields and winners. A contact in both lists (in two channels, or the same
// channel again), lists whose contacts lie apart, a contact named twice in
// one list and a contact in the trash named in both are all met, and a failing
// list as well. Written in steps of two contacts, the lists end the same, each
// contact's confirmations all in the step of its own.
TEST_F(ContactsTest, ListsConfirmedInTurnEndAsOneCallPerList) {
    const auto card = [](std::string received) {
        model::Confirmation c;
        c.channel = "card_rcvd";
        c.fields = {{"QSL_RCVD", std::move(received)}};
        return c;
    };
    struct Case {
        const char* name;
        std::vector<model::Confirmation> first, second;  // the contact's confirmations in each list
        bool trashed = false;
    };
    const std::vector<Case> cases = {
        {"both lists, two channels", {lotw("Y")}, {card("Y")}},
        {"both lists, one channel, a change", {lotw("Y")}, {lotw("N")}},
        {"both lists, one channel, the same", {lotw("Y")}, {lotw("Y")}},
        {"first list only", {lotw("N")}, {}},
        {"second list only", {}, {card("N")}},
        {"twice in the second list", {card("Y")}, {lotw("Y"), lotw("Y")}},
        {"a change and back across the lists", {lotw("Y"), card("Y")}, {lotw("N"), card("Y"), lotw("Y")}},
        {"in the trash, both lists", {lotw("Y")}, {card("Y"), lotw("N")}, true},
    };
    // Both twins' ids rise with the case: a batch meets contacts in id order,
    // so their events fall in the same order only then.
    std::vector<base::Uuid> created;
    for (std::size_t i = 0; i < 3 * cases.size(); ++i) created.push_back(create(contact()));
    std::sort(created.begin(), created.end());
    std::vector<base::Uuid> together, apart, stepped;
    std::map<base::Uuid, std::size_t> case_of;
    for (std::size_t i = 0; i < cases.size(); ++i) {
        together.push_back(created[3 * i]);
        apart.push_back(created[3 * i + 1]);
        stepped.push_back(created[3 * i + 2]);
        case_of[together.back()] = case_of[apart.back()] = case_of[stepped.back()] = i;
        if (cases[i].trashed)
            for (const base::Uuid& id : {together.back(), apart.back(), stepped.back()})
                store_->create_event(id, Change::deletion(), {heads(id).front()});
    }
    using Pairs = std::vector<std::pair<base::Uuid, model::Confirmation>>;
    const auto lists_for = [&](const std::vector<base::Uuid>& ids) {
        // Round-robin: a contact's confirmations lie apart in each list.
        std::vector<Pairs> lists(2);
        for (std::size_t k = 0; k < 3; ++k)
            for (std::size_t i = 0; i < cases.size(); ++i) {
                if (k < cases[i].first.size()) lists[0].emplace_back(ids[i], cases[i].first[k]);
                if (k < cases[i].second.size()) lists[1].emplace_back(ids[i], cases[i].second[k]);
            }
        return lists;
    };

    // A failing list leaves the lists before it written, as calls of their
    // own do, and itself none; failing first, it leaves nothing.
    {
        model::Confirmation bad = card("Y");
        bad.channel = "no_such_channel";
        const base::Uuid first = create(contact()), second = create(contact());
        const std::string before = dump();
        EXPECT_EQ(message_of([&] {
                      store_->confirm_contacts_in_turn({{{first, lotw("N")}, {second, bad}}, {{second, lotw("Y")}}});
                  }),
                  "unknown confirmation channel");
        EXPECT_EQ(dump(), before);
        const std::size_t events = own_events().size();
        EXPECT_EQ(message_of([&] {
                      store_->confirm_contacts_in_turn(
                          {{{first, lotw("N")}}, {{second, card("Y")}}, {{first, bad}}, {{second, lotw("Y")}}});
                  }),
                  "unknown confirmation channel");
        EXPECT_EQ(own_events().size(), events + 2);
        EXPECT_EQ(store_->view(first).qso()->fields.at("LOTW_QSL_RCVD"), "N");
        EXPECT_EQ(store_->view(second).qso()->fields.at("QSL_RCVD"), "Y");
        EXPECT_EQ(store_->view(second).qso()->fields.count("LOTW_QSL_RCVD"), 0u);
    }

    const std::size_t start = own_events().size();
    const std::size_t written = store_->confirm_contacts_in_turn(lists_for(together));
    const std::size_t middle = own_events().size();
    std::size_t written_apart = 0;
    for (Pairs& list : lists_for(apart)) written_apart += store_->confirm_contacts(std::move(list));
    EXPECT_EQ(written, written_apart);
    EXPECT_EQ(middle - start, written);

    // The events in chain order, each by its case, channel, fields, binding and
    // number of replaced confirmations: digests differ between twins.
    const std::vector<model::SignedEvent> events = own_events();
    using Written =
        std::tuple<std::size_t, std::string, confirmations::Fields, std::optional<std::string>, std::size_t>;
    const auto written_from = [&](std::size_t from, std::size_t to) {
        std::vector<Written> out;
        for (std::size_t k = from; k < to; ++k) {
            const model::Event& e = events[k].body;
            const model::Confirmation* c = e.payload.confirmation();
            if (!c) continue;
            out.emplace_back(case_of.at(e.entity_id), c->channel, c->fields, c->matched, c->replaces.size());
        }
        return out;
    };
    EXPECT_EQ(written_from(start, middle), written_from(middle, events.size()));
    EXPECT_EQ(written_from(start, middle).size(), written);

    const auto held = confirmations::held(conn());
    const auto winners = [&](const base::Uuid& id) { return winner_shape(held, id); };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].name);
        EXPECT_EQ(count("SELECT count(*) FROM confirmations WHERE qso='" + together[i].to_string() + "'"),
                  count("SELECT count(*) FROM confirmations WHERE qso='" + apart[i].to_string() + "'"));
        EXPECT_EQ(winners(together[i]), winners(apart[i]));
        const model::QsoView a = store_->view(together[i]), b = store_->view(apart[i]);
        EXPECT_EQ(a.deleted, cases[i].trashed);
        EXPECT_EQ(b.deleted, cases[i].trashed);
        if (cases[i].trashed) {
            EXPECT_EQ(count("SELECT count(*) FROM confirmations WHERE qso='" + together[i].to_string() + "'"), 0);
            continue;
        }
        EXPECT_EQ(a.qso()->fields, b.qso()->fields);
    }
    EXPECT_EQ(store_->view(together[1]).qso()->fields.at("LOTW_QSL_RCVD"), "N");
    EXPECT_EQ(store_->view(together[6]).qso()->fields.at("LOTW_QSL_RCVD"), "Y");

    std::vector<std::size_t> step_ends;
    const std::size_t in_steps =
        store_->confirm_contacts_in_turn(lists_for(stepped), BatchSteps{.before_commit = [&](std::size_t written) {
                                                                              step_ends.push_back(written);
                                                                          },
                                                                          .confirmations = 2});
    EXPECT_EQ(in_steps, written);
    EXPECT_EQ(step_ends, (std::vector<std::size_t>{2, 4, 6, 8}));
    const auto held_after = confirmations::held(conn());
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].name);
        EXPECT_EQ(count("SELECT count(*) FROM confirmations WHERE qso='" + stepped[i].to_string() + "'"),
                  count("SELECT count(*) FROM confirmations WHERE qso='" + apart[i].to_string() + "'"));
        EXPECT_EQ(winner_shape(held_after, stepped[i]), winner_shape(held_after, apart[i]));
        if (!cases[i].trashed) {
            EXPECT_EQ(store_->view(stepped[i]).qso()->fields, store_->view(apart[i]).qso()->fields);
        }
    }
}

TEST_F(ContactsTest, ConfirmingNothingReadsNothing) {
    conn().execute("DELETE FROM meta WHERE id='identity'");
    const std::string before = dump();
    store_->confirm_contacts({});
    EXPECT_EQ(dump(), before);
    EXPECT_EQ(message_of([&] { store_->confirm_contacts({{base::Uuid::v4(), lotw()}}); }), "missing metadata");
}

}  // namespace
}  // namespace kelvorn::store
