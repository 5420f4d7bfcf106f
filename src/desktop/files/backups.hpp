#pragma once
// Backups of the open logbooks: whether a pair is due for one logbook, the
// pass over all of them that keeps "backup.json", and the view the backup
// screen shows.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "backup/backup.hpp"
#include "base/time.hpp"
#include "base/uuid.hpp"
#include "json/value.hpp"

namespace kelvorn::desktop {

class Desktop;
struct Handlers;

// What starts a pass: the backup loop, the application's close, the user.
enum class BackupTrigger : std::uint8_t { periodic, exit, manual };

// A pass of the backup loop writes for a logbook backed up without error at
// most this often, however much it changes.
inline constexpr std::int64_t PERIODIC_SECONDS = 3600;

// One logbook's part in a pass: none when it has no collection or its store or
// state hash cannot be read; else its collection and its new record, with a
// new pair written when one is due (manual: always; exit: when the log changed;
// periodic: when it changed and the last good pair is an hour old, or the last
// attempt failed). Without a folder nothing is due. Failures of the write land
// in the record. `clock` gives the record's time, the ADIF stamp and the pair's.
std::optional<std::pair<base::Uuid, backup::Record>> back_up(Desktop& desktop,
                                                             const std::optional<std::filesystem::path>& folder,
                                                             const std::optional<backup::Record>& previous,
                                                             BackupTrigger trigger, base::Clock& clock);

// One pass over `first`, then `others`, under backup::writing(): each
// logbook's record is replaced in "backup.json" of `data_folder`, which is
// saved at the end. Without a folder a manual pass fails with "Choose the
// backup folder first." and the others do nothing; the file is then untouched.
void back_up_all(const std::filesystem::path& data_folder, Desktop& first,
                 const std::vector<std::shared_ptr<Desktop>>& others, BackupTrigger trigger, base::Clock& clock);

// {folder, logbooks: [{collection, name, at, contacts, file, error, holds_key,
// kit}]}: this logbook, then the other open ones, each that has a collection.
json::Value backup_view(Desktop& desktop);

}  // namespace kelvorn::desktop
