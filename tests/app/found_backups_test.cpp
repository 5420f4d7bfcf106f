// Found backups reach the page as texts with a token each: a file whose name is
// not UTF-8 would come back replaced and name another file, so it is left out.
#include <gtest/gtest.h>

#include <filesystem>

#include "../backup/support.hpp"
#include "backup/backup.hpp"
#include "json/json.hpp"
#include "webview/webview.hpp"

namespace kelvorn::backup::testing_support {
namespace {

class FoundBackups : public BackupTest {};

TEST_F(FoundBackups, NamesThatAreNotUtf8AreLeftOutAndTheTokenNamesTheFilesOwnBytes) {
    const Checked good = write_at(NOW_MILLIS);
    const fs::path dir = good.path.parent_path();
    fs::path twin = good.path;
    twin.replace_extension("adi");
    // A pair whose stem holds a byte that is not UTF-8, and one named as its
    // replaced text would read: the token must not lead there.
    fs::copy_file(good.path, dir / "a\xff.kelvorn");
    fs::copy_file(twin, dir / "a\xff.adi");
    fs::copy_file(good.path, dir / "a\xEF\xBF\xBD.kelvorn");

    const std::vector<Found> found = backup::find(disk_);
    std::vector<fs::path> paths;
    for (const Found& f : found) paths.push_back(f.path);
    ASSERT_EQ(found.size(), 2u) << ::testing::PrintToString(paths);
    for (const Found& f : found) {
        EXPECT_NE(f.path.filename().native(), "a\xff.kelvorn");
        EXPECT_EQ(f.file, f.path.native());
    }

    // As find_backups answers it and the gate completes it.
    json::ValueWriter w;
    w.begin_array();
    for (const Found& f : found) f.write(w);
    w.end_array();
    json::Value answer = w.take();
    webview::Webview gate;
    gate.complete_found("main", answer);
    for (std::size_t i = 0; i < found.size(); ++i) {
        const std::string& token = answer.as_array()[i].find("selection")->as_string();
        EXPECT_EQ(gate.resolve("main", webview::SelectionKind::backup_file, token).path, found[i].path.native());
    }
}

}  // namespace
}  // namespace kelvorn::backup::testing_support
