#pragma once
// Edits of many contacts at once: confirmations, the work-profile tag and the
// move to the trash. One edit function per command decides for one contact;
// the shared frame (Desktop::batch) resolves the selection, runs the edit on a
// copy of every contact and writes all changes in one store call.
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/uuid.hpp"
#include "desktop/log/log_records.hpp"
#include "json/value.hpp"
#include "model/model.hpp"
#include "model/view.hpp"
#include "operating/operating.hpp"

namespace kelvorn::desktop {

// What an edit made of one contact.
enum class Edit : std::uint8_t {
    unchanged,  // counted, nothing written
    put,        // the edited copy is written as a correction
    trash,      // the contact moves to the trash
};
// Edits `qso`, a copy of the view's current contact.
using BatchEdit = std::function<Edit(const model::QsoView& view, model::Qso& qso)>;

struct BatchOutcome {
    std::size_t changed = 0;
    std::size_t unchanged = 0;
    bool dry_run = false;
    std::vector<base::Uuid> ids;  // moved to the trash, in cache order

    json::Value to_json() const;
    friend bool operator==(const BatchOutcome&, const BatchOutcome&) = default;
};

// The edits of the three commands; each checks its arguments when made, before
// anything is resolved.
BatchEdit confirmation_edit(std::vector<Channel> channels, const std::string& date, std::optional<CardVia> via);
// `profile` none clears the tag.
BatchEdit activity_edit(std::optional<operating::Preset> profile);
BatchEdit trash_edit();

}  // namespace kelvorn::desktop
