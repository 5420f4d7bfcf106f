#pragma once
// The main status view of one open logbook: this device and its collection,
// the devices, the network and pairing state, the station's hardware, the
// operating context with presets, the counts, the lookup accounts and the
// backup warning. 33 keys, every one always present (null when absent).
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/uuid.hpp"
#include "desktop/network/network_state.hpp"
#include "json/value.hpp"
#include "json/writer.hpp"
#include "network/inventory.hpp"
#include "network/peers.hpp"

namespace kelvorn::sqlite {
class Connection;
}

namespace kelvorn::desktop {

class Desktop;

// What the backup warning reads of one logbook's stored backup status.
struct BackupStatus {
    std::optional<std::int64_t> at;  // seconds since the epoch of the last good backup
    std::string name;
    std::optional<std::string> error;
    bool missing = false;  // the last attempt found the backup folder unavailable
};

// A failed backup first (of a logbook still here), else one a week old or
// older, each pass in logbook-id order; none without a backup folder.
std::optional<std::string> backup_warning(const std::optional<std::string>& folder,
                                          const std::map<base::Uuid, BackupStatus>& logbooks,
                                          std::int64_t now_seconds);

inline constexpr std::int64_t BACKUP_WEEK_SECONDS = 604'800;

// The state of synchronisation with one device: ok, checked_at, error and
// the failed routes from this run's last attempt, confirmed_at and pending
// from the stored confirmation when there is one, and answered_at: when the
// device last exchanged with this one since the facade started, whichever
// side dialled (none when it has not).
struct DeviceSync {
    bool ok = false;
    std::int64_t checked_at = 0;  // Unix seconds of the last attempt; 0 without one
    std::optional<std::string> error;
    std::optional<std::int64_t> confirmed_at;
    std::uint64_t pending = 0;
    std::optional<std::int64_t> answered_at;
    std::vector<RouteFailure> routes;

    void write(json::Writer& w) const;
    friend bool operator==(const DeviceSync&, const DeviceSync&) = default;
};

// One device's sync state from this run's result (none before an attempt) and
// its stored confirmation (none without one), with `pending` counted against
// this logbook's vector; none when there is neither. A confirmation stored at
// or after `started_at` (Unix seconds the facade started) is an exchange of
// this process and counts as answered; without `started_at`, none does.
std::optional<DeviceSync> device_sync(const DeviceSync* run, const network::PeerSync* stored,
                                      const network::KnowledgeVector& local,
                                      std::optional<std::int64_t> started_at = std::nullopt);

// The snapshot as a JSON value whose objects hold their keys in byte order.
json::Value build_snapshot(Desktop& desktop);

// For the suite: called on the snapshot's connection inside its read
// transaction, once everything is read (none: nothing is called). Process-wide.
void set_snapshot_read_hook(std::function<void(sqlite::Connection&)> hook);

}  // namespace kelvorn::desktop
