// The export package commands through Desktop::execute on a real logbook:
// their answers, their refusals and the change signal after each.
#include <gtest/gtest.h>

#include "entry_support.hpp"
#include "export/export.hpp"
#include "i18n/i18n.hpp"
#include "json/json.hpp"
#include "../store/support.hpp"

namespace kelvorn::desktop::test {
namespace {

namespace fs = std::filesystem;

// A recipe with a single export, by-station. Any other recipe name, such as "nope" below, has to
// be refused.
constexpr std::string_view NEUTRAL =
    "format: vizeroz/2\nid: kelvorn.adif\nname: Eksport ADIF\nversion: 1\nrole: participant\nexports:\n"
    "  - id: by-station\n    name: Według znaku nadawanego\n    format: adif\n    group_by: [station_call]\n"
    "    required_fields: [CALL, STATION_CALLSIGN, BAND, MODE, QSO_DATE, TIME_ON]\n";

class ExportSlots : public EntryTest {
protected:
    void SetUp() override {
        EntryTest::SetUp();
        // The expected messages in this fixture are plain English strings, so the language is set
        // for the whole test and put back in TearDown.
        i18n::set_english(true);
        // Puts the real export handlers into the slots before the facade is made, so the tests run
        // the actual commands and not fakes.
        fill_export(*handlers_);
        make_logbook();
        Seams seams{handlers_, clock_.clock(), wall_};
        desk_ = Desktop::with_seams(folder(), secure_, seams);
        desk_->set_change_handler([n = changes_] { n->fetch_add(1); });
    }
    void TearDown() override {
        i18n::set_english(false);
        EntryTest::TearDown();
    }
    base::Uuid add(model::Qso q) { return open().create_contacts_with({std::move(q)}, store::quiet).front(); }
    // Doubled braces are how fmt writes a literal brace. The recipe name goes in unescaped and
    // must be plain text, while the selection is inserted as ready JSON.
    Outcome prepare(std::string_view recipe = "by-station", std::string_view selection = "{}") {
        return run(fmt::format(R"({{"command":"prepare_export","source":{{"kind":"yaml","text":{}}},"recipe":"{}","selection":{}}})",
                               json::to_text(json::Value(std::string(NEUTRAL))), recipe, selection));
    }
    Outcome publish(std::string_view preview, const fs::path& directory) {
        // The path is written out as a JSON string, so characters that need escaping do not break
        // the request.
        return run(fmt::format(R"({{"command":"publish_export","preview":"{}","directory":{}}})", preview,
                               json::to_text(json::Value(directory.string()))));
    }

    // 2026-05-01T08:30:12.250Z
    std::shared_ptr<base::ManualClock> wall_ = std::make_shared<base::ManualClock>(1'777'624'212'250);
    std::shared_ptr<std::atomic<int>> changes_ = std::make_shared<std::atomic<int>>(0);
};

TEST_F(ExportSlots, PreparesAndPublishesWithASignalAfterEachFailedOrNot) {
    add(collection_support::contact());
    struct Step {
        std::string what;
        std::function<Outcome()> run;
        std::string message;  // empty: succeeds
    };
    // Filled by the prepare step and read by the publish steps. They capture it by reference, so
    // the order of the table matters: a publish placed before prepare would send an empty id.
    std::string id;
    const std::vector<Step> steps = {
        {"publish first", [&] { return publish(base::Uuid::v4().to_string(), root_ / "a"); },
         "prepare an export preview first"},
        {"unknown recipe", [&] { return prepare("nope"); }, "export recipe not found"},
        {"bad selection", [&] { return prepare("by-station", R"({"qso_ids":[1]})"); },
         "invalid type: integer `1`, expected a formatted UUID string"},
        {"prepare", [&] {
             Outcome o = prepare();
             if (o.ok) id = o.answer.find("id")->as_string();
             return o;
         },
         ""},
        {"publish", [&] { return publish(id, root_ / "pkg"); }, ""},
        {"publish again into the same folder", [&] { return publish(id, root_ / "pkg"); },
         "export needs a new directory; existing directories are never overwritten"},
    };
    int expected = 0;
    for (const Step& s : steps) {
        const Outcome o = s.run();
        // Each step is counted first and the unreadable request is taken back below, so the
        // expected totals after the six steps are 1, 2, 2, 3, 4 and 5. Refused commands signal as
        // well.
        ++expected;
        if (s.message.empty()) {
            EXPECT_TRUE(o.ok) << s.what << ": " << o.message;
        } else {
            EXPECT_FALSE(o.ok) << s.what;
            // Compares only the common length, so the actual message may go on after the expected
            // text.
            EXPECT_EQ(o.message.substr(0, std::min(o.message.size(), s.message.size())),
                      s.message.substr(0, std::min(o.message.size(), s.message.size())))
                << s.what << ": " << o.message;
        }
        // A request that is not read runs no command and signals nothing.
        if (s.what == "bad selection") --expected;
        EXPECT_EQ(changes_->load(), expected) << s.what;
    }
    const Outcome again = prepare();
    ASSERT_TRUE(again.ok);
    const json::Value& m = again.answer;
    // The time comes from the manual clock given to the facade, which makes it exact down to the
    // 250 milliseconds.
    EXPECT_EQ(m.find("created_at")->as_string(), "2026-05-01T08:30:12.250+00:00");
    EXPECT_TRUE(m.find("ready")->as_bool());
    // The value form: keys in byte order, the whole manifest.
    EXPECT_EQ(json::to_text(*m.find("selection")),
              R"({"activity_ids":[],"filter":{"bands":[],"end_utc":null,"modes":[],"start_utc":null},"qso_ids":null,"station_callsign":""})");
    // Still the files of the one successful publish: the second attempt on this folder was refused
    // and added nothing.
    EXPECT_EQ(store::testing_support::names_in(root_ / "pkg").size(), 3u);
}

}  // namespace
}  // namespace kelvorn::desktop::test
