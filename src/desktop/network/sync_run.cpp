// Synchronisation with every peer of the collection at once: the run behind
// the `sync` command, the per-device results it leaves in the network state,
// and the background tick of a logbook that is not on screen.
#include <algorithm>
#include <atomic>
#include <filesystem>
#include <thread>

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
            std::int64_t checked_at, std::vector<RouteFailure> routes = {}) {
    DeviceSyncResult result{ok, checked_at, std::move(error), std::nullopt, std::move(routes)};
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

std::vector<SyncOutcome> Desktop::sync_all() {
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
            return {};
        }
    }
    std::unique_lock guard(networking.guard, std::try_to_lock);
    if (!guard.owns_lock())
        throw Error(i18n::text("trwa inne połączenie; spróbuj ponownie", "another connection is in progress; try again"));
    {
        store::Store store = open();
        preferences = sync_preferences(store);
        peers = network::peer_routes(store, network::Unrouted::keep);
    }
    if (peers.empty()) return {};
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
                        record(*listener_, peer.device, !error, error, now_seconds(), std::move(failed));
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
        record(*listener_, device, false, text, now);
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
    const std::int64_t interval = static_cast<std::int64_t>(std::clamp<std::uint64_t>(
        preferences.retry_seconds, static_cast<std::uint64_t>(SYNC_MIN_SECONDS),
        static_cast<std::uint64_t>(SYNC_MAX_SECONDS)));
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

}  // namespace kelvorn::desktop
