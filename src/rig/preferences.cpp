/*
 * Moves radio settings between JSON and memory, and picks the endpoint to connect to. Each reader
 * gets the position of a key in its field table and switches on it, so table order and case order
 * must change together. A lookup by rig name finds a named radio, and for_radio uses that lookup
 * to flatten the settings to one host and port.
 */
#include <array>

#include "json/json.hpp"
#include "operating/operating.hpp"
#include "rig/rig.hpp"
#include "unicode/unicode.hpp"

namespace kelvorn::rig {

namespace {

constexpr std::array<json::FieldRule, 3> RADIO_FIELDS{{
    {"name", true, false},
    {"host", true, false},
    {"port", true, false},
}};
constexpr json::RecordShape RADIO_SHAPE{"struct Radio", RADIO_FIELDS};

// Preferences::read depends on this order: index 3 is the radio list, and index 4 reaches the
// default case as tune.
constexpr std::array<json::FieldRule, 5> PREFERENCES_FIELDS{{
    {"enabled", false, true},
    {"host", false, true},
    {"port", false, true},
    {"radios", false, true},
    {"tune", false, true},
}};
constexpr json::RecordShape PREFERENCES_SHAPE{"struct Preferences", PREFERENCES_FIELDS};

std::uint16_t read_port(json::Input& in) { return static_cast<std::uint16_t>(in.read_unsigned(UINT16_MAX, "u16")); }

char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Folds ASCII letters only: "Main" equals "MAIN", while bytes outside A-Z must match exactly.
bool same_name(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
    return true;
}

}  // namespace

Radio Radio::read(json::Input& in) {
    Radio r;
    json::read_record(in, RADIO_SHAPE, [&](std::size_t i) {
        switch (i) {
            case 0: in.read_string(r.name, "a string"); break;
            case 1: in.read_string(r.host, "a string"); break;
            default: r.port = read_port(in); break;
        }
    });
    return r;
}

void Radio::write(json::Writer& w) const {
    w.begin_object();
    w.member("name", name);
    w.member("host", host);
    w.key("port");
    w.u64(port);
    w.end_object();
}

Preferences Preferences::read(json::Input& in) {
    Preferences p;
    json::read_record(in, PREFERENCES_SHAPE, [&](std::size_t i) {
        switch (i) {
            case 0: p.enabled = in.read_bool(); break;
            case 1: in.read_string(p.host, "a string"); break;
            case 2: p.port = read_port(in); break;
            case 3: {
                // Built apart and then moved in, so the list read replaces p.radios as a whole.
                std::vector<Radio> radios;
                json::read_list(in, [&] { radios.push_back(Radio::read(in)); });
                p.radios = std::move(radios);
                break;
            }
            default: p.tune = in.read_bool(); break;
        }
    });
    return p;
}

void Preferences::write(json::Writer& w) const {
    w.begin_object();
    w.key("enabled");
    w.boolean(enabled);
    w.member("host", host);
    w.key("port");
    w.u64(port);
    // Leaving the key out loses nothing, since a missing key reads back as the empty default.
    if (!radios.empty()) {
        w.key("radios");
        w.begin_array();
        for (const Radio& r : radios) r.write(w);
        w.end_array();
    }
    if (tune) {
        w.key("tune");
        w.boolean(true);
    }
    w.end_object();
}

const Radio* Preferences::own(std::string_view my_rig) const {
    const std::vector<std::string> choices = operating::equipment_choices(my_rig);
    if (choices.empty()) return nullptr;
    // Only the first choice is looked up; when no radio has that name, later choices are not
    // tried.
    const std::string_view wanted = unicode::trim(choices.front());
    for (const Radio& r : radios) {
        const std::string_view name = unicode::trim(r.name);
        // A blank radio name is skipped, so it cannot match a blank choice. With duplicate names
        // the earliest entry wins.
        if (!name.empty() && same_name(name, wanted)) return &r;
    }
    return nullptr;
}

Preferences Preferences::for_radio(std::string_view my_rig) const {
    const Radio* named = own(my_rig);
    Preferences out;
    out.enabled = enabled;
    out.tune = tune;
    // Host and port come from the same source. A named radio with a blank host yields a blank
    // host, not the general one.
    out.host = std::string(unicode::trim(named ? named->host : host));
    out.port = named ? named->port : port;
    return out;
}

}  // namespace kelvorn::rig
