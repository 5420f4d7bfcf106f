// The rotator and the WSJT-X listener of the open logbook: their restarts
// from the stored settings, the settings the turning commands dial, and the
// model listings kept for the settings screens.
#include <utility>

#include "desktop/desktop.hpp"
#include "desktop/station/radio.hpp"
#include "equipment/equipment.hpp"
#include "i18n/i18n.hpp"
#include "rotor/poller.hpp"
#include "store/store.hpp"
#include "store/tables.hpp"
#include "wsjtx/wsjtx.hpp"

namespace kelvorn::desktop {

namespace {

// The own daemon listens on 127.0.0.1 only, whatever the settings' local host says.
constexpr std::string_view DAEMON_HOST = "127.0.0.1";

}  // namespace

void Desktop::restart_rotor_poll(const rotor::Preferences& preferences) {
    preferences.validate();
    std::unique_lock restart(station.rotor_restart_);
    station.rotor_poller.stop();
    station.rotor_status.reset();

    std::optional<hamlib::Spec> spec;
    if (preferences.enabled && preferences.manages_hamlib()) {
        store::Store store = open();
        const std::optional<std::optional<hamlib::Launch>> launch = store::get_json<std::optional<hamlib::Launch>>(
            store.connection(), store::Table::meta, equipment::ROTOR_LAUNCH_KEY);
        if (launch && *launch && (*launch)->enabled) {
            spec.emplace();
            spec->launch = **launch;
            spec->folder = hamlib_folder(store);
            spec->port = preferences.port;
            spec->tool = hamlib::Tool::rotor;
            if (preferences.min_az && preferences.max_az)
                spec->limits = std::pair{*preferences.min_az, *preferences.max_az};
        }
    }
    keep_daemon(restart, hamlib::Tool::rotor, spec);

    if (!preferences.enabled) return;
    rotor::Preferences polled = preferences;
    if (spec) polled.host = std::string(DAEMON_HOST);
    rotor::Poller poller =
        rotor::Poller::start(polled, station.rotor_status.handle(), [state = listener_] { notify_change(state); });
    auto worker = std::make_unique<ThreadWorker<rotor::Poller>>(std::move(poller));
    if (std::unique_ptr<Worker> old = station.rotor_poller.put(std::move(worker))) old->stop();
}

rotor::Preferences Desktop::rotor() {
    rotor::Preferences preferences;
    {
        store::Store store = open();
        preferences = store::get_json<rotor::Preferences>(store.connection(), store::Table::meta,
                                                          equipment::ROTOR_KEY)
                          .value_or(rotor::Preferences{});
    }
    if (!preferences.enabled)
        throw Error(i18n::text("Rotor jest wyłączony w Ustawieniach.", "The rotator is switched off in Settings."));
    // A kept rotctld listens on 127.0.0.1 alone, also when the settings say "localhost" or "::1".
    if (preferences.manages_hamlib() && station.rotctld.filled()) preferences.host = std::string(DAEMON_HOST);
    return preferences;
}

void Desktop::wsjtx_listen(const wsjtx::Preferences& preferences) {
    std::lock_guard restart(station.wsjtx_restart_);
    station.wsjtx_listener.stop();
    station.wsjtx_status.reset();
    if (!preferences.enabled) return;
    // The closure holds copies, never the facade: the importer's store and
    // duplicate index live as long as this listener, which deactivate and the
    // shut-down stop before the logbook leaves the screen or its files go.
    auto importer = std::make_shared<wsjtx::Importer>(
        [folder = folder_, secure = secure_] { return store::Store::open_with_secure_store(folder, secure); });
    wsjtx::Listener::Import import = [importer](const std::string& adif) { return (*importer)(adif); };
    try {
        wsjtx::Listener listener = wsjtx::Listener::start(preferences, station.wsjtx_status.handle(), std::move(import),
                                                          [state = listener_] { notify_change(state); });
        auto worker = std::make_unique<ThreadWorker<wsjtx::Listener>>(std::move(listener));
        if (std::unique_ptr<Worker> old = station.wsjtx_listener.put(std::move(worker))) old->stop();
    } catch (const Error& e) {
        station.wsjtx_status.update([&](wsjtx::Status& s) { s.error = e.full_message(); });
        throw;
    }
}

std::optional<hamlib::ModelList> Station::cached_models(const std::string& program) const {
    std::lock_guard lock(model_cache_mutex_);
    const auto it = model_cache_.find(program);
    if (it == model_cache_.end()) return std::nullopt;
    return it->second;
}

void Station::cache_models(const std::string& program, hamlib::ModelList listing) {
    std::lock_guard lock(model_cache_mutex_);
    model_cache_.insert_or_assign(program, std::move(listing));
}

void Station::clear_model_cache() {
    std::lock_guard lock(model_cache_mutex_);
    model_cache_.clear();
}

}  // namespace kelvorn::desktop
