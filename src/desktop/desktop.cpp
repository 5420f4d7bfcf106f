#include "desktop/desktop.hpp"
#include "lookup/http.hpp"
#include "desktop/log/view_cells.hpp"

#include <chrono>
#include <cstdio>
#include <exception>
#include <set>
#include <utility>

#include <fmt/core.h>

#include "completion/completion.hpp"
#include "i18n/i18n.hpp"
#include "lookup/directory.hpp"
#include "programs/verdicts.hpp"
#include "sqlite/sqlite.hpp"
#include "eventlog/writer.hpp"
#include "store/store.hpp"
#include "store/tables.hpp"

namespace kelvorn::desktop {

namespace {

void print_line(std::string_view prefix, std::string_view text) noexcept {
    std::fprintf(stderr, "%.*s%.*s\n", static_cast<int>(prefix.size()), prefix.data(), static_cast<int>(text.size()),
                 text.data());
}

// A failure of a handler or hook that must not stop what called it.
template <class F>
void guarded(std::string_view prefix, F&& call) noexcept {
    try {
        call();
    } catch (const Error& e) {
        print_line(prefix, e.full_message());
    } catch (const std::exception& e) {
        print_line(prefix, e.what());
    } catch (...) {
        print_line(prefix, "unknown failure");
    }
}

std::int64_t steady_nanos() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

constexpr std::int64_t PROGRESS_INTERVAL_NS = 100'000'000;

}  // namespace

// ---- construction ------------------------------------------------------------------

std::shared_ptr<Desktop> Desktop::create(std::filesystem::path folder, std::optional<RelaySettings> relay) {
    Seams seams;
    seams.relay = std::move(relay);
    return with_seams(std::move(folder), std::make_shared<secure_store::SystemSecureStore>(), std::move(seams));
}

std::shared_ptr<Desktop> Desktop::with_secure_store(std::filesystem::path folder,
                                                    std::shared_ptr<secure_store::SecureStore> secure) {
    return with_seams(std::move(folder), std::move(secure), Seams{});
}

std::shared_ptr<Desktop> Desktop::with_seams(std::filesystem::path folder,
                                             std::shared_ptr<secure_store::SecureStore> secure, Seams seams) {
    return std::make_shared<Desktop>(Token{}, std::move(folder), std::move(secure), std::move(seams));
}

Desktop::Desktop(Token, std::filesystem::path folder, std::shared_ptr<secure_store::SecureStore> secure, Seams seams)
    : services(std::move(seams.lookup_http), seams.lookup_limit.value_or(std::chrono::milliseconds(3000)),
               std::move(seams.after_import)),
      networking(std::make_shared<NetworkShared>()),
      folder_(std::move(folder)),
      data_folder_(folder_),
      secure_(std::move(secure)),
      listener_(std::make_shared<ListenerState>()),
      silence_(std::make_shared<Silence>()),
      handlers_(seams.handlers ? std::move(seams.handlers) : built_handlers()),
      monotonic_(seams.monotonic ? std::move(seams.monotonic) : MonotonicClock(&steady_nanos)),
      clock_(seams.clock ? std::move(seams.clock) : std::make_shared<base::SystemClock>()),
      before_append_(std::move(seams.before_append)),
      log_caches_(std::move(seams.on_catalog_read)),
      programs_(std::move(seams.http)),
      batch_steps_(std::move(seams.batch_steps)) {
    networking.shared_->folder = folder_;
    networking.shared_->secure = secure_;
    networking.shared_->state = listener_;
    networking.shared_->shutting_down = std::make_shared<std::atomic<bool>>(false);
    networking.shared_->permits = std::make_shared<SessionPermits>();
    networking.shared_->neighbours = std::make_shared<NeighboursSlot>();
    networking.shared_->monotonic = monotonic_;
    networking.shared_->clock = clock_;
    if (seams.discovery) networking.shared_->discovery = std::move(*seams.discovery);
    if (seams.lan_port) networking.shared_->lan_port = *seams.lan_port;
    if (seams.lan_fallback_port) networking.shared_->lan_fallback_port = *seams.lan_fallback_port;
    networking.shared_->fail_accept = std::move(seams.fail_accept);
    networking.shared_->draw_code = std::move(seams.draw_code);
    if (seams.relay) networking.relay_settings_ = std::move(*seams.relay);
    networking.wrap_transport_ = std::move(seams.wrap_transport);
    networking.before_peer_sync_ = std::move(seams.before_peer_sync);
    listener_->started_at = clock_->now_unix_millis() / 1000;
}

Desktop::~Desktop() noexcept {
    prepare_shutdown();
    // A dialler told to stop after an earlier shut-down is joined all the same.
    guarded("kelvorn: sync dialler not stopped: ", [&] { stop_dialling(true); });
    // What shut-down leaves (the LAN listener) and what a command started after
    // it: every worker is joined, except one whose own thread runs this.
    for (Slot<>* slot : {&station.wsjtx_listener, &station.rig_poller, &station.rotor_poller, &station.rigctld,
                         &station.rotctld, &networking.discovery_thread, &networking.lan_listener,
                         &networking.relay_node})
        slot->stop();
    networking.shared_->relayed_sessions->close();
    networking.shared_->lan_sessions->close();
    networking.shared_->joiner->close();
    // Each search worker ends by its deadline; none holds the facade.
    services.lookup_in_flight_->wait_idle();
}

std::filesystem::path Desktop::data_folder() const {
    std::lock_guard lock(data_folder_mutex_);
    return data_folder_;
}

void Desktop::set_data_folder(std::filesystem::path folder) {
    std::lock_guard lock(data_folder_mutex_);
    data_folder_ = std::move(folder);
}

// ---- stores ----------------------------------------------------------------------------

store::Store Desktop::open() {
    store::Store store = store::Store::open_with_secure_store(folder_, secure_);
    if (handlers_->adopt_qrz_receipts) {
        bool has_context = false;
        try {
            (void)store.context();
            has_context = true;
        } catch (const Error&) {
            // Not joined yet, or the row is damaged: nothing to adopt; open does
            // not require a collection.
        }
        if (has_context)
            guarded("kelvorn: QRZ confirmations not adopted yet: ", [&] { handlers_->adopt_qrz_receipts(store); });
    }
    return store;
}

bool joined(store::Store& store) {
    sqlite::CachedStatement st = store.connection().cached("SELECT EXISTS(SELECT 1 FROM meta WHERE id=?1)");
    st->bind_text(1, store::CONTEXT_KEY);
    st->step();
    return st->column_int64(0) != 0;
}

void Desktop::two_way() {
    store::Store store = open();
    if (store.listener())
        throw Error(i18n::text(
            "W dzienniku nasłuchowca tego nie ma: LoTW, Logbook QRZ i plik QSL potwierdzają tylko łączności "
            "dwustronne. Nasłuch potwierdza karta QSL albo eQSL.",
            "Not in a listener's logbook: LoTW, the QRZ Logbook and a QSL file confirm two-way contacts only. A "
            "listening report is confirmed by a QSL card or eQSL."));
}

std::optional<base::Uuid> Desktop::collection() {
    {
        std::lock_guard lock(collection_mutex_);
        if (collection_id_) return collection_id_;
    }
    std::error_code ec;
    if (!std::filesystem::is_regular_file(folder_ / store::DATABASE_FILE, ec)) return std::nullopt;
    base::Uuid found;
    try {
        store::Store store = store::Store::open_with_secure_store(folder_, secure_);
        found = store.context().collection;
    } catch (const Error&) {
        return std::nullopt;
    }
    std::lock_guard lock(collection_mutex_);
    if (!collection_id_) collection_id_ = found;
    return collection_id_;
}

std::optional<std::string> Desktop::logbook_name() {
    std::error_code ec;
    if (!std::filesystem::is_regular_file(folder_ / store::DATABASE_FILE, ec)) return std::nullopt;
    store::Store store = open();
    if (!joined(store)) return std::nullopt;
    return store.logbook_name();
}

void Desktop::set_neighbours(std::shared_ptr<Neighbours> neighbours) {
    std::lock_guard lock(networking.shared_->neighbours->mutex);
    networking.shared_->neighbours->neighbours = std::move(neighbours);
}

std::shared_ptr<Neighbours> Desktop::neighbours() { return networking.shared_->neighbours->get(); }

std::vector<std::shared_ptr<Desktop>> Desktop::others() {
    const std::shared_ptr<Neighbours> n = networking.shared_->neighbours->get();
    if (!n) return {};
    return n->others();
}

// ---- commands -------------------------------------------------------------------------

json::Value Desktop::snapshot() {
    if (!handlers_->snapshot) throw not_built("the snapshot view", "snapshot");
    return handlers_->snapshot(*this);
}

json::Value Desktop::execute_inner(Request& request) {
    const std::size_t index = request.index();
    const CommandSpec& cmd = request.command();
    try {
        // The snapshot command has no work of its own: only the view.
        if (index != 0) {
            const Handler& handler = handlers_->of(index);
            if (!handler) throw not_built(cmd.capability, cmd.name);
            json::Value answer = handler(*this, request);
            if (cmd.answer == Answer::value) return answer;
        }
        // The handler's store is gone by now: the view is built on its own.
        if (!handlers_->snapshot) throw not_built("the snapshot view", cmd.name);
        return handlers_->snapshot(*this);
    } catch (const Error& e) {
        // A fault that no refusal of this layer wrapped is shown as what it is:
        // the program's own fault, inside the internal-error line.
        if (e.has_marker(INTERNAL_MARKER) && e.causes().empty() && !e.message().starts_with("internal error") &&
            !e.message().starts_with("błąd wewnętrzny"))
            throw internal_error(&e);
        throw;
    } catch (const std::exception& e) {
        throw internal_error(&e);
    } catch (...) {
        throw internal_error(nullptr);
    }
}

Error internal_error(const std::exception* what) {
    if (!what) return Error(i18n::text("błąd wewnętrzny", "internal error"), std::string(INTERNAL_MARKER));
    return Error(i18n::format("błąd wewnętrzny: {}", "internal error: {}", what->what()), std::string(INTERNAL_MARKER));
}

json::Value Desktop::execute(Request request) {
    // The class is fixed before the command runs and consumes its fields.
    const CommandSpec& cmd = request.command();
    bool notify = cmd.notify != Notify::never;
    if (cmd.notify == Notify::unless_dry_run) notify = !request.get<bool>("dry_run");
    std::optional<base::Uuid> entry;
    if (cmd.notify == Notify::log_entry) entry = request.get<base::Uuid>("id");

    std::optional<Error> failure;
    json::Value answer;
    try {
        answer = execute_inner(request);
    } catch (const Error& e) {
        failure = e;
    }
    // A slot that is not built has not tried the entry: nothing is settled.
    if (failure && entry && !failure->has_marker(NOT_BUILT_MARKER)) record_rejection(*entry, *failure);
    signal_change(notify);
    if (failure) throw std::move(*failure);
    return answer;
}

void Desktop::record_rejection(const base::Uuid& id, Error& failure) {
    try {
        store::Store store = open();
        sqlite::Connection& conn = store.connection();
        sqlite::Transaction tx(conn, sqlite::Begin::immediate);
        // Keys from the parsed id, never from the request's text: always the
        // lowercase form the view ids have.
        const std::string id_text = id.to_string();
        const std::string logged = "desktop/logged/" + id_text;
        const std::string rejected = "desktop/rejected/" + id_text;
        bool unsettled = false;
        {
            sqlite::CachedStatement st = conn.cached(
                "SELECT NOT EXISTS(SELECT 1 FROM meta WHERE id=?1) AND NOT EXISTS(SELECT 1 FROM views WHERE id=?2)");
            st->bind_text(1, logged).bind_text(2, id_text);
            st->step();
            unsettled = st->column_int64(0) != 0;
        }
        // Logged before: a retry that failed after an earlier success stays unmarked.
        if (!unsettled) return;
        std::optional<std::string> kept = store::get_json<std::string>(conn, store::Table::meta, rejected);
        std::string message = kept ? std::move(*kept) : failure.full_message();
        store::set_meta(conn, rejected, message);
        tx.commit();
        failure = Error(std::move(message), failure, std::string(ENTRY_REJECTED));
    } catch (...) {
        // The recording is abandoned; the command's own error goes back unmarked.
    }
}

void Desktop::signal_change(bool notify) noexcept {
    if (notify) notify_change(listener_);
}

void notify_change(const std::shared_ptr<ListenerState>& state) {
    std::shared_ptr<const ChangeHandler> handler;
    {
        std::lock_guard lock(state->mutex);
        handler = state->change_handler;
    }
    if (handler) guarded("kelvorn: change handler failed: ", [&] { (*handler)(); });
}

json::Value Desktop::execute_mobile(Request request) {
    const Mobile mobile = request.command().mobile;
    if (mobile == Mobile::refused) throw Error(i18n::text("to polecenie jest niedostępne na urządzeniu mobilnym", MOBILE_REFUSAL));
    if (mobile == Mobile::pass) return execute(std::move(request));
    std::optional<Error> failure;
    json::Value answer;
    try {
        answer = execute(std::move(request));
    } catch (const Error& e) {
        failure = e;
    }
    // Sync switched off in the stored preferences puts networking to sleep. A
    // store or preferences that cannot be read change nothing.
    bool suspend = false;
    try {
        if (handlers_->sync_enabled) {
            store::Store store = open();
            const std::optional<bool> enabled = handlers_->sync_enabled(store);
            suspend = enabled && !*enabled;
        }
    } catch (...) {
    }
    if (suspend) suspend_mobile();
    if (failure) throw std::move(*failure);
    return answer;
}

// ---- handlers and progress -----------------------------------------------------------

void Desktop::set_change_handler(ChangeHandler handler) {
    auto inner = std::make_shared<const ChangeHandler>(std::move(handler));
    auto wrapped = std::make_shared<const ChangeHandler>([silence = silence_, inner] {
        std::shared_lock lock(silence->mutex);
        if (!silence->silent) (*inner)();
    });
    std::shared_ptr<const ChangeHandler> previous;
    {
        std::lock_guard lock(listener_->mutex);
        previous = std::exchange(listener_->change_handler, std::move(wrapped));
    }
}

void Desktop::set_progress_handler(ProgressHandler handler) {
    auto inner = std::make_shared<const ProgressHandler>(std::move(handler));
    auto wrapped = std::make_shared<const ProgressHandler>([silence = silence_, inner](const json::Value& v) {
        std::shared_lock lock(silence->mutex);
        if (!silence->silent) (*inner)(v);
    });
    std::shared_ptr<const ProgressHandler> previous;
    {
        std::lock_guard lock(listener_->mutex);
        previous = std::exchange(listener_->progress_handler, std::move(wrapped));
    }
}

store::Progress Desktop::progress_reporter() {
    // The state lives behind one pointer, so that every copy of the callable
    // (std::function copies its target) throttles together.
    struct State {
        std::shared_ptr<const ProgressHandler> handler;
        MonotonicClock clock;
        bool sent = false;
        store::Stage stage = store::Stage::sign;
        std::int64_t at = 0;
    };
    auto state = std::make_shared<State>();
    {
        std::lock_guard lock(listener_->mutex);
        state->handler = listener_->progress_handler;
    }
    state->clock = monotonic_;
    return [state](store::Stage stage, std::size_t done, std::size_t total) {
        if (!state->handler) return;
        const std::int64_t now = state->clock();
        if (state->sent && done != total && stage == state->stage && now - state->at < PROGRESS_INTERVAL_NS) return;
        state->sent = true;
        state->stage = stage;
        state->at = now;
        json::Value payload = json::Value::object();
        payload.set("done", static_cast<std::uint64_t>(done));
        payload.set("stage", store::stage_text(stage));
        payload.set("total", static_cast<std::uint64_t>(total));
        guarded("kelvorn: progress handler failed: ", [&] { (*state->handler)(payload); });
    };
}

// The cause is given in the page's words where the page would otherwise put a
// text of its own in place of the whole message, counts and all.
void telling_what_was_written(const std::function<void()>& write, std::string_view pl, std::string_view en) {
    try {
        write();
    } catch (const store::PartWritten& e) {
        std::string reason = e.message();
        if (reason == store::LOG_FULL)
            reason = i18n::text("dziennik nie pomieści więcej zdarzeń", "the log cannot hold more events");
        else if (reason == store::STALE_HEADS)
            reason = i18n::text("łączność zmieniono w międzyczasie", "a contact was changed meanwhile");
        throw Error(i18n::format(pl, en, e.written(), e.total(), e.total() - e.written(), reason), e);
    }
}

std::vector<base::Uuid> Desktop::import_contacts(store::Store& store, std::vector<model::Qso> contacts,
                                                 store::LongKind kind, std::string name) {
    LongRun run(*this, store, kind, std::move(name), contacts.size());
    std::vector<base::Uuid> ids;
    telling_what_was_written(
        [&] {
            ids = store.create_contacts_with(std::move(contacts), run.progress(progress_reporter()),
                                             run.steps(batch_steps_));
        },
        "Zaimportowano {0} z {1} łączności; pozostałych ({2}) nie zaimportowano: {3}. "
        "Zaimportowane zostają w dzienniku, a ponowny import pominie je i doda resztę.",
        "Imported {0} of {1} contacts; the rest ({2}) were not imported: {3}. The imported "
        "ones stay in the log, and importing again skips them and adds the rest.");
    return ids;
}

std::size_t Desktop::fill_from_callsigns(store::Store& store, std::vector<cty::Refused>& refused) {
    // How many the fill corrects is known once it has read the log: the
    // progress it reports gives the total.
    LongRun run(*this, store, store::LongKind::fill, std::string(), 0);
    std::size_t filled = 0;
    telling_what_was_written(
        [&] { filled = cty::fill(store, run.progress(progress_reporter()), &refused, run.steps(batch_steps_)); },
        "Uzupełniono {0} z {1} łączności; pozostałych ({2}) nie uzupełniono: {3}. "
        "Ponowne uzupełnienie znajdzie resztę.",
        "Filled in {0} of {1} contacts; the rest ({2}) were not filled in: {3}. Filling in "
        "again finds the rest.");
    return filled;
}

// ---- long writes ---------------------------------------------------------------------

Desktop::LongRun::LongRun(Desktop& desktop, store::Store& store, store::LongKind kind, std::string name,
                          std::size_t total)
    : LongRun(desktop, kind, std::move(name), total) {
    store_ = &store;
}

Desktop::LongRun::LongRun(Desktop& desktop, store::LongKind kind, std::string name, std::size_t total)
    : desktop_(desktop), store_(nullptr),
      write_{base::Uuid::v4().to_string(), kind, std::move(name), 0, static_cast<std::uint64_t>(total)} {
    std::lock_guard lock(desktop_.long_runs_mutex_);
    desktop_.long_runs_.push_back(write_);
}

Desktop::LongRun::~LongRun() {
    {
        std::lock_guard lock(desktop_.long_runs_mutex_);
        std::erase_if(desktop_.long_runs_, [&](const store::LongWrite& w) { return w.id == write_.id; });
    }
    if (!recorded_) return;
    try {
        // Ended here, whole or with its failure shown: nothing to tell at the next start.
        store::clear_long_write(store_->connection(), write_.id);
    } catch (const Error& e) {
        std::fprintf(stderr, "kelvorn: the record of a long write stays: %s\n", e.what());
    }
}

store::BatchSteps Desktop::LongRun::steps(const store::BatchSteps& base) {
    if (!store_) throw kelvorn::fault("a long write without a logbook has no steps to record");
    store::BatchSteps out = base;
    out.before_commit = [this, inner = base.before_commit](std::size_t written) {
        // A close is told what the step will have written, whatever progress
        // its write reports.
        {
            std::lock_guard lock(desktop_.long_runs_mutex_);
            for (store::LongWrite& w : desktop_.long_runs_)
                if (w.id == write_.id) w.done = std::max<std::uint64_t>(w.done, std::min<std::uint64_t>(written, w.total));
        }
        // A write of one step is all or nothing: only one of more is recorded.
        if (written < write_.total || recorded_) {
            store::LongWrite w = write_;
            w.done = written;
            store::record_long_write(store_->connection(), w);
            recorded_ = true;
        }
        if (inner) inner(written);
    };
    return out;
}

store::Progress Desktop::LongRun::progress(store::Progress inner) {
    return [this, inner = std::move(inner)](store::Stage stage, std::size_t done, std::size_t total) {
        {
            std::lock_guard lock(desktop_.long_runs_mutex_);
            for (store::LongWrite& w : desktop_.long_runs_) {
                if (w.id != write_.id) continue;
                if (stage == store::Stage::write || total > 0) {
                    w.total = total;
                    w.done = std::min(done, total);
                }
                write_.total = w.total;
            }
        }
        if (inner) inner(stage, done, total);
    };
}

std::vector<store::LongWrite> Desktop::running_writes() const {
    std::lock_guard lock(long_runs_mutex_);
    return long_runs_;
}

std::vector<store::LongWrite> Desktop::take_stopped_writes(store::Store& store) {
    std::set<std::string> running;
    for (const store::LongWrite& w : running_writes()) running.insert(w.id);
    sqlite::Transaction tx(store.connection(), sqlite::Begin::immediate);
    std::vector<store::LongWrite> stopped;
    for (store::LongWrite& w : store::recorded_long_writes(store.connection())) {
        if (running.contains(w.id)) continue;
        store::clear_long_write(store.connection(), w.id);
        stopped.push_back(std::move(w));
    }
    tx.commit();
    return stopped;
}

// ---- workers and shut-down -----------------------------------------------------------

void Desktop::deactivate() {
    // The pairing window first, so that no pairing is accepted while the
    // listeners stop.
    if (handlers_->close_pairing) guarded("kelvorn: pairing not closed: ", [&] { handlers_->close_pairing(*this); });
    // Through the network's own stops, so that the next snapshot shows neither
    // the LAN address nor the discovery status. No change signal: the logbook
    // is leaving the screen, and only the active one's signals reach the page.
    guarded("kelvorn: sync dialler not stopped: ", [&] { stop_dialling(false); });
    guarded("kelvorn: discovery not stopped: ", [&] { stop_discovery(); });
    guarded("kelvorn: LAN listener not stopped: ", [&] { stop_lan(false); });
    // The statuses go back to idle: a logbook made active again must find its
    // listener not listening and no radio followed, or nothing would restart.
    {
        // A restart under way ends first; what it started is stopped here.
        std::lock_guard restart(station.wsjtx_restart_);
        station.wsjtx_listener.stop();
        station.wsjtx_status.reset();
    }
    {
        // A radio or rotator restart under way ends first; what it started is stopped here.
        std::scoped_lock restart(station.rig_restart_, station.rotor_restart_);
        station.rig_poller.stop();
        station.rig_status.reset();
        (void)station.exchange_polled_radio(std::nullopt);
        station.rotor_poller.stop();
        station.rotor_status.reset();
        station.stop_daemons();
    }
}

void Desktop::suspend_mobile() {
    deactivate();
    networking.relay_node.stop();
    networking.shared_->relayed_sessions->stop();
    std::lock_guard lock(listener_->mutex);
    listener_->relayed_address.reset();
}

void Desktop::prepare_shutdown() {
    {
        // Exclusive only here: once the flag is set no handler call runs any more.
        std::unique_lock lock(silence_->mutex);
        if (silence_->silent) return;
        silence_->silent = true;
    }
    networking.shared_->shutting_down->store(true);
    guarded("kelvorn: sync dialler not stopped: ", [&] { stop_dialling(true); });
    // The rotator is parked while its poller still runs.
    if (handlers_->park_rotor && station.rotor_poller.filled())
        guarded("rotor parking on exit: ", [&] { handlers_->park_rotor(*this); });
    guarded("kelvorn: discovery not stopped: ", [&] { stop_discovery(); });
    {
        std::lock_guard restart(station.wsjtx_restart_);
        station.wsjtx_listener.stop();
    }
    {
        std::scoped_lock restart(station.rig_restart_, station.rotor_restart_);
        station.rig_poller.stop();
        (void)station.exchange_polled_radio(std::nullopt);
        station.rotor_poller.stop();
        station.stop_daemons();
    }
    networking.relay_node.stop();
    // No session may outlive the facade's stores: the LAN listener ends by
    // itself and starts none any more, the relayed streams ended with the node.
    networking.shared_->relayed_sessions->close();
    networking.shared_->lan_sessions->close();
    networking.shared_->joiner->close();
}

}  // namespace kelvorn::desktop
