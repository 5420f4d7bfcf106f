// save_package with scripted dialogs and a recording facade: the name request,
// the dialog, the publish request built here and the answer naming the folder.
#include <gtest/gtest.h>

#include "json/json.hpp"
#include "shell/commands.hpp"
#include "shell/dialogs.hpp"
#include "support.hpp"
#include "webview/webview.hpp"

namespace kelvorn::desktop::test {
namespace {

// Fixed, so that the whole request sent to the facade can be compared as text.
constexpr std::string_view PREVIEW = "67e55044-10b1-426f-9247-bb680e5fe0c8";

// GoogleTest builds a new fixture for each test, so scripted answers, shown dialogs and recorded
// commands start empty every time. The opener does nothing, as saving a package opens no address.
struct SavePackage : ::testing::Test {
    std::shared_ptr<FakeBackend> backend = std::make_shared<FakeBackend>();
    webview::Webview gate;
    ScriptedDialogs dialogs;
    WorkerPool pool;
    Shell shell{backend, gate, dialogs, [](const std::string&) {}, pool};

    // The doubled braces are how fmt writes a literal brace. The default "main" is the logbook the
    // shell accepts; another name is refused as a switched logbook.
    Reply save(std::string_view logbook = "main") {
        return call(shell, "save_package", fmt::format(R"({{"logbook":"{}","preview":"{}"}})", logbook, PREVIEW));
    }
    std::size_t publishes() { return backend->facade->count("publish_export"); }
};

TEST_F(SavePackage, SuggestsTheLogbookNameAndTheFallback) {
    auto& answers = backend->facade->answers;
    struct Case {
        // An empty function takes the answer away from the facade altogether, which is a different
        // failure from an answer that throws.
        std::function<json::Value(const json::Value&)> answer;  // none: not built
        std::string name;
    };
    // Every ".adi" at the end is cut, so "log.adi.adi" gives "log_paczka", while another ending
    // such as ".txt" stays. An error, a number in place of text, or no answer at all leaves the
    // bare "paczka": a missing name does not stop the save.
    const std::vector<Case> cases = {
        {[](const json::Value&) { return json::Value("Field_day_2026-12-13.adi"); }, "Field_day_2026-12-13_paczka"},
        {[](const json::Value&) { return json::Value("log.adi.adi"); }, "log_paczka"},
        {[](const json::Value&) { return json::Value("log.txt"); }, "log.txt_paczka"},
        {[](const json::Value&) -> json::Value { throw Error("no name"); }, "paczka"},
        {[](const json::Value&) { return json::Value(7); }, "paczka"},
        {nullptr, "paczka"},
    };
    for (const Case& c : cases) {
        if (c.answer)
            answers["adif_file_name"] = c.answer;
        else
            answers.erase("adif_file_name");
        // The answer has to be queued before the command asks for it. Cancelling ends the save
        // once the request with its suggested name has been recorded, which is all this loop looks
        // at.
        dialogs.answer(DialogAnswer::cancelled());
        EXPECT_EQ(save().json, "null");
        const DialogRequest r = dialogs.requests().back();
        EXPECT_EQ(r.kind, DialogKind::save_file);
        EXPECT_TRUE(r.filters.empty());
        EXPECT_EQ(r.suggested_name, c.name);
    }
    // Six cancelled dialogs must leave the facade without a single publish.
    EXPECT_EQ(publishes(), 0u);
}

TEST_F(SavePackage, PublishesIntoTheChosenFolderAndAnswersOnlyItsPath) {
    English english;
    auto& answers = backend->facade->answers;
    answers["adif_file_name"] = [](const json::Value&) { return json::Value("log.adi"); };
    answers["publish_export"] = [](const json::Value&) { return json::parse(R"({"id":"manifest"})"); };
    dialogs.answer(DialogAnswer::chosen("/tmp/pkg"));
    const Reply a = save();
    ASSERT_TRUE(a.ok) << a.json;
    // The facade answered with an id; the reply holds the chosen folder and nothing of that
    // answer.
    EXPECT_EQ(a.json, R"({"directory":"/tmp/pkg"})");
    // The request carries the folder and the preview but not the logbook, which is checked before
    // this point.
    const json::Value& sent = backend->facade->executed.back();
    EXPECT_EQ(json::to_text(sent), R"({"command":"publish_export","directory":"/tmp/pkg","preview":")" +
                                       std::string(PREVIEW) + "\"}");

    struct Refusal {
        DialogAnswer answer;
        std::string message;
    };
    // The byte FF never occurs in UTF-8, so the second folder is a path that cannot be passed on
    // as JSON text.
    const std::vector<Refusal> refusals = {
        {DialogAnswer::no_path(), "Invalid path."},
        {DialogAnswer::chosen("/tmp/bad\xff"), "Saving the package was interrupted."},
    };
    // Taken after the successful save, so the later comparison shows that neither refusal reached
    // the facade.
    const std::size_t before = publishes();
    for (const Refusal& r : refusals) {
        dialogs.answer(r.answer);
        EXPECT_EQ(save().json, json::to_text(json::Value(r.message)));
    }
    EXPECT_EQ(publishes(), before);

    // The facade's refusal passes as its outermost message.
    answers["publish_export"] = [](const json::Value&) -> json::Value {
        // The inner error is the cause. Only the outer text may show up in the reply, so "File
        // exists" must be absent from it.
        throw Error("export needs a new directory; existing directories are never overwritten", Error("File exists"));
    };
    dialogs.answer(DialogAnswer::chosen("/tmp/pkg"));
    EXPECT_EQ(save().json, R"("export needs a new directory; existing directories are never overwritten")");

    {
        English polish(false);
        dialogs.answer(DialogAnswer::no_path());
        EXPECT_EQ(save().json, R"("Nieprawidłowa ścieżka.")");
        dialogs.answer(DialogAnswer::chosen("/tmp/bad\xff"));
        EXPECT_EQ(save().json, R"("Zapis paczki został przerwany.")");
    }
}

TEST_F(SavePackage, ASwitchedLogbookGetsTheLeaseTextAndNoDialog) {
    English english;
    // Compared with the count afterwards, to show that the refusal comes before any dialog.
    const std::size_t shown = dialogs.requests().size();
    EXPECT_EQ(save("old").json, R"("logbook changed; reopen this view")");
    EXPECT_EQ(dialogs.requests().size(), shown);
}

}  // namespace
}  // namespace kelvorn::desktop::test
