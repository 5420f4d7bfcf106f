// Immutable record rows and meta values: what is stored, what is refused, and
// how rows come back.
#include <gtest/gtest.h>

#include <fmt/core.h>

#include <map>
#include <string>
#include <vector>

#include "crypto/crypto.hpp"
#include "store/schema.hpp"
#include "store/tables.hpp"
#include "support.hpp"
#include "../support/english.hpp"

namespace kelvorn::store {
namespace {

using namespace testing_support;

class Tables : public ::testing::Test {
protected:
    void SetUp() override { create_schema(c); }
    // The fallback is not JSON, so it cannot be mistaken for the text of a stored record.
    std::string row(Table t, std::string_view id) {
        return detail::row_text(c, t, id).value_or("(absent)");
    }
    // The result of step is ignored, so the query must yield a row, as a bare count(*) does even
    // over an empty table.
    std::int64_t rows(std::string_view sql) {
        sqlite::Statement st = c.prepare(sql);
        st.step();
        return st.column_int64(0);
    }
    // An in-memory SQLite database belongs to its connection: each test starts without tables, and
    // the rows vanish with this member.
    sqlite::Connection c = sqlite::Connection::open(":memory:", {sqlite::Mode::read_write_create});
};

// Every call draws a new device id, device key and signing key, so two calls differ even for the
// same collection and name.
crypto::Signed<model::Grant> grant_for(const base::Uuid& collection, const std::string& name) {
    const auto device_secret = crypto::random_key();
    model::Device d{base::Uuid::v4(), name, crypto::public_of(device_secret.view()),
                    crypto::x25519_public_of(device_secret.view())};
    return crypto::Signed<model::Grant>::create(model::Grant{collection, d}, crypto::random_key().view(),
                                                crypto::tag::grant);
}

TEST_F(Tables, InsertIsCanonicalIdempotentAndImmutable) {
    const auto g = grant_for(base::Uuid::v4(), "first");
    const std::string id = g.body.device.id.to_string();
    // True means a row was written; false means the same record was already there. Both leave
    // exactly one row.
    EXPECT_TRUE(insert_json(c, Table::grants, id, g));
    EXPECT_FALSE(insert_json(c, Table::grants, id, g));
    EXPECT_EQ(row(Table::grants, id), crypto::canonical(g));
    // The digest of a record equals the hash of its stored text, so a row can be checked against a
    // digest without parsing it.
    EXPECT_EQ(crypto::digest(g), crypto::hash_bytes(row(Table::grants, id)));

    // The same record in another spelling is the same row.
    const std::string pretty = json::pretty(g);
    ASSERT_NE(pretty, crypto::canonical(g));
    EXPECT_FALSE(insert_json(c, Table::grants, id, json::parse(pretty)));

    auto other = grant_for(g.body.collection, "second");
    // Only the id is made equal, so the name, keys and signature still differ. The body changes
    // after signing, yet the refusal expected below is the collision, with the first row left
    // untouched.
    other.body.device.id = g.body.device.id;
    EXPECT_EQ(message_of([&] { insert_json(c, Table::grants, id, other); }), "immutable object collision in grants");
    EXPECT_EQ(row(Table::grants, id), crypto::canonical(g));
    EXPECT_EQ(rows("SELECT count(*) FROM grants"), 1);
}

TEST_F(Tables, CapsCountEveryRowAndAStoredRecordStillCountsAsPresent) {
    const kelvorn::test::InEnglish in_english;
    const struct {
        Table table;
        const char* name;
        std::size_t cap;
    } cases[] = {
        {Table::grants, "grants", 64},
        {Table::revocations, "revocations", 64},
        {Table::packs, "packs", 64},
        {Table::links, "links", 256},
    };
    for (const auto& t : cases) {
        SCOPED_TRACE(t.name);
        // The braces build a one-element list, so row r0 holds [0] and r1 holds [1]. Ids r0 to
        // r(cap-1) make exactly cap rows, and each insert up to the last must succeed.
        for (std::size_t i = 0; i < t.cap; ++i)
            ASSERT_TRUE(insert_json(c, t.table, "r" + std::to_string(i), std::vector<std::size_t>{i}));
        EXPECT_EQ(message_of([&] { insert_json(c, t.table, "new", std::vector<std::size_t>{t.cap}); }),
                  std::string("collection limit exceeded for ") + t.name);
        // The table is full here, yet repeating r0 with its own content returns false instead of
        // raising the limit error. The content must be [0] again, as anything else would be a
        // collision.
        EXPECT_FALSE(insert_json(c, t.table, "r0", std::vector<std::size_t>{0}));
        EXPECT_EQ(row(t.table, "new"), "(absent)");
    }
    const std::map<Table, std::size_t> others = {{Table::presets, 8192}, {Table::settings, 4096},
                                                 {Table::routes, 4096}, {Table::claims, 10000},
                                                 {Table::peer_claims, 10000}, {Table::proofs, 10000}};
    // These larger caps are only compared as numbers, since filling the tables would take
    // thousands of inserts each.
    for (const auto& [table, cap] : others) EXPECT_EQ(collection_limit(table), cap);
    for (Table uncapped : {Table::meta, Table::events, Table::views, Table::peers, Table::peer_sync, Table::peer_links})
        EXPECT_FALSE(collection_limit(uncapped).has_value());
    EXPECT_TRUE(insert_json(c, Table::events, "e", std::vector<int>{}));
}

// The cap counts rows, whatever their rowids: a table whose rowids run past
// the cap after deletions still takes rows below it, and one holding a rowid
// below 1 is counted, not judged by its largest rowid.
TEST_F(Tables, CapsCountRowsNotRowids) {
    const kelvorn::test::InEnglish in_english;
    const std::int64_t cap = static_cast<std::int64_t>(*collection_limit(Table::grants));
    // With a cap of 64, the fourth case holds rowids -1 to 62: 64 rows, so the insert is refused
    // although the largest rowid is below the cap. The fifth holds 0 to 62, which is 63 rows, and
    // the last holds 1 to 62 plus 6400, also 63, so both still take one more.
    const struct {
        const char* label;
        std::int64_t first;  // the rows already there: rowids first, first + 1, ...
        std::int64_t count;
        std::vector<std::int64_t> more;  // and these
        bool taken;
    } cases[] = {
        {"empty", 1, 0, {}, true},
        {"rowids past the cap, few rows", 1, 0, {1, cap, 10 * cap}, true},
        {"rowids 1 to the cap", 1, cap, {}, false},
        {"the cap's worth from rowid -1", -1, cap, {}, false},
        {"one less from rowid 0", 0, cap - 1, {}, true},
        {"one less and a rowid far past the cap", 1, cap - 2, {100 * cap}, true},
    };
    for (const auto& t : cases) {
        SCOPED_TRACE(t.label);
        // All cases share one connection, so the rows of the previous case must go before the next
        // count.
        c.execute("DELETE FROM grants");
        std::vector<std::int64_t> rowids = t.more;
        for (std::int64_t r = t.first; r < t.first + t.count; ++r) rowids.push_back(r);
        // Plain SQL is used because the rowid has to be chosen; the same number also makes the id,
        // which keeps ids distinct.
        for (const std::int64_t r : rowids)
            c.execute(fmt::format("INSERT INTO grants(rowid, id, json) VALUES ({0}, 'r{0}', '[]')", r));
        const std::string outcome = message_of([&] { insert_json(c, Table::grants, "new", std::vector<int>{}); });
        EXPECT_EQ(outcome, t.taken ? "(no error)" : "collection limit exceeded for grants");
        EXPECT_EQ(row(Table::grants, "new"), t.taken ? "[]" : "(absent)");
    }
}

TEST_F(Tables, ListingIsInIdOrderAndFailsWhole) {
    EXPECT_TRUE(all_json<model::Context>(c, Table::peers).empty());
    const base::Uuid col = base::Uuid::v4();
    // Inserted out of order on purpose. Each authority is 64 copies of its id's letter, so the
    // first letters of the listing spell the order of the ids.
    for (const char* id : {"c", "a", "b"})
        insert_json(c, Table::packs, id, model::Context{col, std::string(64, id[0])});
    std::string order;
    for (const auto& ctx : all_json<model::Context>(c, Table::packs)) order += ctx.authority[0];
    EXPECT_EQ(order, "abc");

    // Written past insert_json, so that a record with an extra field gets into the table. Its id
    // sorts last, after three readable rows, and the listing must still raise an error instead of
    // returning those three.
    run_bound(c, "INSERT INTO packs(id, json) VALUES ('d', ?)",
              {"{\"collection\":\"" + col.to_string() + "\",\"authority\":\"x\",\"extra\":1}"});
    const std::string msg = message_of([&] { all_json<model::Context>(c, Table::packs); });
    EXPECT_NE(msg.find("unknown field `extra`"), std::string::npos) << msg;
}

TEST_F(Tables, MetaValuesAndTheirStoredText) {
    // A missing key is an empty optional from get_json but an error from get_meta.
    EXPECT_FALSE(get_json<bool>(c, Table::meta, "never").has_value());
    EXPECT_FALSE(get_json<model::Context>(c, Table::views, "no-such-contact").has_value());
    EXPECT_EQ(message_of([&] { get_meta<bool>(c, "never"); }), "missing metadata");

    // Unlike the record tables, meta takes a second value under the same id: the row is
    // overwritten and the count stays 1.
    set_meta(c, "flag", true);
    set_meta(c, "flag", false);
    EXPECT_EQ(row(Table::meta, "flag"), "false");
    EXPECT_EQ(rows("SELECT count(*) FROM meta WHERE id='flag'"), 1);

    set_meta(c, "text", std::string("abc"));
    EXPECT_EQ(row(Table::meta, "text"), "\"abc\"");
    EXPECT_EQ(get_meta<std::string>(c, "text"), "abc");
    // The stored text is valid JSON but a string, so asking for a bool must fail, not convert.
    EXPECT_NE(message_of([&] { get_meta<bool>(c, "text"); }), "(no error)");

    set_meta(c, "n", std::int64_t{-5});
    EXPECT_EQ(row(Table::meta, "n"), "-5");
    EXPECT_EQ(get_meta<std::int64_t>(c, "n"), -5);
    // A negative number must be refused for an unsigned type, not wrapped around to a huge value.
    EXPECT_NE(message_of([&] { get_meta<std::uint64_t>(c, "n"); }), "(no error)");

    set_meta(c, "nothing", std::optional<bool>{});
    // The outer optional tells whether the row exists, the inner one whether its JSON is null.
    const auto null_value = get_json<std::optional<bool>>(c, Table::meta, "nothing");
    ASSERT_TRUE(null_value.has_value()) << "null is a value, not an absent key";
    EXPECT_FALSE(null_value->has_value());

    // The text begins with a valid value, so this fails only if the reader insists on consuming
    // all of it.
    c.execute("INSERT INTO meta(id, json) VALUES ('trailing', 'true words')");
    EXPECT_NE(message_of([&] { get_meta<bool>(c, "trailing"); }), "(no error)");
    set_meta(c, "trailing", true);
    EXPECT_TRUE(get_meta<bool>(c, "trailing")) << "a damaged row is simply replaced";

    const base::Uuid low = base::Uuid::parse("00000000-0000-4000-8000-000000000001");
    const base::Uuid high = base::Uuid::parse("ffffffff-0000-4000-8000-000000000001");
    // Listed high first, but std::map sorts by key, so the stored object has to begin with the low
    // id.
    std::map<base::Uuid, std::string> by_id{{high, "h"}, {low, "l"}};
    set_meta(c, "map", by_id);
    EXPECT_EQ(row(Table::meta, "map"), "{\"" + low.to_string() + "\":\"l\",\"" + high.to_string() + "\":\"h\"}");
    // The extra parentheses keep the comma between the template arguments from splitting the
    // macro's arguments.
    EXPECT_EQ((get_meta<std::map<base::Uuid, std::string>>(c, "map")), by_id);

    set_meta(c, "views_version", high);
    EXPECT_EQ(get_meta<base::Uuid>(c, "views_version"), high);
}

}  // namespace
}  // namespace kelvorn::store
