// The preset and operating-context arms: which polling hooks each calls, the
// first preset shown active, and a failure after a committed write.
#include <gtest/gtest.h>

#include "entry_support.hpp"
#include "equipment/equipment.hpp"
#include "rig/rig.hpp"
#include "rotor/rotor.hpp"
#include "../support/english.hpp"

namespace kelvorn::desktop::test {
namespace {

// Replaces the polling hooks with recorders, so no poller starts and each test can compare the
// calls, in order, with what it expects.
class PresetArms : public EntryTest {
protected:
    void SetUp() override {
        EntryTest::SetUp();
        handlers_->rig_poll = [this](Desktop&, store::Store& s, const rig::Preferences& p) {
            // The command's store is still open and usable here.
            (void)s.operating();
            // The host is recorded with the hook's name, so a case also checks which preferences
            // were handed over.
            calls_.push_back("rig_poll " + p.host);
        };
        handlers_->rotor_poll = [this](Desktop&, const rotor::Preferences& p) { calls_.push_back("rotor_poll " + p.host); };
        handlers_->follow_rig = [this](Desktop&, store::Store&) { calls_.push_back("follow_rig"); };
    }
    std::string context() { return operating_json(); }
    std::vector<std::string> calls_;
};

TEST_F(PresetArms, EachCommandCallsItsHooks) {
    make_logbook();
    // The name is sent with spaces around it; the answer below must carry it trimmed to Home.
    Outcome saved = run(fmt::format(R"({{"command": "save_preset", "name": "  Home  ", "operating": {}}})", context()));
    ASSERT_TRUE(saved.ok) << saved.message;
    // Saving a preset from the current context changes nothing that is polled, so no hook runs.
    EXPECT_TRUE(calls_.empty());
    // The first preset is active in the answer already.
    const json::Value* active = saved.answer.find("active_activity");
    ASSERT_TRUE(active && active->is_object());
    EXPECT_EQ(active->find("name")->as_string(), "Home");
    const std::string id = active->find("id")->as_string();

    struct Case {
        std::string request;
        std::vector<std::string> hooks;
    };
    equipment::Hardware hw;
    // Two different hosts, so a mix-up of radio and rotator preferences would show in the recorded
    // calls.
    hw.rig.host = "10.0.0.2";
    hw.rotor.host = "10.0.0.3";
    // The cases share one logbook and run in order. The delete stands last because the update and
    // the activation need the same id to exist.
    const Case cases[] = {
        {fmt::format(R"({{"command": "update_preset", "id": "{}", "name": "Home", "operating": {}}})", id, context()),
         {"follow_rig"}},
        {fmt::format(R"({{"command": "activate_preset", "id": "{}"}})", id), {"follow_rig"}},
        {fmt::format(R"({{"command": "set_operating", "operating": {}}})", context()), {"follow_rig"}},
        {fmt::format(R"({{"command": "save_equipment_preset", "name": "Field", "operating": {}, "hardware": {}}})",
                     context(), json::compact(hw)),
         {"rig_poll 10.0.0.2", "rotor_poll 10.0.0.3"}},
        {fmt::format(R"({{"command": "delete_preset", "id": "{}"}})", id), {}},
    };
    for (const Case& c : cases) {
        // Drops the calls of the case before, so the comparison covers this request alone.
        calls_.clear();
        Outcome o = run(c.request);
        ASSERT_TRUE(o.ok) << c.request << ": " << o.message;
        // Each of these commands answers with the same 35 top-level fields; a field added to the
        // answer changes this number.
        EXPECT_EQ(o.answer.as_object().size(), 35u);
        // Comparing whole lists also fixes the order, radio before rotator, and for the delete
        // demands that no hook ran.
        EXPECT_EQ(calls_, c.hooks) << c.request;
    }
    // The hardware sent with the equipment preset has become the stored one. The pointer gives
    // read a store it can bind to, alive until the end of the statement.
    EXPECT_EQ(equipment::Hardware::read(*std::make_unique<store::Store>(open())).rig.host, "10.0.0.2");
}

TEST_F(PresetArms, AFailedPlacementLeavesThePresetStored) {
    make_logbook();
    // The trigger is part of the database, so the command meets it on its own connection. It makes
    // each insert into settings fail.
    open().connection().execute(
        "CREATE TRIGGER refuse_place BEFORE INSERT ON settings BEGIN SELECT RAISE(ABORT, 'no placement'); END");
    Outcome o = run(fmt::format(R"({{"command": "save_preset", "name": "Home", "operating": {}, "here": true}})",
                                context()));
    EXPECT_FALSE(o.ok);
    EXPECT_NE(o.message.find("no placement"), std::string::npos) << o.message;
    // The command failed, yet the preset is there: it was committed before the placement was
    // tried, and the later failure does not undo it.
    ASSERT_EQ(open().presets().size(), 1u);
    EXPECT_EQ(open().presets().front().name, "Home");
}

TEST_F(PresetArms, RefusalsOfTheStoreAreTheCommandsErrors) {
    make_logbook();
    const std::string activate = fmt::format(R"({{"command": "activate_preset", "id": "{}"}})", base::Uuid::v4().to_string());
    // In the raw string \t reaches the parser as a JSON escape, so the name is a single tab, which
    // counts as no name.
    const std::string save = fmt::format(R"({{"command": "save_preset", "name": "\t", "operating": {}}})", context());
    EXPECT_EQ(run(activate).message, "nie znaleziono przygotowanych ustawień");
    EXPECT_EQ(run(save).message, "nieprawidłowa nazwa ustawień");
    {
        // English lasts for this block; the same two requests gave Polish messages just before it.
        const kelvorn::test::InEnglish in_english;
        EXPECT_EQ(run(activate).message, "prepared settings not found");
        EXPECT_EQ(run(save).message, "invalid preset name");
    }
    // A refused command must not touch polling, so none of the four runs recorded a hook.
    EXPECT_TRUE(calls_.empty());
}

}  // namespace
}  // namespace kelvorn::desktop::test
