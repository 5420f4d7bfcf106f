// Directories kept in a logbook's meta table, on a real database file: install,
// replace, the limit, removal, the legacy row and how each operation meets
// another connection's write lock.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "crypto/crypto.hpp"
#include "json/json.hpp"
#include "sqlite/sqlite.hpp"
#include "store/tables.hpp"
#include "support.hpp"
#include "../support/english.hpp"

namespace kelvorn::catalog {
namespace {

using namespace testing_support;
using store::testing_support::run_bound;

// Keeps the order of the list, which the tests rely on to see whether a replaced directory stayed
// in its place.
std::vector<std::string> programs_of(const std::vector<Summary>& list) {
    std::vector<std::string> out;
    for (const Summary& s : list) out.push_back(s.program);
    return out;
}

// A count query gives one row even for an empty table, so the column can be read straight after a
// single step.
std::int64_t meta_rows(sqlite::Connection& conn) {
    sqlite::Statement st = conn.prepare("SELECT count(*) FROM meta");
    st.step();
    return st.column_int64(0);
}

// Empty when there is no such row. Tests use that to check absence, and dereference the result
// only where the row has to exist.
std::optional<std::string> meta_text(sqlite::Connection& conn, std::string_view key) {
    return store::detail::row_text(conn, store::Table::meta, key);
}

// Writes a row directly, past the directory functions, so that tests can plant legacy or damaged
// content. An existing row with the same key is overwritten.
void put_meta(sqlite::Connection& conn, std::string_view key, std::string_view text) {
    run_bound(conn, "INSERT INTO meta(id,json) VALUES (?,?) ON CONFLICT(id) DO UPDATE SET json=excluded.json",
              {key, text});
}

// A legacy record of a directory that the checks would refuse (a lower-case
// program): legacy rows are taken as stored.
std::string legacy_record(std::string_view program, std::string_view id, std::size_t entries) {
    // The id is also used in the name, giving "N old" for the id old, so records built for one
    // program can be told apart.
    std::string out = R"({"catalog":{"format":"hamcatalog/1","id":")" + std::string(id) + R"(","name":"N )" +
                      std::string(id) + R"(","program":")" + std::string(program) + R"(","version":2,"entries":[)";
    // The comma goes before every entry but the first: two entries give
    // {"code":"L0"},{"code":"L1"}, and zero entries leave an empty array.
    for (std::size_t i = 0; i < entries; ++i) out += (i ? "," : "") + (R"({"code":"L)" + std::to_string(i) + R"("})");
    // The record wraps the directory under "catalog" and has a further key beside it, which the
    // reader of legacy rows has to accept.
    return out + R"(]},"kept_by":"an older version"})";
}

// Adds nothing to the shared logbook fixture; it only gives these tests their own group name.
class DirectoryStorage : public LogbookTest {};

TEST_F(DirectoryStorage, AnUnjoinedLogbookIsRefusedAndNothingIsWritten) {
    const kelvorn::test::InEnglish in_english;
    store::Store s = unjoined();
    // The unjoined store already has a meta table that may hold rows, so the test compares counts
    // instead of expecting zero.
    const std::int64_t before = meta_rows(s.connection());
    // All four operations have to make the same check first. The install is given a valid file, so
    // nothing but the logbook's state can refuse it.
    const std::function<void()> operations[] = {
        [&] { (void)list(s); },
        [&] { (void)for_program(s, "PGA"); },
        [&] { (void)install(s, json_file("PGA", 2)); },
        [&] { remove(s, "PGA"); },
    };
    for (const auto& op : operations) {
        const Thrown t = thrown(op);
        EXPECT_EQ(t.message, "device has not joined a collection");
        EXPECT_EQ(t.full, "device has not joined a collection: missing metadata");
    }
    // Not even a broken file is read before the check.
    EXPECT_EQ(thrown([&] { (void)install(s, ""); }).message, "device has not joined a collection");
    EXPECT_EQ(meta_rows(s.connection()), before);
}

TEST_F(DirectoryStorage, InstallReplacesInPlaceAndTheLimitCountsPrograms) {
    store::Store s = joined();
    EXPECT_TRUE(list(s).empty());
    // Fills the limit exactly with P0 to P15. Each has a different number of entries, from 1 to
    // 16, so P7 starts with 8 and its later replacement by 40 is visible.
    for (int i = 0; i < 16; ++i) (void)install(s, json_file("P" + std::to_string(i), 1 + i));
    ASSERT_EQ(list(s).size(), 16u);
    const std::vector<std::string> order = programs_of(list(s));
    // A 17th program is refused; the list and rows are as they were.
    const std::string before = *meta_text(s.connection(), LIST_KEY);
    for (const bool english : {false, true}) {
        i18n::set_english(english);
        EXPECT_EQ(thrown([&] { (void)install(s, json_file("EXTRA", 1)); }).message,
                  english ? "the limit of 16 directories has been reached" : "limit 16 katalogów został osiągnięty");
    }
    i18n::set_english(false);
    EXPECT_EQ(*meta_text(s.connection(), LIST_KEY), before);
    // Checks the second row an install writes: the refusal must not leave entries behind without a
    // place in the list.
    EXPECT_FALSE(meta_text(s.connection(), entries_key("EXTRA")));
    // Replacing any of the sixteen takes its place.
    const Catalog replaced = install(s, json_file("P7", 40, "again"));
    const std::vector<Summary> after = list(s);
    EXPECT_EQ(programs_of(after), order);
    // The list row holds summaries and the entries row holds the whole directory. Both must
    // describe the new file, or listing and reading would disagree.
    EXPECT_EQ(after[7], Summary::of(replaced));
    EXPECT_EQ(after[7].entries, 40u);
    EXPECT_EQ(for_program(s, "p7"), replaced);
    EXPECT_EQ(*meta_text(s.connection(), entries_key("P7")), json::compact(replaced));
}

TEST_F(DirectoryStorage, ProgramsMatchIgnoringAsciiCaseAndRowsUseTheUpperCasedKey) {
    store::Store s = joined();
    // What an older version kept: a directory of the lower-case program "sota".
    put_meta(s.connection(), LEGACY_KEY, "[" + legacy_record("sota", "old", 2) + "]");
    // The list shows the program as it was stored, in lower case, while the row beneath it is
    // already keyed by SOTA. Spelling and key are kept apart.
    EXPECT_EQ(programs_of(list(s)), std::vector<std::string>{"sota"});
    EXPECT_TRUE(meta_text(s.connection(), "local_reference_catalog_v2:SOTA"));
    // Matches the stored "sota" despite the case and replaces it, and the list then takes the
    // spelling of the new file.
    const Catalog sota = install(s, json_file("SOTA", 3));
    EXPECT_EQ(programs_of(list(s)), std::vector<std::string>{"SOTA"});
    EXPECT_EQ(for_program(s, "sota"), sota);
    remove(s, "Sota");
    EXPECT_TRUE(list(s).empty());
    EXPECT_FALSE(meta_text(s.connection(), "local_reference_catalog_v2:SOTA"));
    // Removing the last directory leaves the list row in place as an empty array, while the
    // entries row is deleted.
    EXPECT_EQ(*meta_text(s.connection(), LIST_KEY), "[]");
    // Upper-casing a key goes beyond ASCII: ß turns into SS, so the key can be longer than the
    // program. Spaces are not trimmed, as the next line shows.
    EXPECT_EQ(entries_key("straße"), "local_reference_catalog_v2:STRASSE");
    EXPECT_EQ(entries_key(" iota"), "local_reference_catalog_v2: IOTA");
}

TEST_F(DirectoryStorage, RemovingWhatIsNotThereAndListingNothingWriteNothing) {
    store::Store s = joined();
    // Joining has written its own rows by now, so only a change from this count means that one of
    // the calls below wrote something.
    const std::int64_t before = meta_rows(s.connection());
    EXPECT_TRUE(list(s).empty());
    EXPECT_FALSE(for_program(s, "PGA"));
    // Compares the full text, so the refusal must carry no further cause behind its message.
    EXPECT_EQ(thrown([&] { remove(s, "PGA"); }).full, "nie ma katalogu dla tego programu");
    i18n::set_english(true);
    EXPECT_EQ(thrown([&] { remove(s, "PGA"); }).full, "there is no directory for this program");
    i18n::set_english(false);
    EXPECT_EQ(meta_rows(s.connection()), before);
}

TEST_F(DirectoryStorage, TheLegacyRowMovesOnceAndTheLaterOfTwoCasesWins) {
    store::Store s = joined();
    (void)install(s, json_file("PGA", 1));
    // Planted after an install, so the move has to merge with a list that already exists. Entry
    // counts and ids differ, so the checks below can tell which record survived.
    put_meta(s.connection(), LEGACY_KEY,
             "[" + legacy_record("IOTA", "first", 2) + "," + legacy_record("PGA", "pga-old", 1) + "," +
                 legacy_record("iota", "second", 3) + "]");
    // Listing is what triggers the move: it reads the legacy row, writes the new rows and deletes
    // the old one.
    const std::vector<Summary> moved = list(s);
    // The PGA directory is replaced by the legacy one and moves to the end with
    // it; the two IOTA directories share one key, the later one kept.
    EXPECT_EQ(programs_of(moved), (std::vector<std::string>{"PGA", "iota"}));
    EXPECT_EQ(moved[1].id, "second");
    EXPECT_EQ(moved[1].entries, 3u);
    EXPECT_FALSE(meta_text(s.connection(), LEGACY_KEY));
    EXPECT_EQ(for_program(s, "IOTA")->id, "second");
    EXPECT_EQ(for_program(s, "PGA")->id, "pga-old");
    // One installed and three legacy directories come down to two keys, so exactly two rows may
    // remain. A third would be left over from a directory that lost.
    sqlite::Statement rows = s.connection().prepare("SELECT count(*) FROM meta WHERE id LIKE 'local_reference_catalog_v2:%'");
    rows.step();
    EXPECT_EQ(rows.column_int64(0), 2);
    // A second listing changes nothing.
    const std::string list_text = *meta_text(s.connection(), LIST_KEY);
    // With the legacy row gone there is nothing more to move, and the stored text must stay the
    // same to the byte.
    EXPECT_EQ(list(s), moved);
    EXPECT_EQ(*meta_text(s.connection(), LIST_KEY), list_text);
}

TEST_F(DirectoryStorage, InsideAReadTransactionTheLegacyRowIsReadAsMovedAndStays) {
    store::Store s = joined();
    put_meta(s.connection(), LEGACY_KEY, "[" + legacy_record("IOTA", "first", 2) + "]");
    {
        // Inside a transaction opened by the caller for reading, list and for_program still have
        // to show the legacy directory, but must not turn the caller's read into a write.
        sqlite::Transaction read(s.connection(), sqlite::Begin::deferred);
        EXPECT_EQ(programs_of(list(s)), std::vector<std::string>{"IOTA"});
        EXPECT_EQ(for_program(s, "iota")->id, "first");
        read.commit();
    }
    // The commit above would have kept any write made inside the transaction, so these two checks
    // prove that there was none. The next listing, outside a transaction, does the move.
    EXPECT_TRUE(meta_text(s.connection(), LEGACY_KEY));
    EXPECT_FALSE(meta_text(s.connection(), LIST_KEY));
    EXPECT_EQ(programs_of(list(s)), std::vector<std::string>{"IOTA"});
    EXPECT_FALSE(meta_text(s.connection(), LEGACY_KEY));
}

TEST_F(DirectoryStorage, SummariesCountBytesAndTheirReaderSkipsWhatItDoesNotKnow) {
    // ŁÓDŹA is 5 letters but 8 bytes, as Ł, Ó and Ź take two each in UTF-8. That makes the
    // difference between counting characters and bytes visible in longest.
    Catalog c = parse(yaml_file("  - {code: ŁÓDŹA, retired: true}\n  - {code: B, retired: true}\n"));
    Summary s = Summary::of(c);
    EXPECT_EQ(s.entries, 2u);
    EXPECT_EQ(s.retired, 2u);
    // With every entry retired, the sample falls back to the first. Once B is no longer retired it
    // is preferred, although it comes second.
    EXPECT_EQ(s.sample, "ŁÓDŹA");
    EXPECT_EQ(s.longest, std::string_view("ŁÓDŹA").size());
    EXPECT_EQ(s.digest, crypto::digest(c));
    c.entries[1].retired = false;
    EXPECT_EQ(Summary::of(c).sample, "B");

    // The unknown "note" is skipped, and source and sample may be absent and become empty. Written
    // again, both appear even when empty, unlike the stored form of a directory.
    const Summary read = json::read_text<Summary>(
        R"({"digest":"d","id":"i","name":"n","program":"P","version":1,"entries":2,"retired":0,"longest":3,"note":[1]})");
    EXPECT_EQ(read.source, "");
    EXPECT_EQ(read.sample, "");
    EXPECT_EQ(json::compact(read),
              R"({"digest":"d","id":"i","name":"n","program":"P","version":1,"source":"","entries":2,"retired":0,)"
              R"("longest":3,"sample":""})");
    // Here longest is left out, and unlike source and sample it is required.
    EXPECT_NE(thrown([] {
                  (void)json::read_text<Summary>(
                      R"({"digest":"d","id":"i","name":"n","program":"P","version":1,"entries":2,"retired":0})");
              }).message,
              "");
    // A key given twice is refused even when both values are equal.
    EXPECT_NE(thrown([] {
                  (void)json::read_text<Summary>(
                      R"({"digest":"d","digest":"d","id":"i","name":"n","program":"P","version":1,"entries":2,"retired":0,"longest":1})");
              }).message,
              "");
}

TEST_F(DirectoryStorage, AnUnreadableListFailsEverythingAndAnUnreadableRowOnlyItsProgram) {
    store::Store s = joined();
    (void)install(s, json_file("PGA", 2));
    (void)install(s, json_file("SOTA", 2));
    // Valid JSON without most of the required fields, so the row can be found but not read as a
    // directory.
    put_meta(s.connection(), entries_key("SOTA"), R"({"format":"hamcatalog/1"})");
    EXPECT_NE(thrown([&] { (void)for_program(s, "SOTA"); }).message, "");
    EXPECT_EQ(for_program(s, "PGA")->entries.size(), 2u);
    // The count is still 2 because listing relies on the summaries and does not open the entries
    // rows. Removing SOTA next works for a like reason: its damaged row need not be read.
    EXPECT_EQ(list(s).size(), 2u);
    remove(s, "SOTA");

    // The list row is the way into everything else, so one summary without an id must stop all
    // four operations, even for PGA, whose own row is intact.
    put_meta(s.connection(), LIST_KEY, R"([{"digest":"d"}])");
    const std::function<void()> operations[] = {
        [&] { (void)list(s); },
        [&] { (void)for_program(s, "PGA"); },
        [&] { (void)install(s, json_file("IOTA", 1)); },
        [&] { remove(s, "PGA"); },
    };
    for (const auto& op : operations) EXPECT_TRUE(thrown(op).message.starts_with("missing field `id`")) << thrown(op).full;
    // The failed install must not have written its entries row before finding that the list cannot
    // be read.
    EXPECT_FALSE(meta_text(s.connection(), entries_key("IOTA")));
}

// Another connection holds the write lock and commits 200 ms later.
struct LaterCommit {
    // Returns only once the lock is held and the row is written, so code after it is sure to meet
    // a busy database.
    explicit LaterCommit(const std::filesystem::path& database) : conn(sqlite::Connection::open(database)) {
        // IMMEDIATE takes the write lock at once, where a plain BEGIN would wait until the first
        // write.
        conn.execute("BEGIN IMMEDIATE");
        put_meta(conn, "other", "1");
        thread = std::thread([this] {
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            conn.execute("COMMIT");
            committed = true;
        });
    }
    // The thread uses conn, so it must finish before the members go. Destroying a thread that is
    // still joinable would also end the program.
    ~LaterCommit() {
        if (thread.joinable()) thread.join();
    }
    sqlite::Connection conn;
    // Atomic because the helper thread sets it while the test's thread reads it.
    std::atomic<bool> committed{false};
    std::thread thread;
};

TEST_F(DirectoryStorage, InstallWaitsForAnotherWriterWhereADeferredReadThenWriteFails) {
    store::Store s = joined();
    (void)install(s, json_file("PGA", 1));
    {
        LaterCommit other(database());
        // The lock is still held when this starts, so install has to wait for the other commit and
        // then succeed, without the caller trying again.
        EXPECT_EQ(install(s, json_file("SOTA", 2)).program, "SOTA");
        EXPECT_TRUE(other.committed);
    }
    {
        // The deferred form: a read, then the write after the other commit.
        LaterCommit other(database());
        sqlite::Connection& conn = s.connection();
        // A deferred transaction takes no lock when it begins. The read that follows fixes its
        // view of the database, and the later write must upgrade that same transaction, which
        // SQLite refuses with a busy error when another connection has changed the data.
        sqlite::Transaction tx(conn, sqlite::Begin::deferred);
        (void)meta_text(conn, LIST_KEY);
        try {
            // The list is written back unchanged, since its content does not matter here, only
            // whether the write is allowed. The transaction is never committed, so the final check
            // still finds PGA and SOTA.
            store::set_meta(conn, LIST_KEY, list(s));
            ADD_FAILURE() << "the deferred write went through";
        } catch (const Error& e) {
            EXPECT_TRUE(e.has_marker(sqlite::BUSY_MARKER)) << e.full_message();
        }
    }
    EXPECT_EQ(programs_of(list(s)), (std::vector<std::string>{"PGA", "SOTA"}));
}

TEST_F(DirectoryStorage, ListingWithoutALegacyRowTakesNoWriteLock) {
    store::Store s = joined();
    (void)install(s, json_file("PGA", 1));
    sqlite::Connection other = sqlite::Connection::open(database());
    // The lock is released only further down in this same thread. If list or for_program asked for
    // it, waiting could not help and the call would fail, so their success shows that they only
    // read.
    other.execute("BEGIN IMMEDIATE");
    EXPECT_EQ(list(s).size(), 1u);
    EXPECT_EQ(for_program(s, "PGA")->program, "PGA");
    other.execute("ROLLBACK");
}

}  // namespace
}  // namespace kelvorn::catalog
