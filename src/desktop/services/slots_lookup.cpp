// The four call-sign lookup commands: the lookup itself and the account
// commands, which drop the kept directory sessions after a change.
#include "base/secret.hpp"
#include "desktop/desktop.hpp"
#include "desktop/handlers.hpp"
#include "desktop/services/lookup.hpp"
#include "json/json.hpp"
#include "lookup/directory.hpp"
#include "store/store.hpp"
#include "unicode/unicode.hpp"

namespace kelvorn::desktop {

void fill_lookup(Handlers& h) {
    h.set("lookup", [](Desktop& d, Request& r) -> json::Value {
        return json::to_value(d.lookup(r.get<std::string>("call")));
    });
    h.set("set_lookup", [](Desktop& d, Request& r) -> json::Value {
        const auto provider = r.get<store::LookupProvider>("provider");
        const std::string& username = r.get<std::string>("username");
        const Secret& password = r.get<Secret>("password");
        if (r.get<bool>("verify")) {
            // A session of its own, dropped afterwards: the kept ones stay until the account is stored.
            lookup::Lookups check(provider, std::string(unicode::trim(username)), base::SecretBuffer(password.view()),
                                  d.services.lookup_client(), d.monotonic());
            check.check();
        }
        {
            store::Store s = d.open();
            (void)s.set_lookup_account(provider, username, password.view());
        }
        d.services.forget_lookups();
        return json::Value();
    });
    h.set("clear_lookup", [](Desktop& d, Request& r) -> json::Value {
        {
            store::Store s = d.open();
            s.remove_lookup_account(r.maybe<store::LookupProvider>("provider"));
        }
        d.services.forget_lookups();
        return json::Value();
    });
    h.set("move_lookup", [](Desktop& d, Request& r) -> json::Value {
        store::Store s = d.open();
        s.move_lookup_account(r.get<store::LookupProvider>("provider"), r.get<bool>("earlier"));
        return json::Value();
    });
}

}  // namespace kelvorn::desktop
