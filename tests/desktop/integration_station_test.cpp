// Debian's rotctld (the dummy rotator, model 1) through Desktop::execute: the
// daemon the facade keeps, its poller, turning, stopping and parking on exit.
// Turns stay within 20° (the dummy turns about 6.6°/s).
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "../support/ports.hpp"
#include "../support/real_component.hpp"
#include "../support/rigctld.hpp"
#include "entry_support.hpp"
#include "i18n/i18n.hpp"
#include "rotor/client.hpp"

namespace kelvorn::desktop::test {
namespace {

using namespace std::chrono_literals;

// Polls every 20 ms and tests the condition before the clock, so a condition that already holds
// passes whatever the limit. A timeout gives false and not a test failure, so callers wrap the
// call in an assertion.
bool eventually(const std::function<bool()>& ready, std::chrono::seconds limit = 20s) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!ready()) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

// The dummy's azimuth as it reports it now.
double azimuth_of(std::uint16_t port) {
    // Asks the daemon over a connection of its own, so the answer does not depend on the desktop's
    // poller or its stored status.
    rotor::Link link = rotor::connect("127.0.0.1", port);
    return rotor::read(link).first;
}

// Gives each test a logbook with the station commands, English messages and a runtime directory of
// its own. The environment variable and the language belong to the whole process, so TearDown has
// to put both back.
class IntegrationStation : public EntryTest {
protected:
    void SetUp() override {
        if (auto why = test_support::Rigctld::missing("rotctld")) KELVORN_REAL_COMPONENT_UNAVAILABLE(*why);
        EntryTest::SetUp();
        fill_station(*handlers_);
        i18n::set_english(true);
        runtime_ = root_ / "runtime";
        fs::create_directories(runtime_);
        // An optional keeps a variable that was unset apart from one that was set to an empty
        // string.
        if (const char* old = ::getenv("XDG_RUNTIME_DIR")) old_runtime_ = old;
        ::setenv("XDG_RUNTIME_DIR", runtime_.c_str(), 1);
        make_logbook();
    }
    void TearDown() override {
        // The desktop ends before the environment is restored, so its shutdown still sees the
        // test's runtime directory. The pointer is null when SetUp stopped early.
        if (desk_) desk_->deactivate();
        desk_.reset();
        if (old_runtime_)
            ::setenv("XDG_RUNTIME_DIR", old_runtime_->c_str(), 1);
        else
            ::unsetenv("XDG_RUNTIME_DIR");
        i18n::set_english(false);
        EntryTest::TearDown();
    }
    // A local rotator with the dummy daemon kept by the facade.
    std::uint16_t configure_local(const std::string& host, const std::string& limits) {
        // The limits argument is spliced in as raw JSON members, for example "min_az": 0,
        // "max_az": 180. Doubled braces are literal ones for fmt. The checks below are EXPECT
        // because a fatal assertion cannot be used in a function that returns a value.
        const std::uint16_t port = test_support::private_port(test_support::ROTCTLD_LOW, test_support::ROTCTLD_HIGH);
        const Outcome o = run(fmt::format(
            R"({{"command": "configure_rotor", "configuration": {{"connection": "local", "host": "{}", "port": {}, {}, )"
            R"("launch": {{"enabled": true, "model": 1, "device": "/dev/null"}}}}}})",
            host, port, limits));
        EXPECT_TRUE(o.ok) << o.message;
        const Outcome on = run(R"({"command": "rotor_options", "enabled": true})");
        EXPECT_TRUE(on.ok) << on.message;
        return port;
    }
    // Each call copies the status at that moment, so two calls in one expression may see different
    // polls.
    rotor::Status status() { return desk()->station.rotor_status.copy(); }

    fs::path runtime_;
    std::optional<std::string> old_runtime_;
};

TEST_F(IntegrationStation, ALocalRotatorRunsItsDaemonAndIsFollowed) {
    for (const std::string host : {"127.0.0.1", "localhost", "::1"}) {
        const std::uint16_t port = configure_local(host, R"("min_az": -180, "max_az": 180)");
        // The poller can reach the daemon's port a moment before the daemon's own watch calls it running.
        ASSERT_TRUE(eventually([&] {
            return status().connected && status().model &&
                   desk()->station.rotctld_status.copy().state == hamlib::State::running;
        })) << host;
        const hamlib::DaemonStatus daemon = desk()->station.rotctld_status.copy();
        EXPECT_EQ(daemon.state, hamlib::State::running) << host;
        EXPECT_TRUE(daemon.pid) << host;
        const rotor::Status s = status();
        // Whichever loopback name was configured, the daemon is reached at the IPv4 loopback
        // address.
        EXPECT_EQ(s.address, "127.0.0.1:" + std::to_string(port)) << host;
        EXPECT_EQ(s.model, "Hamlib Dummy");
        EXPECT_EQ(s.min_az, -180);
        EXPECT_EQ(s.max_az, 180);
        ASSERT_TRUE(run(R"({"command": "rotor_options", "enabled": false})").ok);
        // Checked with no wait: switching off has to have let go of the daemon by the time the
        // command returns, before the next host is configured.
        EXPECT_FALSE(desk()->station.rotctld.filled());
    }
}

TEST_F(IntegrationStation, TurnStopAndTheLimits) {
    (void)configure_local("127.0.0.1", R"("min_az": -180, "max_az": 180)");
    // The limits are awaited too, because choosing -20 for a bearing of 340 depends on the range.
    ASSERT_TRUE(eventually([&] { return status().connected && status().min_az; }));
    std::atomic<int> changes{0};
    desk()->set_change_handler([&] { ++changes; });
    ASSERT_TRUE(run(R"({"command": "rotor_turn", "bearing": 340})").ok);
    // With a range of -180 to 180, bearing 340 is sent as 340 - 360 = -20, while the target shown
    // to the user stays 340.
    EXPECT_EQ(status().commanded_azimuth, -20);
    EXPECT_EQ(status().target, 340);
    ASSERT_TRUE(eventually([&] { return !status().target; }));
    EXPECT_GT(changes.load(), 0);
    EXPECT_NEAR(*status().azimuth, 340, 3.5);

    ASSERT_TRUE(run(R"({"command": "rotor_turn", "bearing": 0})").ok);
    // From 340 to 0 is 20°, about 3 s at 6.6°/s. Stopping after 1.2 s leaves the rotator about 8°
    // on its way, near 348, well inside the bounds checked at the end.
    std::this_thread::sleep_for(1200ms);
    ASSERT_TRUE(run(R"({"command": "rotor_stop"})").ok);
    EXPECT_FALSE(status().target);
    // The first pause lets the poller pick up the resting position. A rotator still turning would
    // move about 10° during the second one, far beyond the 0.5° allowed.
    std::this_thread::sleep_for(1500ms);
    const double stopped = *status().azimuth;
    std::this_thread::sleep_for(1500ms);
    EXPECT_NEAR(*status().azimuth, stopped, 0.5);
    // Stopped on the way: neither back at 340 nor at 0.
    EXPECT_GT(stopped, 341.0);
    EXPECT_LT(stopped, 359.5);
}

TEST_F(IntegrationStation, LimitsTheDaemonReportsRefuseATurnWithoutSending) {
    (void)configure_local("127.0.0.1", R"("min_az": 0, "max_az": 180)");
    // The refusal rests on the limits in the status, so the turn is asked for once they have
    // arrived. Neither 270 nor its equivalent -90 lies within 0 to 180.
    ASSERT_TRUE(eventually([&] { return status().max_az == 180.0; }));
    const Outcome o = run(R"({"command": "rotor_turn", "bearing": 270})");
    EXPECT_EQ(o.message, "The target is outside the rotation limits configured in Hamlib.");
    EXPECT_FALSE(status().target);
}

TEST_F(IntegrationStation, IdentityAndModelsOfTheRealDaemon) {
    // This daemon belongs to the test and no rotator is configured, so identifying works from a
    // host and port alone.
    test_support::Rigctld daemon(1, "/dev/null", {}, "rotctld");
    const Outcome id = run(fmt::format(R"({{"command": "rotor_identify", "host": "127.0.0.1", "port": {}}})", daemon.port()));
    ASSERT_TRUE(id.ok) << id.message;
    EXPECT_EQ(json::to_text(id.answer), R"({"model":"Hamlib Dummy"})");
    const Outcome models = run(R"({"command": "hamlib_models", "tool": "rotor"})");
    ASSERT_TRUE(models.ok) << models.message;
    // The exact text ties the test to the installed Hamlib; a system with another version needs
    // another value here.
    EXPECT_EQ(models.answer.find("version")->as_string(), "Hamlib 4.5.4");
    // The id, maker and name must match in the same entry, not spread over several.
    bool dummy = false;
    for (const json::Value& m : models.answer.find("models")->as_array())
        dummy = dummy || (m.find("id")->as_u64() == 1 && m.find("maker")->as_string() == "Hamlib" &&
                          m.find("name")->as_string() == "Dummy");
    EXPECT_TRUE(dummy);
}

TEST_F(IntegrationStation, ParkingOnExitTurnsAnExternalDaemon) {
    // The test owns this daemon, so it outlives the desktop's shutdown and can still be asked for
    // its position.
    test_support::Rigctld daemon(1, "/dev/null", {}, "rotctld");
    const Outcome on = run(fmt::format(
        R"({{"command": "rotor", "preferences": {{"enabled": true, "connection": "external", "port": {}, )"
        R"("park_azimuth": 15, "park_on_exit": true}}}})",
        daemon.port()));
    ASSERT_TRUE(on.ok) << on.message;
    ASSERT_TRUE(eventually([&] { return status().connected; }));
    desk()->prepare_shutdown();
    // Passing 1° proves that the parking command was sent; the test does not wait for the full
    // turn to 15°.
    ASSERT_TRUE(eventually([&] { return azimuth_of(daemon.port()) > 1.0; }, 10s));
}

}  // namespace
}  // namespace kelvorn::desktop::test
