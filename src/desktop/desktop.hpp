#pragma once
// The facade of one open logbook. It holds the logbook's long-lived runtime
// state (folders, the secure-storage handle, handlers, caches, workers) and no
// database connection: every command opens its own store through `open` and
// drops it when it ends, so an idle facade costs nothing and two commands never
// share a connection.
//
// Always held by shared_ptr (create, with_secure_store); never copied. Each
// family's state (its workers, holders and locks) is one member of a type in
// the family's folder, whose header gives its locking rules. The facade's own
// mutable members each have their own mutex, held only to copy or replace a
// value, never while a command works, a handler runs or a worker is joined.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/error.hpp"
#include "base/time.hpp"
#include "base/uuid.hpp"
#include "desktop/entry/batch.hpp"
#include "desktop/handlers.hpp"
#include "desktop/log/log_caches.hpp"
#include "desktop/log/log_records.hpp"
#include "desktop/logbook/erase.hpp"
#include "desktop/network/network_state.hpp"
#include "desktop/network/networking.hpp"
#include "desktop/network/peer_view.hpp"
#include "desktop/network/relay_settings.hpp"
#include "desktop/network/sync_preferences.hpp"
#include "desktop/programs/programs_state.hpp"
#include "desktop/request.hpp"
#include "desktop/services/services.hpp"
#include "desktop/station/station.hpp"
#include "desktop/worker.hpp"
#include "hamlib/hamlib.hpp"
#include "json/value.hpp"
#include "json/writer.hpp"
#include "model/event.hpp"
#include "network/session.hpp"
#include "network/tcp.hpp"
#include "store/long_writes.hpp"
#include "relay_node/relay_node.hpp"
#include "secure_store/secure_store.hpp"
#include "store/stage.hpp"

namespace kelvorn::cty {
struct Refused;
}  // namespace kelvorn::cty
namespace kelvorn::store {
class Store;
class PartWritten;
}
namespace kelvorn::field {
struct Request;
}
namespace kelvorn::programs {
class Summaries;
}
namespace kelvorn::lookup {
class Http;
}

namespace kelvorn::desktop {

// The log cache with the programs' log state of exactly its views
// (program_log.hpp).
struct ProgramLog;

// An exception that was not a kelvorn::Error, thrown by a command, or a fault
// (kelvorn::fault) that reached the command's end unwrapped.
inline constexpr std::string_view INTERNAL_MARKER = FAULT_MARKER;

// The error a command's foreign exception becomes, in the page's language; `what`
// is the exception's own text (none for a throw of something that is not one).
Error internal_error(const std::exception* what);

// Runs `write`, a long write in steps. One that stopped after some of its
// steps were committed is told by the template in the current language, with
// {0} written of {1}, {2} left and {3} why (in the page's words where it has them).
void telling_what_was_written(const std::function<void()>& write, std::string_view pl, std::string_view en);

inline constexpr std::string_view MOBILE_REFUSAL = "command is unavailable on mobile";

// Keeps the handlers silent for good once the facade shuts down. Calls hold the
// lock shared; shutting down takes it exclusively to set the flag, so once
// prepare_shutdown has returned no handler call is running and none can start.
// A handler must therefore never shut its own facade down.
struct Silence {
    std::shared_mutex mutex;
    bool silent = false;  // under mutex
};

// Whether the logbook has joined a collection (its context row exists).
bool joined(store::Store& store);

// The other open logbooks, registered by the logbook list.
class Neighbours {
public:
    virtual ~Neighbours() = default;
    virtual std::vector<std::shared_ptr<class Desktop>> others() = 0;
    virtual std::shared_ptr<class Desktop> find(const base::Uuid& collection) = 0;
};

// What the suite replaces: the command handlers and the monotonic clock.
struct Seams {
    std::shared_ptr<const Handlers> handlers;  // none: built_handlers()
    MonotonicClock monotonic;                  // none: std::chrono::steady_clock
    std::shared_ptr<base::Clock> clock = nullptr;  // wall time ("today"); none: the system clock
    // Called by log_entry with the entry id just before its append, so that a
    // suite can hold one attempt there while another runs; none in the program.
    std::function<void(const base::Uuid&)> before_append = nullptr;
    // The directories' transport (none: lookup::Web) and a shorter search limit
    // than the lookup's 3 s.
    std::shared_ptr<lookup::Http> lookup_http = nullptr;
    std::optional<std::chrono::milliseconds> lookup_limit = std::nullopt;
    // The getter of the published files; none: lookup::Web.
    std::shared_ptr<lookup::Http> http = nullptr;
    // Called each time a reference directory is read for its code set.
    std::function<void()> on_catalog_read = nullptr;
    // Called by qrz_import_missing right after its contacts were created, so
    // that a suite can run another command there; none in the program.
    std::function<void()> after_import = nullptr;
    // How the contacts a command creates in bulk (an import) are cut into write
    // transactions; the store's steps unless a suite gives its own.
    store::BatchSteps batch_steps = {};
    // Where discovery binds and announces; none: the defaults (0.0.0.0:7356
    // toward 255.255.255.255:7356 every 5 s).
    std::optional<DiscoverySettings> discovery = std::nullopt;
    // The port connect_lan and open_pairing listen on; none: 7355.
    std::optional<std::uint16_t> lan_port = std::nullopt;
    // The port they take when another program holds that one; none: a free one.
    std::optional<std::uint16_t> lan_fallback_port = std::nullopt;
    // Asked by the LAN thread before each accept: true fails the accept as a
    // system error would.
    std::function<bool()> fail_accept = nullptr;
    // The pairing code's draw, 0..99,999,999; none: libsodium's uniform draw.
    std::function<std::uint32_t()> draw_code = nullptr;
    // How the relayed node is started; none: the product's waits and relays.
    std::optional<RelaySettings> relay = std::nullopt;
    // Every transport a sync run dials through passes this wrapper; none: as made.
    std::function<std::unique_ptr<network::PeerTransport>(std::unique_ptr<network::PeerTransport>)> wrap_transport =
        nullptr;
    // Called by a sync run's worker before it syncs with a peer.
    std::function<void(const base::Uuid&)> before_peer_sync = nullptr;
};

struct LookupAnswer;

class Desktop : public std::enable_shared_from_this<Desktop> {
    struct Token {};

public:
    // A facade on the system's secure storage. `relay` replaces how its relayed
    // node starts (a window run's loopback relay and short waits); none: the
    // product's.
    static std::shared_ptr<Desktop> create(std::filesystem::path folder,
                                           std::optional<RelaySettings> relay = std::nullopt);
    // Touches no file, opens no database and starts no thread.
    static std::shared_ptr<Desktop> with_secure_store(std::filesystem::path folder,
                                                      std::shared_ptr<secure_store::SecureStore> secure);
    // For the suite: replacement handlers and clock.
    static std::shared_ptr<Desktop> with_seams(std::filesystem::path folder,
                                               std::shared_ptr<secure_store::SecureStore> secure, Seams seams);

    Desktop(Token, std::filesystem::path folder, std::shared_ptr<secure_store::SecureStore> secure, Seams seams);
    Desktop(const Desktop&) = delete;
    Desktop& operator=(const Desktop&) = delete;
    // Shuts down, then joins every worker still in a slot (never its own thread).
    ~Desktop() noexcept;

    // ---- the families' runtime state ---------------------------------------------
    // Each family's workers, holders and locks, with its locking rules in its
    // header. The log's and the programs' state, which only the entry points
    // below reach, are private members (log_caches_, programs_).
    Station station;        // station/station.hpp
    Services services;      // services/services.hpp
    Networking networking;  // network/networking.hpp

    // ---- commands -------------------------------------------------------------
    // Runs the command, then signals the change by the command's class (also
    // after a failure); records a failed log entry's rejection. Thread-safe.
    json::Value execute(Request request);
    // The restricted entry of another front end: 15 commands pass.
    json::Value execute_mobile(Request request);
    // One field-mode request on a fresh store with the facade's clock, held at
    // Seams::before_append like log_entry; then the change signal for start,
    // resume, pause, finish, log, trash and correct, after a failure too
    // (never when the store could not be opened). Thread-safe.
    json::Value field_request(field::Request request);
    // A fresh store of the logbook for one command.
    store::Store open();
    // Refuses work that needs two-way contacts in a listener's logbook.
    void two_way();
    // The snapshot view as JSON, on a connection of its own.
    json::Value snapshot();

    // ---- state ----------------------------------------------------------------
    const std::filesystem::path& folder() const noexcept { return folder_; }
    // Where "backup.json" and "update-check.json" live: the logbook folder until
    // the logbook list replaces it with the data folder, before sharing the facade.
    std::filesystem::path data_folder() const;
    void set_data_folder(std::filesystem::path folder);
    const std::shared_ptr<secure_store::SecureStore>& secure_store() const noexcept { return secure_; }
    const std::shared_ptr<ListenerState>& listener_state() const noexcept { return listener_; }
    bool shutting_down() const noexcept { return networking.shared_->shutting_down->load(); }
    // What the network threads share with the facade.
    std::shared_ptr<const NetworkShared> network() const noexcept { return networking.shared_; }

    // The collection id, read once from the store and then kept; none before the
    // logbook joined (or when it cannot be read).
    std::optional<base::Uuid> collection();
    // The logbook's name: none without a database or before it joined.
    std::optional<std::string> logbook_name();
    // The claims view, read-only: the empty view without a database (none is
    // created) or before the logbook joined; any later failure fails it whole.
    PeerView peers();

    void set_neighbours(std::shared_ptr<Neighbours> neighbours);
    std::vector<std::shared_ptr<Desktop>> others();
    // The registered neighbours, or none.
    std::shared_ptr<Neighbours> neighbours();

    // ---- handlers -------------------------------------------------------------
    void set_change_handler(ChangeHandler handler);
    void set_progress_handler(ProgressHandler handler);
    // The throttled reporter of one long command, to hand to the store's long
    // writers. It holds the progress handler installed now (a later one is not
    // seen): the first event of a stage, each change of stage and each done ==
    // total always go out, others at most one per 100 ms. Call it on one thread.
    store::Progress progress_reporter();
    // Creates the contacts of an import in the store's steps, reporting to a
    // progress_reporter. A failure after some steps tells how many contacts
    // were imported and stay, and that the rest were not: an import of the
    // same records again finds those in the log and adds only the rest.
    // `kind` and `name` (the file's name for an import) are what the running
    // write is told as, at a close and after one cut short.
    std::vector<base::Uuid> import_contacts(store::Store& store, std::vector<model::Qso> contacts,
                                            store::LongKind kind, std::string name);
    // Fills the contacts' country fields from their call signs (cty::fill) in
    // the store's steps; a failure half way tells how many were filled.
    std::size_t fill_from_callsigns(store::Store& store, std::vector<cty::Refused>& refused);

    // ---- long writes ------------------------------------------------------------
    // One long write while it runs: known to running_writes from its start,
    // recorded in the database (store/long_writes.hpp) with its first step when
    // it takes more than one, and cleared from both when it ends, however it
    // ends. A write cut short by the process's end leaves its record.
    class LongRun {
    public:
        LongRun(Desktop& desktop, store::Store& store, store::LongKind kind, std::string name, std::size_t total);
        // A write with no logbook to record it in yet (a restore builds its
        // database aside and moves it in whole): only a close asks about it.
        LongRun(Desktop& desktop, store::LongKind kind, std::string name, std::size_t total);
        LongRun(const LongRun&) = delete;
        LongRun& operator=(const LongRun&) = delete;
        ~LongRun();
        // `base` with a before_commit that records the write with the items
        // its step will have written, in the step's own transaction.
        store::BatchSteps steps(const store::BatchSteps& base);
        // `inner` that also keeps the count running_writes tells.
        store::Progress progress(store::Progress inner);

    private:
        Desktop& desktop_;
        store::Store* store_;
        store::LongWrite write_;
        bool recorded_ = false;
    };
    // The long writes running now, oldest first, with what they saved so far.
    std::vector<store::LongWrite> running_writes() const;
    // The long writes the database records that do not run here: cut short by
    // a kill or a close. Each is given once: taking it removes its record.
    std::vector<store::LongWrite> take_stopped_writes(store::Store& store);

    // ---- the log cache ---------------------------------------------------------
    // Brings the cache up to date from `store` and returns it: only views changed
    // since the cache's cursor are read, unless the views version changed.
    std::shared_ptr<const LogCache> log(store::Store& store);
    // The cache as the last refresh left it, without reading anything; none
    // before the first.
    std::shared_ptr<const LogCache> cached_log() const { return current_log(); }
    // The cache brought up to date and the programs' log state of exactly its
    // views, in one deferred read transaction; the state is computed once per
    // cache value (program_log.cpp).
    ProgramLog log_state(store::Store& store);
    // The parsed summaries of kept program reports; whoever writes report rows
    // (calculate, install, remove) calls changed() on it afterwards.
    programs::Summaries& program_summaries() const noexcept { return *programs_.summaries_; }

    // ---- selections (defined with the log view, log_filter.cpp) ------------------
    // The views a selection names, in cache order: by ids also deleted and
    // conflicting ones (an empty id list is refused), by filter the live views
    // the filter keeps.
    std::vector<std::shared_ptr<const model::QsoView>> resolve(store::Store& store, const Selection& selection);
    // The ids of resolve's views; none without a selection.
    std::optional<std::set<base::Uuid>> chosen_ids(store::Store& store, const std::optional<Selection>& selection);

    // ---- the entry screen (entry.cpp, contact_edits.cpp, batch.cpp) -------------
    // Moves a contact logged as it happens to the transmit frequency when the
    // radio works split within one band, keeping the receive one in FREQ_RX;
    // reads a copy of station.rig_status.
    void split_frequencies(model::Qso& qso) const;
    // The contact's signed put, delete and restore events, newest first.
    std::vector<model::SignedEvent> history(const base::Uuid& id);
    // One edit per resolved contact, all written in one store call.
    BatchOutcome batch(const Selection& selection, bool dry_run, const BatchEdit& edit);
    // The suite's pause point of log_entry (Seams::before_append).
    void before_append(const base::Uuid& id) const {
        if (before_append_) before_append_(id);
    }

    // Radio and rotator polling brought in line with what was stored; nothing
    // until the station workers fill their hooks (Handlers).
    void rig_poll(store::Store& store, const rig::Preferences& preferences);
    void rotor_poll(const rotor::Preferences& preferences);
    void follow_rig(store::Store& store);

    // ---- radio following (radio.cpp; the hooks above call these) ---------------
    // Restarts radio following on `preferences`, which the caller has stored:
    // stops the poller, finds the target the operating context names, keeps a
    // local rigctld for it when its launch is enabled, and polls it. Holds the
    // radio restart mutex throughout, so two restarts never overlap.
    void restart_rig_poll(store::Store& store, const rig::Preferences& preferences);
    // Restarts following when the stored operating context now names another
    // target than the one followed.
    void follow_radio(store::Store& store);
    // Makes the kind's daemon slot (rigctld, rotctld) match `spec`: a daemon
    // that runs (its slot is filled) with an equal Spec is kept, any other is
    // stopped, and a requested Spec is started (a start failure leaves the slot
    // empty). `restart` holds station.restart_mutex(tool).
    void keep_daemon(const std::unique_lock<std::mutex>& restart, hamlib::Tool tool,
                     const std::optional<hamlib::Spec>& spec);

    // ---- the rotator and WSJT-X (station.cpp) ---------------------------------------
    // Restarts rotator following on `preferences`, which the caller has stored:
    // validates them (refusing before anything stops), stops the poller, keeps
    // a local rotctld when the settings manage one and its launch is enabled,
    // and polls (127.0.0.1 when a daemon is kept). Holds the rotor restart
    // mutex throughout.
    void restart_rotor_poll(const rotor::Preferences& preferences);
    // The stored rotator settings as the turning commands dial them; refused
    // while the rotator is switched off.
    rotor::Preferences rotor();
    // Restarts the WSJT-X listener on `preferences`, which the caller has
    // stored; a failed start is also kept in the status. Holds the WSJT-X
    // restart mutex throughout.
    void wsjtx_listen(const wsjtx::Preferences& preferences);
    // The HTTPS getter the published index and files are fetched with.
    lookup::Http& http() const noexcept { return *programs_.http_; }
    const store::BatchSteps& batch_steps() const noexcept { return batch_steps_; }
    // The code set of the program's reference directory ("WWFF" for every
    // program of the WWFF family), none when it has none. Built once per
    // directory digest and kept for the facade's life (marks.cpp).
    std::shared_ptr<const CatalogCodes> catalog_codes(store::Store& store, std::string_view program);

    // The wall clock the commands read "today" from.
    base::Clock& clock() const noexcept { return *clock_; }
    // The log view's "Plik" marks, kept while nothing they follow changed (view_cells.cpp).
    FileMarks& file_marks() const noexcept { return *log_caches_.file_marks_; }
    // ---- call-sign lookup (lookup.cpp) -------------------------------------------
    // Looks `call` up: its base call in the cache, every account's directory at
    // once, the merged answer cached and completed from a fresh cached record.
    LookupAnswer lookup(std::string_view call);
    // The monotonic clock in nanoseconds.
    const MonotonicClock& monotonic() const noexcept { return monotonic_; }

    // ---- the logbook list's calls -----------------------------------------------
    // One sync run of a logbook that is not active; the seconds to wait before
    // the next: 300 without a database or before it joined, else the stored
    // retry (clamped to 60..3600) after running `sync` when sync is enabled.
    std::int64_t sync_in_background();
    // The preview of what deleting the logbook loses, from its snapshot.
    Removal removal();
    // Erases the logbook when it never joined a collection; refuses otherwise.
    void discard_unfinished();
    // Shuts the facade down and removes the logbook's database files, its empty
    // folder and its secrets. Refused, with nothing moved, while another
    // connection (of any process) has the database open. The facade is only
    // dropped afterwards.
    void erase();
    // The radio equipment another logbook's editor can copy from this one.
    json::Value equipment_sources(std::string_view id);

    // ---- workers and shut-down ---------------------------------------------------
    // Stops what runs for a logbook that is no longer active; leaves the relayed node.
    void deactivate();
    // deactivate, then the relayed node; clears the relayed address. The facade
    // stays usable.
    void suspend_mobile();
    // Silences the handlers (once) and stops the workers, leaving the LAN
    // listener (which ends by itself) and the pairing window; the sessions
    // under way are cut and joined, and none starts afterwards.
    void prepare_shutdown();

    const Handlers& handlers() const noexcept { return *handlers_; }

    // ---- the local network (lan.cpp, discovery.cpp, pairing.cpp, joiner.cpp) ------
    // Starts the LAN listener on 0.0.0.0:`port`; nothing when one listens
    // already. `taken`: the port it stands in for, which another program holds.
    void listen(std::uint16_t port, std::optional<std::uint16_t> taken = std::nullopt);
    // Listens on the LAN port, or on a free one when another program holds it.
    void listen_lan();
    // Stops the LAN listener, then cuts and joins its sessions; clears
    // lan_address and notifies even when none ran (`notify` false:
    // deactivation, whose logbook is leaving the screen).
    void stop_lan(bool notify = true);
    // Serves a LAN connection another logbook's listener routed here; `cut`
    // ends it soon when this logbook stops its sessions.
    void serve_routed(network::Incoming incoming, const std::string& source, const network::Authenticated& authenticated,
                      std::function<void()> cut);
    // This logbook's store when it has joined and its stored preferences let
    // it use the local network.
    std::optional<store::Store> on_lan();
    // Reads the preferences (migrated), applies `change`, stores version 1.
    void route_preference(const std::function<void(SyncPreferences&)>& change);
    // The local-network switch turned on: the grant checked, the listener on
    // the LAN port (listen_lan), discovery when the logbook has joined. An
    // announcement port another program holds (a second instance on this
    // computer) leaves the network notice that says what that means: the
    // listener works and peers are found by address. Answers the text of any
    // other failure to listen for announcements, which is shown, not thrown.
    std::optional<std::string> connect_lan();
    void discovery(bool enabled);
    void stop_discovery();
    // The discovery target as an IPv4 address text (IP:port).
    std::string discovery_target() const;
    // The relayed address, else the LAN address made concrete toward the
    // discovery target, else none.
    std::optional<std::string> own_address();
    // The relayed address, else the LAN address made concrete toward `peer`;
    // none for a multicast or unparsable peer.
    std::optional<std::string> advertise(std::string_view peer);
    // Accepts a peer announcement routed here from another logbook's loop.
    void adopt_announcement(std::string_view datagram);
    // This logbook's announcement of `address`, for another logbook's loop.
    std::optional<std::string> routed_announcement(const std::string& address, std::uint32_t lifetime);
    void open_pairing();
    void close_pairing();
    void answer_pairing(bool accept);
    void request_pairing(std::string address, std::string code);
    // The facade's pairing approver.
    std::shared_ptr<network::Approve> pairing_operator() const;

    // ---- the Internet route (relayed.cpp) ------------------------------------------
    // The facade's relayed node, started when none is held. One start at a
    // time: later callers wait for it and share its node, and a caller that was
    // already waiting when a start failed gets that failure without binding again.
    std::shared_ptr<relay_route::RelayNode> node();
    // Publishes the node's route and serves the relayed sessions; nothing
    // when the relayed listener runs already.
    void listen_relay();
    // Whether a node is held or being started; never waits.
    bool endpoint_started();
    // Whether a start without a stored relay has a relay to go to: the build
    // may name none, and then the screens say that no relay is set.
    bool names_default_relay() const;
    // Sets (canonical form) or clears (none or blank) the relay choice;
    // refused while a node is held or starting.
    void relay(const std::optional<std::string>& url);
    // The transport of one route address: relayed through the node for a
    // relayed address, direct TCP otherwise.
    std::unique_ptr<network::PeerTransport> transport(std::string_view address);
    // Takes the node out and shuts it down, joins the relayed listener and its
    // sessions, clears the relayed address, notifies.
    void stop_relayed();

    // ---- sync runs (sync_run.cpp) -----------------------------------------------------
    // Synchronises with every peer, at most four at a time; one outcome per
    // peer, the routable ones first.
    std::vector<SyncOutcome> sync_all();
    // The peers `choice` takes, as sync_all. With `dialler` (the dialler's
    // own run) none when another run or a join holds the guard; without it,
    // a run of the dialler is waited for and any other holder refuses.
    std::optional<std::vector<SyncOutcome>> sync_peers(const PeerChoice& choice, bool dialler);

    // ---- the dialler (sync_run.cpp) --------------------------------------------------
    // Starts the thread that syncs this logbook with its peers by itself,
    // whether or not anything waits to be sent: with every peer now, whenever
    // a route comes up (dial_all) and every retry interval; with the peers
    // whose last attempt failed when a peer's session arrives (dial_failed);
    // with a peer heard announcing itself (heard_from). Nothing when it runs.
    // The thread holds the facade only during a run.
    void start_dialling();
    // Tells the dialler to stop; `wait`: joins it and every earlier one (at
    // shut-down), else lets a run under way end by itself.
    void stop_dialling(bool wait);
    // One run of the dialler: every peer, or the unsettled ones (`failed`:
    // none reached yet, or the last attempt failed) and those `heard`. The
    // seconds until the next run with every peer (the retry interval; the
    // shortest one while sync is off or the logbook has not joined), and
    // whether the guard was held by another run or a join (nothing ran).
    struct Dialled {
        bool busy = false;
        std::optional<std::int64_t> retry;
    };
    Dialled dial(bool all, bool failed, const std::set<base::Uuid>& heard);

private:
    json::Value execute_inner(Request& request);
    // Settles a failed entry: marks `failure` when it recorded the rejection.
    void record_rejection(const base::Uuid& id, Error& failure);
    void signal_change(bool notify) noexcept;
    std::shared_ptr<const LogCache> current_log() const;
    std::shared_ptr<const LogCache> refresh(store::Store& store, const std::shared_ptr<const LogCache>& cache);
    std::shared_ptr<const LogCache> full_load(store::Store& store);
    // Deletes the cache rows a lookup would treat as absent, at the first call
    // and then at most once an hour.
    void prune_lookup_cache(store::Store& store);

    const std::filesystem::path folder_;
    mutable std::mutex data_folder_mutex_;
    std::filesystem::path data_folder_;
    const std::shared_ptr<secure_store::SecureStore> secure_;
    const std::shared_ptr<ListenerState> listener_;
    const std::shared_ptr<Silence> silence_;
    std::shared_ptr<const Handlers> handlers_;
    MonotonicClock monotonic_;
    std::shared_ptr<base::Clock> clock_;
    std::function<void(const base::Uuid&)> before_append_;

    std::mutex collection_mutex_;
    std::optional<base::Uuid> collection_id_;

    // The log's and the programs' state, reached only through the entry points above.
    LogCaches log_caches_;  // log/log_caches.hpp
    Programs programs_;     // programs/programs_state.hpp

    store::BatchSteps batch_steps_;

    mutable std::mutex long_runs_mutex_;
    std::vector<store::LongWrite> long_runs_;
};

}  // namespace kelvorn::desktop
