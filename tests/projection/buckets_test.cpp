#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "crypto/crypto.hpp"
#include "projection/buckets.hpp"
#include "store/store.hpp"
#include "support.hpp"

namespace kelvorn::projection {
namespace {

using store::Table;
using testing_support::digest_in;
using testing_support::message_of;
using testing_support::run_bound;
using testing_support::scalar_text;

const std::string AUTHORITY = "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a";
const std::string COLLECTION = "3f2a1c4e-5b6d-4e7f-8a9b-0c1d2e3f4a5b";

model::Context context() { return model::Context{base::Uuid::parse(COLLECTION), AUTHORITY}; }

// The context's canonical JSON written out by hand: members in byte order.
std::string context_text() {
    return "{\"authority\":\"" + AUTHORITY + "\",\"collection\":\"" + COLLECTION + "\"}";
}

std::string z(std::string_view s) { return std::string(s) + '\0'; }

// One row of `events` (value ignored by the digest) or `views` (value = digest).
struct Row {
    Table table;
    std::string id;
    std::string digest;
};

const std::vector<Row>& rows() {
    static const std::vector<Row> r = {
        {Table::events, digest_in("00", 1), ""},
        {Table::events, digest_in("00", 2), ""},
        {Table::events, digest_in("7f", 3), ""},
        {Table::events, digest_in("80", 4), ""},
        {Table::events, digest_in("ff", 5), ""},
        {Table::views, "00a1b2c3-0000-4000-8000-000000000001", digest_in("11", 6)},
        {Table::views, "0fa1b2c3-0000-4000-8000-000000000002", digest_in("22", 7)},
        {Table::views, "10a1b2c3-0000-4000-8000-000000000003", digest_in("33", 8)},
        {Table::views, "ffa1b2c3-0000-4000-8000-000000000004", digest_in("44", 9)},
    };
    return r;
}

class BucketsTest : public testing_support::ProfileTest {
protected:
    // A writer's batch: the rows and their bucket marks in one transaction.
    static void apply(sqlite::Connection& c, const std::vector<Row>& batch, bool mark = true) {
        sqlite::Transaction tx(c);
        for (const Row& r : batch) {
            if (r.table == Table::events)
                run_bound(c, "INSERT INTO events(id,json) VALUES (?,?)", {r.id, "{\"event\":\"" + r.id + "\"}"});
            else
                run_bound(c, "INSERT INTO views(id,json,digest) VALUES (?,?,?)", {r.id, "{}", r.digest});
            if (mark) mark_stale(c, r.table, r.id);
        }
        tx.commit();
    }
    store::Store other(std::string_view name) {
        return store::Store::init_with_secure_store(root_ / std::string(name), "radio", false,
                                                    std::make_shared<secure_store::MemorySecureStore>());
    }
    std::string digest() { return state_hash(conn(), context()); }
};

const char* const TABLE_NAMES[] = {"grants", "revocations", "packs", "links", "presets", "settings",
                                   "routes", "claims", "peer_claims", "proofs", "events", "views"};

TEST_F(BucketsTest, EmptyCollectionDigestIsTheContextAndTheTableNames) {
    std::string input = context_text();
    for (const char* name : TABLE_NAMES) input += name;
    EXPECT_EQ(digest(), crypto::hash_bytes(input));
    // Stale rows of buckets that hold nothing contribute nothing once hashed.
    sqlite::Transaction tx(conn());
    all_stale(conn());
    tx.commit();
    EXPECT_EQ(digest(), crypto::hash_bytes(input));
    EXPECT_EQ(scalar_text(conn(), "SELECT COUNT(*) FROM state_buckets WHERE hash = ''"), "512");
}

TEST_F(BucketsTest, DigestOfHeldRowsMatchesItsDefinition) {
    apply(conn(), rows());
    run_bound(conn(), "INSERT INTO grants(id,json) VALUES (?,?)", {"g-2", "{\"b\": 1}"});
    run_bound(conn(), "INSERT INTO grants(id,json) VALUES (?,?)", {"g-1", "{\"a\":1}"});
    run_bound(conn(), "INSERT INTO settings(id,json) VALUES (?,?)", {"s-1", "{\"ignored\":1}"});

    // Written out from the rows themselves: the ids of each bucket in order.
    const std::string& e = rows()[0].id < rows()[1].id ? rows()[0].id : rows()[1].id;
    const std::string& e2 = rows()[0].id < rows()[1].id ? rows()[1].id : rows()[0].id;
    const std::string ev00 = crypto::hash_bytes(z(e) + z("") + z(e2) + z(""));
    const std::string ev7f = crypto::hash_bytes(z(rows()[2].id) + z(""));
    const std::string ev80 = crypto::hash_bytes(z(rows()[3].id) + z(""));
    const std::string evff = crypto::hash_bytes(z(rows()[4].id) + z(""));
    // "00a1…" and "0fa1…" share the first digit only: two buckets.
    const std::string vw00 = crypto::hash_bytes(z(rows()[5].id) + z(rows()[5].digest));
    const std::string vw0f = crypto::hash_bytes(z(rows()[6].id) + z(rows()[6].digest));
    const std::string vw10 = crypto::hash_bytes(z(rows()[7].id) + z(rows()[7].digest));
    const std::string vwff = crypto::hash_bytes(z(rows()[8].id) + z(rows()[8].digest));

    std::string input = context_text();
    input += "grants" + z("g-1") + z("{\"a\":1}") + z("g-2") + z("{\"b\": 1}");
    input += "revocations";
    input += "packslinkspresets";
    input += "settings" + z("s-1");
    input += "routesclaimspeer_claimsproofs";
    input += "events" + z("00") + z(ev00) + z("7f") + z(ev7f) + z("80") + z(ev80) + z("ff") + z(evff);
    input += "views" + z("00") + z(vw00) + z("0f") + z(vw0f) + z("10") + z(vw10) + z("ff") + z(vwff);
    EXPECT_EQ(digest(), crypto::hash_bytes(input));

    EXPECT_EQ(bucket_hash(conn(), Table::events, "ff"), evff);
    EXPECT_EQ(bucket_hash(conn(), Table::events, "00"), ev00);
    EXPECT_EQ(bucket_hash(conn(), Table::events, "01"), "");
    EXPECT_EQ(bucket_hash(conn(), Table::views, "0f"), vw0f);
    EXPECT_EQ(scalar_text(conn(), "SELECT hash FROM state_buckets WHERE tbl='views' AND bucket='ff'"), vwff);
}

TEST_F(BucketsTest, SameRowsGiveTheSameDigestWhateverTheBatchesAndMarks) {
    apply(conn(), rows());
    const std::string whole = digest();

    // One row per batch, the digest taken between batches, so that buckets are
    // computed and then marked again by later rows.
    store::Store single = other("single");
    for (const Row& r : rows()) {
        apply(single.connection(), {r});
        (void)state_hash(single.connection(), context());
    }
    // Backwards in two batches, digest only at the end.
    store::Store halves = other("halves");
    const std::vector<Row> back(rows().rbegin(), rows().rend());
    apply(halves.connection(), {back.begin(), back.begin() + 4});
    apply(halves.connection(), {back.begin() + 4, back.end()});
    // Written without any marks, then every bucket marked stale at once, as the
    // full rebuild leaves them: 512 rows, most of them empty.
    store::Store rebuilt = other("rebuilt");
    apply(rebuilt.connection(), rows(), false);
    {
        sqlite::Transaction tx(rebuilt.connection());
        all_stale(rebuilt.connection());
        tx.commit();
    }
    EXPECT_EQ(scalar_text(rebuilt.connection(), "SELECT COUNT(*) FROM state_buckets WHERE hash IS NULL"), "512");

    EXPECT_EQ(state_hash(single.connection(), context()), whole);
    EXPECT_EQ(state_hash(halves.connection(), context()), whole);
    EXPECT_EQ(state_hash(rebuilt.connection(), context()), whole);
    // And after marking every bucket of the first profile stale again.
    {
        sqlite::Transaction tx(conn());
        all_stale(conn());
        tx.commit();
    }
    EXPECT_EQ(digest(), whole);

    // A row removed and its bucket marked leaves the bucket "" and the digest of
    // a profile that never held the row.
    store::Store fewer = other("fewer");
    std::vector<Row> without = rows();
    without.erase(without.begin() + 4);  // the only event of bucket "ff"
    apply(fewer.connection(), without);
    run_bound(conn(), "DELETE FROM events WHERE id=?", {rows()[4].id});
    {
        sqlite::Transaction tx(conn());
        mark_stale(conn(), Table::events, rows()[4].id);
        tx.commit();
    }
    EXPECT_EQ(digest(), state_hash(fewer.connection(), context()));
    EXPECT_EQ(scalar_text(conn(), "SELECT hash FROM state_buckets WHERE tbl='events' AND bucket='ff'"), "");
}

TEST_F(BucketsTest, WhatEntersTheDigest) {
    apply(conn(), rows());
    run_bound(conn(), "INSERT INTO grants(id,json) VALUES (?,?)", {"g-1", "{\"a\":1}"});
    run_bound(conn(), "INSERT INTO packs(id,json) VALUES (?,?)", {"p-1", "{\"a\":1}"});
    const std::string view_id = rows()[5].id;
    struct Case {
        const char* name;
        std::function<void(sqlite::Connection&)> change;
        bool changes_digest;
    };
    const Case cases[] = {
        {"grant text re-spaced", [](sqlite::Connection& c) { c.execute("UPDATE grants SET json='{\"a\": 1}'"); },
         true},
        {"revocation added",
         [](sqlite::Connection& c) { c.execute("INSERT INTO revocations(id,json) VALUES ('r','{}')"); }, true},
        {"pack text changed", [](sqlite::Connection& c) { c.execute("UPDATE packs SET json='{\"b\":2}'"); }, false},
        {"proof added", [](sqlite::Connection& c) { c.execute("INSERT INTO proofs(id,json) VALUES ('q','{}')"); },
         true},
        {"event text changed", [](sqlite::Connection& c) { c.execute("UPDATE events SET json='{}'"); }, false},
        {"view change number", [](sqlite::Connection& c) { c.execute("UPDATE views SET changed=changed+7"); },
         false},
        {"confirmation added",
         [](sqlite::Connection& c) {
             c.execute("INSERT INTO confirmations VALUES ('d','q','lotw','t','dev','{}')");
         },
         false},
        {"peer added", [](sqlite::Connection& c) { c.execute("INSERT INTO peers(id,json) VALUES ('x','{}')"); },
         false},
        {"view digest changed and marked",
         [view_id](sqlite::Connection& c) {
             run_bound(c, "UPDATE views SET digest=? WHERE id=?", {digest_in("55", 10), view_id});
             mark_stale(c, Table::views, view_id);
         },
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string before = digest();
        sqlite::Transaction tx(conn());
        c.change(conn());
        tx.commit();
        EXPECT_EQ(digest() != before, c.changes_digest);
    }
}

// The digest column has text affinity, which leaves a blob as the only other
// type a view's digest can be stored as: a bucket takes the stored bytes as
// they are, an empty value as nothing.
TEST_F(BucketsTest, ABucketTakesEachDigestAsItsStoredBytes) {
    using namespace std::string_literals;
    const std::string id = rows()[6].id;  // bucket "0f"
    struct Case {
        const char* name;
        std::optional<std::string> text;  // else stored as a blob of `bytes`
        std::string bytes;
    };
    const Case cases[] = {
        {"text", "d3", "d3"},
        {"blob", std::nullopt, "d3"},
        {"empty text", "", ""},
        {"empty blob", std::nullopt, ""},
        {"blob with a zero byte", std::nullopt, "\0\xff"s},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        run_bound(conn(), "DELETE FROM views", {});
        sqlite::Statement st = conn().prepare("INSERT INTO views(id,json,digest) VALUES (?,'{}',?)");
        st.bind_text(1, id);
        if (c.text)
            st.bind_text(2, *c.text);
        else
            st.bind_blob(2, std::span(reinterpret_cast<const std::uint8_t*>(c.bytes.data()), c.bytes.size()));
        st.run();
        EXPECT_EQ(bucket_hash(conn(), Table::views, "0f"), crypto::hash_bytes(z(id) + c.bytes + '\0'));
    }
}

TEST_F(BucketsTest, BadBucketsAndTablesAreRefused) {
    for (std::string_view bucket : {"", "g0", "100", "-1", "0x", " 0"})
        EXPECT_EQ(message_of([&] { (void)bucket_hash(conn(), Table::events, bucket); }),
                  "invalid bucket " + std::string(bucket))
            << bucket;
    EXPECT_EQ(message_of([&] { (void)bucket_hash(conn(), Table::grants, "00"); }), "no state buckets for table grants");
    EXPECT_EQ(message_of([&] { mark_stale(conn(), Table::meta, "00"); }), "no state buckets for table meta");
}

// A bucket's digest reads ids and digests from indexes alone: a change spread
// over most buckets must not read every view's text again.
TEST_F(BucketsTest, BucketDigestsReadCoveringIndexes) {
    for (const auto& [table, index] : {std::pair{"views", "views_bucket"}, {"events", "sqlite_autoindex_events_1"}}) {
        const std::string column = std::string(table) == "views" ? "digest" : "''";
        sqlite::Statement st = conn().prepare("EXPLAIN QUERY PLAN SELECT id, " + column + " FROM " + table +
                                              " WHERE id >= ? AND id < ? ORDER BY id");
        std::string plan;
        while (st.step()) plan += std::string(st.column_text(3)) + "\n";
        EXPECT_NE(plan.find(std::string("COVERING INDEX ") + index), std::string::npos) << plan;
    }
}

// A refresh ahead of the digest, as a sync session makes while its peer
// works: over many stale buckets of different lengths, the rows written out of
// order, every hash kept must be its own bucket's, written out from the rows,
// and the digest after it the one taken without it.
TEST_F(BucketsTest, RefreshKeepsEachBucketsOwnHash) {
    std::map<std::pair<Table, std::string>, std::vector<std::pair<std::string, std::string>>> buckets;
    std::vector<Row> many;
    int n = 100;
    for (unsigned b = 0; b < 256; b += 7) {
        const std::string bucket = fmt::format("{:02x}", b);
        for (unsigned k = 0; k < b % 5 + 1; ++k) {
            const std::string event = digest_in(bucket, ++n);
            const std::string view = bucket + fmt::format("a1b2c3-0000-4000-8000-{:012}", ++n);
            const std::string view_digest = digest_in("ee", ++n);
            many.push_back({Table::events, event, ""});
            many.push_back({Table::views, view, view_digest});
            buckets[{Table::events, bucket}].emplace_back(event, "");
            buckets[{Table::views, bucket}].emplace_back(view, view_digest);
        }
    }
    std::reverse(many.begin(), many.end());
    apply(conn(), many);
    store::Store twin = other("twin");
    apply(twin.connection(), many);
    ASSERT_GE(buckets.size(), 64u);

    refresh_stale(conn());
    EXPECT_FALSE(conn().in_transaction());
    EXPECT_EQ(scalar_text(conn(), "SELECT COUNT(*) FROM state_buckets WHERE hash IS NULL"), "0");
    for (auto& [key, list] : buckets) {
        std::sort(list.begin(), list.end());
        std::string input;
        for (const auto& [id, value] : list) input += z(id) + z(value);
        EXPECT_EQ(scalar_text(conn(), "SELECT hash FROM state_buckets WHERE tbl=? AND bucket=?",
                              {store::table_name(key.first).view(), key.second}),
                  crypto::hash_bytes(input))
            << store::table_name(key.first).view() << " " << key.second;
    }
    // The digest after a refresh is the one taken without it.
    EXPECT_EQ(digest(), state_hash(twin.connection(), context()));

    // A refresh that fails keeps none of its hashes, and one inside another
    // transaction is refused and leaves that transaction open.
    {
        sqlite::Transaction tx(conn());
        all_stale(conn());
        tx.commit();
    }
    run_bound(conn(), "INSERT INTO state_buckets(tbl,bucket,hash) VALUES (?,?,NULL)", {"events", "zz"});
    EXPECT_EQ(message_of([&] { refresh_stale(conn()); }), "invalid bucket zz");
    EXPECT_FALSE(conn().in_transaction());
    EXPECT_EQ(scalar_text(conn(), "SELECT COUNT(*) FROM state_buckets WHERE hash IS NOT NULL"), "0");
    run_bound(conn(), "DELETE FROM state_buckets WHERE bucket=?", {"zz"});
    {
        sqlite::Transaction tx(conn());
        EXPECT_EQ(message_of([&] { refresh_stale(conn()); }), "cannot start a transaction within a transaction");
        EXPECT_TRUE(conn().in_transaction());
    }
    EXPECT_EQ(digest(), state_hash(twin.connection(), context()));
}

TEST_F(BucketsTest, FailedDigestLeavesEveryBucketStale) {
    apply(conn(), rows());
    run_bound(conn(), "INSERT INTO state_buckets(tbl,bucket,hash) VALUES (?,?,NULL)", {"views", "zz"});
    EXPECT_EQ(message_of([&] { (void)digest(); }), "invalid bucket zz");
    EXPECT_FALSE(conn().in_transaction());
    EXPECT_EQ(scalar_text(conn(), "SELECT COUNT(*) FROM state_buckets WHERE hash IS NOT NULL"), "0");

    run_bound(conn(), "DELETE FROM state_buckets WHERE bucket=?", {"zz"});
    const std::string good = digest();
    EXPECT_EQ(scalar_text(conn(), "SELECT COUNT(*) FROM state_buckets WHERE hash IS NULL"), "0");

    // Inside another transaction the begin fails and that transaction is left
    // as it was.
    {
        sqlite::Transaction tx(conn());
        EXPECT_EQ(message_of([&] { (void)digest(); }), "cannot start a transaction within a transaction");
        EXPECT_TRUE(conn().in_transaction());
    }
    EXPECT_EQ(digest(), good);
}

}  // namespace
}  // namespace kelvorn::projection
