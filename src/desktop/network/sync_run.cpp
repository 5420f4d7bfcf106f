// Synchronisation with every peer of the collection at once: the run behind
// the `sync` command, the per-device results it leaves in the network state,
// the background tick of a logbook that is not on screen, and the dialler of
// the active one (below).
#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <system_error>
#include <thread>

#include "base/thread_name.hpp"
#include "desktop/desktop.hpp"
#include "i18n/i18n.hpp"
#include "json/json.hpp"
#include "network/session.hpp"
#include "relay_route/relay_route.hpp"
#include "store/store.hpp"
#include "store/tables.hpp"

namespace kelvorn::desktop {

namespace {

constexpr std::size_t MAX_WORKERS = 4;
// A session that ended apart from its peer is run again this many times in all.
constexpr int STATE_MOVED_ATTEMPTS = 3;

// The attempt's outcome; the time of the last one that worked stays through a failure.
void record(ListenerState& state, const base::Uuid& device, bool ok, std::optional<std::string> error,
            std::int64_t checked_at, bool heard, std::vector<RouteFailure> routes = {}) {
    DeviceSyncResult result{ok, checked_at, std::move(error), std::nullopt, std::move(routes), heard};
    if (ok) result.answered_at = checked_at;
    std::lock_guard lock(state.mutex);
    const auto it = state.device_sync.find(device);
    if (!ok && it != state.device_sync.end()) result.answered_at = it->second.answered_at;
    state.device_sync.insert_or_assign(device, std::move(result));
}

}  // namespace

void SyncOutcome::write(json::Writer& w) const {
    w.begin_object();
    w.member("device", device.to_string());
    w.key("ok");
    w.boolean(ok);
    w.key("error");
    error ? w.string(*error) : w.null();
    w.end_object();
}

std::int64_t retry_interval(std::uint64_t retry_seconds) {
    return static_cast<std::int64_t>(std::clamp<std::uint64_t>(retry_seconds, static_cast<std::uint64_t>(SYNC_MIN_SECONDS),
                                                               static_cast<std::uint64_t>(SYNC_MAX_SECONDS)));
}

std::vector<SyncOutcome> Desktop::sync_all() { return *sync_peers(PeerChoice{}, false); }

std::optional<std::vector<SyncOutcome>> Desktop::sync_peers(const PeerChoice& choice, bool dialler) {
    std::vector<network::PeerRoutes> peers;
    SyncPreferences preferences;
    {
        store::Store store = open();
        const crypto::Signed<model::Grant> grant = store.grant();
        try {
            store.authorize(grant, grant.body.device.transport_key);
        } catch (const Error&) {
            // A revoked device stops syncing without a word.
            stop_discovery();
            return std::vector<SyncOutcome>{};
        }
    }
    // The dialler's flag is set before its try and cleared after the guard
    // (declared later) is released, so that a waiting command never finds the
    // guard held with the flag already down.
    struct Dialling {
        std::atomic<bool>& flag;
        const bool on;
        Dialling(std::atomic<bool>& f, bool set) : flag(f), on(set) {
            if (on) flag.store(true);
        }
        ~Dialling() {
            if (on) flag.store(false);
        }
    } dialling{networking.dialling_, dialler};
    std::unique_lock guard(networking.guard, std::try_to_lock);
    if (!guard.owns_lock() && dialler) return std::nullopt;
    // A run the dialler started by itself is waited for: the operator asked
    // for nothing else, and it ends within its sessions' time-outs.
    while (!guard.owns_lock() && networking.dialling_.load()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        (void)guard.try_lock();
    }
    if (!guard.owns_lock())
        throw Error(i18n::text("trwa inne połączenie; spróbuj ponownie", "another connection is in progress; try again"));
    {
        store::Store store = open();
        preferences = sync_preferences(store);
        peers = network::peer_routes(store, network::Unrouted::keep);
    }
    if (choice.take) std::erase_if(peers, [&](const network::PeerRoutes& p) { return !choice.take(p.device); });
    if (peers.empty()) return std::vector<SyncOutcome>{};
    if (!preferences.lan && !preferences.internet)
        throw Error(i18n::text("Sieć jest wyłączona. Włącz sieć lokalną lub Internet w Ustawieniach.",
                               "The network is off. Turn on the local network or the Internet in Settings."));

    std::vector<network::PeerRoutes> routable;
    std::vector<std::pair<base::Uuid, std::string>> unroutable;
    for (const network::PeerRoutes& peer : peers) {
        network::PeerRoutes kept{peer.device, {}};
        for (const std::string& r : peer.routes)
            if (relay_route::is_relay_address(r) ? preferences.internet : preferences.lan) kept.routes.push_back(r);
        if (kept.routes.empty())
            unroutable.emplace_back(peer.device, no_route(peer.routes, preferences.lan, preferences.internet));
        else
            routable.push_back(std::move(kept));
    }

    const auto now_seconds = [this] { return clock_->now_unix_millis() / 1000; };
    std::vector<std::optional<SyncOutcome>> results(routable.size());
    std::atomic<std::size_t> next{0};
    std::atomic<bool> interrupted{false};
    {
        std::vector<std::jthread> workers;
        const std::size_t count = std::min(MAX_WORKERS, routable.size());
        workers.reserve(count);
        for (std::size_t w = 0; w < count; ++w)
            workers.emplace_back([&] {
                try {
                    for (;;) {
                        const std::size_t i = next.fetch_add(1);
                        if (i >= routable.size()) break;
                        const network::PeerRoutes& peer = routable[i];
                        std::optional<std::string> error;
                        std::vector<RouteFailure> failed;
                        // Sessions running side by side change the stores under each other,
                        // so a session can end with both sides a little apart; another round
                        // carries the difference, as a user pressing "sync" again would.
                        for (int attempt = 1;; ++attempt) {
                            try {
                                if (networking.before_peer_sync_) networking.before_peer_sync_(peer.device);
                                failed.clear();
                                store::Store store = open();
                                (void)network::sync_routes(
                                    store, peer,
                                    [this](std::string_view address) {
                                        std::unique_ptr<network::PeerTransport> t = transport(address);
                                        return networking.wrap_transport_ ? networking.wrap_transport_(std::move(t))
                                                                          : std::move(t);
                                    },
                                    *clock_,
                                    [&failed](const std::string& route, const Error& e) {
                                        failed.push_back(route_failure(route, e));
                                    });
                                error.reset();
                            } catch (const Error& e) {
                                error = kept_text(e.full_message());
                                if (e.has_marker(network::STATE_MOVED) && attempt < STATE_MOVED_ATTEMPTS) continue;
                            }
                            break;
                        }
                        if (!error) failed.clear();
                        record(*listener_, peer.device, !error, error, now_seconds(), choice.heard.contains(peer.device),
                               std::move(failed));
                        results[i] = SyncOutcome{peer.device, !error, std::move(error)};
                    }
                } catch (...) {
                    // Not a failure of one peer: the run as a whole cannot be trusted.
                    interrupted.store(true);
                }
            });
    }
    if (interrupted.load())
        throw Error(i18n::text("synchronizacja została przerwana", "synchronisation was interrupted"));

    std::vector<SyncOutcome> out;
    out.reserve(peers.size());
    for (std::optional<SyncOutcome>& r : results) out.push_back(std::move(*r));
    const std::int64_t now = now_seconds();
    for (auto& [device, text] : unroutable) {
        record(*listener_, device, false, text, now, choice.heard.contains(device));
        out.push_back(SyncOutcome{device, false, std::move(text)});
    }
    return out;
}

std::int64_t Desktop::sync_in_background() {
    std::error_code ec;
    if (!std::filesystem::is_regular_file(folder_ / store::DATABASE_FILE, ec)) return SYNC_IDLE_SECONDS;
    SyncPreferences preferences;
    {
        store::Store store = open();
        if (!joined(store)) return SYNC_IDLE_SECONDS;
        preferences = sync_preferences(store);
    }
    // The store is closed before the run: sync opens its own.
    const std::int64_t interval = retry_interval(preferences.retry_seconds);
    if (!preferences.enabled || (!preferences.lan && !preferences.internet)) return interval;
    if (preferences.internet && handlers_->ensure_relayed) {
        try {
            handlers_->ensure_relayed(*this);
        } catch (...) {
            // The run goes on over the routes that work.
        }
    }
    (void)execute(Request::from_value(json::parse(R"({"command": "sync"})")));
    return interval;
}

// ---- the dialler ------------------------------------------------------------------------
// The thread that syncs the active logbook with its peers by itself. A
// session's exchange goes both ways, so the side that dials receives what
// waits for it; a peer that cannot reach this device therefore still hands
// over its entries once this device dials it. Routes that come up, peers heard
// or back start its runs, and every retry interval it dials every peer again:
// this side cannot tell what waits on a peer that cannot reach it.

namespace {

using namespace std::chrono_literals;

// Requests that come close together (a route and the first announcements)
// go in one run.
constexpr auto SETTLE = 200ms;
// How often the loop looks at its stop flag and at the retry time.
constexpr auto SLICE = 100ms;
// How long requests wait while another run or a join holds the guard.
constexpr auto BUSY_WAIT = 1s;

void wake(DialRequests& requests, const std::function<void(DialRequests&)>& change) {
    {
        std::lock_guard lock(requests.mutex);
        change(requests);
    }
    requests.changed.notify_all();
}

void dial_thread(const std::weak_ptr<Desktop>& facade, const std::shared_ptr<const NetworkShared>& net,
                 const std::shared_ptr<std::atomic<bool>>& stop, const std::shared_ptr<std::atomic<bool>>& done) {
    base::name_thread("kelvorn-dial");
    DialRequests& requests = *net->dial;
    // Monotonic nanoseconds of the next run with every peer.
    bool retrying = false;
    std::int64_t retry_at = 0;
    const auto ended = [&] { return stop->load() || net->shutting_down->load(); };
    while (!ended()) {
        bool all = false, failed = false;
        std::set<base::Uuid> heard;
        {
            std::unique_lock lock(requests.mutex);
            requests.changed.wait_for(lock, SLICE, [&] { return ended() || requests.pending(); });
            if (ended()) break;
            if (requests.pending()) {
                requests.changed.wait_for(lock, SETTLE, ended);
                if (ended()) break;
                all = std::exchange(requests.all, false);
                failed = std::exchange(requests.failed, false);
                heard = std::exchange(requests.heard, {});
                requests.running_all = all;
                requests.running_heard = heard;
            } else if (retrying && net->monotonic() >= retry_at) {
                all = true;
                requests.running_all = true;
            } else {
                continue;
            }
        }
        Desktop::Dialled dialled;
        {
            const std::shared_ptr<Desktop> d = facade.lock();
            if (!d) break;
            try {
                dialled = d->dial(all, failed, heard);
            } catch (...) {
                // A run that could not start (a store that does not open) is
                // tried again after the shortest retry interval.
                dialled.retry = SYNC_MIN_SECONDS;
            }
            // Dropping the last reference here shuts the facade down on this
            // thread, which then only releases its worker: nothing below uses it.
        }
        {
            std::lock_guard lock(requests.mutex);
            requests.running_all = false;
            requests.running_heard.clear();
        }
        if (dialled.busy) {
            // Another run or a join holds the guard (a long pull, say): the
            // requests wait for it, looked at again once a second.
            std::unique_lock lock(requests.mutex);
            requests.all = requests.all || all;
            requests.failed = requests.failed || failed;
            requests.heard.merge(heard);
            requests.changed.wait_for(lock, BUSY_WAIT, ended);
            continue;
        }
        retrying = dialled.retry.has_value();
        if (retrying) retry_at = net->monotonic() + *dialled.retry * 1'000'000'000;
    }
    done->store(true);
}

}  // namespace

void dial_all(DialRequests& requests) {
    wake(requests, [](DialRequests& r) { r.all = true; });
}

void dial_failed(DialRequests& requests) {
    wake(requests, [](DialRequests& r) { r.failed = true; });
}

void heard_from(const NetworkShared& net, const base::Uuid& device, bool new_address) {
    bool ask = new_address;
    {
        std::lock_guard lock(net.state->mutex);
        const auto it = net.state->device_sync.find(device);
        ask = ask || it == net.state->device_sync.end() || (!it->second.ok && !it->second.heard);
    }
    if (!ask) return;
    DialRequests& r = *net.dial;
    {
        std::lock_guard lock(r.mutex);
        // Asked or under way already: the announcements of the next moments are the same news.
        if (r.all || r.heard.contains(device) || r.running_all || r.running_heard.contains(device)) return;
        r.heard.insert(device);
    }
    r.changed.notify_all();
}

void Desktop::start_dialling() {
    if (shutting_down()) return;
    std::vector<Networking::DiallerThread> ended;
    std::lock_guard serial(networking.dialler_mutex_);
    std::erase_if(networking.stopped_diallers_, [&](Networking::DiallerThread& t) {
        if (!t.done->load()) return false;
        ended.push_back(std::move(t));
        return true;
    });
    if (networking.dialler_ && !networking.dialler_->done->load()) return;
    if (networking.dialler_) ended.push_back(*std::exchange(networking.dialler_, std::nullopt));
    // Every peer once at the start, whatever was asked before.
    dial_all(*networking.shared_->dial);
    Networking::DiallerThread t;
    try {
        t.thread = std::thread([facade = weak_from_this(), net = network(), stop = t.stop, done = t.done] {
            dial_thread(facade, net, stop, done);
        });
    } catch (const std::system_error&) {
        // No thread: this logbook syncs when its page or the operator asks.
        return;
    }
    networking.dialler_ = std::move(t);
    // The ended ones are joined at once: their threads have returned.
    for (Networking::DiallerThread& e : ended)
        if (e.thread.joinable()) e.thread.join();
}

void Desktop::stop_dialling(bool wait) {
    std::vector<Networking::DiallerThread> joined;
    {
        std::lock_guard serial(networking.dialler_mutex_);
        if (networking.dialler_) {
            networking.dialler_->stop->store(true);
            networking.stopped_diallers_.push_back(*std::exchange(networking.dialler_, std::nullopt));
        }
        if (wait) joined = std::exchange(networking.stopped_diallers_, {});
    }
    networking.shared_->dial->changed.notify_all();
    for (Networking::DiallerThread& t : joined) {
        if (!t.thread.joinable()) continue;
        // The dialler that dropped the last reference to its facade never joins itself.
        if (t.thread.get_id() == std::this_thread::get_id())
            t.thread.detach();
        else
            t.thread.join();
    }
}

Desktop::Dialled Desktop::dial(bool all, bool failed, const std::set<base::Uuid>& heard) {
    // Switched off or not joined yet: looked at again after the shortest interval.
    const Dialled later{false, SYNC_MIN_SECONDS};
    SyncPreferences preferences;
    {
        store::Store store = open();
        if (!joined(store)) return later;
        preferences = sync_preferences(store);
    }
    if (!preferences.enabled || (!preferences.lan && !preferences.internet)) return later;
    // A peer whose last attempt in this process failed, or that none reached yet.
    const auto unsettled = [this](const base::Uuid& device) {
        std::lock_guard lock(listener_->mutex);
        const auto it = listener_->device_sync.find(device);
        return it == listener_->device_sync.end() || !it->second.ok;
    };
    PeerChoice choice;
    if (!all) {
        std::set<base::Uuid> taken = heard;
        {
            store::Store store = open();
            for (const network::PeerRoutes& p : network::peer_routes(store, network::Unrouted::keep))
                if (failed && unsettled(p.device)) taken.insert(p.device);
        }
        choice.take = [taken](const base::Uuid& device) { return taken.contains(device); };
        for (const base::Uuid& device : heard)
            if (!failed || !unsettled(device)) choice.heard.insert(device);
    }
    const std::optional<std::vector<SyncOutcome>> outcomes = sync_peers(choice, true);
    if (!outcomes) return Dialled{true, std::nullopt};
    if (!outcomes->empty()) notify_change(listener_);
    return Dialled{false, retry_interval(preferences.retry_seconds)};
}

}  // namespace kelvorn::desktop
