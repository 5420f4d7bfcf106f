/*
 * Connects command names to the handler slots and assembles the one table of them that the process
 * shares. built_handlers runs the family fill functions on a fresh table, they store their
 * handlers through set, and the finished table is handed out as const.
 */
#include "desktop/handlers.hpp"

#include <fmt/core.h>

namespace kelvorn::desktop {

void Handlers::set(std::string_view command, Handler handler) {
    const std::optional<std::size_t> index = command_index(command);
    if (!index) throw Error(fmt::format("no command `{}` to fill", command), "internal");
    // Its answer is the view alone: set_snapshot fills that.
    if (*index == 0) throw Error("the snapshot command has no slot; fill the snapshot view", "internal");
    // Filling the same command again replaces its earlier handler without an error.
    commands[*index] = std::move(handler);
}

std::shared_ptr<const Handlers> built_handlers() {
    // The static makes concurrent first callers wait for one build. If a fill throws, nothing is
    // kept and the next call builds again.
    static const std::shared_ptr<const Handlers> built = [] {
        auto h = std::make_shared<Handlers>();
        // One call per command family; each fills its own slots.
        fill_recovery(*h);
        fill_log_view(*h);
        fill_entry(*h);
        fill_backups(*h);
        fill_update(*h);
        fill_page(*h);
        fill_claims(*h);
        fill_station(*h);
        fill_network(*h);
        fill_programs(*h);
        fill_files(*h);
        fill_export(*h);
        fill_lookup(*h);
        fill_directories(*h);
        fill_marks(*h);
        fill_notes(*h);
        fill_qsl_files(*h);
        fill_qrz(*h);
        fill_eqsl(*h);
        fill_lotw(*h);
        return std::shared_ptr<const Handlers>(std::move(h));
    }();
    return built;
}

}  // namespace kelvorn::desktop
