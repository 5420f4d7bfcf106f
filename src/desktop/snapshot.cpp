/*
 * Collects the state of one open logbook and writes it as a single JSON object. build_snapshot
 * takes it in steps: the backup status file, a copy of the network state made under its lock, then
 * the database if its file exists. write_snapshot serialises those copies and asks the desktop
 * itself only for live values such as the hardware statuses. Without a database the same keys are
 * written with nulls, empty lists or defaults. The listener state is locked once in network_view
 * and again in run_results, so the network part and the per-device results may be moments apart.
 */
#include "desktop/snapshot.hpp"
#include "desktop/services/reviews.hpp"

#include <fmt/core.h>

#include <utility>
#include <vector>

#include "backup/backup.hpp"
#include "crypto/crypto.hpp"
#include "cty/cty.hpp"
#include "desktop/desktop.hpp"
#include "desktop/network/pairing_operator.hpp"
#include "desktop/network/sync_preferences.hpp"
#include "equipment/equipment.hpp"
#include "i18n/i18n.hpp"
#include "json/writer.hpp"
#include "network/inventory.hpp"
#include "network/peers.hpp"
#include "operating/operating.hpp"
#include "programs/registry.hpp"
#include "projection/queries.hpp"
#include "shared_records/shared_records.hpp"
#include "store/store.hpp"
#include "store/tables.hpp"
#include "unicode/unicode.hpp"
#include "wsjtx/wsjtx.hpp"

namespace kelvorn::desktop {

// Both times are in Unix seconds. The two passes make a failure in any logbook outrank mere age,
// even when the aged logbook has the lower id.
std::optional<std::string> backup_warning(const std::optional<std::string>& folder,
                                          const std::map<base::Uuid, BackupStatus>& logbooks,
                                          std::int64_t now_seconds) {
    // Without a folder nothing is reported, even if stored statuses still hold errors.
    if (!folder) return std::nullopt;
    for (const auto& [id, status] : logbooks)
        if (status.error && !status.missing)
            return i18n::text(fmt::format("Kopia zapasowa dziennika {} się nie udała.", status.name),
                              fmt::format("The backup of the logbook {} failed.", status.name));
    // The limit is inclusive: with now at 1,000,000, a backup at 395,200 is exactly 604,800
    // seconds old and warns, while one at 395,201 does not. A logbook without a good backup has no
    // `at` and is passed over here; a failure marked `missing`, skipped above, can still be
    // reported for its age.
    for (const auto& [id, status] : logbooks)
        if (status.at && now_seconds - *status.at >= BACKUP_WEEK_SECONDS)
            return i18n::text(fmt::format("Dziennik {} nie ma kopii zapasowej od tygodnia.", status.name),
                              fmt::format("The logbook {} has had no backup for a week.", status.name));
    return std::nullopt;
}

void DeviceSync::write(json::Writer& w) const {
    w.begin_object();
    w.key("ok");
    w.boolean(ok);
    w.key("checked_at");
    w.i64(checked_at);
    w.key("error");
    error ? w.string(*error) : w.null();
    w.key("confirmed_at");
    confirmed_at ? w.i64(*confirmed_at) : w.null();
    w.key("pending");
    w.u64(pending);
    w.key("answered_at");
    answered_at ? w.i64(*answered_at) : w.null();
    w.key("routes");
    w.begin_array();
    for (const RouteFailure& r : routes) r.write(w);
    w.end_array();
    w.end_object();
}

// Merges the two sources. With a run answered at 500, a confirmation stored at 700 and a start at
// 600, answered_at becomes 700; a confirmation at 550 predates the start and leaves it at 500.
std::optional<DeviceSync> device_sync(const DeviceSync* run, const network::PeerSync* stored,
                                      const network::KnowledgeVector& local, std::optional<std::int64_t> started_at) {
    if (!run && !stored) return std::nullopt;
    // With only a stored confirmation the attempt fields keep their defaults: ok false, checked_at
    // 0 and no error.
    DeviceSync out = run ? *run : DeviceSync{};
    if (stored) {
        out.confirmed_at = stored->confirmed_at;
        // Replaces the placeholder 0 that run_results puts there. A device without a stored
        // confirmation therefore reports 0 pending, which does not mean that it has everything.
        out.pending = network::pending(local, stored->confirmed);
        // The serving side records its confirmation too: a session the other device dialled.
        if (started_at && stored->confirmed_at >= *started_at)
            out.answered_at = std::max(out.answered_at.value_or(stored->confirmed_at), stored->confirmed_at);
    }
    return out;
}

namespace {

void write_wsjtx(json::Writer& w, const wsjtx::Preferences& preferences, const WsjtxStatus& status) {
    w.begin_object();
    w.key("preferences");
    preferences.write(w);
    w.key("status");
    status.write(w);
    w.end_object();
}

// Writes the key even when the text is absent, so that readers find null rather than a missing
// key.
void write_text(json::Writer& w, std::string_view key, const std::optional<std::string>& text) {
    w.key(key);
    text ? w.string(*text) : w.null();
}

// Every value other than qrz is written as "ham_qth", so a further provider needs its own branch
// here.
std::string_view provider_name(store::LookupProvider p) { return p == store::LookupProvider::qrz ? "qrz" : "ham_qth"; }

void write_lookup(json::Writer& w, const store::LookupAccount& account) {
    // The secret's reference stays out of the view.
    w.begin_object();
    w.member("provider", provider_name(account.provider));
    w.member("username", account.username);
    w.end_object();
}

// What the database gives; absent without a database.
struct Stored {
    SyncPreferences sync_preferences = SyncPreferences::absent();
    wsjtx::Preferences wsjtx;
    model::Device device;
    bool can_invite = false;
    // Set together with the fingerprint and the programs, and only once the logbook has joined a
    // collection.
    std::optional<model::Context> collection;
    std::optional<std::string> fingerprint;
    std::optional<std::string> relay;
    operating::Operating operating;
    // Derived from the operating context's station callsign; stays empty when that callsign is
    // blank.
    std::optional<cty::Location> zones;
    equipment::Hardware hardware;
    std::vector<operating::Preset> presets;
    std::map<base::Uuid, base::Uuid> preset_places;
    std::optional<operating::Activity> active_activity;
    std::string logbook;
    bool listener = false;
    std::vector<store::LookupAccount> lookups;
    // Indexed by position: 0 is active, 1 trash and 2 conflicts.
    projection::Counts counts{};
    std::uint64_t review = 0;  // what the kept service reports still ask
    struct DeviceRow {
        model::Device device;
        std::optional<std::string> address;
        bool internet_route = false;
        bool revoked = false;
        bool hidden = false;
        std::optional<DeviceSync> sync;
    };
    std::vector<DeviceRow> devices;
    std::vector<programs::Program> programs;
};

// What the sync runs of this process know of each device: one copy of the
// network state's results, taken under its lock.
std::map<base::Uuid, DeviceSync> run_results(Desktop& desktop) {
    std::map<base::Uuid, DeviceSync> out;
    const std::shared_ptr<ListenerState>& state = desktop.listener_state();
    std::lock_guard lock(state->mutex);
    // The nullopt and 0 stand for confirmed_at and pending, which come from the database and are
    // filled in by device_sync. The initialiser is positional, so it must follow the field order
    // of DeviceSync.
    for (const auto& [device, r] : state->device_sync)
        out.emplace(device, DeviceSync{r.ok, r.checked_at, r.error, std::nullopt, 0, r.answered_at, r.routes});
    return out;
}

// A function-local static gives the setter and read_store one shared object, created on first use.
std::function<void(sqlite::Connection&)>& read_hook() {
    static std::function<void(sqlite::Connection&)> hook;
    return hook;
}

// Does its writes first, then reads everything in one transaction. Only an Error from activating
// the preset is swallowed; one from the migration or from a later read leaves this function and
// fails the whole snapshot.
Stored read_store(Desktop& desktop) {
    store::Store store = desktop.open();
    // The only preset becomes the active one; what fails here shows elsewhere.
    try {
        (void)store.activate_only_preset();
    } catch (const Error&) {
    }
    // An older version's list of programs is moved before the read transaction
    // and in a write transaction of its own, never inside the read.
    programs::migrate_legacy(store);
    sqlite::Connection& conn = store.connection();
    // Read only, so that the view is one state of the database and never fails
    // a command whose own write has committed.
    sqlite::Transaction tx(conn, sqlite::Begin::deferred);
    // SQLite fixes the state a deferred transaction sees at its first read, so whatever must be
    // consistent with the rest has to be read between here and the commit.
    Stored s;
    const store::PublicIdentity identity = store::get_meta<store::PublicIdentity>(conn, store::IDENTITY_KEY);
    // A logbook that has not joined has no context to read, so the collection and fingerprint stay
    // null and the program list empty.
    if (joined(store)) {
        s.collection = store.context();
        s.fingerprint = crypto::fingerprint(s.collection->authority);
        s.programs = programs::list(store);
    }
    s.relay = store::get_json<std::string>(conn, store::Table::meta, "relay");
    s.sync_preferences = sync_preferences(store);
    s.operating = store.operating();
    // A view into s.operating, so that field must not be replaced before the lookup below is done.
    const std::string_view call = unicode::trim(s.operating.station_callsign);
    if (!call.empty()) s.zones = cty::locate(call);
    s.hardware = equipment::Hardware::read(store);
    s.wsjtx = store::get_json<wsjtx::Preferences>(conn, store::Table::meta, wsjtx::PREFERENCES_KEY)
                  .value_or(wsjtx::Preferences{});
    s.presets = store.presets();
    s.preset_places = store.preset_places();
    s.active_activity = shared_records::active_activity(conn);
    s.logbook = store.logbook_name();
    s.listener = store.listener();
    s.lookups = store.lookup_accounts();
    s.can_invite = identity.has_authority;
    s.device = store.named(identity.device);
    s.counts = projection::counts(conn);
    s.review = review_total(store);

    // Grants, revocations, peers, routes and confirmations are each loaded once and matched by
    // device id in memory, so the loop below does not query these tables again for each device.
    const auto grants = store::all_json<crypto::Signed<model::Grant>>(conn, store::Table::grants);
    const auto revocations = store::all_json<crypto::Signed<model::Revocation>>(conn, store::Table::revocations);
    const std::map<base::Uuid, std::string> routes = store.routes();
    const std::set<base::Uuid> hidden = store.hidden_devices();
    const std::vector<network::Peer> peers = network::peers(store);
    // Keyed by device; of two confirmations of one device the later row wins.
    std::map<base::Uuid, network::PeerSync> confirmations;
    for (network::PeerSync& c : network::peer_syncs(store)) confirmations.insert_or_assign(c.device, std::move(c));
    // Read in the same transaction as the confirmations, so pending compares two sides of one
    // database state.
    const network::KnowledgeVector local = network::KnowledgeVector::of(store);
    // Copied before the loop, so the listener's mutex is not held while the rows are built.
    const std::map<base::Uuid, DeviceSync> results = run_results(desktop);
    const std::int64_t started_at = desktop.listener_state()->started_at;
    // The grants decide which devices are listed: a peer, route or confirmation without a grant
    // gives no row. Revoked and hidden devices are kept and only flagged, which leaves it to the
    // reader to filter them.
    for (const auto& grant : grants) {
        Stored::DeviceRow row;
        row.device = store.named(grant.body.device);
        const base::Uuid& d = grant.body.device.id;
        // The first peer with this id supplies the address; without one the address stays null.
        for (const auto& p : peers)
            if (p.device == d) {
                row.address = p.address;
                break;
            }
        row.internet_route = routes.contains(d);
        // One matching revocation is enough, and later ones for other devices cannot clear the
        // flag.
        for (const auto& r : revocations) row.revoked = row.revoked || r.body.device == d;
        row.hidden = hidden.contains(d);
        const auto run = results.find(d);
        const auto stored = confirmations.find(d);
        // Null pointers stand for a missing source. When both are missing the result is empty and
        // the row's sync is written as null.
        row.sync = device_sync(run == results.end() ? nullptr : &run->second,
                               stored == confirmations.end() ? nullptr : &stored->second, local, started_at);
        s.devices.push_back(std::move(row));
    }
    if (read_hook()) read_hook()(conn);
    // Nothing was written inside this transaction; the commit only ends the read.
    tx.commit();
    return s;
}

// The network state as one copy taken under its lock, with the addresses
// made concrete after the lock is released.
struct NetworkView {
    std::optional<std::string> lan_address;
    std::optional<std::string> relayed_address;
    std::optional<std::string> invite_address;
    std::optional<std::uint16_t> lan_port_taken;
    std::optional<std::string> network_error;
    std::optional<std::string> network_notice;
    std::optional<std::string> connection_diagnostic;
    std::optional<std::int64_t> diagnostic_at;
    std::optional<std::string> diagnostic_from;
    std::optional<DiscoveryStatus> discovery;
    PairingView pairing;
};

// Copies what it needs under the mutex and works out the addresses afterwards, so that lock is not
// held while an address is resolved.
NetworkView network_view(Desktop& desktop) {
    NetworkView v;
    // Declared outside the locked block because the choice of pairing addresses below still needs
    // it.
    bool open = false;
    {
        const std::shared_ptr<ListenerState>& state = desktop.listener_state();
        std::lock_guard lock(state->mutex);
        v.lan_address = state->lan_address;
        v.relayed_address = state->relayed_address;
        // A taken port is reported only beside a LAN address; without one, a leftover value is
        // dropped.
        v.lan_port_taken = state->lan_address ? state->lan_port_taken : std::nullopt;
        v.network_error = state->network_error;
        v.network_notice = state->network_notice;
        v.connection_diagnostic = state->connection_diagnostic;
        v.diagnostic_at = state->diagnostic_at;
        v.diagnostic_from = state->diagnostic_from;
        v.discovery = state->discovery;
        const Pairing& p = state->pairing;
        // Read once, so that whether pairing is open and how long it stays open are judged at the
        // same instant. The value is in nanoseconds.
        const std::int64_t now = desktop.monotonic()();
        open = p.open(now);
        // The page must show the code, so this copy cannot be wiped.
        if (open && p.code) v.pairing.code = std::string(p.code->view());
        // Attempts, the pending request, the asking flag and the failure are copied even when
        // pairing is closed; the code, the remaining time and the addresses are given only while
        // it is open.
        v.pairing.attempts = p.attempts;
        // Whole seconds, rounded down: 1,500,000,000 ns left shows as 1. The deadline is
        // dereferenced on the strength of open(), which must therefore imply that one is set.
        if (open) v.pairing.open_seconds = (*p.deadline - now) / 1'000'000'000;
        // Cloned under the lock, so the view keeps its own request after the mutex is released.
        if (p.pending) v.pairing.pending = p.pending->clone();
        v.pairing.asking = p.asking;
        if (p.failed) v.pairing.failed = *p.failed;
    }
    std::optional<std::string> reachable;
    if (v.lan_address) {
        try {
            reachable = reachable_address(*v.lan_address, desktop.discovery_target());
        } catch (const Error&) {
            // No discovery target: no concrete address.
        }
    }
    // Falls back to the concrete LAN address when there is no relayed one, and is null when
    // neither exists.
    v.invite_address = v.relayed_address ? v.relayed_address : reachable;
    if (open) {
        // Here the LAN address comes first and the relayed one second, the reverse of the
        // preference used for invite_address.
        if (reachable) v.pairing.addresses.push_back(*reachable);
        if (v.relayed_address) v.pairing.addresses.push_back(*v.relayed_address);
    }
    return v;
}

// Takes an empty `s` to mean that there is no database. Each use of it must supply a default,
// because the set of keys has to stay the same in both cases.
void write_snapshot(json::Writer& w, Desktop& desktop, const std::optional<std::string>& warning,
                    const NetworkView& net, const std::optional<Stored>& s) {
    // One copy with a default, so that the rig and rotor sections below need no check for a
    // database.
    const equipment::Hardware hardware = s ? s->hardware : equipment::Hardware{};
    w.begin_object();
    w.key("sync_preferences");
    (s ? s->sync_preferences : SyncPreferences::absent()).write(w);
    w.key("wsjtx");
    // The status is a copy of the live value taken at this moment, not part of the database
    // transaction, so it can be newer than the preferences beside it. The same holds for the rig,
    // rotor and daemon statuses below.
    write_wsjtx(w, s ? s->wsjtx : wsjtx::Preferences{}, desktop.station.wsjtx_status.copy());
    w.key("rig");
    w.begin_object();
    w.key("preferences");
    hardware.rig.write(w);
    w.key("status");
    desktop.station.rig_status.copy().write(w);
    w.key("launches");
    w.begin_array();
    for (const auto& launch : hardware.rig_launch) launch.write(w);
    w.end_array();
    w.key("daemon");
    desktop.station.rigctld_status.copy().write(w);
    w.end_object();
    w.key("rotor");
    w.begin_object();
    w.key("preferences");
    hardware.rotor.write(w);
    w.key("status");
    desktop.station.rotor_status.copy().write(w);
    w.key("launch");
    hardware.rotor_launch ? hardware.rotor_launch->write(w) : w.null();
    w.key("daemon");
    desktop.station.rotctld_status.copy().write(w);
    w.end_object();
    w.member("data_path", desktop.folder().string());
    w.key("device");
    s ? s->device.write(w) : w.null();
    w.key("collection");
    s && s->collection ? s->collection->write(w) : w.null();
    write_text(w, "fingerprint", s ? s->fingerprint : std::nullopt);
    w.key("can_invite");
    w.boolean(s && s->can_invite);
    write_text(w, "backup_warning", warning);
    w.key("counts");
    w.begin_object();
    w.key("active");
    w.u64(s ? static_cast<std::uint64_t>(s->counts[0]) : 0);
    w.key("conflicts");
    // The JSON order differs from the array's: conflicts take index 2 and trash index 1.
    w.u64(s ? static_cast<std::uint64_t>(s->counts[2]) : 0);
    w.key("trash");
    w.u64(s ? static_cast<std::uint64_t>(s->counts[1]) : 0);
    // The kept reviews of the confirmation services arrive with them.
    w.key("review");
    w.u64(s ? s->review : 0);
    w.end_object();
    w.key("devices");
    w.begin_array();
    if (s)
        for (const auto& row : s->devices) {
            w.begin_object();
            w.key("device");
            row.device.write(w);
            write_text(w, "address", row.address);
            w.key("internet_route");
            w.boolean(row.internet_route);
            w.key("revoked");
            w.boolean(row.revoked);
            w.key("hidden");
            w.boolean(row.hidden);
            w.key("sync");
            row.sync ? row.sync->write(w) : w.null();
            w.end_object();
        }
    w.end_array();
    write_text(w, "lan_address", net.lan_address);
    write_text(w, "relayed_address", net.relayed_address);
    // A relayed route is what a joining device is offered first.
    write_text(w, "invite_address", net.invite_address);
    w.key("discovery");
    net.discovery ? net.discovery->write(w) : w.null();
    write_text(w, "relay", s ? s->relay : std::nullopt);
    w.key("relay_locked");
    w.boolean(desktop.endpoint_started());
    w.key("default_relays");
    w.boolean(desktop.names_default_relay());
    w.key("lan_port_taken");
    net.lan_port_taken ? w.u64(*net.lan_port_taken) : w.null();
    write_text(w, "network_error", net.network_error);
    write_text(w, "network_notice", net.network_notice);
    write_text(w, "connection_diagnostic", net.connection_diagnostic);
    // When and from where the diagnostic came, beside its text, which callers read as it is.
    w.key("connection_diagnostic_detail");
    // A time or origin left without its text is not shown: the whole detail is null unless there
    // is a diagnostic.
    if (net.connection_diagnostic) {
        w.begin_object();
        w.key("at");
        net.diagnostic_at ? w.i64(*net.diagnostic_at) : w.null();
        write_text(w, "from", net.diagnostic_from);
        w.end_object();
    } else {
        w.null();
    }
    w.key("operating");
    (s ? s->operating : operating::Operating{}).write(w);
    w.key("station_zones");
    if (s && s->zones) {
        w.begin_object();
        w.key("cq");
        w.u64(s->zones->cq_zone);
        w.key("itu");
        w.u64(s->zones->itu_zone);
        w.end_object();
    } else {
        w.null();
    }
    w.key("presets");
    w.begin_array();
    if (s)
        for (const auto& p : s->presets) p.write(w);
    w.end_array();
    w.key("preset_places");
    w.begin_object();
    // An object rather than a list: each preset's id is the key and its device's id the value,
    // both as text.
    if (s)
        for (const auto& [preset, device] : s->preset_places) {
            w.key(preset.to_string());
            w.string(device.to_string());
        }
    w.end_object();
    w.key("programs");
    w.begin_array();
    if (s)
        for (const programs::Program& p : s->programs) p.write(w);
    w.end_array();
    w.key("active_activity");
    s && s->active_activity ? s->active_activity->write(w) : w.null();
    w.key("pairing");
    net.pairing.write(w);
    // The name shown while no database exists.
    w.member("logbook", s ? s->logbook : std::string("Osobisty"));
    w.key("listener");
    w.boolean(s && s->listener);
    w.key("lookup");
    // The first account of the `lookups` list below, repeated as a single value. The emptiness
    // check must come first, since front() on an empty vector is undefined.
    s && !s->lookups.empty() ? write_lookup(w, s->lookups.front()) : w.null();
    w.key("lookups");
    w.begin_array();
    if (s)
        for (const auto& a : s->lookups) write_lookup(w, a);
    w.end_array();
    w.end_object();
}

}  // namespace

// An empty function removes the hook, because read_store tests it before calling.
void set_snapshot_read_hook(std::function<void(sqlite::Connection&)> hook) { read_hook() = std::move(hook); }

// Failures are treated differently by source: an Error from the backup settings costs only the
// warning, while one from reading the database reaches the caller.
json::Value build_snapshot(Desktop& desktop) {
    // The backup status file is read before the listener state is locked, so
    // no file read happens under a lock the network threads take. A file that
    // cannot be read warns about nothing.
    std::optional<std::string> warning;
    try {
        const backup::Settings settings = backup::load(desktop.data_folder());
        std::map<base::Uuid, BackupStatus> logbooks;
        for (const auto& [id, record] : settings.logbooks)
            logbooks.emplace(id, BackupStatus{record.at, record.name, record.error, record.missing});
        // The clock gives milliseconds and backup_warning compares seconds, hence the division.
        warning = backup_warning(settings.folder, logbooks, desktop.clock().now_unix_millis() / 1000);
    } catch (const Error&) {
    }
    const NetworkView net = network_view(desktop);
    std::optional<Stored> stored;
    std::error_code ec;
    // The error_code overload does not throw for a file that cannot be examined; such a file
    // counts as no database, and the defaults are written.
    if (std::filesystem::is_regular_file(desktop.folder() / store::DATABASE_FILE, ec)) stored = read_store(desktop);
    json::ValueWriter w;
    write_snapshot(w, desktop, warning, net, stored);
    return w.take();
}

}  // namespace kelvorn::desktop
