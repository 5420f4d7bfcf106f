/*
 * Moves a logbook's hardware settings between three forms: JSON text, the in-memory unit and rows
 * of the meta table. Limits are enforced only on the way into the store, so a unit just read from
 * JSON or from the rows may still break them. A preset's equipment and antenna text can be bundled
 * with such a unit, and that bundle writes the unit as a nested object in the same form the JSON
 * reader takes.
 */
#include <array>

#include "base/error.hpp"
#include "equipment/equipment.hpp"
#include "json/json.hpp"
#include "json/uuid.hpp"
#include "store/store.hpp"
#include "store/tables.hpp"
#include "unicode/unicode.hpp"
#include "i18n/i18n.hpp"

namespace kelvorn::equipment {

namespace {

// The position of each rule is the index the switch in Hardware::read gets, so reordering or
// inserting a rule means renumbering its cases.
constexpr std::array<json::FieldRule, 4> HARDWARE_FIELDS{{
    {"rig", true, false},
    {"rig_launch", true, false},
    {"rotor", true, false},
    {"rotor_launch", false, true},
}};
constexpr json::RecordShape HARDWARE_SHAPE{"struct Hardware", HARDWARE_FIELDS};

// These limits on text count bytes, not letters: a name of 64 two-byte UTF-8 letters is 128 bytes
// and passes, one of 65 is 130 and fails.
constexpr std::size_t MAX_HOST = 253;
constexpr std::size_t MAX_NAME = 128;
constexpr std::size_t MAX_RADIOS = 128;

// Checked on the host as stored, so that what a daemon or a socket is later
// handed is what was judged here.
bool sound_address(std::string_view host, std::uint16_t port) {
    // Trimming serves only the emptiness test, so a host of blanks fails while the length is taken
    // with any surrounding blanks included.
    return !unicode::trim(host).empty() && host.size() <= MAX_HOST && hamlib::control_free(host) && port != 0;
}

}  // namespace

Hardware Hardware::read(json::Input& in) {
    Hardware h;
    json::read_record(in, HARDWARE_SHAPE, [&](std::size_t i) {
        switch (i) {
            case 0: h.rig = ::kelvorn::rig::Preferences::read(in); break;
            case 1: {
                std::vector<hamlib::RadioLaunch> launches;
                json::read_list(in, [&] { launches.push_back(hamlib::RadioLaunch::read(in)); });
                h.rig_launch = std::move(launches);
                break;
            }
            case 2: h.rotor = ::kelvorn::rotor::Preferences::read(in); break;
            default:
                // The null is tried first because the launch reader is meant for an actual launch;
                // null and a missing key both end as an empty optional.
                if (in.take_null()) h.rotor_launch.reset();
                else h.rotor_launch = hamlib::Launch::read(in);
                break;
        }
    });
    return h;
}

void Hardware::write(json::Writer& w) const {
    w.begin_object();
    w.key("rig");
    rig.write(w);
    w.key("rig_launch");
    w.begin_array();
    for (const hamlib::RadioLaunch& l : rig_launch) l.write(w);
    w.end_array();
    w.key("rotor");
    rotor.write(w);
    w.key("rotor_launch");
    // The key is written even without a launch, so the object has the same four keys each time.
    if (rotor_launch) rotor_launch->write(w);
    else w.null();
    w.end_object();
}

Hardware Hardware::read(store::Store& store) {
    sqlite::Connection& conn = store.connection();
    Hardware h;
    // A default-constructed unit supplies the defaults: a row that is absent leaves its member as
    // constructed.
    if (auto v = store::get_json<::kelvorn::rig::Preferences>(conn, store::Table::meta, RIG_KEY)) h.rig = std::move(*v);
    if (auto v = store::get_json<std::vector<hamlib::RadioLaunch>>(conn, store::Table::meta, RIG_LAUNCH_KEY))
        h.rig_launch = std::move(*v);
    if (auto v = store::get_json<::kelvorn::rotor::Preferences>(conn, store::Table::meta, ROTOR_KEY))
        h.rotor = std::move(*v);
    // A stored null and an absent row both mean no launch.
    if (auto v = store::get_json<std::optional<hamlib::Launch>>(conn, store::Table::meta, ROTOR_LAUNCH_KEY))
        h.rotor_launch = std::move(*v);
    return h;
}

void Hardware::validate() const {
    rotor.validate();
    // The radio control and rotator addresses share one message, so the error does not tell which
    // of them failed.
    if (!sound_address(rig.host, rig.port)) throw Error(i18n::text("nieprawidłowy adres sprzętu", INVALID_ADDRESS));
    if (!sound_address(rotor.host, rotor.port)) throw Error(i18n::text("nieprawidłowy adres sprzętu", INVALID_ADDRESS));
    // Each list is held to the limit separately, not their sum: 128 radios with 128 launches pass,
    // 129 of either fail.
    if (rig.radios.size() > MAX_RADIOS || rig_launch.size() > MAX_RADIOS) throw Error(i18n::text("za dużo połączeń z radiami", TOO_MANY_RADIOS));
    for (const ::kelvorn::rig::Radio& r : rig.radios) {
        if (unicode::trim(r.name).empty() || r.name.size() > MAX_NAME || !sound_address(r.host, r.port))
            throw Error(i18n::text("nieprawidłowe połączenie z radiem", INVALID_RADIO));
    }
    for (const hamlib::RadioLaunch& l : rig_launch) {
        // An empty name is accepted here, unlike a radio connection's name above, and it is not
        // matched against the configured radios.
        if (l.radio.size() > MAX_NAME || !hamlib::control_free(l.radio)) throw Error(i18n::text("nieprawidłowa nazwa radia", INVALID_RADIO_NAME));
        hamlib::check(l.launch);
    }
    if (rotor_launch) hamlib::check(*rotor_launch);
}

void Hardware::write(store::Store& store) const {
    // Runs before any row is touched, so a broken limit throws with the stored settings unchanged.
    validate();
    sqlite::Connection& conn = store.connection();
    // Within the caller's transaction this is only a savepoint; a caller that
    // holds none still never leaves some of the four rows changed and not the rest.
    sqlite::Transaction tx(conn, sqlite::Begin::immediate);
    store::set_meta(conn, RIG_KEY, rig);
    store::set_meta(conn, RIG_LAUNCH_KEY, rig_launch);
    store::set_meta(conn, ROTOR_KEY, rotor);
    // Stored even when empty, so that a launch saved earlier does not outlive its removal.
    store::set_meta(conn, ROTOR_LAUNCH_KEY, rotor_launch);
    tx.commit();
}

Source Source::of(std::string logbook, std::string logbook_name, const operating::Preset& preset, Hardware hardware) {
    Source s;
    s.logbook = std::move(logbook);
    s.logbook_name = std::move(logbook_name);
    s.profile = preset.id;
    s.profile_name = preset.name;
    s.equipment = preset.operating.profile_equipment();
    s.tx_pwr = preset.operating.tx_pwr;
    // The list of choices takes precedence; the single antenna is used only when that list is
    // empty.
    if (preset.operating.antenna_choices.empty()) {
        s.my_antenna = preset.operating.my_antenna;
    } else {
        for (const std::string& a : preset.operating.antenna_choices) {
            // The text starts empty, so the first choice gets no separator: "Dipole" and "Yagi"
            // become "Dipole, Yagi".
            if (!s.my_antenna.empty()) s.my_antenna += ", ";
            s.my_antenna += a;
        }
    }
    s.hardware = std::move(hardware);
    return s;
}

void Source::write(json::Writer& w) const {
    w.begin_object();
    w.member("logbook", logbook);
    w.member("logbook_name", logbook_name);
    json::write_uuid_member(w, "profile", profile);
    w.member("profile_name", profile_name);
    w.key("equipment");
    w.begin_array();
    for (const operating::RadioEquipment& e : equipment) e.write(w);
    w.end_array();
    w.member("tx_pwr", tx_pwr);
    w.member("my_antenna", my_antenna);
    w.key("hardware");
    hardware.write(w);
    w.end_object();
}

}  // namespace kelvorn::equipment
