#pragma once
// Logging one contact from the entry form, exactly once per entry id, and the
// listener rules that the contact edits and field logging share.
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/uuid.hpp"
#include "json/value.hpp"
#include "model/model.hpp"
#include "operating/operating.hpp"
#include "rig/status.hpp"

namespace kelvorn::desktop {

class Desktop;

inline constexpr std::string_view LOGGED_PREFIX = "desktop/logged/";
inline constexpr std::string_view REJECTED_PREFIX = "desktop/rejected/";
inline constexpr std::string_view RETRY_DIFFERS = "save retry has different input";
inline constexpr std::string_view ATTEMPT_REJECTED = "save attempt was rejected";

// "Ustawienia stacji zmieniły się…" in the process's language.
std::string station_settings_changed();

// The listener rules, shared with field logging (operating/operating.hpp).
using operating::heard_report;
using operating::listening_report;

// The split rule over one reading of the radio: a contact on the receive
// frequency moves to the transmit frequency of the same band and keeps the
// receive one in FREQ_RX. Anything else leaves the contact as it is.
void split_frequencies(const rig::Status& status, model::Qso& qso);

// The entry digest: the form and the expected context as parsed, null for none.
std::string entry_digest(const operating::Entry& entry, const std::optional<operating::Operating>& expected);

// The log_entry command: {"saved": id}.
json::Value log_entry(Desktop& desktop, const base::Uuid& id, operating::Entry entry,
                      const std::optional<operating::Operating>& expected);

}  // namespace kelvorn::desktop
