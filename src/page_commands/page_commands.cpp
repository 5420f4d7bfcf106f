#include "page_commands/page_commands.hpp"

#include <map>
#include <set>
#include <utility>

#include "base/error.hpp"
#include "i18n/i18n.hpp"
#include "model/event.hpp"
#include "model/view.hpp"
#include "unicode/unicode.hpp"

namespace kelvorn::page_commands {

store::Store init(const std::filesystem::path& folder, const InitRequest& request,
                  std::shared_ptr<secure_store::SecureStore> secure) {
    // The name is checked before the identity exists: refused afterwards, it
    // would leave a logbook that a second init cannot replace.
    const bool named = !request.join_device && request.logbook && !unicode::trim(*request.logbook).empty();
    if (named) (void)store::Store::checked_logbook_name(*request.logbook);
    store::Store store = store::Store::init_with_secure_store(folder, unicode::trim(request.name),
                                                              !request.join_device, std::move(secure));
    // A joining device has no grant yet: its logbook's name and kind come with
    // the collection it joins.
    if (!request.join_device) {
        if (named) store.set_logbook_name(*request.logbook);
        if (request.listener) store.write_setting("listener", "yes");
    }
    return store;
}

void rename_logbook(store::Store& store, std::string_view name) { store.set_logbook_name(name); }

std::size_t restore_contacts(store::Store& store, const std::vector<base::Uuid>& ids) {
    const std::map<base::Uuid, model::Qso> trash = store.trashed();
    struct Checked {
        base::Uuid id;
        model::Qso content;
        std::vector<std::string> heads;
    };
    std::vector<Checked> checked;
    checked.reserve(ids.size());
    // An id named twice is restored once: the second restore would name heads
    // the first has already replaced, and fail after the first was written.
    std::set<base::Uuid> seen;
    for (const base::Uuid& id : ids) {
        if (!seen.insert(id).second) continue;
        const model::QsoView view = store.view(id);
        const auto kept = trash.find(id);
        if (kept == trash.end())
            throw Error(i18n::text("wśród zaznaczonych jest łączność spoza kosza",
                                   "the selection holds a contact that is not in the trash"));
        checked.push_back({id, kept->second, view.heads()});
    }
    // One transaction per contact: a failure leaves those before it restored.
    for (Checked& c : checked) store.create_event(c.id, model::Change::restore(std::move(c.content)), std::move(c.heads));
    return checked.size();
}

}  // namespace kelvorn::page_commands
