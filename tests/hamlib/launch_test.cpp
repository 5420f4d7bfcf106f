// Daemon launch settings: their stored form and the checks before a start.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "hamlib/hamlib.hpp"
#include "i18n/i18n.hpp"
#include "../operating/support.hpp"

namespace kelvorn::hamlib {
namespace {

using operating::testing::check_cases;
using operating::testing::failure;

// An absent speed reads as 0, while a missing device or enabled key and an unknown key such as
// baud are refused.
TEST(LaunchForm, SpeedMayBeMissingOtherKeysMayNot) {
    check_cases<Launch>({
        {"whole", R"({"enabled":true,"model":1,"device":"/dev/ttyUSB0","speed":9600})", "",
         Launch{true, 1, "/dev/ttyUSB0", 9600}},
        {"no speed", R"({"enabled":false,"model":2,"device":"COM"})", "", Launch{false, 2, "COM", 0}},
        {"no device", R"({"enabled":false,"model":2}‸)", "missing field `device`"},
        {"no enabled", R"({"model":2,"device":"d"}‸)", "missing field `enabled`"},
        {"extra key", R"({"enabled":false,"model":2,"device":"d","baud"‸:1})",
         "unknown field `baud`, expected one of `enabled`, `model`, `device`, `speed`"},
    });
    // Writing does not mirror the lenient reading: a speed of 0 is written out, so a text read
    // without the key gains it when stored again.
    EXPECT_EQ(json::compact(Launch{true, 1, "/dev/ttyUSB0", 0}),
              R"({"enabled":true,"model":1,"device":"/dev/ttyUSB0","speed":0})");
}

TEST(RadioLaunchForm, BothMembersRequired) {
    // The nested launch has no speed, so the whole case also shows that the default of 0 holds one
    // level down.
    const std::string launch = R"({"enabled":true,"model":1,"device":"d"})";
    check_cases<RadioLaunch>({
        {"whole", R"({"radio":"IC-7300","launch":)" + launch + "}", "", RadioLaunch{"IC-7300", {true, 1, "d", 0}}},
        {"no radio", R"({"launch":)" + launch + "}‸", "missing field `radio`"},
        {"no launch", R"({"radio":""}‸)", "missing field `launch`"},
    });
    const RadioLaunch r{"IC-7300", {true, 3073, "/dev/ttyUSB1", 19200}};
    EXPECT_EQ(json::read_text<RadioLaunch>(json::compact(r)), r);
}

// The third row breaks two rules, model 0 and speed 7, and must report the model, so that check
// comes first.
TEST(LaunchCheck, RulesInOrder) {
    const bool was = i18n::english();
    i18n::set_english(true);
    struct Row {
        Launch launch;
        std::string message;
    };
    // Blanks around the device are dropped before it is judged: " -m2" is refused for its leading
    // dash, and three blanks count as no device. Control characters are refused as a single byte
    // (1b) and as the two-byte UTF-8 form of U+009F (c2 9f). A length of 256 passes, 257 does not.
    const std::vector<Row> rows = {
        {{false, 1, "/dev/ttyUSB0", 0}, ""},
        {{true, 1, "  /dev/ttyUSB0  ", 115200}, ""},
        {{true, 0, "", 7}, "Choose a model from Hamlib's list."},
        {{true, 1, "   ", 0}, ""},  // no device: a model that takes none
        {{true, 1, " -m2", 0}, "Choose the port of the device."},
        {{true, 1, "/dev/tty\x1b", 0}, "Choose the port of the device."},
        {{true, 1, "/dev/tty\xc2\x9f", 0}, "Choose the port of the device."},
        {{true, 1, std::string(256, 'd'), 0}, ""},
        {{true, 1, std::string(257, 'd'), 0}, "Choose the port of the device."},
        {{true, 1, "d", 1000}, "Unknown port speed."},
    };
    for (const Row& r : rows) EXPECT_EQ(failure([&] { check(r.launch); }), r.message) << json::compact(r.launch);
    i18n::set_english(false);
    // The message follows the language set when the check runs. Speed 1 is refused although 0
    // passes.
    EXPECT_EQ(failure([&] { check(Launch{true, 1, "d", 1}); }), "Nieznana prędkość portu.");
    i18n::set_english(was);
}

}  // namespace
}  // namespace kelvorn::hamlib
