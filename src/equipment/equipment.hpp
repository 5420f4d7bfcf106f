#pragma once
// The station hardware settings of one logbook as one unit: radio control, the
// radio daemons to launch, rotator control and the rotator daemon to launch.
// Each is a local meta row of the logbook's database; the unit is read with the
// defaults of absent rows, checked, and written inside the caller's transaction
// so that the four rows change together.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/uuid.hpp"
#include "hamlib/hamlib.hpp"
#include "json/input.hpp"
#include "json/writer.hpp"
#include "operating/operating.hpp"
#include "rig/rig.hpp"
#include "rotor/rotor.hpp"

namespace kelvorn::store {
class Store;
}

namespace kelvorn::equipment {

inline constexpr std::string_view RIG_KEY = "rig";
inline constexpr std::string_view RIG_LAUNCH_KEY = "rig_launch";
inline constexpr std::string_view ROTOR_KEY = "rotor";
inline constexpr std::string_view ROTOR_LAUNCH_KEY = "rotor_launch";

// English only: they guard what an equipment preset carries between logbooks.
inline constexpr std::string_view INVALID_ADDRESS = "invalid hardware address";
inline constexpr std::string_view TOO_MANY_RADIOS = "too many radio connections";
inline constexpr std::string_view INVALID_RADIO = "invalid radio connection";
inline constexpr std::string_view INVALID_RADIO_NAME = "invalid radio name";

// A class because the store's header declares it ahead as one; every member is open.
class Hardware {
public:
    ::kelvorn::rig::Preferences rig;
    std::vector<hamlib::RadioLaunch> rig_launch;
    ::kelvorn::rotor::Preferences rotor;
    std::optional<hamlib::Launch> rotor_launch;

    // "rig", "rig_launch" and "rotor" required; "rotor_launch" may be missing or null.
    static Hardware read(json::Input& in);
    void write(json::Writer& w) const;

    // The four rows of the open store, each absent one taking its default.
    static Hardware read(store::Store& store);
    // The first limit broken, as kelvorn::Error: the rotator's and the launches'
    // own bilingual messages, the four English ones above otherwise.
    void validate() const;
    // Validates, then stores the four rows together: inside the caller's
    // transaction, or in one of its own when the caller holds none.
    void write(store::Store& store) const;

    friend bool operator==(const Hardware&, const Hardware&) = default;
};

// Equipment offered for copying into the equipment editor: one preset of a
// logbook with that logbook's hardware. Written only.
struct Source {
    std::string logbook;
    std::string logbook_name;
    base::Uuid profile;
    std::string profile_name;
    std::vector<operating::RadioEquipment> equipment;
    std::string tx_pwr;
    std::string my_antenna;
    Hardware hardware;

    static Source of(std::string logbook, std::string logbook_name, const operating::Preset& preset,
                     Hardware hardware);
    void write(json::Writer& w) const;

    friend bool operator==(const Source&, const Source&) = default;
};

}  // namespace kelvorn::equipment
