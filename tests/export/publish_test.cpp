/*
 * Tests that prepare stores one export preview in the database and that publish turns it into a
 * new folder. Contacts go into a store, prepare writes manifest, rules and file texts as a single
 * row, and publish takes the manifest id and an output path. The tests call the two in that order,
 * then compare the folder with the stored row, or damage the row, the log or the file calls in
 * between and check what is refused and what is left on disk. Tests of refusals take a snapshot
 * just before the failing call and compare it afterwards.
 */
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <future>
#include <thread>

#include "base/file.hpp"
#include "export/export.hpp"
#include "json/json.hpp"
#include "store/tables.hpp"
#include "support.hpp"
#include "../eventlog/support.hpp"
#include "../support/file_faults.hpp"
#include "../support/english.hpp"

namespace kelvorn::export_ {
namespace {

namespace fs = std::filesystem;
using eventlog::testing_support::LogTest;
using store::testing_support::message_of;
using store::testing_support::mode_of;
using store::testing_support::names_in;
using store::testing_support::read_all;
using testing_support::NEUTRAL_YAML;

// A fixed clock value, so that a manifest from prepare and one planned separately can be compared
// field by field, created_at included.
constexpr std::string_view NOW = "2026-05-01T08:30:12.250Z";

class PublishTest : public LogTest {
protected:
    // Gives each contact a fresh random id, so repeated calls with the same arguments store
    // separate contacts. The station matters most to the tests, because the by-station recipe
    // writes one file per station.
    base::Uuid add(std::string station = "SP1ABC", std::string start = "2024-05-01T12:00:00Z",
                   std::string comment = "") {
        model::Qso q = collection_support::contact();
        q.station_callsign = std::move(station);
        q.comment = std::move(comment);
        q.start_utc = std::move(start);
        const base::Uuid id = base::Uuid::v4();
        store_->create_event(id, model::Change::put(std::move(q)), {});
        return id;
    }
    Manifest prepare_now(Selection s = {}, std::string recipe = "by-station") {
        return prepare(*store_, RuleSource::yaml(std::string(NEUTRAL_YAML)), recipe, s, NOW);
    }
    // Reads the raw text of the row that prepare fills. It is empty until a preview exists, so
    // tests dereference it only after a prepare.
    std::optional<std::string> preview_row() {
        return store::detail::row_text(conn(), store::Table::meta, PREVIEW_KEY);
    }
    // Writes the row behind the back of prepare, which lets a test store a preview that no longer
    // agrees with itself. This commits too, so take any Untouched snapshot after it.
    void set_preview_row(const std::string& text) { store::detail::set_meta_text(conn(), PREVIEW_KEY, text); }
    fs::path out(std::string name) { return root_ / name; }

    // What every refusal before the folder is made leaves as it was.
    struct Untouched {
        std::optional<std::string> row;
        std::int64_t data_version;
        std::set<std::string> parent;
    };
    std::int64_t data_version() {
        // Seen from a second connection: it changes when another connection commits.
        sqlite::Statement st = observer_->prepare("PRAGMA data_version");
        st.step();
        return st.column_int64(0);
    }
    Untouched untouched() { return {preview_row(), data_version(), names_in(root_)}; }
    void expect_untouched(const Untouched& before, const std::string& what) {
        EXPECT_EQ(preview_row(), before.row) << what;
        EXPECT_EQ(data_version(), before.data_version) << what;
        EXPECT_EQ(names_in(root_), before.parent) << what;
    }
    // The base fixture comes first because the observer opens the database that the fixture
    // provides.
    void SetUp() override {
        LogTest::SetUp();
        observer_.emplace(sqlite::Connection::open(database()));
    }
    // The observer closes before the base fixture takes down what it is connected to.
    void TearDown() override {
        observer_.reset();
        LogTest::TearDown();
    }
    // Stays open for the whole test, since two data_version values can be compared only when they
    // come from the same connection.
    std::optional<sqlite::Connection> observer_;
};

TEST_F(PublishTest, PublishesTheStoredPreviewIntoNewFolders) {
    add();
    add("SP2XYZ");
    const Manifest m = prepare_now();
    ASSERT_TRUE(m.ready);
    // The input ended in Z; the manifest writes the same instant with an explicit +00:00 offset.
    EXPECT_EQ(m.created_at, "2026-05-01T08:30:12.250+00:00");
    const Manifest published = publish(*store_, m.id, out("one"));
    EXPECT_EQ(published, m);
    EXPECT_EQ(names_in(out("one")), (std::set<std::string>{"SP1ABC.adi", "SP2XYZ.adi", "rules.json", "manifest.json"}));
    const PreparedExport stored = PreparedExport::from_text(*preview_row());
    EXPECT_EQ(read_all(out("one") / "manifest.json"), json::pretty(m));
    EXPECT_EQ(read_all(out("one") / "rules.json"), json::pretty(stored.rule));
    EXPECT_EQ(read_all(out("one") / "SP1ABC.adi"), stored.contents.at("SP1ABC.adi"));
    // The preview stays: a second folder gets the same bytes.
    EXPECT_EQ(publish(*store_, m.id, out("two")), m);
    for (const std::string& name : names_in(out("one")))
        EXPECT_EQ(read_all(out("one") / name), read_all(out("two") / name)) << name;
    // The loop above walks the names of the first folder, so an extra file in the second would
    // slip past it. diff -r exits with 0 only when both trees match in both directions.
    EXPECT_EQ(std::system(("diff -r '" + out("one").string() + "' '" + out("two").string() + "'").c_str()), 0);
}

// A share without the no-replace rename that keeps the temporary names it was
// asked to remove: the package's folder holds only the package.
TEST_F(PublishTest, NoTemporaryNameStaysInThePackage) {
    add();
    add("SP2XYZ");
    const Manifest m = prepare_now();
    {
        // The fault lasts for this block, so the listing below it runs with normal file calls.
        const test::FileFaultsScope faults(test::FileFaults::temporary_name_stays(EPERM));
        publish(*store_, m.id, out("share"));
        // Shows that the fault really struck. Without this check the test would also pass if
        // publish had not met a name that refuses to go.
        EXPECT_GT(test::FileFaultsScope::kept_names(), 0);
    }
    EXPECT_EQ(names_in(out("share")), (std::set<std::string>{"SP1ABC.adi", "SP2XYZ.adi", "rules.json", "manifest.json"}));
}

TEST_F(PublishTest, FilesAreOwnerOnlyUnderAnyUmask) {
    add();
    const Manifest m = prepare_now();
    // The mask 0277 is the hard case: a file created with mode 0600 under it would end up as 0400,
    // so getting 0600 needs a mode that does not depend on the umask. The folder does follow it,
    // 0777 & ~0277 being 0500.
    for (const ::mode_t mask : {::mode_t{0}, ::mode_t{077}, ::mode_t{0277}}) {
        const ::mode_t old = ::umask(mask);
        // The mask is printed in decimal, giving mask0, mask63 and mask191.
        const fs::path folder = out("mask" + std::to_string(mask));
        publish(*store_, m.id, folder);
        ::umask(old);
        for (const std::string& name : names_in(folder)) EXPECT_EQ(mode_of(folder / name), 0600u) << mask << name;
        EXPECT_EQ(mode_of(folder), 0777u & ~mask) << mask;
    }
}

TEST_F(PublishTest, RefusesBeforeTheFolderLeavingEverythingAsItWas) {
    const kelvorn::test::InEnglish in_english;
    // One contact makes a default prepare ready, so each case fails for its own reason and not for
    // an empty log.
    const base::Uuid a = add();
    struct Case {
        std::string what;
        std::function<base::Uuid()> setup;  // the preview id to publish
        std::string folder;
        std::string message;
    };
    // The order counts. "no preview" must run first, because later cases leave a row behind, and
    // an id that does not match a stored row gets the "replaced" message. Rows edited by one case
    // do no harm to the next, whose setup prepares again.
    const std::vector<Case> cases = {
        {"no preview", [] { return base::Uuid::v4(); }, "x", "prepare an export preview first"},
        {"replaced",
         [&] {
             const base::Uuid first = prepare_now().id;
             prepare_now();
             return first;
         },
         "x", "export preview replaced; prepare again"},
        {"not ready",
         [&] {
             Selection s;
             // A list that is present but empty selects nothing, unlike an unset one, which leaves
             // the selection open to the whole log.
             s.qso_ids = std::vector<base::Uuid>{};
             return prepare_now(s).id;
         },
         "x", "export has blocking issues or no contacts"},
        {"input changed",
         [&] {
             const base::Uuid id = prepare_now().id;
             add();
             return id;
         },
         "x", "export input changed; prepare again"},
        {"edited file text",
         [&] {
             const base::Uuid id = prepare_now().id;
             PreparedExport p = PreparedExport::from_text(*preview_row());
             // One added space is enough: the text no longer agrees with the manifest stored
             // beside it.
             p.contents.begin()->second += " ";
             set_preview_row(json::compact(p));
             return id;
         },
         "x", "export preview failed integrity check"},
        {"edited collection",
         [&] {
             const base::Uuid id = prepare_now().id;
             PreparedExport p = PreparedExport::from_text(*preview_row());
             p.manifest.collection = base::Uuid::v4();
             set_preview_row(json::compact(p));
             return id;
         },
         "x", "export collection mismatch"},
        {"existing folder",
         [&] {
             fs::create_directory(out("exists"));
             return prepare_now().id;
         },
         "exists", "export needs a new directory; existing directories are never overwritten"},
        {"missing parent", [&] { return prepare_now().id; }, "missing/x",
         "export needs a new directory; existing directories are never overwritten"},
    };
    for (const Case& c : cases) {
        const base::Uuid id = c.setup();
        // Taken after the setup, whose own commits and new folders would otherwise count as
        // changes made by publish.
        const Untouched before = untouched();
        const std::string m = message_of([&] { publish(*store_, id, out(c.folder)); });
        // Compares the beginning only, so a message may go on with further detail.
        EXPECT_EQ(m.substr(0, c.message.size()), c.message) << c.what;
        expect_untouched(before, c.what);
        // The snapshot lists names in the parent, so files written inside the existing folder need
        // their own check.
        if (c.folder == "exists") {
            EXPECT_TRUE(names_in(out("exists")).empty());
        }
    }
    (void)a;
}

TEST_F(PublishTest, AFailingPrepareKeepsTheOldPreview) {
    add();
    prepare_now();
    const Untouched before = untouched();
    // Both calls fail, one on the recipe name and one on a callsign of 40 characters, and the one
    // snapshot covers the two of them.
    EXPECT_EQ(message_of([&] { prepare_now({}, "none"); }), "export recipe not found");
    Selection s;
    s.station_callsign = std::string(40, 'Q');
    EXPECT_EQ(message_of([&] { prepare_now(s); }), "invalid export scope");
    expect_untouched(before, "failed prepare");
}

// More contacts than the store confirms one by one, some of them confirmed:
// the package is the one planned over the store's own views.
TEST_F(PublishTest, APackageOfALargeLogIsThePlanOverTheStoresViews) {
    std::vector<model::Qso> batch;
    for (int i = 0; i < 300; ++i) {
        // Day and minute start at 10 to keep two digits without padding: i = 299 gives DL9XN, day
        // 21 and minute 59. Every third contact goes to SP2XYZ, which makes 100 of 300.
        model::Qso q =
            collection_support::contact("DL" + std::to_string(i % 10) + "X" + static_cast<char>('A' + i % 26));
        q.station_callsign = i % 3 ? "SP1ABC" : "SP2XYZ";
        q.start_utc = "2024-05-" + std::to_string(10 + i % 18) + "T12:" + std::to_string(10 + i % 50) + ":00Z";
        batch.push_back(std::move(q));
    }
    const std::vector<base::Uuid> ids = store_->create_contacts_with(std::move(batch), store::quiet);
    std::vector<std::pair<base::Uuid, model::Confirmation>> confirmed;
    // Steps of seven from 0 to 294 confirm 43 contacts, leaving a mix of confirmed and unconfirmed
    // ones.
    for (std::size_t i = 0; i < ids.size(); i += 7) confirmed.emplace_back(ids[i], collection_support::lotw());
    ASSERT_GT(store_->confirm_contacts(std::move(confirmed)), 0u);

    const RuleSource source = RuleSource::yaml(std::string(NEUTRAL_YAML));
    const PreparedExport expected = plan(source, "by-station", {}, context_.collection, store_->views(), NOW);
    const Manifest m = prepare_now();
    ASSERT_TRUE(m.ready);
    // The two manifests come from separate runs and differ in their id, so the id is copied over
    // to let the rest be compared as a whole.
    Manifest same_id = expected.manifest;
    same_id.id = m.id;
    EXPECT_EQ(m, same_id);
    const PreparedExport stored = PreparedExport::from_text(*preview_row());
    EXPECT_EQ(stored.contents, expected.contents);
    // Equal contents would also result if both sides had dropped the confirmations; this finds one
    // in the text itself.
    EXPECT_NE(stored.contents.at("SP1ABC.adi").find("<LOTW_QSL_RCVD:1>Y"), std::string::npos);
    EXPECT_EQ(publish(*store_, m.id, out("large")), m);
    for (const auto& [name, text] : expected.contents) EXPECT_EQ(read_all(out("large") / name), text) << name;
}

// Rows stored in the opposite order of their ids, both damaged: prepare and
// publish fail as the store's views do, on the first row by id.
TEST_F(PublishTest, ADamagedLogFailsOnItsFirstViewById) {
    const base::Uuid later = testing_support::nth_id(2), first = testing_support::nth_id(1);
    store_->create_event(later, model::Change::put(collection_support::contact()), {});
    store_->create_event(first, model::Change::put(collection_support::contact("DL3ABC")), {});
    // Prepared while the rows are still good, so that publish has a valid preview and fails on the
    // log.
    const Manifest m = prepare_now();
    ASSERT_TRUE(m.ready);
    const auto damage = [&](const base::Uuid& id, std::string_view json) {
        sqlite::Statement st = conn().prepare("UPDATE views SET json = ? WHERE id = ?");
        st.bind_text(1, json).bind_text(2, id.to_string());
        ASSERT_EQ(st.run(), 1);
    };
    // The two rows are broken in different ways, an array and an object without fields, so that
    // the message can tell which one was read first.
    damage(later, "[1]");
    damage(first, "{}");
    const std::string expected = message_of([&] { store_->views(); });
    // message_of returns this text when nothing is thrown; without the check, three calls that all
    // succeed would agree as well.
    ASSERT_NE(expected, "(no error)");
    EXPECT_EQ(message_of([&] { prepare_now(); }), expected);
    EXPECT_EQ(message_of([&] { publish(*store_, m.id, out("damaged")); }), expected);
    EXPECT_FALSE(fs::exists(out("damaged")));
}

TEST_F(PublishTest, AStoredManifestWithoutReadyFailsWithItsPosition) {
    add();
    const base::Uuid id = prepare_now().id;
    std::string row = *preview_row();
    const auto at = row.find(",\"ready\":true");
    ASSERT_NE(at, std::string::npos);
    // Cuts the 13 characters of the searched text, leading comma included, so the row stays
    // well-formed JSON that lacks just this field.
    row.erase(at, 13);
    set_preview_row(row);
    const std::string m = message_of([&] { publish(*store_, id, out("x")); });
    EXPECT_EQ(m.substr(0, 31), "missing field `ready` at line 1");
}

// Another connection's write waits for the preparing transaction (IMMEDIATE),
// and gets through once it commits; the preview shows the log before it.
TEST_F(PublishTest, PrepareHoldsTheWriteLockSoAnotherWriterWaits) {
    add();
    std::promise<void> read, release;
    std::shared_future<void> released = release.get_future().share();
    std::thread preparing([&] {
        PrepareHooks hooks;
        // Runs inside the preparing transaction once the log has been read, and parks the thread
        // there with the lock held until the test releases it.
        hooks.after_views = [&] {
            read.set_value();
            released.wait();
        };
        const Manifest m = prepare(*store_, RuleSource::yaml(std::string(NEUTRAL_YAML)), "by-station", {}, NOW, {},
                                   hooks);
        EXPECT_EQ(m.sources.size(), 1u);
    });
    read.get_future().wait();
    std::future<std::string> writer = std::async(std::launch::async, [&] {
        store::Store other = store::Store::open_with_secure_store(profile(), secure_);
        model::Qso q = collection_support::contact("SP9NEW");
        return message_of([&] { other.create_event(base::Uuid::v4(), model::Change::put(q), {}); });
    });
    // Still waiting after 300 ms means the write is blocked. The release must come before the
    // join, or the preparing thread would wait forever.
    EXPECT_EQ(writer.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
    release.set_value();
    preparing.join();
    EXPECT_EQ(writer.get(), "(no error)");
    // One source, not two: SP9NEW was committed after the preview had been read.
    EXPECT_EQ(PreparedExport::from_text(*preview_row()).manifest.sources.size(), 1u);
}

// The third file does not fit: a real OS error from a forked child.
TEST_F(PublishTest, AFailedWriteLeavesOnlyWholeFilesAndNoManifest) {
    const kelvorn::test::InEnglish in_english;
    add("SP1A");
    add("SP2B");
    add("SP3C", "2024-05-01T12:00:00Z", std::string(3000, 'c'));
    const Manifest m = prepare_now();
    const PreparedExport stored = PreparedExport::from_text(*preview_row());
    std::vector<std::string> texts;
    for (const auto& [name, text] : stored.contents) texts.push_back(text);
    ASSERT_EQ(texts.size(), 3u);
    // A limit that lets the first two files through and stops the third.
    const rlim_t limit = std::max(texts[0].size(), texts[1].size()) + 1;
    ASSERT_LT(limit, texts[2].size());
    const fs::path folder = out("partial");
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // By default this signal kills the process at the size limit. Ignored, the write fails
        // with EFBIG instead, which publish can report.
        std::signal(SIGXFSZ, SIG_IGN);
        // Lowering the hard limit cannot be undone by an ordinary process, so it is done in the
        // child and the parent can still publish in full below.
        rlimit r{limit, limit};
        ::setrlimit(RLIMIT_FSIZE, &r);
        const std::string msg = message_of([&] { publish(*store_, m.id, folder); });
        const bool ok = msg.starts_with("export incomplete at " + folder.string() + ": ") &&
                        msg.ends_with("; choose a new directory to retry") &&
                        msg.find("File too large") != std::string::npos;
        ::_exit(ok ? 0 : 1);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    // Neither SP3C.adi nor rules.json nor manifest.json is there, so a missing manifest marks the
    // folder as incomplete.
    EXPECT_EQ(names_in(folder), (std::set<std::string>{"SP1A.adi", "SP2B.adi"}));
    EXPECT_EQ(read_all(folder / "SP1A.adi"), texts[0]);
    EXPECT_EQ(read_all(folder / "SP2B.adi"), texts[1]);
    // The partial folder now exists, so a retry into it is refused and has to name a new one.
    EXPECT_EQ(message_of([&] { publish(*store_, m.id, folder); }).substr(0, 23), "export needs a new dire");
    publish(*store_, m.id, out("whole"));
    // Three station files plus rules.json and manifest.json.
    EXPECT_EQ(names_in(out("whole")).size(), 5u);
}

// Passes the first move on to the system and fails the second the way a system call does, with
// errno set and -1 returned. The hook is a plain function pointer that can't carry state, so the
// count is a static.
int refuse_second_move(int from_dir, const char* from, int to_dir, const char* to) {
    static int calls = 0;
    if (++calls == 2) {
        errno = EIO;
        return -1;
    }
    return base::MoveCallsForTesting::system().rename_no_replace(from_dir, from, to_dir, to);
}

TEST_F(PublishTest, AFailedMoveOfTheSecondFileStopsThere) {
    const kelvorn::test::InEnglish in_english;
    add("SP1A");
    add("SP2B");
    const Manifest m = prepare_now();
    const fs::path folder = out("moved");
    {
        base::MoveCalls calls = base::MoveCallsForTesting::system();
        calls.rename_no_replace = &refuse_second_move;
        base::MoveCallsForTesting replaced(calls);
        const std::string msg = message_of([&] { publish(*store_, m.id, folder); });
        EXPECT_EQ(msg.substr(0, 21), "export incomplete at ");
    }
    // The first file keeps its final name, while the second leaves neither that nor a temporary
    // one, and nothing after it is written.
    EXPECT_EQ(names_in(folder), (std::set<std::string>{"SP1A.adi"}));
}

}  // namespace
}  // namespace kelvorn::export_
