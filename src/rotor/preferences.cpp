/*
 * Reads the rotator's settings, configuration and parking records from JSON, writes the settings
 * back and checks them. Each reader switches on a key's position in its field table, so tables and
 * cases must keep the same order. Reading enforces only types and integer widths; whether the
 * values make sense together is decided by validate, which relies on manages_hamlib to recognise
 * an address on this computer.
 */
#include <array>
#include <string_view>

#include "base/error.hpp"
#include "hamlib/hamlib.hpp"
#include "i18n/i18n.hpp"
#include "json/json.hpp"
#include "rotor/rotor.hpp"
#include "unicode/unicode.hpp"

namespace kelvorn::rotor {

namespace {

// Positions 0 to 7 match the numbered cases in Preferences::read, and antennas, the last, falls to
// the default case. A key inserted in between shifts the cases after it.
constexpr std::array<json::FieldRule, 9> PREFERENCES_FIELDS{{
    {"enabled", false, true},
    {"connection", false, true},
    {"host", false, true},
    {"port", false, true},
    {"min_az", false, true},
    {"max_az", false, true},
    {"park_azimuth", false, true},
    {"park_on_exit", false, true},
    {"antennas", false, true},
}};
constexpr json::RecordShape PREFERENCES_SHAPE{"struct Preferences", PREFERENCES_FIELDS};

// Connection, host and port must be present here, whereas in the preferences each key may be
// missing.
constexpr std::array<json::FieldRule, 6> CONFIGURATION_FIELDS{{
    {"connection", true, false},
    {"host", true, false},
    {"port", true, false},
    {"min_az", false, true},
    {"max_az", false, true},
    {"launch", false, true},
}};
constexpr json::RecordShape CONFIGURATION_SHAPE{"struct Configuration", CONFIGURATION_FIELDS};

constexpr std::array<json::FieldRule, 2> PARKING_FIELDS{{
    {"azimuth", false, true},
    {"on_exit", true, false},
}};
constexpr json::RecordShape PARKING_SHAPE{"struct Parking", PARKING_FIELDS};

// The position of a name is the numeric value of its Connection: reading casts the index to the
// enum, and writing uses the enum as the index. Reordering either one alone would swap the
// meanings.
constexpr std::array<std::string_view, 2> CONNECTION_NAMES{"local", "external"};

constexpr std::size_t MAX_HOST = 253;

// Null gives an empty limit. The signed type admits values such as -180 or 450, and anything that
// fits 16 bits passes; the real bounds are applied in validate.
std::optional<std::int16_t> read_azimuth(json::Input& in) {
    if (in.take_null()) return std::nullopt;
    return static_cast<std::int16_t>(in.read_signed(INT16_MIN, INT16_MAX, "i16"));
}

void write_optional(json::Writer& w, std::string_view key, const std::optional<std::int64_t>& v) {
    w.key(key);
    if (v) w.i64(*v);
    else w.null();
}

// Widens a limit to the type write_optional takes, keeping an empty one empty.
std::optional<std::int64_t> widened(const std::optional<std::int16_t>& v) {
    if (!v) return std::nullopt;
    return *v;
}

char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

Preferences Preferences::read(json::Input& in) {
    Preferences p;
    json::read_record(in, PREFERENCES_SHAPE, [&](std::size_t i) {
        switch (i) {
            case 0: p.enabled = in.read_bool(); break;
            case 1:
                // An explicit null and a missing key end the same way, with no connection kind
                // chosen.
                if (in.take_null()) p.connection.reset();
                else p.connection = static_cast<Connection>(in.read_enum(CONNECTION_NAMES));
                break;
            case 2: in.read_string(p.host, "a string"); break;
            case 3: p.port = static_cast<std::uint16_t>(in.read_unsigned(UINT16_MAX, "u16")); break;
            case 4: p.min_az = read_azimuth(in); break;
            case 5: p.max_az = read_azimuth(in); break;
            case 6:
                if (in.take_null()) p.park_azimuth.reset();
                else p.park_azimuth = static_cast<std::uint16_t>(in.read_unsigned(UINT16_MAX, "u16"));
                break;
            case 7: p.park_on_exit = in.read_bool(); break;
            default: {
                // The names are gathered separately, so the list read replaces p.antennas instead
                // of extending it.
                std::vector<std::string> names;
                json::read_list(in, [&] { names.push_back(in.read_string("a string")); });
                p.antennas = std::move(names);
                break;
            }
        }
    });
    return p;
}

Configuration Configuration::read(json::Input& in) {
    Configuration c;
    json::read_record(in, CONFIGURATION_SHAPE, [&](std::size_t i) {
        switch (i) {
            case 0: c.connection = static_cast<Connection>(in.read_enum(CONNECTION_NAMES)); break;
            case 1: in.read_string(c.host, "a string"); break;
            case 2: c.port = static_cast<std::uint16_t>(in.read_unsigned(UINT16_MAX, "u16")); break;
            case 3: c.min_az = read_azimuth(in); break;
            case 4: c.max_az = read_azimuth(in); break;
            default:
                // Null means no launch data; otherwise the nested record is read by its own reader
                // from the same input.
                if (in.take_null()) c.launch.reset();
                else c.launch = hamlib::Launch::read(in);
                break;
        }
    });
    return c;
}

Parking Parking::read(json::Input& in) {
    Parking p;
    json::read_record(in, PARKING_SHAPE, [&](std::size_t i) {
        // The table has two keys, so any index other than 0 is on_exit.
        if (i == 0) {
            if (in.take_null()) p.azimuth.reset();
            else p.azimuth = static_cast<std::uint16_t>(in.read_unsigned(UINT16_MAX, "u16"));
        } else {
            p.on_exit = in.read_bool();
        }
    });
    return p;
}

void Preferences::write(json::Writer& w) const {
    w.begin_object();
    w.key("enabled");
    w.boolean(enabled);
    // An unset connection is left out, while unset limits and parking azimuth are written as null.
    // Both forms read back as empty.
    if (connection) w.member("connection", CONNECTION_NAMES[static_cast<std::size_t>(*connection)]);
    w.member("host", host);
    w.key("port");
    w.u64(port);
    write_optional(w, "min_az", widened(min_az));
    write_optional(w, "max_az", widened(max_az));
    w.key("park_azimuth");
    if (park_azimuth) w.u64(*park_azimuth);
    else w.null();
    w.key("park_on_exit");
    w.boolean(park_on_exit);
    if (!antennas.empty()) {
        w.key("antennas");
        w.begin_array();
        for (const std::string& a : antennas) w.string(a);
        w.end_array();
    }
    w.end_object();
}

bool Preferences::manages_hamlib() const {
    // An unset connection does not equal external, so it goes on to the address test and a
    // loopback host alone is enough.
    if (connection == Connection::external) return false;
    std::string h(unicode::trim(host));
    for (char& c : h) c = ascii_lower(c);
    return h == "localhost" || h == "127.0.0.1" || h == "::1" || h == "[::1]";
}

void Preferences::validate() const {
    // Blankness is judged on the trimmed host, but length and control characters on the text as
    // stored, surrounding spaces included.
    if (unicode::trim(host).empty() || host.size() > MAX_HOST || !hamlib::control_free(host) || port == 0)
        throw Error(i18n::text("Podaj adres i port rotctld.", "Enter the rotctld address and port."));
    // Only an explicit local choice demands a loopback address; an unset connection passes with
    // any host.
    if (connection == Connection::local && !manages_hamlib())
        throw Error(i18n::text("Dla rotora na tym komputerze użyj adresu lokalnego.",
                               "Use a local address for a rotator on this computer."));
    if (min_az || max_az) {
        // Both limits must be present before either is dereferenced. -180 to 540 spans exactly 720
        // and passes, -360 to 720 spans 1080 and fails, and equal limits fail too. The subtraction
        // is done in int, so 16-bit values cannot overflow it.
        const bool sound = min_az && max_az && *min_az >= -360 && *max_az <= 720 && *max_az > *min_az &&
                           *max_az - *min_az <= 720;
        if (!sound)
            throw Error(i18n::text(
                "Podaj oba ograniczenia azymutu w kolejności od minimum do maksimum lub pozostaw oba puste.",
                "Enter both azimuth limits from minimum to maximum, or leave both blank."));
    }
    // The type is unsigned, so only the upper end needs a check; 360 itself is allowed.
    if (park_azimuth && *park_azimuth > 360)
        throw Error(i18n::text("Pozycja parkowania musi mieścić się w zakresie 0–360°.",
                               "Parking position must be between 0 and 360°."));
    // Parking on exit needs a position to go to, but a position without parking on exit is fine.
    if (!park_azimuth && park_on_exit)
        throw Error(i18n::text("Najpierw podaj pozycję parkowania.", "Enter a parking position first."));
}

}  // namespace kelvorn::rotor
