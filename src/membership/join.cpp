// Joining a collection, and the local list of hidden revoked devices.
#include <algorithm>
#include <optional>
#include <set>
#include <utility>

#include "base/error.hpp"
#include "i18n/i18n.hpp"
#include "membership/membership.hpp"
#include "store/store.hpp"

namespace kelvorn::store {

void Store::join(const model::Context& context, const std::vector<crypto::Signed<model::Grant>>& grants) {
    if (grants.empty() || grants.size() > membership::MAX_JOIN_GRANTS) throw kelvorn::fault("invalid grant set size");
    const Identity own = identity();

    // Only a missing row lets the join go on. A stored context that cannot be
    // read may well be another collection's: overwriting it would silently move
    // the profile, with its log, into the collection now offered.
    std::optional<model::Context> stored;
    try {
        stored = get_json<model::Context>(conn_, Table::meta, CONTEXT_KEY);
    } catch (const Error& e) {
        throw kelvorn::fault("the stored collection context cannot be read", e);
    }
    if (stored && *stored != context) throw Error(i18n::text("należy już do innego wspólnego dziennika", "already belongs to another collection"));

    const auto mine = std::find_if(grants.begin(), grants.end(), [&](const crypto::Signed<model::Grant>& g) {
        return g.body.device == own.device;
    });
    if (mine == grants.end()) throw kelvorn::fault("missing own grant");
    check_grant(*mine, context);
    for (const crypto::Signed<model::Grant>& g : grants) check_grant(g, context);

    sqlite::Transaction tx(conn_, sqlite::Begin::immediate);
    set_meta(conn_, CONTEXT_KEY, context);
    for (const crypto::Signed<model::Grant>& g : grants)
        insert_json(conn_, Table::grants, g.body.device.id.to_string(), g);
    tx.commit();
}

std::set<base::Uuid> Store::hidden_devices() {
    std::optional<std::set<base::Uuid>> devices =
        get_json<std::set<base::Uuid>>(conn_, Table::meta, membership::HIDDEN_DEVICES_KEY);
    return devices ? std::move(*devices) : std::set<base::Uuid>{};
}

void Store::set_device_hidden(const base::Uuid& device, bool hidden) {
    if (!detail::row_text(conn_, Table::revocations, device.to_string()))
        throw Error(i18n::text("tylko odwołane urządzenie można ukryć", "only a revoked device can be hidden"));
    std::set<base::Uuid> devices = hidden_devices();
    if (hidden)
        devices.insert(device);
    else
        devices.erase(device);
    set_meta(conn_, membership::HIDDEN_DEVICES_KEY, devices);
}

}  // namespace kelvorn::store
