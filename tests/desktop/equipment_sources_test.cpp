// What a logbook offers the equipment editor of another one to copy: one
// source per profile, with the hardware as the station would use it.
#include <gtest/gtest.h>

#include "desktop/station/radio_names.hpp"
#include "entry_support.hpp"
#include "equipment/equipment.hpp"

namespace kelvorn::desktop::test {
namespace {

// A member that must be there.
const json::Value& at(const json::Value& v, std::string_view key) {
    const json::Value* found = v.find(key);
    if (!found) throw Error("no " + std::string(key));
    return *found;
}

class EquipmentSources : public EntryTest {
protected:
    static operating::Operating profile(std::string_view rig, std::vector<std::string> antennas) {
        operating::Operating o;
        o.station_callsign = "SP1ABC";
        o.operator_ = "SP1ABC";
        o.band = "20m";
        o.mode = "SSB";
        o.tx_pwr = "100";
        o.my_rig = std::string(rig);
        operating::RadioEquipment radio{std::string(rig), "100", {}};
        for (std::string& a : antennas) radio.antennas.push_back(operating::Antenna{std::move(a), {"20m"}});
        o.equipment.push_back(std::move(radio));
        return o;
    }
};

TEST_F(EquipmentSources, OnePerProfileWithTheLaunchHandedToAFreeRadioInMemoryOnly) {
    EXPECT_EQ(json::to_text(desk()->equipment_sources("main")), "[]");  // no database yet
    make_logbook();
    EXPECT_EQ(json::to_text(desk()->equipment_sources("main")), "[]");  // no profiles
    {
        store::Store s = open();
        s.set_logbook_name("Home");
        equipment::Hardware hardware;
        // IC-7300 has an endpoint of its own; the launch saved without a radio name
        // goes to the next name no entry carries.
        hardware.rig.radios.push_back(rig::Radio{"IC-7300", "127.0.0.1", 4532});
        hardware.rig_launch.push_back(hamlib::RadioLaunch{"", hamlib::Launch{true, 3073, "/dev/ttyUSB0", 0}});
        s.write_equipment_preset(std::nullopt, "Field", profile("FT-891", {"Vertical"}), &hardware);
        s.write_equipment_preset(std::nullopt, "Base", profile("IC-7300", {"Dipol", "Yagi"}), nullptr);
    }
    const json::Value sources = desk()->equipment_sources("main");
    ASSERT_EQ(sources.as_array().size(), 2u);
    const json::Value& base = sources.as_array()[0];
    EXPECT_EQ(at(base, "logbook").as_string(), "main");
    EXPECT_EQ(at(base, "logbook_name").as_string(), "Home");
    EXPECT_EQ(at(base, "profile_name").as_string(), "Base");
    EXPECT_EQ(json::to_text(at(base, "equipment")),
              R"([{"antennas":[{"bands":["20m"],"name":"Dipol"},{"bands":["20m"],"name":"Yagi"}],"name":"IC-7300","power":"100"}])");
    EXPECT_EQ(at(base, "tx_pwr").as_string(), "100");
    EXPECT_EQ(at(at(at(base, "hardware"), "rig_launch").as_array()[0], "radio").as_string(), "FT-891");
    EXPECT_EQ(at(sources.as_array()[1], "profile_name").as_string(), "Field");
    // Nothing was written back.
    store::Store s = open();
    EXPECT_EQ(equipment::Hardware::read(s).rig_launch[0].radio, "");
}

TEST(AdoptSharedLaunch, NamesTheFirstUnnamedEntryWithTheFirstFreeName) {
    const hamlib::Launch launch{true, 1, "/dev/ttyUSB0", 0};
    rig::Preferences preferences;
    preferences.radios.push_back(rig::Radio{"IC-705", "127.0.0.1", 4533});
    struct Case {
        std::vector<std::string> launched;
        std::vector<std::string> names;
        bool adopted;
        std::vector<std::string> after;
    };
    const Case cases[] = {
        // Blank, a configured endpoint and a name another entry carries (any ASCII case) are passed over.
        {{"ft-891", " "}, {" ", "IC-705", "FT-891", " K3 "}, true, {"ft-891", "K3"}},
        {{"FT-891"}, {"K3"}, false, {"FT-891"}},  // no unnamed entry
        {{""}, {"IC-705", ""}, false, {""}},      // no free name
        {{"", ""}, {"K3", "K4"}, true, {"K3", ""}},
    };
    for (const Case& c : cases) {
        std::vector<hamlib::RadioLaunch> launches;
        for (const std::string& r : c.launched) launches.push_back({r, launch});
        EXPECT_EQ(adopt_shared_launch(launches, c.names, preferences), c.adopted);
        std::vector<std::string> after;
        for (const hamlib::RadioLaunch& l : launches) after.push_back(l.radio);
        EXPECT_EQ(after, c.after);
    }
}

}  // namespace
}  // namespace kelvorn::desktop::test
