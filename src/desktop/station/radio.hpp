#pragma once
// Which radio a logbook follows, and where its Hamlib programs are: the pure
// parts of radio following, over an open store. The facade's restarts
// (Desktop::restart_rig_poll, follow_radio, keep_daemon) are in radio.cpp too.
#include <optional>
#include <string>
#include <string_view>

#include "rig/rig.hpp"

namespace kelvorn::store {
class Store;
}

namespace kelvorn::desktop {

// The radio being followed: the one endpoint polled (always enabled, a trimmed
// host, the chosen port, the stored tuning switch, no named radios) and the
// radio's name (empty when the radio is not known by name).
struct RadioTarget {
    rig::Preferences preferences;
    std::string radio;

    friend bool operator==(const RadioTarget&, const RadioTarget&) = default;
};

// The target for the operating context's radio text; none when following is
// off, when the text is the operator's own list of several radios, or when it
// names a radio neither the settings nor an enabled launch know.
std::optional<RadioTarget> rig_target(store::Store& store, const rig::Preferences& preferences,
                                      std::string_view radio_text);

// The stored folder of the Hamlib programs; none when absent, null or unreadable.
std::optional<std::string> hamlib_folder(store::Store& store);

// Whether a host names this computer: "127.0.0.1", "localhost", "::1" or
// "[::1]", trimmed and ignoring ASCII case.
bool local_host(std::string_view host);

}  // namespace kelvorn::desktop
