// The three commands the page cannot do without before their own families are
// built: init, rename_logbook and restore_contacts, whose bodies live in the
// page_commands module on the store alone.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/uuid.hpp"
#include "desktop/desktop.hpp"
#include "desktop/handlers.hpp"
#include "json/json.hpp"
#include "page_commands/page_commands.hpp"
#include "store/store.hpp"

namespace kelvorn::desktop {

void fill_page_commands(Handlers& h) {
    h.set("init", [](Desktop& d, Request& r) -> json::Value {
        page_commands::InitRequest request;
        request.name = r.take<std::string>("name");
        request.join_device = r.get<bool>("join_device");
        request.logbook = r.maybe<std::string>("logbook");
        request.listener = r.get<bool>("listener");
        page_commands::init(d.folder(), request, d.secure_store());
        return json::Value();
    });
    h.set("rename_logbook", [](Desktop& d, Request& r) -> json::Value {
        store::Store s = d.open();
        page_commands::rename_logbook(s, r.get<std::string>("name"));
        return json::Value();
    });
    h.set("restore_contacts", [](Desktop& d, Request& r) -> json::Value {
        store::Store s = d.open();
        return json::Value(static_cast<std::uint64_t>(
            page_commands::restore_contacts(s, r.get<std::vector<base::Uuid>>("ids"))));
    });
}

}  // namespace kelvorn::desktop
