// The dialler: the thread that syncs the active logbook with its peers by
// itself. A session's exchange goes both ways, so the side that dials receives
// what waits for it; a peer that cannot reach this device therefore still
// hands over its entries once this device dials it. Routes that come up, peers
// heard or back start its runs, and every retry interval it dials every peer
// again: this side cannot tell what waits on a peer that cannot reach it.
#include <chrono>
#include <system_error>
#include <thread>

#include "base/thread_name.hpp"
#include "desktop/desktop.hpp"
#include "store/store.hpp"
#include "store/tables.hpp"

namespace kelvorn::desktop {

namespace {

using namespace std::chrono_literals;

// Requests that come close together (a route and the first announcements)
// go in one run.
constexpr auto SETTLE = 200ms;
// How often the loop looks at its stop flag and at the retry time.
constexpr auto SLICE = 100ms;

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
            // Another run or a join holds the guard: the requests wait for it.
            wake(requests, [&](DialRequests& r) {
                r.all = r.all || all;
                r.failed = r.failed || failed;
                r.heard.merge(heard);
            });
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

void dial_heard(DialRequests& requests, const base::Uuid& device) {
    wake(requests, [&](DialRequests& r) { r.heard.insert(device); });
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
    if (!networking.dials_ || shutting_down()) return;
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
