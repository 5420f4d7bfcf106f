// The shell's commands on the data folder's real logbooks, in a private keyring:
// the list, the request error forms and their change events, and the recovery
// kit from the dialog to its inspection.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <utility>
#include <vector>

#include "../support/keyring.hpp"
#include "json/json.hpp"
#include "replay/rebuild.hpp"
#include "shell/backend.hpp"
#include "shell/commands.hpp"
#include "shell/dialogs.hpp"
#include "shell/pool.hpp"
#include "shell/startup.hpp"
#include "support.hpp"
#include "webview/webview.hpp"

namespace kelvorn::desktop::test {
namespace {

namespace fs = std::filesystem;

// Drives the shell over logbooks opened in temporary folders, from making a logbook to closing it.
// The first test is one long sequence whose steps lean on earlier ones: the contacts imported
// midway are exported, imported again and finally counted in the removal preview, so moving a step
// can change later numbers. The second test starts the program once for each way the environment
// can choose the data folder. The helper here returns a file's exact bytes, line endings included,
// and an empty string if the file can't be opened.
std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

TEST(IntegrationLogbooks, TheShellWorksOnTheRealLogbooks) {
    KELVORN_IN_PRIVATE_KEYRING(keyring);
    projection::register_rebuild();
    English english;
    // mkdtemp writes the name it made over the X characters, so the template must be a writable
    // string, and afterwards it holds the real path.
    std::string tmpl = (fs::path(::testing::TempDir()) / "kelvorn-wiring-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    const fs::path data = tmpl;
    // The callback holds its own share of the counter, so the counter lives as long as the backend
    // may call it; it is atomic so that a signal from another thread can be counted.
    auto changes = std::make_shared<std::atomic<int>>(0);
    auto backend = open_logbooks(data, {[changes] { ++*changes; }, [](const json::Value&) {}});
    webview::Webview gate;
    ScriptedDialogs dialogs;
    WorkerPool pool;
    Shell shell(backend, gate, dialogs, [](const std::string&) {}, pool);
    // The request is pasted in as raw JSON and the logbook id is not escaped, so callers must pass
    // text that is already valid.
    auto request = [&](std::string_view logbook, std::string_view r) {
        return call(shell, "desktop_request",
                    std::string(R"({"logbook":")") + std::string(logbook) + R"(","request":)" + std::string(r) + "}");
    };

    // Before init the list already holds main, active but with no name.
    EXPECT_EQ(call(shell, "logbooks").json, R"([{"active":true,"id":"main","name":null,"unreadable":false}])");
    Reply init = request("main", R"({"command":"init","name":"Shack","join_device":false,"logbook":"Home"})");
    ASSERT_TRUE(init.ok) << init.json;
    EXPECT_TRUE(json::parse(init.json).is_object());
    Reply snapshot = request("main", R"({"command":"snapshot"})");
    ASSERT_TRUE(snapshot.ok) << snapshot.json;

    // A read signals nothing; a failed change still does, and answers a bare string.
    int before = *changes;
    Reply rows = request("main", R"({"command":"rows","page":"active","sort":"time","limit":10})");
    ASSERT_TRUE(rows.ok) << rows.json;
    EXPECT_EQ(*changes, before);
    // The id is what sets this save apart from an ordinary new contact: the export test sends the
    // same contact without one and it is accepted.
    Reply save = request("main", R"({"command":"save","id":"67e55044-10b1-426f-9247-bb680e5fe0c8","qso":{"station_callsign":"SP1ABC","call":"DL2XYZ","operator":"SP1ABC","start_utc":"2024-05-01T12:00:00Z","band":"20m","mode":"FT8"},"expected_heads":[],"restore":false})");
    EXPECT_FALSE(save.ok);
    EXPECT_TRUE(json::parse(save.json).is_string()) << save.json;
    EXPECT_EQ(*changes, before + 1);
    // A stale logbook id: a log entry's error is the object, not completed.
    Reply stale = request("old", R"({"command":"log_entry","id":"67e55044-10b1-426f-9247-bb680e5fe0c9","entry":{"call":"DL2XYZ"}})");
    EXPECT_EQ(stale.json, R"({"completed":false,"message":"logbook changed; reopen this view"})");

    // The recovery kit: a short passphrase writes nothing, a good one the kit.
    const fs::path kit = data / "kit.json";
    dialogs.answer(DialogAnswer::chosen(kit.string()));
    // This passphrase has eleven characters and is refused; the one used below has twenty-one.
    Reply short_one = call(shell, "save_recovery", R"({"logbook":"main","passphrase":"elevenchars"})");
    EXPECT_FALSE(short_one.ok);
    EXPECT_FALSE(fs::exists(kit));
    // The answer is set again so that this call has one whether or not the refused call used up
    // the first.
    dialogs.answer(DialogAnswer::chosen(kit.string()));
    Reply saved = call(shell, "save_recovery", R"({"logbook":"main","passphrase":"correct horse battery"})");
    ASSERT_TRUE(saved.ok) << saved.json;
    json::Value answer = json::parse(saved.json);
    EXPECT_EQ(answer.find("path")->as_string(), kit.string());
    struct stat st{};
    ASSERT_EQ(::stat(kit.c_str(), &st), 0);
    // The mask keeps only the permission bits; 0600 means the owner alone can read or write the
    // kit.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    const std::string written = slurp(kit);
    dialogs.answer(DialogAnswer::chosen(kit.string()));
    EXPECT_FALSE(call(shell, "save_recovery", R"({"logbook":"main","passphrase":"correct horse battery"})").ok);
    EXPECT_EQ(slurp(kit), written) << "an existing kit is left as it was";
    dialogs.answer(DialogAnswer::chosen(kit.string()));
    // The picker hands back a token rather than the path, and that token is what inspect_recovery
    // takes in its path field.
    json::Value picked = json::parse(call(shell, "pick_recovery", R"({"logbook":"main"})").json);
    Reply inspected = request("main", R"({"command":"inspect_recovery","path":")" +
                                          picked.find("selection")->as_string() + R"("})");
    ASSERT_TRUE(inspected.ok) << inspected.json;
    // Inspecting the file must give the same header that saving it reported, compared as text so
    // that the order of keys counts too.
    EXPECT_EQ(inspected.json, json::to_text(*answer.find("header")));
    // The real path of the same file is refused: only a token from a selection is accepted here.
    EXPECT_EQ(request("main", R"({"command":"inspect_recovery","path":")" + kit.string() + R"("})").json,
              R"("Choose the file or folder again in the system dialog.")");

    // ADIF and Cabrillo through the dialog rows: a file picked and imported,
    // the whole log saved as ADIF (which imports as nothing new), then one
    // contest session saved as Cabrillo.
    const fs::path log = data / "log.adi";
    // The number in each tag is the length of its value, so CALL:6 is followed by the six
    // characters of DL1ABC; change both together. The stream is a temporary, closed at the end of
    // the statement, so the file is complete before it is picked.
    std::ofstream(log) << "<EOH>\n"
                          "<CALL:6>DL1ABC<STATION_CALLSIGN:6>SP1ABC<QSO_DATE:8>20240501<TIME_ON:4>1200"
                          "<BAND:3>20m<MODE:2>CW<CONTEST_ID:4>TEST<EOR>\n"
                          "<CALL:5>OK2ZZ<STATION_CALLSIGN:6>SP1ABC<QSO_DATE:8>20240501<TIME_ON:4>1201"
                          "<BAND:3>40m<MODE:2>CW<CONTEST_ID:4>TEST<EOR>\n";
    // Goes the way the page does: the scripted dialog answer must be set first, pick_adif turns it
    // into a token, and import_adif is given the token.
    auto import_picked = [&](const fs::path& file) {
        dialogs.answer(DialogAnswer::chosen(file.string()));
        json::Value token = json::parse(call(shell, "pick_adif", R"({"logbook":"main"})").json);
        Reply r = request("main", R"({"command":"import_adif","path":")" + token.find("selection")->as_string() + R"("})");
        EXPECT_TRUE(r.ok) << r.json;
        return json::parse(r.json);
    };
    EXPECT_EQ(import_picked(log).find("added")->as_u64(), 2u);
    const fs::path all = data / "all.adi";
    dialogs.answer(DialogAnswer::chosen(all.string()));
    // Empty ids with an empty filter take in the whole log. The count agrees with the two contacts
    // imported above, and the suggested name ends with that number.
    Reply exported = call(shell, "save_adif", R"({"logbook":"main","ids":[],"filter":{},"count":2})");
    ASSERT_TRUE(exported.ok) << exported.json;
    EXPECT_EQ(json::parse(exported.json).find("added")->as_u64(), 2u);
    EXPECT_TRUE(dialogs.requests().back().suggested_name->ends_with("_2-QSO.adi"));
    const json::Value again = import_picked(all);
    // Reading the export back adds none and finds two duplicates, so the export keeps what is
    // needed to recognise a contact.
    EXPECT_EQ(again.find("added")->as_u64(), 0u);
    EXPECT_EQ(again.find("duplicates")->as_u64(), 2u);
    const fs::path cbr = data / "test.cbr";
    dialogs.answer(DialogAnswer::chosen(cbr.string()));
    // The start is the time of the first imported contact, 12:00, and the contest is given in
    // lower case although the file has TEST.
    Reply cabrillo = call(shell, "save_cabrillo",
                          R"({"logbook":"main","contest":"test","start":"2024-05-01T12:00:00Z","options":{}})");
    ASSERT_TRUE(cabrillo.ok) << cabrillo.json;
    EXPECT_EQ(dialogs.requests().back().suggested_name, std::optional<std::string>("SP1ABC.cbr"));
    // The reply carries the same text as the file, down to the CRLF line endings.
    EXPECT_EQ(slurp(cbr), json::parse(cabrillo.json).find("text")->as_string());
    EXPECT_TRUE(slurp(cbr).ends_with("END-OF-LOG:\r\n"));

    // With a backup folder chosen, the close sequence's final backup writes one
    // pair when the logbook changed since its last one.
    const fs::path backups = data / "backups";
    fs::create_directories(backups);
    // The folder is registered with the gate directly instead of through a picker; the request
    // still gets a token, not the path.
    json::Value chosen = gate.selected("main", webview::SelectionKind::backup_folder, backups.string());
    Reply set = request("main", R"({"command":"set_backup_folder","folder":")" +
                                    chosen.find("selection")->as_string() + R"("})");
    ASSERT_TRUE(set.ok) << set.json;
    auto pairs = [&] {
        std::size_t n = 0;
        // Under "kelvorn/<device>/<logbook>/": a manifest with its ADIF beside it.
        for (const auto& e : fs::recursive_directory_iterator(backups)) {
            if (e.path().extension() != ".kelvorn") continue;
            fs::path adif = e.path();
            // replace_extension changes the path in place and returns it, so this looks for the
            // ADIF beside the manifest. A manifest without one adds 0.
            n += fs::exists(adif.replace_extension(".adi"));
        }
        return n;
    };
    // Counted here rather than taken as zero, since pairs may already exist once the folder is
    // set; the checks below look only at the increase.
    const std::size_t pairs_before = pairs();
    // A change since that backup, so the close has something to keep.
    ASSERT_TRUE(request("main", R"({"command":"rename_logbook","name":"Shack log"})").ok);

    // The removal preview of a logbook not shown comes from its snapshot.
    EXPECT_EQ(call(shell, "logbook_removal", R"({"logbook":"main","id":"main"})").json,
              R"("switch to another logbook first")");
    Reply added = call(shell, "add_logbook", R"({"logbook":"main"})");
    ASSERT_TRUE(added.ok) << added.json;
    // The reply is a bare JSON string with the new logbook's id. The new logbook is now the
    // current one, so the next call names it, and main can be previewed for removal.
    const std::string second = json::parse(added.json).as_string();
    Reply removal = call(shell, "logbook_removal", R"({"logbook":")" + second + R"(","id":"main"})");
    ASSERT_TRUE(removal.ok) << removal.json;
    json::Value preview = json::parse(removal.json);
    EXPECT_EQ(preview.find("name")->as_string(), "Shack log");
    // The two imported contacts: neither the failed save nor the second import added any.
    EXPECT_EQ(preview.find("contacts")->as_u64(), 2u);

    backend->prepare_shutdown();
    EXPECT_EQ(pairs(), pairs_before + 1) << "one final backup at the close";
    backend->prepare_shutdown();
    EXPECT_EQ(pairs(), pairs_before + 1) << "only the first close backs up";
    // An ASSERT that fails returns from the test before this, leaving the folder behind.
    fs::remove_all(data);
}

// Sets the variables that choose the data folder for the life of the scope.
class DataEnvironment {
public:
    // A missing value unsets the variable instead of leaving it alone, so settings from the
    // account running the tests can't steer a case.
    DataEnvironment(std::optional<std::string> home, std::optional<std::string> xdg, std::optional<std::string> data) {
        for (const auto& [name, value] : {std::pair{"HOME", home}, {"XDG_DATA_HOME", xdg}, {"KELVORN_DATA", data}}) {
            // The old value is copied into a string before the variable is changed, because the
            // pointer from getenv may not stay valid after setenv.
            if (const char* was = std::getenv(name)) saved_.emplace_back(name, std::string(was));
            else saved_.emplace_back(name, std::nullopt);
            if (value)
                ::setenv(name, value->c_str(), 1);
            else
                ::unsetenv(name);
        }
    }
    // Puts each variable back, and unsets those that were not set before; the environment belongs
    // to the whole process, so later tests would otherwise see the changes.
    ~DataEnvironment() {
        for (const auto& [name, value] : saved_) {
            if (value)
                ::setenv(name.c_str(), value->c_str(), 1);
            else
                ::unsetenv(name.c_str());
        }
    }

private:
    // Name and earlier value of each variable; no value means it was not set.
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// A fresh account has none of the folders above the data folder: the program
// makes them, starts, and the first screen makes a logbook there.
TEST(IntegrationLogbooks, AFreshAccountStartsAndMakesALogbook) {
    KELVORN_IN_PRIVATE_KEYRING(keyring);
    projection::register_rebuild();
    English english;
    std::string tmpl = (fs::path(::testing::TempDir()) / "kelvorn-fresh-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    const fs::path root = tmpl;
    struct Case {
        const char* name;
        std::optional<std::string> xdg, data;
        fs::path expected;
    };
    const fs::path home = root / "home";
    fs::create_directory(home);
    // XDG_DATA_HOME gets the program's own folder name appended, while KELVORN_DATA is used
    // exactly as given. Only home exists beforehand; every folder below it or in the other two
    // paths is missing.
    const std::vector<Case> cases{
        {"the default place without .local/share", std::nullopt, std::nullopt,
         home / ".local" / "share" / "org.kelvorn.desktop"},
        {"a nested XDG_DATA_HOME", (root / "xdg" / "a" / "b").string(), std::nullopt,
         root / "xdg" / "a" / "b" / "org.kelvorn.desktop"},
        {"a nested KELVORN_DATA", std::nullopt, (root / "chosen" / "a" / "b").string(), root / "chosen" / "a" / "b"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Declared first in the loop body, so it is destroyed last: the variables are restored
        // only after the shell, pool, backend and lock are gone.
        const DataEnvironment environment(home.string(), c.xdg, c.data);
        const fs::path data = data_folder();
        ASSERT_EQ(data, c.expected);
        // The test itself never creates the data folder, so by the next line the program must have
        // made it, with access for the owner only (0700).
        DataFolderLock lock(data);
        EXPECT_EQ(fs::status(data).permissions() & fs::perms::all, fs::perms::owner_all);
        auto backend = open_logbooks(data, {[] {}, [](const json::Value&) {}});
        webview::Webview gate;
        ScriptedDialogs dialogs;
        WorkerPool pool;
        Shell shell(backend, gate, dialogs, [](const std::string&) {}, pool);
        Reply init = call(shell, "desktop_request",
                          R"({"logbook":"main","request":{"command":"init","name":"Shack","join_device":false,"logbook":"Home"}})");
        ASSERT_TRUE(init.ok) << init.json;
        // Unlike the list before init in the first test, main now has the name given to init.
        EXPECT_EQ(call(shell, "logbooks").json, R"([{"active":true,"id":"main","name":"Home","unreadable":false}])");
        EXPECT_TRUE(fs::is_regular_file(data / "kelvorn.sqlite3"));
        backend->prepare_shutdown();
    }
    fs::remove_all(root);
}

}  // namespace
}  // namespace kelvorn::desktop::test
