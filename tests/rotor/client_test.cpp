// The rotator client against a scripted rotctld on 127.0.0.1: the exact lines
// sent, the status after, and the texts of the replies.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <clocale>
#include <cmath>
#include <filesystem>
#include <limits>
#include <string>

#include "../support/scripted_daemon.hpp"
#include "base/error.hpp"
#include "i18n/i18n.hpp"
#include "json/json.hpp"
#include "rotor/client.hpp"
#include "store/tables.hpp"

namespace kelvorn::rotor {
namespace {

using test_support::Answer;
using test_support::ScriptedDaemon;

// Checks the rotator client by the lines it sends and the state it leaves behind. A ScriptedDaemon
// plays rotctld and records what it receives, a Held<Status> carries the rotation limits in and
// the target out, and failure() turns a thrown Error into text to compare. The turn table runs
// both in the default locale and in one with a decimal comma, since numbers on the wire must not
// change with it. The last tests need no daemon and cover number parsing, angle fitting and the
// JSON records.
const Timeouts SHORT{100, nullptr};

// Returns an empty string when nothing is thrown, so an empty expected text in the tables means
// success. Only Error is caught; another exception still fails the test.
std::string failure(const std::function<void()>& f) {
    try {
        f();
    } catch (const Error& e) {
        return e.full_message();
    }
    return {};
}

Preferences at(std::uint16_t port) {
    Preferences p;
    p.enabled = true;
    p.port = port;
    return p;
}

class RotorClient : public ::testing::Test {
protected:
    void SetUp() override { i18n::set_english(true); }
    void TearDown() override { i18n::set_english(false); }
};

struct TurnCase {
    std::optional<std::pair<double, double>> limits;
    double bearing;
    std::string sent;  // empty: nothing is sent
    // The compass bearing kept in the status, which can differ from the angle sent: 270 goes out
    // as -90.0 within -180 to 180 but is kept as 270.
    std::optional<double> target;
};

void run_turn_table() {
    // The bearing is first brought into one turn and then shifted by 360 if the limits need it. So
    // 420 is sent as 60 although 420 would fit in 0 to 450, and 30 becomes 390 where the range
    // starts at 90. For 0 to 180, neither 270 nor -90 fits, so the turn is refused. 359.5 is sent
    // with its fraction but kept as 360, while an exact 360 is kept as 0.
    const std::vector<TurnCase> cases{
        {std::pair{-180.0, 180.0}, 270, "P -90.0 0.0", 270},
        {std::pair{0.0, 450.0}, 30, "P 30.0 0.0", 30},
        {std::pair{0.0, 450.0}, 420, "P 60.0 0.0", 60},
        {std::pair{90.0, 450.0}, 30, "P 390.0 0.0", 30},
        {std::nullopt, -90, "P 270.0 0.0", 270},
        {std::pair{0.0, 360.0}, 360, "P 360.0 0.0", 0},
        {std::pair{0.0, 360.0}, 359.5, "P 359.5 0.0", 360},
        {std::pair{0.0, 180.0}, 270, "", std::nullopt},
    };
    for (const TurnCase& c : cases) {
        // A new daemon for each case, so received() holds that case's line alone.
        ScriptedDaemon daemon([](const std::string&) { return Answer{{"RPRT 0\n"}}; });
        base::Held<Status> status;
        status.update([&](Status& s) {
            if (c.limits) {
                s.min_az = c.limits->first;
                s.max_az = c.limits->second;
            }
        });
        const Status before = status.copy();
        const std::string error = failure([&] { turn(at(daemon.port()), status, c.bearing); });
        if (c.sent.empty()) {
            EXPECT_EQ(error, "The target is outside the rotation limits configured in Hamlib.");
            // The refusal must come before connecting, not from the daemon's answer.
            EXPECT_EQ(daemon.connections(), 0);
            EXPECT_EQ(status.copy(), before);
            continue;
        }
        EXPECT_EQ(error, "") << c.bearing;
        EXPECT_EQ(daemon.received(), std::vector<std::string>{c.sent}) << c.bearing;
        EXPECT_EQ(status.copy().target, c.target) << c.bearing;
    }
}

TEST_F(RotorClient, TurnTableSendsTheFittedBearing) { run_turn_table(); }

TEST_F(RotorClient, TurnTableUnderAPolishLocale) {
    // The shell sets the process locale, and Polish writes a decimal comma.
    std::string dir = (std::filesystem::path(::testing::TempDir()) / "kelvorn-locale-XXXXXX").string();
    // mkdtemp replaces the X characters in place, so dir holds the real directory name from here
    // on.
    ASSERT_NE(::mkdtemp(dir.data()), nullptr);
    const std::string made =
        "localedef -i pl_PL -f UTF-8 " + dir + "/pl_PL.UTF-8 >/dev/null 2>&1";
    if (std::system(made.c_str()) != 0) GTEST_SKIP() << "localedef cannot make pl_PL.UTF-8 here";
    ::setenv("LOCPATH", dir.c_str(), 1);
    // LOCPATH has to be set before this call, as it tells the C library where to look for the
    // locale just built.
    const char* set = std::setlocale(LC_ALL, "pl_PL.UTF-8");
    if (!set) {
        ::unsetenv("LOCPATH");
        GTEST_SKIP() << "pl_PL.UTF-8 cannot be set";
    }
    run_turn_table();
    EXPECT_EQ(number("12.5"), 12.5);
    // The locale belongs to the whole process, so it is put back for the tests that follow.
    std::setlocale(LC_ALL, "C");
    ::unsetenv("LOCPATH");
    std::filesystem::remove_all(dir);
}

TEST_F(RotorClient, TurnRefusals) {
    base::Held<Status> status;
    {
        ScriptedDaemon daemon([](const std::string&) { return Answer{{"RPRT 0\n"}}; });
        EXPECT_EQ(failure([&] { turn(at(daemon.port()), status, std::nan("")); }), "There is no bearing.");
        EXPECT_EQ(failure([&] { turn(at(daemon.port()), status, std::numeric_limits<double>::infinity()); }),
                  "There is no bearing.");
        // NaN and infinity are refused before a connection is opened.
        EXPECT_EQ(daemon.connections(), 0);
    }
    struct Case {
        std::string reply;
        std::string error;
    };
    // Trailing blanks and a carriage return are ignored, but the doubled space in "RPRT  0" is not
    // taken as success and the line itself becomes the error. Code -21 gives the same text as the
    // client's own limit check, while -1 points to the controller.
    for (const Case& c : std::vector<Case>{
             {"RPRT -21\n", "The target is outside the rotation limits configured in Hamlib."},
             {"RPRT  0\n", "RPRT  0"},
             {"RPRT -1\n",
              "rotctld could not reach the rotator (code -1). Check the controller is on and connected."},
             {"RPRT 0  \r\n", ""},
         }) {
        ScriptedDaemon daemon([&](const std::string&) { return Answer{{c.reply}}; });
        const Status before = status.copy();
        EXPECT_EQ(failure([&] { turn(at(daemon.port()), status, 45); }), c.error) << c.reply;
        if (!c.error.empty()) {
            // A turn the daemon rejects must not leave a target behind.
            EXPECT_EQ(status.copy(), before) << c.reply;
        }
    }
}

TEST_F(RotorClient, StopClearsTheTurnAndParkNeedsAPosition) {
    // The reply is no valid status line, yet stop() still succeeds and clears the turn.
    ScriptedDaemon daemon([](const std::string&) { return Answer{{"anything\n"}}; });
    base::Held<Status> status;
    status.update([](Status& s) {
        s.target = 90;
        s.commanded_azimuth = 90;
    });
    stop(at(daemon.port()), status);
    EXPECT_EQ(daemon.received(), std::vector<std::string>{"S"});
    EXPECT_FALSE(status.copy().target);
    EXPECT_FALSE(status.copy().commanded_azimuth);
    // These settings hold no parking position, so park() refuses.
    EXPECT_EQ(failure([&] { park(at(daemon.port()), status); }), "Enter a parking position first.");
}

TEST_F(RotorClient, CapsReadsTheFirstLabelOfEach) {
    auto daemon_of = [](std::string caps, std::string state) {
        return std::make_unique<ScriptedDaemon>([caps, state](const std::string& line) {
            return Answer{{line == "+\\dump_caps" ? caps : state}};
        });
    };
    {
        // The two limits come under different labels, "Minimum Azimuth:" and "max_az=", and must
        // still be joined into one range.
        auto d = daemon_of("dump_caps:\nCaps dump for model:\t1\nModel name:\t\tDummy\nMfg name:\t\tHamlib\nRPRT 0\n",
                           "dump_state:\nMinimum Azimuth: -180.000000\nmax_az=180\nRPRT 0\n");
        EXPECT_EQ(caps("127.0.0.1", d->port(), SHORT), (Caps{"Hamlib Dummy", std::pair{-180.0, 180.0}}));
    }
    {
        // The first "Model name:" counts even when it is empty, so the later one is not used and
        // the call fails.
        auto d = daemon_of("Model name:\nModel name: Later\nRPRT 0\n", "RPRT 0\n");
        EXPECT_EQ(failure([&] { (void)caps("127.0.0.1", d->port(), SHORT); }), "rotctld did not name the rotator.");
    }
    // Equal limits or a missing maximum give no range, but the model is still returned. In the
    // third state "x" is no number, so min_az supplies the lower limit.
    for (const std::string& state : {std::string("Minimum Azimuth: 10\nMaximum Azimuth: 10\nRPRT 0\n"),
                                     std::string("Minimum Azimuth: 10\nRPRT 0\n"),
                                     std::string("Minimum Azimuth: x\nmin_az=0\nmax_az=90\nRPRT 0\n")}) {
        auto d = daemon_of("Model name: Dummy\nRPRT 0\n", state);
        const Caps found = caps("127.0.0.1", d->port(), SHORT);
        EXPECT_EQ(found.model, "Dummy");
        if (state.find("min_az=0") != std::string::npos) {
            // A first label without a number gives way to the other label.
            EXPECT_EQ(found.limits, (std::pair{0.0, 90.0}));
        } else {
            EXPECT_FALSE(found.limits) << state;
        }
    }
}

TEST_F(RotorClient, ExtendedRepliesAreBoundedAt2000Lines) {
    // The closing RPRT line counts too: 1999 lines plus it make exactly 2000 and pass, 2000 plus
    // it are one too many.
    for (std::size_t lines : {1999u, 2000u}) {
        std::string reply;
        for (std::size_t i = 0; i < lines; ++i) reply += "Model name: x\n";
        reply += "RPRT 0\n";
        ScriptedDaemon daemon([&](const std::string&) { return Answer{{reply}}; });
        Link link = connect("127.0.0.1", daemon.port());
        const std::string error = failure([&] { (void)query(link, "+\\dump_caps\n"); });
        EXPECT_EQ(error, lines == 1999 ? "" : "rotctld response too long") << lines;
    }
}

TEST_F(RotorClient, PositionReplies) {
    struct Case {
        Answer answer;
        std::string error;
    };
    // Both lines must be finite numbers, and the error quotes the one that is not, even when it is
    // empty. A closed connection and a silent daemon get different texts.
    const std::vector<Case> cases{
        {Answer{{"+12.5\n-3e0\n"}}, ""},
        {Answer{{"nan\n0.0\n"}}, "rotctld position: nan"},
        {Answer{{"\n0.0\n"}}, "rotctld position: "},
        {Answer{{"10\ninf\n"}}, "rotctld position: inf"},
        {Answer{{}, {}, true}, "rotctld closed the connection."},
        {Answer{{}}, "rotctld is running, but the rotator controller does not answer it. Check the controller is on "
                     "and connected, and the COM port, model and speed in the rotator settings."},
    };
    for (const Case& c : cases) {
        ScriptedDaemon daemon([&](const std::string&) { return c.answer; });
        // The short timeout keeps the case without an answer from waiting for the default one.
        Link link = connect("127.0.0.1", daemon.port(), SHORT);
        std::pair<double, double> got;
        EXPECT_EQ(failure([&] { got = read(link); }), c.error);
        if (c.error.empty()) {
            EXPECT_EQ(got, (std::pair{12.5, -3.0}));
        }
    }
}

TEST_F(RotorClient, ConnectionFailureNamesTheAddress) {
    // Nothing is started on this port, so the connection is refused. The message shows the host
    // without its spaces.
    const std::uint16_t port = net::free_loopback_port();
    EXPECT_EQ(failure([&] { (void)caps(" 127.0.0.1 ", port, SHORT); }),
              "No connection to rotctld at 127.0.0.1:" + std::to_string(port) + ". Is rotctld running?");
}

TEST(RotorNumbers, FromTextAndFitting) {
    EXPECT_EQ(number("+1.5"), 1.5);
    EXPECT_EQ(number("-0.25"), -0.25);
    EXPECT_EQ(number("1e2"), 100.0);
    // The whole text must be one finite number: spaces, a decimal comma, a second sign or trailing
    // letters make it fail.
    for (const char* bad : {"", "+", "+-1", "1,5", " 1", "1 ", "nan", "inf", "1x"}) EXPECT_FALSE(number(bad)) << bad;
    // 360 itself is kept by reduced(), so a rotator can be sent to its upper end, while 720
    // becomes 0; circular() folds 360 to 0 as well.
    EXPECT_EQ(reduced(360), 360);
    EXPECT_EQ(reduced(-90), 270);
    EXPECT_EQ(reduced(720), 0);
    EXPECT_EQ(circular(360), 0);
    EXPECT_EQ(turn_command(-12.5, 0), "P -12.5 0.0\n");
}

TEST(RotorRecords, ConfigurationAndParkingReadStrictly) {
    auto configuration = [](std::string_view text) { return json::read_text<Configuration>(text); };
    auto parking = [](std::string_view text) { return json::read_text<Parking>(text); };
    const Configuration c = configuration(
        R"({"connection": "local", "host": "localhost", "port": 4533, "min_az": -180, "max_az": null,
            "launch": {"enabled": false, "model": 1, "device": "/dev/null"}})");
    EXPECT_EQ(c.connection, Connection::local);
    EXPECT_EQ(c.min_az, -180);
    // An explicit null is read as no limit.
    EXPECT_FALSE(c.max_az);
    ASSERT_TRUE(c.launch);
    EXPECT_EQ(c.launch->model, 1u);
    EXPECT_THROW((void)configuration(R"({"connection": "local", "host": "h"})"), Error);
    EXPECT_THROW((void)configuration(R"({"connection": "local", "host": "h", "port": 1, "extra": 1})"), Error);
    EXPECT_THROW((void)configuration(R"({"connection": "nearby", "host": "h", "port": 1})"), Error);
    // on_exit is required, while azimuth may be missing or null; both then mean no position.
    EXPECT_THROW((void)parking(R"({"azimuth": 90})"), Error);
    EXPECT_EQ(parking(R"({"on_exit": true})"), (Parking{std::nullopt, true}));
    EXPECT_EQ(parking(R"({"azimuth": null, "on_exit": false})"), (Parking{std::nullopt, false}));
    // A repeated key is an error even when both values agree.
    EXPECT_THROW((void)parking(R"({"on_exit": true, "on_exit": true})"), Error);
}

}  // namespace
}  // namespace kelvorn::rotor
