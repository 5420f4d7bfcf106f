/*
 * Checks what a start of the program relies on: the saved window state and page language, the data
 * folder and its lock, the worker pool, dialogs answered through a FIFO, and the switches for test
 * runs. Many cases feed damaged input and expect either a fallback or a certain error. Tests that
 * touch the disk work below a temporary folder named after the process id, cleared first and
 * removed at the end. Environment variables belong to the whole process, so the tests here set,
 * unset and restore them in a fixed order.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "../support/english.hpp"
#include "base/error.hpp"
#include "shell/pool.hpp"
#include "shell/startup.hpp"

namespace kelvorn::desktop {
namespace {

namespace fs = std::filesystem;

TEST(WindowState, DamagedOrOddStatesFallBackField_by_field) {
    // A single screen of 1400 by 1000 at the origin; whether a saved position still makes sense is
    // judged against it.
    const std::vector<Rect> screen{{0, 0, 1400, 1000}};
    struct Case {
        const char* text;
        int width, height;
        // Whether a position survived. The expected x is not repeated in the table.
        bool placed, maximized;
    };
    // Text that is no JSON object gives the default 1280 by 850. A size of 600 by 400 is raised to
    // 840 by 640 and keeps its position. An x of 5000 lies beyond the 1400 wide screen, so the
    // position goes and the size stays. Width and height stand or fall together: with "wide" or a
    // number too large for an int, the good height of 700 is dropped too.
    const Case cases[] = {
        {"", 1280, 850, false, false},
        {"{\"width\":10", 1280, 850, false, false},
        {"[1,2]", 1280, 850, false, false},
        {R"({"width":1000,"height":700,"x":10,"y":20})", 1000, 700, true, false},
        {R"({"width":600,"height":400,"x":10,"y":20,"maximized":true})", 840, 640, true, true},
        {R"({"width":1000,"height":700,"x":5000,"y":20})", 1000, 700, false, false},
        {R"({"width":"wide","height":700,"visible":false})", 1280, 850, false, false},
        {R"({"width":99999999999,"height":700})", 1280, 850, false, false},
    };
    for (const auto& c : cases) {
        WindowState s = read_window_state(c.text, screen);
        EXPECT_EQ(s.width, c.width) << c.text;
        EXPECT_EQ(s.height, c.height) << c.text;
        EXPECT_EQ(s.x.has_value(), c.placed) << c.text;
        EXPECT_EQ(s.maximized, c.maximized) << c.text;
    }
    // The way out and back: a state written as text must be read as the same state. The height is
    // left alone, so it travels with its default value.
    WindowState s;
    s.width = 1001;
    s.x = 3;
    s.y = 4;
    s.fullscreen = true;
    WindowState back = read_window_state(window_state_text(s), screen);
    EXPECT_EQ(back.width, 1001);
    EXPECT_EQ(back.x, 3);
    EXPECT_TRUE(back.fullscreen);
}

TEST(PageLanguage, KeptAsTwoLettersAndReadStrictly) {
    EXPECT_EQ(read_page_language(page_language_text(true)), true);
    EXPECT_EQ(read_page_language(page_language_text(false)), false);
    // Only the exact stored form counts: capitals, a longer tag and a word that merely begins like
    // a known code all read as no choice, which is not the same as Polish.
    for (const char* odd : {"", "EN", "de", "en-GB", "english", "plx"}) EXPECT_EQ(read_page_language(odd), std::nullopt) << odd;
    // The stored choice is two letters, but the view is given a full tag with a region.
    EXPECT_EQ(view_languages(false), std::vector<std::string>{"pl-PL"});
    EXPECT_EQ(view_languages(true), std::vector<std::string>{"en-GB"});
}

TEST(DataFolder, OneProcessHoldsADataFolder) {
    // The extra level "data" does not exist yet, so the lock has to make it, and the parent can be
    // removed as a whole.
    fs::path dir = fs::temp_directory_path() / ("kelvorn-lock-" + std::to_string(::getpid())) / "data";
    fs::remove_all(dir.parent_path());
    {
        DataFolderLock first(dir);
        // Exactly the owner's rights: one bit for the group or others would open the logbooks to
        // other users of the computer.
        EXPECT_EQ(fs::status(dir).permissions() & fs::perms::all, fs::perms::owner_all);
        try {
            DataFolderLock second(dir);  // another open file: flock refuses it as it would another process
            ADD_FAILURE();
        } catch (const Error& e) {
            EXPECT_EQ(e.message(), "kelvorn is already running with the data folder " + dir.string());
        }
    }
    // The first lock ended with its block. This fails if the destructor keeps the lock, or if the
    // refused second attempt left something behind.
    EXPECT_NO_THROW(DataFolderLock again(dir));
    fs::remove_all(dir.parent_path());
}

// The lock's folder is made with every missing parent; a path that is no
// folder is named as such by the logbook layer, before any lock is tried.
TEST(DataFolder, TheFolderAndItsMissingParentsAreMadeForTheUserAlone) {
    // The messages are compared word for word, so the language is fixed for the whole test.
    const kelvorn::test::InEnglish in_english;
    const fs::path root = fs::temp_directory_path() / ("kelvorn-parents-" + std::to_string(::getpid()));
    fs::remove_all(root);
    // Made by the test itself, so its permissions are not checked; only "a", "b" and "data" below
    // it are the lock's work.
    fs::create_directories(root);
    const fs::path nested = root / "a" / "b" / "data";
    {
        DataFolderLock lock(nested);
        for (const fs::path& made : {nested, nested.parent_path(), nested.parent_path().parent_path()})
            EXPECT_EQ(fs::status(made).permissions() & fs::perms::all, fs::perms::owner_all) << made;
        EXPECT_TRUE(fs::exists(nested / ".kelvorn.lock"));
    }
    // An ordinary file where a folder is expected, used below both as the folder itself and as its
    // parent.
    std::ofstream(root / "plain") << "x";
    struct Case {
        fs::path folder;
        std::string message;
    };
    // The first path exists but is a file, so it gets a message of its own. The second cannot be
    // made below a file; that is the system's ENOTDIR, and its text ends the message.
    const std::vector<Case> cases{
        {root / "plain", "the data folder " + (root / "plain").string() + " is not a folder"},
        {root / "plain" / "data", "cannot create the data folder " + (root / "plain" / "data").string() + ": Not a directory"},
    };
    for (const Case& c : cases) {
        try {
            DataFolderLock lock(c.folder);
            ADD_FAILURE() << c.folder;
        } catch (const Error& e) {
            EXPECT_EQ(e.message(), c.message);
        }
    }
    fs::remove_all(root);
}

TEST(DataFolder, KelvornDataIsUsedUnchangedAfterTheDefaultIsResolved) {
    const char* home = std::getenv("HOME");
    // A copy, because the pointer from getenv need not outlive the changes below. The pointer
    // itself is later used only to tell whether HOME was set.
    std::string saved_home = home ? home : "";
    ::setenv("XDG_DATA_HOME", "/xdg/data", 1);
    ::setenv("KELVORN_DATA", "", 1);
    // Set but empty still counts as set: the result is the empty path, not the default folder.
    EXPECT_EQ(data_folder(), fs::path(""));
    ::unsetenv("KELVORN_DATA");
    // Without the variable the program's own folder name is added below XDG_DATA_HOME.
    EXPECT_EQ(data_folder(), fs::path("/xdg/data/org.kelvorn.desktop"));
    ::unsetenv("XDG_DATA_HOME");
    ::unsetenv("HOME");
    ::setenv("KELVORN_DATA", "/d", 1);
    // With neither XDG_DATA_HOME nor HOME there is nothing to build a default from, and that fails
    // although KELVORN_DATA names "/d".
    EXPECT_THROW(data_folder(), Error) << "the default must resolve even when the variable is set";
    ::unsetenv("KELVORN_DATA");
    // If HOME was not set at the start, it stays unset instead of becoming an empty string.
    if (home) ::setenv("HOME", saved_home.c_str(), 1);
}

TEST(WorkerPool, GrowsReusesIdleThreadsAndKeepsDialogsApart) {
    // The limit holds for each kind of work on its own: four threads for dialogs and four for
    // ordinary commands.
    WorkerPool pool(4);
    std::promise<void> release;
    // A shared future lets all five tasks wait on the one promise and go on together when it is
    // set.
    std::shared_future<void> released = release.get_future().share();
    std::atomic<int> started{0};
    // Five dialogs held open: the share of dialogs is full, its fifth waits.
    for (int i = 0; i < 5; ++i)
        pool.submit([&] { ++started; released.wait(); }, Work::dialog);
    // Ordinary commands still run meanwhile.
    std::atomic<int> done{0};
    // If dialogs could take the threads of ordinary work, these ten would never finish and the
    // loop below would not end.
    for (int i = 0; i < 10; ++i) pool.submit([&] { ++done; });
    while (done < 10) std::this_thread::yield();
    // How many threads ten short tasks need depends on timing, so only the limit is checked. The
    // dialogs cannot finish yet, so their count is exact.
    EXPECT_LE(pool.threads(Work::ordinary), 4u);
    EXPECT_EQ(pool.threads(Work::dialog), 4u);
    // Five dialogs are still open, one of them in the queue, so the pool must not report itself
    // idle however short the wait.
    EXPECT_FALSE(pool.wait_idle(std::chrono::milliseconds(20)));
    release.set_value();
    EXPECT_TRUE(pool.wait_idle(std::chrono::seconds(10)));
    // The fifth dialog got its turn once a thread was free; queued work is delayed, not dropped.
    EXPECT_EQ(started, 5);
    // Idle threads take the next work instead of new ones.
    std::size_t before = pool.threads(Work::ordinary);
    // Waiting for idle after each task means a free thread is there for the next one. Three tasks
    // at once could rightly start new threads and spoil the comparison.
    for (int i = 0; i < 3; ++i) {
        pool.submit([&] { ++done; });
        pool.wait_idle(std::chrono::seconds(10));
    }
    EXPECT_EQ(pool.threads(Work::ordinary), before);
}

}  // namespace
}  // namespace kelvorn::desktop

#include <fstream>

#include "shell/dialogs.hpp"

namespace kelvorn::desktop {
namespace {

TEST(ScriptedDialogs, TheFifoAnswersInOrderAndClosingCancelsEveryDialog) {
    fs::path dir = fs::temp_directory_path() / ("kelvorn-fifo-" + std::to_string(::getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir);
    FifoDialogs dialogs(dir);
    DialogRequest request{DialogKind::save_file, {{"kelvorn recovery kit", {"json"}}}, "k.json", {}};
    // Showing a dialog blocks until its answer arrives, so it runs on another thread while this
    // one plays the user.
    auto first = std::async(std::launch::async, [&] { return dialogs.show(request); });
    // Makes sure the first request is out, and so the first line of the log, before an answer is
    // written.
    dialogs.wait_shown(1);
    {
        std::ofstream fifo(dir / "answers");
        // A path is sent as two hex digits per byte, which lets a name hold the byte FF although
        // that is not UTF-8. Both answers go out in one write, so the second must be kept for the
        // next dialog.
        fifo << "path 2f746d702f626164ff2e616469\nnot-a-path\n" << std::flush;
    }
    DialogAnswer a = first.get();
    EXPECT_EQ(a.outcome, DialogAnswer::Outcome::path);
    EXPECT_EQ(a.path, "/tmp/bad\xff.adi");
    // Its answer was sent along with the first, so this call can run on the test's own thread
    // without waiting for a writer.
    EXPECT_EQ(dialogs.show(request).outcome, DialogAnswer::Outcome::not_a_path);
    std::ifstream log(dir / "dialogs.jsonl");
    std::string line;
    // The first line belongs to the first request. The title was not given in the request, and the
    // start folder that was left empty is logged as null.
    std::getline(log, line);
    EXPECT_EQ(line, R"({"filters":[{"extensions":["json"],"name":"kelvorn recovery kit"}],"kind":"save_file",)"
                    R"("start_folder":null,"suggested_name":"k.json","title":"Save File"})");
    // A dialog held open at shut-down is answered as cancelled, and so is every later one.
    auto held = std::async(std::launch::async, [&] { return dialogs.show(request); });
    // The count runs from the start of the test: two dialogs were answered before, so the held one
    // is the third. Cancelling before it is shown would test only the later case.
    dialogs.wait_shown(3);
    dialogs.cancel_all();
    EXPECT_EQ(held.get().outcome, DialogAnswer::Outcome::cancelled);
    EXPECT_EQ(dialogs.show(request).outcome, DialogAnswer::Outcome::cancelled);
    fs::remove_all(dir);
}

}  // namespace
}  // namespace kelvorn::desktop

namespace kelvorn::desktop {
namespace {

// The test run's switches exist only beside the automation switch: in an
// operator's session the same variables change nothing.
TEST(TestSwitches, HonouredOnlyWithTheAutomationSwitch) {
    // Holds the settings file; the path for the dialogs is only named and never made here.
    fs::path dir = fs::temp_directory_path() / ("kelvorn-switches-" + std::to_string(::getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir);
    {
        std::ofstream(dir / "network") << "update_host=updates.kelvorn.test\nhost=maps.kelvorn.test:4443\n";
    }
    ::setenv("KELVORN_TEST_DIALOGS", (dir / "dialogs").c_str(), 1);
    ::setenv("KELVORN_TEST_NETWORK", (dir / "network").c_str(), 1);

    TestSwitches off = test_switches(false);
    // Both variables are set and the file is valid, so only the missing automation switch can
    // explain the empty results.
    EXPECT_FALSE(off.dialogs);
    EXPECT_FALSE(off.network);

    TestSwitches on = test_switches(true);
    EXPECT_EQ(on.dialogs, dir / "dialogs");
    ASSERT_TRUE(on.network);
    // A key such as "update_host" replaces the host of that one service. A "host" line instead
    // ties a host name to a local port, here 4443.
    EXPECT_EQ(on.network->hosts.at("update"), "updates.kelvorn.test");
    EXPECT_EQ(on.network->loopback.at("maps.kelvorn.test"), 4443);
    // A service that no line names gets no entry, not an empty one.
    EXPECT_FALSE(on.network->hosts.contains("map"));

    // A switch that cannot be read stops the start instead of running on the real hosts.
    struct Case {
        // Null means there is no file at all, which is a different case from an empty file.
        const char* text;
        const char* message;
    };
    const Case cases[] = {
        {nullptr, "cannot read the test network settings"},
        {"update_host\n", "test network settings: a line without \"=\""},
        {"proxy=x\n", "test network settings: unknown key"},
    };
    for (const auto& c : cases) {
        // Removed first, so that the case without text really meets a missing file.
        fs::remove(dir / "network");
        if (c.text) std::ofstream(dir / "network") << c.text;
        try {
            (void)test_switches(true);
            ADD_FAILURE() << (c.text ? c.text : "no file");
        } catch (const Error& e) {
            // Looks for a part of the message, as the full text may say more, such as which key
            // was wrong.
            EXPECT_NE(e.message().find(c.message), std::string::npos) << e.message();
        }
        // The same broken file is harmless without the automation switch: it gives no settings and
        // no error.
        EXPECT_FALSE(test_switches(false).network);
    }
    ::unsetenv("KELVORN_TEST_DIALOGS");
    ::unsetenv("KELVORN_TEST_NETWORK");
    fs::remove_all(dir);
}

// The relayed node's settings share the file and its reader with the HTTPS
// client's: each key lands on its own client only, a bad value of either fails
// the whole file, and without the automation switch none of it is read.
TEST(TestSwitches, TheRelayedNodesSettingsBesideTheHttpsClients) {
    fs::path dir = fs::temp_directory_path() / ("kelvorn-relay-switches-" + std::to_string(::getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir);
    ::setenv("KELVORN_TEST_NETWORK", (dir / "network").c_str(), 1);
    // Settings nobody changed, used to check that values not named in the file keep their
    // defaults.
    const RelaySettings product;
    struct Case {
        const char* text;
        const char* error;  // a part of the message; null when the file is read
        bool relay = false;  // whether the relayed node gets settings
        // The defaults of these fields are the values expected when no line names them, so a case
        // spells out only what its own file changes.
        std::int64_t wait_ms = relay_route::RELAY_WAIT_MS;
        std::int64_t session_ms = relay_route::SESSION_TIMEOUT_MS;
        std::string ca = {};
        std::map<std::string, std::uint16_t, std::less<>> loopback = {};
        // Three states: no value when there is no relay_default line, an empty list when the line
        // has an empty value, and otherwise the relays in the order of the file.
        std::optional<std::vector<std::string>> defaults = std::nullopt;
        std::string https_ca = {};
        std::map<std::string, std::uint16_t> https_loopback = {};
    };
    // Keys for the HTTPS client alone leave the relay settings unset. In stored form a relay loses
    // the "\r" of its line, capitals in the host and the usual port 443, and gains a final slash.
    // A wait of 600001 is out of range and a port of 70000 is above 65535; both are refused as
    // "not a number". A good first line does not save a file with a bad second one.
    const Case cases[] = {
        {.text = "update_host=updates.kelvorn.test\n", .error = nullptr},
        {.text = "relay_wait_ms=2000\n", .error = nullptr, .relay = true, .wait_ms = 2000},
        // Each client gets its own CA and loopback hosts only.
        {.text = "ca=/tmp/https.pem\nhost=maps.kelvorn.test:4443\nrelay_ca=/tmp/relay.pem\n"
                 "relay_host=relay.kelvorn.test:4444\nrelay_host=second.kelvorn.test:4445\nrelay_session_ms=5000\n",
         .error = nullptr,
         .relay = true,
         .session_ms = 5000,
         .ca = "/tmp/relay.pem",
         .loopback = {{"relay.kelvorn.test", 4444}, {"second.kelvorn.test", 4445}},
         .https_ca = "/tmp/https.pem",
         .https_loopback = {{"maps.kelvorn.test", 4443}}},
        // The list in its stored form, each URL through the relay check.
        {.text = "relay_default=http://127.0.0.1:4000\r\nrelay_default=https://Relay.Kelvorn.test:443\n",
         .error = nullptr,
         .relay = true,
         .defaults = std::vector<std::string>{"http://127.0.0.1:4000/", "https://relay.kelvorn.test/"}},
        // An empty value: no default relay at all, whatever the build names.
        {.text = "relay_default=\n", .error = nullptr, .relay = true, .defaults = std::vector<std::string>{}},
        {.text = "relay_wait_ms=2s\n", .error = "test network settings: relay_wait_ms: not a number"},
        {.text = "relay_wait_ms=600001\n", .error = "test network settings: relay_wait_ms: not a number"},
        {.text = "relay_session_ms=-1\n", .error = "test network settings: relay_session_ms: not a number"},
        {.text = "relay_host=relay.kelvorn.test\n", .error = "test network settings: relay_host: host without a port"},
        {.text = "relay_host=relay.kelvorn.test:70000\n", .error = "test network settings: relay_host: not a number"},
        {.text = "relay_default=ftp://relay.kelvorn.test\n", .error = "test network settings: relay_default: "},
        {.text = "relay_default=http://user@relay.kelvorn.test/\n", .error = "test network settings: relay_default: "},
        {.text = "relay_wait_ms=100\nrelay_proxy=x\n", .error = "test network settings: unknown key \"relay_proxy\""},
        {.text = "relay_wait_ms=100\nproxy=x\n", .error = "test network settings: unknown key \"proxy\""},
        {.text = "relay_wait_ms\n", .error = "test network settings: a line without \"=\""},
        {.text = "relay_wait_ms=100\ntimeout_ms=x\n", .error = "test network settings: timeout_ms: not a number"},
    };
    for (const auto& c : cases) {
        // Each case replaces the whole file, so no line of an earlier case can linger.
        std::ofstream(dir / "network", std::ios::trunc) << c.text;
        // Done for the faulty files too: since this call does not throw, the file cannot have been
        // parsed.
        const TestSwitches off = test_switches(false);
        EXPECT_FALSE(off.network) << c.text;
        EXPECT_FALSE(off.relay) << c.text;
        if (c.error) {
            try {
                (void)test_switches(true);
                ADD_FAILURE() << c.text;
            } catch (const Error& e) {
                EXPECT_NE(e.message().find(c.error), std::string::npos) << c.text << ": " << e.message();
            }
            continue;
        }
        const TestSwitches on = test_switches(true);
        // The HTTPS settings are there for every file that can be read, even one with relay keys
        // only; the relay's are there only when a relay key was given.
        ASSERT_TRUE(on.network) << c.text;
        EXPECT_EQ(on.network->ca_file, c.https_ca) << c.text;
        // The whole map is compared, so a relay host that landed on the HTTPS client by mistake
        // shows up as an extra entry.
        EXPECT_EQ(on.network->loopback, c.https_loopback) << c.text;
        ASSERT_EQ(on.relay.has_value(), c.relay) << c.text;
        // Whether that is right was settled just above; without relay settings there is nothing
        // more to compare.
        if (!on.relay) continue;
        EXPECT_EQ(on.relay->node.relay_wait_ms, c.wait_ms) << c.text;
        EXPECT_EQ(on.relay->session_timeout_ms, c.session_ms) << c.text;
        EXPECT_EQ(on.relay->node.ca_file, c.ca) << c.text;
        EXPECT_EQ(on.relay->node.loopback, c.loopback) << c.text;
        // What no line names keeps the product's value.
        EXPECT_EQ(on.relay->node.idle_relay_ms, product.node.idle_relay_ms) << c.text;
        ASSERT_EQ(on.relay->defaults.has_value(), c.defaults.has_value()) << c.text;
        if (!c.defaults) continue;
        // Compared as text in the normalised form, which shows that each URL went through the
        // parser and was not stored as typed.
        std::vector<std::string> hrefs;
        for (const auto& url : on.relay->defaults->relays) hrefs.push_back(url.href);
        EXPECT_EQ(hrefs, *c.defaults) << c.text;
    }
    ::unsetenv("KELVORN_TEST_NETWORK");
    fs::remove_all(dir);
}

}  // namespace
}  // namespace kelvorn::desktop
