// Opening a profile: version checks, and older files brought to the current
// schema. Older files are made here from a current profile by taking back, in
// SQL, what each later version added.
#include <gtest/gtest.h>

#include <fmt/core.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "store/schema.hpp"
#include "store/store.hpp"
#include "support.hpp"
#include "../support/english.hpp"

namespace kelvorn::store {
namespace {

using namespace testing_support;

// What each version added, taken back newest first.
void downgrade(const fs::path& db, int version, bool keep_view_columns = false) {
    // Each condition names the last version that lacked the thing being dropped, so a target of 10
    // runs the first three blocks and leaves the node tables alone. The order matters because
    // older steps remove tables that newer ones changed.
    sqlite::Connection c = sqlite::Connection::open(db, {sqlite::Mode::read_write});
    if (version <= 12) c.execute("DROP INDEX claims_qso; DROP INDEX proofs_qso;");
    if (version <= 11) c.execute("DROP INDEX views_state;");
    if (version <= 10) {
        c.execute("DROP TABLE confirmations;");
        // Before 11 a confirmation event also counted as a root.
        c.execute("DROP INDEX nodes_root; CREATE UNIQUE INDEX nodes_root ON nodes(entity_id) WHERE parents = '[]';");
    }
    // Dropping the nodes table also takes the nodes_root index just recreated above. The indexes
    // on views must go before its columns, since SQLite refuses to drop a column that an index
    // uses.
    if (version <= 9) {
        c.execute("DROP TABLE nodes; DROP TABLE state_buckets; DROP INDEX views_changed; DROP INDEX views_bucket;");
        // Keeping the columns gives a version 9 file that already has them, which the migration
        // must accept without adding them twice.
        if (!keep_view_columns)
            c.execute(
                "ALTER TABLE views DROP COLUMN digest; ALTER TABLE views DROP COLUMN state;"
                "ALTER TABLE views DROP COLUMN changed;");
    }
    if (version <= 8) c.execute("DROP TABLE routes;");
    if (version <= 7) c.execute("DROP TABLE settings;");
    if (version <= 6) c.execute("DROP TABLE presets;");
    c.set_user_version(version);
}

std::vector<std::string> schema_of(sqlite::Connection& c) {
    // Indexes that SQLite makes by itself have no SQL text, and joining a null would turn the
    // whole line into null; coalesce keeps them in the list. Sorting by type and name hides the
    // order of creation.
    sqlite::Statement st = c.prepare("SELECT type || ' ' || name || ': ' || coalesce(sql, '') FROM sqlite_master ORDER BY type, name");
    std::vector<std::string> out;
    while (st.step()) out.emplace_back(st.column_text(0));
    return out;
}

std::vector<std::string> normalized_schema(sqlite::Connection& c) {
    // ALTER TABLE rewrites the text of `views`; compare its columns, not its spelling.
    std::vector<std::string> out;
    // Keeps the lines that do not start with this text; rfind from position 0 tests for the prefix
    // only.
    for (std::string s : schema_of(c))
        if (s.rfind("table views:", 0) != 0) out.push_back(s);
    // Columns are listed in table order with type, null rule and default, so a column added back
    // in another place or with another default shows as a difference. The quotes are needed
    // because notnull is also an SQL keyword.
    sqlite::Statement st = c.prepare("SELECT name || ' ' || type || ' ' || \"notnull\" || ' ' || coalesce(dflt_value, '') FROM pragma_table_info('views')");
    while (st.step()) out.emplace_back(st.column_text(0));
    return out;
}

// Counts the projection rebuilds that migrations ask for, for one test.
class RebuildCounter {
public:
    // The hook is shared by all opens in the process and holds a pointer to this object. The
    // counter must therefore outlive each open that may migrate, and its destructor takes the hook
    // away.
    RebuildCounter() {
        set_projection_rebuild([this](sqlite::Connection& c, const model::Context&) {
            ++calls;
            // The rebuild runs inside the step, on the new node tables.
            sqlite::Statement st = c.prepare("SELECT count(*) FROM nodes");
            // If the node tables were not there yet, the statement could not even be prepared, and
            // the open that asked for the rebuild would fail.
            st.step();
        });
    }
    ~RebuildCounter() { set_projection_rebuild(nullptr); }
    // Atomic because one test opens the profile from two threads, and either of them may run the
    // hook.
    std::atomic<int> calls{0};
};

class ProfileOpening : public StoreTest {
protected:
    // The returned store is destroyed at once, so the file is closed before a test changes it.
    void make(bool collection = true) { Store::init_with_secure_store(profile(), "d", collection, secure_); }
    // The yardstick is a profile made new, not a list written by hand, so a later schema change
    // needs no edit here.
    std::vector<std::string> current_schema() {
        const fs::path other = root_ / "fresh";
        Store::init_with_secure_store(other, "f", false, secure_);
        sqlite::Connection c = sqlite::Connection::open(other / "kelvorn.sqlite3", {sqlite::Mode::read_only});
        return normalized_schema(c);
    }
};

TEST_F(ProfileOpening, RefusalsBeforeAnythingIsWritten) {
    const kelvorn::test::InEnglish in_english;
    EXPECT_EQ(message_of([&] { Store::open_with_secure_store(profile(), secure_); }),
              "device not initialized; run init");
    // Something exists at the path now, but it is not a file. The answer must be the same as for
    // no profile at all.
    fs::create_directories(database());  // a folder in place of the file
    EXPECT_EQ(message_of([&] { Store::open_with_secure_store(profile(), secure_); }),
              "device not initialized; run init");
    fs::remove(database());

    make();
    struct Case {
        int version;
        std::string message;
    };
    const std::string OLD =
        "this profile predates QSO fields moving onto ADIF names (schema v{}, expected v" +
        std::to_string(SCHEMA_VERSION) + "); signatures "
        "cannot survive the rename, so create a new profile and pair the devices again";
    // The pattern is put together at run time, so fmt cannot check it while compiling and needs
    // the runtime wrapper.
    auto old = [&](int v) { return fmt::format(fmt::runtime(OLD), v); };
    // The refused versions lie on both sides of the accepted range: one above the current, one far
    // above, and 5, just below the oldest that still migrates, which is 6. Zero is what SQLite
    // reports when no version was ever set.
    const Case cases[] = {
        {SCHEMA_VERSION + 1, "database created by a newer version"},
        {1000, "database created by a newer version"},
        {5, old(5)},
        {0, old(0)},
        {-1, old(-1)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.version);
        {
            sqlite::Connection w = sqlite::Connection::open(database(), {sqlite::Mode::read_write});
            // The connection closes at the end of this block, so the bytes read next already hold
            // the new version number.
            w.set_user_version(c.version);
        }
        const std::string before = read_all(database());
        EXPECT_EQ(message_of([&] { Store::open_with_secure_store(profile(), secure_); }), c.message);
        // The whole file is compared, so a refusal that had first written anything to it would
        // show.
        EXPECT_EQ(read_all(database()), before);
    }
}

TEST_F(ProfileOpening, MissingOrUnreadableIdentityIsAnIncompleteProfile) {
    const kelvorn::test::InEnglish in_english;
    const struct {
        const char* label;
        const char* sql;
        const char* cause;
    } cases[] = {
        {"absent", "DELETE FROM meta WHERE id='identity'", "missing metadata"},
        {"extra member", "UPDATE meta SET json=json_set(json,'$.extra',1) WHERE id='identity'", "unknown field"},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // Each case needs its own profile, because the one before it is left damaged.
        const fs::path folder = root_ / ("id" + std::to_string(n++));
        Store::init_with_secure_store(folder, "d", true, secure_);
        {
            sqlite::Connection w = sqlite::Connection::open(folder / "kelvorn.sqlite3", {sqlite::Mode::read_write});
            sqlite::Transaction tx(w);
            w.execute(c.sql);
            tx.commit();
        }
        const std::string msg = message_of([&] { Store::open_with_secure_store(folder, secure_); });
        // Only the beginning is compared, so further detail may follow the cause. The second case
        // shows that the identity, unlike the account list, does not tolerate an unknown member.
        EXPECT_EQ(msg.rfind(std::string("invalid or incomplete profile: ") + c.cause, 0), 0u) << msg;
    }
}

TEST_F(ProfileOpening, EveryOlderVersionReachesTheCurrentSchema) {
    const std::vector<std::string> expected = current_schema();
    // Starts at 6, the oldest version that is not refused. Each round runs all the later steps in
    // a row, for example seven of them from 6 to 13.
    for (int version = 6; version < SCHEMA_VERSION; ++version) {
        SCOPED_TRACE(version);
        const fs::path folder = root_ / ("v" + std::to_string(version));
        // Made without a collection, so the step to the node tables has no context to rebuild for
        // and needs no hook.
        Store::init_with_secure_store(folder, "d", false, secure_);
        downgrade(folder / "kelvorn.sqlite3", version);
        Store store = Store::open_with_secure_store(folder, secure_);
        EXPECT_EQ(store.connection().user_version(), store::SCHEMA_VERSION);
        EXPECT_EQ(normalized_schema(store.connection()), expected);
        EXPECT_EQ(pragma_text(store.connection(), "PRAGMA integrity_check"), "ok");
        // The identity row has to come through the steps readable, not only the tables.
        EXPECT_EQ(store.identity().device.name, "d");
    }
}

// Version 13 indexes the claims and proofs by contact. A row that is not JSON
// (a damaged file) stays out of the index: the step runs, the file opens, and
// further rows of any text can still be added.
TEST_F(ProfileOpening, VersionTwelveGainsTheContactIndexesOverDamagedRows) {
    make();
    {
        sqlite::Connection c = sqlite::Connection::open(database(), {sqlite::Mode::read_write});
        // The rows go in before the downgrade, so the step has to build its indexes over them: two
        // good claims and one good proof, with a damaged row in each table.
        c.execute(
            "INSERT INTO claims(id, json) VALUES ('c1', '{\"qso_id\":\"q1\"}'), ('c2', 'not json'),"
            " ('c3', '{\"qso_id\":\"q2\"}');"
            "INSERT INTO proofs(id, json) VALUES ('p1', '{\"body\":{\"qso_id\":\"q1\"}}'), ('p2', '{');");
    }
    downgrade(database(), 12);
    Store store = Store::open_with_secure_store(profile(), secure_);
    sqlite::Connection& c = store.connection();
    EXPECT_EQ(c.user_version(), SCHEMA_VERSION);
    EXPECT_EQ(pragma_text(c, "PRAGMA integrity_check"), "ok");
    struct Case {
        const char* table;
        std::string_view contact;
        const char* index;
        const char* rows;  // the ids of the rows naming q1 or q2, in order
    };
    const Case cases[] = {{"claims", CLAIM_CONTACT, "claims_qso", "c1 c3 "},
                          {"proofs", PROOF_CONTACT, "proofs_qso", "p1 "}};
    for (const Case& t : cases) {
        SCOPED_TRACE(t.table);
        // Worded so, a read by contact goes through the index, not over the table.
        const std::string by_contact = fmt::format(
            "SELECT id FROM {} WHERE {} AND {} IN (SELECT value FROM json_each(?)) ORDER BY id", t.table,
            INDEXED_ROWS, t.contact);
        sqlite::Statement plan = c.prepare("EXPLAIN QUERY PLAN " + by_contact);
        // The values do not matter for the plan; an empty list is enough to ask which index would
        // serve the query.
        plan.bind_text(1, "[]");
        std::string steps;
        while (plan.step()) steps += std::string(plan.column_text(3)) + "\n";
        EXPECT_NE(steps.find(std::string("USING INDEX ") + t.index), std::string::npos) << steps;
        sqlite::Statement st = c.prepare(by_contact);
        st.bind_text(1, R"(["q1","q2"])");
        std::string ids;
        while (st.step()) ids += std::string(st.column_text(0)) + " ";
        // Claims c1 and c3 name q1 and q2. The damaged c2 and p2 are passed over without an error,
        // which leaves p1 as the only proof.
        EXPECT_EQ(ids, t.rows);
        // With the index in place, an insert has to work out whether the new row belongs in it.
        // Text that is not JSON must be left out rather than make the insert fail.
        c.execute(fmt::format("INSERT INTO {}(id, json) VALUES ('x', 'still not json')", t.table));
    }
}

TEST_F(ProfileOpening, VersionNineKeepsItsViewColumnsAndRowsAndRebuildsOnlyWithAContext) {
    RebuildCounter counter;
    struct Case {
        const char* label;
        bool collection;
        int rebuilds;
    };
    const Case cases[] = {{"with a context", true, 1}, {"without a context", false, 0}};
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // The counter serves both cases, so each has to start from zero.
        counter.calls = 0;
        const fs::path folder = root_ / ("nine" + std::to_string(n++));
        Store::init_with_secure_store(folder, "d", c.collection, secure_);
        downgrade(folder / "kelvorn.sqlite3", 9, /*keep_view_columns=*/true);
        {
            sqlite::Connection w = sqlite::Connection::open(folder / "kelvorn.sqlite3");
            // Values that could not come from column defaults, so a step that dropped and added
            // the columns again would be noticed.
            w.execute("INSERT INTO views(id, json, digest, state, changed) VALUES ('q', '{}', 'd1', 2, 7)");
        }
        Store store = Store::open_with_secure_store(folder, secure_);
        EXPECT_EQ(counter.calls, c.rebuilds);
        // The three values joined, "d1", 2 and 7, read "d127".
        EXPECT_EQ(pragma_text(store.connection(), "SELECT digest || state || changed FROM views WHERE id='q'"),
                  "d127");
        EXPECT_EQ(store.connection().user_version(), store::SCHEMA_VERSION);
    }
}

TEST_F(ProfileOpening, VersionNineWithEventsWaitsForTheProjection) {
    const kelvorn::test::InEnglish in_english;
    make(true);
    downgrade(database(), 9);
    {
        sqlite::Connection w = sqlite::Connection::open(database());
        // With an event stored there is something to rebuild from. No hook is set at this point,
        // so the step cannot fill the new tables and must refuse instead of leaving them empty.
        w.execute("INSERT INTO events(id, json) VALUES ('e', '{}')");
    }
    EXPECT_EQ(message_of([&] { Store::open_with_secure_store(profile(), secure_); }),
              "cannot rebuild the contact views of this profile");
    sqlite::Connection c = sqlite::Connection::open(database(), {sqlite::Mode::read_only});
    EXPECT_EQ(c.user_version(), 9) << "a failed step commits nothing";

    // The same file opens once the hook exists: the failed attempt left nothing that stands in the
    // way of a second one.
    RebuildCounter counter;
    Store store = Store::open_with_secure_store(profile(), secure_);
    EXPECT_EQ(counter.calls, 1);
    EXPECT_EQ(store.connection().user_version(), store::SCHEMA_VERSION);
}

// An opener that read the old version before another one migrated must not run
// the steps again: the version would fall back and the rebuild run twice.
TEST_F(ProfileOpening, AStaleOpenerDoesNotRunAStepAgain) {
    RebuildCounter counter;
    make(true);
    downgrade(database(), 6);
    // Opened before the migration and kept open through it, like a second program that read
    // version 6 and was then overtaken.
    sqlite::Connection stale = sqlite::Connection::open(database(), {sqlite::Mode::read_write});
    ASSERT_EQ(stale.user_version(), 6);

    Store first = Store::open_with_secure_store(profile(), secure_);
    EXPECT_EQ(counter.calls, 1);
    // The version has to be read again before any step runs. Trusting the 6 seen earlier would
    // repeat the steps on tables that already exist.
    migrate(stale);
    EXPECT_EQ(stale.user_version(), store::SCHEMA_VERSION);
    EXPECT_EQ(counter.calls, 1);
}

TEST_F(ProfileOpening, TwoOpensAtOnceMigrateOnce) {
    RebuildCounter counter;
    make(true);
    downgrade(database(), 6);
    // Sized before the threads start, so each writes only its own element and no lock is needed.
    std::vector<std::string> results(2);
    {
        // A jthread joins when it is destroyed, so both results are complete at the end of this
        // block.
        std::vector<std::jthread> openers;
        for (int i = 0; i < 2; ++i)
            openers.emplace_back([&, i] {
                // An exception that left the thread would end the whole program; message_of turns
                // it into text to compare.
                results[i] = message_of([&] { Store::open_with_secure_store(profile(), secure_); });
            });
    }
    EXPECT_EQ(results, (std::vector<std::string>{"(no error)", "(no error)"}));
    // Both opens succeed, yet only one runs the steps: the loser of the race finds the current
    // version and carries on.
    EXPECT_EQ(counter.calls, 1);
    sqlite::Connection c = sqlite::Connection::open(database(), {sqlite::Mode::read_only});
    EXPECT_EQ(c.user_version(), store::SCHEMA_VERSION);
}

}  // namespace
}  // namespace kelvorn::store
