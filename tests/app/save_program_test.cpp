// save_program: the text checked before any dialog, the suggested name and
// filter, and the file written byte for byte, whole or not at all, at any path.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>

#include "base/file.hpp"
#include "crypto/crypto.hpp"
#include "crypto/documents.hpp"
#include "json/json.hpp"
#include "programs/program.hpp"
#include "rules/rules.hpp"
#include "shell/commands.hpp"
#include "shell/dialogs.hpp"
#include "support.hpp"
#include "webview/webview.hpp"

namespace kelvorn::desktop::test {
namespace {

namespace fs = std::filesystem;

// One fixed key: signing the same pack twice must give the same text, because a test compares a
// saved file with a second call of signed_file.
constexpr std::string_view RFC8032_SECRET = "9d68b2611d09c6f951f6cec145ff2f35cd9047342d34e1508eb9f3485dc22c1f";

// A small pack in which only the id varies, since the suggested file name is made from the id.
rules::RulePack pack(std::string id) {
    rules::RulePack p;
    p.format = "vizeroz/3";
    p.id = std::move(id);
    p.name = "Award";
    p.version = 1;
    p.scoring = rules::Scoring{1, {rules::Field::remote_call}, std::nullopt};
    p.requirements = rules::Requirements{10, {}, {}};
    return p;
}

// Signs the pack and returns it in the text form of a program file, which the command accepts as
// it stands.
std::string signed_file(std::string id) {
    return crypto::program_file_text(programs::SignedPack::create(pack(std::move(id)), RFC8032_SECRET, crypto::tag::vizeroz_3));
}

// The JSON writer does the escaping, so quotes and line ends inside the program text reach the
// command unchanged.
std::string args(std::string_view text) { return R"({"text":)" + json::to_text(json::Value(text)) + "}"; }

// Binary mode keeps "\r\n" as it is on disk. A file that is missing reads as an empty string.
std::string read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

struct SaveProgram : ::testing::Test {
    void SetUp() override {
        folder = fs::temp_directory_path() / ("kelvorn-save-program-" + std::to_string(::getpid()));
        // Process ids are reused, so a folder left by an earlier run may still be here; the tests
        // count the files in it.
        fs::remove_all(folder);
        fs::create_directories(folder);
    }
    void TearDown() override { fs::remove_all(folder); }

    std::shared_ptr<FakeBackend> backend = std::make_shared<FakeBackend>();
    webview::Webview gate;
    ScriptedDialogs dialogs;
    WorkerPool pool;
    Shell shell{backend, gate, dialogs, [](const std::string&) {}, pool};
    fs::path folder;
};

TEST_F(SaveProgram, ARefusedTextGivesItsWholeChainAndNoDialog) {
    English english;
    // The text is a valid pack without a signature, so it gets its own advice to sign it, not the
    // message for a bad signature.
    const Reply unsigned_ = call(shell, "save_program", args(json::pretty(pack("dx"))));
    EXPECT_FALSE(unsigned_.ok);
    EXPECT_EQ(unsigned_.json, json::to_text(json::Value(
                                  "This is an unsigned template. Sign it with your key: “Sign with my key and check”.")));
    std::string broken = signed_file("dx");
    // The searched text is 14 characters long, so this is the first character of the signature.
    // Flipping its lowest bit, "0" to "1" for example, leaves the JSON readable and makes only the
    // signature wrong.
    broken[broken.find("\"signature\": \"") + 14] ^= 1;
    const Reply bad = call(shell, "save_program", args(broken));
    const std::string message = json::parse(bad.json).as_string();
    // Only the beginning is compared; the cause follows after the colon.
    EXPECT_TRUE(message.starts_with("Invalid signature or program definition: ")) << message;
    EXPECT_TRUE(dialogs.requests().empty());
    EXPECT_EQ(backend->active_reads, 0);
}

TEST_F(SaveProgram, TheDialogItsNameAndItsFilterInBothLanguages) {
    for (const bool english : {false, true}) {
        English language(english);
        // Cancelling still records the request, so its name and filter can be checked without
        // writing anything.
        dialogs.answer(DialogAnswer::cancelled());
        EXPECT_EQ(call(shell, "save_program", args(signed_file("DX_Award.2024"))).json, "null");
        const DialogRequest r = dialogs.requests().back();
        EXPECT_EQ(r.kind, DialogKind::save_file);
        // "_" and "." in the id both become "-"; the dots in the name belong to the added ending
        // alone.
        EXPECT_EQ(r.suggested_name, "DX-Award-2024.signed.json");
        ASSERT_EQ(r.filters.size(), 1u);
        EXPECT_EQ(r.filters[0], (Filter{english ? "kelvorn program" : "Program kelvorna", {"json"}}));
        EXPECT_FALSE(r.start_folder);
    }
    // One "-" per character, whatever it takes in bytes; a "-" stays.
    EXPECT_EQ(program_file_name("DX_Award 2024"), "DX-Award-2024.signed.json");
    EXPECT_EQ(program_file_name("sp9Ł"), "sp9-.signed.json");
    EXPECT_EQ(program_file_name("sp-9"), "sp-9.signed.json");
    EXPECT_TRUE(fs::is_empty(folder));
}

TEST_F(SaveProgram, TheTextIsWrittenAsSentOverAnExistingFile) {
    const fs::path target = folder / "award.signed.json";
    {
        std::ofstream(target) << "an older file, longer than the new one would be if it were only truncated ......";
    }
    // Its spacing and line ends exactly as they came.
    const std::string text = signed_file("dx") + "\r\n\n  ";
    // The text ends in a line end and spaces after the JSON. They must pass the check and still
    // reach the file, so a program that is parsed and written out again would fail here.
    dialogs.answer(DialogAnswer::chosen(target.string()));
    const Reply saved = call(shell, "save_program", args(text));
    ASSERT_TRUE(saved.ok) << saved.json;
    EXPECT_EQ(saved.json, json::to_text(json::Value(target.string())));
    EXPECT_EQ(read(target), text);
    // One entry in the folder: the write leaves no temporary file beside the target.
    EXPECT_EQ(std::distance(fs::directory_iterator(folder), fs::directory_iterator()), 1);

    English english;
    dialogs.answer(DialogAnswer::no_path());
    EXPECT_EQ(call(shell, "save_program", args(text)).json, R"("Invalid file path.")");
}

TEST_F(SaveProgram, APathThatIsNotUtf8IsWrittenAndShownWithReplacements) {
    // A Linux file name may hold any byte except "/" and zero, so FF is a valid name although it
    // is not UTF-8.
    const std::string name = (folder / "award\xff.json").string();
    dialogs.answer(DialogAnswer::chosen(name));
    const Reply saved = call(shell, "save_program", args(signed_file("dx")));
    ASSERT_TRUE(saved.ok) << saved.json;
    // EF BF BD is U+FFFD, the replacement character. It stands in the answer only, because JSON
    // text cannot carry the raw byte; the file itself is found under the raw name.
    EXPECT_EQ(json::parse(saved.json).as_string(), (folder / "award\xef\xbf\xbd.json").string());
    EXPECT_EQ(read(fs::path(name)), signed_file("dx"));
}

// Takes the place of the system's rename and fails as a system call does, with -1 and the reason
// in errno.
int refuse_rename(int, const char*, int, const char*) {
    errno = EROFS;
    return -1;
}

TEST_F(SaveProgram, AFailedWriteKeepsTheOldFileAndAnswersTheSystemsReason) {
    const fs::path target = folder / "award.signed.json";
    {
        std::ofstream(target) << "the old file";
    }
    {
        // Lives only in this block, so the saves further down meet the real calls and their own
        // errors.
        const base::MoveCallsForTesting refused(base::MoveCalls{nullptr, nullptr, &refuse_rename});
        dialogs.answer(DialogAnswer::chosen(target.string()));
        const Reply failed = call(shell, "save_program", args(signed_file("dx")));
        EXPECT_FALSE(failed.ok);
        // Built from the same error category, so the expected text follows the system's wording
        // instead of a fixed string.
        EXPECT_EQ(failed.json, json::to_text(json::Value(std::system_category().message(EROFS))));
    }
    // The new text may take the target's place only through the rename, so a refusal there leaves
    // the old content whole, with no half-written file beside it.
    EXPECT_EQ(read(target), "the old file");
    EXPECT_EQ(std::distance(fs::directory_iterator(folder), fs::directory_iterator()), 1);
    // A folder this user may not write to (the system call refuses; root may
    // write anywhere, so there the refused rename above stands for it).
    if (::geteuid() != 0) {
        // Read and execute without write: the old file can still be reached and read, but no new
        // name can be made in the folder.
        fs::permissions(folder, fs::perms::owner_read | fs::perms::owner_exec);
        dialogs.answer(DialogAnswer::chosen(target.string()));
        EXPECT_EQ(call(shell, "save_program", args(signed_file("dx"))).json,
                  json::to_text(json::Value(std::system_category().message(EACCES))));
        // Given back before the test ends, because removing the folder's content needs write
        // permission on it.
        fs::permissions(folder, fs::perms::owner_all);
        EXPECT_EQ(read(target), "the old file");
        EXPECT_EQ(std::distance(fs::directory_iterator(folder), fs::directory_iterator()), 1);
    }
    // A folder that is not there: the system's words alone, no path.
    dialogs.answer(DialogAnswer::chosen((folder / "none" / "a.json").string()));
    EXPECT_EQ(call(shell, "save_program", args(signed_file("dx"))).json,
              json::to_text(json::Value(std::system_category().message(ENOENT))));
}

}  // namespace
}  // namespace kelvorn::desktop::test
