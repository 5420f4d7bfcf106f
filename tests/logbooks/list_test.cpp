// The data folder at open, adding, switching and deleting logbooks, and which
// logbook's notifications reach the handlers.
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>

#include "base/file.hpp"
#include "i18n/i18n.hpp"
#include "sqlite/sqlite.hpp"
#include "support.hpp"
#include "../support/english.hpp"

namespace kelvorn::logbooks::test {
namespace {

// Each rejected string departs from a valid id in one respect: case, a blank, missing hyphens,
// braces, a line end, or no text at all.
TEST(LogbookIds, OnlyMainAndCanonicalUuidsAreValid) {
    EXPECT_TRUE(valid("main"));
    EXPECT_TRUE(valid(A));
    EXPECT_FALSE(valid("Main"));
    EXPECT_FALSE(valid(" main"));
    EXPECT_FALSE(valid("0B3C9D4E-5F60-4A71-8B92-A3B4C5D6E7F8"));
    EXPECT_FALSE(valid("0b3c9d4e5f604a718b92a3b4c5d6e7f8"));
    EXPECT_FALSE(valid("{0b3c9d4e-5f60-4a71-8b92-a3b4c5d6e7f8}"));
    // valid() trims nothing, although the active file may hold an id with blanks and a line end
    // around it, as a case below shows.
    EXPECT_FALSE(valid(std::string(A) + "\n"));
    EXPECT_FALSE(valid(""));
}

class DataFolder : public LogbooksTest {};

TEST_F(DataFolder, WhatOpenFindsAndWhichIsActive) {
    // The refusals further down are compared with English literals, so the language is fixed for
    // the whole test.
    const kelvorn::test::InEnglish in_english;
    const std::string upper = "0B3C9D4E-5F60-4A71-8B92-A3B4C5D6E7F8";
    struct Case {
        const char* what;
        std::function<void(DataFolder&)> setup;
        std::string rows;
        std::string active;
    };
    const std::string a(A);
    // In every case "main" is listed first, even with no database, its name then null. An active
    // file that holds no valid id falls back to "main", while a valid id stays active even when
    // its folder is missing.
    const std::vector<Case> cases = {
        {"no logbooks folder", [](DataFolder&) {}, R"([{"id":"main","name":null,"active":true,"unreadable":false}])",
         "main"},
        {"active with blanks and a line end",
         [a](DataFolder& t) {
             t.make_logbook("main", "Home");
             t.make_logbook(a, "Contest");
             t.write_active("  " + a + " \n");
         },
         R"([{"id":"main","name":"Home","active":false,"unreadable":false},)"
         R"({"id":")" + a + R"(","name":"Contest","active":true,"unreadable":false}])",
         a},
        {"active in upper case",
         [a, upper](DataFolder& t) {
             t.make_logbook(a, "Contest");
             t.write_active(upper);
         },
         R"([{"id":"main","name":null,"active":true,"unreadable":false},)"
         R"({"id":")" + a + R"(","name":"Contest","active":false,"unreadable":false}])",
         "main"},
        {"active a bare word", [](DataFolder& t) { t.write_active("contest"); },
         R"([{"id":"main","name":null,"active":true,"unreadable":false}])", "main"},
        {"a folder without a database and one not a UUID",
         [a](DataFolder& t) {
             // Each folder lacks one half of what makes a logbook: the first has a valid id and no
             // database, the second a database file under a name that is no UUID. Neither is
             // listed.
             fs::create_directories(t.folder_of(a));
             fs::create_directories(t.data_ / "logbooks" / "notes");
             std::ofstream(t.data_ / "logbooks" / "notes" / "kelvorn.sqlite3") << "x";
         },
         R"([{"id":"main","name":null,"active":true,"unreadable":false}])", "main"},
        {"a folder named by a UUID not in canonical form",
         [upper](DataFolder& t) { t.make_logbook(upper, "Upper"); },
         R"([{"id":"main","name":null,"active":true,"unreadable":false},)"
         R"({"id":")" + upper + R"(","name":"Upper","active":false,"unreadable":false}])",
         "main"},
        {"active names a logbook without folder",
         [a](DataFolder& t) {
             t.make_logbook("main", "Home");
             t.write_active(a);
         },
         R"([{"id":"main","name":"Home","active":false,"unreadable":false},)"
         R"({"id":")" + a + R"(","name":null,"active":true,"unreadable":false}])",
         a},
        {"a damaged database, active",
         [](DataFolder& t) { std::ofstream(t.data_ / "kelvorn.sqlite3") << "not a database at all"; },
         R"([{"id":"main","name":null,"active":true,"unreadable":true}])", "main"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The facade of the previous case is gone by now, so its folder can be removed; each setup
        // starts from an empty data folder.
        fs::remove_all(data_);
        fs::create_directories(data_);
        c.setup(*this);
        auto l = open();
        EXPECT_EQ(rows(*l), c.rows);
        EXPECT_EQ(l->active_id(), c.active);
        // Opening writes nothing.
        if (std::string(c.what) == "no logbooks folder") {
            EXPECT_FALSE(fs::exists(data_ / "logbooks"));
        }
    }
    // The non-canonical id is listed but refused by the operations on an id.
    fs::remove(data_ / "kelvorn.sqlite3");
    // The last case left plain text in place of the database of "main"; with that removed, a real
    // one can be made.
    make_logbook("main", "Home");
    make_logbook(upper, "Upper");
    auto l = open();
    EXPECT_EQ(error_of([&] { l->switch_to(upper); }), "unknown logbook");
    EXPECT_EQ(error_of([&] { (void)l->removal(upper); }), "unknown logbook");
    EXPECT_EQ(error_of([&] { l->delete_logbook(upper, "Upper"); }), "unknown logbook");
}

TEST_F(DataFolder, EveryFacadeKeepsItsStateFilesInTheDataFolder) {
    make_logbook(A, "Contest");
    auto l = open();
    l->switch_to(A);
    // data_folder() is the root shared by all logbooks, folder() the logbook's own place below it.
    EXPECT_EQ(l->active()->data_folder(), data_);
    EXPECT_EQ(l->active()->folder(), data_ / "logbooks" / std::string(A));
}

class Changes : public LogbooksTest {};

TEST_F(Changes, AddSwitchAndDeleteWithUnfinishedLogbooks) {
    const kelvorn::test::InEnglish in_english;
    auto l = open();
    // A fresh folder has "main" active and unfinished, so add refuses, and does so before it
    // creates the logbooks folder.
    EXPECT_EQ(error_of([&] { (void)l->add(); }), "finish this logbook first");
    EXPECT_FALSE(fs::exists(data_ / "logbooks"));

    make_logbook("main", "Home");
    // "main" was given its database after open, and add accepts it at once: readiness is looked up
    // at the call, not remembered from the start.
    const std::string added = l->add();
    EXPECT_TRUE(valid(added));
    EXPECT_EQ(l->active_id(), added);
    EXPECT_EQ(read_active(), added);
    // Masked to the permission bits: the owner alone may read, write or enter the folder.
    EXPECT_EQ((fs::status(data_ / "logbooks").permissions() & fs::perms::all), fs::perms::owner_all);
    EXPECT_EQ(rows(*l), R"([{"id":"main","name":"Home","active":false,"unreadable":false},)"
                        R"({"id":")" + added + R"(","name":null,"active":true,"unreadable":false}])");
    // The logbook just added is itself unfinished, so a second add is refused for the same reason
    // as the first.
    EXPECT_EQ(error_of([&] { (void)l->add(); }), "finish this logbook first");
    EXPECT_EQ(error_of([&] { l->switch_to("nonsense"); }), "unknown logbook");
    EXPECT_EQ(error_of([&] { l->switch_to(A); }), "unknown logbook");

    // Switching away from an unfinished added logbook erases it (and its
    // folder, empty here).
    fs::create_directories(folder_of(added));
    l->switch_to("main");
    EXPECT_EQ(l->active_id(), "main");
    EXPECT_EQ(read_active(), "main");
    EXPECT_FALSE(fs::exists(folder_of(added)));
    EXPECT_EQ(error_of([&] { l->switch_to(added); }), "unknown logbook");
    EXPECT_EQ(rows(*l), R"([{"id":"main","name":"Home","active":true,"unreadable":false}])");

    // Switching to the active logbook writes nothing.
    fs::remove(data_ / "logbooks" / "active");
    // The file was deleted first so that a write would show: it would bring the file back.
    l->switch_to("main");
    EXPECT_FALSE(fs::exists(data_ / "logbooks" / "active"));
}

TEST_F(Changes, SwitchingAwayFromAnUnfinishedMainOnlyDeactivatesIt) {
    const kelvorn::test::InEnglish in_english;
    make_logbook(A, "Contest");
    auto l = open();
    l->switch_to(A);
    EXPECT_EQ(l->active_id(), A);
    // "main" is still open, only hidden while unfinished and inactive.
    EXPECT_EQ(rows(*l), R"([{"id":")" + std::string(A) + R"(","name":"Contest","active":true,"unreadable":false}])");
    // "main" gets an answer of its own here: it is known and not ready, whereas an erased logbook
    // is unknown.
    EXPECT_EQ(error_of([&] { l->switch_to("main"); }), "this logbook is not ready");
    EXPECT_EQ(l->active_id(), A);
}

TEST_F(Changes, DeleteNeedsTheExactNameAndAnotherActiveLogbook) {
    const kelvorn::test::InEnglish in_english;
    make_logbook("main", "Home");
    make_logbook(A, "Contest");
    auto l = open();
    const std::string switch_first =
        i18n::text("najpierw przełącz się na inny dziennik", "switch to another logbook first");
    const std::string exactly = i18n::text("wpisz dokładnie nazwę dziennika", "type the logbook's name exactly");
    // Being active is enough to refuse, although the name given here is correct; removal refuses
    // alike.
    EXPECT_EQ(error_of([&] { l->delete_logbook("main", "Home"); }), switch_first);
    EXPECT_EQ(error_of([&] { (void)l->removal("main"); }), switch_first);
    // Case and length both count; only blanks around the name are forgiven, as the delete with two
    // spaces before it and a tab after it shows below.
    EXPECT_EQ(error_of([&] { l->delete_logbook(A, "contest"); }), exactly);
    EXPECT_EQ(error_of([&] { l->delete_logbook(A, "Contes"); }), exactly);
    EXPECT_TRUE(fs::exists(folder_of(A) / "kelvorn.sqlite3"));
    const std::size_t secrets = secure_->size();
    l->delete_logbook(A, "  Contest \t");
    EXPECT_FALSE(fs::exists(folder_of(A)));
    // The delete takes the logbook's one entry out of the secure store too, so no secret outlives
    // its files.
    EXPECT_EQ(secure_->size(), secrets - 1);
    EXPECT_EQ(rows(*l), R"([{"id":"main","name":"Home","active":true,"unreadable":false}])");
    EXPECT_EQ(error_of([&] { l->delete_logbook(A, "Contest"); }), "unknown logbook");
}

TEST_F(Changes, DeletingMainFromAnotherLogbookLeavesTheRest) {
    const kelvorn::test::InEnglish in_english;
    make_logbook("main", "Home");
    make_logbook(A, "Contest");
    // "main" lies directly in the data folder, beside files that belong to all logbooks, so its
    // delete must pick out its own files and not remove the folder.
    std::ofstream(data_ / "backup.json") << "{}";
    {
        auto l = open();
        l->switch_to(A);
        l->delete_logbook("main", "Home");
        EXPECT_FALSE(fs::exists(data_ / "kelvorn.sqlite3"));
        EXPECT_TRUE(fs::exists(data_ / "backup.json"));
        EXPECT_TRUE(fs::exists(folder_of(A) / "kelvorn.sqlite3"));
        EXPECT_EQ(secure_->size(), 1u);
        EXPECT_EQ(rows(*l), R"([{"id":")" + std::string(A) + R"(","name":"Contest","active":true,"unreadable":false}])");
    }
    // The next start opens "main" again, unfinished.
    auto l = open();
    EXPECT_EQ(l->active_id(), A);
    EXPECT_EQ(error_of([&] { l->switch_to("main"); }), "this logbook is not ready");
}

TEST_F(Changes, OnlyTheActiveLogbooksNotificationsReachTheHandlers) {
    make_logbook("main", "Home");
    make_logbook(A, "Contest");
    auto l = open();
    // The handlers hold the counters by shared pointer, so these live as long as either side needs
    // them.
    auto changes = std::make_shared<std::atomic<int>>(0);
    auto progress = std::make_shared<std::atomic<int>>(0);
    l->set_change_handler([changes] { changes->fetch_add(1); });
    l->set_progress_handler([progress](const json::Value&) { progress->fetch_add(1); });

    // Raises one change and one progress report on a facade, whether active or not; the counters
    // then tell if the handlers were reached.
    auto notify = [](Desktop& d) {
        desktop::notify_change(d.listener_state());
        d.progress_reporter()(store::Stage::sign, 1, 1);
    };
    std::shared_ptr<Desktop> main = l->active();
    const std::vector<std::shared_ptr<Desktop>> others = main->neighbours()->others();
    ASSERT_EQ(others.size(), 1u);
    std::shared_ptr<Desktop> other = others.front();
    // Facades find each other by collection; one that asks for its own gets null, since it is not
    // its own neighbour.
    EXPECT_EQ(main->neighbours()->find(*other->collection()), other);
    EXPECT_EQ(main->neighbours()->find(*main->collection()), nullptr);
    notify(*other);
    EXPECT_EQ(changes->load(), 0);
    EXPECT_EQ(progress->load(), 0);
    notify(*main);
    EXPECT_EQ(changes->load(), 1);
    EXPECT_EQ(progress->load(), 1);

    // The same two objects are notified after the switch, and only the one heard changes: `main`
    // leaves the count at 1, `other` raises it to 2.
    l->switch_to(A);
    notify(*main);
    EXPECT_EQ(changes->load(), 1);
    notify(*other);
    EXPECT_EQ(changes->load(), 2);
    EXPECT_EQ(progress->load(), 2);

    // Installed before add, they reach the new logbook.
    const std::string added = l->add();
    notify(*l->active());
    EXPECT_EQ(changes->load(), 3);
    EXPECT_EQ(progress->load(), 3);
    // A has become inactive through add, so the count stays at 3.
    notify(*other);
    EXPECT_EQ(changes->load(), 3);
    (void)added;
}

// Has the parameters of renameat and fails as that call does, with -1 and errno set.
int refuse_rename(int, const char*, int, const char*) {
    errno = EIO;
    return -1;
}

TEST_F(Changes, AnActiveFileThatCannotBeWrittenChangesNothing) {
    make_logbook("main", "Home");
    make_logbook(A, "Contest");
    auto l = open();
    const std::string before = rows(*l);
    {
        base::MoveCalls calls;
        calls.rename = &refuse_rename;
        base::MoveCallsForTesting seam(calls);
        EXPECT_NE(error_of([&] { l->switch_to(A); }), "");
        EXPECT_NE(error_of([&] { (void)l->add(); }), "");
    }
    EXPECT_EQ(l->active_id(), "main");
    EXPECT_EQ(rows(*l), before);
    // The list and the active id could look right over a facade already stopped, so this is asked
    // separately.
    EXPECT_FALSE(l->active()->shutting_down());
}

TEST_F(Changes, AnUnfinishedLogbookInUseIsKeptWhenLeft) {
    make_logbook("main", "Home");
    auto l = open();
    const std::string added = l->add();
    // What follows gives the added logbook a database and yet leaves it unfinished, so leaving it
    // still means erasing it, now with a file that can be in use.
    fs::create_directories(folder_of(added));
    (void)store::Store::init_with_secure_store(folder_of(added), "Waiting device", false, secure_);
    {
        sqlite::Connection other = sqlite::Connection::open(folder_of(added) / "kelvorn.sqlite3");
        other.execute("SELECT count(*) FROM meta");
        EXPECT_EQ(error_of([&] { l->switch_to("main"); }),
                  i18n::text("nie można usunąć plików dziennika; zamknij inne programy, które go używają, i spróbuj "
                             "ponownie",
                             "cannot remove the logbook's files; close other programs using it and try again"));
    }
    EXPECT_EQ(l->active_id(), added);
    EXPECT_EQ(read_active(), added);
    EXPECT_TRUE(fs::exists(folder_of(added) / "kelvorn.sqlite3"));
    // A working facade stands in for the one the refused erase shut down.
    EXPECT_FALSE(l->active()->shutting_down());
    l->switch_to("main");
    EXPECT_FALSE(fs::exists(folder_of(added)));
}

TEST_F(Changes, EquipmentSourcesListEveryOpenLogbookInListOrder) {
    make_logbook("main", "Home");
    const std::string club = "8e7d6c5b-4a39-4281-9170-6f5e4d3c2b1a";
    make_logbook(club, "Club");
    // The second value is the name of the equipment profile, not of the logbook.
    for (const auto& [id, name] : {std::pair<std::string, std::string>{"main", "Portable"}, {club, "Contest"}}) {
        store::Store s = store::Store::open_with_secure_store(folder_of(id), secure_);
        operating::Operating o;
        o.station_callsign = "SP1ABC";
        o.operator_ = "SP1ABC";
        o.equipment.push_back(operating::RadioEquipment{"IC-7300", "", {}});
        o.my_rig = "IC-7300";
        s.write_equipment_preset(std::nullopt, name, o, nullptr);
    }
    auto l = open();
    std::vector<std::string> listed;
    const json::Value sources = l->equipment_sources();
    for (const json::Value& s : sources.as_array())
        listed.push_back(s.find("logbook_name")->as_string() + "/" + s.find("profile_name")->as_string());
    // "Home" before "Club" shows list order, with "main" first; sorting by name would turn them
    // round.
    EXPECT_EQ(listed, (std::vector<std::string>{"Home/Portable", "Club/Contest"}));
}

}  // namespace
}  // namespace kelvorn::logbooks::test
