#pragma once
// The update-check state of a facade: "update-check.json" in its data folder,
// shared by every logbook there, with the older meta key of the logbook's own
// database as a fallback when that file does not exist yet.
#include "update/update.hpp"

namespace kelvorn::desktop {

class Desktop;

inline constexpr std::string_view UPDATE_STATE_FILE = "update-check.json";

// Nothing is written; a damaged file or meta value fails with "update state".
update::State update_state(Desktop& desktop);
void save_update_state(Desktop& desktop, const update::State& state);

// Today's UTC day "%Y-%m-%d" at `unix_millis`.
std::string utc_day(std::int64_t unix_millis);

}  // namespace kelvorn::desktop
