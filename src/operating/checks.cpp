/*
 * Judges a station's operating context and its presets against fixed limits, fills gaps in a
 * contact from the context, and tells whether a contact repeats an earlier one. Validation changes
 * nothing and throws at the first broken rule; a preset goes through the context's checks last.
 * fill_station works on a copy of the context: it selects equipment, lets the contact's own rig
 * and band steer the antenna choice, then copies the resulting station fields to where the contact
 * has none. repeat narrows worked_before by day and activity.
 */
#include <charconv>
#include <cmath>
#include <string>
#include <system_error>

#include "bands/bands.hpp"
#include "base/error.hpp"
#include "base/time.hpp"
#include "model/rules.hpp"
#include "model/validate.hpp"
#include "operating/operating.hpp"
#include "operating/text.hpp"
#include "unicode/unicode.hpp"

namespace kelvorn::operating {

using detail::ascii_upper;
using detail::blank;
using detail::iequals;
using detail::trimmed;

namespace {

constexpr std::size_t MAX_RADIOS = 32;
constexpr std::size_t MAX_ANTENNAS = 32;
constexpr std::size_t MAX_ANTENNA_BANDS = 64;
constexpr std::size_t MAX_CHOICES = 32;
// Measured in bytes, so a name of 64 two-byte letters is already full.
constexpr std::size_t MAX_NAME = 128;
constexpr std::size_t MAX_POWER_TEXT = 16;
constexpr std::size_t MAX_CALL = 32;
constexpr std::size_t MAX_REFERENCES = 32;
constexpr std::size_t MAX_PRESET_NAME = 64;
constexpr std::size_t MAX_TIMESTAMP = 32;

constexpr std::string_view MARKS[] = {"home", "club", "park", "summit", "island", "station", "contest", "portable"};

[[noreturn]] void fail(const char* message) { throw Error(message); }

// C0 controls, DEL and the C1 controls; an ill-formed sequence counts as one, so a
// name that is not text never passes.
bool has_control(std::string_view s) {
    std::size_t pos = 0;
    while (pos < s.size()) {
        auto c = unicode::next_character(s, pos);
        if (!c || *c < 32 || (*c >= 127 && *c <= 159)) return true;
    }
    return false;
}

// Commas and semicolons are refused because equipment_choices splits at them: "Rig A,B" would come
// back as two rigs. Equal sizes after trimming mean no blanks at either end.
bool valid_equipment_name(std::string_view name) {
    return !blank(name) && unicode::trim(name).size() == name.size() && name.size() <= MAX_NAME &&
           !has_control(name) && name.find_first_of(",;") == std::string_view::npos;
}

bool valid_power(std::string_view text) {
    if (text.size() > MAX_POWER_TEXT) return false;
    double value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, std::chars_format::general);
    // The whole text must be a number: "100W" stops at the W and fails. Texts such as "inf" do
    // parse, which is why isfinite follows.
    if (ec != std::errc() || end != text.data() + text.size()) return false;
    return std::isfinite(value) && !(value < 0);
}

bool is_band_name(std::string_view name) {
    for (const auto& b : bands::table())
        if (iequals(b.name, name)) return true;
    return false;
}

bool valid_call(std::string_view call) {
    for (char c : call)
        if (!((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '/' || c == '-')) return false;
    return call.size() <= MAX_CALL;
}

// from_chars takes no plus sign, so one is removed first; "+" alone and "++5" still fail. The
// value must lie in 0..999, and 70000 already fails as too large for 16 bits.
bool valid_dxcc(std::string_view text) {
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return false;
    std::uint16_t value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    return ec == std::errc() && end == text.data() + text.size() && value < 1000;
}

bool valid_list(const std::vector<std::string>& list) {
    if (list.size() > MAX_CHOICES) return false;
    for (const auto& e : list)
        if (e.size() > MAX_NAME) return false;
    return true;
}

bool valid_reference_part(const std::string& s) { return !s.empty() && s.size() <= MAX_NAME; }

}  // namespace

void Operating::validate() const {
    if (equipment.size() > MAX_RADIOS) fail("too many radios");
    for (std::size_t r = 0; r < equipment.size(); ++r) {
        const auto& radio = equipment[r];
        if (!valid_equipment_name(radio.name)) fail("invalid or duplicate radio name");
        // Names are compared ignoring case because radio_equipment looks them up that way; with
        // both "Rig" and "RIG" the second could never be found.
        for (std::size_t e = 0; e < r; ++e)
            if (iequals(equipment[e].name, radio.name)) fail("invalid or duplicate radio name");
        if (!radio.power.empty() && !valid_power(radio.power)) fail("invalid radio power");
        if (radio.antennas.size() > MAX_ANTENNAS) fail("too many antennas");
        for (std::size_t a = 0; a < radio.antennas.size(); ++a) {
            const auto& antenna = radio.antennas[a];
            if (!valid_equipment_name(antenna.name)) fail("invalid or duplicate antenna name");
            for (std::size_t e = 0; e < a; ++e)
                if (iequals(radio.antennas[e].name, antenna.name)) fail("invalid or duplicate antenna name");
            if (antenna.bands.size() > MAX_ANTENNA_BANDS) fail("invalid antenna band");
            for (const auto& b : antenna.bands)
                if (!is_band_name(b)) fail("invalid antenna band");
        }
    }
    if (equipment_choices(my_rig).size() > MAX_CHOICES || equipment_choices(my_antenna).size() > MAX_CHOICES)
        fail("too many equipment choices");
    if (!valid_list(rig_choices) || !valid_list(antenna_choices)) fail("invalid equipment list");
    if (!valid_call(station_callsign) || !valid_call(operator_))
        fail("callsigns must be uppercase ASCII, digits or /");
    if (band.size() > 16) fail("invalid band");
    if (mode.size() > 32) fail("invalid mode");
    if (submode.size() > 32) fail("invalid submode");
    if (contest_id.size() > 64) fail("invalid contest identifier");
    for (const std::string* text : {&tx_pwr, &my_rig, &my_antenna, &my_city, &my_name, &my_country})
        if (text->size() > MAX_NAME) fail("station description is too long");
    if (references.size() > MAX_REFERENCES) fail("too many references");
    if (!my_dxcc.empty() && !valid_dxcc(my_dxcc)) fail("invalid station DXCC");
    for (const auto& ref : references) {
        // contact copies these references as they stand and adds the other station's itself, so a
        // remote one here would end up in each contact made from the context.
        if (ref.side == model::Side::remote) fail("an operating context holds this station's own references");
        if (!valid_reference_part(ref.program) || !valid_reference_part(ref.code)) fail("invalid reference");
    }
    if (!my_gridsquare.empty() && !model::valid_grid(my_gridsquare)) fail("invalid grid locator");
    if (!icon.empty()) {
        bool known = false;
        for (auto mark : MARKS)
            if (icon == mark) known = true;
        if (!known) fail("unknown station mark");
    }
}

void PresetRecord::validate() const {
    if (blank(name) || name.size() > MAX_PRESET_NAME || has_control(name)) fail("invalid preset name");
    if (updated_at.size() > MAX_TIMESTAMP || !model::is_version_time(updated_at)) fail("invalid preset timestamp");
    operating.validate();
}

void Operating::select_first_equipment() {
    antenna_custom = false;
    rig_custom = false;
    if (!equipment.empty()) {
        rig_choices.clear();
        for (const auto& r : equipment) rig_choices.push_back(r.name);
        my_rig = equipment.front().name;
        tx_pwr = equipment.front().power;
        // my_rig is already set and the manual flag is cleared before resolve_antenna runs, since
        // that looks up the radio by my_rig and could otherwise keep an earlier pick.
        antenna_manual = false;
        resolve_antenna();
        return;
    }
    // Without equipment the lists come from the texts, but a list that is already filled is left
    // alone. With "Rig A; Rig B" and no list, both become choices and my_rig shrinks to "Rig A".
    if (rig_choices.empty()) rig_choices = equipment_choices(my_rig);
    if (antenna_choices.empty()) antenna_choices = equipment_choices(my_antenna);
    my_rig = rig_choices.empty() ? std::string() : rig_choices.front();
    my_antenna = antenna_choices.empty() ? std::string() : antenna_choices.front();
}

// When no equipment is stored, each rig choice becomes a radio with the shared tx_pwr and all
// antenna choices: two rigs and three antennas give two radios of three antennas each. The
// antennas get no band list, and with no rigs the result is empty.
std::vector<RadioEquipment> Operating::profile_equipment() const {
    if (!equipment.empty()) return equipment;
    auto rigs = rig_choices.empty() ? equipment_choices(my_rig) : rig_choices;
    auto antennas = antenna_choices.empty() ? equipment_choices(my_antenna) : antenna_choices;
    std::vector<RadioEquipment> out;
    for (auto& rig : rigs) {
        RadioEquipment radio{rig, tx_pwr, {}};
        for (const auto& a : antennas) radio.antennas.push_back(Antenna{a, {}});
        out.push_back(std::move(radio));
    }
    return out;
}

bool Operating::fill_station(model::Qso& qso) const {
    const model::Qso before = qso;
    Operating station = *this;
    if (!station.equipment.empty()) {
        station.select_first_equipment();
        // The contact's own MY_RIG takes the place of the first radio, so that power and antenna
        // are those of the rig it names. A rig not in the equipment yields neither.
        if (auto it = qso.fields.find("MY_RIG"); it != qso.fields.end() && !blank(it->second))
            station.my_rig = it->second;
        const RadioEquipment* radio = station.radio_equipment();
        station.tx_pwr = radio ? radio->power : std::string();
        // The antenna must suit the band of the contact, not the band the context is set to.
        station.band = qso.band;
        station.resolve_antenna();
    }
    std::string op = ascii_upper(unicode::trim(operator_));
    if (!op.empty() && blank(qso.operator_)) qso.operator_ = std::move(op);
    if (blank(qso.my_gridsquare)) qso.my_gridsquare = model::grid_case(my_gridsquare);
    for (const auto& ref : references) {
        if (ref.side != model::Side::local) continue;
        // Only the program is compared, so a contact that already has a local reference of that
        // program keeps its own code.
        bool held = false;
        for (const auto& have : qso.references)
            if (have.side == model::Side::local && iequals(have.program, ref.program)) held = true;
        if (!held) qso.references.push_back(ref);
    }
    for (auto& [name, value] : detail::station_fields(station)) {
        if (value.empty()) continue;
        auto it = qso.fields.find(name);
        if (it == qso.fields.end() || blank(it->second)) qso.fields.insert_or_assign(name, value);
    }
    return !(qso == before);
}

bool worked_before(const model::Qso& qso, std::string_view call, std::string_view band, std::string_view mode) {
    // Without this, two contacts with blank bands could match each other.
    if (blank(band)) return false;
    std::string_view group = bands::slot_group(mode);
    if (group.empty()) return false;
    return iequals(unicode::trim(qso.call), unicode::trim(call)) &&
           iequals(unicode::trim(qso.band), unicode::trim(band)) && bands::slot_group(qso.mode) == group;
}

bool repeat(const model::Qso& qso, std::string_view call, std::string_view band, std::string_view mode,
            std::string_view day, std::optional<std::string_view> activity_id) {
    if (!worked_before(qso, call, band, mode)) return false;
    // The day is compared as a prefix, so an empty day matches any start, and a start shorter than
    // the day never matches.
    if (qso.start_utc.compare(0, day.size(), day) != 0) return false;
    if (activity_id) {
        auto it = qso.fields.find(std::string(ACTIVITY_ID_FIELD));
        if (it == qso.fields.end() || it->second != *activity_id) return false;
    }
    return true;
}

}  // namespace kelvorn::operating
