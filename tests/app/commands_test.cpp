/*
 * The tests call desktop commands by name with JSON arguments, through a Shell built over a fake
 * backend, scripted dialogs and a worker pool, and check the reply and what reached the facade.
 * Picking commands turn a chosen path into a token held by the gate, which later requests hand
 * back in place of the path. Saving commands show a dialog and export after a path is chosen;
 * several first ask the facade for a name or a preview. Dialog answers are queued before a call,
 * or given later to one started in the background. Error wording follows the shared language
 * setting.
 */
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "base/hex.hpp"
#include "cabrillo/cabrillo.hpp"
#include "desktop/log/log_records.hpp"
#include "json/json.hpp"
#include "shell/commands.hpp"
#include "shell/dialogs.hpp"
#include "support.hpp"
#include "webview/webview.hpp"

namespace kelvorn::desktop::test {
namespace {

namespace fs = std::filesystem;

// The shell comes last so that it is destroyed first, while the gate, dialogs and pool it was
// given still exist. The opener captures this, so the fixture has to stay where it was built.
struct Fixture {
    std::shared_ptr<FakeBackend> backend = std::make_shared<FakeBackend>();
    webview::Webview gate;
    ScriptedDialogs dialogs;
    std::vector<std::string> opened;
    std::mutex opened_mutex;
    WorkerPool pool;
    Shell shell{backend, gate, dialogs,
                [this](const std::string& t) {
                    // The opener may run on a worker thread, so the list is changed under the
                    // lock.
                    std::lock_guard lock(opened_mutex);
                    opened.push_back(t);
                },
                pool};
};

// The arguments every row reads, each of the right type.
std::string good_args(const CommandRow& row) {
    // Text arguments all get main because that is the fake backend's active logbook; a different
    // word would be refused as a stale logbook. A new argument type needs a case here, or its key
    // stays out of the object.
    json::Value o = json::Value::object();
    for (const auto& a : row.args) {
        switch (a.type) {
            case ArgType::text: o.set(std::string(a.key), json::Value("main")); break;
            case ArgType::boolean: o.set(std::string(a.key), json::Value(false)); break;
            case ArgType::object: o.set(std::string(a.key), json::parse(R"({"command":"snapshot"})")); break;
            case ArgType::array: o.set(std::string(a.key), json::Value::array()); break;
            case ArgType::any: o.set(std::string(a.key), json::Value(1)); break;
            // Optional arguments are left out, since their absence is valid input.
            case ArgType::optional_u64:
            case ArgType::optional_text: break;
        }
    }
    return json::to_text(o);
}

TEST(Frame, TheTableHasItsThirtyFourRowsInOrder) {
    const char* names[] = {"field_request", "spot", "heard", "basemap", "mobile_request", "open_mail",
                           "set_language", "open_invite_mail", "open_profile_page", "open_site",
                           "open_map_copyright", "open_support", "open_download_page", "save_program",
                           "desktop_request", "save_qsl", "pick_adif", "pick_tqsl", "save_qsl_folder",
                           "save_adif", "save_cabrillo", "save_package", "pick_recovery", "save_recovery",
                           "pick_backup_folder", "show_backup_folder", "logbooks", "equipment_sources",
                           "switch_logbook", "add_logbook", "logbook_removal", "delete_logbook",
                           "configured_hosts", "close_window"};
    auto table = command_table();
    // The size check stops the test on a mismatch, because the loop indexes names by the table's
    // size and would run past its end if the table had grown. A new command needs its name here in
    // the same place and the count raised.
    ASSERT_EQ(table.size(), 34u);
    for (std::size_t i = 0; i < table.size(); ++i) EXPECT_EQ(table[i].name, names[i]);
}

TEST(Frame, ArgumentErrorsComeFirstWithNoLeaseAndNoDialog) {
    Fixture f;
    for (const auto& row : command_table()) {
        if (row.args.empty()) continue;
        // The first argument is the one tested because arguments are read in order: its error must
        // win whatever the later ones hold. The test also expects the first argument of every row
        // to be required.
        const Arg& first = row.args.front();
        json::Value args = json::parse(good_args(row));
        // The object is rebuilt without the first key, so that key is the one thing wrong with the
        // call.
        json::Value without = json::Value::object();
        for (const auto& m : args.as_object())
            if (m.key != first.key) without.set(m.key, m.value);
        Reply missing = call(f.shell, row.name, json::to_text(without));
        EXPECT_FALSE(missing.ok);
        // An error reply is itself JSON, so the expected message is turned into a JSON string,
        // quotes and escapes included, before the comparison.
        EXPECT_EQ(missing.json, json::to_text(json::Value(fmt::format(
                                    "invalid args `{}` for command `{}`: command {} missing required key {}",
                                    first.key, row.name, row.name, first.key))))
            << row.name;
        // An argument that takes any type has no wrong type to try, so for such a row the missing
        // key is the whole test.
        if (first.type != ArgType::any) {
            json::Value wrong = args;
            // Text gets a number; the other types get a string, which is neither a boolean, an
            // object nor an array.
            wrong.set(std::string(first.key), first.type == ArgType::text ? json::Value(7) : json::Value("x"));
            Reply typed = call(f.shell, row.name, json::to_text(wrong));
            EXPECT_FALSE(typed.ok);
            EXPECT_NE(typed.json.find(fmt::format("invalid args `{}` for command `{}`: invalid type: ", first.key,
                                                  row.name)),
                      std::string::npos)
                << typed.json;
        }
    }
    // These counts cover all the calls above together: one bad argument that got as far as a
    // lease, an operation or a dialog in any row would show here.
    EXPECT_EQ(f.backend->active_reads, 0);
    EXPECT_EQ(f.backend->operations, 0);
    EXPECT_TRUE(f.dialogs.requests().empty());
    // Keys the row does not read are ignored, and a later key is read only
    // when the earlier ones are sound.
    EXPECT_EQ(call(f.shell, "set_language", R"({"english":"yes","logbook":"main"})").json,
              R"("invalid args `english` for command `set_language`: invalid type: string, expected a boolean")");
    // The refused call must not have changed the language, although its value was the text yes.
    EXPECT_FALSE(i18n::english());
    // The logbook is sound here, so reading goes on to the second key and the error names hamlib.
    EXPECT_EQ(call(f.shell, "pick_tqsl", R"({"logbook":"main"})").json,
              R"("invalid args `hamlib` for command `pick_tqsl`: command pick_tqsl missing required key hamlib")");
}

TEST(Frame, UnknownNamesAnswerAtOnce) {
    Fixture f;
    EXPECT_EQ(call(f.shell, "format_disk").json, R"("command format_disk not found")");
    // Names are matched with their case: logbooks exists, Logbooks does not.
    EXPECT_EQ(call(f.shell, "Logbooks").json, R"("command Logbooks not found")");
    EXPECT_EQ(f.backend->active_reads, 0);
    EXPECT_TRUE(f.dialogs.requests().empty());
}

TEST(Frame, WithoutLogbooksTheirCommandsSaySoHonestly) {
    webview::Webview gate;
    ScriptedDialogs dialogs;
    WorkerPool pool;
    // The shell is built by hand because the fixture brings a working fake backend, and this test
    // needs the one that stands for missing logbooks.
    Shell shell(unavailable_backend(), gate, dialogs, [](const std::string&) {}, pool);
    EXPECT_EQ(call(shell, "logbooks").json, R"~("logbooks is not available yet (logbooks)")~");
    EXPECT_EQ(call(shell, "desktop_request", R"({"logbook":"main","request":{"command":"snapshot"}})").json,
              R"~("desktop_request is not available yet (logbooks)")~");
    EXPECT_EQ(call(shell, "pick_adif", R"({"logbook":"main"})").json, R"~("pick_adif is not available yet (logbooks)")~");
    // The refusal of pick_adif has to come before its dialog, or the user would choose a file for
    // nothing.
    EXPECT_TRUE(dialogs.requests().empty());
    // The language does not depend on logbooks, so this command still works.
    EXPECT_TRUE(call(shell, "set_language", R"({"english":false})").ok);
}

// These dialogs fail with an ordinary exception, which is neither a choice, a cancellation nor an
// unusable path, and so drive the commands into their interrupted texts.
struct Throwing : Dialogs {
    DialogAnswer show(const DialogRequest&) override { throw std::runtime_error("gone"); }
    void cancel_all() override {}
};

TEST(Frame, BodiesThatFailAbnormallyAnswerTheirInterruptedTexts) {
    auto backend = std::make_shared<FakeBackend>();
    // The exception type matters. The message of an Error is shown to the user, as other tests
    // check, but a runtime_error is replaced by a fixed text, so the x thrown here must not appear
    // in a reply.
    backend->facade->answers["snapshot"] = [](const json::Value&) -> json::Value { throw std::runtime_error("x"); };
    // The same failure gives a different reply for log_entry: an object with completed set to
    // false, so the page can tell that the entry was not settled.
    backend->facade->answers["log_entry"] = backend->facade->answers["snapshot"];
    webview::Webview gate;
    Throwing dialogs;
    WorkerPool pool;
    Shell shell(backend, gate, dialogs, [](const std::string&) {}, pool);
    struct Case {
        const char* name;
        const char* args;
        const char* pl;
        const char* en;
    };
    const Case cases[] = {
        {"pick_adif", R"({"logbook":"main"})", R"("Wybór pliku został przerwany.")", R"("Choosing the file was interrupted.")"},
        {"pick_tqsl", R"({"logbook":"main","hamlib":true})", R"("Wybór pliku został przerwany.")", R"("Choosing the file was interrupted.")"},
        {"pick_recovery", R"({"logbook":"main"})", R"("Wybór pliku został przerwany.")", R"("Choosing the file was interrupted.")"},
        {"pick_backup_folder", R"({"logbook":"main","restore":false})", R"("Wybór folderu został przerwany.")", R"("Choosing the folder was interrupted.")"},
        {"desktop_request", R"({"logbook":"main","request":{"command":"snapshot"}})", R"("Operacja backendu została przerwana.")", R"("The backend operation was interrupted.")"},
        {"desktop_request", R"({"logbook":"main","request":{"command":"log_entry","id":"00000000-0000-4000-8000-000000000001","entry":{"call":"DL2XYZ"}}})",
         R"({"completed":false,"message":"Operacja backendu została przerwana."})",
         R"({"completed":false,"message":"The backend operation was interrupted."})"},
    };
    for (const auto& c : cases) {
        // Every case runs in both languages on the same shell, which shows that the text is picked
        // when the call fails and not when the shell is built.
        for (bool english : {false, true}) {
            English language(english);
            Reply a = call(shell, c.name, c.args);
            EXPECT_FALSE(a.ok);
            EXPECT_EQ(a.json, english ? c.en : c.pl) << c.name;
        }
    }
    // save_recovery shows its dialog after the facade's name request.
    backend->facade->answers["backup"] = [](const json::Value&) { return json::parse(R"({"folder":null})"); };
    {
        English language;
        EXPECT_EQ(call(shell, "save_recovery", R"({"logbook":"main","passphrase":"x"})").json,
                  R"("Saving the kit was interrupted.")");
    }
}

TEST(Dialogs, PickCommandsAskForTheirDialogsAndRegisterTokens) {
    Fixture f;
    English english;
    // Cancelled: null and no token.
    f.dialogs.answer(DialogAnswer::cancelled());
    // Cancelling is a success whose answer is null, not an error, and it must leave no token in
    // the gate.
    Reply cancelled = call(f.shell, "pick_adif", R"({"logbook":"main"})");
    EXPECT_TRUE(cancelled.ok);
    EXPECT_EQ(cancelled.json, "null");
    EXPECT_EQ(f.gate.size(), 0u);

    f.dialogs.answer(DialogAnswer::chosen("/home/op/log.adi"));
    Reply chosen = call(f.shell, "pick_adif", R"({"logbook":"main"})");
    json::Value v = json::parse(chosen.json);
    EXPECT_EQ(v.find("path")->as_string(), "/home/op/log.adi");
    // The token resolves with the logbook and the kind it was made for. Both are passed in again,
    // so a token picked for one purpose does not stand in for another.
    EXPECT_EQ(f.gate.resolve("main", webview::SelectionKind::adif, v.find("selection")->as_string()).path,
              "/home/op/log.adi");

    struct Case {
        const char* name;
        const char* args;
        DialogAnswer answer;
        const char* expected;  // an error text, or empty for a token of `kind`
        // Rows that expect an error leave this value-initialised; it is read for token rows alone.
        webview::SelectionKind kind;
    };
    const Case cases[] = {
        {"pick_adif", R"({"logbook":"main"})", DialogAnswer::no_path(), R"("Invalid file path.")", {}},
        {"pick_adif", R"({"logbook":"main"})", DialogAnswer::chosen("/tmp/bad\xff.adi"), R"("Invalid file path.")", {}},
        {"pick_backup_folder", R"({"logbook":"main","restore":true})", DialogAnswer::no_path(), R"("Invalid folder path.")", {}},
        {"pick_backup_folder", R"({"logbook":"main","restore":true})", DialogAnswer::chosen("/b"), "", webview::SelectionKind::backup_search},
        {"pick_backup_folder", R"({"logbook":"main","restore":false})", DialogAnswer::chosen("/b"), "", webview::SelectionKind::backup_folder},
        {"pick_tqsl", R"({"logbook":"main","hamlib":true})", DialogAnswer::chosen("/usr/bin/rigctld"), "", webview::SelectionKind::hamlib},
        {"pick_tqsl", R"({"logbook":"main","hamlib":false})", DialogAnswer::chosen("/usr/bin/tqsl"), "", webview::SelectionKind::tqsl},
        {"pick_recovery", R"({"logbook":"main"})", DialogAnswer::chosen("/k.json"), "", webview::SelectionKind::recovery},
        {"pick_recovery", R"({"logbook":"old"})", DialogAnswer::chosen("/k.json"), R"("logbook changed; reopen this view")", {}},
    };
    for (const auto& c : cases) {
        // Tokens from earlier rows stay in the gate and requests stay in the list, so the checks
        // compare with the counts taken before the call and not with zero.
        std::size_t before = f.gate.size();
        std::size_t shown = f.dialogs.requests().size();
        // The row with the stale logbook is found by the letters old anywhere in its arguments. A
        // new row must not contain them by chance, as the word folder would.
        bool refused_early = std::string(c.args).find("old") != std::string::npos;
        // The refused row shows no dialog, so an answer queued for it would stay behind and be
        // taken by a later call.
        if (!refused_early) f.dialogs.answer(c.answer);
        Reply a = call(f.shell, c.name, c.args);
        // A first character other than the terminator means an error text is expected; otherwise
        // the reply must hold a token that leads back to the chosen path.
        if (*c.expected) {
            EXPECT_EQ(a.json, c.expected) << c.name;
            EXPECT_EQ(f.gate.size(), before) << c.name;
        } else {
            json::Value got = json::parse(a.json);
            EXPECT_EQ(f.gate.resolve("main", c.kind, got.find("selection")->as_string()).path, c.answer.path);
        }
        // A call shows exactly one dialog, even when its answer turns out unusable, and the stale
        // logbook is refused before any.
        EXPECT_EQ(f.dialogs.requests().size(), shown + (refused_early ? 0 : 1)) << c.name;
    }

    auto requests = f.dialogs.requests();
    EXPECT_EQ(requests[0].kind, DialogKind::open_file);
    ASSERT_EQ(requests[0].filters.size(), 1u);
    EXPECT_EQ(requests[0].filters[0],
              (Filter{"ADIF / Cabrillo", {"adi", "adif", "cbr", "log", "ADI", "ADIF", "CBR", "LOG"}}));
    // The request carries no title of its own, and the JSON form fills in Open File. Unset values
    // are written as null and not left out.
    EXPECT_EQ(json::to_text(dialog_request_json(requests[0])),
              R"({"filters":[{"extensions":["adi","adif","cbr","log","ADI","ADIF","CBR","LOG"],"name":"ADIF / Cabrillo"}],)"
              R"("kind":"open_file","start_folder":null,"suggested_name":null,"title":"Open File"})");
    // This runs over all the requests of the test: folder dialogs carry no filters, and none of
    // the pick commands proposes a name or a starting folder.
    for (const auto& r : requests) {
        if (r.kind == DialogKind::choose_folder) {
            EXPECT_TRUE(r.filters.empty());
        }
        EXPECT_FALSE(r.suggested_name);
        EXPECT_FALSE(r.start_folder);
    }
}

TEST(Dialogs, RecoveryKitDialogsNameAndPlaceTheKit) {
    Fixture f;
    // The process number keeps runs that happen at the same time in separate folders.
    fs::path folder = fs::temp_directory_path() / ("kelvorn-kit-" + std::to_string(::getpid()));
    fs::create_directories(folder);
    std::string adif_name = "log.adi";
    bool name_fails = false;
    json::Value backup_answer = json::Value::object();
    auto& answers = f.backend->facade->answers;
    // The answers capture the local variables by reference, so the loop below changes what the
    // facade says by assigning adif_name, name_fails and backup_answer, without registering
    // anything again.
    answers["adif_file_name"] = [&](const json::Value&) -> json::Value {
        if (name_fails) throw Error("no logbook name");
        return json::Value(adif_name);
    };
    answers["backup"] = [&](const json::Value&) { return backup_answer; };
    // The answer echoes the path it was sent, so the command's own reply can be checked to carry
    // both that path and this header.
    answers["export_recovery"] = [](const json::Value& r) {
        json::Value header = json::Value::object();
        header.set("collection", json::Value("c"));
        header.set("path_seen", *r.find("path"));
        return header;
    };

    // The home folder, and a backup folder beside it or around it: the kit is proposed away from the backups.
    const fs::path home = folder / "home";
    const fs::path disk = folder / "disk";
    fs::create_directories(home / "kopie");
    fs::create_directories(disk);
    // The text is copied at once, because the pointer from getenv may no longer be good after
    // setenv. Whether there was a value is kept apart from the text, so that an unset HOME can be
    // unset again at the end.
    const char* had_home = std::getenv("HOME");
    const std::string old_home = had_home ? had_home : "";
    struct Case {
        std::string adif;
        bool fails;
        std::string folder;  // "" none, else the folder answer
        bool english;
        std::string name, filter;
        std::optional<fs::path> start;
        std::string home_dir;  // "" the home folder above
    };
    // The suggested name drops the .adi ending even when doubled, so log.adi.adi still gives log,
    // but keeps another ending, as in log.txt. When the name request fails, the part before the
    // fixed text goes away and the dialog still opens.
    const Case cases[] = {
        {"log.adi", false, "", false, "log_pakiet-odzyskiwania.json", "Pakiet odzyskiwania kelvorna", home, ""},
        {"log.adi.adi", false, disk.string(), true, "log_pakiet-odzyskiwania.json", "kelvorn recovery kit", home, ""},
        {"log.txt", false, (folder / "gone").string(), true, "log.txt_pakiet-odzyskiwania.json", "kelvorn recovery kit", home, ""},
        {"x", true, "", true, "pakiet-odzyskiwania.json", "kelvorn recovery kit", home, ""},
        // A home inside the backup folder, or the backup folder itself, is no place for the kit.
        {"log.adi", false, folder.string(), false, "log_pakiet-odzyskiwania.json", "Pakiet odzyskiwania kelvorna", std::nullopt, ""},
        {"log.adi", false, home.string(), false, "log_pakiet-odzyskiwania.json", "Pakiet odzyskiwania kelvorna", std::nullopt, ""},
        // A backup folder inside the home folder leaves the home folder outside it.
        {"log.adi", false, (home / "kopie").string(), false, "log_pakiet-odzyskiwania.json", "Pakiet odzyskiwania kelvorna", home, ""},
        {"log.adi", false, "", false, "log_pakiet-odzyskiwania.json", "Pakiet odzyskiwania kelvorna", std::nullopt, (folder / "nowhere").string()},
    };
    for (const auto& c : cases) {
        ::setenv("HOME", (c.home_dir.empty() ? home.string() : c.home_dir).c_str(), 1);
        English language(c.english);
        adif_name = c.adif;
        name_fails = c.fails;
        backup_answer = json::Value::object();
        // An empty folder in the table becomes a JSON null, which is how the facade says that no
        // backup folder is set.
        backup_answer.set("folder", c.folder.empty() ? json::Value() : json::Value(c.folder));
        f.dialogs.answer(DialogAnswer::cancelled());
        // The count is taken before the call, so the check after it holds for every row, whatever
        // earlier ones did.
        std::size_t exports = f.backend->facade->count("export_recovery");
        EXPECT_EQ(call(f.shell, "save_recovery", R"({"logbook":"main","passphrase":"correct horse battery"})").json, "null");
        EXPECT_EQ(f.backend->facade->count("export_recovery"), exports) << "cancelled: nothing written";
        DialogRequest r = f.dialogs.requests().back();
        EXPECT_EQ(r.kind, DialogKind::save_file);
        EXPECT_EQ(r.suggested_name, c.name) << c.adif;
        ASSERT_EQ(r.filters.size(), 1u);
        EXPECT_EQ(r.filters[0], (Filter{c.filter, {"json"}}));
        // The dialog starts in the home folder unless that folder does not exist or lies in the
        // backup folder. With backups in folder, home is inside and no start is given; with
        // backups in home/kopie, home itself is outside and is proposed.
        EXPECT_EQ(r.start_folder, c.start) << c.folder << " in " << c.home_dir;
    }
    // HOME belongs to the whole process, so it is put back before the rest of the test and before
    // other tests run.
    if (had_home)
        ::setenv("HOME", old_home.c_str(), 1);
    else
        ::unsetenv("HOME");
    {
        English english;
        f.dialogs.answer(DialogAnswer::chosen((folder / "k.json").string()));
        Reply a = call(f.shell, "save_recovery", R"({"logbook":"main","passphrase":"correct horse battery"})");
        ASSERT_TRUE(a.ok) << a.json;
        json::Value v = json::parse(a.json);
        EXPECT_EQ(v.find("path")->as_string(), (folder / "k.json").string());
        EXPECT_EQ(v.find("header")->find("collection")->as_string(), "c");
        // The last request the facade executed is the export, and it must carry the passphrase
        // exactly as the page sent it.
        const json::Value& sent = f.backend->facade->executed.back();
        EXPECT_EQ(sent.find("passphrase")->as_string(), "correct horse battery");

        std::size_t exports = f.backend->facade->count("export_recovery");
        // The byte ff cannot occur in UTF-8, so this path could not be sent in JSON. It is refused
        // before the export, as is an answer without a path, and the export count stays the same.
        f.dialogs.answer(DialogAnswer::chosen("/tmp/bad\xff.json"));
        EXPECT_EQ(call(f.shell, "save_recovery", R"({"logbook":"main","passphrase":"p"})").json, R"("Invalid file path.")");
        f.dialogs.answer(DialogAnswer::no_path());
        EXPECT_EQ(call(f.shell, "save_recovery", R"({"logbook":"main","passphrase":"p"})").json, R"("Invalid file path.")");
        EXPECT_EQ(f.backend->facade->count("export_recovery"), exports);
        // The facade's refusal passes through as its outermost message.
        answers["export_recovery"] = [](const json::Value&) -> json::Value {
            throw Error("the passphrase must be at least 12 characters: it is the only thing protecting this file",
                        Error("cause"));
        };
        // The word has eleven characters, one short of the limit in the message. The refusal
        // itself comes from the answer registered above; what is tested is that its outer text
        // arrives and the cause does not.
        f.dialogs.answer(DialogAnswer::chosen((folder / "short.json").string()));
        EXPECT_EQ(call(f.shell, "save_recovery", R"({"logbook":"main","passphrase":"elevenchars"})").json,
                  R"("the passphrase must be at least 12 characters: it is the only thing protecting this file")");
    }
    fs::remove_all(folder);
}

TEST(Dialogs, SaveAdifAsksForTheNameThenExports) {
    Fixture f;
    English english;
    auto& answers = f.backend->facade->answers;
    json::Value name = json::Value("Log_2024-03-07_2-QSO.adi");
    bool name_fails = false;
    // Both the name and the failure flag are read at the time of the request, so the cases below
    // switch them between calls.
    answers["adif_file_name"] = [&](const json::Value&) -> json::Value {
        if (name_fails) throw Error("no name");
        return name;
    };
    // The answer repeats the path it received, so the reply shows that the path chosen in the
    // dialog is the one exported to.
    answers["export_adif"] = [](const json::Value& r) {
        json::Value o = json::Value::object();
        o.set("path", *r.find("path"));
        o.set("added", json::Value(std::uint64_t{2}));
        return o;
    };
    const std::string id = "00000000-0000-4000-8000-000000000001";
    // The closing brace is left off on purpose: each call below adds its own count or title, or
    // nothing, and then closes the object.
    const std::string args = R"({"logbook":"main","ids":[")" + id + R"("],"filter":{"query":"sp","bands":["20m"]})";
    auto& requests = f.backend->facade->requests;

    // Cancelled: the name request ran, no export.
    f.dialogs.answer(DialogAnswer::cancelled());
    EXPECT_EQ(call(f.shell, "save_adif", args + R"(,"count":25})").json, "null");
    // One request after a cancelled dialog is the name alone. The name has to be asked for first,
    // because the dialog shows it.
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].name(), "adif_file_name");
    // The count is passed on with the name request.
    EXPECT_EQ(requests[0].maybe<std::uint64_t>("count"), std::optional<std::uint64_t>(25));
    DialogRequest shown = f.dialogs.requests().back();
    EXPECT_EQ(shown.kind, DialogKind::save_file);
    EXPECT_EQ(shown.suggested_name, std::optional<std::string>("Log_2024-03-07_2-QSO.adi"));
    ASSERT_EQ(shown.filters.size(), 1u);
    EXPECT_EQ(shown.filters[0], (Filter{"ADIF", {"adi"}}));
    EXPECT_FALSE(shown.start_folder);
    EXPECT_FALSE(shown.title);

    // The page's title names a filter in force: one line, cut to a title's length.
    struct Title {
        // The value is pasted into the arguments as it stands, so it must be valid JSON with its
        // own quotes; null is one of the cases.
        std::string given;  // as JSON
        std::optional<std::string> shown;
    };
    const std::string long_title(300, 'x');
    // Line breaks, control characters and the Unicode line separator each become one space, which
    // gives a b c d. The title of 300 letters is cut to its first TITLE_MOST.
    const std::vector<Title> titles{
        {"null", std::nullopt},
        {R"("")", std::nullopt},
        {R"("Eksport 1 z 120 051 łączności do ADIF · filtr: emisja CW")",
         "Eksport 1 z 120 051 łączności do ADIF · filtr: emisja CW"},
        {R"("a\nb\u0007c\u2028d")", "a b c d"},
        {"\"" + long_title + "\"", long_title.substr(0, TITLE_MOST)},
    };
    for (const Title& t : titles) {
        f.dialogs.answer(DialogAnswer::cancelled());
        EXPECT_EQ(call(f.shell, "save_adif", args + R"(,"title":)" + t.given + "}").json, "null");
        EXPECT_EQ(f.dialogs.requests().back().title, t.shown) << t.given;
        // A request without a title is sent out as Save File, so the default is added when the
        // JSON is made and the request itself stays empty.
        EXPECT_EQ(json::to_text(*dialog_request_json(f.dialogs.requests().back()).find("title")),
                  json::to_text(json::Value(t.shown.value_or("Save File"))));
    }
    // No dialog answer is queued for this call, because a title of the wrong type must be refused
    // at the argument check.
    EXPECT_EQ(call(f.shell, "save_adif", args + R"(,"title":7})").json.find("expected a string") != std::string::npos, true);
    requests.clear();

    // Absent and null counts ask alike; the export carries path, ids and the filter as given.
    for (const std::string& count : {std::string("}"), std::string(R"(,"count":null})")}) {
        // The list is emptied for each round, so index 0 is the name request and index 1 the
        // export.
        requests.clear();
        f.dialogs.answer(DialogAnswer::chosen("/tmp/out.adi"));
        Reply saved = call(f.shell, "save_adif", args + count);
        ASSERT_TRUE(saved.ok) << saved.json;
        EXPECT_EQ(saved.json, R"({"added":2,"path":"/tmp/out.adi"})");
        ASSERT_EQ(requests.size(), 2u);
        // A null count has to reach the facade as no count, the same as when the key is absent.
        EXPECT_FALSE(requests[0].has("count"));
        EXPECT_EQ(requests[1].name(), "export_adif");
        EXPECT_EQ(requests[1].get<std::string>("path"), "/tmp/out.adi");
        // The ids are compared in the JSON that was executed and the filter in its parsed form,
        // which checks the request on both sides of the reader.
        EXPECT_EQ(json::to_text(*f.backend->facade->executed.back().find("ids")), R"([")" + id + R"("])");
        LogFilter filter;
        filter.query = "sp";
        filter.bands = {"20m"};
        EXPECT_EQ(requests[1].get<LogFilter>("filter"), filter);
    }

    // A failed or odd name request gives the fixed name, silently.
    for (bool fails : {true, false}) {
        name_fails = fails;
        // In the second round the request succeeds but answers a number. In the first the flag
        // makes the answer throw before the name is looked at, so setting it there does no harm.
        name = json::Value(std::uint64_t{7});
        f.dialogs.answer(DialogAnswer::cancelled());
        EXPECT_EQ(call(f.shell, "save_adif", args + "}").json, "null");
        EXPECT_EQ(f.dialogs.requests().back().suggested_name, std::optional<std::string>("kelvorn.adi"));
    }

    // No path, or one that is no UTF-8: nothing is sent.
    requests.clear();
    f.dialogs.answer(DialogAnswer::chosen("/tmp/bad\xff.adi"));
    EXPECT_EQ(call(f.shell, "save_adif", args + "}").json, R"("Invalid file path.")");
    f.dialogs.answer(DialogAnswer::no_path());
    EXPECT_EQ(call(f.shell, "save_adif", args + "}").json, R"("Invalid file path.")");
    EXPECT_EQ(f.backend->facade->count("export_adif"), 1u + 1u);  // the two exports above only
    // The reader refuses a filter the page could not send; the export's own
    // refusal passes through as its outermost message.
    f.dialogs.answer(DialogAnswer::chosen("/tmp/out.adi"));
    // The text stands without the invalid args frame, because it comes from reading the whole
    // request and not from the check of single arguments.
    EXPECT_EQ(call(f.shell, "save_adif", R"({"logbook":"main","ids":[],"filter":null})").json,
              R"("invalid type: null, expected struct LogFilter")");
    answers["export_adif"] = [](const json::Value&) -> json::Value {
        throw Error("No contacts to export.", Error("cause"));
    };
    f.dialogs.answer(DialogAnswer::chosen("/tmp/out.adi"));
    EXPECT_EQ(call(f.shell, "save_adif", args + "}").json, R"("No contacts to export.")");
}

TEST(Dialogs, SaveQslAsksForTheNameThenExports) {
    Fixture f;
    auto& answers = f.backend->facade->answers;
    json::Value name = json::Value("SP1ABC_DL2XYZ_2024-05-01.qsl");
    bool name_fails = false;
    answers["qsl_file_name"] = [&](const json::Value&) -> json::Value {
        if (name_fails) throw Error("no name");
        return name;
    };
    // This answer is a bare path and not an object, and the command must hand it on unchanged.
    answers["export_qsl"] = [](const json::Value& r) { return *r.find("path"); };
    const std::string id = "00000000-0000-4000-8000-000000000001";
    const std::string args = R"({"logbook":"main","ids":[")" + id + R"("]})";
    auto& requests = f.backend->facade->requests;
    for (bool english : {false, true}) {
        // The filter's label is the one thing here that follows the language; the extension and
        // the name from the facade must come out the same in both rounds.
        i18n::set_english(english);
        requests.clear();
        f.dialogs.answer(DialogAnswer::cancelled());
        EXPECT_EQ(call(f.shell, "save_qsl", args).json, "null");
        ASSERT_EQ(requests.size(), 1u);
        EXPECT_EQ(requests[0].name(), "qsl_file_name");
        const DialogRequest shown = f.dialogs.requests().back();
        EXPECT_EQ(shown.kind, DialogKind::save_file);
        EXPECT_EQ(shown.suggested_name, std::optional<std::string>("SP1ABC_DL2XYZ_2024-05-01.qsl"));
        ASSERT_EQ(shown.filters.size(), 1u);
        EXPECT_EQ(shown.filters[0],
                  (Filter{english ? "kelvorn confirmations" : "Potwierdzenia kelvorna", {"qsl"}}));
    }
    English english;
    // First the request fails, then it answers a number. Both give the fixed name, which stays
    // potwierdzenia.qsl even though the language is English.
    for (bool fails : {true, false}) {
        name_fails = fails;
        name = json::Value(std::uint64_t{7});
        f.dialogs.answer(DialogAnswer::cancelled());
        EXPECT_EQ(call(f.shell, "save_qsl", args).json, "null");
        EXPECT_EQ(f.dialogs.requests().back().suggested_name, std::optional<std::string>("potwierdzenia.qsl"));
    }
    requests.clear();
    f.dialogs.answer(DialogAnswer::chosen("/tmp/out.qsl"));
    Reply saved = call(f.shell, "save_qsl", args);
    ASSERT_TRUE(saved.ok) << saved.json;
    EXPECT_EQ(saved.json, R"("/tmp/out.qsl")");
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[1].name(), "export_qsl");
    EXPECT_EQ(requests[1].get<std::string>("path"), "/tmp/out.qsl");
    // The ids are read back as Uuid values, so this also checks that the text form survives the
    // reader.
    EXPECT_EQ(requests[1].get<std::vector<base::Uuid>>("ids"), std::vector<base::Uuid>{base::Uuid::parse(id)});
    f.dialogs.answer(DialogAnswer::chosen("/tmp/bad\xff.qsl"));
    EXPECT_EQ(call(f.shell, "save_qsl", args).json, R"("Invalid file path.")");
    // The count is still one from the successful save, so the unusable path did not reach the
    // export.
    EXPECT_EQ(f.backend->facade->count("export_qsl"), 1u);
    answers["export_qsl"] = [](const json::Value&) -> json::Value {
        throw Error("Choose a name with the .qsl extension.", Error("cause"));
    };
    // The name has the wrong ending, but the dialog step lets it through: the refusal is the
    // facade's, and its message without the cause becomes the reply.
    f.dialogs.answer(DialogAnswer::chosen("/tmp/out.txt"));
    EXPECT_EQ(call(f.shell, "save_qsl", args).json, R"("Choose a name with the .qsl extension.")");
}

TEST(Dialogs, SaveQslFolderAsksForAFolderThenExports) {
    Fixture f;
    English english;
    auto& answers = f.backend->facade->answers;
    answers["export_qsl_folder"] = [](const json::Value& r) {
        json::Value o = json::Value::object();
        json::Value files = json::Value::array();
        // The file name is built on the directory received, so the reply proves that the chosen
        // folder was passed on.
        files.push(json::Value(r.find("directory")->as_string() + "/a.qsl"));
        o.set("files", std::move(files));
        return o;
    };
    const std::string args = R"({"logbook":"main","ids":[]})";
    auto& requests = f.backend->facade->requests;
    f.dialogs.answer(DialogAnswer::cancelled());
    EXPECT_EQ(call(f.shell, "save_qsl_folder", args).json, "null");
    // A folder needs no suggested name, so a cancelled dialog leaves no request at all, unlike
    // save_adif and save_qsl, which have asked for a name by then.
    EXPECT_TRUE(requests.empty());
    const DialogRequest shown = f.dialogs.requests().back();
    EXPECT_EQ(shown.kind, DialogKind::choose_folder);
    EXPECT_TRUE(shown.filters.empty());
    EXPECT_FALSE(shown.suggested_name);
    f.dialogs.answer(DialogAnswer::chosen("/tmp/out"));
    EXPECT_EQ(call(f.shell, "save_qsl_folder", args).json, R"({"files":["/tmp/out/a.qsl"]})");
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].get<std::string>("directory"), "/tmp/out");
    // A folder that is not UTF-8 is refused with the folder wording, not the file one, and the
    // export count stays at one.
    f.dialogs.answer(DialogAnswer::chosen("/tmp/bad\xff"));
    EXPECT_EQ(call(f.shell, "save_qsl_folder", args).json, R"("Invalid folder path.")");
    EXPECT_EQ(f.backend->facade->count("export_qsl_folder"), 1u);
}

TEST(Dialogs, SaveCabrilloPreviewsFirst) {
    Fixture f;
    English english;
    auto& answers = f.backend->facade->answers;
    json::Value preview = json::parse(R"({"text":"START-OF-LOG: 3.0","count":1,"unanswered":0,
                                          "file_name":"SP5XYZ-P.cbr","path":null})");
    // Preview and export are the same command, told apart by the path: without one the answer is
    // the preview, with one it is the preview with the path filled in.
    answers["cabrillo"] = [&](const json::Value& r) -> json::Value {
        if (!r.find("path")) return preview;
        json::Value saved = preview;
        saved.set("path", *r.find("path"));
        return saved;
    };
    const std::string args =
        R"({"logbook":"main","contest":"CQ-WW","start":"2024-11-23T07:00:00Z","options":{"pad":3,"spaced":true}})";
    auto& requests = f.backend->facade->requests;

    f.dialogs.answer(DialogAnswer::cancelled());
    EXPECT_EQ(call(f.shell, "save_cabrillo", args).json, "null");
    // The one request is the preview, which must have no path, or a cancelled dialog would come
    // after a file was already written.
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_FALSE(requests[0].has("path"));
    // The expected options are built by hand from the two values in the arguments, leaving the
    // other settings at their defaults.
    cabrillo::Options options;
    options.pad = 3;
    options.spaced = true;
    EXPECT_EQ(requests[0].get<cabrillo::Options>("options"), options);
    EXPECT_EQ(requests[0].get<std::string>("contest"), "CQ-WW");
    DialogRequest shown = f.dialogs.requests().back();
    EXPECT_EQ(shown.suggested_name, std::optional<std::string>("SP5XYZ-P.cbr"));
    ASSERT_EQ(shown.filters.size(), 1u);
    EXPECT_EQ(shown.filters[0], (Filter{"Cabrillo", {"cbr", "log", "txt"}}));

    f.dialogs.answer(DialogAnswer::chosen("/tmp/log.cbr"));
    Reply saved = call(f.shell, "save_cabrillo", args);
    ASSERT_TRUE(saved.ok) << saved.json;
    EXPECT_EQ(json::parse(saved.json).find("path")->as_string(), "/tmp/log.cbr");
    // Three requests in all: the preview of the cancelled call, then the preview and the export of
    // this one. The export is therefore at index 2.
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(requests[2].get<std::string>("path"), "/tmp/log.cbr");
    // The options must be the same in the preview and the export, or the saved file would differ
    // from what was previewed.
    EXPECT_EQ(requests[2].get<cabrillo::Options>("options"), options);

    // A preview without a text name suggests the fixed one.
    preview.set("file_name", json::Value());
    f.dialogs.answer(DialogAnswer::cancelled());
    EXPECT_EQ(call(f.shell, "save_cabrillo", args).json, "null");
    EXPECT_EQ(f.dialogs.requests().back().suggested_name, std::optional<std::string>("kelvorn.cbr"));

    // A failed preview opens no dialog; unknown options are the reader's refusal.
    const std::size_t dialogs = f.dialogs.requests().size();
    // The preview runs before the dialog, so its error ends the call and the user is not asked for
    // a file that could not be written.
    answers["cabrillo"] = [](const json::Value&) -> json::Value { throw Error("No contacts from this contest."); };
    EXPECT_EQ(call(f.shell, "save_cabrillo", args).json, R"("No contacts from this contest.")");
    // Position 1 is just after the opening quote of the JSON string, so the message starts with
    // the reader's own words and has no frame before it.
    EXPECT_EQ(call(f.shell, "save_cabrillo",
                   R"({"logbook":"main","contest":"X","start":"s","options":{"padding":1}})").json
                  .find("unknown field `padding`"),
              1u);
    EXPECT_EQ(f.dialogs.requests().size(), dialogs);
}

TEST(Dialogs, ShowBackupFolderOpensOnlyAnExistingFolder) {
    Fixture f;
    English english;
    fs::path folder = fs::temp_directory_path() / ("kelvorn-backups-" + std::to_string(::getpid()));
    // This holds JSON text, not a plain path: it is pasted into the facade's answer, so a path has
    // to be quoted first, as is done below.
    std::string answer = "null";
    f.backend->facade->answers["backup"] = [&](const json::Value&) {
        return json::parse(R"({"folder":)" + answer + "}");
    };
    const char* unavailable = R"("The backup folder is not available.")";
    EXPECT_EQ(call(f.shell, "show_backup_folder", R"({"logbook":"main"})").json, unavailable);
    // The path is set but nothing has been created there yet, which looks the same as a folder
    // deleted after it was configured.
    answer = json::to_text(json::Value(folder.string()));
    EXPECT_EQ(call(f.shell, "show_backup_folder", R"({"logbook":"main"})").json, unavailable) << "deleted";
    // The stream is a temporary, closed at the end of the statement, so a plain file exists at the
    // path for the next call and can then be removed.
    std::ofstream(folder.string()) << "a file";
    EXPECT_EQ(call(f.shell, "show_backup_folder", R"({"logbook":"main"})").json, unavailable) << "a file";
    fs::remove(folder);
    fs::create_directories(folder);
    EXPECT_EQ(call(f.shell, "show_backup_folder", R"({"logbook":"main"})").json, "null");
    // A single entry also shows that the three refused calls opened nothing.
    EXPECT_EQ(f.opened, std::vector<std::string>{folder.string()});
    fs::remove_all(folder);
}

TEST(Requests, DesktopRequestShapesItsErrors) {
    Fixture f;
    English english;
    auto& answers = f.backend->facade->answers;
    answers["snapshot"] = [](const json::Value&) { return json::parse(R"({"counts":{"active":3}})"); };
    // The id chooses the failure: one ending in ff is rejected with the ENTRY_REJECTED code, any
    // other fails with an ordinary error that has a cause.
    answers["log_entry"] = [](const json::Value& r) -> json::Value {
        if (r.find("id")->as_string().ends_with("ff")) throw Error("the call sign is not valid", std::string(ENTRY_REJECTED));
        throw Error("database is locked", Error("busy"));
    };
    answers["backup"] = [](const json::Value&) -> json::Value { throw Error("outer", Error("inner")); };
    struct Case {
        std::string logbook, request, answer;
        bool ok;
    };
    // For log_entry the error is an object. Its completed flag is true when the entry itself was
    // rejected and false when the outcome came from something else, such as a locked database or a
    // stale logbook. Other commands answer the message alone. Exports with a raw path are refused,
    // since the path must come from a dialog.
    const Case cases[] = {
        {"main", R"({"command":"snapshot"})", R"({"counts":{"active":3}})", true},
        {"main", R"({"command":"log_entry","id":"00000000-0000-4000-8000-0000000000ff","entry":{"call":"DL2XYZ"}})", R"({"completed":true,"message":"the call sign is not valid"})", false},
        {"main", R"({"command":"log_entry","id":"00000000-0000-4000-8000-000000000001","entry":{"call":"DL2XYZ"}})", R"({"completed":false,"message":"database is locked"})", false},
        {"old", R"({"command":"log_entry","id":"00000000-0000-4000-8000-000000000001","entry":{"call":"DL2XYZ"}})", R"({"completed":false,"message":"logbook changed; reopen this view"})", false},
        {"old", R"({"command":"snapshot"})", R"("logbook changed; reopen this view")", false},
        {"main", R"({"command":"backup"})", R"("outer")", false},
        {"main", R"({"command":"export_adif","path":"/tmp/x.adi"})", R"("Saving a file requires the system dialog.")", false},
        {"main", R"({"command":"export_qsl","ids":[],"path":"/tmp/x.qsl"})", R"("Saving a file requires the system dialog.")", false},
        {"main", R"({"command":"export_qsl_folder","ids":[],"directory":"/tmp"})", R"("Saving a file requires the system dialog.")", false},
    };
    for (const auto& c : cases) {
        Reply a = call(f.shell, "desktop_request", R"({"logbook":")" + c.logbook + R"(","request":)" + c.request + "}");
        EXPECT_EQ(a.ok, c.ok) << c.request;
        EXPECT_EQ(a.json, c.answer) << c.request;
    }
    Reply unknown = call(f.shell, "desktop_request", R"({"logbook":"main","request":{"command":"unknown"}})");
    EXPECT_FALSE(unknown.ok);
    // The message goes on to list the accepted commands, so its beginning alone is compared and a
    // new command does not break the test.
    EXPECT_TRUE(unknown.json.starts_with(
        R"("invalid args `request` for command `desktop_request`: unknown variant `unknown`, expected one of)"))
        << unknown.json;
    EXPECT_EQ(f.backend->facade->count("export_adif"), 0u) << "refused requests never reach the facade";
    EXPECT_EQ(f.backend->facade->count("export_qsl") + f.backend->facade->count("export_qsl_folder"), 0u);
    // The name of a file is no file: the page may ask for it.
    f.backend->facade->answers["qsl_file_name"] = [](const json::Value&) { return json::Value("potwierdzenia.qsl"); };
    EXPECT_EQ(call(f.shell, "desktop_request", R"({"logbook":"main","request":{"command":"qsl_file_name","ids":[]}})").json,
              R"("potwierdzenia.qsl")");
}

TEST(Requests, AHamlibFolderComesOnlyFromTheDialog) {
    Fixture f;
    English english;
    f.backend->facade->answers["hamlib_folder"] = [](const json::Value& r) { return *r.find("program"); };
    // Neither text is a token from the gate, so both are refused, whether or not such a folder
    // exists.
    for (const std::string program : {"/tmp/x", "/usr/bin"}) {
        Reply a = call(f.shell, "desktop_request",
                       R"({"logbook":"main","request":{"command":"hamlib_folder","program":")" + program + R"("}})");
        EXPECT_FALSE(a.ok) << program;
        EXPECT_EQ(a.json, R"("Choose the file or folder again in the system dialog.")");
    }
    EXPECT_EQ(f.backend->facade->count("hamlib_folder"), 0u) << "a raw folder never reaches the facade";
    // This makes the token directly in the gate, as a confirmed dialog would, so that no dialog
    // has to be scripted.
    json::Value chosen = f.gate.selected("main", webview::SelectionKind::hamlib, "/opt/hamlib/bin");
    Reply a = call(f.shell, "desktop_request",
                   R"({"logbook":"main","request":{"command":"hamlib_folder","program":")" +
                       chosen.find("selection")->as_string() + R"("}})");
    // The page sent the token, but the facade echoes the program it was given, and that is the
    // real folder: the token was exchanged on the way.
    EXPECT_EQ(a.json, R"("/opt/hamlib/bin")");
    EXPECT_EQ(f.backend->facade->count("hamlib_folder"), 1u);
}

TEST(Requests, AnswersThatAreNotUtf8BecomeErrors) {
    Fixture f;
    English english;
    // The facade's answer contains a byte that UTF-8 does not allow. JSON text must be UTF-8, so
    // the command has to fail with a readable message and not pass the answer on.
    f.backend->facade->answers["adif_file_name"] = [](const json::Value&) { return json::Value("bad\xff name"); };
    Reply a = call(f.shell, "desktop_request", R"({"logbook":"main","request":{"command":"adif_file_name"}})");
    EXPECT_FALSE(a.ok);
    EXPECT_EQ(a.json, R"("The answer holds text that is not valid UTF-8.")");
}

TEST(Requests, FoundBackupsComeBackWithTokensAndScreenedPathsReachTheFacade) {
    Fixture f;
    auto& answers = f.backend->facade->answers;
    // The facade names just the file. The selection read from the reply below is added on the way
    // back to the page.
    answers["find_backups"] = [](const json::Value&) { return json::parse(R"([{"file":"/b/a.kelvorn"}])"); };
    answers["import_adif"] = [](const json::Value& r) { return *r.find("path"); };
    // Searching needs a token of the search kind, and a file that was found gets one of the kind
    // backup_file, so the two cannot be exchanged for one another.
    json::Value search = f.gate.selected("main", webview::SelectionKind::backup_search, "/b");
    Reply found = call(f.shell, "desktop_request",
                        R"({"logbook":"main","request":{"command":"find_backups","folder":")" +
                            search.find("selection")->as_string() + R"("}})");
    json::Value list = json::parse(found.json);
    EXPECT_EQ(f.gate.resolve("main", webview::SelectionKind::backup_file,
                             list.as_array()[0].find("selection")->as_string()).path, "/b/a.kelvorn");
    // The facade must see the folder itself and not the token that the page sent.
    EXPECT_EQ(f.backend->facade->executed.back().find("folder")->as_string(), "/b");
    json::Value adif = f.gate.selected("main", webview::SelectionKind::adif, "/l.adi");
    // The fake answers with the path it received, so this reply shows that the token was resolved
    // for import_adif too.
    EXPECT_EQ(call(f.shell, "desktop_request",
                   R"({"logbook":"main","request":{"command":"import_adif","path":")" +
                       adif.find("selection")->as_string() + R"("}})").json, R"("/l.adi")");
}

TEST(Lock, ASwitchWaitsForAnOpenDialogWhileOtherCommandsGoOn) {
    Fixture f;
    f.backend->facade->answers["snapshot"] = [](const json::Value&) { return json::parse("{}"); };
    // No answer is queued, so the call stays in its dialog and keeps its lease on the logbook
    // until the test answers further down.
    auto pick = start(f.shell, "pick_adif", R"({"logbook":"main"})");
    // Without this wait the switch could be started before the dialog holds its lease, and would
    // then go through at once.
    f.dialogs.wait_shown(1);
    auto switched = start(f.shell, "switch_logbook", R"({"logbook":"main","id":"second"})");
    // The switch waits behind the dialog's lease; other commands still answer.
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(call(f.shell, "desktop_request", R"({"logbook":"main","request":{"command":"snapshot"}})").json, "{}");
    EXPECT_EQ(call(f.shell, "logbooks").ok, true);
    // A wait of zero only asks about the state: the switch must still be pending after the other
    // calls have been answered.
    EXPECT_EQ(switched.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
    f.dialogs.answer(DialogAnswer::chosen("/log.adi"));
    // The pick finishes first and still gets its token, made for the logbook that was active when
    // the dialog opened.
    json::Value token = json::parse(pick.get().json);
    EXPECT_EQ(switched.get().json, "null");
    EXPECT_EQ(f.backend->current, "second");
    // The token was good when it was handed out, but the switch empties the gate, so a path chosen
    // for the old logbook cannot be used in the new one.
    EXPECT_THROW(f.gate.resolve("main", webview::SelectionKind::adif, token.find("selection")->as_string()), Error);
    EXPECT_EQ(f.gate.size(), 0u);
    // The page still names main while second is now active. The request is refused, first in
    // Polish and, after the language changes, in English.
    EXPECT_EQ(call(f.shell, "desktop_request", R"({"logbook":"main","request":{"command":"snapshot"}})").json,
              R"("dziennik zmienił się; otwórz widok ponownie")");
    EXPECT_EQ(call(f.shell, "set_language", R"({"english":true})").json, "null");
    EXPECT_EQ(call(f.shell, "desktop_request", R"({"logbook":"main","request":{"command":"snapshot"}})").json,
              R"("logbook changed; reopen this view")");
    // The language outlives this test, so it is set back to Polish, which other tests expect at
    // their start.
    i18n::set_english(false);
}

TEST(Frame, TheWindowHearsEveryLanguageThePageNames) {
    Fixture f;
    std::vector<bool> heard;
    // The listener writes into a local list by reference, so no language may be set through this
    // shell once the list is gone.
    f.shell.on_language([&](bool english) { heard.push_back(english); });
    EXPECT_EQ(call(f.shell, "set_language", R"({"english":true})").json, "null");
    EXPECT_EQ(call(f.shell, "set_language", R"({"english":false})").json, "null");
    // A refused call names no language.
    EXPECT_FALSE(call(f.shell, "set_language", R"({"english":"en"})").ok);
    // Two entries for three calls: the listener is told after the argument has been accepted, in
    // the order of the calls.
    EXPECT_EQ(heard, (std::vector<bool>{true, false}));
    EXPECT_FALSE(i18n::english());
}

TEST(Lock, LogbookCommandsAreThinFramesOverTheLogbooks) {
    Fixture f;
    // The answers in this test are the fake backend's own, passed on unchanged.
    EXPECT_EQ(call(f.shell, "logbooks").json, R"([{"active":true,"id":"main","name":null,"unreadable":false}])");
    EXPECT_EQ(call(f.shell, "add_logbook", R"({"logbook":"main"})").json, R"("second")");
    EXPECT_EQ(call(f.shell, "logbook_removal", R"({"logbook":"main","id":"x"})").json, "{}");
    EXPECT_EQ(call(f.shell, "equipment_sources", R"({"logbook":"main"})").json, "[]");
    EXPECT_EQ(call(f.shell, "delete_logbook", R"({"logbook":"main","id":"x","name":"n"})").json, "null");
    // The same command with a logbook that is not the active one is refused before the backend can
    // delete anything.
    EXPECT_EQ(call(f.shell, "delete_logbook", R"({"logbook":"gone","id":"x","name":"n"})").json,
              R"("dziennik zmienił się; otwórz widok ponownie")");
}

}  // namespace
}  // namespace kelvorn::desktop::test

namespace kelvorn::desktop::test {
namespace {

// Both halves are needed: a command name without the automation switch holds nothing, and neither
// does the switch without a name. An ordinary start therefore cannot freeze a command.
TEST(TestHold, HonouredOnlyWithTheAutomationSwitch) {
    struct Case {
        const char* value;
        bool automation;
        std::optional<std::string> held;
    };
    const Case cases[] = {
        {nullptr, false, std::nullopt},
        {nullptr, true, std::nullopt},
        {"", true, std::nullopt},
        {"desktop_request", false, std::nullopt},
        {"desktop_request", true, "desktop_request"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(held_command(c.value, c.automation), c.held)
            << (c.value ? c.value : "(unset)") << " automation " << c.automation;
}

TEST(TestHold, AHeldCallKeepsItsWorkerAndLeaseUntilReleased) {
    Fixture f;
    f.backend->facade->answers["snapshot"] = [](const json::Value&) { return json::parse("{}"); };
    std::vector<std::string> told;
    // The callback records the command as the call arrives at the hold. The shell is given just
    // the address, so the hold must stay alive while calls may still reach it.
    CommandHold hold("desktop_request", [&](std::string_view c) { told.emplace_back(c); });
    f.shell.hold_for_tests(&hold);
    auto held = start(f.shell, "desktop_request", R"({"logbook":"main","request":{"command":"snapshot"}})");
    // The wait is limited to ten seconds and ends the test when it fails, because the checks that
    // follow make sense only while a call is held.
    ASSERT_TRUE(hold.wait_waiting(1, std::chrono::seconds(10))) << "the call never reached the hold";
    EXPECT_EQ(told, std::vector<std::string>{"desktop_request"});
    // It holds its lease: a switch waits behind it, other commands answer.
    auto switched = start(f.shell, "switch_logbook", R"({"logbook":"main","id":"second"})");
    EXPECT_EQ(call(f.shell, "logbooks").ok, true);
    EXPECT_EQ(call(f.shell, "set_language", R"({"english":false})").json, "null");
    EXPECT_EQ(held.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
    EXPECT_EQ(switched.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
    // The hold sits between taking the lease and running the body, so the facade has seen nothing
    // yet although the switch is already blocked.
    EXPECT_EQ(f.backend->facade->count("snapshot"), 0u) << "held before its body";
    hold.release();
    // The order follows from the lease: the held call runs its body against main and succeeds, and
    // only then can the switch go ahead.
    EXPECT_EQ(held.get().json, "{}");
    EXPECT_EQ(switched.get().json, "null");
    // Once released, later calls go through at once.
    EXPECT_EQ(call(f.shell, "desktop_request", R"({"logbook":"second","request":{"command":"snapshot"}})").json, "{}");
    // A released hold stays open, so the call just made did not stop at it and nobody is left
    // waiting.
    EXPECT_EQ(hold.waiting(), 0u);

    // A command on the main thread is never held: it would freeze the window.
    CommandHold main_thread("set_language");
    // The new hold replaces the earlier one and is not released anywhere. If it applied to
    // set_language, the next call would not return.
    f.shell.hold_for_tests(&main_thread);
    EXPECT_EQ(call(f.shell, "set_language", R"({"english":false})").json, "null");
}

}  // namespace
}  // namespace kelvorn::desktop::test
