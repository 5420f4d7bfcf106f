#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "crypto/crypto.hpp"
#include "model/collection.hpp"
#include "model/confirmation.hpp"
#include "projection/buckets.hpp"
#include "projection/derive.hpp"
#include "projection/queries.hpp"
#include "secure_store/memory.hpp"
#include "store/tables.hpp"
#include "support.hpp"

namespace kelvorn::projection {
namespace {

using testing_support::message_of;
using testing_support::scalar_text;
using testing_support::uuid;

const base::Uuid DEV_A = uuid("aaaaaaaa-0000-4000-8000-000000000001");
const base::Uuid DEV_B = uuid("bbbbbbbb-0000-4000-8000-000000000002");
const base::Uuid QSO_1 = uuid("c1000000-0000-4000-8000-000000000001");
const base::Uuid QSO_2 = uuid("d2000000-0000-4000-8000-000000000002");

model::Qso contact(std::string call) {
    model::Qso q;
    q.station_callsign = "SP5XYZ";
    q.call = std::move(call);
    q.start_utc = "2026-12-15T05:00:00Z";
    return q;
}

// Signs events the way a device's chain would: each device's sequence and
// previous hash follow on from its last event, whatever batch they end up in.
class Author {
public:
    Incoming make(const base::Uuid& device, const base::Uuid& entity, model::EventType type, model::Change change,
                  std::vector<std::string> parents = {}) {
        Tip& tip = tips_[device];
        model::Event e;
        e.format = std::string(model::EVENT_FORMAT);
        e.event_id = base::Uuid::v4();
        e.collection_id = uuid("11111111-1111-4111-8111-111111111111");
        e.device_id = device;
        e.sequence = ++tip.sequence;
        e.previous_event_hash = tip.digest;
        e.timestamp = "2026-12-15T05:00:00Z";
        e.entity_id = entity;
        e.event_type = type;
        e.payload = std::move(change);
        e.parents = std::move(parents);
        model::SignedEventText s = model::sign_event(testing_support::test_signer(), std::move(e));
        Incoming in{std::move(s.envelope), crypto::hash_bytes(s.text), std::move(s.text), {}};
        tip.digest = in.digest;
        return in;
    }
    // Forgets the last event of a device, so the next one takes its position again.
    void rewind(const base::Uuid& device, std::optional<std::string> digest) {
        --tips_[device].sequence;
        tips_[device].digest = std::move(digest);
    }

private:
    struct Tip {
        std::uint64_t sequence = 0;
        std::optional<std::string> digest;
    };
    std::map<base::Uuid, Tip> tips_;
};

void apply(sqlite::Connection& conn, std::vector<Incoming> batch, const Progress& progress = nullptr) {
    sqlite::Transaction tx(conn);
    extend(conn, std::move(batch), progress ? progress : Progress(store::quiet));
    tx.commit();
}

struct ViewRow {
    std::string json;
    std::int64_t state;
    std::int64_t changed;
};

std::optional<ViewRow> view_row_of(sqlite::Connection& conn, const base::Uuid& id) {
    sqlite::Statement st = conn.prepare("SELECT json, state, changed FROM views WHERE id=?");
    st.bind_text(1, id.to_string());
    if (!st.step()) return std::nullopt;
    return ViewRow{std::string(st.column_text(0)), st.column_int64(1), st.column_int64(2)};
}

// Every row of the tables the projection writes, for before/after comparisons.
std::string dump(sqlite::Connection& conn) {
    std::string out;
    for (std::string_view sql : {
             "SELECT digest||'|'||device_id||'|'||sequence||'|'||valid||'|'||ord FROM nodes ORDER BY ord",
             "SELECT id||'|'||json FROM events ORDER BY id",
             "SELECT id||'|'||json||'|'||state||'|'||changed FROM views ORDER BY id",
             "SELECT tbl||'|'||bucket||'|'||COALESCE(hash,'-') FROM state_buckets ORDER BY tbl, bucket",
             "SELECT id||'|'||json FROM meta WHERE id IN ('views_changed','views_version') ORDER BY id",
             "SELECT digest FROM confirmations ORDER BY digest",
         }) {
        sqlite::Statement st = conn.prepare(sql);
        while (st.step()) out.append(st.column_text(0)).push_back('\n');
        out.append("--\n");
    }
    return out;
}

using Type = model::EventType;

class DeriveTest : public testing_support::ProfileTest {
protected:
    Author author;
};

// One step of a contact's history: who writes what on top of which earlier
// steps (by index), and the view expected afterwards.
struct Step {
    base::Uuid device;
    Type type;
    model::ChangeKind kind;
    std::vector<int> parents;
    std::int64_t state;
    std::size_t variants;
    bool deleted;
};

model::Change change_of(model::ChangeKind kind, int n) {
    switch (kind) {
        case model::ChangeKind::delete_: return model::Change::deletion();
        case model::ChangeKind::restore: return model::Change::restore(contact("SP" + std::to_string(n) + "R"));
        default: return model::Change::put(contact("SP" + std::to_string(n) + "P"));
    }
}

const std::vector<Step> HISTORY = {
    {DEV_A, Type::qso_created, model::ChangeKind::put, {}, 0, 1, false},
    {DEV_A, Type::qso_updated, model::ChangeKind::put, {0}, 0, 1, false},
    // Both devices edit the same version: neither wins.
    {DEV_B, Type::qso_updated, model::ChangeKind::put, {0}, 2, 2, false},
    {DEV_B, Type::conflict_resolved, model::ChangeKind::put, {1, 2}, 0, 1, false},
    {DEV_A, Type::qso_deleted, model::ChangeKind::delete_, {3}, 1, 1, true},
    {DEV_A, Type::qso_restored, model::ChangeKind::restore, {4}, 0, 1, false},
    // A delete beside a concurrent edit is a conflict that is also deleted.
    {DEV_A, Type::qso_deleted, model::ChangeKind::delete_, {5}, 1, 1, true},
    {DEV_B, Type::qso_updated, model::ChangeKind::put, {5}, 2, 2, true},
};

TEST_F(DeriveTest, HistoryOfOneContact) {
    std::vector<std::string> digests;
    std::vector<Incoming> all;
    for (std::size_t i = 0; i < HISTORY.size(); ++i) {
        const Step& s = HISTORY[i];
        SCOPED_TRACE(i);
        std::vector<std::string> parents;
        for (int p : s.parents) parents.push_back(digests[static_cast<std::size_t>(p)]);
        Incoming in = author.make(s.device, QSO_1, s.type, change_of(s.kind, static_cast<int>(i)), parents);
        digests.push_back(in.digest);
        apply(conn(), {in});

        const std::optional<ViewRow> row = view_row_of(conn(), QSO_1);
        ASSERT_TRUE(row);
        EXPECT_EQ(row->state, s.state);
        EXPECT_EQ(row->changed, static_cast<std::int64_t>(i) + 1);
        const model::QsoView view = model::QsoView::from_text(row->json);
        EXPECT_EQ(view.variants.size(), s.variants);
        EXPECT_EQ(view.conflict, s.variants > 1);
        EXPECT_EQ(view.deleted, s.deleted);
        for (std::size_t v = 1; v < view.variants.size(); ++v)
            EXPECT_LT(view.variants[v - 1].head, view.variants[v].head);
        EXPECT_EQ(view.variants.back().head == in.digest || view.variants.front().head == in.digest, true);
        EXPECT_EQ(scalar_text(conn(), "SELECT digest FROM views WHERE id=?", {QSO_1.to_string()}),
                  crypto::hash_bytes(row->json));
    }
    EXPECT_EQ(scalar_text(conn(), "SELECT group_concat(creation, '') FROM (SELECT creation FROM nodes ORDER BY ord)"),
              "10000000");
    // The change of each variant is the one its head carried.
    const model::QsoView last = model::QsoView::from_text(view_row_of(conn(), QSO_1)->json);
    EXPECT_EQ(last.variants.size(), 2u);
    for (const model::Variant& v : last.variants) {
        const bool deleting = v.head == digests[6];
        EXPECT_EQ(v.change, deleting ? model::Change::deletion() : change_of(model::ChangeKind::put, 7));
        EXPECT_EQ(v.author, deleting ? DEV_A : DEV_B);
    }
}

TEST_F(DeriveTest, FirstContactWritesOneOfEverything) {
    apply(conn(), {author.make(DEV_A, QSO_2, Type::qso_created, model::Change::put(contact("SP1A")))});
    touch(conn());
    const std::optional<std::string> version = scalar_text(conn(), "SELECT json FROM meta WHERE id='views_version'");
    Incoming in = author.make(DEV_A, QSO_1, Type::qso_created, model::Change::put(contact("SP2B")));
    const std::string digest = in.digest;
    apply(conn(), {in});

    EXPECT_EQ(scalar_text(conn(), "SELECT ord||'|'||creation||'|'||valid||'|'||kind FROM nodes WHERE digest=?",
                          {digest}),
              "2|1|1|put");
    EXPECT_EQ(scalar_text(conn(), "SELECT COUNT(*) FROM events WHERE id=?", {digest}), "1");
    EXPECT_EQ(scalar_text(conn(), "SELECT json FROM meta WHERE id='views_changed'"), "2");
    EXPECT_EQ(scalar_text(conn(), "SELECT json FROM meta WHERE id='views_version'"), version);
    EXPECT_EQ(scalar_text(conn(), "SELECT COUNT(*) FROM state_buckets WHERE tbl='events' AND bucket=? AND hash IS NULL",
                          {digest.substr(0, 2)}),
              "1");
    EXPECT_EQ(scalar_text(conn(), "SELECT COUNT(*) FROM state_buckets WHERE tbl='views' AND bucket='c1'"), "1");
}

TEST_F(DeriveTest, BatchingDoesNotChangeTheResult) {
    std::vector<Incoming> events;
    const auto put = [](const char* call) { return model::Change::put(contact(call)); };
    events.push_back(author.make(DEV_A, QSO_1, Type::qso_created, put("SP1A")));
    events.push_back(author.make(DEV_B, QSO_2, Type::qso_created, put("SP2B")));
    events.push_back(author.make(DEV_A, QSO_1, Type::qso_updated, put("SP1C"), {events[0].digest}));
    events.push_back(author.make(DEV_B, QSO_1, Type::qso_updated, put("SP1D"), {events[0].digest}));
    events.push_back(author.make(DEV_B, QSO_2, Type::qso_deleted, model::Change::deletion(), {events[1].digest}));
    model::Confirmation card;
    card.channel = std::string(model::confirmation_channels()[0].name);
    events.push_back(author.make(DEV_A, QSO_1, Type::qso_confirmed, model::Change::confirm(card)));

    // A second profile, so that both orders start from the same empty state.
    const std::filesystem::path other = root_ / "other";
    store::Store second = store::Store::init_with_secure_store(other, "radio", false,
                                                               std::make_shared<secure_store::MemorySecureStore>());
    for (const Incoming& e : events) apply(conn(), {e});
    apply(second.connection(), events);

    const model::Context context{uuid("11111111-1111-4111-8111-111111111111"),
                                 testing_support::test_signer().public_key()};
    for (const base::Uuid& id : {QSO_1, QSO_2})
        EXPECT_EQ(view_row_of(conn(), id)->json, view_row_of(second.connection(), id)->json);
    EXPECT_EQ(views_digest(conn()), views_digest(second.connection()));
    const std::string hash = state_hash(conn(), context);
    EXPECT_EQ(hash, state_hash(second.connection(), context));
    {
        sqlite::Transaction tx(conn());
        all_stale(conn());
        tx.commit();
    }
    EXPECT_EQ(state_hash(conn(), context), hash);
    EXPECT_EQ(counts(conn()), (Counts{0, 1, 1}));
    EXPECT_EQ(scalar_text(conn(), "SELECT COUNT(*) FROM confirmations"), "1");
}

TEST_F(DeriveTest, RefusalsLeaveNothingBehind) {
    const auto put = [](const char* call) { return model::Change::put(contact(call)); };
    const Incoming root = author.make(DEV_A, QSO_1, Type::qso_created, put("SP1A"));
    const Incoming other = author.make(DEV_A, QSO_2, Type::qso_created, put("SP2A"));
    const Incoming gone = author.make(DEV_A, QSO_1, Type::qso_deleted, model::Change::deletion(), {root.digest});
    apply(conn(), {root, other, gone});

    struct Case {
        const char* name;
        std::function<std::vector<Incoming>(Author&)> batch;
        const char* message;
    };
    const base::Uuid fresh = uuid("e3000000-0000-4000-8000-000000000003");
    const std::vector<Case> cases = {
        {"put after delete",
         [&](Author& a) { return std::vector{a.make(DEV_A, QSO_1, Type::qso_updated, put("X"), {gone.digest})}; },
         "tombstone requires explicit restore"},
        {"restore without delete",
         [&](Author& a) {
             return std::vector{
                 a.make(DEV_A, QSO_2, Type::qso_restored, model::Change::restore(contact("X")), {other.digest})};
         },
         "restore without delete parent"},
        {"parent of another contact",
         [&](Author& a) { return std::vector{a.make(DEV_A, QSO_1, Type::qso_updated, put("X"), {other.digest})}; },
         "parent belongs to different QSO"},
        {"unknown parent",
         [&](Author& a) {
             return std::vector{a.make(DEV_A, QSO_1, Type::qso_updated, put("X"), {std::string(64, 'e')})};
         },
         "missing QSO parent; retry complete sync"},
        {"second root", [&](Author& a) { return std::vector{a.make(DEV_B, QSO_1, Type::qso_created, put("X"))}; },
         "invalid or duplicate QSO creation"},
        {"root that is not a creation",
         [&](Author& a) { return std::vector{a.make(DEV_B, fresh, Type::qso_updated, put("X"))}; },
         "invalid or duplicate QSO creation"},
        {"delete without parents",
         [&](Author& a) {
             return std::vector{a.make(DEV_B, fresh, Type::qso_created, model::Change::deletion())};
         },
         "invalid or duplicate QSO creation"},
        {"reused event id",
         [&](Author& a) {
             Incoming e = a.make(DEV_B, fresh, Type::qso_created, put("X"));
             e.event.body.event_id = root.event.body.event_id;
             return std::vector{e};
         },
         "event UUID equivocation"},
        {"fork",
         [&](Author& a) {
             a.rewind(DEV_A, other.digest);
             return std::vector{a.make(DEV_A, fresh, Type::qso_created, put("X"))};
         },
         "replica sequence fork"},
        {"chain gap",
         [&](Author& a) {
             Incoming e = a.make(DEV_A, fresh, Type::qso_created, put("X"));
             e.event.body.sequence = 5;
             return std::vector{e};
         },
         "invalid author chain"},
        {"previous of another device",
         [&](Author& a) {
             Incoming e = a.make(DEV_B, fresh, Type::qso_created, put("X"));
             e.event.body.sequence = 4;
             e.event.body.previous_event_hash = gone.digest;
             return std::vector{e};
         },
         "invalid author chain"},
        {"unknown previous",
         [&](Author& a) {
             Incoming e = a.make(DEV_B, fresh, Type::qso_created, put("X"));
             e.event.body.sequence = 2;
             e.event.body.previous_event_hash = std::string(64, 'e');
             return std::vector{e};
         },
         "missing previous event; retry complete sync"},
        {"first with predecessor",
         [&](Author& a) {
             Incoming e = a.make(DEV_B, fresh, Type::qso_created, put("X"));
             e.event.body.previous_event_hash = root.digest;
             return std::vector{e};
         },
         "first event has predecessor"},
        {"later without predecessor",
         [&](Author& a) {
             Incoming e = a.make(DEV_B, fresh, Type::qso_created, put("X"));
             e.event.body.sequence = 2;
             return std::vector{e};
         },
         "missing previous hash"},
        {"good event before a bad one",
         [&](Author& a) {
             Incoming good = a.make(DEV_A, QSO_2, Type::qso_updated, put("Y"), {other.digest});
             Incoming bad =
                 a.make(DEV_A, QSO_2, Type::qso_restored, model::Change::restore(contact("Z")), {good.digest});
             return std::vector{good, bad};
         },
         "restore without delete parent"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string before = dump(conn());
        Author scratch = author;
        const std::vector<Incoming> batch = c.batch(scratch);
        EXPECT_EQ(message_of([&] { apply(conn(), batch); }), c.message);
        EXPECT_EQ(dump(conn()), before);
    }
    // The log still takes the next good event after all of that.
    apply(conn(), {author.make(DEV_A, QSO_1, Type::qso_restored, model::Change::restore(contact("SP1B")),
                               {gone.digest})});
    EXPECT_EQ(view_row_of(conn(), QSO_1)->state, 0);
}

// A view is made from the full content of its heads: a head that was erased,
// or whose stored event is gone, is refused rather than shown as something else.
TEST_F(DeriveTest, AViewWhoseHeadHasNoContentIsRefused) {
    const auto head = [](std::string kind, bool stub) {
        NodeRow n;
        n.digest = testing_support::digest_in("ab", 1);
        n.device_id = DEV_A;
        n.sequence = 1;
        n.entity_id = QSO_1;
        n.event_id = base::Uuid::v4();
        n.kind = std::move(kind);
        n.creation = true;
        n.stub = stub;
        n.valid = true;
        return n;
    };
    const struct {
        const char* name;
        NodeRow head;
        const char* message;
    } cases[] = {
        {"stub", head("put", true), "erased contacts are rebuilt in full"},
        {"purge", head("purge", false), "erased contacts are rebuilt in full"},
        {"no stored event", head("put", false), "a valid event is missing its content"},
    };
    for (const auto& c : cases) {
        std::map<std::string, model::Change> pending;
        EXPECT_EQ(message_of([&] { (void)view_of(conn(), QSO_1, {c.head}, pending); }), c.message) << c.name;
    }
    // The content of the running batch needs no stored event.
    std::map<std::string, model::Change> pending{{head("put", false).digest, model::Change::put(contact("DL1AA"))}};
    const std::optional<model::QsoView> view = view_of(conn(), QSO_1, {head("put", false)}, pending);
    ASSERT_TRUE(view.has_value());
    EXPECT_EQ(view->qso()->call, "DL1AA");
}

TEST_F(DeriveTest, RestoreAfterDeleteInOneBatch) {
    const Incoming root = author.make(DEV_A, QSO_1, Type::qso_created, model::Change::put(contact("SP1A")));
    const Incoming del = author.make(DEV_B, QSO_1, Type::qso_deleted, model::Change::deletion(), {root.digest});
    const Incoming back =
        author.make(DEV_A, QSO_1, Type::qso_restored, model::Change::restore(contact("SP1B")), {del.digest});
    apply(conn(), {root, del, back});
    const model::QsoView view = model::QsoView::from_text(view_row_of(conn(), QSO_1)->json);
    ASSERT_EQ(view.variants.size(), 1u);
    EXPECT_EQ(view.variants[0].head, back.digest);
    EXPECT_EQ(view.variants[0].change, model::Change::restore(contact("SP1B")));
    EXPECT_EQ(view_row_of(conn(), QSO_1)->state, 0);
}

TEST_F(DeriveTest, ContactWithOnlyInvalidNodesLosesItsView) {
    const Incoming root = author.make(DEV_A, QSO_1, Type::qso_created, model::Change::put(contact("SP1A")));
    apply(conn(), {root});
    touch(conn());
    const auto version = scalar_text(conn(), "SELECT json FROM meta WHERE id='views_version'");
    // As a full rebuild leaves a node of a revoked author.
    testing_support::run_bound(conn(), "UPDATE nodes SET valid=0 WHERE digest=?", {root.digest});
    // A sound author whose only parent is invalid writes an invalid node too.
    apply(conn(), {author.make(DEV_B, QSO_1, Type::qso_updated, model::Change::put(contact("SP1B")), {root.digest})});
    EXPECT_FALSE(view_row_of(conn(), QSO_1));
    EXPECT_EQ(scalar_text(conn(), "SELECT MAX(valid) FROM nodes"), "0");
    EXPECT_NE(scalar_text(conn(), "SELECT json FROM meta WHERE id='views_version'"), version);
}

TEST_F(DeriveTest, EditOnAnInvalidChainLeavesTheVersionItNamedAsHead) {
    const Incoming root = author.make(DEV_A, QSO_1, Type::qso_created, model::Change::put(contact("SP1A")));
    const Incoming first_b = author.make(DEV_B, QSO_2, Type::qso_created, model::Change::put(contact("SP2A")));
    apply(conn(), {root, first_b});
    testing_support::run_bound(conn(), "UPDATE nodes SET valid=0 WHERE digest=?", {first_b.digest});
    const Incoming edit =
        author.make(DEV_B, QSO_1, Type::qso_updated, model::Change::put(contact("SP1B")), {root.digest});
    apply(conn(), {edit});
    EXPECT_EQ(scalar_text(conn(), "SELECT valid FROM nodes WHERE digest=?", {edit.digest}), "0");
    const model::QsoView view = model::QsoView::from_text(view_row_of(conn(), QSO_1)->json);
    ASSERT_EQ(view.variants.size(), 1u);
    EXPECT_EQ(view.variants[0].head, root.digest);
    EXPECT_EQ(view.variants[0].change, model::Change::put(contact("SP1A")));
}

TEST_F(DeriveTest, ConfirmOnlyBatchStampsTheViewButMarksNoViewBucket) {
    apply(conn(), {author.make(DEV_A, QSO_1, Type::qso_created, model::Change::put(contact("SP1A")))});
    testing_support::run_bound(conn(), "DELETE FROM state_buckets", {});
    model::Confirmation card;
    card.channel = std::string(model::confirmation_channels()[0].name);
    // One for a contact without a view: kept, but there is no row to stamp.
    apply(conn(), {author.make(DEV_A, QSO_1, Type::qso_confirmed, model::Change::confirm(card)),
                   author.make(DEV_A, QSO_2, Type::qso_confirmed, model::Change::confirm(card))});
    EXPECT_EQ(view_row_of(conn(), QSO_1)->changed, 2);
    EXPECT_FALSE(view_row_of(conn(), QSO_2));
    EXPECT_EQ(scalar_text(conn(), "SELECT COUNT(*) FROM confirmations"), "2");
    EXPECT_EQ(scalar_text(conn(), "SELECT COUNT(*) FROM state_buckets WHERE tbl='views'"), "0");
    EXPECT_EQ(scalar_text(conn(), "SELECT COUNT(*) FROM state_buckets WHERE tbl='events'"),
              scalar_text(conn(), "SELECT COUNT(DISTINCT substr(id,1,2)) FROM events WHERE json LIKE '%confirm%'"));
}

TEST_F(DeriveTest, ConfirmOfInvalidChainKeepsOnlyItsNode) {
    const Incoming root = author.make(DEV_A, QSO_1, Type::qso_created, model::Change::put(contact("SP1A")));
    apply(conn(), {root});
    testing_support::run_bound(conn(), "UPDATE nodes SET valid=0 WHERE digest=?", {root.digest});
    model::Confirmation card;
    card.channel = std::string(model::confirmation_channels()[0].name);
    const Incoming c = author.make(DEV_A, QSO_1, Type::qso_confirmed, model::Change::confirm(card));
    apply(conn(), {c});
    EXPECT_EQ(scalar_text(conn(), "SELECT valid FROM nodes WHERE digest=?", {c.digest}), "0");
    EXPECT_EQ(scalar_text(conn(), "SELECT COUNT(*) FROM confirmations"), "0");
    EXPECT_EQ(view_row_of(conn(), QSO_1)->changed, 1);
}

TEST_F(DeriveTest, ConfirmOfErasedContactKeepsOnlyItsNode) {
    const Incoming root = author.make(DEV_A, QSO_1, Type::qso_created, model::Change::put(contact("SP1A")));
    apply(conn(), {root});
    // A purge as the full rebuild leaves it: valid and not refused.
    NodeRow purge;
    purge.digest = std::string(64, 'f');
    purge.device_id = DEV_B;
    purge.sequence = 1;
    purge.entity_id = QSO_1;
    purge.event_id = base::Uuid::v4();
    purge.parents = {root.digest};
    purge.kind = "purge";
    purge.valid = true;
    insert_node(conn(), purge, 2);
    model::Confirmation card;
    card.channel = std::string(model::confirmation_channels()[0].name);
    const Incoming c = author.make(DEV_A, QSO_1, Type::qso_confirmed, model::Change::confirm(card));
    apply(conn(), {c});
    EXPECT_EQ(scalar_text(conn(), "SELECT ord||'|'||valid FROM nodes WHERE digest=?", {c.digest}), "3|1");
    EXPECT_EQ(scalar_text(conn(), "SELECT COUNT(*) FROM events WHERE id=?", {c.digest}), "1");
    EXPECT_EQ(scalar_text(conn(), "SELECT COUNT(*) FROM confirmations"), "0");
    EXPECT_EQ(view_row_of(conn(), QSO_1)->changed, 1);
}

// A batch that confirms much of the log reads the table's purges once, one that
// confirms little of it asks contact by contact; both count a purge only while
// it is valid and not refused, and keep every other confirmation.
TEST_F(DeriveTest, ConfirmationsOfErasedContactsKeepOnlyTheirNodesInBatchesOfAnySize) {
    struct Case {
        const char* name;
        int padding;  // contacts logged before the batch
    };
    // In this order: the first batch confirms a log of a few nodes, the second
    // one about a hundred.
    const std::vector<Case> cases = {{"much of the log", 0}, {"little of the log", 90}};
    model::Confirmation card;
    card.channel = std::string(model::confirmation_channels()[0].name);
    std::int64_t ord = 0;
    std::uint64_t purges = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        struct Target {
            const char* name;
            bool purge, valid, refused, kept;
            base::Uuid id = base::Uuid::v4();
        };
        std::vector<Target> targets = {{"erased", true, true, false, false},
                                       {"purge on an invalid chain", true, false, false, true},
                                       {"refused purge", true, true, true, true},
                                       {"never erased", false, false, false, true}};
        std::vector<Incoming> log;
        for (const Target& t : targets)
            log.push_back(author.make(DEV_A, t.id, Type::qso_created, model::Change::put(contact("SP1A"))));
        for (int i = 0; i < c.padding; ++i)
            log.push_back(author.make(DEV_A, base::Uuid::v4(), Type::qso_created, model::Change::put(contact("SP2B"))));
        const std::vector<Incoming> roots(log.begin(), log.begin() + static_cast<std::ptrdiff_t>(targets.size()));
        apply(conn(), std::move(log));
        ord = std::stoll(*scalar_text(conn(), "SELECT MAX(ord) FROM nodes"));
        for (std::size_t k = 0; k < targets.size(); ++k) {
            const Target& t = targets[k];
            if (!t.purge) continue;
            // A purge as the full rebuild leaves it.
            NodeRow purge;
            purge.digest = crypto::hash_bytes(t.name + t.id.to_string());
            purge.device_id = DEV_B;
            purge.sequence = static_cast<std::int64_t>(++purges);
            purge.entity_id = t.id;
            purge.event_id = base::Uuid::v4();
            purge.parents = {roots[k].digest};
            purge.kind = "purge";
            purge.valid = t.valid;
            purge.refused = t.refused;
            insert_node(conn(), purge, ++ord);
        }
        std::vector<Incoming> batch;
        for (const Target& t : targets)
            batch.push_back(author.make(DEV_A, t.id, Type::qso_confirmed, model::Change::confirm(card)));
        apply(conn(), std::move(batch));
        for (const Target& t : targets) {
            SCOPED_TRACE(t.name);
            EXPECT_EQ(scalar_text(conn(), "SELECT COUNT(*) FROM nodes WHERE entity_id=? AND kind='confirm'",
                                  {t.id.to_string()}),
                      "1");
            EXPECT_EQ(scalar_text(conn(), "SELECT COUNT(*) FROM confirmations WHERE qso=?", {t.id.to_string()}),
                      t.kept ? "1" : "0");
        }
    }
}

TEST_F(DeriveTest, LargeBatchReportsProgressEvery1024Events) {
    std::vector<Incoming> batch;
    std::vector<base::Uuid> ids;
    for (int i = 0; i < 2500; ++i) {
        ids.push_back(base::Uuid::v4());
        batch.push_back(author.make(DEV_A, ids.back(), Type::qso_created, model::Change::put(contact("SP1A"))));
    }
    std::vector<std::size_t> done;
    apply(conn(), std::move(batch), [&](store::Stage stage, std::size_t d, std::size_t total) {
        EXPECT_EQ(store::stage_text(stage), "save");
        EXPECT_EQ(total, 2500u);
        done.push_back(d);
    });
    EXPECT_EQ(done, (std::vector<std::size_t>{0, 1024, 2048, 2500}));
    EXPECT_EQ(counts(conn()), (Counts{2500, 0, 0}));
    // Rows built on worker threads still land under their own contact.
    for (const base::Uuid& id : {ids[0], ids[1234], ids[2499]})
        EXPECT_EQ(model::QsoView::from_text(view_row_of(conn(), id)->json).id, id);
}

TEST(Refusal, NamesTheIndexThatFailed) {
    const std::pair<const char*, const char*> cases[] = {
        {"UNIQUE constraint failed: nodes.event_id", "event UUID equivocation"},
        {"UNIQUE constraint failed: nodes.device_id, nodes.sequence", "replica sequence fork"},
        {"UNIQUE constraint failed: nodes.entity_id", "invalid or duplicate QSO creation"},
        {"UNIQUE constraint failed: nodes.ord", "UNIQUE constraint failed: nodes.ord"},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(refusal(Error(in)).full_message(), out);
}

}  // namespace
}  // namespace kelvorn::projection
