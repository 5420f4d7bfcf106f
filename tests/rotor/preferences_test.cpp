// The rotator settings: defaults, the stored form and the checks with their order.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "i18n/i18n.hpp"
#include "rotor/rotor.hpp"
#include "../operating/support.hpp"

namespace kelvorn::rotor {
namespace {

using operating::testing::check_cases;
using operating::testing::failure;

// A row holds a name, the text and an error, followed by the expected settings when the text is
// accepted. Missing keys and a null connection both give the defaults, while an unknown key or
// variant is refused by name. 65536 is one more than a 16-bit port can hold. In the refused texts
// the ‸ stands right after the key or value complained about.
TEST(RotorForm, MissingKeysTakeDefaults) {
    Preferences external;
    external.connection = Connection::external;
    external.min_az = -180;
    Preferences parked;
    parked.park_azimuth = 270;
    parked.antennas = {"Yagi", "Moxon"};
    check_cases<Preferences>({
        {"empty", "{}", "", Preferences{}},
        {"null connection", R"({"connection":null})", "", Preferences{}},
        {"external", R"({"connection":"external","min_az":-180})", "", external},
        {"parked", R"({"park_azimuth":270,"antennas":["Yagi","Moxon"]})", "", parked},
        {"unknown connection", R"({"connection":"remote"‸})",
         "unknown variant `remote`, expected `local` or `external`"},
        {"extra key", R"({"enabled":true,"speed"‸:1})",
         "unknown field `speed`, expected one of `enabled`, `connection`, `host`, `port`, `min_az`, `max_az`, "
         "`park_azimuth`, `park_on_exit`, `antennas`"},
        {"port too large", R"({"port":65536‸})", "invalid value: integer `65536`, expected u16"},
    });
}

// The seven keys leave out connection and antennas, which are written only when set or not empty.
// Unset limits and an unset parking position are written as null instead.
TEST(RotorForm, DefaultsWriteSevenKeys) {
    EXPECT_EQ(json::compact(Preferences{}),
              R"({"enabled":false,"host":"127.0.0.1","port":4533,"min_az":null,"max_az":null,)"
              R"("park_azimuth":null,"park_on_exit":false})");
    // The round trip sets the two keys that the default form omits, so it also shows that they are
    // written. A parking position of 0 must come back as 0, not as unset.
    Preferences full;
    full.enabled = true;
    full.connection = Connection::local;
    full.min_az = -90;
    full.max_az = 450;
    full.park_azimuth = 0;
    full.park_on_exit = true;
    full.antennas = {"Yagi"};
    EXPECT_EQ(json::read_text<Preferences>(json::compact(full)), full);
}

TEST(RotorCheck, RulesInOrder) {
    // The language is a global setting, so the previous value is kept and put back at the end for
    // the tests that follow.
    const bool was = i18n::english();
    i18n::set_english(true);
    const std::string address = "Enter the rotctld address and port.";
    const std::string local = "Use a local address for a rotator on this computer.";
    const std::string limits = "Enter both azimuth limits from minimum to maximum, or leave both blank.";
    // change is applied to default settings and message is what validate() must say; an empty
    // message means the settings are accepted.
    struct Row {
        std::string name;
        std::function<void(Preferences&)> change;
        std::string message;
    };
    // The inner lambda copies lo and hi, since they are gone when limits_of returns. The limit
    // rows show a lowest minimum of -360 and a widest range of 720: 0..720 and -360..360 pass,
    // -10..720 spans 730 and fails, and 90..90 fails because the minimum must lie below the
    // maximum.
    auto limits_of = [](std::int16_t lo, std::int16_t hi) {
        return [lo, hi](Preferences& p) {
            p.min_az = lo;
            p.max_az = hi;
        };
    };
    const std::vector<Row> rows = {
        {"defaults", [](Preferences&) {}, ""},
        {"spaces", [](Preferences& p) { p.host = "   "; }, address},
        {"254 bytes", [](Preferences& p) { p.host = std::string(254, 'h'); }, address},
        {"253 bytes, port 1",
         [](Preferences& p) {
             // 253 bytes is the longest host accepted and 1 the lowest port; the rows with 254
             // bytes and with port 0 are just outside.
             p.host = std::string(253, 'h');
             p.port = 1;
         },
         ""},
        {"tab", [](Preferences& p) { p.host = "host\t"; }, address},
        {"U+0085", [](Preferences& p) { p.host = "host\xc2\x85"; }, address},
        {"port 0", [](Preferences& p) { p.port = 0; }, address},
        {"spaced localhost, local",
         [](Preferences& p) {
             // Spaces around a host are ignored, yet a tab or the control character U+0085 in it
             // is refused rather than trimmed away.
             p.host = "  localhost ";
             p.connection = Connection::local;
         },
         ""},
        {"lan host, local",
         [](Preferences& p) {
             // The same address passes in the two rows below. Only an explicit choice of local
             // demands a local host; leaving the choice open does not.
             p.host = "10.1.1.5";
             p.connection = Connection::local;
         },
         local},
        {"lan host, external",
         [](Preferences& p) {
             p.host = "10.1.1.5";
             p.connection = Connection::external;
         },
         ""},
        {"lan host, no choice", [](Preferences& p) { p.host = "10.1.1.5"; }, ""},
        {"LOCALHOST, local",
         [](Preferences& p) {
             // The name is compared without regard to case.
             p.host = "LOCALHOST";
             p.connection = Connection::local;
         },
         ""},
        {"[::1], local",
         [](Preferences& p) {
             p.host = "[::1]";
             p.connection = Connection::local;
         },
         ""},
        {"127.0.0.2, local",
         [](Preferences& p) {
             p.host = "127.0.0.2";
             p.connection = Connection::local;
         },
         local},
        {"min alone", [](Preferences& p) { p.min_az = 0; }, limits},
        {"-360..360", limits_of(-360, 360), ""},
        {"-361..0", limits_of(-361, 0), limits},
        {"0..720", limits_of(0, 720), ""},
        {"-10..720", limits_of(-10, 720), limits},
        {"90..90", limits_of(90, 90), limits},
        {"park 360", [](Preferences& p) { p.park_azimuth = 360; }, ""},
        {"park 361", [](Preferences& p) { p.park_azimuth = 361; }, "Parking position must be between 0 and 360°."},
        {"park on exit without azimuth", [](Preferences& p) { p.park_on_exit = true; },
         "Enter a parking position first."},
    };
    for (const Row& r : rows) {
        // Each row starts from fresh defaults, so one row's change cannot cause the next row's
        // message.
        Preferences p;
        r.change(p);
        EXPECT_EQ(failure([&] { p.validate(); }), r.message) << r.name;
    }
    i18n::set_english(was);
}

TEST(RotorCheck, ManagesHamlibOnlyForLoopbackUnlessExternal) {
    Preferences p;
    // An IPv6 loopback address counts without brackets and with spaces around it.
    p.host = " ::1 ";
    EXPECT_TRUE(p.manages_hamlib());
    // An explicit external choice overrides the loopback host, which is still set here.
    p.connection = Connection::external;
    EXPECT_FALSE(p.manages_hamlib());
    // Cleared so that the last answer comes from the empty host and not from the external choice.
    p.connection.reset();
    p.host = "";
    EXPECT_FALSE(p.manages_hamlib());
}

}  // namespace
}  // namespace kelvorn::rotor
