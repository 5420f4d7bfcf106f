// The station family: radio following, the rotator and the WSJT-X listener,
// and their sixteen commands. Each settings command writes its row first and
// restarts afterwards, so a failing restart leaves the new settings stored;
// every store is closed before rotor_poll, which opens its own.
#include <algorithm>
#include <filesystem>
#include <utility>

#include "desktop/desktop.hpp"
#include "desktop/handlers.hpp"
#include "desktop/station/radio.hpp"
#include "equipment/equipment.hpp"
#include "hamlib/models.hpp"
#include "i18n/i18n.hpp"
#include "json/json.hpp"
#include "operating/text.hpp"
#include "rig/client.hpp"
#include "rig/modes.hpp"
#include "rotor/client.hpp"
#include "rotor/poller.hpp"
#include "sqlite/sqlite.hpp"
#include "store/store.hpp"
#include "store/tables.hpp"
#include "unicode/unicode.hpp"
#include "wsjtx/wsjtx.hpp"

namespace kelvorn::desktop {

namespace {

namespace fs = std::filesystem;
using operating::detail::iequals;

Error rigctld_address() { return Error(i18n::text("Podaj adres i port rigctld.", "Enter the rigctld address and port.")); }
Error rotctld_address() { return Error(i18n::text("Podaj adres i port rotctld.", "Enter the rotctld address and port.")); }

// When get_json yields nothing the caller gets T{}, so commands can change single fields without a
// separate path for the first save.
template <class T>
T stored_or_default(store::Store& store, std::string_view key) {
    return store::get_json<T>(store.connection(), store::Table::meta, key).value_or(T{});
}

json::Value object_of(std::initializer_list<std::pair<std::string, json::Value>> members) {
    json::Value v = json::Value::object();
    for (const auto& [key, value] : members) v.set(key, value);
    return v;
}

json::Value text_or_null(const std::optional<std::string>& text) { return text ? json::Value(*text) : json::Value(); }

template <class T>
json::Value list_of(const std::vector<T>& items) {
    json::ValueWriter w;
    w.begin_array();
    for (const T& item : items) item.write(w);
    w.end_array();
    return w.take();
}

// Whether `path` lies inside `folder`, compared component by component:
// "/usr/b" does not hold "/usr/bin/rigctld".
bool inside(const fs::path& folder, const fs::path& path) {
    // The two paths are walked in step and compared as written; neither symbolic links nor ".."
    // are resolved. A folder without components holds every path, because the loop never runs.
    auto f = folder.begin();
    auto p = path.begin();
    for (; f != folder.end(); ++f, ++p) {
        if (f->empty()) continue;  // a trailing separator
        if (p == path.end() || *f != *p) return false;
    }
    return true;
}

// The radio settings with names and hosts trimmed and blank radios dropped;
// refused without an address.
rig::Preferences normalised(rig::Preferences preferences) {
    preferences.host = std::string(unicode::trim(preferences.host));
    std::vector<rig::Radio> kept;
    for (rig::Radio& radio : preferences.radios) {
        radio.name = std::string(unicode::trim(radio.name));
        radio.host = std::string(unicode::trim(radio.host));
        // A radio lacking a name or a host is dropped before the port check below, so a
        // half-filled row with port 0 does not refuse the whole set.
        if (radio.name.empty() || radio.host.empty()) continue;
        kept.push_back(std::move(radio));
    }
    preferences.radios = std::move(kept);
    // The enabled flag is not consulted: switching the radio off still needs a host and a port
    // other than 0.
    if (preferences.host.empty() || preferences.port == 0) throw rigctld_address();
    for (const rig::Radio& radio : preferences.radios)
        if (radio.port == 0) throw rigctld_address();
    return preferences;
}

// A launch without a device is refused for a model that needs one, as its
// Hamlib program describes it; the dummies and network models take none.
void check_device(Desktop& d, hamlib::Tool tool, const hamlib::Launch& launch) {
    hamlib::check(launch);
    // With a device given there is nothing left to ask, so no store is opened and no Hamlib
    // program is looked for.
    if (!unicode::trim(launch.device).empty()) return;
    std::optional<std::string> folder;
    {
        // The block closes the store before the program is located and questioned, so the logbook
        // is not held open meanwhile.
        store::Store store = d.open();
        folder = hamlib_folder(store);
    }
    const std::optional<std::string> program = hamlib::locate(tool, folder);
    // Without a located program the need for a device cannot be asked, so the launch passes here.
    if (program && hamlib::needs_device(hamlib::port_type(*program, launch.model)))
        throw Error(i18n::text("Ten model potrzebuje portu: wybierz go z listy.",
                               "This model needs a port: choose it from the list."));
}

// The rule of the `rotor` command: restart when a poller is wanted and none
// runs, or when what the poller and the daemon use changed.
bool restart_needed(const rotor::Preferences& next, const rotor::Preferences& stored, bool poller_held) {
    // A wanted poller that is not held forces a restart even when the settings are the same, so
    // saving them again can bring polling back.
    if (next.enabled && !poller_held) return true;
    // Limits count only as a pair, matching restart_rotor_poll, which hands them to the daemon
    // only when both are set. From no limits to min_az 0 alone both sides give nullopt and nothing
    // restarts; from none to 0 and 450 the pair differs and a restart follows.
    auto limits = [](const rotor::Preferences& p) {
        return p.min_az && p.max_az ? std::optional(std::pair{*p.min_az, *p.max_az}) : std::nullopt;
    };
    // Parking and antenna names are left out of the comparison, so a change to them alone is
    // stored without interrupting the poller.
    return next.enabled != stored.enabled || next.host != stored.host || next.port != stored.port ||
           next.connection != stored.connection || limits(next) != limits(stored);
}

void fill_rotor_commands(Handlers& h) {
    h.set("rotor", [](Desktop& d, Request& r) -> json::Value {
        rotor::Preferences next = r.take<rotor::Preferences>("preferences");
        next.host = std::string(unicode::trim(next.host));
        next.validate();
        bool restart = false;
        {
            store::Store store = d.open();
            const auto stored = stored_or_default<rotor::Preferences>(store, equipment::ROTOR_KEY);
            // Must come before set_meta: once the row is overwritten the old values are gone, and
            // only a missing poller could still be noticed.
            restart = restart_needed(next, stored, d.station.rotor_poller.filled());
            store::set_meta(store.connection(), equipment::ROTOR_KEY, next);
        }
        if (restart) d.rotor_poll(next);
        return json::Value();
    });
    h.set("configure_rotor", [](Desktop& d, Request& r) -> json::Value {
        rotor::Configuration configuration = r.take<rotor::Configuration>("configuration");
        // Asked of the program before the settings' transaction, which it would hold up.
        if (configuration.connection == rotor::Connection::local && configuration.launch) {
            hamlib::Launch launch = *configuration.launch;
            launch.device = std::string(unicode::trim(launch.device));
            check_device(d, hamlib::Tool::rotor, launch);
        }
        rotor::Preferences settings;
        {
            store::Store store = d.open();
            // An immediate transaction takes SQLite's write lock at its start, so no other
            // connection can change the row between the read below and the write of the merged
            // settings.
            sqlite::Transaction tx(store.connection(), sqlite::Begin::immediate);
            // The stored row is the base: enabled, parking and antennas are not part of this
            // command's changes and survive it.
            settings = stored_or_default<rotor::Preferences>(store, equipment::ROTOR_KEY);
            settings.connection = configuration.connection;
            settings.host = std::string(unicode::trim(configuration.host));
            settings.port = configuration.port;
            // For any other connection the stored limits and the launch row stay as they are.
            if (configuration.connection == rotor::Connection::local) {
                settings.min_az = configuration.min_az;
                settings.max_az = configuration.max_az;
                if (!configuration.launch)
                    throw Error(i18n::text("Wybierz model i port sterownika rotora.",
                                           "Choose the controller model and port."));
                hamlib::Launch launch = *configuration.launch;
                // restart_rotor_poll starts a daemon only for a launch marked enabled, so the mark
                // is set here whatever the request carried.
                launch.enabled = true;
                launch.device = std::string(unicode::trim(launch.device));
                hamlib::check(launch);
                // Written as an optional because restart_rotor_poll and the `hamlib_launch`
                // command treat this row as one, with an empty value meaning no launch.
                store::set_meta(store.connection(), equipment::ROTOR_LAUNCH_KEY, std::optional(launch));
            }
            // Validated after the merge, since new values have to fit the stored ones they join.
            // The launch and the settings are then committed together, so the poller never starts
            // from one without the other.
            settings.validate();
            store::set_meta(store.connection(), equipment::ROTOR_KEY, settings);
            tx.commit();
        }
        // Unconditional, unlike the `rotor` command: restart_needed compares settings only and
        // would miss a change of model or device.
        d.rotor_poll(settings);
        return json::Value();
    });
    h.set("rotor_options", [](Desktop& d, Request& r) -> json::Value {
        const std::optional<bool> enabled = r.maybe<bool>("enabled");
        const std::optional<rotor::Parking> parking = r.maybe<rotor::Parking>("parking");
        const std::optional<std::vector<std::string>> antennas = r.maybe<std::vector<std::string>>("antennas");
        // An option left out keeps its stored value, so a request without any of the three would
        // change nothing and is refused.
        if (!enabled && !parking && !antennas) throw Error(i18n::text("nie podano żadnego ustawienia rotora", "no rotor options supplied"));
        rotor::Preferences settings;
        bool switched = false;
        {
            store::Store store = d.open();
            sqlite::Transaction tx(store.connection(), sqlite::Begin::immediate);
            settings = stored_or_default<rotor::Preferences>(store, equipment::ROTOR_KEY);
            if (enabled) {
                // Compared before the assignment below, which would make both sides equal. Sending
                // the value already stored leaves this false, and the poller keeps running.
                switched = *enabled != settings.enabled;
                settings.enabled = *enabled;
            }
            if (parking) {
                settings.park_azimuth = parking->azimuth;
                settings.park_on_exit = parking->on_exit;
            }
            if (antennas) {
                std::vector<std::string> names;
                for (const std::string& name : *antennas) {
                    std::string trimmed(unicode::trim(name));
                    // Only neighbouring repeats are dropped, by exact comparison after trimming:
                    // "A", " A", "", "A", "B", "A" becomes "A", "B", "A". The blank does not part
                    // its neighbours, because names.back() is still "A".
                    if (trimmed.empty() || (!names.empty() && names.back() == trimmed)) continue;
                    names.push_back(std::move(trimmed));
                }
                settings.antennas = std::move(names);
            }
            settings.validate();
            store::set_meta(store.connection(), equipment::ROTOR_KEY, settings);
            tx.commit();
        }
        // Only the on/off switch restarts the poller; new parking values or antenna names are just
        // stored.
        if (switched) d.rotor_poll(settings);
        return json::Value();
    });
    h.set("rotor_identify", [](Desktop&, Request& r) -> json::Value {
        const std::string host(unicode::trim(r.get<std::string>("host")));
        const auto port = r.get<std::uint16_t>("port");
        if (host.empty() || port == 0) throw rotctld_address();
        // Asks the address from the request, not the stored settings, so a controller can be tried
        // before it is saved.
        return object_of({{"model", json::Value(rotor::caps(host, port).model)}});
    });
    h.set("rotor_turn", [](Desktop& d, Request& r) -> json::Value {
        rotor::turn(d.rotor(), d.station.rotor_status.handle(), r.get<double>("bearing"));
        return json::Value();
    });
    h.set("rotor_stop", [](Desktop& d, Request&) -> json::Value {
        rotor::stop(d.rotor(), d.station.rotor_status.handle());
        return json::Value();
    });
    h.set("rotor_park", [](Desktop& d, Request&) -> json::Value {
        rotor::park(d.rotor(), d.station.rotor_status.handle());
        return json::Value();
    });
}

void fill_radio_commands(Handlers& h) {
    h.set("rig", [](Desktop& d, Request& r) -> json::Value {
        // Normalised before the store is opened, so a refused address leaves the stored row
        // untouched.
        const rig::Preferences preferences = normalised(r.take<rig::Preferences>("preferences"));
        store::Store store = d.open();
        store::set_meta(store.connection(), equipment::RIG_KEY, preferences);
        // The radio restart takes the open store from its caller, unlike rotor_poll, so the store
        // stays open across this call.
        d.rig_poll(store, preferences);
        return json::Value();
    });
    h.set("rig_identify", [](Desktop& d, Request& r) -> json::Value {
        rig::Preferences endpoint;
        endpoint.host = std::string(unicode::trim(r.get<std::string>("host")));
        endpoint.port = r.get<std::uint16_t>("port");
        if (endpoint.host.empty() || endpoint.port == 0) throw rigctld_address();
        // Passed through dialled_rig just as `rig_tune` does, so both commands derive the address
        // to dial in the same way.
        endpoint = d.station.dialled_rig(std::move(endpoint));
        return object_of({{"model", json::Value(rig::identify(endpoint.host, endpoint.port))}});
    });
    h.set("rig_test", [](Desktop& d, Request& r) -> json::Value {
        hamlib::Launch launch = r.take<hamlib::Launch>("launch");
        launch.device = std::string(unicode::trim(launch.device));
        check_device(d, hamlib::Tool::rig, launch);
        std::optional<std::string> folder;
        {
            // check_device keeps the folder it read to itself, so it is read again here, and the
            // store is closed before the trial starts.
            store::Store store = d.open();
            folder = hamlib_folder(store);
        }
        // The launch comes from the request and is not written to the store; only the reading goes
        // back.
        const rig::Reading reading = hamlib::trial(launch, folder);
        return object_of({{"frequency_hz", json::Value(reading.frequency_hz)}, {"rig_mode", json::Value(reading.mode)}});
    });
    h.set("rig_tune", [](Desktop& d, Request& r) -> json::Value {
        const std::optional<std::uint64_t> frequency_hz = r.maybe<std::uint64_t>("frequency_hz");
        const std::string mode = r.get<std::string>("mode");
        const std::string submode = r.get<std::string>("submode");
        rig::Preferences settings;
        std::string my_rig;
        {
            store::Store store = d.open();
            settings = stored_or_default<rig::Preferences>(store, equipment::RIG_KEY);
            // Both switches are read from the stored row at the time of the command, so a request
            // cannot tune while either is off.
            if (!settings.enabled || !settings.tune)
                throw Error(i18n::text("Przestrajanie radia jest wyłączone w ustawieniach radia.",
                                       "Tuning the radio is off in the radio settings."));
            my_rig = store.operating().my_rig;
        }
        // The last polled frequency only helps to choose the mode. If the request has no frequency
        // and the status says 14074000, hamlib_mode is given 14074000, while tune below still gets
        // an empty frequency.
        const std::optional<std::uint64_t> last = d.station.rig_status.copy().frequency_hz;
        std::optional<std::string> hamlib_mode;
        // Only a mapped Hamlib name is ever sent: the text comes from outside.
        if (!unicode::trim(mode).empty()) hamlib_mode = rig::hamlib_mode(mode, submode, frequency_hz ? frequency_hz : last);
        rig::tune(d.station.dialled_rig(settings.for_radio(my_rig)), frequency_hz, hamlib_mode);
        return json::Value();
    });
}

void fill_hamlib_commands(Handlers& h) {
    h.set("hamlib_launch", [](Desktop& d, Request& r) -> json::Value {
        const auto tool = r.get<hamlib::Tool>("tool");
        // An absent launch means removal: the rotor row is stored as an empty optional, and a
        // radio's entry is erased without a successor.
        std::optional<hamlib::Launch> launch = r.maybe<hamlib::Launch>("launch");
        if (launch) {
            launch->device = std::string(unicode::trim(launch->device));
            check_device(d, tool, *launch);
        }
        if (tool == hamlib::Tool::rotor) {
            rotor::Preferences settings;
            {
                store::Store store = d.open();
                store::set_meta(store.connection(), equipment::ROTOR_LAUNCH_KEY, launch);
                settings = stored_or_default<rotor::Preferences>(store, equipment::ROTOR_KEY);
            }
            // Called even when the rotator is off, so that keep_daemon hears of the changed launch
            // as well.
            d.rotor_poll(settings);
            return json::Value();
        }
        const std::string name(unicode::trim(r.get<std::string>("radio")));
        store::Store store = d.open();
        auto launches = stored_or_default<std::vector<hamlib::RadioLaunch>>(store, equipment::RIG_LAUNCH_KEY);
        // Erasing before the push makes this a replacement: saving "rig a" removes "Rig A " and
        // puts the new entry at the end. A blank name matches the entries without a radio, so at
        // most one of those remains.
        std::erase_if(launches, [&](const hamlib::RadioLaunch& l) { return iequals(unicode::trim(l.radio), name); });
        if (launch) launches.push_back(hamlib::RadioLaunch{name, *launch});
        store::set_meta(store.connection(), equipment::RIG_LAUNCH_KEY, launches);
        d.rig_poll(store, stored_or_default<rig::Preferences>(store, equipment::RIG_KEY));
        return json::Value();
    });
    h.set("hamlib_models", [](Desktop& d, Request& r) -> json::Value {
        const auto tool = r.get<hamlib::Tool>("tool");
        std::optional<std::string> folder;
        {
            store::Store store = d.open();
            folder = hamlib_folder(store);
        }
        const std::optional<std::string> program = hamlib::locate(tool, folder);
        // A missing program is an ordinary answer, not an error: the same five keys are returned,
        // with the hint filled and the models empty.
        if (!program)
            return object_of({{"folder", text_or_null(folder)},
                              {"hint", json::Value(hamlib::install_hint(tool))},
                              {"models", json::Value::array()},
                              {"program", json::Value()},
                              {"version", json::Value()}});
        // Listings are kept by program path, so the program is asked again only for a new path or
        // after `hamlib_folder` has emptied the cache. Two requests arriving together may both
        // ask; the later result simply replaces the earlier.
        std::optional<hamlib::ModelList> listing = d.station.cached_models(*program);
        if (!listing) {
            listing = hamlib::models(*program);
            d.station.cache_models(*program, *listing);
        }
        return object_of({{"folder", text_or_null(folder)},
                          {"hint", json::Value()},
                          {"models", list_of(listing->models)},
                          {"program", json::Value(*program)},
                          {"version", json::Value(listing->version)}});
    });
    h.set("hamlib_folder", [](Desktop& d, Request& r) -> json::Value {
        std::optional<std::string> folder;
        // Without a program in the request `folder` stays empty, and storing it below takes back
        // an earlier choice.
        if (std::optional<std::string> program = r.maybe<std::string>("program")) {
            const fs::path path(std::string(unicode::trim(*program)));
            std::error_code ec;
            // Either a folder or a program in it is accepted: the file "/opt/hamlib/bin/rigctld"
            // gives "/opt/hamlib/bin". The error_code form returns false for a path that cannot be
            // examined instead of throwing.
            const fs::path chosen = fs::is_directory(path, ec) ? path : path.parent_path();
            bool found = false;
            for (hamlib::Tool tool : {hamlib::Tool::rig, hamlib::Tool::rotor}) {
                const std::optional<std::string> located = hamlib::locate(tool, chosen.string());
                // A program located elsewhere does not prove the chosen folder right, hence the
                // containment test. The empty case needs its own test because inside() accepts any
                // path for an empty folder. One of the two programs is enough.
                if (located && !chosen.empty() && inside(chosen, fs::path(*located))) {
                    found = true;
                    break;
                }
            }
            if (!found)
                throw Error(i18n::text("W tym folderze nie ma rigctld ani rotctld.",
                                       "There is no rigctld or rotctld in this folder."));
            folder = chosen.string();
        }
        rotor::Preferences rotor_settings;
        {
            store::Store store = d.open();
            store::set_meta(store.connection(), "hamlib_folder", folder);
            // Cleared so that the next `hamlib_models` request asks the program again rather than
            // showing a listing taken under the previous folder.
            d.station.clear_model_cache();
            const auto rig_settings = stored_or_default<rig::Preferences>(store, equipment::RIG_KEY);
            rotor_settings = stored_or_default<rotor::Preferences>(store, equipment::ROTOR_KEY);
            // Restarted only when enabled, whereas `hamlib_launch` restarts in either case.
            if (rig_settings.enabled) d.rig_poll(store, rig_settings);
        }
        if (rotor_settings.enabled) d.rotor_poll(rotor_settings);
        return json::Value();
    });
    h.set("serial_ports", [](Desktop&, Request&) -> json::Value { return list_of(hamlib::serial_ports()); });
}

}  // namespace

// Fills the function slots through which commands reach the restarts, then registers the commands
// themselves. The lambdas capture nothing and receive the Desktop with each call, so the handlers
// are tied to no particular instance.
void fill_station(Handlers& h) {
    h.rig_poll = [](Desktop& d, store::Store& store, const rig::Preferences& preferences) {
        d.restart_rig_poll(store, preferences);
    };
    h.follow_rig = [](Desktop& d, store::Store& store) { d.follow_radio(store); };
    h.rotor_poll = [](Desktop& d, const rotor::Preferences& preferences) { d.restart_rotor_poll(preferences); };
    h.park_rotor = [](Desktop& d) {
        rotor::Preferences settings;
        // Desktop::rotor reports a switched-off rotator by throwing, which is no failure when
        // parking is merely offered. Only this read is covered: an error from rotor::park below
        // reaches the caller.
        try {
            settings = d.rotor();
        } catch (const Error&) {
            return;  // switched off or unreadable: nothing to park, nothing to say
        }
        if (settings.park_on_exit) rotor::park(settings, d.station.rotor_status.handle());
    };
    h.set("wsjtx", [](Desktop& d, Request& r) -> json::Value {
        const wsjtx::Preferences preferences = r.take<wsjtx::Preferences>("preferences");
        // Checked whether or not the listener is enabled: 1023 is refused even when switching it
        // off, 1024 passes.
        if (preferences.port < 1024)
            throw Error(i18n::text("port musi mieć numer od 1024 do 65535", "the port must be from 1024 to 65535"));
        {
            store::Store store = d.open();
            store::set_meta(store.connection(), wsjtx::PREFERENCES_KEY, preferences);
        }
        // A failed start is noted in the listener's status and thrown again, so the command fails
        // although the preferences are already stored.
        d.wsjtx_listen(preferences);
        return json::Value();
    });
    fill_radio_commands(h);
    fill_hamlib_commands(h);
    fill_rotor_commands(h);
}

}  // namespace kelvorn::desktop
