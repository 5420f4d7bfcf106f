#pragma once
// The network family's runtime state in one facade: what its threads share
// (network_state.hpp), the workers of the LAN listener, discovery and the
// relayed node, and what starting and stopping those remember. The listeners,
// the pairing window, the Internet route and the sync runs need the facade's
// store and signals and are its members (lan.cpp, discovery.cpp, pairing.cpp,
// joiner.cpp, relayed.cpp, sync_run.cpp).
//
// Locking: the start mutexes (discovery's, which also serialises its stop,
// the relayed node's and the relayed listener's) are held for a whole start,
// so that one runs at a time; `guard` is held by a sync run and by join, taken
// without waiting. Every other lock, the network state's one mutex among them,
// is held only to copy or replace a value.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "base/error.hpp"
#include "base/uuid.hpp"
#include "desktop/network/network_state.hpp"
#include "desktop/network/relay_settings.hpp"
#include "desktop/worker.hpp"
#include "network/stream.hpp"

namespace kelvorn::desktop {

class Networking {
public:
    // `shared` is filled by the facade before any thread starts.
    explicit Networking(std::shared_ptr<NetworkShared> shared) : shared_(std::move(shared)) {}
    Networking(const Networking&) = delete;
    Networking& operator=(const Networking&) = delete;

    Slot<> discovery_thread;
    Slot<> lan_listener;
    Slot<> relay_node;

    // Held by a sync run and by join, taken without waiting.
    std::mutex guard;

private:
    friend class Desktop;

    // The shared parts the network threads hold.
    const std::shared_ptr<NetworkShared> shared_;
    // Serialises discovery's start and stop.
    std::mutex discovery_mutex_;
    std::shared_ptr<std::atomic<bool>> discovery_running_ = std::make_shared<std::atomic<bool>>(false);

    // The relayed node: held across a whole start; the generation counts the
    // starts that ended, and the last one's failure is kept for the callers
    // that were already waiting when it ended (both under relay_start_).
    std::mutex relay_start_;
    std::atomic<std::uint64_t> relay_generation_{0};
    std::optional<Error> relay_failure_;
    // Counts stop_relayed calls: a start that began before a stop undoes
    // itself when it ends, so turning the Internet off while a node starts
    // leaves no node running.
    std::atomic<std::uint64_t> relay_stops_{0};
    // Serialises listen_relay, so that the store is never written under the
    // network state's lock and still only one listener starts.
    std::mutex listen_relay_mutex_;
    RelaySettings relay_settings_;
    // The suite's seams of a sync run (Seams::wrap_transport, before_peer_sync).
    std::function<std::unique_ptr<network::PeerTransport>(std::unique_ptr<network::PeerTransport>)> wrap_transport_;
    std::function<void(const base::Uuid&)> before_peer_sync_;
};

}  // namespace kelvorn::desktop
