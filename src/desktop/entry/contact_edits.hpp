#pragma once
// The log page's edits of one contact and of the trash: save (new, corrected
// or restored), delete, purge, empty_trash, and the contact's signed history.
// Every change goes through the event log after the heads the page saw.
#include <optional>
#include <string>
#include <vector>

#include "base/uuid.hpp"
#include "json/value.hpp"
#include "model/model.hpp"

namespace kelvorn::desktop {

class Desktop;

inline constexpr std::string_view NEW_WITH_HEADS = "new QSO cannot restore or reference existing heads";

// Writes the change; the command answers with the snapshot afterwards.
void save_contact(Desktop& desktop, const std::optional<base::Uuid>& id, model::Qso qso,
                  std::vector<std::string> expected_heads, bool restore);
void delete_contact(Desktop& desktop, const base::Uuid& id, std::vector<std::string> expected_heads);
void purge_contact(Desktop& desktop, const base::Uuid& id, std::vector<std::string> expected_heads);
// {"erased": n}.
json::Value empty_trash(Desktop& desktop);

}  // namespace kelvorn::desktop
