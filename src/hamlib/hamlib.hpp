#pragma once
// How the program starts a Hamlib daemon itself (`rigctld` for a radio,
// `rotctld` for a rotator): the settings of one launch, their JSON form and the
// checks they pass before anything is started with them.
#include <cstdint>
#include <string>
#include <string_view>

#include "json/input.hpp"
#include "json/writer.hpp"

namespace kelvorn::hamlib {

enum class Tool { rig, rotor };

// "rigctld" or "rotctld".
std::string_view program(Tool tool) noexcept;

struct Launch {
    bool enabled = false;    // read by the facade; the checks ignore it
    std::uint32_t model = 0;  // 0: no model chosen
    std::string device;
    std::uint32_t speed = 0;  // 0: the daemon's default

    // "enabled", "model", "device" required, a missing "speed" reads as 0.
    static Launch read(json::Input& in);
    void write(json::Writer& w) const;

    friend bool operator==(const Launch&, const Launch&) = default;
};

// The launch of one named radio of the radio settings.
struct RadioLaunch {
    std::string radio;
    Launch launch;

    static RadioLaunch read(json::Input& in);
    void write(json::Writer& w) const;

    friend bool operator==(const RadioLaunch&, const RadioLaunch&) = default;
};

// The first rule the launch breaks, as a bilingual kelvorn::Error in the
// language of the moment. `enabled` is not looked at.
void check(const Launch& launch);

// True when no character of `text` is below U+0020 or within U+007F..U+009F.
// Settings texts that reach a command line or a socket address are held to it.
bool control_free(std::string_view text) noexcept;

}  // namespace kelvorn::hamlib
