// The program commands through Desktop::execute, the log state kept per cache
// value, contest completion of log_entry, the contest window of the contact
// history, the programs of the snapshot and the author key at erase.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "catalog/catalog.hpp"
#include "crypto/documents.hpp"
#include "desktop/programs/program_log.hpp"
#include "desktop/snapshot.hpp"
#include "desktop/log/view_cells.hpp"
#include "entry_support.hpp"
#include "programs/programs.hpp"
#include "qrz/statuses.hpp"
#include "../support/english.hpp"

namespace kelvorn::desktop::test {
namespace {

// One fixed signing key for the files the tests build, so packs signed in different tests share
// one signer.
constexpr std::string_view RFC8032_SECRET = "9d68b2611d09c6f951f6cec145ff2f35cd9047342d34e1508eb9f3485dc22c1f";

// The smallest pack the tests share; a test changes single fields of the result before signing it.
// Scoring is unique by remote_call, so one logged contact gives a worked_score of 1, as the
// freshness test expects.
rules::RulePack pack(std::string id, std::string name) {
    rules::RulePack p;
    p.format = "vizeroz/3";
    p.id = std::move(id);
    p.name = std::move(name);
    p.version = 1;
    p.scoring = rules::Scoring{1, {rules::Field::remote_call}, std::nullopt};
    p.requirements = rules::Requirements{10, {}, {}};
    return p;
}

// Signs a pack and returns the text of its program file, which is the form that install_program
// and preview_program read. Changes to a pack must be made before this call, since they would not
// be covered by the signature afterwards.
std::string file_of(rules::RulePack p) {
    // The tag comes from p.format and must be taken before the next statement moves p away. Inside
    // one argument list the order of evaluation would be unspecified.
    const std::string_view tag = crypto::tag::rule_pack(p.format);
    return crypto::program_file_text(programs::SignedPack::create(std::move(p), RFC8032_SECRET, tag));
}

// Quotes and escapes a text as a JSON string, so a whole program file, itself full of quotes, can
// be placed inside a hand-written command.
std::string json_text(std::string_view text) { return json::to_text(json::Value(text)); }

// Runs a command on the given Desktop and returns the message of the Error it throws. Only Error
// is caught; another exception type leaves the helper and fails the test.
std::string thrown_message(Desktop& d, std::string_view text) {
    try {
        (void)d.execute(request(text));
    } catch (const Error& e) {
        return e.message();
    }
    // Returned when the command succeeds. It equals no expected message, so an unexpected answer
    // shows up as a failed comparison.
    return "(answered)";
}

// Adds the program commands to the entry fixture, with helpers that install a pack through the
// command and count change signals.
class ProgramCommands : public EntryTest {
protected:
    // The base fixture makes handlers_, so its SetUp has to run before the program slots and the
    // snapshot builder are filled in. KEYS is shared by the whole process and is reset so that
    // nothing one test leaves there reaches the next.
    void SetUp() override {
        EntryTest::SetUp();
        fill_programs(*handlers_);
        handlers_->set_snapshot([](Desktop& d) { return build_snapshot(d); });
        programs::KEYS.reset();
    }

    // Installs through the command; switched on when asked.
    programs::Program install(rules::RulePack p, bool on = true, std::string station = "") {
        // The command is built as text because the tests check the path through execute. An empty
        // station is sent as an empty string, not left out.
        const json::Value installed = desk()->execute(request(
            R"({"command": "install_program", "text": )" + json_text(file_of(std::move(p))) +
            R"(, "station_callsign": )" + json_text(station) + "}"));
        // The answer is the stored program. Its digest and station_callsign together are the key
        // by which later commands find it.
        programs::Program program = json::read_content<programs::Program>(installed);
        // A second command, so installing with on set signals twice and with on false only once.
        if (on)
            (void)desk()->execute(request(R"({"command": "set_program_active", "digest": ")" + program.digest +
                                          R"(", "station_callsign": )" + json_text(program.station_callsign) +
                                          R"(, "active": true})"));
        // This value was read before the switch, so its active field is what the install answered,
        // also when the program is now on.
        return program;
    }
    // A fragment of two JSON members without braces, to be spliced between the command name and
    // further arguments.
    std::string key_of(const programs::Program& p) {
        return R"("digest": ")" + p.digest + R"(", "station_callsign": )" + json_text(p.station_callsign);
    }
    // Returns how many signals f caused, as a difference, so earlier signals do not matter. It
    // needs count_changes() first; without that handler the result is 0 whatever f does.
    int signals(const std::function<void()>& f) {
        const int before = changes_->load();
        f();
        return changes_->load() - before;
    }
    // The handler holds its own shared pointer to the counter, so a signal that comes late, while
    // the fixture goes away, still finds it.
    void count_changes() { desk()->set_change_handler([n = changes_] { n->fetch_add(1); }); }

    std::shared_ptr<std::atomic<int>> changes_ = std::make_shared<std::atomic<int>>(0);
};

// Reading commands must give no change signal and writing commands exactly one. One program goes
// through its whole life here: installed switched off, read, switched on, removed, then asked for
// again.
TEST_F(ProgramCommands, EachCommandSignalsByItsClassAndNamesWhatIsMissing) {
    make_logbook();
    count_changes();
    programs::Program p;
    // Installed without the switch, because switching on is a row of the table below with its own
    // signal.
    EXPECT_EQ(signals([&] { p = install(pack("dx", "DX"), false); }), 1);
    // The rows run in this order and depend on it: remove_program comes last, since the rows
    // before it need the program and the failures after the loop need it gone.
    const std::pair<std::string, int> commands[] = {
        {R"({"command": "programs"})", 0},
        {R"({"command": "sign_program", "text": )" + json_text(json::pretty(pack("t", "T"))) + "}", 0},
        {R"({"command": "preview_program", "text": )" + json_text(file_of(pack("dx", "DX"))) + R"(, "station_callsign": ""})", 0},
        {R"({"command": "evaluate_program", )" + key_of(p) + "}", 0},
        {R"({"command": "completion_entries", )" + key_of(p) + R"(, "missing": true, "limit": 5})", 0},
        {R"({"command": "set_program_active", )" + key_of(p) + R"(, "active": true})", 1},
        {R"({"command": "remove_program", )" + key_of(p) + "}", 1},
    };
    // The init capture gives the lambda an ordinary name for text; a C++17 lambda cannot capture a
    // structured binding directly.
    for (const auto& [text, expected] : commands) EXPECT_EQ(signals([&, &text = text] { (void)desk()->execute(request(text)); }), expected) << text;
    // Failures signal by the same class.
    const std::string gone = key_of(p);
    // The key is well formed but its program was removed by the last row above. set_program_active
    // words its refusal differently from the other three, so the texts are compared one by one.
    const std::pair<std::string, std::string> missing[] = {
        {R"({"command": "evaluate_program", )" + gone + "}", "program nie jest dodany do tego logu"},
        {R"({"command": "completion_entries", )" + gone + R"(, "missing": false, "limit": 5})", "program nie jest dodany do tego logu"},
        {R"({"command": "remove_program", )" + gone + "}", "program nie jest dodany do tego logu"},
        {R"({"command": "set_program_active", )" + gone + R"(, "active": false})", "Program nie jest dodany do tego dziennika"},
    };
    for (const auto& [text, message] : missing) EXPECT_EQ(run(text).message, message) << text;
    // The six slots of directories and published files are not filled here.
    for (const char* text : {R"({"command": "catalogs"})", R"({"command": "published_programs"})",
                             R"({"command": "add_published_program", "file": "a"})",
                             R"({"command": "add_published_catalog", "file": "a"})",
                             R"({"command": "install_catalog", "text": "a"})", R"({"command": "remove_catalog", "program": "A"})"}) {
        // The name is read back from the request, so one expectation serves the six commands and
        // checks that the message names the command that was sent.
        const std::string name = json::parse(text).find("command")->as_string();
        EXPECT_EQ(run(text).message,
                  "not built yet: reference directories and published files (command `" + name + "`)");
    }
}

// A kept report is fresh only for the log it was computed from. One contact is logged, the program
// is evaluated, and a second contact then makes that report stale without removing it.
TEST_F(ProgramCommands, AnEvaluatedProgramIsFreshUntilTheLogChanges) {
    make_logbook();
    // Installed and switched on before the contact is logged, so the log is not changed again
    // between the evaluation and the first look at the card.
    const programs::Program p = install(pack("dx", "DX"));
    (void)run(entry_request("67e55044-10b1-426f-9247-bb680e5fe0c8"));
    const json::Value report = desk()->execute(request(R"({"command": "evaluate_program", )" + key_of(p) + "}"));
    // One contact with one distinct call, and the pack counts unique calls, hence 1.
    EXPECT_EQ(*report.find("worked_score"), json::Value(std::uint64_t{1}));
    json::Value cards = desk()->execute(request(R"({"command": "programs"})"));
    ASSERT_EQ(cards.as_array().size(), 1u);
    EXPECT_FALSE(cards.as_array()[0].find("stale")->as_bool());
    // The card carries the report as written text, the same text as the evaluation's answer.
    EXPECT_TRUE(cards.as_array()[0].find("last_result")->is_written());
    // Compared as text, because the card holds written JSON while the report may be held in
    // another form.
    EXPECT_EQ(json::to_text(*cards.as_array()[0].find("last_result")), json::to_text(report));
    (void)run(entry_request("67e55044-10b1-426f-9247-bb680e5fe0c9"));
    // The request id differs from the first one in its last digit, so this is a second contact and
    // not a repeat of the first.
    cards = desk()->execute(request(R"({"command": "programs"})"));
    EXPECT_TRUE(cards.as_array()[0].find("stale")->as_bool());
    // remove_program answers the snapshot, which lists no program any more.
    const json::Value snapshot = desk()->execute(request(R"({"command": "remove_program", )" + key_of(p) + "}"));
    EXPECT_TRUE(snapshot.find("programs")->as_array().empty());
    EXPECT_TRUE(snapshot.find("operating")->is_object());
}

// The order of checks decides which error a user sees. An empty text fails on its size even where
// no database exists; only a readable file gets as far as the missing logbook.
TEST_F(ProgramCommands, PreviewReadsTheFileBeforeTheLogbook) {
    auto none = facade();  // a folder without a database
    EXPECT_EQ(thrown_message(*none, R"({"command": "preview_program", "text": "", "station_callsign": ""})"),
              "plik programu musi mieć od 1 B do 64 KiB");
    // The same command with a valid file passes the size check, so the next thing to fail is the
    // logbook.
    const std::string preview = R"({"command": "preview_program", "text": )" + json_text(file_of(pack("dx", "DX"))) +
                                R"(, "station_callsign": ""})";
    EXPECT_EQ(thrown_message(*none, preview), "urządzenie nie jest zainicjowane; uruchom init");
    // Switches the messages to English until the end of the test. The request is unchanged, so
    // only the language of the answer differs.
    const kelvorn::test::InEnglish in_english;
    EXPECT_EQ(thrown_message(*none, preview), "device not initialized; run init");
}

// A catalog larger than one page shows how limit, offset and query act on the page and on the
// total. No contact is logged, so all 1200 references are missing.
TEST_F(ProgramCommands, CompletionPagesThroughExecute) {
    make_logbook();
    {
        // The store is closed at the end of this block, before the commands open the logbook
        // themselves.
        store::Store s = open();
        std::string entries;
        // Codes run from PK-0000 to PK-1199, with a comma before each but the first. The doubled
        // braces are fmt's escape for single ones.
        for (int i = 0; i < 1200; ++i) entries += (i ? "," : "") + fmt::format(R"({{"code":"PK-{:04}"}})", i);
        (void)catalog::install(s, R"({"format":"hamcatalog/1","id":"pk","name":"Parks","program":"PK","version":1,"entries":[)" +
                                      entries + "]}");
    }
    rules::RulePack p = pack("pk", "PK");
    // Scoring by reference instead of by call. Together with reference_program, which matches the
    // catalog's program field, this ties the pack to the catalog above.
    p.scoring->unique_by = {rules::Field::remote_reference};
    p.reference_program = "PK";
    const programs::Program program = install(p);
    // Asks for the missing references; more carries the paging arguments and must start with a
    // comma.
    const auto page = [&](std::string more) {
        return desk()->execute(request(R"({"command": "completion_entries", )" + key_of(program) + R"(, "missing": true)" + more + "}"));
    };
    // A limit above the cap is lowered, not refused: 5000 asked for, 1000 answered, while total
    // still tells 1200.
    const json::Value big = page(R"(, "limit": 5000)");
    EXPECT_EQ(*big.find("total"), json::Value(std::uint64_t{1200}));
    EXPECT_EQ(big.find("entries")->as_array().size(), 1000u);
    // A limit of 0 is valid and answers no entries, but the total is still counted, so a caller
    // can ask for the number alone.
    EXPECT_TRUE(page(R"(, "limit": 0)").find("entries")->as_array().empty());
    EXPECT_EQ(*page(R"(, "limit": 0)").find("total"), json::Value(std::uint64_t{1200}));
    // An offset equal to the total is just past the last entry. It gives an empty page and no
    // error.
    EXPECT_TRUE(page(R"(, "offset": 1200, "limit": 10)").find("entries")->as_array().empty());
    EXPECT_EQ(*page(R"(, "offset": 1200, "limit": 10)").find("total"), json::Value(std::uint64_t{1200}));
    // The query is trimmed and ignores letter case: " pk-000 " finds PK-0000 to PK-0009. The total
    // is taken after the query and before the limit, so it is 10 although at most 3 entries come
    // back.
    EXPECT_EQ(*page(R"(, "query": " pk-000 ", "limit": 3)").find("total"), json::Value(std::uint64_t{10}));
}

// The state computed from the log is reused while the log stands still and computed anew after a
// commit, also one made through another connection. The computation counter tells reuse from an
// equal recomputation.
TEST_F(ProgramCommands, TheLogStateIsKeptPerCacheValue) {
    make_logbook();
    // Created inside a lambda, so this store is closed before the next one writes. The ids come
    // back in the order of the contacts: ids[1] is OK1A.
    const std::vector<base::Uuid> ids = [&] {
        store::Store s = open();
        model::Qso a = collection_support::contact("DL1A");
        model::Qso b = collection_support::contact("OK1A");
        return s.create_contacts_with({a, b}, store::quiet);
    }();
    {
        store::Store s = open();
        // Confirms only the second contact, so the source map below must hold one entry and leave
        // DL1A out.
        model::Confirmation c;
        c.channel = "qrz_rcvd";
        c.fields = {{"APP_KELVORN_QRZ_QSL_RCVD", "Y"}};
        s.confirm_contacts({{ids[1], c}});
    }
    store::Store s = open();
    // The counter may already have moved in this process, so the checks are relative to its value
    // here.
    const std::uint64_t before = compute_counts().program_state.load();
    const ProgramLog first = desk()->log_state(s);
    // The kept state has to equal what a direct computation from the store gives; the cache must
    // not change the result.
    EXPECT_EQ(first.state(), programs::log_state(s));
    EXPECT_EQ(first.state().sources, (rules::SourceMap{{ids[1], {"QRZ"}}}));
    ASSERT_EQ(first.views().size(), 2u);
    // The views are ordered by id, which need not be the order in which the contacts were created.
    EXPECT_LT(first.views()[0]->id, first.views()[1]->id);
    const ProgramLog again = desk()->log_state(s);
    EXPECT_EQ(again.log, first.log);
    EXPECT_EQ(again.cell, first.cell);
    // Two calls, one computation.
    EXPECT_EQ(compute_counts().program_state.load(), before + 1);
    // A commit from another connection: a new value with a new state.
    {
        store::Store other = open();
        (void)other.create_contacts_with({collection_support::contact("G1A")}, store::quiet);
    }
    // Asked through the same connection as before, which has to notice the commit of the other
    // one. The first result stays readable beside the new one.
    const ProgramLog later = desk()->log_state(s);
    EXPECT_NE(later.log, first.log);
    EXPECT_NE(later.state().digest, first.state().digest);
    EXPECT_EQ(later.state(), programs::log_state(s));
    EXPECT_EQ(compute_counts().program_state.load(), before + 2);
}

// The same entry is logged twice, once with the contest program on and once with it off, so the
// difference in the stored fields comes from the program alone.
TEST_F(ProgramCommands, LogEntryCompletesTheExchangeOfASwitchedOnContest) {
    make_logbook("sp-dx");
    rules::RulePack p = pack("sp-dx", "SP DX");
    // The CQ zone stands in both exchange places. Logging then fills MY_CQ_ZONE from the station's
    // own country and CQZ from the exchange that was received.
    p.logging = rules::Logging{"SP-DX", std::nullopt, {rules::ExchangePart::cq_zone}, rules::ExchangePart::cq_zone};
    const programs::Program program = install(p);
    // The sign and the leading zero are there on purpose: "+014" has to be stored as zone "14".
    const std::string entry = R"({"call": "W1AW", "fields": {"SRX_STRING": "+014"}})";
    ASSERT_TRUE(run(entry_request("67e55044-10b1-426f-9247-bb680e5fe0c1", entry)).ok);
    (void)desk()->execute(request(R"({"command": "set_program_active", )" + key_of(program) + R"(, "active": false})"));
    ASSERT_TRUE(run(entry_request("67e55044-10b1-426f-9247-bb680e5fe0c2", entry)).ok);
    store::Store s = open();
    // With the program on, the received exchange wins over the zone that the country table gives
    // for W1AW.
    const model::QsoView on = s.view(base::Uuid::parse("67e55044-10b1-426f-9247-bb680e5fe0c1"));
    EXPECT_EQ(on.qso()->fields.at("MY_CQ_ZONE"), "15");  // SP1ABC in the country table
    EXPECT_EQ(on.qso()->fields.at("CQZ"), "14");
    const model::QsoView off = s.view(base::Uuid::parse("67e55044-10b1-426f-9247-bb680e5fe0c2"));
    EXPECT_FALSE(off.qso()->fields.contains("MY_CQ_ZONE"));
    EXPECT_EQ(off.qso()->fields.at("CQZ"), "5");  // W1AW's own zone, from the country fill
}

// b4 counts earlier contacts with the station in the contest's window, which comes from the filter
// of a program that is switched on. Switching it off changes the window without touching the log.
TEST_F(ProgramCommands, TheContestWindowOfTheContactHistory) {
    make_logbook();
    rules::RulePack p = pack("sp-dx", "SP DX");
    p.logging = rules::Logging{"SP-DX", std::nullopt, {}, std::nullopt};
    // Only a start is set, so the window is open towards the future.
    p.filter.start_utc = "2024-05-17T00:00:00Z";
    const programs::Program program = install(p);
    {
        store::Store s = open();
        // Four contacts with the same station and mode. The first counts, the second has no
        // CONTEST_ID, the third lies a day before the start, and the fourth counts because no end
        // is set, which makes 2.
        const auto c = [](std::string start, std::string contest) {
            model::Qso q = collection_support::contact("SP5ABC");
            q.start_utc = std::move(start);
            q.mode = "CW";
            if (!contest.empty()) q.fields["CONTEST_ID"] = std::move(contest);
            return q;
        };
        (void)s.create_contacts_with({c("2024-05-17T08:00:00Z", "SP-DX"), c("2024-05-17T09:00:00Z", ""),
                                      c("2024-05-16T09:00:00Z", "sp-dx"), c("2030-01-01T00:00:00Z", "sp-dx")},
                                     store::quiet);
    }
    // The contest name is sent in lower case with spaces around it, while the contacts carry
    // "SP-DX" and "sp-dx"; both spellings must match after trimming.
    const auto b4 = [&] {
        return desk()
            ->execute(request(R"({"command": "contact_history", "call": "SP5ABC", "band": "20m", "mode": "CW", "contest": " sp-dx "})"))
            .find("b4")
            ->as_u64();
    };
    // From the program's start, without an end: two of its contest.
    EXPECT_EQ(b4(), 2u);
    // Switched off, the program gives no window: today's UTC day only.
    (void)desk()->execute(request(R"({"command": "set_program_active", )" + key_of(program) + R"(, "active": false})"));
    // None of the four contacts falls on the current day, so nothing is left to count.
    EXPECT_EQ(b4(), 0u);
}

// An old-style program list in the meta table must show up in the snapshot even while it cannot be
// moved, and is moved once the database can be written. The read itself must never hold the write
// lock.
TEST_F(ProgramCommands, TheSnapshotListsProgramsAndMovesTheLegacyListOutsideItsRead) {
    make_logbook();
    {
        store::Store s = open();
        // Builds the legacy form by hand: a JSON array in one meta row holding a single program
        // that is switched on.
        programs::Program legacy = programs::parse(file_of(pack("old", "Old")), "");
        legacy.active = true;
        store::detail::set_meta_text(s.connection(), programs::LEGACY_KEY, "[" + json::compact(legacy) + "]");
    }
    // Records what the connection holds at the moment the snapshot reads.
    std::vector<sqlite::Connection::Holds> seen;
    set_snapshot_read_hook([&](sqlite::Connection& conn) { seen.push_back(conn.holds()); });
    {
        // Another writer holds the lock for the whole first snapshot.
        sqlite::Connection other = sqlite::Connection::open(folder() / "kelvorn.sqlite3");
        // BEGIN IMMEDIATE takes SQLite's write lock at once, so the move cannot be written, while
        // reading stays possible.
        other.execute("BEGIN IMMEDIATE");
        const json::Value first = desk()->snapshot();
        // The program is listed from the legacy row, because its move has not happened.
        ASSERT_EQ(first.find("programs")->as_array().size(), 1u);
        EXPECT_EQ(*first.find("programs")->as_array()[0].find("rules")->find("name"), json::Value("Old"));
        other.execute("ROLLBACK");
    }
    // No mark was set, so the next snapshot tries the move again.
    EXPECT_FALSE(meta_text(std::string(programs::MIGRATED_KEY)));
    // The lock is free now, so this snapshot can move the list. The program is still listed once,
    // not from both places, and keeps its active state.
    const json::Value second = desk()->snapshot();
    EXPECT_EQ(second.find("programs")->as_array().size(), 1u);
    EXPECT_TRUE(second.find("programs")->as_array()[0].find("active")->as_bool());
    // The hook refers to the local vector seen and is reached from outside this test, so it is
    // cleared before seen goes away.
    set_snapshot_read_hook(nullptr);
    store::Store s = open();
    // After the move the program is a row in packs, the mark is set and the legacy row is gone.
    EXPECT_EQ(collection_support::count(s.connection(), "SELECT count(*) FROM packs"), 1);
    EXPECT_EQ(store::detail::row_text(s.connection(), store::Table::meta, programs::MIGRATED_KEY), "true");
    EXPECT_FALSE(store::detail::row_text(s.connection(), store::Table::meta, programs::LEGACY_KEY));
    // One read per snapshot, and neither of them inside a write transaction.
    ASSERT_EQ(seen.size(), 2u);
    for (const auto holds : seen) EXPECT_EQ(holds, sqlite::Connection::Holds::read);
}

// The author key lives in the keyring, outside the database, so deleting the database alone would
// leave it behind.
TEST_F(ProgramCommands, ErasingTheLogbookRemovesTheAuthorKey) {
    make_logbook();
    (void)desk()->execute(request(R"({"command": "sign_program", "text": )" + json_text(json::pretty(pack("t", "T"))) + "}"));
    // sign_program has created the key. Its id is read now, because the store that knows it is
    // gone after the erase, and the lambda closes that store first.
    const std::optional<programs::AuthorKey> key = [&] {
        store::Store s = open();
        return programs::author_public(s);
    }();
    ASSERT_TRUE(key);
    EXPECT_TRUE(secure_->contains(key->id));
    const auto collectors = secret_collectors();
    ASSERT_FALSE(collectors.empty());
    desk()->erase();
    EXPECT_FALSE(secure_->contains(key->id));
    // Stronger than the check above: the whole keyring is empty, not only rid of this key.
    EXPECT_EQ(secure_->size(), 0u);
}

// Reads the signed file back with the parser and with the preview command. Signer and digest must
// agree in both.
TEST_F(ProgramCommands, SignProgramAnswersTheFileAndItsPublisher) {
    make_logbook();
    const json::Value a = desk()->execute(request(R"({"command": "sign_program", "text": )" + json_text(json::pretty(pack("t", "T"))) + "}"));
    const programs::Program read = programs::parse(a.find("text")->as_string(), "");
    EXPECT_EQ(*a.find("publisher"), json::Value(read.signed_pack->signer));
    const json::Value preview = desk()->execute(
        request(R"({"command": "preview_program", "text": )" + json_text(a.find("text")->as_string()) + R"(, "station_callsign": ""})"));
    EXPECT_EQ(*preview.find("program")->find("digest"), json::Value(read.digest));
    // Signing and previewing install nothing, so the list of programs is still empty.
    EXPECT_TRUE(desk()->execute(request(R"({"command": "programs"})")).as_array().empty());
}

}  // namespace
}  // namespace kelvorn::desktop::test
