// Radio following: which radio the operating context names, the local rigctld
// kept for it, and its poller.
#include "desktop/station/radio.hpp"

#include <algorithm>
#include <cassert>
#include <utility>

#include "desktop/desktop.hpp"
#include "desktop/station/radio_names.hpp"
#include "equipment/equipment.hpp"
#include "hamlib/daemon.hpp"
#include "operating/operating.hpp"
#include "operating/text.hpp"
#include "rig/poller.hpp"
#include "sqlite/sqlite.hpp"
#include "store/store.hpp"
#include "store/tables.hpp"
#include "unicode/unicode.hpp"

namespace kelvorn::desktop {

namespace {

using operating::detail::iequals;

constexpr std::string_view HAMLIB_FOLDER_KEY = "hamlib_folder";

// The own daemon listens on 127.0.0.1 only, whatever the target's host says.
constexpr std::string_view DAEMON_HOST = "127.0.0.1";

// A missing row is an empty list, but an Error from reading it passes to the caller;
// launches_or_none is the variant that swallows it.
std::vector<hamlib::RadioLaunch> launches(store::Store& store) {
    return store::get_json<std::vector<hamlib::RadioLaunch>>(store.connection(), store::Table::meta,
                                                             equipment::RIG_LAUNCH_KEY)
        .value_or(std::vector<hamlib::RadioLaunch>{});
}

std::vector<hamlib::RadioLaunch> launches_or_none(store::Store& store) {
    try {
        return launches(store);
    } catch (const Error&) {
        return {};
    }
}

}  // namespace

bool local_host(std::string_view host) {
    const std::string_view h = unicode::trim(host);
    for (std::string_view local : {"::1", "[::1]", "127.0.0.1", "localhost"})
        if (iequals(h, local)) return true;
    return false;
}

// The stored value may itself be null, so get_json yields an optional inside an optional. A
// missing row and a stored null both come out as no folder.
std::optional<std::string> hamlib_folder(store::Store& store) {
    try {
        if (auto stored = store::get_json<std::optional<std::string>>(store.connection(), store::Table::meta,
                                                                     HAMLIB_FOLDER_KEY))
            return *stored;
    } catch (const Error&) {
        // An unreadable row is no folder.
    }
    return std::nullopt;
}

// Decides what to poll, or nothing. A radio's own entry in the preferences wins; otherwise the
// shared host and port are used, provided the checks below let the named radio use them.
std::optional<RadioTarget> rig_target(store::Store& store, const rig::Preferences& preferences,
                                      std::string_view radio_text) {
    if (!preferences.enabled) return std::nullopt;
    // A separator means either a list of choices, whose first item is the radio, or custom text
    // that happens to contain one. Custom text names no single radio, so nothing is polled.
    if (radio_text.find_first_of(",;") != std::string_view::npos) {
        try {
            if (store.operating().rig_custom) return std::nullopt;
        } catch (const Error&) {
            // Unreadable: the text is taken as a list of choices.
        }
    }
    const std::vector<hamlib::RadioLaunch> known = launches_or_none(store);
    const std::vector<std::string> choices = operating::equipment_choices(radio_text);
    const std::string name = choices.empty() ? std::string() : std::string(unicode::trim(choices.front()));
    const rig::Radio* entry = preferences.own(radio_text);
    // A named radio without its own entry needs an enabled launch if launches are stored. If none
    // are, it is refused when other radios have entries, since the shared endpoint may not be its
    // own. With neither, the shared endpoint serves any name.
    if (!name.empty() && !entry) {
        if (!known.empty()) {
            const bool launched = std::any_of(known.begin(), known.end(), [&](const hamlib::RadioLaunch& l) {
                return l.launch.enabled && iequals(unicode::trim(l.radio), name);
            });
            if (!launched) return std::nullopt;
        } else if (!preferences.radios.empty()) {
            return std::nullopt;
        }
    }
    RadioTarget target;
    target.preferences.enabled = true;
    target.preferences.host = std::string(unicode::trim(entry ? entry->host : preferences.host));
    target.preferences.port = entry ? entry->port : preferences.port;
    target.preferences.tune = preferences.tune;
    // The name is kept only when an entry or a launch ties it to the endpoint. With neither
    // stored, switching from radio A to radio B gives equal targets, so follow_radio does not
    // restart the poller.
    const bool named = !name.empty() && (entry || std::any_of(known.begin(), known.end(), [&](const auto& l) {
                                             return iequals(unicode::trim(l.radio), name);
                                         }));
    if (named) target.radio = name;
    return target;
}

std::optional<RadioTarget> Station::polled_radio() const {
    std::lock_guard lock(polled_radio_mutex_);
    return polled_radio_;
}

// Swaps under one hold of the lock, so no other change can slip in between reading the old target
// and storing the new one.
std::optional<RadioTarget> Station::exchange_polled_radio(std::optional<RadioTarget> target) {
    std::lock_guard lock(polled_radio_mutex_);
    return std::exchange(polled_radio_, std::move(target));
}

rig::Preferences Station::dialled_rig(rig::Preferences endpoint) const {
    {
        std::lock_guard lock(polled_radio_mutex_);
        if (!kept_rigctld_port_ || *kept_rigctld_port_ != endpoint.port) return endpoint;
    }
    if (rigctld.filled() && local_host(endpoint.host)) endpoint.host = std::string(DAEMON_HOST);
    return endpoint;
}

// Leaves the remembered specs and the kept port as they are, which is why keep_daemon and
// dialled_rig also ask whether the slot is filled.
void Station::stop_daemons() {
    rigctld.stop();
    rotctld.stop();
}

// Brings the daemon of one tool in line with `spec`; an empty spec just stops it. The caller
// passes its held restart lock, which keeps two restarts of the same tool from interleaving.
void Desktop::keep_daemon(const std::unique_lock<std::mutex>& restart, hamlib::Tool tool,
                          const std::optional<hamlib::Spec>& spec) {
    assert(restart.owns_lock() && restart.mutex() == &station.restart_mutex(tool));
    (void)restart;
    Slot<>& slot = tool == hamlib::Tool::rig ? station.rigctld : station.rotctld;
    Held<hamlib::DaemonStatus>& status = tool == hamlib::Tool::rig ? station.rigctld_status : station.rotctld_status;
    std::optional<hamlib::Spec>& kept = tool == hamlib::Tool::rig ? station.rigctld_spec_ : station.rotctld_spec_;
    // An unchanged spec with a filled slot keeps the running daemon and its connection to the
    // radio.
    if (spec && kept == spec && slot.filled()) return;
    const auto kept_port = [&](std::optional<std::uint16_t> port) {
        if (tool != hamlib::Tool::rig) return;
        std::lock_guard lock(station.polled_radio_mutex_);
        station.kept_rigctld_port_ = port;
    };
    // Withdrawn before the daemon stops and published again only once the new one is in its slot,
    // so dialled_rig does not redirect to a daemon that is going away or not yet there.
    kept_port(std::nullopt);
    slot.stop();
    // Cleared before the start below: if that throws, no spec is remembered and the next call
    // tries again.
    kept.reset();
    if (!spec) return;
    hamlib::Options options;
    options.records = hamlib::record_folder(data_folder());
    hamlib::Daemon daemon = hamlib::Daemon::start(
        *spec, status.handle(), [state = listener_] { notify_change(state); }, std::move(options));
    auto worker = std::make_unique<ThreadWorker<hamlib::Daemon>>(std::move(daemon));
    if (std::unique_ptr<Worker> old = slot.put(std::move(worker))) old->stop();
    kept = spec;
    kept_port(spec->port);
}

void Desktop::restart_rig_poll(store::Store& store, const rig::Preferences& preferences) {
    std::unique_lock restart(station.rig_restart_);
    // Stopped before the status is reset; the other way round, the old poller could fill it again.
    station.rig_poller.stop();
    station.rig_status.reset();

    if (auto stored = store::get_json<std::vector<hamlib::RadioLaunch>>(store.connection(), store::Table::meta,
                                                                        equipment::RIG_LAUNCH_KEY)) {
        // Saved before the target is chosen, because rig_target and the spec search below read the
        // launches from the store again.
        if (adopt_shared_launch(*stored, radio_names(store), preferences))
            store::set_meta(store.connection(), equipment::RIG_LAUNCH_KEY, *stored);
    }

    std::string radio_text;
    try {
        radio_text = store.operating().my_rig;
    } catch (const Error&) {
        // Without a readable context no radio is named.
    }
    const std::optional<RadioTarget> target = rig_target(store, preferences, radio_text);

    // Another radio: the frequency of the one before must not stay in the form.
    const std::optional<RadioTarget> previous = station.exchange_polled_radio(target);
    // Needs a target before and after: the first start, or a start after following was off, leaves
    // the frequency alone.
    if (previous && target && *previous != *target) {
        // Begins as a writer, so no other connection can change the operating context between the
        // read and the write below.
        sqlite::Transaction tx(store.connection(), sqlite::Begin::immediate);
        operating::Operating op = store.operating();
        if (op.frequency_hz) {
            op.frequency_hz.reset();
            store.set_operating(op);
        }
        tx.commit();
    }

    std::optional<hamlib::Spec> spec;
    if (target && local_host(target->preferences.host)) {
        // The first enabled launch for this radio is used. Without a match the spec stays empty,
        // and the poller dials whatever already listens at the target.
        for (const hamlib::RadioLaunch& l : launches(store)) {
            if (!l.launch.enabled || !iequals(unicode::trim(l.radio), target->radio)) continue;
            spec.emplace();
            spec->launch = l.launch;
            spec->folder = hamlib_folder(store);
            spec->port = target->preferences.port;
            spec->tool = hamlib::Tool::rig;
            break;
        }
    }
    // Called with an empty spec too, which stops a daemon no longer wanted. It must come before
    // dialled_rig, which relies on the kept port set here.
    keep_daemon(restart, hamlib::Tool::rig, spec);

    if (!target) return;
    const rig::Preferences polled = station.dialled_rig(target->preferences);
    // The callbacks capture copies rather than `this` or `store`, and the poller opens its own
    // store, so it does not depend on the caller's connection after this method returns.
    rig::Poller poller = rig::Poller::start(
        polled, station.rig_status.handle(), [state = listener_] { notify_change(state); },
        [folder = folder_, secure = secure_] { return store::Store::open_with_secure_store(folder, secure); });
    auto worker = std::make_unique<ThreadWorker<rig::Poller>>(std::move(poller));
    if (std::unique_ptr<Worker> old = station.rig_poller.put(std::move(worker))) old->stop();
}

// Restarts only when the target differs from the polled one. With following off it returns without
// stopping anything, so switching it off has to go through restart_rig_poll.
void Desktop::follow_radio(store::Store& store) {
    const std::optional<rig::Preferences> preferences =
        store::get_json<rig::Preferences>(store.connection(), store::Table::meta, equipment::RIG_KEY);
    if (!preferences || !preferences->enabled) return;
    const std::optional<RadioTarget> target = rig_target(store, *preferences, store.operating().my_rig);
    if (station.polled_radio() == target) return;
    restart_rig_poll(store, *preferences);
}

}  // namespace kelvorn::desktop
