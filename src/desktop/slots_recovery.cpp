// The recovery kit commands: export_recovery, inspect_recovery and
// restore_recovery, whose bodies live in the recovery module. The frame signals
// the change after each, failed or not; restore answers the snapshot.
#include <filesystem>
#include <optional>
#include <string>

#include "base/time.hpp"
#include "desktop/desktop.hpp"
#include "desktop/handlers.hpp"
#include "json/json.hpp"
#include "recovery/commands.hpp"
#include "store/store.hpp"

namespace kelvorn::desktop {

namespace {

// The verified bundle of a backup file: backup::bundle, once the backup module
// is part of the program. Until then a restore with a backup is refused before
// anything is written.
store::Bundle backup_bundle(const std::filesystem::path&, const model::Context&) {
    throw not_built("reading backup files", "restore_recovery");
}

}  // namespace

void fill_recovery(Handlers& h) {
    h.set("export_recovery", [](Desktop& d, Request& r) -> json::Value {
        base::SystemClock clock;
        return json::to_value(recovery::export_recovery(r.get<std::string>("path"),
                                                        r.get<Secret>("passphrase").view(), clock,
                                                        [&d] { return d.open(); }));
    });
    h.set("inspect_recovery", [](Desktop&, Request& r) -> json::Value {
        return json::to_value(recovery::inspect_recovery(r.get<std::string>("path")));
    });
    h.set("restore_recovery", [](Desktop& d, Request& r) -> json::Value {
        std::optional<std::filesystem::path> backup;
        if (std::optional<std::string> file = r.maybe<std::string>("backup")) backup = std::move(*file);
        recovery::restore_recovery(r.get<std::string>("path"), r.get<Secret>("passphrase").view(),
                                   r.get<std::string>("name"), backup, d.folder(), d.secure_store(),
                                   &backup_bundle);
        return json::Value();
    });
}

}  // namespace kelvorn::desktop
