// The page's first-run and housekeeping commands: init (this device's logbook),
// rename_logbook and restore_contacts, whose bodies live in page_commands. init
// and rename_logbook answer the snapshot, which the frame builds afterwards.
#include <optional>
#include <string>
#include <vector>

#include "base/uuid.hpp"
#include "desktop/desktop.hpp"
#include "desktop/handlers.hpp"
#include "json/value.hpp"
#include "page_commands/page_commands.hpp"
#include "store/store.hpp"

namespace kelvorn::desktop {

void fill_page(Handlers& h) {
    h.set("init", [](Desktop& d, Request& r) -> json::Value {
        page_commands::InitRequest init{r.get<std::string>("name"), r.get<bool>("join_device"),
                                        r.maybe<std::string>("logbook"), r.get<bool>("listener")};
        // The store is created here, not opened through the facade: there is no
        // logbook to open yet.
        page_commands::init(d.folder(), init, d.secure_store());
        return json::Value();
    });
    h.set("rename_logbook", [](Desktop& d, Request& r) -> json::Value {
        store::Store s = d.open();
        page_commands::rename_logbook(s, r.get<std::string>("name"));
        return json::Value();
    });
    h.set("restore_contacts", [](Desktop& d, Request& r) -> json::Value {
        store::Store s = d.open();
        const std::size_t restored = page_commands::restore_contacts(s, r.get<std::vector<base::Uuid>>("ids"));
        json::Value answer = json::Value::object();
        answer.set("restored", json::Value(static_cast<std::uint64_t>(restored)));
        return answer;
    });
}

}  // namespace kelvorn::desktop
