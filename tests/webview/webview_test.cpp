/*
 * Tests the gate between the page and the file system. A path chosen in the system dialog goes in
 * through selected(), which answers with a random token, and resolve() gives the path back only
 * for the same logbook and kind while the token is fresh. screen() applies this to whole requests
 * from the page, and complete_found() issues tokens for backups found by a scan. lease() and
 * change() guard the active logbook with a shared and an exclusive lock, and a successful change
 * drops the tokens.
 */
#include "webview/webview.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>

#include "base/error.hpp"
#include "base/time.hpp"
#include "i18n/i18n.hpp"
#include "json/json.hpp"

namespace kelvorn::webview {
namespace {

// Always reports the same logbook, so a caller that names another one, such as old, is out of
// date.
struct FixedWorkspace : Workspace {
    std::string id = "main";
    std::string active_id() override { return id; }
};

// Switches the messages to English for one scope. The destructor sets the flag to false without
// restoring an earlier value, so nested use would end English for the outer scope too.
struct English {
    English() { i18n::set_english(true); }
    ~English() { i18n::set_english(false); }
};

// The answer must hold a selection, since the result of find() is used without a null test.
std::string token_of(const json::Value& answer) { return answer.find("selection")->as_string(); }

// Returns an empty text when nothing is thrown, so a refusal that fails to happen shows up as a
// mismatch. Exceptions of other types pass through.
std::string message_of(const std::function<void()>& f) {
    try {
        f();
    } catch (const Error& e) {
        return e.message();
    }
    return "";
}

// A token is tied to three things at once: the logbook, the kind and an age below one hour. Each
// mismatch gives the same message, so the page cannot learn which one failed.
TEST(Webview, TokensResolveOnlyForTheirLogbookKindAndLifetime) {
    English english;
    base::ManualClock clock(0, 1'000'000);
    Webview gate(clock);
    const std::string tqsl = token_of(gate.selected("main", SelectionKind::tqsl, "/usr/bin/tqsl"));
    const std::string adif = token_of(gate.selected("main", SelectionKind::adif, "/home/op/log.adi"));
    const std::string other = token_of(gate.selected("second", SelectionKind::adif, "/x.adi"));
    const std::string refused = "Choose the file or folder again in the system dialog.";

    struct Case {
        const char* what;
        std::string logbook;
        SelectionKind kind;
        std::string token;
        std::int64_t advance_ms;
        std::string path;  // empty: refused
    };
    // The rows share one clock and must stay in this order, because the advances add up. The tqsl
    // token is still good at 3,599,999 ms, and one more millisecond makes 3,600,000, where it is
    // refused. That its lookup one step earlier did not help also shows that using a token does
    // not extend its life.
    const Case cases[] = {
        {"own token", "main", SelectionKind::adif, adif, 0, "/home/op/log.adi"},
        {"used twice", "main", SelectionKind::adif, adif, 0, "/home/op/log.adi"},
        {"another logbook's token", "main", SelectionKind::adif, other, 0, ""},
        {"a tqsl token in import_adif", "main", SelectionKind::adif, tqsl, 0, ""},
        {"not a token", "main", SelectionKind::adif, "/etc/passwd", 0, ""},
        {"3599.999 s old", "main", SelectionKind::tqsl, tqsl, 3'599'999, "/usr/bin/tqsl"},
        {"3600 s old", "main", SelectionKind::tqsl, tqsl, 1, ""},
    };
    for (const auto& c : cases) {
        // Applied before the lookup, so advance_ms is the time since the previous row and not the
        // age of the token.
        clock.advance(c.advance_ms);
        std::size_t before = gate.size();
        if (c.path.empty()) {
            EXPECT_EQ(message_of([&] { gate.resolve(c.logbook, c.kind, c.token); }), refused) << c.what;
        } else {
            EXPECT_EQ(gate.resolve(c.logbook, c.kind, c.token).path, c.path) << c.what;
        }
        EXPECT_EQ(gate.size(), before) << c.what << ": a lookup removes nothing";
    }
    // The next selection sweeps the expired ones.
    gate.selected("main", SelectionKind::adif, "/new.adi");
    // The three tokens made at the start have all expired, so only the new one is left.
    EXPECT_EQ(gate.size(), 1u);
}

// With equal times the age cannot decide, so the order of insertion must. One token beyond the
// limit pushes out tokens[0], and tokens[1] still resolves.
TEST(Webview, TheLimitEvictsTheOldestAndTiesGoToTheFirstInserted) {
    base::ManualClock clock;
    Webview gate(clock);
    std::vector<std::string> tokens;
    for (std::size_t i = 0; i < TOKEN_LIMIT; ++i)  // all made at the same instant
        tokens.push_back(token_of(gate.selected("main", SelectionKind::adif, "/f" + std::to_string(i))));
    EXPECT_EQ(gate.size(), TOKEN_LIMIT);
    gate.selected("main", SelectionKind::adif, "/last");
    EXPECT_EQ(gate.size(), TOKEN_LIMIT);
    EXPECT_THROW(gate.resolve("main", SelectionKind::adif, tokens[0]), Error);
    EXPECT_EQ(gate.resolve("main", SelectionKind::adif, tokens[1]).path, "/f1");
}

// JSON text must be valid UTF-8, so the path shown to the page has U+FFFD in place of the stray
// byte. The gate keeps the original bytes, because a file opened under the altered name would not
// be found.
TEST(Webview, PathsThatAreNotUtf8KeepTheirBytesAndShowReplacements) {
    Webview gate;
    json::Value answer = gate.selected("main", SelectionKind::adif, "/tmp/bad\xff.adi");
    EXPECT_EQ(answer.find("path")->as_string(), "/tmp/bad\xEF\xBF\xBD.adi");
    EXPECT_EQ(gate.resolve("main", SelectionKind::adif, token_of(answer)).path, "/tmp/bad\xff.adi");
    // A token is a fresh v4 UUID, never derived from the path.
    json::Value again = gate.selected("main", SelectionKind::adif, "/tmp/bad\xff.adi");
    EXPECT_NE(token_of(answer), token_of(again));
    // In the text form of a UUID the version digit follows 8 + 1 + 4 + 1 = 14 characters, hence
    // index 14.
    EXPECT_EQ(token_of(again)[14], '4');
}

// Both ways in compare the caller's logbook with the active one and refuse a stale view. The first
// refusal is expected in Polish, as no English object is alive yet.
TEST(Webview, TheLogbookCheckAndAChangeThatClearsTokens) {
    FixedWorkspace workspace;
    Webview gate;
    const std::string token = token_of(gate.selected("main", SelectionKind::adif, "/a.adi"));
    EXPECT_EQ(message_of([&] { gate.lease(workspace, "old"); }),
              "dziennik zmienił się; otwórz widok ponownie");
    {
        English english;
        EXPECT_EQ(message_of([&] { gate.change(workspace, "old"); }), "logbook changed; reopen this view");
    }
    EXPECT_EQ(gate.size(), 1u) << "a refused change leaves the tokens";
    { auto lease = gate.change(workspace, "main"); }
    // The tokens go even though the change named the logbook that was already active.
    EXPECT_EQ(gate.size(), 0u);
    EXPECT_THROW(gate.resolve("main", SelectionKind::adif, token), Error);
    // A failed lease or change holds no lock afterwards.
    EXPECT_NO_THROW({ auto w = gate.change(workspace, "main"); });
}

// A dialog may keep its lease for a long time while a switch of logbook waits for it. If the
// waiting writer blocked new readers, every other command would hang until the dialog closed.
TEST(Webview, TheWorkspaceLockLetsReadersOnWhileAWriterWaits) {
    FixedWorkspace workspace;
    Webview gate;
    auto held = gate.lease(workspace, "main");  // an open dialog
    // Written by the writer thread while this one reads it, so it has to be atomic.
    std::atomic<bool> changed{false};
    std::thread writer([&] {
        auto w = gate.change(workspace, "main");
        changed = true;
    });
    // Readers are preferred: another command still gets its lease while the
    // switch waits for the dialog.
    for (int i = 0; i < 50; ++i) {
        auto other = gate.lease(workspace, "main");
        EXPECT_FALSE(changed);
    }
    // Must come before join(): the writer cannot finish while this lease is held, and the test
    // would wait forever.
    held.unlock();
    writer.join();
    EXPECT_TRUE(changed);
}

// Replaces each token in a request with the path it stands for, and refuses a plain path sent by
// the page. Commands that write files are refused when they carry a path, and the export commands
// in the table even without one.
TEST(Webview, ScreeningReplacesTokensAndRefusesPathsFromThePage) {
    English english;
    Webview gate;
    auto token = [&](SelectionKind k, const char* path) { return token_of(gate.selected("main", k, path)); };
    const std::string adif = token(SelectionKind::adif, "/log.adi");
    const std::string kit = token(SelectionKind::recovery, "/kit.json");
    const std::string found = token(SelectionKind::backup_file, "/b/one.kelvorn");
    const std::string hamlib = token(SelectionKind::hamlib, "/usr/bin/rigctld");
    const std::string tqsl = token(SelectionKind::tqsl, "/usr/bin");
    // A valid token of the right kind, but issued to another logbook, so the hamlib_folder row
    // that uses it must fail.
    const std::string elsewhere = token_of(gate.selected("other", SelectionKind::hamlib, "/usr/bin"));
    const std::string refused = "Saving a file requires the system dialog.";
    const std::string again = "Choose the file or folder again in the system dialog.";

    struct Case {
        std::string request;
        std::string expected;  // the screened request, or the error text
    };
    // Null, an absent member and the empty set_tqsl path pass unchanged, as they name no file. A
    // token of the wrong kind is treated like a made-up path. Expected texts list their members
    // alphabetically, which is why backup precedes command.
    const Case cases[] = {
        {R"({"command":"import_adif","path":")" + adif + R"("})", R"({"command":"import_adif","path":"/log.adi"})"},
        {R"({"command":"import_adif","path":")" + kit + R"("})", again},
        {R"({"command":"restore_recovery","path":")" + kit + R"(","backup":")" + found + R"("})",
         R"({"backup":"/b/one.kelvorn","command":"restore_recovery","path":"/kit.json"})"},
        {R"({"command":"restore_recovery","path":")" + kit + R"(","backup":"/etc/shadow"})", again},
        {R"({"command":"restore_recovery","path":")" + kit + R"(","backup":null})",
         R"({"backup":null,"command":"restore_recovery","path":"/kit.json"})"},
        {R"({"command":"set_tqsl","path":""})", R"({"command":"set_tqsl","path":""})"},
        {R"({"command":"set_tqsl","path":")" + hamlib + R"("})", again},
        {R"({"command":"hamlib_folder","program":")" + hamlib + R"("})", R"({"command":"hamlib_folder","program":"/usr/bin/rigctld"})"},
        {R"({"command":"hamlib_folder"})", R"({"command":"hamlib_folder"})"},
        // The folder decides which daemon program runs: only the dialog's choice of this logbook.
        {R"({"command":"hamlib_folder","program":"/tmp/x"})", again},
        {R"({"command":"hamlib_folder","program":")" + tqsl + R"("})", again},
        {R"({"command":"hamlib_folder","program":")" + elsewhere + R"("})", again},
        {R"({"command":"hamlib_folder","program":null})", R"({"command":"hamlib_folder","program":null})"},
        {R"({"command":"set_backup_folder","folder":null})", R"({"command":"set_backup_folder","folder":null})"},
        {R"({"command":"cabrillo","contest":"x"})", R"({"command":"cabrillo","contest":"x"})"},
        {R"({"command":"cabrillo","path":"/tmp/out.log"})", refused},
        {R"({"command":"export_adif","ids":[]})", refused},
        {R"({"command":"export_recovery","path":"/k.json","passphrase":"p"})", refused},
        {R"({"command":"export_qsl","ids":[]})", refused},
        {R"({"command":"export_qsl_folder","ids":[]})", refused},
        {R"({"command":"publish_export","preview":"x"})", refused},
        {R"({"command":"rows"})", R"({"command":"rows"})"},
    };
    for (const auto& c : cases) {
        json::Value request = json::parse(c.request);
        std::size_t before = gate.size();
        std::string got;
        try {
            // Changes the request in place, so the text taken on the next line already holds the
            // real paths.
            screen(gate, "main", request);
            got = json::to_text(request);
        } catch (const Error& e) {
            got = e.message();
        }
        EXPECT_EQ(got, c.expected) << c.request;
        // Tokens survive both outcomes, so a command that fails later can be sent again without a
        // new dialog.
        EXPECT_EQ(gate.size(), before);
    }
}

// Each entry that names a file gets its own backup_file token, and one already there is replaced:
// the second entry's old would not resolve to its path. The entry without a file stays untouched,
// so four entries make three tokens.
TEST(Webview, FoundBackupsGetTokensOfTheirOwn) {
    Webview gate;
    json::Value answer = json::parse(
        R"([{"file":"/b/1.kelvorn"},{"file":"/b/2.kelvorn","selection":"old"},{"name":"x"},{"file":"/b/3.kelvorn"}])");
    gate.complete_found("main", answer);
    const auto& items = answer.as_array();
    for (int i : {0, 1, 3}) {
        const std::string& t = items[i].find("selection")->as_string();
        EXPECT_EQ(gate.resolve("main", SelectionKind::backup_file, t).path, items[i].find("file")->as_string());
    }
    EXPECT_EQ(items[2].find("selection"), nullptr);
    EXPECT_EQ(gate.size(), 3u);
}

}  // namespace
}  // namespace kelvorn::webview
