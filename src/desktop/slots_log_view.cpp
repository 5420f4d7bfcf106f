// The log view's commands: rows, map_rows, statistics, contact_history,
// vocabulary, log_stats. Their handlers are not built yet, so their slots stay
// empty and answer "not built yet".
#include "desktop/handlers.hpp"

namespace kelvorn::desktop {

void fill_log_view(Handlers&) {}

}  // namespace kelvorn::desktop
