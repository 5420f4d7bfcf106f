#pragma once
// The main status view of one open logbook: this device and its collection,
// the devices, the network and pairing state, the station's hardware, the
// operating context with presets, the counts, the lookup accounts and the
// backup warning. 31 keys, every one always present (null when absent).
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>

#include "base/uuid.hpp"
#include "json/value.hpp"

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

// The snapshot as a JSON value whose objects hold their keys in byte order.
json::Value build_snapshot(Desktop& desktop);

// For the suite: called on the snapshot's connection inside its read
// transaction, once everything is read (none: nothing is called). Process-wide.
void set_snapshot_read_hook(std::function<void(sqlite::Connection&)> hook);

}  // namespace kelvorn::desktop
