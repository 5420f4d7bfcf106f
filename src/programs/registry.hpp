#pragma once
// The registry of a logbook's programs: up to 256, over at most 64 packs (a pack
// may serve several station call signs). It keeps no table of its own: a
// program is its pack in the table of packs plus its signed setting, both shared
// with the collection, and an older version's device-local list is moved into
// that form once.
//
// install, set_active and remove are each one write transaction (BEGIN
// IMMEDIATE): a failure leaves every record as it was. The device identity they
// sign settings with is read from secure storage before the write lock is
// taken. Call them outside any transaction.
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "programs/program.hpp"

namespace kelvorn::store {
class Store;
}

namespace kelvorn::programs {

inline constexpr std::size_t PROGRAMS_MAX = 256;
// An older version's device-local list of programs, and the mark set once it
// has been moved into packs and settings.
inline constexpr std::string_view LEGACY_KEY = "local_award_programs_v1";
inline constexpr std::string_view MIGRATED_KEY = "award_programs_in_logbook_v1";

// "program:" + digest + ":" + station: the key of a program's setting.
std::string state_key(std::string_view digest, std::string_view station);

// Every program of the logbook: the setting-based ones (settings in key order,
// "removed" left out, a setting whose pack has not arrived not listed), then the
// legacy entries not moved, stably sorted by rules name and then station, both
// as bytes. Needs the collection context. Runs the legacy migration first where
// it can write (see migrate_legacy); inside a read transaction it never writes
// and lists the legacy entries as they are.
std::vector<Program> list(store::Store& store);
// How many times `list` ran in this process: a suite's check that one command
// lists once.
std::uint64_t list_calls() noexcept;

// Moves the legacy list into packs and settings when it has not been moved yet:
// outside any transaction in a write transaction of its own, all or nothing;
// inside a write transaction as a savepoint; inside a read transaction not at
// all. An entry that can never move (no envelope, an envelope that fails the
// check, a station part a setting key cannot hold, a pack over the 64-pack
// limit) stays in the legacy list; only a failure of the database or of the
// setting writer drops the whole move, which the next listing tries again.
// Failures are dropped: the snapshot calls it before its read transaction.
void migrate_legacy(store::Store& store);

// Installs a program file for a station: a new program (switched off; refused
// at 256), the same file again (the listed program, nothing written) or a newer
// version of the program with the same rules id and station, from the same
// author key (its on/off state and cached report carried over, the old version
// "removed").
Program install(store::Store& store, std::string_view text, std::string_view station);

// Switches the listed program on (after `verified`) or off; an entry of the
// legacy list is switched in that list. "Program nie jest dodany do tego
// dziennika" when not listed.
Program set_active(store::Store& store, std::string_view digest, std::string_view station, bool on);

// Removes the listed program ("program nie jest dodany do tego logu" when not
// listed): its setting "removed" (a legacy entry leaves the legacy list), and
// the cached reports of every version of it for that station, its own row
// always, others' only when they read. Its pack stays.
void remove(store::Store& store, std::string_view digest, std::string_view station);

}  // namespace kelvorn::programs
