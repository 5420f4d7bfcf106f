// The export package commands: prepare_export plans a package over the log and
// keeps it as the logbook's preview; publish_export writes that preview into a
// new folder (sent only by the shell's save_package, after the system dialog).
#include "desktop/desktop.hpp"
#include "desktop/handlers.hpp"
#include "export/export.hpp"
#include "json/json.hpp"
#include "store/store.hpp"

namespace kelvorn::desktop {

void fill_export(Handlers& h) {
    h.set("prepare_export", [](Desktop& d, Request& r) -> json::Value {
        const auto source = r.take<export_::RuleSource>("source");
        const auto recipe = r.take<std::string>("recipe");
        const auto selection = r.take<export_::Selection>("selection");
        store::Store store = d.open();
        const std::string created_at = export_::created_at_from_nanos(d.clock().now_unix_nanos());
        return json::to_value(export_::prepare(store, source, recipe, selection, created_at));
    });
    h.set("publish_export", [](Desktop& d, Request& r) -> json::Value {
        const auto preview = r.take<base::Uuid>("preview");
        const auto directory = r.take<std::string>("directory");
        store::Store store = d.open();
        return json::to_value(export_::publish(store, preview, directory));
    });
}

}  // namespace kelvorn::desktop
