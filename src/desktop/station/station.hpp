#pragma once
// The station family's runtime state in one facade: the workers that follow
// the radio and the rotator, the kept Hamlib daemons and the WSJT-X listener,
// the live statuses they write, and what the restarts remember between runs.
// The restarts themselves need the facade's store and signals and are its
// members (radio.cpp, station.cpp).
//
// Locking: each restart mutex is held for a whole restart of its kind (and
// while that kind is stopped), and is taken before any slot, holder or other
// lock of this type. Every other mutex is held only to copy or replace a
// value, never while a worker is started or joined.
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "desktop/station/radio.hpp"
#include "desktop/station/station_status.hpp"
#include "desktop/worker.hpp"
#include "hamlib/hamlib.hpp"
#include "hamlib/models.hpp"
#include "rig/status.hpp"
#include "rotor/status.hpp"

namespace kelvorn::desktop {

class Station {
public:
    Slot<> wsjtx_listener;
    Slot<> rig_poller;
    Slot<> rotor_poller;
    Slot<> rigctld;
    Slot<> rotctld;

    Held<WsjtxStatus> wsjtx_status;
    Held<rig::Status> rig_status;
    Held<hamlib::DaemonStatus> rigctld_status;
    Held<rotor::Status> rotor_status;
    Held<hamlib::DaemonStatus> rotctld_status;

    // The target being followed, or none.
    std::optional<RadioTarget> polled_radio() const;
    // Replaces the followed target; answers the one before.
    std::optional<RadioTarget> exchange_polled_radio(std::optional<RadioTarget> target);
    // The rigctld endpoint as the program dials it: a local name (localhost,
    // ::1, [::1]) on the port of a kept rigctld becomes 127.0.0.1, the only
    // address that daemon listens on. Any other endpoint is dialled as given.
    rig::Preferences dialled_rig(rig::Preferences endpoint) const;
    // The restart mutex of a daemon kind: held for a whole restart of that
    // kind, and while Desktop::keep_daemon runs.
    std::mutex& restart_mutex(hamlib::Tool tool) noexcept {
        return tool == hamlib::Tool::rig ? rig_restart_ : rotor_restart_;
    }
    // Stops both kept daemons.
    void stop_daemons();

    // The model listing of a located daemon program, kept for the facade's life.
    std::optional<hamlib::ModelList> cached_models(const std::string& program) const;
    void cache_models(const std::string& program, hamlib::ModelList listing);
    void clear_model_cache();

private:
    friend class Desktop;

    std::mutex rig_restart_;
    std::mutex rotor_restart_;
    // Held for a whole restart of the WSJT-X listener, and while it is stopped.
    std::mutex wsjtx_restart_;
    // The Specs the running daemons were started with (under their kind's restart mutex).
    std::optional<hamlib::Spec> rigctld_spec_;
    std::optional<hamlib::Spec> rotctld_spec_;
    mutable std::mutex polled_radio_mutex_;
    std::optional<RadioTarget> polled_radio_;
    // The port of the kept rigctld, read by the commands that dial it without
    // taking the restart mutex (under polled_radio_mutex_).
    std::optional<std::uint16_t> kept_rigctld_port_;
    mutable std::mutex model_cache_mutex_;
    std::map<std::string, hamlib::ModelList> model_cache_;
};

}  // namespace kelvorn::desktop
