// The page's first-run, rename and trash-restore commands through the facade's
// own slots, on a real store.
#include <gtest/gtest.h>

#include "i18n/i18n.hpp"
#include "support.hpp"

namespace kelvorn::desktop::test {
namespace {

class PageSlots : public DesktopTest {
protected:
    std::shared_ptr<Desktop> built() {
        fs::create_directories(folder());
        return Desktop::with_secure_store(folder(), secure_);
    }
    static std::string failure(Desktop& d, std::string_view text) {
        try {
            d.execute(request(text));
        } catch (const Error& e) {
            return e.message();
        }
        return {};
    }
};

TEST_F(PageSlots, InitCreatesTheLogbookAndAnswersTheSnapshot) {
    auto d = built();
    json::Value snapshot =
        d->execute(request(R"({"command": "init", "name": "  Shack  ", "join_device": false, "logbook": "Field day"})"));
    ASSERT_TRUE(snapshot.is_object());
    EXPECT_EQ(d->logbook_name(), "Field day");
    EXPECT_EQ(json::to_text(snapshot), json::to_text(d->snapshot()));
    // A second init finds the logbook there and leaves it as it was.
    EXPECT_NE(failure(*d, R"({"command": "init", "name": "Other", "join_device": false})"), "");
    EXPECT_EQ(d->logbook_name(), "Field day");
}

TEST_F(PageSlots, AJoiningDeviceStoresNoNameAndTheRenameFollowsTheStore) {
    {
        auto d = built();
        d->execute(request(R"({"command": "init", "name": "Shack", "join_device": true, "logbook": "Ignored"})"));
        EXPECT_EQ(d->logbook_name(), std::nullopt);
    }
    fs::remove_all(folder());
    auto d = built();
    d->execute(request(R"({"command": "init", "name": "Shack", "join_device": false, "logbook": "   "})"));
    // A blank logbook name is not stored: the store's default name shows.
    EXPECT_EQ(d->logbook_name(), "Osobisty");
    json::Value renamed = d->execute(request(R"({"command": "rename_logbook", "name": " Contest "})"));
    EXPECT_TRUE(renamed.is_object());
    EXPECT_EQ(d->logbook_name(), "Contest");
    i18n::set_english(true);
    EXPECT_EQ(failure(*d, R"({"command": "rename_logbook", "name": "  "})"), "enter a log name");
    i18n::set_english(false);
    EXPECT_EQ(d->logbook_name(), "Contest");
}

TEST_F(PageSlots, RestoreContactsCountsAndChecksBeforeWriting) {
    auto d = built();
    d->execute(request(R"({"command": "init", "name": "Shack", "join_device": false})"));
    EXPECT_EQ(json::to_text(d->execute(request(R"({"command": "restore_contacts", "ids": []})"))), R"({"restored":0})");
    EXPECT_EQ(failure(*d, R"({"command": "restore_contacts", "ids": ["67e55044-10b1-426f-9247-bb680e5fe0c8"]})"),
              "QSO not found");
}

}  // namespace
}  // namespace kelvorn::desktop::test
