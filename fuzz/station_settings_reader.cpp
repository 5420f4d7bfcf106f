// Any bytes into the readers of the station hardware settings: the unit of an
// equipment preset, the radio and rotator settings and a daemon launch. The
// rotator's connection is the enum that a buffered tree also takes as {}.
#include <cstddef>
#include <cstdint>
#include <string>

#include "equipment/equipment.hpp"
#include "record_reader.hpp"

namespace equipment = kelvorn::equipment;
namespace hamlib = kelvorn::hamlib;
namespace rig = kelvorn::rig;
namespace rotor = kelvorn::rotor;
using kelvorn::fuzz_support::check_record;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string doc(reinterpret_cast<const char*>(data), size);
    constexpr const char* target = "station_settings_reader";
    check_record<equipment::Hardware>(target, "Hardware", doc);
    check_record<rig::Preferences>(target, "rig::Preferences", doc);
    check_record<rotor::Preferences>(target, "rotor::Preferences", doc);
    check_record<hamlib::RadioLaunch>(target, "RadioLaunch", doc);
    return 0;
}
