// The radio settings: defaults, the stored form and the endpoint of the radio
// the operating context names.
#include <gtest/gtest.h>

#include <string>

#include "rig/rig.hpp"
#include "../operating/support.hpp"

namespace kelvorn::rig {
namespace {

using operating::testing::check_cases;

// Fixes how the radio settings are read from JSON, written back and resolved to one endpoint.
// Reading fills missing top-level keys with defaults but rejects unknown ones, and writing leaves
// out empty radios and a false tune. The last test follows a rig name through own() and
// for_radio() to the host and port to use.
TEST(RigForm, MissingKeysTakeDefaults) {
    Preferences tuned;
    tuned.tune = true;
    tuned.radios = {{"Base", "10.0.0.1", 4532}};
    check_cases<Preferences>({
        {"empty", "{}", "", Preferences{}},
        {"radios and tune", R"({"radios":[{"name":"Base","host":"10.0.0.1","port":4532}],"tune":true})", "", tuned},
        {"sixth key", R"({"enabled":true,"poll"‸:1})",
         "unknown field `poll`, expected one of `enabled`, `host`, `port`, `radios`, `tune`"},
        {"radio without port", R"({"radios":[{"name":"Base","host":"h"}‸]})", "missing field `port`"},
    });
    const Preferences defaults;
    EXPECT_FALSE(defaults.enabled);
    EXPECT_EQ(defaults.host, "127.0.0.1");
    EXPECT_EQ(defaults.port, 4532);
}

TEST(RigForm, EmptyRadiosAndTuningOffAreLeftOut) {
    EXPECT_EQ(json::compact(Preferences{}), R"({"enabled":false,"host":"127.0.0.1","port":4532})");
    // Reading the shortened text back must restore the keys that were left out.
    EXPECT_EQ(json::read_text<Preferences>(json::compact(Preferences{})), Preferences{});
    Preferences p;
    p.tune = true;
    p.radios = {{"Base", "h", 1}};
    EXPECT_EQ(json::compact(p),
              R"({"enabled":false,"host":"127.0.0.1","port":4532,"radios":[{"name":"Base","host":"h","port":1}],)"
              R"("tune":true})");
}

TEST(RigEndpoint, FirstChoiceOfMyRigDecides) {
    Preferences p;
    p.enabled = true;
    p.tune = true;
    p.host = "  10.0.0.9 ";
    p.port = 4600;
    // "Base" and "BASE" differ only in case, so the earlier entry wins for "base". The blank name
    // must never match, not even a blank rig.
    p.radios = {{"Base", " 10.0.0.1 ", 4532}, {" portable ", "10.0.0.2", 4533}, {"BASE", "10.0.0.3", 4534},
                {"   ", "10.0.0.4", 4535}};
    // The order in the rig text decides, not the order of the list: PORTABLE comes first here,
    // although Base is the first entry.
    ASSERT_NE(p.own("PORTABLE; Base"), nullptr);
    EXPECT_EQ(p.own("PORTABLE; Base")->host, "10.0.0.2");
    EXPECT_EQ(p.own("base")->host, " 10.0.0.1 ");
    EXPECT_EQ(p.own(""), nullptr);
    EXPECT_EQ(p.own("   "), nullptr);

    // An unknown rig falls back to the general endpoint, trimmed.
    const Preferences general = p.for_radio("Unknown");
    EXPECT_EQ(general.host, "10.0.0.9");
    EXPECT_EQ(general.port, 4600);
    EXPECT_TRUE(general.radios.empty());
    EXPECT_TRUE(general.enabled);
    EXPECT_TRUE(general.tune);

    const Preferences base = p.for_radio("base, portable");
    EXPECT_EQ(base.host, "10.0.0.1");
    EXPECT_EQ(base.port, 4532);
    EXPECT_TRUE(base.radios.empty());
    EXPECT_TRUE(base.enabled);
    EXPECT_TRUE(base.tune);
}

}  // namespace
}  // namespace kelvorn::rig
