#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "base/error.hpp"
#include "shell/pool.hpp"
#include "shell/startup.hpp"

namespace kelvorn::desktop {
namespace {

namespace fs = std::filesystem;

TEST(WindowState, DamagedOrOddStatesFallBackField_by_field) {
    const std::vector<Rect> screen{{0, 0, 1400, 1000}};
    struct Case {
        const char* text;
        int width, height;
        bool placed, maximized;
    };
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
    for (const char* odd : {"", "EN", "de", "en-GB", "english", "plx"}) EXPECT_EQ(read_page_language(odd), std::nullopt) << odd;
    EXPECT_EQ(view_languages(false), std::vector<std::string>{"pl-PL"});
    EXPECT_EQ(view_languages(true), std::vector<std::string>{"en-GB"});
}

TEST(DataFolder, OneProcessHoldsADataFolder) {
    fs::path dir = fs::temp_directory_path() / ("kelvorn-lock-" + std::to_string(::getpid())) / "data";
    fs::remove_all(dir.parent_path());
    {
        DataFolderLock first(dir);
        EXPECT_EQ(fs::status(dir).permissions() & fs::perms::all, fs::perms::owner_all);
        try {
            DataFolderLock second(dir);  // another open file: flock refuses it as it would another process
            ADD_FAILURE();
        } catch (const Error& e) {
            EXPECT_EQ(e.message(), "kelvorn is already running with the data folder " + dir.string());
        }
    }
    EXPECT_NO_THROW(DataFolderLock again(dir));
    fs::remove_all(dir.parent_path());
}

// The lock's folder is made with every missing parent; a path that is no
// folder is named as such by the logbook layer, before any lock is tried.
TEST(DataFolder, TheFolderAndItsMissingParentsAreMadeForTheUserAlone) {
    const fs::path root = fs::temp_directory_path() / ("kelvorn-parents-" + std::to_string(::getpid()));
    fs::remove_all(root);
    fs::create_directories(root);
    const fs::path nested = root / "a" / "b" / "data";
    {
        DataFolderLock lock(nested);
        for (const fs::path& made : {nested, nested.parent_path(), nested.parent_path().parent_path()})
            EXPECT_EQ(fs::status(made).permissions() & fs::perms::all, fs::perms::owner_all) << made;
        EXPECT_TRUE(fs::exists(nested / ".kelvorn.lock"));
    }
    std::ofstream(root / "plain") << "x";
    struct Case {
        fs::path folder;
        std::string message;
    };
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
    std::string saved_home = home ? home : "";
    ::setenv("XDG_DATA_HOME", "/xdg/data", 1);
    ::setenv("KELVORN_DATA", "", 1);
    EXPECT_EQ(data_folder(), fs::path(""));
    ::unsetenv("KELVORN_DATA");
    EXPECT_EQ(data_folder(), fs::path("/xdg/data/org.kelvorn.desktop"));
    ::unsetenv("XDG_DATA_HOME");
    ::unsetenv("HOME");
    ::setenv("KELVORN_DATA", "/d", 1);
    EXPECT_THROW(data_folder(), Error) << "the default must resolve even when the variable is set";
    ::unsetenv("KELVORN_DATA");
    if (home) ::setenv("HOME", saved_home.c_str(), 1);
}

TEST(WorkerPool, GrowsReusesIdleThreadsAndKeepsDialogsApart) {
    WorkerPool pool(4);
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<int> started{0};
    // Five dialogs held open: the share of dialogs is full, its fifth waits.
    for (int i = 0; i < 5; ++i)
        pool.submit([&] { ++started; released.wait(); }, Work::dialog);
    // Ordinary commands still run meanwhile.
    std::atomic<int> done{0};
    for (int i = 0; i < 10; ++i) pool.submit([&] { ++done; });
    while (done < 10) std::this_thread::yield();
    EXPECT_LE(pool.threads(Work::ordinary), 4u);
    EXPECT_EQ(pool.threads(Work::dialog), 4u);
    EXPECT_FALSE(pool.wait_idle(std::chrono::milliseconds(20)));
    release.set_value();
    EXPECT_TRUE(pool.wait_idle(std::chrono::seconds(10)));
    EXPECT_EQ(started, 5);
    // Idle threads take the next work instead of new ones.
    std::size_t before = pool.threads(Work::ordinary);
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
    auto first = std::async(std::launch::async, [&] { return dialogs.show(request); });
    dialogs.wait_shown(1);
    {
        std::ofstream fifo(dir / "answers");
        fifo << "path 2f746d702f626164ff2e616469\nnot-a-path\n" << std::flush;
    }
    DialogAnswer a = first.get();
    EXPECT_EQ(a.outcome, DialogAnswer::Outcome::path);
    EXPECT_EQ(a.path, "/tmp/bad\xff.adi");
    EXPECT_EQ(dialogs.show(request).outcome, DialogAnswer::Outcome::not_a_path);
    std::ifstream log(dir / "dialogs.jsonl");
    std::string line;
    std::getline(log, line);
    EXPECT_EQ(line, R"({"filters":[{"extensions":["json"],"name":"kelvorn recovery kit"}],"kind":"save_file",)"
                    R"("start_folder":null,"suggested_name":"k.json","title":"Save File"})");
    // A dialog held open at shut-down is answered as cancelled, and so is every later one.
    auto held = std::async(std::launch::async, [&] { return dialogs.show(request); });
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
    fs::path dir = fs::temp_directory_path() / ("kelvorn-switches-" + std::to_string(::getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir);
    {
        std::ofstream(dir / "network") << "update_host=updates.kelvorn.test\nhost=maps.kelvorn.test:4443\n";
    }
    ::setenv("KELVORN_TEST_DIALOGS", (dir / "dialogs").c_str(), 1);
    ::setenv("KELVORN_TEST_NETWORK", (dir / "network").c_str(), 1);

    TestSwitches off = test_switches(false);
    EXPECT_FALSE(off.dialogs);
    EXPECT_FALSE(off.network);

    TestSwitches on = test_switches(true);
    EXPECT_EQ(on.dialogs, dir / "dialogs");
    ASSERT_TRUE(on.network);
    EXPECT_EQ(on.network->update_host, "updates.kelvorn.test");
    EXPECT_EQ(on.network->loopback.at("maps.kelvorn.test"), 4443);
    EXPECT_FALSE(on.network->map_host);

    // A switch that cannot be read stops the start instead of running on the real hosts.
    struct Case {
        const char* text;
        const char* message;
    };
    const Case cases[] = {
        {nullptr, "cannot read the test network settings"},
        {"update_host\n", "test network settings: a line without \"=\""},
        {"proxy=x\n", "test network settings: unknown key"},
    };
    for (const auto& c : cases) {
        fs::remove(dir / "network");
        if (c.text) std::ofstream(dir / "network") << c.text;
        try {
            (void)test_switches(true);
            ADD_FAILURE() << (c.text ? c.text : "no file");
        } catch (const Error& e) {
            EXPECT_NE(e.message().find(c.message), std::string::npos) << e.message();
        }
        EXPECT_FALSE(test_switches(false).network);
    }
    ::unsetenv("KELVORN_TEST_DIALOGS");
    ::unsetenv("KELVORN_TEST_NETWORK");
    fs::remove_all(dir);
}

}  // namespace
}  // namespace kelvorn::desktop
