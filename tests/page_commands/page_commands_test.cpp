/*
 * Runs the page commands against a real store: making a logbook, renaming it and bringing contacts
 * back from the trash. The tests call a command, then read the outcome through the store's own
 * methods, so they check what was stored as well as what was returned. The contact tests share a
 * fixture that opens one logbook and adds live or trashed contacts by writing events. Messages are
 * compared in English, so the language has to be set before the call that fails.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "i18n/i18n.hpp"
#include "model/event.hpp"
#include "model/view.hpp"
#include "page_commands/page_commands.hpp"
#include "../store/support.hpp"
#include "../support/collection.hpp"
#include "../support/english.hpp"

namespace kelvorn::page_commands {
namespace {

using collection_support::contact;
using store::Store;
using store::testing_support::message_of;

class PageCommands : public store::testing_support::StoreTest {};

// In the braces the second value says whether the device joins an existing collection, the third
// is the log name and the fourth the listener flag. `context()` not throwing shows that a
// collection exists, in contrast to the joining case below.
TEST_F(PageCommands, InitMakesTheLogbookWithItsNameAndKind) {
    Store s = init(profile(), {"  laptop  ", false, std::string("  Klub SP5KAB "), true}, secure_);
    EXPECT_EQ(s.logbook_name(), "Klub SP5KAB");
    EXPECT_TRUE(s.listener());
    EXPECT_NO_THROW(s.context());
}

TEST_F(PageCommands, InitTwiceFailsWithTheStoresMessageAndChangesNothing) {
    {
        // The inner scope destroys the first store before the second `init`, so the refusal is
        // about the existing logbook and not about a store still open.
        Store first = init(profile(), {"laptop", false, std::string("Główny"), false}, secure_);
    }
    const std::string refused = message_of([&] { init(profile(), {"other", false, std::string("Inny"), true}, secure_); });
    EXPECT_NE(refused, "(no error)");
    Store again = Store::open_with_secure_store(profile(), secure_);
    EXPECT_EQ(again.logbook_name(), "Główny");
    EXPECT_FALSE(again.listener());
}

// Reads the raw setting, because a blank name must leave it absent, not stored as an empty text.
TEST_F(PageCommands, ABlankLogbookNameSetsNoName) {
    Store s = init(profile(), {"laptop", false, std::string(" \t "), false}, secure_);
    EXPECT_EQ(s.setting("logbook_name"), std::nullopt);
}

TEST_F(PageCommands, AJoiningDeviceIgnoresTheListenerAndTheName) {
    const kelvorn::test::InEnglish in_english;
    Store s = init(profile(), {"laptop", true, std::string("Klub"), true}, secure_);
    EXPECT_EQ(message_of([&] { s.context(); }).rfind("device has not joined a collection", 0), 0u);
    EXPECT_EQ(s.setting("listener"), std::nullopt);
    EXPECT_EQ(s.setting("logbook_name"), std::nullopt);
}

TEST_F(PageCommands, RenameTrimsAndRefusesABlankName) {
    Store s = init(profile(), {"laptop", false, std::nullopt, false}, secure_);
    i18n::set_english(true);
    EXPECT_EQ(message_of([&] { rename_logbook(s, "   "); }), "enter a log name");
    rename_logbook(s, "  Portable ");
    EXPECT_EQ(s.logbook_name(), "Portable");
}

class RestoreContacts : public PageCommands {
protected:
    void SetUp() override {
        PageCommands::SetUp();
        store_.emplace(init(profile(), {"laptop", false, std::nullopt, false}, secure_));
        i18n::set_english(true);
    }
    // The reverse of `SetUp`: the store goes before the base fixture it was opened from is torn
    // down.
    void TearDown() override {
        store_.reset();
        PageCommands::TearDown();
    }
    base::Uuid live(const std::string& call) {
        const base::Uuid id = base::Uuid::v4();
        store_->create_event(id, model::Change::put(contact(call)), {});
        return id;
    }
    // The deletion names the contact's current heads as its parents, so it follows the first
    // event; `live` passes none because its event starts the history.
    base::Uuid trashed(const std::string& call) {
        const base::Uuid id = live(call);
        store_->create_event(id, model::Change::deletion(), store_->view(id).heads());
        return id;
    }
    std::optional<Store> store_;
};

TEST_F(RestoreContacts, OneContactOutsideTheTrashRestoresNone) {
    // The live contact stands in the middle on purpose. A command that checked and restored one by
    // one would already have brought back the first before failing.
    const std::vector<base::Uuid> ids{trashed("DL1ABC"), live("OK1XYZ"), trashed("G4ABC")};
    EXPECT_EQ(message_of([&] { restore_contacts(*store_, ids); }), "the selection holds a contact that is not in the trash");
    EXPECT_TRUE(store_->view(ids[0]).deleted);
    EXPECT_TRUE(store_->view(ids[2]).deleted);
    EXPECT_EQ(store_->trashed().size(), 2u);
}

TEST_F(RestoreContacts, EveryContactComesBackWithItsContent) {
    const std::vector<base::Uuid> ids{trashed("DL1ABC"), trashed("G4ABC")};
    EXPECT_EQ(restore_contacts(*store_, ids), 2u);
    for (const base::Uuid& id : ids) {
        const model::QsoView v = store_->view(id);
        EXPECT_FALSE(v.deleted);
        // Stops the test here if the count is wrong, as the next line indexes the list. Restoring
        // shows up as a change of its own kind that carries the contact's content.
        ASSERT_EQ(v.variants.size(), 1u);
        EXPECT_EQ(v.variants[0].change.kind(), model::ChangeKind::restore);
    }
    EXPECT_EQ(store_->view(ids[1]).variants[0].change.qso()->call, "G4ABC");
    EXPECT_TRUE(store_->trashed().empty());
    EXPECT_EQ(restore_contacts(*store_, {}), 0u);
}

TEST_F(RestoreContacts, AnUnknownIdEndsWithTheStoresMessage) {
    EXPECT_EQ(message_of([&] { restore_contacts(*store_, {base::Uuid::v4()}); }), "QSO not found");
}

}  // namespace
}  // namespace kelvorn::page_commands
