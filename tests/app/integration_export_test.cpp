// Export packages through the shell on the data folder's real logbooks, in a
// private keyring: the request reader's message for a pack without its
// version, the gate's refusal of publish_export from the page (with no change
// signal), and save_package into a new folder and then into the same one.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <filesystem>
#include <fstream>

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

constexpr std::string_view YAML =
    "format: vizeroz/2\nid: kelvorn.adif\nname: Eksport ADIF\nversion: 1\nrole: participant\nexports:\n"
    "  - id: by-station\n    name: Według znaku nadawanego\n    format: adif\n    group_by: [station_call]\n";

TEST(IntegrationExport, PackagesThroughTheShell) {
    KELVORN_IN_PRIVATE_KEYRING(keyring);
    projection::register_rebuild();
    English english;
    std::string tmpl = (fs::path(::testing::TempDir()) / "kelvorn-export-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    const fs::path data = tmpl;
    auto changes = std::make_shared<std::atomic<int>>(0);
    auto backend = open_logbooks(data, {[changes] { ++*changes; }, [](const json::Value&) {}});
    webview::Webview gate;
    ScriptedDialogs dialogs;
    WorkerPool pool;
    Shell shell(backend, gate, dialogs, [](const std::string&) {}, pool);
    auto request = [&](std::string_view r) {
        return call(shell, "desktop_request", R"({"logbook":"main","request":)" + std::string(r) + "}");
    };
    ASSERT_TRUE(request(R"({"command":"init","name":"Shack","join_device":false,"logbook":"Field day"})").ok);
    const Reply logged = request(R"({"command":"save","qso":{"station_callsign":"SP1ABC","call":"DL2XYZ","operator":"SP1ABC","start_utc":"2024-05-01T12:00:00Z","band":"20m","mode":"FT8"},"expected_heads":[],"restore":false})");
    ASSERT_TRUE(logged.ok) << logged.json;

    // A signed pack body without its version: the strict reader's message.
    const Reply unversioned = request(
        R"({"command":"prepare_export","recipe":"x","selection":{},"source":{"kind":"signed","publisher":"k","pack":{"body":{"format":"vizeroz/2","id":"a","name":"a","role":"participant"},"signer":"k","signature":"s"}}})");
    EXPECT_EQ(unversioned.json,
              R"("invalid args `request` for command `desktop_request`: missing field `version`")");

    // publish_export from the page: refused by the gate, no change signal.
    int before = *changes;
    const Reply refused = request(R"({"command":"publish_export","preview":"67e55044-10b1-426f-9247-bb680e5fe0c8","directory":"/tmp/x"})");
    EXPECT_EQ(refused.json, R"("Saving a file requires the system dialog.")");
    EXPECT_EQ(*changes, before);

    const Reply prepared = request(R"({"command":"prepare_export","recipe":"by-station","selection":{},"source":{"kind":"yaml","text":)" +
                                   json::to_text(json::Value(std::string(YAML))) + "}}");
    ASSERT_TRUE(prepared.ok) << prepared.json;
    const std::string id = json::parse(prepared.json).find("id")->as_string();
    const fs::path folder = data / "paczka";
    dialogs.answer(DialogAnswer::chosen(folder.string()));
    const Reply saved = call(shell, "save_package", R"({"logbook":"main","preview":")" + id + R"("})");
    ASSERT_TRUE(saved.ok) << saved.json;
    EXPECT_EQ(saved.json, json::to_text(json::parse(R"({"directory":)" + json::to_text(json::Value(folder.string())) + "}")));
    const std::string name = dialogs.requests().back().suggested_name.value_or("");
    EXPECT_TRUE(name.starts_with("Field_day_") && name.ends_with("_paczka")) << name;
    EXPECT_TRUE(fs::exists(folder / "manifest.json"));
    EXPECT_TRUE(fs::exists(folder / "SP1ABC.adi"));

    // The same folder again: refused, what is there unchanged.
    const auto before_files = std::distance(fs::directory_iterator(folder), fs::directory_iterator());
    dialogs.answer(DialogAnswer::chosen(folder.string()));
    EXPECT_EQ(call(shell, "save_package", R"({"logbook":"main","preview":")" + id + R"("})").json,
              R"("export needs a new directory; existing directories are never overwritten")");
    EXPECT_EQ(std::distance(fs::directory_iterator(folder), fs::directory_iterator()), before_files);
    // A file where the folder would go is not replaced either.
    const fs::path file = data / "plik";
    { std::ofstream(file) << "keep"; }
    dialogs.answer(DialogAnswer::chosen(file.string()));
    EXPECT_FALSE(call(shell, "save_package", R"({"logbook":"main","preview":")" + id + R"("})").ok);
    EXPECT_EQ(fs::file_size(file), 4u);
    // Non-UTF-8 bytes: nothing made.
    dialogs.answer(DialogAnswer::chosen((data / "bad\xff").string()));
    EXPECT_EQ(call(shell, "save_package", R"({"logbook":"main","preview":")" + id + R"("})").json,
              R"("Saving the package was interrupted.")");
    EXPECT_FALSE(fs::exists(data / "bad\xff"));
    std::error_code ec;
    fs::remove_all(data, ec);
}

}  // namespace
}  // namespace kelvorn::desktop::test
