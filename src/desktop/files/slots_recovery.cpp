// The recovery kit commands: export_recovery, inspect_recovery and
// restore_recovery, whose bodies live in the recovery module. The frame signals
// the change after each, failed or not; restore answers the snapshot.
#include <filesystem>
#include <optional>
#include <string>

#include "backup/backup.hpp"
#include "base/time.hpp"
#include "desktop/desktop.hpp"
#include "desktop/handlers.hpp"
#include "json/json.hpp"
#include "recovery/commands.hpp"
#include "store/store.hpp"

namespace kelvorn::desktop {

namespace {

std::size_t contacts_in(const store::Bundle& bundle) {
    std::size_t n = 0;
    for (const model::SignedEvent& e : bundle.events) n += e.body.event_type == model::EventType::qso_created;
    return n;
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
        // The logbook is built aside and moved in whole, so nothing of it can be
        // left half written: a close asks first, with the backup's contacts as
        // its total and none saved until the move.
        Desktop::LongRun run(d, store::LongKind::restore, std::string(), 0);
        const store::Progress told = run.progress(nullptr);
        recovery::restore_recovery(r.get<std::string>("path"), r.get<Secret>("passphrase").view(),
                                   r.get<std::string>("name"), backup, d.folder(), d.secure_store(),
                                   [&told](const std::filesystem::path& file, const model::Context& context) {
                                       store::Bundle bundle = backup::bundle(file, context);
                                       told(store::Stage::write, 0, contacts_in(bundle));
                                       return bundle;
                                   });
        return json::Value();
    });
}

}  // namespace kelvorn::desktop
