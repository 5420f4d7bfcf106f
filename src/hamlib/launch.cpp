/*
 * Reads and writes the launch settings as JSON and checks a launch before it is used. Reading goes
 * through a table of field rules whose positions select the member to fill, and RadioLaunch nests
 * the reader and writer of Launch inside its own. Reading puts no limit on model or speed beyond
 * 32 bits, so a launch that reads well can still fail check(), which throws at the first broken
 * rule.
 */
#include <array>

#include "base/error.hpp"
#include "hamlib/hamlib.hpp"
#include "i18n/i18n.hpp"
#include "json/json.hpp"
#include "unicode/unicode.hpp"

namespace kelvorn::hamlib {

namespace {

// A row's position is the index Launch::read switches on, so rows and cases must change together.
constexpr std::array<json::FieldRule, 4> LAUNCH_FIELDS{{
    {"enabled", true, false},
    {"model", true, false},
    {"device", true, false},
    {"speed", false, true},
}};
constexpr json::RecordShape LAUNCH_SHAPE{"struct Launch", LAUNCH_FIELDS};

constexpr std::array<json::FieldRule, 2> RADIO_LAUNCH_FIELDS{{
    {"radio", true, false},
    {"launch", true, false},
}};
constexpr json::RecordShape RADIO_LAUNCH_SHAPE{"struct RadioLaunch", RADIO_LAUNCH_FIELDS};

constexpr std::array<std::uint32_t, 11> SPEEDS{0, 300, 600, 1200, 2400, 4800, 9600, 19200, 38400, 57600, 115200};

// A device path travels as one argument of the daemon; a leading '-' would make
// it an option instead.
constexpr std::size_t MAX_DEVICE = 256;

}  // namespace

std::string_view program(Tool tool) noexcept { return tool == Tool::rig ? "rigctld" : "rotctld"; }

bool control_free(std::string_view text) noexcept {
    std::size_t pos = 0;
    while (pos < text.size()) {
        const std::optional<char32_t> c = unicode::next_character(text, pos);
        // Tests whole characters, since U+0080..U+009F take two bytes in UTF-8 and a test of
        // single bytes would mistake the continuation bytes of other characters for them. A
        // position that yields no character does not fail the text.
        if (c && (*c < 0x20 || (*c >= 0x7F && *c <= 0x9F))) return false;
    }
    return true;
}

Launch Launch::read(json::Input& in) {
    Launch l;
    json::read_record(in, LAUNCH_SHAPE, [&](std::size_t i) {
        switch (i) {
            case 0: l.enabled = in.read_bool(); break;
            case 1: l.model = static_cast<std::uint32_t>(in.read_unsigned(UINT32_MAX, "u32")); break;
            case 2: in.read_string(l.device, "a string"); break;
            default: l.speed = static_cast<std::uint32_t>(in.read_unsigned(UINT32_MAX, "u32")); break;
        }
    });
    return l;
}

void Launch::write(json::Writer& w) const {
    w.begin_object();
    w.key("enabled");
    w.boolean(enabled);
    w.key("model");
    w.u64(model);
    w.member("device", device);
    w.key("speed");
    w.u64(speed);
    w.end_object();
}

RadioLaunch RadioLaunch::read(json::Input& in) {
    RadioLaunch r;
    json::read_record(in, RADIO_LAUNCH_SHAPE, [&](std::size_t i) {
        if (i == 0) in.read_string(r.radio, "a string");
        else r.launch = Launch::read(in);
    });
    return r;
}

void RadioLaunch::write(json::Writer& w) const {
    w.begin_object();
    w.member("radio", radio);
    w.key("launch");
    launch.write(w);
    w.end_object();
}

void check(const Launch& launch) {
    if (launch.model == 0) throw Error(i18n::text("Wybierz model z listy Hamlib.", "Choose a model from Hamlib's list."));
    // No device at all is a model that takes none (the dummies, network
    // models); whether the model needs one is needs_device's to say.
    const std::string_view device = unicode::trim(launch.device);
    // The length is counted in bytes after trimming, so 256 pass and 257 fail; a text of blanks
    // only trims to empty and passes as no device.
    if (!device.empty() && (device.size() > MAX_DEVICE || device.front() == '-' || !control_free(device)))
        throw Error(i18n::text("Wybierz port radia.", "Choose the port of the device."));
    bool known = false;
    // Only the listed speeds pass, 0 among them: 9600 is accepted, 9601 is refused.
    for (std::uint32_t s : SPEEDS) known = known || s == launch.speed;
    if (!known) throw Error(i18n::text("Nieznana prędkość portu.", "Unknown port speed."));
}

}  // namespace kelvorn::hamlib
