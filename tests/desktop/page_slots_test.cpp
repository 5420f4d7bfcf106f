// The page's first-run, rename and trash-restore commands through the facade's
// own slots, on a real store.
#include <gtest/gtest.h>

#include <fmt/core.h>

#include <string>
#include <vector>

#include "../support/collection.hpp"
#include "i18n/i18n.hpp"
#include "model/event.hpp"
#include "support.hpp"

namespace kelvorn::desktop::test {
namespace {

// Sends the page's init, rename_logbook and restore_contacts requests to a facade whose folder
// starts without a logbook, then reopens the store to see what was written. The first tests cover
// a first run that succeeds, is refused and retried, or joins another log, and the limits on a
// log's name. A derived fixture goes on from a finished init with three contacts and checks that a
// restore takes the whole selection or nothing. Refusals are compared as text, so the language is
// set to English for each test.
class PageSlots : public DesktopTest {
protected:
    void SetUp() override {
        DesktopTest::SetUp();
        i18n::set_english(true);
    }
    void TearDown() override {
        i18n::set_english(false);
        DesktopTest::TearDown();
    }
    // Makes the folder but no logbook, so the facade starts in the state of a first run. Tests
    // that delete the folder call this again to get a fresh one.
    std::shared_ptr<Desktop> built() {
        fs::create_directories(folder());
        return Desktop::with_secure_store(folder(), secure_);
    }
    // Returns the message of a refusal, or an empty string when the command goes through, so a
    // command that wrongly succeeds shows up as a mismatch.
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
    // The device name is stored without its surrounding blanks, and the answer must equal a
    // snapshot taken right afterwards.
    json::Value snapshot =
        d->execute(request(R"({"command": "init", "name": "  Shack  ", "join_device": false, "logbook": "Field day"})"));
    ASSERT_TRUE(snapshot.is_object());
    EXPECT_EQ(d->logbook_name(), "Field day");
    EXPECT_EQ(json::to_text(snapshot), json::to_text(d->snapshot()));
    EXPECT_EQ(d->open().identity().device.name, "Shack");
    EXPECT_EQ(secure_->size(), 1u);
    // Kept to show that the refused second init creates no new identity: the name alone would not
    // reveal a changed id.
    const base::Uuid device = d->open().identity().device.id;
    // A second init finds the logbook there and leaves it, its identity and the
    // keyring as they were.
    EXPECT_EQ(failure(*d, R"({"command": "init", "name": "Other", "join_device": false, "logbook": "Other"})"),
              "File exists");
    EXPECT_EQ(d->logbook_name(), "Field day");
    EXPECT_EQ(d->open().identity().device.id, device);
    EXPECT_EQ(d->open().identity().device.name, "Shack");
    EXPECT_EQ(secure_->size(), 1u);
}

// A refused first run leaves an empty folder and no key behind, so the first-run
// screen can simply try again.
TEST_F(PageSlots, ARefusedInitLeavesNothingAndCanBeRetried) {
    struct Case {
        const char* what;
        std::string request;
        std::string message;
    };
    const std::string long_name(65, 'x');
    const std::vector<Case> cases = {
        {"blank device name", R"({"command": "init", "name": "   ", "join_device": false})",
         "device name must contain 1..64 bytes"},
        {"logbook name too long",
         fmt::format(R"({{"command": "init", "name": "Shack", "join_device": false, "logbook": "{}"}})", long_name),
         "the log name is too long"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(folder());
        auto d = built();
        EXPECT_EQ(failure(*d, c.request), c.message);
        EXPECT_FALSE(fs::exists(folder() / store::DATABASE_FILE));
        EXPECT_EQ(secure_->size(), 0u);
        // The retry uses the same facade that has just refused, so the refusal must not leave it
        // unusable.
        d->execute(request(R"({"command": "init", "name": "Shack", "join_device": false, "logbook": "Club"})"));
        EXPECT_EQ(d->logbook_name(), "Club");
        EXPECT_EQ(secure_->size(), 1u);
        // The successful retry put a key into this store. The next case expects none after its
        // refusal, so it gets an empty one.
        secure_ = std::make_shared<secure_store::MemorySecureStore>();
    }
}

TEST_F(PageSlots, AJoiningDeviceTakesNeitherNameNorKindAndALogbookOfBlanksHasTheDefaultName) {
    struct Case {
        const char* request;
        std::optional<std::string> name;
        bool listener;
    };
    // A joining device ignores both the log name and the listener flag it is sent, so it has no
    // name yet and is no listener.
    const Case cases[] = {
        {R"({"command": "init", "name": "Shack", "join_device": true, "logbook": "Ignored", "listener": true})",
         std::nullopt, false},
        {R"({"command": "init", "name": "Shack", "join_device": false, "logbook": "SWL", "listener": true})", "SWL",
         true},
        // A blank logbook name is not stored: the store's default name shows.
        {R"({"command": "init", "name": "Shack", "join_device": false, "logbook": "   "})", "Osobisty", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.request);
        fs::remove_all(folder());
        auto d = built();
        d->execute(request(c.request));
        EXPECT_EQ(d->logbook_name(), c.name);
        store::Store s = d->open();
        EXPECT_EQ(s.listener(), c.listener);
        // The listener setting is written only when it is true; an ordinary logbook has no such
        // setting at all.
        EXPECT_EQ(s.setting("listener").has_value(), c.listener);
        // Only "SWL" is a stored name. "Osobisty" is supplied when nothing is stored, and appears
        // in Polish although the fixture has set English.
        EXPECT_EQ(s.setting("logbook_name").has_value(), c.name && *c.name != "Osobisty");
    }
}

TEST_F(PageSlots, RenameTrimsAndRefusesBlankAndOverlongNames) {
    auto d = built();
    d->execute(request(R"({"command": "init", "name": "Shack", "join_device": false})"));
    json::Value renamed = d->execute(request(R"({"command": "rename_logbook", "name": " Contest "})"));
    EXPECT_TRUE(renamed.is_object());
    EXPECT_EQ(d->logbook_name(), "Contest");
    // Counted in characters: 64 two-byte letters are a good name, 65 ASCII ones are not.
    std::string polish;
    // 64 letters of two bytes make 128 bytes, so a limit counted in bytes would refuse this name.
    for (int i = 0; i < 64; ++i) polish += "ł";
    // The doubled backslash leaves the escape \t in the request, which the JSON parser turns into
    // a tab; the name is then nothing but white space.
    const std::pair<std::string, std::string> refused[] = {
        {"", "enter a log name"}, {"  \\t ", "enter a log name"}, {std::string(65, 'x'), "the log name is too long"}};
    for (const auto& [name, message] : refused) {
        SCOPED_TRACE(name);
        EXPECT_EQ(failure(*d, fmt::format(R"({{"command": "rename_logbook", "name": "{}"}})", name)), message);
        EXPECT_EQ(d->logbook_name(), "Contest");
    }
    d->execute(request(fmt::format(R"({{"command": "rename_logbook", "name": "{}"}})", polish)));
    EXPECT_EQ(d->logbook_name(), polish);
}

// Starts from a finished logbook with three live contacts. Their ids are kept in the order of the
// call signs, which the tests rely on when they pair ids_[i] with a call.
class RestoreContacts : public PageSlots {
protected:
    void SetUp() override {
        PageSlots::SetUp();
        d_ = built();
        d_->execute(request(R"({"command": "init", "name": "Shack", "join_device": false})"));
        store::Store s = d_->open();
        for (const char* call : {"DL1AAA", "DL2BBB", "DL3CCC"}) {
            const base::Uuid id = base::Uuid::v4();
            s.create_event(id, model::Change::put(collection_support::contact(call)), {});
            ids_.push_back(id);
        }
    }
    // Passes the contact's current heads as the parents of the deletion, whereas the first event
    // of a new contact has none.
    void trash(const base::Uuid& id) {
        store::Store s = d_->open();
        s.create_event(id, model::Change::deletion(), s.view(id).heads());
    }
    // Returns either the answer as JSON text or the refusal's message, so one comparison covers
    // both outcomes. An empty selection becomes an empty list.
    std::string restore(const std::vector<base::Uuid>& ids) {
        std::string list;
        for (const base::Uuid& id : ids) list += (list.empty() ? "\"" : ",\"") + id.to_string() + "\"";
        const std::string text = fmt::format(R"({{"command": "restore_contacts", "ids": [{}]}})", list);
        try {
            return json::to_text(d_->execute(request(text)));
        } catch (const Error& e) {
            return e.message();
        }
    }
    std::shared_ptr<Desktop> d_;
    std::vector<base::Uuid> ids_;
};

TEST_F(RestoreContacts, OneContactOutsideTheTrashRestoresNone) {
    trash(ids_[0]);
    trash(ids_[2]);
    // The live one sits between two trashed ones: nothing is written before the
    // whole selection is checked.
    EXPECT_EQ(restore(ids_), "the selection holds a contact that is not in the trash");
    EXPECT_EQ(d_->open().trashed().size(), 2u);
    // An id the log does not know has its own message, and the trashed contact named before it
    // must stay in the trash as well.
    EXPECT_EQ(restore({ids_[0], base::Uuid::v4()}), "QSO not found");
    EXPECT_EQ(d_->open().trashed().size(), 2u);
    // An empty selection is no error; it restores nothing and says so.
    EXPECT_EQ(restore({}), R"({"restored":0})");
}

TEST_F(RestoreContacts, TheTrashedContentComesBackWithOneHead) {
    trash(ids_[0]);
    trash(ids_[2]);
    // The ids are given in reverse order of creation; each contact must still get back its own
    // content.
    EXPECT_EQ(restore({ids_[2], ids_[0]}), R"({"restored":2})");
    store::Store s = d_->open();
    EXPECT_TRUE(s.trashed().empty());
    const char* calls[] = {"DL1AAA", "DL2BBB", "DL3CCC"};
    // The loop also covers the contact that was never trashed, which must come through unchanged.
    // A single head shows that the restore followed on from the deletion and left no competing
    // branch.
    for (std::size_t i = 0; i < ids_.size(); ++i) {
        const model::QsoView v = s.view(ids_[i]);
        ASSERT_NE(v.qso(), nullptr) << calls[i];
        EXPECT_EQ(json::compact(*v.qso()), json::compact(collection_support::contact(calls[i])));
        EXPECT_EQ(v.heads().size(), 1u);
    }
    // Restored once: a second restore finds them outside the trash.
    EXPECT_EQ(restore({ids_[0]}), "the selection holds a contact that is not in the trash");
}

TEST_F(RestoreContacts, AnIdNamedTwiceIsRestoredOnce) {
    trash(ids_[1]);
    // The repeated id counts once. Handled twice, it would no longer be in the trash the second
    // time, or would gain a second head.
    EXPECT_EQ(restore({ids_[1], ids_[1]}), R"({"restored":1})");
    EXPECT_TRUE(d_->open().trashed().empty());
    EXPECT_EQ(d_->open().view(ids_[1]).heads().size(), 1u);
}

}  // namespace
}  // namespace kelvorn::desktop::test
