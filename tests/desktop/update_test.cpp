// The update check's requests on a facade: where the state is read from and
// written to, and what an unconfigured build answers.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>

#include "base/file.hpp"
#include "desktop/logbook/update_state.hpp"
#include "http/http.hpp"
#include "json/json.hpp"
#include "store/tables.hpp"
#include "support.hpp"
#include "../support/english.hpp"

namespace kelvorn::desktop::test {
namespace {

// The base SetUp runs first because handlers_ belongs to it and fill_update adds the update
// requests to that object. Clearing the seam leaves no test server set, so the cases below see the
// build's own, unconfigured answer.
class UpdateRequests : public DesktopTest {
protected:
    void SetUp() override {
        DesktopTest::SetUp();
        http::set_seam(std::nullopt);
        fill_update(*handlers_);
    }
    fs::path state_file() const { return folder() / "update-check.json"; }
};

TEST_F(UpdateRequests, StateFromTheFileTheMetaKeyOrTheDefaults) {
    const kelvorn::test::InEnglish in_english;
    {
        // The inner block ends the Store's life before the facade is made on the same logbook.
        store::Store s = init();
        store::detail::set_meta_text(s.connection(), "update_check",
                                     R"({"enabled":false,"checked_on":"2026-01-01","announced":true,"latest":"0.50.0","url":null})");
    }
    auto d = facade();
    // No file: the older meta key of the logbook.
    update::State meta = update_state(*d);
    // Both values differ from the defaults, where enabled is true and latest is null, so they can
    // only have come from the meta record.
    EXPECT_FALSE(meta.enabled);
    EXPECT_EQ(meta.latest, "0.50.0");
    // The file wins once it exists.
    update::State file;
    // The file leaves enabled at its default and names a lower version than the meta record.
    // Equality with the whole state below shows that the file replaces the record and is not
    // merged with it.
    file.latest = "0.49.0";
    save_update_state(*d, file);
    EXPECT_EQ(update_state(*d), file);

    // A damaged file fails and is left as it is.
    std::string damaged = R"({"enabled":true,"surprise":1})";
    // The text is valid JSON and its enabled member is fine; the unknown member is what makes the
    // state unreadable.
    base::write_file_atomic(state_file(), damaged);
    try {
        (void)d->execute(request(R"({"command":"set_update_check","enabled":false})"));
        // Reached only when execute returns normally, so a request that ignores the damage fails
        // the test.
        ADD_FAILURE();
    } catch (const Error& e) {
        EXPECT_EQ(e.message(), "update state");
    }
    EXPECT_EQ(base::read_file(state_file(), 4096), damaged);
}

TEST_F(UpdateRequests, WithoutADatabaseNorAFileTheDefaults) {
    // The folder is made without init(), so both sources are absent and the state has to come from
    // the defaults.
    fs::create_directories(folder());
    auto d = facade();
    EXPECT_EQ(update_state(*d), update::State{});
}

TEST_F(UpdateRequests, AnUnconfiguredBuildAnswersTheViewAndSaysSoWhenForced) {
    const kelvorn::test::InEnglish in_english;
    init();
    auto d = facade();
    json::Value v = d->execute(request(R"({"command":"check_update"})"));
    // Comparing the text also fixes the member order and the nulls: with no latest version known,
    // newer is false.
    EXPECT_EQ(json::to_text(v), R"({"current":"0.48.1","enabled":true,"latest":null,"newer":false,"url":null})");
    // The state was written back unchanged.
    EXPECT_EQ(update::load_file(state_file()), update::State{});
    try {
        (void)d->execute(request(R"({"command":"check_update","now":true})"));
        ADD_FAILURE();
    } catch (const Error& e) {
        EXPECT_EQ(e.message(), "update check is not configured in this build");
    }
    // The switch still works after the forced check has failed, and both the answer and the file
    // show the new value.
    v = d->execute(request(R"({"command":"set_update_check","enabled":false})"));
    EXPECT_FALSE(v.find("enabled")->as_bool());
    EXPECT_FALSE(update::load_file(state_file())->enabled);
}

// Every check that answers saves the state, also when no request was made; its
// content is the state it read, whatever form the file had.
TEST_F(UpdateRequests, EveryCheckSavesTheState) {
    {
        store::Store s = init();
        store::detail::set_meta_text(s.connection(), "update_check",
                                     R"({"enabled":false,"checked_on":"2026-01-01","announced":true,"latest":"0.50.0","url":null})");
    }
    auto d = facade();
    update::State older;
    older.enabled = false;
    older.checked_on = "2026-01-01";
    older.announced = true;
    older.latest = "0.50.0";
    update::State own;
    own.checked_on = "2020-01-01";
    struct Case {
        const char* name;
        std::optional<std::string> file;  // none: no file yet
        update::State saved;
    };
    // The meta record stays in the database for both cases. In the second it says disabled, while
    // the expected state is enabled, so the file must win there too.
    const std::vector<Case> cases{
        {"switched off in the older meta record: the first check writes the file", std::nullopt, older},
        {"a file in a form of its own", "{ \"enabled\": true, \"checked_on\": \"2020-01-01\" }\n", own},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Without this the second case could start from the file the first one saved.
        fs::remove(state_file());
        if (c.file) base::write_file_atomic(state_file(), *c.file);
        (void)d->execute(request(R"({"command":"check_update"})"));
        EXPECT_EQ(update::load_file(state_file()), c.saved);
        // The second case's spaces and trailing newline are gone after the check: the saved bytes
        // are the compact form.
        EXPECT_EQ(base::read_file(state_file(), 4096), json::compact(c.saved));
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(folder())) names.push_back(e.path().filename().string());
        // Exactly one match means the state file is there and no temporary neighbour was left by
        // the atomic write.
        EXPECT_EQ(std::count_if(names.begin(), names.end(),
                                [](const std::string& n) { return n.starts_with("update-check.json") || n.starts_with(".update"); }),
                  1);
    }
}

// The argument is in milliseconds since 1970. 1'765'843'200'000 is 20438 whole days, so one
// millisecond less still belongs to the day before. For -1 the division must round down; rounding
// towards zero would give 1970-01-01.
TEST(UtcDay, Formats) {
    EXPECT_EQ(utc_day(0), "1970-01-01");
    EXPECT_EQ(utc_day(1'765'843'199'999), "2025-12-15");
    EXPECT_EQ(utc_day(1'765'843'200'000), "2025-12-16");
    EXPECT_EQ(utc_day(-1), "1969-12-31");
}

}  // namespace
}  // namespace kelvorn::desktop::test
