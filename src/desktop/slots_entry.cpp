// The entry screen's commands: log_entry, the contact edits, the batch edits,
// presets and the operating context, and the snapshot view they answer with.
// Their handlers are not built yet, so their slots stay empty and answer "not
// built yet".
#include "desktop/handlers.hpp"

namespace kelvorn::desktop {

void fill_entry(Handlers&) {}

}  // namespace kelvorn::desktop
