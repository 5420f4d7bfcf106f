#pragma once
// The station's operating context and the entry form, and what turns the two into
// one contact. Records are read and written here by shape only; the limits of a
// context and of a preset are judged by `validate`, so that a stored or received
// record can always be read back before it is judged.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/uuid.hpp"
#include "json/input.hpp"
#include "json/value.hpp"
#include "json/writer.hpp"
#include "model/model.hpp"

namespace kelvorn::operating {

// One antenna of a radio; an empty band list means every band.
struct Antenna {
    std::string name;
    std::vector<std::string> bands;

    static Antenna read(json::Input& in);
    void write(json::Writer& w) const;

    friend bool operator==(const Antenna&, const Antenna&) = default;
};

struct RadioEquipment {
    std::string name;
    std::string power;
    std::vector<Antenna> antennas;

    static RadioEquipment read(json::Input& in);
    void write(json::Writer& w) const;

    friend bool operator==(const RadioEquipment&, const RadioEquipment&) = default;
};

struct Entry;

struct Operating {
    std::string station_callsign;
    std::string operator_;  // `operator` is a C++ keyword; the JSON key stays "operator"
    std::string my_gridsquare;
    std::string band;
    std::string mode;
    std::string submode;
    std::optional<std::uint64_t> frequency_hz;
    std::vector<model::Reference> references;
    std::string contest_id;
    std::uint32_t serial = 0;
    std::string tx_pwr;
    std::string my_rig;
    std::string my_antenna;
    std::string my_city;
    std::string my_name;
    std::string my_country;
    std::string my_dxcc;
    std::vector<std::string> rig_choices;
    std::vector<std::string> antenna_choices;
    std::vector<RadioEquipment> equipment;
    bool antenna_manual = false;
    bool antenna_custom = false;
    bool rig_custom = false;
    std::string icon;

    static Operating read(json::Input& in);
    void write(json::Writer& w) const;
    static Operating from_text(std::string_view text);
    static Operating from_bytes(std::string_view bytes);
    static Operating from_content(const json::Value& content);

    // One validated contact from this context and an entry form. `now` becomes the
    // start time when the entry has none. Throws kelvorn::Error.
    model::Qso contact(const Entry& entry, std::string_view now) const;

    // Recomputes antenna_choices and my_antenna from the radio named by my_rig.
    void resolve_antenna();
    // The first radio whose name equals my_rig ignoring ASCII case; null when none.
    // Points into `equipment`.
    const RadioEquipment* radio_equipment() const;
    // The worked station's reference as typed ("CODE" or "PROGRAM:CODE"); nothing
    // for a blank text. Throws kelvorn::Error (bilingual) for an empty or over-long part.
    std::optional<model::Reference> their_reference(std::string_view text) const;

    // The first limit broken, as kelvorn::Error (English only).
    void validate() const;
    void select_first_equipment();
    std::vector<RadioEquipment> profile_equipment() const;
    // Fills what the contact lacks of this station's description; true when it changed.
    bool fill_station(model::Qso& qso) const;

    friend bool operator==(const Operating&, const Operating&) = default;
};

// An equipment text split at ',' and ';', trimmed, empty parts and repeats
// (ASCII case ignored) dropped, in their order.
std::vector<std::string> equipment_choices(std::string_view text);

// The entry form: what the operator types for one contact.
struct Entry {
    std::string call;
    std::string rst_sent;
    std::string rst_rcvd;
    std::string their_reference;
    std::vector<model::Reference> remote_references;
    std::string exchange_received;
    std::optional<std::string> mode;
    std::optional<std::string> start_utc;
    std::string comment;
    std::string gridsquare;
    std::string name;
    std::string qth;
    std::map<std::string, std::string> fields;

    static Entry read(json::Input& in);
    void write(json::Writer& w) const;
    static Entry from_text(std::string_view text);
    static Entry from_bytes(std::string_view bytes);
    static Entry from_content(const json::Value& content);

    friend bool operator==(const Entry&, const Entry&) = default;
};

// One signed, append-only version of a named preset (signed under the domain tag
// "kelvorn/preset/1").
struct PresetRecord {
    base::Uuid collection;
    base::Uuid id;
    base::Uuid device;
    std::string updated_at;
    bool deleted = false;
    std::string name;
    Operating operating;

    static PresetRecord read(json::Input& in);
    void write(json::Writer& w) const;
    static PresetRecord from_text(std::string_view text);
    static PresetRecord from_bytes(std::string_view bytes);
    static PresetRecord from_content(const json::Value& content);

    // Name, timestamp, then the context's limits; kelvorn::Error (English only).
    void validate() const;

    friend bool operator==(const PresetRecord&, const PresetRecord&) = default;
};

inline constexpr std::string_view PRESET_DOMAIN = "kelvorn/preset/1";

// The current state of a preset as the front end lists it; written only.
struct Preset {
    base::Uuid id;
    std::string name;
    Operating operating;

    void write(json::Writer& w) const;

    friend bool operator==(const Preset&, const Preset&) = default;
};

// The preset active on this device. Unknown members are skipped on reading, so an
// older program keeps reading what a newer one stored.
struct Activity {
    base::Uuid id;
    std::string name;

    static Activity read(json::Input& in);
    void write(json::Writer& w) const;
    static Activity from_text(std::string_view text);
    static Activity from_content(const json::Value& content);

    friend bool operator==(const Activity&, const Activity&) = default;
};

inline constexpr std::string_view ACTIVITY_ID_FIELD = "APP_KELVORN_ACTIVITY_ID";
inline constexpr std::string_view ACTIVITY_NAME_FIELD = "APP_KELVORN_ACTIVITY_NAME";
// In a listener's report: the call of the other station of the contact heard.
inline constexpr std::string_view SWL_WITH_FIELD = "APP_KELVORN_SWL_WITH";

// The listener's report fields of a form or contact: in a listener's logbook
// SWL becomes "Y" and the other station's call (APP_KELVORN_SWL_WITH) is
// trimmed, upper-cased and checked; elsewhere both fields go.
void listening_report(base::TextMap& fields, bool listener);
void listening_report(std::map<std::string, std::string>& fields, bool listener);
// A listener receives no report: SWL "Y" (or "y") empties rst_rcvd.
void heard_report(model::Qso& qso);

// Same call, band and slot group; never for a blank band or a mode without a slot group.
bool worked_before(const model::Qso& qso, std::string_view call, std::string_view band,
                   std::string_view mode);
// worked_before on the day `day` (a prefix of start_utc) and, when given, in the activity.
bool repeat(const model::Qso& qso, std::string_view call, std::string_view band, std::string_view mode,
            std::string_view day, std::optional<std::string_view> activity_id);

}  // namespace kelvorn::operating
