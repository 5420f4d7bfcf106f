/*
 * Sends link commands to a shell with a fake backend and checks the address each one opens, or the
 * error it answers, in English and Polish. The first test lets a real child process start: a
 * script put first on PATH logs its arguments, so the log shows what reached the opener. Another
 * takes every opener off PATH, and a later one replaces the opener with a callback that collects
 * addresses while the link settings are changed. PATH and those settings belong to the whole
 * process, so a test that changes them puts them back.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "base/file.hpp"
#include "json/json.hpp"
#include "lookup/lookup.hpp"
#include "shell/commands.hpp"
#include "shell/links.hpp"
#include "support.hpp"
#include "../relay_route/addresses.hpp"

namespace kelvorn::desktop::test {
namespace {

namespace fs = std::filesystem;

// A stand-in xdg-open first on PATH that writes its arguments, one per line,
// with a line "--" after each start.
struct StandInOpener {
    // The process id in the name keeps two test runs at the same time out of each other's log.
    fs::path dir = fs::temp_directory_path() / ("kelvorn-opener-" + std::to_string(::getpid()));
    fs::path log = dir / "argv";
    // Member initialisers run before the constructor body, so this copy is taken while PATH is
    // still unchanged; the destructor needs it.
    std::string saved_path = std::getenv("PATH");

    StandInOpener() {
        fs::create_directories(dir);
        fs::path script = dir / "xdg-open";
        // The stream is a temporary, closed at the end of this statement. The script is therefore
        // complete, and no longer open for writing, before a command runs it; Linux refuses to
        // execute a file that is still open for writing.
        std::ofstream(script) << "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\" >> '" << log.string()
                              << "'; done\nprintf -- '--\\n' >> '" << log.string() << "'\n";
        fs::permissions(script, fs::perms::owner_all);
        ::setenv("PATH", (dir.string() + ":" + saved_path).c_str(), 1);
    }
    ~StandInOpener() {
        ::setenv("PATH", saved_path.c_str(), 1);
        fs::remove_all(dir);
    }
    // The argument lists of the starts so far, waiting for `count` of them.
    std::vector<std::vector<std::string>> starts(std::size_t count) {
        // The opener runs as a separate process, so its log lags behind the command's answer. 500
        // rounds of 10 ms give it about five seconds; after that the caller gets whatever is there
        // and fails on the size instead of hanging.
        for (int i = 0; i < 500; ++i) {
            auto s = read();
            if (s.size() >= count) return s;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return read();
    }

private:
    std::vector<std::vector<std::string>> read() {
        // Starts with one open list. Each "--" closes the current list by opening the next, so a
        // log of "a", "--", "b" reads as {a} and an unfinished {b}.
        std::vector<std::vector<std::string>> out{{}};
        std::ifstream in(log);
        std::string line;
        while (std::getline(in, line)) {
            if (line == "--") out.emplace_back();
            else out.back().push_back(line);
        }
        // Drops the list after the last "--": it is empty, or belongs to a start that is still
        // writing. Without a log file the loop never runs and the result is empty.
        out.pop_back();
        return out;
    }
};

// Counts the children of this process that have exited but were not waited for, by reading the
// state and parent id of each process under /proc.
std::size_t zombies() {
    std::size_t n = 0;
    for (const auto& e : fs::directory_iterator("/proc")) {
        std::ifstream stat(e.path() / "stat");
        std::string text;
        // Skips entries that are no process, and processes that ended after the directory was
        // listed.
        if (!std::getline(stat, text)) continue;
        // The process name stands in parentheses and may itself hold spaces or ")", so only the
        // last ")" ends it. From "12 (a) b) Z 7" the text two characters further on is "Z 7":
        // state, then parent id.
        auto close = text.rfind(')');
        if (close == std::string::npos) continue;
        std::istringstream rest(text.substr(close + 2));
        char state;
        int ppid;
        rest >> state >> ppid;
        if (state == 'Z' && ppid == ::getpid()) ++n;
    }
    return n;
}

TEST(IntegrationLinks, EachOpeningCommandStartsTheOpenerWithOneArgument) {
    // Must exist before the first command, because the opener is looked up on PATH when it is
    // started.
    StandInOpener opener;
    webview::Webview gate;
    ScriptedDialogs dialogs;
    WorkerPool pool;
    auto backend = std::make_shared<FakeBackend>();
    Shell shell(backend, gate, dialogs, [](const std::string& t) { open_external(t); }, pool);
    using namespace relay_route::testing;
    const std::string route = relayed(endpoint_json(relay_entry("https://relay.example.org/")));
    // Cuts off the five characters "mesh:" and puts them back with the colon escaped, as the mail
    // body carries them.
    const std::string encoded_route = "mesh%3A" + route.substr(5);  // base64url is unreserved
    const std::string qrz(lookup::qrz_web_site());

    struct Case {
        bool english;
        const char* command;
        std::string args;
        std::string target;  // empty: an error answer `error`
        std::string error;
    };
    // Longer than the 64 characters the mail subject keeps, so the last case shows the cut.
    const std::string long_name(70, 'n');
    // The odd inputs show what is tidied first: "sp9abc/p " loses its space and is put in
    // capitals, white space around an invitation is dropped, and the tab and U+0085 inside a
    // logbook name vanish, leaving "łxy". The slash in the callsign stays a slash.
    const Case cases[] = {
        {true, "open_site", "{}", "https://kelvorn.example.org/en.html", ""},
        {false, "open_site", "{}", "https://kelvorn.example.org/", ""},
        {true, "open_download_page", "{}", "https://kelvorn.example.org/en.html#download", ""},
        {false, "open_download_page", "{}", "https://kelvorn.example.org/#pobierz", ""},
        {false, "open_support", "{}", "https://kelvorn.example.org/donate", ""},
        {false, "open_map_copyright", "{}", "https://www.openstreetmap.org/copyright", ""},
        {false, "open_mail", "{}", "mailto:support@kelvorn.example.org?subject=kelvorn%200.48.1", ""},
        {false, "open_profile_page", R"({"provider":"qrz.com","call":"sp9abc/p "})", qrz + "/db/SP9ABC/P", ""},
        {true, "open_profile_page", R"({"provider":"qrz","call":"sp9abc"})", "", R"("Unknown callsign directory.")"},
        {false, "open_profile_page", R"({"provider":"qrz.com","call":""})", "", R"("Nieznany katalog znaków.")"},
        {true, "open_invite_mail", R"({"invitation":"hello","logbook":"x"})", "", R"("This is not a kelvorn invitation.")"},
        {false, "open_invite_mail", R"({"invitation":"mesh:!!!","logbook":"x"})", "", R"("To nie jest zaproszenie kelvorna.")"},
        {true, "open_invite_mail", R"({"invitation":" \n )" + route + R"(\r\n","logbook":"\u0142\tx\u0085y"})",
         "mailto:?subject=kelvorn%20%E2%80%94%20invitation%20to%20the%20log%20%C5%82xy&body=In%20kelvorn%20choose%20"
         "Join%20this%20computer%20%E2%86%92%20Over%20the%20internet%2C%20paste%20this%20invitation%20and%20enter%20"
         "the%20code%20I%20will%20give%20you%20separately%3A%0A%0A" + encoded_route + "%0A", ""},
        {false, "open_invite_mail", R"({"invitation":")" + route + R"(","logbook":")" + long_name + R"("})",
         "mailto:?subject=kelvorn%20%E2%80%94%20zaproszenie%20do%20dziennika%20" + long_name.substr(0, 64) +
         "&body=W%20kelvornie%20wybierz%20Do%C5%82%C4%85czam%20ten%20komputer%20%E2%86%92%20Przez%20Internet%2C%20"
         "wklej%20to%20zaproszenie%20i%20wpisz%20kod%2C%20kt%C3%B3ry%20podam%20Ci%20osobno%3A%0A%0A" + encoded_route + "%0A", ""},
    };
    // Counts only the cases that open something. The log grows over the whole test, so each such
    // case waits for one start more than the last.
    std::size_t expected = 0;
    for (const auto& c : cases) {
        English language(c.english);
        Reply a = call(shell, c.command, c.args);
        if (c.target.empty()) {
            EXPECT_EQ(a.json, c.error) << c.command;
            continue;
        }
        EXPECT_EQ(a.json, "null") << c.command;
        auto starts = opener.starts(++expected);
        ASSERT_EQ(starts.size(), expected);
        // Comparing the whole list, not just its first entry, also proves that the address arrived
        // as a single argument.
        EXPECT_EQ(starts.back(), std::vector<std::string>{c.target}) << c.command;
    }
    // Twenty more starts leave no zombie behind.
    for (int i = 0; i < 20; ++i) EXPECT_EQ(call(shell, "open_support").json, "null");
    // Waits until all twenty have logged; a child that had not got that far could otherwise turn
    // into a zombie after the count.
    opener.starts(expected + 20);
    // A script logs its last line before it exits, so a child may still be ending or waiting to be
    // reaped here. It gets up to two seconds.
    for (int i = 0; i < 200 && zombies() > 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(zombies(), 0u);
}

TEST(IntegrationLinks, AnOpenerThatCannotStartAnswersTheSystemsDescription) {
    // Copied into a string, because the pointer from getenv may no longer hold the old value after
    // setenv.
    std::string saved = std::getenv("PATH");
    ::setenv("PATH", "/nonexistent", 1);
    try {
        open_external("https://example.org");
        ADD_FAILURE() << "started without an opener";
    } catch (const Error& e) {
        // The text for ENOENT: the failed start has to come back to the caller, not stay unnoticed
        // in the child.
        EXPECT_EQ(e.message(), "No such file or directory");
    }
    ::setenv("PATH", saved.c_str(), 1);
}

// A build that names no web site, support page or support mail: the commands
// fail with a message and open nothing; configured_hosts tells the page so.
TEST(Links, EmptyAddressesFailTheirCommandsAndReadAsUnset) {
    struct Restore {
        // Runs on every way out of the test, so the changed addresses cannot leak into the tests
        // that follow.
        ~Restore() { set_link_settings(std::nullopt); }
    } restore;
    webview::Webview gate;
    ScriptedDialogs dialogs;
    WorkerPool pool;
    auto backend = std::make_shared<FakeBackend>();
    std::vector<std::string> opened;
    Shell shell(backend, gate, dialogs, [&](const std::string& t) { opened.push_back(t); }, pool);
    // Asks again on each call, so the same shell is seen to follow a change of settings.
    auto hosts = [&] { return call(shell, "configured_hosts").json; };
    // Before any change: the site is given as an address, the support page only as whether there
    // is one.
    EXPECT_EQ(hosts(), R"({"map":false,"programs":null,"qrz_logbook":"logbook.qrz.com","site":"https://kelvorn.example.org","support":true,"update":false})");

    // The order is site, support page, support mail, as the single settings further down show.
    set_link_settings(LinkSettings{"", "", ""});
    struct Case {
        bool english;
        const char* command;
        const char* error;
    };
    const Case cases[] = {
        {false, "open_site", R"("Ta wersja programu nie ma adresu strony internetowej.")"},
        {true, "open_site", R"("This build has no web site address.")"},
        {false, "open_download_page", R"("Ta wersja programu nie ma adresu strony internetowej.")"},
        {true, "open_download_page", R"("This build has no web site address.")"},
        {false, "open_support", R"("Ta wersja programu nie ma adresu strony wsparcia.")"},
        {true, "open_support", R"("This build has no support page address.")"},
        {false, "open_mail", R"("Ta wersja programu nie ma adresu poczty pomocy.")"},
        {true, "open_mail", R"("This build has no support mail address.")"},
    };
    for (const auto& c : cases) {
        English language(c.english);
        Reply a = call(shell, c.command);
        EXPECT_FALSE(a.ok) << c.command;
        EXPECT_EQ(a.json, c.error) << c.command;
    }
    // Eight refused commands, and not one of them reached the opener.
    EXPECT_TRUE(opened.empty());
    EXPECT_EQ(hosts(), R"({"map":false,"programs":null,"qrz_logbook":"logbook.qrz.com","site":"","support":false,"update":false})");

    // Each address on its own: the site without a support page, and back.
    set_link_settings(LinkSettings{"https://site.test", "", ""});
    EXPECT_EQ(hosts(), R"({"map":false,"programs":null,"qrz_logbook":"logbook.qrz.com","site":"https://site.test","support":false,"update":false})");
    EXPECT_EQ(call(shell, "open_site").json, "null");
    set_link_settings(LinkSettings{"", "https://give.test", ""});
    EXPECT_EQ(hosts(), R"({"map":false,"programs":null,"qrz_logbook":"logbook.qrz.com","site":"","support":true,"update":false})");
    EXPECT_EQ(call(shell, "open_support").json, "null");
    // The site gets its page path added, here "/" for Polish, while the support address is opened
    // exactly as it was set.
    EXPECT_EQ(opened, (std::vector<std::string>{"https://site.test/", "https://give.test"}));
}

TEST(Links, InvitationMailsAreEncodedByteByByte) {
    // Letters, digits and "-", ".", "_", "~" stay. Any other byte becomes "%" and two hex digits,
    // so the three-byte dash gives %E2%80%94 and the two-byte "ł" gives %C5%82.
    EXPECT_EQ(percent_encode("a-z.A_Z~0 9\n\xE2\x80\x94\xC5\x82"), "a-z.A_Z~0%209%0A%E2%80%94%C5%82");
    EXPECT_THROW(invite_mail_link("  not a route  ", "x"), Error);
}

}  // namespace
}  // namespace kelvorn::desktop::test
